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
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "backup/engine.h"
#include "backup/local.h"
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
  SteadyTime now = SteadyTime(std::chrono::seconds(1000));
  sharedThrottle::Clock fn() {
    return [this] { return now; };
  }
};

TEST(Throttle, ComputedWaits) {
  struct Step {
    std::chrono::nanoseconds advance;  // clock moves before the read
    int64_t bytes;
    std::chrono::nanoseconds want;
  };
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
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
    SCOPED_TRACE(c.name);
    FakeClock clock;
    sharedThrottle t(Context::Background(), c.rate, clock.fn());
    for (const auto& s : c.steps) {
      clock.now += s.advance;
      EXPECT_EQ(t.reserve(s.bytes).count(), s.want.count());
    }
  }
}

TEST(Throttle, ThreeReadersKeepTheAverageRate) {
  // 10,000,000 bytes read by three workers in 64 KiB chunks at 1,000,000 B/s.
  // Simulated concurrency: the worker whose own time is earliest reads next
  // (each read takes 1 ms), then sleeps for its wait.
  FakeClock clock;
  const SteadyTime start = clock.now;
  sharedThrottle t(Context::Background(), 1'000'000, clock.fn());
  std::vector<SteadyTime> when(3, start);
  int64_t left = 10'000'000;
  while (left > 0) {
    auto w = std::min_element(when.begin(), when.end());
    clock.now = *w + 1ms;
    int64_t n = std::min<int64_t>(left, 65536);
    left -= n;
    *w = clock.now + t.reserve(n);
  }
  double took = std::chrono::duration<double>(*std::max_element(when.begin(), when.end()) - start).count();
  EXPECT_GT(took, 9.9);
  EXPECT_LT(took, 10.1);
}

TEST(Throttle, CancellingEndsAWaitAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  sharedThrottle t(ctx, 1);  // one byte per second: 1 MB would wait 11 days
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  Error err = t.account(1'000'000);
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
}

// ---------------------------------------------------------------- retry

TEST(Retry, PausesAndAttempts) {
  struct Case {
    const char* name;
    int failures;  // attempts that fail before one succeeds
    int attempts_made;
    std::vector<int64_t> pauses_ms;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"first succeeds", 0, 1, {}, true},
      {"second succeeds", 1, 2, {200}, true},
      {"third succeeds", 2, 3, {200, 400}, true},
      {"all fail, last pause included", 3, 3, {200, 400, 600}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<int64_t> pauses;
    Error err = retry(
        Context::Background(), 3,
        [&]() -> Error {
          ++calls;
          if (calls <= c.failures) return Error::New("attempt " + std::to_string(calls));
          return Error();
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
    EXPECT_EQ(calls, c.attempts_made);
    EXPECT_EQ(pauses, c.pauses_ms);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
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
    if (!during_pause) cancel();
    int calls = 0;
    std::vector<int64_t> pauses;
    Error err = retry(
        ctx, 3, [&]() -> Error { return Error::New("attempt " + std::to_string(++calls)); },
        [&](std::chrono::milliseconds d) {
          pauses.push_back(d.count());
          cancel();
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pauses, during_pause ? std::vector<int64_t>{200} : std::vector<int64_t>{});
    EXPECT_EQ(err.message(), "attempt 1");
  }
  // The same with the real pause.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  Error err = retry(ctx, 3, [&]() -> Error {
    if (++calls == 1) cancel();
    return Error::New("failed");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.message(), "failed");
}

// ---------------------------------------------------------------- tracker

TEST(ActiveTracker, StartUpdateDoneSnapshot) {
  activeTracker t;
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
  struct Case {
    const char* name;
    std::string action;
    execCounters c;
    std::vector<ActiveFileProgress> active;
    double elapsed;
    int64_t total, toCopy;
    double speed, percent, eta, filePercent;
    int64_t done;
  };
  ActiveFileProgress f{"x/y", 30, 60, 50};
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
    SCOPED_TRACE(c.name);
    ProgressEvent ev = execProgress(c.action, c.c, c.active, c.elapsed, c.total, c.toCopy);
    EXPECT_EQ(ev.Phase, "exec");
    EXPECT_EQ(ev.Action, c.action);
    EXPECT_EQ(ev.Message, c.action);
    EXPECT_EQ(ev.Done, c.done);
    EXPECT_EQ(ev.Total, c.total);
    EXPECT_EQ(ev.BytesTotal, c.toCopy);
    EXPECT_EQ(ev.BytesCopied, c.c.bytes);
    EXPECT_DOUBLE_EQ(ev.BytesPerSec, c.speed);
    EXPECT_DOUBLE_EQ(ev.Percent, c.percent);
    EXPECT_DOUBLE_EQ(ev.ETASeconds, c.eta);
    EXPECT_DOUBLE_EQ(ev.FilePercent, c.filePercent);
    if (!c.active.empty()) {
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
  ProgressEvent ev;
  ev.BranchID = "b";
  ev.RunID = "r";
  ev.Phase = "scan";
  ev.Message = "Scanning";
  EXPECT_EQ(Marshal(ToJson(ev)), R"({"branchId":"b","runId":"r","phase":"scan","action":"","currentFile":"","done":0,)"
                                 R"("total":0,"bytesCopied":0,"bytesTotal":0,"fileBytesCopied":0,"fileBytesTotal":0,)"
                                 R"("filePercent":0,"bytesPerSec":0,"etaSeconds":0,"message":"Scanning","percent":0})");
  ev = execProgress("copy", {1, 0, 0, 5}, {{"a<b>&c", 3, 6, 50}}, 2, 2, 10);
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
  progressGate gate(
      100, [&](int64_t n) { reports.push_back(n); }, clock.fn());
  struct Step {
    std::chrono::milliseconds at;
    int64_t n;
  };
  const SteadyTime t0 = clock.now;
  for (Step s :
       std::vector<Step>{{0ms, 10}, {50ms, 20}, {79ms, 25}, {80ms, 30}, {81ms, 40}, {82ms, 100}, {83ms, 120}}) {
    clock.now = t0 + s.at;
    gate.onRead(s.n);
  }
  EXPECT_EQ(reports, (std::vector<int64_t>{10, 30, 100, 120}));

  // A file of one byte: exactly one report.
  reports.clear();
  progressGate one(
      1, [&](int64_t n) { reports.push_back(n); }, clock.fn());
  one.onRead(1);
  EXPECT_EQ(reports, (std::vector<int64_t>{1}));
}

// ---------------------------------------------------------------- fixtures

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void removeAll(const std::string& path) { ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

void makeDirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) {
      cur = "/";
      continue;
    }
    cur += (cur.empty() || cur.back() == '/' ? "" : "/") + part;
    ::mkdir(cur.c_str(), 0755);
  }
}

std::string parentDir(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Writes a file (creating its folders); a mtime_sec above 0 sets its times.
void writeFile(const std::string& path, const std::string& data, int64_t mtime_sec = 0, long mtime_nsec = 0) {
  makeDirs(parentDir(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  if (mtime_sec > 0) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = mtime_sec;
    ts[0].tv_nsec = ts[1].tv_nsec = mtime_nsec;
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

// Relative paths of every file below root, sorted.
std::vector<std::string> filesUnder(const std::string& root) {
  static thread_local std::vector<std::string>* out = nullptr;
  static thread_local size_t prefix = 0;
  std::vector<std::string> files;
  out = &files;
  prefix = root.size() + 1;
  ::nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_F && std::strlen(p) > prefix) out->push_back(std::string(p).substr(prefix));
        return 0;
      },
      16, FTW_PHYS);
  std::sort(files.begin(), files.end());
  return files;
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qs-engine-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { removeAll(path_); }
  std::string path(const std::string& rel = "") const { return rel.empty() ? path_ : path_ + "/" + rel; }

 private:
  std::string path_;
};

// A stream over fixed bytes.
class StringStream : public ReadStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  qs::Result<size_t> Read(char* buf, size_t n) override {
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
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;  // "write <path>", "remove <path>", in order
  std::set<std::thread::id> writeThreads, removeThreads;
  int activeWrites = 0;
  int maxActiveWrites = 0;
  int closed = 0;
  int freeQueries = 0;
  bool listing = false;
  bool runningAtClose = false;
};

// A local destination with hooks that inject faults and record calls. It is
// not a LocalDest, so copies go through the stream chain and WriteFile.
class FaultyDest : public Destination {
 public:
  FaultyDest(std::string root, std::shared_ptr<Probe> probe)
      : inner_(std::move(root), filter::Matcher()), probe_(std::move(probe)) {}

  std::function<void(const ContextPtr&)> beforeList;
  std::function<Error(const ContextPtr&, const std::string&)> beforeWrite;
  std::function<Error(const ContextPtr&, const std::string&)> beforeRemove;
  std::function<void(const std::string&)> afterRemove;
  std::function<qs::Result<uint64_t>()> freeBytes;
  std::function<void()> onClose;
  bool corruptReads = false;

  Error Close() override {
    if (onClose) onClose();
    std::lock_guard<std::mutex> lock(probe_->mu);
    ++probe_->closed;
    return inner_.Close();
  }
  Error EnsureDir(const ContextPtr& ctx, const std::string& rel) override { return inner_.EnsureDir(ctx, rel); }
  qs::Result<uint64_t> FreeBytes() override {
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      ++probe_->freeQueries;
    }
    if (freeBytes) return freeBytes();
    return inner_.FreeBytes();
  }
  qs::Result<Listing> List(const ContextPtr& ctx) override {
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      probe_->listing = true;
    }
    probe_->cv.notify_all();
    if (beforeList) beforeList(ctx);
    return inner_.List(ctx);
  }
  qs::Result<ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel) override {
    if (corruptReads) return ReadStreamPtr(std::make_unique<StringStream>("not what was written"));
    return inner_.OpenRead(ctx, rel);
  }
  Error Remove(const ContextPtr& ctx, const std::string& rel) override {
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      probe_->calls.push_back("remove " + rel);
      probe_->removeThreads.insert(std::this_thread::get_id());
    }
    if (beforeRemove) {
      if (Error err = beforeRemove(ctx, rel)) return err;
    }
    Error err = inner_.Remove(ctx, rel);
    if (afterRemove) afterRemove(rel);
    return err;
  }
  Error WriteFile(const ContextPtr& ctx, const std::string& rel, ReadStream& src, int64_t size,
                  const Time& modTime) override {
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      probe_->calls.push_back("write " + rel);
      probe_->writeThreads.insert(std::this_thread::get_id());
      probe_->maxActiveWrites = std::max(probe_->maxActiveWrites, ++probe_->activeWrites);
    }
    Error err;
    if (beforeWrite) err = beforeWrite(ctx, rel);
    if (!err) err = inner_.WriteFile(ctx, rel, src, size, modTime);
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      --probe_->activeWrites;
    }
    return err;
  }

 private:
  LocalDest inner_;
  std::shared_ptr<Probe> probe_;
};

