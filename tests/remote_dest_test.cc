// Tests of the SFTP destination against the real OpenSSH test server: writes,
// reads and listings, paths and names, links, permission bits and times.
#include "remote_test_support.h"

using namespace remote_testing;

namespace {

TEST_F(RemoteTest, WriteFileIsAtomicAndCarriesTheTime) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  Time t = Time::FromUnix(1600000000);
  struct Case {
    std::string Rel;
    size_t Size;
  } cases[] = {{"empty.bin", 0}, {"small.txt", 100}, {"deep/er/still/multi.bin", 3 * 1024 * 1024 + 17}};
  for (const auto& c : cases) {
    std::string data = Pattern(c.Size, static_cast<int>(c.Size));
    StringStream src(data);
    ASSERT_FALSE(d->WriteFile(ctx, c.Rel, src, static_cast<int64_t>(c.Size), t)) << c.Rel;
    std::string local = abs_ + "/" + c.Rel;
    struct stat st {};
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000) << c.Rel;
    EXPECT_EQ(st.st_atime, 1600000000) << c.Rel;
    EXPECT_EQ(ReadLocal(local), data) << c.Rel;
    EXPECT_FALSE(fs::exists(local + ".baktmp")) << c.Rel;
  }
  // Replacing an existing file; the zero time leaves the server's time.
  StringStream again("new content");
  ASSERT_FALSE(d->WriteFile(ctx, "small.txt", again, 11, Time()));
  EXPECT_EQ(ReadLocal(abs_ + "/small.txt"), "new content");
  struct stat st {};
  ASSERT_EQ(stat((abs_ + "/small.txt").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1600000000);
  // Dot segments stay inside the root; a backslash is part of a name.
  StringStream up("x");
  ASSERT_FALSE(d->WriteFile(ctx, "..\\..\\escape.txt", up, 1, t));
  EXPECT_EQ(ReadLocal(abs_ + "/..\\..\\escape.txt"), "x");
  EXPECT_FALSE(fs::exists(abs_ + "/escape.txt"));
  StringStream up2("y");
  ASSERT_FALSE(d->WriteFile(ctx, "../../escape2.txt", up2, 1, t));
  EXPECT_EQ(ReadLocal(abs_ + "/escape2.txt"), "y");
}

TEST_F(RemoteTest, FailedWriteKeepsTheOldFileAndNoTemporary) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  for (size_t fail_at : {size_t{0}, size_t{300000}}) {
    StringStream broken(Pattern(1000000, 3));
    broken.FailAt = fail_at;
    Error err = d->WriteFile(ctx, "f.txt", broken, 1000000, Time());
    EXPECT_EQ(err.message(), "reader broke");
    EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
    EXPECT_FALSE(fs::exists(abs_ + "/f.txt.baktmp"));
  }
}

