// Tests of remote forks (the server's copy, links per file, copies over
// SFTP) and of removing remote versions, against the real OpenSSH test server.
#include "remote_test_support.h"

using namespace remote_testing;

namespace {

struct Report {
  int64_t Done, Total;
  std::string File, Message;
  double Percent;
};

TEST_F(RemoteTest, ForkWithServerCopyKeepsTimesAndQuotesNames) {
  const std::string project = "Team's files $HOME `id` x";
  std::string cur = abs_ + "/" + layout::Sanitize(project) + "/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "A");
  WriteLocal(cur + "/d i r/$b.txt", "B");
  ChownTree(abs_, kShellUser);
  struct timespec ts[2] = {{1400000000, 0}, {1400000000, 0}};
  utimensat(AT_FDCWD, (cur + "/a.txt").c_str(), ts, 0);

  auto d = Open(".");
  ASSERT_TRUE(d);
  std::vector<Report> reports;
  auto r = layout::ForkRemote(d->Client(), root_, project, "spring", d->SSH(),
                              [&](int64_t dn, int64_t t, const std::string& f, const std::string& m, double p) {
                                reports.push_back({dn, t, f, m, p});
                              });
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string fork = abs_ + "/" + layout::Sanitize(project) + "/spring" + layout::kForkSuffix;
  EXPECT_EQ(r->ForkPath, layout::ForkPathRemote(root_, project, "spring"));
  EXPECT_EQ(r->CurrentPath, layout::CurrentPathRemote(root_, project));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].Message, "preparing");
  EXPECT_EQ(reports[1].Message, "server_copy");
  EXPECT_EQ(reports[1].Percent, 5);
  EXPECT_EQ(reports[2].Message, "done");
  EXPECT_EQ(reports[2].Done, 1);
  EXPECT_EQ(reports[2].Total, 1);
  EXPECT_EQ(reports[2].Percent, 100);
  EXPECT_EQ(ReadLocal(fork + "/a.txt"), "A");
  EXPECT_EQ(ReadLocal(fork + "/d i r/$b.txt"), "B");
  struct stat st {};
  ASSERT_EQ(stat((fork + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);  // archive copy
  EXPECT_EQ(ReadLocal(cur + "/a.txt"), "A");
  // Nothing was created outside the project folder by the quoted names.
  EXPECT_EQ(std::distance(fs::directory_iterator(abs_), fs::directory_iterator()), 1);

  // The same fork name again: the folder is taken.
  auto again = layout::ForkRemote(d->Client(), root_, project, "spring", d->SSH());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "remote folder already exists: " + r->ForkPath);
}

TEST_F(RemoteTest, ForkFallsBackToSftpCopyWithoutShell) {
  std::string home = HomeOf(kSftpUser);
  sftp_abs_ = home + "/" + root_;
  std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/one.txt", "1");
  WriteLocal(cur + "/sub/two.txt", "22");
  WriteLocal(cur + "/sub/deep/three.bin", Pattern(600000, 1));
  ChownTree(sftp_abs_, kSftpUser);

  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto& d = *dd;
  std::vector<Report> reports;
  auto r = layout::ForkRemote(d->Client(), root_, "Docs", "old", d->SSH(),
                              [&](int64_t dn, int64_t t, const std::string& f, const std::string& m, double p) {
                                reports.push_back({dn, t, f, m, p});
                              });
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[0].Message, "preparing");
  EXPECT_EQ(reports[1].Message, "server_copy");
  EXPECT_EQ(reports[2].Message, "copying");
  EXPECT_EQ(reports[2].Total, 3);
  EXPECT_EQ(reports[2].Percent, 0);
  for (int k = 1; k <= 3; k++) {
    const Report& rep = reports[2 + k];
    EXPECT_EQ(rep.Message, "copying");
    EXPECT_EQ(rep.Done, k);
    EXPECT_EQ(rep.Total, 3);
    EXPECT_DOUBLE_EQ(rep.Percent, k * 100.0 / 3);
    EXPECT_EQ(rep.File.rfind(r->CurrentPath + "/", 0), 0u) << rep.File;
  }
  EXPECT_EQ(reports[6].Message, "done");
  EXPECT_EQ(reports[6].Done, 3);
  EXPECT_EQ(reports[6].Percent, 100);
  std::string fork = sftp_abs_ + "/Docs/old" + layout::kForkSuffix;
  EXPECT_EQ(ReadLocal(fork + "/one.txt"), "1");
  EXPECT_EQ(ReadLocal(fork + "/sub/two.txt"), "22");
  EXPECT_EQ(ReadLocal(fork + "/sub/deep/three.bin"), Pattern(600000, 1));
}

