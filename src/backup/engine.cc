#include "backup/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "backup/local.h"
#include "backup/manifest.h"
#include "backup/retry.h"
#include "backup/runlog.h"
#include "backup/throttle.h"
#include "backup/transfer.h"
#include "common/thread_annotations.h"
#include "filter/matcher.h"

namespace qs::backup {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start, as the log writes them.
double MillisSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The hand-over point between the run's thread and its copy workers. It
// holds no item of its own: a worker takes the next item, in plan order,
// only once it is free to start on it, and takes none once the context has
// ended. So a worker works on one item at a time (a queued copy, once
// handed to the destination, no longer holds it), and cancellation leaves
// no item taken but not begun. Handing over costs one atomic step
// per item: no lock, no wake-up of idle threads.
class HandOff {
 public:
  // With by_folder, a worker takes the files of one folder that follow each
  // other in the plan together (up to kFolderBatchBytes of data), so that
  // one worker at a time creates files in a folder: workers that create in
  // the same folder at once queue on the folder's lock in the kernel. The
  // data limit is small: files of a megabyte or more go one per take, so
  // that larger files of one folder are still copied side by side.
  HandOff(ContextPtr ctx, const std::vector<const PlanItem*>& items, bool by_folder)
      : ctx_(std::move(ctx)), items_(items), by_folder_(by_folder) {}

  // The next items for a free worker, [*begin, *end) of the plan's copies;
  // false when none is left or the context has ended.
  bool take(size_t* begin, size_t* end) {
    if (ctx_->Done()) return false;
    MutexLock lock(&mu_);
    if (next_ >= items_.size()) return false;
    *begin = next_;
    size_t i = next_ + 1;
    if (by_folder_) {
      const std::string_view folder = FolderOf(items_[*begin]->RelPath);
      int64_t bytes = items_[*begin]->Size;
      while (i < items_.size() && bytes < kFolderBatchBytes && FolderOf(items_[i]->RelPath) == folder) {
        bytes += items_[i]->Size;
        ++i;
      }
    }
    next_ = i;
    *end = i;
    return true;
  }

 private:
  static constexpr int64_t kFolderBatchBytes = 1 << 20;
  static std::string_view FolderOf(std::string_view rel_path) {
    const size_t slash = rel_path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
  }

  ContextPtr ctx_;
  const std::vector<const PlanItem*>& items_;
  const bool by_folder_;
  Mutex mu_;
  size_t next_ GUARDED_BY(mu_) = 0;
};

// The state one run shares between its thread and its copy workers.
class RunState {
 public:
  RunState(const RunOptions& opts, ContextPtr ctx, RunLog& log) : opts_(opts), ctx_(std::move(ctx)), log_(log) {}

  const ContextPtr& ctx() const { return ctx_; }

  // Sends an event with the branch and run ids filled in.
  void emit(ProgressEvent ev) const {
    if (!opts_.OnProgress) return;
    ev.BranchID = opts_.Branch.ID;
    ev.RunID = opts_.RunID;
    opts_.OnProgress(ev);
  }

  // Starts the execution phase: the clock of speed and limit starts now.
  void StartExec(const Plan& plan) {
    total_ = plan.CopyCount + plan.DeleteCount;
    to_copy_ = plan.BytesToCopy;
    exec_start_ = Clock::now();
    throttle_ = NewSharedThrottle(ctx_, opts_.Branch.ThrottleBytesPerSec);
  }

  // Queued copies are used up to this size (0: none).
  void UseQueuedWrites(int64_t limit) { queued_limit_ = limit; }

  // The "exec" event for the action, from the counters and the files in
  // flight. The counter lock and the tracker lock are taken one after the
  // other, never together, and neither is held during the callback.
  void EmitExec(const std::string& action) {
    if (!opts_.OnProgress) return;
    ExecCounters c;
    {
      MutexLock lock(&counter_mu_);
      c = counters_;
    }
    std::vector<ActiveFileProgress> active = tracker_.snapshot();
    const double elapsed = std::chrono::duration<double>(Clock::now() - exec_start_).count();
    emit(ExecProgress(action, c, std::move(active), elapsed, total_, to_copy_));
  }

