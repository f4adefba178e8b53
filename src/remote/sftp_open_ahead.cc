/*
 * Opens announced temporary files before their transfers start and hands the handles over. Callers
 * leave an announcement or forgone names under the mutex and wake the I/O thread, which picks them
 * up, drops what is no longer wanted and tops up the opens. A transfer claims its entry by name,
 * getting either a ready handle or the promise that the open's reply will carry it on. Replies
 * move entries between stages and count down the clean-up; once that reaches zero, settling
 * releases the callers blocked on clearing the announcement.
 */
#include "remote/sftp_open_ahead.h"

#include <algorithm>

#include "remote/sftp_put.h"

namespace qs::remote {

using namespace wire;  // NOLINT: the wire format's names are this file's vocabulary

void OpenAhead::Expect(size_t count, SFTPTmpAt tmp_at) {
  const bool clear = count == 0 || !tmp_at;
  auto w = std::make_shared<SFTPWaiter>();
  if (mux_.Stopping()) return;
  {
    MutexLock lock(&mu_);
    // Tested under the lock that also guards the push below, so a waiter is either refused here or
    // found by Close; none can slip in between and wait forever.
    if (closed_) return;
    new_ = Announcement{clear ? 0 : count, clear ? SFTPTmpAt() : std::move(tmp_at)};
    forgone_.clear();
    if (clear) waiters_.push_back(w);
  }
  mux_.Wake();
  if (!clear) return;
  mux_.WaitDone(*w);
}

void OpenAhead::Forgo(const std::string& tmp) {
  if (mux_.Stopping()) return;
  {
    MutexLock lock(&mu_);
    if (closed_) return;
    forgone_.push_back(tmp);
  }
  mux_.Wake();
}

void OpenAhead::Close() {
  std::vector<std::shared_ptr<SFTPWaiter>> cleared;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    cleared.swap(waiters_);
  }
  for (auto& w : cleared) w->Finish(std::nullopt);
}

bool OpenAhead::HasNew() {
  MutexLock lock(&mu_);
  return new_ || !forgone_.empty();
}

void OpenAhead::TakeNew(PutPipeline& put) {
  std::optional<Announcement> announced;
  std::vector<std::string> forgone;
  {
    MutexLock lock(&mu_);
    if (!new_ && forgone_.empty()) return;
    announced = std::move(new_);
    // A moved-from optional still counts as engaged, so without the reset HasNew would go on
    // reporting an announcement.
    new_.reset();
    forgone.swap(forgone_);
  }
  // Runs without the lock, since it may call the announcer's own naming function.
  Take(std::move(announced), std::move(forgone), put);
  // Set even when no request went out, so that Settle also wakes a caller of Expect(0) that had
  // nothing to clean up.
  changed_ = true;
}

