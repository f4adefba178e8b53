// Drives backups to an S3 bucket for bench/run-s3.sh, which times the same
// work with rclone's S3 backend on the same gateway.
//
//   s3_bench run <source> <endpoint> <access key id> <secret key> <bucket> <root> [workers]
//       one engine run of <source> into the key prefix <root>, as the
//       application makes it (list with the index, plan, copy, delete, close)
//
// Prints one line "seconds=<wall time> requests=<sent> peak_rss_mb=<n>
// peak_rss_kb=<n> status=<run status> copied=<files>" on standard output.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/engine.h"
#include "s3/client.h"
#include "s3/dest.h"

using namespace qs;

namespace {

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's peak resident memory in KiB (VmHWM).
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || std::string(argv[1]) != "run") {
    fprintf(stderr, "usage: s3_bench run <source> <endpoint> <access key id> <secret key> <bucket> <root> [workers]\n");
    return 2;
  }
  char tmpl[] = "/tmp/qs-s3-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string tmp = tmpl;
  s3::Config cfg;
  cfg.Endpoint = argv[3];
  cfg.AccessKeyID = argv[4];
  cfg.SecretKey = argv[5];
  cfg.Bucket = argv[6];
  auto client = s3::Client::New(cfg);
  if (!client.ok()) {
    fprintf(stderr, "%s\n", client.error().message().c_str());
    return 1;
  }
  std::shared_ptr<s3::Client> shared(std::move(client.value()));
  auto engine = backup::NewEngine([tmp]() -> Result<std::string> { return tmp; });
  store::Branch br;
  br.ID = "bench";
  br.SourcePath = argv[2];
  br.DestPath = argv[7];
  br.CopyWorkers = argc > 8 ? std::atoi(argv[8]) : 5;
  backup::RunOptions ro;
  ro.Branch = br;
  ro.RunID = "bench";
  ro.Dest = std::make_unique<s3::S3Dest>(shared, br.DestPath);
  auto t0 = std::chrono::steady_clock::now();
  backup::RunResult res = engine->Run(Context::Background(), std::move(ro));
  const double seconds = Since(t0);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  const long peak_kb = PeakRssKb();
  printf("seconds=%.3f requests=%llu peak_rss_mb=%ld peak_rss_kb=%ld status=%s copied=%lld\n", seconds,
         static_cast<unsigned long long>(shared->RequestsSent()), peak_kb / 1024, peak_kb, res.Status.c_str(),
         static_cast<long long>(res.FilesCopied));
  if (res.Status != "success") {
    fprintf(stderr, "%s\n", res.Error.c_str());
    return 1;
  }
  return 0;
}
