#include "layout/layout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time.h"
#include "layout/local_fork.h"

namespace fs = std::filesystem;

namespace qs::layout {
namespace {

// Spelled as bytes so that the expected value does not depend on how the compiler reads the
// source. Five letters of two bytes each give the 10 bytes checked below.
const std::string kCurrent = "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99";                  // נוכחי
// One ASCII hyphen and seven letters of two bytes each: 1 + 14 = 15 bytes.
const std::string kSuffix = "-\xD7\x94\xD7\xA1\xD7\xAA\xD7\xA2\xD7\xA4\xD7\x95\xD7\xAA";  // -הסתעפות

TEST(LayoutNames, FixedNamesAreByteExact) {
  EXPECT_EQ(std::string(kCurrentFolderName), kCurrent);
  EXPECT_EQ(std::string(kCurrentFolderName).size(), 10u);
  EXPECT_EQ(std::string(kForkSuffix), kSuffix);
  EXPECT_EQ(std::string(kForkSuffix).size(), 15u);
  // The same texts as they are written in UTF-8 source.
  EXPECT_EQ(std::string(kCurrentFolderName), std::string(reinterpret_cast<const char*>(u8"נוכחי")));
  EXPECT_EQ(std::string(kForkSuffix), std::string(reinterpret_cast<const char*>(u8"-הסתעפות")));
  EXPECT_STREQ(kDefaultName, "Backup");
}

// The table fixes the order of the steps. Outer whitespace goes first, or the tab in "\t\n name
// \r\n" would turn into an underscore. Forbidden and control characters are then replaced one for
// one, and outer points and spaces are trimmed last: ". :name: ." becomes ". _name_ ." and then
// "_name_". The default name is for input with nothing left, so "?" stays "_".
TEST(LayoutNames, Sanitize) {
  struct Case {
    std::string In, Want;
  };
  // Some literals are split because a hex escape takes every hex digit after it: "\x7fb" would be
  // read as one escape. The input with a NUL byte passes its length, since a plain C string would
  // end at that byte.
  const std::vector<Case> cases = {
      {"  My:Project?  ", "My_Project_"},
      {"a/b\\c|d", "a_b_c_d"},
      {"x\ty", "x_y"},
      {"q\"w*e<r>t", "q_w_e_r_t"},
      {"", "Backup"},
      {"   ", "Backup"},
      {"...", "Backup"},
      {". .", "Backup"},
      {"..name.. ", "name"},
      {"\t\n name \r\n", "name"},
      {"a\x7f"
       "b",
       "a_b"},
      {"a\xC2\x85"
       "b",
       "a_b"},  // U+0085 (a C1 control) inside
      {"a\xC2\x9F"
       "b",
       "a_b"},  // U+009F
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},                                     // U+00A0 inside is kept
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},  // ideographic spaces trimmed
      {"gr\xC3\xBC\xC3\x9F"
       "e",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {std::string("a\0b", 3), "a_b"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                     // invalid UTF-8 reads as U+FFFD
      {". :name: .", "_name_"},  // points trimmed after the replacement
      {"?", "_"},
      {"name.", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.In), c.Want) << "input " << c.In;
  // Hebrew is kept unchanged.
  const std::string hebrew = "\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 \xD7\xA9\xD7\x9C\xD7\x99";
  EXPECT_EQ(Sanitize(hebrew), hebrew);
  EXPECT_EQ(Sanitize(kCurrent), kCurrent);
}

// A destination path that ends in the current folder name carries both answers: the folder above
// it is the project and the rest is the root. Otherwise the whole path is the root and the name is
// used.
TEST(LayoutNames, InferDestRootAndProjectName) {
  // Hides the constant of the same name above, so the rows are built from the library's own value.
  const std::string kCurrent = kCurrentFolderName;
  struct Case {
    std::string DestPath, Project, Name;
    std::string WantRoot, WantProject;
  };
  // An explicit project comes first, then the path, then the name, then the default. The current
  // folder name does not count as a project or a name: row three falls through to "Proj" in the
  // path and row five to "Backup". In the last row the path is just the current folder with no
  // parent, and the result is the default even though a name is given.
  const std::vector<Case> cases = {
      {"D:\\Backups\\Docs\\" + kCurrent, "", "x", "D:/Backups", "Docs"},
      {"D:\\Mirror", "", "Mine", "D:/Mirror", "Mine"},
      {"  /srv/b/Proj/" + kCurrent + "  ", kCurrent, "", "/srv/b", "Proj"},
      {"/Proj/" + kCurrent, "", "", "", "Proj"},
      {"", "", kCurrent, "", "Backup"},
      {"", "My:Proj", "", "", "My_Proj"},
      {kCurrent, "", "Name", "", "Backup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferDestRoot(c.DestPath), c.WantRoot) << c.DestPath;
    EXPECT_EQ(InferProjectName(c.Project, c.DestPath, c.Name), c.WantProject) << c.DestPath;
  }
}

TEST(LayoutNames, ForkFolderName) {
  EXPECT_EQ(ForkFolderName("spring"), "spring" + kSuffix);
  // The suffix is added once, so passing a finished fork folder name back in gives the same
  // folder.
  EXPECT_EQ(ForkFolderName("spring" + kSuffix), "spring" + kSuffix);
  EXPECT_EQ(ForkFolderName(""), "Backup" + kSuffix);
  EXPECT_EQ(ForkFolderName("a:b"), "a_b" + kSuffix);
  // The name is cleaned before the suffix is attached; afterwards the trailing point and space
  // would sit inside the name and survive.
  EXPECT_EQ(ForkFolderName(" v1. "), "v1" + kSuffix);
  EXPECT_EQ(ForkFolderName(kSuffix), kSuffix);
  // Different names can clean to one folder. The taken-name test further down relies on this pair.
  EXPECT_EQ(ForkFolderName("a:b"), ForkFolderName("a?b"));
}

TEST(LayoutPaths, Local) {
  EXPECT_EQ(CurrentPathLocal("/mnt/Backups/", "a:b"), "/mnt/Backups/a_b/" + kCurrent);
  EXPECT_EQ(CurrentPathLocal("/mnt/Backups", "a:b"), "/mnt/Backups/a_b/" + kCurrent);
  // The path is tidied as text: "x/.." cancels out although no such folder exists.
  EXPECT_EQ(CurrentPathLocal("/mnt//Backups/./x/..", " Docs "), "/mnt/Backups/Docs/" + kCurrent);
  EXPECT_EQ(ProjectDirLocal("/", "Docs"), "/Docs");
  EXPECT_EQ(ProjectDirLocal("", "Docs"), "Docs");
  EXPECT_EQ(ProjectDirLocal("rel/dir/", ""), "rel/dir/Backup");
  EXPECT_EQ(ForkPathLocal("/b", "Docs", "old"), "/b/Docs/old" + kSuffix);
  // Slashes inside a name are replaced before joining, so a name cannot climb out of the root.
  // "../x" becomes ".._x", and trimming the leading points leaves "_x".
  EXPECT_EQ(ForkPathLocal("/b", "a/../../etc", "../x"), "/b/a_.._.._etc/_x" + kSuffix);
  // An empty local join stays empty, while an empty remote join gives "." in the next test.
  EXPECT_EQ(JoinLocal({"", ""}), "");
  EXPECT_EQ(JoinLocal({"/a/../..", "b"}), "/b");
  // Leading ".." parts of a relative path have nothing to cancel and are kept: "../a/../../b"
  // loses "a" with one ".." and ends as "../../b".
  EXPECT_EQ(JoinLocal({"../a", "../../b"}), "../../b");
}

// Remote paths use forward slashes whatever the input has, and runs of slashes collapse, also at
// the start: "\\host\share\" ends up under "/host/share".
TEST(LayoutPaths, Remote) {
  EXPECT_EQ(CurrentPathRemote("/srv/backup/", "Docs"), "/srv/backup/Docs/" + kCurrent);
  EXPECT_EQ(CurrentPathRemote("srv/backup", "Docs"), "srv/backup/Docs/" + kCurrent);
  EXPECT_EQ(CurrentPathRemote("backups\\daily", "Docs"), "backups/daily/Docs/" + kCurrent);
  EXPECT_EQ(ForkPathRemote("", "Docs", "old"), "Docs/old" + kSuffix);
  EXPECT_EQ(ForkPathRemote("//", "a:b", "a?b"), "/a_b/a_b" + kSuffix);
  EXPECT_EQ(ProjectDirRemote("\\\\host\\share\\", "P"), "/host/share/P");
  EXPECT_EQ(ProjectDirRemote("a//./b/", "P"), "a/b/P");
  EXPECT_EQ(JoinRemote({}), ".");
  EXPECT_EQ(JoinRemote({"/", "\\", ""}), "/");
  EXPECT_EQ(JoinRemote({"/a/", "/b"}), "/a/b");
  EXPECT_EQ(JoinRemote({"a/", "/b"}), "a/b");
}

// A ".." removes the part before it, is dropped at the root and is kept at the front of a relative
// path. In "a/../../b" the first one cancels "a" and the second stays, giving "../b". A path that
// cancels out completely becomes ".".
TEST(LayoutPaths, CleanPath) {
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"", "."},     {"/", "/"},   {"a/b/", "a/b"}, {"a//b", "a/b"},    {"./a/./b", "a/b"},    {"a/../b", "b"},
      {"a/..", "."}, {"/..", "/"}, {"/../a", "/a"}, {"../..", "../.."}, {"a/../../b", "../b"}, {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.In), c.Want) << "input " << c.In;
}

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qs-layout-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer and
    // not a literal.
    char* p = mkdtemp(tmpl.data());
    // A fatal gtest assertion returns from the function, which a constructor does not allow, so
    // the process stops instead.
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    // Make every folder writable again so that the removal works for a non-root user.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); ++it) {
      // The iterator enters a folder on the next increment, so the bits are opened just before
      // they are needed. Links are left out because chmod follows them and would change the
      // target.
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The mode is set explicitly because the process umask limits the bits of a newly created file.
// The stream is a temporary and closes at the end of its statement, so the content is written
// before chmod runs. A failed assertion here leaves this helper but not the calling test.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as an empty string, so existence needs its own check where
// the difference matters.
std::string ReadFile(const std::string& path) {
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
  // Starts zeroed, so a path that cannot be read shows a mode of 0, which matches no file type.
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Every entry under root: relative path -> "d <mode>", "l <target>",
// "f <mode> <content>" or "s <mode>" (special files).
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the folders were read
  // in. The root itself is not an entry, so its own mode has to be checked separately.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    struct stat st = Lstat(it->path().string());
    char mode[8];
    // The mask drops the file type and keeps at most four octal digits, for example 0100644
    // becomes "0644".
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("d ") + mode;
    } else if (!S_ISREG(st.st_mode)) {
      out[rel] = std::string("s ") + mode;
    } else {
      out[rel] = std::string("f ") + mode + " " + ReadFile(it->path().string());
    }
  }
  return out;
}

