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
// files stream, with their writes and reads pipelined. With MaxConnections above 1, further connections are
// opened on demand (same host-key check and password) and the workers are
// spread over them. A connection that breaks is replaced by a fresh one on
// the next operation.
//
// Files are written atomically: to <name>.baktmp first, then renamed over
// the final name (atomically where the server offers posix-rename), so a
// failed or interrupted write never leaves a partial file under a final name.
//
// Names that the server lists are outside input: an entry whose name is
// empty, ".", "..", or contains "/" is ignored, so nothing the server says
// can make a later write or deletion leave the root.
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
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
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
  std::string Root;      // the folder the relative paths start from
};

// Options beyond the server settings. KnownHostsPath is required.
struct ConnectOptions {
  std::string KnownHostsPath;  // the app passes <configuration folder>/known_hosts
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(20)};
  std::chrono::milliseconds KeepAliveInterval{std::chrono::seconds(30)};
  // Connections one destination may open at once. On one connection the
  // requests of all workers share packets and server wake-ups, which is
  // what makes many small files fast; further connections (each with its
  // own server process) cost more than they gain there.
  int MaxConnections = 1;
};

// Free space an SFTP destination reports: 2^62 bytes (not queried).
inline constexpr uint64_t kSFTPFreeBytes = 4611686018427387904ULL;

class SFTPDest final : public backup::Destination {
 public:
  ~SFTPDest() override;

  // Closes the SFTP session, then the SSH connection (and any extra
  // connections). The result is the primary SFTP session's close error.
  // The password is wiped. Idempotent.
  Error Close() override;
  // Makes the folder and its parents exist; "" or "." is the root.
  Error EnsureDir(const ContextPtr& ctx, const std::string& relDir) override;
  // Always kSFTPFreeBytes.
  Result<uint64_t> FreeBytes() override;
  // Everything below the root, depth first, without the filter's matches
  // (a matched folder is not entered). Any folder that cannot be read fails
  // the whole listing; ctx is checked before each folder.
  Result<backup::Listing> List(const ContextPtr& ctx) override;
  // Opens a stored file; the stream keeps one connection until it is closed.
  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& relPath) override;
  // Removes a file, or a folder with everything in it; missing is success.
  Error Remove(const ContextPtr& ctx, const std::string& relPath) override;
  // Atomic write through <path>.baktmp; see the file comment.
  Error WriteFile(const ContextPtr& ctx, const std::string& relPath, backup::ReadStream& src, int64_t size,
                  const Time& modTime) override;
  // Small files in flight on the primary session, many at once; the same
  // atomic store as WriteFile. Not taken once that session is broken.
  int64_t QueuedWriteLimit() const override { return kWholeFileLimit; }
  bool QueueWrite(const std::string& relPath, std::string data, const Time& modTime, WriteDone done) override;
  // Creates the folders the files need that the last List did not show,
  // and has the primary session open the temporary files of small ones
  // ahead of WriteFile. A count of 0 closes and removes those not used.
  void ExpectWrites(size_t count, const PlannedWriteAt& fileAt) override;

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
  std::string remotePath(const std::string& relPath) const;

  // Files up to this size are read whole and stored with one PutFile.
  static constexpr size_t kWholeFileLimit = 256 * 1024;
  static constexpr size_t kReadStep = 64 * 1024;

  std::shared_ptr<Pool> pool_;
  std::string root_;
  filter::Matcher filter_;
  bool closed_ = false;
  // The folders (relative paths) the last List found, "" for the root;
  // unset before the first List.
  std::mutex listed_mu_;
  std::optional<std::set<std::string>> listed_dirs_;
};

// Connects and returns an open destination.
//  - A port of 0 or less becomes 22.
//  - Empty host or user: "SFTP host and user are required".
//  - Connection, handshake, host-key or login failure: "ssh dial: %w".
//  - No SFTP subsystem: "sftp: %w" (the SSH connection is closed).
// The root loses its trailing "/" ("" and "/" become "."), and is created
// with its parents; a failure of that is ignored here.
Result<std::unique_ptr<SFTPDest>> Connect(const SFTPConfig& cfg, const ConnectOptions& opts,
                                          filter::Matcher filter = filter::Matcher());

// Checks server settings: connects, lists the root as given (a missing root
// is fine), and when listing fails for another reason tries to create it;
// fails with "cannot access remote path: %w" if that fails too. Always
// closes the connection.
Error TestConnection(const SFTPConfig& cfg, const ConnectOptions& opts);

// The server path of a relative path under root: "\" become "/", the path
// is cleaned as if rooted (".." never climbs above the root), and joined to
// the root; "" and "." give the root itself.
std::string remotePath(const std::string& root, const std::string& relPath);

// Lexical cleaning of a "/" path: repeated "/" collapse, "." elements go,
// ".." removes the element before it (never above a leading "/"). "" -> ".".
std::string cleanRemote(const std::string& path);

// True when a name from a server listing is safe to use as one path element.
bool safeEntryName(const std::string& name);

}  // namespace qs::remote
