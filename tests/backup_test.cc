// Listing, local destination, plan, run log and source statistics, on real
// trees in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/destination.h"
#include "backup/local.h"
#include "backup/plan.h"
#include "backup/runlog.h"
#include "backup/stats.h"
#include "common/context.h"
#include "common/files.h"
#include "common/json.h"
#include "filter/matcher.h"

namespace qs::backup {
namespace {

// ---- fixtures ----

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so the template has to be a writable array on
  // the stack and not a pointer to a literal. The finished name is copied into path_, because the
  // array is gone when the constructor returns.
  TempDir() {
    char tmpl[] = "/tmp/qs-backup-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    EXPECT_NE(p, nullptr);
    path_ = p ? p : "/tmp";
  }
  // Several tests take all rights from a folder or file. An ordinary user could not empty a folder
  // of mode 0, so the rights are given back before rm runs; as root the first step makes no
  // difference. The quotes keep the path one word for the shell.
  ~TempDir() { std::system(("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Plain joining with one slash and no cleaning, so dir / "a/b" gives path_ + "/a/b". Tests rely
  // on this when they build expected error messages, which have to match the path text byte for
  // byte.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes a whole file, making its parent folders first and replacing what was there. The path
// needs a slash, as everything before the last one is taken as the parent. An Error counts as true
// when it holds a failure, so ASSERT_FALSE states success. A failed ASSERT ends this helper but
// not the test that called it.
void Put(const std::string& path, const std::string& content) {
  auto slash = path.rfind('/');
  ASSERT_FALSE(MkdirAll(path.substr(0, slash)));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  ASSERT_TRUE(f.good()) << path;
}

// Returns the whole content as bytes. A file that cannot be opened gives "" just as an empty file
// does, so a test that has to tell the two apart asks Exists as well.
std::string Get(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not. With stat, a link left behind by mistake could pass for a removed entry.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Sets the access and the modification time to the same instant. AT_SYMLINK_NOFOLLOW makes it act
// on a link itself and leave the link's target alone.
void SetMTime(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives the paths in the listing's own order, with "/" added to folders so that one comparison
// checks order and kind together. The mark plays no part in the sorting: the listing orders by the
// bare path, so "a/" stands before "a-b" here although "-" is a smaller byte than "/".
std::vector<std::string> Paths(const Listing& l) {
  std::vector<std::string> out;
  for (FileMetaView v : l) out.emplace_back(std::string(v.RelPath) + (v.IsDir ? "/" : ""));
  return out;
}

// Asks for the effective user, the one the kernel uses for permission checks. In a child that has
// called setuid this turns false, even when the test itself was started by root.
bool IsRoot() { return geteuid() == 0; }

// A stream over a string that fails after `fail_after` bytes (never when
// fail_after is negative).
class StringStream : public ReadStream {
 public:
  explicit StringStream(std::string data, long fail_after = -1) : data_(std::move(data)), fail_after_(fail_after) {}
  // Hands out at most n bytes from pos_ on and returns 0 at the end of the data. With a failure
  // point set, the bytes before it are still delivered and the next call fails: with 700000 bytes
  // and a limit of 600000, the reader gets 600000 bytes and then the error. pos_ never passes
  // limit, so the subtraction cannot wrap around.
  Result<size_t> Read(char* buf, size_t n) override {
    if (fail_after_ >= 0 && pos_ >= static_cast<size_t>(fail_after_)) return Error::New("stream broke");
    size_t limit = data_.size();
    if (fail_after_ >= 0) limit = std::min(limit, static_cast<size_t>(fail_after_));
    size_t k = std::min(n, limit - pos_);
    // Reached when the data ends before the failure point. With 4 bytes of data and a limit of 10,
    // the first call returns 4 and the second finds k at 0; without this line it would report a
    // normal end and the stream would never break.
    if (fail_after_ >= 0 && k == 0) return Error::New("stream broke");
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  long fail_after_;
  size_t pos_ = 0;
};

// Reads until a call returns 0. The buffer is small so that longer texts need several reads: from
// a StringStream, 12 bytes would arrive as 7, 5 and then 0. A failed read is recorded and ends the
// loop, since a stream that goes on failing would otherwise keep it running forever, and the count
// may not be looked at after a failure.
std::string ReadAll(ReadStream& s) {
  std::string out;
  char buf[7];
  while (true) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// ---- Listing ----

TEST(ListingTest, BuilderSortsByBytesAndLaterDuplicateWins) {
  // Entries go in unsorted and come out in byte order. "B" (0x42) sorts before "a" (0x61), and
  // after a common "a" the bytes "-" (0x2d), "." (0x2e) and "/" (0x2f) decide, which puts a-b
  // before a.txt before a/b.txt. The bytes compare as unsigned values, or the name starting with
  // 0xd7 would come first.
  ListingBuilder b;
  b.Add("a/b.txt", 1, Time::FromUnix(10), false);
  b.Add("a.txt", 2, Time::FromUnix(20), false);
  b.Add("B.txt", 3, Time::FromUnix(30), false);
  b.Add("a", 0, Time::FromUnix(40), true);
  b.Add("a-b", 5, Time::FromUnix(50), false);
  // The second "a.txt" replaces the first one whole, both size and time. The checks below expect 6
  // and 60 s with 7 ns, and six paths from the seven calls.
  b.Add("a.txt", 6, Time::FromUnix(60, 7), false);
  b.Add("\xd7\x90", 7, Time::FromUnix(70), false);  // non-ASCII sorts after ASCII
  Listing l = b.Build();
  EXPECT_EQ(Paths(l), (std::vector<std::string>{"B.txt", "a/", "a-b", "a.txt", "a/b.txt", "\xd7\x90"}));
  auto e = l.Find("a.txt");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Size, 6);
  EXPECT_EQ(e->ModTime, Time::FromUnix(60, 7));
  // Lookups take the exact stored path. The slash that Paths shows for a folder is no part of it,
  // so "a/" finds nothing while "a" does, and the empty path is no entry either.
  EXPECT_FALSE(l.Find("a/").has_value());
  EXPECT_FALSE(l.Find("").has_value());
  EXPECT_TRUE(l.Contains("a"));
  EXPECT_TRUE(l.Find("a")->IsDir);
  EXPECT_EQ(l.Find("a/b.txt")->ToMeta().RelPath, "a/b.txt");
  EXPECT_EQ(b.size(), 0u);
}

// Adds 60000 distinct paths in falling order of their number, spread over 97 folders, so the order
// of adding is far from the sorted one. Comparing each neighbour pair with a strict "less than"
// proves both the sorting and the absence of duplicates. The lookups step by 997, a sample that is
// spread over the whole range.
TEST(ListingTest, LargeListingAcrossArenaChunks) {
  ListingBuilder b;
  const int n = 60000;
  for (int i = n - 1; i >= 0; --i) {
    b.Add("dir" + std::to_string(i % 97) + "/file-" + std::to_string(i), i, Time::FromUnix(i, i), false);
  }
  Listing l = b.Build();
  ASSERT_EQ(l.size(), static_cast<size_t>(n));
  for (size_t i = 1; i < l.size(); ++i) ASSERT_LT(l.at(i - 1).RelPath, l.at(i).RelPath);
  for (int i = 0; i < n; i += 997) {
    auto e = l.Find("dir" + std::to_string(i % 97) + "/file-" + std::to_string(i));
    ASSERT_TRUE(e.has_value()) << i;
    EXPECT_EQ(e->Size, i);
    EXPECT_EQ(e->ModTime, Time::FromUnix(i, i));
  }
}

// One path of 3 MiB stands among short ones, and entries are added after it, so the storage has to
// go on correctly past an oversized piece. In sorted order come the 200 "a", then "after", then
// the "h" path, then "z", which is why index 3 holds "z".
TEST(ListingTest, PathsLongerThanAnArenaChunkAndMoves) {
  ListingBuilder b;
  std::string huge(3u << 20, 'h');
  b.Add("z", 1, Time::FromUnix(1), false);
  b.Add(huge, 2, Time::FromUnix(2), false);
  b.Add("after", 3, Time::FromUnix(3), false);
  b.Add(std::string(200, 'a'), 4, Time::FromUnix(4), false);  // two-byte length prefix
  Listing l = b.Build();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l.Find(huge)->Size, 2);
  EXPECT_EQ(l.Find("after")->Size, 3);
  EXPECT_EQ(l.Find(std::string(200, 'a'))->Size, 4);
  EXPECT_EQ(l.at(3).RelPath, "z");
  Listing moved = std::move(l);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_TRUE(l.empty());  // NOLINT: a moved-from listing is empty by contract
  EXPECT_EQ(l.begin(), l.end());
}

// An unreadable path covers itself and what lies below it, counted in whole path parts: "a" covers
// "a/b" but neither "ab" nor "a-b". "a b" is there because a space sorts before "/", so it stands
// between "a" and "a/b"; a lookup that looked just at the nearest smaller path would miss "a". The
// doubled "x/y" is kept once.
TEST(ListingTest, UnreadablePathsCoverThemselvesAndWhatIsBelow) {
  ListingBuilder b;
  b.Add("a", 0, Time::FromUnix(1), true);
  b.AddUnreadable("x/y");
  b.AddUnreadable("a");
  b.AddUnreadable("x/y");
  b.AddUnreadable("a b");
  Listing l = b.Build();
  EXPECT_EQ(l.Unreadable(), (std::vector<std::string>{"a", "a b", "x/y"}));
  EXPECT_EQ(l.size(), 1u);  // not entries
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},    {"a/b", true},   {"a/b/c", true}, {"ab", false},   {"b", false},
      {"a-b", false}, {"a.b", false},  {"a b", true},   {"a b/c", true}, {"x", false},
      {"x/y", true},  {"x/y/z", true}, {"x/yz", false}, {"x/z", false},  {"", false},
  };
  for (const auto& [path, covered] : cases) EXPECT_EQ(l.UnderUnreadable(path), covered) << path;

  Listing moved = std::move(l);
  EXPECT_EQ(moved.Unreadable().size(), 3u);
  EXPECT_TRUE(l.Unreadable().empty());  // NOLINT: a moved-from listing is empty by contract
  EXPECT_FALSE(l.UnderUnreadable("a"));
  EXPECT_TRUE(b.Build().Unreadable().empty());  // the builder starts over
}

// ---- listing a local tree ----

class TreeTest : public ::testing::Test {
 protected:
  // Each test gets its own fresh copy of this tree. It holds neighbours whose names extend a
  // folder's name ("a", "a-b", "a.d", "a.txt"), excluded folders at the top and deeper down,
  // temporary names on a file and on a folder, links to a folder, a file and nothing, a pipe and
  // an empty folder. The numbers checked in CountSourceUsesTheSameRules depend on these contents,
  // so a change here changes them too.
  void SetUp() override {
    Put(dir_ / "a.txt", "aaa");
    Put(dir_ / "B.txt", "b");
    Put(dir_ / "a/b.txt", "ab");
    Put(dir_ / "a-b", "x");
    Put(dir_ / "a.d/x", "x");
    Put(dir_ / "deep/sub/deep.txt", "deep");
    Put(dir_ / "skip/keep.txt", "hidden by the excluded folder");
    Put(dir_ / "x.baktmp", "left over");
    Put(dir_ / "t.baktmp/in.txt", "inside a folder named .baktmp");
    Put(dir_ / "node_modules/m.js", "m");
    Put(dir_ / "web/node_modules/n.js", "n");
    Put(dir_ / "web/app.js", "app");
    Put(dir_ / "pics/Thumbs.db", "t");
    // Both spellings stand in one folder, so the tree needs a file system that tells upper and
    // lower case apart; elsewhere the second Put would overwrite the first file.
    Put(dir_ / "pics/thumbs.db", "lower case is not excluded");
    ASSERT_EQ(symlink((dir_ / "deep").c_str(), (dir_ / "link-dir").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "a.txt").c_str(), (dir_ / "link-file").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent", (dir_ / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir_ / "empty").c_str(), 0755), 0);
    SetMTime(dir_ / "a.txt", 1700000000, 123456789);
  }

  filter::Matcher Filter() const { return filter::New({"skip", "node_modules/**", "Thumbs.db"}); }

  TempDir dir_;
};

TEST_F(TreeTest, SourceListingFollowsTheRules) {
  LocalSource src = NewLocalSource(dir_.path(), Filter());
  src.KeepLinks = false;
  Result<Listing> l = src.List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  // Byte order of the paths; folders marked "/" here; links left out (as
  // asked), no pipe, no ".baktmp" entries, no excluded folders or anything
  // inside them.
  EXPECT_EQ(Paths(*l), (std::vector<std::string>{"B.txt", "a/", "a-b", "a.d/", "a.d/x", "a.txt", "a/b.txt", "deep/",
                                                 "deep/sub/", "deep/sub/deep.txt", "empty/", "pics/", "pics/thumbs.db",
                                                 "t.baktmp/in.txt", "web/", "web/app.js"}));
  // What cannot be kept is said, each once; excluded paths are not.
  std::vector<std::string> skipped;
  // The entries are turned into text and sorted, so the check does not depend on the order in
  // which the walk meets them. The folder t.baktmp appears neither here nor among the paths above,
  // while its file in.txt is listed: the expected listing holds a file whose folder has no entry
  // of its own.
  for (const SkippedEntry& e : l->Skipped()) skipped.push_back(e.RelPath + ": " + e.Reason);
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"pipe: special file", "x.baktmp: temporary-file name"}));
  auto a = l->Find("a.txt");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Size, 3);
  EXPECT_EQ(a->ModTime, Time::FromUnix(1700000000, 123456789));
  EXPECT_FALSE(a->IsDir);
  EXPECT_FALSE(a->IsLink);
  // A folder is listed with size 0 and not with the size the file system reports for it, which
  // differs between file systems.
  EXPECT_EQ(l->Find("deep")->Size, 0);
}

// By default the source lists each link as a link with its target text
// (never followed: nothing below "link-dir" is listed).
TEST_F(TreeTest, SourceListsLinksAsLinks) {
  ASSERT_EQ(symlink("../a.txt", (dir_ / "a/rel").c_str()), 0);
  // A link with a temporary name is passed over because of its name, before its being a link
  // matters. It has to turn up among the skipped entries with that reason.
  ASSERT_EQ(symlink("deep", (dir_ / "left.baktmp").c_str()), 0);
  Result<Listing> l = NewLocalSource(dir_.path(), Filter()).List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct Case {
    std::string Path;
    std::string Target;
  };
  const std::vector<Case> cases = {
      {"link-dir", dir_ / "deep"},
      {"link-file", dir_ / "a.txt"},
      {"dangling", "/nonexistent"},
      {"a/rel", "../a.txt"},
  };
  for (const Case& c : cases) {
    std::optional<FileMetaView> e = l->Find(c.Path);
    ASSERT_TRUE(e.has_value()) << c.Path;
    EXPECT_TRUE(e->IsLink) << c.Path;
    EXPECT_FALSE(e->IsDir) << c.Path;
    EXPECT_EQ(e->LinkTarget, c.Target) << c.Path;
    // A link's size is the length of its target text and has nothing to do with the file it leads
    // to: "../a.txt" gives 8.
    EXPECT_EQ(e->Size, static_cast<int64_t>(c.Target.size())) << c.Path;
    EXPECT_EQ(e->ToMeta().LinkTarget, c.Target);
  }
  EXPECT_FALSE(l->Contains("link-dir/deep.txt"));
  EXPECT_FALSE(l->Contains("left.baktmp"));
  bool said = false;
  for (const SkippedEntry& e : l->Skipped()) said |= e.RelPath == "left.baktmp" && e.Reason == kSkipTempName;
  EXPECT_TRUE(said);
  // Files keep no target.
  EXPECT_EQ(l->Find("a.txt")->LinkTarget, "");
}

// Unlike the source, the destination lists temporary names, both files and folders. A leftover
// from a broken run thus has no partner in the source, and the plan can delete it. Excluded paths
// are in neither listing, so they are never planned for deletion. The pipe is left out here
// without being reported as skipped.
TEST_F(TreeTest, DestinationListsTemporaryFiles) {
  LocalDest dst(dir_.path(), Filter());
  Result<Listing> l = dst.List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(l->Contains("x.baktmp"));
  EXPECT_TRUE(l->Contains("t.baktmp"));
  EXPECT_TRUE(l->Find("t.baktmp")->IsDir);
  EXPECT_TRUE(l->Contains("t.baktmp/in.txt"));
  // Links are listed as links, never entered.
  ASSERT_TRUE(l->Contains("link-dir"));
  EXPECT_TRUE(l->Find("link-dir")->IsLink);
  EXPECT_EQ(l->Find("dangling")->LinkTarget, "/nonexistent");
  EXPECT_FALSE(l->Contains("link-dir/deep.txt"));
  EXPECT_FALSE(l->Contains("pipe"));
  EXPECT_TRUE(l->Skipped().empty());
  EXPECT_FALSE(l->Contains("skip"));
  EXPECT_FALSE(l->Contains("skip/keep.txt"));
  EXPECT_FALSE(l->Contains("web/node_modules"));
}

// The context is cancelled before either listing starts. Both sides have to give up with the
// context's own message and must not return a partial listing as if it were complete, since a
// short source listing would look like deleted files.
TEST_F(TreeTest, CancelledListingFails) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  LocalSource src = NewLocalSource(dir_.path(), Filter());
  Result<Listing> l = src.List(ctx);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "context canceled");
  LocalDest dst(dir_.path(), Filter());
  EXPECT_EQ(dst.List(ctx).error().message(), "context canceled");
}