// A real local destination that reports plenty of free space (a small test
// file system would otherwise be refused for the 64 MiB margin).
class RoomyLocalDest : public LocalDest {
 public:
  using LocalDest::LocalDest;
  qs::Result<uint64_t> FreeBytes() override { return uint64_t{1} << 40; }
};

// One log line as written, decoded.
std::vector<Json> logLines(const std::string& path) {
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

std::vector<std::string> eventsOf(const std::vector<Json>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.value("event", ""));
  return out;
}

// Source, destination and logs folders, an engine, and the events it sent.
class RunFixture {
 public:
  RunFixture() {
    makeDirs(src());
    makeDirs(dst());
    engine = NewEngine([this]() -> qs::Result<std::string> {
      if (logsError) return logsError;
      return logs;
    });
    logs = tmp.path("logs");
    makeDirs(logs);
  }
  std::string src(const std::string& rel = "") const { return rel.empty() ? tmp.path("src") : tmp.path("src/" + rel); }
  std::string dst(const std::string& rel = "") const { return rel.empty() ? tmp.path("dst") : tmp.path("dst/" + rel); }

  store::Branch branch(int workers = 3) const {
    store::Branch b;
    b.ID = "branch-1";
    b.SourcePath = src();
    b.DestPath = dst();
    b.CopyWorkers = workers;
    return b;
  }

  std::unique_ptr<FaultyDest> faulty() { return std::make_unique<FaultyDest>(dst(), probe); }

  RunResult run(const store::Branch& b, DestinationPtr dest, ContextPtr ctx = Context::Background()) {
    RunOptions opts;
    opts.Branch = b;
    opts.RunID = "run-1";
    opts.Manual = true;
    opts.ConfirmDeletes = true;
    opts.Dest = std::move(dest);
    opts.OnProgress = [this](const ProgressEvent& ev) {
      std::string json = Marshal(ToJson(ev));  // as the program forwards it
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(ev);
      if (onEvent) onEvent(ev);
    };
    return engine->Run(ctx, std::move(opts));
  }

  TempDir tmp;
  std::string logs;
  Error logsError;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::mutex mu;
  std::vector<ProgressEvent> events;
  std::function<void(const ProgressEvent&)> onEvent;  // called under mu
};

