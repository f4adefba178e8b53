// Drives a running quillstow-web the way its page does, for the benchmark
// scripts: the user's path through the bridge rather than the engine alone.
//
//   app_bench job   <url> <src> <dst> [--workers N] [--sftp HOST PORT USER PASSWORD]
//       creates a job whose one branch copies <src> to the local folder
//       <dst> (with --sftp: to the folder <dst> on that SFTP server);
//       prints its branch id.
//   app_bench start <url> <branch-id>
//       subscribes to the event stream, starts a backup of the branch and
//       reads every event (parsing each batch, as the page does) until the
//       run's "backup:finished". Prints one line of key=value pairs:
//       seconds (StartBackup to "backup:finished"), status, copied, events,
//       progress (of them "backup:progress"), batches, stream_bytes.
//   app_bench restore <url> <branch-id> <target>
//       restores the whole of the branch's current folder into the folder
//       <target> (files there replaced when different) the same way, until
//       the run's "restore:finished"; prints the same line.
//   app_bench stall <url> [bytes-per-second]
//       opens the event stream and then reads at most that many bytes a
//       second (default 0: nothing at all) until killed: a client whose page
//       does not keep up.
//
// <url> is the line quillstow-web prints: http://127.0.0.1:PORT/?token=TOKEN
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "common/json.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr,
               "usage: app_bench job <url> <src> <dst> [--workers N] [--sftp HOST PORT USER PASSWORD]\n"
               "       app_bench start <url> <branch-id>\n"
               "       app_bench restore <url> <branch-id> <target>\n"
               "       app_bench stall <url> [bytes-per-second]\n");
  return 2;
}

struct Address {
  int Port = 0;
  std::string Token;
};

bool ParseURL(const std::string& url, Address* out) {
  const std::string prefix = "http://127.0.0.1:";
  const size_t t = url.find("/?token=");
  if (url.rfind(prefix, 0) != 0 || t == std::string::npos) return false;
  out->Port = std::atoi(url.substr(prefix.size(), t - prefix.size()).c_str());
  out->Token = url.substr(t + 8);
  return out->Port > 0 && !out->Token.empty();
}

httplib::Headers Auth(const Address& a) { return {{"Authorization", "Bearer " + a.Token}}; }

// Calls a command; exits the program when it fails.
qs::Json Call(const Address& a, const std::string& name, const qs::Json& args) {
  httplib::Client c("127.0.0.1", a.Port);
  c.set_read_timeout(600, 0);
  auto r = c.Post("/api/call/" + name, Auth(a), qs::Marshal(args), "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "%s: HTTP failure\n", name.c_str());
    std::exit(1);
  }
  qs::Json body = qs::Json::parse(r->body);
  // A test server met for the first time: the bench accepts its key, as the
  // user would after comparing the fingerprint, and asks again.
  if (body.contains("hostKey") && name != "TrustHostKey") {
    const qs::Json& key = body["hostKey"];
    Call(a, "TrustHostKey", qs::Json::array({key["host"], key["port"], key["fingerprint"]}));
    return Call(a, name, args);
  }
  if (body.contains("error")) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), body["error"].dump().c_str());
    std::exit(1);
  }
  return body["result"];
}

int Job(const Address& a, int argc, char** argv) {
  if (argc < 5) return Usage();
  qs::Json update = {{"name", "bench"},     {"sourcePath", argv[3]}, {"destType", "local"},
                     {"destPath", argv[4]}, {"copyWorkers", 5},      {"excludePatterns", qs::Json::array()}};
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--workers" && i + 1 < argc) {
      update["copyWorkers"] = std::atoi(argv[++i]);
    } else if (arg == "--sftp" && i + 4 < argc) {
      update["destType"] = "sftp";
      update["sftpHost"] = argv[++i];
      update["sftpPort"] = std::atoi(argv[++i]);
      update["sftpUser"] = argv[++i];
      update["sftpPassword"] = argv[++i];
    } else {
      return Usage();
    }
  }
  // One job at a time, as a user would have: the jobs of earlier cases and
  // repetitions (same name, same folders) would overlap this one.
  for (const auto& old : Call(a, "ListJobs", qs::Json::array())) Call(a, "DeleteJob", qs::Json::array({old["id"]}));
  qs::Json job = Call(a, "CreateJob", qs::Json::array({"bench"}));
  const std::string id = job["branches"][0]["id"];
  update["id"] = id;
  Call(a, "UpdateBranch", qs::Json::array({update}));
  std::printf("%s\n", id.c_str());
  return 0;
}