TEST_F(TreeTest, WalkStopsAtCancellationPartWay) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A class defined inside a function cannot use that function's local variables, so the cancel
  // function is handed in through a member after v is made.
  struct Visitor : WalkVisitor {
    void Visit(std::string_view, int64_t, const Time&, bool, uint32_t) override {
      if (++Seen == 3) Cancel();
    }
    int Seen = 0;
    CancelFunc Cancel;
  } v;
  v.Cancel = cancel;
  Error err = WalkTree(ctx, dir_.path(), filter::Matcher(), true, v);
  EXPECT_EQ(err.message(), "context canceled");
  // The cancellation comes from within the third visit. A count of exactly 3 shows that the walk
  // looks at the context before it hands over the next entry and does not finish the folder first.
  EXPECT_EQ(v.Seen, 3);
}

TEST_F(TreeTest, CountSourceUsesTheSameRules) {
  CountResult r = CountSource(Context::Background(), dir_.path(), Filter());
  ASSERT_FALSE(r.Err) << r.Err.message();
  // The same entries as the source listing: a, a.d, deep, deep/sub, empty,
  // pics, web and nine files.
  EXPECT_EQ(r.Stats.Folders, 7);
  EXPECT_EQ(r.Stats.Files, 9);
  // The sizes are those of B.txt, a/b.txt, a-b, a.d/x, a.txt, deep.txt, thumbs.db, in.txt and
  // app.js, 70 bytes in all. The three links, the pipe, the excluded files and x.baktmp add
  // nothing, neither to the files nor to the bytes.
  EXPECT_EQ(r.Stats.Bytes, 1 + 2 + 1 + 1 + 3 + 4 + 26 + 29 + 3);
  EXPECT_EQ(r.Stats.Path, dir_.path());
}

// The root follows stricter and looser rules than what lies below it: a missing root or a root
// that is a file fails the whole listing, and a root that is a link is followed. The message for a
// missing root names the call and the path, and IsNotExist recognises the same error by its kind.
TEST(LocalSourceTest, RootErrors) {
  TempDir dir;
  LocalSource missing = NewLocalSource(dir / "nope", filter::Matcher());
  Result<Listing> l = missing.List(Context::Background());
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(IsNotExist(l.error()));
  EXPECT_EQ(l.error().message(), "stat " + (dir / "nope") + ": no such file or directory");

  Put(dir / "file", "x");
  EXPECT_EQ(NewLocalSource(dir / "file", filter::Matcher()).List(Context::Background()).error().message(),
            "source is not a directory");

  // A root that is a link to a folder is followed; links below it are not.
  Put(dir / "real/f.txt", "f");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "via-link").c_str()), 0);
  Result<Listing> via_link = NewLocalSource(dir / "via-link", filter::Matcher()).List(Context::Background());
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(Paths(*via_link), (std::vector<std::string>{"f.txt"}));
}

TEST(LocalSourceTest, UnreadableEntriesAreSkipped) {
  // Permission bits do not stop root, so under root the check runs in a
  // child process that gives up its rights first.
  TempDir dir;
  Put(dir / "ok.txt", "ok");
  Put(dir / "closed/inner.txt", "x");
  Put(dir / "open/inner.txt", "y");
  Put(dir / "secret.txt", "s");
  // Collects its findings as bits in one number, because it may run in a child process whose exit
  // status is the one thing the parent gets back; an EXPECT that failed there would not reach the
  // parent's results. The value 64 stands for a failed set-up and keeps clear of the finding bits
  // 1, 2 and 4.
  auto check = [&]() -> int {
    if (chmod((dir / "closed").c_str(), 0) != 0) return 64;
    if (chmod((dir / "secret.txt").c_str(), 0) != 0) return 64;
    int code = 0;
    Result<Listing> l = NewLocalSource(dir.path(), filter::Matcher()).List(Context::Background());
    // An unreadable folder is left out with its contents; an unreadable
    // file is still listed (its details can be read), reading it fails later.
    if (!l.ok() || Paths(*l) != std::vector<std::string>{"ok.txt", "open/", "open/inner.txt", "secret.txt"} ||
        l->Unreadable() != std::vector<std::string>{"closed"}) {
      code |= 1;
    }
    CountResult c = CountSource(Context::Background(), dir.path(), filter::Matcher());
    // The one folder is "open"; the files are ok.txt, open/inner.txt and secret.txt. The counts
    // follow the listing: the closed folder and its contents are missing, the file without read
    // permission is counted.
    if (c.Err || c.Stats.Folders != 1 || c.Stats.Files != 3) code |= 2;
    // The root is closed last, as nothing below it can be reached until its mode is set back. Its
    // status can still be read, since that takes rights on the parent folder and not on the root
    // itself, so the error comes from opening it and says "open", not "stat".
    if (chmod(dir.path().c_str(), 0) != 0) return 64;
    Result<Listing> root = NewLocalSource(dir.path(), filter::Matcher()).List(Context::Background());
    if (root.ok() || root.error().message() != "open " + dir.path() + ": permission denied") code |= 4;
    chmod(dir.path().c_str(), 0755);
    return code;
  };
  if (!IsRoot()) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // The tree has to belong to the user the child turns into, because only a file's owner or root
  // may change its mode and check starts with two chmod calls.
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + dir.path() + "'").c_str()), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(64);
    // _exit ends the child without running destructors. A normal return would run TempDir's
    // destructor in the child and delete the tree, and the child would then go on with the
    // remaining tests.
    _exit(check());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: listing, 2: counts, 4: unreadable root, 64: set-up";
}

// Builds "d/d/…/d" with 120 levels, a file at the bottom and one beside the second level. The walk
// has to return from the deep branch and still find side.txt. The listing holds 120 folders and 2
// files, 122 entries, in strict byte order.
TEST(LocalSourceTest, DeepTreeDoesNotRunOutOfDescriptors) {
  TempDir dir;
  std::string rel;
  for (int i = 0; i < 120; ++i) rel += (i ? "/" : "") + std::string("d");
  Put(dir / (rel + "/leaf.txt"), "leaf");
  Put(dir / "d/side.txt", "s");
  Result<Listing> l = NewLocalSource(dir.path(), filter::Matcher()).List(Context::Background());
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 120u + 2u);
  EXPECT_TRUE(l->Contains(rel + "/leaf.txt"));
  EXPECT_TRUE(l->Contains("d/side.txt"));
  for (size_t i = 1; i < l->size(); ++i) ASSERT_LT(l->at(i - 1).RelPath, l->at(i).RelPath);
}

TEST(LocalSourceTest, LargeFoldersListTheSameAsSmallOnes) {
  // Folders with many entries have their details read by several threads;
  // the listing must not change.
  TempDir dir;
  std::vector<std::string> want;
  for (int d = 0; d < 3; ++d) {
    std::string sub = "d" + std::to_string(d);
    want.push_back(sub + "/");
    for (int i = 0; i < 150; ++i) {
      std::string name = sub + "/f" + std::to_string(i) + (i % 10 == 0 ? ".log" : ".txt");
      // File number i holds i bytes, so a size that landed on the wrong name would show; f149.txt
      // is checked for 149. Of the 150 files in a folder, 15 end in .log and are excluded, which
      // leaves 135.
      Put(dir / name, std::string(static_cast<size_t>(i), 'x'));
      if (i % 10 != 0) want.push_back(name);
      if (i % 25 == 0) {
        // Links are made for i = 0, 25, 50, 75, 100 and 125, six in each folder. The target is
        // written as seen from the root, so from inside the folder it leads nowhere. That does no
        // harm, as links are never followed and just the target's text is compared.
        ASSERT_EQ(symlink(name.c_str(), (dir / (sub + "/link" + std::to_string(i))).c_str()), 0);
      }
    }
  }
  // The listing sorts by the bare path, so the slash that marks a folder is taken off before
  // comparing. The expected order then follows the same rule as the listing's.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    auto strip = [](std::string s) { return s.back() == '/' ? s.substr(0, s.size() - 1) : s; };
    return strip(a) < strip(b);
  });
  // The threads may finish in a different order each time. Repeating the listing gives an order
  // that depends on timing several chances to show.
  for (int round = 0; round < 3; ++round) {
    LocalSource src = NewLocalSource(dir.path(), filter::New({"*.log"}));
    src.KeepLinks = false;
    Result<Listing> l = src.List(Context::Background());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(Paths(*l), want);
    // With links kept, the same entries and the links among them.
    Result<Listing> with_links = NewLocalSource(dir.path(), filter::New({"*.log"})).List(Context::Background());
    ASSERT_TRUE(with_links.ok());
    std::vector<std::string> files_only;
    int links = 0;
    for (FileMetaView v : *with_links) {
      if (v.IsLink) {
        ++links;
        EXPECT_EQ(v.LinkTarget.substr(0, 1), "d") << v.RelPath;
      } else {
        files_only.emplace_back(std::string(v.RelPath) + (v.IsDir ? "/" : ""));
      }
    }
    EXPECT_EQ(files_only, want);
    EXPECT_EQ(links, 3 * 6);
    EXPECT_EQ(l->Find("d1/f149.txt")->Size, 149);
  }
  CountResult c = CountSource(Context::Background(), dir.path(), filter::New({"*.log"}));
  EXPECT_EQ(c.Stats.Files, 3 * 135);
  EXPECT_EQ(c.Stats.Folders, 3);
}

