#include "backup/retry.h"

#include <thread>

namespace qs::backup {

Error retry(int attempts, const std::function<Error()>& op, const retrySleeper& sleep) {
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    last = op();
    if (!last) return Error();
    const std::chrono::milliseconds pause(200 * attempt);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
  return last;
}

}  // namespace qs::backup
