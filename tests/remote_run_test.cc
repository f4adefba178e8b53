// Engine runs over SFTP against the real OpenSSH test server: dropped
// connections, links and empty folders kept, several connections, and a
// server that stops answering.
#include "remote_test_support.h"

using namespace remote_testing;

namespace {

TEST_F(RemoteTest, DroppedConnectionFailsTheWriteWithoutPartialFile) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  StringStream src(Pattern(8 * 1024 * 1024, 5));
  src.AtHalf = [] { KillConnections(); };
  Error err = d->WriteFile(ctx, "big.bin", src, 8 * 1024 * 1024, Time());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connection lost"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin"));
  // The destination goes on with a fresh connection (the next attempt of a
  // run), and the left-over temporary file was cleared through it.
  StringStream again("ok");
  EXPECT_FALSE(d->WriteFile(ctx, "after.txt", again, 2, Time()));
  EXPECT_EQ(ReadLocal(abs_ + "/after.txt"), "ok");
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin.baktmp"));
}

// Large files stream one by one; small ones are queued many at a time, and
// a dropped connection fails all of those in flight at once. Either way the
// run goes on over a fresh connection.
class RunDropTest : public RemoteTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RunDropTest, RunSurvivesDroppedConnectionsWithoutPartialFiles) {
  const size_t file_size = GetParam();
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 30; i++) {
    WriteLocal(src + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), Pattern(file_size, i));
  }
  auto run = [&](bool kill) {
    std::atomic<bool> killed{false};
    backup::ProgressFunc on_progress;
    if (kill) {
      on_progress = [&](const backup::ProgressEvent& ev) {
        if (ev.Phase == "exec" && ev.Done >= 4 && !killed.exchange(true)) KillConnections();
      };
    }
    auto res = RunEngine(src, 5, kill ? "run-1" : "run-2", on_progress);
    if (kill) {
      EXPECT_TRUE(killed.load());
    }
    return res;
  };
  auto first = run(true);
  // Each file that failed with the connection gets its next attempt over a
  // fresh one.
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 30);
  // Whatever is on the server under a final name is complete.
  int complete = 0;
  for (auto& e : fs::recursive_directory_iterator(abs_)) {
    if (!e.is_regular_file() || e.path().extension() == ".baktmp") continue;
    std::string name = e.path().filename();
    int i = std::atoi(name.c_str() + 1);
    EXPECT_EQ(ReadLocal(e.path()), Pattern(file_size, i)) << e.path();
    complete++;
  }
  EXPECT_EQ(complete, first.FilesCopied);
  // The next run completes the mirror and clears left-over temporary files.
  auto second = run(false);
  EXPECT_EQ(second.Status, "success") << second.Error;
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(abs_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(e.path().extension(), ".baktmp");
    files++;
  }
  EXPECT_EQ(files, 30);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunDropTest, ::testing::Values(size_t{300000}, size_t{20000}),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                           return p.param > 256 * 1024 ? std::string("Streamed") : std::string("Queued");
                         });

