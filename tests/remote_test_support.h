// What the SFTP test files share: the OpenSSH test server started once per
// test program (tools/sshd-test-server.sh; it needs root to create its test
// accounts, without it every test is skipped), its accounts, helpers that
// look at or signal its processes, and the fixture that opens destinations
// and runs the engine against it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "backup/engine.h"
#include "common/json.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/local_version.h"
#include "layout/remote_fork.h"
#include "remote/sftp_dest.h"

namespace remote_testing {

namespace fs = std::filesystem;
using namespace qs;
using namespace qs::remote;

inline constexpr char kShellUser[] = "qstest";
inline constexpr char kShellPass[] = "qstest-pass";
inline constexpr char kSftpUser[] = "qssftp";
inline constexpr char kSftpPass[] = "qssftp-pass";

struct ServerInfo {
  bool Up = false;
  int Port = 0;
  std::string Dir;
  std::string Why;
};
inline ServerInfo g_server;

inline std::string Script() { return std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh"; }

inline std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

class SshdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      g_server.Why = "the test server needs root to create its accounts";
      return;
    }
    char tmpl[] = "/tmp/qs-remote-sshd-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_server.Dir = tmpl;
    int st = 0;
    std::string out;
    for (int attempt = 0; attempt < 3; attempt++) {
      out = RunCapture(Script() + " start " + g_server.Dir, &st);
      if (st == 0) break;
    }
    if (st != 0) {
      g_server.Why = "test server did not start: " + out;
      return;
    }
    g_server.Port = std::atoi(out.c_str());
    g_server.Up = g_server.Port > 0;
  }
  void TearDown() override {
    if (g_server.Dir.empty()) return;
    int st = 0;
    RunCapture(Script() + " stop " + g_server.Dir, &st);
    std::error_code ec;
    fs::remove_all(g_server.Dir, ec);
  }
};

inline std::string HomeOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

