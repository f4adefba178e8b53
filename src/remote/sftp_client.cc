#include "remote/sftp_client.h"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "remote/ssh_conn.h"

namespace qs::remote {
namespace {

using namespace wire;  // NOLINT: the wire format's names are this file's vocabulary

// Transfer tuning: write requests kept in flight, bytes per read request
// and reads kept in flight.
constexpr size_t kMaxWritesInFlight = 32;
constexpr uint32_t kReadChunk = 64 * 1024;
constexpr size_t kMaxReadsInFlight = 4;
constexpr size_t kMaxDirReadsInFlight = 16;
constexpr uint32_t kFullDirBatch = 50;  // OpenSSH's server sends 100 entries per reply
// How often a waiting thread looks whether the server has gone silent.
constexpr std::chrono::milliseconds kWaitSlice{250};

using Clock = std::chrono::steady_clock;
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string Parent(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

Result<std::unique_ptr<SFTPClient>> SFTPClient::Start(SSHConn* conn, std::chrono::milliseconds replyTimeout) {
  if (conn == nullptr || !conn->Connected()) return Error::New("ssh connection closed");
  ssh_session s = conn->session();
  std::unique_lock<std::mutex> lock(conn->io_mutex());
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) return Error::New("new channel: " + std::string(ssh_get_error(s)));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    Error e = Error::New("open channel: " + std::string(ssh_get_error(s)));
    ssh_channel_free(ch);
    return e;
  }
  if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
    Error e = Error::New("subsystem request failed: " + std::string(ssh_get_error(s)));
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return e;
  }
  std::unique_ptr<SFTPClient> c(new SFTPClient(conn, ch, replyTimeout));
  const std::string init = InitRequest();
  bool sent = ssh_channel_write(ch, init.data(), static_cast<uint32_t>(init.size())) == static_cast<int>(init.size());
  std::string why = sent ? "" : ssh_get_error(s);
  lock.unlock();
  if (!sent) return Error::New("init: " + why);
  c->fd_ = ssh_get_fd(s);
  // The version reply carries the version where other replies carry an id;
  // it is the first thing the server sends. The I/O thread does not run
  // yet, so this thread reads the connection itself.
  std::optional<Packet> pkt;
  for (int tries = 0; !pkt; tries++) {
    if (tries > 400) return Error::New("server did not answer the sftp version request");
    bool got = false;
    if (Error err = c->ReadAvailable(got)) return err;
    std::vector<Packet> whole;
    if (Error err = c->TakePackets(whole)) return err;
    if (!whole.empty()) {
      pkt = std::move(whole.front());
      break;
    }
    if (!got) {
      pollfd pfd{c->fd_, POLLIN, 0};
      ::poll(&pfd, 1, 50);
    }
  }
  if (pkt->type != FXP_VERSION) return Error::New("server did not answer the sftp version request");
  c->posix_rename_ = OffersPosixRename(pkt->body);
  c->heard_ns_ = NowNs();
  c->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_fd_ < 0) return Error::Sys("eventfd", "", errno);
  c->io_ = std::thread([raw = c.get()] { raw->IoLoop(); });
  return c;
}

SFTPClient::~SFTPClient() { Close(); }

Error SFTPClient::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    stop_ = true;
    WakeLocked();
  }
  if (io_.joinable()) io_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  Error err;
  {
    std::lock_guard<std::mutex> lock(conn_->io_mutex());
    if (channel_ != nullptr) {
      if (!broken_ && conn_->ConnectedLocked()) {
        if (ssh_channel_close(channel_) != SSH_OK) {
          err = Error::New("sftp close: " + std::string(ssh_get_error(conn_->session())));
        }
      }
      ssh_channel_free(channel_);
      channel_ = nullptr;
    }
  }
  MarkBroken("sftp: session closed");
  return err;
}

Error SFTPClient::Lost(const std::string& why) {
  return MarkBroken(why.empty() ? "sftp: connection lost" : "sftp: connection lost: " + why);
}

Error SFTPClient::MarkBroken(const std::string& reason) {
  std::map<uint32_t, std::shared_ptr<Waiter>> orphans;
  Error lost;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!lost_) lost_ = Error::New(reason);
    broken_ = true;
    orphans.swap(waiters_);
    space_cv_.notify_all();
    WakeLocked();
    lost = lost_;
  }
  for (auto& [id, w] : orphans) w->Finish(std::nullopt);
  return lost;
}

void SFTPClient::Abort(const std::string& reason) {
  MarkBroken(reason);
  // A call blocked inside libssh (a write the server no longer takes)
  // returns once the socket is cut.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SFTPClient::Hurry() {
  hurried_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  WakeLocked();
}

std::chrono::nanoseconds SFTPClient::SilenceLimit() const {
  if (hurried_) return std::min<std::chrono::nanoseconds>(reply_timeout_, kCancelGrace);
  return reply_timeout_;
}

bool SFTPClient::CheckSilence(Clock::time_point since) {
  if (broken_) return true;
  const Clock::time_point heard{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(heard_ns_.load()))};
  const auto limit = SilenceLimit();
  if (Clock::now() - std::max(since, heard) < limit) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  Abort("sftp: connection lost: no reply from the server for " + span);
  return true;
}

void SFTPClient::Waiter::Finish(std::optional<Packet> p) {
  {
    std::lock_guard<std::mutex> lock(m);
    pkt = std::move(p);
    done = true;
  }
  cv.notify_one();
}

Error SFTPClient::LostError() {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_ ? lost_ : Error::New("sftp: connection lost");
}