// A second Close succeeds like the first, so an owner may close a stream that was closed before.
// Reading after Close is an error even for zero bytes, and does not look like the end of the file.
TEST(LocalSourceTest, OpenReadsTheFile) {
  TempDir dir;
  Put(dir / "a/b.txt", "hello, world");
  LocalSource src = NewLocalSource(dir.path(), filter::Matcher());
  Result<ReadStreamPtr> s = src.Open("a/b.txt");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(ReadAll(**s), "hello, world");
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Close());
  EXPECT_FALSE((*s)->Read(nullptr, 0).ok());
  EXPECT_TRUE(IsNotExist(src.Open("missing").error()));
}

// ---- LocalDest ----

TEST(LocalDestTest, ListCreatesAMissingRoot) {
  // Listing a destination makes its root, parents included, and then returns an empty listing, so
  // a first run needs no preparation. The source differs on purpose of safety of data: there a
  // missing root is an error, as RootErrors checks.
  TempDir dir;
  LocalDest dst(dir / "x/y/root", filter::Matcher());
  Result<Listing> l = dst.List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_TRUE(l->empty());
  EXPECT_TRUE(Exists(dir / "x/y/root"));

  Put(dir / "file", "x");
  LocalDest on_file(dir / "file", filter::Matcher());
  EXPECT_EQ(on_file.List(Context::Background()).error().message(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(LocalDestTest, WriteFileCreatesParentsAndSetsTimes) {
  TempDir dir;
  LocalDest dst(dir.path(), filter::Matcher());
  StringStream s("new content");
  Time mt = Time::FromUnix(1600000000, 987654321);
  // The parents p and p/q do not exist yet and are made by the write. The time is expected back to
  // the nanosecond, for the access time's seconds as well as for the modification time.
  ASSERT_FALSE(dst.WriteFile(Context::Background(), "p/q/f.txt", s, 11, mt));
  struct stat st;
  ASSERT_EQ(stat((dir / "p/q/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  // The write bits of group and others are masked out on both sides. A mode of 0664 passes as well
  // as 0644, while 0600 fails because the read bits are missing.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
  EXPECT_EQ(Get(dir / "p/q/f.txt"), "new content");
  EXPECT_FALSE(Exists(dir / "p/q/f.txt.baktmp"));

  // Replacing an existing file; the size argument does not limit the data.
  StringStream s2("replaced, longer than announced");
  // 3 bytes are announced and 31 arrive; the file has to hold all 31. The size is a hint, and a
  // source file that grew after it was listed is not cut off.
  ASSERT_FALSE(dst.WriteFile(Context::Background(), "p/q/f.txt", s2, 3, Time()));
  EXPECT_EQ(Get(dir / "p/q/f.txt"), "replaced, longer than announced");
  // The zero time leaves the time the system gave.
  ASSERT_EQ(stat((dir / "p/q/f.txt").c_str(), &st), 0);
  // The first version carried 1600000000. A time past 1700000000 therefore shows that the new file
  // kept the system's current time and did not take over the old file's. The check expects a clock
  // that is set to the present.
  EXPECT_GT(st.st_mtim.tv_sec, 1700000000);

  // An empty stream makes an empty file.
  StringStream empty("");
  ASSERT_FALSE(dst.WriteFile(Context::Background(), "zero", empty, 0, Time()));
  EXPECT_TRUE(Exists(dir / "zero"));
  EXPECT_EQ(Get(dir / "zero"), "");
}

// Each of the four failures hits a different step: reading the stream, renaming, the context, and
// making the parent folder. After each of the first three, the old content has to be there and the
// temporary file gone. This holds because the data goes to a separate file that takes the final
// name in the last step.
TEST(LocalDestTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  LocalDest dst(dir.path(), filter::Matcher());
  Put(dir / "f.txt", "old version");
  SetMTime(dir / "f.txt", 1500000000, 0);
  // A stream that breaks half-way (after more than one buffer).
  StringStream broken(std::string(700000, 'z'), 600000);
  Error err = dst.WriteFile(Context::Background(), "f.txt", broken, 700000, Time::FromUnix(1600000000));
  EXPECT_EQ(err.message(), "stream broke");
  EXPECT_EQ(Get(dir / "f.txt"), "old version");
  EXPECT_FALSE(Exists(dir / "f.txt.baktmp"));
  struct stat st;
  ASSERT_EQ(stat((dir / "f.txt").c_str(), &st), 0);
  // The old time is checked as well as the content: the failed call was given 1600000000 and must
  // not have applied it to the file that stays.
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);

  // A rename that fails (the final name is a non-empty folder).
  Put(dir / "busy/x", "x");
  StringStream s("data");
  err = dst.WriteFile(Context::Background(), "busy", s, 4, Time());
  // A file cannot be renamed onto a folder. The data was written in full by then, so this is the
  // last point where a write can fail, and the temporary file still has to go. The check looks for
  // the name of the call and leaves the system's wording open.
  EXPECT_NE(err.message().find("rename "), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(dir / "busy.baktmp"));
  EXPECT_EQ(Get(dir / "busy/x"), "x");

  // A cancelled context stops the copy.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  StringStream s3("data");
  EXPECT_EQ(dst.WriteFile(ctx, "f.txt", s3, 4, Time()).message(), "context canceled");
  EXPECT_EQ(Get(dir / "f.txt"), "old version");
  EXPECT_FALSE(Exists(dir / "f.txt.baktmp"));

  // A parent that cannot be created (a file is in the way).
  StringStream s4("data");
  err = dst.WriteFile(Context::Background(), "f.txt/child", s4, 4, Time());
  EXPECT_EQ(err.message(), "mkdir " + (dir / "f.txt") + ": not a directory");
}

TEST(LocalDestTest, FullDiskFailsWithTheSystemErrorAndKeepsTheOldFile) {
  // The file-size limit makes the kernel refuse the write the way a full
  // disk does; it runs in a child process so the limit stays there.
  TempDir dir;
  Put(dir / "big.bin", "previous");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Passing the size limit normally raises SIGXFSZ, whose default action kills the process. With
    // the signal ignored, the write call returns the error "file too large" and WriteFile gets the
    // chance to clean up.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
    LocalDest dst(dir.path(), filter::Matcher());
    StringStream s(std::string(300000, 'q'));
    // At most 100000 of the 300000 bytes fit below the limit, so the failure comes with a partly
    // filled temporary file on disk. The bits in code tell a wrong message, a changed old file and
    // a leftover apart, and the parent prints their meaning.
    Error err = dst.WriteFile(Context::Background(), "big.bin", s, 300000, Time());
    int code = 0;
    if (err.message() != "write " + (dir / "big.bin.baktmp") + ": file too large") code |= 1;
    if (Get(dir / "big.bin") != "previous") code |= 2;
    if (Exists(dir / "big.bin.baktmp")) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong error, 2: old file changed, 4: temporary left";
}

TEST(LocalDestTest, RemoveEnsureDirOpenReadFreeBytes) {
  TempDir dir;
  LocalDest dst(dir.path(), filter::Matcher());
  auto ctx = Context::Background();
  Put(dir / "tree/a/b/c.txt", "c");
  Put(dir / "tree/d.txt", "d");
  // The link is made before its target exists, which symlink allows. When the tree is removed the
  // target is there with a file in it, so a removal that entered the link would destroy keep.txt.
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "tree/link").c_str()), 0);
  Put(dir / "outside/keep.txt", "must survive");
  EXPECT_FALSE(dst.Remove(ctx, "tree"));
  EXPECT_FALSE(Exists(dir / "tree"));
  EXPECT_EQ(Get(dir / "outside/keep.txt"), "must survive");
  // Removing what is already gone counts as success, also when its parent folders are missing. A
  // deletion can thus be repeated after a broken run.
  EXPECT_FALSE(dst.Remove(ctx, "tree"));
  EXPECT_FALSE(dst.Remove(ctx, "no/such/file"));
  Put(dir / "single.txt", "s");
  EXPECT_FALSE(dst.Remove(ctx, "single.txt"));
  EXPECT_FALSE(Exists(dir / "single.txt"));

  EXPECT_FALSE(dst.EnsureDir(ctx, "x/y/z"));
  EXPECT_TRUE(Exists(dir / "x/y/z"));
  // The empty path and "." both mean the root itself, which exists already, so nothing has to be
  // made.
  EXPECT_FALSE(dst.EnsureDir(ctx, ""));
  EXPECT_FALSE(dst.EnsureDir(ctx, "."));

  Put(dir / "r.txt", "readable");
  Result<ReadStreamPtr> r = dst.OpenRead(ctx, "r.txt");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadAll(**r), "readable");
  EXPECT_TRUE(IsNotExist(dst.OpenRead(ctx, "nope").error()));

  Result<uint64_t> free = dst.FreeBytes();
  ASSERT_TRUE(free.ok());
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(FreeBytesAt(dir / "missing").ok());
  EXPECT_FALSE(dst.Close());
  EXPECT_EQ(dst.abs("a/b"), dir.path() + "/a/b");
}

// The joined path comes out in its shortest form: doubled and trailing slashes go, "." parts go,
// and "a/../b" becomes "b". An empty relative path gives the root, and two empty parts give "."
// and not an empty string, which no system call would accept as a path.
TEST(LocalDestTest, JoinPathCleans) {
  EXPECT_EQ(JoinPath("/r", "a/b"), "/r/a/b");
  EXPECT_EQ(JoinPath("/r/", "a//b/"), "/r/a/b");
  EXPECT_EQ(JoinPath("/r", ""), "/r");
  EXPECT_EQ(JoinPath("/r", "./a/./b"), "/r/a/b");
  EXPECT_EQ(JoinPath("r", "a/../b"), "r/b");
  EXPECT_EQ(JoinPath("", ""), ".");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
}

// The path is checked first, then the folder is made, then the destination is opened with the
// branch's exclude patterns. That the patterns arrive shows in the listing: x.tmp lies on disk,
// yet y.txt is the sole entry.
TEST(LocalDestTest, OpenLocalDestination) {
  TempDir dir;
  store::Branch b;
  b.ExcludePatterns = {"*.tmp"};
  EXPECT_EQ(OpenLocalDestination(b).error().message(), "destination path is required");
  b.DestPath = dir / "proj/current";
  Result<DestinationPtr> d = OpenLocalDestination(b);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE(Exists(dir / "proj/current"));
  Put(dir / "proj/current/x.tmp", "t");
  Put(dir / "proj/current/y.txt", "y");
  Result<Listing> l = (*d)->List(Context::Background());
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(Paths(*l), (std::vector<std::string>{"y.txt"}));
  Put(dir / "afile", "f");
  b.DestPath = dir / "afile";
  EXPECT_EQ(OpenLocalDestination(b).error().message(), "mkdir " + (dir / "afile") + ": not a directory");
}

// ---- plan ----

struct E {
  std::string Path;
  int64_t Size;
  int64_t Sec;
  int32_t Nsec;
  bool Dir;
};

// Turns short table rows into a listing. The rows may stand in any order, since the builder sorts
// them, and a later row with the same path replaces an earlier one.
Listing Make(const std::vector<E>& es) {
  ListingBuilder b;
  for (const E& e : es) b.Add(e.Path, e.Size, Time::FromUnix(e.Sec, e.Nsec), e.Dir);
  return b.Build();
}

// Equal means the same size and the same time after the part below the second is cut off. The cut
// goes down, not towards zero: -5 s with 500000000 ns is the instant -4.5, which becomes -5 and
// matches; cutting towards zero would give -4 and copy the file again on each run.
TEST(PlanTest, IsSameCutsToWholeSeconds) {
  struct Case {
    int64_t S1, S2;
    int64_t Sec1;
    int32_t Ns1;
    int64_t Sec2;
    int32_t Ns2;
    bool Same;
  };
  const std::vector<Case> cases = {
      {10, 10, 100, 0, 100, 0, true},          {10, 10, 100, 999999999, 100, 0, true},  // differs only below the second
      {10, 10, 100, 999999999, 101, 0, false},                                          // no rounding up
      {10, 10, 100, 0, 101, 0, false},         {10, 11, 100, 0, 100, 0, false},
      {0, 0, -5, 500000000, -5, 0, true},  // before 1970: still cut, not rounded
  };
  for (const Case& c : cases) {
    // The two entries differ in their last field in every row, and some rows still count as the
    // same. Kind is no part of this comparison; the plan handles entries of different kinds
    // separately.
    FileMeta a{"x", c.S1, Time::FromUnix(c.Sec1, c.Ns1), false};
    FileMeta b{"x", c.S2, Time::FromUnix(c.Sec2, c.Ns2), true};
    EXPECT_EQ(IsSame(a, b), c.Same) << c.Sec1 << "." << c.Ns1 << " vs " << c.Sec2 << "." << c.Ns2;
  }
  // The same instant in another zone is the same time.
  FileMeta a{"x", 1, Time::FromUnix(100).WithOffset(7200), false};
  FileMeta b{"x", 1, Time::FromUnix(100), false};
  EXPECT_TRUE(IsSame(a, b));
}

// Three pairs match and the skip count is 2, because folders are not counted. The folder's times
// differ (1 and 9 s) and still give no item, and the files differ in nanoseconds at most.
TEST(PlanTest, IdenticalTreesGiveOnlySkips) {
  Listing src = Make({{"a", 0, 1, 0, true}, {"a/x", 3, 100, 5, false}, {"b", 4, 200, 0, false}});
  Listing dst = Make({{"a", 0, 9, 0, true}, {"a/x", 3, 100, 0, false}, {"b", 4, 200, 999, false}});
  Plan p = PlanFromListings(src, dst);
  EXPECT_EQ(p.SkipCount, 2);
  EXPECT_EQ(p.CopyCount, 0);
  EXPECT_TRUE(p.Items.empty());
  EXPECT_FALSE(p.SampleDeletes.has_value());
  // Without deletions the sample is null and not an empty list, and the "items" key is missing
  // when there are none. PlanJSON leaves the items out in either case, as the next test shows with
  // a plan that has twelve.
  EXPECT_EQ(Marshal(ToJson(p)),
            R"({"copyCount":0,"deleteCount":0,"skipCount":2,"bytesToCopy":0,"sampleDeletes":null})");
  EXPECT_EQ(PlanJSON(p), R"({"copyCount":0,"deleteCount":0,"skipCount":2,"bytesToCopy":0,"sampleDeletes":null})");
}

TEST(PlanTest, CopiesAndDeletesInByteOrderWithReasons) {
  Listing src = Make({
      {"a.txt", 5, 100, 0, false},
      {"B.txt", 7, 100, 0, false},
      {"a/b.txt", 9, 100, 0, false},
      {"a", 0, 100, 0, true},
      {"same", 1, 100, 0, false},
      {"newer", 1, 101, 0, false},
      {"resized", 2, 100, 0, false},
      {"srcdir", 0, 100, 0, true},             // folder only in the source: no item
      {"dst-file-is-src-dir", 0, 1, 0, true},  // destination file under a source folder's name
      {"src-file-is-dst-dir", 4, 100, 0, false},
      {"<&>", 1, 1, 0, false},
  });
  Listing dst = Make({
      {"same", 1, 100, 0, false},
      {"newer", 1, 100, 0, false},
      {"resized", 3, 100, 0, false},
      {"gone.txt", 4, 1, 0, false},
      {"dstdir", 0, 1, 0, true},  // folder only in the destination: never deleted
      {"dstdir/inner", 4, 1, 0, false},
      {"dst-file-is-src-dir", 3, 1, 0, false},
      {"src-file-is-dst-dir", 0, 100, 0, true},
      {"x.baktmp", 10, 1, 0, false},
  });
  // The copies are <&>, B.txt, a.txt, a/b.txt, newer, resized and src-file-is-dst-dir, 29 bytes
  // together. "newer" has the same size but is one second later, "resized" the same time but
  // another size. The one skip is "same". Folders add to none of these counts, except that a
  // folder standing in a source file's place is a deletion.
  Plan p = PlanFromListings(src, dst);
  EXPECT_EQ(p.CopyCount, 7);
  EXPECT_EQ(p.SkipCount, 1);
  EXPECT_EQ(p.DeleteCount, 5);
  EXPECT_EQ(p.BytesToCopy, 1 + 7 + 5 + 9 + 1 + 2 + 4);
  ASSERT_TRUE(p.SampleDeletes.has_value());
  // An entry whose kind changed is replaced: the destination's file under
  // a source folder's name, and the destination's folder (with what is in
  // it) under a source file's name.
  EXPECT_EQ(*p.SampleDeletes, (std::vector<std::string>{"dst-file-is-src-dir", "dstdir/inner", "gone.txt",
                                                        "src-file-is-dst-dir", "x.baktmp"}));
  // The items come as two runs, the copies and then the deletions, each in byte order. A deletion
  // carries size 0. The characters <, & and > are written as escapes in the text. The copy of an
  // entry whose kind changed has the reason "missing", as the destination holds no file of that
  // name; its deletion says "type_changed".
  EXPECT_EQ(
      Marshal(ToJson(p)),
      R"({"copyCount":7,"deleteCount":5,"skipCount":1,"bytesToCopy":29,)"
      R"("sampleDeletes":["dst-file-is-src-dir","dstdir/inner","gone.txt","src-file-is-dst-dir","x.baktmp"],"items":[)"
      R"({"action":"copy","relPath":"\u003c\u0026\u003e","size":1,"reason":"missing"},)"
      R"({"action":"copy","relPath":"B.txt","size":7,"reason":"missing"},)"
      R"({"action":"copy","relPath":"a.txt","size":5,"reason":"missing"},)"
      R"({"action":"copy","relPath":"a/b.txt","size":9,"reason":"missing"},)"
      R"({"action":"copy","relPath":"newer","size":1,"reason":"size_or_mtime"},)"
      R"({"action":"copy","relPath":"resized","size":2,"reason":"size_or_mtime"},)"
      R"({"action":"copy","relPath":"src-file-is-dst-dir","size":4,"reason":"missing"},)"
      R"({"action":"delete","relPath":"dst-file-is-src-dir","size":0,"reason":"type_changed"},)"
      R"({"action":"delete","relPath":"dstdir/inner","size":0,"reason":"not_in_source"},)"
      R"({"action":"delete","relPath":"gone.txt","size":0,"reason":"not_in_source"},)"
      R"({"action":"delete","relPath":"src-file-is-dst-dir","size":0,"reason":"type_changed"},)"
      R"({"action":"delete","relPath":"x.baktmp","size":0,"reason":"not_in_source"}]})");
  EXPECT_EQ(PlanJSON(p),
            R"({"copyCount":7,"deleteCount":5,"skipCount":1,"bytesToCopy":29,)"
            R"("sampleDeletes":["dst-file-is-src-dir","dstdir/inner","gone.txt","src-file-is-dst-dir","x.baktmp"]})");
}

// A kind change with content below the replaced folder: the folder goes as
// one item, even when other entries sort between it and its contents.
TEST(PlanTest, ReplacedFolderTakesItsContentsAlong) {
  // Between the folder "x" and its contents sort "x-1", "x-1/a" and "x.txt". The plan therefore
  // has to remember that "x" is being replaced across these neighbours, or x/a and x/deep/b would
  // get items of their own. x.txt merely shares the first letter and is deleted for its own
  // reason.
  Listing src = Make({{"x", 3, 1, 0, false}, {"x-1", 3, 1, 0, false}});
  Listing dst = Make({{"x", 0, 1, 0, true},
                      {"x-1", 0, 1, 0, true},
                      {"x-1/a", 1, 1, 0, false},
                      {"x.txt", 1, 1, 0, false},
                      {"x/a", 1, 1, 0, false},
                      {"x/deep/b", 1, 1, 0, false}});
  Plan p = PlanFromListings(src, dst);
  std::vector<std::string> items;
  for (const PlanItem& it : p.Items) items.push_back(it.Action + " " + it.RelPath + " " + it.Reason);
  EXPECT_EQ(items, (std::vector<std::string>{"copy x missing", "copy x-1 missing", "delete x type_changed",
                                             "delete x-1 type_changed", "delete x.txt not_in_source"}));
}

// A folder gets its time again when something is written into, created in
// or deleted from it, also when entries whose names extend the folder's
// ("a.b", "a-1", "a0") sort between it and its contents; folders that hold
// no change are left alone.
TEST(PlanTest, FolderTimesFollowChangesPastNeighboursThatSortBetween) {
  Listing src = Make({{"a", 0, 10, 0, true},
                      {"a-1", 1, 1, 0, false},
                      {"a.b", 0, 11, 0, true},
                      {"a.b/k", 1, 1, 0, false},
                      {"a/deep", 0, 12, 0, true},
                      {"a/deep/x", 2, 1, 0, false},
                      {"a/new", 1, 1, 0, false},
                      {"a0", 0, 13, 0, true},
                      {"a0/k", 1, 1, 0, false},
                      {"b", 0, 14, 0, true},
                      {"b.c", 0, 15, 0, true},
                      {"b/old-gone-here", 0, 16, 0, true}});
  Listing dst = Make({{"a", 0, 10, 0, true},
                      {"a-1", 1, 1, 0, false},
                      {"a.b", 0, 11, 0, true},
                      {"a.b/k", 1, 1, 0, false},
                      {"a/deep", 0, 12, 0, true},
                      {"a/deep/x", 2, 1, 0, false},
                      {"a0", 0, 13, 0, true},
                      {"a0/k", 1, 1, 0, false},
                      {"b", 0, 14, 0, true},
                      {"b.c", 0, 15, 0, true},
                      {"b/gone", 1, 1, 0, false}});
  Plan p = PlanFromListings(src, dst);
  std::vector<std::string> folders;
  // Each folder is listed once, with the time it has in the source. "a" and "b" have equal times
  // on both sides, so it is the change inside that brings them in: a/new is copied, b/gone is
  // deleted. "a.b", "a0", "b.c" and "a/deep" hold unchanged files or none and do not appear.
  for (const FolderFix& f : p.Folders) {
    folders.push_back(f.RelPath + "@" + std::to_string(f.ModTime.Unix()) + (f.Create ? " new" : ""));
  }
  // "a" holds a new file, "b" lost one and gained a folder, which is made.
  EXPECT_EQ(folders, (std::vector<std::string>{"a@10", "b@14", "b/old-gone-here@16 new"}));
  std::vector<std::string> items;
  for (const PlanItem& it : p.Items) items.push_back(it.Action + " " + it.RelPath);
  EXPECT_EQ(items, (std::vector<std::string>{"copy a/new", "delete b/gone"}));
}

// The 25 names are added backwards and padded to two digits, so that byte order equals number
// order; unpadded, f10 would sort before f2. The sample stops at f19 while the count and the items
// still cover all 25.
TEST(PlanTest, SampleDeletesKeepsTheFirstTwenty) {
  std::vector<E> d;
  for (int i = 24; i >= 0; --i) d.push_back({"f" + std::string(i < 10 ? "0" : "") + std::to_string(i), 1, 1, 0, false});
  Plan p = PlanFromListings(Make({}), Make(d));
  EXPECT_EQ(p.DeleteCount, 25);
  ASSERT_EQ(p.Items.size(), 25u);
  ASSERT_EQ(p.SampleDeletes->size(), 20u);
  EXPECT_EQ(p.SampleDeletes->front(), "f00");
  EXPECT_EQ(p.SampleDeletes->back(), "f19");
  EXPECT_EQ(p.Items.back().RelPath, "f24");
}

// A source path that could not be read may still exist, so its copy must not be taken for deleted.
// The protection follows whole path parts: "a" guards "a/b/c" but not "ab", "a-b" or "a.txt". Six
// of the twelve destination files remain to be deleted.
TEST(PlanTest, UnreadableSourcePathsProtectTheirCopies) {
  ListingBuilder sb;
  sb.Add("keep", 1, Time::FromUnix(1), false);
  sb.Add("x", 0, Time::FromUnix(1), true);
  sb.Add("x/new", 2, Time::FromUnix(1), false);
  sb.AddUnreadable("a");
  sb.AddUnreadable("x/y");
  Listing src = sb.Build();
  // Destination files and whether the plan deletes them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", false},    {"a/b", false}, {"a/b/c", false}, {"ab", true},   {"b", true},   {"a-b", true},
      {"a.txt", true}, {"x/y", false}, {"x/y/z", false}, {"x/yz", true}, {"x/z", true}, {"keep", false},
  };
  std::vector<E> d = {{"a", 0, 1, 0, true}, {"x", 0, 1, 0, true}};
  // The row for "a" comes after the folder row of the same name and replaces it, so the
  // destination holds "a" as a file. "x" stays a folder. "keep" gets size 1 and time 1, the same
  // as in the source, and is the one skip.
  for (const auto& c : cases) d.push_back({c.first, 1, 1, 0, false});
  Plan p = PlanFromListings(src, Make(d));
  std::vector<std::string> deleted, copied;
  for (const PlanItem& it : p.Items) (it.Action == kActionDelete ? deleted : copied).push_back(it.RelPath);
  for (const auto& [path, del] : cases) {
    EXPECT_EQ(std::find(deleted.begin(), deleted.end(), path) != deleted.end(), del) << path;
  }
  // Everything else is planned as before.
  EXPECT_EQ(copied, (std::vector<std::string>{"x/new"}));
  EXPECT_EQ(p.SkipCount, 1);
  EXPECT_EQ(p.CopyCount, 1);
  EXPECT_EQ(p.DeleteCount, 6);
  ASSERT_TRUE(p.SampleDeletes.has_value());
  EXPECT_EQ(*p.SampleDeletes, (std::vector<std::string>{"a-b", "a.txt", "ab", "b", "x/yz", "x/z"}));
}

