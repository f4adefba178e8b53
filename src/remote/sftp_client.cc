#include "remote/sftp_client.h"

#include <libssh/libssh.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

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

std::string Parent(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace

Result<std::unique_ptr<SFTPClient>> SFTPClient::Start(SSHConn* conn, std::chrono::milliseconds reply_timeout) {
  if (conn == nullptr || !conn->Connected()) return Error::New("ssh connection closed");
  conn->io_mutex().Lock();
  ssh_session s = conn->session();
  ssh_channel ch = ssh_channel_new(s);
  if (ch == nullptr) {
    Error e = Error::New("new channel: " + std::string(ssh_get_error(s)));
    conn->io_mutex().Unlock();
    return e;
  }
  if (ssh_channel_open_session(ch) != SSH_OK) {
    Error e = Error::New("open channel: " + std::string(ssh_get_error(s)));
    ssh_channel_free(ch);
    conn->io_mutex().Unlock();
    return e;
  }
  if (ssh_channel_request_subsystem(ch, "sftp") != SSH_OK) {
    Error e = Error::New("subsystem request failed: " + std::string(ssh_get_error(s)));
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    conn->io_mutex().Unlock();
    return e;
  }
  std::unique_ptr<SFTPClient> c(new SFTPClient(conn, ch, ssh_get_fd(s), reply_timeout));
  const std::string init = InitRequest();
  bool sent = ssh_channel_write(ch, init.data(), static_cast<uint32_t>(init.size())) == static_cast<int>(init.size());
  std::string why = sent ? "" : ssh_get_error(s);
  conn->io_mutex().Unlock();
  if (!sent) return Error::New("init: " + why);
  // The version reply carries the version where other replies carry an id;
  // it is the first thing the server sends. The I/O thread does not run
  // yet, so this thread reads the connection itself.
  auto version = c->mux_.FirstReply();
  if (!version.ok()) return version.error();
  if (version->Type != FXP_VERSION) return Error::New("server did not answer the sftp version request");
  c->posix_rename_ = OffersPosixRename(version->Body);
  c->lsetstat_ = OffersExtension(version->Body, "lsetstat@openssh.com");
  c->hardlink_ = OffersExtension(version->Body, "hardlink@openssh.com");
  c->put_.SetPosixRename(c->posix_rename_);
  if (Error err = c->mux_.PrepareWake()) return err;
  c->io_ = std::thread([raw = c.get()] { raw->IoLoop(); });
  return c;
}

SFTPClient::~SFTPClient() { (void)Close(); }

Error SFTPClient::Close() {
  if (!mux_.Stop()) return Error();
  if (io_.joinable()) io_.join();
  return mux_.CloseChannel();
}

void SFTPClient::Abort(const std::string& reason) { mux_.Abort(reason); }
void SFTPClient::Hurry() { mux_.Hurry(); }
void SFTPClient::AddUser() { mux_.AddUser(); }
void SFTPClient::RemoveUser() { mux_.RemoveUser(); }

void SFTPClient::IoLoop() {
  pthread_setname_np(pthread_self(), "sftp-io");  // tells the thread apart in ps and top
  IoRun();
  // The loop ended (Close, or the connection is gone): every file transfer
  // still under way, or handed in, fails, and whoever waits for the window
  // of files opened ahead is let go.
  put_.FailAll(mux_.LostError());
  ahead_.Close();
}

void SFTPClient::IoRun() {
  for (;;) {
    if (!TakeWork()) return;
    bool wrote = false;
    if (!Write(wrote)) return;
    bool got = false;
    std::vector<Packet> replies;
    if (!Read(wrote, got, replies)) return;
    if (!Dispatch(replies)) return;
    if (!got && !wrote) Sleep();
  }
}

bool SFTPClient::TakeWork() {
  bool busy = false;
  if (!mux_.TakeQueued(busy)) return false;
  busy = busy || put_.Busy();
  ahead_.TakeNew(put_);
  put_.TakeNew();
  put_.ReleaseRound(mux_.HasOut());
  // A server that leaves requests unanswered too long is given up.
  return !mux_.GiveUpIfSilent(busy);
}

bool SFTPClient::Write(bool& wrote) {
  if (Error err = mux_.WriteOut(wrote)) {
    (void)mux_.Lost(err.message());
    return false;
  }
  return true;
}

bool SFTPClient::Read(bool wrote, bool& got, std::vector<Packet>& replies) { return !mux_.ReadIn(wrote, got, replies); }

bool SFTPClient::Dispatch(std::vector<Packet>& replies) {
  // Steps of file transfers are taken care of here; their next requests
  // go out with the next round. The rest go to their waiters.
  std::vector<Packet> others;
  for (auto& p : replies) {
    bool mine = false;
    if (!put_.TakeReply(p, mine)) return false;
    if (!mine) others.push_back(std::move(p));
  }
  ahead_.Settle();
  mux_.Deliver(others);
  return true;
}

void SFTPClient::Sleep() {
  // The sleep is announced before the transfers and the window are looked
  // at, so that work handed in after the look wakes it.
  std::optional<std::chrono::nanoseconds> span = mux_.PrepareSleep(put_.Quiet());
  if (!span) return;
  span = put_.SleepSpan(*span);
  if (!span || ahead_.HasNew()) {
    mux_.CancelSleep();
    return;
  }
  mux_.Poll(*span);
}

void SFTPClient::ExpectPuts(size_t count, TmpAt tmp_at) { ahead_.Expect(count, std::move(tmp_at)); }

void SFTPClient::ForgoAhead(const std::string& tmp) { ahead_.Forgo(tmp); }

bool SFTPClient::QueuePut(const std::string& tmp, const std::string& path, std::string data,
                          std::optional<int64_t> mtime, uint32_t mode, PutDone done) {
  return put_.QueuePut(tmp, path, std::move(data), mtime, mode, std::move(done));
}

Error SFTPClient::PutFile(const std::string& tmp, const std::string& path, std::string_view data,
                          std::optional<int64_t> mtime, uint32_t mode, bool& opened) {
  return put_.PutFile(tmp, path, data, mtime, mode, opened);
}

Error SFTPClient::Simple(uint8_t type, const std::string& body, const std::string& op, const std::string& path) {
  uint32_t id = mux_.NextId();
  if (Error e = mux_.Send(type, id, body)) return e;
  auto p = mux_.Wait(id);
  if (!p.ok()) return p.error();
  if (p->Type != FXP_STATUS) return mux_.Lost("unexpected reply");
  uint32_t code = StatusCode(p->Body);
  if (code != FX_OK) return StatusError(op, path, code);
  return Error();
}

std::vector<Error> SFTPClient::Hardlinks(const std::vector<std::pair<std::string, std::string>>& links) {
  std::vector<Error> out(links.size());
  if (!hardlink_) {
    for (auto& e : out) e = Error::New("hardlink@openssh.com not offered");
    return out;
  }
  // A batch's requests go out before the first reply is read.
  constexpr size_t kBatch = 256;
  std::vector<uint32_t> ids;
  for (size_t start = 0; start < links.size(); start += kBatch) {
    const size_t end = std::min(links.size(), start + kBatch);
    ids.assign(end - start, 0);
    size_t sent = start;
    for (; sent < end; ++sent) {
      ids[sent - start] = mux_.NextId();
      if (Error e = mux_.Send(FXP_EXTENDED, ids[sent - start], HardlinkBody(links[sent].first, links[sent].second))) {
        out[sent] = e;
        break;
      }
    }
    for (size_t i = start; i < sent; ++i) {
      auto p = mux_.Wait(ids[i - start]);
      if (!p.ok()) {
        out[i] = p.error();
      } else if (p->Type != FXP_STATUS) {
        out[i] = mux_.Lost("unexpected reply");
      } else if (uint32_t code = StatusCode(p->Body); code != FX_OK) {
        out[i] = StatusError("link", links[i].second, code);
      }
    }
    if (sent < end) {
      for (size_t i = sent; i < links.size(); ++i) {
        if (!out[i]) out[i] = mux_.Broken() ? mux_.LostError() : out[sent];
      }
      return out;
    }
  }
  return out;
}

std::vector<Error> SFTPClient::SetModes(const std::vector<std::pair<std::string, uint32_t>>& modes) {
  std::vector<Error> out(modes.size());
  // A window of requests stays in flight: each reply lets the next one go.
  constexpr size_t kWindow = 256;
  std::deque<std::pair<size_t, uint32_t>> flying;  // index, request id
  size_t next = 0;
  while (next < modes.size() || !flying.empty()) {
    while (next < modes.size() && flying.size() < kWindow) {
      const uint32_t id = mux_.NextId();
      if (Error e = mux_.Send(FXP_SETSTAT, id,
                              AttrsBody(modes[next].first, modes[next].second, std::nullopt, std::nullopt))) {
        for (size_t i = next; i < modes.size(); ++i) out[i] = e;
        next = modes.size();
        break;
      }
      flying.emplace_back(next++, id);
    }
    if (flying.empty()) break;
    auto [i, id] = flying.front();
    flying.pop_front();
    auto p = mux_.Wait(id);
    if (!p.ok()) {
      out[i] = p.error();
    } else if (p->Type != FXP_STATUS) {
      out[i] = mux_.Lost("unexpected reply");
    } else if (uint32_t code = StatusCode(p->Body); code != FX_OK) {
      out[i] = StatusError("setstat", modes[i].first, code);
    }
  }
  return out;
}

Result<SFTPAttrs> SFTPClient::StatLike(uint8_t type, const std::string& path, const std::string& op) {
  uint32_t id = mux_.NextId();
  if (Error e = mux_.Send(type, id, PathBody(path))) return e;
  auto p = mux_.Wait(id);
  if (!p.ok()) return p.error();
  if (p->Type == FXP_STATUS) return StatusError(op, path, StatusCode(p->Body));
  if (p->Type != FXP_ATTRS) return mux_.Lost("unexpected reply");
  Reader r(p->Body);
  SFTPAttrs a = r.Attrs();
  if (!r.Ok) return mux_.Lost("bad attributes");
  return a;
}

Result<SFTPAttrs> SFTPClient::Stat(const std::string& path) { return StatLike(FXP_STAT, path, "stat"); }
Result<SFTPAttrs> SFTPClient::Lstat(const std::string& path) { return StatLike(FXP_LSTAT, path, "lstat"); }

Result<std::string> SFTPClient::OpenHandle(uint8_t type, const std::string& body, const std::string& op,
                                           const std::string& path) {
  uint32_t id = mux_.NextId();
  if (Error e = mux_.Send(type, id, body)) return e;
  auto p = mux_.Wait(id);
  if (!p.ok()) return p.error();
  if (p->Type == FXP_STATUS) return StatusError(op, path, StatusCode(p->Body));
  if (p->Type != FXP_HANDLE) return mux_.Lost("unexpected reply");
  std::optional<std::string> h = HandleOf(p->Body);
  if (!h) return mux_.Lost("bad handle");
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
    uint32_t id = mux_.NextId();
    if ((err = mux_.Send(FXP_READDIR, id, rq))) break;
    auto p = mux_.Wait(id);
    if (!p.ok()) {
      err = p.error();
      break;
    }
    if (p->Type == FXP_STATUS) {
      uint32_t code = StatusCode(p->Body);
      if (code != FX_EOF) err = StatusError("readdir", path, code);
      break;
    }
    if (p->Type != FXP_NAME) {
      err = mux_.Lost("unexpected reply");
      break;
    }
    uint32_t n = 0;
    if (!ReadNames(p->Body, out, n)) {
      err = mux_.Lost("bad directory entry");
      break;
    }
  }
  Error cerr = mux_.Broken() ? Error() : CloseHandle(*h, path);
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
      if (mux_.Broken() && !errs[i] && (active[i] || open[i])) errs[i] = mux_.LostError();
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
      ids[i] = mux_.NextId();
      if (mux_.Send(type, ids[i], PathBody(type == FXP_OPENDIR ? paths[i] : handles[i]))) return false;
    }
    return true;
  };
  std::vector<char> all(n, 1);
  if (!send_round(FXP_OPENDIR, all)) {
    std::fill(active.begin(), active.end(), 1);
    return finish();
  }
  for (size_t i = 0; i < n; i++) {
    auto p = mux_.Wait(ids[i]);
    if (!p.ok()) {
      std::fill(active.begin(), active.end(), 1);
      return finish();
    }
    if (p->Type == FXP_STATUS) {
      errs[i] = StatusError("open", paths[i], StatusCode(p->Body));
    } else if (p->Type == FXP_HANDLE) {
      std::optional<std::string> h = HandleOf(p->Body);
      if (!h) {
        (void)mux_.Lost("bad handle");
        return finish();
      }
      handles[i] = std::move(*h);
      open[i] = active[i] = 1;
    } else {
      (void)mux_.Lost("unexpected reply");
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
    std::deque<uint32_t> Ids;
    size_t Window = 1;
    uint32_t Largest = 0;
    bool Ended = false;  // no more reads are sent; the ones in flight are drained
  };
  std::vector<DirReads> dr(n);
  auto top_up = [&](size_t i) -> bool {
    while (!dr[i].Ended && dr[i].Ids.size() < dr[i].Window) {
      const uint32_t id = mux_.NextId();
      if (mux_.Send(FXP_READDIR, id, PathBody(handles[i]))) return false;
      dr[i].Ids.push_back(id);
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
      if (d.Ids.empty()) {
        active[i] = 0;
        continue;
      }
      const uint32_t id = d.Ids.front();
      d.Ids.pop_front();
      auto p = mux_.Wait(id);
      if (!p.ok()) return finish();
      if (d.Ended) continue;  // a read past the end (or after an error): its reply is dropped
      if (p->Type == FXP_STATUS) {
        uint32_t code = StatusCode(p->Body);
        if (code != FX_EOF) errs[i] = StatusError("readdir", paths[i], code);
        d.Ended = true;
        continue;
      }
      if (p->Type != FXP_NAME) {
        (void)mux_.Lost("unexpected reply");
        return finish();
      }
      uint32_t count = 0;
      if (!ReadNames(p->Body, out[i], count)) {
        (void)mux_.Lost("bad directory entry");
        return finish();
      }
      if (count >= d.Largest && count >= kFullDirBatch) {
        d.Largest = count;
        d.Window = std::min(d.Window * 2, kMaxDirReadsInFlight);
      } else {
        d.Window = 1;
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
    auto p = mux_.Wait(ids[i]);
    if (!p.ok()) return finish();
    open[i] = 0;
    uint32_t code = ReplyStatus(*p);
    if (code != FX_OK && !errs[i]) errs[i] = StatusError("close", paths[i], code);
  }
  return finish();
}

Error SFTPClient::Mkdir(const std::string& path) { return Simple(FXP_MKDIR, MkdirBody(path), "mkdir", path); }

Error SFTPClient::MkdirAll(const std::string& path) {
  if (path.empty() || path == "." || path == "/") return Error();
  Error err = Mkdir(path);
  if (!err) return Error();
  if (mux_.Broken()) return err;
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
  if (err && !mux_.Broken()) {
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
    ids.push_back(mux_.NextId());
    AppendRequest(batch, FXP_MKDIR, ids.back(), MkdirBody(path));
  }
  if (mux_.Enqueue(std::move(batch))) return;
  for (uint32_t id : ids) {
    if (!mux_.Wait(id).ok()) return;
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

Result<std::string> SFTPClient::ReadLink(const std::string& path) { return std::move(ReadLinks({path})[0]); }

std::vector<Result<std::string>> SFTPClient::ReadLinks(const std::vector<std::string>& paths) {
  std::vector<Result<std::string>> out;
  std::vector<uint32_t> ids;
  Error sent;
  for (const std::string& path : paths) {
    uint32_t id = mux_.NextId();
    if (!sent) sent = mux_.Send(FXP_READLINK, id, PathBody(path));
    ids.push_back(sent ? 0 : id);
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    if (ids[i] == 0) {
      out.emplace_back(sent);
      continue;
    }
    auto p = mux_.Wait(ids[i]);
    if (!p.ok()) {
      out.emplace_back(p.error());
    } else if (p->Type == FXP_STATUS) {
      out.emplace_back(StatusError("readlink", paths[i], StatusCode(p->Body)));
    } else if (p->Type != FXP_NAME) {
      out.emplace_back(mux_.Lost("unexpected reply"));
    } else if (auto name = FirstName(p->Body)) {
      out.emplace_back(std::move(*name));
    } else {
      out.emplace_back(mux_.Lost("bad name reply"));
    }
  }
  return out;
}

Error SFTPClient::Symlink(const std::string& target, const std::string& link_path) {
  return Simple(FXP_SYMLINK, SymlinkBody(target, link_path), "symlink", link_path);
}

Error SFTPClient::SetLinkTimes(const std::string& path, int64_t atime, int64_t mtime) {
  if (!lsetstat_) return Error::New("lsetstat " + path + ": not offered by the server");
  return Simple(FXP_EXTENDED, LinkTimesBody(path, atime, mtime), "lsetstat", path);
}

Result<std::string> SFTPClient::RealPath(const std::string& path) {
  uint32_t id = mux_.NextId();
  if (Error e = mux_.Send(FXP_REALPATH, id, PathBody(path))) return e;
  auto p = mux_.Wait(id);
  if (!p.ok()) return p.error();
  if (p->Type == FXP_STATUS) return StatusError("realpath", path, StatusCode(p->Body));
  if (p->Type != FXP_NAME) return mux_.Lost("unexpected reply");
  std::optional<std::string> name = FirstName(p->Body);
  if (!name) return mux_.Lost("bad realpath reply");
  return std::move(*name);
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::OpenRead(const std::string& path) {
  auto h = OpenHandle(FXP_OPEN, OpenReadBody(path), "open", path);
  if (!h.ok()) return h.error();
  std::unique_ptr<SFTPFile> f(new SFTPFile(this, std::move(h).value(), path));
  f->reading_ = true;
  return f;
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::Create(const std::string& path) {
  auto h = OpenHandle(FXP_OPEN, CreateBody(path), "open", path);
  if (!h.ok() && !IsNotExist(h.error()) && !mux_.Broken()) {
    // An entry under the name: removed (a link itself, not its target).
    (void)Remove(path);
    h = OpenHandle(FXP_OPEN, CreateBody(path), "open", path);
  }
  if (!h.ok()) return h.error();
  return std::unique_ptr<SFTPFile>(new SFTPFile(this, std::move(h).value(), path));
}

// --- SFTPFile ---

SFTPFile::~SFTPFile() { (void)Close(); }

Error SFTPFile::Close() {
  if (closed_) return Error();
  closed_ = true;
  if (client_->Broken()) return client_->mux_.LostError();
  if (reading_) {
    // Nothing was written through the handle, so its close cannot lose
    // data: the close and the replies of reads still in flight are left to
    // the I/O thread, and the caller goes on at once.
    std::vector<uint32_t> ids;
    for (const ReadReq& rq : reads_) ids.push_back(rq.Id);
    reads_.clear();
    const uint32_t id = client_->mux_.NextId();
    ids.push_back(id);
    client_->mux_.Forget(ids);
    return client_->mux_.Send(FXP_CLOSE, id, PathBody(handle_));
  }
  if (Error e = DrainReads()) return e;
  return client_->CloseHandle(handle_, path_);
}

Error SFTPFile::DrainReads() {
  while (!reads_.empty()) {
    ReadReq rq = reads_.front();
    reads_.pop_front();
    auto p = client_->mux_.Wait(rq.Id);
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
    uint32_t id = client_->mux_.NextId();
    if (Error e = client_->mux_.Send(FXP_READ, id, ReadBody(handle_, next_req_off_, kReadChunk))) return e;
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
    auto p = client_->mux_.Wait(rq.Id);
    if (!p.ok()) return p.error();
    if (p->Type == FXP_STATUS) {
      uint32_t code = StatusCode(p->Body);
      if (code != FX_EOF) return StatusError("read", path_, code);
      eof_ = true;
      if (Error e = DrainReads()) return e;
      continue;
    }
    if (p->Type != FXP_DATA) return client_->mux_.Lost("unexpected reply");
    std::optional<std::string> got = DataOf(p->Body);
    if (!got) return client_->mux_.Lost("bad data reply");
    std::string data = std::move(*got);
    if (data.size() > rq.Len) return client_->mux_.Lost("oversized data reply");
    if (data.size() < rq.Len) {
      // A short read: the requests after it no longer line up, so drop them
      // and go on right after the bytes received.
      if (Error e = DrainReads()) return e;
      next_req_off_ = rq.Offset + data.size();
      if (data.empty()) continue;
    }
    if (data.size() == rq.Len) full_read_ = true;
    read_pos_ = rq.Offset + data.size();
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
    auto p = client_->mux_.Wait(id);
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
  auto append_tail = [&](std::string& out) {
    times_id = client_->mux_.NextId();
    AppendRequest(out, FXP_FSETSTAT, times_id, AttrsBody(handle_, mode, mtime, mtime));
    close_id = client_->mux_.NextId();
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
    uint32_t id = client_->mux_.NextId();
    StoreWriteHeader(pkt.data(), id, handle_, offset, fill);
    pkt.resize(hdr + fill);
    if (done && finish) append_tail(pkt);
    if (Error e = client_->mux_.Enqueue(std::move(pkt))) {
      err = e;
      break;
    }
    inflight.push_back(id);
    offset += fill;
    while (inflight.size() >= kMaxWritesInFlight && !err) reap();
  }
  if (finish && !err && !tail_sent && !client_->Broken()) {
    std::string tail;
    append_tail(tail);
    if (Error e = client_->mux_.Enqueue(std::move(tail))) err = e;
  }
  while (!inflight.empty() && !client_->Broken()) reap();
  if (tail_sent) {
    // The close went out: its reply settles the handle either way.
    closed_ = true;
    Error terr;
    if (times_id != 0) {
      auto p = client_->mux_.Wait(times_id);
      if (!p.ok()) terr = p.error();
    }
    auto p = client_->mux_.Wait(close_id);
    if (!err) err = terr;
    if (!err && !p.ok()) err = p.error();
    if (!err) {
      uint32_t code = ReplyStatus(*p);
      if (code != FX_OK) err = StatusError("close", path_, code);
    }
    return err;
  }
  if (client_->Broken() && !err) err = client_->mux_.LostError();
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
