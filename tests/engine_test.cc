// Tests of the backup run and the transfer pipeline: throttle, retry, the
// tracker of files in flight, the progress formulas, single-file copies and
// whole runs against real temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "backup/check.h"
#include "backup/engine.h"
#include "backup/local.h"
#include "backup/manifest.h"
#include "backup/mapped_read.h"
#include "backup/plan.h"
#include "backup/progress.h"
#include "backup/retry.h"
#include "backup/runlog.h"
#include "backup/throttle.h"
#include "backup/transfer.h"
#include "common/context.h"
#include "common/json.h"
#include "filter/matcher.h"

namespace qs::backup {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- throttle

// A clock the test moves by hand.
struct FakeClock {
  // Only differences from this start matter to the tests.
  SteadyTime Now = SteadyTime(std::chrono::seconds(1000));
  // The returned function reads Now through the pointer at each call, so moving Now takes effect
  // at once. The FakeClock must outlive whatever holds the function and must not be moved in
  // memory.
  SharedThrottle::Clock fn() {
    return [this] { return Now; };
  }
};

// reserve() adds the bytes to a running count and returns how long the reader must wait until the
// rate allows that count. It does not sleep, so the results can be compared to the nanosecond.
TEST(Throttle, ComputedWaits) {
  struct Step {
    // The advances add up over the steps of a case, since one clock and one throttle serve them
    // all.
    std::chrono::nanoseconds Advance;  // clock moves before the read
    int64_t Bytes;
    std::chrono::nanoseconds Want;
  };
  struct Case {
    const char* Name;
    int64_t Rate;
    std::vector<Step> Steps;
  };
  // The wait is (bytes counted - bytes allowed) / rate. In "shared count" the third read brings
  // the count to 900,000 while 100 ms have allowed 100,000, so 800,000 bytes remain, which is 0.8
  // s. In "idle allowance" 3 s allow exactly the first 3,000,000 bytes, so one further byte costs
  // 1000 ns. In "allowance cut" 3 bytes less 1 allowed leave 2, which is 2000 ns.
  const std::vector<Case> cases = {
      {"no limit never waits", 0, {{0ns, 1'000'000, 0ns}, {0ns, 5'000'000, 0ns}}},
      {"negative rate never waits", -5, {{0ns, 1'000'000, 0ns}}},
      // 1 MB at once at 1 MB/s: one second to wait.
      {"burst at start", 1'000'000, {{0ns, 1'000'000, 1s}}},
      // Half a second later 500,000 bytes are allowed; 1 MB counted: wait 0.5 s.
      {"partly allowed", 1'000'000, {{500ms, 1'000'000, 500ms}}},
      // Idle time builds allowance that later reads spend without waiting.
      {"idle allowance", 1'000'000, {{3s, 2'000'000, 0ns}, {0ns, 1'000'000, 0ns}, {0ns, 1, 1000ns}}},
      // Several readers share one count.
      {"shared count", 1'000'000, {{0ns, 300'000, 300ms}, {0ns, 300'000, 600ms}, {100ms, 300'000, 800ms}}},
      // allowed is cut to whole bytes: 0.0000015 s x 1e6 = 1.5 -> 1.
      {"allowance cut", 1'000'000, {{1500ns, 3, 2000ns}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeClock clock;
    // Time is counted from the construction of the throttle, not from the first read: the "partly
    // allowed" case moves the clock before it reads and expects credit for it.
    SharedThrottle t(Context::Background(), c.Rate, clock.fn());
    for (const auto& s : c.Steps) {
      clock.Now += s.Advance;
      EXPECT_EQ(t.reserve(s.Bytes).count(), s.Want.count());
    }
  }
}

TEST(Throttle, ThreeReadersKeepTheAverageRate) {
  // 10,000,000 bytes read by three workers in 64 KiB chunks at 1,000,000 B/s.
  // Simulated concurrency: the worker whose own time is earliest reads next
  // (each read takes 1 ms), then sleeps for its wait.
  FakeClock clock;
  // Kept apart because the loop moves clock.Now.
  const SteadyTime start = clock.Now;
  SharedThrottle t(Context::Background(), 1'000'000, clock.fn());
  std::vector<SteadyTime> when(3, start);
  int64_t left = 10'000'000;
  while (left > 0) {
    // Picking the earliest worker also keeps the simulated clock from running backwards, since no
    // worker's time lies before the one chosen.
    auto w = std::min_element(when.begin(), when.end());
    clock.Now = *w + 1ms;
    // The last chunk is smaller: 152 full chunks are 9,961,472 bytes, which leaves 38,528.
    int64_t n = std::min<int64_t>(left, 65536);
    left -= n;
    *w = clock.Now + t.reserve(n);
  }
  // The run ends when the last worker has slept out its wait. 10,000,000 bytes at 1,000,000 B/s
  // are 10 s, and one percent either way leaves room for the simulated read times and the
  // rounding.
  double took = std::chrono::duration<double>(*std::max_element(when.begin(), when.end()) - start).count();
  EXPECT_GT(took, 9.9);
  EXPECT_LT(took, 10.1);
}

TEST(Throttle, CancellingEndsAWaitAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  SharedThrottle t(ctx, 1);  // one byte per second: 1 MB would wait 11 days
  // The thread takes its own copy of the cancel function; the pause lets account() get into its
  // wait first.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  // Unlike reserve(), account() really waits and returns the context's error when the wait is cut
  // short. Without the cancellation this call would block the test.
  Error err = t.account(1'000'000);
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
}

// ---------------------------------------------------------------- retry

TEST(Retry, PausesAndAttempts) {
  // The attempt limit is 3 throughout. The pause after a failed attempt grows by 200 ms each time,
  // and it is also made after the last failure, so three failures pause 200 + 400 + 600 ms.
  struct Case {
    const char* Name;
    int Failures;  // attempts that fail before one succeeds
    int AttemptsMade;
    std::vector<int64_t> PausesMs;
    bool Ok;
  };
  const std::vector<Case> cases = {
      {"first succeeds", 0, 1, {}, true},
      {"second succeeds", 1, 2, {200}, true},
      {"third succeeds", 2, 3, {200, 400}, true},
      {"all fail, last pause included", 3, 3, {200, 400, 600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int calls = 0;
    std::vector<int64_t> pauses;
    // The last argument takes the place of the sleep: the pauses are recorded and the test does
    // not wait for them.
    Error err = Retry(
        Context::Background(), 3,
        [&]() -> Error {
          ++calls;
          // Numbering the messages shows that the error returned in the end is that of the last
          // attempt.
          if (calls <= c.Failures) return Error::New("attempt " + std::to_string(calls));
          return Error();
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
    EXPECT_EQ(calls, c.AttemptsMade);
    EXPECT_EQ(pauses, c.PausesMs);
    EXPECT_EQ(err.ok(), c.Ok);
    if (!c.Ok) {
      EXPECT_EQ(err.message(), "attempt 3");
    }
  }
}

// A cancelled run neither waits out the pauses nor tries again: ended before
// the first attempt failed, or during the pause after it.
TEST(Retry, StopsOnceCancelled) {
  for (bool during_pause : {false, true}) {
    SCOPED_TRACE(during_pause ? "cancelled during the pause" : "cancelled before the pause");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Even with the context already cancelled the first attempt is made; only the pause and the
    // further attempts are dropped.
    if (!during_pause) cancel();
    int calls = 0;
    std::vector<int64_t> pauses;
    Error err = Retry(
        ctx, 3, [&]() -> Error { return Error::New("attempt " + std::to_string(++calls)); },
        [&](std::chrono::milliseconds d) {
          pauses.push_back(d.count());
          // Cancels from inside the pause, so one pause of 200 ms is on record but no second
          // attempt follows.
          cancel();
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pauses, during_pause ? std::vector<int64_t>{200} : std::vector<int64_t>{});
    EXPECT_EQ(err.message(), "attempt 1");
  }
  // The same with the real pause.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  // No pause function is passed, so Retry uses its own wait. The cancellation comes during the
  // attempt itself, before that wait would begin.
  Error err = Retry(ctx, 3, [&]() -> Error {
    if (++calls == 1) cancel();
    return Error::New("failed");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "failed");
}

// ---------------------------------------------------------------- tracker

TEST(ActiveTracker, StartUpdateDoneSnapshot) {
  // A snapshot lists the files in the order in which they were started, and the percentage is
  // derived from the bytes given to update().
  ActiveTracker t;
  t.start("a", 100);
  t.start("b", 0);
  t.update("a", 50, 100);
  t.update("ghost", 1, 1);  // not started: ignored
  auto snap = t.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Path, "a");
  EXPECT_EQ(snap[0].FileBytesCopied, 50);
  EXPECT_DOUBLE_EQ(snap[0].FilePercent, 50);
  EXPECT_EQ(snap[1].Path, "b");
  EXPECT_DOUBLE_EQ(snap[1].FilePercent, 0);

  // Beyond the total is capped at 100; a zero total leaves the percentage.
  t.update("a", 150, 100);
  t.update("b", 10, 0);
  snap = t.snapshot();
  EXPECT_DOUBLE_EQ(snap[0].FilePercent, 100);
  EXPECT_EQ(snap[1].FileBytesCopied, 10);
  EXPECT_DOUBLE_EQ(snap[1].FilePercent, 0);

  // A second start replaces the entry and adds a second place in the order;
  // one done removes both.
  t.start("a", 7);
  snap = t.snapshot();
  // The order is now a, b, a. The first place already shows the new entry, 0 of 7 bytes, in place
  // of the 150 bytes reported before.
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].Path, "a");
  EXPECT_EQ(snap[0].FileBytesTotal, 7);
  EXPECT_EQ(snap[0].FileBytesCopied, 0);
  EXPECT_EQ(snap[2].Path, "a");
  t.done("a");
  snap = t.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Path, "b");
  t.done("b");
  EXPECT_TRUE(t.snapshot().empty());
}

// ---------------------------------------------------------------- progress

TEST(ExecProgress, Formulas) {
  // Each row gives the counters, the active files and the elapsed seconds, followed by the values
  // that must come out of them.
  struct Case {
    const char* Name;
    std::string Action;
    // The first three counters add up to Done, whichever of them is set; the fourth is the number
    // of bytes copied.
    ExecCounters C;
    std::vector<ActiveFileProgress> Active;
    double Elapsed;
    int64_t Total, ToCopy;
    double Speed, Percent, Eta, FilePercent;
    int64_t Done;
  };
  // 30 of 60 bytes, which is 50 percent.
  ActiveFileProgress f{"x/y", 30, 60, 50};
  // In the first row 400 bytes in 2 s give a speed of 200, 400 of 1000 bytes are 40 percent and
  // the 600 bytes left take 3 s. With nothing to copy, operations count instead: 1 of 4 is 25
  // percent, 0.5 per second, and the 3 left take 6 s. Zero elapsed time gives speed and ETA 0, an
  // empty plan gives 0 percent, and more bytes than planned give 100 percent with ETA 0 and not a
  // negative one.
  const std::vector<Case> cases = {
      {"bytes based", "copy", {2, 0, 0, 400}, {f}, 2.0, 4, 1000, 200, 40, 3, 50, 2},
      // The ETA divides the bytes left by the operations per second, as specified.
      {"no bytes yet: ops per second", "copy", {0, 0, 1, 0}, {}, 2.0, 4, 1000, 0.5, 0, 2000, 0, 1},
      {"ops based ETA without bytes to copy", "delete", {0, 1, 0, 0}, {}, 2.0, 4, 0, 0.5, 25, 6, 100, 1},
      {"only deletions", "delete", {0, 3, 0, 0}, {}, 1.5, 4, 0, 2, 75, 0.5, 100, 3},
      {"nothing done, no time", "copy", {}, {}, 0, 4, 1000, 0, 0, 0, 0, 0},
      {"no elapsed time", "copy", {1, 0, 0, 10}, {}, 0, 2, 20, 0, 50, 0, 0, 1},
      {"empty plan", "delete", {}, {}, 1, 0, 0, 0, 0, 0, 100, 0},
      {"percent capped", "copy", {1, 0, 0, 2000}, {}, 1, 1, 1000, 2000, 100, 0, 0, 1},
      // All copies failed: bytes never reach the total.
      {"failed copies", "copy", {0, 0, 2, 0}, {}, 4, 2, 100, 0.5, 0, 200, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ProgressEvent ev = ExecProgress(c.Action, c.C, c.Active, c.Elapsed, c.Total, c.ToCopy);
    EXPECT_EQ(ev.Phase, "exec");
    EXPECT_EQ(ev.Action, c.Action);
    EXPECT_EQ(ev.Message, c.Action);
    EXPECT_EQ(ev.Done, c.Done);
    EXPECT_EQ(ev.Total, c.Total);
    EXPECT_EQ(ev.BytesTotal, c.ToCopy);
    EXPECT_EQ(ev.BytesCopied, c.C.Bytes);
    EXPECT_DOUBLE_EQ(ev.BytesPerSec, c.Speed);
    EXPECT_DOUBLE_EQ(ev.Percent, c.Percent);
    EXPECT_DOUBLE_EQ(ev.ETASeconds, c.Eta);
    EXPECT_DOUBLE_EQ(ev.FilePercent, c.FilePercent);
    // The active file also fills the single-file fields. Without one the name is empty and the
    // file percentage depends on the action: 100 for "delete", 0 for "copy".
    if (!c.Active.empty()) {
      EXPECT_EQ(ev.CurrentFile, "x/y");
      EXPECT_EQ(ev.FileBytesCopied, 30);
      EXPECT_EQ(ev.FileBytesTotal, 60);
      EXPECT_EQ(ev.ActiveFiles.size(), 1u);
    } else {
      EXPECT_EQ(ev.CurrentFile, "");
    }
  }
}

TEST(ProgressEventJson, KeysInOrderAndActiveFilesOmittedWhenEmpty) {
  // The comparison is on the whole text, so the order of the keys is fixed too. A scan event has
  // no file in flight and therefore no "activeFiles" key.
  ProgressEvent ev;
  ev.BranchID = "b";
  ev.RunID = "r";
  ev.Phase = "scan";
  ev.Message = "Scanning";
  EXPECT_EQ(Marshal(ToJson(ev)), R"({"branchId":"b","runId":"r","phase":"scan","action":"","currentFile":"","done":0,)"
                                 R"("total":0,"bytesCopied":0,"bytesTotal":0,"fileBytesCopied":0,"fileBytesTotal":0,)"
                                 R"("filePercent":0,"bytesPerSec":0,"etaSeconds":0,"message":"Scanning","percent":0})");
  // 5 bytes in 2 s are 2.5 per second, and the 5 bytes left of 10 take 2 s. The path holds
  // characters that must be escaped in both places where it appears.
  ev = ExecProgress("copy", {1, 0, 0, 5}, {{"a<b>&c", 3, 6, 50}}, 2, 2, 10);
  ev.BranchID = "b";
  ev.RunID = "r";
  EXPECT_EQ(
      Marshal(ToJson(ev)),
      R"({"branchId":"b","runId":"r","phase":"exec","action":"copy","currentFile":"a\u003cb\u003e\u0026c",)"
      R"("activeFiles":[{"path":"a\u003cb\u003e\u0026c","fileBytesCopied":3,"fileBytesTotal":6,"filePercent":50}],)"
      R"("done":1,"total":2,"bytesCopied":5,"bytesTotal":10,"fileBytesCopied":3,"fileBytesTotal":6,)"
      R"("filePercent":50,"bytesPerSec":2.5,"etaSeconds":2,"message":"copy","percent":50})");
}

TEST(ProgressGate, ReportsFirstReadEvery80msAndAtTheEnd) {
  FakeClock clock;
  std::vector<int64_t> reports;
  // The first argument is the file's size, against which the gate recognises the end of the file.
  ProgressGate gate(
      100, [&](int64_t n) { reports.push_back(n); }, clock.fn());
  struct Step {
    std::chrono::milliseconds At;
    int64_t N;
  };
  const SteadyTime t0 = clock.Now;
  // The reads at 50 and 79 ms come less than 80 ms after the report at 0 ms and are dropped; the
  // one at 80 ms passes. The next would be due at 160 ms, but 100 reaches the size at 82 ms and is
  // reported regardless, as is 120, which lies beyond it.
  for (Step s :
       std::vector<Step>{{0ms, 10}, {50ms, 20}, {79ms, 25}, {80ms, 30}, {81ms, 40}, {82ms, 100}, {83ms, 120}}) {
    clock.Now = t0 + s.At;
    gate.OnRead(s.N);
  }
  EXPECT_EQ(reports, (std::vector<int64_t>{10, 30, 100, 120}));

  // A file of one byte: exactly one report.
  reports.clear();
  ProgressGate one(
      1, [&](int64_t n) { reports.push_back(n); }, clock.fn());
  // The first read is also the last here; both rules apply and must still give a single report.
  one.OnRead(1);
  EXPECT_EQ(reports, (std::vector<int64_t>{1}));
}

// ---------------------------------------------------------------- fixtures

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// FTW_DEPTH visits the contents before the folder, since remove() fails on a folder that is not
// empty. FTW_PHYS keeps the walk from following symbolic links, so files that a link points to
// outside the tree are left alone. The 16 limits how many folders are held open at a time.
void RemoveAll(const std::string& path) { ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Creates each folder on the way, from the top down. The result of mkdir is ignored, so folders
// that already exist are no obstacle, and a real failure shows up only when the folder is used.
void MakeDirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    // A path that starts with a slash yields an empty first part, which sets the start to the
    // root.
    if (part.empty()) {
      cur = "/";
      continue;
    }
    // For /tmp/x the path grows from "/" to "/tmp" and then to "/tmp/x"; the test on the last
    // character avoids a double slash after the root.
    cur += (cur.empty() || cur.back() == '/' ? "" : "/") + part;
    ::mkdir(cur.c_str(), 0755);
  }
}

// A path without a slash comes back whole, so callers pass paths that have a folder part.
std::string ParentDir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Writes a file (creating its folders); a mtime_sec above 0 sets its times.
void WriteFile(const std::string& path, const std::string& data, int64_t mtime_sec = 0, long mtime_nsec = 0) {
  MakeDirs(ParentDir(path));
  // The temporary stream is closed at the end of this statement, which flushes the data before the
  // times are set below. A later flush would set the modification time to the present again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  if (mtime_sec > 0) {
    struct timespec ts[2];
    // Access and modification time get the same value.
    ts[0].tv_sec = ts[1].tv_sec = mtime_sec;
    ts[0].tv_nsec = ts[1].tv_nsec = mtime_nsec;
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

// A file that cannot be opened reads as an empty string, so tests compare with text that is not
// empty or check existence separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct timespec MtimeOf(const std::string& path) {
  // Zeroed first, so a file that cannot be looked at gives time 0 and not leftover stack contents.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Relative paths of every file below root, sorted.
std::vector<std::string> FilesUnder(const std::string& root) {
  // nftw takes a plain function pointer, and a lambda that captures cannot become one. The list
  // and the prefix length therefore reach the callback through these statics, one set for each
  // thread.
  static thread_local std::vector<std::string>* out = nullptr;
  static thread_local size_t prefix = 0;
  std::vector<std::string> files;
  out = &files;
  // The extra one is for the slash: with the root /tmp/r the prefix is 7, and /tmp/r/d/f becomes
  // d/f.
  prefix = root.size() + 1;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        // With FTW_PHYS a symbolic link is reported as FTW_SL, so links do not appear in the list.
        // The length test drops the root itself should it be a file.
        if (type == FTW_F && std::strlen(p) > prefix) out->push_back(std::string(p).substr(prefix));
        return 0;
      },
      16, FTW_PHYS);
  // nftw promises no order, and the tests compare with sorted lists.
  std::sort(files.begin(), files.end());
  return files;
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  // mkdtemp fills in the X characters in place and therefore needs a writable array.
  TempDir() {
    char tmpl[] = "/tmp/qs-engine-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { RemoveAll(path_); }
  // Without an argument this is the folder itself, with no slash at the end.
  std::string path(const std::string& rel = "") const { return rel.empty() ? path_ : path_ + "/" + rel; }

 private:
  std::string path_;
};

// A stream over fixed bytes.
class StringStream : public ReadStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  qs::Result<size_t> Read(char* buf, size_t n) override {
    // Hands out at most what is left, so after the last byte a read returns 0.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// What a FaultyDest saw; outlives the destination, which the run destroys.
struct DestProbe {
  // FaultyDest takes this lock for each change of the record. Tests take it as well while a run is
  // in progress, but read the fields without it once the run has returned.
  std::mutex Mu;
  // Signalled when the listing starts; tests also use it to let writers wait for one another.
  std::condition_variable Cv;
  std::vector<std::string> Calls;  // "write <path>", "remove <path>", in order
  // Tell which threads wrote and which removed, and so how many workers there were.
  std::set<std::thread::id> WriteThreads, RemoveThreads;
  int ActiveWrites = 0;
  int MaxActiveWrites = 0;
  int Closed = 0;
  int FreeQueries = 0;
  // Set when List() is entered, before any hook can hold it up.
  bool Listing = false;
  bool RunningAtClose = false;
};

// A local destination with hooks that inject faults and record calls. It is
// not a LocalDest, so copies go through the stream chain and WriteFile.
class FaultyDest : public Destination {
 public:
  FaultyDest(std::string root, std::shared_ptr<DestProbe> probe)
      : inner_(std::move(root), filter::Matcher()), probe_(std::move(probe)) {}

  // A hook that is not set is skipped. They are set before the destination is handed to the run,
  // and they are called with the probe's lock released, so a hook may take that lock itself. Those
  // before a write can be called from several workers at once.
  std::function<void(const ContextPtr&)> BeforeList;
  std::function<Error(const ContextPtr&, const std::string&)> BeforeWrite;
  std::function<Error(const ContextPtr&, const std::string&)> BeforeRemove;
  std::function<void(const std::string&)> AfterRemove;
  std::function<qs::Result<uint64_t>()> OnFreeBytes;
  std::function<void()> OnClose;
  // Reading back gives other bytes, while the file on disk holds what was written.
  bool CorruptReads = false;

  Error Close() override {
    // Has to come before the lock: a hook may lock the same mutex, and a std::mutex must not be
    // locked twice by one thread.
    if (OnClose) OnClose();
    std::lock_guard<std::mutex> lock(probe_->Mu);
    ++probe_->Closed;
    return inner_.Close();
  }
  Error EnsureDir(const ContextPtr& ctx, const std::string& rel) override { return inner_.EnsureDir(ctx, rel); }
  qs::Result<uint64_t> FreeBytes() override {
    {
      std::lock_guard<std::mutex> lock(probe_->Mu);
      // Counted even when the hook supplies the answer, so a test can tell that nobody asked.
      ++probe_->FreeQueries;
    }
    if (OnFreeBytes) return OnFreeBytes();
    return inner_.FreeBytes();
  }
  qs::Result<Listing> List(const ContextPtr& ctx) override {
    {
      std::lock_guard<std::mutex> lock(probe_->Mu);
      probe_->Listing = true;
    }
    // The flag is set and announced before the hook, which may block; a waiting test would
    // otherwise never learn that the listing has begun.
    probe_->Cv.notify_all();
    if (BeforeList) BeforeList(ctx);
    return inner_.List(ctx);
  }
  qs::Result<ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel) override {
    if (CorruptReads) return ReadStreamPtr(std::make_unique<StringStream>("not what was written"));
    return inner_.OpenRead(ctx, rel);
  }
  Error Remove(const ContextPtr& ctx, const std::string& rel) override {
    {
      // Recorded before the hook and the deletion, so attempts that fail are on record too.
      std::lock_guard<std::mutex> lock(probe_->Mu);
      probe_->Calls.push_back("remove " + rel);
      probe_->RemoveThreads.insert(std::this_thread::get_id());
    }
    if (BeforeRemove) {
      // An error from the hook ends the call here, and the file stays in place.
      if (Error err = BeforeRemove(ctx, rel)) return err;
    }
    Error err = inner_.Remove(ctx, rel);
    // Called whatever the result of the deletion was.
    if (AfterRemove) AfterRemove(rel);
    return err;
  }
  Error WriteFile(const ContextPtr& ctx, const std::string& rel, ReadStream& src, int64_t size,
                  const Time& mod_time) override {
    {
      std::lock_guard<std::mutex> lock(probe_->Mu);
      probe_->Calls.push_back("write " + rel);
      probe_->WriteThreads.insert(std::this_thread::get_id());
      // The count already includes this write when the hook runs, so a hook can read from
      // ActiveWrites how many are in flight, itself included.
      probe_->MaxActiveWrites = std::max(probe_->MaxActiveWrites, ++probe_->ActiveWrites);
    }
    Error err;
    if (BeforeWrite) err = BeforeWrite(ctx, rel);
    // Skipped after an error from the hook. There is no early return, because the count below has
    // to go down on failure as well.
    if (!err) err = inner_.WriteFile(ctx, rel, src, size, mod_time);
    {
      std::lock_guard<std::mutex> lock(probe_->Mu);
      --probe_->ActiveWrites;
    }
    return err;
  }

 private:
  LocalDest inner_;
  std::shared_ptr<DestProbe> probe_;
};

// A real local destination that reports plenty of free space (a small test
// file system would otherwise be refused for the 64 MiB margin).
class RoomyLocalDest : public LocalDest {
 public:
  using LocalDest::LocalDest;
  // 2 to the power of 40 bytes, which is 1 TiB.
  qs::Result<uint64_t> FreeBytes() override { return uint64_t{1} << 40; }
};

// One log line as written, decoded.
std::vector<Json> LogLines(const std::string& path) {
  // A missing file gives an empty list. A line that is not valid JSON fails the test and is left
  // out, so the lines after it move up by one.
  std::vector<Json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    qs::Result<Json> j = ParseJson(line);
    EXPECT_TRUE(j.ok()) << line;
    if (j.ok()) lines.push_back(*j);
  }
  return lines;
}

std::vector<std::string> EventsOf(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  // A line without the key yields an empty string, so the result has as many entries as there are
  // lines.
  for (const auto& l : lines) out.push_back(l.value("event", ""));
  return out;
}

// Source, destination and logs folders, an engine, and the events it sent.
class RunFixture {
 public:
  RunFixture() {
    MakeDirs(src());
    MakeDirs(dst());
    // The function is called when a run needs the folder, not here. It reads both fields through
    // this, so a test can still change Logs or set LogsError after the construction, and Logs can
    // be filled in below.
    RunEngine = NewEngine([this]() -> qs::Result<std::string> {
      if (LogsError) return LogsError;
      return Logs;
    });
    Logs = Tmp.path("logs");
    MakeDirs(Logs);
  }
  std::string src(const std::string& rel = "") const { return rel.empty() ? Tmp.path("src") : Tmp.path("src/" + rel); }
  std::string dst(const std::string& rel = "") const { return rel.empty() ? Tmp.path("dst") : Tmp.path("dst/" + rel); }

  // Fields not set here keep their defaults; tests change the ones they need on the returned
  // value.
  store::Branch branch(int workers = 3) const {
    store::Branch b;
    b.ID = "branch-1";
    b.SourcePath = src();
    b.DestPath = dst();
    b.CopyWorkers = workers;
    return b;
  }

  // Each destination made here shares the fixture's probe, so the records of several runs add up
  // in it.
  std::unique_ptr<FaultyDest> faulty() { return std::make_unique<FaultyDest>(dst(), Probe); }

  RunResult run(const store::Branch& b, DestinationPtr dest, ContextPtr ctx = Context::Background()) {
    RunOptions opts;
    opts.Branch = b;
    opts.RunID = "run-1";
    opts.Dest = std::move(dest);
    opts.OnProgress = [this](const ProgressEvent& ev) {
      std::string json = Marshal(ToJson(ev));  // as the program forwards it
      std::lock_guard<std::mutex> lock(Mu);
      Events.push_back(ev);
      if (OnEvent) OnEvent(ev);
    };
    return RunEngine->Run(ctx, std::move(opts));
  }

  // Declared first and so destroyed last: the folder is removed only after the engine is gone.
  TempDir Tmp;
  std::string Logs;
  Error LogsError;
  std::unique_ptr<Engine> RunEngine;
  std::shared_ptr<DestProbe> Probe = std::make_shared<DestProbe>();
  std::mutex Mu;
  std::vector<ProgressEvent> Events;
  std::function<void(const ProgressEvent&)> OnEvent;  // called under mu
};

constexpr int64_t kOld = 1'600'000'000;  // a modification time well in the past

// ---------------------------------------------------------------- CopyOneFile

TEST(CopyOneFile, BothRoadsKeepBytesTimesAndReportProgress) {
  // The same file goes through each road with verification and the throttle on or off, and the
  // outcome must be the same.
  struct Case {
    const char* Name;
    bool Local;  // LocalDest (kernel or buffered copy) or a wrapper (stream chain)
    bool Verify;
    int64_t Rate;
    size_t Size;
    size_t WantReports;  // 0 = at least one, the last at the size
  };
  // The rate of 2 to the power of 40 bytes per second brings the throttle into play without a
  // noticeable wait: 200,000 bytes cost less than a microsecond.
  const std::vector<Case> cases = {
      {"local, empty file", true, false, 0, 0, 0},
      {"local, one byte", true, false, 0, 1, 1},
      {"local, 3 MiB", true, false, 0, 3u << 20, 0},
      {"local, verify, 3 MiB", true, true, 0, 3u << 20, 0},
      {"local, verify, 9 MiB (read back while written)", true, true, 0, 9u << 20, 0},
      {"local, throttle far above the size", true, true, 1LL << 40, 200000, 0},
      {"chain, one byte", false, false, 0, 1, 1},
      {"chain, verify, 3 MiB", false, true, 0, 3u << 20, 0},
      {"chain, throttle far above the size", false, false, 1LL << 40, 200000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    std::string data(c.Size, '\0');
    // Each letter is 15 further on than the last, modulo 26 (a, p, e, t), so the pattern repeats
    // every 26 bytes. 65,536 is not a multiple of 26, so a lost or swapped 64 KiB chunk would
    // change the content.
    for (size_t i = 0; i < c.Size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
    // The odd nanoseconds show whether the time arrives in full and not just to the second.
    WriteFile(tmp.path("src/d/f.bin"), data, kOld, 123456789);
    // An older version is in place, so the copy has to replace a file and not merely create one.
    WriteFile(tmp.path("dst/d/f.bin"), "previous version", kOld - 100);
    LocalSource src = NewLocalSource(tmp.path("src"), filter::Matcher());
    auto probe = std::make_shared<DestProbe>();
    std::unique_ptr<Destination> dst;
    if (c.Local) {
      dst = NewLocalDest(tmp.path("dst"), filter::Matcher());
    } else {
      dst = std::make_unique<FaultyDest>(tmp.path("dst"), probe);
    }
    SharedThrottle throttle(Context::Background(), c.Rate);
    std::vector<int64_t> reports;
    // The size in the item must match the file; the last field is the reason the plan gives for
    // the copy.
    PlanItem item{"copy", "d/f.bin", static_cast<int64_t>(c.Size), "size_or_mtime"};
    Error err = CopyOneFile(
        Context::Background(), src, *dst, &throttle, c.Verify, [&](int64_t n) { reports.push_back(n); }, item);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadFile(tmp.path("dst/d/f.bin")), data);
    struct timespec m = MtimeOf(tmp.path("dst/d/f.bin"));
    EXPECT_EQ(m.tv_sec, kOld);
    EXPECT_EQ(m.tv_nsec, 123456789);
    // Also proves that no temporary file was left beside the copy.
    EXPECT_EQ(FilesUnder(tmp.path("dst")), std::vector<std::string>{"d/f.bin"});
    // An empty file yields no bytes to report, so there is no progress call at all.
    if (c.Size == 0) {
      EXPECT_TRUE(reports.empty());
    } else if (c.WantReports > 0) {
      EXPECT_EQ(reports.size(), c.WantReports);
    } else {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), static_cast<int64_t>(c.Size));
      // The reports are running totals: they never go down and end at the size.
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    }
    // For the wrapper this shows that the copy really went through its WriteFile; a LocalDest does
    // not touch the probe.
    EXPECT_EQ(c.Local, probe->Calls.empty());
  }
}

// A large verified copy hashes the source and the copy on threads of their
// own; a source that is longer or shorter than the plan said is still
// copied whole and verified against what it holds.
TEST(CopyOneFile, VerifiedLargeCopyFollowsTheSourceAsItIs) {
  for (auto [planned, actual] : {std::pair<size_t, size_t>{9u << 20, 12u << 20},
                                 {12u << 20, 9u << 20},
                                 {9u << 20, (9u << 20) + 1},
                                 {(9u << 20) + 5, 9u << 20}}) {
    SCOPED_TRACE(std::to_string(planned) + " planned, " + std::to_string(actual) + " there");
    TempDir tmp;
    std::string data(actual, '\0');
    for (size_t i = 0; i < actual; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    WriteFile(tmp.path("src/f.bin"), data, kOld);
    LocalSource src = NewLocalSource(tmp.path("src"), filter::Matcher());
    auto dst = NewLocalDest(tmp.path("dst"), filter::Matcher());
    SharedThrottle throttle(Context::Background(), 0);
    PlanItem item{"copy", "f.bin", static_cast<int64_t>(planned), "size_or_mtime"};
    Error err = CopyOneFile(Context::Background(), src, *dst, &throttle, true, nullptr, item);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadFile(tmp.path("dst/f.bin")), data);
    EXPECT_EQ(FilesUnder(tmp.path("dst")), std::vector<std::string>{"f.bin"});
  }
}

TEST(ReadMapped, AFileShortenedWhileMappedEndsTheReadNotTheProgram) {
  TempDir tmp;
  const std::string path = tmp.path("f");
  constexpr size_t kSize = 1u << 20;
  WriteFile(path, std::string(kSize, 'm'), kOld);
  struct State {
    int Fd;
    size_t Seen;
  };
  auto count = [](void* state, const char* data, size_t n) {
    auto* s = static_cast<State*>(state);
    for (size_t i = 0; i < n; i += 4096) s->Seen += data[i] == 'm' ? 1 : 0;
  };
  auto shorten_then_count = [](void* state, const char* data, size_t n) {
    auto* s = static_cast<State*>(state);
    if (::ftruncate(s->Fd, 4096) != 0) std::abort();
    for (size_t i = 0; i < n; i += 4096) s->Seen += data[i] == 'm' ? 1 : 0;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  State state{fd, 0};
  EXPECT_EQ(ReadMapped(fd, 0, kSize, count, &state), MappedRead::kRead);
  EXPECT_EQ(state.Seen, kSize / 4096);
  state.Seen = 0;
  EXPECT_EQ(ReadMapped(fd, 0, kSize, shorten_then_count, &state), MappedRead::kShortened);
  EXPECT_EQ(state.Seen, 1u);  // the page that is still there
  // The file is one page long now: a range past its end is cut short too.
  state.Seen = 0;
  EXPECT_EQ(ReadMapped(fd, 0, kSize, count, &state), MappedRead::kShortened);
  EXPECT_EQ(ReadMapped(-1, 0, kSize, count, &state), MappedRead::kNotMapped);
  ::close(fd);
  // Any other SIGBUS still goes where it went before: the default action
  // ends the program. (A sanitizer build has its own handler there, which
  // would write a report of the deliberate signal.)
#ifndef __SANITIZE_ADDRESS__
  EXPECT_EXIT(::raise(SIGBUS), testing::KilledBySignal(SIGBUS), "");
#endif
}

TEST(CopyOneFile, FaultsLeaveThePreviousVersionAndNoTemporaryFile) {
  // Each case breaks one thing. The flags choose what breaks, and OldStays says whether the
  // earlier version survives it.
  struct Case {
    const char* Name;
    bool Local;
    bool Verify;
    bool Corrupt;     // the destination reads back other bytes
    bool CancelWait;  // cancelled while the throttle waits
    bool Missing;     // the source file is gone
    std::string WantError;
    bool OldStays;  // else the destination file is removed
  };
  const std::vector<Case> cases = {
      {"checksum mismatch", false, true, true, false, false, "checksum_mismatch", false},
      {"cancelled in a throttle wait, local", true, false, false, true, false, "context canceled", true},
      {"cancelled in a throttle wait, chain", false, false, false, true, false, "context canceled", true},
      {"source gone, local", true, false, false, false, true, "no such file or directory", true},
      {"source gone, chain", false, true, false, false, true, "no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir tmp;
    if (!c.Missing) WriteFile(tmp.path("src/f.bin"), std::string(300000, 'n'), kOld);
    // Needed when the source file is missing: WriteFile was not called then, and the source folder
    // itself must exist for the error to concern the file.
    MakeDirs(tmp.path("src"));
    WriteFile(tmp.path("dst/f.bin"), "old", kOld - 100);
    LocalSource src = NewLocalSource(tmp.path("src"), filter::Matcher());
    auto probe = std::make_shared<DestProbe>();
    std::unique_ptr<Destination> dst;
    if (c.Local) {
      dst = NewLocalDest(tmp.path("dst"), filter::Matcher());
    } else {
      auto f = std::make_unique<FaultyDest>(tmp.path("dst"), probe);
      // Set while the concrete type is still at hand; after the move only the Destination
      // interface is visible.
      f->CorruptReads = c.Corrupt;
      dst = std::move(f);
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    SharedThrottle throttle(ctx, c.CancelWait ? 1000 : 0);  // 1000 B/s: the first chunk waits a minute
    std::thread canceller;
    if (c.CancelWait) {
      // The thread gets its own copy of the cancel function and fires while the copy sits in the
      // throttle's wait.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    PlanItem item{"copy", "f.bin", 300000, "size_or_mtime"};
    // The progress callback is optional, and nullptr means no reports.
    Error err = CopyOneFile(ctx, src, *dst, &throttle, c.Verify, nullptr, item);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.WantError), std::string::npos) << err.message();
    // A mismatch leaves neither the old file nor the new one. In the other cases the copy fails
    // before it replaces anything, so the old content must be whole and without a temporary file
    // beside it.
    if (c.OldStays) {
      EXPECT_EQ(ReadFile(tmp.path("dst/f.bin")), "old");
      EXPECT_EQ(FilesUnder(tmp.path("dst")), std::vector<std::string>{"f.bin"});
    } else {
      EXPECT_TRUE(FilesUnder(tmp.path("dst")).empty());
    }
  }
}

// ---------------------------------------------------------------- runs

TEST(EngineRun, MirrorsTheTreeAndLogsEveryOperationOfThePlan) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    WriteFile(f.src("a.txt"), "alpha", kOld);
    WriteFile(f.src("dir/b.txt"), "new bravo", kOld);
    WriteFile(f.src("same.txt"), "same", kOld, 900000000);
    MakeDirs(f.src("emptydir"));
    WriteFile(f.src("x.baktmp"), "never copied", kOld);
    WriteFile(f.dst("dir/b.txt"), "old bravo!", kOld);  // other size
    WriteFile(f.dst("same.txt"), "same", kOld, 100);    // same second
    WriteFile(f.dst("gone.txt"), "gone", kOld);
    WriteFile(f.dst("old/gone2.txt"), "gone too", kOld);
    WriteFile(f.dst("left.baktmp"), "left over", kOld);
    store::Branch b = f.branch();
    b.VerifyChecksum = true;
    DestinationPtr dest;
    if (local) {
      dest = NewLocalDest(f.dst(), filter::Matcher());
    } else {
      dest = f.faulty();
    }
    RunResult r = f.run(b, std::move(dest));

    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.FilesCopied, 2);
    EXPECT_EQ(r.FilesDeleted, 3);
    EXPECT_EQ(r.FilesSkipped, 1);  // x.baktmp, said but no failure
    EXPECT_EQ(r.BytesCopied, 5 + 9);
    EXPECT_EQ(r.Plan.CopyCount, 2);
    EXPECT_EQ(r.Plan.DeleteCount, 3);
    EXPECT_EQ(r.Plan.SkipCount, 1);
    EXPECT_EQ(r.LogPath, f.Logs + "/run-run-1.jsonl");

    EXPECT_EQ(FilesUnder(f.dst()), (std::vector<std::string>{"a.txt", "dir/b.txt", "same.txt"}));
    EXPECT_EQ(ReadFile(f.dst("dir/b.txt")), "new bravo");
    EXPECT_EQ(MtimeOf(f.dst("a.txt")).tv_sec, kOld);
    EXPECT_TRUE(Exists(f.dst("old")));       // folders are never deleted
    EXPECT_TRUE(Exists(f.dst("emptydir")));  // empty ones are created

    // The log against the plan: "plan", the entry that cannot be kept, the
    // new folder, the copies in any order, the deletions in plan order,
    // "finish"; keys in ascending order.
    std::vector<Json> lines = LogLines(r.LogPath);
    ASSERT_EQ(lines.size(), 9u);
    for (const auto& l : lines) {
      std::vector<std::string> keys;
      for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << Marshal(l);
    }
    EXPECT_EQ(
        Marshal(lines[0]).substr(0, Marshal(lines[0]).find(",\"ts\"")),
        R"({"action":"plan","bytes":14,"copy":2,"delete":3,"event":"plan","message":"plan: 2 copy, 3 delete","status":"info")");
    EXPECT_EQ(Marshal(lines[1]).substr(0, Marshal(lines[1]).find(",\"ts\"")),
              R"({"action":"copy","event":"skip","path":"x.baktmp","reason":"temporary-file name","status":"skipped")");
    lines.erase(lines.begin() + 1);
    EXPECT_EQ(lines[1]["path"], "emptydir");
    EXPECT_EQ(lines[1]["kind"], "folder");
    EXPECT_EQ(lines[1]["event"], "mkdir");
    EXPECT_EQ(lines[1]["status"], "success");
    lines.erase(lines.begin() + 1);
    std::set<std::string> copied;
    for (int i = 1; i <= 2; ++i) {
      EXPECT_EQ(lines[i]["event"], "copy");
      EXPECT_EQ(lines[i]["action"], "copy");
      EXPECT_EQ(lines[i]["status"], "success");
      copied.insert(lines[i]["path"].get<std::string>());
      EXPECT_EQ(lines[i]["reason"], lines[i]["path"] == "a.txt" ? "missing" : "size_or_mtime");
      EXPECT_EQ(lines[i]["size"], lines[i]["path"] == "a.txt" ? 5 : 9);
    }
    EXPECT_EQ(copied, (std::set<std::string>{"a.txt", "dir/b.txt"}));
    std::vector<std::string> deleted;
    for (int i = 3; i <= 5; ++i) {
      EXPECT_EQ(lines[i]["event"], "delete");
      EXPECT_EQ(lines[i]["status"], "success");
      EXPECT_EQ(lines[i]["reason"], "not_in_source");
      EXPECT_FALSE(lines[i].contains("size"));
      deleted.push_back(lines[i]["path"]);
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"gone.txt", "left.baktmp", "old/gone2.txt"}));
    EXPECT_EQ(
        Marshal(lines[6]).substr(0, Marshal(lines[6]).find(",\"ts\"")),
        R"({"action":"finish","bytes":14,"copy":2,"delete":3,"event":"finish","message":"success","status":"info")");

    // Events: "scan", "plan", then an "exec" before and after each operation
    // plus the copies' reports.
    std::lock_guard<std::mutex> lock(f.Mu);
    ASSERT_GE(f.Events.size(), 2u + 2 * 5 + 2);
    EXPECT_EQ(Marshal(ToJson(f.Events[0])),
              R"({"branchId":"branch-1","runId":"run-1","phase":"scan","action":"","currentFile":"","done":0,)"
              R"("total":0,"bytesCopied":0,"bytesTotal":0,"fileBytesCopied":0,"fileBytesTotal":0,)"
              R"("filePercent":0,"bytesPerSec":0,"etaSeconds":0,"message":"Scanning","percent":0})");
    EXPECT_EQ(f.Events[1].Phase, "plan");
    EXPECT_EQ(f.Events[1].Message, "Plan ready");
    EXPECT_EQ(f.Events[1].Total, 5);
    EXPECT_EQ(f.Events[1].BytesTotal, 14);
    int deletes = 0;
    for (size_t i = 2; i < f.Events.size(); ++i) {
      const ProgressEvent& ev = f.Events[i];
      EXPECT_EQ(ev.Phase, "exec");
      EXPECT_EQ(ev.BranchID, "branch-1");
      EXPECT_EQ(ev.RunID, "run-1");
      EXPECT_EQ(ev.Message, ev.Action);
      if (ev.Action == "delete") ++deletes;
    }
    EXPECT_EQ(deletes, 6);
    const ProgressEvent& last = f.Events.back();
    EXPECT_EQ(last.Action, "delete");
    EXPECT_EQ(last.Done, 5);
    EXPECT_DOUBLE_EQ(last.Percent, 100);
    EXPECT_DOUBLE_EQ(last.FilePercent, 100);
    EXPECT_TRUE(last.ActiveFiles.empty());
    EXPECT_FALSE(f.RunEngine->IsRunning("branch-1"));
  }
}

TEST(EngineRun, WaysOut) {
  // What must hold after the run; the defaults fit the runs that stop before a plan exists.
  struct Want {
    std::string Status;
    std::string Error;  // exact, or a part of it when PartialError
    bool PartialError = false;
    bool LogPath = true;
    // An empty list means that the log file exists but holds no line, which is not the same as
    // having no file.
    std::optional<std::vector<std::string>> Lines;  // absent: no log file
    // True when the plan has no items; it may still have counted unchanged files.
    bool PlanEmpty = true;
    int64_t Copied = 0, Deleted = 0, Skipped = 0;
  };
  struct Case {
    const char* Name;
    // Prepares the trees and the destination; returns the destination to
    // hand to the run (or none).
    std::function<DestinationPtr(RunFixture&, store::Branch&, ContextPtr&)> Setup;
    Want Expect;
  };
  // One file to copy, 10 bytes long, and one to delete.
  auto tree = [](RunFixture& f) {
    WriteFile(f.src("new.txt"), "0123456789", kOld);
    WriteFile(f.dst("stale.txt"), "stale", kOld);
  };
  // 67,108,864 bytes. With the 10 bytes of new.txt a run needs 67,108,874 free, and the two cases
  // around the margin stand one byte below and exactly on that figure.
  const int64_t margin = 64LL << 20;
  // Runs that fail or are cancelled early show how far they got by their log: nothing before the
  // plan is ready, only "plan" when space is short, and a "finish" line only when the operations
  // were gone through.
  const std::vector<Case> cases = {
      {"logs folder unavailable",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         // The engine asks for the folder when the run starts, so setting the error now is early
         // enough.
         f.LogsError = Error::New("no configuration folder");
         return f.faulty();
       },
       {"failed", "no configuration folder", false, false, std::nullopt}},
      {"log file cannot be created",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         WriteFile(f.Tmp.path("notadir"), "x");
         // A regular file stands where the logs folder should be, so the log cannot be created
         // inside it.
         f.Logs = f.Tmp.path("notadir");
         return f.faulty();
       },
       {"failed", "not a directory", true, false, std::nullopt}},
      {"no destination",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         return nullptr;
       },
       {"failed", "destination is nil", false, true, std::vector<std::string>{}}},
      {"missing source",
       [&](RunFixture& f, store::Branch& b, ContextPtr&) -> DestinationPtr {
         b.SourcePath = f.Tmp.path("nowhere");
         return f.faulty();
       },
       {"failed", "no such file or directory", true, true, std::vector<std::string>{}}},
      {"source is a file",
       [&](RunFixture& f, store::Branch& b, ContextPtr&) -> DestinationPtr {
         WriteFile(f.Tmp.path("file"), "x");
         b.SourcePath = f.Tmp.path("file");
         return f.faulty();
       },
       {"failed", "source is not a directory", false, true, std::vector<std::string>{}}},
      {"cancelled while listing",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->BeforeList = [&f](const ContextPtr& ctx) {
           // Cancels by branch ID as a user of the engine would, then waits until the context has
           // ended, so the listing goes on with a context that is certainly cancelled.
           f.RunEngine->Cancel("branch-1");
           ctx->Wait();
         };
         return d;
       },
       {"cancelled", "context canceled", false, true, std::vector<std::string>{}}},
      {"deadline while listing",
       [&](RunFixture& f, store::Branch&, ContextPtr& ctx) -> DestinationPtr {
         tree(f);
         // Replaces the context that the loop below passes to the run. The cancel function is
         // dropped, since the deadline alone is to end it.
         ctx = Context::WithTimeout(Context::Background(), 20ms).first;
         auto d = f.faulty();
         d->BeforeList = [](const ContextPtr& c) { c->Wait(); };
         return d;
       },
       {"cancelled", "context deadline exceeded", false, true, std::vector<std::string>{}}},
      {"one byte short of the margin",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->OnFreeBytes = [margin]() -> qs::Result<uint64_t> { return uint64_t(10 + margin - 1); };
         return d;
       },
       {"failed", "insufficient free disk space", false, true, std::vector<std::string>{"plan"}, false}},
      {"exactly the margin",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->OnFreeBytes = [margin]() -> qs::Result<uint64_t> { return uint64_t(10 + margin); };
         return d;
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "copy", "delete", "finish"}, false, 1, 1, 0}},
      {"free space unknown",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         // A destination that cannot tell its free space is still used; only a known shortage
         // stops the run.
         d->OnFreeBytes = []() -> qs::Result<uint64_t> { return Error::New("statvfs: unsupported"); };
         return d;
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "copy", "delete", "finish"}, false, 1, 1, 0}},
      {"copies fail, a deletion succeeds",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         // Fails each attempt at the copy. The deletion still goes ahead, which makes the run
         // "partial" and not "failed".
         d->BeforeWrite = [](const ContextPtr&, const std::string&) {
           return Error::Sys("open", "/d/new.txt.baktmp", EROFS);
         };
         return d;
       },
       {"partial", "", false, true, std::vector<std::string>{"plan", "skip", "delete", "finish"}, false, 0, 1, 1}},
      {"everything fails",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->BeforeWrite = [](const ContextPtr&, const std::string&) {
           return Error::Sys("open", "/d/new.txt.baktmp", EROFS);
         };
         // With the deletion failing too, no operation succeeds, and the whole run counts as
         // failed.
         d->BeforeRemove = [](const ContextPtr&, const std::string&) {
           return Error::Sys("unlinkat", "/d/stale.txt", EROFS);
         };
         return d;
       },
       {"failed", "all operations failed", false, true,
        std::vector<std::string>{"plan", "skip", "skip_delete", "finish"}, false, 0, 0, 2}},
      {"identical trees",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         // Same size and time on both sides: nothing to do is a success, with both the plan and
         // finish lines.
         WriteFile(f.src("a"), "a", kOld);
         WriteFile(f.dst("a"), "a", kOld);
         return f.faulty();
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "finish"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RunFixture f;
    store::Branch b = f.branch();
    ContextPtr ctx = Context::Background();
    DestinationPtr dest = c.Setup(f, b, ctx);
    // Noted now, because the pointer is null after the move below.
    const bool had_dest = dest != nullptr;
    RunResult r = f.run(b, std::move(dest), ctx);
    const Want& w = c.Expect;
    EXPECT_EQ(r.Status, w.Status);
    if (w.PartialError) {
      EXPECT_NE(r.Error.find(w.Error), std::string::npos) << r.Error;
    } else {
      EXPECT_EQ(r.Error, w.Error);
    }
    EXPECT_EQ(r.FilesCopied, w.Copied);
    EXPECT_EQ(r.FilesDeleted, w.Deleted);
    EXPECT_EQ(r.FilesSkipped, w.Skipped);
    if (w.PlanEmpty) {
      // Without items only the identical trees have something counted, their one unchanged file.
      // The runs that fail or are cancelled before the plan leave the counts at zero.
      EXPECT_EQ(r.Plan.CopyCount + r.Plan.DeleteCount + r.Plan.SkipCount, c.Expect.Status == "success" ? 1 : 0);
      EXPECT_TRUE(r.Plan.Items.empty());
    } else {
      EXPECT_FALSE(r.Plan.Items.empty());
    }
    EXPECT_EQ(r.LogPath.empty(), !w.LogPath);
    if (w.Lines) {
      EXPECT_TRUE(Exists(r.LogPath));
      std::vector<Json> lines = LogLines(r.LogPath);
      EXPECT_EQ(EventsOf(lines), *w.Lines);
      int64_t skips = 0;
      for (const auto& l : lines) {
        // Each failed operation has exactly one line of its own, whatever the number of attempts.
        if (l["event"] == "skip" || l["event"] == "skip_delete") ++skips;
      }
      EXPECT_EQ(skips, r.FilesSkipped);
      if (!lines.empty() && lines.back()["event"] == "finish") {
        EXPECT_EQ(lines.back()["message"], r.Status);
        EXPECT_EQ(lines.back()["copy"], r.FilesCopied);
        EXPECT_EQ(lines.back()["delete"], r.FilesDeleted);
      }
    } else {
      EXPECT_TRUE(FilesUnder(f.Logs).empty());
    }
    // The run owns the destination and closes it exactly once on each way out, even when it fails
    // before using it.
    EXPECT_EQ(f.Probe->Closed, had_dest ? 1 : 0);
    EXPECT_FALSE(f.RunEngine->IsRunning("branch-1"));
  }
}

