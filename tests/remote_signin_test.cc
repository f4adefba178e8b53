// Tests of signing in to the real OpenSSH test server: known-hosts files, key
// files and the agent, revoked keys, and host keys that wait for the user.
#include "remote_test_support.h"

using namespace remote_testing;

namespace {

// The user's own known-hosts file is read, never written: a key it lists
// (hashed, as ssh-keygen -H leaves it) is trusted without a first use, and
// a different key there is refused as changed.
TEST_F(RemoteTest, UserKnownHostsAreTrustedAndNeverWritten) {
  std::istringstream pub(ReadLocal(g_server.Dir + "/host_ed25519.pub"));
  std::string type, key;
  pub >> type >> key;
  ASSERT_FALSE(key.empty());
  const std::string host = "[127.0.0.1]:" + std::to_string(g_server.Port);
  const std::string user = tmp_ + "/user_known_hosts";
  WriteLocal(user, host + " " + type + " " + key + "\n");
  int st = 0;
  RunCapture("ssh-keygen -q -H -f " + user + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  const std::string hashed = ReadLocal(user);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  opts_.UserKnownHostsPath = user;
  {
    auto d = Open(root_);
    ASSERT_TRUE(d);
  }
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));  // nothing to record: already known
  EXPECT_EQ(ReadLocal(user), hashed);

  std::string other = tmp_ + "/other";
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  std::istringstream opub(ReadLocal(other + ".pub"));
  std::string otype, okey;
  opub >> otype >> okey;
  const std::string forged = host + " " + otype + " " + okey + "\n";
  WriteLocal(user, forged);
  auto refused = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_EQ(ReadLocal(user), forged);
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));
}

// --- sign-in with a key file or the SSH agent ---

// Keys made once for the sign-in tests: three accepted by the server (one
// protected by a passphrase) and one it does not know.
class SignInTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    keys_ = tmp_ + "/keys";
    fs::create_directories(keys_);
    struct Key {
      const char* Name;
      const char* Type;
      const char* Pass;
    } keys[] = {{"ed", "ed25519", ""}, {"ec", "ecdsa", kPassphrase}, {"rsa", "rsa", ""}, {"stranger", "ed25519", ""}};
    std::string authorized;
    for (const auto& k : keys) {
      int st = 0;
      RunCapture(std::string("ssh-keygen -q -t ") + k.Type + " -N '" + k.Pass + "' -f " + keys_ + "/" + k.Name +
                     " >/dev/null 2>&1",
                 &st);
      ASSERT_EQ(st, 0) << k.Name;
      if (std::string(k.Name) != "stranger") authorized += ReadLocal(keys_ + "/" + k.Name + ".pub");
    }
    WriteLocal(keys_ + "/not-a-key", "hello\n");
    chmod((keys_ + "/not-a-key").c_str(), 0600);
    const std::string file = g_server.Dir + "/authorized_keys/" + kShellUser;
    WriteLocal(file, authorized);
    chmod(file.c_str(), 0644);
  }
  void TearDown() override {
    if (agent_pid_ > 0) kill(agent_pid_, SIGTERM);
    RemoteTest::TearDown();
  }

  SFTPConfig KeyCfg(const std::string& key, const std::string& pass) const {
    SFTPConfig c = Cfg(root_);
    c.Password = "";
    c.Method = SignIn::kKeyFile;
    c.KeyPath = key.empty() ? "" : keys_ + "/" + key;
    c.Passphrase = pass;
    return c;
  }

  // Starts an agent holding the given key (without passphrase); returns
  // its socket.
  std::string StartAgent(const std::string& key) {
    const std::string sock = tmp_ + "/agent.sock";
    int st = 0;
    std::string out = RunCapture("ssh-agent -s -a " + sock, &st);
    EXPECT_EQ(st, 0) << out;
    auto at = out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) agent_pid_ = std::atoi(out.c_str() + at + 14);
    RunCapture("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + keys_ + "/" + key + " >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    return sock;
  }

  static constexpr char kPassphrase[] = "pp-Secret-never-shown";
  std::string keys_;
  int agent_pid_ = 0;
};

