// Tests of the SSH connection (the pure path and fork-command rules, connecting,
// host keys on first use) against a real OpenSSH server on 127.0.0.1; the
// destination, fork and sign-in tests of the same program are in
// remote_dest_test.cc, remote_fork_test.cc and remote_signin_test.cc.
#include "remote_test_support.h"

using namespace remote_testing;

namespace {

// The test server, started once for the whole program.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

TEST(RemotePathTest, CleansAndNeverLeavesRoot) {
  struct Case {
    std::string Root, Rel, Want;
  } cases[] = {
      {"r", "a\\b\\c.txt", "r/a\\b\\c.txt"},
      {"r", "../../x", "r/x"},
      {"r", "", "r"},
      {"r", ".", "r"},
      {"r", "a//b/./c", "r/a/b/c"},
      {"/srv/b", "x/../../y", "/srv/b/y"},
      {".", "a/b", "a/b"},
      {".", "..", "."},
      {"r", "/abs/path", "r/abs/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemotePath(c.Root, c.Rel), c.Want) << c.Root << " + " << c.Rel;
}

// A root is used the same way by the run, the fork, the folder browser and
// the connection test: an absolute one stays absolute.
TEST(RemotePathTest, RootsKeepWhetherTheyAreAbsolute) {
  struct Case {
    std::string Root, Want;
  } cases[] = {{"", "."},           {".", "."},      {"/", "/"},          {"//", "/"}, {"/srv/b/", "/srv/b"},
               {"srv/b/", "srv/b"}, {"a\\b", "a/b"}, {"/a//./b/", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(NormalRoot(c.Root), c.Want) << c.Root;
  // The layout's paths agree: an absolute root gives absolute folders.
  EXPECT_EQ(layout::CurrentPathRemote("/srv/b", "P"), "/srv/b/P/" + std::string(layout::kCurrentFolderName));
  EXPECT_EQ(layout::CurrentPathRemote("srv/b", "P"), "srv/b/P/" + std::string(layout::kCurrentFolderName));
}

TEST(RemotePathTest, TimesAreStoredAsUnsigned32BitSeconds) {
  struct Case {
    int64_t In, Want;
  } cases[] = {{-315619200, 0},
               {-1, 0},
               {0, 0},
               {1600000000, 1600000000},
               {4294967295LL, 4294967295LL},
               {4294967296LL, 4294967295LL},
               {7258118400LL, 4294967295LL}};
  for (const auto& c : cases) EXPECT_EQ(StoredSeconds(c.In), c.Want) << c.In;
}

TEST(RemotePathTest, UnsafeListingNames) {
  for (std::string bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(SafeEntryName(bad)) << bad;
  for (std::string ok : {"a", "...", ".hidden", "a b", "נוכחי", "x\\y"}) EXPECT_TRUE(SafeEntryName(ok)) << ok;
}

TEST(RemoteForkRulesTest, ServerCopyCommandQuotesEveryPath) {
  EXPECT_EQ(layout::ShellSingleQuote("Team's files"), "'Team'\\''s files'");
  EXPECT_EQ(layout::ShellSingleQuote(""), "''");
  EXPECT_EQ(layout::ServerCopyCommand("a b/$x", "`id`/c'd"),
            "cp -a 'a b/$x' '`id`/c'\\''d' 2>/dev/null || cp -R 'a b/$x' '`id`/c'\\''d'");
}

TEST(RemoteForkRulesTest, NilSessionAndBlankArguments) {
  EXPECT_EQ(layout::EnsureRemoteCurrent(nullptr, "", "p").error().message(), "sftp client is nil");
  EXPECT_EQ(layout::ForkRemote(nullptr, "r", "p", "f", nullptr).error().message(), "sftp client is nil");
  EXPECT_EQ(layout::RemoveRemoteDir(nullptr, "x").message(), "sftp client is nil");
  EXPECT_FALSE(IsNotExist(Error()));
  EXPECT_TRUE(IsNotExist(Error::Wrap("outer", Error::New("stat x: no such file", ErrorKind::kNotExist))));
  EXPECT_FALSE(IsNotExist(Error::New("permission denied")));
}

// --- connecting ---

TEST_F(RemoteTest, ConnectRequiresHostAndUser) {
  for (auto cfg : {SFTPConfig{"", 22, "u", "p", "r"}, SFTPConfig{"127.0.0.1", 22, "", "p", "r"}}) {
    auto d = Connect(cfg, opts_);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "SFTP host and user are required");
  }
}

TEST_F(RemoteTest, ConnectFailuresAreWrappedAndNeverShowThePassword) {
  // A listener that accepts TCP but never speaks SSH.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silent_port = ntohs(a.sin_port);
  // A port with nobody listening.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(closed, reinterpret_cast<sockaddr*>(&b), sizeof b);
  len = sizeof b;
  getsockname(closed, reinterpret_cast<sockaddr*>(&b), &len);
  int closed_port = ntohs(b.sin_port);
  ::close(closed);

  const std::string secret = "s3cret-Pa55-never-shown";
  struct Case {
    std::string Name;
    SFTPConfig Cfg;
  } cases[] = {
      {"wrong password", {"127.0.0.1", g_server.Port, kShellUser, secret, root_}},
      {"unknown user", {"127.0.0.1", g_server.Port, "nosuchuser", secret, root_}},
      {"closed port", {"127.0.0.1", closed_port, kShellUser, secret, root_}},
      {"silent server", {"127.0.0.1", silent_port, kShellUser, secret, root_}},
  };
  opts_.ConnectTimeout = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    auto d = Connect(c.Cfg, opts_);
    ASSERT_FALSE(d.ok()) << c.Name;
    const std::string& msg = d.error().message();
    EXPECT_EQ(msg.rfind("ssh dial: ", 0), 0u) << c.Name << ": " << msg;
    EXPECT_GT(msg.size(), strlen("ssh dial: ")) << c.Name;
    EXPECT_EQ(msg.find(secret), std::string::npos) << c.Name;
  }
  ::close(silent);
  // Nothing was recorded for servers that did not let us in.
  std::string kh = ReadLocal(opts_.KnownHostsPath);
  EXPECT_EQ(kh.find(std::to_string(closed_port)), std::string::npos);
  EXPECT_EQ(kh.find(std::to_string(silent_port)), std::string::npos);
}

TEST_F(RemoteTest, PortZeroMeansTwentyTwo) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    ::close(s);
    GTEST_SKIP() << "port 22 is taken on this machine";
  }
  // Accept the dial on port 22 and hang up at once.
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) {
      accepted = true;
      ::close(c);
    }
  });
  opts_.ConnectTimeout = std::chrono::milliseconds(5000);
  auto d = Connect(SFTPConfig{"127.0.0.1", 0, kShellUser, kShellPass, root_}, opts_);
  EXPECT_FALSE(d.ok());
  shutdown(s, SHUT_RDWR);
  t.join();
  ::close(s);
  EXPECT_TRUE(accepted);
}