TEST(EngineRun, SecondRunOfARunningBranchIsRefused) {
  RunFixture f;
  WriteFile(f.src("a"), "a", kOld);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = false;
  auto first = f.faulty();
  // Holds the first run inside its listing until the test lets it go, which keeps the branch busy
  // for as long as the checks need.
  first->BeforeList = [&](const ContextPtr&) {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return release; });
  };
  // Written by the thread and read only after the join.
  RunResult first_result;
  std::thread runner([&] { first_result = f.run(f.branch(), std::move(first)); });
  {
    std::unique_lock<std::mutex> lock(f.Probe->Mu);
    // Waits until the first run is certain to be registered; starting the second one earlier would
    // leave open which of them is refused.
    ASSERT_TRUE(f.Probe->Cv.wait_for(lock, 30s, [&] { return f.Probe->Listing; }));
  }
  EXPECT_TRUE(f.RunEngine->IsRunning("branch-1"));
  EXPECT_FALSE(f.RunEngine->IsRunning("other"));
  f.RunEngine->Cancel("other");  // no run: nothing happens

  // A probe of its own, so that the closing of the refused run's destination is not mixed up with
  // the first run's.
  auto second_probe = std::make_shared<DestProbe>();
  RunResult second = f.run(f.branch(), std::make_unique<FaultyDest>(f.dst(), second_probe));
  EXPECT_EQ(second.Status, "failed");
  EXPECT_EQ(second.Error, "backup already running");
  EXPECT_EQ(second.LogPath, "");
  EXPECT_EQ(second.FilesCopied + second.FilesSkipped, 0);
  EXPECT_EQ(second_probe->Closed, 1);
  // The refused run must not remove the registration of the one still going.
  EXPECT_TRUE(f.RunEngine->IsRunning("branch-1"));

  {
    // Changed under the lock, so the waiting hook cannot miss it between its test and its sleep.
    std::lock_guard<std::mutex> lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  runner.join();
  EXPECT_EQ(first_result.Status, "success");
  EXPECT_EQ(first_result.FilesCopied, 1);
  EXPECT_FALSE(f.RunEngine->IsRunning("branch-1"));
}