TEST(EnsureLocalCurrent, CreatesTheCurrentFolderWithParents) {
  TempDir tmp;
  std::string root = tmp.path() + "/deep/root/";
  auto got = EnsureLocalCurrent(root, "My:Docs");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, tmp.path() + "/deep/root/My_Docs/" + kCurrent);
  EXPECT_TRUE(fs::is_directory(*got));
  // A second call finds it and succeeds.
  auto again = EnsureLocalCurrent(root, "My:Docs");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *got);
}

TEST(EnsureLocalCurrent, EmptyRootFailsAndCreatesNothing) {
  TempDir tmp;
  // A relative path would land in the working folder: watch that one.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const std::string root : {"", "   ", "\t \n"}) {
    auto got = EnsureLocalCurrent(root, "Docs");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "destination root is required");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // Must happen before the temporary folder is deleted, or later tests would run in a working
  // folder that no longer exists.
  fs::current_path(cwd);
}

TEST(EnsureLocalCurrent, CreationErrorIsReturned) {
  TempDir tmp;
  WriteFile(tmp.path() + "/file", "x");
  auto got = EnsureLocalCurrent(tmp.path() + "/file", "Docs");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("not a directory"), std::string::npos) << got.error().message();
}

// ---- ForkLocal ----

class ForkLocalTest : public ::testing::Test {
 protected:
  std::string Current() const { return CurrentPathLocal(tmp_.path(), "Proj"); }
  std::string Fork(const std::string& name) const { return ForkPathLocal(tmp_.path(), "Proj", name); }
  TempDir tmp_;
};

