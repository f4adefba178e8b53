/*
 * Converts a Manifest to and from its text, and loads or replaces that text on disk.
 * FormatManifest and ParseManifest undo each other for non-empty paths, sharing the digest helpers
 * and the escape rule. The file functions treat the text as plain bytes, so checking its form is
 * left to ParseManifest. WriteManifestFile and RemoveManifestFileTemp must agree on the temporary
 * name's suffix.
 */
#include "backup/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace qs::backup {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DigestHex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    // High half first: byte 0xa3 gives 'a' (0xa3 >> 4 = 10), then '3'.
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

std::optional<Digest> ParseDigestHex(std::string_view hex) {
  // The exact length keeps index 2 * i + 1 (at most 63) inside hex.
  if (hex.size() != 64) return std::nullopt;
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

std::string FormatManifest(const Manifest& m) {
  std::string out;
  // An estimate: 67 bytes are fixed per line (64 + 2 + 1), leaving 33 for the path; longer ones
  // just grow the string.
  out.reserve(m.size() * 100);
  for (const auto& [path, digest] : m) {
    // A raw line feed would split the entry in two. The path a\b gives a line that starts with a
    // backslash and ends in a\\b.
    const bool escape = path.find_first_of("\\\n") != std::string::npos;
    if (escape) out += '\\';
    out += DigestHex(digest);
    out += "  ";
    if (!escape) {
      out += path;
    } else {
      for (char c : path) {
        if (c == '\\') {
          out += "\\\\";
        } else if (c == '\n') {
          out += "\\n";
        } else {
          out += c;
        }
      }
    }
    out += '\n';
  }
  return out;
}

Result<Manifest> ParseManifest(std::string_view text) {
  Manifest m;
  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and an unterminated last line would be parsed
    // forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto fail = [line_no](const char* why) {
      return Error::New("manifest line " + std::to_string(line_no) + ": " + why);
    };
    const bool escaped = line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    // 64 digits, two separator characters and at least one path byte, counted after the escape
    // mark is removed; this also keeps line[64] and line[65] in range.
    if (line.size() < 67) return fail("too short");
    std::optional<Digest> digest = ParseDigestHex(line.substr(0, 64));
    if (!digest) return fail("not a sha-256 digest");
    if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return fail("no separator after the digest");
    std::string_view raw = line.substr(66);
    std::string path;
    if (!escaped) {
      path.assign(raw);
    } else {
      path.reserve(raw.size());
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
          path += raw[i];
          continue;
        }
        // Tested before ++i, which would otherwise step past the end of raw.
        if (i + 1 == raw.size()) return fail("a lone backslash");
        const char next = raw[++i];
        if (next == '\\') {
          path += '\\';
        } else if (next == 'n') {
          path += '\n';
        } else {
          return fail("an unknown escape");
        }
      }
    }
    // When a path occurs twice, the later line wins.
    m[std::move(path)] = *digest;
  }
  return m;
}

std::string ManifestPathFor(std::string_view folder_path) {
  while (folder_path.size() > 1 && folder_path.back() == '/') folder_path.remove_suffix(1);
  std::string out(folder_path);
  out += kManifestSuffix;
  return out;
}

Result<std::string> ReadManifestFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::Sys("open", path, errno);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Error::Sys("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void RemoveManifestFileTemp(const std::string& path) { (void)::unlink((path + ".baktmp").c_str()); }

Error WriteManifestFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".baktmp";
  (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Sys("open", tmp, errno);
  Error err = WriteAll(fd, text, tmp);
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (!err && ::fsync(fd) != 0) err = Error::Sys("fsync", tmp, errno);
  // Closed even after a failure, but the first error is the one kept.
  if (::close(fd) != 0 && !err) err = Error::Sys("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::Sys("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace qs::backup