TEST(EngineRun, StaysRegisteredUntilTheDestinationIsClosed) {
  RunFixture f;
  WriteFile(f.src("a"), "a", kOld);
  bool running_in_event = false;
  // Asks the engine from inside the progress callback, so the engine has to be able to answer
  // while it is reporting.
  f.OnEvent = [&](const ProgressEvent&) { running_in_event = f.RunEngine->IsRunning("branch-1"); };
  auto d = f.faulty();
  // Called before the destination is closed: if the branch were released earlier, a second run
  // could start while this one still holds the destination.
  d->OnClose = [&] {
    std::lock_guard<std::mutex> lock(f.Probe->Mu);
    f.Probe->RunningAtClose = f.RunEngine->IsRunning("branch-1");
  };
  RunResult r = f.run(f.branch(), std::move(d));
  EXPECT_EQ(r.Status, "success");
  EXPECT_TRUE(running_in_event);
  EXPECT_TRUE(f.Probe->RunningAtClose);
  EXPECT_FALSE(f.RunEngine->IsRunning("branch-1"));
}

TEST(EngineRun, WorkerCountFollowsTheBranchAndTheItems) {
  struct Case {
    int CopyWorkers;
    int Files;
    int Want;
  };
  // Zero and negative counts fall back to 3 workers, 9 is cut to 5, and there are no more workers
  // than files: 5 for one file gives 1, and 4 for three files gives 3.
  for (const Case& c :
       std::vector<Case>{{0, 8, 3}, {-4, 8, 3}, {9, 8, 5}, {2, 8, 2}, {1, 8, 1}, {5, 1, 1}, {4, 3, 3}}) {
    SCOPED_TRACE("CopyWorkers " + std::to_string(c.CopyWorkers) + ", files " + std::to_string(c.Files));
    RunFixture f;
    for (int i = 0; i < c.Files; ++i) WriteFile(f.src("f" + std::to_string(i)), "data", kOld);
    // One deletion, so that the thread doing the deletions can be checked as well.
    WriteFile(f.dst("old"), "x", kOld);
    auto d = f.faulty();
    // Hold the first writes until as many run at once as workers are
    // expected, so that a surplus worker would show up as one more.
    bool reached = false;
    d->BeforeWrite = [&, want = c.Want](const ContextPtr&, const std::string&) -> Error {
      std::unique_lock<std::mutex> lock(f.Probe->Mu);
      // The count includes this write. Once the expected number is reached the flag stays set, so
      // the remaining files pass without waiting.
      if (f.Probe->ActiveWrites >= want) reached = true;
      f.Probe->Cv.notify_all();
      // The time limit turns a missing worker into a failed check below and not into a test that
      // hangs.
      f.Probe->Cv.wait_for(lock, 20s, [&] { return reached; });
      return Error();
    };
    const auto caller = std::this_thread::get_id();
    RunResult r = f.run(f.branch(c.CopyWorkers), std::move(d));
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.FilesCopied, c.Files);
    EXPECT_EQ(f.Probe->MaxActiveWrites, c.Want);
    // The held writes were all in flight at the same time, so each worker has left its thread id.
    EXPECT_EQ(static_cast<int>(f.Probe->WriteThreads.size()), c.Want);
    // The calling thread itself copies nothing.
    EXPECT_EQ(f.Probe->WriteThreads.count(caller), 0u);
    // Deletions come after every copy, on the run's own thread.
    EXPECT_EQ(f.Probe->RemoveThreads, std::set<std::thread::id>{caller});
    EXPECT_EQ(f.Probe->Calls.back(), "remove old");
  }
}

