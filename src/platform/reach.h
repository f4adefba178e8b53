// Whether a server can be reached at all: a TCP connection to its port.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace qs::platform {

// Opens (and closes at once) a TCP connection to host:port, trying each of
// the host's addresses, within `timeout` in all. No error when one answers;
// otherwise the last reason ("connection refused", "no route to host", a
// name that does not resolve, "timed out").
Error ReachServer(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace qs::platform
