#include "backup/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "backup/local.h"
#include "backup/retry.h"
#include "backup/runlog.h"
#include "backup/throttle.h"
#include "backup/transfer.h"
#include "filter/matcher.h"

namespace qs::backup {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, as the log writes them.
double millisSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The hand-over point between the run's thread and its copy workers. It
// holds no item of its own: a worker takes the next item, in plan order,
// only once it is free to start on it, and takes none once the context has
// ended. So a worker works on one item at a time (a queued copy, once
// handed to the destination, no longer holds it), and cancellation leaves
// no item taken but not begun. Handing over costs one atomic step
// per item: no lock, no wake-up of idle threads.
class handOff {
 public:
  handOff(ContextPtr ctx, const std::vector<const PlanItem*>& items) : ctx_(std::move(ctx)), items_(items) {}

  // The next item for a free worker, or null when none is left or the
  // context has ended.
  const PlanItem* take() {
    if (ctx_->Done()) return nullptr;
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    return i < items_.size() ? items_[i] : nullptr;
  }

 private:
  ContextPtr ctx_;
  const std::vector<const PlanItem*>& items_;
  std::atomic<size_t> next_{0};
};

// The state one run shares between its thread and its copy workers.
class runState {
 public:
  runState(const RunOptions& opts, ContextPtr ctx, RunLog& log) : opts_(opts), ctx_(std::move(ctx)), log_(log) {}

  const ContextPtr& ctx() const { return ctx_; }

  // Sends an event with the branch and run ids filled in.
  void emit(ProgressEvent ev) const {
    if (!opts_.OnProgress) return;
    ev.BranchID = opts_.Branch.ID;
    ev.RunID = opts_.RunID;
    opts_.OnProgress(ev);
  }

  // Starts the execution phase: the clock of speed and limit starts now.
  void startExec(const Plan& plan) {
    total_ = plan.CopyCount + plan.DeleteCount;
    toCopy_ = plan.BytesToCopy;
    execStart_ = Clock::now();
    throttle_ = newSharedThrottle(ctx_, opts_.Branch.ThrottleBytesPerSec);
  }

  // Queued copies are used up to this size (0: none).
  void useQueuedWrites(int64_t limit) { queuedLimit_ = limit; }

  // The "exec" event for the action, from the counters and the files in
  // flight. The counter lock and the tracker lock are taken one after the
  // other, never together, and neither is held during the callback.
  void emitExec(const std::string& action) {
    if (!opts_.OnProgress) return;
    execCounters c;
    {
      std::lock_guard<std::mutex> lock(counterMu_);
      c = counters_;
    }
    std::vector<ActiveFileProgress> active = tracker_.snapshot();
    const double elapsed = std::chrono::duration<double>(Clock::now() - execStart_).count();
    emit(execProgress(action, c, std::move(active), elapsed, total_, toCopy_));
  }

  // One copy item: three attempts of copyOneFile, then its log line.
  void copyItem(const LocalSource& src, Destination& dst, const PlanItem& item) {
    const auto started = Clock::now();
    tracker_.start(item.RelPath, item.Size);
    emitExec("copy");
    const copyProgress onProgress = [this, &item](int64_t n) {
      tracker_.update(item.RelPath, n, item.Size);
      emitExec("copy");
    };
    Error err = retry(ctx_, kAttempts, [&] {
      return copyOneFile(ctx_, src, dst, throttle_.get(), opts_.Branch.VerifyChecksum,
                         opts_.OnProgress ? onProgress : copyProgress(), item);
    });
    tracker_.done(item.RelPath);
    finishCopy(item, err, started);
  }

  // Queued copies. A small file is read whole and handed to the
  // destination, which keeps many such writes in flight at once (one
  // worker no longer waits on each file's round trip); its outcome is
  // settled by whichever worker comes by next. Verified and throttled
  // copies go the usual way. False when the item was not queued: the
  // caller copies it with copyItem.
  bool queueItem(const LocalSource& src, Destination& dst, const PlanItem& item) {
    if (queuedLimit_ <= 0 || item.Size > queuedLimit_ || opts_.Branch.VerifyChecksum ||
        (throttle_ != nullptr && throttle_->rate() > 0)) {
      return false;
    }
    const auto started = Clock::now();
    std::optional<wholeFile> whole = readWholeFile(src, item, queuedLimit_);
    if (!whole) return false;
    {
      std::lock_guard<std::mutex> lock(queuedMu_);
      queuedOpen_++;
    }
    // The file shows as active while a worker has it; once queued it is
    // counted when its outcome is settled.
    tracker_.start(item.RelPath, item.Size);
    emitExec("copy");
    const bool taken =
        dst.QueueWriteWithMode(item.RelPath, std::move(whole->data), whole->modTime, whole->mode,
                               [this, &item, started](Error err) { outcomeCame(item, std::move(err), started); });
    tracker_.done(item.RelPath);
    if (!taken) {
      std::lock_guard<std::mutex> lock(queuedMu_);
      queuedOpen_--;
      wakeSettlers();
    }
    return taken;
  }