  // One copy item: three attempts of CopyOneFile, then its log line.
  void CopyItem(const LocalSource& src, Destination& dst, const PlanItem& item) {
    const auto started = Clock::now();
    tracker_.start(item.RelPath, item.Size);
    EmitExec("copy");
    const CopyProgress on_progress = [this, &item](int64_t n) {
      tracker_.update(item.RelPath, n, item.Size);
      EmitExec("copy");
    };
    std::optional<Digest> digest;
    Error err = Retry(ctx_, kAttempts, [&] {
      return CopyOneFile(ctx_, src, dst, throttle_.get(), opts_.Branch.VerifyChecksum,
                         opts_.OnProgress ? on_progress : CopyProgress(), item, record_ ? &digest : nullptr);
    });
    tracker_.done(item.RelPath);
    FinishCopy(item, err, started, digest);
  }

  // Queued copies. A small file is read whole and handed to the
  // destination, which keeps many such writes in flight at once (one
  // worker no longer waits on each file's round trip); its outcome is
  // settled by whichever worker comes by next. Verified and throttled
  // copies go the usual way. False when the item was not queued: the
  // caller copies it with CopyItem.
  bool QueueItem(const LocalSource& src, Destination& dst, const PlanItem& item) {
    if (queued_limit_ <= 0 || item.Size > queued_limit_ || opts_.Branch.VerifyChecksum ||
        (throttle_ != nullptr && throttle_->rate() > 0)) {
      return false;
    }
    const auto started = Clock::now();
    std::optional<WholeFile> whole = ReadWholeFile(src, item, queued_limit_);
    if (!whole) return false;
    // The digest of the bytes in hand, for the manifest.
    std::optional<Digest> digest;
    if (record_) {
      Sha256Hasher h;
      h.update(whole->Data.data(), whole->Data.size());
      digest = h.finish();
    }
    {
      MutexLock lock(&queued_mu_);
      queued_open_++;
    }
    // The file shows as active while a worker has it; once queued it is
    // counted when its outcome is settled.
    tracker_.start(item.RelPath, item.Size);
    EmitExec("copy");
    const bool taken = dst.QueueWriteWithMode(
        item.RelPath, std::move(whole->Data), whole->ModTime, whole->Mode,
        [this, &item, started, digest](Error err) { OutcomeCame(item, std::move(err), started, digest); });
    tracker_.done(item.RelPath);
    if (!taken) {
      MutexLock lock(&queued_mu_);
      queued_open_--;
      WakeSettlers();
    }
    return taken;
  }

  // The destination told a queued copy's outcome (on its own thread): it
  // waits for the next worker that comes by.
  void OutcomeCame(const PlanItem& item, Error err, Clock::time_point started, std::optional<Digest> digest) {
    MutexLock lock(&queued_mu_);
    settled_.push_back(QueuedOutcome{&item, std::move(err), started, digest});
    queued_open_--;
    WakeSettlers();
  }

  // After an outcome came or a queued copy was not taken; queued_mu_ held.
  // One settler suffices for an outcome; the last one ends every wait.
  void WakeSettlers() REQUIRES(queued_mu_) {
    if (queued_open_ == 0) {
      queued_cv_.NotifyAll();
    } else {
      queued_cv_.NotifyOne();
    }
  }

  // Settles the outcomes of queued copies that came in: a failed one gets
  // its remaining attempts the usual way, then each gets its log line.
  // With until_done, waits until every queued copy of the run is settled.
  void SettleQueued(const LocalSource& src, Destination& dst, bool until_done) {
    for (;;) {
      std::vector<QueuedOutcome> outcomes;
      {
        MutexLock lock(&queued_mu_);
        while (until_done && settled_.empty() && queued_open_ != 0) queued_cv_.Wait();
        if (settled_.empty()) return;
        outcomes.swap(settled_);
      }
      for (QueuedOutcome& o : outcomes) {
        Error err = std::move(o.Err);
        if (err) {
          tracker_.start(o.Item->RelPath, o.Item->Size);
          int attempt = 0;
          err = Retry(ctx_, kAttempts, [&] {
            if (attempt++ == 0) return err;  // the queued write was the first attempt
            return CopyOneFile(ctx_, src, dst, throttle_.get(), false, CopyProgress(), *o.Item,
                               record_ ? &o.Hash : nullptr);
          });
          tracker_.done(o.Item->RelPath);
        }
        FinishCopy(*o.Item, err, o.Started, o.Hash);
      }
    }
  }

