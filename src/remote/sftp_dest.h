// SFTPDest: a backup Destination on an SSH server, written through SFTP.
//
// Connect opens one SSH connection with its SFTP session (the "primary"
// connection, which Client() and SSH() hand to the fork code and the remote
// folder browser). Copy workers of a run use the destination at the same
// time: their requests are interleaved on the connection (the SFTP client
// lets several threads use it and gathers their requests into shared
// packets), so the server works through them back to back instead of
// waiting for one round trip after another. A small file is read whole and
// stored with SFTPClient::PutFile, which costs its worker one wait; larger
// files stream, with their writes and reads pipelined. With MaxConnections
// above 1, further connections are opened on demand (same host-key check
// and sign-in) and the workers are spread over them; many announced small
// files are spread over them by path (see ExpectWrites). A connection that
// breaks is replaced by a fresh one on the next operation.
//
// Files are written atomically: to <name>.baktmp first, then renamed over
// the final name (atomically where the server offers posix-rename), so a
// failed or interrupted write never leaves a partial file under a final name.
// The temporary file is created exclusively (an entry in the way, a link
// above all, is removed and never written through), and every file gets
// its permission bits and modification time through the handle before it
// is closed.
//
// Writes and deletions stay inside the root: a symbolic link inside the
// destination is never followed. A link where the mirror needs a folder is
// replaced by a real folder (the link itself is removed, its target left
// alone); a path that lies beyond a link is not deleted. The folders of the
// last List are known; without a List the folders on the way are looked at
// once each.
//
// Names that the server lists are outside input: an entry whose name is
// empty, ".", "..", or contains "/" is ignored, so nothing the server says
// can make a later write or deletion leave the root. A name is stored as it
// is: a backslash is an ordinary character. A path containing a NUL
// character is refused (the server would cut it there).
//
// A server that stops answering fails the operations waiting on it after
// ConnectOptions::ReplyTimeout (the connection counts as broken and is
// replaced by the next operation), and an operation whose context is
// cancelled gets its answer within about a second even from a server that
// has stopped (see SFTPClient).
//
// Thread-safety: OpenRead, WriteFile, QueueWrite, EnsureDir, Remove and List may be called
// from several threads at once. Client() and SSH() hand out the primary
// connection for exclusive use by a caller that uses the destination for
// nothing else meanwhile (a fork, a folder browser). Close must be called
// once, after every other call has returned and every stream is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "filter/matcher.h"
#include "remote/sftp_client.h"
#include "remote/ssh_conn.h"

namespace qs::remote {

// The settings of one connection.
struct SFTPConfig {
  std::string Host;
  int Port = 0;  // 0 or less means 22
  std::string User;
  std::string Password;  // held in memory only while the destination is open
  // The folder the relative paths start from: an absolute root ("/srv/b")
  // is that folder on the server, a relative one lies in the folder the
  // session starts in (the sign-in folder).
  std::string Root;
  // The way to sign in (a password by default), and for a key file its path
  // and passphrase (held like the password), for the agent its socket
  // (empty: $SSH_AUTH_SOCK).
  SignIn Method = SignIn::kPassword;
  std::string KeyPath;
  std::string Passphrase;
  std::string AgentSocket;
};

// Options beyond the server settings. KnownHostsPath is required.
struct ConnectOptions {
  std::string KnownHostsPath;  // the app passes <configuration folder>/known_hosts
  // The user's ~/.ssh/known_hosts, read only (see SSHOptions); empty: none.
  std::string UserKnownHostsPath;
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
  // Whether a server met for the first time is recorded (see SSHOptions).
  bool RecordNewHosts = true;
  std::chrono::milliseconds KeepAliveInterval{std::chrono::seconds(30)};
  // Connections one destination may open at once, each served by its own
  // server process. On one connection the requests of all workers share
  // packets and server wake-ups; a single server process still works
  // through them one after the other, so reads under way at once (a
  // restore) and many small files announced for writing are spread over
  // up to this many connections, opened when needed. 1 keeps everything on
  // one connection.
  int MaxConnections = 3;
  // A connection whose server leaves requests unanswered this long counts
  // as broken.
  std::chrono::milliseconds ReplyTimeout{kDefaultReplyTimeout};
  // Connect makes the root folder (with its missing parents) when it is not
  // there. False leaves the server as it is, for a caller that checks the
  // folder before anything is made in it.
  bool MakeRoot = true;
};

// Free space an SFTP destination reports: 2^62 bytes (not queried).
inline constexpr uint64_t kSFTPFreeBytes = 4611686018427387904ULL;

struct Conn;  // one SSH connection with its SFTP session; defined in sftp_dest.cc

class SFTPDest final : public backup::Destination {
 public:
  ~SFTPDest() override;