TEST(PlanTest, BuildPlanOnRealTrees) {
  TempDir dir;
  Put(dir / "src/a.txt", "a");
  Put(dir / "src/sub/b.txt", "bb");
  Put(dir / "src/cache/c.tmp", "excluded, never copied");
  Put(dir / "src/skip.baktmp", "source temporaries are never copied");
  Put(dir / "dst/a.txt", "a");
  // The two times fall into the same second, 0.9 and 0.1 s past it, so a.txt is skipped and not
  // copied.
  SetMTime(dir / "src/a.txt", 1700000000, 900000000);
  SetMTime(dir / "dst/a.txt", 1700000000, 100000000);
  Put(dir / "dst/old.txt", "old");
  Put(dir / "dst/half.txt.baktmp", "left over");
  Put(dir / "dst/keep.tmp", "excluded, never deleted");
  store::Branch b;
  b.SourcePath = dir / "src";
  b.ExcludePatterns = {"*.tmp", "cache/**"};
  // The destination gets the same patterns as the source. Without them keep.tmp would be listed
  // here, find no partner in the source and be planned for deletion.
  LocalDest dst(dir / "dst", filter::New(b.ExcludePatterns));
  Result<Plan> p = Preview(Context::Background(), b, dst);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(Marshal(ToJson(*p)), R"({"copyCount":1,"deleteCount":2,"skipCount":1,"bytesToCopy":2,)"
                                 R"("sampleDeletes":["half.txt.baktmp","old.txt"],"items":[)"
                                 R"({"action":"copy","relPath":"sub/b.txt","size":2,"reason":"missing"},)"
                                 R"({"action":"delete","relPath":"half.txt.baktmp","size":0,"reason":"not_in_source"},)"
                                 R"({"action":"delete","relPath":"old.txt","size":0,"reason":"not_in_source"}]})");

  // Listing errors pass through unchanged.
  b.SourcePath = dir / "missing";
  // A listing that fails gives no plan at all, and the message arrives without anything added. The
  // three calls below cover a missing source, a destination that is a file, and a cancelled
  // context.
  Result<Plan> bad = Preview(Context::Background(), b, dst);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stat " + (dir / "missing") + ": no such file or directory");
  Put(dir / "dfile", "x");
  LocalDest on_file(dir / "dfile", filter::Matcher());
  EXPECT_EQ(BuildPlan(Context::Background(), NewLocalSource(dir / "src", filter::Matcher()), on_file).error().message(),
            "mkdir " + (dir / "dfile") + ": not a directory");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(BuildPlan(ctx, NewLocalSource(dir / "src", filter::Matcher()), dst).error().message(), "context canceled");
}