// A small file that cannot be stored (its name is taken by a folder on the
// server that the server's user cannot remove, so the run cannot replace
// it) fails its queued write and both later attempts; the run logs it as
// skipped with the server's error, copies every other file, and leaves no
// temporary file.
// What rsync -a would still change from src to dst, owners aside (the
// server writes as its own user): "" when they are equal.
std::string RsyncChanges(const std::string& src, const std::string& dst) {
  const std::string cmd = "rsync -a --no-o --no-g --dry-run --itemize-changes '" + src + "/' '" + dst + "/' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void SetLocalTimes(const std::string& path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Over SFTP as well: links (relative, absolute, dangling, to a folder) are
// stored as links with their target text (SYMLINK in the order OpenSSH's
// server reads it), read back as links (READLINK), replaced when their
// target changes or a file takes their place and back; empty folders are
// made and folder times set, so the backup equals the source as rsync -a
// leaves it.
TEST_F(RemoteTest, BackupKeepsLinksEmptyFoldersAndFolderTimes) {
  const std::string src = tmp_ + "/src";
  const int64_t t0 = 1600000000;
  struct Round {
    std::string Name;
    std::function<void()> Change;
    std::map<std::string, std::string> Reasons;
  };
  const std::vector<Round> rounds = {
      {"first copy",
       [&] {
         WriteLocal(src + "/f.txt", "f");
         WriteLocal(src + "/f2.txt", "f2");
         WriteLocal(src + "/a/in.txt", "in");
         fs::create_directories(src + "/empty/nested");
         fs::create_symlink("../f.txt", src + "/a/rel");
         fs::create_symlink(src + "/f.txt", src + "/abs");
         fs::create_symlink("nowhere/at/all", src + "/dangling");
         fs::create_symlink("a", src + "/to-folder");
         for (const char* f : {"/f.txt", "/f2.txt", "/a/in.txt", "/a/rel", "/abs", "/dangling", "/to-folder"}) {
           SetLocalTimes(src + f, t0);
         }
         chmod((src + "/empty/nested").c_str(), 0750);
         SetLocalTimes(src + "/empty/nested", t0 - 100);
         SetLocalTimes(src + "/empty", t0 - 200);
         SetLocalTimes(src + "/a", t0 - 300);
         SetLocalTimes(src, t0 - 400);
       },
       {{"a/in.txt", "missing"},
        {"a/rel", "missing"},
        {"abs", "missing"},
        {"dangling", "missing"},
        {"f.txt", "missing"},
        {"f2.txt", "missing"},
        {"to-folder", "missing"}}},
      {"a target changed, a link became a file and a file a link",
       [&] {
         fs::remove(src + "/a/rel");
         fs::create_symlink("../f2.txt", src + "/a/rel");
         fs::remove(src + "/abs");
         WriteLocal(src + "/abs", "now a file");
         fs::remove(src + "/f2.txt");
         fs::create_symlink("f.txt", src + "/f2.txt");
         for (const char* f : {"/a/rel", "/abs", "/f2.txt"}) SetLocalTimes(src + f, t0 + 1);
         SetLocalTimes(src + "/a", t0 - 301);
         SetLocalTimes(src, t0 - 401);
       },
       {{"a/rel", "target_changed"}, {"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"and back",
       [&] {
         fs::remove(src + "/abs");
         fs::create_symlink(src + "/f.txt", src + "/abs");
         fs::remove(src + "/f2.txt");
         WriteLocal(src + "/f2.txt", "f2 again");
         for (const char* f : {"/abs", "/f2.txt"}) SetLocalTimes(src + f, t0 + 2);
         SetLocalTimes(src, t0 - 402);
       },
       {{"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"nothing changed", [] {}, {}},
  };
  int n = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.Name);
    round.Change();
    auto res = RunEngine(src, 3, "run-" + std::to_string(++n));
    EXPECT_EQ(res.Status, "success") << res.Error;
    std::map<std::string, std::string> reasons;
    for (const auto& item : res.Plan.Items) reasons[item.RelPath] = item.Reason;
    EXPECT_EQ(reasons, round.Reasons);
    EXPECT_EQ(RsyncChanges(src, abs_), "");
  }
  EXPECT_EQ(fs::read_symlink(abs_ + "/a/rel").string(), "../f2.txt");
  EXPECT_EQ(fs::read_symlink(abs_ + "/abs").string(), src + "/f.txt");
  EXPECT_EQ(fs::read_symlink(abs_ + "/dangling").string(), "nowhere/at/all");
  EXPECT_EQ(fs::read_symlink(abs_ + "/to-folder").string(), "a");
  EXPECT_EQ(ReadLocal(src + "/f.txt"), "f");
  ExpectNoTemporaryFiles();
}

TEST_F(RemoteTest, RunLogsAQueuedFileThatKeepsFailingAndCopiesTheRest) {
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 40; i++)
    WriteLocal(src + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), Pattern(3000, i));
  WriteLocal(src + "/taken", "a file where the server has a folder");
  fs::create_directories(abs_ + "/taken/inside");
  WriteLocal(abs_ + "/taken/inside/x", "kept until the deletions");
  ChownTree(abs_, kShellUser);
  ASSERT_EQ(lchown((abs_ + "/taken/inside").c_str(), 0, 0), 0);  // x cannot be removed
  auto res = RunEngine(src, 3, "run-1");

  EXPECT_EQ(res.Status, "partial") << res.Error;
  EXPECT_EQ(res.FilesCopied, 40);
  EXPECT_EQ(res.FilesSkipped, 2);  // the folder's replacement, then the file
  EXPECT_TRUE(fs::exists(abs_ + "/taken/inside/x"));
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(ReadLocal(abs_ + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i)), Pattern(3000, i));
  }
  std::ifstream log(res.LogPath);
  int skips = 0, copies = 0;
  for (std::string line; std::getline(log, line);) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    const std::string event = j->value("event", "");
    if (event == "copy") copies++;
    if (event != "skip") continue;
    skips++;
    EXPECT_EQ(j->value("path", ""), "taken");
    EXPECT_NE(j->value("error", "").find("rename"), std::string::npos) << line;
  }
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(copies, 40);
  ExpectNoTemporaryFiles();
}

