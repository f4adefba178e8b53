/*
 * Keeps a backup tree as S3 objects under a root prefix, with one index object beside them that
 * records size, time, mode, SHA-256 and ETag per file. A listing merges the bucket's keys with
 * that index and sends a HEAD only for objects the index does not match. Writes, removals, mode
 * changes and the listing's own corrections gather in changes_ under mu_, and Close merges them
 * into the stored index, so it has to come after the last write. Small files can pass through a
 * queue with its own threads; large ones become multipart uploads whose buffers AcquirePart and
 * ReleasePart count. The functions at the end copy, remove and list trees with a Client alone.
 */
#include "s3/dest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/thread_annotations.h"

namespace qs::s3 {

namespace {

// Appended to the root without a slash: for root "a/b" the index is "a/b.qsindex", which lies
// outside the prefix "a/b/" that listings and removals walk.
constexpr const char kIndexSuffix[] = ".qsindex";
constexpr const char kIndexFormat[] = "quillstow-s3-index";

// True when a key's part below the root can be a relative path: no empty,
// "." or ".." segment, no NUL.
bool SafeRel(std::string_view rel) {
  if (rel.empty()) return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  // Segments are checked one by one. "a//b" fails at its empty second segment, and "a/" fails
  // because the segment after the last slash is empty.
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Octal digits without a leading zero, so 0644 becomes "644". ParseMode reads the same form back.
std::string ModeText(uint32_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%o", mode & backup::kModeMask);
  return buf;
}

// Takes one to four octal digits and gives kNoMode for anything else, so absent metadata (an empty
// string) and damaged text both read as "no mode known". "644" is built as 6, then 6*8+4 = 52,
// then 52*8+4 = 420.
uint32_t ParseMode(const std::string& text) {
  if (text.empty() || text.size() > 4) return backup::kNoMode;
  uint32_t m = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return backup::kNoMode;
    m = m * 8 + static_cast<uint32_t>(c - '0');
  }
  return m & backup::kModeMask;
}

// Runs fn(i) for i in [0, n) on up to `threads` threads; stops handing out
// work after the first error or when ctx ends, and returns that error.
Error ForEachParallel(const ContextPtr& ctx, size_t n, int threads, const std::function<Error(size_t)>& fn) {
  // Each worker draws its next index from this counter, so no index is handled twice. Work already
  // begun when another call fails still runs to its end; only new indexes are held back.
  std::atomic<size_t> next{0};
  Mutex mu;
  Error first;
  auto work = [&] {
    for (;;) {
      {
        MutexLock lock(&mu);
        if (first) return;
      }
      if (ctx->Done()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      if (Error err = fn(i)) {
        MutexLock lock(&mu);
        // Later errors are dropped, so the caller sees the one that stopped the work.
        if (!first) first = err;
        return;
      }
    }
  };
  // Never more workers than items, and the calling thread is one of them: 8 threads for 3 items
  // start two extra threads, and n = 0 starts none.
  size_t count = std::min<size_t>(static_cast<size_t>(std::max(1, threads)), n);
  std::vector<std::thread> pool;
  for (size_t i = 1; i < count; ++i) pool.emplace_back(work);
  if (count > 0) work();
  for (auto& t : pool) t.join();
  if (first) return first;
  // Workers leave quietly when the context ends, so without this a run cut short would look
  // complete.
  return ctx->Err();
}

// A running SHA-256 for data that is never in memory as a whole. HexDigest finishes the digest, so
// it is called once, after the last Add.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  void Add(std::string_view d) { EVP_DigestUpdate(md_, d.data(), d.size()); }
  std::string HexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    static const char kH[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      hex += kH[out[i] >> 4];
      hex += kH[out[i] & 15];
    }
    return hex;
  }

