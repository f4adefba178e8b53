#include "remote/sftp_dest.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "backup/manifest.h"
#include "common/files.h"
#include "common/thread_annotations.h"

namespace qs::remote {

// Overwrites a secret held in memory and lets go of it.
static void Wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
  secret.shrink_to_fit();
}

// One SSH connection with its SFTP session, shared by every thread that
// borrowed it (the SFTP client interleaves their requests).
struct Conn {
  std::unique_ptr<SSHConn> Ssh;
  std::unique_ptr<SFTPClient> Sftp;
  int Users = 0;  // borrowers right now; guarded by the pool's mu_

  ~Conn() { (void)Close(); }
  // The SFTP client notices a dead connection by itself (its I/O thread
  // keeps reading), so its flag is enough and takes no lock.
  bool Broken() const { return !Sftp || Sftp->Broken() || !Ssh; }
  Error Close() {
    Error err;
    if (Sftp) err = Sftp->Close();
    if (Ssh) Ssh->Close();
    return err;
  }
};

// The connections of one destination and their keep-alive task. Shared with
// the read streams, which may hold a connection a little longer than the
// destination lives.
class SFTPDest::Pool {
 public:
  Pool(SFTPConfig cfg, ConnectOptions opts) : cfg_(std::move(cfg)), opts_(std::move(opts)) {}
  ~Pool() { (void)Shutdown(); }

  // Opens the first connection and starts the keep-alive task.
  Error Open() {
    auto c = Dial();
    if (!c.ok()) return c.error();
    primary_ = std::move(c).value();
    {
      MutexLock lock(&mu_);
      all_.push_back(primary_);
    }
    keepalive_ = std::thread([this] { KeepAliveLoop(); });
    return Error();
  }

  Result<std::shared_ptr<Conn>> Dial() {
    SSHAuth auth{cfg_.Method, cfg_.Password, cfg_.KeyPath, cfg_.Passphrase, cfg_.AgentSocket};
    auto ssh = SSHConn::Dial(
        cfg_.Host, cfg_.Port, cfg_.User, auth,
        SSHOptions{opts_.KnownHostsPath, opts_.UserKnownHostsPath, opts_.ConnectTimeout, opts_.RecordNewHosts});
    Wipe(auth.Password);
    Wipe(auth.Passphrase);
    if (!ssh.ok()) return Error::Wrap("ssh dial", ssh.error());
    auto conn = std::make_shared<Conn>();
    conn->Ssh = std::move(ssh).value();
    auto sftp = SFTPClient::Start(conn->Ssh.get(), opts_.ReplyTimeout);
    if (!sftp.ok()) {
      conn->Ssh->Close();
      return Error::Wrap("sftp", sftp.error());
    }
    conn->Sftp = std::move(sftp).value();
    return conn;
  }

  // Borrows a connection: an unused one, else a new one while fewer than
  // MaxConnections are open, else the least busy. A broken connection is
  // replaced by a fresh one.
  Result<std::shared_ptr<Conn>> Acquire() {
    MutexLock lock(&mu_);
    for (;;) {
      if (closed_) return Error::New("sftp destination is closed");
      for (size_t i = 0; i < all_.size();) {
        if (all_[i]->Broken()) {
          all_.erase(all_.begin() + static_cast<std::ptrdiff_t>(i));
          dial_failing_ = false;  // its place on the server is free again
        } else {
          i++;
        }
      }
      std::shared_ptr<Conn> best;
      for (auto& c : all_) {
        if (!best || c->Users < best->Users) best = c;
      }
      size_t limit = static_cast<size_t>(std::max(1, opts_.MaxConnections));
      // With no connection left a dial is always tried (its failure is the
      // caller's error): waiting for one that nobody dials would never end.
      bool may_dial = all_.size() + dialing_ < limit && (!dial_failing_ || all_.empty());
      if (best && (best->Users == 0 || !may_dial)) {
        best->Users++;
        best->Sftp->AddUser();
        return best;
      }
      if (may_dial) {
        dialing_++;
        mu_.Unlock();
        auto c = Dial();
        mu_.Lock();
        dialing_--;
        cv_.NotifyAll();
        if (c.ok()) {
          if (closed_) return Error::New("sftp destination is closed");
          all_.push_back(*c);
          (*c)->Users++;
          (*c)->Sftp->AddUser();
          return c;
        }
        if (all_.empty()) return c.error();
        dial_failing_ = true;  // the server takes no more: share the open ones
        continue;
      }
      cv_.Wait();  // the only connection is being dialled
    }
  }

  // Returns a borrowed connection.
  void Release(const std::shared_ptr<Conn>& c) {
    MutexLock lock(&mu_);
    c->Users--;
    c->Sftp->RemoveUser();
    if (c->Broken()) dial_failing_ = false;  // a replacement may be dialled
  }

  std::shared_ptr<Conn> primary() const { return primary_; }

