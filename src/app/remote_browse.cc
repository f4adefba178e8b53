// App: remote folder browsing and the connection test, and the SSH
// connection settings every remote operation of the App uses.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/util.h"
#include "platform/folders.h"
#include "platform/secrets.h"

namespace qs::app {

Result<remote::ConnectOptions> SSHConnectOptions() {
  auto dir = platform::ConfigDir();
  if (!dir.ok()) return dir.error();
  remote::ConnectOptions opts;
  opts.KnownHostsPath = *dir + "/known_hosts";
  return opts;
}

Result<std::unique_ptr<remote::SFTPDest>> ConnectSFTP(const std::string& host, int port, const std::string& user,
                                                      const std::string& password, const std::string& root,
                                                      filter::Matcher matcher) {
  auto opts = SSHConnectOptions();
  if (!opts.ok()) return opts.error();
  remote::SFTPConfig cfg;
  cfg.Host = host;
  cfg.Port = port;
  cfg.User = user;
  cfg.Password = password;
  cfg.Root = root;
  return remote::Connect(cfg, *opts, std::move(matcher));
}

Result<std::string> App::resolveSftpPassword(const std::string& password, const std::string& branch_id) {
  if (!password.empty()) return password;
  if (!branch_id.empty()) {
    if (Error err = ensureStore()) return err;
    auto enc = db()->GetPasswordEnc(branch_id);
    if (!enc.ok()) return enc.error();
    if (!enc->empty()) return platform::Unprotect(*enc);
  }
  return std::string();
}

namespace {

// The server settings of a connection test or a folder listing: a usable
// port and no NUL in the texts that name the server, the user or the folder.
Error CheckServerForm(const std::string& host, int64_t port, const std::string& user, const std::string& path) {
  if (Error err = CheckPort(port == 0 ? 22 : port)) return err;  // 0 means the usual port
  if (Error err = RefuseNul("the server", host)) return err;
  if (Error err = RefuseNul("the user name", user)) return err;
  return RefuseNul("the folder", path);
}

}  // namespace

Error App::TestSftp(const std::string& host, int64_t port, const std::string& user, const std::string& password,
                    const std::string& remote_path, const std::string& branch_id) {
  if (Error err = CheckServerForm(host, port, user, remote_path)) return err;
  auto pw = resolveSftpPassword(password, branch_id);
  if (!pw.ok()) return pw.error();
  std::string path = TrimSpace(remote_path);
  if (path.empty()) path = ".";
  auto opts = SSHConnectOptions();
  if (!opts.ok()) return opts.error();
  remote::SFTPConfig cfg;
  cfg.Host = host;
  cfg.Port = static_cast<int>(port);
  cfg.User = user;
  cfg.Password = *pw;
  cfg.Root = path;
  return remote::TestConnection(cfg, *opts);
}

Result<std::vector<RemoteDirEntry>> App::ListSftpDirs(const std::string& host, int64_t port, const std::string& user,
                                                      const std::string& password, const std::string& remote_path,
                                                      const std::string& branch_id) {
  if (Error err = CheckServerForm(host, port, user, remote_path)) return err;
  auto pw = resolveSftpPassword(password, branch_id);
  if (!pw.ok()) return pw.error();
  auto dest = ConnectSFTP(host, static_cast<int>(port), user, *pw, ".");
  if (!dest.ok()) return dest.error();
  std::unique_ptr<remote::SFTPDest> conn = std::move(dest.value());

  std::string folder = TrimSpace(Slashes(remote_path));
  if (folder.empty()) folder = ".";
  auto entries = conn->Client()->ReadDir(folder);
  conn->Close();
  if (!entries.ok()) return Error::Wrap("list remote dir " + Quote(folder), entries.error());

  std::vector<RemoteDirEntry> dirs;
  for (const auto& e : *entries) {
    if (!e.attrs.IsDir() || e.name == "." || e.name == "..") continue;
    dirs.push_back({e.name, folder == "." ? e.name : JoinSlash(folder, e.name), true});
  }
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::stable_sort(dirs.begin(), dirs.end(),
                   [&](const RemoteDirEntry& a, const RemoteDirEntry& b) { return lower(a.Name) < lower(b.Name); });

  std::vector<RemoteDirEntry> out;
  if (folder != "." && folder != "/") {
    std::string parent = DirSlash(folder);
    if (parent.empty() || parent == folder) parent = ".";
    out.push_back({"..", parent, true});
  }
  for (auto& d : dirs) out.push_back(std::move(d));
  return out;
}

}  // namespace qs::app
