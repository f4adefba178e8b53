/*
 * Holds a version's listing in compact form, builds it, and derives names for temporary files.
 * ListingBuilder writes paths and link targets into large character chunks and fixed-size entries
 * into blocks; an entry refers to its text by a 32-bit reference. Build sorts what was added and
 * drops duplicates, and Find and UnderUnreadable rely on that order for their binary searches.
 * Paths and targets handed out are views into the chunks, so they last only as long as the listing
 * that owns them.
 */
#include "backup/destination.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qs::backup {
namespace {

// The top two bits of the nanosecond word mark folders and links. The 30 bits left hold up to
// 1073741823, enough for 999999999 nanoseconds.
constexpr uint32_t kDirBit = 1u << 31;
constexpr uint32_t kLinkBit = 1u << 30;
constexpr uint32_t kNsecMask = kLinkBit - 1;
// A reference is 12 bits of chunk index above 20 bits of offset, hence at most 4096 chunks of 1
// MiB.
constexpr size_t kChunkBits = 20;
constexpr size_t kChunk = size_t{1} << kChunkBits;
constexpr size_t kMaxChunks = size_t{1} << (32 - kChunkBits);
// The mode field below the seconds of an entry's time.
constexpr int kModeBits = 10;
// Set when a mode was given, which tells a known mode of 0 from no mode at all.
constexpr int64_t kModeKnown = 1 << 9;
// Seconds beyond this range (about 140 million years) are clamped so that
// they keep room for the mode field.
constexpr int64_t kMaxSeconds = (int64_t{1} << (63 - kModeBits)) - 1;

// Puts the seconds above a ten-bit mode field: 2 seconds without a mode gives 2048, and with a
// mode 2048 + 512 + its masked bits. The shift is done unsigned so that times before 1970 shift
// without undefined behaviour; at() undoes it with a signed shift, which keeps the sign.
int64_t PackTimeMode(int64_t sec, uint32_t mode) {
  sec = std::clamp(sec, -kMaxSeconds, kMaxSeconds);
  const int64_t field = mode == kNoMode ? 0 : (kModeKnown | static_cast<int64_t>(mode & kModeMask));
  return static_cast<int64_t>(static_cast<uint64_t>(sec) << kModeBits) | field;
}

// Must agree with WriteCounted, as AddEntry reserves exactly this much: 1 byte up to 127, 2 bytes
// from 128 to 16383.
size_t VarintLen(size_t n) {
  size_t k = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++k;
  }
  return k;
}

}  // namespace

