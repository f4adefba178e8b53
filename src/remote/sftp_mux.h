// SFTPMux: the request multiplexer of one SFTP session.
//
// Callers on any thread queue whole requests and wait for the reply to
// their request id; the session's I/O thread writes the queue out (as the
// server's window allows, gathering what several threads queued meanwhile
// into one channel write), reads the connection, and hands each reply to
// the thread waiting for it. The multiplexer also keeps the connection's
// health: a server that stays silent too long while requests are
// outstanding, a read or write error, or an Abort breaks it for good, and
// every waiting thread then fails with the recorded reason.
//
// The I/O thread itself belongs to SFTPClient, which calls the steps below
// marked "I/O thread".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "remote/sftp_codec.h"
#include "remote/ssh_conn.h"

struct ssh_channel_struct;

namespace qs::remote {

// How long a connection may leave outstanding requests unanswered before it
// counts as broken, and how long once a caller was cancelled.
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kCancelGrace{std::chrono::seconds(1)};

// A thread waiting for one reply, or for an event of the I/O thread.
// Shared between the waiter and the thread that finishes it; no packet
// means the connection is gone (or, for an event, simply that it happened).
class SFTPWaiter {
 public:
  void Finish(std::optional<wire::Packet> p) EXCLUDES(mu_);
  bool Done() EXCLUDES(mu_);
  // Waits up to deadline for Finish; true once finished.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);
  // The packet handed over by Finish (once, after Done).
  std::optional<wire::Packet> TakePacket() EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  std::optional<wire::Packet> pkt_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

// Bytes on their way to the channel; counted ones came through Enqueue and
// are part of the bytes that hold back further Enqueue calls.
struct SFTPOutItem {
  std::string Bytes;
  bool Counted = false;
  uint32_t Id = 0;  // the request id of a file step of the I/O thread
};

class SFTPMux {
 public:
  // fd: the session's socket. reply_timeout: see SFTPClient.
  SFTPMux(SSHConn* conn, ssh_channel_struct* ch, int fd, std::chrono::milliseconds reply_timeout)
      : conn_(conn), fd_(fd), reply_timeout_(reply_timeout), channel_(ch) {}
  ~SFTPMux();
  SFTPMux(const SFTPMux&) = delete;
  SFTPMux& operator=(const SFTPMux&) = delete;

  // Before the I/O thread runs: waits for the first reply of the server
  // (the version, which carries no request id) reading the connection on
  // the calling thread, then prepares the wake-up of the I/O thread.
  Result<wire::Packet> FirstReply();
  Error PrepareWake();

  // ---- callers, any thread
  uint32_t NextId() { return last_id_.fetch_add(1) + 1; }
  // Queues one request (type, id, then body).
  Error Send(uint8_t type, uint32_t id, const std::string& body) EXCLUDES(mu_);
  // Queues complete requests (one or several, back to back). Waits while
  // more than kMaxQueuedBytes are queued, so a fast producer cannot run
  // ahead of the connection without bound.
  Error Enqueue(std::string requests) EXCLUDES(mu_);
  // Waits for the reply to request id.
  Result<wire::Packet> Wait(uint32_t id) EXCLUDES(mu_);
  // The replies to these requests are not waited for: they are dropped
  // when they come (or now, when they came already).
  void Forget(const std::vector<uint32_t>& ids) EXCLUDES(mu_);
  // Waits until w is finished, giving up the connection when the server
  // stays silent too long meanwhile.
  void WaitDone(SFTPWaiter& w);
  // A thread that waits for the I/O thread other than through Wait (a
  // whole-file transfer) counts as waiting meanwhile.
  void EnterWait() { waiting_++; }
  void LeaveWait() { waiting_--; }
  // Registered users: see SFTPClient::AddUser.
  void AddUser() EXCLUDES(mu_);
  void RemoveUser() EXCLUDES(mu_);
  // Wakes the I/O thread when it sleeps.
  void Wake() EXCLUDES(mu_);

  // From now on the short silence limit holds (see SFTPClient::Hurry).
  void Hurry() EXCLUDES(mu_);
  // Breaks the connection at once, cutting the socket so that no call stays
  // blocked inside libssh.
  void Abort(const std::string& reason) EXCLUDES(mu_);
  // Marks the connection lost (first reason wins) and returns that error.
  Error Lost(const std::string& why) EXCLUDES(mu_);
  // Marks the client broken with reason (unless one was given before),
  // fails every waiting thread, and returns the recorded error.
  Error MarkBroken(const std::string& reason) EXCLUDES(mu_);
  // The recorded reason the connection broke.
  Error LostError() EXCLUDES(mu_);
  // Breaks the connection when the server has said nothing since `since`
  // (or its last bytes, whichever is later) for longer than the limit.
  // Returns true when the connection is broken.
  bool CheckSilence(std::chrono::steady_clock::time_point since) EXCLUDES(mu_);
  bool Broken() const { return broken_.load(); }
  // True once Stop was called or the connection broke.
  bool Stopping() EXCLUDES(mu_);

  // Asks the I/O thread to end; false when it was asked before.
  bool Stop() EXCLUDES(mu_);
  // After the I/O thread ended: closes the channel (the first error of
  // that) and fails whatever still waits.
  Error CloseChannel() EXCLUDES(mu_);