TEST(EngineRun, OnlyDeletionsStartNoWorkerAndSkipTheSpaceCheck) {
  RunFixture f;
  WriteFile(f.src("kept"), "k", kOld);  // an unchanged file: the source is not empty
  WriteFile(f.dst("kept"), "k", kOld);
  WriteFile(f.dst("a"), "a", kOld);
  WriteFile(f.dst("b/c"), "c", kOld);
  RunResult r = f.run(f.branch(), f.faulty());
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.FilesDeleted, 2);
  // Free space matters only when something is to be copied, so the destination is not even asked.
  EXPECT_EQ(f.Probe->FreeQueries, 0);
  EXPECT_TRUE(f.Probe->WriteThreads.empty());
  std::lock_guard<std::mutex> lock(f.Mu);
  // Speed is deletions per second and the percentage counts operations.
  const ProgressEvent& last = f.Events.back();
  EXPECT_DOUBLE_EQ(last.Percent, 100);
  // With no bytes to copy BytesPerSec carries operations per second, which is why it can be above
  // zero here.
  EXPECT_EQ(last.BytesTotal, 0);
  EXPECT_GT(last.BytesPerSec, 0);
}

TEST(EngineRun, CancelDuringCopiesLeavesOneItemPerWorkerAndNoDeletion) {
  RunFixture f;
  // More files than the two workers can start before the cancellation, so most of them must stay
  // untouched.
  for (int i = 0; i < 10; ++i) WriteFile(f.src("f" + std::to_string(i)), std::string(1000, 'x'), kOld);
  WriteFile(f.dst("stale"), "stale", kOld);
  // An earlier version that must survive, should f0 be one of the files in flight.
  WriteFile(f.dst("f0"), "previous f0", kOld - 10);
  auto d = f.faulty();
  // Two workers: both writes are in flight when the run is cancelled.
  bool cancelled = false;
  // The first writer waits in the lower branch. The second finds two writes active, cancels the
  // run and wakes the first, so both go on to the real write with an ended context and fail there.
  d->BeforeWrite = [&](const ContextPtr&, const std::string&) -> Error {
    std::unique_lock<std::mutex> lock(f.Probe->Mu);
    if (f.Probe->ActiveWrites >= 2 && !cancelled) {
      // Cancel first, then let the other writer go on: it must find the
      // run cancelled.
      f.RunEngine->Cancel("branch-1");
      cancelled = true;
      // Released before the signal so that the woken writer can take the mutex straight away.
      lock.unlock();
      f.Probe->Cv.notify_all();
      return Error();
    }
    f.Probe->Cv.wait_for(lock, 20s, [&] { return cancelled; });
    return Error();
  };
  RunResult r = f.run(f.branch(2), std::move(d));
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_EQ(r.FilesCopied, 0);
  // Only the two files in flight count as skipped; the eight not yet started appear neither in the
  // counts nor in the log.
  EXPECT_EQ(r.FilesSkipped, 2);
  EXPECT_EQ(r.Plan.CopyCount, 10);
  // The set folds repeated attempts at the same path into one entry.
  std::set<std::string> written(f.Probe->Calls.begin(), f.Probe->Calls.end());
  EXPECT_EQ(written.size(), 2u);  // two paths, each tried three times
  std::vector<Json> lines = LogLines(r.LogPath);
  // A cancelled run writes no "finish" line, and the deletion of "stale" is not begun.
  EXPECT_EQ(EventsOf(lines), (std::vector<std::string>{"plan", "skip", "skip"}));
  EXPECT_EQ(lines[1]["error"], "context canceled");
  EXPECT_TRUE(Exists(f.dst("stale")));
  EXPECT_EQ(ReadFile(f.dst("f0")), "previous f0");
  for (const auto& p : FilesUnder(f.dst())) EXPECT_EQ(p.find(".baktmp"), std::string::npos) << p;
}