void SFTPClient::WakeLocked() {
  if (io_sleeping_ && !wake_sent_ && wake_fd_ >= 0) {
    wake_sent_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

Error SFTPClient::ReadAvailable(bool& got) {
  char buf[65536];
  for (;;) {
    int n;
    bool eof = false;
    std::string why;
    {
      std::lock_guard<std::mutex> lock(conn_->io_mutex());
      if (channel_ == nullptr) return LostError();
      n = ssh_channel_read_nonblocking(channel_, buf, sizeof buf, 0);
      if (n == SSH_ERROR) why = ssh_get_error(conn_->session());
      if (n == 0) eof = ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !conn_->ConnectedLocked();
    }
    if (n == SSH_ERROR) return Lost(why);
    if (n > 0) {
      rx_.append(buf, static_cast<size_t>(n));
      got = true;
      heard_ns_ = NowNs();
      // Less than asked for: libssh had no more. What the socket receives
      // meanwhile shows in the caller's poll.
      if (static_cast<size_t>(n) < sizeof buf) return Error();
      continue;
    }
    if (eof) return Lost("");
    return Error();
  }
}

Error SFTPClient::TakePackets(std::vector<Packet>& whole) {
  if (!wire::TakePackets(rx_, whole)) return Lost("bad packet length");
  return Error();
}

Error SFTPClient::WritePending(std::deque<OutItem>& pending, size_t& written, size_t& counted_sent, bool& wrote) {
  // Requests are gathered into large channel writes, so requests that
  // several threads queued meanwhile reach the server together and cost it
  // one wake-up instead of one each. Nothing beyond the server's window is
  // written: a blocked write would stop this thread from reading the
  // replies that open the window again.
  constexpr size_t kGather = 256 * 1024;
  std::string batch;
  std::lock_guard<std::mutex> lock(conn_->io_mutex());
  if (channel_ == nullptr) return Error::New("sftp: session closed");
  while (!pending.empty()) {
    size_t window = ssh_channel_window_size(channel_);
    if (window == 0) break;
    const char* data;
    size_t len;
    const std::string& front = pending.front().bytes;
    if (front.size() - written >= kGather) {
      data = front.data() + written;
      len = std::min(front.size() - written, window);
    } else {
      batch.clear();
      size_t i = 0;
      size_t skip = written;
      const size_t room = std::min(kGather, window);
      while (i < pending.size() && batch.size() + (pending[i].bytes.size() - skip) <= room) {
        batch.append(pending[i].bytes, skip, std::string::npos);
        skip = 0;
        i++;
      }
      if (batch.empty()) batch.assign(front, written, std::min(front.size() - written, window));
      data = batch.data();
      len = batch.size();
    }
    int n = ssh_channel_write(channel_, data, static_cast<uint32_t>(len));
    if (n < 0 || static_cast<size_t>(n) != len) return Error::New(ssh_get_error(conn_->session()));
    wrote = true;
    // Drop what went out.
    while (len > 0) {
      OutItem& item = pending.front();
      size_t left = item.bytes.size() - written;
      size_t take = std::min(len, left);
      if (item.counted) counted_sent += take;
      len -= take;
      if (take == left) {
        written = 0;
        pending.pop_front();
      } else {
        written += take;
      }
    }
  }
  return Error();
}

bool SFTPClient::FlushDueLocked() const {
  if (queue_.empty()) return false;
  return stop_ || waiting_ >= users_ || queue_bytes_ >= kFlushBytes ||
         std::chrono::steady_clock::now() - first_queued_ >= kGatherLimit;
}

void SFTPClient::IoLoop() {
  pthread_setname_np(pthread_self(), "sftp-io");  // tells the thread apart in ps and top
  IoRun();
  // The loop ended (Close, or the connection is gone): every file transfer
  // still under way, or queued, fails.
  std::vector<std::shared_ptr<PutJob>> orphans;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& job : new_jobs_) orphans.push_back(std::move(job));
    new_jobs_.clear();
  }
  for (auto& [id, step] : job_steps_) {
    // A transfer waits on its own request, or on the open of a file opened
    // ahead for it.
    const std::shared_ptr<PutJob> job = step.job ? step.job : (step.ahead ? step.ahead->job : nullptr);
    if (job && std::find(orphans.begin(), orphans.end(), job) == orphans.end()) orphans.push_back(job);
  }
  job_steps_.clear();
  Error lost = LostError();
  for (auto& job : orphans) FinishJob(*job, lost);
  std::vector<std::shared_ptr<Waiter>> cleared;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cleared.swap(ahead_waiters_);
  }
  for (auto& w : cleared) w->Finish(std::nullopt);
}

void SFTPClient::IoRun() {
  using Clock = std::chrono::steady_clock;
  std::deque<OutItem> pending;      // requests to write, in order
  size_t written = 0;               // bytes of pending.front() already sent
  std::deque<OutItem> job_pending;  // requests of PutFile transfers held for the next round
  Clock::time_point job_hold_since;
  int finished = 0;                 // PutFile transfers finished since the last look at mu_
  Clock::time_point returning_since;  // when returning_ last grew
  uint64_t round_seq = 0;
  std::map<uint64_t, int> rounds;   // rounds under way: requests not yet answered
  bool ahead_changed = false;       // announced files were taken or answered
  bool may_read = true;             // the connection may have something to read
  Clock::time_point busy_since = Clock::now();  // since when requests await the server
  // PutFile transfers go in rounds: their requests wait until fewer than
  // kRoundsInFlight rounds are unanswered and the callers whose files were
  // finished have handed in their next ones (or kJobHold passed), so that
  // each round carries a step of every transfer at once.
  auto roundDue = [&rounds](int returning) { return rounds.size() < kRoundsInFlight && returning == 0; };
  for (;;) {
    bool busy = !pending.empty() || !job_steps_.empty();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_ || broken_) return;
      busy = busy || !waiters_.empty() || !queue_.empty();
      if (finished > 0) {
        returning_ += finished;
        returning_since = Clock::now();
        finished = 0;
      } else if (returning_ > 0 && Clock::now() - returning_since >= kJobHold) {
        returning_ = 0;  // they went elsewhere (a large file, the end of the run)
      }
      if (new_ahead_ || !forgone_.empty()) {
        AheadTake(std::move(new_ahead_), std::move(forgone_), job_pending);
        new_ahead_.reset();
        forgone_.clear();
        ahead_changed = true;
      }
      for (auto& job : new_jobs_) {
        if (job_pending.empty()) job_hold_since = Clock::now();
        StartJob(job, job_pending);
      }
      new_jobs_.clear();
      if (FlushDueLocked()) {
        for (auto& item : queue_) pending.push_back(OutItem{std::move(item), true});
        queue_.clear();
        queue_bytes_ = 0;
      }
      if (!job_pending.empty() &&
          (roundDue(returning_) || !pending.empty() || Clock::now() - job_hold_since >= kJobHold)) {
        round_seq++;
        for (auto& item : job_pending) {
          job_steps_[item.id].round = round_seq;
          pending.push_back(std::move(item));
        }
        rounds[round_seq] = static_cast<int>(job_pending.size());
        rounds_in_flight_ = static_cast<int>(rounds.size());
        job_pending.clear();
        returning_ = 0;
      }
    }
    // A server that leaves requests unanswered too long is given up.
    if (!busy) {
      busy_since = Clock::now();
    } else if (CheckSilence(busy_since)) {
      return;
    }
    size_t counted_sent = 0;
    bool wrote = false;
    if (!pending.empty()) {
      if (Error err = WritePending(pending, written, counted_sent, wrote)) {
        Lost(err.message());
        return;
      }
    }
    // The connection is read when it may hold something: poll said so, a
    // write may have pulled replies into libssh's buffers, or a wait ran
    // out (another user of the session may have done the same). Each look
    // costs libssh a poll of the socket.
    bool got = false;
    if (wrote) may_read = true;
    if (may_read && ReadAvailable(got)) return;
    may_read = false;
    std::vector<Packet> whole;
    if (TakePackets(whole)) return;
    // Steps of file transfers are taken care of here; their next requests
    // go out with the next round.
    std::vector<Packet> others;
    for (auto& p : whole) {
      auto step = job_steps_.find(p.id);
      if (step == job_steps_.end()) {
        others.push_back(std::move(p));
        continue;
      }
      JobStep js = std::move(step->second);
      job_steps_.erase(step);
      if (auto r = rounds.find(js.round); r != rounds.end() && --r->second == 0) {
        rounds.erase(r);
        rounds_in_flight_ = static_cast<int>(rounds.size());
      }
      bool was_empty = job_pending.empty();
      bool done = false;
      if (js.ahead) {
        ahead_changed = true;
        if (!AheadReply(js, p, job_pending, done)) return;
      } else if (!JobReply(js, p, job_pending, done)) {
        return;
      }
      if (done) finished++;
      if (was_empty && !job_pending.empty()) job_hold_since = Clock::now();
    }
    if (ahead_changed) AheadCleared();
    ahead_changed = false;
    timespec wait{};
    // Replies go to their waiters after mu_ is released, so that a woken
    // thread does not run into the lock at once.
    std::vector<std::pair<std::shared_ptr<Waiter>, Packet>> replies;
    bool sleep = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& p : others) {
        auto w = waiters_.find(p.id);
        if (w != waiters_.end()) {
          replies.emplace_back(std::move(w->second), std::move(p));
          waiters_.erase(w);
        } else if (discard_.erase(p.id) == 0) {
          stash_[p.id] = std::move(p);
        }
      }
      if (counted_sent > 0) {
        unsent_bytes_ -= counted_sent;
        space_cv_.notify_all();
      }
      bool jobs_due = !job_pending.empty() && roundDue(returning_ + finished);
      if (!got && !wrote && !FlushDueLocked() && !jobs_due && new_jobs_.empty() && !stop_) {
        sleep = true;
        io_sleeping_ = true;
        // Nothing moved: sleep until the server sends something, queued
        // requests are due, or Close. With replies awaited, look again
        // soon regardless: another user of the SSH session (a keep-alive)
        // may have pulled them into libssh's buffers, where the socket no
        // longer shows them.
        bool idle = waiters_.empty() && pending.empty() && job_steps_.empty() && job_pending.empty();
        auto span = std::chrono::nanoseconds(idle ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5));
        const auto now = Clock::now();
        if (!queue_.empty()) span = std::min<std::chrono::nanoseconds>(span, first_queued_ + kGatherLimit - now);
        if (!job_pending.empty()) span = std::min<std::chrono::nanoseconds>(span, job_hold_since + kJobHold - now);
        if (returning_ > 0) span = std::min<std::chrono::nanoseconds>(span, returning_since + kJobHold - now);
        if (span.count() < 0) span = std::chrono::nanoseconds(0);
        wait.tv_sec = static_cast<time_t>(span.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(span.count() % 1000000000);
      }
    }
    for (auto& [w, p] : replies) w->Finish(std::move(p));
    if (!sleep) continue;
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::ppoll(pfd, 2, &wait, nullptr);
    may_read = ready <= 0 || pfd[0].revents != 0;
    std::lock_guard<std::mutex> lock(mu_);
    io_sleeping_ = false;
    if (wake_sent_) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
      wake_sent_ = false;
    }
  }
}

