#include "layout/remote_fork.h"

#include <memory>
#include <mutex>

#include "common/files.h"
#include "common/text.h"
#include "layout/layout.h"
#include "remote/sftp_dest.h"

namespace qs::layout {
namespace {

std::string ParentOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

void Report(const ForkProgress& cb, int64_t done, int64_t total, const std::string& file, const std::string& msg,
            double percent) {
  if (cb) cb(done, total, file, msg, percent);
}

// Copies one file's bytes into a new target (created exclusively, never
// through a link) with the source's permission bits; the target is deleted
// when the copy or its close fails. Times are not carried over.
Error CopyRemoteFile(remote::SFTPClient* c, const std::string& src, const std::string& dst, uint32_t mode) {
  auto in = c->OpenRead(src);
  if (!in.ok()) return in.error();
  if (Error err = c->MkdirAll(ParentOf(dst))) {
    (void)(*in)->Close();
    return err;
  }
  auto out = c->Create(dst);
  if (!out.ok()) {
    (void)(*in)->Close();
    return out.error();
  }
  remote::SFTPFile* reader = in->get();
  Error err =
      (*out)->WriteAllAndClose([reader](char* buf, size_t cap) { return reader->Read(buf, cap); }, std::nullopt, mode);
  if (err && !c->Broken()) (void)c->Remove(dst);
  (void)(*in)->Close();
  return err;
}

// The permission bits a copied folder gets: its source's, with the owner's
// rwx kept so that the copy can be filled and later deleted.
uint32_t FolderMode(const remote::SFTPAttrs& a) { return ((a.Flags != 0 ? a.Permissions : 0755) & 0777) | 0700; }

Error CopyRemoteDirProgress(const ContextPtr& ctx, remote::SFTPClient* c, const std::string& src,
                            const std::string& dst, uint32_t dir_mode, int64_t total, int64_t& done,
                            const ForkProgress& cb) {
  auto entries = c->ReadDir(src);
  if (!entries.ok()) return IsNotExist(entries.error()) ? Error() : entries.error();
  if (Error err = c->MkdirAll(dst)) return err;
  (void)c->SetMode(dst, dir_mode);
  for (const auto& e : *entries) {
    if (Error err = ctx->Err()) return err;
    // A link is not copied: its target lies outside the backup.
    if (!remote::SafeEntryName(e.Name) || e.Attrs.IsSymlink()) continue;
    std::string s = src + "/" + e.Name;
    std::string d = dst + "/" + e.Name;
    if (e.Attrs.IsDir()) {
      if (Error err = CopyRemoteDirProgress(ctx, c, s, d, FolderMode(e.Attrs), total, done, cb)) return err;
      continue;
    }
    const uint32_t mode = e.Attrs.Permissions != 0 ? e.Attrs.Permissions & 0777 : remote::kDefaultFileMode;
    if (Error err = CopyRemoteFile(c, s, d, mode)) return err;
    done++;
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
    Report(cb, done, total, s, "copying", percent);
  }
  return Error();
}

}  // namespace

std::string ShellSingleQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

std::string ServerCopyCommand(const std::string& src, const std::string& dst) {
  std::string s = ShellSingleQuote(src), d = ShellSingleQuote(dst);
  return "cp -a " + s + " " + d + " 2>/dev/null || cp -R " + s + " " + d;
}

bool ServerSideCopy(remote::SSHConn* ssh, const std::string& src, const std::string& dst, const ContextPtr& ctx) {
  if (ssh == nullptr) return false;
  // A relative path starting with "-" would be read by cp as an option;
  // "./" in front names the same folder.
  auto arg = [](const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; };
  std::string output;
  auto status = ssh->Run(ServerCopyCommand(arg(src), arg(dst)), &output, ctx);
  return status.ok() && *status == 0;
}

Result<int64_t> CountRemoteFiles(remote::SFTPClient* c, const std::string& path) {
  auto entries = c->ReadDir(path);
  if (!entries.ok()) {
    if (IsNotExist(entries.error())) return int64_t{0};
    return entries.error();
  }
  int64_t n = 0;
  for (const auto& e : *entries) {
    if (!remote::SafeEntryName(e.Name) || e.Attrs.IsSymlink()) continue;  // links are not copied
    if (e.Attrs.IsDir()) {
      auto sub = CountRemoteFiles(c, path + "/" + e.Name);
      if (!sub.ok()) return sub.error();
      n += *sub;
    } else {
      n++;
    }
  }
  return n;
}

Result<std::string> EnsureRemoteCurrent(remote::SFTPClient* client, const std::string& root,
                                        const std::string& project) {
  if (client == nullptr) return Error::New("sftp client is nil");
  if (TrimAsciiSpace(root).empty()) return Error::New("destination root is required");
  std::string current = CurrentPathRemote(root, project);
  if (Error err = client->MkdirAll(current)) return err;
  return current;
}

Result<RemoteForkPaths> ForkRemote(remote::SFTPClient* client, const std::string& root, const std::string& project,
                                   const std::string& fork_name, remote::SSHConn* ssh, const ForkProgress& progress,
                                   const ContextPtr& cancel) {
  auto begun = BeginRemoteFork(client, root, project, fork_name, ssh, progress, cancel);
  if (!begun.ok()) return begun;
  if (Error err = FinishRemoteFork(client, *begun)) {
    (void)RemoveRemoteDir(client, begun->TempPath);  // what stays goes at the next clean-up
    return Error::Wrap("create remote fork folder", err);
  }
  return begun;
}

Result<RemoteForkPaths> BeginRemoteFork(remote::SFTPClient* client, const std::string& root, const std::string& project,
                                        const std::string& fork_name, remote::SSHConn* ssh,
                                        const ForkProgress& progress, const ContextPtr& cancel) {
  if (client == nullptr) return Error::New("sftp client is nil");
  if (TrimAsciiSpace(fork_name).empty()) return Error::New("fork name is required");
  if (HasNul(root) || HasNul(project) || HasNul(fork_name)) {
    return Error::New("refusing a path that contains a NUL character");
  }
  const ContextPtr ctx = cancel ? cancel : Context::Background();
  if (Error err = ctx->Err()) return err;
  // Once cancelled, a server that has stopped answering is given up within
  // a second, so that every wait below ends promptly. The callback may run
  // late, on the cancelling thread: it reaches the session only while the
  // fork runs.
  struct Hold {
    std::mutex Mu;
    remote::SFTPClient* Client;
  };
  auto hold = std::make_shared<Hold>();
  hold->Client = client;
  const uint64_t watch = ctx == Context::Background() ? 0 : ctx->AddCallback([hold] {
    std::lock_guard<std::mutex> lock(hold->Mu);
    if (hold->Client != nullptr) hold->Client->Hurry();
  });
  struct Unwatch {
    const ContextPtr& Ctx;
    uint64_t Id;
    std::shared_ptr<Hold> Held;
    ~Unwatch() {
      if (Id != 0) Ctx->RemoveCallback(Id);
      std::lock_guard<std::mutex> lock(Held->Mu);
      Held->Client = nullptr;
    }
  } unwatch{ctx, watch, hold};

  RemoteForkPaths paths{ForkPathRemote(root, project, fork_name), CurrentPathRemote(root, project),
                        JoinRemote({ProjectDirRemote(root, project), ForkTempName(ForkFolderName(fork_name))})};
  const std::string& current = paths.CurrentPath;
  // The copy is made under the temporary name; `fork` below is where it goes.
  const std::string& fork = paths.TempPath;

  Report(progress, 0, 0, "", "preparing", 0);

  uint32_t current_mode = 0755;
  if (auto st = client->Stat(current); !st.ok()) {
    if (!IsNotExist(st.error())) return Error::Wrap("stat remote current", st.error());
    if (Error err = client->MkdirAll(current)) return err;
  } else {
    current_mode = FolderMode(*st);
  }

  // A link under the fork folder's name is not a folder of ours: it is
  // never followed (a copy would land wherever it points).
  const std::string& final_path = paths.ForkPath;
  if (auto st = client->Lstat(final_path); st.ok()) {
    if (!st->IsDir()) return Error::New("remote folder already exists: " + final_path);
    auto entries = client->ReadDir(final_path);
    if (!entries.ok() || !entries->empty()) return Error::New("remote folder already exists: " + final_path);
    // Left standing, it would take the copy inside it.
    if (Error err = client->Rmdir(final_path)) return Error::Wrap("remove empty remote fork folder", err);
  } else if (!IsNotExist(st.error())) {
    return Error::Wrap("stat remote fork path", st.error());
  }
  // A copy an earlier fork of this name left unfinished is ours: it goes.
  if (auto st = client->Lstat(fork); st.ok()) {
    if (!st->IsDir()) return Error::New("remote folder already exists: " + fork);
    if (Error err = RemoveRemoteDir(client, fork)) return Error::Wrap("remove unfinished remote fork copy", err);
  } else if (!IsNotExist(st.error())) {
    return Error::Wrap("stat remote fork path", st.error());
  }

  if (ssh != nullptr) {
    Report(progress, 0, 0, "", "server_copy", 5);
    // An exit status of 0 is only trusted when the fork folder is there
    // afterwards: a server may answer a command with something else than a
    // shell (an SFTP-only account runs its forced command instead).
    if (ServerSideCopy(ssh, current, fork, ctx)) {
      auto st = client->Lstat(fork);
      if (st.ok() && st->IsDir()) {
        Report(progress, 1, 1, "", "done", 100);
        return paths;
      }
    }
    if (Error err = ctx->Err()) {
      (void)RemoveRemoteDir(client, fork);  // what the stopped copy left
      return err;
    }
  }

  if (Error err = client->MkdirAll(fork)) return Error::Wrap("create remote fork folder", err);
  int64_t total = 0;
  if (auto n = CountRemoteFiles(client, current); n.ok()) total = *n;
  Report(progress, 0, total, "", "copying", 0);
  int64_t done = 0;
  if (Error err = CopyRemoteDirProgress(ctx, client, current, fork, current_mode, total, done, progress)) {
    (void)RemoveRemoteDir(client, fork);
    return Error::Wrap("copy remote current to fork", err);
  }
  Report(progress, done, total, "", "done", 100);
  return paths;
}

Error FinishRemoteFork(remote::SFTPClient* client, const RemoteForkPaths& paths) {
  if (client == nullptr) return Error::New("sftp client is nil");
  // The rename of a folder may replace an empty one of that name: a name
  // that is taken is refused here instead.
  if (auto st = client->Lstat(paths.ForkPath); st.ok()) {
    return Error::New("remote folder already exists: " + paths.ForkPath);
  } else if (!IsNotExist(st.error())) {
    return Error::Wrap("stat remote fork path", st.error());
  }
  return client->Rename(paths.TempPath, paths.ForkPath);
}

Error CleanRemoteForkTemps(remote::SFTPClient* client, const std::string& project_dir,
                           const std::vector<std::string>& recorded) {
  if (client == nullptr) return Error::New("sftp client is nil");
  const std::string project = CleanPath(project_dir);
  auto entries = client->ReadDir(project);
  if (!entries.ok()) return IsNotExist(entries.error()) ? Error() : entries.error();
  Error first;
  for (const auto& e : *entries) {
    if (!IsForkTempName(e.Name) || !e.Attrs.IsDir() || e.Attrs.IsSymlink()) continue;
    const std::string temp = JoinRemote({project, e.Name});
    std::string finished;
    for (const auto& path : recorded) {
      const std::string folder = CleanPath(path);
      if (ParentOf(folder) == project && ForkTempName(folder.substr(folder.find_last_of('/') + 1)) == e.Name) {
        finished = folder;
      }
    }
    Error err;
    if (finished.empty()) {
      err = RemoveRemoteDir(client, temp);
    } else if (auto st = client->Lstat(finished); !st.ok() && IsNotExist(st.error())) {
      err = client->Rename(temp, finished);
    } else if (!st.ok()) {
      err = st.error();
    }
    // A recorded folder that is there already is left as it is, and so is
    // the copy beside it.
    if (err && !first) first = err;
  }
  return first;
}

Error RemoveRemoteDir(remote::SFTPClient* client, const std::string& path) {
  if (client == nullptr) return Error::New("sftp client is nil");
  std::string p(TrimAsciiSpace(path));
  if (p.empty() || p == "." || p == "/" || HasNul(p)) {
    return Error::New("refusing to delete unsafe remote path");
  }
  // A link is deleted itself; what it points to is never entered.
  if (auto st = client->Lstat(p); st.ok() && st->IsSymlink()) return client->Remove(p);
  return remote::RemoveTree(client, p);
}

}  // namespace qs::layout
