#include "backup/mapped_read.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <mutex>

namespace qs::backup {
namespace {

// The range this thread is reading through a mapping, and where to go on a
// fault inside it.
struct MapWindow {
  const char* Begin = nullptr;
  const char* End = nullptr;
  sigjmp_buf Jump;
};

thread_local MapWindow* t_window = nullptr;
struct sigaction g_previous;
std::once_flag g_installed;

void OnBusError(int sig, siginfo_t* info, void* context) {
  MapWindow* w = t_window;
  const char* at = static_cast<const char*>(info->si_addr);
  if (w != nullptr && at >= w->Begin && at < w->End) siglongjmp(w->Jump, 1);
  // Not a fault of ours: as it would have gone without this handler.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // A fault's instruction runs again and the default action follows; a
  // signal sent by a process is sent again.
  ::signal(sig, SIG_DFL);
  if (info->si_code <= 0) ::raise(sig);
}

void InstallGuard() {
  struct sigaction sa {};
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

MappedRead ReadMapped(int fd, int64_t offset, size_t n, void (*consume)(void* state, const char* data, size_t n),
                      void* state) {
  if (n == 0) return MappedRead::kRead;
  std::call_once(g_installed, InstallGuard);
  void* map = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, offset);
  if (map == MAP_FAILED) return MappedRead::kNotMapped;
  MapWindow window;
  window.Begin = static_cast<const char*>(map);
  window.End = window.Begin + n;
  MappedRead outcome = MappedRead::kRead;
  // The signal mask is saved so that leaving the handler restores it.
  if (sigsetjmp(window.Jump, 1) == 0) {
    t_window = &window;
    consume(state, window.Begin, n);
  } else {
    outcome = MappedRead::kShortened;
  }
  t_window = nullptr;
  ::munmap(map, n);
  return outcome;
}

}  // namespace qs::backup