// Small files are read whole and stored in one go; each way that can fail
// leaves the old state and no temporary file.
TEST_F(RemoteTest, WholeFileWritesFailCleanly) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  fs::create_directories(abs_ + "/taken/inside");
  ChownTree(abs_, kShellUser);

  struct Case {
    const char* Name;
    std::string Rel;
    size_t FailAt;
    std::string Want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"source breaks", "f.txt", 1000, "reader broke"},
      {"final name is a folder that is not empty", "taken", std::string::npos, "rename"},
      {"parent is a file", "f.txt/child", std::string::npos, "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StringStream src(Pattern(50000, 5), 4096);
    src.FailAt = c.FailAt;
    Error err = d->WriteFile(ctx, c.Rel, src, 50000, Time());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.Want), std::string::npos) << err.message();
    EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
    EXPECT_TRUE(fs::is_directory(abs_ + "/taken/inside"));
    EXPECT_FALSE(fs::exists(abs_ + "/" + c.Rel + ".baktmp"));
  }
  // The same destination goes on working, into folders it has to create.
  StringStream fine(Pattern(50000, 6), 4096);
  ASSERT_FALSE(d->WriteFile(ctx, "new/deep/g.bin", fine, 50000, Time::FromUnix(1500000000)));
  EXPECT_EQ(ReadLocal(abs_ + "/new/deep/g.bin"), Pattern(50000, 6));
  struct stat st;
  ASSERT_EQ(stat((abs_ + "/new/deep/g.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

// Files announced before a series of writes get their folders made and
// their temporary files opened ahead. Whatever the writers then do, every
// written file is complete with its time, an announced file that is never
// written leaves nothing behind, and a write that cannot happen fails as it
// would without the announcement.
TEST_F(RemoteTest, AnnouncedWritesOpenAheadAndLeaveNothingBehind) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  StringStream blocker("a file where a folder is expected");
  ASSERT_FALSE(d->WriteFile(ctx, "blocker", blocker, 33, Time()));
  ASSERT_TRUE(d->List(ctx).ok());  // the folders the announcement starts from

  constexpr int kFiles = 160;
  auto rel = [](int i) { return "n" + std::to_string(i % 4) + "/deep/f" + std::to_string(i); };
  auto size = [](int i) { return static_cast<size_t>(500 + i * 97); };
  // Never written: one early (let go while the window moves on) and one
  // late (cleared at the end).
  auto skipped = [](int i) { return i == 5 || i == kFiles - 2; };
  std::vector<backup::Destination::PlannedWrite> planned;
  for (int i = 0; i < kFiles; i++) planned.push_back({rel(i), static_cast<int64_t>(size(i))});
  planned.push_back({"grown.bin", 10});     // announced small, streamed when written
  planned.push_back({"blocker/x.txt", 5});  // its folder cannot be made
  d->ExpectWrites(planned.size(), [&planned](size_t i) { return planned[i]; });

  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; w++) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kFiles;) {
        if (skipped(i)) continue;
        StringStream src(Pattern(size(i), i), 4096);
        if (d->WriteFile(ctx, rel(i), src, static_cast<int64_t>(size(i)), Time::FromUnix(1650000000 + i))) {
          failures++;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  StringStream grown(Pattern(600000, 7));
  EXPECT_FALSE(d->WriteFile(ctx, "grown.bin", grown, 10, Time()));
  StringStream blocked("x");
  Error err = d->WriteFile(ctx, "blocker/x.txt", blocked, 1, Time());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  d->ExpectWrites(0, nullptr);

  for (int i = 0; i < kFiles; i++) {
    if (skipped(i)) {
      EXPECT_FALSE(fs::exists(abs_ + "/" + rel(i))) << rel(i);
      continue;
    }
    ExpectStored(rel(i), Pattern(size(i), i), 1650000000 + i);
  }
  EXPECT_EQ(ReadLocal(abs_ + "/grown.bin"), Pattern(600000, 7));
  EXPECT_EQ(ReadLocal(abs_ + "/blocker"), "a file where a folder is expected");
  ExpectNoTemporaryFiles();
  EXPECT_FALSE(d->Close());
}

// Queued writes: many small files in flight at once (more than the client
// keeps under way, so callers also wait for room), each outcome told once,
// with the same results as WriteFile: complete files with their times, and
// after a failure the old state and no temporary file.
TEST_F(RemoteTest, QueuedWritesTellEachOutcomeAndLeaveNothingBehind) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  fs::create_directories(abs_ + "/taken/inside");
  ChownTree(abs_, kShellUser);
  ASSERT_TRUE(d->List(ctx).ok());
  ASSERT_GE(d->QueuedWriteLimit(), 65536);

  constexpr int kFiles = 300;
  auto rel = [](int i) { return "q" + std::to_string(i % 3) + "/f" + std::to_string(i); };
  auto size = [](int i) { return static_cast<size_t>(i * 211 % 65536); };  // 0 among them
  std::vector<backup::Destination::PlannedWrite> planned;
  for (int i = 0; i < kFiles; i++) planned.push_back({rel(i), static_cast<int64_t>(size(i))});
  d->ExpectWrites(planned.size(), [&planned](size_t i) { return planned[i]; });

  struct Failing {
    const char* Name;
    std::string Rel;
    std::string Want;  // part of the error text
  };
  const std::vector<Failing> failing = {
      {"final name is a folder that is not empty", "taken", "rename"},
      {"parent is a file", "f.txt/child", "open"},  // the caller's next attempt, WriteFile, tells more
  };
  std::mutex mu;
  std::map<std::string, std::vector<Error>> told;
  auto done = [&](std::string key) {
    return [&mu, &told, key](Error err) {
      std::lock_guard<std::mutex> lock(mu);
      told[key].push_back(std::move(err));
    };
  };
  std::atomic<int> next{0}, refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; t++) {
    callers.emplace_back([&] {
      for (int i; (i = next++) < kFiles;) {
        if (!d->QueueWrite(rel(i), Pattern(size(i), i), Time::FromUnix(1660000000 + i), done(rel(i)))) refused++;
      }
    });
  }
  for (const auto& f : failing) {
    EXPECT_TRUE(d->QueueWrite(f.Rel, Pattern(5000, 9), Time(), done(f.Rel)));
  }
  for (auto& t : callers) t.join();
  d->ExpectWrites(0, nullptr);
  for (int spins = 0; spins < 2000; spins++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (told.size() == kFiles + failing.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_EQ(refused.load(), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(told.size(), kFiles + failing.size());
  for (int i = 0; i < kFiles; i++) {
    ASSERT_EQ(told[rel(i)].size(), 1u) << rel(i);
    EXPECT_FALSE(told[rel(i)][0]) << rel(i) << ": " << told[rel(i)][0].message();
    ExpectStored(rel(i), Pattern(size(i), i), 1660000000 + i);
  }
  for (const auto& f : failing) {
    SCOPED_TRACE(f.Name);
    ASSERT_EQ(told[f.Rel].size(), 1u);
    ASSERT_TRUE(told[f.Rel][0]);
    EXPECT_NE(told[f.Rel][0].message().find(f.Want), std::string::npos) << told[f.Rel][0].message();
  }
  EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
  EXPECT_TRUE(fs::is_directory(abs_ + "/taken/inside"));
  ExpectNoTemporaryFiles();
  EXPECT_FALSE(d->QueueWrite("big.bin", Pattern(static_cast<size_t>(d->QueuedWriteLimit()) + 1, 1), Time(),
                             [](Error) { ADD_FAILURE() << "a refused write must not be told"; }));
  EXPECT_FALSE(d->Close());
}

TEST_F(RemoteTest, ListWalksTheTreeWithFilterAndCancellation) {
  WriteLocal(abs_ + "/a.txt", "aaa");
  WriteLocal(abs_ + "/sub/b.txt", "bb");
  WriteLocal(abs_ + "/sub/deeper/c.bin", "c");
  WriteLocal(abs_ + "/node_modules/x/y.js", "y");
  WriteLocal(abs_ + "/web/node_modules/z.js", "z");
  WriteLocal(abs_ + "/left.baktmp", "tmp");
  fs::create_directories(abs_ + "/emptydir");
  ChownTree(abs_, kShellUser);
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (abs_ + "/a.txt").c_str(), ts, 0);

  auto d = Open(root_, filter::New({"node_modules/**"}));
  ASSERT_TRUE(d);
  auto l = d->List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::vector<std::string> got;
  for (auto e : *l) got.push_back(std::string(e.RelPath) + (e.IsDir ? "/" : ":" + std::to_string(e.Size)));
  std::vector<std::string> want = {"a.txt:3",     "emptydir/",   "left.baktmp:3",      "sub/",
                                   "sub/b.txt:2", "sub/deeper/", "sub/deeper/c.bin:1", "web/"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(l->Find("a.txt")->ModTime, Time::FromUnix(1500000000));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto c = d->List(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context canceled");

  // One unreadable folder fails the whole listing.
  fs::create_directories(abs_ + "/sub/locked");
  chmod((abs_ + "/sub/locked").c_str(), 0700);  // owned by root
  auto f = d->List(Context::Background());
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("permission denied"), std::string::npos) << f.error().message();
}

TEST_F(RemoteTest, OpenReadRemoveAndEnsureDir) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  std::string big = Pattern(2 * 1024 * 1024 + 12345, 9);
  WriteLocal(abs_ + "/r/big.bin", big);
  ChownTree(abs_, kShellUser);
  auto s = d->OpenRead(ctx, "r/big.bin");
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string back;
  char buf[70000];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(back, big);
  auto missing = d->OpenRead(ctx, "nope.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  ASSERT_FALSE(d->EnsureDir(ctx, "e/f/g"));
  ASSERT_FALSE(d->EnsureDir(ctx, "e/f/g"));
  ASSERT_FALSE(d->EnsureDir(ctx, ""));
  EXPECT_TRUE(fs::is_directory(abs_ + "/e/f/g"));

  EXPECT_FALSE(d->Remove(ctx, "does/not/exist"));
  ASSERT_FALSE(d->Remove(ctx, "r/big.bin"));
  EXPECT_FALSE(fs::exists(abs_ + "/r/big.bin"));
  WriteLocal(abs_ + "/tree/a/b/c.txt", "c");
  WriteLocal(abs_ + "/tree/d.txt", "d");
  ChownTree(abs_ + "/tree", kShellUser);
  ASSERT_FALSE(d->Remove(ctx, "tree"));
  EXPECT_FALSE(fs::exists(abs_ + "/tree"));
  EXPECT_TRUE(fs::is_directory(abs_ + "/e"));
}

TEST_F(RemoteTest, ParallelWorkersShareOneDestination) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 12; i++) {
        std::string rel = "w" + std::to_string(w) + "/f" + std::to_string(i);
        StringStream src(Pattern(static_cast<size_t>(1000 + i * 7919), w * 100 + i));
        if (d->WriteFile(ctx, rel, src, 0, Time::FromUnix(1700000000))) failures++;
        auto r = d->OpenRead(ctx, rel);
        if (!r.ok()) {
          failures++;
          continue;
        }
        char buf[4096];
        size_t total = 0;
        for (;;) {
          auto n = (*r)->Read(buf, sizeof buf);
          if (!n.ok()) {
            failures++;
            break;
          }
          if (*n == 0) break;
          total += *n;
        }
        if (total != static_cast<size_t>(1000 + i * 7919)) failures++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < 5; w++) {
    for (int i = 0; i < 12; i++) {
      std::string p = abs_ + "/w" + std::to_string(w) + "/f" + std::to_string(i);
      EXPECT_EQ(ReadLocal(p), Pattern(static_cast<size_t>(1000 + i * 7919), w * 100 + i)) << p;
    }
  }
  auto l = d->List(ctx);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 5u * 12u + 5u);
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());  // idempotent
}