  // The end of a copy item: its log line and counters.
  void FinishCopy(const PlanItem& item, const Error& err, Clock::time_point started,
                  const std::optional<Digest>& digest) {
    const double ms = MillisSince(started);
    LogEvent line;
    if (err) {
      const std::string reason = err.message() == kChecksumMismatch ? std::string(kChecksumMismatch) : item.Reason;
      line = NewLogEventExtra("skip", item.RelPath, item.Size, "", err.message(), ms, reason);
    } else {
      line = NewLogEventExtra("copy", item.RelPath, item.Size, "", "", ms, item.Reason);
    }
    {
      MutexLock lock(&counter_mu_);
      if (err) {
        ++counters_.Failed;
        // A copy that failed its verification was removed.
        if (err.message() == kChecksumMismatch) gone_.push_back(item.RelPath);
      } else {
        ++counters_.Copied;
        counters_.Bytes += item.Size;
        if (digest) {
          recorded_.emplace_back(item.RelPath, *digest);
        } else {
          unrecorded_.push_back(item.RelPath);
        }
      }
      log_.Write(line);
    }
    EmitExec("copy");
  }

  // One delete item: three attempts of Remove, then its log line.
  void DeleteItem(Destination& dst, const PlanItem& item) {
    const auto started = Clock::now();
    tracker_.start(item.RelPath, 0);
    EmitExec("delete");
    Error err = Retry(ctx_, kAttempts, [&] { return dst.Remove(ctx_, item.RelPath); });
    const double ms = MillisSince(started);
    tracker_.done(item.RelPath);
    LogEvent line = err ? NewLogEventExtra("skip_delete", item.RelPath, 0, "", err.message(), ms, item.Reason)
                        : NewLogEventExtra("delete", item.RelPath, 0, "", "", ms, item.Reason);
    {
      MutexLock lock(&counter_mu_);
      if (err) {
        ++counters_.Failed;
      } else {
        ++counters_.Deleted;
        gone_.push_back(item.RelPath);
      }
      log_.Write(line);
    }
    EmitExec("delete");
  }

  // One link item: three attempts of WriteLink, then its log line.
  void LinkItem(Destination& dst, const PlanItem& item) {
    const auto started = Clock::now();
    tracker_.start(item.RelPath, 0);
    EmitExec("copy");
    Error err = Retry(ctx_, kAttempts, [&] { return dst.WriteLink(ctx_, item.RelPath, item.Target, item.ModTime); });
    tracker_.done(item.RelPath);
    LogEvent line =
        err ? NewLogEventExtra("skip", item.RelPath, 0, "", err.message(), MillisSince(started), item.Reason)
            : NewLogEventExtra("copy", item.RelPath, 0, "", "", MillisSince(started), item.Reason);
    line["kind"] = item.Kind;
    line["target"] = item.Target;
    {
      MutexLock lock(&counter_mu_);
      if (err) {
        ++counters_.Failed;
      } else {
        ++counters_.Copied;
      }
      log_.Write(line);
    }
    EmitExec("copy");
  }

  // A folder the destination lacks: created (an empty one too), with its
  // log line ("mkdir", or "skip" when it failed, which counts like a failed
  // copy).
  void FolderItem(Destination& dst, const FolderFix& fix) {
    const auto started = Clock::now();
    Error err = Retry(ctx_, kAttempts, [&] { return dst.EnsureDir(ctx_, fix.RelPath); });
    LogEvent line = err ? NewLogEventExtra("skip", fix.RelPath, 0, "", err.message(), MillisSince(started),
                                           std::string(kReasonMissing))
                        : NewLogEventExtra("mkdir", fix.RelPath, 0, "success", "", MillisSince(started),
                                           std::string(kReasonMissing));
    line["kind"] = std::string(kKindFolder);
    MutexLock lock(&counter_mu_);
    if (err) ++counters_.Failed;
    log_.Write(line);
  }

  ExecCounters counters() {
    MutexLock lock(&counter_mu_);
    return counters_;
  }

  // The digests of copied files are kept for the manifest.
  void RecordDigests() { record_ = true; }

  // What the run changed that the manifest must follow, once the workers
  // are done: the files stored with their digests, those stored whose
  // digest could not be had, and the paths that are gone (deleted, or a
  // copy removed after a failed verification; a folder stands for all
  // below it).
  struct Changes {
    std::vector<std::pair<std::string, Digest>> Recorded;
    std::vector<std::string> Unrecorded;
    std::vector<std::string> Gone;
  };
  Changes TakeChanges() {
    MutexLock lock(&counter_mu_);
    return Changes{std::move(recorded_), std::move(unrecorded_), std::move(gone_)};
  }

