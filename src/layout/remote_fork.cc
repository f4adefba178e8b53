#include "layout/remote_fork.h"

#include <memory>

#include "common/files.h"
#include "common/text.h"
#include "common/thread_annotations.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "remote/sftp_dest.h"

namespace qs::layout {
namespace {

// The whole text of a file on the server (a manifest).
Result<std::string> ReadRemoteText(remote::SFTPClient* client, const std::string& path) {
  auto f = client->OpenRead(path);
  if (!f.ok()) return f.error();
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  (void)(*f)->Close();  // only read
  return text;
}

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
// through a link, in a folder that exists) with the source's permission
// bits; the target is deleted when the copy or its close fails. Times are
// not carried over.
Error CopyRemoteFile(remote::SFTPClient* c, const std::string& src, const std::string& dst, uint32_t mode) {
  auto in = c->OpenRead(src);
  if (!in.ok()) return in.error();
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

// A server folder tree as one listing found it: its folders, each after
// its parent, and its files, as paths relative to the top with the bits
// they are made with. Symbolic links are left out: their targets lie
// outside the backup.
struct RemoteTree {
  struct Entry {
    std::string Rel;
    uint32_t Mode;
  };
  std::vector<Entry> Folders;
  std::vector<Entry> Files;
};

// Folders listed together: their requests share the connection, so a
// level of the tree costs a few round trips rather than a few per folder.
constexpr size_t kFoldersAtOnce = 128;
// Files linked between two looks at the cancel and two progress reports.
constexpr size_t kLinksAtOnce = 2048;

std::string Under(const std::string& top, const std::string& rel) { return rel.empty() ? top : top + "/" + rel; }

// Lists the tree under top once, a level at a time. A folder that vanished
// meanwhile holds nothing; another listing failure is returned.
Result<RemoteTree> ListRemoteTree(const ContextPtr& ctx, remote::SFTPClient* c, const std::string& top) {
  RemoteTree tree;
  std::vector<std::string> level = {""};
  while (!level.empty()) {
    std::vector<std::string> next;
    for (size_t start = 0; start < level.size(); start += kFoldersAtOnce) {
      if (Error err = ctx->Err()) return err;
      const size_t end = std::min(level.size(), start + kFoldersAtOnce);
      std::vector<std::string> paths;
      for (size_t i = start; i < end; ++i) paths.push_back(Under(top, level[i]));
      auto listed = c->ReadDirs(paths);
      for (size_t i = start; i < end; ++i) {
        auto& entries = listed[i - start];
        if (!entries.ok()) {
          if (IsNotExist(entries.error()) && !c->Broken()) continue;
          return entries.error();
        }
        for (const auto& e : *entries) {
          if (!remote::SafeEntryName(e.Name) || e.Attrs.IsSymlink()) continue;
          std::string rel = level[i].empty() ? e.Name : level[i] + "/" + e.Name;
          if (e.Attrs.IsDir()) {
            tree.Folders.push_back({rel, FolderMode(e.Attrs)});
            next.push_back(std::move(rel));
          } else {
            tree.Files.push_back(
                {std::move(rel), e.Attrs.Permissions != 0 ? e.Attrs.Permissions & 0777 : remote::kDefaultFileMode});
          }
        }
      }
    }
    level = std::move(next);
  }
  return tree;
}

// Makes the folders of tree under dst (which exists) with their bits, all
// requests in flight together; dst itself gets dir_mode.
Error MakeRemoteFolders(remote::SFTPClient* c, const RemoteTree& tree, const std::string& dst, uint32_t dir_mode) {
  std::vector<std::string> paths;
  std::vector<std::pair<std::string, uint32_t>> modes = {{dst, dir_mode}};
  for (const auto& f : tree.Folders) {
    paths.push_back(dst + "/" + f.Rel);
    modes.emplace_back(paths.back(), f.Mode);
  }
  c->MakeDirs(paths);
  // A folder that could not be made fails its setstat.
  for (Error& err : c->SetModes(modes)) {
    if (err) return err;
  }
  return Error();
}

void ReportFile(const ForkProgress& cb, int64_t done, int64_t total, const std::string& file) {
  double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  Report(cb, done, total, file, "copying", percent);
}

// Copies the listed tree from src to dst through the session, file by file.
Error CopyRemoteTree(const ContextPtr& ctx, remote::SFTPClient* c, const RemoteTree& tree, const std::string& src,
                     const std::string& dst, int64_t& done, const ForkProgress& cb) {
  const int64_t total = static_cast<int64_t>(tree.Files.size());
  for (const auto& f : tree.Files) {
    if (Error err = ctx->Err()) return err;
    if (Error err = CopyRemoteFile(c, src + "/" + f.Rel, dst + "/" + f.Rel, f.Mode)) return err;
    ReportFile(cb, ++done, total, src + "/" + f.Rel);
  }
  return Error();
}

// Makes the listed tree's files under dst hard links of those under src,
// the requests in flight together across folders; a file whose link is
// refused is copied.
Error LinkRemoteTree(const ContextPtr& ctx, remote::SFTPClient* c, const RemoteTree& tree, const std::string& src,
                     const std::string& dst, int64_t& done, const ForkProgress& cb, RemoteForkPaths& stats) {
  const int64_t total = static_cast<int64_t>(tree.Files.size());
  std::vector<std::pair<std::string, std::string>> links;
  for (size_t start = 0; start < tree.Files.size(); start += kLinksAtOnce) {
    if (Error err = ctx->Err()) return err;
    const size_t end = std::min(tree.Files.size(), start + kLinksAtOnce);
    links.clear();
    for (size_t i = start; i < end; ++i) {
      links.emplace_back(src + "/" + tree.Files[i].Rel, dst + "/" + tree.Files[i].Rel);
    }
    std::vector<Error> errs = c->Hardlinks(links);
    for (size_t i = 0; i < links.size(); ++i) {
      if (Error err = ctx->Err()) return err;
      if (!errs[i]) {
        stats.Linked++;
      } else {
        if (c->Broken()) return errs[i];
        if (Error err = CopyRemoteFile(c, links[i].first, links[i].second, tree.Files[start + i].Mode)) return err;
        stats.Copied++;
        stats.LinkFallbacks++;
      }
      ReportFile(cb, ++done, total, links[i].first);
    }
  }
  return Error();
}

// A relative path starting with "-" would be read by cp as an option; "./"
// in front names the same folder.
std::string NoOption(const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; }

// Runs the server's sharing command; kShareClone or kShareLink when it made
// the fork, "" otherwise.
std::string ServerSideShare(remote::SSHConn* ssh, const std::string& src, const std::string& dst,
                            const ContextPtr& ctx) {
  std::string output;
  auto status = ssh->Run(ServerShareCommand(NoOption(src), NoOption(dst)), &output, ctx);
  if (!status.ok() || *status != 0) return "";
  std::string word(TrimAsciiSpace(output));
  if (word == kShareClone || word == kShareLink) return word;
  return "";
}

}  // namespace

std::string ServerShareCommand(const std::string& src, const std::string& dst) {
  const std::string s = ShellSingleQuote(src), d = ShellSingleQuote(dst);
  const std::string probe = ShellSingleQuote(dst + ".qsprobe.baktmp");
  // Clones where a small file beside the fork clones (a file system that
  // cannot would make cp fail on every file, slowly); then hard links,
  // trusted only when no file of the fork is left with a single link (cp
  // -l copies nothing it cannot link, but a listing proves it); anything
  // made on the way is removed again.
  return "q=" + probe + "; rm -f \"$q\" \"$q.2\"; c=0; if echo x > \"$q\" && cp --reflink=always \"$q\" \"$q.2\" " +
         "2>/dev/null; then c=1; fi; rm -f \"$q\" \"$q.2\"; if [ $c = 1 ] && cp -a --reflink=always " + s + " " + d +
         " 2>/dev/null; then echo clone; elif rm -rf " + d + " && cp -al " + s + " " + d +
         " 2>/dev/null && test -z \"$(find " + d + " -type f -links 1 -print -quit)\"; then echo link; else rm -rf " +
         d + "; exit 1; fi";
}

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
  std::string output;
  auto status = ssh->Run(ServerCopyCommand(NoOption(src), NoOption(dst)), &output, ctx);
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
    explicit Hold(remote::SFTPClient* c) : Client(c) {}
    Mutex Mu;
    remote::SFTPClient* Client GUARDED_BY(Mu);
  };
  auto hold = std::make_shared<Hold>(client);
  const uint64_t watch = ctx == Context::Background() ? 0 : ctx->AddCallback([hold] {
    MutexLock lock(&hold->Mu);
    if (hold->Client != nullptr) hold->Client->Hurry();
  });
  struct Unwatch {
    const ContextPtr& Ctx;
    uint64_t Id;
    std::shared_ptr<Hold> Held;
    ~Unwatch() {
      if (Id != 0) Ctx->RemoveCallback(Id);
      MutexLock lock(&Held->Mu);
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

  const auto fork_is_folder = [&] {
    auto st = client->Lstat(fork);
    return st.ok() && st->IsDir();
  };
  if (ssh != nullptr) {
    Report(progress, 0, 0, "", "server_copy", 5);
    // A command's word is only trusted when the fork folder is there
    // afterwards: a server may answer a command with something else than a
    // shell (an SFTP-only account runs its forced command instead).
    std::string method = ServerSideShare(ssh, current, fork, ctx);
    if (!method.empty() && fork_is_folder()) {
      paths.Method = method;
      Report(progress, 1, 1, "", "done", 100);
      return paths;
    }
    if (Error err = ctx->Err()) {
      (void)RemoveRemoteDir(client, fork);  // what the stopped command left
      return err;
    }
    if (!client->HasHardlink() && ServerSideCopy(ssh, current, fork, ctx) && fork_is_folder()) {
      paths.Method = kShareCopy;
      Report(progress, 1, 1, "", "done", 100);
      return paths;
    }
    if (Error err = ctx->Err()) {
      (void)RemoveRemoteDir(client, fork);  // what the stopped copy left
      return err;
    }
    // What a failed command left is not part of the fork.
    if (fork_is_folder()) (void)RemoveRemoteDir(client, fork);
  }

  if (Error err = client->MkdirAll(fork)) return Error::Wrap("create remote fork folder", err);
  // One listing serves the count, the folders and the files.
  int64_t done = 0, total = 0;
  Error err;
  auto tree = ListRemoteTree(ctx, client, current);
  if (!tree.ok()) {
    err = tree.error();
  } else {
    total = static_cast<int64_t>(tree->Files.size());
    Report(progress, 0, total, "", "copying", 0);
    err = MakeRemoteFolders(client, *tree, fork, current_mode);
    if (!err) {
      err = client->HasHardlink() ? LinkRemoteTree(ctx, client, *tree, current, fork, done, progress, paths)
                                  : CopyRemoteTree(ctx, client, *tree, current, fork, done, progress);
    }
  }
  if (err) {
    if (Error stop = ctx->Err()) err = stop;
    (void)RemoveRemoteDir(client, fork);
    return Error::Wrap("copy remote current to fork", err);
  }
  if (!client->HasHardlink()) paths.Copied = done;
  paths.Method = paths.Linked > 0 || (client->HasHardlink() && done == 0) ? kShareLink : kShareCopy;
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
  // The frozen version keeps the manifest of the current folder it was
  // copied from (best effort: a version without one is checked against
  // nothing).
  if (auto text = ReadRemoteText(client, paths.CurrentPath + kManifestSuffix); text.ok()) {
    const std::string to = paths.ForkPath + kManifestSuffix;
    bool opened = false;
    if (client->PutFile(to + ".baktmp", to, *text, std::nullopt, 0644, opened) && opened) {
      (void)client->Remove(to + ".baktmp");
    }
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

namespace {

Error RemoveTreeCounting(remote::SFTPClient* c, const std::string& dir, const ContextPtr& ctx, int64_t& removed,
                         const std::function<void(int64_t)>& progress) {
  auto entries = c->ReadDir(dir);
  if (!entries.ok()) return IsNotExist(entries.error()) ? Error() : entries.error();
  for (const auto& e : *entries) {
    if (!remote::SafeEntryName(e.Name)) continue;
    if (Error err = ctx->Err()) return err;
    std::string p = dir + "/" + e.Name;
    Error err = e.Attrs.IsDir() ? RemoveTreeCounting(c, p, ctx, removed, progress) : c->Remove(p);
    if (err) return err;
    if (++removed % 256 == 0 && progress) progress(removed);
  }
  if (Error err = c->Rmdir(dir)) return err;
  ++removed;
  return Error();
}

}  // namespace

Error RemoveRemoteVersion(remote::SFTPClient* client, remote::SSHConn* ssh, const std::string& path,
                          const ContextPtr& cancel, const std::function<void(int64_t removed)>& progress) {
  if (client == nullptr) return Error::New("sftp client is nil");
  std::string p(TrimAsciiSpace(path));
  if (p.empty() || p == "." || p == "/" || HasNul(p)) {
    return Error::New("refusing to delete unsafe remote path");
  }
  const ContextPtr ctx = cancel ? cancel : Context::Background();
  if (Error err = ctx->Err()) return err;
  auto st = client->Lstat(p);
  if (!st.ok()) return IsNotExist(st.error()) ? Error() : st.error();
  if (st->IsSymlink() || !st->IsDir()) return client->Remove(p);
  if (ssh != nullptr) {
    std::string output;
    auto status = ssh->Run("rm -rf -- " + ShellSingleQuote(p), &output, ctx);
    if (Error err = ctx->Err()) return err;
    // Trusted when the folder is gone (an SFTP-only account answers
    // commands with something else than a shell).
    if (status.ok() && *status == 0) {
      auto after = client->Lstat(p);
      if (!after.ok() && IsNotExist(after.error())) {
        (void)client->Remove(p + kManifestSuffix);  // the version's manifest goes with it
        if (progress) progress(-1);
        return Error();
      }
    }
  }
  int64_t removed = 0;
  Error err = RemoveTreeCounting(client, p, ctx, removed, progress);
  if (progress) progress(removed);
  if (!err) (void)client->Remove(p + kManifestSuffix);  // the version's manifest goes with it
  return err;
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
