// Drives the backup engine for bench/run-local.sh: generates trees and runs
// one backup of a local folder to a local destination, taking its progress
// the way the program does (each "exec" event copied as its run's newest
// state, every other event serialised to JSON), then prints the time, the
// outcome and the peak resident memory of the process.
//
//   engine_bench gen <dir> <files> <folders> <bytes-per-file>
//   engine_bench run <src> <dst> <logs-dir> [--workers N] [--verify] [--rate BYTES_PER_SEC]
//
// "run" prints one line of key=value pairs: seconds, status, copied, deleted,
// skipped, bytes, events, json_bytes (of the events serialised, the newest
// state included), maxrss_kb.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/engine.h"
#include "backup/local.h"
#include "common/json.h"
#include "filter/matcher.h"

namespace {

using qs::backup::ProgressEvent;

int Usage() {
  std::fprintf(stderr,
               "usage: engine_bench gen <dir> <files> <folders> <bytes-per-file>\n"
               "       engine_bench run <src> <dst> <logs-dir> [--workers N] [--verify] [--rate B]\n");
  return 2;
}

// Writes `files` files of `size` bytes spread over `folders` folders
// (d0000/f0000000...), each with its own pseudo-random content and one
// fixed modification time.
int Generate(const std::string& dir, long files, long folders, long long size) {
  if (folders < 1) folders = 1;
  ::mkdir(dir.c_str(), 0755);
  const size_t chunk = 1u << 20;
  std::vector<uint64_t> buf(chunk / 8);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (long d = 0; d < folders; ++d) {
    char name[64];
    std::snprintf(name, sizeof name, "/d%04ld", d);
    ::mkdir((dir + name).c_str(), 0755);
  }
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  for (long i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/d%04ld/f%07ld.bin", i % folders, i);
    const std::string path = dir + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    long long left = size;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<long long>(left, chunk));
      for (size_t k = 0; k < (n + 7) / 8; ++k) buf[k] = next();
      if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
        std::perror(path.c_str());
        return 1;
      }
      left -= static_cast<long long>(n);
    }
    ::futimens(fd, times);
    ::close(fd);
  }
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 5) return Usage();
  const std::string src = argv[2], dst = argv[3], logs = argv[4];
  int workers = 5;
  bool verify = false;
  long long rate = 0;
  for (int i = 5; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--workers" && i + 1 < argc) {
      workers = std::atoi(argv[++i]);
    } else if (a == "--verify") {
      verify = true;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::atoll(argv[++i]);
    } else {
      return Usage();
    }
  }

  auto engine = qs::backup::NewEngine([logs]() -> qs::Result<std::string> { return logs; });
  qs::store::Branch branch;
  branch.ID = "bench-branch";
  branch.SourcePath = src;
  branch.DestPath = dst;
  branch.CopyWorkers = workers;
  branch.VerifyChecksum = verify;
  branch.ThrottleBytesPerSec = rate;
  qs::Result<qs::backup::DestinationPtr> dest = qs::backup::OpenLocalDestination(branch);
  if (!dest.ok()) {
    std::fprintf(stderr, "open destination: %s\n", dest.error().message().c_str());
    return 1;
  }

  std::atomic<long long> events{0}, json_bytes{0};
  std::mutex latest_mu;
  ProgressEvent latest;
  qs::backup::RunOptions opts;
  opts.Branch = branch;
  opts.RunID = "bench";
  opts.Dest = std::move(dest).value();
  opts.OnProgress = [&](const ProgressEvent& ev) {
    events.fetch_add(1, std::memory_order_relaxed);
    if (ev.Phase == "exec") {
      ProgressEvent copy = ev;
      std::lock_guard<std::mutex> lock(latest_mu);
      latest = std::move(copy);
      return;
    }
    const std::string text = qs::Marshal(qs::backup::ToJson(ev));
    json_bytes.fetch_add(static_cast<long long>(text.size()), std::memory_order_relaxed);
  };

  const auto start = std::chrono::steady_clock::now();
  qs::backup::RunResult r = engine->Run(qs::Context::Background(), std::move(opts));
  json_bytes += static_cast<long long>(qs::Marshal(qs::backup::ToJson(latest)).size());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "seconds=%.3f status=%s copied=%lld deleted=%lld skipped=%lld bytes=%lld events=%lld "
      "json_bytes=%lld maxrss_kb=%ld error=%s\n",
      seconds, r.Status.c_str(), static_cast<long long>(r.FilesCopied), static_cast<long long>(r.FilesDeleted),
      static_cast<long long>(r.FilesSkipped), static_cast<long long>(r.BytesCopied), events.load(), json_bytes.load(),
      ru.ru_maxrss, r.Error.empty() ? "-" : qs::Quote(r.Error).c_str());
  return r.Status == "success" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "gen" && argc == 6) {
    return Generate(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atoll(argv[5]));
  }
  if (cmd == "run") return Run(argc, argv);
  return Usage();
}