  // Writes a line under the counter lock (the lock order of the run).
  void WriteLog(const LogEvent& line) {
    MutexLock lock(&counter_mu_);
    log_.Write(line);
  }

 private:
  const RunOptions& opts_;
  const ContextPtr ctx_;
  RunLog& log_;
  Mutex counter_mu_;
  ExecCounters counters_ GUARDED_BY(counter_mu_);
  // The manifest's changes (see Changes).
  std::vector<std::pair<std::string, Digest>> recorded_ GUARDED_BY(counter_mu_);
  std::vector<std::string> unrecorded_ GUARDED_BY(counter_mu_);
  std::vector<std::string> gone_ GUARDED_BY(counter_mu_);
  bool record_ = false;  // set before the workers start
  ActiveTracker tracker_;
  std::shared_ptr<SharedThrottle> throttle_;
  // Queued copies: how many are in flight at the destination, and the
  // outcomes that came back and are not settled yet. The items live in the plan, which outlives the workers.
  struct QueuedOutcome {
    const PlanItem* Item;
    Error Err;
    Clock::time_point Started;
    std::optional<Digest> Hash;
  };
  int64_t queued_limit_ = 0;
  Mutex queued_mu_;
  CondVar queued_cv_{&queued_mu_};
  int queued_open_ GUARDED_BY(queued_mu_) = 0;
  std::vector<QueuedOutcome> settled_ GUARDED_BY(queued_mu_);
  // Set by StartExec before any worker starts, then only read.
  int64_t total_ = 0;
  int64_t to_copy_ = 0;
  Clock::time_point exec_start_;
};

RunResult FailedResult(const std::string& err) {
  RunResult r;
  r.Status = store::kRunFailed;
  r.Error = err;
  return r;
}

void FillCounters(RunResult& r, const ExecCounters& c) {
  r.FilesCopied = c.Copied;
  r.FilesDeleted = c.Deleted;
  r.FilesSkipped = c.Failed;
  r.BytesCopied = c.Bytes;
}

// Walks both trees at once (they are usually on different disks, or one is
// across the network) and compares them as they come. The source's error
// wins; a source without a file beside a destination with files is refused
// (an unmounted or emptied source must not empty the backup). unchanged is
// handed to BuildPlan.
qs::Result<Plan> ListAndPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst,
                             const UnchangedVisitor& unchanged) {
  PlanFacts facts;
  qs::Result<Plan> plan = BuildPlan(ctx, src, dst, &facts, unchanged);
  if (!plan.ok()) return plan;
  if (!facts.SourceHoldsFile && facts.DestHoldsFile) return Error::New(kSourceEmptyError);
  return plan;
}

// The SHA-256 of a source file, read to its end.
qs::Result<Digest> HashSourceFile(const ContextPtr& ctx, const LocalSource& src, const std::string& rel) {
  qs::Result<ReadStreamPtr> opened = src.Open(rel);
  if (!opened.ok()) return opened.error();
  ReadStreamPtr f = std::move(opened).value();
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  Sha256Hasher h;
  for (;;) {
    if (Error err = ctx->Err()) return err;
    qs::Result<size_t> n = f->Read(buf.get(), 1 << 20);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    h.update(buf.get(), *n);
  }
  (void)f->Close();  // only read
  return h.finish();
}