TEST_F(RemoteTest, ForkEdgeCases) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  // No current folder yet: it is created, and the fork is empty.
  auto r = layout::ForkRemote(d->Client(), root_, "P", "f1", d->SSH());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::is_directory(abs_ + "/P/" + layout::kCurrentFolderName));
  EXPECT_TRUE(fs::is_empty(abs_ + "/P/f1" + layout::kForkSuffix));
  // An empty fork folder is accepted; one holding a file is not.
  fs::create_directories(abs_ + "/P/f2" + layout::kForkSuffix);
  ChownTree(abs_, kShellUser);
  EXPECT_TRUE(layout::ForkRemote(d->Client(), root_, "P", "f2", d->SSH()).ok());
  WriteLocal(abs_ + "/P/f3" + layout::kForkSuffix + "/x", "x");
  auto taken = layout::ForkRemote(d->Client(), root_, "P", "f3", d->SSH());
  EXPECT_EQ(taken.error().message(), "remote folder already exists: " + root_ + "/P/f3" + layout::kForkSuffix);
  EXPECT_EQ(layout::ForkRemote(d->Client(), root_, "P", "  ", d->SSH()).error().message(), "fork name is required");

  // A fallback copy that fails part-way leaves no fork folder: the account
  // cannot read one file (owned by root), so cp fails and so does the copy.
  std::string cur = abs_ + "/Q/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "a");
  WriteLocal(cur + "/z.txt", "z");
  ChownTree(abs_ + "/Q", kShellUser);
  chown((cur + "/z.txt").c_str(), 0, 0);
  chmod((cur + "/z.txt").c_str(), 0600);
  auto failed = layout::ForkRemote(d->Client(), root_, "Q", "f", d->SSH());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("copy remote current to fork: ", 0), 0u) << failed.error().message();
  EXPECT_FALSE(fs::exists(abs_ + "/Q/f" + layout::kForkSuffix));
}

// Every entry below root with its kind, bits, modification time and bytes
// (by their hash), as the server's file system holds them.
std::map<std::string, std::string> ServerSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    if (!S_ISREG(st.st_mode)) continue;
    char head[64];
    snprintf(head, sizeof head, "%04o %lld ", st.st_mode & 07777, static_cast<long long>(st.st_mtime));
    out[fs::relative(it->path(), root).string()] =
        head + std::to_string(std::hash<std::string>()(ReadLocal(it->path().string())));
  }
  return out;
}