// Reads the event stream until the run with the given id has finished
// (the event named finished_event: "backup:finished", "restore:finished").
class StreamReader {
 public:
  StreamReader(const Address& a, std::string finished_event)
      : client_("127.0.0.1", a.Port), finished_event_(std::move(finished_event)) {
    client_.set_read_timeout(3600, 0);
    thread_ = std::thread([this, a] {
      client_.Get("/api/events", Auth(a), [this](const char* data, size_t n) { return Feed(data, n); });
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    client_.stop();
    thread_.join();
  }
  bool WaitSubscribed() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return subscribed_ || ended_; });
    return subscribed_;
  }
  void Expect(const std::string& run_id) {
    std::lock_guard<std::mutex> lock(mu_);
    run_id_ = run_id;
    cv_.notify_all();
  }
  // The run's finished event's payload (null when the stream ended first)
  // and the moment it arrived.
  qs::Json WaitFinished(Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return finished_.is_object() || ended_; });
    *at = finished_at_;
    return finished_;
  }
  long long Events = 0, Progress = 0, Batches = 0, Bytes = 0;

 private:
  bool Feed(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    Bytes += static_cast<long long>(n);
    buffer_.append(data, n);
    size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.find(": subscribed") != std::string::npos) subscribed_ = true;
      const size_t d = block.find("data: ");
      if (d == std::string::npos) continue;
      const qs::Json batch = qs::Json::parse(block.substr(d + 6, block.find('\n', d) - d - 6));
      ++Batches;
      for (const auto& e : batch) {
        ++Events;
        const std::string name = e.value("name", "");
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ":progress") == 0) ++Progress;
        if (name == finished_event_) pending_finished_.push_back(e["data"]);
      }
    }
    // The run id is known once StartBackup has answered, which may be after
    // the run's first events (or, for a short run, its end) arrived.
    for (const auto& f : pending_finished_) {
      if (!run_id_.empty() && f["id"] == run_id_ && !finished_.is_object()) {
        finished_ = f;
        finished_at_ = Clock::now();
      }
    }
    cv_.notify_all();
    return !stop_;
  }

  httplib::Client client_;
  const std::string finished_event_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::string run_id_;
  std::vector<qs::Json> pending_finished_;
  qs::Json finished_;
  Clock::time_point finished_at_;
  bool subscribed_ = false, ended_ = false, stop_ = false;
};

// Calls command with args (which starts a run and answers with it) and reads
// the event stream until that run's finished_event; prints the result line.
int RunThrough(const Address& a, const std::string& command, const qs::Json& args, const std::string& finished_event) {
  StreamReader stream(a, finished_event);
  if (!stream.WaitSubscribed()) {
    std::fprintf(stderr, "event stream refused\n");
    return 1;
  }
  const auto start = Clock::now();
  qs::Json run = Call(a, command, args);
  stream.Expect(run["id"]);
  Clock::time_point end;
  qs::Json finished = stream.WaitFinished(&end);
  if (!finished.is_object()) {
    std::fprintf(stderr, "event stream ended before the run finished\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(end - start).count();
  const std::string status = finished.value("status", "");
  std::printf("seconds=%.3f status=%s copied=%lld events=%lld progress=%lld batches=%lld stream_bytes=%lld\n", seconds,
              status.c_str(), finished.value("filesCopied", 0LL), stream.Events, stream.Progress, stream.Batches,
              stream.Bytes);
  return status == "success" ? 0 : 1;
}

int Start(const Address& a, const std::string& branch_id) {
  return RunThrough(a, "StartBackup", qs::Json::array({branch_id, true}), "backup:finished");
}

int Restore(const Address& a, const std::string& branch_id, const std::string& target) {
  qs::Json request = qs::Json::object();
  request["branchId"] = branch_id;
  request["paths"] = qs::Json::array({""});
  request["target"] = target;
  request["conflict"] = "replace";
  return RunThrough(a, "StartRestore", qs::Json::array({request}), "restore:finished");
}

// A raw connection, so that nothing reads ahead of what we choose to read.
int Stall(const Address& a, long rate) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small receive buffer, as a busy page's would soon be full.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.Port) +
                              "\r\nAuthorization: Bearer " + a.Token + "\r\nAccept: text/event-stream\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
  std::vector<char> buf(rate > 0 ? static_cast<size_t>(rate) : 1);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (rate > 0 && ::read(fd, buf.data(), buf.size()) <= 0) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  Address a;
  if (!ParseURL(argv[2], &a)) {
    std::fprintf(stderr, "not a quillstow-web address: %s\n", argv[2]);
    return 2;
  }
  if (cmd == "job") return Job(a, argc, argv);
  if (cmd == "start" && argc == 4) return Start(a, argv[3]);
  if (cmd == "restore" && argc == 5) return Restore(a, argv[3], argv[4]);
  if (cmd == "stall" && argc <= 4) return Stall(a, argc == 4 ? std::atol(argv[3]) : 0);
  return Usage();
}