  // Closes the SFTP session, then the SSH connection (and any extra
  // connections). The result is the primary SFTP session's close error.
  // The password is wiped. Idempotent.
  Error Close() override;
  // Makes the folder and its parents exist; "" or "." is the root.
  Error EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) override;
  // Always kSFTPFreeBytes.
  Result<uint64_t> FreeBytes() override;
  // Everything below the root, depth first, without the filter's matches
  // (a matched folder is not entered). Any folder that cannot be read fails
  // the whole listing; ctx is checked before each folder.
  Result<backup::Listing> List(const ContextPtr& ctx) override;
  // Opens a stored file; the stream keeps one connection until it is closed.
  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) override;
  // OpenRead of a path on the server as it is (not below the root), for a
  // reader of other folders than the destination's. Reads opened at the
  // same time are spread over the connections (up to MaxConnections).
  Result<backup::ReadStreamPtr> OpenServerFile(const ContextPtr& ctx, const std::string& server_path);
  // SFTPClient::FetchFiles of paths on the server as they are, over one of
  // the connections (parallel callers are spread over them). A cancelled
  // ctx fails every file not yet fetched.
  std::vector<SFTPClient::FetchedFile> FetchServerFiles(const ContextPtr& ctx,
                                                        const std::vector<SFTPClient::FetchRequest>& files);
  // Removes a file, or a folder with everything in it; missing is success.
  Error Remove(const ContextPtr& ctx, const std::string& rel_path) override;
  // Atomic write through <path>.baktmp; see the file comment. The file
  // gets kDefaultFileMode.
  Error WriteFile(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                  const Time& mod_time) override;
  // WriteFile storing the permission bits mode & 0777 (backup::kNoMode: the
  // default bits), set through the handle before the close.
  Error WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                          const Time& mod_time, uint32_t mode) override;
  // Links are kept: List gives each with its target text (READLINK).
  bool KeepsLinks() const override { return true; }
  // SYMLINK under the temporary name (a left-over there removed first),
  // its own times set where the server offers lsetstat@openssh.com, then
  // renamed over relPath (an entry there is replaced, never followed);
  // parents made, links on the way replaced by folders.
  Error WriteLink(const ContextPtr& ctx, const std::string& rel_path, const std::string& target,
                  const Time& mod_time) override;
  // setstat of the folder's times (whole seconds); a link there, or on the
  // way, is an error and nothing is changed.
  Error SetFolderTime(const ContextPtr& ctx, const std::string& rel_dir, const Time& mod_time) override;
  // The manifest is the file root + ".sha256" on the server, beside the
  // root folder; a root of "." or "/" keeps none. Written whole through a
  // temporary name and a rename.
  bool KeepsManifest() const override;
  Result<bool> HasManifest(const ContextPtr& ctx) override;
  Result<std::string> ReadManifest(const ContextPtr& ctx) override;
  Error WriteManifest(const ContextPtr& ctx, const std::string& text) override;
  // Sets the permission bits of a stored file (mode & 0777) or folder
  // (mode & 0777, with the owner's rwx always kept, so that later runs can
  // still write into it and delete from it). Never through a symbolic link:
  // a link, or a path beyond one, is an error, as is a missing path.
  // backup::kNoMode changes nothing. With SetSharedFiles on, a file is
  // never changed in place: it is replaced by a copy with the same bytes
  // and modification time and the new bits (temporary file and rename).
  Error SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) override;
  // Tells that the files below the root may be hard links shared with
  // frozen versions (SFTP version 3 reports no link counts, so every file
  // is taken for shared). Set before the run starts.
  void SetSharedFiles(bool on) { shared_files_ = on; }
  // The modification time a file written with t lists with: SFTP version 3
  // keeps unsigned 32-bit seconds (see StoredSeconds). A plan compares a
  // source time in this form, so an unchanged file dated before 1970 or
  // after 2106 is not copied again.
  Time StoredTime(const Time& t) const override;
  // Ends the waits of every operation promptly once ctx is cancelled, also
  // of queued writes, which take no context of their own: from then on a
  // connection whose server leaves requests unanswered for a second is
  // given up. A run gives its context once; a later call replaces it.
  void WatchCancel(const ContextPtr& ctx) override;
  // Small files in flight on the file's session, many at once; the same
  // atomic store as WriteFile. Not taken once that session is broken.
  int64_t QueuedWriteLimit() const override { return kWholeFileLimit; }
  bool QueueWrite(const std::string& rel_path, std::string data, const Time& mod_time, WriteDone done) override;
  // QueueWrite storing the permission bits mode (as WriteFileWithMode).
  bool QueueWriteWithMode(const std::string& rel_path, std::string data, const Time& mod_time, uint32_t mode,
                          WriteDone done) override;
  // Creates the folders the files need that the last List did not show,
  // and has the sessions open the temporary files of small ones ahead of
  // WriteFile. When many small files are announced they are spread over up
  // to MaxConnections connections (each file always on the same one, by
  // its path), so that several server processes store them in parallel.
  // A count of 0 closes and removes those not used.
  void ExpectWrites(size_t count, const PlannedWriteAt& file_at) override;

  // The primary SFTP session and SSH connection (owned by the destination).
  SFTPClient* Client();
  SSHConn* SSH();

  // The normalised root.
  const std::string& Root() const { return root_; }

  // For tests: keep-alive requests sent so far, and whether the keep-alive
  // task is still running.
  uint64_t KeepAlivesSent() const;
  bool KeepAliveRunning() const;

  class Pool;  // the connections; defined in sftp_dest.cc

 private:
  friend Result<std::unique_ptr<SFTPDest>> Connect(const SFTPConfig&, const ConnectOptions&, filter::Matcher);
  SFTPDest(std::shared_ptr<Pool> pool, std::string root, filter::Matcher filter)
      : pool_(std::move(pool)), root_(std::move(root)), filter_(std::move(filter)) {}
  std::string RemotePath(const std::string& rel_path) const;
  // RemotePath, refusing a path that contains a NUL character.
  Result<std::string> ServerPath(const std::string& rel_path) const;
  // Makes sure no folder on the way to relPath below the root (relPath
  // itself too with include_last) is a symbolic link: such a link is
  // replaced by a real folder. Missing folders are left to be made.
  Error ClearWay(SFTPClient* c, const std::string& rel_path, bool include_last);
  // SetMode's replacement of a file that may be shared.
  Error ReplaceWithMode(SFTPClient* c, const std::string& path, const SFTPAttrs& st, uint32_t mode);
  // True when a folder on the way to relPath is a symbolic link.
  Result<bool> BeyondLink(SFTPClient* c, const std::string& rel_path);
  // The folders on the way to relPath (relative), outermost first.
  static std::vector<std::string> FoldersOnTheWay(const std::string& rel_path, bool include_last);

  // The connection that file writes of relPath go through while an
  // announcement spreads them (see ExpectWrites), else the primary one.
  std::shared_ptr<Conn> LaneFor(const std::string& rel_path);

  // Files up to this size are read whole and stored with one PutFile.
  static constexpr size_t kWholeFileLimit = 256 * 1024;
  // Small files announced before they are spread over connections (fewer
  // are not worth the dials), and the connections they are spread over at
  // most (ConnectOptions::MaxConnections limits it further).
  static constexpr size_t kSpreadMinFiles = 256;
  static constexpr size_t kMaxLanes = 4;
  static constexpr size_t kReadStep = 64 * 1024;

  std::shared_ptr<Pool> pool_;
  std::string root_;
  filter::Matcher filter_;
  bool closed_ = false;
  bool shared_files_ = false;
  // The folders (relative paths) the last List found, "" for the root;
  // unset before the first List. The symbolic links it found. Without a
  // List, the folders found real on the way of a write.
  Mutex listed_mu_;
  std::optional<std::set<std::string>> listed_dirs_ GUARDED_BY(listed_mu_);
  std::set<std::string> listed_links_ GUARDED_BY(listed_mu_);
  std::set<std::string> checked_dirs_ GUARDED_BY(listed_mu_);
  // The connections the announced writes are spread over (empty: only
  // the primary one).
  Mutex lanes_mu_;
  std::vector<std::shared_ptr<Conn>> lanes_ GUARDED_BY(lanes_mu_);
  // The context WatchCancel watches and its callback.
  Mutex watch_mu_;
  ContextPtr watched_ GUARDED_BY(watch_mu_);
  uint64_t watch_id_ GUARDED_BY(watch_mu_) = 0;
};