// A missing current folder is not an error: the fork and the new current folder are both created
// empty.
TEST_F(ForkLocalTest, MissingCurrentGivesTwoEmptyFolders) {
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "first");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.ForkPath, tmp_.path() + "/Proj/first" + kSuffix);
  EXPECT_EQ(r.CurrentPath, tmp_.path() + "/Proj/" + kCurrent);
  EXPECT_TRUE(fs::is_directory(r.ForkPath));
  EXPECT_TRUE(fs::is_directory(r.CurrentPath));
  EXPECT_TRUE(fs::is_empty(r.ForkPath));
  EXPECT_TRUE(fs::is_empty(r.CurrentPath));
}

TEST_F(ForkLocalTest, CopiesTreeWithModesSkipsLinksAndKeepsFrozenTimes) {
  const std::string cur = Current();
  const time_t old_time = 1000000000;  // 2001
  WriteFile(cur + "/a.txt", "alpha");
  WriteFile(cur + "/sub/b.bin", std::string("\0\1\2binary", 9));
  WriteFile(cur + "/sub/deeper/c.txt", "gamma", 0640);
  WriteFile(cur + "/readonly.txt", "ro", 0444);
  WriteFile(cur + "/script.sh", "#!/bin/sh\n", 0755);
  WriteFile(cur + "/empty", "");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  WriteFile(cur + "/sub/big.dat", big);
  fs::create_directories(cur + "/emptydir");
  fs::create_directories(cur + "/private");
  WriteFile(cur + "/private/secret", "s", 0600);
  ASSERT_EQ(chmod((cur + "/private").c_str(), 0700), 0);
  fs::create_directories(cur + "/locked");
  WriteFile(cur + "/locked/inside.txt", "in", 0444);
  ASSERT_EQ(chmod((cur + "/locked").c_str(), 0555), 0);
  ASSERT_EQ(symlink("a.txt", (cur + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", (cur + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (cur + "/sub/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((cur + "/fifo").c_str(), 0644), 0);
  for (const auto& rel : {"/a.txt", "/sub/b.bin", "/sub/deeper/c.txt", "/readonly.txt", "/sub/big.dat"}) {
    SetMtime(cur + rel, old_time);
  }
  const auto before = Snapshot(cur);
  const Time start = Time::Now().Add(std::chrono::seconds(-2));

  // Full copies, as on a file system that shares nothing (sharing ways are
  // tested on their own file systems below).
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "v1", LocalForkOptions{.Share = false});
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_EQ(r.ForkPath, Fork("v1"));
  ASSERT_EQ(r.CurrentPath, cur);
  EXPECT_EQ(r.Method, kShareCopy);
  EXPECT_EQ(r.Copied, 9);

  // The frozen version is the former current folder, untouched.
  EXPECT_EQ(Snapshot(r.ForkPath), before);
  EXPECT_EQ(Lstat(r.ForkPath + "/sub/big.dat").st_mtim.tv_sec, old_time);
  EXPECT_TRUE(S_ISFIFO(Lstat(r.ForkPath + "/fifo").st_mode));

  // The new current folder: everything but links and the fifo, same modes.
  auto want = before;
  want.erase("link-to-file");
  want.erase("link-to-dir");
  want.erase("sub/dangling");
  want.erase("fifo");
  EXPECT_EQ(Snapshot(cur), want);
  EXPECT_EQ(ReadFile(cur + "/sub/big.dat"), big);
  // Copies carry the time of the copy.
  for (const auto& rel : {"/a.txt", "/sub/b.bin", "/sub/deeper/c.txt", "/readonly.txt", "/sub/big.dat"}) {
    struct stat st = Lstat(cur + rel);
    EXPECT_GE(st.st_mtim.tv_sec, start.Unix()) << rel;
  }
  EXPECT_EQ(Lstat(cur + "/locked").st_mode & 07777, 0555u);
  EXPECT_EQ(Lstat(cur + "/readonly.txt").st_mode & 07777, 0444u);
}

// The new current folder itself keeps the bits of the folder it copies,
// like every folder inside it (a private backup stays private).
TEST_F(ForkLocalTest, NewCurrentFolderKeepsTheFrozenFoldersBits) {
  for (mode_t bits : {0700u, 0750u, 0755u}) {
    SCOPED_TRACE(bits);
    // The number is written in decimal, so 0700 gives "v448". The names differ, which lets each
    // round fork the current folder left by the round before.
    const std::string name = "v" + std::to_string(bits);
    WriteFile(Current() + "/f.txt", "f", 0600);
    ASSERT_EQ(chmod(Current().c_str(), bits), 0);
    LocalForkResult r = ForkLocal(tmp_.path(), "Proj", name);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(Lstat(Fork(name)).st_mode & 07777, bits);
    EXPECT_EQ(Lstat(Current()).st_mode & 07777, bits);
    EXPECT_EQ(Lstat(Current() + "/f.txt").st_mode & 07777, 0600u);
  }
}

TEST_F(ForkLocalTest, TakenForkNameFailsAndChangesNothing) {
  WriteFile(Current() + "/f.txt", "one");
  ASSERT_FALSE(ForkLocal(tmp_.path(), "Proj", "a:b").Err);
  WriteFile(Current() + "/g.txt", "two");
  // Taken after the second file is added, so the current folder differs from the fork and a mix-up
  // of the two would show.
  const auto cur_before = Snapshot(Current());
  const auto fork_before = Snapshot(Fork("a:b"));

  // a?b sanitises to the same folder as a:b.
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "a?b");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "folder already exists: " + Fork("a:b"));
  EXPECT_TRUE(r.ForkPath.empty());
  EXPECT_TRUE(r.CurrentPath.empty());
  EXPECT_EQ(Snapshot(Current()), cur_before);
  EXPECT_EQ(Snapshot(Fork("a:b")), fork_before);

  // A file by that name blocks the fork as well.
  WriteFile(Fork("other"), "file");
  r = ForkLocal(tmp_.path(), "Proj", "other");
  EXPECT_EQ(r.Err.message(), "folder already exists: " + Fork("other"));
  EXPECT_EQ(Snapshot(Current()), cur_before);
}

