/*
 * Gives restores a read-only view of one backup version, either through directory descriptors on a
 * local disk or through requests to an SFTP server. A factory at the end checks the root folder
 * and builds the matching reader; from then on a relative path must pass CleanRelPath, and its
 * parent folders are proven to be real folders before anything below them is listed or opened. The
 * local reader proves this by opening the path one element at a time, the SFTP reader by LSTAT
 * plus a shared set of folders already proven. Around the readers sit helpers that sort listings
 * and turn them into JSON. KeptReaders shares open readers between callers, guards them with one
 * mutex and closes idle ones from a background thread.
 */
#include "restore/reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "backup/local.h"
#include "common/text.h"
#include "remote/sftp_client.h"
#include "remote/sftp_dest.h"

namespace qs::restore {

// A folder that fails puts its error in its own slot and the loop goes on, so out[i] always
// answers rel_dirs[i].
std::vector<Result<std::vector<Entry>>> VersionReader::ReadDirs(const ContextPtr& ctx,
                                                                const std::vector<std::string>& rel_dirs) {
  std::vector<Result<std::vector<Entry>>> out;
  out.reserve(rel_dirs.size());
  for (const auto& d : rel_dirs) out.push_back(ReadDir(ctx, d));
  return out;
}

// A default Fetched has neither Whole nor Err set, which tells the caller to read that file with
// OpenRead. The result still has one slot per file, so indexes match.
std::vector<VersionReader::Fetched> VersionReader::FetchSmall(const ContextPtr&,
                                                              const std::vector<FetchRequest>& files) {
  return std::vector<Fetched>(files.size());
}

// Orders pointers into entries, which stay valid because entries itself is not touched until the
// final move assignment.
void SortForBrowsing(std::vector<Entry>& entries) {
  // Changes only A to Z, whatever the locale. Bytes of 0x80 and above keep their value and, being
  // unsigned, sort after ASCII.
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  // Sorting pointers and moving each entry once is cheaper than swapping
  // entries all through the sort.
  std::vector<Entry*> order;
  order.reserve(entries.size());
  for (Entry& e : entries) order.push_back(&e);
  std::sort(order.begin(), order.end(), [&](const Entry* a, const Entry* b) {
    if (a->IsDir != b->IsDir) return a->IsDir;
    const size_t n = std::min(a->Name.size(), b->Name.size());
    for (size_t i = 0; i < n; i++) {
      int x = lower(static_cast<unsigned char>(a->Name[i])), y = lower(static_cast<unsigned char>(b->Name[i]));
      if (x != y) return x < y;
    }
    // Reached when one name is a prefix of the other, ignoring case: the shorter goes first, so
    // "a" comes before "AB".
    if (a->Name.size() != b->Name.size()) return a->Name.size() < b->Name.size();
    // Names that differ only in case still need a fixed order: "README" comes before "readme"
    // because "R" is the smaller byte.
    return a->Name < b->Name;
  });
  std::vector<Entry> sorted;
  sorted.reserve(entries.size());
  for (Entry* e : order) sorted.push_back(std::move(*e));
  entries = std::move(sorted);
}

// Keeps the entries in the order they have in l, so a listing meant for display must be sorted
// before it gets here.
Json ToJson(const FolderListing& l) {
  Json j = Json::object();
  j["path"] = l.Path;
  if (!IsUtf8(l.Path)) j["pathBytes"] = WireBytes(l.Path);
  Json arr = Json::array();
  for (const Entry& e : l.Entries) {
    Json x = Json::object();
    x["name"] = e.Name;
    if (!IsUtf8(e.Name)) x["nameBytes"] = WireBytes(e.Name);
    x["size"] = e.Size;
    x["modTime"] = e.ModTime.UTC().Format();
    x["isDir"] = e.IsDir;
    if (e.IsLink) {
      x["isLink"] = true;
      x["linkTarget"] = e.LinkTarget;
    }
    arr.push_back(std::move(x));
  }
  j["entries"] = std::move(arr);
  return j;
}

// Walks the text one decoded character at a time. DecodeUtf8 gives the number of bytes it used,
// and 0 ends the walk as invalid, which also keeps the loop from standing still.
bool IsUtf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

// Packs three bytes into 24 bits and writes them as four 6-bit digits. The single byte 0xFF gives
// v = 0xFF0000, digits 63 and 48, and two pads: "/w==".
std::string WireBytes(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char matters: a plain char may be signed, and a byte above 0x7F would
    // then spread ones over the upper bits.
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Digits[(v >> 18) & 63];
    out += kBase64Digits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64Digits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64Digits[v & 63] : '=';
  }
  return out;
}

