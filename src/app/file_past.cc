// App: finding a file's past. Every version of a job that holds a file (with
// the versions that hold the same copy collapsed), a search over a whole
// version by name, what a version holds against the source as it is now,
// and a read-only copy of one file opened in its application. Nothing here
// writes into a backup.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "app/app.h"
#include "app/internal.h"
#include "app/util.h"
#include "backup/local.h"
#include "common/files.h"
#include "filter/matcher.h"
#include "restore/reader.h"
#include "restore/s3_reader.h"

namespace qs::app {

namespace {

// A reader of root for b, kept open in the App's readers between calls when
// it is on a server (*kept_key then names it for kept.Drop; "" otherwise).
Result<std::shared_ptr<restore::VersionReader>> ReaderAt(restore::KeptReaders& kept, const store::Branch& b,
                                                         const std::string& root, std::string* kept_key) {
  kept_key->clear();
  if (b.DestType != store::kDestSFTP) {
    auto r = OpenReaderAt(b, root);
    if (!r.ok()) return r.error();
    return std::shared_ptr<restore::VersionReader>(std::move(r.value()));
  }
  *kept_key = "past\n" + root + "\n" + Marshal(store::ToJson(b)) + "\n" + b.SFTPPasswordEnc;
  return kept.Get(*kept_key, [&b, &root] { return OpenReaderAt(b, root); });
}

// Lets go of a reader after use: one of a server stays kept, unless it
// failed (the next call opens a fresh one); any other is closed.
void LetGo(restore::KeptReaders& kept, restore::VersionReader& reader, const std::string& kept_key, bool failed) {
  if (kept_key.empty()) {
    (void)reader.Close();  // what it read is read
  } else if (failed) {
    kept.Drop(kept_key);
  }
}

// The relative path of a request: its bytes when raw is given, else its
// text; leading and trailing "/" dropped.
Result<std::string> RequestPath(const std::string& path, const std::string& raw) {
  std::string rel = path;
  if (!raw.empty()) {
    auto bytes = restore::FromWireBytes(raw);
    if (!bytes.ok()) return bytes.error();
    rel = *bytes;
  }
  if (Error err = store::RefuseNul("the path", rel)) return err;
  return VersionRelPath(rel);
}

// The time a version holds its state from.
std::optional<Time> VersionTime(const store::Branch& b) {
  if (b.Status == store::kBranchFrozen) return b.FrozenAt ? b.FrozenAt : std::optional<Time>(b.CreatedAt);
  return b.LastRunAt;
}

std::string ParentOf(const std::string& path, std::string* leaf) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash + 1 >= p.size()) return "";
  *leaf = p.substr(slash + 1);
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The source of the job as a listing by path (files and links only).
class SourceFiles final : public backup::WalkVisitor {
 public:
  void Visit(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode) override {
    if (is_dir) return;
    restore::Entry e;
    e.Size = size;
    e.ModTime = mod_time;
    e.Mode = mode;
    Files.emplace(std::string(rel_path), std::move(e));
  }
  void VisitLink(std::string_view rel_path, std::string_view target, const Time& mod_time) override {
    restore::Entry e;
    e.IsLink = true;
    e.LinkTarget = std::string(target);
    e.Size = static_cast<int64_t>(target.size());
    e.ModTime = mod_time;
    Files.emplace(std::string(rel_path), std::move(e));
  }
  std::map<std::string, restore::Entry> Files;
};

}  // namespace