// ---- whole small files, driven by the I/O thread

void SFTPClient::JobRequest(JobStep step, const std::string& body, std::deque<OutItem>& pending) {
  uint32_t id = NextId();
  pending.push_back(OutItem{Request(step.type, id, body), false, id});
  if (step.job) step.job->outstanding++;
  job_steps_[id] = std::move(step);
}

void SFTPClient::StartJob(const std::shared_ptr<PutJob>& job, std::deque<OutItem>& pending) {
  // A file opened ahead saves the open; one still opening takes the job
  // along when its reply comes.
  if (std::shared_ptr<AheadFile> f = AheadFind(job->tmp)) {
    const AheadFile::State was = f->state;
    AheadTaken(*f);
    AheadTopUp(pending);
    if (was == AheadFile::kOpen) {
      job->opened = true;
      SendFileBody(job, f->handle, pending);
      return;
    }
    if (was == AheadFile::kOpening) {
      f->job = job;
      job->outstanding++;  // the open's reply
      return;
    }
  }
  JobRequest(JobStep{job, nullptr, FXP_OPEN}, CreateBody(job->tmp), pending);
}

void SFTPClient::AheadTaken(AheadFile& f) {
  ahead_taken_end_ = std::max(ahead_taken_end_, f.index + 1);
  switch (f.state) {
    case AheadFile::kOpening:
    case AheadFile::kOpen:
      ahead_live_--;
      f.state = AheadFile::kTaken;
      break;
    case AheadFile::kQueued:
      f.state = AheadFile::kTaken;
      break;
    case AheadFile::kAbandoned:
      // Its open is still under way: the clean-up must not remove the
      // file the transfer is about to write.
      f.forgo = true;
      break;
    default:
      break;
  }
}

void SFTPClient::AheadExtend(size_t i) {
  for (; ahead_end_ <= i && ahead_end_ < ahead_list_.count; ahead_end_++) {
    auto f = std::make_shared<AheadFile>();
    f->index = ahead_end_;
    f->tmp = ahead_list_.tmpAt(ahead_end_);
    if (f->tmp.empty()) f->state = AheadFile::kUnusable;
    ahead_win_.push_back(std::move(f));
  }
}

std::shared_ptr<SFTPClient::AheadFile> SFTPClient::AheadFind(const std::string& tmp) {
  // From the newest: a transfer's file is usually a few entries short of
  // the open frontier.
  for (auto it = ahead_win_.rbegin(); it != ahead_win_.rend(); ++it) {
    if ((*it)->tmp == tmp) return *it;
  }
  for (const auto& f : ahead_closing_) {
    if (f->tmp == tmp) return f;
  }
  const size_t limit = std::min(ahead_list_.count, ahead_taken_end_ + kAheadLag);
  while (ahead_end_ < limit) {
    AheadExtend(ahead_end_);
    if (ahead_win_.back()->tmp == tmp) return ahead_win_.back();
  }
  return nullptr;
}