TEST(EngineRun, CancelDuringDeletionsFinishesTheOneInFlight) {
  RunFixture f;
  WriteFile(f.src("kept"), "k", kOld);  // an unchanged file: the source is not empty
  WriteFile(f.dst("kept"), "k", kOld);
  WriteFile(f.dst("a"), "a", kOld);
  WriteFile(f.dst("b"), "b", kOld);
  WriteFile(f.dst("c"), "c", kOld);
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto d = f.faulty();
  // Cancels through the parent context and not through the engine, right after the first file has
  // been removed.
  d->AfterRemove = [cancel = cancelParent](const std::string&) { cancel(); };
  RunResult r = f.run(f.branch(), std::move(d), parent);
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  // The deletion that was under way still counts and is logged. Deletions follow the order of the
  // paths, so "a" is gone and "b" and "c" remain.
  EXPECT_EQ(r.FilesDeleted, 1);
  EXPECT_EQ(FilesUnder(f.dst()), (std::vector<std::string>{"b", "c", "kept"}));
  EXPECT_EQ(EventsOf(LogLines(r.LogPath)), (std::vector<std::string>{"plan", "delete"}));
}

TEST(EngineRun, VanishedSourceFileFailsAloneAndIsLogged) {
  RunFixture f;
  WriteFile(f.src("keep.txt"), "keep", kOld);
  WriteFile(f.src("vanish.txt"), "vanish", kOld);
  // The file goes away between the plan and its copy.
  f.OnEvent = [&](const ProgressEvent& ev) {
    if (ev.Phase == "plan") ::unlink(f.src("vanish.txt").c_str());
  };
  RunResult r = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesCopied, 1);
  EXPECT_EQ(r.FilesSkipped, 1);
  std::vector<Json> lines = LogLines(r.LogPath);
  // The two workers may log in either order, so the middle lines are compared with themselves;
  // only the first and last event and the number of lines are fixed here.
  ASSERT_EQ(EventsOf(lines), (std::vector<std::string>{"plan", lines[1]["event"], lines[2]["event"], "finish"}));
  for (int i = 1; i <= 2; ++i) {
    if (lines[i]["path"] == "vanish.txt") {
      EXPECT_EQ(lines[i]["event"], "skip");
      EXPECT_EQ(lines[i]["status"], "failed");
      EXPECT_EQ(lines[i]["reason"], "missing");
      EXPECT_NE(lines[i]["error"].get<std::string>().find("no such file or directory"), std::string::npos);
      // The pauses add up to 200 + 400 + 600 = 1200 ms, the last of them after the final attempt.
      EXPECT_GE(lines[i]["durationMs"].get<double>(), 1200);  // three attempts, three pauses
    }
  }
  EXPECT_EQ(FilesUnder(f.dst()), std::vector<std::string>{"keep.txt"});
}

// Runs fn in a child process that has given up root's rights (permission
// bits do not stop root), after handing the folder to that user; returns
// the child's exit code (64 when it could not be set up).
int AsUnprivileged(const std::string& dir, const std::function<int()>& fn) {
  // Without root's rights the permission bits already work, so no child is needed.
  if (::geteuid() != 0) return fn();
  // The child must own the folder, or it could neither read the source nor write the copies and
  // logs.
  if (std::system(("chown -R 65534:65534 '" + dir + "'").c_str()) != 0) return 64;
  pid_t pid = ::fork();
  if (pid < 0) return 64;
  if (pid == 0) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. The child leaves through _exit, so it runs no destructors and does not remove the
    // fixture's folder under the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(64);
    ::_exit(fn());
  }
  int status = 0;
  // A child ended by a signal has no exit code and is reported as a failed set-up.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 64;
  return WEXITSTATUS(status);
}

// Every source path that cannot be read gets a failed "skip" line, and the
// run ends "partial" (even when nothing else had to be done) with the
// earlier copies kept.
TEST(EngineRun, UnreadableSourcePathsFailThePathAndKeepTheirCopies) {
  RunFixture f;
  WriteFile(f.src("ok.txt"), "ok", kOld);
  WriteFile(f.src("locked/secret.txt"), "secret", kOld);
  WriteFile(f.src("nostat/c.txt"), "c", kOld);
  WriteFile(f.dst("locked/secret.txt"), "earlier secret", kOld);
  WriteFile(f.dst("nostat/c.txt"), "earlier c", kOld);
  ::chmod(f.src("locked").c_str(), 0);     // contents cannot be listed
  ::chmod(f.src("nostat").c_str(), 0444);  // names readable, entries cannot be looked at
  // A failed expectation in the child would not be seen by the parent's test, so the findings are
  // returned as bits in the exit code and checked after the child has ended.
  int code = AsUnprivileged(f.Tmp.path(), [&]() -> int {
    int bits = 0;
    for (int round = 0; round < 2; ++round) {  // the second run has nothing else to do
      // An engine made within the child, for each round; the logs folder is the fixture's.
      auto engine = NewEngine([&]() -> qs::Result<std::string> { return f.Logs; });
      RunOptions opts;
      opts.Branch = f.branch();
      opts.RunID = "run-" + std::to_string(round);
      opts.Dest = NewLocalDest(f.dst(), filter::Matcher());
      RunResult r = engine->Run(Context::Background(), std::move(opts));
      // The first round copies ok.txt. The second finds it unchanged and copies nothing, yet the
      // two unreadable paths still make it "partial".
      if (r.Status != "partial" || r.FilesSkipped != 2 || r.FilesCopied != (round == 0 ? 1 : 0)) bits |= 1;
      std::map<std::string, Json> skips;
      for (const Json& l : LogLines(r.LogPath)) {
        if (l.value("event", "") == "skip") skips[l.value("path", "")] = l;
      }
      // A folder that cannot be listed is reported under its own name, since its contents are
      // unknown. In the other folder the names can be read, so the file itself is reported.
      if (skips.size() != 2 || skips.count("locked") == 0 || skips.count("nostat/c.txt") == 0) {
        bits |= 2;
      } else {
        for (const auto& [path, l] : skips) {
          if (l.value("status", "") != "failed" || l.value("reason", "") != "unreadable" ||
              l.value("error", "").find("permission denied") == std::string::npos) {
            bits |= 4;
          }
        }
      }
    }
    return bits;
  });
  ::chmod(f.src("locked").c_str(), 0755);
  ::chmod(f.src("nostat").c_str(), 0755);
  // Read back after the folders were opened up again, so that the clean-up can remove them too.
  EXPECT_EQ(code, 0) << "1: status or counts, 2: skip lines, 4: their fields, 64: set-up";
  // (The backup's "nostat" folder now has the source's bits, which keep
  // everyone but root out of it.)
  EXPECT_EQ(ReadFile(f.dst("locked/secret.txt")), "earlier secret");
  EXPECT_EQ(ReadFile(f.dst("nostat/c.txt")), "earlier c");
  EXPECT_EQ(ReadFile(f.dst("ok.txt")), "ok");
}