inline std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteLocal(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Gives the file to the test account, as if it had written it.
inline void ChownTree(const std::string& path, const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  if (!pw) return;
  if (lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  if (fs::is_directory(path)) {
    for (auto& e : fs::recursive_directory_iterator(path)) {
      if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
  }
}

// The parent of every process (from /proc).
inline std::map<int, int> ParentsOfProcesses() {
  std::map<int, int> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadLocal(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::atoi(name.c_str())] = ppid;
  }
  return parent;
}

// Sends sig to the per-connection processes of the test server (every
// descendant of the listener). SIGKILL drops every open connection while
// the server keeps listening; SIGSTOP makes the open connections' server
// stop answering while they stay open (SIGCONT lets them go on).
inline int SignalConnections(int sig) {
  std::string pidtext = ReadLocal(g_server.Dir + "/sshd.pid");
  int listener = std::atoi(pidtext.c_str());
  if (listener <= 0) return 0;
  std::map<int, int> parent = ParentsOfProcesses();
  int killed = 0;
  for (auto [pid, ppid] : parent) {
    for (int up = ppid, hops = 0; up > 1 && hops < 10; up = parent.count(up) ? parent[up] : 0, hops++) {
      if (up == listener) {
        kill(pid, sig);
        killed++;
        break;
      }
    }
  }
  return killed;
}
inline int KillConnections() { return SignalConnections(SIGKILL); }

// The server's per-connection processes: one child of the listener for
// each open connection, oldest (lowest pid) first.
inline std::vector<int> ConnectionProcesses() {
  int listener = std::atoi(ReadLocal(g_server.Dir + "/sshd.pid").c_str());
  std::vector<int> out;
  for (auto [pid, ppid] : ParentsOfProcesses()) {
    if (ppid == listener && listener > 0) out.push_back(pid);
  }
  return out;
}

// Kills one connection's server processes (the connection's own process
// and everything below it); the other connections stay up.
inline void KillConnection(int pid) {
  auto parent = ParentsOfProcesses();
  for (auto [p, pp] : parent) {
    for (int up = pp, hops = 0; up > 1 && hops < 10; up = parent.count(up) ? parent[up] : 0, hops++) {
      if (up == pid) {
        kill(p, SIGKILL);
        break;
      }
    }
  }
  kill(pid, SIGKILL);
}

// A stream over a string, optionally failing or calling a hook part-way.
class StringStream : public backup::ReadStream {
 public:
  explicit StringStream(std::string data, size_t chunk = 32768) : data_(std::move(data)), chunk_(chunk) {}
  size_t FailAt = std::string::npos;  // fail once this many bytes were read
  std::function<void()> AtHalf;       // called once when half was read
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= FailAt) return Error::New("reader broke");
    if (AtHalf && pos_ >= data_.size() / 2) {
      auto f = std::move(AtHalf);
      AtHalf = nullptr;
      f();
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    if (FailAt != std::string::npos) k = std::min(k, FailAt - pos_);
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

inline std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root there are no test accounts; as root the server must run.
    if (!g_server.Up && geteuid() == 0) FAIL() << g_server.Why;
    if (!g_server.Up) GTEST_SKIP() << g_server.Why;
    static std::atomic<int> counter{0};
    root_ = "qs-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    home_ = HomeOf(kShellUser);
    abs_ = home_ + "/" + root_;
    char tmpl[] = "/tmp/qs-remote-kh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    opts_.KnownHostsPath = tmp_ + "/cfg/known_hosts";
  }
  void TearDown() override {
    std::error_code ec;
    if (!abs_.empty()) fs::remove_all(abs_, ec);
    if (!sftp_abs_.empty()) fs::remove_all(sftp_abs_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  SFTPConfig Cfg(const std::string& root) const {
    return SFTPConfig{"127.0.0.1", g_server.Port, kShellUser, kShellPass, root};
  }
  std::unique_ptr<SFTPDest> Open(const std::string& root, filter::Matcher m = filter::Matcher()) {
    auto d = Connect(Cfg(root), opts_, std::move(m));
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return nullptr;
    return std::move(d).value();
  }

  // A destination at root_ that already holds "f.txt" with "old version".
  std::unique_ptr<SFTPDest> OpenWithOldFile() {
    auto d = Open(root_);
    if (!d) return nullptr;
    StringStream first("old version");
    Error err = d->WriteFile(Context::Background(), "f.txt", first, 11, Time());
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : std::move(d);
  }

  // One engine run of src into root_ over a fresh connection, its log in
  // tmp_/logs.
  backup::RunResult RunEngine(const std::string& src, int workers, const std::string& run_id,
                              backup::ProgressFunc on_progress = nullptr, ContextPtr ctx = Context::Background()) {
    fs::create_directories(tmp_ + "/logs");
    auto engine = backup::NewEngine([this]() -> Result<std::string> { return tmp_ + "/logs"; });
    store::Branch br;
    br.ID = "branch-1";
    br.SourcePath = src;
    br.DestPath = root_;
    br.CopyWorkers = workers;
    auto d = Connect(Cfg(root_), opts_);
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return backup::RunResult{};
    backup::RunOptions ro;
    ro.Branch = br;
    ro.RunID = run_id;
    ro.Dest = std::move(d).value();
    ro.OnProgress = std::move(on_progress);
    return engine->Run(ctx, std::move(ro));
  }

  // Stat of a server file as the test sees it locally, without following a
  // final link.
  static struct stat LocalLstat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  // No temporary file is left anywhere under the destination's folder.
  void ExpectNoTemporaryFiles() {
    for (auto& e : fs::recursive_directory_iterator(abs_)) {
      EXPECT_NE(e.path().extension(), ".baktmp") << e.path();
    }
  }

  // The file at rel under the destination's folder holds content and
  // carries mtime.
  void ExpectStored(const std::string& rel, const std::string& content, time_t mtime) {
    const std::string p = abs_ + "/" + rel;
    EXPECT_EQ(ReadLocal(p), content) << p;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mtime, mtime) << p;
  }

  std::string root_, home_, abs_, tmp_, sftp_abs_;
  ConnectOptions opts_;
};

// --- pure rules ---
}  // namespace remote_testing