  // Up to n working connections for spreading transfers over: the primary
  // first, then the other open ones, then new ones (dialled at the same
  // time, each its own server process) while fewer than MaxConnections are
  // open. A dial that fails leaves fewer; the primary is always there (it
  // may be broken: the caller looks).
  std::vector<std::shared_ptr<Conn>> Spread(size_t n) {
    std::vector<std::shared_ptr<Conn>> out{primary_};
    size_t want = 0;
    {
      MutexLock lock(&mu_);
      if (closed_) return out;
      const size_t limit = static_cast<size_t>(std::max(1, opts_.MaxConnections));
      n = std::min(n, limit);
      for (auto& c : all_) {
        if (out.size() >= n) break;
        if (c != primary_ && !c->Broken()) out.push_back(c);
      }
      if (out.size() < n && all_.size() + dialing_ < limit && !dial_failing_) {
        want = std::min(n - out.size(), limit - all_.size() - dialing_);
        dialing_ += want;
      }
    }
    if (want == 0) return out;
    std::vector<Result<std::shared_ptr<Conn>>> dialled(want, Error::New("not dialled"));
    std::vector<std::thread> dialers;
    for (size_t i = 0; i < want; i++) dialers.emplace_back([this, &dialled, i] { dialled[i] = Dial(); });
    for (auto& t : dialers) t.join();
    MutexLock lock(&mu_);
    dialing_ -= want;
    cv_.NotifyAll();
    for (auto& c : dialled) {
      if (!c.ok()) {
        dial_failing_ = true;  // the server takes no more: use the open ones
        continue;
      }
      if (closed_) {
        (void)(*c)->Close();  // never used
        continue;
      }
      all_.push_back(*c);
      out.push_back(*c);
    }
    return out;
  }

  // Every open connection gives up a silent server after a second from now
  // on (a caller was cancelled).
  void HurryAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      MutexLock lock(&mu_);
      conns = all_;
    }
    for (auto& c : conns) {
      if (c->Sftp) c->Sftp->Hurry();
    }
  }

  // Stops the keep-alive task and closes every connection (borrowed ones
  // must have been returned). Returns the primary SFTP session's close
  // error. Wipes the password.
  Error Shutdown() {
    {
      MutexLock lock(&mu_);
      if (closed_) return Error();
      closed_ = true;
      cv_.NotifyAll();
    }
    if (keepalive_.joinable()) keepalive_.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      MutexLock lock(&mu_);
      conns.swap(all_);
    }
    Error err;
    if (primary_) err = primary_->Close();
    for (auto& c : conns) {
      if (c != primary_) (void)c->Close();  // the primary's close is the one reported
    }
    Wipe(cfg_.Password);
    Wipe(cfg_.Passphrase);
    return err;
  }

  uint64_t keepalives_sent() const {
    MutexLock lock(&mu_);
    return keepalives_sent_;
  }
  bool keepalive_running() const {
    MutexLock lock(&mu_);
    return keepalive_running_;
  }

 private:
  // Every interval, a keep-alive on each open connection. Ends when the
  // destination closes or the primary connection is gone.
  void KeepAliveLoop() {
    MutexLock lock(&mu_);
    keepalive_running_ = true;
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + opts_.KeepAliveInterval;
      while (!closed_ && cv_.WaitUntil(until)) {
      }
      if (closed_) break;
      std::vector<std::shared_ptr<Conn>> conns = all_;
      mu_.Unlock();
      bool primary_gone = false;
      for (auto& c : conns) {
        Error err = c->Ssh->SendKeepAlive();
        if (err && c == primary_) primary_gone = true;
      }
      mu_.Lock();
      keepalives_sent_ += conns.size();
      if (primary_gone || (primary_ && primary_->Broken())) break;
    }
    keepalive_running_ = false;
  }

  SFTPConfig cfg_;
  const ConnectOptions opts_;
  std::shared_ptr<Conn> primary_;
  std::thread keepalive_;

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  // The open connections (each Conn's users are guarded by mu_ too), the
  // dials in progress, whether the server refused the last dial, closed
  // state.
  std::vector<std::shared_ptr<Conn>> all_ GUARDED_BY(mu_);
  size_t dialing_ GUARDED_BY(mu_) = 0;
  bool dial_failing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t keepalives_sent_ GUARDED_BY(mu_) = 0;
  bool keepalive_running_ GUARDED_BY(mu_) = false;
};

namespace {

// The attribute flag of SFTP version 3 that says the permissions field is set.
constexpr uint32_t kAttrPermissions = 0x04;

// A borrowed connection, returned to the pool when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<SFTPDest::Pool> pool, std::shared_ptr<Conn> c) : pool_(std::move(pool)), c_(std::move(c)) {}
  ~Lease() {
    if (c_) pool_->Release(c_);
  }
  Lease(Lease&&) = default;
  SFTPClient* sftp() const { return c_->Sftp.get(); }

 private:
  std::shared_ptr<SFTPDest::Pool> pool_;
  std::shared_ptr<Conn> c_;
};

Result<Lease> Borrow(const std::shared_ptr<SFTPDest::Pool>& pool) {
  auto c = pool->Acquire();
  if (!c.ok()) return c.error();
  return Lease(pool, std::move(c).value());
}

