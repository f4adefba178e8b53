// Restore benchmark program, driven by bench/run-restore.sh:
//   restore_bench make <folder> <files> <folders> <size>
//       writes <files> files of <size> random bytes spread over <folders>
//   restore_bench local <version-folder> <target> [workers]
//   restore_bench sftp <port> <user> <password> <known-hosts> <remote-folder> <target> [workers]
//       restores the whole version into the (empty) target and prints
//       "status=... files=... bytes=... seconds=..."; fails unless every
//       file was written.
//   restore_bench list-local <folder> <rel-dir>
//   restore_bench list-sftp <port> <user> <password> <known-hosts> <remote-folder> <rel-dir>
//       one folder as the restore browser shows it (connect, read, sort),
//       printing "entries=... seconds=..."
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "remote/sftp_dest.h"
#include "restore/plan.h"
#include "restore/reader.h"
#include "restore/run.h"
#include "restore/target.h"

using namespace qs;

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "restore_bench: %s\n", what.c_str());
  return 1;
}

int Make(const std::string& dir, long files, long folders, long size) {
  std::mt19937_64 rng(42);
  std::string data(static_cast<size_t>(size), '\0');
  for (long i = 0; i < files; i++) {
    for (auto& c : data) c = static_cast<char>(rng());
    const std::string sub = dir + "/d" + std::to_string(i % folders);
    std::filesystem::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i), std::ios::binary) << data;
  }
  return 0;
}

int RestoreAll(restore::VersionReader& reader, const std::string& target, int workers) {
  const auto t0 = std::chrono::steady_clock::now();
  auto plan = restore::BuildPlan(Context::Background(), reader, {""}, target, restore::Conflict::kSkip);
  if (!plan.ok()) return Fail(plan.error().message());
  auto dir = restore::TargetDir::Open(target);
  if (!dir.ok()) return Fail(dir.error().message());
  restore::RunOptions opts;
  opts.Workers = workers;
  auto r = restore::Run(Context::Background(), reader, **dir, *plan, opts);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("status=%s files=%lld bytes=%lld seconds=%.3f\n", r.Status.c_str(), static_cast<long long>(r.FilesCopied),
              static_cast<long long>(r.BytesCopied), secs);
  return r.Status == "success" ? 0 : 1;
}

// Lists one folder of the version as the browser does; the clock starts
// before open (which connects, for SFTP).
int ListDir(const std::function<Result<restore::VersionReaderPtr>()>& open, const std::string& rel) {
  const auto t0 = std::chrono::steady_clock::now();
  auto reader = open();
  if (!reader.ok()) return Fail(reader.error().message());
  const auto t1 = std::chrono::steady_clock::now();
  auto entries = (*reader)->ReadDir(Context::Background(), rel);
  (void)(*reader)->Close();
  if (!entries.ok()) return Fail(entries.error().message());
  restore::SortForBrowsing(*entries);
  const auto t2 = std::chrono::steady_clock::now();
  const double secs = std::chrono::duration<double>(t2 - t0).count();
  const double listing = std::chrono::duration<double>(t2 - t1).count();
  std::printf("entries=%zu listing=%.3f seconds=%.3f\n", entries->size(), listing, secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 6) return Make(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]));
  if (mode == "local" && argc >= 4) {
    auto reader = restore::OpenLocalVersion(argv[2]);
    if (!reader.ok()) return Fail(reader.error().message());
    return RestoreAll(**reader, argv[3], argc > 4 ? std::atoi(argv[4]) : 3);
  }
  if (mode == "sftp" && argc >= 8) {
    remote::ConnectOptions co;
    co.KnownHostsPath = argv[5];
    // QS_BENCH_CONNS: the connections reads may spread over (default: as the application connects).
    if (const char* e = std::getenv("QS_BENCH_CONNS")) co.MaxConnections = std::atoi(e);
    auto conn = remote::Connect({"127.0.0.1", std::atoi(argv[2]), argv[3], argv[4], "."}, co);
    if (!conn.ok()) return Fail(conn.error().message());
    auto reader = restore::OpenSftpVersion(std::move(conn).value(), argv[6]);
    if (!reader.ok()) return Fail(reader.error().message());
    int rc = RestoreAll(**reader, argv[7], argc > 8 ? std::atoi(argv[8]) : 3);
    (void)(*reader)->Close();
    return rc;
  }
  if (mode == "list-local" && argc == 4) {
    return ListDir([&] { return restore::OpenLocalVersion(argv[2]); }, argv[3]);
  }
  if (mode == "list-sftp" && argc == 8) {
    return ListDir(
        [&]() -> Result<restore::VersionReaderPtr> {
          remote::ConnectOptions co;
          co.KnownHostsPath = argv[5];
          auto conn = remote::Connect({"127.0.0.1", std::atoi(argv[2]), argv[3], argv[4], "."}, co);
          if (!conn.ok()) return conn.error();
          return restore::OpenSftpVersion(std::move(conn).value(), argv[6]);
        },
        argv[7]);
  }
  return Fail(
      "usage: make <folder> <files> <folders> <size> | local <version> <target> [workers] | "
      "sftp <port> <user> <password> <known-hosts> <remote-folder> <target> [workers] | "
      "list-local <folder> <rel-dir> | list-sftp <port> <user> <password> <known-hosts> <remote-folder> <rel-dir>");
}
