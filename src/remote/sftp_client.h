// SFTPClient: an SFTP (protocol version 3) session on one SSH connection.
//
// The client speaks the protocol itself over a libssh channel so that it can
// keep many requests in flight: file writes and reads are pipelined, which is
// what makes transfers over one connection fast.
//
// Errors: a status reply from the server becomes an error "<op> <path>:
// <status text>"; the status "no such file" (code 2) is a missing-path error
// (qs::IsNotExist is true). A broken connection gives "sftp: connection lost"
// or libssh's text, and marks the client Broken() for good.
//
// A server that stops answering never holds a caller for ever: while
// requests are outstanding and nothing has come from the server for the
// reply time-out (60 s unless set otherwise), the connection counts as
// broken: it is cut (so that no call stays blocked inside libssh) and every
// waiting call fails with "sftp: connection lost: no reply from the server
// for N s". After Hurry() the same holds with a grace of one second, which
// is how a cancelled caller gets its answer promptly from a server that has
// stopped, while a server that keeps answering is left to finish.
//
// Files are created exclusively (never through an existing entry, a
// symbolic link included) and owner-only while they are written; their
// permission bits and times are set through the handle before the close.
//
// Thread-safety: a client may be used by several threads at once (one
// SFTPFile by one thread at a time). Requests from all of them go into one
// queue that an I/O thread per client writes out, gathering what several
// threads queued meanwhile into one channel write, and the same thread
// hands each reply to the thread waiting for it. Close must not overlap
// other calls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "remote/sftp_codec.h"

struct ssh_channel_struct;

namespace qs::remote {

class SSHConn;

// How long a connection may leave outstanding requests unanswered before it
// counts as broken, and how long once a caller was cancelled.
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{std::chrono::seconds(60)};
inline constexpr std::chrono::milliseconds kCancelGrace{std::chrono::seconds(1)};

// The permission bits of a file written without any given.
inline constexpr uint32_t kDefaultFileMode = 0644;

class SFTPFile;

class SFTPClient {
 public:
  // Starts the "sftp" subsystem on a new channel of conn and negotiates the
  // protocol version. conn must outlive the client. replyTimeout: see the
  // file comment.
  static Result<std::unique_ptr<SFTPClient>> Start(SSHConn* conn,
                                                   std::chrono::milliseconds replyTimeout = kDefaultReplyTimeout);
  ~SFTPClient();
  SFTPClient(const SFTPClient&) = delete;
  SFTPClient& operator=(const SFTPClient&) = delete;

  // Attributes of path, following / not following a final symbolic link.
  Result<SFTPAttrs> Stat(const std::string& path);
  Result<SFTPAttrs> Lstat(const std::string& path);
  // Every entry of a folder except "." and "..", in the server's order.
  Result<std::vector<SFTPDirEntry>> ReadDir(const std::string& path);
  // ReadDir of several folders at once, their requests interleaved on the
  // connection; one result per path, in order. A failure of the connection
  // fails every folder not yet complete.
  std::vector<Result<std::vector<SFTPDirEntry>>> ReadDirs(const std::vector<std::string>& paths);
  // Creates one folder (mode 0755 before the server's umask).
  Error Mkdir(const std::string& path);
  // Creates path and every missing parent; an existing folder is no error.
  Error MkdirAll(const std::string& path);
  Error Remove(const std::string& path);  // a file
  Error Rmdir(const std::string& path);   // an empty folder
  // Renames from to to. When the server offers "posix-rename@openssh.com"
  // an existing target is replaced atomically; a plain SFTP rename fails
  // when the target exists.
  Error Rename(const std::string& from, const std::string& to);
  bool HasPosixRename() const { return posix_rename_; }
  // Sets access and modification times (whole seconds since the epoch, as
  // StoredSeconds keeps them).
  Error SetTimes(const std::string& path, int64_t atime, int64_t mtime);
  // Sets the permission bits (mode & 0777) of a path; a symbolic link is
  // followed by the server, so callers make sure path is none.
  Error SetMode(const std::string& path, uint32_t mode);
  // The absolute form of path ("." gives the session's start folder).
  Result<std::string> RealPath(const std::string& path);