// For the length of one operation: when its context is cancelled, the
// destination's connections give up a silent server within a second, so
// the operation's waits end promptly.
class CancelWatch {
 public:
  CancelWatch(const ContextPtr& ctx, const std::shared_ptr<SFTPDest::Pool>& pool) : ctx_(ctx) {
    if (!ctx_ || ctx_ == Context::Background()) return;
    std::weak_ptr<SFTPDest::Pool> weak = pool;
    id_ = ctx_->AddCallback([weak] {
      if (auto p = weak.lock()) p->HurryAll();
    });
  }
  ~CancelWatch() {
    if (id_ != 0) ctx_->RemoveCallback(id_);
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_ = 0;
};

// A stored file being read; holds its connection until closed.
class RemoteReadStream : public backup::ReadStream {
 public:
  RemoteReadStream(Lease lease, std::unique_ptr<SFTPFile> f) : lease_(std::move(lease)), f_(std::move(f)) {}
  ~RemoteReadStream() override { (void)Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!f_) return Error::New("read: stream closed");
    if (n == 0) return static_cast<size_t>(0);
    return f_->Read(buf, n);
  }
  Error Close() override {
    if (!f_) return Error();
    Error err = f_->Close();
    f_.reset();
    lease_.reset();
    return err;
  }

 private:
  std::optional<Lease> lease_;
  std::unique_ptr<SFTPFile> f_;
};

std::string ParentOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// Where a file is written before it is renamed into place (a name that
// still fits when the file's own name is near the length limit). Announced
// files are opened ahead under this name, so every write must use it.
std::string TempPathOf(const std::string& path) { return backup::TempPathFor(path); }

// The modification time a write sets on the server; none for a zero time.
std::optional<int64_t> RemoteModTime(const Time& mod_time) {
  if (mod_time.IsZero()) return std::nullopt;
  return mod_time.Unix();
}

}  // namespace

// --- path rules ---

std::string RemotePath(const std::string& root, const std::string& rel_path) {
  std::string cleaned = CleanPath("/" + rel_path);
  std::string rel = cleaned == "/" ? "" : cleaned.substr(1);
  if (rel.empty() || rel == ".") return root;
  return CleanPath(root + "/" + rel);
}