void SFTPClient::AheadTopUp(std::deque<OutItem>& pending) {
  // Entries far behind the last one taken went another way: let them go.
  while (!ahead_win_.empty() && ahead_win_.front()->index + kAheadLag < ahead_taken_end_) {
    AheadDrop(ahead_win_.front(), true, pending);
    ahead_win_.pop_front();
  }
  ahead_open_ = std::max(ahead_open_, ahead_end_ - ahead_win_.size());
  const size_t reach = std::min(ahead_list_.count, ahead_taken_end_ + kAheadReach);
  for (; ahead_live_ < kAhead && ahead_open_ < reach; ahead_open_++) {
    AheadExtend(ahead_open_);
    const std::shared_ptr<AheadFile>& f = ahead_win_[ahead_open_ - (ahead_end_ - ahead_win_.size())];
    if (f->state != AheadFile::kQueued) continue;
    f->state = AheadFile::kOpening;
    ahead_live_++;
    JobRequest(JobStep{nullptr, f, FXP_OPEN}, CreateBody(f->tmp), pending);
  }
}

void SFTPClient::AheadDrop(const std::shared_ptr<AheadFile>& f, bool remove, std::deque<OutItem>& pending) {
  switch (f->state) {
    case AheadFile::kQueued:
      f->state = AheadFile::kUnusable;
      break;
    case AheadFile::kOpening:
      // Closed (and removed) when the open's reply comes; until then a late
      // transfer of the same file must still find it.
      f->state = AheadFile::kAbandoned;
      f->forgo = !remove;
      ahead_live_--;
      ahead_cleanup_++;
      ahead_closing_.push_back(f);
      break;
    case AheadFile::kOpen:
      f->state = AheadFile::kUnusable;
      ahead_live_--;
      AheadClose(f, f->handle, remove, pending);
      break;
    default:
      break;
  }
}

void SFTPClient::AheadClose(const std::shared_ptr<AheadFile>& f, const std::string& handle, bool remove,
                            std::deque<OutItem>& pending) {
  JobRequest(JobStep{nullptr, f, FXP_CLOSE}, PathBody(handle), pending);
  ahead_cleanup_++;
  if (!remove) return;
  JobRequest(JobStep{nullptr, f, FXP_REMOVE}, PathBody(f->tmp), pending);
  ahead_cleanup_++;
}

void SFTPClient::AheadTake(std::optional<Announcement> announced, std::vector<std::string> forgone,
                           std::deque<OutItem>& pending) {
  for (const std::string& tmp : forgone) {
    std::shared_ptr<AheadFile> f = AheadFind(tmp);
    if (!f) continue;
    AheadDrop(f, false, pending);  // an open handle is closed, the file kept
    if (f->state == AheadFile::kUnusable) f->state = AheadFile::kTaken;
    AheadTaken(*f);
  }
  if (announced) {
    for (auto& f : ahead_win_) {
      AheadDrop(f, true, pending);
    }
    ahead_win_.clear();
    ahead_list_ = std::move(*announced);
    ahead_end_ = ahead_open_ = ahead_taken_end_ = 0;
  }
  AheadTopUp(pending);
}

bool SFTPClient::AheadReply(const JobStep& step, const Packet& p, std::deque<OutItem>& pending, bool& done) {
  AheadFile& f = *step.ahead;
  if (step.type != FXP_OPEN) {  // a close or remove of clean-up
    ahead_cleanup_--;
    return true;
  }
  if (f.job) {  // taken while opening: the PutFile goes on from here
    std::shared_ptr<PutJob> job = std::move(f.job);
    return JobReply(JobStep{job, nullptr, FXP_OPEN, step.round}, p, pending, done);
  }
  std::string handle;
  if (p.type == FXP_HANDLE) {
    std::optional<std::string> h = HandleOf(p.body);
    if (!h) {
      Lost("bad handle");
      return false;
    }
    handle = std::move(*h);
  } else if (p.type != FXP_STATUS) {
    Lost("unexpected reply");
    return false;
  }
  const bool opened = p.type == FXP_HANDLE;
  switch (f.state) {
    case AheadFile::kOpening:
      if (opened) {
        f.state = AheadFile::kOpen;
        f.handle = std::move(handle);
      } else {
        f.state = AheadFile::kUnusable;  // PutFile opens it itself and reports the error
        ahead_live_--;
      }
      break;
    case AheadFile::kAbandoned:
      ahead_cleanup_--;
      f.state = AheadFile::kUnusable;
      std::erase(ahead_closing_, step.ahead);
      if (opened) AheadClose(step.ahead, handle, !f.forgo, pending);
      break;
    default:
      break;
  }
  AheadTopUp(pending);
  return true;
}

void SFTPClient::AheadCleared() {
  if (ahead_cleanup_ > 0) return;
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!new_ahead_) waiters.swap(ahead_waiters_);
  }
  for (auto& w : waiters) w->Finish(std::nullopt);
}

void SFTPClient::ExpectPuts(size_t count, TmpAt tmpAt) {
  const bool clear = count == 0 || !tmpAt;
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (broken_ || stop_) return;
    new_ahead_ = Announcement{clear ? 0 : count, clear ? TmpAt() : std::move(tmpAt)};
    forgone_.clear();
    if (clear) ahead_waiters_.push_back(w);
    WakeLocked();
  }
  if (!clear) return;
  WaitDone(*w);
}

void SFTPClient::ForgoAhead(const std::string& tmp) {
  std::lock_guard<std::mutex> lock(mu_);
  if (broken_ || stop_) return;
  forgone_.push_back(tmp);
  WakeLocked();
}

void SFTPClient::SendFileBody(const std::shared_ptr<PutJob>& job, const std::string& handle,
                              std::deque<OutItem>& pending) {
  // The data, the times and the close go out at once: requests on one
  // handle are carried out in order.
  const std::string_view data = job->data;
  for (size_t off = 0; off < data.size(); off += kWriteChunk) {
    const uint32_t id = NextId();
    pending.push_back(OutItem{WriteRequest(id, handle, off, data.substr(off, kWriteChunk)), false, id});
    job->outstanding++;
    job_steps_[id] = JobStep{job, nullptr, FXP_WRITE};
  }
  JobRequest(JobStep{job, nullptr, FXP_FSETSTAT}, AttrsBody(handle, job->mode, job->mtime, job->mtime), pending);
  JobRequest(JobStep{job, nullptr, FXP_CLOSE}, PathBody(handle), pending);
}

