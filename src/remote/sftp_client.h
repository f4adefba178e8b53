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
// hands each reply to the thread waiting for it (SFTPMux). Whole small
// files are carried through by that thread (PutPipeline), which also opens
// announced files ahead (OpenAhead). Close must not overlap other calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "remote/sftp_codec.h"
#include "remote/sftp_mux.h"
#include "remote/sftp_open_ahead.h"
#include "remote/sftp_put.h"

struct ssh_channel_struct;

namespace qs::remote {

class SSHConn;

class SFTPFile;

class SFTPClient {
 public:
  // Starts the "sftp" subsystem on a new channel of conn and negotiates the
  // protocol version. conn must outlive the client. reply_timeout: see the
  // file comment.
  static Result<std::unique_ptr<SFTPClient>> Start(SSHConn* conn,
                                                   std::chrono::milliseconds reply_timeout = kDefaultReplyTimeout);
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
  // Whether the server offers "hardlink@openssh.com".
  bool HasHardlink() const { return hardlink_; }
  // Makes each pair's second path a new hard link of its first path, with
  // the requests of a batch in flight together (as uploads are); one error
  // per pair, in order ("link <to>: <status>"). Without the extension every
  // pair fails with "hardlink@openssh.com not offered".
  std::vector<Error> Hardlinks(const std::vector<std::pair<std::string, std::string>>& links);
  // Sets the permission bits (mode & 0777) of each path, with up to a few
  // hundred requests in flight at once; one error per path, in order
  // ("setstat <path>: <status>"). As SetMode, a symbolic link is followed.
  std::vector<Error> SetModes(const std::vector<std::pair<std::string, uint32_t>>& modes);
  // Sets access and modification times (whole seconds since the epoch, as
  // StoredSeconds keeps them).
  Error SetTimes(const std::string& path, int64_t atime, int64_t mtime);
  // Sets the permission bits (mode & 0777) of a path; a symbolic link is
  // followed by the server, so callers make sure path is none.
  Error SetMode(const std::string& path, uint32_t mode);
  // The target text of the symbolic link at path.
  Result<std::string> ReadLink(const std::string& path);
  // ReadLink of several links, their requests sent together; one result
  // per path, in order.
  std::vector<Result<std::string>> ReadLinks(const std::vector<std::string>& paths);
  // Makes a symbolic link at link_path with the target text target (an
  // existing entry there is an error).
  Error Symlink(const std::string& target, const std::string& link_path);
  // Sets the times of path itself, a symbolic link included, where the
  // server offers "lsetstat@openssh.com"; otherwise an error.
  Error SetLinkTimes(const std::string& path, int64_t atime, int64_t mtime);
  bool HasLinkTimes() const { return lsetstat_; }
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
  Error PutFile(const std::string& tmp, const std::string& path, std::string_view data, std::optional<int64_t> mtime,
                uint32_t mode, bool& opened);

  // PutFile without waiting: the file goes on its way and done(err) reports
  // the outcome later, from the I/O thread (so it must be quick and must
  // not call the client). The client keeps data until then. After a
  // failure the temporary file is removed (when the connection still
  // works). Waits while PutPipeline::kMaxQueuedPuts files or kMaxQueuedPutBytes are
  // under way. Returns false, without calling done, when the client is
  // broken or closed.
  using PutDone = SFTPPutDone;
  bool QueuePut(const std::string& tmp, const std::string& path, std::string data, std::optional<int64_t> mtime,
                uint32_t mode, PutDone done);

  // Announces count temporary files that PutFile will soon be called with,
  // in about the order of their index; tmp_at(i) names the i-th ("" for one
  // not to open ahead). The I/O thread opens (creates or truncates) a few
  // of them ahead, so that PutFile finds its file open and the server sees
  // one round trip less per file; the window moves on as PutFile takes
  // them, and only the window is kept. An entry that falls far behind the
  // ones taken (its file went another way) is closed and its temporary file
  // removed, and so is every entry not taken when the announcement is
  // replaced. tmp_at is called on the I/O thread until the announcement is
  // replaced or cleared. A count of 0 clears it and returns once that
  // clean-up is done (or the connection is gone).
  using TmpAt = SFTPTmpAt;
  void ExpectPuts(size_t count, TmpAt tmp_at);
  // The caller writes tmp another way (streamed): a handle opened ahead for
  // it is closed, and the file itself is left to the caller.
  void ForgoAhead(const std::string& tmp);
  // Creates the folders in order (parents before their children), all
  // requests in flight at once. Failures, an existing folder among them,
  // are ignored: a write into a folder that could not be made reports its
  // own error.
  void MakeDirs(const std::vector<std::string>& paths);

  // Reads several small files whole with their requests sent together: the
  // opens of all of them in one go, then for each its bytes, a read just
  // past its listed size that must find the end, and the close. A batch of
  // files costs two round trips and the server gets its requests in a few
  // packets instead of one or two per file. Size is what the listing said;
  // a file found shorter or longer than that (it changed, or the server
  // answers reads in pieces) comes back neither whole nor failed: the
  // caller reads it with OpenRead. Errors read as those of OpenRead and
  // SFTPFile::Read ("open <path>: ...", "read <path>: ..."), or the
  // connection's.
  struct FetchRequest {
    std::string Path;
    uint64_t Size = 0;
  };
  struct FetchedFile {
    Error Err;
    bool Whole = false;  // Data holds the whole file
    std::string Data;
  };
  static constexpr uint64_t kMaxFetchSize = 64 * 1024;  // larger files: OpenRead
  std::vector<FetchedFile> FetchFiles(const std::vector<FetchRequest>& files);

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
  bool Broken() const { return mux_.Broken(); }

 private:
  friend class SFTPFile;
  using Packet = wire::Packet;

  SFTPClient(SSHConn* conn, ssh_channel_struct* ch, int fd, std::chrono::milliseconds reply_timeout)
      : mux_(conn, ch, fd, reply_timeout), ahead_(mux_), put_(mux_, ahead_) {}
  // Sends a request and waits for a status reply; ok status gives no error.
  Error Simple(uint8_t type, const std::string& body, const std::string& op, const std::string& path);
  Result<std::string> OpenHandle(uint8_t type, const std::string& body, const std::string& op, const std::string& path);
  Error CloseHandle(const std::string& handle, const std::string& path);
  Result<SFTPAttrs> StatLike(uint8_t type, const std::string& path, const std::string& op);

  // The I/O thread: takes the work handed in, writes the queued requests
  // (as the server's window allows), reads what the connection has and
  // hands whole replies to their waiters or transfers, and sleeps in poll
  // when nothing moves. Each step is false once the loop must end.
  void IoLoop();
  void IoRun();
  bool TakeWork();
  bool Write(bool& wrote);
  bool Read(bool wrote, bool& got, std::vector<Packet>& replies);
  bool Dispatch(std::vector<Packet>& replies);
  void Sleep();

  // The request multiplexer, the window of files opened ahead, and the
  // whole-file transfers (each guards its own state); the I/O thread,
  // started by Start and joined by Close; whether the server offers
  // posix-rename (set by Start before the I/O thread runs).
  SFTPMux mux_;
  OpenAhead ahead_;
  PutPipeline put_;
  std::thread io_;
  bool posix_rename_ = false;
  bool lsetstat_ = false;  // the server offers lsetstat@openssh.com
  bool hardlink_ = false;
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
    uint32_t Id;
    uint64_t Offset;
    uint32_t Len;
  };
  // A file is used by one thread at a time, so its members need no lock.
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
