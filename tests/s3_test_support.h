// A Ceph S3 gateway on 127.0.0.1 (tools/s3-test-server.sh), started once per
// test program when the first test asks for it (REQUIRE_GATEWAY) and stopped
// by a GoogleTest environment at the program's end. Without the Ceph
// packages such a test is skipped with the reason; a gateway that does not
// start fails it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace qs::testing_s3 {

struct Gateway {
  bool Up = false;
  bool Missing = false;  // the Ceph packages are not installed
  std::string Why;
  std::string Dir;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;
};

inline Gateway& TheGateway() {
  static Gateway g;
  return g;
}

inline std::string GatewayScript() { return std::string(QS_SOURCE_DIR) + "/tools/s3-test-server.sh"; }

inline std::string RunGatewayScript(const std::string& args, int* status) {
  std::string out;
  FILE* p = popen((GatewayScript() + " " + args + " 2>&1").c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

inline void StartGateway() {
  Gateway& g = TheGateway();
  for (const char* bin : {"/usr/bin/radosgw", "/usr/bin/ceph-mon", "/usr/bin/ceph-osd", "/usr/bin/radosgw-admin"}) {
    if (access(bin, X_OK) != 0) {
      g.Missing = true;
      g.Why = std::string(bin) + " is missing (install radosgw ceph-mon ceph-osd ceph-common)";
      return;
    }
  }
  char tmpl[] = "/tmp/qs-s3-gateway-XXXXXX";
  if (!mkdtemp(tmpl)) {
    g.Why = "no temporary folder";
    return;
  }
  g.Dir = tmpl;
  int st = 0;
  std::string out;
  for (int attempt = 0; attempt < 2; attempt++) {
    out = RunGatewayScript("start " + g.Dir, &st);
    if (st == 0) break;
  }
  if (st != 0) {
    g.Why = "the gateway did not start: " + out;
    return;
  }
  auto field = [&out](const std::string& name) {
    size_t at = out.find(name + "=");
    if (at == std::string::npos) return std::string();
    size_t end = out.find('\n', at);
    return out.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
  };
  g.Endpoint = field("QS_S3_ENDPOINT");
  g.AccessKey = field("QS_S3_ACCESS_KEY");
  g.SecretKey = field("QS_S3_SECRET_KEY");
  g.Up = !g.Endpoint.empty() && !g.AccessKey.empty() && !g.SecretKey.empty();
  if (!g.Up) g.Why = "the gateway gave no endpoint: " + out;
}

// The gateway, started on the first call.
inline Gateway& UsedGateway() {
  static std::once_flag once;
  std::call_once(once, StartGateway);
  return TheGateway();
}

class GatewayEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    Gateway& g = TheGateway();
    if (g.Dir.empty()) return;
    int st = 0;
    RunGatewayScript("stop " + g.Dir, &st);
    std::error_code ec;
    std::filesystem::remove_all(g.Dir, ec);
  }
};

// A fresh bucket name for one test (3 to 63 lower-case letters, digits, "-").
inline std::string FreshBucket(const std::string& what) {
  static std::atomic<int> n{0};
  std::string name = "qs-" + std::to_string(getpid()) + "-" + std::to_string(n++) + "-";
  for (char c : what) {
    if (name.size() >= 60) break;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a')
                                   : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  }
  return name;
}

}  // namespace qs::testing_s3

// Skips the test when the Ceph packages are missing, fails it when the
// gateway should run and does not.
#define REQUIRE_GATEWAY()                        \
  do {                                           \
    auto& gw_ = ::qs::testing_s3::UsedGateway(); \
    if (gw_.Missing) GTEST_SKIP() << gw_.Why;    \
    if (!gw_.Up) FAIL() << gw_.Why;              \
  } while (false)