// Reverses WireBytes. "/w==" has pad 2 and digits 63, 48, 0, 0, so v is 0xFF0000 and only its top
// byte, 0xFF, is kept. Empty text gives an empty result.
Result<std::string> FromWireBytes(const std::string& text) {
  auto bad = [&text] { return Error::New("not a valid byte form: " + text); };
  const size_t n = text.size();
  // With the length a multiple of 4, a text that is not empty has at least four characters, so
  // looking at text[n - 2] below stays in range.
  if (n % 4 != 0) return bad();
  // Padding: "=" only as the last one or two characters.
  const size_t pad = n == 0 ? 0 : text[n - 1] != '=' ? 0 : text[n - 2] != '=' ? 1 : 2;
  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      const size_t at = i + k;
      uint32_t digit = 0;
      if (at < n - pad) {
        const char c = text[at];
        // strchr also finds the terminating NUL of the digit string, so a NUL in the text would
        // pass as digit 64 without this test.
        const char* found = c == '\0' ? nullptr : std::strchr(kBase64Digits, c);
        // An "=" anywhere before the padding ends up here too, since it is not among the digits.
        if (found == nullptr) return bad();
        digit = static_cast<uint32_t>(found - kBase64Digits);
      }
      v = (v << 6) | digit;
    }
    // Only the last group can be short: pad 1 leaves two bytes, pad 2 leaves one.
    const size_t take = i + 4 == n ? 3 - pad : 3;
    for (size_t k = 0; k < take; k++) out += static_cast<char>((v >> (16 - 8 * k)) & 255);
  }
  return out;
}

// The length is compared first because the subtraction would wrap for a shorter name and substr
// would throw. A name that is just the suffix counts as temporary.
bool IsTemporaryName(std::string_view name) {
  return name.size() >= backup::kTempSuffix.size() &&
         name.substr(name.size() - backup::kTempSuffix.size()) == backup::kTempSuffix;
}

Error VersionMissingError(const std::string& root) {
  return Error::New("version folder not found: " + root, ErrorKind::kNotExist);
}