// The paths of accept (source files whose new content the user took as the
// right one) join the plan as copies, whatever the comparison said: each
// that the plan does not copy already and that the source holds as a
// regular file, with its size as the source has it now. Copies stay ahead
// of deletions, in path order.
void AddAcceptedCopies(const LocalSource& src, const std::set<std::string>& accept, Plan& plan) {
  if (accept.empty()) return;
  std::set<std::string_view> copied;
  for (const PlanItem& item : plan.Items) {
    if (item.Action == kActionCopy) copied.insert(item.RelPath);
  }
  std::vector<PlanItem> added;
  for (const std::string& rel : accept) {
    if (copied.count(rel) != 0) continue;
    qs::Result<ReadStreamPtr> opened = src.Open(rel);
    if (!opened.ok()) continue;
    const auto* file = dynamic_cast<const FileReadStream*>(opened->get());
    const struct stat* st = file != nullptr ? file->OpenedStat() : nullptr;
    const int64_t size = st != nullptr ? static_cast<int64_t>(st->st_size) : -1;
    (void)(*opened)->Close();  // only looked at
    if (size < 0) continue;
    PlanItem item;
    item.Action = std::string(kActionCopy);
    item.RelPath = rel;
    item.Size = size;
    item.Reason = std::string(kReasonContentAccepted);
    added.push_back(std::move(item));
  }
  if (added.empty()) return;
  for (const PlanItem& item : added) {
    plan.CopyCount++;
    plan.BytesToCopy += item.Size;
    // The file was counted as left alone.
    if (plan.SkipCount > 0) plan.SkipCount--;
  }
  auto first_delete =
      std::find_if(plan.Items.begin(), plan.Items.end(), [](const PlanItem& i) { return i.Action != kActionCopy; });
  plan.Items.insert(first_delete, added.begin(), added.end());
  auto end_copies =
      std::find_if(plan.Items.begin(), plan.Items.end(), [](const PlanItem& i) { return i.Action != kActionCopy; });
  std::stable_sort(plan.Items.begin(), end_copies,
                   [](const PlanItem& a, const PlanItem& b) { return a.RelPath < b.RelPath; });
}

// The manifest of the destination after a run: the old manifest's lines
// of the files the run neither stored nor removed (what is gone has no
// line; a folder gone stands for all below it), the digests the run took
// while storing, and, with no old manifest (a backup made before its
// manifest was kept), the files the comparison found unchanged. With fill,
// a file that has no digest that way (one of the unchanged files, or one
// stored whose digest could not be had) is read back from the destination
// for it (*filled counts them); without, it is left out.
Manifest NextManifest(const ContextPtr& ctx, Destination& dst, Manifest old, const std::vector<std::string>& unchanged,
                      const RunState::Changes& ch, bool fill, int64_t* filled) {
  const std::set<std::string_view> gone(ch.Gone.begin(), ch.Gone.end());
  std::set<std::string_view> changed;
  for (const auto& r : ch.Recorded) changed.insert(r.first);
  for (const auto& u : ch.Unrecorded) changed.insert(u);
  auto is_gone = [&gone](std::string_view p) {
    if (gone.empty()) return false;
    for (;;) {
      if (gone.count(p) != 0) return true;
      const size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) return false;
      p = p.substr(0, slash);
    }
  };
  Manifest next = std::move(old);
  for (auto it = next.begin(); it != next.end();) {
    if (changed.count(it->first) != 0 || is_gone(it->first)) {
      it = next.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<std::string> unknown;
  for (const std::string& path : unchanged) {
    if (next.count(path) != 0 || changed.count(path) != 0 || is_gone(path)) continue;
    unknown.push_back(path);
  }
  for (const auto& [path, digest] : ch.Recorded) next[path] = digest;
  for (const auto& path : ch.Unrecorded) unknown.push_back(path);
  if (fill) {
    for (const std::string& path : unknown) {
      if (ctx->Done()) break;
      qs::Result<Digest> d = HashDestFile(ctx, dst, path);
      if (!d.ok()) continue;
      next[path] = *d;
      ++*filled;
    }
  }
  return next;
}

}  // namespace

RunResult Engine::Run(const ContextPtr& parent, RunOptions opts) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  const std::string branch_id = opts.Branch.ID;
  {
    mu_.Lock();
    if (running_.count(branch_id) != 0) {
      mu_.Unlock();
      cancel();
      if (opts.Dest) (void)opts.Dest->Close();  // nothing was written
      return FailedResult("backup already running");
    }
    running_.emplace(branch_id, cancel);
    mu_.Unlock();
  }

  std::unique_ptr<RunLog> log;
  RunResult res = RunRegistered(ctx, opts, log);

  // The final clean-up, in this order, whatever way the run ended.
  // Each file was closed (and its failure counted) on its own; ending the
  // destination and the log changes no outcome.
  if (opts.Dest) (void)opts.Dest->Close();
  if (log) (void)log->Close();
  {
    MutexLock lock(&mu_);
    running_.erase(branch_id);
  }
  cancel();
  return res;
}