bool SFTPClient::JobReply(const JobStep& step, const Packet& p, std::deque<OutItem>& pending, bool& done) {
  PutJob& job = *step.job;
  job.outstanding--;
  const uint32_t code = ReplyStatus(p);
  switch (step.type) {
    case FXP_OPEN: {
      if (p.type == FXP_STATUS) {
        if (code != kSFTPNoSuchFile && !job.reopened) {
          // Something is under the temporary name (a file an interrupted
          // write left, or a link): it is removed, never followed, and the
          // create tried once more right behind.
          job.reopened = true;
          JobRequest(JobStep{step.job, nullptr, FXP_REMOVE}, PathBody(job.tmp), pending);
          JobRequest(JobStep{step.job, nullptr, FXP_OPEN}, CreateBody(job.tmp), pending);
          return true;
        }
        done = FinishJob(job, StatusError("open", job.tmp, code));
        return true;
      }
      std::optional<std::string> handle = p.type == FXP_HANDLE ? HandleOf(p.body) : std::nullopt;
      if (!handle) {
        FinishJob(job, Lost(p.type != FXP_HANDLE ? "unexpected reply" : "bad handle"));
        return false;
      }
      job.opened = true;
      SendFileBody(step.job, *handle, pending);
      return true;
    }
    case FXP_WRITE:
      if (code != FX_OK && !job.err) job.err = StatusError("write", job.tmp, code);
      break;
    case FXP_FSETSTAT:  // bits and times that cannot be set are no failure
      break;
    case FXP_CLOSE:
      if (code != FX_OK && !job.err) job.err = StatusError("close", job.tmp, code);
      break;
    case FXP_REMOVE:  // clearing the way for a plain rename (a failure shows in the
      break;          // rename), or the clean-up after a failed queued put
    default:  // the rename
      if (code != FX_OK && !job.err) job.err = StatusError("rename", job.tmp, code);
      job.renamed = true;
      break;
  }
  if (job.outstanding > 0) return true;
  if (job.err && job.queued && job.opened && !job.cleaning) {
    // No caller clears up after a queued put: its temporary file goes now,
    // before the outcome is told.
    job.cleaning = true;
    JobRequest(JobStep{step.job, nullptr, FXP_REMOVE}, PathBody(job.tmp), pending);
    return true;
  }
  if (job.err || job.renamed) {
    done = FinishJob(job, job.err);
    return true;
  }
  // Written and closed: move it into place. posix-rename replaces the old
  // file atomically; a plain rename needs the old file out of the way.
  if (!posix_rename_) JobRequest(JobStep{step.job, nullptr, FXP_REMOVE}, PathBody(job.path), pending);
  JobRequest(JobStep{step.job, nullptr, posix_rename_ ? FXP_EXTENDED : FXP_RENAME},
             RenameBody(posix_rename_, job.tmp, job.path), pending);
  return true;
}

bool SFTPClient::FinishJob(PutJob& job, const Error& err) {
  job.err = err;
  if (job.done) {
    job.done->Finish(std::nullopt);
    return true;
  }
  if (!job.queued) return false;  // told already
  PutDone tell = std::move(job.queued);
  job.queued = nullptr;
  const size_t bytes = job.owned.size();
  job.data = {};
  std::string().swap(job.owned);
  tell(err);
  ReleaseQueued(bytes);
  return false;
}

void SFTPClient::ReleaseQueued(size_t bytes) {
  std::lock_guard<std::mutex> lock(queued_mu_);
  queued_puts_--;
  queued_bytes_ -= bytes;
  // Callers waiting for room are woken together once a quarter of it is
  // free, not one wake-up per file that ends.
  if (queued_waiting_ > 0 && queued_puts_ <= kMaxQueuedPuts * 3 / 4 && queued_bytes_ <= kMaxQueuedPutBytes * 3 / 4) {
    queued_cv_.notify_all();
  }
}

bool SFTPClient::QueuePut(const std::string& tmp, const std::string& path, std::string data,
                          std::optional<int64_t> mtime, uint32_t mode, PutDone done) {
  const size_t bytes = data.size();
  {
    std::unique_lock<std::mutex> lock(queued_mu_);
    queued_waiting_++;
    // Room comes as queued puts end, which they all do, also when the
    // connection is lost (a silent server included).
    const auto since = Clock::now();
    auto room = [&] { return queued_puts_ < kMaxQueuedPuts && queued_bytes_ < kMaxQueuedPutBytes; };
    while (!queued_cv_.wait_for(lock, kWaitSlice, room)) {
      lock.unlock();
      CheckSilence(since);
      lock.lock();
    }
    queued_waiting_--;
    queued_puts_++;
    queued_bytes_ += bytes;
  }
  auto job = std::make_shared<PutJob>();
  job->tmp = tmp;
  job->path = path;
  job->owned = std::move(data);
  job->data = job->owned;
  job->mtime = mtime;
  job->mode = mode;
  job->queued = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_ && !stop_) {
      new_jobs_.push_back(job);
      if (returning_ == 0 && rounds_in_flight_ < static_cast<int>(kRoundsInFlight)) WakeLocked();
      return true;
    }
  }
  ReleaseQueued(bytes);
  return false;
}

Error SFTPClient::PutFile(const std::string& tmp, const std::string& path, std::string_view data,
                          std::optional<int64_t> mtime, uint32_t mode, bool& opened) {
  auto job = std::make_shared<PutJob>();
  job->tmp = tmp;
  job->path = path;
  job->data = data;
  job->mtime = mtime;
  job->mode = mode;
  job->done = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (broken_ || stop_) {
      opened = false;
      return lost_ ? lost_ : Error::New("sftp: connection lost");
    }
    new_jobs_.push_back(job);
    if (returning_ > 0) returning_--;
    waiting_++;
    // The I/O thread takes the file at once when a round can start now;
    // otherwise the end of the current round wakes it anyway.
    if (returning_ == 0 && rounds_in_flight_ < static_cast<int>(kRoundsInFlight)) WakeLocked();
  }
  WaitDone(*job->done);
  waiting_--;
  opened = job->opened;
  return job->err;
}

void SFTPClient::AddUser() {
  std::lock_guard<std::mutex> lock(mu_);
  users_++;
}

void SFTPClient::RemoveUser() {
  std::lock_guard<std::mutex> lock(mu_);
  if (users_ > 0) users_--;
  if (FlushDueLocked()) WakeLocked();
}

Result<SFTPClient::Packet> SFTPClient::Wait(uint32_t id) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = stash_.find(id);
    if (it != stash_.end()) {
      Packet p = std::move(it->second);
      stash_.erase(it);
      return p;
    }
    if (broken_) return lost_ ? lost_ : Error::New("sftp: connection lost");
    waiters_[id] = w;
    waiting_++;
    if (FlushDueLocked()) WakeLocked();
  }
  WaitDone(*w);
  waiting_--;
  if (w->pkt) return std::move(*w->pkt);
  return LostError();
}

void SFTPClient::WaitDone(Waiter& w) {
  // The waiter is finished by its reply or by the loss of the connection;
  // meanwhile the thread looks now and then whether the server went
  // silent, also when the I/O thread is held up inside libssh.
  const auto since = Clock::now();
  std::unique_lock<std::mutex> lk(w.m);
  while (!w.cv.wait_for(lk, kWaitSlice, [&] { return w.done; })) {
    lk.unlock();
    CheckSilence(since);
    lk.lock();
  }
}