// Carries out a plan item by item, the way a run does.
Error Apply(const Plan& plan, const LocalSource& src, Destination& dst) {
  // Goes through the items in their order and stops at the first failure. Parent folders appear as
  // WriteFile makes them. Folder times and mode changes of the plan are not carried out here, so
  // tests that use this helper check contents and existence.
  for (const PlanItem& it : plan.Items) {
    if (it.Action == kActionDelete) {
      if (Error e = dst.Remove(Context::Background(), it.RelPath)) return e;
      continue;
    }
    struct stat st;
    // The time is read from the source file at the moment of copying, nanoseconds included, so
    // that the next plan finds source and copy equal and skips the file.
    if (lstat(JoinPath(src.Root, it.RelPath).c_str(), &st) != 0) return Error::New("stat " + it.RelPath);
    Result<ReadStreamPtr> in = src.Open(it.RelPath);
    if (!in.ok()) return in.error();
    Error e = dst.WriteFile(Context::Background(), it.RelPath, **in, it.Size,
                            Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    if (e) return e;
  }
  return Error();
}

// Runs fn as an unprivileged user when we are root (permission bits do not
// stop root), after handing dir over to that user; returns fn's result.
int AsUnprivileged(const std::string& dir, const std::function<int()>& fn) {
  // An ordinary user is stopped by permission bits already, so fn runs in this process. Otherwise
  // fn runs in a child: what it changes in memory is lost, and just its return value comes back.
  if (!IsRoot()) return fn();
  if (std::system(("chown -R 65534:65534 '" + dir + "'").c_str()) != 0) return 64;
  pid_t pid = fork();
  if (pid < 0) return 64;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(64);
    _exit(fn());
  }
  int status = 0;
  // 65 means that the child was killed or could not be waited for, 64 that the set-up failed. The
  // callers' finding bits go up to 32 and add up to 63 at most, so neither value can be mistaken
  // for a finding. An exit status holds eight bits, which limits fn to results up to 255.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 65;
  return WEXITSTATUS(status);
}

// The walked comparison hands over each file it leaves alone, once, in
// path order, with the source's size: not a changed, new or replaced
// file, not a link, not a folder.
TEST(PlanTest, TheFilesLeftAloneAreHandedOverAsTheyAreMet) {
  TempDir dir;
  for (const char* side_name : {"src", "dst"}) {
    const std::string side = side_name;
    Put(dir / (side + "/b/same.txt"), "same");
    Put(dir / (side + "/a.txt"), "alpha");
    // The two versions differ in length, 7 and 3 bytes. This matters because the times are set
    // equal below, so size alone marks the file as changed.
    Put(dir / (side + "/b/changed.txt"), side == "src" ? "changed" : "old");
    Put(dir / (side + "/z.txt"), "zulu!");
    SetMTime(dir / (side + "/b/same.txt"), 1700000000, 0);
    SetMTime(dir / (side + "/a.txt"), 1700000000, 0);
    SetMTime(dir / (side + "/b/changed.txt"), 1700000000, 0);
    SetMTime(dir / (side + "/z.txt"), 1700000000, 0);
  }
  Put(dir / "src/new.txt", "new");
  Put(dir / "src/kind", "a file where the backup has a folder");
  Put(dir / "dst/kind/inside.txt", "x");
  ASSERT_EQ(symlink("a.txt", (dir / "src/link").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (dir / "dst/link").c_str()), 0);
  LocalSource src = NewLocalSource(dir / "src", filter::Matcher());
  LocalDest dst(dir / "dst", filter::Matcher());
  std::vector<std::string> seen;
  // The visitor gets a view of the path, so the text is copied into a string of its own before it
  // is kept beyond the call.
  Result<Plan> plan = BuildPlan(Context::Background(), src, dst, nullptr, [&](std::string_view rel, int64_t size) {
    seen.push_back(std::string(rel) + " " + std::to_string(size));
  });
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // "alpha" has 5 bytes, "same" 4 and "zulu!" 5. changed.txt, new.txt and "kind" are missing
  // because they are copied, and the folder b is no file.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt 5", "b/same.txt 4", "z.txt 5"}));
  EXPECT_EQ(plan->SkipCount, 4);  // the link is left alone too
  // Without a visitor the plan is the same.
  Result<Plan> plain = BuildPlan(Context::Background(), src, dst);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(ToJson(*plain), ToJson(*plan));
}

// Works in three rounds: a first full backup, a second after some entries became unreadable, and a
// third after the rights are back. In the second round, copies below unreadable entries have to
// stay while changes elsewhere go through as usual.
TEST(PlanTest, SourceEntriesThatCannotBeReadKeepTheirBackup) {
  TempDir dir;
  Put(dir / "src/keep.txt", "keep");
  Put(dir / "src/gone.txt", "deleted from the source later");
  Put(dir / "src/locked.txt", "a sibling whose name extends the locked folder's");
  Put(dir / "src/locked/a.txt", "a");
  Put(dir / "src/locked/deep/b.txt", "b");
  Put(dir / "src/nostat/c.txt", "c");
  Put(dir / "src/nostat/d.txt", "d");
  Put(dir / "src/other/e.txt", "e");
  ASSERT_FALSE(MkdirAll(dir / "dst"));
  auto check = [&]() -> int {
    LocalSource src = NewLocalSource(dir / "src", filter::Matcher());
    LocalDest dst(dir / "dst", filter::Matcher());
    Result<Plan> first = BuildPlan(Context::Background(), src, dst);
    // The eight copies are the eight files written above. An Error is true when it holds a
    // failure, so the last part of the condition means that carrying out the plan failed.
    if (!first.ok() || first->CopyCount != 8 || Apply(*first, src, dst)) return 64;

    // Changes everywhere, then one folder whose contents cannot be listed
    // and one whose entries' status cannot be read (names readable, no
    // search right).
    if (unlink((dir / "src/gone.txt").c_str()) != 0 || unlink((dir / "src/locked.txt").c_str()) != 0 ||
        unlink((dir / "src/other/e.txt").c_str()) != 0 || unlink((dir / "src/locked/a.txt").c_str()) != 0) {
      return 64;
    }
    Put(dir / "src/new.txt", "new");
    Put(dir / "src/keep.txt", "changed");
    // The modes break different steps. Mode 0 stops the reading of the names in "locked", so the
    // folder is reported as one unreadable path. Mode 0444 lets the names in "nostat" be read but
    // not the entries' status, so the folder stays in the listing and each file in it is reported
    // on its own. Both calls come after locked/a.txt is removed, which would fail in a closed
    // folder.
    if (chmod((dir / "src/locked").c_str(), 0) != 0 || chmod((dir / "src/nostat").c_str(), 0444) != 0) return 64;

    int code = 0;
    Result<Listing> l = src.List(Context::Background());
    if (!l.ok() || l->Unreadable() != std::vector<std::string>{"locked", "nostat/c.txt", "nostat/d.txt"} ||
        Paths(*l) != std::vector<std::string>{"keep.txt", "new.txt", "nostat/", "other/"}) {
      code |= 1;
    }
    Result<Plan> second = BuildPlan(Context::Background(), src, dst);
    if (!second.ok()) return code | 2;
    std::vector<std::string> items;
    for (const PlanItem& it : second->Items) items.push_back(it.Action + " " + it.RelPath);
    // locked.txt is deleted although "locked" is unreadable: its name extends the folder's name
    // but does not lie below it. The missing locked/a.txt gives no item, as its absence cannot be
    // seen yet. keep.txt is copied because its size went from 4 to 7 bytes.
    if (items != std::vector<std::string>{"copy keep.txt", "copy new.txt", "delete gone.txt", "delete locked.txt",
                                          "delete other/e.txt"}) {
      code |= 2;
    }
    if (Apply(*second, src, dst)) code |= 4;
    // The copies under the unreadable entries are still there (even the
    // one whose source is really gone: that cannot be known), the rest
    // follows the source.
    if (Get(dir / "dst/locked/a.txt") != "a" || Get(dir / "dst/locked/deep/b.txt") != "b" ||
        Get(dir / "dst/nostat/c.txt") != "c" || Get(dir / "dst/nostat/d.txt") != "d") {
      code |= 8;
    }
    if (Exists(dir / "dst/gone.txt") || Exists(dir / "dst/locked.txt") || Exists(dir / "dst/other/e.txt") ||
        Get(dir / "dst/new.txt") != "new" || Get(dir / "dst/keep.txt") != "changed") {
      code |= 16;
    }
    // Readable again: everything is planned as usual.
    chmod((dir / "src/locked").c_str(), 0755);
    chmod((dir / "src/nostat").c_str(), 0755);
    Result<Plan> third = BuildPlan(Context::Background(), src, dst);
    // Now that "locked" can be read, the file removed earlier turns out to be gone and is the one
    // deletion. Nothing is copied, since the first round's copies are still in place and equal to
    // the source.
    if (!third.ok() || third->DeleteCount != 1 || third->Items.back().RelPath != "locked/a.txt" ||
        third->CopyCount != 0) {
      code |= 32;
    }
    return code;
  };
  EXPECT_EQ(AsUnprivileged(dir.path(), check), 0)
      << "1: listing, 2: plan, 4: apply, 8: protected copies, 16: other changes, 32: after recovery, 64: set-up";
}

