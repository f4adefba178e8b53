// Frozen versions that share files with the current backup, on real file
// systems: btrfs and XFS (copy-on-write clones) and ext4 (hard links), each
// made on a loop device by tools/loopfs.sh. Where a loop device cannot be
// mounted (no root, no loop devices, tools missing) the tests are skipped
// with the reason.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/engine.h"
#include "backup/local.h"
#include "common/context.h"
#include "filter/matcher.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/local_version.h"

namespace qs::layout {
namespace {

namespace fs = std::filesystem;

std::string MakeTempDir(const std::string& base) {
  std::string tmpl = base + "/qs-versions-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Runs a command; its stdout, and whether it exited with 0.
bool RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return status == 0;
}

// A file system of its kind mounted on a loop device for one test.
class LoopFs {
 public:
  explicit LoopFs(const std::string& kind) {
    state_ = MakeTempDir(fs::temp_directory_path().string());
    std::string out;
    const std::string script = std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh";
    if (RunCommand(script + " mount " + kind + " " + state_ + "/fs 2>&1", &out)) {
      mnt_ = out;
    } else {
      reason_ = out.empty() ? "loopfs.sh failed" : out;
    }
  }
  ~LoopFs() {
    std::string out;
    RunCommand(std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh umount " + state_ + "/fs 2>&1", &out);
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  const std::string& mnt() const { return mnt_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string state_, mnt_, reason_;
};

void WriteBytes(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void SetMtime(const std::string& path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Distinct bytes of a given size.
std::string Data(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Every entry under root (only the files with files_only): relative path ->
// kind, bits, modification time to the nanosecond and, for files, the bytes.
std::map<std::string, std::string> Snapshot(const std::string& root, bool files_only = false) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st = Lstat(it->path().string());
    if (files_only && !S_ISREG(st.st_mode)) continue;
    char head[96];
    snprintf(head, sizeof head, "%c %04o %lld.%09ld", S_ISDIR(st.st_mode) ? 'd' : 'f', st.st_mode & 07777,
             static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    std::string v = head;
    // The bytes by their hash: a difference is reported without them.
    if (S_ISREG(st.st_mode)) v += " " + std::to_string(std::hash<std::string>()(ReadBytes(it->path().string())));
    out[rel] = v;
  }
  return out;
}

void SyncFs(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  syncfs(fd);
  close(fd);
}

// Whether every data extent of the file is reported shared with another file.
bool AllExtentsShared(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent), 0);
  auto* map = reinterpret_cast<struct fiemap*>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = 32;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents > 0;
  for (uint32_t i = 0; ok && i < map->fm_mapped_extents; ++i) {
    ok = (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  }
  close(fd);
  return ok;
}

constexpr size_t kFileSize = 16 * 1024;  // above every inline-data limit
constexpr time_t kOld = 1'500'000'000;

struct FsCase {
  const char* Kind;
  const char* WantMethod;
};

class VersionsOnFs : public ::testing::TestWithParam<FsCase> {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<LoopFs>(GetParam().Kind);
    if (loop_->mnt().empty()) GTEST_SKIP() << "cannot mount " << GetParam().Kind << ": " << loop_->reason();
    src_ = MakeTempDir(fs::temp_directory_path().string());
    root_ = loop_->mnt() + "/root";
    logs_ = MakeTempDir(fs::temp_directory_path().string());
    engine_ = backup::NewEngine([this]() -> qs::Result<std::string> { return logs_; });
  }
  void TearDown() override {
    std::error_code ec;
    if (!src_.empty()) fs::remove_all(src_, ec);
    if (!logs_.empty()) fs::remove_all(logs_, ec);
  }

  std::string Current() const { return CurrentPathLocal(root_, "Proj"); }
  std::string Fork(const std::string& name) const { return ForkPathLocal(root_, "Proj", name); }

  // One backup run of the source into the current folder.
  void Run() {
    store::Branch b;
    b.ID = "branch-1";
    b.SourcePath = src_;
    b.DestPath = Current();
    b.CopyWorkers = 3;
    backup::RunOptions opts;
    opts.Branch = b;
    opts.RunID = "run";
    opts.Dest = backup::NewLocalDest(Current(), filter::New({}));
    backup::RunResult r = engine_->Run(Context::Background(), std::move(opts));
    ASSERT_EQ(r.Status, "success") << r.Error;
  }

  std::unique_ptr<LoopFs> loop_;
  std::string src_, root_, logs_;
  std::unique_ptr<backup::Engine> engine_;
};

// A version shares every file with the current folder when it is made, and
// no later run changes it: new content, new bits alone, a new time alone,
// deletions and additions at the source all leave the version as it was
// frozen, byte for byte, bit for bit and to the nanosecond.
TEST_P(VersionsOnFs, ShareWhenMadeAndStayAsFrozenThroughRuns) {
  const std::vector<std::string> names = {"content.txt", "bits.txt", "time.txt",
                                          "gone.txt",    "same.txt", "sub/deep/kept.bin"};
  for (size_t i = 0; i < names.size(); ++i) {
    WriteBytes(src_ + "/" + names[i], Data(kFileSize, static_cast<unsigned>(i)), 0644);
    SetMtime(src_ + "/" + names[i], kOld);
  }
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_EQ(ProbeShareMethod(Current()), GetParam().WantMethod);
  const auto frozen = Snapshot(Current());

  LocalForkResult r = ForkLocal(root_, "Proj", "v1");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Method, GetParam().WantMethod);
  const int64_t n = static_cast<int64_t>(names.size());
  EXPECT_EQ(r.Method == kShareClone ? r.Cloned : r.Linked, n);
  EXPECT_EQ(r.Copied, 0);
  EXPECT_EQ(Snapshot(r.ForkPath), frozen);
  // The current folder's files keep their times too, so the next run has
  // nothing to copy again (its folders are new).
  EXPECT_EQ(Snapshot(Current(), true), Snapshot(r.ForkPath, true));

  // Sharing, as the file system tells it.
  SyncFs(root_);
  for (const auto& name : names) {
    struct stat f = Lstat(r.ForkPath + "/" + name), c = Lstat(Current() + "/" + name);
    if (r.Method == kShareLink) {
      EXPECT_EQ(f.st_ino, c.st_ino) << name;
      EXPECT_EQ(f.st_nlink, 2u) << name;
    } else {
      EXPECT_NE(f.st_ino, c.st_ino) << name;
      EXPECT_TRUE(AllExtentsShared(r.ForkPath + "/" + name)) << name;
    }
  }
  auto own = LocalVersionOwnBytes(r.ForkPath, nullptr);
  ASSERT_TRUE(own.ok()) << own.error().message();
  EXPECT_EQ(*own, 0);

  // Changes at the source, then a run.
  WriteBytes(src_ + "/content.txt", Data(2 * kFileSize, 100));
  SetMtime(src_ + "/content.txt", kOld + 60);
  ASSERT_EQ(chmod((src_ + "/bits.txt").c_str(), 0600), 0);
  SetMtime(src_ + "/time.txt", kOld + 3600);
  fs::remove(src_ + "/gone.txt");
  WriteBytes(src_ + "/new.txt", Data(kFileSize, 101));
  ASSERT_NO_FATAL_FAILURE(Run());

  EXPECT_EQ(Snapshot(r.ForkPath), frozen);
  // The current folder took every change.
  EXPECT_TRUE(ReadBytes(Current() + "/content.txt") == Data(2 * kFileSize, 100));
  EXPECT_EQ(Lstat(Current() + "/bits.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(Lstat(Current() + "/time.txt").st_mtim.tv_sec, kOld + 3600);
  EXPECT_FALSE(fs::exists(Current() + "/gone.txt"));
  // The file whose bits alone changed was replaced, not changed in place:
  // with hard links the version's file is its own now; a clone stays shared.
  if (r.Method == kShareLink) {
    EXPECT_EQ(Lstat(r.ForkPath + "/bits.txt").st_nlink, 1u);
    EXPECT_EQ(Lstat(r.ForkPath + "/same.txt").st_nlink, 2u);
  }

  // What the version alone holds now: the old content, the old time's file,
  // the deleted file, and (with links) the file whose bits changed.
  // XFS frees the blocks of deleted files in the background: the count
  // reaches its value once that is done.
  const int64_t want = static_cast<int64_t>((r.Method == kShareLink ? 4 : 3) * kFileSize);
  for (int i = 0; i < 100; ++i) {
    SyncFs(root_);
    own = LocalVersionOwnBytes(r.ForkPath, nullptr);
    ASSERT_TRUE(own.ok()) << own.error().message();
    if (*own == want) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(*own, want);
}

// Deleting one version frees its name only: the other version and the
// current folder stay whole.
TEST_P(VersionsOnFs, DeletingOneVersionKeepsTheOthersWhole) {
  for (int i = 0; i < 5; ++i) WriteBytes(src_ + "/f" + std::to_string(i), Data(kFileSize, i));
  fs::create_directories(src_ + "/locked");
  WriteBytes(src_ + "/locked/in", "x");
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_FALSE(ForkLocal(root_, "Proj", "v1").Err);
  WriteBytes(src_ + "/f0", Data(kFileSize, 50));
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_FALSE(ForkLocal(root_, "Proj", "v2").Err);
  ASSERT_EQ(chmod((Fork("v1") + "/locked").c_str(), 0555), 0);
  ASSERT_EQ(symlink(Fork("v2").c_str(), (Fork("v1") + "/link-to-v2").c_str()), 0);
  const auto v2 = Snapshot(Fork("v2"));
  const auto current = Snapshot(Current());

  int64_t last = -1;
  Error err = RemoveLocalVersion(Fork("v1"), nullptr, [&](int64_t removed) { last = removed; });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(Fork("v1")));
  EXPECT_EQ(last, 9);  // 5 files, the link, the folder, its file, the version folder
  EXPECT_EQ(Snapshot(Fork("v2")), v2);
  EXPECT_EQ(Snapshot(Current()), current);
  // A missing folder is no error.
  EXPECT_FALSE(RemoveLocalVersion(Fork("v1"), nullptr, nullptr));
}

// Writes data into a new file marked "no copy-on-write" (btrfs's +C, set
// while the file is empty): btrfs refuses to clone such a file into an
// ordinary one.
void WriteNoCow(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << path;
  flags |= FS_NOCOW_FL;
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
  close(fd);
}

// A file the file system will not clone: when it is the first, the fork
// steps down to hard links for every file; later on, that file alone is
// copied. Either way nothing is left of the refused clone and the version
// and the current folder hold every file whole.
TEST(VersionsOnBtrfs, FileThatCannotBeClonedStepsDownOrIsCopied) {
  LoopFs loop("btrfs");
  if (loop.mnt().empty()) GTEST_SKIP() << "cannot mount btrfs: " << loop.reason();
  struct Case {
    const char* Name;
    const char* NoCow;  // the file that cannot be cloned
    const char* Method;
    int64_t Cloned, Linked, Copied;
  };
  const Case cases[] = {
      {"the first file", "a0", kShareLink, 0, 4, 0},
      {"a later file", "m1", kShareClone, 3, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string root = loop.mnt() + "/" + c.NoCow;
    const std::string current = CurrentPathLocal(root, "Proj");
    const std::vector<std::string> names = {"a0", "m1", "sub/z2", "z3"};
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = current + "/" + names[i];
      if (names[i] == c.NoCow) {
        ASSERT_NO_FATAL_FAILURE(WriteNoCow(path, Data(kFileSize, static_cast<unsigned>(i))));
      } else {
        ASSERT_NO_FATAL_FAILURE(WriteBytes(path, Data(kFileSize, static_cast<unsigned>(i))));
      }
      SetMtime(path, kOld);
    }
    const auto before = Snapshot(current, true);
    LocalForkResult r = ForkLocal(root, "Proj", "v1");
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(r.Cloned, c.Cloned);
    EXPECT_EQ(r.Linked, c.Linked);
    EXPECT_EQ(r.Copied, c.Copied);
    EXPECT_EQ(r.LinkFallbacks, 0);
    EXPECT_EQ(Snapshot(r.ForkPath, true), before);
    // The copy carries the time of the copy; every other file is the
    // frozen one's, bytes, bits and time.
    auto now = Snapshot(current);
    for (const auto& name : names) {
      ASSERT_EQ(now.count(name), 1u) << name;
      if (name != c.NoCow || c.Copied == 0) {
        EXPECT_EQ(now[name], before.at(name)) << name;
      }
      EXPECT_EQ(ReadBytes(current + "/" + name), ReadBytes(r.ForkPath + "/" + name)) << name;
    }
    EXPECT_EQ(now.size(), names.size() + 1) << "only the files and the folder sub";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, VersionsOnFs,
                         ::testing::Values(FsCase{"btrfs", kShareClone}, FsCase{"xfs", kShareClone},
                                           FsCase{"ext4", kShareLink}),
                         [](const ::testing::TestParamInfo<FsCase>& info) { return std::string(info.param.Kind); });

// ---- on the test machine's own disk ----

class VersionsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override { root_ = MakeTempDir(fs::temp_directory_path().string()); }
  void TearDown() override {
    SetLinkCallForTest(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Current() const { return CurrentPathLocal(root_, "Proj"); }
  std::string root_;
};

int RefuseFull(const char* from, const char* to) {
  if (strstr(from, "full") != nullptr) return EMLINK;
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0) == 0 ? 0 : errno;
}

int RefuseAll(const char*, const char*) { return EPERM; }

// A file that cannot take one more link is copied, counted and named for
// the log; the version is made all the same. A file system that refuses
// every link gets full copies, which are no fallbacks.
TEST_F(VersionsOnDisk, RefusedLinksFallBackToCopies) {
  if (ProbeShareMethod(root_) != kShareLink) GTEST_SKIP() << "the temporary folder's file system has no hard links";
  struct Case {
    const char* Name;
    LinkCall Call;
    int64_t Linked, Copied, Fallbacks;
    const char* Method;
  };
  const Case cases[] = {
      {"one file at the link limit", RefuseFull, 2, 1, 1, kShareLink},
      {"no links at all", RefuseAll, 0, 3, 0, kShareCopy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::error_code ec;
    fs::remove_all(root_ + "/Proj", ec);
    WriteBytes(Current() + "/a", "alpha");
    WriteBytes(Current() + "/full", "full", 0600);
    WriteBytes(Current() + "/sub/b", "beta");
    SetMtime(Current() + "/full", kOld);
    SetLinkCallForTest(c.Call);
    LocalForkResult r = ForkLocal(root_, "Proj", "v1");
    SetLinkCallForTest(nullptr);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.Method, c.Method);
    EXPECT_EQ(r.Linked, c.Linked);
    EXPECT_EQ(r.Copied, c.Copied);
    EXPECT_EQ(r.LinkFallbacks, c.Fallbacks);
    EXPECT_EQ(r.FallbackSamples.size(), static_cast<size_t>(c.Fallbacks));
    if (c.Fallbacks > 0) {
      EXPECT_NE(r.FallbackSamples[0].find("too many links"), std::string::npos);
    }
    EXPECT_EQ(ReadBytes(Current() + "/full"), "full");
    EXPECT_EQ(Lstat(Current() + "/full").st_mode & 07777, 0600u);
    EXPECT_EQ(Lstat(Current() + "/full").st_nlink, 1u);
    EXPECT_EQ(ReadBytes(Current() + "/sub/b"), "beta");
  }
}

// A bits-only change on a linked file replaces it in the current folder;
// on a file with one link it is an ordinary chmod (same inode).
TEST_F(VersionsOnDisk, SetModeNeverChangesASharedInode) {
  if (ProbeShareMethod(root_) != kShareLink) GTEST_SKIP() << "the temporary folder's file system has no hard links";
  WriteBytes(root_ + "/dst/shared", "shared bytes", 0644);
  WriteBytes(root_ + "/dst/alone", "alone", 0644);
  SetMtime(root_ + "/dst/shared", kOld);
  ASSERT_EQ(link((root_ + "/dst/shared").c_str(), (root_ + "/other").c_str()), 0);
  const ino_t alone_ino = Lstat(root_ + "/dst/alone").st_ino;
  auto dest = backup::NewLocalDest(root_ + "/dst", filter::New({}));
  ASSERT_FALSE(dest->SetMode(Context::Background(), "shared", 0600));
  ASSERT_FALSE(dest->SetMode(Context::Background(), "alone", 0600));
  struct stat shared = Lstat(root_ + "/dst/shared"), other = Lstat(root_ + "/other");
  EXPECT_NE(shared.st_ino, other.st_ino);
  EXPECT_EQ(shared.st_mode & 07777, 0600u);
  EXPECT_EQ(shared.st_mtim.tv_sec, kOld);
  EXPECT_EQ(ReadBytes(root_ + "/dst/shared"), "shared bytes");
  EXPECT_EQ(other.st_mode & 07777, 0644u);
  EXPECT_EQ(other.st_nlink, 1u);
  EXPECT_EQ(Lstat(root_ + "/dst/alone").st_ino, alone_ino);
  EXPECT_EQ(Lstat(root_ + "/dst/alone").st_mode & 07777, 0600u);
}

// Cancelling a deletion stops it part-way and leaves the rest; a second
// deletion finishes the job.
TEST_F(VersionsOnDisk, CancelledDeletionStopsAndCanBeRepeated) {
  const std::string dir = root_ + "/v";
  for (int i = 0; i < 2000; ++i) WriteBytes(dir + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i), "x");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err = RemoveLocalVersion(dir, ctx, [&](int64_t removed) {
    if (removed >= 500) cancel();
  });
  EXPECT_EQ(err.message(), Context::CanceledError().message());
  ASSERT_TRUE(fs::exists(dir));
  size_t left = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) left++;
  EXPECT_GT(left, 1000u);
  EXPECT_LT(left, 1800u);
  ASSERT_FALSE(RemoveLocalVersion(dir, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(dir));
  cancel();
}

}  // namespace
}  // namespace qs::layout
