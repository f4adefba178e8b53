#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "common/files.h"
#include "common/time.h"
#include "platform/folders.h"

namespace qs::platform {

namespace {

constexpr char kLockFileName[] = "quillstow.lock";
constexpr char kSignalFileName[] = "show.signal";
constexpr auto kPollInterval = std::chrono::milliseconds(500);

// The lock file standing for an instance name: "quillstow.lock" for the
// application's own name, "<name>.lock" for any other (plain) name.
Result<std::string> LockFileName(const std::string& name) {
  if (name == kInstanceName) return std::string(kLockFileName);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error::New("invalid instance name " + Quote(name));
  }
  return name + ".lock";
}

// The modification time of path, or nothing when it cannot be read.
bool ModTime(const std::string& path, Time* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *out = Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return true;
}

}  // namespace

const Error& ErrAnotherInstance() {
  static const Error kErr = Error::New("another instance is already running");
  return kErr;
}

Result<ReleaseFunc> Acquire(const std::string& name) {
  auto file = LockFileName(name);
  if (!file.ok()) return file.error();
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  const std::string path = *dir + "/" + *file;
  // O_CLOEXEC: programs this process starts must not inherit (and so keep)
  // the lock after it ends.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Sys("open", path, errno);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) {
      // Asks the running instance to show its window; without the signal it
      // stays as it is, and this one ends all the same.
      (void)SignalShow();
      return ErrAnotherInstance();
    }
    return Error::Sys("flock", path, e);
  }
  // Closing the descriptor drops the lock; the kernel does the same when the
  // process ends in any way.
  auto held = std::make_shared<std::atomic<int>>(fd);
  ReleaseFunc release = [held] {
    int f = held->exchange(-1);
    if (f >= 0) close(f);
  };
  return release;
}

Error SignalShow() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  const std::string path = *dir + "/" + kSignalFileName;
  const std::string content = Time::Now().Local().Format();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Sys("open", path, errno);
  Error err = WriteAll(fd, content, path);
  if (close(fd) != 0 && !err) err = Error::Sys("close", path, errno);
  return err;
}

void WatchShowSignals(const ContextPtr& stop, std::function<void()> show) {
  auto dir = ConfigDir();
  if (!dir.ok()) return;
  const std::string path = *dir + "/" + kSignalFileName;
  Time last;  // zero time: any existing file is newer
  ModTime(path, &last);
  std::thread([stop, show = std::move(show), path, last]() mutable {
    while (!stop->WaitFor(kPollInterval)) {
      Time mtime;
      if (!ModTime(path, &mtime) || !(last < mtime)) continue;
      last = mtime;
      if (show && !stop->Done()) show();
    }
  }).detach();
}

}  // namespace qs::platform