std::string NormalRoot(const std::string& root) {
  std::string r = root;
  for (auto& ch : r) {
    if (ch == '\\') ch = '/';
  }
  if (r.empty()) return ".";
  return CleanPath(r);
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

namespace {
Error NulPathError() { return Error::New("refusing a path that contains a NUL character"); }
}  // namespace

bool SafeEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Error RemoveTree(SFTPClient* c, const std::string& dir) {
  auto entries = c->ReadDir(dir);
  if (!entries.ok()) return IsNotExist(entries.error()) ? Error() : entries.error();
  for (const auto& e : *entries) {
    if (!SafeEntryName(e.Name)) continue;
    std::string p = dir + "/" + e.Name;
    Error err = e.Attrs.IsDir() ? RemoveTree(c, p) : c->Remove(p);
    if (err) return err;
  }
  return c->Rmdir(dir);
}

// --- Connect ---

Result<std::unique_ptr<SFTPDest>> Connect(const SFTPConfig& cfg, const ConnectOptions& opts, filter::Matcher filter) {
  SFTPConfig c = cfg;
  if (c.Port <= 0) c.Port = 22;
  if (c.Host.empty() || c.User.empty()) {
    Wipe(c.Password);
    Wipe(c.Passphrase);
    return Error::New("SFTP host and user are required");
  }
  if (HasNul(c.Root) || HasNul(c.KeyPath)) {
    Wipe(c.Password);
    Wipe(c.Passphrase);
    return NulPathError();
  }
  std::string root = NormalRoot(c.Root);
  c.Root = root;

  auto pool = std::make_shared<SFTPDest::Pool>(c, opts);
  Wipe(c.Password);
  Wipe(c.Passphrase);
  if (Error err = pool->Open()) {
    (void)pool->Shutdown();
    return err;
  }
  std::unique_ptr<SFTPDest> dest(new SFTPDest(pool, root, std::move(filter)));
  if (opts.MakeRoot && root != "." && root != "/") (void)pool->primary()->Sftp->MkdirAll(root);
  return dest;
}

Error TestConnection(const SFTPConfig& cfg, const ConnectOptions& opts) {
  auto d = Connect(cfg, opts);
  if (!d.ok()) return d.error();
  Error result;
  // The root as a run and a fork use it.
  const std::string& root = (*d)->Root();
  auto listed = (*d)->Client()->ReadDir(root);
  if (!listed.ok() && !IsNotExist(listed.error())) {
    if ((*d)->Client()->MkdirAll(root)) result = Error::Wrap("cannot access remote path", listed.error());
  }
  (void)(*d)->Close();
  return result;
}

// --- SFTPDest ---

SFTPDest::~SFTPDest() { (void)Close(); }

Error SFTPDest::Close() {
  if (closed_) return Error();
  closed_ = true;
  WatchCancel(nullptr);
  return pool_->Shutdown();
}

void SFTPDest::WatchCancel(const ContextPtr& ctx) {
  MutexLock lock(&watch_mu_);
  if (watched_ && watch_id_ != 0) watched_->RemoveCallback(watch_id_);
  watched_ = ctx;
  watch_id_ = 0;
  if (!ctx || ctx == Context::Background()) return;
  std::weak_ptr<Pool> weak = pool_;
  watch_id_ = ctx->AddCallback([weak] {
    if (auto p = weak.lock()) p->HurryAll();
  });
}

Time SFTPDest::StoredTime(const Time& t) const {
  if (t.IsZero()) return t;
  return Time::FromUnix(StoredSeconds(t.Unix()));
}

SFTPClient* SFTPDest::Client() { return pool_->primary()->Sftp.get(); }
SSHConn* SFTPDest::SSH() { return pool_->primary()->Ssh.get(); }
uint64_t SFTPDest::KeepAlivesSent() const { return pool_->keepalives_sent(); }
bool SFTPDest::KeepAliveRunning() const { return pool_->keepalive_running(); }

std::string SFTPDest::RemotePath(const std::string& rel_path) const { return remote::RemotePath(root_, rel_path); }

Result<std::string> SFTPDest::ServerPath(const std::string& rel_path) const {
  if (HasNul(rel_path)) return NulPathError();
  return RemotePath(rel_path);
}

std::vector<std::string> SFTPDest::FoldersOnTheWay(const std::string& rel_path, bool include_last) {
  const std::string rel = CleanPath("/" + rel_path);  // "/a/b/c"
  std::vector<std::string> out;
  for (size_t pos = rel.find('/', 1); pos != std::string::npos; pos = rel.find('/', pos + 1)) {
    out.push_back(rel.substr(1, pos - 1));
  }
  if (include_last && rel.size() > 1) out.push_back(rel.substr(1));
  return out;
}

Error SFTPDest::ClearWay(SFTPClient* c, const std::string& rel_path, bool include_last) {
  MutexLock lock(&listed_mu_);
  // The common case, a listed tree without links, costs nothing.
  if (listed_dirs_ && listed_links_.empty()) return Error();
  for (const std::string& dir : FoldersOnTheWay(rel_path, include_last)) {
    if (listed_dirs_) {
      if (listed_links_.count(dir) == 0) continue;  // a listed folder, or missing (made real when needed)
    } else {
      if (checked_dirs_.count(dir) != 0) continue;
      auto st = c->Lstat(RemotePath(dir));
      if (!st.ok()) {
        if (IsNotExist(st.error())) return Error();  // made as real folders on the way
        return st.error();
      }
      if (st->IsDir()) {
        checked_dirs_.insert(dir);
        continue;
      }
      if (!st->IsSymlink()) return Error();  // a file in the way: the write fails on it
    }
    // A link where the mirror needs a folder: the link goes (its target
    // stays as it is) and a real folder takes its place.
    const std::string path = RemotePath(dir);
    if (Error err = c->Remove(path); err && !IsNotExist(err)) return err;
    if (Error err = c->Mkdir(path)) return err;
    listed_links_.erase(dir);
    if (listed_dirs_) {
      listed_dirs_->insert(dir);
    } else {
      checked_dirs_.insert(dir);
    }
  }
  return Error();
}

Result<bool> SFTPDest::BeyondLink(SFTPClient* c, const std::string& rel_path) {
  MutexLock lock(&listed_mu_);
  if (listed_dirs_ && listed_links_.empty()) return false;
  for (const std::string& dir : FoldersOnTheWay(rel_path, false)) {
    if (listed_dirs_) {
      if (listed_links_.count(dir) != 0) return true;
      continue;
    }
    auto st = c->Lstat(RemotePath(dir));
    if (!st.ok()) return IsNotExist(st.error()) ? Result<bool>(false) : Result<bool>(st.error());
    if (st->IsSymlink()) return true;
    if (!st->IsDir()) return false;
  }
  return false;
}

Result<uint64_t> SFTPDest::FreeBytes() { return kSFTPFreeBytes; }

Error SFTPDest::EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) {
  if (Error err = ctx->Err()) return err;
  auto path = ServerPath(rel_dir);
  if (!path.ok()) return path.error();
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  if (Error err = ClearWay(lease->sftp(), rel_dir, true)) return err;
  return lease->sftp()->MkdirAll(*path);
}

Error SFTPDest::SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) {
  if (Error err = ctx->Err()) return err;
  auto path = ServerPath(rel_path);
  if (!path.ok()) return path.error();
  if (mode == backup::kNoMode) return Error();
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  auto beyond = BeyondLink(c, rel_path);
  if (!beyond.ok()) return beyond.error();
  if (*beyond) return Error::New("setstat " + *path + ": a folder on the way is a symbolic link");
  // The server's setstat follows a link: the entry is looked at first.
  auto st = c->Lstat(*path);
  if (!st.ok()) return st.error();
  if (st->IsSymlink()) return Error::New("setstat " + *path + ": is a symbolic link");
  if (shared_files_ && !st->IsDir()) {
    if ((st->Permissions & 0777) == (mode & 0777)) return Error();
    return ReplaceWithMode(c, *path, *st, mode & 0777);
  }
  return c->SetMode(*path, st->IsDir() ? (mode & 0777) | 0700 : mode & 0777);
}