constexpr int64_t kOld = 1'600'000'000;  // a modification time well in the past

// ---------------------------------------------------------------- copyOneFile

TEST(CopyOneFile, BothRoadsKeepBytesTimesAndReportProgress) {
  struct Case {
    const char* name;
    bool local;  // LocalDest (kernel or buffered copy) or a wrapper (stream chain)
    bool verify;
    int64_t rate;
    size_t size;
    size_t wantReports;  // 0 = at least one, the last at the size
  };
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
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
    writeFile(tmp.path("src/d/f.bin"), data, kOld, 123456789);
    writeFile(tmp.path("dst/d/f.bin"), "previous version", kOld - 100);
    LocalSource src = NewLocalSource(tmp.path("src"), filter::Matcher());
    auto probe = std::make_shared<Probe>();
    std::unique_ptr<Destination> dst;
    if (c.local) {
      dst = NewLocalDest(tmp.path("dst"), filter::Matcher());
    } else {
      dst = std::make_unique<FaultyDest>(tmp.path("dst"), probe);
    }
    sharedThrottle throttle(Context::Background(), c.rate);
    std::vector<int64_t> reports;
    PlanItem item{"copy", "d/f.bin", static_cast<int64_t>(c.size), "size_or_mtime"};
    Error err = copyOneFile(
        Context::Background(), src, *dst, &throttle, c.verify, [&](int64_t n) { reports.push_back(n); }, item);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readFile(tmp.path("dst/d/f.bin")), data);
    struct timespec m = mtimeOf(tmp.path("dst/d/f.bin"));
    EXPECT_EQ(m.tv_sec, kOld);
    EXPECT_EQ(m.tv_nsec, 123456789);
    EXPECT_EQ(filesUnder(tmp.path("dst")), std::vector<std::string>{"d/f.bin"});
    if (c.size == 0) {
      EXPECT_TRUE(reports.empty());
    } else if (c.wantReports > 0) {
      EXPECT_EQ(reports.size(), c.wantReports);
    } else {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), static_cast<int64_t>(c.size));
      EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    }
    EXPECT_EQ(c.local, probe->calls.empty());
  }
}

TEST(CopyOneFile, FaultsLeaveThePreviousVersionAndNoTemporaryFile) {
  struct Case {
    const char* name;
    bool local;
    bool verify;
    bool corrupt;     // the destination reads back other bytes
    bool cancelWait;  // cancelled while the throttle waits
    bool missing;     // the source file is gone
    std::string wantError;
    bool oldStays;  // else the destination file is removed
  };
  const std::vector<Case> cases = {
      {"checksum mismatch", false, true, true, false, false, "checksum_mismatch", false},
      {"cancelled in a throttle wait, local", true, false, false, true, false, "context canceled", true},
      {"cancelled in a throttle wait, chain", false, false, false, true, false, "context canceled", true},
      {"source gone, local", true, false, false, false, true, "no such file or directory", true},
      {"source gone, chain", false, true, false, false, true, "no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (!c.missing) writeFile(tmp.path("src/f.bin"), std::string(300000, 'n'), kOld);
    makeDirs(tmp.path("src"));
    writeFile(tmp.path("dst/f.bin"), "old", kOld - 100);
    LocalSource src = NewLocalSource(tmp.path("src"), filter::Matcher());
    auto probe = std::make_shared<Probe>();
    std::unique_ptr<Destination> dst;
    if (c.local) {
      dst = NewLocalDest(tmp.path("dst"), filter::Matcher());
    } else {
      auto f = std::make_unique<FaultyDest>(tmp.path("dst"), probe);
      f->corruptReads = c.corrupt;
      dst = std::move(f);
    }
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    sharedThrottle throttle(ctx, c.cancelWait ? 1000 : 0);  // 1000 B/s: the first chunk waits a minute
    std::thread canceller;
    if (c.cancelWait) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    PlanItem item{"copy", "f.bin", 300000, "size_or_mtime"};
    Error err = copyOneFile(ctx, src, *dst, &throttle, c.verify, nullptr, item);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.wantError), std::string::npos) << err.message();
    if (c.oldStays) {
      EXPECT_EQ(readFile(tmp.path("dst/f.bin")), "old");
      EXPECT_EQ(filesUnder(tmp.path("dst")), std::vector<std::string>{"f.bin"});
    } else {
      EXPECT_TRUE(filesUnder(tmp.path("dst")).empty());
    }
  }
}

// ---------------------------------------------------------------- runs

