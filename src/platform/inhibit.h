// Keeping the machine awake while a job runs: a sleep inhibitor taken from
// systemd-logind over the system bus.
//
// logind hands out an inhibitor as a file descriptor; the machine does not go
// to sleep (or, where the user may only delay it, waits a few seconds) while
// the descriptor is open. A desktop without a system bus or without logind
// (a container, another init) has nothing to ask: the program then runs
// exactly as before, only without the inhibitor.
//
// The bus is DBUS_SYSTEM_BUS_ADDRESS when set, else the system bus's standard
// socket. Safe from any thread; each inhibitor is a connection and a call of
// its own, made and closed within Take.
#pragma once

#include <string>

namespace qs::platform {

class SleepInhibitor {
 public:
  // Asks logind to block sleep ("block"), else to delay it ("delay"), naming
  // Quillstow and `why`. An inhibitor that holds nothing when there is no bus,
  // no logind, or both modes are refused. Waits at most a few seconds.
  static SleepInhibitor Take(const std::string& why);

  SleepInhibitor() = default;
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(SleepInhibitor&& other) noexcept : fd_(other.fd_), mode_(std::move(other.mode_)) { other.fd_ = -1; }
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // True while an inhibitor is held.
  bool held() const { return fd_ >= 0; }
  // "block" or "delay" while held, else "".
  const std::string& mode() const { return mode_; }
  // Lets the machine sleep again; harmless when nothing is held.
  void Release();

 private:
  int fd_ = -1;
  std::string mode_;
};

}  // namespace qs::platform