// Everything of a plan that a run acts on, as one text per part.
std::vector<std::string> PlanParts(const Plan& p) {
  // The JSON text covers the counts, actions, paths, sizes and reasons. Kinds, link targets,
  // times, mode changes, folder fixes, unreadable paths and skipped entries are added as text of
  // their own. Two plans that differ in one of these are told apart, and the index of the part
  // shows where.
  std::vector<std::string> out = {Marshal(ToJson(p))};
  std::string part;
  for (const PlanItem& it : p.Items) part += it.Kind + ":" + it.Target + ":" + std::to_string(it.ModTime.Unix()) + " ";
  out.push_back(part);
  part.clear();
  for (const ModeChange& m : p.ModeChanges) part += m.RelPath + "=" + std::to_string(m.Mode) + " ";
  out.push_back(part);
  part.clear();
  for (const FolderFix& f : p.Folders) {
    part += f.RelPath + "@" + std::to_string(f.ModTime.Unix()) + (f.Create ? "+" : "") + " ";
  }
  out.push_back(part);
  part.clear();
  for (const UnreadablePath& u : p.Unreadable) part += u.RelPath + "(" + u.Error + ") ";
  for (const SkippedEntry& k : p.Skipped) part += k.RelPath + "[" + k.Reason + "] ";
  out.push_back(part);
  return out;
}

// The plan of two trees compared while they are walked equals the plan of
// the same trees listed whole, on trees whose names interleave a folder's
// contents with its neighbours ("a", "a.b", "a-1", "a/…"), with kind
// changes at several depths, links, special files, folder times and bits,
// an unreadable folder, and more entries than the walk hands over at once.
TEST(PlanTest, WalkedComparisonEqualsTheComparisonOfWholeListings) {
  TempDir dir;
  const std::string s = dir / "src", d = dir / "dst";
  for (const char* f : {"a.b", "a-1/x", "a/b/c", "a/b.c", "a/b-1/z", "a0", "b/x", "same", "new/deep/n", "t2d/in",
                        "keep/mode", "locked/l"}) {
    // The content of each file is its own relative path, so a file that stands under the same path
    // on both sides has the same size. Together with the equal times set below, it counts as
    // unchanged.
    Put(s + "/" + f, f);
  }
  for (const char* f : {"a.b", "a-1/x", "a/b/c", "gone/g1", "gone/sub/g2", "same", "t2d", "d2t/in/x", "a0/q",
                        "keep/mode", "locked/l", "locked/only-here", "stray.baktmp"}) {
    Put(d + "/" + f, f);
  }
  Put(s + "/d2t", "was a folder");
  ASSERT_EQ(symlink("a/b/c", (s + "/link").c_str()), 0);
  ASSERT_EQ(symlink("old", (d + "/link").c_str()), 0);
  ASSERT_EQ(symlink("x", (s + "/a/lnk").c_str()), 0);
  ASSERT_EQ(mkfifo((s + "/a/pipe").c_str(), 0644), 0);
  Put(s + "/a/own.baktmp", "a user's file with the temporary suffix");
  ASSERT_EQ(chmod((s + "/keep/mode").c_str(), 0600), 0);
  ASSERT_FALSE(MkdirAll(s + "/empty/inner"));
  // More than a few batches of entries in one folder and across folders.
  for (int i = 0; i < 3000; ++i) {
    // The 3000 files spread over seven folders. Each third one is missing from the destination,
    // which gives 1000 copies, and each fifth number adds an old file there, which gives 600
    // deletions. The limits of 1000 and 600 in the check below come from these two figures.
    Put(s + "/many/" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
    if (i % 3 != 0) Put(d + "/many/" + std::to_string(i % 7) + "/f" + std::to_string(i), "");
    if (i % 5 == 0) Put(d + "/many/" + std::to_string(i % 7) + "/old" + std::to_string(i), "");
  }
  // Same content, same times where both have the entry; some folder times
  // differ.
  const std::string cmd = "cd '" + s + "' && find . -exec touch -h -d @1600000000 {} + && cd '" + d +
                          "' && find . -exec touch -h -d @1600000000 {} + && touch -d @1600000500 '" + s + "/a/b' '" +
                          s + "/keep'";
  // The times are set when the trees are complete, because each new entry changes its folder's
  // time. touch -h acts on links themselves. Afterwards two source folders are moved 500 s ahead,
  // so that some folder times differ. "locked" is closed after this step, since find could not
  // enter it as an ordinary user.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(chmod((s + "/locked").c_str(), 0), 0);
  auto check = [&]() -> int {
    int code = 0;
    // Both settings for links are run, as leaving links out changes which destination entries have
    // a partner. The same src and dst serve both ways of planning, so any difference comes from
    // the way of comparing and not from the input.
    for (bool links : {true, false}) {
      LocalSource src = NewLocalSource(s, filter::New({"*.tmp"}));
      src.KeepLinks = links;
      LocalDest dst(d, filter::New({"*.tmp"}));
      Result<Listing> sl = src.List(Context::Background());
      Result<Listing> dl = dst.List(Context::Background());
      if (!sl.ok() || !dl.ok()) return 64;
      // In the child, setuid has taken the root rights away by now, so IsRoot is false and the
      // folder without rights has to show up as unreadable.
      if (!IsRoot() && sl->Unreadable() != std::vector<std::string>{"locked"}) code |= 1;
      Plan whole = PlanFromListings(*sl, *dl, &dst);
      PlanFacts facts;
      Result<Plan> walked = BuildPlan(Context::Background(), src, dst, &facts);
      if (!walked.ok()) return code | 2;
      if (PlanParts(*walked) != PlanParts(whole)) {
        code |= 4;
        const auto a = PlanParts(*walked), b = PlanParts(whole);
        // The exit status can say that the plans differ but not where. The parts that do not match
        // are therefore printed on standard error, from the child if there is one.
        for (size_t i = 0; i < a.size(); ++i) {
          if (a[i] != b[i]) std::fprintf(stderr, "walked: %s\nwhole:  %s\n", a[i].c_str(), b[i].c_str());
        }
      }
      if (!facts.SourceHoldsFile || !facts.DestHoldsFile) code |= 8;
      // Enough happens for the comparison to mean something.
      if (whole.CopyCount < 1000 || whole.DeleteCount < 600 || whole.Folders.empty() || whole.ModeChanges.empty() ||
          whole.Skipped.size() != 2) {
        code |= 16;
      }
    }
    return code;
  };
  EXPECT_EQ(AsUnprivileged(dir.path(), check), 0)
      << "1: unreadable folder, 2: walk failed, 4: plans differ, 8: facts, 16: too little planned, 64: set-up";
}

// A walk that fails while the other tree is still being walked ends the
// comparison with its error, however large the tree still to come.
TEST(PlanTest, WalkedComparisonEndsWhenOneWalkFails) {
  TempDir dir;
  // The source holds 6000 files, while the destination's root is a file and its walk fails at the
  // start. The comparison has to stop the source's walk and return the destination's error; if it
  // waited for the failed side, the test would hang.
  for (int i = 0; i < 6000; ++i) Put(dir / ("src/d" + std::to_string(i % 3) + "/f" + std::to_string(i)), "");
  Put(dir / "dfile", "x");
  LocalSource src = NewLocalSource(dir / "src", filter::Matcher());
  LocalDest on_file(dir / "dfile", filter::Matcher());
  Result<Plan> p = BuildPlan(Context::Background(), src, on_file);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "mkdir " + (dir / "dfile") + ": not a directory");
  // A destination with no file beside a source with files.
  LocalDest empty(dir / "dst", filter::Matcher());
  // The facts tell whether either side holds a file at all, apart from what is planned. Here the
  // destination is made empty by its own listing, so each of the 6000 files is a copy.
  PlanFacts facts;
  Result<Plan> first = BuildPlan(Context::Background(), src, empty, &facts);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->CopyCount, 6000);
  EXPECT_TRUE(facts.SourceHoldsFile);
  EXPECT_FALSE(facts.DestHoldsFile);
}

// ---- run log ----

std::string StripTS(const std::string& line) {
  // {"...","ts":"<time>"} -> the line with the time replaced by T.
  auto p = line.find("\"ts\":\"");
  if (p == std::string::npos) return line;
  // The searched text "ts":" has six characters, so p + 6 is the first character of the time and q
  // its closing quote. A line without a time comes back unchanged.
  auto q = line.find('"', p + 6);
  return line.substr(0, p + 6) + "T" + line.substr(q);
}

// ---- data safety at the edges ----

