/*
 * Repeats an operation until it succeeds, its attempts run out or the context ends, with a longer
 * pause after each failure.
 */
#include "backup/retry.h"

namespace qs::backup {

Error Retry(const ContextPtr& ctx, int attempts, const std::function<Error()>& op, const RetrySleeper& sleep) {
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = op();
    if (!last) return Error();
    if (ctx->Done()) return last;
    const std::chrono::milliseconds pause(200 * attempt);
    if (sleep) {
      sleep(pause);
      // The sleeper is not passed ctx, so the context's end is checked here.
      if (ctx->Done()) return last;
    } else if (ctx->WaitFor(pause)) {
      return last;
    }
  }
  return last;
}

}  // namespace qs::backup
