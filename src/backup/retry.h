// The retry rule used for every copy and deletion of a run.
//
// Thread-safe: retry keeps no state of its own.
#pragma once

#include <chrono>
#include <functional>

#include "common/context.h"
#include "common/error.h"

namespace qs::backup {

// How retry pauses; tests pass one that records the pauses instead.
using RetrySleeper = std::function<void(std::chrono::milliseconds)>;

// Runs op up to `attempts` times and returns at its first success. After each
// failed attempt, the last one included, it pauses 200 ms x the attempt's
// number (200, 400, 600 ms for three attempts), then returns the last
// attempt's error. Once ctx has ended (before a pause or during one) it
// neither pauses nor tries again: it returns the last attempt's error at once.
Error Retry(const ContextPtr& ctx, int attempts, const std::function<Error()>& op, const RetrySleeper& sleep = nullptr);

}  // namespace qs::backup