void OpenAhead::Settle() {
  if (!changed_) return;
  changed_ = false;
  if (cleanup_ > 0) return;
  std::vector<std::shared_ptr<SFTPWaiter>> waiters;
  {
    MutexLock lock(&mu_);
    // With an announcement still untaken, its clean-up has not begun and a zero count proves
    // nothing; the waiters stay for a later pass.
    if (!new_) waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->Finish(std::nullopt);
}

OpenAhead::Claimed OpenAhead::Claim(const std::shared_ptr<PutJob>& job, PutPipeline& put, std::string& handle) {
  std::shared_ptr<AheadFile> f = Find(job->Tmp);
  if (!f) return Claimed::kNone;
  // Read before Taken overwrites the stage, as the result depends on what the entry was.
  const AheadFile::Stage was = f->State;
  Taken(*f);
  TopUp(put);
  if (was == AheadFile::kOpen) {
    handle = f->Handle;
    return Claimed::kOpen;
  }
  if (was == AheadFile::kOpening) {
    f->Job = job;
    // The open was requested without a job and so not counted, yet JobReply will subtract one for
    // it.
    job->Outstanding++;  // the open's reply
    return Claimed::kOpening;
  }
  return Claimed::kNone;
}

void OpenAhead::Taken(AheadFile& f) {
  taken_end_ = std::max(taken_end_, f.Index + 1);
  switch (f.State) {
    case AheadFile::kOpening:
    case AheadFile::kOpen:
      live_--;
      f.State = AheadFile::kTaken;
      break;
    case AheadFile::kQueued: f.State = AheadFile::kTaken; break;
    case AheadFile::kAbandoned:
      // Its open is still under way: the clean-up must not remove the
      // file the transfer is about to write.
      f.Forgo = true;
      break;
    default: break;
  }
}

void OpenAhead::Extend(size_t i) {
  for (; end_ <= i && end_ < list_.Count; end_++) {
    auto f = std::make_shared<AheadFile>();
    f->Index = end_;
    f->Tmp = list_.TmpAt(end_);
    if (f->Tmp.empty()) f->State = AheadFile::kUnusable;
    win_.push_back(std::move(f));
  }
}

std::shared_ptr<AheadFile> OpenAhead::Find(const std::string& tmp) {
  // From the newest: a transfer's file is usually a few entries short of
  // the open frontier.
  for (auto it = win_.rbegin(); it != win_.rend(); ++it) {
    if ((*it)->Tmp == tmp) return *it;
  }
  for (const auto& f : closing_) {
    if (f->Tmp == tmp) return f;
  }
  // With 10 as taken_end_ and a long list, names up to index 73 are tried; a name further on is
  // reported as not found.
  const size_t limit = std::min(list_.Count, taken_end_ + kAheadLag);
  while (end_ < limit) {
    Extend(end_);
    if (win_.back()->Tmp == tmp) return win_.back();
  }
  return nullptr;
}

void OpenAhead::TopUp(PutPipeline& put) {
  // Entries far behind the last one taken went another way: let them go.
  while (!win_.empty() && win_.front()->Index + kAheadLag < taken_end_) {
    Drop(win_.front(), true, put);
    win_.pop_front();
  }
  // end_ less the window's size is the index of its first entry. If end_ is 40 with 30 entries,
  // the first is 10, and index 12 sits at position 2 below.
  open_ = std::max(open_, end_ - win_.size());
  // Unusable entries do not raise live_, so without this bound a run of them would let the loop
  // walk the whole list.
  const size_t reach = std::min(list_.Count, taken_end_ + kAheadReach);
  for (; live_ < kAhead && open_ < reach; open_++) {
    Extend(open_);
    const std::shared_ptr<AheadFile>& f = win_[open_ - (end_ - win_.size())];
    if (f->State != AheadFile::kQueued) continue;
    f->State = AheadFile::kOpening;
    live_++;
    put.Request(JobStep{nullptr, f, FXP_OPEN}, CreateBody(f->Tmp));
  }
}

void OpenAhead::Drop(const std::shared_ptr<AheadFile>& f, bool remove, PutPipeline& put) {
  switch (f->State) {
    case AheadFile::kQueued: f->State = AheadFile::kUnusable; break;
    case AheadFile::kOpening:
      // Closed (and removed) when the open's reply comes; until then a late
      // transfer of the same file must still find it.
      f->State = AheadFile::kAbandoned;
      f->Forgo = !remove;
      live_--;
      // Stands for the open's reply; Reply gives it back before counting the close and remove.
      cleanup_++;
      closing_.push_back(f);
      break;
    case AheadFile::kOpen:
      f->State = AheadFile::kUnusable;
      live_--;
      CloseFile(f, f->Handle, remove, put);
      break;
    default: break;
  }
}

void OpenAhead::CloseFile(const std::shared_ptr<AheadFile>& f, const std::string& handle, bool remove,
                          PutPipeline& put) {
  put.Request(JobStep{nullptr, f, FXP_CLOSE}, PathBody(handle));
  cleanup_++;
  if (!remove) return;
  put.Request(JobStep{nullptr, f, FXP_REMOVE}, PathBody(f->Tmp));
  cleanup_++;
}

void OpenAhead::Take(std::optional<Announcement> announced, std::vector<std::string> forgone, PutPipeline& put) {
  for (const std::string& tmp : forgone) {
    std::shared_ptr<AheadFile> f = Find(tmp);
    if (!f) continue;
    Drop(f, false, put);  // an open handle is closed, the file kept
    if (f->State == AheadFile::kUnusable) f->State = AheadFile::kTaken;
    Taken(*f);
  }
  if (announced) {
    for (auto& f : win_) Drop(f, true, put);
    win_.clear();
    list_ = std::move(*announced);
    // Indexes restart with the new list. live_ needs no reset: dropping the window's entries has
    // already subtracted those opening or open.
    end_ = open_ = taken_end_ = 0;
  }
  TopUp(put);
}

bool OpenAhead::Reply(const JobStep& step, const wire::Packet& p, PutPipeline& put, bool& done) {
  changed_ = true;
  AheadFile& f = *step.Ahead;
  if (step.Type != FXP_OPEN) {  // a close or remove of clean-up
    // The reply's status is not looked at: a failed close or remove still ends that piece of
    // clean-up.
    cleanup_--;
    return true;
  }
  if (f.Job) {  // taken while opening: the transfer goes on from here
    std::shared_ptr<PutJob> job = std::move(f.Job);
    return put.JobReply(JobStep{job, nullptr, FXP_OPEN, step.Round}, p, done);
  }
  std::string handle;
  if (p.Type == FXP_HANDLE) {
    std::optional<std::string> h = HandleOf(p.Body);
    if (!h) {
      (void)mux_.Lost("bad handle");
      return false;
    }
    handle = std::move(*h);
  } else if (p.Type != FXP_STATUS) {
    (void)mux_.Lost("unexpected reply");
    return false;
  }
  const bool opened = p.Type == FXP_HANDLE;
  switch (f.State) {
    case AheadFile::kOpening:
      if (opened) {
        f.State = AheadFile::kOpen;
        f.Handle = std::move(handle);
      } else {
        f.State = AheadFile::kUnusable;  // the transfer opens it itself and reports the error
        live_--;
      }
      break;
    case AheadFile::kAbandoned:
      cleanup_--;
      f.State = AheadFile::kUnusable;
      // step still holds a reference, so f stays valid after the erase.
      std::erase(closing_, step.Ahead);
      if (opened) CloseFile(step.Ahead, handle, !f.Forgo, put);
      break;
    default: break;
  }
  // A failed open has freed a place, which the next queued entry can fill.
  TopUp(put);
  return true;
}

}  // namespace qs::remote