TEST(EngineRun, MirrorsTheTreeAndLogsEveryOperationOfThePlan) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    writeFile(f.src("a.txt"), "alpha", kOld);
    writeFile(f.src("dir/b.txt"), "new bravo", kOld);
    writeFile(f.src("same.txt"), "same", kOld, 900000000);
    makeDirs(f.src("emptydir"));
    writeFile(f.src("x.baktmp"), "never copied", kOld);
    writeFile(f.dst("dir/b.txt"), "old bravo!", kOld);  // other size
    writeFile(f.dst("same.txt"), "same", kOld, 100);    // same second
    writeFile(f.dst("gone.txt"), "gone", kOld);
    writeFile(f.dst("old/gone2.txt"), "gone too", kOld);
    writeFile(f.dst("left.baktmp"), "left over", kOld);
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
    EXPECT_EQ(r.FilesSkipped, 0);
    EXPECT_EQ(r.BytesCopied, 5 + 9);
    EXPECT_EQ(r.Plan.CopyCount, 2);
    EXPECT_EQ(r.Plan.DeleteCount, 3);
    EXPECT_EQ(r.Plan.SkipCount, 1);
    EXPECT_EQ(r.LogPath, f.logs + "/run-run-1.jsonl");

    EXPECT_EQ(filesUnder(f.dst()), (std::vector<std::string>{"a.txt", "dir/b.txt", "same.txt"}));
    EXPECT_EQ(readFile(f.dst("dir/b.txt")), "new bravo");
    EXPECT_EQ(mtimeOf(f.dst("a.txt")).tv_sec, kOld);
    EXPECT_TRUE(exists(f.dst("old")));        // folders are never deleted
    EXPECT_FALSE(exists(f.dst("emptydir")));  // nor created

    // The log against the plan: "plan", the copies in any order, the
    // deletions in plan order, "finish"; keys in ascending order.
    std::vector<Json> lines = logLines(r.LogPath);
    ASSERT_EQ(lines.size(), 7u);
    for (const auto& l : lines) {
      std::vector<std::string> keys;
      for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << Marshal(l);
    }
    EXPECT_EQ(
        Marshal(lines[0]).substr(0, Marshal(lines[0]).find(",\"ts\"")),
        R"({"action":"plan","bytes":14,"copy":2,"delete":3,"event":"plan","message":"plan: 2 copy, 3 delete","status":"info")");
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
    std::lock_guard<std::mutex> lock(f.mu);
    ASSERT_GE(f.events.size(), 2u + 2 * 5 + 2);
    EXPECT_EQ(Marshal(ToJson(f.events[0])),
              R"({"branchId":"branch-1","runId":"run-1","phase":"scan","action":"","currentFile":"","done":0,)"
              R"("total":0,"bytesCopied":0,"bytesTotal":0,"fileBytesCopied":0,"fileBytesTotal":0,)"
              R"("filePercent":0,"bytesPerSec":0,"etaSeconds":0,"message":"Scanning","percent":0})");
    EXPECT_EQ(f.events[1].Phase, "plan");
    EXPECT_EQ(f.events[1].Message, "Plan ready");
    EXPECT_EQ(f.events[1].Total, 5);
    EXPECT_EQ(f.events[1].BytesTotal, 14);
    int deletes = 0;
    for (size_t i = 2; i < f.events.size(); ++i) {
      const ProgressEvent& ev = f.events[i];
      EXPECT_EQ(ev.Phase, "exec");
      EXPECT_EQ(ev.BranchID, "branch-1");
      EXPECT_EQ(ev.RunID, "run-1");
      EXPECT_EQ(ev.Message, ev.Action);
      if (ev.Action == "delete") ++deletes;
    }
    EXPECT_EQ(deletes, 6);
    const ProgressEvent& last = f.events.back();
    EXPECT_EQ(last.Action, "delete");
    EXPECT_EQ(last.Done, 5);
    EXPECT_DOUBLE_EQ(last.Percent, 100);
    EXPECT_DOUBLE_EQ(last.FilePercent, 100);
    EXPECT_TRUE(last.ActiveFiles.empty());
    EXPECT_FALSE(f.engine->IsRunning("branch-1"));
  }
}

TEST(EngineRun, WaysOut) {
  struct Want {
    std::string status;
    std::string error;  // exact, or a part of it when partialError
    bool partialError = false;
    bool logPath = true;
    std::optional<std::vector<std::string>> lines;  // absent: no log file
    bool planEmpty = true;
    int64_t copied = 0, deleted = 0, skipped = 0;
  };
  struct Case {
    const char* name;
    // Prepares the trees and the destination; returns the destination to
    // hand to the run (or none).
    std::function<DestinationPtr(RunFixture&, store::Branch&, ContextPtr&)> setup;
    Want want;
  };
  auto tree = [](RunFixture& f) {
    writeFile(f.src("new.txt"), "0123456789", kOld);
    writeFile(f.dst("stale.txt"), "stale", kOld);
  };
  const int64_t margin = 64LL << 20;
  const std::vector<Case> cases = {
      {"logs folder unavailable",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         f.logsError = Error::New("no configuration folder");
         return f.faulty();
       },
       {"failed", "no configuration folder", false, false, std::nullopt}},
      {"log file cannot be created",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         writeFile(f.tmp.path("notadir"), "x");
         f.logs = f.tmp.path("notadir");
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
         b.SourcePath = f.tmp.path("nowhere");
         return f.faulty();
       },
       {"failed", "no such file or directory", true, true, std::vector<std::string>{}}},
      {"source is a file",
       [&](RunFixture& f, store::Branch& b, ContextPtr&) -> DestinationPtr {
         writeFile(f.tmp.path("file"), "x");
         b.SourcePath = f.tmp.path("file");
         return f.faulty();
       },
       {"failed", "source is not a directory", false, true, std::vector<std::string>{}}},
      {"cancelled while listing",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->beforeList = [&f](const ContextPtr& ctx) {
           f.engine->Cancel("branch-1");
           ctx->Wait();
         };
         return d;
       },
       {"cancelled", "context canceled", false, true, std::vector<std::string>{}}},
      {"deadline while listing",
       [&](RunFixture& f, store::Branch&, ContextPtr& ctx) -> DestinationPtr {
         tree(f);
         ctx = Context::WithTimeout(Context::Background(), 20ms).first;
         auto d = f.faulty();
         d->beforeList = [](const ContextPtr& c) { c->Wait(); };
         return d;
       },
       {"cancelled", "context deadline exceeded", false, true, std::vector<std::string>{}}},
      {"one byte short of the margin",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->freeBytes = [margin]() -> qs::Result<uint64_t> { return uint64_t(10 + margin - 1); };
         return d;
       },
       {"failed", "insufficient free disk space", false, true, std::vector<std::string>{"plan"}, false}},
      {"exactly the margin",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->freeBytes = [margin]() -> qs::Result<uint64_t> { return uint64_t(10 + margin); };
         return d;
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "copy", "delete", "finish"}, false, 1, 1, 0}},
      {"free space unknown",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->freeBytes = []() -> qs::Result<uint64_t> { return Error::New("statvfs: unsupported"); };
         return d;
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "copy", "delete", "finish"}, false, 1, 1, 0}},
      {"copies fail, a deletion succeeds",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->beforeWrite = [](const ContextPtr&, const std::string&) {
           return Error::Sys("open", "/d/new.txt.baktmp", EROFS);
         };
         return d;
       },
       {"partial", "", false, true, std::vector<std::string>{"plan", "skip", "delete", "finish"}, false, 0, 1, 1}},
      {"everything fails",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         tree(f);
         auto d = f.faulty();
         d->beforeWrite = [](const ContextPtr&, const std::string&) {
           return Error::Sys("open", "/d/new.txt.baktmp", EROFS);
         };
         d->beforeRemove = [](const ContextPtr&, const std::string&) {
           return Error::Sys("unlinkat", "/d/stale.txt", EROFS);
         };
         return d;
       },
       {"failed", "all operations failed", false, true,
        std::vector<std::string>{"plan", "skip", "skip_delete", "finish"}, false, 0, 0, 2}},
      {"identical trees",
       [&](RunFixture& f, store::Branch&, ContextPtr&) -> DestinationPtr {
         writeFile(f.src("a"), "a", kOld);
         writeFile(f.dst("a"), "a", kOld);
         return f.faulty();
       },
       {"success", "", false, true, std::vector<std::string>{"plan", "finish"}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    store::Branch b = f.branch();
    ContextPtr ctx = Context::Background();
    DestinationPtr dest = c.setup(f, b, ctx);
    const bool hadDest = dest != nullptr;
    RunResult r = f.run(b, std::move(dest), ctx);
    const Want& w = c.want;
    EXPECT_EQ(r.Status, w.status);
    if (w.partialError) {
      EXPECT_NE(r.Error.find(w.error), std::string::npos) << r.Error;
    } else {
      EXPECT_EQ(r.Error, w.error);
    }
    EXPECT_EQ(r.FilesCopied, w.copied);
    EXPECT_EQ(r.FilesDeleted, w.deleted);
    EXPECT_EQ(r.FilesSkipped, w.skipped);
    if (w.planEmpty) {
      EXPECT_EQ(r.Plan.CopyCount + r.Plan.DeleteCount + r.Plan.SkipCount, c.want.status == "success" ? 1 : 0);
      EXPECT_TRUE(r.Plan.Items.empty());
    } else {
      EXPECT_FALSE(r.Plan.Items.empty());
    }
    EXPECT_EQ(r.LogPath.empty(), !w.logPath);
    if (w.lines) {
      EXPECT_TRUE(exists(r.LogPath));
      std::vector<Json> lines = logLines(r.LogPath);
      EXPECT_EQ(eventsOf(lines), *w.lines);
      int64_t skips = 0;
      for (const auto& l : lines) {
        if (l["event"] == "skip" || l["event"] == "skip_delete") ++skips;
      }
      EXPECT_EQ(skips, r.FilesSkipped);
      if (!lines.empty() && lines.back()["event"] == "finish") {
        EXPECT_EQ(lines.back()["message"], r.Status);
        EXPECT_EQ(lines.back()["copy"], r.FilesCopied);
        EXPECT_EQ(lines.back()["delete"], r.FilesDeleted);
      }
    } else {
      EXPECT_TRUE(filesUnder(f.logs).empty());
    }
    EXPECT_EQ(f.probe->closed, hadDest ? 1 : 0);
    EXPECT_FALSE(f.engine->IsRunning("branch-1"));
  }
}