// Reads start with one request and widen once it is answered in full; the
// bytes are the same for every size around the request size, and a stream
// closed part-way (its close not waited for) leaves the connection in
// order for the next read.
TEST_F(RemoteTest, ReadsGiveTheStoredBytesForEverySize) {
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 131072, 200000, 3 * 1024 * 1024 + 7};
  for (size_t i = 0; i < sizes.size(); i++)
    WriteLocal(abs_ + "/r/f" + std::to_string(i), Pattern(sizes[i], 40 + static_cast<int>(i)));
  ChownTree(abs_, kShellUser);
  opts_.MaxConnections = 1;  // every read on the same connection
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  auto read_all = [&](const std::string& rel, size_t step, size_t stop_after) -> std::string {
    auto s = d->OpenRead(ctx, rel);
    EXPECT_TRUE(s.ok()) << rel;
    if (!s.ok()) return "";
    std::string back;
    std::vector<char> buf(step);
    while (back.size() < stop_after) {
      auto n = (*s)->Read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok() || *n == 0) break;
      back.append(buf.data(), *n);
    }
    EXPECT_FALSE((*s)->Close()) << rel;
    return back;
  };
  for (size_t step : {size_t{1000}, size_t{65536}, size_t{100000}}) {
    for (size_t i = 0; i < sizes.size(); i++) {
      const std::string rel = "r/f" + std::to_string(i);
      // A stream let go after its first bytes, then the whole file.
      std::string part = read_all(rel, step, 1);
      EXPECT_EQ(part, Pattern(sizes[i], 40 + static_cast<int>(i)).substr(0, part.size())) << rel;
      EXPECT_EQ(read_all(rel, step, SIZE_MAX), Pattern(sizes[i], 40 + static_cast<int>(i))) << rel << " step " << step;
    }
  }
}