TEST_F(ForkLocalTest, UnreadableCurrentStatusIsReturned) {
  // The project "folder" is a file: the current folder's status cannot be read.
  WriteFile(tmp_.path() + "/Proj", "not a folder");
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "v1");
  ASSERT_TRUE(r.Err);
  // The error is "not a directory" and not "no such file", so it must not be treated as a missing
  // current folder, which would be created.
  EXPECT_EQ(r.Err.message(), "stat " + Current() + ": not a directory");
  EXPECT_TRUE(r.ForkPath.empty());
  EXPECT_EQ(ReadFile(tmp_.path() + "/Proj"), "not a folder");
}

TEST_F(ForkLocalTest, RenameFailureLeavesEverythingInPlace) {
  WriteFile(Current() + "/f.txt", "one");
  // A fork folder name longer than a file name may be cannot be renamed to.
  const std::string long_name(300, 'n');
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", long_name);
  ASSERT_TRUE(r.Err);
  // rfind with position 0 is a starts-with test; the system's own text after the prefix is left
  // open.
  EXPECT_EQ(r.Err.message().rfind("rename current to fork: rename " + Current() + " " + Fork(long_name) + ": ", 0), 0u)
      << r.Err.message();
  EXPECT_EQ(r.Err.FindErrno(), ENAMETOOLONG);
  EXPECT_TRUE(r.ForkPath.empty());
  EXPECT_EQ(ReadFile(Current() + "/f.txt"), "one");
}