// Writes and deletions never pass a symbolic link inside the destination:
// a link on the way is replaced by a real folder, a link under the
// temporary name is removed, never written through, and a deletion through
// a link removes nothing.
TEST(LocalDestTest, WritesAndDeletionsNeverFollowLinksInside) {
  struct Case {
    const char* Name;
    std::string Link;    // relative path of the link in the destination
    std::string Write;   // relative path written ("" for none)
    std::string Remove;  // relative path removed ("" for none)
  };
  const std::vector<Case> cases = {
      {"folder on the way", "sub", "sub/f.txt", ""},
      {"deeper folder on the way", "a/b", "a/b/c/f.txt", ""},
      {"temporary name", "f.txt.baktmp", "f.txt", ""},
      {"final name", "f.txt", "f.txt", ""},
      {"deletion through a folder link", "sub", "", "sub/victim.txt"},
      {"deletion of the link itself", "sub", "", "sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    Put(dir / "outside/victim.txt", "precious");
    Put(dir / "outside/f.txt", "precious");
    Put(dir / "outside/f.txt.baktmp", "precious");
    ASSERT_FALSE(MkdirAll(dir / "dst"));
    const std::string link_path = dir / ("dst/" + c.Link);
    ASSERT_FALSE(MkdirAll(link_path.substr(0, link_path.rfind('/'))));
    // A link in the place of a file has to lead to a file, and a link in the place of a folder to
    // a folder. Otherwise a write that followed it would fail by itself and the test would prove
    // nothing.
    const bool to_file = c.Link == "f.txt.baktmp" || c.Link == "f.txt";
    ASSERT_EQ(symlink((dir / (to_file ? "outside/f.txt" : "outside")).c_str(), link_path.c_str()), 0);
    LocalDest d(dir / "dst", filter::Matcher());
    for (bool via_stream : {false, true}) {
      if (c.Write.empty()) break;
      SCOPED_TRACE(via_stream ? "WriteFile" : "CreateTemp/FinishTemp");
      Error err;
      if (via_stream) {
        StringStream s("new");
        err = d.WriteFile(Context::Background(), c.Write, s, 3, Time());
      } else {
        Result<LocalDest::TempFile> file = d.CreateTemp(c.Write, 0644);
        ASSERT_TRUE(file.ok()) << file.error().message();
        ASSERT_FALSE(WriteAll(file->Fd, "new", dir / "tmp"));
        err = d.FinishTemp(*file, c.Write, Time(), Error());
      }
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(Get(dir / ("dst/" + c.Write)), "new");
    }
    if (!c.Remove.empty()) {
      // Deleting "sub/victim.txt" through the link succeeds without removing anything: below a
      // link there is no entry of the destination, and removing what does not exist is no error.
      // Deleting "sub" takes away the link and leaves the folder it leads to.
      EXPECT_FALSE(d.Remove(Context::Background(), c.Remove));
    }
    EXPECT_EQ(Get(dir / "outside/victim.txt"), "precious");
    EXPECT_EQ(Get(dir / "outside/f.txt"), "precious");
    EXPECT_EQ(Get(dir / "outside/f.txt.baktmp"), "precious");
    EXPECT_FALSE(Exists(dir / "outside/sub")) << "nothing new outside";
    EXPECT_FALSE(Exists(dir / "outside/c"));
    if (c.Link == "f.txt.baktmp") {
      // A write that makes its file unnamed never meets the temporary name:
      // a link planted there is left as it is, never written through.
      char target[PATH_MAX];
      // readlink does not end the text with a zero byte, so the string is built from the returned
      // length.
      ssize_t n = readlink((dir / "dst/f.txt.baktmp").c_str(), target, sizeof target);
      EXPECT_TRUE(!Exists(dir / "dst/f.txt.baktmp") ||
                  (n > 0 && std::string(target, static_cast<size_t>(n)) == dir / "outside/f.txt"));
    } else {
      EXPECT_FALSE(Exists(dir / "dst/f.txt.baktmp"));
    }
  }
}

// EnsureDir swaps the link "a" for a real folder and makes "b" in that, not in the folder outside.
// The check uses lstat, as stat would follow a link and report a folder either way. SetMode on a
// link returns an error and leaves the target at 0644, while on a real folder it sets the exact
// bits.
TEST(LocalDestTest, EnsureDirReplacesALinkOnTheWayAndSetModeRefusesLinks) {
  TempDir dir;
  ASSERT_FALSE(MkdirAll(dir / "outside"));
  ASSERT_FALSE(MkdirAll(dir / "dst"));
  Put(dir / "outside/f", "x");
  ASSERT_EQ(chmod((dir / "outside/f").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "dst/a").c_str()), 0);
  ASSERT_EQ(symlink((dir / "outside/f").c_str(), (dir / "dst/f").c_str()), 0);
  LocalDest d(dir / "dst", filter::Matcher());
  EXPECT_FALSE(d.EnsureDir(Context::Background(), "a/b"));
  struct stat st;
  ASSERT_EQ(lstat((dir / "dst/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(Exists(dir / "outside/b"));
  EXPECT_TRUE(d.SetMode(Context::Background(), "f", 0600));
  ASSERT_EQ(stat((dir / "outside/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(d.SetMode(Context::Background(), "a/b", 0700));
  ASSERT_EQ(stat((dir / "dst/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Temporary names of long names still fit the 255-byte limit, still end in
// the suffix, and differ for names that differ only past the cut.
TEST(LocalDestTest, TemporaryNamesOfLongNamesFit) {
  const std::string a = std::string(240, 'a');
  EXPECT_EQ(TempPathFor("dir/short.txt"), "dir/short.txt.baktmp");
  // The suffix ".baktmp" takes 7 of the 255 bytes, so 248 is the longest name that can keep its
  // full text. From 249 bytes on the name has to be shortened.
  EXPECT_EQ(TempPathFor(std::string(248, 'n')), std::string(248, 'n') + ".baktmp");
  std::vector<std::string> seen;
  // The first two names have 250 bytes and differ in the last one alone, which is lost when the
  // name is cut. Their temporary names still have to differ, or two writes in one folder would use
  // the same file.
  for (const std::string& name : {a + "1234567890", a + "1234567899", std::string(249, 'b'), std::string(255, 'c'),
                                  std::string(100, 'x') + std::string(51, '\xd7') /* cut inside UTF-8 */}) {
    const std::string tmp = TempPathFor("d/" + name);
    SCOPED_TRACE(tmp);
    EXPECT_EQ(tmp.rfind("d/", 0), 0u);
    // The limit holds for a single name and not for the path, so the two bytes of "d/" are taken
    // off before comparing.
    EXPECT_LE(tmp.size() - 2, kMaxNameBytes);
    EXPECT_EQ(tmp.substr(tmp.size() - kTempSuffix.size()), kTempSuffix);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), tmp), seen.end());
    seen.push_back(tmp);
  }
  // Writing such names on a real file system.
  TempDir dir;
  LocalDest d(dir / "dst", filter::Matcher());
  // 249 is the first length that needs shortening and 255 the longest name allowed. A write that
  // simply added the suffix would fail here with a name that is too long.
  for (size_t len : {249u, 250u, 255u}) {
    const std::string rel = "sub/" + std::string(len, 'L');
    StringStream s("long");
    Error err = d.WriteFile(Context::Background(), rel, s, 4, Time());
    EXPECT_FALSE(err) << len << ": " << err.message();
    EXPECT_EQ(Get(dir / ("dst/" + rel)), "long");
  }
}

// A path with a NUL character is refused by every operation before a
// system call could cut it short (and act on the shorter path).
TEST(LocalDestTest, PathsWithNulAreRefused) {
  TempDir dir;
  Put(dir / "root/precious.txt", "precious");
  const std::string nul_root = (dir / "root") + std::string(1, '\0') + "/x";
  // The length is given because a string built from a plain literal ends at the first zero byte.
  // 12 characters, the zero byte and "/y" make 15. A system call would see "precious.txt" and act
  // on the real file.
  const std::string nul_rel = std::string("precious.txt\0/y", 15);
  // Asks for the exact message and not for any failure, since several of these calls could also
  // fail for another reason, such as a missing path.
  auto refused = [](const Error& e) { return e && e.message() == kNulPathError; };
  struct Case {
    const char* Name;
    std::string Root;
    std::string Rel;
  };
  for (const Case& c : {Case{"root", nul_root, "precious.txt"}, Case{"relative path", dir / "root", nul_rel}}) {
    SCOPED_TRACE(c.Name);
    LocalDest d(c.Root, filter::Matcher());
    StringStream s("new");
    EXPECT_TRUE(refused(d.WriteFile(Context::Background(), c.Rel, s, 3, Time())));
    EXPECT_TRUE(refused(d.Remove(Context::Background(), c.Rel)));
    EXPECT_TRUE(refused(d.EnsureDir(Context::Background(), c.Rel)));
    EXPECT_TRUE(refused(d.SetMode(Context::Background(), c.Rel, 0600)));
    EXPECT_TRUE(refused(d.OpenRead(Context::Background(), c.Rel).error()));
    LocalSource src = NewLocalSource(c.Root, filter::Matcher());
    EXPECT_TRUE(refused(src.Open(c.Rel).error()));
    // These calls take no relative path, or an empty one, so they can fail just because of the
    // root. Remove with an empty path matters most: cut at the zero byte, it would name the real
    // root folder.
    if (c.Root != dir / "root") {
      EXPECT_TRUE(refused(d.List(Context::Background()).error()));
      EXPECT_TRUE(refused(src.List(Context::Background()).error()));
      EXPECT_TRUE(refused(d.Remove(Context::Background(), "")));
      EXPECT_TRUE(refused(d.FreeBytes().error()));
    }
  }
  store::Branch b;
  b.DestPath = nul_root;
  EXPECT_TRUE(refused(OpenLocalDestination(b).error()));
  EXPECT_EQ(Get(dir / "root/precious.txt"), "precious");
  EXPECT_FALSE(Exists(dir / "root/x"));
  EXPECT_FALSE(Exists(dir / "root/precious.txt.baktmp"));
}

// Opening a source file never blocks: a pipe, a device or a link put where
// a file was listed fails at once.
TEST(LocalSourceTest, OpenRefusesWhatIsNotARegularFile) {
  TempDir dir;
  Put(dir / "src/real.txt", "real");
  ASSERT_EQ(mkfifo((dir / "src/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "src/real.txt").c_str(), (dir / "src/link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir / "src/dev").c_str()), 0);
  LocalSource src = NewLocalSource(dir / "src", filter::Matcher());
  Result<ReadStreamPtr> ok = src.Open("real.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ReadAll(**ok), "real");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fifo", "open " + (dir / "src/fifo") + ": not a regular file"},
      {"link", "open " + (dir / "src/link") + ": too many levels of symbolic links"},
      {"dev", "open " + (dir / "src/dev") + ": too many levels of symbolic links"},
  };
  for (const auto& [rel, want] : cases) {
    Result<ReadStreamPtr> r = src.Open(rel);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(RunLogTest, EventsHaveSortedKeysAndTheRightDefaults) {
  struct Case {
    LogEvent Ev;
    std::string Line;
  };
  const std::vector<Case> cases = {
      {NewLogEventExtra("copy", "a/b.txt", 12, "", "", 15, "missing"),
       R"({"action":"copy","durationMs":15,"event":"copy","path":"a/b.txt","reason":"missing","size":12,"status":"success","ts":"T"})"},
      {NewLogEventExtra("skip", "x", 3, "", "checksum_mismatch", 2.5, "checksum_mismatch"),
       R"({"action":"copy","durationMs":2.5,"error":"checksum_mismatch","event":"skip","path":"x","reason":"checksum_mismatch","size":3,"status":"failed","ts":"T"})"},
      {NewLogEventExtra("delete", "d<&>", 0, "", "", 0, "not_in_source"),
       R"({"action":"delete","event":"delete","path":"d\u003c\u0026\u003e","reason":"not_in_source","status":"success","ts":"T"})"},
      {NewLogEventExtra("skip_delete", "d", -1, "", "remove d: busy", 1, "not_in_source"),
       R"({"action":"delete","durationMs":1,"error":"remove d: busy","event":"skip_delete","path":"d","reason":"not_in_source","status":"failed","ts":"T"})"},
      {NewLogEventExtra("other", "", 0, "", "", 0, ""), R"({"action":"other","event":"other","status":"","ts":"T"})"},
      {NewLogEventExtra("copy", "p", 1, "custom", "", 0, ""),
       R"({"action":"copy","event":"copy","path":"p","size":1,"status":"custom","ts":"T"})"},
      {NewLogEventSummary("plan", 2, 1, 300, "plan: 2 copy, 1 delete"),
       R"({"action":"plan","bytes":300,"copy":2,"delete":1,"event":"plan","message":"plan: 2 copy, 1 delete","status":"info","ts":"T"})"},
  };
  // The rows show which defaults apply. An empty status becomes "success" for copy and delete,
  // "failed" when an error is given, and stays empty for an unknown event; a given status is kept.
  // "skip" is logged as action "copy" and "skip_delete" as "delete". Durations of 0 and the sizes
  // 0 and -1 in these rows leave no key.
  for (const Case& c : cases) {
    Json j = Json::object();
    for (const auto& [k, v] : c.Ev) j[k] = v;
    EXPECT_EQ(StripTS(Marshal(j)), c.Line);
  }
  // The time is UTC RFC 3339.
  LogEvent ev = NewLogEventExtra("copy", "p", 1, "", "", 0, "");
  std::string ts = ev["ts"].get<std::string>();
  bool ok = false;
  ParseTime(ts, &ok);
  EXPECT_TRUE(ok) << ts;
  // The text has to end in "Z", not in an offset such as "+03:00", which ParseTime might accept as
  // the same instant.
  EXPECT_EQ(ts.back(), 'Z');
}

TEST(RunLogTest, ConcurrentWritersNeverInterleaveAndTheFileReadsBack) {
  TempDir dir;
  Result<std::unique_ptr<RunLog>> log = OpenRunLog(dir / "logs", "1234");
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ((*log)->path(), dir / "logs/run-1234.jsonl");
  (*log)->Write(NewLogEventSummary("plan", 400, 0, 1000, "plan: 400 copy, 0 delete"));
  std::vector<std::thread> workers;
  // Makes each line more than 5000 bytes long. A line that was written in several pieces without a
  // lock would be cut by another thread's and fail to parse, which the count and the path lengths
  // below would reveal.
  const std::string long_path(5000, 'p');
  for (int w = 0; w < 4; ++w) {
    // w is captured by value, because the loop changes it while the thread runs. The other
    // variables are shared and outlive the threads, which are joined before they go out of scope.
    workers.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        (*log)->Write(NewLogEventExtra("copy", long_path + std::to_string(w), i + 1, "", "", i, "missing"));
      }
    });
  }
  for (auto& t : workers) t.join();
  (*log)->Write(NewLogEventSummary("finish", 400, 0, 1000, "success"));
  EXPECT_FALSE((*log)->Close());
  (*log)->Write(NewLogEventSummary("finish", 0, 0, 0, "dropped after close"));

  RunLogParse parsed = ParseRunLog((*log)->path());
  ASSERT_FALSE(parsed.Err) << parsed.Err.message();
  ASSERT_TRUE(parsed.Entries.has_value());
  // 4 times 100 copies, one plan and one finish line make 402. The line written after Close is
  // missing from the count: it is dropped without an error or a crash.
  ASSERT_EQ(parsed.Entries->size(), 402u);
  EXPECT_EQ(parsed.Entries->front().Event, "plan");
  EXPECT_EQ(parsed.Entries->front().Size, 1000);
  EXPECT_EQ(parsed.Entries->back().Message, "success");
  // Positions 1 to 400 hold the workers' lines in an unknown order, so the loop checks what they
  // have in common. A path has 5001 bytes, the 5000 letters and the worker's digit.
  for (size_t i = 1; i < 401; ++i) {
    const LogEntry& e = (*parsed.Entries)[i];
    ASSERT_EQ(e.Event, "copy");
    ASSERT_EQ(e.Path.size(), 5001u);
    ASSERT_EQ(e.Status, "success");
  }

  // Re-opening the same run empties the file.
  Result<std::unique_ptr<RunLog>> again = OpenRunLog(dir / "logs", "1234");
  // The file held 402 lines until now. Opening the same run again leaves it empty at once, before
  // anything is written.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Get(dir / "logs/run-1234.jsonl"), "");

  Put(dir / "notadir", "x");
  EXPECT_FALSE(OpenRunLog(dir / "notadir", "1").ok());
}

TEST(RunLogTest, ParseSkipsBadLinesAndHandlesCRLF) {
  TempDir dir;
  std::string text =
      "{\"event\":\"copy\",\"path\":\"a\",\"size\":3,\"ts\":\"2024-05-01T10:00:00.5Z\"}\r\n"
      "\n"
      "   \t\r\n"
      "not json\n"
      "{\"event\":\"copy\",\"size\":\"3\"}\n"  // wrong type
      "{\"event\":\"copy\",\"size\":1.5}\n"    // not an integer
      "[1,2]\n"
      "{\"event\":\"delete\",\"path\":\"b\",\"size\":null,\"extra\":{\"x\":1}}\r\n"
      "{\"event\":\"skip\",\"path\":\"c\",\"error\":\"boom\"}";  // last line without newline
  Put(dir / "log.jsonl", text);
  RunLogParse p = ParseRunLog(dir / "log.jsonl");
  ASSERT_FALSE(p.Err);
  // Three of the lines count: the first, the delete and the last one. A wrong type spoils its
  // whole line, whereas a null value counts as absent and an unknown key is passed over. The
  // carriage returns are taken off, and a last line without a newline is still read.
  ASSERT_EQ(p.Entries->size(), 3u);
  EXPECT_EQ((*p.Entries)[0].Path, "a");
  EXPECT_EQ((*p.Entries)[1].Path, "b");
  EXPECT_EQ((*p.Entries)[1].Status, "success");
  EXPECT_EQ((*p.Entries)[2].Action, "copy");
  EXPECT_EQ((*p.Entries)[2].Status, "failed");

  Put(dir / "empty.jsonl", "junk\n\n");
  RunLogParse e = ParseRunLog(dir / "empty.jsonl");
  // A file that was read but held no usable line gives an empty list, and so does a blank path. No
  // list at all is kept for files that could not be read, like the missing one at the end.
  ASSERT_TRUE(e.Entries.has_value());
  EXPECT_TRUE(e.Entries->empty());
  EXPECT_EQ(Marshal(ArrayJson(std::vector<int>{})), "[]");

  RunLogParse blank = ParseRunLog("   ");
  EXPECT_FALSE(blank.Err);
  ASSERT_TRUE(blank.Entries.has_value());
  EXPECT_TRUE(blank.Entries->empty());

  RunLogParse missing = ParseRunLog(dir / "missing.jsonl");
  EXPECT_FALSE(missing.Entries.has_value());
  EXPECT_TRUE(IsNotExist(missing.Err));
  EXPECT_EQ(missing.Err.message(), "open " + (dir / "missing.jsonl") + ": no such file or directory");
}

TEST(RunLogTest, LongLines) {
  TempDir dir;
  // Builds a valid JSON line of exactly n bytes by filling the path. n has to be at least the
  // length of the two fixed parts, or the subtraction would wrap around.
  auto line_of_length = [](size_t n, const std::string& event) {
    std::string head = "{\"event\":\"" + event + "\",\"path\":\"";
    std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  // Exactly 4 MiB is read; the file goes on after it.
  Put(dir / "max.jsonl", line_of_length(kMaxLogLine, "copy") + "\n" + "{\"event\":\"finish\"}\n");
  RunLogParse ok = ParseRunLog(dir / "max.jsonl");
  ASSERT_FALSE(ok.Err) << ok.Err.message();
  ASSERT_EQ(ok.Entries->size(), 2u);
  // For "copy" the text before the path has 24 bytes and the text after it 2, so 26 bytes of the
  // line are not path. The full length shows that the longest allowed line is read uncut, without
  // its newline being counted.
  EXPECT_EQ((*ok.Entries)[0].Path.size(), kMaxLogLine - 26);

  // One byte more stops the reading: the entries before come back with the error.
  Put(dir / "over.jsonl",
      "{\"event\":\"plan\"}\r\n" + line_of_length(kMaxLogLine + 1, "copy") + "\n" + "{\"event\":\"finish\"}\n");
  RunLogParse over = ParseRunLog(dir / "over.jsonl");
  EXPECT_TRUE(over.Err);
  ASSERT_TRUE(over.Entries.has_value());
  // The "plan" entry before the long line is kept, and the "finish" line after it is never
  // reached. Reading stops there and does not skip the line as it skips a malformed one.
  ASSERT_EQ(over.Entries->size(), 1u);
  EXPECT_EQ((*over.Entries)[0].Event, "plan");
}

TEST(RunLogTest, ReadingTakesOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  const std::string text = "{\"event\":\"plan\"}\n{\"event\":\"copy\",\"path\":\"a\"}\n";
  Put(dir / "log.jsonl", text);
  auto read = ReadRunLogText(dir / "log.jsonl");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, text);
  EXPECT_TRUE(IsNotExist(ReadRunLogText(dir / "missing.jsonl").error()));

  // Sparse: past the limit without using the space.
  const std::string huge = dir / "huge.jsonl";
  Put(huge, text);
  ASSERT_EQ(truncate(huge.c_str(), kMaxRunLogSize + 1), 0);
  mkdir((dir / "folder").c_str(), 0755);
  struct Case {
    std::string Path, Error;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir / "folder", "read " + (dir / "folder") + ": not a regular file"},
      {huge, "read " + huge + ": log file larger than 256 MiB"},
  };
  // Both ways of reading have to refuse with the same message. The kind of file is checked because
  // /dev/zero never ends, and the size because the text is held in memory as a whole. The parser
  // returns no list here, unlike after a line that is too long.
  for (const auto& tc : cases) {
    auto whole = ReadRunLogText(tc.Path);
    ASSERT_FALSE(whole.ok()) << tc.Path;
    EXPECT_EQ(whole.error().message(), tc.Error);
    RunLogParse parsed = ParseRunLog(tc.Path);
    EXPECT_EQ(parsed.Err.message(), tc.Error);
    EXPECT_FALSE(parsed.Entries.has_value()) << tc.Path;
  }
}

TEST(RunLogTest, NormalizeLogLine) {
  const char* old_tz = getenv("TZ");
  // The value is copied, because a later setenv may change or free the memory that getenv pointed
  // to.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  struct Case {
    RawLogLine Raw;
    std::string Json;
  };
  auto raw = [](std::string event) {
    RawLogLine r;
    r.Event = std::move(event);
    return r;
  };
  RawLogLine with_ts = raw("copy");
  with_ts.TS = "2024-05-01T10:00:00.5Z";
  with_ts.Path = "a";
  with_ts.Size = 3;
  RawLogLine bad_ts = raw("copy");
  bad_ts.TS = "yesterday";
  RawLogLine plan = raw("plan");
  plan.Bytes = 500;
  plan.Copy = 2;
  plan.Msg = "plan: 2 copy, 0 delete";
  RawLogLine finish = raw("finish");
  finish.Bytes = 7;
  finish.Size = 1;
  RawLogLine unknown_err = raw("odd");
  unknown_err.Error = "bad";
  RawLogLine own_status = raw("copy");
  own_status.Status = "weird";
  RawLogLine skip = raw("skip");
  skip.DurationMs = 12.5;
  skip.Reason = "missing";
  RawLogLine skip_del = raw("skip_delete");
  skip_del.Action = "keep-mine";
  RawLogLine link;
  ASSERT_TRUE(DecodeLogLine(R"({"event":"copy","path":"l","kind":"link","target":"../a b"})", &link));
  RawLogLine folder;
  ASSERT_TRUE(DecodeLogLine(R"({"event":"mkdir","path":"d","status":"success","kind":"folder"})", &folder));
  RawLogLine special;
  ASSERT_TRUE(DecodeLogLine(R"({"event":"skip","path":"p","status":"skipped","reason":"special file"})", &special));
  const std::vector<Case> cases = {
      {link,
       R"({"ts":"","event":"copy","path":"l","size":0,"status":"success","action":"copy","kind":"link","target":"../a b"})"},
      {folder, R"({"ts":"","event":"mkdir","path":"d","size":0,"status":"success","action":"mkdir","kind":"folder"})"},
      {special,
       R"({"ts":"","event":"skip","path":"p","size":0,"status":"skipped","action":"copy","reason":"special file"})"},
      {with_ts,
       R"({"ts":"2024-05-01T13:00:00+03:00","event":"copy","path":"a","size":3,"status":"success","action":"copy"})"},
      {bad_ts, R"({"ts":"yesterday","event":"copy","path":"","size":0,"status":"success","action":"copy"})"},
      {plan,
       R"({"ts":"","event":"plan","path":"","size":500,"status":"info","action":"plan","message":"plan: 2 copy, 0 delete","copy":2,"bytes":500})"},
      {finish, R"({"ts":"","event":"finish","path":"","size":1,"status":"info","action":"finish","bytes":7})"},
      {raw("start"), R"({"ts":"","event":"start","path":"","size":0,"status":"info","action":"start"})"},
      {unknown_err, R"({"ts":"","event":"odd","path":"","size":0,"status":"failed","action":"odd","error":"bad"})"},
      {raw("odd"), R"({"ts":"","event":"odd","path":"","size":0,"status":"info","action":"odd"})"},
      {own_status, R"({"ts":"","event":"copy","path":"","size":0,"status":"weird","action":"copy"})"},
      {skip,
       R"({"ts":"","event":"skip","path":"","size":0,"status":"failed","action":"copy","reason":"missing","durationMs":12.5})"},
      {skip_del, R"({"ts":"","event":"skip_delete","path":"","size":0,"status":"failed","action":"delete"})"},
  };
  // A time is turned into local time without its fraction: 10:00:00.5Z becomes 13:00:00+03:00, and
  // unreadable text is kept as it stands. "plan" has no size and shows its 500 bytes as size,
  // while "finish" keeps its own size 1. The action follows from the event, so "keep-mine" is
  // replaced by "delete". A status in the line wins over the derived one.
  for (const Case& c : cases) EXPECT_EQ(Marshal(ToJson(NormalizeLogLine(c.Raw))), c.Json);
  setenv("TZ", "UTC", 1);
  tzset();
  // With no offset the time ends in "Z" and not in "+00:00".
  EXPECT_EQ(NormalizeLogLine(with_ts).TS, "2024-05-01T10:00:00Z");
  // The time zone belongs to the whole process, so later tests would see the change. A variable
  // that was not set is removed and not set to an empty text, as the two can mean different zones.
  // tzset then makes the C library read it again.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Integer fields take the full 64-bit range: the largest value passes and one more fails, with no
// rounding or wrapping. 1e3 is refused although its value is whole, because it is not written as
// an integer. A duration may be written with or without a fraction. Text that is no object, or
// that breaks off, fails as a whole.
TEST(RunLogTest, DecodeLogLineTypes) {
  RawLogLine r;
  EXPECT_TRUE(DecodeLogLine(R"({"durationMs":3,"copy":9223372036854775807,"delete":-1,"message":"m"})", &r));
  EXPECT_EQ(r.DurationMs, 3);
  EXPECT_EQ(r.Copy, 9223372036854775807LL);
  EXPECT_EQ(r.Delete, -1);
  EXPECT_EQ(r.Msg, "m");
  EXPECT_FALSE(DecodeLogLine(R"({"copy":9223372036854775808})", &r));
  EXPECT_FALSE(DecodeLogLine(R"({"bytes":1e3})", &r));
  EXPECT_FALSE(DecodeLogLine(R"({"event":5})", &r));
  EXPECT_FALSE(DecodeLogLine(R"({"durationMs":"5"})", &r));
  EXPECT_FALSE(DecodeLogLine(R"("text")", &r));
  EXPECT_FALSE(DecodeLogLine(R"({"event":"copy")", &r));
}

// ---- source statistics ----

TEST(StatsTest, CountsWhatABackupWouldConsider) {
  TempDir dir;
  Put(dir / "a/b/c.txt", std::string(10, 'c'));
  Put(dir / "x.baktmp", "not counted");
  Put(dir / "t.baktmp/in.txt", "12345");
  Put(dir / "excluded/big.bin", std::string(1000, 'b'));
  ASSERT_EQ(symlink((dir / "a").c_str(), (dir / "link").c_str()), 0);
  CountResult r = CountSource(Context::Background(), dir.path(), filter::New({"excluded"}));
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Stats.Folders, 2);  // a, a/b (t.baktmp itself is not counted)
  EXPECT_EQ(r.Stats.Files, 2);    // a/b/c.txt, t.baktmp/in.txt
  // 10 bytes from c.txt and 5 from in.txt. The bare pattern "excluded" takes the folder's contents
  // out with it, and the link adds no second count of "a".
  EXPECT_EQ(r.Stats.Bytes, 15);
  EXPECT_EQ(Marshal(ToJson(r.Stats)), R"({"folders":2,"files":2,"bytes":15,"path":")" + dir.path() + R"("})");

  TempDir empty;
  CountResult e = CountSource(Context::Background(), empty.path(), filter::Matcher());
  EXPECT_FALSE(e.Err);
  EXPECT_EQ(e.Stats.Folders + e.Stats.Files + e.Stats.Bytes, 0);
}

TEST(StatsTest, Errors) {
  TempDir dir;
  CountResult blank = CountSource(Context::Background(), "  ", filter::Matcher());
  EXPECT_EQ(blank.Err.message(), "source path is empty");
  // The path is returned as it was given, blanks included, even though the count failed. A path of
  // blanks is refused like an empty one, before the file system is asked.
  EXPECT_EQ(blank.Stats.Path, "  ");
  CountResult missing = CountSource(Context::Background(), dir / "nope", filter::Matcher());
  EXPECT_TRUE(IsNotExist(missing.Err));
  Put(dir / "f", "x");
  EXPECT_EQ(CountSource(Context::Background(), dir / "f", filter::Matcher()).Err.message(),
            "source is not a directory");
}

TEST(StatsTest, DeadlineGivesPartialCountsAndTheContextError) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) Put(dir / ("d" + std::to_string(i) + "/f.txt"), "x");
  // A timeout of zero has run out as soon as the context exists, so the outcome does not depend on
  // how fast the machine is. How much was counted by then is left open, hence the upper bound
  // below and no exact number.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds(0));
  CountResult r = CountSource(ctx, dir.path(), filter::Matcher());
  EXPECT_EQ(r.Err.message(), "context deadline exceeded");
  EXPECT_LE(r.Stats.Files, 50);
  cancel();
  // A full count of the same tree, for comparison.
  CountResult full = CountSource(Context::Background(), dir.path(), filter::Matcher());
  EXPECT_EQ(full.Stats.Files, 50);
  EXPECT_EQ(full.Stats.Folders, 50);
}

}  // namespace
}  // namespace qs::backup