TEST(EngineRun, SecondRunOfARunningBranchIsRefused) {
  RunFixture f;
  writeFile(f.src("a"), "a", kOld);
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool release = false;
  auto first = f.faulty();
  first->beforeList = [&](const ContextPtr&) {
    std::unique_lock<std::mutex> lock(gateMu);
    gateCv.wait(lock, [&] { return release; });
  };
  RunResult firstResult;
  std::thread runner([&] { firstResult = f.run(f.branch(), std::move(first)); });
  {
    std::unique_lock<std::mutex> lock(f.probe->mu);
    ASSERT_TRUE(f.probe->cv.wait_for(lock, 30s, [&] { return f.probe->listing; }));
  }
  EXPECT_TRUE(f.engine->IsRunning("branch-1"));
  EXPECT_FALSE(f.engine->IsRunning("other"));
  f.engine->Cancel("other");  // no run: nothing happens

  auto secondProbe = std::make_shared<Probe>();
  RunResult second = f.run(f.branch(), std::make_unique<FaultyDest>(f.dst(), secondProbe));
  EXPECT_EQ(second.Status, "failed");
  EXPECT_EQ(second.Error, "backup already running");
  EXPECT_EQ(second.LogPath, "");
  EXPECT_EQ(second.FilesCopied + second.FilesSkipped, 0);
  EXPECT_EQ(secondProbe->closed, 1);
  EXPECT_TRUE(f.engine->IsRunning("branch-1"));

  {
    std::lock_guard<std::mutex> lock(gateMu);
    release = true;
  }
  gateCv.notify_all();
  runner.join();
  EXPECT_EQ(firstResult.Status, "success");
  EXPECT_EQ(firstResult.FilesCopied, 1);
  EXPECT_FALSE(f.engine->IsRunning("branch-1"));
}

TEST(EngineRun, StaysRegisteredUntilTheDestinationIsClosed) {
  RunFixture f;
  writeFile(f.src("a"), "a", kOld);
  bool runningInEvent = false;
  f.onEvent = [&](const ProgressEvent&) { runningInEvent = f.engine->IsRunning("branch-1"); };
  auto d = f.faulty();
  d->onClose = [&] {
    std::lock_guard<std::mutex> lock(f.probe->mu);
    f.probe->runningAtClose = f.engine->IsRunning("branch-1");
  };
  RunResult r = f.run(f.branch(), std::move(d));
  EXPECT_EQ(r.Status, "success");
  EXPECT_TRUE(runningInEvent);
  EXPECT_TRUE(f.probe->runningAtClose);
  EXPECT_FALSE(f.engine->IsRunning("branch-1"));
}

TEST(EngineRun, WorkerCountFollowsTheBranchAndTheItems) {
  struct Case {
    int copyWorkers;
    int files;
    int want;
  };
  for (const Case& c :
       std::vector<Case>{{0, 8, 3}, {-4, 8, 3}, {9, 8, 5}, {2, 8, 2}, {1, 8, 1}, {5, 1, 1}, {4, 3, 3}}) {
    SCOPED_TRACE("CopyWorkers " + std::to_string(c.copyWorkers) + ", files " + std::to_string(c.files));
    RunFixture f;
    for (int i = 0; i < c.files; ++i) writeFile(f.src("f" + std::to_string(i)), "data", kOld);
    writeFile(f.dst("old"), "x", kOld);
    auto d = f.faulty();
    // Hold the first writes until as many run at once as workers are
    // expected, so that a surplus worker would show up as one more.
    bool reached = false;
    d->beforeWrite = [&, want = c.want](const ContextPtr&, const std::string&) -> Error {
      std::unique_lock<std::mutex> lock(f.probe->mu);
      if (f.probe->activeWrites >= want) reached = true;
      f.probe->cv.notify_all();
      f.probe->cv.wait_for(lock, 20s, [&] { return reached; });
      return Error();
    };
    const auto caller = std::this_thread::get_id();
    RunResult r = f.run(f.branch(c.copyWorkers), std::move(d));
    EXPECT_EQ(r.Status, "success");
    EXPECT_EQ(r.FilesCopied, c.files);
    EXPECT_EQ(f.probe->maxActiveWrites, c.want);
    EXPECT_EQ(static_cast<int>(f.probe->writeThreads.size()), c.want);
    EXPECT_EQ(f.probe->writeThreads.count(caller), 0u);
    // Deletions come after every copy, on the run's own thread.
    EXPECT_EQ(f.probe->removeThreads, std::set<std::thread::id>{caller});
    EXPECT_EQ(f.probe->calls.back(), "remove old");
  }
}