Error SFTPDest::ReplaceWithMode(SFTPClient* c, const std::string& path, const SFTPAttrs& st, uint32_t mode) {
  auto in = c->OpenRead(path);
  if (!in.ok()) return in.error();
  const std::string tmp = TempPathOf(path);
  auto out = c->Create(tmp);
  if (!out.ok()) {
    (void)(*in)->Close();
    return out.error();
  }
  SFTPFile* reader = in->get();
  Error err = (*out)->WriteAllAndClose([reader](char* buf, size_t cap) { return reader->Read(buf, cap); },
                                       static_cast<int64_t>(st.Mtime), mode);
  (void)(*in)->Close();
  if (!err) {
    // posix-rename replaces the shared name atomically; a plain rename
    // needs it out of the way (the other names keep the inode).
    if (!c->HasPosixRename()) (void)c->Remove(path);
    err = c->Rename(tmp, path);
  }
  if (err && !c->Broken()) (void)c->Remove(tmp);
  return err;
}

Result<backup::ReadStreamPtr> SFTPDest::OpenRead(const ContextPtr& ctx, const std::string& rel_path) {
  if (Error err = ctx->Err()) return err;
  auto path = ServerPath(rel_path);
  if (!path.ok()) return path.error();
  return OpenServerFile(ctx, *path);
}

Result<backup::ReadStreamPtr> SFTPDest::OpenServerFile(const ContextPtr& ctx, const std::string& path) {
  if (Error err = ctx->Err()) return err;
  if (HasNul(path)) return NulPathError();
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto f = lease->sftp()->OpenRead(path);
  if (!f.ok()) return f.error();
  return backup::ReadStreamPtr(new RemoteReadStream(std::move(lease).value(), std::move(f).value()));
}

std::vector<SFTPClient::FetchedFile> SFTPDest::FetchServerFiles(const ContextPtr& ctx,
                                                                const std::vector<SFTPClient::FetchRequest>& files) {
  auto fail_all = [&](const Error& err) {
    std::vector<SFTPClient::FetchedFile> out(files.size());
    for (auto& f : out) f.Err = err;
    return out;
  };
  if (Error err = ctx->Err()) return fail_all(err);
  for (const auto& f : files) {
    if (HasNul(f.Path)) return fail_all(NulPathError());
  }
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return fail_all(lease.error());
  auto out = lease->sftp()->FetchFiles(files);
  if (Error err = ctx->Err()) {
    for (auto& f : out) {
      if (!f.Whole) f.Err = err;
    }
  }
  return out;
}

Error SFTPDest::Remove(const ContextPtr& ctx, const std::string& rel_path) {
  if (Error err = ctx->Err()) return err;
  auto sp = ServerPath(rel_path);
  if (!sp.ok()) return sp.error();
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  // What lies beyond a link is outside the backup: nothing is deleted there.
  auto beyond = BeyondLink(c, rel_path);
  if (!beyond.ok()) return beyond.error();
  if (*beyond) return Error();
  const std::string& path = *sp;
  auto st = c->Lstat(path);
  if (!st.ok()) return IsNotExist(st.error()) ? Error() : st.error();
  if (st->IsDir()) return RemoveTree(c, path);
  return c->Remove(path);
}

Error SFTPDest::WriteLink(const ContextPtr& ctx, const std::string& rel_path, const std::string& target,
                          const Time& mod_time) {
  if (Error err = ctx->Err()) return err;
  auto sp = ServerPath(rel_path);
  if (!sp.ok()) return sp.error();
  if (HasNul(target)) return NulPathError();
  const std::string& path = *sp;
  const std::string tmp = TempPathOf(path);
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  if (Error err = ClearWay(c, rel_path, false)) return err;
  Error err = c->Symlink(target, tmp);
  if (err) {
    // A left-over under the temporary name, or a missing parent folder.
    if (Error rm = c->Remove(tmp); rm && !IsNotExist(rm)) {
      if (auto st = c->Lstat(tmp); st.ok() && st->IsDir()) (void)RemoveTree(c, tmp);
    }
    // The second attempt says what went wrong.
    const size_t slash = rel_path.rfind('/');
    if (slash != std::string::npos) (void)c->MkdirAll(RemotePath(rel_path.substr(0, slash)));
    err = c->Symlink(target, tmp);
    if (err) return err;
  }
  if (auto mtime = RemoteModTime(mod_time); mtime && c->HasLinkTimes()) {
    (void)c->SetLinkTimes(tmp, *mtime, *mtime);  // a failure is ignored
  }
  if (!c->HasPosixRename()) {
    // A plain rename does not replace: what is there goes first.
    if (Error rm = c->Remove(path); rm && !IsNotExist(rm)) {
      (void)c->Remove(tmp);  // the error that matters is the one above
      return rm;
    }
  }
  if (Error rn = c->Rename(tmp, path)) {
    (void)c->Remove(tmp);
    return rn;
  }
  return Error();
}

bool SFTPDest::KeepsManifest() const { return root_ != "." && root_ != "/"; }

