#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/uuid.h"
#include "platform/folders.h"

namespace qs::platform {

namespace {

constexpr char kAutostartFolder[] = "autostart";
constexpr char kEnvProgram[] = "/usr/bin/env";

// A value of type "string" in a desktop entry file: backslash and the control
// characters that have an escape are written escaped.
std::string EscapeKeyFileString(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// Replaces path with content (mode 0644) through a temporary file and a
// rename, so that the session never reads a half-written entry.
Error WriteFileAtomic(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp-" + NewUUID();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Sys("open", tmp, errno);
  Error err = WriteAll(fd, content, tmp);
  if (close(fd) != 0 && !err) err = Error::Sys("close", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = Error::Sys("rename", tmp + " " + path, errno);
  if (err) unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string QuotePath(const std::string& path) {
  std::string out = "\"";
  for (char c : CleanPath(path)) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Result<std::string> ExePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::Sys("readlink", "/proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // After the program file was replaced (an upgrade), the kernel names the
      // old, deleted file; the new file at the same place is the one to start.
      const std::string deleted = " (deleted)";
      struct stat st;
      if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0 &&
          stat(path.c_str(), &st) != 0) {
        path.resize(path.size() - deleted.size());
      }
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::vector<std::string>> AutostartCommand() {
  auto exe = ExePath();
  if (!exe.ok()) return exe.error();
  const size_t slash = exe->find_last_of('/');
  const std::string folder = exe->substr(0, slash + 1);
  const std::string name = exe->substr(slash + 1);
  if (name == kDesktopProgramName) return std::vector<std::string>{*exe, kStartHiddenOption};
  // The browser program of the same installation: started at login it would
  // take the single-instance lock and keep the desktop program from starting.
  const std::string desktop = folder + kDesktopProgramName;
  struct stat st;
  if (stat(desktop.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(desktop.c_str(), X_OK) == 0) {
    return std::vector<std::string>{desktop, kStartHiddenOption};
  }
  return std::vector<std::string>{*exe};
}

Result<std::string> AutostartEntryPath() {
  auto base = UserConfigDir();
  if (!base.ok()) return base.error();
  return *base + "/" + kAutostartFolder + "/" + kAutostartFileName;
}

Error SetStartWithWindows(bool enabled) {
  auto entry = AutostartEntryPath();
  if (!entry.ok()) return entry.error();
  if (!enabled) {
    // A missing entry, or one that cannot be removed, is no error.
    unlink(entry->c_str());
    return Error();
  }
  auto command = AutostartCommand();
  if (!command.ok()) return command.error();
  // The program's path is quoted; the options are plain words. GLib (and so
  // the GNOME session) refuses an entry whose first Exec word, read before
  // "%%" becomes "%" again, names no program: a path with a '%' is started
  // through env, which is always found.
  std::string exec = command->front().find('%') == std::string::npos ? "" : std::string(kEnvProgram) + " ";
  exec += QuotePath(command->front());
  for (size_t i = 1; i < command->size(); ++i) exec += " " + (*command)[i];
  if (Error err = MkdirAll(entry->substr(0, entry->find_last_of('/')))) return err;
  const std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Quillstow\n"
      "Name[he]=Quillstow\n"
      "Comment=Quillstow backup\n"
      "Comment[he]=\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 Quillstow\n"
      "Icon=quillstow\n"
      "Exec=" +
      EscapeKeyFileString(exec) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(*entry, content);
}

}  // namespace qs::platform