TEST(EngineRun, OnlyDeletionsStartNoWorkerAndSkipTheSpaceCheck) {
  RunFixture f;
  writeFile(f.src("kept"), "k", kOld);  // an unchanged file: the source is not empty
  writeFile(f.dst("kept"), "k", kOld);
  writeFile(f.dst("a"), "a", kOld);
  writeFile(f.dst("b/c"), "c", kOld);
  RunResult r = f.run(f.branch(), f.faulty());
  EXPECT_EQ(r.Status, "success");
  EXPECT_EQ(r.FilesDeleted, 2);
  EXPECT_EQ(f.probe->freeQueries, 0);
  EXPECT_TRUE(f.probe->writeThreads.empty());
  std::lock_guard<std::mutex> lock(f.mu);
  // Speed is deletions per second and the percentage counts operations.
  const ProgressEvent& last = f.events.back();
  EXPECT_DOUBLE_EQ(last.Percent, 100);
  EXPECT_EQ(last.BytesTotal, 0);
  EXPECT_GT(last.BytesPerSec, 0);
}

TEST(EngineRun, CancelDuringCopiesLeavesOneItemPerWorkerAndNoDeletion) {
  RunFixture f;
  for (int i = 0; i < 10; ++i) writeFile(f.src("f" + std::to_string(i)), std::string(1000, 'x'), kOld);
  writeFile(f.dst("stale"), "stale", kOld);
  writeFile(f.dst("f0"), "previous f0", kOld - 10);
  auto d = f.faulty();
  // Two workers: both writes are in flight when the run is cancelled.
  bool cancelled = false;
  d->beforeWrite = [&](const ContextPtr&, const std::string&) -> Error {
    std::unique_lock<std::mutex> lock(f.probe->mu);
    if (f.probe->activeWrites >= 2 && !cancelled) {
      // Cancel first, then let the other writer go on: it must find the
      // run cancelled.
      f.engine->Cancel("branch-1");
      cancelled = true;
      lock.unlock();
      f.probe->cv.notify_all();
      return Error();
    }
    f.probe->cv.wait_for(lock, 20s, [&] { return cancelled; });
    return Error();
  };
  RunResult r = f.run(f.branch(2), std::move(d));
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_EQ(r.FilesCopied, 0);
  EXPECT_EQ(r.FilesSkipped, 2);
  EXPECT_EQ(r.Plan.CopyCount, 10);
  std::set<std::string> written(f.probe->calls.begin(), f.probe->calls.end());
  EXPECT_EQ(written.size(), 2u);  // two paths, each tried three times
  std::vector<Json> lines = logLines(r.LogPath);
  EXPECT_EQ(eventsOf(lines), (std::vector<std::string>{"plan", "skip", "skip"}));
  EXPECT_EQ(lines[1]["error"], "context canceled");
  EXPECT_TRUE(exists(f.dst("stale")));
  EXPECT_EQ(readFile(f.dst("f0")), "previous f0");
  for (const auto& p : filesUnder(f.dst())) EXPECT_EQ(p.find(".baktmp"), std::string::npos) << p;
}

TEST(EngineRun, CancelDuringDeletionsFinishesTheOneInFlight) {
  RunFixture f;
  writeFile(f.src("kept"), "k", kOld);  // an unchanged file: the source is not empty
  writeFile(f.dst("kept"), "k", kOld);
  writeFile(f.dst("a"), "a", kOld);
  writeFile(f.dst("b"), "b", kOld);
  writeFile(f.dst("c"), "c", kOld);
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto d = f.faulty();
  d->afterRemove = [cancel = cancelParent](const std::string&) { cancel(); };
  RunResult r = f.run(f.branch(), std::move(d), parent);
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_EQ(r.FilesDeleted, 1);
  EXPECT_EQ(filesUnder(f.dst()), (std::vector<std::string>{"b", "c", "kept"}));
  EXPECT_EQ(eventsOf(logLines(r.LogPath)), (std::vector<std::string>{"plan", "delete"}));
}

TEST(EngineRun, VanishedSourceFileFailsAloneAndIsLogged) {
  RunFixture f;
  writeFile(f.src("keep.txt"), "keep", kOld);
  writeFile(f.src("vanish.txt"), "vanish", kOld);
  // The file goes away between the plan and its copy.
  f.onEvent = [&](const ProgressEvent& ev) {
    if (ev.Phase == "plan") ::unlink(f.src("vanish.txt").c_str());
  };
  RunResult r = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "partial");
  EXPECT_EQ(r.FilesCopied, 1);
  EXPECT_EQ(r.FilesSkipped, 1);
  std::vector<Json> lines = logLines(r.LogPath);
  ASSERT_EQ(eventsOf(lines), (std::vector<std::string>{"plan", lines[1]["event"], lines[2]["event"], "finish"}));
  for (int i = 1; i <= 2; ++i) {
    if (lines[i]["path"] == "vanish.txt") {
      EXPECT_EQ(lines[i]["event"], "skip");
      EXPECT_EQ(lines[i]["status"], "failed");
      EXPECT_EQ(lines[i]["reason"], "missing");
      EXPECT_NE(lines[i]["error"].get<std::string>().find("no such file or directory"), std::string::npos);
      EXPECT_GE(lines[i]["durationMs"].get<double>(), 1200);  // three attempts, three pauses
    }
  }
  EXPECT_EQ(filesUnder(f.dst()), std::vector<std::string>{"keep.txt"});
}

// Runs fn in a child process that has given up root's rights (permission
// bits do not stop root), after handing the folder to that user; returns
// the child's exit code (64 when it could not be set up).
int asUnprivileged(const std::string& dir, const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  if (std::system(("chown -R 65534:65534 '" + dir + "'").c_str()) != 0) return 64;
  pid_t pid = ::fork();
  if (pid < 0) return 64;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(64);
    ::_exit(fn());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 64;
  return WEXITSTATUS(status);
}