// A folder's reads are pipelined: folders of every size around the
// server's batch of entries list completely, alone and together.
TEST_F(RemoteTest, FoldersOfEverySizeListCompletely) {
  const std::vector<int> counts = {0, 1, 99, 100, 101, 250, 3000};
  for (int c : counts) {
    fs::create_directories(abs_ + "/n" + std::to_string(c));
    for (int i = 0; i < c; i++) WriteLocal(abs_ + "/n" + std::to_string(c) + "/e" + std::to_string(i), "");
  }
  ChownTree(abs_, kShellUser);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto names = [](const std::vector<SFTPDirEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.Name);
    return out;
  };
  auto expected = [](int c) {
    std::set<std::string> out;
    for (int i = 0; i < c; i++) out.insert("e" + std::to_string(i));
    return out;
  };
  std::vector<std::string> paths;
  for (int c : counts) paths.push_back(abs_ + "/n" + std::to_string(c));
  paths.push_back(abs_ + "/missing");
  auto all = d->Client()->ReadDirs(paths);
  ASSERT_EQ(all.size(), paths.size());
  for (size_t i = 0; i < counts.size(); i++) {
    ASSERT_TRUE(all[i].ok()) << all[i].error().message();
    EXPECT_EQ(all[i]->size(), static_cast<size_t>(counts[i])) << paths[i];
    EXPECT_EQ(names(*all[i]), expected(counts[i])) << paths[i];
    auto one = d->Client()->ReadDir(paths[i]);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(names(*one), expected(counts[i])) << paths[i];
  }
  ASSERT_FALSE(all.back().ok());
  EXPECT_TRUE(IsNotExist(all.back().error()));
}