TEST_F(ForkLocalTest, PermissionFailuresAsAnOrdinaryUser) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores permission bits; covered by the name-length and size-limit cases";
  WriteFile(Current() + "/a.txt", "a");
  WriteFile(Current() + "/b-unreadable.txt", "b", 0000);
  WriteFile(Current() + "/c.txt", "c");
  const std::string project = tmp_.path() + "/Proj";

  // A project folder we may not write to: the rename fails, nothing changes.
  ASSERT_EQ(chmod(project.c_str(), 0555), 0);
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "v1");
  ASSERT_EQ(chmod(project.c_str(), 0755), 0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "rename current to fork: rename " + Current() + " " + Fork("v1") + ": permission denied");
  EXPECT_EQ(ReadFile(Current() + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(Fork("v1")));

  // A file we may not read: the copy stops there (full copies: the owner
  // may link a file it cannot read).
  r = ForkLocal(tmp_.path(), "Proj", "v1", LocalForkOptions{.Share = false});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "copy to new current: open " + Fork("v1") + "/b-unreadable.txt: permission denied");
  EXPECT_EQ(r.ForkPath, Fork("v1"));
  EXPECT_EQ(r.CurrentPath, Current());
  EXPECT_EQ(ReadFile(Current() + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(Current() + "/c.txt"));
  EXPECT_EQ(ReadFile(Fork("v1") + "/c.txt"), "c");
  chmod((Fork("v1") + "/b-unreadable.txt").c_str(), 0644);
}