// Every source path that cannot be read gets a failed "skip" line, and the
// run ends "partial" (even when nothing else had to be done) with the
// earlier copies kept.
TEST(EngineRun, UnreadableSourcePathsFailThePathAndKeepTheirCopies) {
  RunFixture f;
  writeFile(f.src("ok.txt"), "ok", kOld);
  writeFile(f.src("locked/secret.txt"), "secret", kOld);
  writeFile(f.src("nostat/c.txt"), "c", kOld);
  writeFile(f.dst("locked/secret.txt"), "earlier secret", kOld);
  writeFile(f.dst("nostat/c.txt"), "earlier c", kOld);
  ::chmod(f.src("locked").c_str(), 0);     // contents cannot be listed
  ::chmod(f.src("nostat").c_str(), 0444);  // names readable, entries cannot be looked at
  int code = asUnprivileged(f.tmp.path(), [&]() -> int {
    int bits = 0;
    for (int round = 0; round < 2; ++round) {  // the second run has nothing else to do
      auto engine = NewEngine([&]() -> qs::Result<std::string> { return f.logs; });
      RunOptions opts;
      opts.Branch = f.branch();
      opts.RunID = "run-" + std::to_string(round);
      opts.Dest = NewLocalDest(f.dst(), filter::Matcher());
      RunResult r = engine->Run(Context::Background(), std::move(opts));
      if (r.Status != "partial" || r.FilesSkipped != 2 || r.FilesCopied != (round == 0 ? 1 : 0)) bits |= 1;
      std::map<std::string, Json> skips;
      for (const Json& l : logLines(r.LogPath)) {
        if (l.value("event", "") == "skip") skips[l.value("path", "")] = l;
      }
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
  EXPECT_EQ(code, 0) << "1: status or counts, 2: skip lines, 4: their fields, 64: set-up";
  // (The backup's "nostat" folder now has the source's bits, which keep
  // everyone but root out of it.)
  EXPECT_EQ(readFile(f.dst("locked/secret.txt")), "earlier secret");
  EXPECT_EQ(readFile(f.dst("nostat/c.txt")), "earlier c");
  EXPECT_EQ(readFile(f.dst("ok.txt")), "ok");
}

// A source that holds no file while its backup does (a drive that is not
// mounted, an emptied mount point) is refused before anything is changed,
// whatever the destination.
TEST(EngineRun, EmptySourceWithAFullBackupIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> srcFolders;  // the source holds only these (empty) folders
    std::vector<std::string> dstFiles;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"empty source", {}, {"a.txt", "d/b.txt"}, true},
      {"only empty folders", {"d", "e/f"}, {"d/b.txt"}, true},
      {"empty backup too", {}, {}, false},
      {"only a left-over temporary file", {}, {"x.txt.baktmp"}, false},
  };
  for (const auto& c : cases) {
    for (bool local : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (local ? ", LocalDest" : ", stream chain"));
      RunFixture f;
      for (const auto& d : c.srcFolders) makeDirs(f.src(d));
      for (const auto& p : c.dstFiles) writeFile(f.dst(p), "kept " + p, kOld);
      DestinationPtr dest;
      if (local) {
        dest = NewLocalDest(f.dst(), filter::Matcher());
      } else {
        dest = f.faulty();
      }
      RunResult r = f.run(f.branch(), std::move(dest));
      if (c.refused) {
        EXPECT_EQ(r.Status, "failed");
        EXPECT_EQ(r.Error, kSourceEmptyError);
        EXPECT_TRUE(r.Plan.Items.empty());
        EXPECT_EQ(filesUnder(f.dst()), c.dstFiles);
        for (const auto& p : c.dstFiles) EXPECT_EQ(readFile(f.dst(p)), "kept " + p);
        EXPECT_TRUE(f.probe->calls.empty());
      } else {
        EXPECT_EQ(r.Status, "success") << r.Error;
        EXPECT_TRUE(filesUnder(f.dst()).empty());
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
    writeFile(f.src("sub/f.txt"), "new f", kOld);
    writeFile(f.src("g.txt"), "new g", kOld);
    writeFile(f.tmp.path("outside/target"), "precious", kOld);
    ASSERT_EQ(::symlink(f.tmp.path("outside").c_str(), f.dst("sub").c_str()), 0);
    ASSERT_EQ(::symlink(f.tmp.path("outside/target").c_str(), f.dst("g.txt.baktmp").c_str()), 0);
    DestinationPtr dest;
    if (local) {
      dest = NewLocalDest(f.dst(), filter::Matcher());
    } else {
      dest = f.faulty();
    }
    RunResult r = f.run(f.branch(), std::move(dest));
    EXPECT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(filesUnder(f.tmp.path("outside")), std::vector<std::string>{"target"});
    EXPECT_EQ(readFile(f.tmp.path("outside/target")), "precious");
    EXPECT_EQ(filesUnder(f.dst()), (std::vector<std::string>{"g.txt", "sub/f.txt"}));
    EXPECT_EQ(readFile(f.dst("sub/f.txt")), "new f");
    EXPECT_EQ(readFile(f.dst("g.txt")), "new g");
    EXPECT_FALSE(exists(f.dst("g.txt.baktmp")));
  }
}

mode_t modeOf(const std::string& path) {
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
    writeFile(f.src(p), p, kOld);
    ::chmod(f.src(p).c_str(), m);
  }
  ::chmod(f.src("secret").c_str(), 0700);
  ::chmod(f.src("shared").c_str(), 0775);
  ::chmod(f.src("shared/deep").c_str(), 0750);
  RunResult r = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  ASSERT_EQ(r.Status, "success") << r.Error;
  for (const auto& [p, m] : files) EXPECT_EQ(modeOf(f.dst(p)), m) << p;
  EXPECT_EQ(modeOf(f.dst("secret")), 0700u);
  EXPECT_EQ(modeOf(f.dst("shared")), 0775u);
  EXPECT_EQ(modeOf(f.dst("shared/deep")), 0750u);

  // Only the bits change: no copy, no extra log line, the bits follow.
  ::chmod(f.src("group.txt").c_str(), 0600);
  ::chmod(f.src("secret").c_str(), 0750);
  RunResult again = f.run(f.branch(), NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(again.Status, "success") << again.Error;
  EXPECT_EQ(again.Plan.CopyCount, 0);
  EXPECT_EQ(eventsOf(logLines(again.LogPath)), (std::vector<std::string>{"plan", "finish"}));
  EXPECT_EQ(modeOf(f.dst("group.txt")), 0600u);
  EXPECT_EQ(modeOf(f.dst("secret")), 0750u);
}

// A file that becomes a folder at the source, or the reverse, replaces the
// old entry; the run and every later one succeed.
TEST(EngineRun, AKindChangeReplacesTheOldEntry) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // source files of the first run
    std::vector<std::string> after;   // source files after the change
  };
  const std::vector<Case> cases = {
      {"file becomes a folder", {"x", "y.txt"}, {"x/inner.txt", "x/deep/z.txt", "y.txt"}},
      {"folder becomes a file", {"x/inner.txt", "x/deep/z.txt", "y.txt"}, {"x", "y.txt"}},
  };
  for (const auto& c : cases) {
    for (bool local : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (local ? ", LocalDest" : ", stream chain"));
      RunFixture f;
      auto dest = [&]() -> DestinationPtr {
        if (local) return NewLocalDest(f.dst(), filter::Matcher());
        return f.faulty();
      };
      for (const auto& p : c.before) writeFile(f.src(p), "before " + p, kOld);
      ASSERT_EQ(f.run(f.branch(), dest()).Status, "success");
      removeAll(f.src());
      makeDirs(f.src());
      for (const auto& p : c.after) writeFile(f.src(p), "after " + p, kOld + 10);
      RunResult r = f.run(f.branch(), dest());
      EXPECT_EQ(r.Status, "success") << r.Error;
      EXPECT_EQ(filesUnder(f.dst()), filesUnder(f.src()));
      for (const auto& p : c.after) EXPECT_EQ(readFile(f.dst(p)), "after " + p);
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
    writeFile(f.src("a.txt"), "a", kOld);
    writeFile(f.src("b.txt"), "b", kOld);
    const std::string pipe = f.src("b.txt");
    f.onEvent = [&](const ProgressEvent& ev) {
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
      for (int i = 0; i < 200 && !finished; ++i) std::this_thread::sleep_for(50ms);
      if (finished) return;
      hung = true;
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
    for (const Json& l : logLines(r.LogPath)) {
      if (l["event"] == "skip") {
        EXPECT_EQ(l["error"], "open " + pipe + ": not a regular file");
      }
    }
    EXPECT_EQ(filesUnder(f.dst()), std::vector<std::string>{"a.txt"});
  }
}

// Names of 249 to 255 bytes are backed up (their temporary name is
// shortened to fit), and a left-over temporary file of such a name is
// cleaned up by the next run.
TEST(EngineRun, LongNamesAreBackedUpAndTheirLeftOversCleanedUp) {
  RunFixture f;
  std::vector<std::string> names;
  for (size_t len : {248u, 249u, 252u, 255u}) names.push_back("d/" + std::string(len, 'n') + std::to_string(len % 10));
  for (auto& n : names) n.pop_back();  // exactly len bytes: the digit only made them differ
  for (size_t i = 0; i < names.size(); ++i) names[i].back() = static_cast<char>('a' + i);
  for (const auto& n : names) writeFile(f.src(n), n.substr(n.size() - 1), kOld);
  writeFile(f.dst(TempPathFor(names.back())), "left over", kOld);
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
    EXPECT_EQ(filesUnder(f.dst()), want);
    for (const auto& n : names) EXPECT_EQ(readFile(f.dst(n)), n.substr(n.size() - 1));
    removeAll(f.dst());
    makeDirs(f.dst());
  }
}