TEST_F(RemoteTest, KeepAliveRunsUntilTheConnectionIsGone) {
  opts_.KeepAliveInterval = std::chrono::milliseconds(50);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto wait = [](const std::function<bool()>& f) {
    for (int i = 0; i < 600 && !f(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return f();
  };
  EXPECT_TRUE(wait([&] { return d->KeepAlivesSent() >= 3; }));
  EXPECT_TRUE(d->KeepAliveRunning());
  KillConnections();
  EXPECT_TRUE(wait([&] { return !d->KeepAliveRunning(); }));
}

TEST_F(RemoteTest, OperationsAfterCloseFail) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Close());
  StringStream s("x");
  EXPECT_TRUE(d->WriteFile(Context::Background(), "x", s, 1, Time()));
  EXPECT_FALSE(d->List(Context::Background()).ok());
}

// --- remote current folder and fork ---

TEST_F(RemoteTest, EnsureRemoteCurrentCreatesTheFolder) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  auto bad = layout::EnsureRemoteCurrent(d->Client(), "  ", "p");
  EXPECT_EQ(bad.error().message(), "destination root is required");
  auto p = layout::EnsureRemoteCurrent(d->Client(), root_ + "/", "My:Project");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, root_ + "/My_Project/" + layout::kCurrentFolderName);
  EXPECT_TRUE(fs::is_directory(abs_ + "/My_Project/" + layout::kCurrentFolderName));
  // An absolute root is that folder on the server, not one below the
  // sign-in folder.
  auto a = layout::EnsureRemoteCurrent(d->Client(), abs_ + "/abs/", "P");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, abs_ + "/abs/P/" + layout::kCurrentFolderName);
  EXPECT_TRUE(fs::is_directory(abs_ + "/abs/P/" + layout::kCurrentFolderName));
  EXPECT_FALSE(fs::exists(home_ + "/" + abs_.substr(1)));
}

TEST_F(RemoteTest, RemoveRemoteDirRefusesUnsafePaths) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  for (std::string bad : {"", "   ", ".", " / ", "/"}) {
    EXPECT_EQ(layout::RemoveRemoteDir(d->Client(), bad).message(), "refusing to delete unsafe remote path") << bad;
  }
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), root_ + "/missing"));
  WriteLocal(abs_ + "/t/a/b.txt", "b");
  WriteLocal(abs_ + "/t/c.txt", "c");
  fs::create_directories(abs_ + "/t/e/f");
  ChownTree(abs_, kShellUser);
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), " " + root_ + "/t "));
  EXPECT_FALSE(fs::exists(abs_ + "/t"));
  EXPECT_TRUE(fs::exists(abs_));
}

// --- names, NUL, roots ---

// A backslash is an ordinary character of a name: "a\b" and "a/b" are two
// files, and a run keeps both without copying or deleting either again.
TEST_F(RemoteTest, BackslashIsPartOfAName) {
  std::string src = tmp_ + "/src";
  WriteLocal(src + "/a\\b", "backslash");
  WriteLocal(src + "/a/b", "slash");
  WriteLocal(src + "/back\\slash.txt", "kept");
  auto first = RunEngine(src, 2, "run-1");
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 3);
  EXPECT_EQ(ReadLocal(abs_ + "/a\\b"), "backslash");
  EXPECT_EQ(ReadLocal(abs_ + "/a/b"), "slash");
  EXPECT_EQ(ReadLocal(abs_ + "/back\\slash.txt"), "kept");
  EXPECT_FALSE(fs::exists(abs_ + "/back/slash.txt"));
  auto second = RunEngine(src, 2, "run-2");
  EXPECT_EQ(second.Status, "success") << second.Error;
  EXPECT_EQ(second.FilesCopied, 0);
  EXPECT_EQ(second.FilesDeleted, 0);
  EXPECT_EQ(ReadLocal(abs_ + "/back\\slash.txt"), "kept");
}