// A source that holds no file while its backup does (a drive that is not
// mounted, an emptied mount point) is refused before anything is changed,
// whatever the destination.
TEST(EngineRun, EmptySourceWithAFullBackupIsRefused) {
  struct Case {
    const char* Name;
    std::vector<std::string> SrcFolders;  // the source holds only these (empty) folders
    std::vector<std::string> DstFiles;
    bool Refused;
  };
  // The refusal needs a source without files, where empty folders do not count, and a backup with
  // at least one file. A left-over temporary file does not count as a backup, so the last case
  // runs and simply removes it.
  const std::vector<Case> cases = {
      {"empty source", {}, {"a.txt", "d/b.txt"}, true},
      {"only empty folders", {"d", "e/f"}, {"d/b.txt"}, true},
      {"empty backup too", {}, {}, false},
      {"only a left-over temporary file", {}, {"x.txt.baktmp"}, false},
  };
  for (const auto& c : cases) {
    for (bool local : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (local ? ", LocalDest" : ", stream chain"));
      RunFixture f;
      for (const auto& d : c.SrcFolders) MakeDirs(f.src(d));
      // The content names the path, so a swapped file would be noticed as well as a changed one.
      for (const auto& p : c.DstFiles) WriteFile(f.dst(p), "kept " + p, kOld);
      DestinationPtr dest;
      if (local) {
        dest = NewLocalDest(f.dst(), filter::Matcher());
      } else {
        dest = f.faulty();
      }
      RunResult r = f.run(f.branch(), std::move(dest));
      if (c.Refused) {
        EXPECT_EQ(r.Status, "failed");
        EXPECT_EQ(r.Error, kSourceEmptyError);
        EXPECT_TRUE(r.Plan.Items.empty());
        EXPECT_EQ(FilesUnder(f.dst()), c.DstFiles);
        for (const auto& p : c.DstFiles) EXPECT_EQ(ReadFile(f.dst(p)), "kept " + p);
        // The wrapper saw neither a write nor a removal; the comparison of the files above covers
        // the local destination, which does not use the probe.
        EXPECT_TRUE(f.Probe->Calls.empty());
      } else {
        EXPECT_EQ(r.Status, "success") << r.Error;
        EXPECT_TRUE(FilesUnder(f.dst()).empty());
      }
    }
  }
}

// Writes never leave the destination through a symbolic link in it: a link
// on the way is replaced by a real folder and a link under the temporary
// name is never written through; both roads (the local copy and WriteFile).
TEST(EngineRun, WritesNeverFollowLinksInTheDestination) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    WriteFile(f.src("sub/f.txt"), "new f", kOld);
    WriteFile(f.src("g.txt"), "new g", kOld);
    WriteFile(f.Tmp.path("outside/target"), "precious", kOld);
    // The destination's "sub" leads outside. Followed, it would put f.txt beside "target".
    ASSERT_EQ(::symlink(f.Tmp.path("outside").c_str(), f.dst("sub").c_str()), 0);
    // The link sits under the temporary name of g.txt and points to an existing file. Opening that
    // name for writing without care for links would overwrite "precious".
    ASSERT_EQ(::symlink(f.Tmp.path("outside/target").c_str(), f.dst("g.txt.baktmp").c_str()), 0);
    DestinationPtr dest;
    if (local) {
      dest = NewLocalDest(f.dst(), filter::Matcher());
    } else {
      dest = f.faulty();
    }
    RunResult r = f.run(f.branch(), std::move(dest));
    EXPECT_EQ(r.Status, "success") << r.Error;
    // Nothing was added outside; the next line shows that the target was not changed either.
    EXPECT_EQ(FilesUnder(f.Tmp.path("outside")), std::vector<std::string>{"target"});
    EXPECT_EQ(ReadFile(f.Tmp.path("outside/target")), "precious");
    // Links are not listed as files, so sub/f.txt appears here only because "sub" is now a real
    // folder.
    EXPECT_EQ(FilesUnder(f.dst()), (std::vector<std::string>{"g.txt", "sub/f.txt"}));
    EXPECT_EQ(ReadFile(f.dst("sub/f.txt")), "new f");
    EXPECT_EQ(ReadFile(f.dst("g.txt")), "new g");
    EXPECT_FALSE(Exists(f.dst("g.txt.baktmp")));
  }
}

mode_t ModeOf(const std::string& path) {
  // Looks at the entry itself, not at a link's target, and gives 0 when it does not exist.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Files and folders are stored with their source's permission bits, and a
// change of the bits alone reaches the backup without a copy.
TEST(EngineRun, FilesAndFoldersKeepTheirSourceBits) {
  RunFixture f;
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"private.txt", 0600}, {"tool.sh", 0755},      {"group.txt", 0640},         {"ro.txt", 0444},
      {"wide.txt", 0666},    {"secret/a.txt", 0600}, {"shared/deep/b.txt", 0664},
  };
  for (const auto& [p, m] : files) {
    // The mode a new file gets depends on the process's umask, so the wanted bits are set
    // explicitly afterwards. The folders follow once their files are in place.
    WriteFile(f.src(p), p, kOld);
    ::chmod(f.src(p).c_str(), m);
  }
  ::chmod(f.src("secret").c_str(), 0700);
  ::chmod(f.src("shared").c_str(), 0775);
  ::chmod(f.src("shared/deep").c_str(), 0750);
  RunResult r = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  ASSERT_EQ(r.Status, "success") << r.Error;
  for (const auto& [p, m] : files) EXPECT_EQ(ModeOf(f.dst(p)), m) << p;
  EXPECT_EQ(ModeOf(f.dst("secret")), 0700u);
  EXPECT_EQ(ModeOf(f.dst("shared")), 0775u);
  EXPECT_EQ(ModeOf(f.dst("shared/deep")), 0750u);

  // Only the bits change: no copy, no extra log line, the bits follow.
  ::chmod(f.src("group.txt").c_str(), 0600);
  ::chmod(f.src("secret").c_str(), 0750);
  // Size and time are unchanged, so the plan has nothing to copy, and the new bits must arrive by
  // another way than a copy.
  RunResult again = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(again.Status, "success") << again.Error;
  EXPECT_EQ(again.Plan.CopyCount, 0);
  EXPECT_EQ(EventsOf(LogLines(again.LogPath)), (std::vector<std::string>{"plan", "finish"}));
  EXPECT_EQ(ModeOf(f.dst("group.txt")), 0600u);
  EXPECT_EQ(ModeOf(f.dst("secret")), 0750u);
}

// A file that becomes a folder at the source, or the reverse, replaces the
// old entry; the run and every later one succeed.
TEST(EngineRun, AKindChangeReplacesTheOldEntry) {
  struct Case {
    const char* Name;
    std::vector<std::string> Before;  // source files of the first run
    std::vector<std::string> After;   // source files after the change
  };
  // The same two trees in both directions; y.txt stays a file throughout.
  const std::vector<Case> cases = {
      {"file becomes a folder", {"x", "y.txt"}, {"x/inner.txt", "x/deep/z.txt", "y.txt"}},
      {"folder becomes a file", {"x/inner.txt", "x/deep/z.txt", "y.txt"}, {"x", "y.txt"}},
  };
  for (const auto& c : cases) {
    for (bool local : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (local ? ", LocalDest" : ", stream chain"));
      RunFixture f;
      // A function and not a single object, because each run takes its destination over and
      // destroys it.
      auto dest = [&]() -> DestinationPtr {
        if (local) return NewLocalDest(f.dst(), filter::Matcher());
        return f.faulty();
      };
      for (const auto& p : c.Before) WriteFile(f.src(p), "before " + p, kOld);
      ASSERT_EQ(f.run(f.branch(), dest()).Status, "success");
      // Rebuilt from nothing, as writing x/inner.txt would fail while "x" is still a file.
      RemoveAll(f.src());
      MakeDirs(f.src());
      // The later time and the other content make y.txt a changed file, so the run has ordinary
      // work beside the change of kind.
      for (const auto& p : c.After) WriteFile(f.src(p), "after " + p, kOld + 10);
      RunResult r = f.run(f.branch(), dest());
      EXPECT_EQ(r.Status, "success") << r.Error;
      EXPECT_EQ(FilesUnder(f.dst()), FilesUnder(f.src()));
      for (const auto& p : c.After) EXPECT_EQ(ReadFile(f.dst(p)), "after " + p);
      // Nothing is left to do, so the replacement was complete and did not leave an entry that
      // each later run would try again.
      RunResult later = f.run(f.branch(), dest());
      EXPECT_EQ(later.Status, "success") << later.Error;
      EXPECT_TRUE(later.Plan.Items.empty());
    }
  }
}

// A source file replaced by a pipe after the listing fails that file at
// once (opening it would wait for a writer for ever); the rest is copied.
TEST(EngineRun, APipeSwappedInAfterTheListingFailsThatFile) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    WriteFile(f.src("a.txt"), "a", kOld);
    WriteFile(f.src("b.txt"), "b", kOld);
    const std::string pipe = f.src("b.txt");
    // The "plan" event comes after the listing and before the first copy, which is exactly the gap
    // the test needs.
    f.OnEvent = [&](const ProgressEvent& ev) {
      if (ev.Phase != "plan") return;
      ::unlink(pipe.c_str());
      ::mkfifo(pipe.c_str(), 0644);
    };
    DestinationPtr dest;
    if (local) {
      dest = NewLocalDest(f.dst(), filter::Matcher());
    } else {
      dest = f.faulty();
    }
    // A watchdog opens the pipe for writing should the run hang on it.
    std::atomic<bool> finished{false}, hung{false};
    std::thread watchdog([&] {
      // Polls for up to 200 * 50 ms = 10 s and stops early once the run has returned.
      for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(50ms);
      if (finished) return;
      hung = true;
      // Opening the writing end releases a reader stuck in its open. With O_NONBLOCK the call
      // fails at once when there is no reader, so the watchdog cannot hang itself.
      int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    RunResult r = f.run(f.branch(1), std::move(dest));
    finished = true;
    watchdog.join();
    EXPECT_FALSE(hung);
    EXPECT_EQ(r.Status, "partial");
    EXPECT_EQ(r.FilesCopied, 1);
    EXPECT_EQ(r.FilesSkipped, 1);
    for (const Json& l : LogLines(r.LogPath)) {
      if (l["event"] == "skip") {
        // The file is refused for its kind, with the path in the message, and not for a failed
        // read.
        EXPECT_EQ(l["error"], "open " + pipe + ": not a regular file");
      }
    }
    EXPECT_EQ(FilesUnder(f.dst()), std::vector<std::string>{"a.txt"});
  }
}

// Names of 249 to 255 bytes are backed up (their temporary name is
// shortened to fit), and a left-over temporary file of such a name is
// cleaned up by the next run.
TEST(EngineRun, LongNamesAreBackedUpAndTheirLeftOversCleanedUp) {
  RunFixture f;
  std::vector<std::string> names;
  // The suffix .baktmp has 7 bytes and a name may have 255 on common Linux file systems: 248 + 7
  // just fits, 249 + 7 = 256 does not. The lengths therefore lie on both sides of that limit.
  for (size_t len : {248u, 249u, 252u, 255u}) names.push_back("d/" + std::string(len, 'n') + std::to_string(len % 10));
  for (auto& n : names) n.pop_back();  // exactly len bytes: the digit only made them differ
  // Overwriting the last byte with a, b, c or d keeps the length and gives each file its own
  // content, which is that last letter.
  for (size_t i = 0; i < names.size(); ++i) names[i].back() = static_cast<char>('a' + i);
  for (const auto& n : names) WriteFile(f.src(n), n.substr(n.size() - 1), kOld);
  // Placed under the shortened temporary name of the 255-byte file. It is there for the first
  // round only, since the destination is emptied after it.
  WriteFile(f.dst(TempPathFor(names.back())), "left over", kOld);
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    DestinationPtr dest;
    if (local) {
      dest = NewLocalDest(f.dst(), filter::Matcher());
    } else {
      dest = f.faulty();
    }
    RunResult r = f.run(f.branch(), std::move(dest));
    EXPECT_EQ(r.Status, "success") << r.Error;
    std::vector<std::string> want = names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(FilesUnder(f.dst()), want);
    for (const auto& n : names) EXPECT_EQ(ReadFile(f.dst(n)), n.substr(n.size() - 1));
    // The second road starts with an empty destination, so it has to copy all the files again.
    RemoveAll(f.dst());
    MakeDirs(f.dst());
  }
}

