// One running instance per user session, and the "show your window" signal a
// second start sends to the first.
//
// The instance lock is an exclusive flock on a lock file in the configuration
// folder ("quillstow.lock" for kInstanceName). The kernel releases it when the
// holding process ends, however it ends, so a crash never blocks the next
// start. The show signal is the file "show.signal" in the configuration
// folder: a second start rewrites it, and the first instance's watcher acts
// on each forward move of its modification time.
//
// All functions are thread-safe.
#pragma once

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace qs::platform {

// The instance name the application passes to Acquire.
inline constexpr char kInstanceName[] = "QuillstowSingleInstance";

// Gives back the instance lock; calling it more than once is harmless.
using ReleaseFunc = std::function<void()>;

// The one error value "another instance is already running".
const Error& ErrAnotherInstance();

// Takes the instance lock for name. When another process (or another Acquire
// in this one) holds it, sends SignalShow (its result ignored) and fails with
// ErrAnotherInstance(); other failures (configuration folder, lock file) are
// returned as they come.
Result<ReleaseFunc> Acquire(const std::string& name);

// Writes the current local time (RFC 3339) to "show.signal" in the
// configuration folder, replacing its content (mode 0644).
Error SignalShow();

// Starts a background task that polls "show.signal" every 500 ms and calls
// show (when given) each time its modification time moves past the last one
// seen. A file that exists when the watch starts does not count. The task
// ends, and no further call of show starts, once stop is cancelled; it does
// not start at all when the configuration folder cannot be found. Returns at
// once. show runs on the watcher's thread.
void WatchShowSignals(const ContextPtr& stop, std::function<void()> show);

}  // namespace qs::platform
