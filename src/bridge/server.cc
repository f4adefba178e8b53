#include "bridge/server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/assets.h"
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
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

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
  std::mutex Mu;
  std::condition_variable Cv;
  bool Done = false;

  void Finish() {
    std::lock_guard<std::mutex> lock(Mu);
    Done = true;
    Cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(Mu);
    return Cv.wait_for(lock, limit, [&] { return Done; });
  }
};

Error Server::Start(int port) {
  if (http_) return Error::New("bridge server already started");
  http_ = std::make_shared<httplib::Server>();
  http_->new_task_queue = [] { return new ElasticPool(512); };
  http_->set_payload_max_length(kMaxBody);
  http_->set_keep_alive_timeout(2);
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
  if (http_) http_->stop();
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
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    if (req.get_header_value("Host") != self) {
      SendError(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + self) {
      SendError(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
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
    if (!ok) {
      SendError(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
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
          // a client may expect between flushes).
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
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