// A version made on the server shares every file with the current folder:
// with the shell account the server's own command (hard links on the home
// folder's ext4, clones on btrfs), with the SFTP-only account a hard link
// per file. Runs over SFTP afterwards, told that files are shared, never
// change it: new content, new bits alone, a new time alone and a deletion
// leave the version as it was frozen.
TEST_F(RemoteTest, ForkSharesFilesAndRunsLeaveItAsFrozen) {
  struct Case {
    const char* Name;
    bool Shell;
    const char* Fs;  // "" for the account's home folder, else a loop file system
    const char* Method;
  };
  const Case cases[] = {
      {"shell account, server links", true, "", layout::kShareLink},
      {"SFTP-only account, links per file", false, "", layout::kShareLink},
      {"shell account on btrfs, server clones", true, "btrfs", layout::kShareClone},
  };
  std::string skipped;  // a case whose file system could not be mounted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string user = c.Shell ? kShellUser : kSftpUser;
    std::string loop_state, area, root;
    if (*c.Fs != 0) {
      char tmpl[] = "/tmp/qs-remote-loop-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      loop_state = tmpl;
      chmod(tmpl, 0755);  // the test account passes through it
      int st = 0;
      std::string mnt = RunCapture(
          std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh mount " + c.Fs + " " + loop_state + "/fs 2>&1", &st);
      while (!mnt.empty() && mnt.back() == '\n') mnt.pop_back();
      if (st != 0) {
        fs::remove_all(loop_state);
        skipped += std::string(c.Name) + ": cannot mount " + c.Fs + ": " + mnt + "; ";
        continue;
      }
      area = mnt + "/area";
      root = area;  // an absolute server path
    } else {
      area = HomeOf(user) + "/" + root_;
      root = root_;
      if (!c.Shell) sftp_abs_ = area;
    }
    const std::string cur = area + "/Docs/" + layout::kCurrentFolderName;
    const std::string src = tmp_ + "/src-" + std::to_string(&c - cases);
    const std::vector<std::string> names = {"content.txt", "bits.txt", "time.txt", "gone.txt", "sub/same.bin"};
    for (size_t i = 0; i < names.size(); ++i) {
      WriteLocal(src + "/" + names[i], Pattern(20000, static_cast<int>(i)));
      chmod((src + "/" + names[i]).c_str(), 0644);
      struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
      utimensat(AT_FDCWD, (src + "/" + names[i]).c_str(), ts, 0);
    }
    fs::create_directories(cur);
    ChownTree(area, user);

    auto run = [&](bool shared) {
      auto d = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass,
                                  layout::CurrentPathRemote(root, "Docs")},
                       opts_);
      ASSERT_TRUE(d.ok()) << d.error().message();
      (*d)->SetSharedFiles(shared);
      auto engine = backup::NewEngine([this]() -> Result<std::string> { return tmp_ + "/logs"; });
      fs::create_directories(tmp_ + "/logs");
      backup::RunOptions ro;
      ro.Branch.ID = "branch-1";
      ro.Branch.SourcePath = src;
      ro.Branch.DestPath = layout::CurrentPathRemote(root, "Docs");
      ro.Branch.CopyWorkers = 2;
      ro.RunID = "run";
      ro.Dest = std::move(d).value();
      backup::RunResult r = engine->Run(Context::Background(), std::move(ro));
      ASSERT_EQ(r.Status, "success") << r.Error;
    };
    ASSERT_NO_FATAL_FAILURE(run(false));
    const auto frozen = ServerSnapshot(cur);
    ASSERT_EQ(frozen.size(), names.size());

    auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass, "."}, opts_);
    ASSERT_TRUE(dd.ok()) << dd.error().message();
    auto forked = layout::ForkRemote((*dd)->Client(), root, "Docs", "v1", (*dd)->SSH());
    (void)(*dd)->Close();
    ASSERT_TRUE(forked.ok()) << forked.error().message();
    EXPECT_EQ(forked->Method, c.Method);
    EXPECT_EQ(forked->Linked, c.Shell ? 0 : static_cast<int64_t>(names.size()));
    EXPECT_EQ(forked->Copied, 0);
    const std::string fork = area + "/Docs/v1" + layout::kForkSuffix;
    EXPECT_EQ(ServerSnapshot(fork), frozen);
    // The server's own view of the files.
    for (const auto& name : names) {
      struct stat f = LocalLstat(fork + "/" + name), k = LocalLstat(cur + "/" + name);
      if (forked->Method == layout::kShareLink) {
        EXPECT_EQ(f.st_ino, k.st_ino) << name;
        EXPECT_EQ(f.st_nlink, 2u) << name;
      } else {
        EXPECT_NE(f.st_ino, k.st_ino) << name;
        EXPECT_EQ(f.st_nlink, 1u) << name;
      }
    }
    if (forked->Method == layout::kShareClone) {
      auto own = layout::LocalVersionOwnBytes(fork, nullptr);
      ASSERT_TRUE(own.ok());
      EXPECT_EQ(*own, 0);
    }

    WriteLocal(src + "/content.txt", Pattern(30000, 77));
    chmod((src + "/bits.txt").c_str(), 0600);
    struct timespec later[2] = {{1500003600, 0}, {1500003600, 0}};
    utimensat(AT_FDCWD, (src + "/time.txt").c_str(), later, 0);
    fs::remove(src + "/gone.txt");
    ASSERT_NO_FATAL_FAILURE(run(forked->Method == layout::kShareLink));

    EXPECT_EQ(ServerSnapshot(fork), frozen);
    EXPECT_EQ(ReadLocal(cur + "/content.txt"), Pattern(30000, 77));
    EXPECT_EQ(LocalLstat(cur + "/bits.txt").st_mode & 0777, 0600u);
    EXPECT_EQ(LocalLstat(cur + "/time.txt").st_mtime, 1500003600);
    EXPECT_FALSE(fs::exists(cur + "/gone.txt"));
    if (forked->Method == layout::kShareLink) {
      EXPECT_EQ(LocalLstat(fork + "/bits.txt").st_nlink, 1u);
      EXPECT_EQ(LocalLstat(fork + "/sub/same.bin").st_nlink, 2u);
    }
    if (!loop_state.empty()) {
      int st = 0;
      RunCapture(std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh umount " + loop_state + "/fs 2>&1", &st);
      fs::remove_all(loop_state);
    } else {
      std::error_code ec;
      fs::remove_all(area, ec);
    }
  }
  // The other cases ran; the one without its file system is not a pass.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file whose link the server refuses (the kernel's protection of files