Result<bool> SFTPDest::HasManifest(const ContextPtr& ctx) {
  if (!KeepsManifest()) return false;
  if (Error err = ctx->Err()) return err;
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  const std::string path = backup::ManifestPathFor(root_);
  // What a write cut short left (a failure here is the next write's to meet).
  (void)lease->sftp()->Remove(TempPathOf(path));
  auto st = lease->sftp()->Lstat(path);
  if (st.ok()) return true;
  if (IsNotExist(st.error())) return false;
  return st.error();
}

Result<std::string> SFTPDest::ReadManifest(const ContextPtr& ctx) {
  if (!KeepsManifest()) return Error::New("a destination at the top folder keeps no manifest");
  {
    CancelWatch watch(ctx, pool_);
    auto lease = Borrow(pool_);
    if (!lease.ok()) return lease.error();
    (void)lease->sftp()->Remove(TempPathOf(backup::ManifestPathFor(root_)));  // a write cut short
  }
  auto opened = OpenServerFile(ctx, backup::ManifestPathFor(root_));
  if (!opened.ok()) return opened.error();
  backup::ReadStreamPtr f = std::move(opened).value();
  std::string text;
  char buf[kReadStep];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n.ok()) {
      (void)f->Close();
      return n.error();
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)f->Close();  // only read
  return text;
}

Error SFTPDest::WriteManifest(const ContextPtr& ctx, const std::string& text) {
  if (!KeepsManifest()) return Error::New("a destination at the top folder keeps no manifest");
  if (Error err = ctx->Err()) return err;
  const std::string path = backup::ManifestPathFor(root_);
  const std::string tmp = TempPathOf(path);
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  bool opened = false;
  Error err = c->PutFile(tmp, path, text, std::nullopt, kDefaultFileMode, opened);
  if (err && opened) (void)c->Remove(tmp);
  return err;
}

Error SFTPDest::SetFolderTime(const ContextPtr& ctx, const std::string& rel_dir, const Time& mod_time) {
  if (Error err = ctx->Err()) return err;
  auto sp = ServerPath(rel_dir);
  if (!sp.ok()) return sp.error();
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  auto beyond = BeyondLink(c, rel_dir);
  if (!beyond.ok()) return beyond.error();
  if (*beyond) return Error::New("setstat " + *sp + ": a folder on the way is a symbolic link");
  // The server's setstat follows a link: the entry is looked at first.
  auto st = c->Lstat(*sp);
  if (!st.ok()) return st.error();
  if (!st->IsDir()) return Error::New("setstat " + *sp + ": not a folder");
  const int64_t t = StoredSeconds(mod_time.Unix());
  return c->SetTimes(*sp, t, t);
}

Error SFTPDest::WriteFile(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                          const Time& mod_time) {
  return WriteFileWithMode(ctx, rel_path, src, size, mod_time, backup::kNoMode);
}

Error SFTPDest::WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t,
                                  const Time& mod_time, uint32_t given_mode) {
  const uint32_t mode = given_mode == backup::kNoMode ? kDefaultFileMode : given_mode & 0777;
  if (Error err = ctx->Err()) return err;
  auto sp = ServerPath(rel_path);
  if (!sp.ok()) return sp.error();
  const std::string& path = *sp;
  std::string tmp = TempPathOf(path);
  CancelWatch watch(ctx, pool_);
  // The times go through the handle right behind the data, so the rename
  // carries them along; a failure to set them is ignored.
  const std::optional<int64_t> mtime = RemoteModTime(mod_time);
  // Up to kWholeFileLimit the file is read first and stored in one go;
  // reading stops one byte past the limit, and a longer file streams on
  // from there.
  // The buffer is the thread's own and kept, so that the many small files
  // of a run cost no allocation.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer.reset(new char[kWholeFileLimit + kReadStep]);
  size_t got = 0;
  bool whole = false;
  for (;;) {
    auto n = src.Read(buffer.get() + got, kReadStep);
    if (!n.ok()) return n.error();  // nothing was created yet
    got += *n;
    if (*n == 0) {
      whole = true;
      break;
    }
    if (got > kWholeFileLimit) break;
  }
  const std::string_view head(buffer.get(), got);
  Error result;
  {
    auto lease = Borrow(pool_);
    if (!lease.ok()) return lease.error();
    SFTPClient* c = lease->sftp();
    bool opened = false;
    if (Error err = ClearWay(c, rel_path, false)) return err;
    // A temporary file opened ahead on another connection, or for a file
    // that has since grown, is let go: this write makes its own.
    if (const std::shared_ptr<Conn> lane = LaneFor(rel_path); !whole || c != lane->Sftp.get()) {
      lane->Sftp->ForgoAhead(tmp);
    }
    if (whole) {
      result = c->PutFile(tmp, path, head, mtime, mode, opened);
      // The parent usually exists already: it is created only when the
      // server says it is missing, which saves requests on every file.
      if (result && !opened && IsNotExist(result)) {
        if (Error err = c->MkdirAll(ParentOf(path))) return err;
        result = c->PutFile(tmp, path, head, mtime, mode, opened);
      }
      if (!result) return Error();
    } else {
      auto f = c->Create(tmp);
      if (!f.ok() && IsNotExist(f.error())) {
        if (Error err = c->MkdirAll(ParentOf(path))) return err;
        f = c->Create(tmp);
      }
      if (!f.ok()) return f.error();
      opened = true;
      size_t given = 0;
      auto next = [&](char* buf, size_t cap) -> Result<size_t> {
        if (given < head.size()) {
          size_t k = std::min(cap, head.size() - given);
          std::memcpy(buf, head.data() + given, k);
          given += k;
          return k;
        }
        return src.Read(buf, cap);
      };
      result = (*f)->WriteAllAndClose(next, mtime, mode);
      if (!result) {
        // posix-rename replaces the old file atomically; a plain rename
        // needs the old file out of the way first.
        if (!c->HasPosixRename()) (void)c->Remove(path);
        result = c->Rename(tmp, path);
        if (!result) return Error();
      }
    }
    if (!c->Broken()) {
      if (opened) (void)c->Remove(tmp);
      return result;
    }
  }
  // The connection broke: clear the temporary file through a fresh one
  // (not once cancelled: the next run clears it).
  if (ctx->Done()) return result;
  if (auto lease = Borrow(pool_); lease.ok()) (void)lease->sftp()->Remove(tmp);
  return result;
}