RunResult Engine::RunRegistered(const ContextPtr& ctx, RunOptions& opts, std::unique_ptr<RunLog>& log) {
  // The log file.
  qs::Result<std::string> dir = logs_dir_ ? logs_dir_() : qs::Result<std::string>(Error::New("no logs folder"));
  if (!dir.ok()) return FailedResult(dir.error().message());
  qs::Result<std::unique_ptr<RunLog>> opened = OpenRunLog(*dir, opts.RunID);
  if (!opened.ok()) return FailedResult(opened.error().message());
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
  LocalSource src = NewLocalSource(opts.Branch.SourcePath, filter::New(opts.Branch.ExcludePatterns));
  src.KeepLinks = opts.Branch.KeepLinks;
  RunState run(opts, ctx, *log);

  // Listing and plan.
  ProgressEvent scan;
  scan.Phase = "scan";
  scan.Message = "Scanning";
  run.emit(scan);
  // The manifest the destination holds. It is read before the comparison
  // only when the corruption guard needs it; otherwise only whether there
  // is one is asked, and it is read after the run when the run changed
  // something (a run that changed nothing leaves it unread). Without one
  // (a backup made before manifests were kept), the comparison hands over
  // the files it leaves alone, whose digests are then taken anew from the
  // stored copies.
  const bool keeps_manifest = dst.KeepsManifest();
  const bool compare = opts.Branch.CompareContent;
  Manifest old_manifest;
  bool manifest_found = false;   // the destination holds one (or may: it could not be told)
  bool manifest_loaded = false;  // old_manifest holds it
  auto load_manifest = [&] {
    qs::Result<std::string> text = dst.ReadManifest(ctx);
    qs::Result<Manifest> parsed = text.ok() ? ParseManifest(*text) : qs::Result<Manifest>(text.error());
    if (parsed.ok()) {
      old_manifest = std::move(parsed).value();
      manifest_found = true;
      manifest_loaded = true;
    } else if (IsNotExist(parsed.error())) {
      manifest_found = false;
    } else {
      run.WriteLog(
          NewLogEventSummary("manifest", 0, 0, 0, "the manifest could not be read: " + parsed.error().message()));
    }
  };
  if (keeps_manifest) {
    run.RecordDigests();
    if (compare) {
      load_manifest();
    } else {
      qs::Result<bool> has = dst.HasManifest(ctx);
      manifest_found = !has.ok() || *has;  // one that cannot be told is read after the run
    }
  }
  // What the comparison hands over of the files it leaves alone: the
  // guard's suspects (compare content, with a manifest), and the files a
  // new manifest must take from the stored copies (no manifest yet).
  const bool guard = compare && manifest_loaded;
  const bool collect = keeps_manifest && !manifest_found && !manifest_loaded;
  std::vector<std::string> suspects;
  std::vector<std::string> unchanged_files;
  std::map<std::string, int64_t> suspect_sizes;
  UnchangedVisitor on_unchanged;
  if (guard || collect) {
    on_unchanged = [&](std::string_view rel, int64_t size) {
      if (collect) unchanged_files.emplace_back(rel);
      if (!guard || ctx->Done()) return;
      auto want = old_manifest.find(rel);
      if (want == old_manifest.end()) return;
      const std::string path(rel);
      if (opts.AcceptContent.count(path) != 0) return;  // copied below
      qs::Result<Digest> got = HashSourceFile(ctx, src, path);
      if (!got.ok() || *got == want->second) return;
      suspects.push_back(path);
      suspect_sizes[path] = size;
    };
  }
  qs::Result<Plan> planned = ListAndPlan(ctx, src, dst, on_unchanged);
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
  AddAcceptedCopies(src, opts.AcceptContent, res.Plan);
  if (Error err = ctx->Err()) {
    res.Status = store::kRunCancelled;
    res.Error = err.message();
    return res;
  }
  const Plan& plan = res.Plan;
  ProgressEvent ready;
  ready.Phase = "plan";
  ready.Message = "Plan ready";
  ready.Total = plan.CopyCount + plan.DeleteCount;
  ready.BytesTotal = plan.BytesToCopy;
  run.emit(ready);
  run.WriteLog(NewLogEventSummary(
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

  // What must happen before anything is changed (a version of the backup).
  if (opts.BeforeChange && (!plan.Items.empty() || !plan.ModeChanges.empty())) {
    qs::Result<std::vector<std::string>> before = opts.BeforeChange(plan);
    if (!before.ok()) {
      res.Status = store::kRunFailed;
      res.Error = before.error().message();
      return res;
    }
    dst.FolderReplaced();
    for (const std::string& line : *before) run.WriteLog(NewLogEventSummary("version", 0, 0, 0, line));
  }

  // Execution.
  run.StartExec(plan);
  // Source paths that could not be read: each is a failure of the run (its
  // earlier copies stay, the plan deletes nothing below them).
  for (const UnreadablePath& u : plan.Unreadable) {
    run.WriteLog(
        NewLogEventExtra("skip", u.RelPath, 0, "", u.Error.empty() ? "unreadable" : u.Error, 0, kReasonUnreadable));
  }
  // Source files whose content changed while their size and time stayed:
  // each is said, its backed-up copy kept, and the run is partial.
  for (const std::string& path : suspects) {
    run.WriteLog(NewLogEventExtra("skip", path, suspect_sizes[path], "", kPossibleCorruption, 0,
                                  std::string(kReasonPossibleCorruption)));
  }
  res.Suspects = suspects;
  // What cannot be kept (pipes, devices, temporary-file names): said, and
  // counted as skipped, but no failure of the run.
  for (const SkippedEntry& s : plan.Skipped) {
    run.WriteLog(NewLogEventExtra("skip", s.RelPath, 0, "skipped", "", 0, s.Reason));
  }
  const int64_t unreadable = static_cast<int64_t>(plan.Unreadable.size());
  const int64_t left_out = static_cast<int64_t>(plan.Skipped.size());
  std::vector<const PlanItem*> replaced;
  std::vector<const PlanItem*> copies;
  std::vector<const PlanItem*> links;
  std::vector<const PlanItem*> deletes;
  for (const PlanItem& item : plan.Items) {
    if (item.Action == kActionCopy && item.Kind == kKindLink) {
      links.push_back(&item);
    } else if (item.Action == kActionCopy) {
      copies.push_back(&item);
    } else {
      (item.Reason == kReasonTypeChanged ? replaced : deletes).push_back(&item);
    }
  }
  // The manifest follows what the run changed; a failure to write it is a
  // failure of the run (the data is there, but cannot be checked).
  bool manifest_done = false;
  auto record_manifest = [&](bool fill) -> Error {
    if (!keeps_manifest) return Error();
    int64_t filled = 0;
    const ContextPtr& wctx = fill ? ctx : Context::Background();
    RunState::Changes changes = run.TakeChanges();
    const bool changed = !changes.Recorded.empty() || !changes.Unrecorded.empty() || !changes.Gone.empty();
    // A run that stored and removed nothing leaves the manifest as it is.
    if (manifest_found && !changed) return Error();
    if (manifest_done) return Error();
    manifest_done = true;
    // A run cut short on a backup without a manifest writes none: the next
    // run takes every stored file's digest.
    if (!fill && !manifest_found) return Error();
    if (manifest_found && !manifest_loaded) load_manifest();
    Manifest next = NextManifest(wctx, dst, std::move(old_manifest), unchanged_files, changes, fill, &filled);
    Error err = dst.WriteManifest(wctx, FormatManifest(next));
    if (err) {
      run.WriteLog(NewLogEventSummary("manifest", static_cast<int64_t>(next.size()), 0, 0,
                                      "the manifest could not be written: " + err.message()));
    }
    return err;
  };
  auto cancelled = [&](const Error& err) {
    (void)record_manifest(false);
    res.Status = store::kRunCancelled;
    res.Error = err.message();
    FillCounters(res, run.counters());
    res.FilesSkipped += unreadable + left_out;
    return res;
  };

  // Entries whose kind changed make room for the new kind first.
  for (const PlanItem* item : replaced) {
    if (Error err = ctx->Err()) return cancelled(err);
    run.DeleteItem(dst, *item);
  }

  // Folders the destination lacks that no copy will make on its way (the
  // empty ones), parents first; then the links, which are quick and few.
  // The folders a copy makes are made by the write itself, which a
  // destination does ahead of the files (no round trip per folder here).
  std::set<std::string_view> made_by_writes;
  for (const PlanItem& item : plan.Items) {
    if (item.Action != kActionCopy) continue;
    std::string_view dir = item.RelPath;
    for (size_t slash = dir.rfind('/'); slash != std::string_view::npos; slash = dir.rfind('/')) {
      dir = dir.substr(0, slash);
      if (!made_by_writes.insert(dir).second) break;  // this folder and those above are known
    }
  }
  for (const FolderFix& fix : plan.Folders) {
    if (!fix.Create || made_by_writes.count(fix.RelPath) != 0) continue;
    if (Error err = ctx->Err()) return cancelled(err);
    run.FolderItem(dst, fix);
  }
  for (const PlanItem* item : links) {
    if (Error err = ctx->Err()) return cancelled(err);
    run.LinkItem(dst, *item);
  }

  if (!copies.empty()) {
    const size_t workers =
        std::min<size_t>(static_cast<size_t>(store::ClampCopyWorkers(opts.Branch.CopyWorkers)), copies.size());
    HandOff hand(ctx, copies, dynamic_cast<LocalDest*>(&dst) != nullptr);
    dst.ExpectWrites(copies.size(), [&copies](size_t i) {
      return Destination::PlannedWrite{copies[i]->RelPath, copies[i]->Size};
    });
    run.UseQueuedWrites(dst.QueuedWriteLimit());
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        size_t begin = 0, end = 0;
        while (hand.take(&begin, &end)) {
          for (size_t i = begin; i < end && !ctx->Done(); ++i) {
            run.SettleQueued(src, dst, false);
            if (!run.QueueItem(src, dst, *copies[i])) run.CopyItem(src, dst, *copies[i]);
          }
        }
        run.SettleQueued(src, dst, true);
      });
    }
    for (auto& t : pool) t.join();
    dst.ExpectWrites(0, nullptr);
    if (Error err = ctx->Err()) return cancelled(err);
  }

  for (const PlanItem* item : deletes) {
    if (Error err = ctx->Err()) return cancelled(err);
    run.DeleteItem(dst, *item);
  }

  // Permission bits, then folder times, deepest first, once nothing more is
  // written inside (a folder's own bits may keep the run out of it, and
  // every write in a folder changes its time). A failure leaves the
  // destination's bits or time: the data is there.
  for (auto it = plan.ModeChanges.rbegin(); it != plan.ModeChanges.rend(); ++it) {
    if (Error err = ctx->Err()) return cancelled(err);
    (void)dst.SetMode(ctx, it->RelPath, it->Mode);
  }
  for (auto it = plan.Folders.rbegin(); it != plan.Folders.rend(); ++it) {
    if (Error err = ctx->Err()) return cancelled(err);
    (void)dst.SetFolderTime(ctx, it->RelPath, it->ModTime);
  }
  // The root's own bits and time, as the source's.
  if (struct stat root_st; stat(src.Root.c_str(), &root_st) == 0) {
    (void)dst.SetMode(ctx, ".", static_cast<uint32_t>(root_st.st_mode) & kModeMask);
    (void)dst.SetFolderTime(ctx, ".", Time::FromTimespec(root_st.st_mtim.tv_sec, root_st.st_mtim.tv_nsec));
  }

  const Error manifest_err = record_manifest(true);
  const ExecCounters c = run.counters();
  FillCounters(res, c);
  res.FilesSkipped += unreadable + left_out;
  // Unreadable source paths alone make a run partial: everything else of
  // the backup is up to date.
  if (c.Failed == 0 && unreadable == 0 && !manifest_err && suspects.empty()) {
    res.Status = store::kRunSuccess;
  } else if (c.Copied + c.Deleted > 0 || c.Failed == 0) {
    res.Status = store::kRunPartial;
    if (!suspects.empty() && res.Error.empty()) res.Error = kPossibleCorruption;
  } else {
    res.Status = store::kRunFailed;
    res.Error = "all operations failed";
  }
  run.WriteLog(NewLogEventSummary("finish", c.Copied, c.Deleted, c.Bytes, res.Status));
  return res;
}

void Engine::Cancel(const std::string& branch_id) {
  MutexLock lock(&mu_);
  auto it = running_.find(branch_id);
  if (it != running_.end()) it->second();
}

bool Engine::IsRunning(const std::string& branch_id) {
  MutexLock lock(&mu_);
  return running_.count(branch_id) != 0;
}

qs::Result<Plan> Engine::Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst) {
  return backup::Preview(ctx, branch, dst);
}

std::unique_ptr<Engine> NewEngine(Engine::LogsDirFunc logs_dir) {
  return std::make_unique<Engine>(std::move(logs_dir));
}

}  // namespace qs::backup