// the account neither owns nor may write) is copied into the version; the
// others are linked, and the fork counts the fallback.
TEST_F(RemoteTest, RefusedLinkPerFileFallsBackToACopy) {
  if (ReadLocal("/proc/sys/fs/protected_hardlinks").rfind("1", 0) != 0) {
    GTEST_SKIP() << "fs.protected_hardlinks is off: nothing refuses a link here";
  }
  sftp_abs_ = HomeOf(kSftpUser) + "/" + root_;
  const std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/mine.txt", "mine");
  WriteLocal(cur + "/roots.txt", "root's");
  ChownTree(sftp_abs_, kSftpUser);
  ASSERT_EQ(chown((cur + "/roots.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((cur + "/roots.txt").c_str(), 0644), 0);
  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto forked = layout::ForkRemote((*dd)->Client(), root_, "Docs", "v1", nullptr);
  ASSERT_TRUE(forked.ok()) << forked.error().message();
  EXPECT_EQ(forked->Method, layout::kShareLink);
  EXPECT_EQ(forked->Linked, 1);
  EXPECT_EQ(forked->Copied, 1);
  EXPECT_EQ(forked->LinkFallbacks, 1);
  const std::string fork = sftp_abs_ + "/Docs/v1" + layout::kForkSuffix;
  EXPECT_EQ(ReadLocal(fork + "/roots.txt"), "root's");
  EXPECT_EQ(LocalLstat(fork + "/roots.txt").st_nlink, 1u);
  EXPECT_EQ(LocalLstat(fork + "/mine.txt").st_nlink, 2u);
}

// Deleting a version on the server removes only its folder, never what a
// link inside points to, and leaves the current folder's shared files whole:
// with a shell by the server's rm, without one entry by entry (counted),
// stopping when cancelled.
TEST_F(RemoteTest, RemoveRemoteVersionKeepsSharedFilesAndStops) {
  struct Case {
    const char* Name;
    bool Shell;
  };
  for (const Case& c : {Case{"shell account", true}, Case{"SFTP-only account", false}}) {
    SCOPED_TRACE(c.Name);
    const std::string user = c.Shell ? kShellUser : kSftpUser;
    const std::string area = HomeOf(user) + "/" + root_;
    if (!c.Shell) sftp_abs_ = area;
    const std::string cur = area + "/Docs/" + layout::kCurrentFolderName;
    const std::string outside = area + "/outside";
    for (int i = 0; i < 300; ++i) WriteLocal(cur + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    WriteLocal(outside + "/keep.txt", "keep");
    ChownTree(area, user);
    auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass, "."}, opts_);
    ASSERT_TRUE(dd.ok()) << dd.error().message();
    auto& d = *dd;
    auto forked = layout::ForkRemote(d->Client(), root_, "Docs", "v1", c.Shell ? d->SSH() : nullptr);
    ASSERT_TRUE(forked.ok()) << forked.error().message();
    const std::string fork = area + "/Docs/v1" + layout::kForkSuffix;
    ASSERT_EQ(symlink(outside.c_str(), (fork + "/link-out").c_str()), 0);
    ChownTree(fork, user);

    if (!c.Shell) {
      // Cancelled after the first report: it stops there, the rest stays.
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      Error err = layout::RemoveRemoteVersion(d->Client(), nullptr, forked->ForkPath, ctx, [&](int64_t removed) {
        if (removed > 0) cancel();
      });
      EXPECT_EQ(err.message(), Context::CanceledError().message());
      EXPECT_TRUE(fs::exists(fork));
      cancel();
    }
    std::vector<int64_t> reports;
    Error err = layout::RemoveRemoteVersion(d->Client(), c.Shell ? d->SSH() : nullptr, forked->ForkPath, nullptr,
                                            [&](int64_t removed) { reports.push_back(removed); });
    (void)d->Close();
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(fork));
    ASSERT_FALSE(reports.empty());
    if (c.Shell) {
      EXPECT_EQ(reports.back(), -1);  // the server's rm does not count
    } else {
      EXPECT_GT(reports.back(), 0);
    }
    EXPECT_EQ(ReadLocal(outside + "/keep.txt"), "keep");
    EXPECT_EQ(ReadLocal(cur + "/d1/f1"), "x");
    EXPECT_EQ(LocalLstat(cur + "/d1/f1").st_nlink, 1u);
    std::error_code ec;
    fs::remove_all(area, ec);
  }
}

// The server command for shared versions quotes every path and removes what
// a failed attempt made.
TEST(RemoteForkRulesTest, ServerShareCommandQuotesEveryPath) {
  EXPECT_EQ(layout::ServerShareCommand("a b", "c'd"),
            "q='c'\\''d.qsprobe.baktmp'; rm -f \"$q\" \"$q.2\"; c=0; if echo x > \"$q\" && cp --reflink=always "
            "\"$q\" \"$q.2\" 2>/dev/null; then c=1; fi; rm -f \"$q\" \"$q.2\"; if [ $c = 1 ] && "
            "cp -a --reflink=always 'a b' 'c'\\''d' 2>/dev/null; then echo clone; elif rm -rf 'c'\\''d' && "
            "cp -al 'a b' 'c'\\''d' 2>/dev/null && test -z \"$(find 'c'\\''d' -type f -links 1 -print -quit)\"; "
            "then echo link; else rm -rf 'c'\\''d'; exit 1; fi");
}

// A fork on a server is copied under a temporary name and gets its own name
// only when complete; what forks cut short leave is removed (never
// recorded) or renamed (recorded), and nothing else in the project folder is
// touched, a link of such a name least of all.
TEST_F(RemoteTest, ForksCutShortAreCleanedUp) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  const std::string project = abs_ + "/P";
  const std::string cur = project + "/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "a");
  WriteLocal(cur + "/sub/b.txt", "b");
  auto temp_of = [&](const std::string& name) {
    return project + "/" + layout::ForkTempName(name + std::string(layout::kForkSuffix));
  };
  // Left by forks cut short: a partial copy never recorded, a complete one
  // recorded; beside them what is not ours.
  WriteLocal(temp_of("lost") + "/a.txt", "a");
  WriteLocal(temp_of("kept") + "/a.txt", "a");
  WriteLocal(temp_of("kept") + "/sub/b.txt", "b");
  WriteLocal(abs_ + "/outside/x.txt", "x");
  fs::create_symlink(abs_ + "/outside", temp_of("link"));
  WriteLocal(project + "/.qsfork-not-hex.baktmp/y.txt", "y");
  ChownTree(abs_, kShellUser);

  auto begun = layout::BeginRemoteFork(d->Client(), root_, "P", "new", d->SSH());
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  EXPECT_EQ(begun->TempPath, root_ + "/P/" + layout::ForkTempName("new" + std::string(layout::kForkSuffix)));
  EXPECT_FALSE(fs::exists(project + "/new" + layout::kForkSuffix));
  EXPECT_EQ(ReadLocal(temp_of("new") + "/sub/b.txt"), "b");

  ASSERT_FALSE(layout::CleanRemoteForkTemps(d->Client(), root_ + "/P",
                                            {root_ + "/P/kept" + layout::kForkSuffix, begun->ForkPath}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(project)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{layout::kCurrentFolderName, "kept" + std::string(layout::kForkSuffix),
                                          "new" + std::string(layout::kForkSuffix),
                                          layout::ForkTempName("link" + std::string(layout::kForkSuffix)),
                                          ".qsfork-not-hex.baktmp"}));
  EXPECT_EQ(ReadLocal(project + "/kept" + layout::kForkSuffix + "/sub/b.txt"), "b");
  EXPECT_EQ(ReadLocal(project + "/new" + layout::kForkSuffix + "/sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(temp_of("link")));
  EXPECT_EQ(ReadLocal(abs_ + "/outside/x.txt"), "x");
  EXPECT_FALSE(layout::CleanRemoteForkTemps(d->Client(), root_ + "/missing", {}));

  // A copy left under the temporary name of the fork being made goes first.
  WriteLocal(temp_of("again") + "/stale.txt", "stale");
  ChownTree(abs_, kShellUser);
  auto again = layout::ForkRemote(d->Client(), root_, "P", "again", d->SSH());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(fs::exists(project + "/again" + layout::kForkSuffix + "/stale.txt"));
  EXPECT_EQ(ReadLocal(project + "/again" + layout::kForkSuffix + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(temp_of("again")));
}

}  // namespace
