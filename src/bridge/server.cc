#include "bridge/server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/assets.h"
#include "common/thread_annotations.h"
#include "common/uuid.h"

namespace qs::bridge {
namespace {

// A task queue that grows: a connection never waits for another one to end
// (event streams stay open for the life of the page). Idle threads are reused.
class ElasticPool : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max_threads) : max_(max_threads) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    MutexLock lock(&mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    }
    cv_.NotifyOne();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      MutexLock lock(&mu_);
      stopping_ = true;
      cv_.NotifyAll();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    MutexLock lock(&mu_);
    for (;;) {
      ++idle_;
      while (!stopping_ && queue_.empty()) cv_.Wait();
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      mu_.Unlock();
      fn();
      mu_.Lock();
    }
  }

  const size_t max_;
  Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// ---- connections ----
//
// Every connection is read through ConnStream, which bounds the time a
// request may take to arrive: whoever opens a connection must send the whole
// request (head and body) within kRequestReadLimit of its first byte (the
// first request: of the connection's start), and a kept-alive connection may
// stay idle for the keep-alive time only. Connections that never showed the
// token and are waiting for a request are few at most (kMaxWaitingStrangers):
// past that, the one waiting longest is closed. A request whose head arrives
// within kHeadGrace (the page's do) never counts as waiting. So any number of slow or
// silent connections from other local processes holds only that many
// threads, for seconds, and the page's own requests are always read.

// The longest a request may take to arrive once it began.
constexpr auto kRequestReadLimit = std::chrono::seconds(5);
// The longest a kept-alive connection waits for its next request.
constexpr auto kKeepAliveIdle = std::chrono::seconds(2);
// Connections without the token that may wait for a request at once.
constexpr size_t kMaxWaitingStrangers = 64;
// How long a new request's head may take to arrive before its connection
// counts as waiting (and, without the token, may be closed for others): the
// page sends its requests whole at once.
constexpr auto kHeadGrace = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

class WaitingConnections;

// One connection's state. While the connection is in the registry of
// waiting connections, other threads read it under the registry's lock; its
// own thread changes it only while it is out of the registry.
struct Connection {
  int Fd = -1;
  WaitingConnections* Registry = nullptr;
  // Set once a request on it carried the token.
  bool Trusted = false;
  // Set when a request was answered without the token (401/403): the
  // connection is closed after the answer.
  bool Refused = false;
};

// The connections waiting for a request, oldest first; a stranger past the
// bound is shut down (its reader wakes and the connection ends). An entry
// leaves the registry (under the lock) before its socket is closed, so a
// shutdown never reaches a reused descriptor.
class WaitingConnections {
 public:
  void Add(Connection* c) {
    MutexLock lock(&mu_);
    waiting_.push_back(c);
    if (c->Trusted) return;
    size_t strangers = 0;
    for (Connection* w : waiting_) strangers += w->Trusted ? 0 : 1;
    for (auto it = waiting_.begin(); strangers > kMaxWaitingStrangers && it != waiting_.end();) {
      if ((*it)->Trusted) {
        ++it;
        continue;
      }
      ::shutdown((*it)->Fd, SHUT_RDWR);
      it = waiting_.erase(it);
      --strangers;
    }
  }
  void Remove(Connection* c) {
    MutexLock lock(&mu_);
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), c), waiting_.end());
  }
  // Wakes every waiting connection so that it ends (the server stops).
  void CloseAll() {
    MutexLock lock(&mu_);
    for (Connection* w : waiting_) ::shutdown(w->Fd, SHUT_RDWR);
    waiting_.clear();
  }

 private:
  Mutex mu_;
  std::deque<Connection*> waiting_ GUARDED_BY(mu_);
};

// The connection a thread serves, for the access check (which marks it).
thread_local Connection* t_connection = nullptr;

