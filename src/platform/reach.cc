/*
 * Resolves a host and tries its addresses in turn with a non-blocking connect, closing each socket
 * once its outcome is known. The attempts share one deadline, so a slow address leaves less time
 * for the next. The first address that accepts ends the search; otherwise the last recorded error
 * is returned.
 */
#include "platform/reach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qs::platform {

Error ReachServer(const std::string& host, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::New("cannot resolve " + host + ": " + gai_strerror(rc));
  }
  Error last = Error::New("no address for " + host);
  for (struct addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      struct pollfd p {};
      p.fd = fd;
      p.events = POLLOUT;
      // Once the deadline has passed the wait is 0, which makes poll return at once; a negative
      // value would wait without limit.
      int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (n <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        // Writability only means the connect has finished; SO_ERROR tells how, with 0 for success.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    close(fd);
    if (err == 0) {
      freeaddrinfo(found);
      return Error();
    }
    std::string why = std::strerror(err);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    last = Error::New(host + ":" + service + ": " + why);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  return last;
}

}  // namespace qs::platform