  // Stores a whole file of a few hundred KiB at most: creates tmp
  // exclusively (an entry in the way, a left-over file or a link, is
  // removed and the create tried once more), writes data, sets the
  // permission bits mode & 0777 and the modification time (when given; a
  // failure of that is ignored), closes it, and renames it to path (replacing path where the
  // server offers posix-rename, else removing path first). The I/O thread
  // carries out the steps itself as the replies come in, so the caller
  // waits once instead of once per step and the steps of parallel callers
  // share packets. Errors read as those of the single calls ("open <tmp>:
  // ...", "write <tmp>: ...", "close <tmp>: ...", "rename <tmp>: ..."), or
  // the connection's. opened tells whether tmp was created; after a
  // failure it may be left for the caller to remove.
  Error PutFile(const std::string& tmp, const std::string& path, std::string_view data,
                std::optional<int64_t> mtime, uint32_t mode, bool& opened);

  // PutFile without waiting: the file goes on its way and done(err) reports
  // the outcome later, from the I/O thread (so it must be quick and must
  // not call the client). The client keeps data until then. After a
  // failure the temporary file is removed (when the connection still
  // works). Waits while kMaxQueuedPuts files or kMaxQueuedPutBytes are
  // under way. Returns false, without calling done, when the client is
  // broken or closed.
  using PutDone = std::function<void(Error)>;
  bool QueuePut(const std::string& tmp, const std::string& path, std::string data, std::optional<int64_t> mtime,
                uint32_t mode, PutDone done);

  // Announces count temporary files that PutFile will soon be called with,
  // in about the order of their index; tmpAt(i) names the i-th ("" for one
  // not to open ahead). The I/O thread opens (creates or truncates) a few
  // of them ahead, so that PutFile finds its file open and the server sees
  // one round trip less per file; the window moves on as PutFile takes
  // them, and only the window is kept. An entry that falls far behind the
  // ones taken (its file went another way) is closed and its temporary file
  // removed, and so is every entry not taken when the announcement is
  // replaced. tmpAt is called on the I/O thread until the announcement is
  // replaced or cleared. A count of 0 clears it and returns once that
  // clean-up is done (or the connection is gone).
  using TmpAt = std::function<std::string(size_t)>;
  void ExpectPuts(size_t count, TmpAt tmpAt);
  // The caller writes tmp another way (streamed): a handle opened ahead for
  // it is closed, and the file itself is left to the caller.
  void ForgoAhead(const std::string& tmp);
  // Creates the folders in order (parents before their children), all
  // requests in flight at once. Failures, an existing folder among them,
  // are ignored: a write into a folder that could not be made reports its
  // own error.
  void MakeDirs(const std::vector<std::string>& paths);

  // Opens a file for reading.
  Result<std::unique_ptr<SFTPFile>> OpenRead(const std::string& path);
  // Creates a new file for writing, exclusively and owner-only: an entry
  // already under the name (a left-over file, a symbolic link) is removed,
  // never followed, and the create tried once more.
  Result<std::unique_ptr<SFTPFile>> Create(const std::string& path);

  // From now on a server that leaves requests unanswered for kCancelGrace
  // breaks the connection (see the file comment). For a caller whose
  // context was cancelled; safe from any thread, also a context callback.
  void Hurry();
  // Breaks the connection at once: every waiting call fails with reason.
  void Abort(const std::string& reason);

  // A thread that is about to make a series of requests (a file transfer)
  // registers as a user until it is done. Requests are then gathered: the
  // queue goes out when every registered user waits for a reply, when a
  // packet's worth is queued, or at the latest kGatherLimit after the first
  // queued request, so the requests of parallel transfers share one packet
  // and one server wake-up. Unregistered callers are served as soon as
  // they wait.
  void AddUser();
  void RemoveUser();