// Many small files are spread over several connections (each its own
// server process); every file arrives whole under its final name, and the
// temporary files opened ahead on each connection are all used or cleared.
TEST_F(RemoteTest, ManySmallFilesSpreadOverSeveralConnections) {
  opts_.MaxConnections = 3;
  std::string src = tmp_ + "/src";
  auto size_of = [](int i) { return static_cast<size_t>(i % 7 == 0 ? 0 : 500 + i * 37); };
  for (int i = 0; i < 400; i++)
    WriteLocal(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), Pattern(size_of(i), i));
  const size_t before = ConnectionProcesses().size();
  size_t most = 0;
  std::atomic<bool> looked{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase == "exec" && ev.Done >= 200 && !looked.exchange(true)) most = ConnectionProcesses().size();
  });
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 400);
  EXPECT_EQ(most, before + 3) << "connections open during the run";
  for (int i = 0; i < 400; i++) {
    const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadLocal(abs_ + "/" + rel), Pattern(size_of(i), i)) << rel;
  }
  ExpectNoTemporaryFiles();
  // Nothing changed: the next run copies nothing.
  auto again = RunEngine(src, 3, "run-2");
  EXPECT_EQ(again.Status, "success") << again.Error;
  EXPECT_EQ(again.FilesCopied, 0);
}

// One of several connections breaks in the middle of a run: the files it
// had in flight fail there and get their next attempt over the others (or
// a fresh one), so the run still ends with every file whole and nothing
// left half-written.
TEST_F(RemoteTest, RunSurvivesOneOfSeveralConnectionsDropping) {
  opts_.MaxConnections = 3;
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 400; i++)
    WriteLocal(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), Pattern(3000 + i, i));
  const std::vector<int> before = ConnectionProcesses();
  std::atomic<bool> killed{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase != "exec" || ev.Done < 100 || killed.exchange(true)) return;
    std::vector<int> now = ConnectionProcesses();
    ASSERT_GT(now.size(), before.size() + 1);
    KillConnection(now.back());  // the newest: not the primary connection
  });
  EXPECT_TRUE(killed.load());
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 400);
  for (int i = 0; i < 400; i++) {
    const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadLocal(abs_ + "/" + rel), Pattern(3000 + i, i)) << rel;
  }
  ExpectNoTemporaryFiles();
}

// --- a server that stops answering ---