TEST(EngineRun, ChecksumMismatchIsLoggedAfterThreeAttempts) {
  RunFixture f;
  WriteFile(f.src("a.bin"), "payload", kOld);
  auto d = f.faulty();
  // The written file is correct, but the verification reads something else each time.
  d->CorruptReads = true;
  store::Branch b = f.branch();
  b.VerifyChecksum = true;
  RunResult r = f.run(b, std::move(d));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "all operations failed");
  std::vector<Json> lines = LogLines(r.LogPath);
  ASSERT_EQ(EventsOf(lines), (std::vector<std::string>{"plan", "skip", "finish"}));
  // The reason in the log names the failure and replaces the one from the plan, which would be
  // "missing" for a new file.
  EXPECT_EQ(lines[1]["reason"], "checksum_mismatch");
  EXPECT_EQ(lines[1]["error"], "checksum_mismatch");
  EXPECT_EQ(std::count(f.Probe->Calls.begin(), f.Probe->Calls.end(), "write a.bin"), 3);
  // A copy that failed its check is removed after the last attempt too.
  EXPECT_FALSE(Exists(f.dst("a.bin")));
}

// A destination that fills up: a 1 MiB tmpfs. Files that do not fit fail
// with the system's error, every earlier version stays whole and no
// temporary file is left behind.
TEST(EngineRun, FullDestinationFailsFilesAndKeepsEarlierVersions) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    // Mounting needs rights that a test run may not have; the test is then skipped, not failed.
    // The mount covers the empty destination folder, so the earlier versions are written after it.
    if (::mount("tmpfs", f.dst().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    const int n = 6;
    for (int i = 0; i < n; ++i) {
      // Six files of 300 KiB are 1800 KiB for a file system of 1024 KiB, so at most three new
      // versions can fit. A letter for each file makes mixed content visible.
      WriteFile(f.src("d/f" + std::to_string(i)), std::string(300 << 10, static_cast<char>('A' + i)), kOld);
      WriteFile(f.dst("d/f" + std::to_string(i)), "earlier " + std::to_string(i), kOld - 10);
    }
    DestinationPtr dest;
    if (local) {
      // Both destinations claim ample free space, or the run would be refused before the first
      // write and would not reach the full disk.
      dest = std::make_unique<RoomyLocalDest>(f.dst(), filter::Matcher());
    } else {
      auto d = f.faulty();
      d->OnFreeBytes = []() -> qs::Result<uint64_t> { return uint64_t{1} << 40; };
      dest = std::move(d);
    }
    RunResult r = f.run(f.branch(5), std::move(dest));
    EXPECT_EQ(r.Status, "partial");
    EXPECT_GT(r.FilesCopied, 0);
    EXPECT_GT(r.FilesSkipped, 0);
    EXPECT_EQ(r.FilesCopied + r.FilesSkipped, n);
    std::vector<std::string> want;
    for (int i = 0; i < n; ++i) {
      const std::string name = "d/f" + std::to_string(i);
      want.push_back(name);
      const std::string got = ReadFile(f.dst(name));
      // Either the old content or the new one in full; a truncated or mixed file matches neither.
      EXPECT_TRUE(got == "earlier " + std::to_string(i) || got == std::string(300 << 10, static_cast<char>('A' + i)))
          << name << " holds " << got.size() << " bytes";
    }
    // The names are the same as before: no file is lost, and no temporary file takes up the little
    // space there is.
    EXPECT_EQ(FilesUnder(f.dst()), want);
    for (const Json& l : LogLines(r.LogPath)) {
      if (l["event"] == "skip") {
        EXPECT_NE(l["error"].get<std::string>().find("no space left on device"), std::string::npos) << l["error"];
      }
    }
    ::umount2(f.dst().c_str(), MNT_DETACH);
  }
}

