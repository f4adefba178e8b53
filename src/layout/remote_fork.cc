#include "layout/remote_fork.h"

#include <memory>

#include "layout/layout.h"

namespace qs::layout {
namespace {

std::string TrimBlank(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ParentOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// A listed name may only be used as one path element.
bool SafeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void Report(const ForkProgress& cb, int64_t done, int64_t total, const std::string& file, const std::string& msg,
            double percent) {
  if (cb) cb(done, total, file, msg, percent);
}

// Copies one file's bytes; the target is deleted when the copy or its close
// fails. Times and permissions are not carried over.
Error copyRemoteFile(remote::SFTPClient* c, const std::string& src, const std::string& dst) {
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
  Error err = (*out)->WriteAll([reader](char* buf, size_t cap) { return reader->Read(buf, cap); });
  Error cerr = (*out)->Close();
  if (!err) err = cerr;
  if (err && !c->Broken()) (void)c->Remove(dst);
  (void)(*in)->Close();
  return err;
}

Error copyRemoteDirProgress(remote::SFTPClient* c, const std::string& src, const std::string& dst, int64_t total,
                            int64_t& done, const ForkProgress& cb, const ContextPtr& ctx) {
  auto entries = c->ReadDir(src);
  if (!entries.ok()) return isNotExist(entries.error()) ? Error() : entries.error();
  if (Error err = c->MkdirAll(dst)) return err;
  for (const auto& e : *entries) {
    if (!SafeName(e.name)) continue;
    if (ctx && ctx->Done()) return ctx->Err();
    std::string s = src + "/" + e.name;
    std::string d = dst + "/" + e.name;
    if (e.attrs.IsDir()) {
      if (Error err = copyRemoteDirProgress(c, s, d, total, done, cb, ctx)) return err;
      continue;
    }
    if (Error err = copyRemoteFile(c, s, d)) return err;
    done++;
    double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
    Report(cb, done, total, s, "copying", percent);
  }
  return Error();
}

}  // namespace

bool isNotExist(const Error& err) { return err && IsNotExist(err); }

std::string shellSingleQuote(const std::string& s) {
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

std::string serverCopyCommand(const std::string& src, const std::string& dst) {
  std::string s = shellSingleQuote(src), d = shellSingleQuote(dst);
  return "cp -a " + s + " " + d + " 2>/dev/null || cp -R " + s + " " + d;
}

bool serverSideCopy(remote::SSHConn* ssh, const std::string& src, const std::string& dst) {
  if (ssh == nullptr) return false;
  // A relative path starting with "-" would be read by cp as an option;
  // "./" in front names the same folder.
  auto arg = [](const std::string& p) { return !p.empty() && p[0] == '-' ? "./" + p : p; };
  std::string output;
  auto status = ssh->Run(serverCopyCommand(arg(src), arg(dst)), &output);
  return status.ok() && *status == 0;
}

Result<int64_t> countRemoteFiles(remote::SFTPClient* c, const std::string& path) {
  auto entries = c->ReadDir(path);
  if (!entries.ok()) {
    if (isNotExist(entries.error())) return int64_t{0};
    return entries.error();
  }
  int64_t n = 0;
  for (const auto& e : *entries) {
    if (!SafeName(e.name)) continue;
    if (e.attrs.IsDir()) {
      auto sub = countRemoteFiles(c, path + "/" + e.name);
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
  if (TrimBlank(root).empty()) return Error::New("destination root is required");
  std::string current = CurrentPathRemote(root, project);
  if (Error err = client->MkdirAll(current)) return err;
  return current;
}

Result<RemoteForkPaths> ForkRemote(remote::SFTPClient* client, const std::string& root, const std::string& project,
                                   const std::string& forkName, remote::SSHConn* ssh, const ForkProgress& progress,
                                   const ContextPtr& ctx) {
  if (client == nullptr) return Error::New("sftp client is nil");
  if (TrimBlank(forkName).empty()) return Error::New("fork name is required");
  RemoteForkPaths paths{ForkPathRemote(root, project, forkName), CurrentPathRemote(root, project)};
  const std::string& fork = paths.ForkPath;
  const std::string& current = paths.CurrentPath;

  Report(progress, 0, 0, "", "preparing", 0);

  if (auto st = client->Stat(current); !st.ok()) {
    if (!isNotExist(st.error())) return Error::Wrap("stat remote current", st.error());
    if (Error err = client->MkdirAll(current)) return err;
  }

  if (auto st = client->Stat(fork); st.ok()) {
    if (!st->IsDir()) return Error::New("remote folder already exists: " + fork);
    auto entries = client->ReadDir(fork);
    if (!entries.ok() || !entries->empty()) return Error::New("remote folder already exists: " + fork);
    (void)client->Rmdir(fork);
  } else if (!isNotExist(st.error())) {
    return Error::Wrap("stat remote fork path", st.error());
  }

  if (ssh != nullptr) {
    Report(progress, 0, 0, "", "server_copy", 5);
    // An exit status of 0 is only trusted when the fork folder is there
    // afterwards: a server may answer a command with something else than a
    // shell (an SFTP-only account runs its forced command instead).
    if (serverSideCopy(ssh, current, fork)) {
      auto st = client->Stat(fork);
      if (st.ok() && st->IsDir()) {
        Report(progress, 1, 1, "", "done", 100);
        return paths;
      }
    }
  }

  if (Error err = client->MkdirAll(fork)) return Error::Wrap("create remote fork folder", err);
  int64_t total = 0;
  if (auto n = countRemoteFiles(client, current); n.ok()) total = *n;
  Report(progress, 0, total, "", "copying", 0);
  int64_t done = 0;
  if (Error err = copyRemoteDirProgress(client, current, fork, total, done, progress, ctx)) {
    (void)RemoveRemoteDir(client, fork);
    return Error::Wrap("copy remote current to fork", err);
  }
  Report(progress, done, total, "", "done", 100);
  return paths;
}

Error RemoveRemoteDir(remote::SFTPClient* client, const std::string& path) {
  if (client == nullptr) return Error::New("sftp client is nil");
  std::string p = TrimBlank(path);
  if (p.empty() || p == "." || p == "/") return Error::New("refusing to delete unsafe remote path");
  auto entries = client->ReadDir(p);
  if (!entries.ok()) return isNotExist(entries.error()) ? Error() : entries.error();
  for (const auto& e : *entries) {
    if (!SafeName(e.name)) continue;
    std::string child = p + "/" + e.name;
    Error err = e.attrs.IsDir() ? RemoveRemoteDir(client, child) : client->Remove(child);
    if (err) return err;
  }
  return client->Rmdir(p);
}

}  // namespace qs::layout
