#include "remote/sftp_put.h"

#include <algorithm>
#include <vector>

#include "remote/sftp_open_ahead.h"

namespace qs::remote {
namespace {

using Clock = std::chrono::steady_clock;
using namespace wire;  // NOLINT: the wire format's names are this file's vocabulary

// How often a caller waiting for room looks whether the server went silent.
constexpr std::chrono::milliseconds kRoomSlice{250};

}  // namespace

bool PutPipeline::HandIn(std::shared_ptr<PutJob> job, bool caller_returns) {
  if (mux_.Stopping()) return false;
  bool wake = false;
  {
    MutexLock lock(&jobs_mu_);
    if (closed_) return false;
    new_jobs_.push_back(std::move(job));
    if (caller_returns && returning_ > 0) returning_--;
    // The I/O thread takes the file at once when a round can start now;
    // otherwise the end of the current round wakes it anyway.
    wake = returning_ == 0 && rounds_in_flight_ < static_cast<int>(kRoundsInFlight);
  }
  if (wake) mux_.Wake();
  return true;
}

Error PutPipeline::PutFile(const std::string& tmp, const std::string& path, std::string_view data,
                           std::optional<int64_t> mtime, uint32_t mode, bool& opened) {
  auto job = std::make_shared<PutJob>();
  job->Tmp = tmp;
  job->Path = path;
  job->Data = data;
  job->Mtime = mtime;
  job->Mode = mode;
  job->Done = std::make_shared<SFTPWaiter>();
  mux_.EnterWait();
  if (!HandIn(job, true)) {
    mux_.LeaveWait();
    opened = false;
    return mux_.LostError();
  }
  mux_.WaitDone(*job->Done);
  mux_.LeaveWait();
  opened = job->Opened;
  return job->Err;
}

bool PutPipeline::QueuePut(const std::string& tmp, const std::string& path, std::string data,
                           std::optional<int64_t> mtime, uint32_t mode, SFTPPutDone done) {
  const size_t bytes = data.size();
  {
    MutexLock lock(&queued_mu_);
    queued_waiting_++;
    // Room comes as queued puts end, which they all do, also when the
    // connection is lost (a silent server included).
    const auto since = Clock::now();
    auto deadline = since + kRoomSlice;
    while (queued_puts_ >= kMaxQueuedPuts || queued_bytes_ >= kMaxQueuedPutBytes) {
      if (queued_cv_.WaitUntil(deadline)) continue;
      queued_mu_.Unlock();
      mux_.CheckSilence(since);
      queued_mu_.Lock();
      deadline = Clock::now() + kRoomSlice;
    }
    queued_waiting_--;
    queued_puts_++;
    queued_bytes_ += bytes;
  }
  auto job = std::make_shared<PutJob>();
  job->Tmp = tmp;
  job->Path = path;
  job->Owned = std::move(data);
  job->Data = job->Owned;
  job->Mtime = mtime;
  job->Mode = mode;
  job->Queued = std::move(done);
  if (HandIn(job, false)) return true;
  ReleaseQueued(bytes);
  return false;
}

void PutPipeline::ReleaseQueued(size_t bytes) {
  MutexLock lock(&queued_mu_);
  queued_puts_--;
  queued_bytes_ -= bytes;
  // Callers waiting for room are woken together once a quarter of it is
  // free, not one wake-up per file that ends.
  if (queued_waiting_ > 0 && queued_puts_ <= kMaxQueuedPuts * 3 / 4 && queued_bytes_ <= kMaxQueuedPutBytes * 3 / 4) {
    queued_cv_.NotifyAll();
  }
}

// ---- I/O thread

void PutPipeline::TakeNew() {
  std::deque<std::shared_ptr<PutJob>> jobs;
  {
    MutexLock lock(&jobs_mu_);
    if (finished_ > 0) {
      returning_ += finished_;
      returning_since_ = Clock::now();
      finished_ = 0;
    } else if (returning_ > 0 && Clock::now() - returning_since_ >= kJobHold) {
      returning_ = 0;  // they went elsewhere (a large file, the end of the run)
    }
    jobs.swap(new_jobs_);
  }
  for (auto& job : jobs) {
    if (held_.empty()) hold_since_ = Clock::now();
    StartJob(job);
  }
}

void PutPipeline::ReleaseRound(bool out_waiting) {
  if (held_.empty()) return;
  {
    MutexLock lock(&jobs_mu_);
    const bool due = rounds_.size() < kRoundsInFlight && returning_ == 0;
    if (!due && !out_waiting && Clock::now() - hold_since_ < kJobHold) return;
    returning_ = 0;
  }
  round_seq_++;
  for (auto& item : held_) {
    steps_[item.Id].Round = round_seq_;
    mux_.Out(std::move(item));
  }
  rounds_[round_seq_] = static_cast<int>(held_.size());
  rounds_in_flight_ = static_cast<int>(rounds_.size());
  held_.clear();
}

bool PutPipeline::TakeReply(wire::Packet& p, bool& mine) {
  auto found = steps_.find(p.Id);
  mine = found != steps_.end();
  if (!mine) return true;
  JobStep step = std::move(found->second);
  steps_.erase(found);
  if (auto r = rounds_.find(step.Round); r != rounds_.end() && --r->second == 0) {
    rounds_.erase(r);
    rounds_in_flight_ = static_cast<int>(rounds_.size());
  }
  const bool was_empty = held_.empty();
  bool done = false;
  if (step.Ahead) {
    if (!ahead_.Reply(step, p, *this, done)) return false;
  } else if (!JobReply(step, p, done)) {
    return false;
  }
  if (done) finished_++;
  if (was_empty && !held_.empty()) hold_since_ = Clock::now();
  return true;
}

std::optional<std::chrono::nanoseconds> PutPipeline::SleepSpan(std::chrono::nanoseconds span) {
  const auto now = Clock::now();
  MutexLock lock(&jobs_mu_);
  if (!new_jobs_.empty()) return std::nullopt;
  const bool due = rounds_.size() < kRoundsInFlight && returning_ + finished_ == 0;
  if (!held_.empty() && due) return std::nullopt;
  if (!held_.empty()) span = std::min<std::chrono::nanoseconds>(span, hold_since_ + kJobHold - now);
  if (returning_ > 0) span = std::min<std::chrono::nanoseconds>(span, returning_since_ + kJobHold - now);
  return std::max(span, std::chrono::nanoseconds(0));
}

void PutPipeline::FailAll(const Error& lost) {
  std::vector<std::shared_ptr<PutJob>> orphans;
  {
    MutexLock lock(&jobs_mu_);
    closed_ = true;
    for (auto& job : new_jobs_) orphans.push_back(std::move(job));
    new_jobs_.clear();
  }
  for (auto& [id, step] : steps_) {
    // A transfer waits on its own request, or on the open of a file opened
    // ahead for it.
    std::shared_ptr<PutJob> job = step.Job ? step.Job : (step.Ahead ? step.Ahead->Job : nullptr);
    if (job && std::find(orphans.begin(), orphans.end(), job) == orphans.end()) orphans.push_back(job);
  }
  steps_.clear();
  for (auto& job : orphans) FinishJob(*job, lost);
}

void PutPipeline::Request(JobStep step, const std::string& body) {
  uint32_t id = mux_.NextId();
  held_.push_back(SFTPOutItem{wire::Request(step.Type, id, body), false, id});
  if (step.Job) step.Job->Outstanding++;
  steps_[id] = std::move(step);
}

void PutPipeline::StartJob(const std::shared_ptr<PutJob>& job) {
  // A file opened ahead saves the open; one still opening takes the job
  // along when its reply comes.
  std::string handle;
  switch (ahead_.Claim(job, *this, handle)) {
    case OpenAhead::Claimed::kOpen:
      job->Opened = true;
      SendFileBody(job, handle);
      return;
    case OpenAhead::Claimed::kOpening: return;
    case OpenAhead::Claimed::kNone: break;
  }
  Request(JobStep{job, nullptr, FXP_OPEN}, CreateBody(job->Tmp));
}

void PutPipeline::SendFileBody(const std::shared_ptr<PutJob>& job, const std::string& handle) {
  // The data, the times and the close go out at once: requests on one
  // handle are carried out in order.
  const std::string_view data = job->Data;
  for (size_t off = 0; off < data.size(); off += kWriteChunk) {
    const uint32_t id = mux_.NextId();
    held_.push_back(SFTPOutItem{WriteRequest(id, handle, off, data.substr(off, kWriteChunk)), false, id});
    job->Outstanding++;
    steps_[id] = JobStep{job, nullptr, FXP_WRITE};
  }
  Request(JobStep{job, nullptr, FXP_FSETSTAT}, AttrsBody(handle, job->Mode, job->Mtime, job->Mtime));
  Request(JobStep{job, nullptr, FXP_CLOSE}, PathBody(handle));
}

bool PutPipeline::JobReply(const JobStep& step, const wire::Packet& p, bool& done) {
  PutJob& job = *step.Job;
  job.Outstanding--;
  const uint32_t code = ReplyStatus(p);
  switch (step.Type) {
    case FXP_OPEN: {
      if (p.Type == FXP_STATUS) {
        if (code != kSFTPNoSuchFile && !job.Reopened) {
          // Something is under the temporary name (a file an interrupted
          // write left, or a link): it is removed, never followed, and the
          // create tried once more right behind.
          job.Reopened = true;
          Request(JobStep{step.Job, nullptr, FXP_REMOVE}, PathBody(job.Tmp));
          Request(JobStep{step.Job, nullptr, FXP_OPEN}, CreateBody(job.Tmp));
          return true;
        }
        done = FinishJob(job, StatusError("open", job.Tmp, code));
        return true;
      }
      std::optional<std::string> handle = p.Type == FXP_HANDLE ? HandleOf(p.Body) : std::nullopt;
      if (!handle) {
        FinishJob(job, mux_.Lost(p.Type != FXP_HANDLE ? "unexpected reply" : "bad handle"));
        return false;
      }
      job.Opened = true;
      SendFileBody(step.Job, *handle);
      return true;
    }
    case FXP_WRITE:
      if (code != FX_OK && !job.Err) job.Err = StatusError("write", job.Tmp, code);
      break;
    case FXP_FSETSTAT:  // bits and times that cannot be set are no failure
      break;
    case FXP_CLOSE:
      if (code != FX_OK && !job.Err) job.Err = StatusError("close", job.Tmp, code);
      break;
    case FXP_REMOVE:  // clearing the way for a plain rename (a failure shows in the
      break;          // rename), or the clean-up after a failed queued put
    default:          // the rename
      if (code != FX_OK && !job.Err) job.Err = StatusError("rename", job.Tmp, code);
      job.Renamed = true;
      break;
  }
  if (job.Outstanding > 0) return true;
  if (job.Err && job.Queued && job.Opened && !job.Cleaning) {
    // No caller clears up after a queued put: its temporary file goes now,
    // before the outcome is told.
    job.Cleaning = true;
    Request(JobStep{step.Job, nullptr, FXP_REMOVE}, PathBody(job.Tmp));
    return true;
  }
  if (job.Err || job.Renamed) {
    done = FinishJob(job, job.Err);
    return true;
  }
  // Written and closed: move it into place. posix-rename replaces the old
  // file atomically; a plain rename needs the old file out of the way.
  if (!posix_rename_) Request(JobStep{step.Job, nullptr, FXP_REMOVE}, PathBody(job.Path));
  Request(JobStep{step.Job, nullptr, posix_rename_ ? FXP_EXTENDED : FXP_RENAME},
          RenameBody(posix_rename_, job.Tmp, job.Path));
  return true;
}

bool PutPipeline::FinishJob(PutJob& job, const Error& err) {
  job.Err = err;
  if (job.Done) {
    job.Done->Finish(std::nullopt);
    return true;
  }
  if (!job.Queued) return false;  // told already
  SFTPPutDone tell = std::move(job.Queued);
  job.Queued = nullptr;
  const size_t bytes = job.Owned.size();
  job.Data = {};
  std::string().swap(job.Owned);
  tell(err);
  ReleaseQueued(bytes);
  return false;
}

}  // namespace qs::remote