Error SFTPClient::Enqueue(std::string request) {
  std::unique_lock<std::mutex> lk(mu_);
  const auto since = Clock::now();
  auto room = [&] { return unsent_bytes_ < kMaxQueuedBytes || broken_.load() || stop_; };
  while (!space_cv_.wait_for(lk, kWaitSlice, room)) {
    lk.unlock();
    CheckSilence(since);
    lk.lock();
  }
  if (broken_ || stop_) return lost_ ? lost_ : Error::New("sftp: connection lost");
  if (queue_.empty()) first_queued_ = std::chrono::steady_clock::now();
  unsent_bytes_ += request.size();
  queue_bytes_ += request.size();
  queue_.push_back(std::move(request));
  if (FlushDueLocked()) WakeLocked();
  return Error();
}

Error SFTPClient::Send(uint8_t type, uint32_t id, const std::string& body) { return Enqueue(Request(type, id, body)); }

Error SFTPClient::Simple(uint8_t type, const std::string& body, const std::string& op, const std::string& path) {
  uint32_t id = NextId();
  if (Error e = Send(type, id, body)) return e;
  auto p = Wait(id);
  if (!p.ok()) return p.error();
  if (p->type != FXP_STATUS) return Lost("unexpected reply");
  uint32_t code = StatusCode(p->body);
  if (code != FX_OK) return StatusError(op, path, code);
  return Error();
}

Result<SFTPAttrs> SFTPClient::StatLike(uint8_t type, const std::string& path, const std::string& op) {
  uint32_t id = NextId();
  if (Error e = Send(type, id, PathBody(path))) return e;
  auto p = Wait(id);
  if (!p.ok()) return p.error();
  if (p->type == FXP_STATUS) return StatusError(op, path, StatusCode(p->body));
  if (p->type != FXP_ATTRS) return Lost("unexpected reply");
  Reader r(p->body);
  SFTPAttrs a = r.Attrs();
  if (!r.ok) return Lost("bad attributes");
  return a;
}

Result<SFTPAttrs> SFTPClient::Stat(const std::string& path) { return StatLike(FXP_STAT, path, "stat"); }
Result<SFTPAttrs> SFTPClient::Lstat(const std::string& path) { return StatLike(FXP_LSTAT, path, "lstat"); }

Result<std::string> SFTPClient::OpenHandle(uint8_t type, const std::string& body, const std::string& op,
                                           const std::string& path) {
  uint32_t id = NextId();
  if (Error e = Send(type, id, body)) return e;
  auto p = Wait(id);
  if (!p.ok()) return p.error();
  if (p->type == FXP_STATUS) return StatusError(op, path, StatusCode(p->body));
  if (p->type != FXP_HANDLE) return Lost("unexpected reply");
  std::optional<std::string> h = HandleOf(p->body);
  if (!h) return Lost("bad handle");
  return std::move(*h);
}

Error SFTPClient::CloseHandle(const std::string& handle, const std::string& path) {
  return Simple(FXP_CLOSE, PathBody(handle), "close", path);
}

Result<std::vector<SFTPDirEntry>> SFTPClient::ReadDir(const std::string& path) {
  auto h = OpenHandle(FXP_OPENDIR, PathBody(path), "open", path);
  if (!h.ok()) return h.error();
  std::vector<SFTPDirEntry> out;
  std::string rq;
  PutStr(rq, *h);
  Error err;
  for (;;) {
    uint32_t id = NextId();
    if ((err = Send(FXP_READDIR, id, rq))) break;
    auto p = Wait(id);
    if (!p.ok()) {
      err = p.error();
      break;
    }
    if (p->type == FXP_STATUS) {
      uint32_t code = StatusCode(p->body);
      if (code != FX_EOF) err = StatusError("readdir", path, code);
      break;
    }
    if (p->type != FXP_NAME) {
      err = Lost("unexpected reply");
      break;
    }
    uint32_t n = 0;
    if (!ReadNames(p->body, out, n)) {
      err = Lost("bad directory entry");
      break;
    }
  }
  Error cerr = broken_ ? Error() : CloseHandle(*h, path);
  if (err) return err;
  if (cerr) return cerr;
  return out;
}

std::vector<Result<std::vector<SFTPDirEntry>>> SFTPClient::ReadDirs(const std::vector<std::string>& paths) {
  const size_t n = paths.size();
  std::vector<std::vector<SFTPDirEntry>> out(n);
  std::vector<Error> errs(n);
  std::vector<std::string> handles(n);
  std::vector<uint32_t> ids(n, 0);
  std::vector<char> open(n, 0), active(n, 0);
  auto finish = [&]() {
    std::vector<Result<std::vector<SFTPDirEntry>>> res;
    res.reserve(n);
    for (size_t i = 0; i < n; i++) {
      if (broken_ && !errs[i] && (active[i] || open[i])) errs[i] = LostError();
      if (errs[i]) {
        res.emplace_back(errs[i]);
      } else {
        res.emplace_back(std::move(out[i]));
      }
    }
    return res;
  };
  // Every request of a round is sent before the first reply is read.
  auto send_round = [&](uint8_t type, const std::vector<char>& which) -> bool {
    for (size_t i = 0; i < n; i++) {
      if (!which[i]) continue;
      ids[i] = NextId();
      if (Send(type, ids[i], PathBody(type == FXP_OPENDIR ? paths[i] : handles[i]))) return false;
    }
    return true;
  };
  std::vector<char> all(n, 1);
  if (!send_round(FXP_OPENDIR, all)) {
    std::fill(active.begin(), active.end(), 1);
    return finish();
  }
  for (size_t i = 0; i < n; i++) {
    auto p = Wait(ids[i]);
    if (!p.ok()) {
      std::fill(active.begin(), active.end(), 1);
      return finish();
    }
    if (p->type == FXP_STATUS) {
      errs[i] = StatusError("open", paths[i], StatusCode(p->body));
    } else if (p->type == FXP_HANDLE) {
      std::optional<std::string> h = HandleOf(p->body);
      if (!h) {
        Lost("bad handle");
        return finish();
      }
      handles[i] = std::move(*h);
      open[i] = active[i] = 1;
    } else {
      Lost("unexpected reply");
      return finish();
    }
  }
  // Reads of one folder are pipelined: the server answers the requests on
  // one handle in order, each with the next batch of entries, and once the
  // folder is exhausted every further one with "end of file". A folder
  // starts with one read in flight; each full batch (as large as the
  // largest seen, and not a few entries that a small folder holds in all)
  // doubles the reads kept in flight, up to
  // kMaxDirReadsInFlight, and a smaller batch (the end is near) brings it
  // back to one, so a small folder costs no extra request and a large one
  // streams.
  struct DirReads {
    std::deque<uint32_t> ids;
    size_t window = 1;
    uint32_t largest = 0;
    bool ended = false;  // no more reads are sent; the ones in flight are drained
  };
  std::vector<DirReads> dr(n);
  auto top_up = [&](size_t i) -> bool {
    while (!dr[i].ended && dr[i].ids.size() < dr[i].window) {
      const uint32_t id = NextId();
      if (Send(FXP_READDIR, id, PathBody(handles[i]))) return false;
      dr[i].ids.push_back(id);
    }
    return true;
  };
  for (size_t i = 0; i < n; i++) {
    if (active[i] && !top_up(i)) return finish();
  }
  while (std::find(active.begin(), active.end(), 1) != active.end()) {
    for (size_t i = 0; i < n; i++) {
      if (!active[i]) continue;
      DirReads& d = dr[i];
      if (d.ids.empty()) {
        active[i] = 0;
        continue;
      }
      const uint32_t id = d.ids.front();
      d.ids.pop_front();
      auto p = Wait(id);
      if (!p.ok()) return finish();
      if (d.ended) continue;  // a read past the end (or after an error): its reply is dropped
      if (p->type == FXP_STATUS) {
        uint32_t code = StatusCode(p->body);
        if (code != FX_EOF) errs[i] = StatusError("readdir", paths[i], code);
        d.ended = true;
        continue;
      }
      if (p->type != FXP_NAME) {
        Lost("unexpected reply");
        return finish();
      }
      uint32_t count = 0;
      if (!ReadNames(p->body, out[i], count)) {
        Lost("bad directory entry");
        return finish();
      }
      if (count >= d.largest && count >= kFullDirBatch) {
        d.largest = count;
        d.window = std::min(d.window * 2, kMaxDirReadsInFlight);
      } else {
        d.window = 1;
      }
    }
    // The next reads of every folder go out together, after a pass over
    // all of them, so that they share packets and server wake-ups.
    for (size_t i = 0; i < n; i++) {
      if (active[i] && !top_up(i)) return finish();
    }
  }
  if (!send_round(FXP_CLOSE, open)) return finish();
  for (size_t i = 0; i < n; i++) {
    if (!open[i]) continue;
    auto p = Wait(ids[i]);
    if (!p.ok()) return finish();
    open[i] = 0;
    uint32_t code = ReplyStatus(*p);
    if (code != FX_OK && !errs[i]) errs[i] = StatusError("close", paths[i], code);
  }
  return finish();
}