  // The destination told a queued copy's outcome (on its own thread): it
  // waits for the next worker that comes by.
  void outcomeCame(const PlanItem& item, Error err, Clock::time_point started) {
    std::lock_guard<std::mutex> lock(queuedMu_);
    settled_.push_back(queuedOutcome{&item, std::move(err), started});
    queuedOpen_--;
    wakeSettlers();
  }

  // After an outcome came or a queued copy was not taken; queuedMu_ held.
  // One settler suffices for an outcome; the last one ends every wait.
  void wakeSettlers() {
    if (queuedOpen_ == 0) {
      queuedCv_.notify_all();
    } else {
      queuedCv_.notify_one();
    }
  }

  // Settles the outcomes of queued copies that came in: a failed one gets
  // its remaining attempts the usual way, then each gets its log line.
  // With untilDone, waits until every queued copy of the run is settled.
  void settleQueued(const LocalSource& src, Destination& dst, bool untilDone) {
    for (;;) {
      std::vector<queuedOutcome> outcomes;
      {
        std::unique_lock<std::mutex> lock(queuedMu_);
        if (untilDone) queuedCv_.wait(lock, [this] { return !settled_.empty() || queuedOpen_ == 0; });
        if (settled_.empty()) return;
        outcomes.swap(settled_);
      }
      for (queuedOutcome& o : outcomes) {
        Error err = std::move(o.err);
        if (err) {
          tracker_.start(o.item->RelPath, o.item->Size);
          int attempt = 0;
          err = retry(ctx_, kAttempts, [&] {
            if (attempt++ == 0) return err;  // the queued write was the first attempt
            return copyOneFile(ctx_, src, dst, throttle_.get(), false, copyProgress(), *o.item);
          });
          tracker_.done(o.item->RelPath);
        }
        finishCopy(*o.item, err, o.started);
      }
    }
  }

  // The end of a copy item: its log line and counters.
  void finishCopy(const PlanItem& item, const Error& err, Clock::time_point started) {
    const double ms = millisSince(started);
    LogEvent line;
    if (err) {
      const std::string reason = err.message() == kChecksumMismatch ? std::string(kChecksumMismatch) : item.Reason;
      line = NewLogEventExtra("skip", item.RelPath, item.Size, "", err.message(), ms, reason);
    } else {
      line = NewLogEventExtra("copy", item.RelPath, item.Size, "", "", ms, item.Reason);
    }
    {
      std::lock_guard<std::mutex> lock(counterMu_);
      if (err) {
        ++counters_.failed;
      } else {
        ++counters_.copied;
        counters_.bytes += item.Size;
      }
      log_.Write(line);
    }
    emitExec("copy");
  }

  // One delete item: three attempts of Remove, then its log line.
  void deleteItem(Destination& dst, const PlanItem& item) {
    const auto started = Clock::now();
    tracker_.start(item.RelPath, 0);
    emitExec("delete");
    Error err = retry(ctx_, kAttempts, [&] { return dst.Remove(ctx_, item.RelPath); });
    const double ms = millisSince(started);
    tracker_.done(item.RelPath);
    LogEvent line = err ? NewLogEventExtra("skip_delete", item.RelPath, 0, "", err.message(), ms, item.Reason)
                        : NewLogEventExtra("delete", item.RelPath, 0, "", "", ms, item.Reason);
    {
      std::lock_guard<std::mutex> lock(counterMu_);
      if (err) {
        ++counters_.failed;
      } else {
        ++counters_.deleted;
      }
      log_.Write(line);
    }
    emitExec("delete");
  }

  execCounters counters() {
    std::lock_guard<std::mutex> lock(counterMu_);
    return counters_;
  }

  // Writes a line under the counter lock (the lock order of the run).
  void writeLog(const LogEvent& line) {
    std::lock_guard<std::mutex> lock(counterMu_);
    log_.Write(line);
  }