bool SFTPDest::QueueWrite(const std::string& rel_path, std::string data, const Time& mod_time, WriteDone done) {
  return QueueWriteWithMode(rel_path, std::move(data), mod_time, backup::kNoMode, std::move(done));
}

bool SFTPDest::QueueWriteWithMode(const std::string& rel_path, std::string data, const Time& mod_time,
                                  uint32_t given_mode, WriteDone done) {
  const uint32_t mode = given_mode == backup::kNoMode ? kDefaultFileMode : given_mode & 0777;
  if (closed_ || data.size() > kWholeFileLimit || HasNul(rel_path)) return false;
  const std::shared_ptr<Conn> lane = LaneFor(rel_path);
  SFTPClient* c = lane->Sftp.get();
  if (c->Broken()) return false;
  // A link on the way is dealt with by WriteFile, which the caller uses
  // when the write is not taken.
  if (ClearWay(c, rel_path, false)) return false;
  std::string path = RemotePath(rel_path);
  return c->QueuePut(TempPathOf(path), path, std::move(data), RemoteModTime(mod_time), mode, std::move(done));
}

std::shared_ptr<Conn> SFTPDest::LaneFor(const std::string& rel_path) {
  MutexLock lock(&lanes_mu_);
  if (lanes_.size() <= 1) return pool_->primary();
  return lanes_[std::hash<std::string>{}(rel_path) % lanes_.size()];
}

void SFTPDest::ExpectWrites(size_t count, const PlannedWriteAt& file_at) {
  if (closed_) return;
  SFTPClient* c = Client();
  if (count == 0 || !file_at) {
    std::vector<std::shared_ptr<Conn>> lanes;
    {
      MutexLock lock(&lanes_mu_);
      lanes.swap(lanes_);
    }
    if (lanes.empty()) lanes.push_back(pool_->primary());
    // Every connection clears its own files opened ahead; their clean-ups
    // run at the same time.
    std::vector<std::thread> clearing;
    for (size_t i = 1; i < lanes.size(); i++)
      clearing.emplace_back([&lanes, i] { lanes[i]->Sftp->ExpectPuts(0, nullptr); });
    lanes[0]->Sftp->ExpectPuts(0, nullptr);
    for (auto& t : clearing) t.join();
    return;
  }
  // Folders first: files opened ahead into a folder that does not exist
  // yet would all fail. Only what the listing did not show is made, parents
  // before children (the set's order).
  // Links where the mirror needs folders are replaced first, so that
  // nothing is made or opened through them.
  bool links = false;
  {
    MutexLock lock(&listed_mu_);
    links = !listed_links_.empty();
  }
  std::set<std::string> through;  // files whose way could not be cleared
  for (size_t i = 0; links && i < count; i++) {
    const std::string rel = file_at(i).RelPath;
    if (ClearWay(c, rel, false)) through.insert(rel);
  }
  std::set<std::string> missing;
  {
    MutexLock lock(&listed_mu_);
    if (listed_dirs_) {
      for (size_t i = 0; i < count; i++) {
        const std::string rel_path = file_at(i).RelPath;
        if (HasNul(rel_path) || through.count(rel_path) != 0) continue;
        std::string rel = CleanPath("/" + rel_path);
        for (auto pos = rel.rfind('/'); pos != std::string::npos && pos > 0; pos = rel.rfind('/')) {
          rel.resize(pos);
          if (listed_dirs_->count(rel.substr(1)) != 0 || !missing.insert(rel.substr(1)).second) break;
        }
      }
    }
  }
  std::vector<std::string> dirs;
  dirs.reserve(missing.size());
  for (const auto& rel : missing) dirs.push_back(RemotePath(rel));
  c->MakeDirs(dirs);  // done before any connection opens files in them
  // Many small files are spread over several connections, each served by
  // its own server process, so that the server's work on them runs in
  // parallel. Each file has one connection (by its path): the one that
  // opens it ahead and that QueueWrite hands it to.
  size_t small = 0;
  for (size_t i = 0; i < count && small < kSpreadMinFiles; i++) {
    const int64_t size = file_at(i).Size;
    if (size >= 0 && static_cast<uint64_t>(size) <= kWholeFileLimit) small++;
  }
  std::vector<std::shared_ptr<Conn>> lanes{pool_->primary()};
  if (small >= kSpreadMinFiles) lanes = pool_->Spread(kMaxLanes);
  {
    MutexLock lock(&lanes_mu_);
    lanes_ = lanes;
  }
  auto shared = std::make_shared<std::set<std::string>>(std::move(through));
  for (size_t k = 0; k < lanes.size(); k++) {
    lanes[k]->Sftp->ExpectPuts(count, [this, file_at, shared, k, n = lanes.size()](size_t i) -> std::string {
      PlannedWrite f = file_at(i);
      if (f.Size < 0 || static_cast<uint64_t>(f.Size) > kWholeFileLimit) return "";  // streamed
      if (HasNul(f.RelPath) || shared->count(f.RelPath) != 0) return "";
      if (n > 1 && std::hash<std::string>{}(f.RelPath) % n != k) return "";  // another connection's
      return TempPathOf(RemotePath(f.RelPath));
    });
  }
}