TEST(EngineRun, ChecksumMismatchIsLoggedAfterThreeAttempts) {
  RunFixture f;
  writeFile(f.src("a.bin"), "payload", kOld);
  auto d = f.faulty();
  d->corruptReads = true;
  store::Branch b = f.branch();
  b.VerifyChecksum = true;
  RunResult r = f.run(b, std::move(d));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "all operations failed");
  std::vector<Json> lines = logLines(r.LogPath);
  ASSERT_EQ(eventsOf(lines), (std::vector<std::string>{"plan", "skip", "finish"}));
  EXPECT_EQ(lines[1]["reason"], "checksum_mismatch");
  EXPECT_EQ(lines[1]["error"], "checksum_mismatch");
  EXPECT_EQ(std::count(f.probe->calls.begin(), f.probe->calls.end(), "write a.bin"), 3);
  EXPECT_FALSE(exists(f.dst("a.bin")));
}

// A destination that fills up: a 1 MiB tmpfs. Files that do not fit fail
// with the system's error, every earlier version stays whole and no
// temporary file is left behind.
TEST(EngineRun, FullDestinationFailsFilesAndKeepsEarlierVersions) {
  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "LocalDest" : "stream chain");
    RunFixture f;
    if (::mount("tmpfs", f.dst().c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    const int n = 6;
    for (int i = 0; i < n; ++i) {
      writeFile(f.src("d/f" + std::to_string(i)), std::string(300 << 10, static_cast<char>('A' + i)), kOld);
      writeFile(f.dst("d/f" + std::to_string(i)), "earlier " + std::to_string(i), kOld - 10);
    }
    DestinationPtr dest;
    if (local) {
      dest = std::make_unique<RoomyLocalDest>(f.dst(), filter::Matcher());
    } else {
      auto d = f.faulty();
      d->freeBytes = []() -> qs::Result<uint64_t> { return uint64_t{1} << 40; };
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
      const std::string got = readFile(f.dst(name));
      EXPECT_TRUE(got == "earlier " + std::to_string(i) || got == std::string(300 << 10, static_cast<char>('A' + i)))
          << name << " holds " << got.size() << " bytes";
    }
    EXPECT_EQ(filesUnder(f.dst()), want);
    for (const Json& l : logLines(r.LogPath)) {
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
  writeFile(f.src("a.txt"), "new a", kOld);
  writeFile(f.src("sub/b.txt"), "new b", kOld);
  writeFile(f.dst("a.txt"), "old a", kOld - 10);
  writeFile(f.dst("stale.txt"), "stale", kOld);
  ASSERT_EQ(::mount("tmpfs", f.dst().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << std::strerror(errno);
  RunResult r = f.run(f.branch(), std::make_unique<RoomyLocalDest>(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Error, "all operations failed");
  EXPECT_EQ(r.FilesSkipped, 3);
  std::vector<Json> lines = logLines(r.LogPath);
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_NE(lines[i]["error"].get<std::string>().find("read-only file system"), std::string::npos)
        << lines[i]["error"];
  }
  EXPECT_EQ(lines[3]["event"], "skip_delete");
  EXPECT_EQ(readFile(f.dst("a.txt")), "old a");
  EXPECT_EQ(filesUnder(f.dst()), (std::vector<std::string>{"a.txt", "stale.txt"}));
  ::umount2(f.dst().c_str(), MNT_DETACH);
}

TEST(EngineRun, ThrottleWaitEndsAtCancellation) {
  RunFixture f;
  writeFile(f.src("big"), std::string(1 << 20, 'b'), kOld);
  store::Branch b = f.branch();
  b.ThrottleBytesPerSec = 1000;  // the file would take 17 minutes
  f.onEvent = [&](const ProgressEvent& ev) {
    if (ev.Phase == "exec" && ev.Action == "copy") f.engine->Cancel("branch-1");
  };
  RunResult r = f.run(b, NewLocalDest(f.dst(), filter::Matcher()));
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "context canceled");
  EXPECT_TRUE(filesUnder(f.dst()).empty());
}

}  // namespace
}  // namespace qs::backup