// A path with a NUL character is refused by every operation: the server
// would cut it there and act on the folder before it.
TEST_F(RemoteTest, PathsWithNulAreRefused) {
  WriteLocal(abs_ + "/sub/precious.txt", "precious");
  ChownTree(abs_, kShellUser);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  const std::string nul("sub\0/x", 6);
  const std::string want = "refusing a path that contains a NUL character";
  StringStream src("data");
  EXPECT_EQ(d->WriteFile(ctx, nul, src, 4, Time()).message(), want);
  EXPECT_EQ(d->Remove(ctx, nul).message(), want);
  EXPECT_EQ(d->Remove(ctx, std::string("sub\0", 4)).message(), want);
  EXPECT_EQ(d->EnsureDir(ctx, nul).message(), want);
  EXPECT_EQ(d->SetMode(ctx, nul, 0700).message(), want);
  auto r = d->OpenRead(ctx, std::string("sub/precious.txt\0", 17));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), want);
  EXPECT_FALSE(d->QueueWrite(nul, "data", Time(), [](Error) { ADD_FAILURE() << "a refused write must not be told"; }));
  EXPECT_EQ(layout::RemoveRemoteDir(d->Client(), root_ + std::string("/sub\0/x", 7)).message(),
            "refusing to delete unsafe remote path");
  auto c = Connect(Cfg(root_ + std::string("/sub\0/x", 7)), opts_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), want);
  EXPECT_EQ(ReadLocal(abs_ + "/sub/precious.txt"), "precious");
  EXPECT_FALSE(fs::exists(abs_ + "/sub/x"));
}

// An absolute root is that folder on the server for the fork and the
// connection test as for the run; a relative one lies in the sign-in folder.
TEST_F(RemoteTest, AbsoluteRootStaysAbsolute) {
  const std::string root = abs_ + "/abs";
  std::string cur = root + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/one.txt", "1");
  ChownTree(abs_, kShellUser);
  auto d = Open(".");
  ASSERT_TRUE(d);
  auto r = layout::ForkRemote(d->Client(), root + "/", "Docs", "old", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->CurrentPath, cur);
  EXPECT_EQ(r->ForkPath, root + "/Docs/old" + layout::kForkSuffix);
  EXPECT_EQ(ReadLocal(root + "/Docs/old" + layout::kForkSuffix + "/one.txt"), "1");
  EXPECT_FALSE(TestConnection(Cfg(root + "/tested/"), opts_));
  EXPECT_TRUE(fs::is_directory(root + "/tested"));
  EXPECT_FALSE(fs::exists(home_ + "/" + abs_.substr(1)));
  // The run writes where the layout says.
  auto run = Open(layout::CurrentPathRemote(root, "Docs"));
  ASSERT_TRUE(run);
  StringStream two("2");
  ASSERT_FALSE(run->WriteFile(Context::Background(), "two.txt", two, 1, Time()));
  EXPECT_EQ(ReadLocal(cur + "/two.txt"), "2");
}

// --- links inside the destination ---