Error SFTPClient::Mkdir(const std::string& path) {
  return Simple(FXP_MKDIR, MkdirBody(path), "mkdir", path);
}

Error SFTPClient::MkdirAll(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return Error();
  Error err = Mkdir(path);
  if (!err) return Error();
  if (broken_) return err;
  // Mkdir fails for an existing folder too (status "failure" on OpenSSH).
  auto st = Stat(path);
  if (st.ok()) {
    if (st->IsDir()) return Error();
    return Error::New("mkdir " + path + ": not a directory");
  }
  if (!IsNotExist(st.error())) return st.error();
  std::string parent = Parent(path);
  if (!parent.empty() && parent != path) {
    if (Error e = MkdirAll(parent)) return e;
  }
  err = Mkdir(path);
  if (err && !broken_) {
    auto again = Stat(path);
    if (again.ok() && again->IsDir()) return Error();
  }
  return err;
}

void SFTPClient::MakeDirs(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string batch;
  std::vector<uint32_t> ids;
  ids.reserve(paths.size());
  for (const std::string& path : paths) {
    ids.push_back(NextId());
    AppendRequest(batch, FXP_MKDIR, ids.back(), MkdirBody(path));
  }
  if (Enqueue(std::move(batch))) return;
  for (uint32_t id : ids) {
    if (!Wait(id).ok()) return;
  }
}

Error SFTPClient::Remove(const std::string& path) { return Simple(FXP_REMOVE, PathBody(path), "remove", path); }

Error SFTPClient::Rmdir(const std::string& path) { return Simple(FXP_RMDIR, PathBody(path), "rmdir", path); }

Error SFTPClient::Rename(const std::string& from, const std::string& to) {
  return Simple(posix_rename_ ? FXP_EXTENDED : FXP_RENAME, RenameBody(posix_rename_, from, to), "rename", from);
}

Error SFTPClient::SetTimes(const std::string& path, int64_t atime, int64_t mtime) {
  return Simple(FXP_SETSTAT, TimesBody(path, atime, mtime), "setstat", path);
}

Error SFTPClient::SetMode(const std::string& path, uint32_t mode) {
  return Simple(FXP_SETSTAT, AttrsBody(path, mode, std::nullopt, std::nullopt), "setstat", path);
}

Result<std::string> SFTPClient::RealPath(const std::string& path) {
  uint32_t id = NextId();
  if (Error e = Send(FXP_REALPATH, id, PathBody(path))) return e;
  auto p = Wait(id);
  if (!p.ok()) return p.error();
  if (p->type == FXP_STATUS) return StatusError("realpath", path, StatusCode(p->body));
  if (p->type != FXP_NAME) return Lost("unexpected reply");
  std::optional<std::string> name = FirstName(p->body);
  if (!name) return Lost("bad realpath reply");
  return std::move(*name);
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::OpenRead(const std::string& path) {
  auto h = OpenHandle(FXP_OPEN, OpenReadBody(path), "open", path);
  if (!h.ok()) return h.error();
  std::unique_ptr<SFTPFile> f(new SFTPFile(this, std::move(h).value(), path));
  f->reading_ = true;
  return f;
}

void SFTPClient::Forget(const std::vector<uint32_t>& ids) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint32_t id : ids) {
    if (stash_.erase(id) == 0) discard_.insert(id);
  }
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::Create(const std::string& path) {
  auto h = OpenHandle(FXP_OPEN, CreateBody(path), "open", path);
  if (!h.ok() && !IsNotExist(h.error()) && !broken_) {
    // An entry under the name: removed (a link itself, not its target).
    (void)Remove(path);
    h = OpenHandle(FXP_OPEN, CreateBody(path), "open", path);
  }
  if (!h.ok()) return h.error();
  return std::unique_ptr<SFTPFile>(new SFTPFile(this, std::move(h).value(), path));
}

// --- SFTPFile ---

SFTPFile::~SFTPFile() { Close(); }

Error SFTPFile::Close() {
  if (closed_) return Error();
  closed_ = true;
  if (client_->Broken()) return client_->LostError();
  if (reading_) {
    // Nothing was written through the handle, so its close cannot lose
    // data: the close and the replies of reads still in flight are left to
    // the I/O thread, and the caller goes on at once.
    std::vector<uint32_t> ids;
    for (const ReadReq& rq : reads_) ids.push_back(rq.id);
    reads_.clear();
    const uint32_t id = client_->NextId();
    ids.push_back(id);
    client_->Forget(ids);
    return client_->Send(FXP_CLOSE, id, PathBody(handle_));
  }
  if (Error e = DrainReads()) return e;
  return client_->CloseHandle(handle_, path_);
}

