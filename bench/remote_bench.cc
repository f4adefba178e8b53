// Drives backups to an SFTP server for bench/run-remote.sh, which times the
// same work with rsync and OpenSSH sftp on the same data.
//
//   remote_bench run <source> <port> <user> <password> <root> [workers]
//       one engine run of <source> into <root> on 127.0.0.1:<port>, as the
//       application makes it (connect, list, plan, copy, delete, close)
//   remote_bench put <file> <port> <user> <password> <root>
//       one WriteFile of a local file straight into the destination
//   remote_bench connect <port> <user> <password>
//       connect and close, ten times
// With QS_BENCH_PROGRESS=1 "run" takes the engine's progress the way the
// program does.
//
// Each mode prints one line "seconds=<wall time> ..." on standard output.
// The known-hosts file lives in a temporary folder of its own.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/engine.h"
#include "backup/local.h"
#include "backup/progress.h"
#include "common/json.h"
#include "filter/matcher.h"
#include "remote/sftp_dest.h"

using namespace qs;
namespace fs = std::filesystem;

namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int Usage() {
  fprintf(stderr,
          "usage: remote_bench run <source> <port> <user> <password> <root> [workers]\n"
          "       remote_bench put <file> <port> <user> <password> <root>\n"
          "       remote_bench connect <port> <user> <password>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string mode = argv[1];
  char tmpl[] = "/tmp/qs-remote-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string tmp = tmpl;
  remote::ConnectOptions opts;
  opts.KnownHostsPath = tmp + "/known_hosts";
  if (const char* e = getenv("QS_BENCH_CONNS")) opts.MaxConnections = std::atoi(e);
  int rc = 0;

  if (mode == "connect" && argc >= 5) {
    remote::SFTPConfig cfg{"127.0.0.1", std::atoi(argv[2]), argv[3], argv[4], "."};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
      auto d = remote::Connect(cfg, opts);
      if (!d.ok()) {
        fprintf(stderr, "%s\n", d.error().message().c_str());
        return 1;
      }
      (void)(*d)->Close();
    }
    printf("seconds=%.3f per_connect=%.4f\n", Since(t0), Since(t0) / 10);
  } else if (mode == "put" && argc >= 7) {
    remote::SFTPConfig cfg{"127.0.0.1", std::atoi(argv[3]), argv[4], argv[5], argv[6]};
    auto t0 = std::chrono::steady_clock::now();
    auto d = remote::Connect(cfg, opts);
    if (!d.ok()) {
      fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    auto src = backup::OpenFileForRead(argv[2]);
    if (!src.ok()) {
      fprintf(stderr, "%s\n", src.error().message().c_str());
      return 1;
    }
    Error err = (*d)->WriteFile(Context::Background(), fs::path(argv[2]).filename().string(), **src, 0, Time::Now());
    (void)(*src)->Close();
    (void)(*d)->Close();
    printf("seconds=%.3f error=%s\n", Since(t0), err ? err.message().c_str() : "none");
    rc = err ? 1 : 0;
  } else if (mode == "direct" && argc >= 7) {
    // The destination alone: every file of <source> (one level of folders)
    // written by `workers` threads, without the engine around it.
    remote::SFTPConfig cfg{"127.0.0.1", std::atoi(argv[3]), argv[4], argv[5], argv[6]};
    int workers = argc >= 8 ? std::atoi(argv[7]) : 5;
    std::vector<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(argv[2])) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), argv[2]).string());
    }
    auto t0 = std::chrono::steady_clock::now();
    auto d = remote::Connect(cfg, opts);
    if (!d.ok()) {
      fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int w = 0; w < workers; w++) {
      ts.emplace_back([&] {
        for (size_t i; (i = next++) < files.size();) {
          auto src = backup::OpenFileForRead(std::string(argv[2]) + "/" + files[i]);
          if (!src.ok() || (*d)->WriteFile(Context::Background(), files[i], **src, 0, Time::FromUnix(1600000000))) {
            failed++;
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    (void)(*d)->Close();
    printf("seconds=%.3f files=%zu failed=%d\n", Since(t0), files.size(), failed.load());
    rc = failed ? 1 : 0;
  } else if (mode == "run" && argc >= 7) {
    remote::SFTPConfig cfg{"127.0.0.1", std::atoi(argv[3]), argv[4], argv[5], argv[6]};
    store::Branch br;
    br.ID = "bench";
    br.SourcePath = argv[2];
    br.DestPath = argv[6];
    br.CopyWorkers = argc >= 8 ? std::atoi(argv[7]) : 5;
    auto engine = backup::NewEngine([tmp]() -> Result<std::string> { return tmp; });
    auto t0 = std::chrono::steady_clock::now();
    auto d = remote::Connect(cfg, opts, filter::New(br.ExcludePatterns));
    if (!d.ok()) {
      fprintf(stderr, "%s\n", d.error().message().c_str());
      return 1;
    }
    backup::RunOptions ro;
    ro.Branch = br;
    ro.RunID = "bench-run";
    ro.Dest = std::move(d).value();
    // QS_BENCH_PROGRESS=1: progress taken as the program takes it (each
    // "exec" event copied as the run's newest state, the others encoded).
    std::mutex latest_mu;
    backup::ProgressEvent latest;
    if (const char* e = getenv("QS_BENCH_PROGRESS"); e != nullptr && std::string(e) == "1") {
      ro.OnProgress = [&](const backup::ProgressEvent& ev) {
        if (ev.Phase == "exec") {
          backup::ProgressEvent copy = ev;
          std::lock_guard<std::mutex> lock(latest_mu);
          latest = std::move(copy);
          return;
        }
        (void)Marshal(backup::ToJson(ev));
      };
    }
    auto res = engine->Run(Context::Background(), std::move(ro));
    printf("seconds=%.3f status=%s copied=%lld deleted=%lld skipped=%lld error=%s\n", Since(t0), res.Status.c_str(),
           static_cast<long long>(res.FilesCopied), static_cast<long long>(res.FilesDeleted),
           static_cast<long long>(res.FilesSkipped), res.Error.c_str());
    rc = res.Status == store::kRunSuccess ? 0 : 1;
  } else {
    rc = Usage();
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return rc;
}