TEST_F(RemoteTest, HostKeyTrustOnFirstUseAndChangedKeyRefused) {
  ASSERT_FALSE(fs::exists(opts_.KnownHostsPath));
  {
    auto d = Open(root_);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Close());
  }
  std::string recorded = ReadLocal(opts_.KnownHostsPath);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(g_server.Port)), std::string::npos) << recorded;
  {
    auto d = Open(root_);  // same key: fine
    ASSERT_TRUE(d);
  }
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), recorded);

  // Replace the recorded key by another ed25519 key.
  std::string other = tmp_ + "/other";
  int st = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  std::string pub = ReadLocal(other + ".pub");
  std::istringstream ps(pub);
  std::string type, key;
  ps >> type >> key;
  std::string forged = "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + type + " " + key + "\n";
  WriteLocal(opts_.KnownHostsPath, forged);

  auto d = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  Error te = TestConnection(Cfg(root_), opts_);
  EXPECT_EQ(te.message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), forged);  // nothing new recorded
}

TEST_F(RemoteTest, RootIsNormalisedAndCreated) {
  struct Case {
    std::string Root, Want;
  } cases[] = {{root_ + "/a/b/", root_ + "/a/b"}, {"", "."}, {"/", "/"}, {abs_ + "/abs//", abs_ + "/abs/"}};
  cases[3].Want = abs_ + "/abs/";
  // Trailing slashes go; inner ones stay as typed.
  cases[3].Want.pop_back();
  for (const auto& c : cases) {
    auto d = Open(c.Root);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Root(), c.Want);
    EXPECT_EQ(d->FreeBytes().value(), 4611686018427387904ULL);
  }
  EXPECT_TRUE(fs::is_directory(abs_ + "/a/b"));
  EXPECT_TRUE(fs::is_directory(abs_ + "/abs"));
}

TEST_F(RemoteTest, TestConnectionOutcomes) {
  EXPECT_FALSE(TestConnection(Cfg(root_ + "/fresh"), opts_));
  EXPECT_TRUE(fs::is_directory(abs_ + "/fresh"));
  // A folder the account may neither read nor write into.
  fs::create_directories(abs_ + "/locked");
  ChownTree(abs_, kShellUser);
  chown((abs_ + "/locked").c_str(), 0, 0);
  chmod((abs_ + "/locked").c_str(), 0700);
  Error err = TestConnection(Cfg(root_ + "/locked/sub"), opts_);
  EXPECT_EQ(err.message().rfind("cannot access remote path: ", 0), 0u) << err.message();
  SFTPConfig bad = Cfg(root_);
  bad.Password = "wrong";
  EXPECT_EQ(TestConnection(bad, opts_).message().rfind("ssh dial: ", 0), 0u);
}

// --- the destination ---

}  // namespace