Error SFTPFile::DrainReads() {
  while (!reads_.empty()) {
    ReadReq rq = reads_.front();
    reads_.pop_front();
    auto p = client_->Wait(rq.id);
    if (!p.ok()) return p.error();
  }
  return Error();
}

Error SFTPFile::FillReadAhead() {
  // One read until the first full answer: a small file (most of them)
  // then costs one read for its bytes and one that finds the end, not a
  // window of reads past its end.
  const size_t window = full_read_ ? kMaxReadsInFlight : 1;
  while (!eof_ && reads_.size() < window) {
    uint32_t id = client_->NextId();
    if (Error e = client_->Send(FXP_READ, id, ReadBody(handle_, next_req_off_, kReadChunk))) return e;
    reads_.push_back(ReadReq{id, next_req_off_, kReadChunk});
    next_req_off_ += kReadChunk;
  }
  return Error();
}

Result<size_t> SFTPFile::Read(char* buf, size_t n) {
  if (closed_) return Error::New("read " + path_ + ": file already closed");
  while (rbuf_off_ >= rbuf_.size()) {
    rbuf_.clear();
    rbuf_off_ = 0;
    if (eof_ && reads_.empty()) return static_cast<size_t>(0);
    if (Error e = FillReadAhead()) return e;
    if (reads_.empty()) return static_cast<size_t>(0);
    ReadReq rq = reads_.front();
    reads_.pop_front();
    auto p = client_->Wait(rq.id);
    if (!p.ok()) return p.error();
    if (p->type == FXP_STATUS) {
      uint32_t code = StatusCode(p->body);
      if (code != FX_EOF) return StatusError("read", path_, code);
      eof_ = true;
      if (Error e = DrainReads()) return e;
      continue;
    }
    if (p->type != FXP_DATA) return client_->Lost("unexpected reply");
    std::optional<std::string> got = DataOf(p->body);
    if (!got) return client_->Lost("bad data reply");
    std::string data = std::move(*got);
    if (data.size() > rq.len) return client_->Lost("oversized data reply");
    if (data.size() < rq.len) {
      // A short read: the requests after it no longer line up, so drop them
      // and go on right after the bytes received.
      if (Error e = DrainReads()) return e;
      next_req_off_ = rq.offset + data.size();
      if (data.empty()) continue;
    }
    if (data.size() == rq.len) full_read_ = true;
    read_pos_ = rq.offset + data.size();
    rbuf_ = std::move(data);
  }
  size_t k = std::min(n, rbuf_.size() - rbuf_off_);
  std::memcpy(buf, rbuf_.data() + rbuf_off_, k);
  rbuf_off_ += k;
  return k;
}

Error SFTPFile::WriteAll(const Producer& next) { return WriteImpl(next, false, std::nullopt, kDefaultFileMode); }

Error SFTPFile::WriteAllAndClose(const Producer& next, const std::optional<int64_t>& mtime, uint32_t mode) {
  return WriteImpl(next, true, mtime, mode);
}

Error SFTPFile::WriteImpl(const Producer& next, bool finish, const std::optional<int64_t>& mtime, uint32_t mode) {
  if (closed_) return Error::New("write " + path_ + ": file already closed");
  // Each request is built in place: the header goes in front of the data so
  // that one channel write carries the whole request. The requests that end
  // a file (bits and times, close) ride in the same channel write as the last data,
  // so a small file costs the server one packet.
  const size_t hdr = WriteHeaderSize(handle_.size());
  std::deque<uint32_t> inflight;
  Error err;
  uint64_t offset = 0;
  bool done = false;
  uint32_t times_id = 0, close_id = 0;
  bool tail_sent = false;
  auto reap = [&]() {
    uint32_t id = inflight.front();
    inflight.pop_front();
    auto p = client_->Wait(id);
    if (!p.ok()) {
      if (!err) err = p.error();
      return;
    }
    uint32_t code = ReplyStatus(*p);
    if (code != FX_OK && !err) err = StatusError("write", path_, code);
  };
  // Appends fsetstat (bits, and times when mtime is given) and close of the
  // handle to out. Requests on one handle are carried out in order, so the
  // attributes land after the last write and the close after both.
  auto appendTail = [&](std::string& out) {
    times_id = client_->NextId();
    AppendRequest(out, FXP_FSETSTAT, times_id, AttrsBody(handle_, mode, mtime, mtime));
    close_id = client_->NextId();
    AppendRequest(out, FXP_CLOSE, close_id, PathBody(handle_));
    tail_sent = true;
  };
  while (!done && !err) {
    // A fresh buffer per request: it moves into the send queue as it is.
    std::string pkt(hdr + kWriteChunk, '\0');
    size_t fill = 0;
    while (fill < kWriteChunk) {
      auto n = next(pkt.data() + hdr + fill, kWriteChunk - fill);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) {
        done = true;
        break;
      }
      fill += *n;
    }
    if (err || fill == 0) break;
    uint32_t id = client_->NextId();
    StoreWriteHeader(pkt.data(), id, handle_, offset, fill);
    pkt.resize(hdr + fill);
    if (done && finish) appendTail(pkt);
    if (Error e = client_->Enqueue(std::move(pkt))) {
      err = e;
      break;
    }
    inflight.push_back(id);
    offset += fill;
    while (inflight.size() >= kMaxWritesInFlight && !err) reap();
  }
  if (finish && !err && !tail_sent && !client_->Broken()) {
    std::string tail;
    appendTail(tail);
    if (Error e = client_->Enqueue(std::move(tail))) err = e;
  }
  while (!inflight.empty() && !client_->Broken()) reap();
  if (tail_sent) {
    // The close went out: its reply settles the handle either way.
    closed_ = true;
    Error terr;
    if (times_id != 0) {
      auto p = client_->Wait(times_id);
      if (!p.ok()) terr = p.error();
    }
    auto p = client_->Wait(close_id);
    if (!err) err = terr;
    if (!err && !p.ok()) err = p.error();
    if (!err) {
      uint32_t code = ReplyStatus(*p);
      if (code != FX_OK) err = StatusError("close", path_, code);
    }
    return err;
  }
  if (client_->Broken() && !err) err = client_->LostError();
  if (finish) {
    Error cerr = Close();
    if (!err) err = cerr;
  }
  return err;
}

Error SFTPFile::SetTimes(int64_t atime, int64_t mtime) {
  if (closed_) return Error::New("setstat " + path_ + ": file already closed");
  return client_->Simple(FXP_FSETSTAT, TimesBody(handle_, atime, mtime), "setstat", path_);
}

}  // namespace qs::remote
