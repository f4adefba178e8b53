#include "remote/sftp_mux.h"

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "remote/ssh_conn.h"

namespace qs::remote {
namespace {

using Clock = std::chrono::steady_clock;
// How often a waiting thread looks whether the server has gone silent.
constexpr std::chrono::milliseconds kWaitSlice{250};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void SFTPWaiter::Finish(std::optional<wire::Packet> p) {
  {
    MutexLock lock(&mu_);
    pkt_ = std::move(p);
    done_ = true;
  }
  cv_.NotifyOne();
}

bool SFTPWaiter::Done() {
  MutexLock lock(&mu_);
  return done_;
}

bool SFTPWaiter::WaitUntil(Clock::time_point deadline) {
  MutexLock lock(&mu_);
  while (!done_) {
    if (!cv_.WaitUntil(deadline)) break;
  }
  return done_;
}

std::optional<wire::Packet> SFTPWaiter::TakePacket() {
  MutexLock lock(&mu_);
  return std::move(pkt_);
}

SFTPMux::~SFTPMux() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<wire::Packet> SFTPMux::FirstReply() {
  for (int tries = 0; tries <= 400; tries++) {
    bool got = false;
    if (Error err = ReadAvailable(got)) return err;
    std::vector<wire::Packet> whole;
    if (Error err = TakePackets(whole)) return err;
    if (!whole.empty()) return std::move(whole.front());
    if (!got) {
      pollfd pfd{fd_, POLLIN, 0};
      ::poll(&pfd, 1, 50);
    }
  }
  return Error::New("server did not answer the sftp version request");
}

Error SFTPMux::PrepareWake() {
  heard_ns_ = NowNs();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return Error::Sys("eventfd", "", errno);
  return Error();
}

bool SFTPMux::Stop() {
  MutexLock lock(&mu_);
  if (stop_) return false;
  stop_ = true;
  WakeLocked();
  return true;
}

Error SFTPMux::CloseChannel() {
  {
    MutexLock lock(&mu_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }
  Error err;
  {
    MutexLock lock(&conn_->io_mutex());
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
  (void)MarkBroken("sftp: session closed");
  return err;
}

bool SFTPMux::Stopping() {
  MutexLock lock(&mu_);
  return stop_ || broken_;
}

Error SFTPMux::Lost(const std::string& why) {
  return MarkBroken(why.empty() ? "sftp: connection lost" : "sftp: connection lost: " + why);
}

Error SFTPMux::MarkBroken(const std::string& reason) {
  std::map<uint32_t, std::shared_ptr<SFTPWaiter>> orphans;
  Error lost;
  {
    MutexLock lock(&mu_);
    if (!lost_) lost_ = Error::New(reason);
    broken_ = true;
    orphans.swap(waiters_);
    space_cv_.NotifyAll();
    WakeLocked();
    lost = lost_;
  }
  for (auto& [id, w] : orphans) w->Finish(std::nullopt);
  return lost;
}

void SFTPMux::Abort(const std::string& reason) {
  (void)MarkBroken(reason);
  // A call blocked inside libssh (a write the server no longer takes)
  // returns once the socket is cut.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SFTPMux::Hurry() {
  hurried_ = true;
  Wake();
}

std::chrono::nanoseconds SFTPMux::SilenceLimit() const {
  if (hurried_) return std::min<std::chrono::nanoseconds>(reply_timeout_, kCancelGrace);
  return reply_timeout_;
}

bool SFTPMux::CheckSilence(Clock::time_point since) {
  if (broken_) return true;
  const Clock::time_point heard{
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(heard_ns_.load()))};
  const auto limit = SilenceLimit();
  if (Clock::now() - std::max(since, heard) < limit) return false;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  Abort("sftp: connection lost: no reply from the server for " + span);
  return true;
}

bool SFTPMux::GiveUpIfSilent(bool busy) {
  if (!busy) {
    busy_since_ = Clock::now();
    return false;
  }
  return CheckSilence(busy_since_);
}

Error SFTPMux::LostLocked() const { return lost_ ? lost_ : Error::New("sftp: connection lost"); }

Error SFTPMux::LostError() {
  MutexLock lock(&mu_);
  return LostLocked();
}

void SFTPMux::Wake() {
  MutexLock lock(&mu_);
  WakeLocked();
}

void SFTPMux::WakeLocked() {
  if (io_sleeping_ && !wake_sent_ && wake_fd_ >= 0) {
    wake_sent_ = true;
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

bool SFTPMux::FlushDueLocked() const {
  if (queue_.empty()) return false;
  return stop_ || waiting_ >= users_ || queue_bytes_ >= kFlushBytes || Clock::now() - first_queued_ >= kGatherLimit;
}

void SFTPMux::AddUser() {
  MutexLock lock(&mu_);
  users_++;
}

void SFTPMux::RemoveUser() {
  MutexLock lock(&mu_);
  if (users_ > 0) users_--;
  if (FlushDueLocked()) WakeLocked();
}

template <class Ready>
void SFTPMux::WaitLocked(CondVar& cv, Ready ready) {
  // The condition is met by the I/O thread or by the loss of the
  // connection; meanwhile the thread looks now and then whether the server
  // went silent, also when the I/O thread is held up inside libssh.
  const auto since = Clock::now();
  auto deadline = since + kWaitSlice;
  while (!ready()) {
    if (cv.WaitUntil(deadline) || ready()) continue;
    mu_.Unlock();
    CheckSilence(since);
    mu_.Lock();
    deadline = Clock::now() + kWaitSlice;
  }
}

void SFTPMux::WaitDone(SFTPWaiter& w) {
  // As WaitLocked, on the waiter's own lock.
  const auto since = Clock::now();
  while (!w.WaitUntil(Clock::now() + kWaitSlice)) CheckSilence(since);
}

Error SFTPMux::Enqueue(std::string request) {
  MutexLock lock(&mu_);
  WaitLocked(space_cv_, [this]() REQUIRES(mu_) { return unsent_bytes_ < kMaxQueuedBytes || broken_.load() || stop_; });
  if (broken_ || stop_) return LostLocked();
  if (queue_.empty()) first_queued_ = Clock::now();
  unsent_bytes_ += request.size();
  queue_bytes_ += request.size();
  queue_.push_back(std::move(request));
  if (FlushDueLocked()) WakeLocked();
  return Error();
}

Error SFTPMux::Send(uint8_t type, uint32_t id, const std::string& body) {
  return Enqueue(wire::Request(type, id, body));
}

Result<wire::Packet> SFTPMux::Wait(uint32_t id) {
  auto w = std::make_shared<SFTPWaiter>();
  {
    MutexLock lock(&mu_);
    auto it = stash_.find(id);
    if (it != stash_.end()) {
      wire::Packet p = std::move(it->second);
      stash_.erase(it);
      return p;
    }
    if (broken_) return LostLocked();
    waiters_[id] = w;
    waiting_++;
    if (FlushDueLocked()) WakeLocked();
  }
  WaitDone(*w);
  waiting_--;
  if (std::optional<wire::Packet> p = w->TakePacket()) return std::move(*p);
  return LostError();
}

void SFTPMux::Forget(const std::vector<uint32_t>& ids) {
  MutexLock lock(&mu_);
  for (uint32_t id : ids) {
    if (stash_.erase(id) == 0) discard_.insert(id);
  }
}

// ---- I/O thread

bool SFTPMux::TakeQueued(bool& busy) {
  MutexLock lock(&mu_);
  if (stop_ || broken_) return false;
  busy = !out_.empty() || !waiters_.empty() || !queue_.empty();
  if (FlushDueLocked()) {
    for (auto& item : queue_) out_.push_back(SFTPOutItem{std::move(item), true});
    queue_.clear();
    queue_bytes_ = 0;
  }
  return true;
}

Error SFTPMux::ReadAvailable(bool& got) {
  char buf[65536];
  for (;;) {
    int n;
    bool eof = false;
    std::string why;
    {
      MutexLock lock(&conn_->io_mutex());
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

Error SFTPMux::TakePackets(std::vector<wire::Packet>& whole) {
  if (!wire::TakePackets(rx_, whole)) return Lost("bad packet length");
  return Error();
}

Error SFTPMux::WriteOut(bool& wrote) {
  if (out_.empty()) return Error();
  // Requests are gathered into large channel writes, so requests that
  // several threads queued meanwhile reach the server together and cost it
  // one wake-up instead of one each. Nothing beyond the server's window is
  // written: a blocked write would stop this thread from reading the
  // replies that open the window again.
  constexpr size_t kGather = 256 * 1024;
  std::string batch;
  MutexLock lock(&conn_->io_mutex());
  if (channel_ == nullptr) return Error::New("sftp: session closed");
  while (!out_.empty()) {
    size_t window = ssh_channel_window_size(channel_);
    if (window == 0) break;
    const char* data;
    size_t len;
    const std::string& front = out_.front().Bytes;
    if (front.size() - out_written_ >= kGather) {
      data = front.data() + out_written_;
      len = std::min(front.size() - out_written_, window);
    } else {
      batch.clear();
      size_t i = 0;
      size_t skip = out_written_;
      const size_t room = std::min(kGather, window);
      while (i < out_.size() && batch.size() + (out_[i].Bytes.size() - skip) <= room) {
        batch.append(out_[i].Bytes, skip, std::string::npos);
        skip = 0;
        i++;
      }
      if (batch.empty()) batch.assign(front, out_written_, std::min(front.size() - out_written_, window));
      data = batch.data();
      len = batch.size();
    }
    int n = ssh_channel_write(channel_, data, static_cast<uint32_t>(len));
    if (n < 0 || static_cast<size_t>(n) != len) return Error::New(ssh_get_error(conn_->session()));
    wrote = true;
    // Drop what went out.
    while (len > 0) {
      SFTPOutItem& item = out_.front();
      size_t left = item.Bytes.size() - out_written_;
      size_t take = std::min(len, left);
      if (item.Counted) counted_sent_ += take;
      len -= take;
      if (take == left) {
        out_written_ = 0;
        out_.pop_front();
      } else {
        out_written_ += take;
      }
    }
  }
  return Error();
}

Error SFTPMux::ReadIn(bool wrote, bool& got, std::vector<wire::Packet>& whole) {
  // The connection is read when it may hold something: poll said so, a
  // write may have pulled replies into libssh's buffers, or a wait ran
  // out (another user of the session may have done the same). Each look
  // costs libssh a poll of the socket.
  if (wrote) may_read_ = true;
  if (may_read_) {
    if (Error err = ReadAvailable(got)) return err;
  }
  may_read_ = false;
  return TakePackets(whole);
}

void SFTPMux::Deliver(std::vector<wire::Packet>& replies) {
  // Replies go to their waiters after mu_ is released, so that a woken
  // thread does not run into the lock at once.
  std::vector<std::pair<std::shared_ptr<SFTPWaiter>, wire::Packet>> handed;
  {
    MutexLock lock(&mu_);
    for (auto& p : replies) {
      auto w = waiters_.find(p.Id);
      if (w != waiters_.end()) {
        handed.emplace_back(std::move(w->second), std::move(p));
        waiters_.erase(w);
      } else if (discard_.erase(p.Id) == 0) {
        stash_[p.Id] = std::move(p);
      }
    }
    if (counted_sent_ > 0) {
      unsent_bytes_ -= counted_sent_;
      counted_sent_ = 0;
      space_cv_.NotifyAll();
    }
  }
  for (auto& [w, p] : handed) w->Finish(std::move(p));
}

std::optional<std::chrono::nanoseconds> SFTPMux::PrepareSleep(bool idle) {
  MutexLock lock(&mu_);
  if (FlushDueLocked() || stop_) return std::nullopt;
  io_sleeping_ = true;
  // Nothing moved: sleep until the server sends something, queued
  // requests are due, or Close. With replies awaited, look again soon
  // regardless: another user of the SSH session (a keep-alive) may have
  // pulled them into libssh's buffers, where the socket no longer shows
  // them.
  idle = idle && waiters_.empty() && out_.empty();
  auto span = std::chrono::nanoseconds(idle ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5));
  if (!queue_.empty()) span = std::min<std::chrono::nanoseconds>(span, first_queued_ + kGatherLimit - Clock::now());
  return std::max(span, std::chrono::nanoseconds(0));
}

void SFTPMux::EndSleepLocked() {
  io_sleeping_ = false;
  if (wake_sent_) {
    uint64_t v;
    (void)!::read(wake_fd_, &v, sizeof v);
    wake_sent_ = false;
  }
}

void SFTPMux::CancelSleep() {
  MutexLock lock(&mu_);
  EndSleepLocked();
}

void SFTPMux::Poll(std::chrono::nanoseconds span) {
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(span.count() / 1000000000);
  wait.tv_nsec = static_cast<long>(span.count() % 1000000000);
  pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = ::ppoll(pfd, 2, &wait, nullptr);
  may_read_ = ready <= 0 || pfd[0].revents != 0;
  MutexLock lock(&mu_);
  EndSleepLocked();
}

}  // namespace qs::remote