 private:
  const RunOptions& opts_;
  const ContextPtr ctx_;
  RunLog& log_;
  std::mutex counterMu_;
  execCounters counters_;  // guarded by counterMu_
  activeTracker tracker_;
  std::shared_ptr<sharedThrottle> throttle_;
  // Queued copies: how many are in flight at the destination, and the
  // outcomes that came back and are not settled yet (guarded by
  // queuedMu_). The items live in the plan, which outlives the workers.
  struct queuedOutcome {
    const PlanItem* item;
    Error err;
    Clock::time_point started;
  };
  int64_t queuedLimit_ = 0;
  std::mutex queuedMu_;
  std::condition_variable queuedCv_;
  int queuedOpen_ = 0;
  std::vector<queuedOutcome> settled_;
  // Set by startExec before any worker starts, then only read.
  int64_t total_ = 0;
  int64_t toCopy_ = 0;
  Clock::time_point execStart_;
};

RunResult failedResult(const std::string& err) {
  RunResult r;
  r.Status = store::kRunFailed;
  r.Error = err;
  return r;
}

void fillCounters(RunResult& r, const execCounters& c) {
  r.FilesCopied = c.copied;
  r.FilesDeleted = c.deleted;
  r.FilesSkipped = c.failed;
  r.BytesCopied = c.bytes;
}

// True when the listing has no file (folders do not count, nor left-over
// temporary files of a destination).
bool holdsNoFile(const Listing& l) {
  for (FileMetaView e : l) {
    if (e.IsDir) continue;
    const std::string_view p = e.RelPath;
    if (p.size() >= kTempSuffix.size() && p.substr(p.size() - kTempSuffix.size()) == kTempSuffix) continue;
    return false;
  }
  return true;
}

// Lists both trees at once (they are usually on different disks, or one is
// across the network) and compares them. The source's error wins, as when
// the source is listed first; the destination's walk is then stopped.
qs::Result<Plan> listAndPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst) {
  auto [dstCtx, cancelDst] = Context::WithCancel(ctx);
  std::optional<qs::Result<Listing>> dstListing;
  std::thread dstThread([&, c = dstCtx] { dstListing.emplace(dst.List(c)); });
  qs::Result<Listing> srcListing = src.List(ctx);
  if (!srcListing.ok()) cancelDst();
  dstThread.join();
  cancelDst();
  if (!srcListing.ok()) return srcListing.error();
  if (!dstListing->ok()) return dstListing->error();
  if (holdsNoFile(*srcListing) && !holdsNoFile(**dstListing)) return Error::New(kSourceEmptyError);
  return planFromListings(*srcListing, **dstListing, &dst);
}

}  // namespace

RunResult Engine::Run(const ContextPtr& parent, RunOptions opts) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  const std::string branchID = opts.Branch.ID;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (running_.count(branchID) != 0) {
      lock.unlock();
      cancel();
      if (opts.Dest) opts.Dest->Close();
      return failedResult("backup already running");
    }
    running_.emplace(branchID, cancel);
  }

  std::unique_ptr<RunLog> log;
  RunResult res = runRegistered(ctx, opts, log);

  // The final clean-up, in this order, whatever way the run ended.
  if (opts.Dest) opts.Dest->Close();
  if (log) log->Close();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(branchID);
  }
  cancel();
  return res;
}