TEST_F(SignInTest, KeyFilesSignIn) {
  struct Case {
    std::string Key, Pass;
  } cases[] = {{"ed", ""}, {"ec", kPassphrase}, {"rsa", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    auto d = Connect(KeyCfg(c.Key, c.Pass), opts_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    StringStream s("signed in with " + c.Key);
    EXPECT_FALSE((*d)->WriteFile(Context::Background(), c.Key + ".txt", s, 0, Time()));
    EXPECT_FALSE((*d)->Close());
    EXPECT_EQ(ReadLocal(abs_ + "/" + c.Key + ".txt"), "signed in with " + c.Key);
  }
  // The connection test and the fork's connection sign in the same way.
  EXPECT_FALSE(TestConnection(KeyCfg("ed", ""), opts_));
}

TEST_F(SignInTest, KeyFileErrorsAreClearAndShowNoSecret) {
  const std::string u = kShellUser;
  struct Case {
    std::string Key, Pass, Want;
  } cases[] = {
      {"missing", "", "ssh dial: key file missing or unreadable: " + keys_ + "/missing"},
      {"", "", "ssh dial: key file missing or unreadable: "},
      {"ec", "", "ssh dial: key file " + keys_ + "/ec needs a passphrase"},
      {"ec", std::string(kPassphrase) + "-wrong", "ssh dial: wrong passphrase for key file " + keys_ + "/ec"},
      {"not-a-key", "", "ssh dial: cannot read key file " + keys_ + "/not-a-key: not a private key in OpenSSH format"},
      {"stranger", "", "ssh dial: key refused by the server for user " + u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + " / " + c.Pass);
    auto d = Connect(KeyCfg(c.Key, c.Pass), opts_);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.Want);
    EXPECT_EQ(d.error().message().find(kPassphrase), std::string::npos);
  }
}

TEST_F(SignInTest, AgentSignsInAndItsErrorsAreClear) {
  SFTPConfig c = Cfg(root_);
  c.Password = "";
  c.Method = SignIn::kAgent;
  // No agent where one is expected.
  c.AgentSocket = tmp_ + "/no-agent.sock";
  auto none = Connect(c, opts_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "ssh dial: no SSH agent at " + c.AgentSocket);
  // An agent without a key the server accepts.
  c.AgentSocket = StartAgent("stranger");
  auto refused = Connect(c, opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            std::string("ssh dial: the SSH agent has no key the server accepts for user ") + kShellUser);
  // Once it holds an accepted key.
  int st = 0;
  RunCapture("SSH_AUTH_SOCK=" + c.AgentSocket + " ssh-add -q " + keys_ + "/ed >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto d = Connect(c, opts_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE((*d)->List(Context::Background()).ok());
  // Without a socket given, $SSH_AUTH_SOCK is used.
  c.AgentSocket = "";
  const char* was = getenv("SSH_AUTH_SOCK");
  const std::string saved = was ? was : "";
  unsetenv("SSH_AUTH_SOCK");
  auto unset = Connect(c, opts_);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "ssh dial: no SSH agent running (SSH_AUTH_SOCK is not set)");
  if (was) setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
}

// Key files that OpenSSH refuses are refused with the reason, before the
// server is asked; a link is followed to the file it names, which is judged.
// A FIFO or a device named as the key never blocks the connection.
TEST_F(SignInTest, KeyFilesOpenSSHWouldRefuseAreRefused) {
  const std::string ed = ReadLocal(keys_ + "/ed");
  auto copy = [&](const std::string& name, mode_t mode) {
    const std::string p = keys_ + "/" + name;
    WriteLocal(p, ed);
    chmod(p.c_str(), mode);
    return p;
  };
  const std::string readable = "the key file can be read by other users; its mode must be 0600: ";
  struct Case {
    std::string Path, Want;
  } cases[] = {
      {copy("m0644", 0644), readable},
      {copy("m0640", 0640), readable},
      {copy("m0604", 0604), readable},
      {copy("m0660", 0660), readable},
      {copy("m0620", 0620), "the key file can be changed by other users; its mode must be 0600: "},
      {copy("m0602", 0602), "the key file can be changed by other users; its mode must be 0600: "},
      {keys_ + "/link-to-0644", readable},
      {copy("theirs", 0600), "the key file belongs to another user; it must be yours: "},
      {keys_ + "/fifo", "the key file is not a regular file: "},
      {keys_, "the key file is not a regular file: "},
      {"/dev/zero", "the key file is not a regular file: "},
      {copy("huge", 0600), "the key file is too large to be a private key: "},
  };
  ASSERT_EQ(symlink((keys_ + "/m0644").c_str(), (keys_ + "/link-to-0644").c_str()), 0);
  struct passwd* other = getpwnam(kSftpUser);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(chown((keys_ + "/theirs").c_str(), other->pw_uid, other->pw_gid), 0);
  ASSERT_EQ(mkfifo((keys_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(truncate((keys_ + "/huge").c_str(), (1 << 20) + 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    SFTPConfig cfg = KeyCfg("ed", "");
    cfg.KeyPath = c.Path;
    // Run on a thread of its own, left behind if it blocks on the file, so
    // that a blocking open fails the test instead of holding it.
    auto promise = std::make_shared<std::promise<Result<std::unique_ptr<SFTPDest>>>>();
    auto pending = promise->get_future();
    std::thread([promise, cfg, opts = opts_] { promise->set_value(Connect(cfg, opts)); }).detach();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "blocked on " << c.Path;
    auto d = pending.get();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "ssh dial: " + c.Want + c.Path);
  }
  // A relative path is refused as such, wherever the process runs.
  SFTPConfig relative = KeyCfg("ed", "");
  relative.KeyPath = "keys/ed";
  auto r = Connect(relative, opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ssh dial: the key file must be given as an absolute path: keys/ed");
  // A link to a key of mode 0600 is followed, as OpenSSH follows it.
  ASSERT_EQ(symlink((keys_ + "/ed").c_str(), (keys_ + "/link-to-ed").c_str()), 0);
  SFTPConfig linked = KeyCfg("ed", "");
  linked.KeyPath = keys_ + "/link-to-ed";
  auto ok = Connect(linked, opts_);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
}

// The type and the base64 key of a public key file.
std::pair<std::string, std::string> PublicKeyOf(const std::string& file) {
  std::istringstream pub(ReadLocal(file));
  std::string type, key;
  pub >> type >> key;
  return {type, key};
}

// The fingerprint ssh-keygen prints for a public key file ("SHA256:...").
std::string KeygenFingerprint(const std::string& file) {
  int st = 0;
  std::string out = RunCapture("ssh-keygen -l -E sha256 -f " + file + " 2>/dev/null", &st);
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// "@revoked" lines, for the server or for every host, refuse its key
// wherever else it is listed; one for another host does not apply. A
// "@cert-authority" line names a certificate authority, not the server's
// key: it neither admits nor refuses a plain key.
TEST_F(RemoteTest, RevokedKeysAreRefusedAndCertificateAuthoritiesAreNoKeys) {
  auto [type, key] = PublicKeyOf(g_server.Dir + "/host_ed25519.pub");
  ASSERT_FALSE(key.empty());
  const std::string host = "[127.0.0.1]:" + std::to_string(g_server.Port);
  const std::string other = tmp_ + "/other";
  int st = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto [otype, okey] = PublicKeyOf(other + ".pub");
  const std::string user = tmp_ + "/user_known_hosts";
  opts_.UserKnownHostsPath = user;
  const std::string revoked = std::string("ssh dial: ") + kHostKeyRevokedMessage + ": " + user;
  struct Case {
    std::string Name, UserFile, Ours, Want;  // want "" means the connection is made
  } cases[] = {
      {"revoked for the server", "@revoked " + host + " " + type + " " + key + "\n", "", revoked},
      {"revoked for every host", "@revoked * " + type + " " + key + "\n", "", revoked},
      {"revoked though accepted", "@revoked 127.0.0.1,[127.0.0.1]:* " + type + " " + key + "\n",
       host + " " + type + " " + key + "\n", revoked},
      {"revoked though listed too", host + " " + type + " " + key + "\n@revoked * " + type + " " + key + "\n", "",
       revoked},
      {"revoked for another host", "@revoked other.example " + type + " " + key + "\n", "", ""},
      {"another key revoked", "@revoked * " + otype + " " + okey + "\n", "", ""},
      {"negated", "@revoked *,!" + host + " " + type + " " + key + "\n", "", ""},
      {"certificate authority", "@cert-authority " + host + " " + otype + " " + okey + "\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLocal(user, c.UserFile);
    std::error_code ec;
    fs::remove(opts_.KnownHostsPath, ec);
    if (!c.Ours.empty()) WriteLocal(opts_.KnownHostsPath, c.Ours);
    auto d = Connect(Cfg(root_), opts_);
    if (c.Want.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().message();
      continue;
    }
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.Want);
    // Nothing was recorded, and the user's file was left alone.
    EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), c.Ours);
    EXPECT_EQ(ReadLocal(user), c.UserFile);
    // Accepting a revoked key is refused too.
    Error accepted = AcceptHostKey("127.0.0.1", g_server.Port, KeygenFingerprint(g_server.Dir + "/host_ed25519.pub"),
                                   SSHOptions{opts_.KnownHostsPath, user, opts_.ConnectTimeout, false});
    EXPECT_EQ(accepted.message(), std::string(kHostKeyRevokedMessage) + ": " + user);
    EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), c.Ours);
  }
}

// Without trust on first use, a new server is refused before sign-in with its
// key's fingerprint as OpenSSH prints it; the key is recorded once accepted
// with that fingerprint (never with another one), and a changed key is
// refused with both fingerprints until the new one is accepted in its place.
TEST_F(RemoteTest, NewAndChangedHostKeysWaitForTheUsersAcceptance) {
  opts_.RecordNewHosts = false;
  const std::string server_fp = KeygenFingerprint(g_server.Dir + "/host_ed25519.pub");
  ASSERT_EQ(server_fp.rfind("SHA256:", 0), 0u) << server_fp;
  const SSHOptions ssh{opts_.KnownHostsPath, "", opts_.ConnectTimeout, false};

  auto fresh = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), std::string("ssh dial: ") + kHostKeyUnknownMessage);
  EXPECT_TRUE(fresh.error().Is(ErrorKind::kHostKeyUnknown));
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailFingerprint), server_fp);
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailType), "ssh-ed25519");
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailHost), "127.0.0.1");
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailPort), std::to_string(g_server.Port));
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailKnownFingerprint), "");
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));
  EXPECT_TRUE(TestConnection(Cfg(root_), opts_).Is(ErrorKind::kHostKeyUnknown));

  // Another fingerprint than the server's is never recorded.
  Error wrong = AcceptHostKey("127.0.0.1", g_server.Port, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ssh);
  EXPECT_EQ(wrong.message(), std::string(kHostKeyNotShownMessage) + ": " + server_fp);
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));

  ASSERT_FALSE(AcceptHostKey("127.0.0.1", g_server.Port, server_fp, ssh));
  auto [type, key] = PublicKeyOf(g_server.Dir + "/host_ed25519.pub");
  const std::string line = "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + type + " " + key + "\n";
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), line);
  struct stat st {};
  ASSERT_EQ(stat(opts_.KnownHostsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto d = Connect(Cfg(root_), opts_);
    ASSERT_TRUE(d.ok()) << d.error().message();
  }

  // The server's key changes: both fingerprints are told.
  const std::string other = tmp_ + "/other";
  int rc = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  auto [otype, okey] = PublicKeyOf(other + ".pub");
  const std::string kept = "other.example ssh-ed25519 " + okey + "\n";
  WriteLocal(opts_.KnownHostsPath,
             kept + "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + otype + " " + okey + "\n");
  auto changed = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_TRUE(changed.error().Is(ErrorKind::kHostKeyChanged));
  EXPECT_EQ(changed.error().Detail(kHostKeyDetailFingerprint), server_fp);
  EXPECT_EQ(changed.error().Detail(kHostKeyDetailKnownFingerprint), KeygenFingerprint(other + ".pub"));
  // Accepting the new key replaces the old one for this server only.
  ASSERT_FALSE(AcceptHostKey("127.0.0.1", g_server.Port, server_fp, ssh));
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), kept + line);
  auto d = Connect(Cfg(root_), opts_);
  EXPECT_TRUE(d.ok()) << d.error().message();
}

}  // namespace