Result<restore::FilePast> App::ListFileVersions(const std::string& branch_id, const std::string& path,
                                                const std::string& raw_path) {
  if (Error err = EnsureStore()) return err;
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  auto rel = RequestPath(path, raw_path);
  if (!rel.ok()) return rel.error();
  if (rel->empty()) return Error::New("choose a file");
  auto branch = db()->GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  auto branches = db()->ListBranches(branch->JobID);
  if (!branches.ok()) return branches.error();

  // The whole versions, the active one first, then the newest frozen first.
  std::vector<store::Branch> versions;
  for (store::Branch& b : *branches) {
    if (!b.DeleteState.empty() || TrimSpace(b.DestPath).empty()) continue;
    versions.push_back(std::move(b));
  }
  std::stable_sort(versions.begin(), versions.end(), [](const store::Branch& a, const store::Branch& b) {
    const bool aa = a.Status != store::kBranchFrozen, ba = b.Status != store::kBranchFrozen;
    if (aa != ba) return aa;
    const Time ta = VersionTime(a).value_or(Time()), tb = VersionTime(b).value_or(Time());
    return tb < ta;
  });

  restore::FilePast past;
  past.Path = *rel;
  for (const store::Branch& b : versions) {
    restore::VersionRef v;
    v.BranchID = b.ID;
    v.Name = b.Name;
    v.Active = b.Status != store::kBranchFrozen;
    v.Automatic = b.Automatic;
    v.At = VersionTime(b);
    past.Versions.push_back(std::move(v));
  }

  // The versions of a job lie side by side in its project folder: one
  // reader of that folder looks into all of them (one connection for a
  // server). A version elsewhere, or in object storage, gets its own.
  struct Opened {
    std::shared_ptr<restore::VersionReader> Reader;
    std::string KeptKey;
    std::string Error;  // why it could not be opened
    bool Failed = false;
  };
  struct Look {
    Opened* From = nullptr;
    std::string Prefix;  // the version's folder below the reader's root ("" for its own reader)
  };
  std::vector<Look> looks(versions.size());
  std::map<std::string, Opened> readers;
  for (size_t i = 0; i < versions.size(); i++) {
    const store::Branch& b = versions[i];
    const std::string dest = TrimSpace(b.DestPath);
    std::string leaf;
    std::string root = b.DestType == store::kDestS3 ? "" : ParentOf(dest, &leaf);
    if (root.empty()) {
      root = dest;
      leaf.clear();
    }
    const std::string key = b.DestType + "\n" + b.SFTPHost + "\n" + std::to_string(b.SFTPPort) + "\n" + b.SFTPUser +
                            "\n" + b.S3Endpoint + "\n" + b.S3Bucket + "\n" + root;
    auto [at, fresh] = readers.try_emplace(key);
    Opened& o = at->second;
    if (fresh) {
      auto opened = ReaderAt(kept_readers_, b, root, &o.KeptKey);
      if (opened.ok()) {
        o.Reader = std::move(opened.value());
      } else {
        o.Error = opened.error().message();
      }
    }
    looks[i] = Look{&o, leaf};
  }

  std::vector<restore::FileCopy> copies(versions.size());
  auto look_at = [&](size_t i) {
    restore::FileCopy& c = copies[i];
    Opened& o = *looks[i].From;
    if (!o.Reader) {
      c.Error = o.Error;
      return;
    }
    const std::string at = looks[i].Prefix.empty() ? *rel : looks[i].Prefix + "/" + *rel;
    auto st = o.Reader->Stat(Context::Background(), at);
    if (st.ok()) {
      c.Present = true;
      c.Item = std::move(st.value());
    } else if (!IsNotExist(st.error())) {
      c.Error = st.error().message();
    }
  };
  const bool remote =
      std::any_of(readers.begin(), readers.end(), [](const auto& r) { return !r.second.KeptKey.empty(); });
  if (!remote) {
    for (size_t i = 0; i < versions.size(); i++) look_at(i);
  } else {
    // A server answers several status requests at once.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(8, versions.size());
    for (size_t t = 0; t < n; t++) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < versions.size(); i = next++) look_at(i);
      });
    }
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < versions.size(); i++) {
    if (!copies[i].Error.empty()) looks[i].From->Failed = true;
  }
  for (auto& [key, o] : readers) {
    if (o.Reader) LetGo(kept_readers_, *o.Reader, o.KeptKey, o.Failed);
  }
  past.Rows = restore::CollapseCopies(copies);
  return past;
}

Result<restore::SearchResult> App::SearchVersion(const std::string& branch_id, const std::string& query) {
  if (Error err = EnsureStore()) return err;
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  if (Error err = store::RefuseNul("the search", query)) return err;
  auto branch = db()->GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  const std::string q = TrimSpace(query);
  std::string kept_key;
  auto reader = ReaderAt(kept_readers_, *branch, TrimSpace(branch->DestPath), &kept_key);
  if (!reader.ok()) return reader.error();
  auto found = restore::SearchByName(Context::Background(), **reader, q, kSearchLimit);
  LetGo(kept_readers_, **reader, kept_key, !found.ok());
  return found;
}