// Copying back fails part-way (the file size limit stops the big file); runs in
// a child process so that the limit does not touch the test process.
TEST_F(ForkLocalTest, CopyFailureKeepsForkAndPartialCurrent) {
  WriteFile(Current() + "/a-small.txt", "small");
  WriteFile(Current() + "/b-big.bin", std::string(256 * 1024, 'x'));
  WriteFile(Current() + "/c-after.txt", "after");
  const auto before = Snapshot(Current());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    // Copies in full: the size limit stops only bytes being written.
    LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "v1", LocalForkOptions{.Share = false});
    std::string report = r.ForkPath + "\n" + r.CurrentPath + "\n" + r.Err.message();
    if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream lines(report);
  std::string fork_path, current_path, message;
  std::getline(lines, fork_path);
  std::getline(lines, current_path);
  std::getline(lines, message);
  EXPECT_EQ(fork_path, Fork("v1"));
  EXPECT_EQ(current_path, Current());
  EXPECT_EQ(message.rfind("copy to new current: ", 0), 0u) << message;
  EXPECT_NE(message.find("file too large"), std::string::npos) << message;
  // The fork folder holds the whole former current folder; the new current
  // folder has what was copied before the failure.
  EXPECT_EQ(Snapshot(Fork("v1")), before);
  EXPECT_EQ(ReadFile(Current() + "/a-small.txt"), "small");
  EXPECT_FALSE(fs::exists(Current() + "/c-after.txt"));
}

// ---- forks cut short ----

TEST(LayoutNames, ForkTempNames) {
  const std::string a = ForkTempName("spring" + kSuffix);
  EXPECT_EQ(a.rfind(".qsfork-", 0), 0u) << a;
  EXPECT_EQ(a.size(), 8u + 16u + 7u) << a;
  EXPECT_EQ(a.substr(a.size() - 7), ".baktmp");
  EXPECT_EQ(ForkTempName("spring" + kSuffix), a);  // the same name for the same fork
  EXPECT_NE(ForkTempName("summer" + kSuffix), a);
  EXPECT_EQ(ForkTempName(std::string(400, 'x')).size(), a.size());  // short whatever the fork's name
  EXPECT_TRUE(IsForkTempName(a));
  for (const std::string& other :
       {std::string(".qsfork-0123456789abcdeF.baktmp"), std::string(".qsfork-0123456789abcde.baktmp"),
        std::string(".qsfork-0123456789abcdef0.baktmp"), std::string("qsfork-0123456789abcdef.baktmp"),
        std::string(".qsfork-0123456789abcdef.baktmpx"), std::string(".qsfork.baktmp"), kCurrent, "spring" + kSuffix}) {
    EXPECT_FALSE(IsForkTempName(other)) << other;
  }
}

