// Server: the HTTP bridge between the page and the application object.
//
// Serves, on 127.0.0.1 only:
//   GET  /, /assets/*, /appicon.png, /favicon.png   the embedded interface
//   POST /api/call/<Command>   body: JSON array of arguments;
//        200 {"result": v} | 200 {"error": text} | 400 {"error": text} | 404
//   GET  /api/events           text/event-stream; each "data:" line is a JSON
//        array of {"name", "data"} objects in emitting order, a run's "exec"
//        progress only as its newest state (see EventHub)
//   POST /api/dialog/<id>      body {"path": text}: answers a page dialog
// Every request needs the token (?token= on a GET, answered with an HttpOnly
// SameSite=Strict cookie, the cookie itself, or "Authorization: Bearer"):
// 401 otherwise. A Host other than the listening address, or an Origin that is
// set and differs from it, gives 403. No CORS headers are sent.
//
// Each connection is served on a thread of its own (threads are reused), so
// open event streams and slow commands never hold up other calls. A request
// must arrive whole within seconds of its start; connections that have not
// shown the token and wait for a request are few at most (the longest
// waiting is closed past the bound), and one answered without access is
// closed after the answer: slow or silent connections of other local
// processes cannot take the threads the page's calls need.
//
// Thread-safety: Start and Stop from one thread; the accessors from any.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge/command.h"
#include "bridge/dialogs.h"
#include "bridge/events.h"
#include "common/error.h"

namespace httplib {
class Server;
}

namespace qs::bridge {

class Server {
 public:
  // `commands` must stay valid while the server runs. A token is generated
  // unless one is given (tests).
  explicit Server(CommandTable commands, std::string token = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0 = any free port) and starts serving on a
  // background thread. Returns an error when the port cannot be bound.
  Error Start(int port = 0);
  // Stops accepting, ends the event streams, cancels waiting dialogs and
  // waits for the connections to finish, but for a command still running
  // after the grace time (5 s unless set) no longer: its thread is left
  // behind, holding what it needs of the HTTP server, and ends with the
  // process. The command table (and what its commands use) must then stay
  // valid until the process ends or the command returns.
  void Stop();
  // The longest Stop waits for running commands; set before Stop.
  void SetStopGrace(std::chrono::milliseconds grace);

  // The event fan-out that the shell publishes to.
  EventHub& Events() { return hub_; }
  // Page dialogs (used by the browser program's shell).
  DialogBroker& Dialogs() { return dialogs_; }

  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string URL() const;

 private:
  void Routes();

  CommandTable commands_;
  std::string token_;
  int port_ = 0;
  EventHub hub_;
  DialogBroker dialogs_;
  struct Listener;
  class Http;
  std::chrono::milliseconds stop_grace_{5000};
  std::shared_ptr<Http> http_;
  std::shared_ptr<Listener> listener_;
  std::thread thread_;
};

// A new random token: 256 bits as 64 lower-case hex digits.
std::string NewToken();

}  // namespace qs::bridge