RunResult Engine::runRegistered(const ContextPtr& ctx, RunOptions& opts, std::unique_ptr<RunLog>& log) {
  // The log file.
  qs::Result<std::string> dir = logsDir_ ? logsDir_() : qs::Result<std::string>(Error::New("no logs folder"));
  if (!dir.ok()) return failedResult(dir.error().message());
  qs::Result<std::unique_ptr<RunLog>> opened = openRunLog(*dir, opts.RunID);
  if (!opened.ok()) return failedResult(opened.error().message());
  log = std::move(opened).value();

  RunResult res;
  res.LogPath = log->path();
  if (!opts.Dest) {
    res.Status = store::kRunFailed;
    res.Error = "destination is nil";
    return res;
  }
  Destination& dst = *opts.Dest;
  dst.WatchCancel(ctx);
  const LocalSource src = NewLocalSource(opts.Branch.SourcePath, filter::New(opts.Branch.ExcludePatterns));
  runState run(opts, ctx, *log);

  // Listing and plan.
  ProgressEvent scan;
  scan.Phase = "scan";
  scan.Message = "Scanning";
  run.emit(scan);
  qs::Result<Plan> planned = listAndPlan(ctx, src, dst);
  if (!planned.ok()) {
    if (Error cerr = ctx->Err()) {
      res.Status = store::kRunCancelled;
      res.Error = cerr.message();
    } else {
      res.Status = store::kRunFailed;
      res.Error = planned.error().message();
    }
    return res;
  }
  res.Plan = std::move(planned).value();
  const Plan& plan = res.Plan;
  ProgressEvent ready;
  ready.Phase = "plan";
  ready.Message = "Plan ready";
  ready.Total = plan.CopyCount + plan.DeleteCount;
  ready.BytesTotal = plan.BytesToCopy;
  run.emit(ready);
  run.writeLog(NewLogEventSummary(
      "plan", plan.CopyCount, plan.DeleteCount, plan.BytesToCopy,
      "plan: " + std::to_string(plan.CopyCount) + " copy, " + std::to_string(plan.DeleteCount) + " delete"));

  // Room at the destination; an unknown free space is no reason to refuse.
  if (plan.BytesToCopy > 0) {
    qs::Result<uint64_t> free = dst.FreeBytes();
    if (free.ok() && *free < static_cast<uint64_t>(plan.BytesToCopy) + static_cast<uint64_t>(kFreeSpaceMargin)) {
      res.Status = store::kRunFailed;
      res.Error = "insufficient free disk space";
      return res;
    }
  }

  // Execution.
  run.startExec(plan);
  // Source paths that could not be read: each is a failure of the run (its
  // earlier copies stay, the plan deletes nothing below them).
  for (const UnreadablePath& u : plan.Unreadable) {
    run.writeLog(
        NewLogEventExtra("skip", u.RelPath, 0, "", u.Error.empty() ? "unreadable" : u.Error, 0, kReasonUnreadable));
  }
  const int64_t unreadable = static_cast<int64_t>(plan.Unreadable.size());
  std::vector<const PlanItem*> replaced;
  std::vector<const PlanItem*> copies;
  std::vector<const PlanItem*> deletes;
  for (const PlanItem& item : plan.Items) {
    if (item.Action == kActionCopy) {
      copies.push_back(&item);
    } else {
      (item.Reason == kReasonTypeChanged ? replaced : deletes).push_back(&item);
    }
  }
  auto cancelled = [&](const Error& err) {
    res.Status = store::kRunCancelled;
    res.Error = err.message();
    fillCounters(res, run.counters());
    res.FilesSkipped += unreadable;
    return res;
  };

  // Entries whose kind changed make room for the new kind first.
  for (const PlanItem* item : replaced) {
    if (Error err = ctx->Err()) return cancelled(err);
    run.deleteItem(dst, *item);
  }

  if (!copies.empty()) {
    const size_t workers =
        std::min<size_t>(static_cast<size_t>(store::ClampCopyWorkers(opts.Branch.CopyWorkers)), copies.size());
    handOff hand(ctx, copies);
    dst.ExpectWrites(copies.size(), [&copies](size_t i) {
      return Destination::PlannedWrite{copies[i]->RelPath, copies[i]->Size};
    });
    run.useQueuedWrites(dst.QueuedWriteLimit());
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        while (const PlanItem* item = hand.take()) {
          run.settleQueued(src, dst, false);
          if (!run.queueItem(src, dst, *item)) run.copyItem(src, dst, *item);
        }
        run.settleQueued(src, dst, true);
      });
    }
    for (auto& t : pool) t.join();
    dst.ExpectWrites(0, nullptr);
    if (Error err = ctx->Err()) return cancelled(err);
  }

  // Permission bits, deepest first (a folder's own bits may keep the run
  // out of it). A failure leaves the destination's bits: the data is there.
  for (auto it = plan.ModeChanges.rbegin(); it != plan.ModeChanges.rend(); ++it) {
    if (Error err = ctx->Err()) return cancelled(err);
    dst.SetMode(ctx, it->RelPath, it->Mode);
  }

  for (const PlanItem* item : deletes) {
    if (Error err = ctx->Err()) return cancelled(err);
    run.deleteItem(dst, *item);
  }

  const execCounters c = run.counters();
  fillCounters(res, c);
  res.FilesSkipped += unreadable;
  // Unreadable source paths alone make a run partial: everything else of
  // the backup is up to date.
  if (c.failed == 0 && unreadable == 0) {
    res.Status = store::kRunSuccess;
  } else if (c.copied + c.deleted > 0 || c.failed == 0) {
    res.Status = store::kRunPartial;
  } else {
    res.Status = store::kRunFailed;
    res.Error = "all operations failed";
  }
  run.writeLog(NewLogEventSummary("finish", c.copied, c.deleted, c.bytes, res.Status));
  return res;
}

void Engine::Cancel(const std::string& branchID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(branchID);
  if (it != running_.end()) it->second();
}

bool Engine::IsRunning(const std::string& branchID) {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.count(branchID) != 0;
}

qs::Result<Plan> Engine::Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst) {
  return backup::Preview(ctx, branch, dst);
}

std::unique_ptr<Engine> NewEngine(Engine::LogsDirFunc logsDir) { return std::make_unique<Engine>(std::move(logsDir)); }

}  // namespace qs::backup