// Every wait on a server that stopped answering (its processes stopped,
// the connections still open) ends after the reply time-out with a lost
// connection; the destination goes on over a fresh connection.
TEST_F(RemoteTest, SilentServerFailsTheWaitsAfterTheTimeOut) {
  opts_.ReplyTimeout = std::chrono::milliseconds(1500);
  WriteLocal(abs_ + "/r.bin", Pattern(300000, 2));
  ChownTree(abs_, kShellUser);
  auto ctx = Context::Background();
  struct Case {
    std::string Name;
    std::function<Error(SFTPDest&)> Op;
  } cases[] = {
      {"small write",
       [&](SFTPDest& d) {
         StringStream s("x");
         return d.WriteFile(ctx, "a.txt", s, 1, Time());
       }},
      {"streamed write",
       [&](SFTPDest& d) {
         StringStream s(Pattern(400000, 3));
         return d.WriteFile(ctx, "b.bin", s, 400000, Time());
       }},
      {"listing",
       [&](SFTPDest& d) {
         auto l = d.List(ctx);
         return l.ok() ? Error() : l.error();
       }},
      {"removal", [&](SFTPDest& d) { return d.Remove(ctx, "r.bin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = Open(root_);
    ASSERT_TRUE(d);
    ASSERT_GT(SignalConnections(SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    Error err = c.Op(*d);
    const auto took = std::chrono::steady_clock::now() - start;
    SignalConnections(SIGCONT);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("no reply from the server for 1500 ms"), std::string::npos) << err.message();
    EXPECT_LT(took, std::chrono::seconds(20));
    // The next operation runs over a fresh connection.
    StringStream again("ok");
    EXPECT_FALSE(d->WriteFile(ctx, "after.txt", again, 2, Time()));
    EXPECT_EQ(ReadLocal(abs_ + "/after.txt"), "ok");
    EXPECT_FALSE(d->Close());
  }
}

// A cancelled caller waiting on a server that stopped answering gets its
// answer at once, long before the reply time-out: an operation with its
// own context, queued writes through the watched run context, and a fork.
TEST_F(RemoteTest, CancelEndsWaitsOnASilentServer) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto [run, cancelRun] = Context::WithCancel(Context::Background());
  d->WatchCancel(run);
  ASSERT_GT(SignalConnections(SIGSTOP), 0);
  std::atomic<int> told{0};
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(d->QueueWrite("q" + std::to_string(i), "data", Time(), [&](Error err) {
      EXPECT_TRUE(err);
      told++;
    }));
  }
  Error write_err;
  std::thread writer([&] {
    StringStream s(Pattern(400000, 4));
    write_err = d->WriteFile(run, "big.bin", s, 400000, Time());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  cancelRun();
  writer.join();
  for (int i = 0; i < 1000 && told < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  SignalConnections(SIGCONT);
  EXPECT_TRUE(write_err);
  EXPECT_EQ(told.load(), 5);
  EXPECT_LT(took, std::chrono::seconds(10));  // the reply time-out is 60 s
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin"));

  // A fork on a stopped server ends once cancelled.
  std::string cur = abs_ + "/P/" + layout::kCurrentFolderName;
  for (int i = 0; i < 3; i++) WriteLocal(cur + "/f" + std::to_string(i), Pattern(1000, i));
  ChownTree(abs_, kShellUser);
  auto f = Open(".");
  ASSERT_TRUE(f);
  auto [fctx, cancelFork] = Context::WithCancel(Context::Background());
  std::atomic<bool> stopped{false};
  Result<layout::RemoteForkPaths> forked = Error::New("not run");
  std::thread forker([&] {
    forked = layout::ForkRemote(
        f->Client(), root_, "P", "old", nullptr,
        [&](int64_t, int64_t, const std::string&, const std::string& m, double) {
          if (m == "copying" && !stopped.exchange(true)) SignalConnections(SIGSTOP);
        },
        fctx);
  });
  for (int i = 0; i < 1000 && !stopped; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto fork_start = std::chrono::steady_clock::now();
  cancelFork();
  forker.join();
  const auto fork_took = std::chrono::steady_clock::now() - fork_start;
  SignalConnections(SIGCONT);
  ASSERT_TRUE(stopped.load());
  ASSERT_FALSE(forked.ok());
  EXPECT_LT(fork_took, std::chrono::seconds(10));
}

// A run whose server stops answering part-way: the files in flight fail
// with the lost connection and are tried again over a fresh one, and the
// run completes.
TEST_F(RemoteTest, RunGoesOnAfterTheServerStopsAnswering) {
  opts_.ReplyTimeout = std::chrono::milliseconds(1500);
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 20; i++)
    WriteLocal(src + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i), Pattern(300000, i));
  std::atomic<bool> stopped{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase == "exec" && ev.Done >= 3 && !stopped.exchange(true)) SignalConnections(SIGSTOP);
  });
  SignalConnections(SIGCONT);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 20);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ReadLocal(abs_ + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i)), Pattern(300000, i));
  }
}

}  // namespace
