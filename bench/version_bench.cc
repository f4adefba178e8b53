// Makes and deletes frozen versions for bench/run-versions.sh, timing only
// the operation itself.
//
//   version_bench fork <root> <project> <name>
//       freezes the current folder of <project> under <root> as the version
//       <name> (ForkLocal); prints "seconds=S method=M cloned=N linked=N
//       copied=N fallbacks=N".
//   version_bench remove <folder>
//       deletes a version's folder (RemoveLocalVersion); prints "seconds=S
//       removed=N".
//   version_bench sftp-fork <host> <port> <user> <password> <root> <project> <name> [--sftp-only]
//       makes the version on the server (ForkRemote, with the account's
//       shell unless --sftp-only); prints "seconds=S method=M linked=N
//       copied=N" (the time from the signed-in session to the made version).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/context.h"
#include "layout/local_fork.h"
#include "layout/local_version.h"
#include "layout/remote_fork.h"
#include "remote/sftp_dest.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int Usage() {
  std::fprintf(stderr,
               "usage: version_bench fork <root> <project> <name>\n"
               "       version_bench remove <folder>\n"
               "       version_bench sftp-fork <host> <port> <user> <password> <root> <project> <name> "
               "[--sftp-only]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "fork" && argc == 5) {
    auto t0 = Clock::now();
    qs::layout::LocalForkResult r = qs::layout::ForkLocal(argv[2], argv[3], argv[4]);
    double s = Since(t0);
    if (r.Err) {
      std::fprintf(stderr, "fork: %s\n", r.Err.message().c_str());
      return 1;
    }
    std::printf("seconds=%.3f method=%s cloned=%lld linked=%lld copied=%lld fallbacks=%lld\n", s, r.Method.c_str(),
                static_cast<long long>(r.Cloned), static_cast<long long>(r.Linked), static_cast<long long>(r.Copied),
                static_cast<long long>(r.LinkFallbacks));
    return 0;
  }
  if (cmd == "remove" && argc == 3) {
    int64_t removed = 0;
    auto t0 = Clock::now();
    qs::Error err = qs::layout::RemoveLocalVersion(argv[2], nullptr, [&](int64_t n) { removed = n; });
    double s = Since(t0);
    if (err) {
      std::fprintf(stderr, "remove: %s\n", err.message().c_str());
      return 1;
    }
    std::printf("seconds=%.3f removed=%lld\n", s, static_cast<long long>(removed));
    return 0;
  }
  if (cmd == "sftp-fork" && (argc == 9 || argc == 10)) {
    qs::remote::SFTPConfig cfg;
    cfg.Host = argv[2];
    cfg.Port = std::atoi(argv[3]);
    cfg.User = argv[4];
    cfg.Password = argv[5];
    cfg.Root = ".";
    qs::remote::ConnectOptions opts;
    const char* tmp = std::getenv("TMPDIR");
    opts.KnownHostsPath = std::string(tmp != nullptr ? tmp : "/tmp") + "/qs-version-bench-known_hosts";
    const bool sftp_only = argc == 10 && std::string(argv[9]) == "--sftp-only";
    auto dest = qs::remote::Connect(cfg, opts, qs::filter::Matcher());
    if (!dest.ok()) {
      std::fprintf(stderr, "connect: %s\n", dest.error().message().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    auto r = qs::layout::ForkRemote((*dest)->Client(), argv[6], argv[7], argv[8], sftp_only ? nullptr : (*dest)->SSH());
    double s = Since(t0);
    (void)(*dest)->Close();
    if (!r.ok()) {
      std::fprintf(stderr, "fork: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("seconds=%.3f method=%s linked=%lld copied=%lld\n", s, r->Method.c_str(),
                static_cast<long long>(r->Linked), static_cast<long long>(r->Copied));
    return 0;
  }
  return Usage();
}