 private:
  EVP_MD_CTX* md_;
};

// Reads up to n bytes of src into buf (less only at the end of the stream).
Result<size_t> ReadFull(backup::ReadStream& src, std::string& buf, size_t n) {
  // A stream may give fewer bytes than asked for before its end, so reads are joined until n bytes
  // are there or a read returns 0. The buffer is then cut to what arrived; after an error its
  // content means nothing.
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(buf.data() + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  buf.resize(got);
  return got;
}

// Reads an object in ranged GETs of kReadChunk and holds one chunk at a time. OpenRead fetches the
// first chunk and passes it in, so offset_ starts behind it.
class ObjectReader final : public backup::ReadStream {
 public:
  ObjectReader(ContextPtr ctx, std::shared_ptr<Client> client, std::string key, std::string first)
      : ctx_(std::move(ctx)), client_(std::move(client)), key_(std::move(key)), buf_(std::move(first)) {
    offset_ = static_cast<int64_t>(buf_.size());
    // A chunk shorter than asked for is the last one. A full chunk leaves the question open, and
    // the next Read asks for the range behind it.
    ended_ = buf_.size() < static_cast<size_t>(S3Dest::kReadChunk);
  }
  Result<size_t> Read(char* out, size_t n) override {
    if (closed_) return Error::New("read of a closed object");
    // The next range is fetched only when the buffer is used up. pos_ and offset_ change only
    // after a successful GET, so a failed one leaves the position as it was.
    if (pos_ == buf_.size()) {
      if (ended_ || n == 0) return size_t{0};
      auto next = client_->Get(ctx_, key_, offset_, S3Dest::kReadChunk);
      if (!next.ok()) return next.error();
      buf_ = std::move(next.value());
      pos_ = 0;
      offset_ += static_cast<int64_t>(buf_.size());
      ended_ = buf_.size() < static_cast<size_t>(S3Dest::kReadChunk);
      if (buf_.empty()) return size_t{0};
    }
    // At most the rest of the current chunk is given out, so a Read can return less than n in the
    // middle of the object; callers loop, as ReadFull does.
    size_t take = std::min(n, buf_.size() - pos_);
    std::copy(buf_.data() + pos_, buf_.data() + pos_ + take, out);
    pos_ += take;
    return take;
  }
  Error Close() override {
    // Gives the chunk's memory back at once, even if the reader object lives on; a later Read is
    // an error rather than an end of stream.
    closed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    return Error();
  }

 private:
  ContextPtr ctx_;
  std::shared_ptr<Client> client_;
  std::string key_;
  std::string buf_;
  size_t pos_ = 0;
  int64_t offset_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

std::string IndexKey(const std::string& root) { return root + kIndexSuffix; }

// Seconds since the Unix epoch as decimal text, with a fraction only when there is one. ParseMtime
// is the inverse, and the text serves both the object metadata and the index.
std::string MtimeText(const Time& t) {
  int64_t sec = t.Unix();
  int32_t nsec = t.Nanos();
  std::string out;
  if (sec < 0 && nsec > 0) {
    // -1.25 s is second -2 plus 0.75 s.
    int64_t whole = -(sec + 1);
    // With second -2 and 750,000,000 ns, whole is 1 and frac 250,000,000, giving "-1.25". The
    // minus sign is written as text because -0.25 s has a whole part of 0, which carries no sign.
    int32_t frac = 1000000000 - nsec;
    out = "-" + std::to_string(whole);
    nsec = frac;
  } else {
    out = std::to_string(sec);
  }
  if (nsec > 0) {
    char buf[16];
    // Nine digits with leading zeros keep each digit's place: 5,000,000 ns is "005000000", which
    // becomes ".005" once the trailing zeros are gone.
    snprintf(buf, sizeof buf, "%09d", nsec);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Reads what MtimeText writes. *out is set only on success, so callers can put a substitute time
// in its place after a false.
bool ParseMtime(const std::string& text, Time* out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '-') {
    neg = true;
    i = 1;
  }
  int64_t sec = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    // Checked before each multiplication, so sec can reach at most 9,223,372,036,859 and neither
    // the step below nor the sign change later can overflow.
    if (sec > 922337203685LL) return false;
    sec = sec * 10 + (text[i] - '0');
  }
  if (digits == 0) return false;
  int64_t nsec = 0;
  if (i < text.size()) {
    if (text[i] != '.') return false;
    ++i;
    // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. Digits after the ninth must still be digits but add nothing.
    int scale = 100000000;
    size_t frac_digits = 0;
    for (; i < text.size(); ++i, ++frac_digits) {
      if (text[i] < '0' || text[i] > '9') return false;
      if (scale > 0) {
        nsec += (text[i] - '0') * scale;
        scale /= 10;
      }
    }
    if (frac_digits == 0) return false;
  }
  // Nanoseconds count forward from the second, also before the epoch: "-1.25" is read as 1 and
  // 250,000,000 and turned into second -2 plus 750,000,000 ns.
  if (neg) {
    sec = -sec;
    if (nsec > 0) {
      sec -= 1;
      nsec = 1000000000 - nsec;
    }
  }
  *out = Time::FromUnix(sec, static_cast<int32_t>(nsec));
  return true;
}

namespace {

// One line of an index: the header (header true: checked, nothing kept) or
// an entry.
Error DecodeIndexLine(const std::string& line, bool header, std::string* rel, IndexEntry* e) {
  auto j = ParseJson(line);
  if (!j.ok()) return Error::Wrap("index", j.error());
  if (header) {
    // is_object is asked first because the named fields can only be looked up in an object.
    // Another version number is refused like a foreign format.
    if (!j->is_object() || j->value("format", "") != kIndexFormat || j->value("version", 0) != 1) {
      return Error::New("index: unknown format");
    }
    return Error();
  }
  const Json& a = *j;
  // An entry is an array of exactly six values: path, size, time, mode, hash, ETag. All types are
  // checked here, so the conversions below find what they expect.
  if (!a.is_array() || a.size() != 6 || !a[0].is_string() || !a[1].is_number_integer() || !a[2].is_string() ||
      !a[3].is_string() || !a[4].is_string() || !a[5].is_string()) {
    return Error::New("index: bad entry");
  }
  // The path is handed over last, and after a bad time the entry is already partly filled, so
  // callers use rel and e only when no error came back.
  e->Size = a[1].get<int64_t>();
  if (!ParseMtime(a[2].get<std::string>(), &e->ModTime)) return Error::New("index: bad time");
  // A mode that cannot be read does not spoil the entry; it counts as kNoMode.
  e->Mode = ParseMode(a[3].get<std::string>());
  e->Sha256 = a[4].get<std::string>();
  e->ETag = a[5].get<std::string>();
  *rel = a[0].get<std::string>();
  return Error();
}

// The order of the six values has to stay the one DecodeIndexLine checks. kNoMode is written as an
// empty string, which ParseMode turns back into kNoMode.
std::string EncodeIndexLine(const std::string& rel, const IndexEntry& e) {
  Json line = Json::array();
  line.push_back(rel);
  line.push_back(e.Size);
  line.push_back(MtimeText(e.ModTime));
  line.push_back(e.Mode == backup::kNoMode ? std::string() : ModeText(e.Mode));
  line.push_back(e.Sha256);
  line.push_back(e.ETag);
  std::string out = Marshal(line);
  out += '\n';
  return out;
}

std::string IndexHeader() {
  Json head = Json::object();
  head["format"] = kIndexFormat;
  head["version"] = 1;
  return Marshal(head) + "\n";
}

}  // namespace

// The map yields its paths in ascending order, which IndexReader requires of an index.
std::string EncodeIndex(const std::map<std::string, IndexEntry>& entries) {
  std::string out = IndexHeader();
  for (const auto& [rel, e] : entries) out += EncodeIndexLine(rel, e);
  return out;
}

// Stricter than IndexReader: one unreadable line fails the whole call instead of ending the index
// there. Of two lines with the same path the later one stays.
Result<std::map<std::string, IndexEntry>> DecodeIndex(std::string_view text) {
  std::map<std::string, IndexEntry> out;
  size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;  // a cut last line is left out
    std::string line(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    std::string rel;
    IndexEntry e;
    if (Error err = DecodeIndexLine(line, header, &rel, &e)) return err;
    if (header) {
      header = false;
      continue;
    }
    out[rel] = std::move(e);
  }
  // Without one complete line there was no header, which is an error; an index with a header and
  // no entries gives an empty map.
  if (header) return Error::New("index: empty");
  return out;
}

// Reads an index object piece by piece (ranged GETs of kIndexChunk), one
// entry at a time in path order. It ends where the object ends, where a
// line cannot be read or where the paths stop ascending: the same object
// read twice ends at the same entry, and what lies beyond counts as not
// described.
class IndexReader {
 public:
  IndexReader(Client& client, ContextPtr ctx, std::string key)
      : client_(client), ctx_(std::move(ctx)), key_(std::move(key)) {}

  // The next entry; false at the end. A failed request is an error; a
  // missing object is an empty index.
  Result<bool> Next(std::string* rel, IndexEntry* e) {
    // Whole lines are served from buf_ and Fill is called only when no line end is left in it.
    // Fill either adds text, sets eof_ or sets ended_, so the loop always moves on.
    while (!ended_) {
      size_t nl = buf_.find('\n', pos_);
      if (nl == std::string::npos) {
        if (Error err = Fill()) return err;
        continue;
      }
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (line.empty()) continue;
      // The first non-empty line is checked as the header. If it is not one, the index counts as
      // having no entries, and List then asks the objects themselves.
      if (DecodeIndexLine(line, !header_read_, rel, e)) {
        ended_ = true;
        break;
      }
      if (!header_read_) {
        header_read_ = true;
        continue;
      }
      // Both List and WriteIndex merge on the assumption of strictly ascending paths; a repeated
      // or smaller path would make them skip or misplace entries.
      if (!last_.empty() && *rel <= last_) {
        ended_ = true;
        break;
      }
      last_ = *rel;
      return true;
    }
    return false;
  }

 private:
  static constexpr int64_t kIndexChunk = 4 * 1024 * 1024;
  Error Fill() {
    // eof_ says that no more bytes will come, ended_ that no more entries will. They differ while
    // the last piece still holds unread lines.
    if (eof_) {
      ended_ = true;  // a cut last line is left out
      return Error();
    }
    auto got = client_.Get(ctx_, key_, offset_, kIndexChunk);
    if (!got.ok()) {
      if (!IsNotExist(got.error())) return got.error();
      eof_ = ended_ = true;
      return Error();
    }
    // Lines already served are dropped, but the start of a line cut by the chunk border stays, so
    // that the next piece completes it.
    buf_.erase(0, pos_);
    pos_ = 0;
    buf_ += *got;
    offset_ += static_cast<int64_t>(got->size());
    // A piece shorter than the range asked for is the object's last, which saves a further
    // request.
    if (static_cast<int64_t>(got->size()) < kIndexChunk) eof_ = true;
    return Error();
  }

  Client& client_;
  ContextPtr ctx_;
  std::string key_;
  std::string buf_;
  size_t pos_ = 0;
  int64_t offset_ = 0;
  bool eof_ = false;
  bool ended_ = false;
  bool header_read_ = false;
  std::string last_;
};

// The destination's own senders of queued small files.
class S3Dest::Senders {
 public:
  // One queued file. It owns its data, since the caller of QueueWrite has moved on by the time a
  // sender gets to it; Done is called on a sender's thread with the result.
  struct Job {
    std::string RelPath;
    std::string Data;
    Time ModTime;
    uint32_t Mode;
    WriteDone Done;
  };
  Senders(S3Dest* dest, int threads) : dest_(dest) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { Loop(); });
  }
  // Stopping does not discard work: a sender leaves only once the queue is empty, so every waiting
  // job is sent, or fails, and its Done is called before the joins return.
  ~Senders() {
    {
      MutexLock lock(&mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    for (auto& t : pool_) t.join();
  }
  void Add(Job job) {
    // Blocks the caller while kMaxWaiting jobs are waiting, which bounds the file data held in
    // memory when files come in faster than they are sent.
    MutexLock lock(&mu_);
    while (jobs_.size() >= kMaxWaiting && !stop_) room_.Wait();
    jobs_.push_back(std::move(job));
    cv_.NotifyOne();
  }

 private:
  static constexpr size_t kMaxWaiting = 64;
  void Loop() {
    for (;;) {
      Job job;
      {
        MutexLock lock(&mu_);
        while (!stop_ && jobs_.empty()) cv_.Wait();
        // The wait ended with nothing queued, so stop_ must be set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The lock is released before the upload, so other senders and Add go on while this file is
      // on its way.
      room_.NotifyOne();
      // Asked anew for each job, so a context given to WatchCancel after the threads started still
      // reaches the jobs not yet begun.
      ContextPtr ctx = dest_->Watched();
      Error err = dest_->PutWhole(ctx, job.RelPath, job.Data, job.ModTime, job.Mode);
      job.Done(err);
    }
  }
  S3Dest* dest_;
  Mutex mu_;
  CondVar cv_{&mu_}, room_{&mu_};
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> pool_;
};

// Slashes are trimmed from both ends of the root so that exactly one can be put between it and a
// path: "/a/b/" becomes "a/b", and "/" becomes the empty root.
S3Dest::S3Dest(std::shared_ptr<Client> client, std::string root, filter::Matcher filter)
    : client_(std::move(client)), root_(std::move(root)), filter_(std::move(filter)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
  while (!root_.empty() && root_.front() == '/') root_.erase(0, 1);
}

// The senders work on this object's members, so they are joined before any of those go. The index
// is not written here; that is left to Close.
S3Dest::~S3Dest() { senders_.reset(); }

std::string S3Dest::KeyOf(const std::string& rel_path) const {
  return root_.empty() ? rel_path : root_ + "/" + rel_path;
}

ContextPtr S3Dest::Watched() {
  MutexLock lock(&mu_);
  return watched_ ? watched_ : Context::Background();
}

void S3Dest::WatchCancel(const ContextPtr& ctx) {
  MutexLock lock(&mu_);
  watched_ = ctx;
}

// Unknown values are left out rather than stored empty. List and SetMode read the same three names
// back, so a change here has to be made there too.
Metadata S3Dest::MetaFor(const Time& mod_time, uint32_t mode, const std::string& sha) const {
  Metadata m;
  if (!mod_time.IsZero()) m["mtime"] = MtimeText(mod_time);
  if (mode != backup::kNoMode) m["mode"] = ModeText(mode);
  if (!sha.empty()) m["sha256"] = sha;
  return m;
}

// Called only after the object is stored, with the ETag the server gave. It also replaces the
// removal mark of a path that was deleted and then written again.
void S3Dest::Remember(const std::string& rel_path, IndexEntry e) {
  MutexLock lock(&mu_);
  changes_[rel_path] = std::move(e);
  dirty_ = true;
}

void S3Dest::Forget(const std::string& rel_path) {
  MutexLock lock(&mu_);
  // An empty value marks the path as removed, so that WriteIndex drops its stored entry; erasing
  // it from the map would leave that entry in place.
  changes_[rel_path] = std::nullopt;
  // With the slash, removing "a" takes "a/x" along but not "ab". Paths with a common start are
  // neighbours in the map, so the loop stops at the first that differs.
  const std::string below = rel_path + "/";
  for (auto it = changes_.lower_bound(below); it != changes_.end() && it->first.compare(0, below.size(), below) == 0;) {
    it = changes_.erase(it);
  }
  // The stored index may hold entries below this path that are not in memory; WriteIndex filters
  // them out with this set.
  gone_dirs_.insert(below);
  dirty_ = true;
}

namespace {

// True when rel lies below one of the folders ("dir/") in gone.
bool UnderGone(const std::string& rel, const std::set<std::string>& gone) {
  if (gone.empty()) return false;
  // Tests each folder above rel: for "a/b/c" these are "a/" and "a/b/". The path itself is not
  // tested.
  for (size_t s = rel.find('/'); s != std::string::npos; s = rel.find('/', s + 1)) {
    if (gone.count(rel.substr(0, s + 1))) return true;
  }
  return false;
}

// Writes an object from pieces of text given in order: one PUT when it all
// fits into one part, else a multipart upload of kPartSize parts; at most
// one part is held.
class PieceWriter {
 public:
  PieceWriter(Client& client, ContextPtr ctx, std::string key)
      : client_(client), ctx_(std::move(ctx)), key_(std::move(key)) {}
  Error Add(const std::string& text) {
    buf_ += text;
    // Text is never split, so a part can exceed kPartSize by less than one piece. A part sent from
    // here is never smaller, which matters since S3 sets a minimum size for all parts but the
    // last.
    if (buf_.size() < S3Dest::kPartSize) return Error();
    if (upload_id_.empty()) {
      auto id = client_.CreateMultipart(ctx_, key_);
      if (!id.ok()) return id.error();
      upload_id_ = *id;
    }
    return SendPart();
  }
  Error Finish() {
    // No upload was started, so all the text is still in buf_ and one PUT stores it.
    if (upload_id_.empty()) {
      auto put = client_.Put(ctx_, key_, buf_);
      return put.ok() ? Error() : put.error();
    }
    if (!buf_.empty()) {
      if (Error err = SendPart()) return err;
    }
    auto done = client_.CompleteMultipart(ctx_, key_, upload_id_, parts_);
    if (!done.ok()) return done.error();
    // Marks the upload as done; otherwise the destructor would try to abort it.
    upload_id_.clear();
    return Error();
  }
  // An upload that was started but not completed is aborted, so its parts do not stay in the
  // bucket. The abort has its own short deadline because ctx_ may be the very thing that ended.
  ~PieceWriter() {
    if (upload_id_.empty()) return;
    auto [actx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    (void)client_.AbortMultipart(actx, key_, upload_id_);
    cancel();
  }

 private:
  Error SendPart() {
    // parts_ grows only after a successful upload, so the numbers run 1, 2, 3 without gaps and the
    // list is already in the order the completion needs.
    const int number = static_cast<int>(parts_.size()) + 1;
    auto etag = client_.UploadPart(ctx_, key_, upload_id_, number, buf_);
    if (!etag.ok()) return etag.error();
    parts_.push_back(Part{number, *etag});
    buf_.clear();
    return Error();
  }
  Client& client_;
  ContextPtr ctx_;
  std::string key_;
  std::string buf_;
  std::string upload_id_;
  std::vector<Part> parts_;
};

}  // namespace

Error S3Dest::WriteIndex(const ContextPtr& ctx, const std::map<std::string, std::optional<IndexEntry>>& changes,
                         const std::set<std::string>& gone) {
  // The stored index, read again piece by piece, merged with what changed.
  const std::string key = IndexKey(root_);
  // Reader and writer use the same key. The stored object changes only in out.Finish, after the
  // old index has been read to its end, so the ranged reads see one and the same object.
  IndexReader old(*client_, ctx, key);
  PieceWriter out(*client_, ctx, key);
  if (Error err = out.Add(IndexHeader())) return err;
  auto ch = changes.begin();
  // Writes the changed entries that sort before bound, or all that remain when bound is null.
  // Removal marks write nothing.
  auto changes_before = [&](const std::string* bound) -> Error {
    for (; ch != changes.end() && (!bound || ch->first < *bound); ++ch) {
      if (!ch->second) continue;
      if (Error err = out.Add(EncodeIndexLine(ch->first, *ch->second))) return err;
    }
    return Error();
  };
  std::string rel;
  IndexEntry e;
  for (;;) {
    auto more = old.Next(&rel, &e);
    // Leaving before Finish keeps the stored index as it was; an upload already started is aborted
    // by the writer's destructor.
    if (!more.ok()) return more.error();
    if (!*more) break;
    if (Error err = changes_before(&rel)) return err;
    // A change wins over the stored entry of the same path. With a, c and d stored and the changes
    // b = new and d = removed, the result is a, b, c.
    if (ch != changes.end() && ch->first == rel) {
      if (ch->second) {
        if (Error err = out.Add(EncodeIndexLine(rel, *ch->second))) return err;
      }
      ++ch;
      continue;
    }
    // Asked only after the changes: a file written again below a removed folder has its entry in
    // changes and is kept, while the old entries there are dropped.
    if (UnderGone(rel, gone)) continue;
    if (Error err = out.Add(EncodeIndexLine(rel, e))) return err;
  }
  if (Error err = changes_before(nullptr)) return err;
  return out.Finish();
}

Error S3Dest::Close() {
  {
    MutexLock lock(&mu_);
    if (closed_) return Error();
  }
  {
    MutexLock lock(&senders_mu_);
    // Waits for the queued files, whose results must reach changes_ before it is taken below. mu_
    // must not be held here, as the senders lock it in Remember and the joins would never end.
    senders_.reset();
  }
  {
    MutexLock lock(&mu_);
    closed_ = true;
  }
  std::map<std::string, std::optional<IndexEntry>> changes;
  std::set<std::string> gone;
  {
    MutexLock lock(&mu_);
    if (!dirty_) return Error();
    // The changes are moved out so that mu_ is free during the upload. After a failed write they
    // are not put back; the next List finds the differences and looks those objects up again.
    changes.swap(changes_);
    gone.swap(gone_dirs_);
    dirty_ = false;
  }
  // The index is written even after a cancel: every entry in it describes
  // an object as it was stored.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
  Error err = WriteIndex(ctx, changes, gone);
  cancel();
  return err ? Error::Wrap("write index", err) : Error();
}

Error S3Dest::EnsureDir(const ContextPtr& ctx, const std::string& rel_dir) {
  // A folder is an empty object whose key ends in "/", which is how List recognises it. The root
  // needs no marker.
  if (rel_dir.empty() || rel_dir == ".") return Error();
  auto put = client_->Put(ctx, KeyOf(rel_dir) + "/", "", {});
  return put.ok() ? Error() : put.error();
}

Result<backup::Listing> S3Dest::List(const ContextPtr& ctx) {
  const std::string prefix = root_.empty() ? std::string() : root_ + "/";
  // Uploads a crash left behind are taken away first.
  auto uploads = client_->ListMultipartUploads(ctx, prefix);
  if (uploads.ok()) {
    // An abort that fails leaves the upload for the next run's try.
    for (const auto& u : *uploads) (void)client_->AbortMultipart(ctx, u.Key, u.UploadID);
  } else if (IsContextError(uploads.error())) {
    return uploads.error();
  }

  // The listing and the index both come in path order: they are merged as
  // they are read, and only what the index does not describe is kept aside
  // (to be asked of the object, or dropped from the index).
  IndexReader index(*client_, ctx, IndexKey(root_));
  std::string irel;
  IndexEntry ie;
  bool have = false;
  // irel and ie describe the current index entry only while have is true.
  auto advance = [&]() -> Error {
    auto r = index.Next(&irel, &ie);
    if (!r.ok()) return r.error();
    have = *r;
    return Error();
  };
  if (Error err = advance()) return err;

  // Entries hidden by the filter, also below an excluded folder; files come
  // folder by folder, so the last folder's answer is kept.
  std::string last_parent;
  bool last_parent_hidden = false;
  auto hidden = [&](const std::string& rel) {
    if (filter_.empty()) return false;
    if (filter_.Match(rel)) return true;
    size_t slash = rel.rfind('/');
    if (slash == std::string::npos) return false;
    // Comparing the length first keeps "a/bc" from being taken for the remembered folder "a/b".
    if (slash == last_parent.size() && rel.compare(0, slash, last_parent) == 0) return last_parent_hidden;
    last_parent = rel.substr(0, slash);
    last_parent_hidden = false;
    // For "a/b/c" the folders "a" and "a/b" are tested in turn, so one excluded folder hides
    // everything below it.
    for (size_t s = rel.find('/'); s != std::string::npos && s <= slash; s = rel.find('/', s + 1)) {
      if (filter_.Match(std::string_view(rel).substr(0, s))) {
        last_parent_hidden = true;
        break;
      }
    }
    return last_parent_hidden;
  };

  backup::ListingBuilder b;
  std::map<std::string, std::optional<IndexEntry>> changes;
  std::set<std::string> dirs;
  std::vector<std::pair<std::string, ObjectInfo>> unknown;
  // Folders without a marker are derived from the keys: "a/b/c" adds "a/b", then "a". Whenever a
  // folder is inserted its parents follow, so the climb can stop at the first one already known.
  auto add_parents = [&dirs](const std::string& rel) {
    size_t slash = rel.rfind('/');
    while (slash != std::string::npos && slash > 0) {
      if (!dirs.insert(rel.substr(0, slash)).second) break;
      slash = rel.rfind('/', slash - 1);
    }
  };
  Error err = client_->ListAll(ctx, prefix, "", [&](ListPage& page) -> Error {
    for (auto& o : page.Objects) {
      // Leaves out the root's own marker, whose key is just the prefix.
      if (o.Key.size() <= prefix.size()) continue;
      std::string rel = o.Key.substr(prefix.size());
      if (rel.back() == '/') {
        rel.pop_back();
        if (!SafeRel(rel)) continue;
        dirs.insert(rel);
        add_parents(rel);
        continue;
      }
      if (!SafeRel(rel)) continue;
      add_parents(rel);
      // Index entries before this object name objects that are gone.
      while (have && irel < rel) {
        // Strings compare by unsigned bytes, the order in which S3 lists keys; the merge depends
        // on both sides sorting alike.
        changes[irel] = std::nullopt;
        if (Error e = advance()) return e;
      }
      // Size and ETag both unchanged mean the entry still describes the object, so its time and
      // mode are taken without a HEAD. A hidden file is passed over in the result but stays in the
      // index.
      if (have && irel == rel && ie.Size == o.Size && ie.ETag == o.ETag) {
        if (!hidden(rel)) b.Add(rel, ie.Size, ie.ModTime, false, ie.Mode);
        if (Error e = advance()) return e;
      } else {
        // An index entry with the same path but another size or ETag is not advanced here. The
        // next object, or the loop after the listing, marks it as removed, and the HEAD answer
        // then overwrites that mark, so the lookups have to come last.
        unknown.emplace_back(std::move(rel), std::move(o));
      }
    }
    return Error();
  });
  if (err) return err;
  while (have) {
    changes[irel] = std::nullopt;
    if (Error e = advance()) return e;
  }

  // What the index does not describe is asked of the objects themselves.
  Mutex mu;
  heads_ = unknown.size();
  err = ForEachParallel(ctx, unknown.size(), kS3Parallel, [&](size_t i) -> Error {
    const auto& [rel, o] = unknown[i];
    auto head = client_->Head(ctx, o.Key);
    if (!head.ok()) {
      if (!IsNotExist(head.error())) return head.error();
      // The lookups run on several threads and share this map; unknown is only read meanwhile.
      MutexLock lock(&mu);
      changes[rel] = std::nullopt;  // gone meanwhile
      return Error();
    }
    IndexEntry e;
    e.Size = head->Size;
    e.ETag = head->ETag;
    // An object without a readable mtime, such as one put there by another tool, gets the server's
    // time. Absent mode and hash metadata read as empty strings, so the mode becomes kNoMode.
    if (!ParseMtime(head->Meta["mtime"], &e.ModTime)) e.ModTime = o.LastModified;
    e.Mode = ParseMode(head->Meta["mode"]);
    e.Sha256 = head->Meta["sha256"];
    MutexLock lock(&mu);
    changes[rel] = std::move(e);
    return Error();
  });
  if (err) return err;
  for (const auto& [rel, o] : unknown) {
    auto it = changes.find(rel);
    // Objects that vanished before their HEAD are left out. The filter is applied only now, so
    // that hidden objects also get an index entry and need no HEAD next time.
    if (it == changes.end() || !it->second || hidden(rel)) continue;
    b.Add(rel, it->second->Size, it->second->ModTime, false, it->second->Mode);
  }
  for (const auto& d : dirs) {
    if (!hidden(d)) b.Add(d, 0, Time(), true, backup::kNoMode);
  }
  {
    MutexLock lock(&mu_);
    // When the index matched the bucket and nothing is written afterwards, dirty_ stays false and
    // Close sends no index.
    if (!changes.empty()) dirty_ = true;
    for (auto& [rel, e] : changes) changes_[rel] = std::move(e);
    listed_ = true;
  }
  return b.Build();
}

Result<backup::ReadStreamPtr> S3Dest::OpenRead(const ContextPtr& ctx, const std::string& rel_path) {
  const std::string key = KeyOf(rel_path);
  // Fetching the first chunk here makes a missing object fail at the open rather than at the first
  // Read, and a file below kReadChunk needs one request in all.
  auto first = client_->Get(ctx, key, 0, kReadChunk);
  if (!first.ok()) return first.error();
  return backup::ReadStreamPtr(new ObjectReader(ctx, client_, key, std::move(first.value())));
}

Error S3Dest::Remove(const ContextPtr& ctx, const std::string& rel_path) {
  const std::string key = KeyOf(rel_path);
  // The path may be a file or a folder. Deleting a missing object counts as success, so a folder
  // without an object of that exact name passes too.
  if (Error err = client_->Delete(ctx, key)) return err;
  // Comes before the deletions below: should one of them fail, the index merely lacks entries for
  // objects that still exist, and the next List looks those up.
  Forget(rel_path);
  std::vector<std::string> batch;
  Error err = client_->ListAll(ctx, key + "/", "", [&](ListPage& page) -> Error {
    for (auto& o : page.Objects) batch.push_back(std::move(o.Key));
    // Fewer than 1,000 keys are left over from earlier pages and a page adds at most 1,000, so one
    // request per page is enough to get below 1,000 again.
    if (batch.size() >= 1000) {
      std::vector<std::string> now(batch.begin(), batch.begin() + 1000);
      batch.erase(batch.begin(), batch.begin() + 1000);
      return client_->DeleteMany(ctx, now);
    }
    return Error();
  });
  if (err) return err;
  return client_->DeleteMany(ctx, batch);
}

Error S3Dest::PutWhole(const ContextPtr& ctx, const std::string& rel_path, std::string_view data, const Time& mod_time,
                       uint32_t mode) {
  // The data is complete, so the hash can go into the metadata with the PUT itself; a multipart
  // upload learns it only at the end.
  const std::string sha = Sha256Hex(data);
  auto etag = client_->Put(ctx, KeyOf(rel_path), data, MetaFor(mod_time, mode, sha));
  if (!etag.ok()) return etag.error();
  Remember(rel_path, IndexEntry{static_cast<int64_t>(data.size()), mod_time, mode, sha, *etag});
  return Error();
}

Error S3Dest::WriteFile(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src, int64_t size,
                        const Time& mod_time) {
  return WriteFileWithMode(ctx, rel_path, src, size, mod_time, backup::kNoMode);
}

Error S3Dest::WriteFileWithMode(const ContextPtr& ctx, const std::string& rel_path, backup::ReadStream& src,
                                int64_t size, const Time& mod_time, uint32_t mode) {
  if (rel_path.find('\0') != std::string::npos) return Error::New("path contains a NUL character");
  if (mode != backup::kNoMode) mode &= backup::kModeMask;
  // A file expected to be small is read into a buffer of its size (and
  // read on should it have grown).
  std::string buf;
  // One byte more than expected is asked for, to notice growth: for size 10, getting 10 bytes
  // means the end and getting 11 means there is more to read. An unknown or large size asks for a
  // full part.
  const size_t expect = size >= 0 && size < static_cast<int64_t>(kPartSize) ? static_cast<size_t>(size) + 1 : kPartSize;
  auto got = ReadFull(src, buf, expect);
  if (!got.ok()) return got.error();
  if (*got == expect && expect < kPartSize) {
    std::string rest;
    auto more = ReadFull(src, rest, kPartSize - expect);
    if (!more.ok()) return more.error();
    buf += rest;
  }
  // Less than a part means the stream has ended and buf is the whole file. A file of exactly
  // kPartSize goes on as a multipart upload, since its end has not been seen.
  if (buf.size() < kPartSize) return PutWhole(ctx, rel_path, buf, mod_time, mode);
  // Takes the slot for the part already in buf. Each slot is given back once: by the thread that
  // sends the part, or here when no thread gets it.
  if (Error e = AcquirePart(ctx)) return e;

  // Larger than one part: a multipart upload. Parts are read one after
  // another (so the run's bandwidth limit, which paces the reads, holds) and
  // sent side by side, up to kPartsPerFile of this file and kPartBuffers of
  // the whole destination in memory at once.
  const std::string key = KeyOf(rel_path);
  auto id = client_->CreateMultipart(ctx, key, MetaFor(mod_time, mode, ""));
  if (!id.ok()) {
    ReleasePart();
    return id.error();
  }
  Sha256 sha;
  std::vector<Part> parts;
  int64_t total = 0;
  Mutex mu;
  CondVar cv(&mu);
  int sending = 0;
  Error err;
  std::vector<std::thread> senders;
  auto failed = [&] {
    MutexLock lock(&mu);
    return static_cast<bool>(err);
  };
  auto fail = [&](Error e) {
    MutexLock lock(&mu);
    if (!err) err = std::move(e);
  };
  for (int number = 1;; ++number) {
    // Hashed before the buffer moves to its thread, so the digest follows reading order however
    // the uploads finish.
    sha.Add(buf);
    total += static_cast<int64_t>(buf.size());
    // A short part is the last. When the file ends on a part border, the last part is full and the
    // following read returns 0 bytes, which ends the loop further down.
    const bool last = buf.size() < kPartSize;
    {
      MutexLock lock(&mu);
      ++sending;
    }
    // The thread owns its data and its number, but refers to the other locals. Every way out of
    // the loop therefore passes the joins before the function returns.
    senders.emplace_back([&, number, data = std::move(buf)] {
      auto etag = client_->UploadPart(ctx, key, *id, number, data);
      {
        MutexLock lock(&mu);
        if (etag.ok()) {
          parts.push_back(Part{number, *etag});
        } else if (!err) {
          err = etag.error();
        }
        --sending;
      }
      ReleasePart();
      cv.NotifyAll();
    });
    if (last) break;
    {
      // Room for the next part in this file's share and the destination's.
      MutexLock lock(&mu);
      while (sending >= kPartsPerFile && !err) cv.Wait();
    }
    if (failed()) break;
    // The slot is taken before the read, so waiting for memory also holds back reading. On an
    // error no slot is held, hence no release.
    if (Error e = AcquirePart(ctx)) {
      fail(e);
      break;
    }
    auto more = ReadFull(src, buf, kPartSize);
    if (!more.ok() || *more == 0) {
      ReleasePart();
      if (!more.ok()) fail(more.error());
      break;
    }
  }
  // After the joins no other thread touches err and parts, so they are used without the lock from
  // here on.
  for (auto& t : senders) t.join();
  if (!err) {
    // Parts were added in the order their uploads finished, while S3 wants them by ascending
    // number.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.Number < b.Number; });
    auto done = client_->CompleteMultipart(ctx, key, *id, parts);
    if (done.ok()) {
      // The size is what was actually read, not the size argument, as the file may have changed
      // meanwhile.
      IndexEntry e{total, mod_time, mode, sha.HexDigest(), *done};
      // The hash is known only now: a copy of the object onto itself within
      // the bucket puts it into the metadata (stores such as Ceph's share
      // the parts rather than copy them). An object beyond a single copy's
      // limit keeps its hash in the index only; one whose copy failed is
      // stored all the same, and the error makes the run try it again.
      Error copy_err;
      if (total <= kLargestCopy) {
        Metadata meta = MetaFor(mod_time, mode, e.Sha256);
        auto copied = client_->Copy(ctx, key, key, &meta);
        if (copied.ok()) {
          // The index must hold the ETag the object has now, or the next List would take it for
          // changed and look it up.
          e.ETag = *copied;
        } else {
          copy_err = copied.error();
        }
      }
      Remember(rel_path, std::move(e));
      return copy_err;
    }
    err = done.error();
  }
  // Cancelled or failed: the parts go (the previous object stays as it was).
  // An abort that fails leaves the parts to the next run's clean-up.
  auto [actx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  (void)client_->AbortMultipart(actx, key, *id);
  cancel();
  return err;
}

Error S3Dest::AcquirePart(const ContextPtr& ctx) {
  MutexLock lock(&parts_mu_);
  while (parts_free_ == 0) {
    // The end of the context does not signal parts_cv_, so the wait wakes every 200 ms to look at
    // it.
    if (ctx->Done()) return ctx->Err();
    (void)parts_cv_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  }
  --parts_free_;
  return Error();
}

void S3Dest::ReleasePart() {
  {
    MutexLock lock(&parts_mu_);
    ++parts_free_;
  }
  parts_cv_.NotifyOne();
}

Error S3Dest::SetMode(const ContextPtr& ctx, const std::string& rel_path, uint32_t mode) {
  // The root is a key prefix, no object: it has no bits to keep.
  if (mode == backup::kNoMode || rel_path.empty() || rel_path == ".") return Error();
  mode &= backup::kModeMask;
  IndexEntry e;
  bool is_file = false;
  {
    MutexLock lock(&mu_);
    // An entry from this run already has the time and hash that the copy must carry, which saves a
    // HEAD. A path marked as removed, or not in the map, is asked of the server.
    auto it = changes_.find(rel_path);
    if (it != changes_.end() && it->second) {
      e = *it->second;
      is_file = true;
    }
  }
  if (!is_file) {
    auto head = client_->Head(ctx, KeyOf(rel_path));
    if (head.ok()) {
      is_file = true;
      e.Size = head->Size;
      if (!ParseMtime(head->Meta["mtime"], &e.ModTime)) e.ModTime = head->LastModified;
      e.Sha256 = head->Meta["sha256"];
    } else if (!IsNotExist(head.error())) {
      return head.error();
    }
  }
  // No object has this exact key, so the path is treated as a folder. Folders get no index entry.
  if (!is_file) {
    // A folder: its marker carries the bits.
    auto put = client_->Put(ctx, KeyOf(rel_path) + "/", "", {{"mode", ModeText(mode)}});
    return put.ok() ? Error() : put.error();
  }
  // Given metadata replaces the old set as a whole, so time and hash are passed again along with
  // the new mode.
  Metadata meta = MetaFor(e.ModTime, mode, e.Sha256);
  auto etag = client_->Copy(ctx, KeyOf(rel_path), KeyOf(rel_path), &meta);
  if (!etag.ok()) return etag.error();
  e.Mode = mode;
  // The ETag of the copy is the one the next listing shows. Remembering the old one would cost a
  // HEAD there.
  e.ETag = *etag;
  Remember(rel_path, e);
  return Error();
}

bool S3Dest::QueueWrite(const std::string& rel_path, std::string data, const Time& mod_time, WriteDone done) {
  return QueueWriteWithMode(rel_path, std::move(data), mod_time, backup::kNoMode, std::move(done));
}

bool S3Dest::QueueWriteWithMode(const std::string& rel_path, std::string data, const Time& mod_time, uint32_t mode,
                                WriteDone done) {
  // False means the file was not taken and done will not be called, so the caller has to write it
  // another way. After true, done gets the result later, on a sender's thread.
  if (static_cast<int64_t>(data.size()) > kQueuedLimit || rel_path.find('\0') != std::string::npos) return false;
  {
    MutexLock lock(&mu_);
    if (closed_) return false;
  }
  Senders* senders = nullptr;
  {
    MutexLock lock(&senders_mu_);
    // The threads start with the first queued file, so a run that queues nothing has none.
    if (!senders_) senders_ = std::make_unique<Senders>(this, kSenders);
    senders = senders_.get();
  }
  // Add can block on a full queue, so senders_mu_ has been released by now.
  senders->Add(Senders::Job{rel_path, std::move(data), mod_time,
                            mode == backup::kNoMode ? mode : (mode & backup::kModeMask), std::move(done)});
  return true;
}

Error CopyTree(const ContextPtr& ctx, Client& client, const std::string& from_root, const std::string& to_root,
               const std::function<void(int64_t, int64_t, const std::string&)>& progress) {
  // All keys are gathered before the first copy, so progress can name the total from its first
  // call on.
  std::vector<std::string> keys;
  const std::string from = from_root + "/";
  Error err = client.ListAll(ctx, from, "", [&](ListPage& page) -> Error {
    for (auto& o : page.Objects) keys.push_back(std::move(o.Key));
    return Error();
  });
  if (err) return err;
  std::atomic<int64_t> done{0};
  Mutex mu;
  const int64_t total = static_cast<int64_t>(keys.size());
  err = ForEachParallel(ctx, keys.size(), kS3Parallel, [&](size_t i) -> Error {
    const std::string rel = keys[i].substr(from.size());
    auto copied = client.Copy(ctx, keys[i], to_root + "/" + rel);
    if (!copied.ok()) return copied.error();
    int64_t n = ++done;
    if (progress) {
      // Copies finish on several threads; the lock lets progress run one call at a time.
      MutexLock lock(&mu);
      progress(n, total, rel);
    }
    return Error();
  });
  if (err) return err;
  // The index follows only when every object is there. A source without one is fine, since List
  // asks the objects for whatever an index does not describe.
  auto copied = client.Copy(ctx, IndexKey(from_root), IndexKey(to_root));
  if (!copied.ok() && !IsNotExist(copied.error())) return copied.error();
  return Error();
}

Error RemoveTree(const ContextPtr& ctx, Client& client, const std::string& root,
                 const std::function<void(int64_t)>& progress) {
  std::vector<std::string> batch;
  int64_t removed = 0;
  // Counts keys only after the server accepted their deletion, so progress never runs ahead.
  auto send = [&](std::vector<std::string> keys) -> Error {
    if (Error e = client.DeleteMany(ctx, keys)) return e;
    removed += static_cast<int64_t>(keys.size());
    if (progress) progress(removed);
    return Error();
  };
  Error err = client.ListAll(ctx, root + "/", "", [&](ListPage& page) -> Error {
    for (auto& o : page.Objects) batch.push_back(std::move(o.Key));
    while (batch.size() >= 1000) {
      std::vector<std::string> now(batch.begin(), batch.begin() + 1000);
      batch.erase(batch.begin(), batch.begin() + 1000);
      if (Error e = send(std::move(now))) return e;
    }
    return Error();
  });
  if (err) return err;
  // The index key goes into the last request. At most 999 keys are left over here, so the request
  // stays within the limit of 1,000.
  batch.push_back(IndexKey(root));
  return send(std::move(batch));
}

Result<std::vector<std::string>> ListFolders(const ContextPtr& ctx, Client& client, const std::string& dir) {
  std::string prefix = dir;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  if (!prefix.empty()) prefix += "/";
  std::vector<std::string> out;
  // The delimiter rolls deeper keys up into one prefix per direct subfolder. For dir "a", the keys
  // "a/b/x" and "a/b/y" give the single prefix "a/b/".
  Error err = client.ListAll(ctx, prefix, "/", [&](ListPage& page) -> Error {
    for (auto& p : page.CommonPrefixes) {
      // Cuts "a/b/" to "b/" and then to "b". Names that could not be a path segment, such as the
      // empty one from "a//x", are skipped.
      std::string name = p.substr(prefix.size());
      if (!name.empty() && name.back() == '/') name.pop_back();
      if (SafeRel(name)) out.push_back(name);
    }
    return Error();
  });
  if (err) return err;
  return out;
}

}  // namespace qs::s3