// Connects and returns an open destination.
//  - A port of 0 or less becomes 22.
//  - Empty host or user: "SFTP host and user are required".
//  - A root containing a NUL character is refused.
//  - Connection, handshake, host-key or login failure: "ssh dial: %w".
//  - No SFTP subsystem: "sftp: %w" (the SSH connection is closed).
// The root is normalised (NormalRoot) and, unless opts.MakeRoot is false,
// created with its parents; a failure of that is ignored here.
Result<std::unique_ptr<SFTPDest>> Connect(const SFTPConfig& cfg, const ConnectOptions& opts,
                                          filter::Matcher filter = filter::Matcher());

// Checks server settings: connects, lists the root as given (a missing root
// is fine), and when listing fails for another reason tries to create it;
// fails with "cannot access remote path: %w" if that fails too. Always
// closes the connection.
Error TestConnection(const SFTPConfig& cfg, const ConnectOptions& opts);

// The server path of a relative path under root: the path is cleaned as if
// rooted (".." never climbs above the root) and joined to the root; "" and
// "." give the root itself. Only "/" separates names: a backslash is part
// of a name.
std::string RemotePath(const std::string& root, const std::string& rel_path);

// A root as typed or stored, the way every remote operation uses it (the
// run, the fork, the folder browser, the connection test): "\" become
// "/", the path is cleaned lexically (trailing "/" go), an absolute root
// stays absolute ("/" is the server's top folder), and "" gives "." (the
// sign-in folder).
std::string NormalRoot(const std::string& root);

// True when the text contains a NUL character.
bool HasNul(const std::string& text);

// True when a name from a server listing is safe to use as one path element.
bool SafeEntryName(const std::string& name);

// Deletes the server folder dir with everything in it. Entries are taken as
// listed, so a link inside is deleted itself and never entered; a folder
// that is already gone counts as deleted. The first failure stops.
Error RemoveTree(SFTPClient* c, const std::string& dir);

}  // namespace qs::remote