class ForkTempTest : public ForkLocalTest {
 protected:
  std::string Project() const { return tmp_.path() + "/Proj"; }
  std::string Temp(const std::string& name) const { return Project() + "/" + ForkTempName(name + kSuffix); }
  // A current folder with files in two folders, one of them read-only.
  std::map<std::string, std::string> Fill() {
    WriteFile(Current() + "/a.txt", "alpha");
    WriteFile(Current() + "/sub/b.txt", "bravo", 0600);
    WriteFile(Current() + "/locked/c.txt", "charlie", 0444);
    EXPECT_EQ(chmod((Current() + "/locked").c_str(), 0555), 0);
    return Snapshot(Current());
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Project())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// What a fork cut short leaves, and what the clean-up makes of it: a fork
// never recorded is undone (the current folder as it was before the fork),
// a recorded one that only lacks its last rename is finished.
TEST_F(ForkTempTest, CleanUpUndoesOrFinishesAForkCutShort) {
  struct Case {
    const char* What;
    bool Copied;     // the copy back was complete (else cut short part-way)
    bool NoCurrent;  // cut short between the two first steps
    bool Recorded;   // the fork was recorded
  };
  for (const Case& c :
       {Case{"cut short while copying", false, false, false},
        Case{"cut short before the new current folder", false, true, false},
        Case{"copied, not recorded", true, false, false}, Case{"recorded, not renamed", true, false, true}}) {
    SCOPED_TRACE(c.What);
    if (fs::exists(Project())) {
      for (auto it = fs::recursive_directory_iterator(Project()); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) chmod(it->path().c_str(), 0755);
      }
      fs::remove_all(Project());
    }
    const auto before = Fill();
    LocalForkResult begun = BeginLocalFork(tmp_.path(), "Proj", "v1");
    ASSERT_FALSE(begun.Err) << begun.Err.message();
    EXPECT_EQ(begun.TempPath, Temp("v1"));
    EXPECT_FALSE(fs::exists(Fork("v1")));  // never under its own name before the end
    EXPECT_EQ(Snapshot(begun.TempPath), before);
    if (!c.Copied) {
      ASSERT_EQ(chmod((Current() + "/locked").c_str(), 0755), 0);
      fs::remove_all(Current() + "/locked");
      fs::remove(Current() + "/sub/b.txt");
    }
    if (c.NoCurrent) fs::remove_all(Current());

    std::vector<std::string> recorded = {tmp_.path() + "/Proj/other" + kSuffix};
    if (c.Recorded) recorded.push_back(Fork("v1"));
    ASSERT_FALSE(CleanLocalForkTemps(Project(), recorded));
    if (c.Recorded) {
      EXPECT_EQ(Names(), (std::vector<std::string>{"v1" + kSuffix, kCurrent}));
      EXPECT_EQ(Snapshot(Fork("v1")), before);
    } else {
      EXPECT_EQ(Names(), std::vector<std::string>{kCurrent});
      // A fork of that name can be made again.
      EXPECT_FALSE(ForkLocal(tmp_.path(), "Proj", "v1").Err);
      EXPECT_EQ(Snapshot(Fork("v1")), before);
      ASSERT_FALSE(CleanLocalForkTemps(Project(), recorded));
    }
    EXPECT_EQ(Snapshot(Current()), before);
    ASSERT_EQ(chmod((Current() + "/locked").c_str(), 0755), 0);
  }
}

// Only folders of the exact temporary form are touched, never through a
// link; a fork is refused while one is left; a recorded fork whose folder is
// there already keeps its left-over beside it.
TEST_F(ForkTempTest, CleanUpTouchesOnlyItsOwnFolders) {
  const auto before = Fill();
  const std::string outside = tmp_.path() + "/outside";
  WriteFile(outside + "/keep.txt", "keep");
  ASSERT_EQ(symlink(outside.c_str(), Temp("linked").c_str()), 0);
  WriteFile(Temp("file"), "a file of that name");
  WriteFile(Project() + "/.qsfork-notahexname!.baktmp/x", "x");
  WriteFile(Project() + "/.hidden/y", "y");
  const auto project_before = Snapshot(Project());
  ASSERT_FALSE(CleanLocalForkTemps(Project(), {}));
  EXPECT_EQ(Snapshot(Project()), project_before);
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(CleanLocalForkTemps(tmp_.path() + "/missing", {}));

  WriteFile(Fork("done") + "/old.txt", "old");
  WriteFile(Temp("done") + "/left.txt", "left");
  ASSERT_FALSE(CleanLocalForkTemps(Project(), {Fork("done")}));
  EXPECT_EQ(ReadFile(Fork("done") + "/old.txt"), "old");
  EXPECT_EQ(ReadFile(Temp("done") + "/left.txt"), "left");
  LocalForkResult r = ForkLocal(tmp_.path(), "Proj", "next");
  EXPECT_EQ(r.Err.message(), "an earlier fork was cut short: " + Temp("done"));
  EXPECT_EQ(Snapshot(Current()), before);
  EXPECT_FALSE(fs::exists(Fork("next")));
}

// A fork that cannot be recorded is undone: the current folder is the one
// from before the fork, and nothing else is left.
TEST_F(ForkTempTest, UndoPutsTheCurrentFolderBack) {
  const auto before = Fill();
  LocalForkResult begun = BeginLocalFork(tmp_.path(), "Proj", "v1");
  ASSERT_FALSE(begun.Err) << begun.Err.message();
  ASSERT_FALSE(UndoLocalFork(begun));
  EXPECT_EQ(Names(), std::vector<std::string>{kCurrent});
  EXPECT_EQ(Snapshot(Current()), before);
  ASSERT_EQ(chmod((Current() + "/locked").c_str(), 0755), 0);
}

}  // namespace
}  // namespace qs::layout