  // Closes the channel. Returns the first error of closing; idempotent.
  // No other call may be running.
  Error Close();
  // True once the connection failed; every later call fails at once.
  bool Broken() const { return broken_.load(); }

 private:
  friend class SFTPFile;
  using Packet = wire::Packet;

  SFTPClient(SSHConn* conn, ssh_channel_struct* ch, std::chrono::milliseconds replyTimeout)
      : conn_(conn), channel_(ch), reply_timeout_(replyTimeout) {}
  uint32_t NextId() { return last_id_.fetch_add(1) + 1; }
  // Queues one request (type, id, then body) for the I/O thread.
  Error Send(uint8_t type, uint32_t id, const std::string& body);
  // Queues complete requests (one or several, back to back). Waits while
  // more than kMaxQueuedBytes are queued, so a fast producer cannot run
  // ahead of the connection without bound.
  Error Enqueue(std::string requests);
  // Waits for the reply to request id, which the I/O thread hands over.
  Result<Packet> Wait(uint32_t id);
  // The replies to these requests are not waited for: they are dropped
  // when they come (or now, when they came already).
  void Forget(const std::vector<uint32_t>& ids);
  struct Waiter;
  // Waits until w is finished, giving up the connection when the server
  // stays silent too long meanwhile.
  void WaitDone(Waiter& w);
  // The I/O thread: writes the queued requests (as the server's window
  // allows), reads what the connection has and hands whole replies to
  // their waiters, and sleeps in poll when nothing moves.
  void IoLoop();
  void IoRun();
  // Bytes on their way to the channel; counted ones came through Enqueue
  // and are part of unsent_bytes_.
  struct OutItem {
    std::string bytes;
    bool counted = false;
    uint32_t id = 0;  // the request id of a PutFile step
  };
  // Writes from pending as far as the window allows; wrote tells whether
  // anything went out, counted_sent how much of it was counted.
  Error WritePending(std::deque<OutItem>& pending, size_t& written, size_t& counted_sent, bool& wrote);
  // I/O thread (or Start, before it runs): appends what the channel has to
  // rx_ without waiting; got tells whether anything came.
  Error ReadAvailable(bool& got);
  // Moves every whole reply out of rx_.
  Error TakePackets(std::vector<Packet>& whole);
  // Wakes the I/O thread when it sleeps in poll; mu_ held.
  void WakeLocked();
  // Marks the connection lost (first reason wins) and returns that error.
  Error Lost(const std::string& why);
  // Marks the client broken with reason (unless one was given before),
  // fails every waiting thread, and returns the recorded error.
  Error MarkBroken(const std::string& reason);
  // The time a server may stay silent while requests are outstanding.
  std::chrono::nanoseconds SilenceLimit() const;
  // Breaks the connection when the server has said nothing since `since`
  // (or its last bytes, whichever is later) for longer than the limit.
  // Returns true when the connection is broken.
  bool CheckSilence(std::chrono::steady_clock::time_point since);
  Error LostError();
  // Sends a request and waits for a status reply; ok status gives no error.
  Error Simple(uint8_t type, const std::string& body, const std::string& op, const std::string& path);
  Result<std::string> OpenHandle(uint8_t type, const std::string& body, const std::string& op,
                                 const std::string& path);
  Error CloseHandle(const std::string& handle, const std::string& path);
  Result<SFTPAttrs> StatLike(uint8_t type, const std::string& path, const std::string& op);

