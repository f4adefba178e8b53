#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace qs {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  // Output elements; "leading_dotdot" counts the leading ".." kept in a
  // relative path.
  std::vector<std::string_view> elems;
  size_t leading_dotdot = 0;
  std::string_view rest(path);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (elems.size() > leading_dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++leading_dotdot;
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::Sys("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    Error err = MkdirAll(path.substr(0, slash), mode);
    if (err) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // A concurrent creator, or a parent that is a link to a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::Sys("mkdir", path, e);
  }
  return Error();
}

Error WriteAll(int fd, const std::string& content, const std::string& name) {
  return WriteAll(fd, content.data(), content.size(), name);
}

Error WriteAll(int fd, const char* data, size_t n, const std::string& name) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, data + put, n - put);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error::Sys("write", name, errno);
    put += static_cast<size_t>(w);
  }
  return Error();
}

}  // namespace qs