  // ---- I/O thread
  // Ends the round when the client stops; else tells whether requests
  // await the server and moves the queue to the outgoing bytes when it is
  // due.
  bool TakeQueued(bool& busy) EXCLUDES(mu_);
  // Gives up the connection when the server stayed silent too long while
  // busy; true when it is broken.
  bool GiveUpIfSilent(bool busy);
  // Bytes to write behind those taken so far.
  void Out(SFTPOutItem item) { out_.push_back(std::move(item)); }
  bool HasOut() const { return !out_.empty(); }
  // Writes the outgoing bytes as far as the server's window allows.
  Error WriteOut(bool& wrote);
  // Reads what the connection has (when it may have something) and moves
  // every whole reply into whole.
  Error ReadIn(bool wrote, bool& got, std::vector<wire::Packet>& whole);
  // Hands replies to their waiters (keeping those that came early).
  void Deliver(std::vector<wire::Packet>& replies) EXCLUDES(mu_);
  // Announces a sleep unless queued requests are due or the client stops:
  // the longest the sleep may last (short while replies are awaited unless
  // idle). Work handed in after this wakes the sleep, so the caller looks
  // for its own work now and then either sleeps (Poll) or calls CancelSleep.
  std::optional<std::chrono::nanoseconds> PrepareSleep(bool idle) EXCLUDES(mu_);
  void CancelSleep() EXCLUDES(mu_);
  // Sleeps until the server sends something, Wake, or span passed.
  void Poll(std::chrono::nanoseconds span) EXCLUDES(mu_);

  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  static constexpr size_t kFlushBytes = 32u << 10;
  static constexpr std::chrono::microseconds kGatherLimit{500};

 private:
  // Appends what the channel has to rx_ without waiting; got tells whether
  // anything came.
  Error ReadAvailable(bool& got);
  // Moves every whole reply out of rx_.
  Error TakePackets(std::vector<wire::Packet>& whole);
  // The time a server may stay silent while requests are outstanding.
  std::chrono::nanoseconds SilenceLimit() const;
  // Waits on cv until ready() or the connection breaks, looking now and
  // then whether the server went silent.
  template <class Ready>
  void WaitLocked(CondVar& cv, Ready ready) REQUIRES(mu_);
  void WakeLocked() REQUIRES(mu_);
  // True when the queued requests should go out now.
  bool FlushDueLocked() const REQUIRES(mu_);
  void EndSleepLocked() REQUIRES(mu_);
  Error LostLocked() const REQUIRES(mu_);

  // Set at the start and never changed.
  SSHConn* const conn_;
  const int fd_;
  const std::chrono::milliseconds reply_timeout_;
  // Freed by CloseChannel once the I/O thread ended.
  ssh_channel_struct* channel_ GUARDED_BY(conn_->io_mutex());
  // The eventfd that wakes the I/O thread from poll: opened before the
  // thread starts, closed after it ended.
  int wake_fd_ = -1;

  // Atomic: when the server last sent anything (steady clock, ns), whether
  // a cancelled caller asked for the short limit, the last request id,
  // whether the connection broke, and how many threads wait for a reply
  // (lowered without the lock).
  std::atomic<int64_t> heard_ns_{0};
  std::atomic<bool> hurried_{false};
  std::atomic<uint32_t> last_id_{0};
  std::atomic<bool> broken_{false};
  std::atomic<int> waiting_{0};

  Mutex mu_;
  CondVar space_cv_{&mu_};  // senders waiting for queue room
  // Requests not yet taken by the I/O thread, and their bytes.
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t queue_bytes_ GUARDED_BY(mu_) = 0;
  // Counted bytes in queue_ or taken but not yet written.
  size_t unsent_bytes_ GUARDED_BY(mu_) = 0;
  // When the oldest queued request came.
  std::chrono::steady_clock::time_point first_queued_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  // Threads waiting for a reply, by request id; replies that came before
  // their waiter; replies nobody waits for (Forget).
  std::map<uint32_t, std::shared_ptr<SFTPWaiter>> waiters_ GUARDED_BY(mu_);
  std::map<uint32_t, wire::Packet> stash_ GUARDED_BY(mu_);
  std::set<uint32_t> discard_ GUARDED_BY(mu_);
  Error lost_ GUARDED_BY(mu_);  // why the connection was lost
  bool stop_ GUARDED_BY(mu_) = false;
  // Whether the I/O thread sleeps in poll, and was woken already.
  bool io_sleeping_ GUARDED_BY(mu_) = false;
  bool wake_sent_ GUARDED_BY(mu_) = false;

  // Only touched by the I/O thread (or by FirstReply, before it runs):
  // bytes received but not yet a whole reply; bytes to write, in order, and
  // how much of the first went out already; counted bytes written since the
  // last Deliver; whether the connection may hold something to read; since
  // when requests await the server.
  std::string rx_;
  std::deque<SFTPOutItem> out_;
  size_t out_written_ = 0;
  size_t counted_sent_ = 0;
  bool may_read_ = true;
  std::chrono::steady_clock::time_point busy_since_ = std::chrono::steady_clock::now();
};

}  // namespace qs::remote