  // A thread waiting for one reply. Shared between the waiter and the
  // thread that hands the reply over, which wakes it after letting go of
  // mu_; no reply (pkt empty) means the connection is gone.
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Packet> pkt;
    bool done = false;
    void Finish(std::optional<Packet> p);
  };
  // One PutFile under way. The I/O thread alone touches it between the
  // start and FinishJob; the caller reads the outcome after done.
  struct PutJob {
    std::string tmp, path;
    std::string_view data;  // the caller's, kept until the transfer ends
    std::optional<int64_t> mtime;
    uint32_t mode = kDefaultFileMode;
    int outstanding = 0;  // replies still expected
    bool opened = false;
    bool reopened = false;  // the create was tried again after clearing the name
    bool renamed = false;
    bool cleaning = false;  // removing the temporary file of a failed queued put
    Error err;
    std::shared_ptr<Waiter> done;  // PutFile's caller waits on it
    // A queued put instead: its data, and whom to tell the outcome.
    std::string owned;
    PutDone queued;
  };
  // A temporary file announced by ExpectPuts (I/O thread only).
  struct AheadFile {
    enum State : uint8_t {
      kQueued,     // not opened yet
      kOpening,    // open sent
      kOpen,       // handle ready for PutFile
      kTaken,      // PutFile (or the caller, streaming) has it
      kAbandoned,  // not wanted any more: close and remove once open
      kUnusable,   // the open failed, or it was closed and removed
    };
    size_t index = 0;  // in the announcement
    std::string tmp;
    State state = kQueued;
    std::string handle;
    std::shared_ptr<PutJob> job;  // a PutFile that took it while opening
    bool forgo = false;           // taken by a streamed write: close, keep the file
  };
  // What a request of a PutFile or of an announced file was (I/O thread
  // only).
  struct JobStep {
    std::shared_ptr<PutJob> job;
    std::shared_ptr<AheadFile> ahead;
    uint8_t type = 0;
    uint64_t round = 0;  // the round it went out with
  };
  void StartJob(const std::shared_ptr<PutJob>& job, std::deque<OutItem>& pending);
  void JobRequest(JobStep step, const std::string& body, std::deque<OutItem>& pending);
  // Queues the data, the times and the close of job's file behind its open.
  void SendFileBody(const std::shared_ptr<PutJob>& job, const std::string& handle, std::deque<OutItem>& pending);
  // Takes one reply of a PutFile and queues its next requests; false when
  // the connection is lost.
  // done tells whether the transfer finished.
  bool JobReply(const JobStep& step, const Packet& p, std::deque<OutItem>& pending, bool& done);
  // Ends a transfer with err; true when a PutFile caller waits for it.
  bool FinishJob(PutJob& job, const Error& err);
  // Gives back the room of a queued put that ended (or was not taken).
  void ReleaseQueued(size_t bytes);
  // Announced files (I/O thread): takes a new announcement and forgone
  // files from mu_-guarded state, keeps kAhead files opening or open ahead
  // of the ones taken, and closes and removes what is no longer wanted.
  struct Announcement {
    size_t count = 0;
    TmpAt tmpAt;
  };
  void AheadTake(std::optional<Announcement> announced, std::vector<std::string> forgone,
                 std::deque<OutItem>& pending);
  void AheadTopUp(std::deque<OutItem>& pending);
  // The window's entry for tmp, looking up to kAheadLag entries past the
  // window; null when it is not among them.
  std::shared_ptr<AheadFile> AheadFind(const std::string& tmp);
  // Makes entries up to index i part of the window.
  void AheadExtend(size_t i);
  // Marks f taken by a transfer, which writes the file itself.
  void AheadTaken(AheadFile& f);
  // Lets f go: not opened any more, or closed (and its file removed when
  // remove) once open.
  void AheadDrop(const std::shared_ptr<AheadFile>& f, bool remove, std::deque<OutItem>& pending);
  // Closes an open handle of f, then removes its file when remove; both
  // count as clean-up outstanding.
  void AheadClose(const std::shared_ptr<AheadFile>& f, const std::string& handle, bool remove,
                  std::deque<OutItem>& pending);
  // A reply to a request about an announced file; false when the
  // connection is lost. done tells whether a PutFile waiting on it ended.
  bool AheadReply(const JobStep& step, const Packet& p, std::deque<OutItem>& pending, bool& done);
  // Wakes the callers of ExpectPuts(0) once no clean-up is outstanding.
  void AheadCleared();

