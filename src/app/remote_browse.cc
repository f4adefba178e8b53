// App: remote folder browsing and the connection test, and the SSH
// connection settings every remote operation of the App uses.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/util.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/secrets.h"

namespace qs::app {

namespace {

// The user's home folder: $HOME, else the account's home; "" when neither.
std::string HomeFolder() {
  // A HOME that is set but empty counts as not set. The account's entry lives in memory the C
  // library reuses, so its text is copied into the returned string at once.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

// A stored secret in clear ("" when none is stored).
Result<std::string> Unsealed(const std::string& sealed) {
  // Nothing stored is not an error: the caller goes on with an empty secret.
  if (sealed.empty()) return std::string();
  return platform::Unprotect(sealed);
}

}  // namespace

// Read afresh for each connection. A missing configuration folder is an error, since the program's
// own known_hosts lives there; a missing home folder only leaves out the user's file.
Result<remote::ConnectOptions> SSHConnectOptions() {
  auto dir = platform::ConfigDir();
  if (!dir.ok()) return dir.error();
  remote::ConnectOptions opts;
  opts.KnownHostsPath = *dir + "/known_hosts";
  // Host keys the user's own SSH already knows are trusted; that file is
  // only ever read.
  const std::string home = HomeFolder();
  if (!home.empty()) opts.UserKnownHostsPath = home + "/.ssh/known_hosts";
  return opts;
}

// Any other text, an empty one included, means signing in with a password.
remote::SignIn SignInOf(const std::string& method) {
  if (method == store::kSignInKey) return remote::SignIn::kKeyFile;
  if (method == store::kSignInAgent) return remote::SignIn::kAgent;
  return remote::SignIn::kPassword;
}

// Turns a branch into connection settings, with Root left for the caller to set. Only the secret
// of the chosen method is unsealed, so a stored passphrase that cannot be read does not stop a
// password sign-in.
Result<remote::SFTPConfig> BranchServer(const store::Branch& branch, const std::string& override_password,
                                        const std::string& override_passphrase) {
  remote::SFTPConfig cfg;
  cfg.Host = branch.SFTPHost;
  cfg.Port = branch.SFTPPort;
  cfg.User = branch.SFTPUser;
  cfg.Method = SignInOf(branch.SFTPAuth);
  switch (cfg.Method) {
    case remote::SignIn::kPassword: {
      // Checked before the stored password is touched, so typing a new one works even when the old
      // one cannot be unsealed.
      if (!override_password.empty()) {
        cfg.Password = override_password;
        break;
      }
      auto password = Unsealed(branch.SFTPPasswordEnc);
      if (!password.ok()) return password.error();
      cfg.Password = std::move(password.value());
      break;
    }
    case remote::SignIn::kKeyFile: {
      cfg.KeyPath = branch.SFTPKeyPath;
      if (!override_passphrase.empty()) {
        cfg.Passphrase = override_passphrase;
        break;
      }
      auto passphrase = Unsealed(branch.SFTPPassphraseEnc);
      if (!passphrase.ok()) return passphrase.error();
      cfg.Passphrase = std::move(passphrase.value());
      break;
    }
    // The agent holds the keys, so no secret is looked up and both overrides are ignored.
    case remote::SignIn::kAgent: break;
  }
  return cfg;
}

// root replaces whatever Root the settings carried; server is taken by value, so the caller's copy
// keeps its own.
Result<std::unique_ptr<remote::SFTPDest>> ConnectSFTP(remote::SFTPConfig server, const std::string& root,
                                                      filter::Matcher matcher) {
  auto opts = SSHConnectOptions();
  if (!opts.ok()) return opts.error();
  server.Root = root;
  return remote::Connect(server, *opts, std::move(matcher));
}

// Uses only the secrets stored with the branch; typed ones go through App::FormServer and
// ConnectSFTP instead.
Result<std::unique_ptr<remote::SFTPDest>> ConnectBranch(const store::Branch& branch, const std::string& root,
                                                        filter::Matcher matcher) {
  auto server = BranchServer(branch);
  if (!server.ok()) return server.error();
  return ConnectSFTP(std::move(server.value()), root, std::move(matcher));
}

// Puts the form's fields into a temporary branch so that BranchServer treats typed and stored
// settings alike. Typed secrets are passed as overrides and not put into the Enc fields, which
// hold sealed text.
Result<remote::SFTPConfig> App::FormServer(const std::string& host, int64_t port, const std::string& user,
                                           const std::string& password, const std::string& sign_in,
                                           const std::string& key_path, const std::string& passphrase,
                                           const std::string& branch_id) {
  store::Branch form;
  form.SFTPHost = host;
  form.SFTPPort = static_cast<int>(port);
  form.SFTPUser = user;
  form.SFTPAuth = sign_in;
  form.SFTPKeyPath = TrimSpace(key_path);
  // A secret typed in the form is used as it is; an empty field uses the
  // one stored with the branch.
  if (!branch_id.empty() && (password.empty() || passphrase.empty())) {
    if (Error err = EnsureStore()) return err;
    auto stored_password = db()->GetPasswordEnc(branch_id);
    if (!stored_password.ok()) return stored_password.error();
    auto stored_passphrase = db()->GetPassphraseEnc(branch_id);
    if (!stored_passphrase.ok()) return stored_passphrase.error();
    form.SFTPPasswordEnc = *stored_password;
    form.SFTPPassphraseEnc = *stored_passphrase;
  }
  return BranchServer(form, password, passphrase);
}

Result<std::string> App::PickKeyFile() {
  Shell* sh = shell();
  if (!sh) return Error::New("app not ready");
  return sh->PickFileOpen(i18n::T("Key file"));
}

namespace {

// The server settings of a connection test or a folder listing: a usable
// port and no NUL in the texts that name the server, the user, the key file
// or the folder.
Error CheckServerForm(const std::string& host, int64_t port, const std::string& user, const std::string& key_path,
                      const std::string& path) {
  // The 22 serves this check only; a port of 0 goes on into the settings as 0.
  if (Error err = CheckPort(port == 0 ? 22 : port)) return err;  // 0 means the usual port
  if (Error err = RefuseNul("the server", host)) return err;
  if (Error err = RefuseNul("the user name", user)) return err;
  if (Error err = RefuseNul("the key file", key_path)) return err;
  return RefuseNul("the folder", path);
}

}  // namespace

// The form is checked before the store or the network is used. An empty folder is tested as ".",
// the folder the server starts the session in.
Error App::TestSftp(const std::string& host, int64_t port, const std::string& user, const std::string& password,
                    const std::string& remote_path, const std::string& branch_id, const std::string& sign_in,
                    const std::string& key_path, const std::string& passphrase) {
  if (Error err = CheckServerForm(host, port, user, key_path, remote_path)) return err;
  auto cfg = FormServer(host, port, user, password, sign_in, key_path, passphrase, branch_id);
  if (!cfg.ok()) return cfg.error();
  std::string path = TrimSpace(remote_path);
  if (path.empty()) path = ".";
  auto opts = SSHConnectOptions();
  if (!opts.ok()) return opts.error();
  cfg->Root = path;
  return remote::TestConnection(*cfg, *opts);
}

// Lists the folders directly inside remote_path, sorted by name without regard to case, after an
// entry ".." that leads up. Files are left out. Each entry carries the path to pass in for the
// next listing.
Result<std::vector<RemoteDirEntry>> App::ListSftpDirs(const std::string& host, int64_t port, const std::string& user,
                                                      const std::string& password, const std::string& remote_path,
                                                      const std::string& branch_id, const std::string& sign_in,
                                                      const std::string& key_path, const std::string& passphrase) {
  if (Error err = CheckServerForm(host, port, user, key_path, remote_path)) return err;
  auto cfg = FormServer(host, port, user, password, sign_in, key_path, passphrase, branch_id);
  if (!cfg.ok()) return cfg.error();
  // The root is only the starting folder here; the folder to list is given to ReadDir below.
  auto dest = ConnectSFTP(std::move(cfg.value()), ".");
  if (!dest.ok()) return dest.error();
  std::unique_ptr<remote::SFTPDest> conn = std::move(dest.value());

  std::string folder = TrimSpace(Slashes(remote_path));
  if (folder.empty()) folder = ".";
  // The result is checked only after Close, so the connection is closed on failure too.
  auto entries = conn->Client()->ReadDir(folder);
  (void)conn->Close();  // the listing is read
  if (!entries.ok()) return Error::Wrap("list remote dir " + Quote(folder), entries.error());

  std::vector<RemoteDirEntry> dirs;
  for (const auto& e : *entries) {
    // The server's own ".." is dropped because one with a worked-out path is added below; keeping
    // both would show it twice.
    if (!e.Attrs.IsDir() || e.Name == "." || e.Name == "..") continue;
    // Paths under the starting folder stay bare: "docs" rather than "./docs". In "/srv" the same
    // entry becomes "/srv/docs".
    dirs.push_back({e.Name, folder == "." ? e.Name : JoinSlash(folder, e.Name), true});
  }
  auto lower = [](std::string s) {
    // Taken as unsigned char because tolower is undefined for negative values, which bytes of
    // UTF-8 names can be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  // Stable, so names that differ only in case, such as "Docs" and "docs", stay in the order the
  // server sent them.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [&](const RemoteDirEntry& a, const RemoteDirEntry& b) { return lower(a.Name) < lower(b.Name); });

  std::vector<RemoteDirEntry> out;
  // The starting folder and the root of the server get no ".." entry. For "/srv/data" it leads to
  // "/srv"; where no different parent can be worked out it leads back to the starting folder.
  if (folder != "." && folder != "/") {
    std::string parent = DirSlash(folder);
    if (parent.empty() || parent == folder) parent = ".";
    out.push_back({"..", parent, true});
  }
  for (auto& d : dirs) out.push_back(std::move(d));
  return out;
}

}  // namespace qs::app
