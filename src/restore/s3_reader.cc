// A reader of one version kept in an S3 bucket: folders from the listing's
// common prefixes, times and bits from the version's index where it
// describes the object as listed (else from the object's own metadata),
// files read in ranged GETs.
#include "restore/s3_reader.h"

#include "common/thread_annotations.h"

#include "s3/dest.h"

namespace qs::restore {

namespace {

// ReadDir and Stat build file entries through EntryOf, which relies on LoadIndex having run first;
// OpenRead goes straight to files_ and needs no index.
class S3Version final : public VersionReader {
 public:
  // files_ is built from the members, not from the moved-from parameters, so client_ and root_
  // must stay declared ahead of it.
  S3Version(std::shared_ptr<s3::Client> client, std::string root)
      : client_(std::move(client)), root_(std::move(root)), files_(client_, root_) {}

  Result<std::vector<Entry>> ReadDir(const ContextPtr& ctx, const std::string& rel_dir) override {
    if (!CleanRelPath(rel_dir)) return Error::New("not a relative path: " + Quote(rel_dir), ErrorKind::kNotExist);
    if (Error err = LoadIndex(ctx)) return err;
    // With root "p/v1" and rel_dir "a" the prefix is "p/v1/a/": the key "p/v1/a/x.txt" then yields
    // the file "x.txt", and the common prefix "p/v1/a/b/" the folder "b".
    const std::string prefix = root_ + "/" + (rel_dir.empty() ? "" : rel_dir + "/");
    std::vector<Entry> out;
    bool any = false;
    Error err = client_->ListAll(ctx, prefix, "/", [&](s3::ListPage& page) -> Error {
      for (auto& p : page.CommonPrefixes) {
        any = true;
        std::string name = p.substr(prefix.size());
        if (!name.empty() && name.back() == '/') name.pop_back();
        // A key with a doubled slash gives an empty name here. Such names cannot stand as path
        // elements, so they are left out, though they still count as proof that the folder exists.
        if (name.empty() || name == "." || name == "..") continue;
        Entry e;
        e.Name = name;
        e.IsDir = true;
        out.push_back(std::move(e));
      }
      for (auto& o : page.Objects) {
        any = true;
        std::string name = o.Key.substr(prefix.size());
        if (name.empty()) continue;  // the folder's own marker
        const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
        auto e = EntryOf(ctx, rel, o);
        if (!e.ok()) return e.error();
        out.push_back(std::move(e.value()));
      }
      return Error();
    });
    if (err) return err;
    bool has_index;
    {
      MutexLock lock(&mu_);
      has_index = has_index_;
    }
    // A folder holding just its marker is listed as empty, not as missing. The root may also be
    // empty when an index was decoded, since that shows the version exists.
    if (!any && !(rel_dir.empty() && has_index)) {
      if (rel_dir.empty()) return VersionMissingError(root_);
      return Error::New("no such folder: " + rel_dir, ErrorKind::kNotExist);
    }
    return out;
  }

  Result<Entry> Stat(const ContextPtr& ctx, const std::string& rel_path) override {
    if (!CleanRelPath(rel_path)) return Error::New("not a relative path", ErrorKind::kNotExist);
    if (rel_path.empty()) {
      Entry e;
      e.IsDir = true;
      return e;
    }
    if (Error err = LoadIndex(ctx)) return err;
    const std::string name = rel_path.substr(rel_path.rfind('/') + 1);
    auto head = client_->Head(ctx, root_ + "/" + rel_path);
    if (head.ok()) {
      s3::ObjectInfo o = std::move(head.value());
      auto e = EntryOf(ctx, rel_path, o);
      return e;
    }
    if (!IsNotExist(head.error())) return head.error();
    // Without an object of that exact name, a single key below it makes it a folder. The trailing
    // slash keeps "ab" from answering for "a".
    auto page = client_->List(ctx, root_ + "/" + rel_path + "/", "", "", 1);
    if (!page.ok()) return page.error();
    if (page->Objects.empty()) return Error::New("no such file: " + rel_path, ErrorKind::kNotExist);
    Entry e;
    e.Name = name;
    e.IsDir = true;
    return e;
  }

  Result<backup::ReadStreamPtr> OpenRead(const ContextPtr& ctx, const std::string& rel_path) override {
    if (!CleanRelPath(rel_path) || rel_path.empty()) return Error::New("not a file", ErrorKind::kNotExist);
    return files_.OpenRead(ctx, rel_path);
  }

  int ReadsPerWorker() const override { return 4; }
  const std::string& Root() const override { return root_; }
  Error Close() override { return Error(); }

 private:
  // The version's index, read once; a missing or unreadable one is empty.
  Error LoadIndex(const ContextPtr& ctx) {
    // The lock is held through the download, so callers arriving together wait for one request
    // instead of each sending their own.
    MutexLock lock(&mu_);
    if (loaded_) return Error();
    auto raw = client_->Get(ctx, s3::IndexKey(root_));
    if (raw.ok()) {
      auto decoded = s3::DecodeIndex(*raw);
      if (decoded.ok()) {
        index_ = std::move(decoded.value());
        has_index_ = true;
      }
    } else if (!IsNotExist(raw.error())) {
      // loaded_ stays false here, so the next call asks again. An index that is absent or does not
      // decode is settled for good by loaded_ below.
      return raw.error();
    }
    loaded_ = true;
    return Error();
  }

  // A file's entry: the index's time and bits when it describes the object
  // as listed, else the object's own metadata.
  Result<Entry> EntryOf(const ContextPtr& ctx, const std::string& rel, const s3::ObjectInfo& o) {
    Entry e;
    e.Name = rel.substr(rel.rfind('/') + 1);
    e.Size = o.Size;
    {
      MutexLock lock(&mu_);
      auto it = index_.find(rel);
      // Size and ETag must both match: an object overwritten after the index was written falls
      // through to its own metadata.
      if (it != index_.end() && it->second.Size == o.Size && it->second.ETag == o.ETag) {
        e.ModTime = it->second.ModTime;
        e.Mode = it->second.Mode == backup::kNoMode ? 0 : it->second.Mode;
        return e;
      }
    }
    s3::Metadata meta = o.Meta;
    Time listed = o.LastModified;
    // An object that comes without metadata costs one extra Head request, made after mu_ is
    // released so that other workers are not held up.
    if (meta.empty()) {
      auto head = client_->Head(ctx, root_ + "/" + rel);
      if (!head.ok()) return head.error();
      meta = head->Meta;
    }
    if (!s3::ParseMtime(meta["mtime"], &e.ModTime)) e.ModTime = listed;
    const std::string mode = meta["mode"];
    // The text is read as octal and cut to the permission bits: "100644" becomes 0644, and text
    // with no leading octal digit becomes 0.
    e.Mode = mode.empty() ? 0 : static_cast<uint32_t>(std::strtoul(mode.c_str(), nullptr, 8)) & 0777;
    return e;
  }

  std::shared_ptr<s3::Client> client_;
  std::string root_;
  s3::S3Dest files_;  // for its reads only: it never writes here
  Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool has_index_ GUARDED_BY(mu_) = false;
  std::map<std::string, s3::IndexEntry> index_ GUARDED_BY(mu_);
};

}  // namespace

// No request is made here; a missing version shows at the first ReadDir of the root. Trailing
// slashes go because keys are joined with their own.
Result<VersionReaderPtr> OpenS3Version(std::shared_ptr<s3::Client> client, const std::string& root) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  if (r.empty()) return VersionMissingError("(bucket)");
  return VersionReaderPtr(new S3Version(std::move(client), r));
}

}  // namespace qs::restore
