#include "restore/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include "common/thread_annotations.h"

#include "backup/engine.h"
#include "backup/throttle.h"
#include "backup/transfer.h"

namespace qs::restore {

namespace {

using Clock = std::chrono::steady_clock;

double MillisSince(Clock::time_point start) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Errors that another attempt cannot mend: what the target holds refuses
// the file, or the run ended.
bool Lasting(const Error& err) {
  if (IsContextError(err)) return true;
  const std::string& m = err.message();
  // The match is on message text: "target exists: ..." and "target is a symbolic link: ..." from
  // WriteFile start this way. Rewording those messages changes which errors are retried.
  return m.rfind("target ", 0) == 0;
}

// Files read together per group when the reader fetches small files.
constexpr size_t kFetchGroup = 16;

// The bytes of a file already read, as a stream.
class MemoryStream final : public backup::ReadStream {
 public:
  // Keeps a reference, so the string must outlive the stream; copy() builds it over the fetched
  // data, which work() frees only after copy() returns.
  explicit MemoryStream(const std::string& data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the data k is 0, which the reading loop takes as end of stream. Ten bytes read
    // four at a time give 4, 4, 2, then 0.
    const size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

class RestoreRun {
 public:
  RestoreRun(const ContextPtr& ctx, VersionReader& reader, TargetDir& target, const Plan& plan, const RunOptions& opts)
      : ctx_(ctx),
        reader_(reader),
        target_(target),
        plan_(plan),
        opts_(opts),
        throttle_(backup::NewSharedThrottle(ctx, opts.ThrottleBytesPerSec)) {}

  RunResult run() {
    if (opts_.Log) {
      opts_.Log->Write(backup::NewLogEventSummary(
          "plan", plan_.Files, 0, plan_.Bytes,
          "restore: " + std::to_string(plan_.Files) + " files, " + std::to_string(plan_.Replaced) + " replaced"));
    }
    start_ = Clock::now();
    for (const auto& b : plan_.BlockedFiles) {
      fail(b.TargetRel, 0, Error::New(b.Why), "", start_);
    }
    // A folder that cannot be made gets a line in the log; the files inside
    // it fail (and are counted) on their own.
    for (const auto& f : plan_.Folders) {
      Error err = target_.MakeFolder(f.TargetRel);
      if (err && opts_.Log)
        opts_.Log->Write(backup::NewLogEventExtra("skip", f.TargetRel, 0, "", err.message(), 0, ""));
    }
    emit();

    const int workers = std::clamp(opts_.Workers, 1, 5) * std::max(1, reader_.ReadsPerWorker());
    std::vector<std::thread> pool;
    for (int i = 1; i < workers; i++) pool.emplace_back([this] { work(); });
    work();
    for (auto& t : pool) t.join();

    // Deepest folders first, so a folder that is not writable by its own
    // bits is closed only after everything below it was written.
    for (auto it = plan_.Folders.rbegin(); it != plan_.Folders.rend(); ++it) {
      target_.SetFolder(it->TargetRel, it->Mode, it->ModTime);
    }

    // The workers have ended; the lock only makes that plain to the analysis.
    backup::ExecCounters counters;
    std::string first_error;
    {
      MutexLock lock(&mu_);
      counters = counters_;
      first_error = first_error_;
    }
    RunResult r;
    r.FilesCopied = counters.Copied;
    r.FilesSkipped = counters.Failed;
    r.BytesCopied = counters.Bytes;
    const int64_t attempted = r.FilesCopied + r.FilesSkipped;
    if (Error err = ctx_->Err()) {
      r.Status = store::kRunCancelled;
      r.Error = err.message();
      return r;
    }
    if (r.FilesSkipped == 0) {
      r.Status = store::kRunSuccess;
    } else if (r.FilesCopied == 0 && attempted > 0) {
      r.Status = store::kRunFailed;
      r.Error = first_error;
    } else {
      r.Status = store::kRunPartial;
      r.Error = first_error;
    }
    if (opts_.Log) {
      opts_.Log->Write(backup::NewLogEventSummary("finish", r.FilesCopied, 0, r.BytesCopied, r.Status));
    }
    return r;
  }

 private:
  // Each worker takes the plan's files a group at a time when the reader
  // fetches small files together, else one at a time.
  void work() {
    const size_t group = reader_.FetchLimit() > 0 ? kFetchGroup : 1;
    for (;;) {
      if (ctx_->Done()) return;
      const size_t first = next_.fetch_add(group);
      if (first >= plan_.Items.size()) return;
      const size_t end = std::min(plan_.Items.size(), first + group);
      if (group == 1) {
        copy(plan_.Items[first], nullptr);
        continue;
      }
      // The group's small files are read together first, then written
      // one by one; the others are read as they are written.
      std::vector<VersionReader::FetchRequest> small;
      std::vector<size_t> at;
      for (size_t i = first; i < end; i++) {
        const PlanItem& item = plan_.Items[i];
        if (!item.IsLink && item.Size <= reader_.FetchLimit()) {
          small.push_back({item.Rel, item.Size});
          at.push_back(i);
        }
      }
      std::vector<VersionReader::Fetched> fetched;
      if (!small.empty()) fetched = reader_.FetchSmall(ctx_, small);
      size_t k = 0;
      for (size_t i = first; i < end; i++) {
        const bool got = k < at.size() && at[k] == i && k < fetched.size();
        copy(plan_.Items[i], got ? &fetched[k] : nullptr);
        if (got) {
          fetched[k].Data = std::string();  // its memory goes as soon as it is written
          k++;
        }
      }
    }
  }

  // Copies one file; fetched, when given, holds what a group read brought
  // for it (its bytes, or the error of that read), used by the first attempt.
  void copy(const PlanItem& item, const VersionReader::Fetched* fetched) {
    const auto started = Clock::now();
    tracker_.start(item.TargetRel, item.Size);
    emit();
    CopyStages stages;
    stages.Throttle = throttle_.get();
    stages.Verify = opts_.Verify;
    std::optional<backup::ProgressGate> gate;
    if (opts_.OnProgress) {
      gate.emplace(item.Size, [this, &item](int64_t n) {
        tracker_.update(item.TargetRel, n, item.Size);
        emit();
      });
      stages.OnBytes = [&gate](int64_t n) { gate->OnRead(n); };
    }
    Error err;
    for (int attempt = 1; attempt <= backup::kAttempts; attempt++) {
      if (item.IsLink) {
        // A link carries its target text in the plan: nothing to read.
        err = target_.WriteLink(ctx_, item.TargetRel, item.LinkTarget, item.ModTime, item.Replaces);
      } else if (attempt == 1 && fetched && fetched->Err) {
        err = fetched->Err;
      } else if (attempt == 1 && fetched && fetched->Whole) {
        MemoryStream src(fetched->Data);
        err = target_.WriteFile(ctx_, item.TargetRel, src, item.Mode, item.ModTime, item.Replaces, stages);
      } else {
        err = CopyOnce(item, stages);
      }
      if (!err || Lasting(err) || attempt == backup::kAttempts) break;
      if (ctx_->WaitFor(std::chrono::milliseconds(200 * attempt))) break;
    }
    tracker_.done(item.TargetRel);
    if (err) {
      fail(item.TargetRel, item.Size, err, item.Reason, started);
    } else {
      {
        MutexLock lock(&mu_);
        counters_.Copied++;
        counters_.Bytes += item.Size;
      }
      if (opts_.Log) {
        opts_.Log->Write(
            backup::NewLogEventExtra("copy", item.TargetRel, item.Size, "", "", MillisSince(started), item.Reason));
      }
    }
    emit();
  }

  Error CopyOnce(const PlanItem& item, const CopyStages& stages) {
    auto src = reader_.OpenRead(ctx_, item.Rel);
    if (!src.ok()) return src.error();
    Error err = target_.WriteFile(ctx_, item.TargetRel, **src, item.Mode, item.ModTime, item.Replaces, stages);
    (void)(*src)->Close();  // only read
    return err;
  }

  void fail(const std::string& path, int64_t size, const Error& err, const std::string& reason,
            Clock::time_point started) {
    // A file stopped by cancellation is neither copied nor failed.
    if (IsContextError(err)) return;
    {
      MutexLock lock(&mu_);
      counters_.Failed++;
      if (first_error_.empty()) first_error_ = err.message();
    }
    if (opts_.Log) {
      opts_.Log->Write(backup::NewLogEventExtra("skip", path, size, "", err.message(), MillisSince(started), reason));
    }
  }

  void emit() {
    if (!opts_.OnProgress) return;
    backup::ExecCounters c;
    {
      MutexLock lock(&mu_);
      c = counters_;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    backup::ProgressEvent ev =
        backup::ExecProgress("copy", c, tracker_.snapshot(), elapsed,
                             plan_.Files + static_cast<int64_t>(plan_.BlockedFiles.size()), plan_.Bytes);
    ev.BranchID = opts_.BranchID;
    ev.RunID = opts_.RunID;
    opts_.OnProgress(ev);
  }

  const ContextPtr& ctx_;
  VersionReader& reader_;
  TargetDir& target_;
  const Plan& plan_;
  const RunOptions& opts_;
  std::shared_ptr<backup::SharedThrottle> throttle_;
  Clock::time_point start_;
  std::atomic<size_t> next_{0};
  backup::ActiveTracker tracker_;
  Mutex mu_;
  backup::ExecCounters counters_ GUARDED_BY(mu_);
  std::string first_error_ GUARDED_BY(mu_);
};

}  // namespace

RunResult Run(const ContextPtr& ctx, VersionReader& reader, TargetDir& target, const Plan& plan,
              const RunOptions& opts) {
  // The temporary object lives until run() returns with its threads joined, so the references it
  // holds stay valid throughout.
  return RestoreRun(ctx, reader, target, plan, opts).run();
}

}  // namespace qs::restore