// Links inside the destination are never written or deleted through: a
// link named like a temporary file, a link where a folder is needed, a link
// on the way of a deletion, with or without a listing first.
TEST_F(RemoteTest, WritesAndDeletionsNeverFollowLinks) {
  const std::string out = abs_ + "/outside";
  const std::string dest = abs_ + "/dest";
  WriteLocal(out + "/target.txt", "keep");
  WriteLocal(out + "/x", "keep x");
  fs::create_directories(dest);
  fs::create_symlink(out + "/target.txt", dest + "/small.txt.baktmp");
  fs::create_symlink(out + "/target.txt", dest + "/big.bin.baktmp");
  fs::create_symlink(out, dest + "/sub");
  fs::create_symlink(out, dest + "/sub2");
  fs::create_symlink(out, dest + "/sub3");
  fs::create_symlink(out, dest + "/lnk");
  ChownTree(abs_, kShellUser);
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "after a listing" : "without a listing");
    auto d = Open(root_ + "/dest");
    ASSERT_TRUE(d);
    auto ctx = Context::Background();
    if (listed) {
      ASSERT_TRUE(d->List(ctx).ok());
    }
    const std::string big = Pattern(400000, 1);
    StringStream s1("small"), s2(big), s3("in sub");
    EXPECT_FALSE(d->WriteFile(ctx, "small.txt", s1, 5, Time()));
    EXPECT_FALSE(d->WriteFile(ctx, "big.bin", s2, 400000, Time()));
    EXPECT_FALSE(d->WriteFile(ctx, listed ? "sub/f.txt" : "sub3/f.txt", s3, 6, Time()));
    EXPECT_FALSE(d->Remove(ctx, "sub2/x"));
    if (!listed) {
      EXPECT_FALSE(d->EnsureDir(ctx, "sub2/deep"));
    }
    EXPECT_FALSE(d->Remove(ctx, "lnk"));
    EXPECT_EQ(ReadLocal(dest + "/small.txt"), "small");
    EXPECT_EQ(ReadLocal(dest + "/big.bin"), big);
    EXPECT_FALSE(fs::exists(dest + "/small.txt.baktmp"));
    EXPECT_FALSE(fs::exists(dest + "/big.bin.baktmp"));
    EXPECT_FALSE(fs::is_symlink(dest + "/lnk"));
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadLocal(out + "/target.txt"), "keep");
    EXPECT_EQ(ReadLocal(out + "/x"), "keep x");
    EXPECT_FALSE(fs::exists(out + "/f.txt"));
    EXPECT_FALSE(fs::exists(out + "/deep"));
    if (!listed) {
      EXPECT_FALSE(fs::is_symlink(dest + "/sub3"));
      EXPECT_EQ(ReadLocal(dest + "/sub3/f.txt"), "in sub");
      EXPECT_FALSE(fs::is_symlink(dest + "/sub2"));
      EXPECT_TRUE(fs::is_directory(dest + "/sub2/deep"));
      fs::create_symlink(out, dest + "/lnk");
    } else {
      EXPECT_FALSE(fs::is_symlink(dest + "/sub"));
      EXPECT_EQ(ReadLocal(dest + "/sub/f.txt"), "in sub");
    }
  }
  auto d = Open(".");
  ASSERT_TRUE(d);
  // A frozen version's folder that is a link is deleted as a link.
  fs::create_symlink(out, abs_ + "/frozen");
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), root_ + "/frozen"));
  EXPECT_FALSE(fs::is_symlink(abs_ + "/frozen"));
  EXPECT_EQ(ReadLocal(out + "/x"), "keep x");
}

// A run over a destination with links where the mirror has a folder and a
// temporary file: the mirror ends up real, nothing outside is written.
TEST_F(RemoteTest, RunReplacesLinksInsideTheDestination) {
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 6; i++) WriteLocal(src + "/sub/f" + std::to_string(i), Pattern(2000, i));
  WriteLocal(src + "/top.txt", "top");
  const std::string out = home_ + "/" + root_ + "-outside";
  WriteLocal(out + "/t", "keep");
  ChownTree(out, kShellUser);
  fs::create_directories(abs_);
  fs::create_symlink(out, abs_ + "/sub");
  fs::create_symlink(out + "/t", abs_ + "/top.txt.baktmp");
  ChownTree(abs_, kShellUser);
  auto res = RunEngine(src, 3, "run-1");
  EXPECT_TRUE(res.Status == "success" || res.Status == "partial") << res.Error;
  for (int i = 0; i < 6; i++) EXPECT_EQ(ReadLocal(abs_ + "/sub/f" + std::to_string(i)), Pattern(2000, i));
  EXPECT_EQ(ReadLocal(abs_ + "/top.txt"), "top");
  EXPECT_EQ(ReadLocal(out + "/t"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  std::error_code ec;
  fs::remove_all(out, ec);
}

// --- permission bits ---

TEST_F(RemoteTest, FilesAndFoldersKeepTheirPermissionBits) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  struct Case {
    std::string Rel;
    size_t Size;
    uint32_t Mode;
  } cases[] = {{"private.txt", 100, 0600},        {"tool.sh", 100, 0755},         {"group.txt", 100, 0640},
               {"big-private.bin", 400000, 0600}, {"big-exec.bin", 400000, 0711}, {"all.txt", 10, 0777}};
  for (const auto& c : cases) {
    StringStream src(Pattern(c.Size, 1));
    ASSERT_FALSE(
        d->WriteFileWithMode(ctx, c.Rel, src, static_cast<int64_t>(c.Size), Time::FromUnix(1600000000), c.Mode));
    EXPECT_EQ(LocalLstat(abs_ + "/" + c.Rel).st_mode & 0777, c.Mode) << c.Rel;
  }
  // Queued writes too.
  std::atomic<int> told{0};
  ASSERT_TRUE(d->QueueWriteWithMode("queued.txt", "q", Time::FromUnix(1600000000), 0604, [&](Error err) {
    EXPECT_FALSE(err) << err.message();
    told++;
  }));
  for (int i = 0; i < 500 && told == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LocalLstat(abs_ + "/queued.txt").st_mode & 0777, 0604u);
  // Folders keep theirs, and their owner's rwx.
  ASSERT_FALSE(d->EnsureDir(ctx, "d1"));
  ASSERT_FALSE(d->SetMode(ctx, "d1", 0750));
  ASSERT_FALSE(d->SetMode(ctx, "", 0711));
  EXPECT_EQ(LocalLstat(abs_ + "/d1").st_mode & 0777, 0750u);
  EXPECT_EQ(LocalLstat(abs_).st_mode & 0777, 0711u);
  ASSERT_FALSE(d->SetMode(ctx, "d1", 0555));
  EXPECT_EQ(LocalLstat(abs_ + "/d1").st_mode & 0777, 0755u);
  chmod(abs_.c_str(), 0755);
  // A stored file's bits change in place; without bits asked for nothing
  // changes; a link and a missing path are refused.
  ASSERT_FALSE(d->SetMode(ctx, "private.txt", 0640));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  ASSERT_FALSE(d->SetMode(ctx, "private.txt", backup::kNoMode));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  StringStream plain("plain");
  ASSERT_FALSE(d->WriteFileWithMode(ctx, "plain.txt", plain, 5, Time(), backup::kNoMode));
  EXPECT_EQ(LocalLstat(abs_ + "/plain.txt").st_mode & 0777, 0644u);
  fs::create_symlink(abs_ + "/private.txt", abs_ + "/lnk");
  EXPECT_TRUE(d->SetMode(ctx, "lnk", 0777));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  EXPECT_TRUE(d->SetMode(ctx, "missing", 0600));
}