// A socket read with a deadline and a buffer, written with the write time
// limit.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int fd, time_t write_timeout_sec)
      : fd_(fd), write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)) {}

  // Reads from now on must end by the deadline.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Waits until the next request's first byte is here, or the limit passes.
  bool WaitForData(std::chrono::milliseconds limit) {
    if (pos_ < len_) return true;
    return Poll(POLLIN, static_cast<int>(limit.count())) > 0;
  }

  // Takes in what has already arrived, without waiting; true when it holds
  // a whole request head (the browser sends one at once).
  bool HeadBuffered() {
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    while (len_ < sizeof buf_) {
      const ssize_t n = ::recv(fd_, buf_ + len_, sizeof buf_ - len_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) ended_ = true;
      if (n <= 0) break;
      len_ += static_cast<size_t>(n);
    }
    return std::string_view(buf_, len_).find("\r\n\r\n") != std::string_view::npos;
  }
  // Waits up to limit for a whole request head; false when none is here by
  // then (or the peer ended, or the head is larger than the buffer).
  bool WaitForHead(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (HeadBuffered()) return true;
      if (ended_ || len_ == sizeof buf_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || Poll(POLLIN, static_cast<int>(left)) <= 0) return false;
    }
  }

  bool is_readable() const override { return pos_ < len_ || Poll(POLLIN, Remaining()) > 0; }
  bool is_writable() const override { return Poll(POLLOUT, write_timeout_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ >= len_) {
      pos_ = len_ = 0;
      for (;;) {
        if (Poll(POLLIN, Remaining()) <= 0) return -1;
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return -1;
        len_ = static_cast<size_t>(n);
        break;
      }
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t off = 0;
    while (off < size) {
      if (Poll(POLLOUT, write_timeout_ms_) <= 0) return -1;
      const ssize_t n = ::send(fd_, ptr + off, size - off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return -1;
      off += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }
  int Poll(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const int rc = ::poll(&p, 1, timeout_ms);
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && (p.revents & (POLLERR | POLLNVAL))) return -1;
      return rc;
    }
  }
  void Address(bool local, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    auto* a = reinterpret_cast<sockaddr*>(&addr);
    ip.clear();
    port = 0;
    if ((local ? ::getsockname(fd_, a, &len) : ::getpeername(fd_, a, &len)) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  int write_timeout_ms_;
  Clock::time_point deadline_ = Clock::now() + kRequestReadLimit;
  char buf_[16384];
  size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

}  // namespace

// The HTTP library's server with the connections served as above.
class Server::Http : public httplib::Server {
 public:
  // Raises the listening backlog (the library's is a handful), so that a
  // burst of connections is queued rather than dropped.
  void WidenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
  // Ends the connections that wait for a request, so that stopping is prompt.
  void CloseWaiting() { waiting_.CloseAll(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn;
    conn.Fd = sock;
    conn.Registry = &waiting_;
    ConnStream stream(sock, write_timeout_sec_);
    bool first = true;
    for (size_t count = keep_alive_max_count_; count > 0 && is_running(); --count) {
      // A request whose head is here already is read at once; only one
      // still arriving waits (and, without the token, may be closed).
      if (!stream.WaitForHead(kHeadGrace)) waiting_.Add(&conn);
      // A new connection has the whole limit for its first request; a kept
      // one waits for the next only the keep-alive time.
      const std::chrono::milliseconds idle =
          first ? std::chrono::milliseconds(kRequestReadLimit) : std::chrono::milliseconds(kKeepAliveIdle);
      bool go = stream.WaitForData(idle);
      stream.SetDeadline(Clock::now() + kRequestReadLimit);
      bool closed = false;
      if (go) {
        t_connection = &conn;
        go = process_request(stream, count == 1, closed, nullptr);
        t_connection = nullptr;
      }
      waiting_.Remove(&conn);
      first = false;
      if (!go || closed || conn.Refused) break;
    }
    waiting_.Remove(&conn);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  WaitingConnections waiting_;
};

namespace {

// With the charset parameter the HTTP library leaves answers uncompressed:
// on the loopback compression only costs time (a large log bundle took many
// seconds to brotli-compress).
constexpr char kJsonType[] = "application/json; charset=utf-8";

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(Marshal(body), kJsonType);
}

void SendError(httplib::Response& res, int status, const std::string& text) {
  Json body = Json::object();
  body["error"] = text;
  SendJson(res, status, body);
}

// The largest request body the bridge takes, however it is sent: with a
// length, in chunks, or until the connection closes.
constexpr size_t kMaxBody = 16u << 20;

// Answers a request whose body is left unread; the connection is closed
// after the answer, since what follows on it is the rest of that body.
void RefuseBody(httplib::Response& res, int status, const std::string& text) {
  SendError(res, status, text);
  res.set_header("Connection", "close");
}

// Reads a request body into `body`, holding at most kMaxBody bytes. A larger
// body is refused (413): one sent in chunks or until the connection closes
// as soon as it passes the limit, without reading the rest; one with a
// declared length before any of it is kept. False when the body was refused
// or could not be read; the answer is then set.
bool ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
              std::string* body) {
  if (req.is_multipart_form_data()) {
    RefuseBody(res, 415, "request body must be JSON");
    return false;
  }
  const std::string too_large = "request body larger than " + std::to_string(kMaxBody >> 20) + " MiB";
  bool over = false;
  bool read = reader([&](const char* data, size_t n) {
    if (n > kMaxBody - body->size()) {
      over = true;
      return false;
    }
    body->append(data, n);
    return true;
  });
  // A declared length past the limit is skipped unread by the HTTP library,
  // which then sets 413 itself.
  if (over || res.status == 413) {
    RefuseBody(res, 413, too_large);
    return false;
  }
  if (!read) {
    RefuseBody(res, 400, "request body could not be read");
    return false;
  }
  return true;
}

bool SameToken(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The value of one cookie from a Cookie header, or "".
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) part = part.substr(start);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

}  // namespace

std::string NewToken() {
  unsigned char raw[32];
  RandomBytes(raw, sizeof raw);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Server::Server(CommandTable commands, std::string token)
    : commands_(std::move(commands)), token_(token.empty() ? NewToken() : std::move(token)), dialogs_(&hub_) {}

Server::~Server() { Stop(); }

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/?token=" + token_; }

// Tells when the listening thread has finished: the HTTP library joins its
// connection threads before listen returns.
struct Server::Listener {
  Mutex Mu;
  CondVar Cv{&Mu};
  bool Done GUARDED_BY(Mu) = false;

  void Finish() {
    MutexLock lock(&Mu);
    Done = true;
    Cv.NotifyAll();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    MutexLock lock(&Mu);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!Done && Cv.WaitUntil(until)) {
    }
    return Done;
  }
};

Error Server::Start(int port) {
  if (http_) return Error::New("bridge server already started");
  http_ = std::make_shared<Http>();
  http_->new_task_queue = [] { return new ElasticPool(512); };
  http_->set_payload_max_length(kMaxBody);
  // Answers say how long a kept connection stays open ("Keep-Alive:
  // timeout="): clients that keep connections for reuse must not send on
  // one the server has already closed.
  http_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
  Routes();
  int bound;
  if (port == 0) {
    bound = http_->bind_to_any_port("127.0.0.1");
  } else {
    bound = http_->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    http_.reset();
    return Error::New("bridge: cannot listen on 127.0.0.1");
  }
  port_ = bound;
  http_->WidenBacklog();
  listener_ = std::make_shared<Listener>();
  // The thread holds the HTTP server and its own completion flag, so that a
  // thread left behind by Stop never reaches freed memory of either.
  thread_ = std::thread([http = http_, listener = listener_] {
    http->listen_after_bind();
    listener->Finish();
  });
  return Error();
}

void Server::SetStopGrace(std::chrono::milliseconds grace) { stop_grace_ = grace; }

void Server::Stop() {
  hub_.Close();
  dialogs_.Close();
  if (http_) {
    http_->stop();
    http_->CloseWaiting();
  }
  if (thread_.joinable()) {
    // Idle connections and event streams end within moments; a command that
    // is still running after the grace time is left to end with the process,
    // so that quitting never waits for ever on a blocked command.
    if (listener_->WaitFor(stop_grace_)) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  http_.reset();
}

void Server::Routes() {
  httplib::Server& svr = *http_;
  svr.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"}});

  // Access control before any route: the address the page must be served
  // from, then the token.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The connection's head has arrived: it no longer counts as waiting.
    // Answered without access, it is closed after the answer.
    if (t_connection) t_connection->Registry->Remove(t_connection);
    auto refuse = [&](int status, const char* text) {
      if (t_connection) t_connection->Refused = true;
      SendError(res, status, text);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    };
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    if (req.get_header_value("Host") != self) return refuse(403, "forbidden");
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + self) {
      return refuse(403, "forbidden");
    }
    const std::string cookie_name = "qs_token_" + std::to_string(port_);
    bool ok = false;
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) ok = SameToken(auth.substr(7), token_);
    if (!ok && req.has_header("Cookie"))
      ok = SameToken(CookieValue(req.get_header_value("Cookie"), cookie_name), token_);
    if (!ok && req.method == "GET" && req.has_param("token")) {
      ok = SameToken(req.get_param_value("token"), token_);
      if (ok) {
        res.set_header("Set-Cookie", cookie_name + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      }
    }
    if (!ok) return refuse(401, "unauthorized");
    if (t_connection) t_connection->Trusted = true;
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Request bodies are read through ReadBody, which holds the size limit
  // for every way a body can be sent.
  svr.Post(R"(/api/call/([A-Za-z0-9_]+))",
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             std::string text;
             if (!ReadBody(req, res, reader, &text)) return;
             auto it = commands_.find(req.matches[1].str());
             if (it == commands_.end()) {
               SendError(res, 404, "unknown command");
               return;
             }
             Json args = Json::array();
             if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
               auto parsed = ParseJson(text);
               if (!parsed.ok()) {
                 SendError(res, 400, "malformed arguments: " + parsed.error().message());
                 return;
               }
               args = std::move(parsed.value());
             }
             if (!args.is_array()) {
               SendError(res, 400, "arguments must be a JSON array");
               return;
             }
             CallOutcome out;
             try {
               out = it->second(args);
             } catch (const std::exception& e) {
               out = CallOutcome::Fail(std::string("internal error: ") + e.what());
             }
             Json body = Json::object();
             switch (out.Kind) {
               case CallOutcome::Kind::kResult:
                 body["result"] = std::move(out.Result);
                 SendJson(res, 200, body);
                 break;
               case CallOutcome::Kind::kError:
                 body["error"] = out.Error;
                 if (out.Extra.is_object()) {
                   for (auto it = out.Extra.begin(); it != out.Extra.end(); ++it) body[it.key()] = it.value();
                 }
                 SendJson(res, 200, body);
                 break;
               case CallOutcome::Kind::kBadRequest: SendError(res, 400, out.Error); break;
             }
           });

  svr.Post(R"(/api/dialog/([0-9]{1,18}))",
           [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             std::string text;
             if (!ReadBody(req, res, reader, &text)) return;
             auto parsed = ParseJson(text);
             if (!parsed.ok() || !parsed->is_object()) {
               SendError(res, 400, "body must be a JSON object with \"path\"");
               return;
             }
             std::string path;
             auto p = parsed->find("path");
             if (p != parsed->end() && !p->is_null()) {
               if (!p->is_string()) {
                 SendError(res, 400, "\"path\" must be a string");
                 return;
               }
               path = p->get<std::string>();
             }
             if (!dialogs_.Answer(std::stoull(req.matches[1].str()), path)) {
               SendError(res, 404, "no such dialog");
               return;
             }
             Json body = Json::object();
             body["result"] = nullptr;
             SendJson(res, 200, body);
           });

  // The event stream. A subscription that the hub closes (it fell too far
  // behind) ends the stream; the client reconnects with Last-Event-ID and
  // resumes from the hub's history.
  svr.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t resume = 0;
    std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.size() < 20 && last.find_first_not_of("0123456789") == std::string::npos) {
      resume = std::stoull(last);
    }
    // Subscribe before answering so that nothing published from now on is
    // missed; the first line tells the client that it is subscribed.
    auto sub = hub_.Subscribe(resume);
    auto greeted = std::make_shared<bool>(false);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, greeted](size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            static const std::string kHello = "retry: 1000\n: subscribed\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          if (!sub->Wait(std::chrono::seconds(5))) {
            if (sub->Closed()) {
              sink.done();
              return true;
            }
            static const std::string kPing = ": ping\n\n";
            return sink.write(kPing.data(), kPing.size());
          }
          // Gather what follows closely, so a burst goes out as one batch
          // in which a run's progress is only its newest state; the first
          // event of a batch waits at most this long (well within the 50 ms
          // a client may expect between flushes), and an event that is not
          // progress (a run's end) ends the wait at once.
          sub->Gather(std::chrono::milliseconds(40));
          auto events = sub->Take(std::chrono::milliseconds(0));
          if (events.empty()) return true;  // closed meanwhile: ended on the next call
          std::string text = "id: " + std::to_string(events.back().Seq) + "\ndata: [";
          for (size_t i = 0; i < events.size(); ++i) {
            if (i) text.push_back(',');
            text += events[i].Json;
          }
          text += "]\n\n";
          return sink.write(text.data(), text.size());
        },
        [this, sub](bool) { hub_.Unsubscribe(sub); });
  });

  // A body sent anywhere else is read within the same limit before the
  // answer, never buffered whole by the HTTP library.
  auto no_such_route = [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string text;
    if (ReadBody(req, res, reader, &text)) SendError(res, 404, "not found");
  };
  svr.Post(R"(/.*)", no_such_route);
  svr.Put(R"(/.*)", no_such_route);
  svr.Patch(R"(/.*)", no_such_route);
  svr.Delete(R"(/.*)", no_such_route);

  svr.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    const Asset* asset = FindAsset(req.path);
    if (!asset) {
      SendError(res, 404, "not found");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(asset->Data.data(), asset->Data.size(), asset->ContentType.c_str());
  });
}

}  // namespace qs::bridge