// A read-only destination folder (a tmpfs remounted read-only, which stops
// root as well): every copy and deletion fails with the system's error and
// the files already there stay as they were.
TEST(EngineRun, ReadOnlyDestinationFailsEveryOperationAndKeepsFiles) {
  RunFixture f;
  if (::mount("tmpfs", f.dst().c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // The files are written after the mount, which hides whatever lay in the folder before.
  WriteFile(f.src("a.txt"), "new a", kOld);
  WriteFile(f.src("sub/b.txt"), "new b", kOld);
  WriteFile(f.dst("a.txt"), "old a", kOld - 10);
  WriteFile(f.dst("stale.txt"), "stale", kOld);
  // Made read-only once the old files are in place. From here on the destination refuses changes
  // even to root.
  ASSERT_EQ(::mount("tmpfs", f.dst().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  RunResult r = f.run(f.branch(), std::make_unique<RoomyLocalDest>(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "all operations failed");
  // Two copies and one deletion fail, so the log has five lines with "plan" and "finish".
  EXPECT_EQ(r.FilesSkipped, 3);
  std::vector<Json> lines = LogLines(r.LogPath);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_NE(lines[i]["error"].get<std::string>().find("read-only file system"), std::string::npos)
        << lines[i]["error"];
  }
  // The deletion comes after both copies, so its line is the last before "finish".
  EXPECT_EQ(lines[3]["event"], "skip_delete");
  EXPECT_EQ(ReadFile(f.dst("a.txt")), "old a");
  EXPECT_EQ(FilesUnder(f.dst()), (std::vector<std::string>{"a.txt", "stale.txt"}));
  ::umount2(f.dst().c_str(), MNT_DETACH);
}

TEST(EngineRun, ThrottleWaitEndsAtCancellation) {
  RunFixture f;
  WriteFile(f.src("big"), std::string(1 << 20, 'b'), kOld);
  store::Branch b = f.branch();
  b.ThrottleBytesPerSec = 1000;  // the file would take 17 minutes
  f.OnEvent = [&](const ProgressEvent& ev) {
    // The first event of the copy triggers the cancellation, and further events repeat it without
    // effect. The throttled copy must then give up at once and leave nothing behind, not even a
    // temporary file.
    if (ev.Phase == "exec" && ev.Action == "copy") f.RunEngine->Cancel("branch-1");
  };
  RunResult r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_TRUE(FilesUnder(f.dst()).empty());
}

// What `rsync -a --dry-run --itemize-changes src/ dst/` would still change:
// "" when the backup holds the source as rsync -a leaves it (the same
// files, links with the same target text, folders with the same times and
// bits, the root's included).
std::string RsyncChanges(const std::string& src, const std::string& dst) {
  const std::string cmd = "rsync -a --dry-run --itemize-changes '" + src + "/' '" + dst + "/' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

void SetTimes(const std::string& path, int64_t sec, long nsec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(no link)" : std::string(buf, static_cast<size_t>(n));
}

// Links (relative, absolute, dangling, to a folder), empty folders, odd
// folder times and bits: after each run the backup equals the source as
// rsync -a leaves it, also after a link's target changed and links became
// files and back. Pipes and temporary-file names are said, not failures.
TEST(EngineRun, BackupEqualsTheSourceAsRsyncLeavesIt) {
  RunFixture f;
  struct Round {
    std::string Name;
    std::function<void()> Change;
    std::map<std::string, std::string> Reasons;  // link and file copies of the plan, by path
  };
  const std::vector<Round> rounds = {
      {"first copy",
       [&] {
         WriteFile(f.src("f.txt"), "f", kOld);
         WriteFile(f.src("f2.txt"), "f2", kOld);
         WriteFile(f.src("a/in.txt"), "in", kOld);
         WriteFile(f.src("odd/deeper/g.txt"), "g", kOld);
         ASSERT_EQ(::symlink("../f.txt", f.src("a/rel").c_str()), 0);
         ASSERT_EQ(::symlink(f.src("f.txt").c_str(), f.src("abs").c_str()), 0);
         ASSERT_EQ(::symlink("nowhere/at/all", f.src("dangling").c_str()), 0);
         ASSERT_EQ(::symlink("a", f.src("to-folder").c_str()), 0);
         SetTimes(f.src("a/rel"), kOld - 5, 0);
         MakeDirs(f.src("empty/nested-empty"));
         ASSERT_EQ(::mkfifo(f.src("a/pipe").c_str(), 0644), 0);
         WriteFile(f.src("mine.baktmp"), "a user's own file", kOld);
         ::chmod(f.src("odd").c_str(), 0751);
         ::chmod(f.src("empty/nested-empty").c_str(), 0700);
         SetTimes(f.src("odd/deeper"), 1234567890, 500000000);
         SetTimes(f.src("odd"), 1000000000, 0);
         SetTimes(f.src("empty/nested-empty"), 1111111111, 0);
         SetTimes(f.src("empty"), 1222222222, 0);
         SetTimes(f.src("a"), 1333333333, 0);
         SetTimes(f.src(), 1444444444, 0);
       },
       {{"a/in.txt", "missing"},
        {"a/rel", "missing"},
        {"abs", "missing"},
        {"dangling", "missing"},
        {"f.txt", "missing"},
        {"f2.txt", "missing"},
        {"odd/deeper/g.txt", "missing"},
        {"to-folder", "missing"}}},
      {"a target changed, a link became a file and a file a link",
       [&] {
         ::unlink(f.src("a/rel").c_str());
         ASSERT_EQ(::symlink("../f2.txt", f.src("a/rel").c_str()), 0);
         ::unlink(f.src("abs").c_str());
         WriteFile(f.src("abs"), "now a file", kOld);
         ::unlink(f.src("f2.txt").c_str());
         ASSERT_EQ(::symlink("f.txt", f.src("f2.txt").c_str()), 0);
         MakeDirs(f.src("empty/later"));
         SetTimes(f.src("empty"), 1222222222, 0);
         SetTimes(f.src("a"), 1333333334, 0);
         SetTimes(f.src(), 1444444445, 0);
       },
       {{"a/rel", "target_changed"}, {"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"and back",
       [&] {
         ::unlink(f.src("abs").c_str());
         ASSERT_EQ(::symlink(f.src("f.txt").c_str(), f.src("abs").c_str()), 0);
         ::unlink(f.src("f2.txt").c_str());
         WriteFile(f.src("f2.txt"), "f2 again", kOld);
         SetTimes(f.src(), 1444444446, 0);
       },
       {{"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"nothing changed", [] {}, {}},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.Name);
    round.Change();
    RunResult r = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
    EXPECT_EQ(r.Status, "success") << r.Error;
    std::map<std::string, std::string> reasons;
    for (const PlanItem& item : r.Plan.Items) {
      if (item.Action == kActionCopy) reasons[item.RelPath] = item.Reason;
      EXPECT_EQ(item.Action, kActionCopy) << item.RelPath;
    }
    EXPECT_EQ(reasons, round.Reasons);
    // rsync -a would copy the pipe and the user's ".baktmp" file; nothing
    // else differs.
    std::string changes = RsyncChanges(f.src(), f.dst());
    std::set<std::string> lines;
    for (size_t at = 0, nl; (nl = changes.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.insert(changes.substr(at, nl - at));
    }
    EXPECT_EQ(lines, (std::set<std::string>{">f+++++++++ mine.baktmp", "cS+++++++++ a/pipe"})) << changes;
    // Those two: a line each, counted.
    EXPECT_EQ(r.FilesSkipped, 2);
    std::set<std::string> said;
    for (const Json& l : LogLines(r.LogPath)) {
      if (l["event"] == "skip") said.insert(l["path"].get<std::string>() + ": " + l["reason"].get<std::string>());
    }
    EXPECT_EQ(said, (std::set<std::string>{"a/pipe: special file", "mine.baktmp: temporary-file name"}));
  }
  // Links were never followed: what they point to is as the source has it,
  // and the links hold their text as it was.
  EXPECT_EQ(LinkTarget(f.dst("a/rel")), "../f2.txt");
  EXPECT_EQ(LinkTarget(f.dst("abs")), f.src("f.txt"));
  EXPECT_EQ(LinkTarget(f.dst("dangling")), "nowhere/at/all");
  EXPECT_EQ(LinkTarget(f.dst("to-folder")), "a");
  EXPECT_EQ(ReadFile(f.src("f.txt")), "f");
  EXPECT_FALSE(Exists(f.dst("a/pipe")));
  EXPECT_FALSE(Exists(f.dst("mine.baktmp")));
}

// A job that leaves links out backs up none and removes those a backup
// holds from before, never what they point to.
TEST(EngineRun, LeavingLinksOutStoresNone) {
  RunFixture f;
  WriteFile(f.src("f.txt"), "f", kOld);
  ASSERT_EQ(::symlink("f.txt", f.src("l").c_str()), 0);
  ASSERT_EQ(::symlink(f.src("f.txt").c_str(), f.dst("old-link").c_str()), 0);
  store::Branch b = f.branch();
  b.KeepLinks = false;
  RunResult r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.FilesCopied, 1);
  EXPECT_EQ(r.FilesDeleted, 1);
  EXPECT_EQ(r.FilesSkipped, 0);
  EXPECT_FALSE(Exists(f.dst("l")));
  EXPECT_FALSE(Exists(f.dst("old-link")));
  EXPECT_EQ(ReadFile(f.src("f.txt")), "f");
}

// ---------------------------------------------------------------- manifest

TEST(Manifest, TextRoundTripsOddNamesAndRefusesBrokenLines) {
  Manifest m;
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 7);
  for (const char* name :
       {"plain.txt", "a/b c/\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "back\\slash", "line\nfeed", " lead"}) {
    m[name] = d;
    d[0]++;
  }
  const std::string text = FormatManifest(m);
  EXPECT_NE(text.find("\\" + DigestHex(m["back\\slash"]) + "  back\\\\slash\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\\" + DigestHex(m["line\nfeed"]) + "  line\\nfeed\n"), std::string::npos) << text;
  auto back = ParseManifest(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  // The binary form of a line is read too.
  auto binary = ParseManifest(DigestHex(d) + " *x\n");
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->at("x"), d);
  struct Bad {
    std::string Text;
    std::string Error;
  };
  for (const Bad& b : std::vector<Bad>{{"abc  x\n", "manifest line 1: too short"},
                                       {"\n" + std::string(64, 'g') + "  x\n", "manifest line 2: not a sha-256 digest"},
                                       {DigestHex(d) + "\tname\n", "manifest line 1: no separator after the digest"},
                                       {"\\" + DigestHex(d) + "  x\\q\n", "manifest line 1: an unknown escape"}}) {
    auto r = ParseManifest(b.Text);
    ASSERT_FALSE(r.ok()) << b.Text;
    EXPECT_EQ(r.error().message(), b.Error);
  }
}

// The exit status and output of `sha256sum -c` of dir's manifest, run in
// dir, as a user checks a backup without this program.
std::pair<int, std::string> Sha256sumCheck(const std::string& dir) {
  const std::string cmd = "cd '" + dir + "' && sha256sum -c --quiet '" + dir + ".sha256' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The paths a manifest file names.
std::vector<std::string> ManifestPaths(const std::string& dir) {
  auto m = ParseManifest(ReadFile(dir + ".sha256"));
  std::vector<std::string> out;
  if (!m.ok()) return {"(unreadable: " + m.error().message() + ")"};
  for (const auto& [path, digest] : *m) out.push_back(path);
  return out;
}

// Every file a run stores is in the manifest beside the backup, which
// `sha256sum -c` accepts; a flipped byte in the backup fails it; the
// manifest follows changes and deletions, is filled in for a backup made
// without one, and is the same with verification on (digests taken on
// the way, small files, a large one copied by the kernel, odd names).
TEST(EngineRun, ManifestBesideTheBackupPassesSha256sumAndCatchesAFlippedByte) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified copies" : "unverified copies");
    RunFixture f;
    WriteFile(f.src("a.txt"), "alpha", kOld);
    WriteFile(f.src("empty"), "", kOld);
    WriteFile(f.src("deep/er/b.txt"), "beta", kOld);
    WriteFile(f.src("back\\slash"), "odd name", kOld);
    WriteFile(f.src("line\nfeed"), "odder name", kOld);
    std::string big(12 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
    WriteFile(f.src("big.bin"), big, kOld);
    ASSERT_EQ(::symlink("a.txt", f.src("link").c_str()), 0);
    store::Branch b = f.branch();
    b.VerifyChecksum = verify;

    RunResult r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
    ASSERT_EQ(r.Status, "success") << r.Error;
    EXPECT_FALSE(Exists(f.dst("a.txt.sha256")));  // never inside the mirrored tree
    const std::vector<std::string> want = {"a.txt", "back\\slash", "big.bin", "deep/er/b.txt", "empty", "line\nfeed"};
    EXPECT_EQ(ManifestPaths(f.dst()), want);
    auto [ok, out] = Sha256sumCheck(f.dst());
    EXPECT_EQ(ok, 0) << out;

    // A flipped byte in the backup, its time kept: sha256sum names it.
    {
      struct timespec m = MtimeOf(f.dst("deep/er/b.txt"));
      WriteFile(f.dst("deep/er/b.txt"), "bEta", m.tv_sec, m.tv_nsec);
      auto [bad, said] = Sha256sumCheck(f.dst());
      EXPECT_NE(bad, 0);
      EXPECT_NE(said.find("deep/er/b.txt: FAILED"), std::string::npos) << said;
      WriteFile(f.dst("deep/er/b.txt"), "beta", m.tv_sec, m.tv_nsec);
    }

    // A change, a deletion and a new file: the manifest follows.
    WriteFile(f.src("a.txt"), "alpha, longer", kOld + 10);
    ::unlink(f.src("empty").c_str());
    WriteFile(f.src("new.txt"), "new", kOld);
    r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
    ASSERT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(ManifestPaths(f.dst()),
              (std::vector<std::string>{"a.txt", "back\\slash", "big.bin", "deep/er/b.txt", "line\nfeed", "new.txt"}));
    std::tie(ok, out) = Sha256sumCheck(f.dst());
    EXPECT_EQ(ok, 0) << out;

    // A backup without a manifest (made before they were kept) gets one,
    // read back from the stored files, by a run that copies nothing.
    ASSERT_EQ(::unlink((f.dst() + ".sha256").c_str()), 0);
    r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
    ASSERT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(r.FilesCopied, 0);
    EXPECT_EQ(ManifestPaths(f.dst()).size(), 6u);
    std::tie(ok, out) = Sha256sumCheck(f.dst());
    EXPECT_EQ(ok, 0) << out;

    // A run that changes nothing leaves the manifest as it is, unread: a
    // text it could not parse stays, and the log says nothing of it.
    const std::string manifest = f.dst() + ".sha256";
    const std::string kept = ReadFile(manifest);
    WriteFile(manifest, "not a manifest line\n", kOld);
    r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
    ASSERT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(r.FilesCopied, 0);
    EXPECT_EQ(ReadFile(manifest), "not a manifest line\n");
    EXPECT_EQ(ReadFile(r.LogPath).find("manifest could not be read"), std::string::npos);
    WriteFile(manifest, kept, kOld);
  }
}

// A local destination whose stored file at one path reads back with an
// I/O error halfway (as a failing disk does; a test run as root cannot
// make a file unreadable with its bits).
class FailingReadDest : public LocalDest {
 public:
  FailingReadDest(std::string root, std::string bad) : LocalDest(std::move(root), filter::Matcher()), bad_(bad) {}
  qs::Result<ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel) override {
    if (rel != bad_) return LocalDest::OpenRead(ctx, rel);
    class Broken : public ReadStream {
     public:
      qs::Result<size_t> Read(char* buf, size_t n) override {
        if (given_) return Error::Sys("read", "broken", EIO);
        given_ = true;
        buf[0] = 'x';
        return std::min<size_t>(n, 1);
      }
      Error Close() override { return Error(); }

     private:
      bool given_ = false;
    };
    return ReadStreamPtr(std::make_unique<Broken>());
  }

 private:
  std::string bad_;
};

// The check of a version finds each kind of finding, says each file in
// its log, reports progress in files and bytes, and can check a slice.
TEST(CheckRun, FindsEachKindOfFindingAndChecksSlices) {
  RunFixture f;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "sub/e.txt"}) WriteFile(f.src(name), name, kOld);
  ASSERT_EQ(::symlink("a.txt", f.src("link").c_str()), 0);
  MakeDirs(f.src("empty"));
  ASSERT_EQ(f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher())).Status, "success");

  // Untouched, the version checks out.
  {
    LocalDest dst(f.dst(), filter::Matcher());
    CheckResult r = CheckVersion(Context::Background(), dst, CheckOptions{});
    EXPECT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(r.FilesChecked, 5);
    EXPECT_TRUE(r.Findings.empty());
    EXPECT_TRUE(r.ReachedEnd);
  }

  const struct timespec m = MtimeOf(f.dst("b.txt"));
  WriteFile(f.dst("b.txt"), "B.txt", m.tv_sec, m.tv_nsec);  // same size and time, one byte differs
  ASSERT_EQ(::unlink(f.dst("c.txt").c_str()), 0);
  WriteFile(f.dst("stray.txt"), "not recorded");
  WriteFile(f.dst("left.baktmp"), "a left-over temporary file is no finding");

  FailingReadDest dst(f.dst(), "d.txt");
  std::vector<ProgressEvent> events;
  std::mutex mu;
  CheckOptions opts;
  opts.BranchID = "branch-1";
  opts.RunID = "check-1";
  opts.Workers = 3;
  opts.OnProgress = [&](const ProgressEvent& ev) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(ev);
  };
  auto log = OpenRunLog(f.Logs, "check-1");
  ASSERT_TRUE(log.ok());
  opts.Log = log->get();
  CheckResult r = CheckVersion(Context::Background(), dst, opts);
  ASSERT_TRUE((*log)->Close().ok());
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.Error, "1 changed, 1 missing, 1 unreadable, 1 not in manifest");
  std::vector<std::string> found;
  for (const CheckFinding& x : r.Findings) found.push_back(x.RelPath + ": " + x.Kind);
  EXPECT_EQ(found, (std::vector<std::string>{"b.txt: changed", "c.txt: missing", "d.txt: unreadable",
                                             "stray.txt: not in manifest"}));
  EXPECT_NE(r.Findings[2].Error.find("input/output error"), std::string::npos) << r.Findings[2].Error;
  EXPECT_EQ(r.FilesChecked, 4);  // a, b, d and sub/e were read
  EXPECT_EQ(r.Changed + r.Missing + r.Unreadable + r.NotInManifest, 4);

  // One line per file, with its finding or "ok".
  std::map<std::string, std::string> lines;
  std::ifstream in((*log)->path());
  for (std::string line; std::getline(in, line);) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    if (j->value("event", "") == "check") lines[j->value("path", "")] = j->value("status", "");
  }
  EXPECT_EQ(lines, (std::map<std::string, std::string>{{"a.txt", "ok"},
                                                       {"b.txt", "changed"},
                                                       {"c.txt", "missing"},
                                                       {"d.txt", "unreadable"},
                                                       {"stray.txt", "not in manifest"},
                                                       {"sub/e.txt", "ok"}}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Phase, "scan");
  int64_t most = 0;
  for (const ProgressEvent& ev : events) {
    EXPECT_EQ(ev.RunID, "check-1");
    if (ev.Phase == "exec") {
      EXPECT_EQ(ev.Action, "check");
      EXPECT_EQ(ev.Total, 6);
      most = std::max(most, ev.Done);
    }
  }
  EXPECT_EQ(most, 6);

  // Slices: from after "a.txt" at most one byte reads one file; the next
  // slice goes on after it to the end.
  CheckOptions slice;
  slice.StartAfter = "a.txt";
  slice.MaxBytes = 1;
  r = CheckVersion(Context::Background(), dst, slice);
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.LastPath, "b.txt");
  EXPECT_FALSE(r.ReachedEnd);
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(r.Findings[0].Kind, "changed");
  slice.StartAfter = r.LastPath;
  slice.MaxBytes = 0;
  r = CheckVersion(Context::Background(), dst, slice);
  EXPECT_TRUE(r.ReachedEnd);
  EXPECT_EQ(r.LastPath, "sub/e.txt");
  EXPECT_EQ(r.Findings.size(), 3u);

  // Cancelled, and a version without a manifest.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(CheckVersion(ctx, dst, CheckOptions{}).Status, "cancelled");
  ASSERT_EQ(::unlink((f.dst() + ".sha256").c_str()), 0);
  r = CheckVersion(Context::Background(), dst, CheckOptions{});
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "this version has no manifest");
}

// A source file whose content changed while its size and time stayed (a
// flipped byte, its time put back) is caught by a run that compares
// content: the backed-up copy stays, the run says why and is partial. A
// run without comparing copies nothing; accepting the new content copies
// it and the manifest follows.
TEST(EngineRun, CorruptionGuardKeepsTheBackedUpCopy) {
  RunFixture f;
  WriteFile(f.src("good.txt"), "good", kOld);
  WriteFile(f.src("rotten.txt"), "precious data", kOld, 5);
  store::Branch b = f.branch();
  ASSERT_EQ(f.run(b, NewLocalDest(f.dst(), filter::Matcher())).Status, "success");
  const std::string manifest_before = ReadFile(f.dst() + ".sha256");

  WriteFile(f.src("rotten.txt"), "precious dbta", kOld, 5);  // one byte flipped, time reset
  WriteFile(f.src("new.txt"), "new", kOld);
  // Without comparing content the change cannot be seen.
  RunResult r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.FilesCopied, 1);  // new.txt
  EXPECT_TRUE(r.Suspects.empty());

  b.CompareContent = true;
  r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.Error, "the source changed without a new modification time (possible corruption)");
  EXPECT_EQ(r.Suspects, std::vector<std::string>{"rotten.txt"});
  EXPECT_EQ(r.FilesCopied, 0);
  EXPECT_EQ(ReadFile(f.dst("rotten.txt")), "precious data");
  int said = 0;
  std::ifstream log(r.LogPath);
  for (std::string line; std::getline(log, line);) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    if (j->value("reason", "") != "possible_corruption") continue;
    ++said;
    EXPECT_EQ(j->value("path", ""), "rotten.txt");
    EXPECT_EQ(j->value("error", ""), "the source changed without a new modification time (possible corruption)");
  }
  EXPECT_EQ(said, 1);
  auto [ok, out] = Sha256sumCheck(f.dst());
  EXPECT_EQ(ok, 0) << out;  // the manifest still describes the kept copy

  // The user accepts the new content: it is copied and recorded.
  RunOptions accept;
  b.CompareContent = true;
  accept.Branch = b;
  accept.RunID = "run-accept";
  accept.Dest = NewLocalDest(f.dst(), filter::Matcher());
  accept.AcceptContent = {"rotten.txt"};
  r = f.RunEngine->Run(Context::Background(), std::move(accept));
  EXPECT_EQ(r.Status, "success") << r.Error;
  EXPECT_EQ(r.FilesCopied, 1);
  EXPECT_EQ(ReadFile(f.dst("rotten.txt")), "precious dbta");
  EXPECT_NE(ReadFile(f.dst() + ".sha256"), manifest_before);
  std::tie(ok, out) = Sha256sumCheck(f.dst());
  EXPECT_EQ(ok, 0) << out;
  // And the next run comparing content finds nothing.
  EXPECT_EQ(f.run(b, NewLocalDest(f.dst(), filter::Matcher())).Status, "success");
}

}  // namespace
}  // namespace qs::backup