Listing::Listing(Listing&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      blocks_(std::move(o.blocks_)),
      size_(o.size_),
      unreadable_(std::move(o.unreadable_)),
      skipped_(std::move(o.skipped_)) {
  // Moving the vectors does not reset a plain number; a size left behind would claim entries whose
  // blocks are gone. The chunks themselves stay at their address, so views of paths remain valid
  // under the new owner.
  o.size_ = 0;
  o.unreadable_.clear();
  o.skipped_.clear();
  unreadable_errors_ = std::move(o.unreadable_errors_);
  o.unreadable_errors_.clear();
}

Listing& Listing::operator=(Listing&& o) noexcept {
  // Without this test, assigning a listing to itself would set its size to 0 and clear its lists.
  if (this != &o) {
    chunks_ = std::move(o.chunks_);
    blocks_ = std::move(o.blocks_);
    size_ = o.size_;
    o.size_ = 0;
    unreadable_ = std::move(o.unreadable_);
    o.unreadable_.clear();
    unreadable_errors_ = std::move(o.unreadable_errors_);
    o.unreadable_errors_.clear();
    skipped_ = std::move(o.skipped_);
    o.skipped_.clear();
  }
  return *this;
}

namespace {

// The text at p, preceded by its length as a base-128 varint.
std::string_view ReadCounted(const unsigned char* p) {
  // Low seven bits come first, and the high bit says that more follow: 0xAC 0x02 is 44 + (2 << 7)
  // = 300. The pointer must stand at the start of a text laid down by WriteCounted.
  size_t len = 0;
  int shift = 0;
  while (*p & 0x80) {
    len |= static_cast<size_t>(*p++ & 0x7F) << shift;
    shift += 7;
  }
  len |= static_cast<size_t>(*p++) << shift;
  return std::string_view(reinterpret_cast<const char*>(p), len);
}

// Returns the position after the text, where AddEntry writes a link's target. The caller must have
// reserved VarintLen(n) + n bytes.
unsigned char* WriteCounted(unsigned char* p, std::string_view text) {
  for (size_t v = text.size();; v >>= 7) {
    if (v < 0x80) {
      *p++ = static_cast<unsigned char>(v);
      break;
    }
    *p++ = static_cast<unsigned char>((v & 0x7F) | 0x80);
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

// Reference 0x00300010 is chunk 3, offset 16.
std::string_view Listing::PathOf(const Entry& e) const {
  return ReadCounted(reinterpret_cast<const unsigned char*>(chunks_[e.PathRef >> kChunkBits].get()) +
                     (e.PathRef & (kChunk - 1)));
}

// Only for links: their target lies directly after the path, while after another entry's path
// comes unrelated text or the end of the chunk.
std::string_view Listing::TargetOf(const Entry& e) const {
  const std::string_view path = PathOf(e);
  return ReadCounted(reinterpret_cast<const unsigned char*>(path.data() + path.size()));
}

FileMetaView Listing::at(size_t i) const {
  const Entry& e = EntryAt(i);
  const int64_t field = e.MtimeSecMode & ((int64_t{1} << kModeBits) - 1);
  const bool link = (e.MtimeNsecDir & kLinkBit) != 0;
  return FileMetaView{PathOf(e),
                      e.Size,
                      Time::FromUnix(e.MtimeSecMode >> kModeBits, static_cast<int32_t>(e.MtimeNsecDir & kNsecMask)),
                      (e.MtimeNsecDir & kDirBit) != 0,
                      (field & kModeKnown) != 0 ? static_cast<uint32_t>(field & kModeMask) : kNoMode,
                      link,
                      link ? TargetOf(e) : std::string_view()};
}

// Finds the first entry not below rel_path and then tests it for equality; the entries must be in
// the byte order Build leaves.
std::optional<FileMetaView> Listing::Find(std::string_view rel_path) const {
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (PathOf(EntryAt(mid)) < rel_path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == size_ || PathOf(EntryAt(lo)) != rel_path) return std::nullopt;
  return at(lo);
}

// For "a/b/c" it looks up "a/b/c", "a/b" and "a". Cutting at slashes keeps an unreadable "a" from
// covering "ab".
bool Listing::UnderUnreadable(std::string_view rel_path) const {
  if (unreadable_.empty()) return false;
  // Look up the path itself and each of its parent folders.
  auto has = [this](std::string_view p) {
    auto it = std::lower_bound(unreadable_.begin(), unreadable_.end(), p,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != unreadable_.end() && *it == p;
  };
  for (std::string_view p = rel_path;;) {
    if (has(p)) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    p = p.substr(0, slash);
  }
}

ListingBuilder::ListingBuilder() = default;

char* ListingBuilder::Reserve(size_t n, uint32_t* ref) {
  // Text is not split over chunks; if it does not fit, the rest of the current chunk stays unused.
  if (l_.chunks_.empty() || chunk_used_ + n > chunk_cap_) {
    // A first small chunk keeps tiny listings small; later chunks are 1 MiB.
    // A path longer than a chunk gets a chunk of its own and leaves the
    // following index slots empty so references stay chunk << 20 | offset.
    size_t cap = l_.chunks_.empty() ? (64u << 10) : kChunk;
    size_t slots = 1;
    if (n > cap) {
      cap = n;
      // Rounded up: a text of 2.5 MiB takes 3 slots, the first with the memory and two null ones,
      // so the next chunk's index is 3 higher.
      slots = (n + kChunk - 1) / kChunk;
    }
    if (l_.chunks_.size() + slots > kMaxChunks) throw std::length_error("listing paths exceed 4 GiB");
    l_.chunks_.push_back(std::make_unique<char[]>(cap));
    for (size_t k = 1; k < slots; ++k) l_.chunks_.push_back(nullptr);
    chunk_index_ = l_.chunks_.size() - slots;
    chunk_cap_ = cap;
    chunk_used_ = 0;
  }
  *ref = static_cast<uint32_t>((chunk_index_ << kChunkBits) | chunk_used_);
  char* p = l_.chunks_[chunk_index_].get() + chunk_used_;
  chunk_used_ += n;
  return p;
}

void ListingBuilder::Add(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode) {
  AddEntry(rel_path, {}, size, mod_time, is_dir ? kDirBit : 0, mode);
}

void ListingBuilder::AddLink(std::string_view rel_path, std::string_view target, const Time& mod_time) {
  AddEntry(rel_path, target, static_cast<int64_t>(target.size()), mod_time, kLinkBit, kNoMode);
}

void ListingBuilder::AddEntry(std::string_view rel_path, std::string_view target, int64_t size, const Time& mod_time,
                              uint32_t kind_bits, uint32_t mode) {
  Listing::Entry e;
  e.Size = size;
  e.MtimeSecMode = PackTimeMode(mod_time.Unix(), mode);
  e.MtimeNsecDir = static_cast<uint32_t>(mod_time.Nanos()) | kind_bits;
  const size_t len = rel_path.size();
  // Path and target are reserved as one piece, since TargetOf expects them side by side in the
  // same chunk.
  size_t need = VarintLen(len) + len;
  if (kind_bits == kLinkBit) need += VarintLen(target.size()) + target.size();
  auto* p = reinterpret_cast<unsigned char*>(Reserve(need, &e.PathRef));
  p = WriteCounted(p, rel_path);
  if (kind_bits == kLinkBit) WriteCounted(p, target);
  // An equal path clears the flag too, so that Build also runs its pass for duplicates; input in
  // strictly rising order skips the sort.
  if (sorted_ && l_.size_ != 0 && !(l_.PathOf(l_.EntryAt(l_.size_ - 1)) < rel_path)) sorted_ = false;
  // A new block is due whenever the size is a multiple of kBlock, and must exist before EntryAt is
  // used for the new entry.
  if ((l_.size_ & (Listing::kBlock - 1)) == 0)
    l_.blocks_.push_back(std::make_unique<Listing::Entry[]>(Listing::kBlock));
  l_.EntryAt(l_.size_) = e;
  ++l_.size_;
}

Listing ListingBuilder::Build() {
  if (!sorted_) {
    // Sort a permutation (stable, so of equal paths the one added last ends
    // last and wins), then lay the entries out again in that order.
    const Listing& l = l_;
    std::vector<uint32_t> order(l_.size_);
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&l](uint32_t a, uint32_t b) { return l.PathOf(l.EntryAt(a)) < l.PathOf(l.EntryAt(b)); });
    std::vector<std::unique_ptr<Listing::Entry[]>> blocks;
    size_t out = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      // Of a run of equal paths only the last is kept: adding b, a, b sorts to a, b, b, and the
      // first b is skipped. Its text stays in the chunks, unreferenced.
      if (k + 1 < order.size() && l.PathOf(l.EntryAt(order[k])) == l.PathOf(l.EntryAt(order[k + 1]))) continue;
      if ((out & (Listing::kBlock - 1)) == 0) blocks.push_back(std::make_unique<Listing::Entry[]>(Listing::kBlock));
      blocks[out >> Listing::kBlockBits][out & (Listing::kBlock - 1)] = l.EntryAt(order[k]);
      ++out;
    }
    l_.blocks_ = std::move(blocks);
    l_.size_ = out;
  }
  {
    // Sort the unreadable paths with their reasons; of a path added twice
    // the first reason stays.
    std::vector<size_t> order(l_.unreadable_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto& paths = l_.unreadable_;
    std::stable_sort(order.begin(), order.end(), [&paths](size_t a, size_t b) { return paths[a] < paths[b]; });
    std::vector<std::string> sorted_paths, sorted_errors;
    for (size_t k = 0; k < order.size(); ++k) {
      // Compared with the last path kept rather than the previous input, whose string may already
      // have been moved away.
      if (!sorted_paths.empty() && paths[order[k]] == sorted_paths.back()) continue;
      sorted_paths.push_back(std::move(l_.unreadable_[order[k]]));
      sorted_errors.push_back(std::move(l_.unreadable_errors_[order[k]]));
    }
    l_.unreadable_ = std::move(sorted_paths);
    l_.unreadable_errors_ = std::move(sorted_errors);
  }
  Listing done = std::move(l_);
  // Leaves the builder empty and ready for another listing; with no chunks, the next Reserve
  // starts with a small one again.
  l_ = Listing();
  chunk_used_ = chunk_cap_ = chunk_index_ = 0;
  sorted_ = true;
  return done;
}

// The temporary name stays in the same folder and ends in kTempSuffix in both branches, so a test
// of the suffix recognises it.
std::string TempPathFor(std::string_view rel_path) {
  const size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  std::string out(rel_path);
  if (name.size() + kTempSuffix.size() <= kMaxNameBytes) {
    out += kTempSuffix;
    return out;
  }
  // FNV-1a over the whole name: the cut names of two long names with the
  // same beginning still differ.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  for (int i = 15; i >= 0; --i, h >>= 4) hex[i] = "0123456789abcdef"[h & 15];
  hex[16] = 0;
  // Leaves room for "~", 16 hex digits and the suffix, so the new name has at most kMaxNameBytes
  // bytes.
  size_t keep = kMaxNameBytes - kTempSuffix.size() - 1 - 16;
  // Do not cut a UTF-8 sequence: step back over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  // Cuts only the last element; the folder part keeps its full length.
  out.resize(rel_path.size() - name.size() + keep);
  out += '~';
  out += hex;
  out += kTempSuffix;
  return out;
}

// Takes the whole listing first, so an error of List is returned before the visitor has seen an
// entry. The texts passed to the visitor belong to this local listing and must be copied if kept.
Error Destination::Walk(const ContextPtr& ctx, WalkVisitor& visitor) {
  Result<Listing> listed = List(ctx);
  if (!listed.ok()) return listed.error();
  for (FileMetaView e : *listed) {
    if (e.IsLink) {
      visitor.VisitLink(e.RelPath, e.LinkTarget, e.ModTime);
    } else {
      visitor.Visit(e.RelPath, e.Size, e.ModTime, e.IsDir, e.Mode);
    }
  }
  return Error();
}

}  // namespace qs::backup