// Checks the text only and never looks at the disk or server. A leading, doubled or trailing "/"
// shows up as an empty element, so "/a", "a//b" and "a/" are all refused.
bool CleanRelPath(const std::string& rel_path) {
  if (rel_path.empty()) return true;
  // A NUL would cut the name short where it is passed on as a C string, so another path than the
  // one checked would be opened.
  if (rel_path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel_path.find('/', start);
    std::string_view el(rel_path.data() + start, (slash == std::string::npos ? rel_path.size() : slash) - start);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::string JoinRel(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  // Avoids a doubled slash when the root is "/" itself: "/" and "a" give "/a".
  if (!root.empty() && root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// ---------------------------------------------------------------- local

Entry EntryOf(std::string name, const struct stat& st) {
  Entry e;
  e.Name = std::move(name);
  e.IsDir = S_ISDIR(st.st_mode);
  e.Size = e.IsDir ? 0 : st.st_size;
  e.ModTime = Time::FromTimespec(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  e.Mode = st.st_mode & 07777;
  return e;
}

// The link name in the folder dfd as an entry with its target text; none
// when it is no longer a link or cannot be read.
std::optional<Entry> LinkEntryAt(int dfd, std::string name, const struct stat& st) {
  // One byte more than the length lstat reported, so that a target of that length leaves room to
  // spare and is recognised as complete.
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dfd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
    // If a link reported as 10 bytes now has 15, the 11-byte buffer comes back full, is doubled to
    // 22, and the next call fits.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  Entry e = EntryOf(std::move(name), st);
  e.IsLink = true;
  e.Size = static_cast<int64_t>(target.size());
  e.LinkTarget = std::move(target);
  return e;
}

// Holds a descriptor of the version's folder and starts all lookups from it, so they stay in that
// folder even if its path is renamed meanwhile. Calls share only this descriptor and root_, and
// neither changes before Close.
class LocalVersion final : public VersionReader {
 public:
  LocalVersion(std::string root, int fd) : root_(std::move(root)), fd_(fd) {}
  ~LocalVersion() override { (void)Close(); }

  // Works in two passes: first the names are collected by one thread, then their attributes are
  // read, by several threads if there are many. Entries that vanish in between are left out rather
  // than failing the listing.
  Result<std::vector<Entry>> ReadDir(const ContextPtr& ctx, const std::string& rel_dir) override {
    auto dfd = OpenDir(rel_dir);
    if (!dfd.ok()) return dfd.error();
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(*dfd);
    if (dir == nullptr) {
      int e = errno;
      ::close(*dfd);
      return Error::Sys("opendir", JoinRel(root_, rel_dir), e);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it has to be cleared before each call.
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        int e = errno;
        if (e != 0) {
          ::closedir(dir);
          return Error::Sys("readdir", JoinRel(root_, rel_dir), e);
        }
        break;
      }
      std::string_view name(de->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    // The status reads of a large folder are shared by a few threads: they
    // are most of the cost of listing one.
    std::vector<std::optional<Entry>> found(names.size());
    std::atomic<bool> stop{false};
    // Threads get separate index ranges and touch only names[i] and found[i] of their own, so the
    // vectors need no lock. Neither vector may be resized while they run.
    auto stat_range = [&](size_t from, size_t to) {
      for (size_t i = from; i < to && !stop.load(std::memory_order_relaxed); i++) {
        // Asks the context only at indexes that are multiples of 1024, to keep the check cheap.
        // One thread that sees the cancellation stops the others through the flag.
        if ((i & 1023) == 0 && ctx->Done()) stop = true;
        struct stat st;
        if (::fstatat(::dirfd(dir), names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
          found[i] = LinkEntryAt(::dirfd(dir), std::move(names[i]), st);
          continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        // Only plain files are dropped by name; a folder with the temporary suffix is still
        // listed.
        if (S_ISREG(st.st_mode) && IsTemporaryName(names[i])) continue;
        found[i] = EntryOf(std::move(names[i]), st);
      }
    };
    // Below 8192 names the calling thread does all the work. From there on four threads share it,
    // the caller being the fourth.
    const size_t helpers = names.size() < 8192 ? 0 : 3;
    std::vector<std::thread> threads;
    const size_t step = names.size() / (helpers + 1);
    for (size_t h = 0; h < helpers; h++) threads.emplace_back(stat_range, step * h, step * (h + 1));
    // The caller takes the last range, which includes the remainder of the division: 10001 names
    // give a step of 2500, and this range runs from 7500 to 10001.
    stat_range(step * helpers, names.size());
    for (auto& t : threads) t.join();
    ::closedir(dir);
    // A cancelled run leaves gaps in found, so the partial listing is thrown away and the
    // context's error returned. This comes after the joins and closedir, so nothing leaks.
    if (Error err = ctx->Err()) return err;
    std::vector<Entry> out;
    out.reserve(found.size());
    for (auto& f : found) {
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }

  // Opens the parent folder and looks at the last element without following it, so a final link is
  // described as a link. The same kinds that ReadDir leaves out are reported here as not existing.
  Result<Entry> Stat(const ContextPtr&, const std::string& rel_path) override {
    if (!CleanRelPath(rel_path)) return Error::New("invalid path: " + rel_path);
    struct stat st;
    if (rel_path.empty()) {
      if (::fstat(fd_, &st) != 0) return Error::Sys("stat", root_, errno);
      return EntryOf("", st);
    }
    auto [parent, name] = SplitLast(rel_path);
    auto dfd = OpenDir(parent);
    if (!dfd.ok()) return dfd.error();
    int rc = ::fstatat(*dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // Saved at once because the close below may overwrite errno.
    int e = errno;
    if (rc == 0 && S_ISLNK(st.st_mode)) {
      auto link = LinkEntryAt(*dfd, name, st);
      ::close(*dfd);
      if (!link) return Error::New("readlink " + JoinRel(root_, rel_path) + ": not readable", ErrorKind::kNotExist);
      return std::move(*link);
    }
    ::close(*dfd);
    if (rc != 0) return Error::Sys("stat", JoinRel(root_, rel_path), e);
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (S_ISREG(st.st_mode) && IsTemporaryName(name))) {
      return Error::New("stat " + JoinRel(root_, rel_path) + ": not a file or folder", ErrorKind::kNotExist);
    }
    return EntryOf(name, st);
  }

  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr&, const std::string& rel_path) override {
    if (rel_path.empty() || !CleanRelPath(rel_path)) return Error::New("invalid path: " + rel_path);
    auto [parent, name] = SplitLast(rel_path);
    auto dfd = OpenDir(parent);
    if (!dfd.ok()) return dfd.error();
    int fd = ::openat(*dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    int e = errno;
    ::close(*dfd);
    const std::string full = JoinRel(root_, rel_path);
    if (fd < 0) return Error::Sys("open", full, e);
    struct stat st;
    // Checks the opened descriptor, not the name, so the type tested belongs to the very file that
    // will be read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || IsTemporaryName(name)) {
      ::close(fd);
      return Error::New("open " + full + ": not a regular file");
    }
    // Blocking reads from here on (O_NONBLOCK only kept a fifo from hanging the open).
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return backup::ReadStreamPtr(new backup::FileReadStream(fd, full));
  }

  const std::string& Root() const override { return root_; }

  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close harmless, as happens when the destructor runs after an explicit one.
    // Closing the old number again could hit a descriptor opened since by someone else.
    fd_ = -1;
    return Error();
  }

 private:
  static std::pair<std::string, std::string> SplitLast(const std::string& rel) {
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return {"", rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
  }

  // A descriptor of the folder rel_dir, opened element by element below the
  // root without following any link.
  Result<int> OpenDir(const std::string& rel_dir) const {
    if (!CleanRelPath(rel_dir)) return Error::New("invalid path: " + rel_dir);
    // Opens the folder anew instead of using dup: a duplicate would share its read position with
    // fd_, and listings running at the same time would disturb each other.
    int cur = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) return Error::Sys("open", root_, errno);
    size_t start = 0;
    while (start < rel_dir.size()) {
      size_t slash = rel_dir.find('/', start);
      if (slash == std::string::npos) slash = rel_dir.size();
      const std::string el = rel_dir.substr(start, slash - start);
      int next = ::openat(cur, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      ::close(cur);
      if (next < 0) {
        // A link (or a file) where a folder should be reads as missing: it
        // is not followed.
        if (e == ELOOP || e == ENOTDIR) e = ENOENT;
        return Error::Sys("open", JoinRel(root_, rel_dir.substr(0, slash)), e);
      }
      cur = next;
      start = slash + 1;
    }
    return cur;
  }

  const std::string root_;
  // Becomes -1 once closed.
  int fd_;
};

// ---------------------------------------------------------------- SFTP

Entry EntryOf(std::string name, const remote::SFTPAttrs& a) {
  Entry e;
  e.Name = std::move(name);
  e.IsDir = a.IsDir();
  e.Size = e.IsDir ? 0 : static_cast<int64_t>(a.Size);
  e.ModTime = Time::FromUnix(a.Mtime);
  // The server may leave the bits out: then they are unknown, not 0000.
  constexpr uint32_t kAttrPermissions = 0x04;
  // kNoMode lets the reader of the entry tell unknown permissions from a mode of zero.
  e.Mode = (a.Flags & kAttrPermissions) != 0 ? a.Permissions & 07777 : backup::kNoMode;
  return e;
}

Error ThroughLinkError(const std::string& path) {
  return Error::New("stat " + path + ": the path goes through a link", ErrorKind::kNotExist);
}

// Sends whole paths to the server, which resolves links in them by itself, so the folders of a
// path are checked with LSTAT first. Folders found to be real are remembered in folders_, and
// listing a folder adds its subfolders, so browsing downwards rarely needs further checks.
class SftpVersion final : public VersionReader {
 public:
  SftpVersion(std::unique_ptr<remote::SFTPDest> conn, std::string root)
      : conn_(std::move(conn)), root_(std::move(root)) {}
  ~SftpVersion() override { (void)Close(); }

  Result<std::vector<Entry>> ReadDir(const ContextPtr& ctx, const std::string& rel_dir) override {
    auto r = ReadDirs(ctx, {rel_dir});
    return std::move(r.at(0));
  }

  std::vector<Result<std::vector<Entry>>> ReadDirs(const ContextPtr& ctx,
                                                   const std::vector<std::string>& rel_dirs) override {
    // Starts each slot as an error, so a folder the client returns no result for cannot pass as an
    // empty one.
    std::vector<Result<std::vector<Entry>>> out(rel_dirs.size(), Error::New("folder not listed"));
    if (Error err = ctx->Err()) {
      for (auto& o : out) o = err;
      return out;
    }
    // Only folders known to be folders of their own are listed: the server
    // would follow a link in the path.
    std::vector<std::string> paths;
    // asked[k] is the index in rel_dirs of paths[k]. With the second of three folders refused,
    // asked is {0, 2} and the second answer goes to out[2].
    std::vector<size_t> asked;
    for (size_t i = 0; i < rel_dirs.size(); i++) {
      if (!CleanRelPath(rel_dirs[i])) {
        out[i] = Error::New("invalid path: " + rel_dirs[i]);
      } else if (Error err = CheckFolders(rel_dirs[i])) {
        out[i] = err;
      } else {
        paths.push_back(JoinRel(root_, rel_dirs[i]));
        asked.push_back(i);
      }
    }
    if (paths.empty()) return out;
    auto listed = conn_->Client()->ReadDirs(paths);
    for (size_t k = 0; k < listed.size() && k < asked.size(); k++) {
      auto& l = listed[k];
      const std::string& dir = rel_dirs[asked[k]];
      if (!l.ok()) {
        out[asked[k]] = l.error();
        continue;
      }
      std::vector<Entry> entries;
      entries.reserve(l->size());
      std::vector<std::string> folders;
      std::vector<size_t> links;  // indexes in entries of links, their targets read below
      for (auto& e : *l) {
        // Names from the server are outside input: only single safe elements.
        if (!remote::SafeEntryName(e.Name)) continue;
        if (e.Attrs.IsSymlink()) {
          links.push_back(entries.size());
          entries.push_back(EntryOf(std::move(e.Name), e.Attrs));
          entries.back().IsLink = true;
          continue;
        }
        if (!e.Attrs.IsDir() && !e.Attrs.IsRegular()) continue;
        if (e.Attrs.IsRegular() && IsTemporaryName(e.Name)) continue;
        // A listing gives each entry's own attributes (a link is listed as
        // a link), so a folder listed here is a folder of its own.
        if (e.Attrs.IsDir()) folders.push_back(dir.empty() ? e.Name : dir + "/" + e.Name);
        entries.push_back(EntryOf(std::move(e.Name), e.Attrs));
      }
      // One unreadable link target fails the listing of this folder, while the other folders keep
      // their results.
      if (Error err = ReadTargets(dir, entries, links)) {
        out[asked[k]] = err;
        continue;
      }
      {
        // Locked only for the inserts, after all requests for this folder are done, so no thread
        // waits for the network while another holds the mutex.
        MutexLock lock(&mu_);
        for (auto& f : folders) folders_.insert(std::move(f));
      }
      out[asked[k]] = std::move(entries);
    }
    return out;
  }

  Result<Entry> Stat(const ContextPtr&, const std::string& rel_path) override {
    if (!CleanRelPath(rel_path)) return Error::New("invalid path: " + rel_path);
    const size_t slash = rel_path.rfind('/');
    if (Error err = CheckFolders(slash == std::string::npos ? "" : rel_path.substr(0, slash))) return err;
    auto a = conn_->Client()->Lstat(JoinRel(root_, rel_path));
    if (!a.ok()) return a.error();
    const std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
    if (a->IsSymlink() && !rel_path.empty()) {
      std::vector<Entry> one{EntryOf(name, *a)};
      one[0].IsLink = true;
      if (Error err = ReadTargets(slash == std::string::npos ? "" : rel_path.substr(0, slash), one, {0})) return err;
      return std::move(one[0]);
    }
    if ((!a->IsDir() && !a->IsRegular()) || (a->IsRegular() && IsTemporaryName(name))) {
      return Error::New("stat " + JoinRel(root_, rel_path) + ": not a file or folder", ErrorKind::kNotExist);
    }
    // Remembered so that listing this folder next needs no LSTAT of its own. The root is left out
    // because CheckFolders accepts "" without looking.
    if (a->IsDir() && !rel_path.empty()) {
      MutexLock lock(&mu_);
      folders_.insert(rel_path);
    }
    return EntryOf(name, *a);
  }

  // Reads under way at once are spread over the destination's connections
  // (several server processes read in parallel).
  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) override {
    if (rel_path.empty() || !CleanRelPath(rel_path)) return Error::New("invalid path: " + rel_path);
    if (Error err = CheckParent(rel_path)) return err;
    return conn_->OpenServerFile(ctx, JoinRel(root_, rel_path));
  }

  int64_t FetchLimit() const override { return static_cast<int64_t>(remote::SFTPClient::kMaxFetchSize); }

  // Sorts the files into three outcomes: a bad path or parent sets Err, a size from 0 to the limit
  // is requested, and anything else keeps its default slot and is left to OpenRead.
  std::vector<Fetched> FetchSmall(const ContextPtr& ctx, const std::vector<FetchRequest>& files) override {
    std::vector<Fetched> out(files.size());
    std::vector<remote::SFTPClient::FetchRequest> requests;
    std::vector<size_t> asked;  // index in files of each request
    for (size_t i = 0; i < files.size(); i++) {
      const auto& f = files[i];
      if (f.Rel.empty() || !CleanRelPath(f.Rel)) {
        out[i].Err = Error::New("invalid path: " + f.Rel);
      } else if (Error err = CheckParent(f.Rel)) {
        out[i].Err = err;
      } else if (f.Size >= 0 && f.Size <= FetchLimit()) {
        requests.push_back({JoinRel(root_, f.Rel), static_cast<uint64_t>(f.Size)});
        asked.push_back(i);
      }
    }
    if (requests.empty()) return out;
    auto got = conn_->FetchServerFiles(ctx, requests);
    // Relies on FetchServerFiles giving one result per request, in request order.
    for (size_t k = 0; k < asked.size(); k++) {
      Fetched& f = out[asked[k]];
      f.Err = std::move(got[k].Err);
      f.Whole = got[k].Whole;
      f.Data = std::move(got[k].Data);
    }
    return out;
  }

  // Each small file costs a few round trips: open, read, the end.
  int ReadsPerWorker() const override { return 8; }

  const std::string& Root() const override { return root_; }

  Error Close() override {
    if (!conn_) return Error();
    Error err = conn_->Close();
    // An empty conn_ marks the reader as closed, so the destructor's Close does nothing after an
    // explicit one.
    conn_.reset();
    return err;
  }

 private:
  // Reads the target text of the links at the indexes links of entries
  // (all in the folder dir), their requests sent together.
  Error ReadTargets(const std::string& dir, std::vector<Entry>& entries, const std::vector<size_t>& links) {
    if (links.empty()) return Error();
    std::vector<std::string> paths;
    paths.reserve(links.size());
    for (size_t i : links) paths.push_back(JoinRel(root_, dir.empty() ? entries[i].Name : dir + "/" + entries[i].Name));
    auto targets = conn_->Client()->ReadLinks(paths);
    for (size_t k = 0; k < links.size(); k++) {
      if (k >= targets.size() || !targets[k].ok()) {
        return k < targets.size() ? targets[k].error() : Error::New("readlink " + paths[k] + ": no answer");
      }
      Entry& e = entries[links[k]];
      e.IsDir = false;
      e.LinkTarget = std::move(targets[k]).value();
      // Replaces the size the server listed, so that a link's size is its target's length as in
      // the local reader.
      e.Size = static_cast<int64_t>(e.LinkTarget.size());
    }
    return Error();
  }

  Error CheckParent(const std::string& rel_path) {
    const size_t slash = rel_path.rfind('/');
    return CheckFolders(slash == std::string::npos ? "" : rel_path.substr(0, slash));
  }

  // Checks that every element of rel_dir is a folder of its own, not a link
  // (nor anything else): each one not yet seen as a folder is looked at
  // with LSTAT, from the top down. A folder seen once stays known for the
  // life of the reader.
  Error CheckFolders(const std::string& rel_dir) {
    if (rel_dir.empty()) return Error();
    {
      MutexLock lock(&mu_);
      if (folders_.count(rel_dir)) return Error();
    }
    for (size_t end = 0; end != std::string::npos;) {
      end = rel_dir.find('/', end + 1);
      const std::string prefix = rel_dir.substr(0, end);
      {
        MutexLock lock(&mu_);
        if (folders_.count(prefix)) continue;
      }
      // Runs without the mutex. Two threads may ask about the same folder at once, which costs a
      // request but does no harm, since inserting into the set twice changes nothing.
      auto a = conn_->Client()->Lstat(JoinRel(root_, prefix));
      if (!a.ok()) return a.error();
      if (a->IsSymlink()) return ThroughLinkError(JoinRel(root_, rel_dir));
      if (!a->IsDir()) {
        return Error::New("stat " + JoinRel(root_, prefix) + ": not a folder", ErrorKind::kNotExist);
      }
      MutexLock lock(&mu_);
      folders_.insert(prefix);
    }
    return Error();
  }

  std::unique_ptr<remote::SFTPDest> conn_;
  const std::string root_;
  Mutex mu_;
  std::set<std::string> folders_ GUARDED_BY(mu_);  // paths known to be folders, not links
};

}  // namespace

// No other call may be running by now. The readers are moved out under the lock and let go of only
// after the sweeper has ended.
KeptReaders::~KeptReaders() {
  std::map<std::string, Entry> kept;
  {
    MutexLock lock(&mu_);
    stop_ = true;
    kept.swap(kept_);
    cv_.NotifyAll();
  }
  // Must not hold the mutex: the sweeper needs it to leave its wait and finish.
  if (sweeper_.joinable()) sweeper_.join();
}

// Looks under the lock, opens without it, then looks again while inserting. A slow connection
// therefore does not hold up callers with other keys, and when two callers open the same key, both
// get the reader that was stored first.
Result<std::shared_ptr<VersionReader>> KeptReaders::Get(const std::string& key, const Opener& open) {
  {
    MutexLock lock(&mu_);
    auto it = kept_.find(key);
    if (it != kept_.end()) {
      // Only Get renews this time. A reader in use for longer than kIdle may be swept from the
      // map, but the caller's shared pointer keeps it open.
      it->second.Used = std::chrono::steady_clock::now();
      return it->second.Reader;
    }
  }
  auto opened = open();
  if (!opened.ok()) return opened.error();
  std::shared_ptr<VersionReader> reader(std::move(opened).value());
  std::shared_ptr<VersionReader> evicted;  // let go of outside the lock (closing takes a while)
  std::thread finished;                    // a sweeper that ended, joined outside the lock
  {
    MutexLock lock(&mu_);
    // Nothing would sweep the reader any more, so it is handed out without being kept.
    if (stop_) return reader;
    auto [it, added] = kept_.try_emplace(key, Entry{reader, std::chrono::steady_clock::now()});
    if (!added) return it->second.Reader;  // another caller opened it meanwhile; this one closes when done
    // At most one entry can be over the limit, as it is checked after each insert: a fifth key
    // pushes out the one whose last Get is longest ago.
    if (kept_.size() > kMaxKept) {
      auto oldest = kept_.begin();
      for (auto e = kept_.begin(); e != kept_.end(); ++e) {
        if (e->second.Used < oldest->second.Used) oldest = e;
      }
      evicted = std::move(oldest->second.Reader);
      kept_.erase(oldest);
    }
    if (!sweeping_) {
      // The old thread has left its loop but its handle may still be joinable, and assigning over
      // a joinable std::thread ends the program. So the handle is moved out first and joined
      // below.
      finished = std::move(sweeper_);
      sweeping_ = true;
      // The new thread waits for the mutex held here, and the entry is already in the map, so its
      // loop does not find the map empty and quit at once.
      sweeper_ = std::thread([this] { SweepLoop(); });
    }
  }
  if (finished.joinable()) finished.join();
  return reader;
}

void KeptReaders::Drop(const std::string& key) {
  // Declared before the lock so that it is destroyed after it: if this was the last user, the
  // reader closes with the mutex already free.
  std::shared_ptr<VersionReader> dropped;
  MutexLock lock(&mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return;
  dropped = std::move(it->second.Reader);
  kept_.erase(it);
}

size_t KeptReaders::Kept() {
  MutexLock lock(&mu_);
  return kept_.size();
}

void KeptReaders::SweepLoop() {
  MutexLock lock(&mu_);
  while (!stop_ && !kept_.empty()) {
    // Wakes every 15 seconds (60 / 4), so an unused reader leaves the map roughly 60 to 75 seconds
    // after its last Get. The destructor's notify cuts the wait short.
    cv_.WaitUntil(std::chrono::steady_clock::now() + kIdle / 4);
    std::vector<std::shared_ptr<VersionReader>> idle;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (now - it->second.Used >= kIdle) {
        idle.push_back(std::move(it->second.Reader));
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    // Closing a connection may take time, so the mutex is released for it. The map may change
    // meanwhile, which is why the loop condition is tested again after relocking.
    mu_.Unlock();
    idle.clear();  // closes them, unless a caller still uses one
    mu_.Lock();
  }
  // Set in the same locked stretch in which the map was found empty. A Get therefore either adds
  // its entry while this loop will still see it, or finds the flag false and starts a new thread.
  sweeping_ = false;
}

Result<VersionReaderPtr> OpenLocalVersion(const std::string& root) {
  if (root.empty()) return VersionMissingError(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only these two mean that the version is gone; other failures, such as missing permission,
    // keep their own message.
    if (e == ENOENT || e == ENOTDIR) return VersionMissingError(root);
    return Error::Sys("open", root, e);
  }
  return VersionReaderPtr(new LocalVersion(root, fd));
}

Result<VersionReaderPtr> OpenSftpVersion(std::unique_ptr<remote::SFTPDest> conn, const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // Trailing slashes are cut down to a single "/" at most, so "v1//" becomes "v1" and "/" stays.
  // An empty root becomes ".", the sign-in folder.
  if (r.empty()) r = ".";
  auto a = conn->Client()->Stat(r);
  // Stat follows links, so a root that is a link to a folder is accepted here. The connection is
  // closed on failure because this function has taken it over.
  if (!a.ok() || !a->IsDir()) {
    (void)conn->Close();
    // A lost connection or a refusal is passed on as it is, so that it is not mistaken for a
    // deleted version.
    if (!a.ok() && !IsNotExist(a.error())) return a.error();
    return VersionMissingError(r);
  }
  return VersionReaderPtr(new SftpVersion(std::move(conn), std::move(r)));
}

}  // namespace qs::restore