Result<backup::Listing> SFTPDest::List(const ContextPtr& ctx) {
  if (Error err = ctx->Err()) return err;
  CancelWatch watch(ctx, pool_);
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  SFTPClient* c = lease->sftp();
  backup::ListingBuilder b;
  std::set<std::string> dirs{""};
  std::set<std::string> links;
  struct Dir {
    std::string Server;
    std::string Rel;
  };
  // Level by level, many folders at a time: their requests share the
  // connection's round trips. The listing sorts itself, so the visiting
  // order does not show.
  constexpr size_t kBatch = 64;
  std::vector<Dir> level{{root_, ""}};
  // Links found, their targets read in batches once the walk is done.
  struct Link {
    std::string Rel;
    Time ModTime;
  };
  std::vector<Link> found_links;
  while (!level.empty()) {
    std::vector<Dir> next;
    for (size_t start = 0; start < level.size(); start += kBatch) {
      if (Error err = ctx->Err()) return err;
      size_t end = std::min(level.size(), start + kBatch);
      std::vector<std::string> paths;
      for (size_t i = start; i < end; i++) paths.push_back(level[i].Server);
      auto results = c->ReadDirs(paths);
      for (size_t i = start; i < end; i++) {
        auto& entries = results[i - start];
        if (!entries.ok()) return entries.error();
        const Dir& d = level[i];
        for (const auto& e : *entries) {
          if (!SafeEntryName(e.Name)) continue;
          std::string rel = d.Rel.empty() ? e.Name : d.Rel + "/" + e.Name;
          if (filter_.Match(rel)) continue;
          Time mt = Time::FromUnix(e.Attrs.Mtime);
          // The stored permission bits, so that a plan sees a change of
          // bits alone; unknown when the server sent none.
          const uint32_t mode =
              e.Attrs.Flags & kAttrPermissions ? e.Attrs.Permissions & backup::kModeMask : backup::kNoMode;
          if (e.Attrs.IsDir()) {
            b.Add(rel, 0, mt, true, mode);
            dirs.insert(rel);
            next.push_back(Dir{d.Server + "/" + e.Name, rel});
          } else {
            // A link is listed as a link (never entered), so that a
            // source link with the same target keeps it and anything else
            // replaces it. One named like a temporary file is listed as a
            // file, so that it is removed.
            if (e.Attrs.IsSymlink()) {
              links.insert(rel);
              if (rel.size() < backup::kTempSuffix.size() ||
                  rel.compare(rel.size() - backup::kTempSuffix.size(), std::string::npos, backup::kTempSuffix) != 0) {
                found_links.push_back(Link{rel, mt});
                continue;
              }
            }
            b.Add(rel, static_cast<int64_t>(e.Attrs.Size), mt, false, mode);
          }
        }
      }
    }
    level = std::move(next);
  }
  for (size_t start = 0; start < found_links.size(); start += kBatch) {
    if (Error err = ctx->Err()) return err;
    const size_t end = std::min(found_links.size(), start + kBatch);
    std::vector<std::string> paths;
    for (size_t i = start; i < end; i++) paths.push_back(RemotePath(found_links[i].Rel));
    auto targets = c->ReadLinks(paths);
    for (size_t i = start; i < end; i++) {
      auto& t = targets[i - start];
      if (t.ok()) {
        b.AddLink(found_links[i].Rel, *t, found_links[i].ModTime);
      } else if (!IsNotExist(t.error())) {
        return t.error();
      }
    }
  }
  {
    MutexLock lock(&listed_mu_);
    listed_dirs_ = std::move(dirs);
    listed_links_ = std::move(links);
  }
  return b.Build();
}

}  // namespace qs::remote
