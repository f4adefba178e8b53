// History figures for bench/run-history.sh, through the application object
// itself (its own configuration folder under <work>, a local destination):
//
//   history_bench file-versions <work> <versions>
//       makes <versions> automatic versions of a small job (a version before
//       every run that changes something, one file changed per run), then
//       lists every version of one file (ListFileVersions) REPS times;
//       prints "versions=N rows=R median=S best=S" (seconds).
//   history_bench runs <work> <files> <size> <percent> <reps>
//       backs up <files> files of <size> bytes once, then <reps> times in
//       turn: <percent> of the files changed and a run with history off, and
//       a run with history on whose period has not passed (today's version
//       is made once before; the two in turn first); the same change and a
//       run with history on that freezes a version first (deleted again
//       before the next turn);
//       prints "off=S on_version=S on_not_due=S ratio_version=R
//       ratio_not_due=R freeze_method=M" (medians of the runs' own times, from
//       StartBackup to "backup:finished").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "backup/engine.h"
#include "common/files.h"
#include "i18n/i18n.h"
#include "platform/folders.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qs::Error;
using qs::Json;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A shell that only counts the ends of runs.
class BenchShell final : public qs::app::Shell {
 public:
  void Emit(const std::string& name, const Json&) override {
    if (name != "backup:finished") return;
    std::lock_guard<std::mutex> lock(mu_);
    finished_++;
    cv_.notify_all();
  }
  void LogError(const std::string& line) override { std::fprintf(stderr, "log: %s\n", line.c_str()); }
  void ShowWindow() override {}
  void RestoreWindow() override {}
  void HideWindow() override {}
  void SetTheme(qs::app::WindowTheme) override {}
  void SetBackgroundColour(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  void Quit() override {}
  void OpenURL(const std::string&) override {}
  qs::Result<std::string> PickFolder(const std::string&) override { return std::string(); }
  qs::Result<std::string> PickFileOpen(const std::string&) override { return std::string(); }
  qs::Result<std::string> PickFileSave(const std::string&, const std::string&) override { return std::string(); }
  void Notify(const std::string&, const std::string&) override {}
  void StartTray(std::function<void()>, std::function<void()>, const std::string&) override {}

  int Finished() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
  }
  void WaitFinished(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
};

void Write(const std::string& path, const std::string& text, int64_t mtime) {
  fs::create_directories(fs::path(path).parent_path());
  if (qs::Error err = qs::WriteFile(path, text, 0644)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::exit(1);
  }
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

struct Bench {
  explicit Bench(const std::string& work) : Work(work) {
    fs::remove_all(Work + "/cfg");
    fs::create_directories(Work + "/cfg");
    setenv("XDG_CONFIG_HOME", (Work + "/cfg").c_str(), 1);
    setenv("QUILLSTOW_SECRET_SERVICE", "off", 1);
    if (qs::i18n::InitFS(qs::i18n::EmbeddedLocales())) std::exit(1);
    Program = qs::app::App::NewApp(qs::backup::NewEngine([] { return qs::platform::LogsDir(); }));
    Program->startup(&Events);
  }
  ~Bench() { Program->shutdown(&Events); }

  // A job backing src up into dst; returns its active branch.
  qs::store::Branch Job(const std::string& src, const std::string& dst) {
    auto job = Program->CreateJob("Bench");
    if (!job.ok()) Die(job.error());
    qs::app::BranchUpdate u;
    u.ID = job->Branches.at(0).ID;
    u.Name = "current";
    u.SourcePath = src;
    u.DestType = "local";
    u.DestPath = dst;
    auto b = Program->UpdateBranch(u);
    if (!b.ok()) Die(b.error());
    return *b;
  }
  void SetHistory(const std::string& id, const std::string& src, const std::string& dst, bool on,
                  const std::string& period) {
    qs::app::BranchUpdate u;
    u.ID = id;
    u.Name = "current";
    u.SourcePath = src;
    u.DestType = "local";
    u.DestPath = dst;
    u.KeepHistory = on;
    u.HistoryPeriod = period;
    auto b = Program->UpdateBranch(u);
    if (!b.ok()) Die(b.error());
  }
  // One run to its end; its seconds.
  double Run(const std::string& id) {
    const int before = Events.Finished();
    auto t0 = Clock::now();
    auto run = Program->StartBackup(id, true);
    if (!run.ok()) Die(run.error());
    Events.WaitFinished(before + 1);
    const double s = Since(t0);
    Program->WaitBackground();
    auto b = Program->GetBranch(id);
    if (b.ok() && b->LastStatus != "success") {
      std::fprintf(stderr, "run ended %s: %s\n", b->LastStatus.c_str(), b->LastError.c_str());
      std::exit(1);
    }
    return s;
  }
  std::vector<qs::store::Branch> Frozen(const std::string& id) {
    std::vector<qs::store::Branch> out;
    auto b = Program->GetBranch(id);
    auto jobs = Program->ListJobs();
    if (!b.ok() || !jobs.ok()) return out;
    for (const auto& j : *jobs) {
      if (j.ID != b->JobID) continue;
      for (const auto& v : j.Branches) {
        if (v.Status == qs::store::kBranchFrozen) out.push_back(v);
      }
    }
    return out;
  }
  [[noreturn]] static void Die(const Error& err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::exit(1);
  }

  std::string Work;
  BenchShell Events;
  std::unique_ptr<qs::app::App> Program;
};

int FileVersions(const std::string& work, int versions) {
  Bench b(work);
  const std::string src = work + "/fv-src", dst = work + "/fv-dst";
  fs::remove_all(src);
  fs::remove_all(dst);
  for (int i = 0; i < 20; i++) Write(src + "/docs/f" + std::to_string(i) + ".txt", "x", 1700000000);
  Write(src + "/docs/deep/a.txt", "0", 1700000000);
  auto job = b.Job(src, dst);
  b.SetHistory(job.ID, src, dst, true, "run");
  b.Run(job.ID);
  for (int i = 1; i <= versions; i++) {
    // a.txt changes every fourth run, another file in the others.
    if (i % 4 == 0) {
      Write(src + "/docs/deep/a.txt", std::string(static_cast<size_t>(i), 'a'), 1700000000 + i);
    } else {
      Write(src + "/docs/f" + std::to_string(i % 20) + ".txt", std::string(static_cast<size_t>(i), 'x'),
            1700000000 + i);
    }
    b.Run(job.ID);
  }
  const size_t made = b.Frozen(job.ID).size();
  std::vector<double> times;
  size_t rows = 0;
  const int reps = std::getenv("REPS") ? std::atoi(std::getenv("REPS")) : 7;
  for (int r = 0; r < reps; r++) {
    auto t0 = Clock::now();
    auto past = b.Program->ListFileVersions(job.ID, "docs/deep/a.txt");
    times.push_back(Since(t0));
    if (!past.ok()) Bench::Die(past.error());
    rows = past->Rows.size();
  }
  std::printf("versions=%zu rows=%zu median=%.4f best=%.4f\n", made, rows, Median(times),
              *std::min_element(times.begin(), times.end()));
  return 0;
}

int Runs(const std::string& work, int files, int size, double percent, int reps) {
  Bench b(work);
  const std::string src = work + "/run-src", dst = work + "/run-dst";
  fs::remove_all(src);
  fs::remove_all(dst);
  const int per = 100;
  std::string block(static_cast<size_t>(size), 'q');
  auto file = [&](int i) { return src + "/d" + std::to_string(i / per) + "/f" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < files; i++) {
    block[0] = static_cast<char>('a' + i % 26);
    Write(file(i), block, 1700000000);
  }
  auto job = b.Job(src, dst);
  b.SetHistory(job.ID, src, dst, false, "daily");
  b.Run(job.ID);
  const int changed = std::max(1, static_cast<int>(files * percent / 100.0));
  int round = 0;
  // The same number of files changed before every timed run, spread over the tree.
  auto change = [&] {
    round++;
    for (int k = 0; k < changed; k++) {
      const int i = static_cast<int>((static_cast<int64_t>(k) * files / changed + round) % files);
      block[0] = static_cast<char>('A' + (round + k) % 26);
      Write(file(i), block, 1700000000 + round);
    }
  };
  // Today's version, made once and kept: the runs with history off and the
  // runs with history on that make none then meet the same folders.
  b.SetHistory(job.ID, src, dst, true, "run");
  change();
  b.Run(job.ID);
  const size_t kept = b.Frozen(job.ID).size();
  if (kept != 1) {
    std::fprintf(stderr, "expected one version, found %zu\n", kept);
    return 1;
  }
  const std::string kept_id = b.Frozen(job.ID).front().ID;
  std::vector<double> off, on_version, on_not_due;
  std::string method;
  auto time_off = [&] {
    b.SetHistory(job.ID, src, dst, false, "daily");
    change();
    off.push_back(b.Run(job.ID));
  };
  auto time_not_due = [&] {
    b.SetHistory(job.ID, src, dst, true, "daily");
    change();
    on_not_due.push_back(b.Run(job.ID));
    if (b.Frozen(job.ID).size() != kept) {
      std::fprintf(stderr, "a version was made when none was due\n");
      std::exit(1);
    }
  };
  for (int r = 0; r < reps; r++) {
    // In turn first, so that neither gains from the caches the other warmed.
    if (r % 2 == 0) {
      time_off();
      time_not_due();
    } else {
      time_not_due();
      time_off();
    }
    b.SetHistory(job.ID, src, dst, true, "run");
    change();
    on_version.push_back(b.Run(job.ID));
    for (const auto& v : b.Frozen(job.ID)) {
      if (v.ID == kept_id) continue;
      method = v.ForkMethod;
      if (Error err = b.Program->DeleteBranch(v.ID, true)) Bench::Die(err);
    }
  }
  const double m_off = Median(off), m_version = Median(on_version), m_not_due = Median(on_not_due);
  std::printf("off=%.3f on_version=%.3f on_not_due=%.3f ratio_version=%.2f ratio_not_due=%.2f freeze_method=%s\n",
              m_off, m_version, m_not_due, m_off > 0 ? m_version / m_off : 0, m_off > 0 ? m_not_due / m_off : 0,
              method.c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: history_bench file-versions <work> <versions>\n"
               "       history_bench runs <work> <files> <size> <percent> <reps>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "file-versions" && argc == 4) return FileVersions(argv[2], std::atoi(argv[3]));
  if (cmd == "runs" && argc == 7) {
    return Runs(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
  }
  return Usage();
}