  // True when the queued requests should go out now; mu_ held.
  bool FlushDueLocked() const;

  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  static constexpr size_t kFlushBytes = 32u << 10;
  static constexpr std::chrono::microseconds kGatherLimit{500};
  // How long a round waits for callers expected back with their next file:
  // about what a worker needs to read a small file and hand it in. Longer
  // holds leave the server idle (250 µs measured a tenth slower).
  static constexpr std::chrono::microseconds kJobHold{50};
  static constexpr size_t kRoundsInFlight = 2;
  // Queued puts under way at most: enough to keep the server busy between
  // rounds, little enough for memory (a few MiB of small files).
  static constexpr int kMaxQueuedPuts = 64;
  static constexpr size_t kMaxQueuedPutBytes = 8u << 20;
  // Announced files kept opening or open ahead of PutFile, and how far an
  // untaken one may fall behind the last one taken before it is dropped.
  static constexpr int kAhead = 12;
  static constexpr size_t kAheadLag = 64;
  // How far past the highest index taken entries are considered at all.
  static constexpr size_t kAheadReach = 4 * kAheadLag;

  SSHConn* conn_;
  ssh_channel_struct* channel_;
  int fd_ = -1;
  const std::chrono::milliseconds reply_timeout_;
  // When the server last sent anything, and whether a cancelled caller
  // asked for the short limit (steady clock, nanoseconds).
  std::atomic<int64_t> heard_ns_{0};
  std::atomic<bool> hurried_{false};
  std::atomic<uint32_t> last_id_{0};
  std::atomic<bool> broken_{false};
  bool posix_rename_ = false;  // set once by Start

  std::mutex mu_;
  std::condition_variable space_cv_;  // senders waiting for queue room
  // Guarded by mu_: requests not yet taken by the I/O thread, byte counts,
  // when the oldest queued request came, registered and waiting threads; threads waiting for a reply (by request
  // id); replies that came before their waiter; why the connection was
  // lost; stop and closed state; whether the I/O thread sleeps in poll and
  // was woken already.
  std::deque<std::string> queue_;
  // PutFile transfers not yet started, and callers of finished ones that
  // are expected back with their next file.
  std::deque<std::shared_ptr<PutJob>> new_jobs_;
  int returning_ = 0;
  size_t queue_bytes_ = 0;   // in queue_
  size_t unsent_bytes_ = 0;  // in queue_ or taken but not yet written
  std::chrono::steady_clock::time_point first_queued_;
  int users_ = 0;    // registered users
  std::atomic<int> waiting_{0};  // threads waiting for a reply (lowered without mu_)
  std::map<uint32_t, std::shared_ptr<Waiter>> waiters_;
  std::map<uint32_t, Packet> stash_;
  std::set<uint32_t> discard_;  // replies nobody waits for (Forget)
  Error lost_;
  bool stop_ = false;
  bool closed_ = false;
  bool io_sleeping_ = false;
  bool wake_sent_ = false;
  // The I/O thread and the eventfd that wakes it from poll.
  std::thread io_;
  int wake_fd_ = -1;
  // I/O thread only: bytes received but not yet a whole reply, and the
  // requests of PutFile transfers that await their reply.
  std::string rx_;
  std::map<uint32_t, JobStep> job_steps_;
  // Announced files: the latest announcement and forgone files not yet
  // taken by the I/O thread, and callers of ExpectPuts(0) waiting for the
  // clean-up (guarded by mu_); then the I/O thread's own state: the
  // announcement, the window of entries (from the oldest not yet let go),
  // the next index to consider opening, one past the highest index taken,
  // how many entries are opening or open and not taken, and how many
  // clean-up replies are outstanding.
  std::optional<Announcement> new_ahead_;
  std::vector<std::string> forgone_;
  std::vector<std::shared_ptr<Waiter>> ahead_waiters_;
  Announcement ahead_list_;
  std::deque<std::shared_ptr<AheadFile>> ahead_win_;
  // Entries let go of while their open was under way, until it is
  // answered: a late transfer of the same file must still find them.
  std::vector<std::shared_ptr<AheadFile>> ahead_closing_;
  size_t ahead_end_ = 0;  // one past the window's last index
  size_t ahead_open_ = 0;
  size_t ahead_taken_end_ = 0;
  int ahead_live_ = 0;
  int ahead_cleanup_ = 0;
  // Queued puts under way and their bytes, and whether a caller of
  // QueuePut waits for room (guarded by queued_mu_).
  std::mutex queued_mu_;
  std::condition_variable queued_cv_;
  int queued_puts_ = 0;
  size_t queued_bytes_ = 0;
  int queued_waiting_ = 0;
  // Rounds of PutFile requests sent and not yet fully answered (changed
  // by the I/O thread, read by PutFile callers).
  std::atomic<int> rounds_in_flight_{0};
};