// The fork's file-by-file copy keeps the bits of every file and folder.
TEST_F(RemoteTest, ForkCopyKeepsPermissionBits) {
  std::string home = HomeOf(kSftpUser);
  sftp_abs_ = home + "/" + root_;
  std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/private.txt", "p");
  WriteLocal(cur + "/tool.sh", "t");
  WriteLocal(cur + "/sub/g.txt", "g");
  chmod((cur + "/private.txt").c_str(), 0600);
  chmod((cur + "/tool.sh").c_str(), 0755);
  chmod((cur + "/sub").c_str(), 0750);
  ChownTree(sftp_abs_, kSftpUser);
  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto r = layout::ForkRemote((*dd)->Client(), root_, "Docs", "old", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string fork = sftp_abs_ + "/Docs/old" + layout::kForkSuffix;
  EXPECT_EQ(LocalLstat(fork + "/private.txt").st_mode & 0777, 0600u);
  EXPECT_EQ(LocalLstat(fork + "/tool.sh").st_mode & 0777, 0755u);
  EXPECT_EQ(LocalLstat(fork + "/sub").st_mode & 0777, 0750u);
  EXPECT_EQ(LocalLstat(fork + "/sub/g.txt").st_mode & 0777, 0644u);
}

// --- times beyond 32 bits ---

// Files dated before 1970 or after 2106 are stored with the nearest time
// the server keeps, and a later run finds them unchanged.
TEST_F(RemoteTest, TimesBeyond32BitsAreNotCopiedAgain) {
  std::string src = tmp_ + "/src";
  struct Case {
    std::string Name;
    int64_t Mtime, Stored;
  } cases[] = {
      {"old.txt", -315619200, 0}, {"future.txt", 7258118400LL, 4294967295LL}, {"now.txt", 1600000000, 1600000000}};
  for (const auto& c : cases) {
    WriteLocal(src + "/" + c.Name, c.Name);
    struct timespec ts[2] = {{static_cast<time_t>(c.Mtime), 0}, {static_cast<time_t>(c.Mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/" + c.Name).c_str(), ts, 0), 0);
  }
  auto first = RunEngine(src, 2, "run-1");
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 3);
  for (const auto& c : cases) EXPECT_EQ(LocalLstat(abs_ + "/" + c.Name).st_mtime, c.Stored) << c.Name;
  auto second = RunEngine(src, 2, "run-2");
  EXPECT_EQ(second.Status, "success") << second.Error;
  EXPECT_EQ(second.FilesCopied, 0);
}

}  // namespace