Result<restore::Comparison> App::CompareWithSource(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  auto branch = db()->GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  // The source as the job backs it up now: its active version's settings.
  auto branches = db()->ListBranches(branch->JobID);
  if (!branches.ok()) return branches.error();
  store::Branch job = *branch;
  for (const store::Branch& b : *branches) {
    if (b.Status == store::kBranchActive) job = b;
  }
  const std::string source = TrimSpace(job.SourcePath);
  if (source.empty()) return Error::New("configure source in Settings first");
  const filter::Matcher matcher = filter::New(job.ExcludePatterns);
  SourceFiles walk;
  if (Error err = backup::WalkTree(Context::Background(), source, matcher, true, walk, job.KeepLinks)) return err;

  std::string kept_key;
  auto reader = ReaderAt(kept_readers_, *branch, TrimSpace(branch->DestPath), &kept_key);
  if (!reader.ok()) return reader.error();
  auto held = restore::ListAllFiles(Context::Background(), **reader);
  LetGo(kept_readers_, **reader, kept_key, !held.ok());
  if (!held.ok()) return held.error();
  // What the job leaves out now is no difference.
  if (!matcher.empty()) {
    for (auto it = held->begin(); it != held->end();) {
      it = matcher.Match(it->first) ? held->erase(it) : std::next(it);
    }
  }
  return restore::Compare(*held, walk.Files, kCompareLimit);
}

Result<std::string> App::OpenVersionFile(const std::string& branch_id, const std::string& path,
                                         const std::string& raw_path) {
  if (Error err = EnsureStore()) return err;
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  auto rel = RequestPath(path, raw_path);
  if (!rel.ok()) return rel.error();
  if (rel->empty()) return Error::New("choose a file");
  auto branch = db()->GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  auto reader = OpenReaderAt(*branch, TrimSpace(branch->DestPath));
  if (!reader.ok()) return reader.error();
  auto close = [&reader] { (void)(*reader)->Close(); };
  auto st = (*reader)->Stat(Context::Background(), *rel);
  if (!st.ok()) {
    close();
    if (IsNotExist(st.error())) return Error::New("not in this version: " + *rel, ErrorKind::kNotExist);
    return st.error();
  }
  if (st->IsDir || st->IsLink) {
    close();
    return Error::New("only a file can be opened: " + *rel);
  }
  auto in = (*reader)->OpenRead(Context::Background(), *rel);
  if (!in.ok()) {
    close();
    return in.error();
  }
  // A private folder of its own, so that no other user can read the copy
  // nor put anything in its place.
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "quillstow-view-XXXXXX").string();
  if (ec) tmpl = "/tmp/quillstow-view-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int e = errno;
    close();
    return Error::Sys("mkdtemp", tmpl, e);
  }
  const std::string name = st->Name.empty() ? "file" : st->Name;
  const std::string copy = tmpl + "/" + name;
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int e = errno;
    close();
    return Error::Sys("open", copy, e);
  }
  Error err;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = (*in)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error w = WriteAll(fd, buf.data(), *n, copy)) {
      err = w;
      break;
    }
  }
  if (Error c = (*in)->Close(); c && !err) err = c;
  close();
  if (!err) {
    // The copy keeps the stored time and cannot be changed in place: the
    // application opens it read-only.
    const struct timespec times[2] = {{st->ModTime.Unix(), st->ModTime.Nanos()},
                                      {st->ModTime.Unix(), st->ModTime.Nanos()}};
    ::futimens(fd, times);
    if (::fchmod(fd, 0444) != 0) err = Error::Sys("chmod", copy, errno);
  }
  if (::close(fd) != 0 && !err) err = Error::Sys("close", copy, errno);
  if (err) {
    ::unlink(copy.c_str());
    ::rmdir(tmpl.c_str());
    return err;
  }
  if (Error open = options_.OpenFile ? options_.OpenFile(copy) : LaunchDefaultHandler(copy)) return open;
  return copy;
}

}  // namespace qs::app