// An open remote file. Reads and writes are pipelined: several requests are
// kept in flight over the connection. Not thread-safe; the client must
// outlive the file.
class SFTPFile {
 public:
  ~SFTPFile();
  SFTPFile(const SFTPFile&) = delete;
  SFTPFile& operator=(const SFTPFile&) = delete;

  // Reads the next bytes in order into buf; returns 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);

  // Writes everything that `next` yields, in order, starting at offset 0.
  // `next` fills a buffer and returns the byte count, 0 at the end, or an
  // error (which ends the write with that error).
  using Producer = std::function<Result<size_t>(char* buf, size_t cap)>;
  Error WriteAll(const Producer& next);

  // WriteAll, then (when the writes succeeded) the permission bits
  // (mode & 0777) and times through the handle and the close, sent right
  // behind the last write so that they cost no extra round trip. A failure
  // to set them is ignored. The file is closed afterwards in every case;
  // the result is the first write error, else the close error.
  Error WriteAllAndClose(const Producer& next, const std::optional<int64_t>& mtime, uint32_t mode = kDefaultFileMode);

  // Sets the times through the open handle (fsetstat).
  Error SetTimes(int64_t atime, int64_t mtime);

  // Closes the handle; the error of the server's close reply. A file
  // opened for reading is closed without waiting for that reply (nothing
  // can be lost), so only a broken connection is an error. Idempotent.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  friend class SFTPClient;
  SFTPFile(SFTPClient* c, std::string handle, std::string path)
      : client_(c), handle_(std::move(handle)), path_(std::move(path)) {}
  Error FillReadAhead();
  // Streams the writes; with finish set, queues fsetstat (when mtime is
  // given) and close behind the last write and reaps them too.
  Error WriteImpl(const Producer& next, bool finish, const std::optional<int64_t>& mtime, uint32_t mode);
  Error DrainReads();

  struct ReadReq {
    uint32_t id;
    uint64_t offset;
    uint32_t len;
  };
  SFTPClient* client_;
  std::string handle_;
  std::string path_;
  bool closed_ = false;
  bool reading_ = false;    // opened for reading only (OpenRead)
  bool full_read_ = false;  // a read was answered in full: keep a window in flight
  // Read state: data delivered up to read_pos_; requests cover
  // [read_pos_ + buffered, next_req_off_).
  uint64_t read_pos_ = 0;
  uint64_t next_req_off_ = 0;
  bool eof_ = false;
  std::deque<ReadReq> reads_;
  std::string rbuf_;
  size_t rbuf_off_ = 0;
};

}  // namespace qs::remote
