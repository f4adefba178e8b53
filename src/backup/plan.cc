#include "backup/plan.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "common/thread_annotations.h"
#include "filter/matcher.h"

namespace qs::backup {

Json ToJson(const PlanItem& item) {
  Json j = Json::object();
  j["action"] = item.Action;
  j["relPath"] = item.RelPath;
  j["size"] = item.Size;
  j["reason"] = item.Reason;
  if (item.Kind == kKindLink) {
    j["kind"] = item.Kind;
    j["target"] = item.Target;
  }
  return j;
}

namespace {

Json SummaryJson(const Plan& plan) {
  Json j = Json::object();
  j["copyCount"] = plan.CopyCount;
  j["deleteCount"] = plan.DeleteCount;
  j["skipCount"] = plan.SkipCount;
  j["bytesToCopy"] = plan.BytesToCopy;
  j["sampleDeletes"] = ListJson(plan.SampleDeletes);
  return j;
}

}  // namespace

Json ToJson(const Plan& plan) {
  Json j = SummaryJson(plan);
  if (!plan.Items.empty()) {
    Json items = Json::array();
    for (const PlanItem& it : plan.Items) items.push_back(ToJson(it));
    j["items"] = std::move(items);
  }
  return j;
}

std::string PlanJSON(const Plan& plan) {
  // A standard exception from building or encoding ends here as the empty string, so callers get
  // no error, just no summary.
  try {
    return Marshal(SummaryJson(plan));
  } catch (const std::exception&) {
    return "";
  }
}

bool IsSame(const FileMetaView& src, const FileMetaView& dst) {
  // Works on whole seconds: times ending in 5.1 s and 5.9 s match, while 5.9 s and 6.0 s differ.
  return src.Size == dst.Size && src.ModTime.Unix() == dst.ModTime.Unix();
}

bool IsSame(const FileMeta& src, const FileMeta& dst) {
  return src.Size == dst.Size && src.ModTime.Unix() == dst.ModTime.Unix();
}

namespace {

std::string_view ParentOf(std::string_view rel_path) {
  const size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
}

// True when nothing at or after key in path order can lie inside folder:
// key sorts at or after folder followed by "0", the character after "/".
bool PastFolder(std::string_view key, std::string_view folder) {
  const int c = key.substr(0, folder.size()).compare(folder);
  if (c != 0) return c > 0;
  return key.size() > folder.size() && static_cast<unsigned char>(key[folder.size()]) > '/';
}

bool EndsWithTemp(std::string_view p) {
  return p.size() >= kTempSuffix.size() && p.substr(p.size() - kTempSuffix.size()) == kTempSuffix;
}

// The comparison of two trees met in one pass, entry by entry in ascending
// path order, each path once with its entry in the source, the destination
// or both. It keeps the plan's items and only what is needed to place the
// next ones: the source folders that may still hold entries yet to come
// (the folders above the current path, at most a few more), the paths the
// source could not read and the destination folders deleted whole. So two
// trees compared while they are walked are never held whole.
class Comparer {
 public:
  explicit Comparer(const Destination* dest, UnchangedVisitor unchanged = {})
      : dest_(dest), keep_links_(dest == nullptr || dest->KeepsLinks()), unchanged_(std::move(unchanged)) {}

  // A source path that could not be read (before any entry below it).
  void SourceUnreadable(std::string_view rel_path, std::string_view why) { unreadable_.emplace(rel_path, why); }
  void SourceSkipped(std::string_view rel_path, std::string_view reason) {
    plan_.Skipped.push_back(SkippedEntry{std::string(rel_path), std::string(reason)});
  }

  // The next path: its source entry, its destination entry, or both.
  void Step(const FileMetaView* src, const FileMetaView* dst) {
    const std::string_view key = src != nullptr ? src->RelPath : dst->RelPath;
    while (!open_.empty() && PastFolder(key, open_.back().RelPath)) CloseFolder();
    if (src != nullptr) {
      if (!src->IsDir) facts_.SourceHoldsFile = true;
      FileMetaView s = *src;
      if (dest_ != nullptr) s.ModTime = dest_->StoredTime(s.ModTime);
      CompareSource(s, src->ModTime, dst);
    }
    if (dst != nullptr) {
      if (!dst->IsDir && !EndsWithTemp(dst->RelPath)) facts_.DestHoldsFile = true;
      CompareDest(*dst, src);
    }
  }

  PlanFacts facts() const { return facts_; }

  Plan Finish() {
    while (!open_.empty()) CloseFolder();
    std::sort(plan_.ModeChanges.begin(), plan_.ModeChanges.end(),
              [](const ModeChange& a, const ModeChange& b) { return a.RelPath < b.RelPath; });
    std::sort(plan_.Folders.begin(), plan_.Folders.end(),
              [](const FolderFix& a, const FolderFix& b) { return a.RelPath < b.RelPath; });
    // Copies first, then deletions, each in path order.
    plan_.Items.reserve(plan_.Items.size() + deletes_.size());
    for (PlanItem& d : deletes_) plan_.Items.push_back(std::move(d));
    deletes_.clear();
    for (const auto& [path, why] : unreadable_) plan_.Unreadable.push_back(UnreadablePath{path, why});
    return std::move(plan_);
  }

 private:
  // A source folder whose contents may still come.
  struct OpenFolder {
    std::string RelPath;
    Time ModTime;  // the source's, as listed
    bool Create = false;
    bool Fix = false;
  };

  static bool ModeDiffers(const FileMetaView& a, const FileMetaView& b) {
    return a.Mode != kNoMode && b.Mode != kNoMode && a.Mode != b.Mode;
  }

  void CloseFolder() {
    OpenFolder& f = open_.back();
    if (f.Create || f.Fix) plan_.Folders.push_back(FolderFix{std::move(f.RelPath), f.ModTime, f.Create});
    open_.pop_back();
  }

  // Every folder something is written into, created in or deleted from
  // gets its source time again once the run is done with it. Such a folder
  // lies above the current path, so it is still open when it is a source
  // folder (only source folders get their time).
  void MarkParent(std::string_view rel_path) {
    const std::string_view parent = ParentOf(rel_path);
    if (parent.empty()) return;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->RelPath == parent) {
        it->Fix = true;
        return;
      }
    }
  }

  void AddCopy(PlanItem item) {
    MarkParent(item.RelPath);
    ++plan_.CopyCount;
    plan_.BytesToCopy += item.Size;
    plan_.Items.push_back(std::move(item));
  }

  void AddDelete(std::string_view path, std::string_view reason) {
    MarkParent(path);
    deletes_.push_back(PlanItem{std::string(kActionDelete), std::string(path), 0, std::string(reason)});
    ++plan_.DeleteCount;
    if (!plan_.SampleDeletes) plan_.SampleDeletes.emplace();
    if (plan_.SampleDeletes->size() < kSampleDeletesMax) plan_.SampleDeletes->emplace_back(path);
  }

  // s: the source entry with its time as the destination stores it.
  void CompareSource(const FileMetaView& s, const Time& listed_time, const FileMetaView* d) {
    const bool found = d != nullptr;
    if (s.IsDir) {
      OpenFolder f{std::string(s.RelPath), listed_time, false, false};
      if (found && d->IsDir) {
        if (ModeDiffers(s, *d)) plan_.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
        if (!(s.ModTime == d->ModTime)) f.Fix = true;
      } else {
        f.Create = true;
        MarkParent(s.RelPath);
        if (s.Mode != kNoMode) plan_.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
      }
      open_.push_back(std::move(f));
      return;
    }
    if (s.IsLink) {
      if (!keep_links_) return;
      const bool is_link = found && d->IsLink;
      if (is_link && d->LinkTarget == s.LinkTarget) {
        ++plan_.SkipCount;
        return;
      }
      std::string_view reason = !found || d->IsDir ? kReasonMissing
                                : is_link          ? kReasonTargetChanged
                                                   : kReasonTypeChanged;
      AddCopy(PlanItem{std::string(kActionCopy), std::string(s.RelPath), 0, std::string(reason), std::string(kKindLink),
                       std::string(s.LinkTarget), s.ModTime});
      return;
    }
    const bool same_kind = found && !d->IsDir && !d->IsLink;
    if (same_kind && IsSame(s, *d)) {
      ++plan_.SkipCount;
      if (unchanged_) unchanged_(s.RelPath, s.Size);
      if (ModeDiffers(s, *d)) plan_.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
      return;
    }
    std::string_view reason = same_kind ? kReasonSizeOrMtime : found && d->IsLink ? kReasonTypeChanged : kReasonMissing;
    AddCopy(PlanItem{std::string(kActionCopy), std::string(s.RelPath), s.Size, std::string(reason)});
  }

  bool UnderReplaced(std::string_view path) const {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (replaced_.count(path) != 0) return true;
    }
    return false;
  }

  // The source could not read this path or a folder above it.
  bool UnderUnreadable(std::string_view path) const {
    for (;;) {
      if (unreadable_.count(path) != 0) return true;
      const size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      path = path.substr(0, slash);
    }
  }

  void CompareDest(const FileMetaView& d, const FileMetaView* s) {
    // Destination folders deleted whole: what is below them goes with them.
    if (!replaced_.empty() && UnderReplaced(d.RelPath)) return;
    if (d.IsDir) {
      if (s != nullptr && !s->IsDir) {
        AddDelete(d.RelPath, kReasonTypeChanged);
        replaced_.emplace(d.RelPath);
      }
      return;
    }
    if (s != nullptr) {
      if (s->IsDir) AddDelete(d.RelPath, kReasonTypeChanged);
      return;
    }
    // The source could not read this path or a folder above it: the copy
    // may still be the only one of data that exists, so it stays.
    if (!unreadable_.empty() && UnderUnreadable(d.RelPath)) return;
    AddDelete(d.RelPath, kReasonNotInSource);
  }

  const Destination* dest_;
  const bool keep_links_;
  const UnchangedVisitor unchanged_;
  Plan plan_;
  PlanFacts facts_;
  std::vector<PlanItem> deletes_;
  std::vector<OpenFolder> open_;  // ascending paths; each lies inside or beside the one before
  std::set<std::string, std::less<>> replaced_;
  std::map<std::string, std::string, std::less<>> unreadable_;  // path -> why; sorted, unique
};

// One tree's entries in ascending path order.
class Cursor {
 public:
  virtual ~Cursor() = default;
  // The entry at the head, or null at the end; valid until Pop.
  virtual const FileMetaView* Head() = 0;
  virtual void Pop() = 0;
  // After Head returned null: the tree could not be walked to its end.
  virtual bool Failed() { return false; }
};

// Both trees, path by path.
void Merge(Cursor& src, Cursor& dst, Comparer& cmp) {
  for (;;) {
    const FileMetaView* s = src.Head();
    if (s == nullptr && src.Failed()) return;
    const FileMetaView* d = dst.Head();
    if (d == nullptr && dst.Failed()) return;
    if (s == nullptr && d == nullptr) return;
    const int c = s == nullptr ? 1 : d == nullptr ? -1 : s->RelPath.compare(d->RelPath);
    cmp.Step(c <= 0 ? s : nullptr, c >= 0 ? d : nullptr);
    if (c <= 0) src.Pop();
    if (c >= 0) dst.Pop();
  }
}

class ListingCursor : public Cursor {
 public:
  explicit ListingCursor(const Listing& l) : l_(l) {}
  const FileMetaView* Head() override {
    if (i_ >= l_.size()) return nullptr;
    if (!have_) {
      head_ = l_.at(i_);
      have_ = true;
    }
    return &head_;
  }
  void Pop() override {
    ++i_;
    have_ = false;
  }

 private:
  const Listing& l_;
  size_t i_ = 0;
  FileMetaView head_;
  bool have_ = false;
};

// A walk's entries handed from the thread that walks to the one that
// compares, in batches of kBatch through a queue of at most kQueued
// batches: the walker waits while the queue is full, so what is in flight
// stays small whatever the size of the tree. A batch keeps its paths and
// texts in one buffer (no allocation per entry). Source pipes pass on what
// could not be read and what was skipped, in walk order, to the comparer.
class WalkPipe : public WalkVisitor, public Cursor {
 public:
  explicit WalkPipe(Comparer* events) : events_(events) { fill_.Items.reserve(kBatch); }

  // The walking side.
  void Visit(std::string_view rel_path, int64_t size, const Time& mod_time, bool is_dir, uint32_t mode) override {
    Item& it = Append(Item::kEntry, rel_path, {});
    it.Size = size;
    it.ModTime = mod_time;
    it.IsDir = is_dir;
    it.Mode = mode;
  }
  void VisitLink(std::string_view rel_path, std::string_view target, const Time& mod_time) override {
    Item& it = Append(Item::kEntry, rel_path, target);
    it.Size = static_cast<int64_t>(target.size());
    it.ModTime = mod_time;
    it.IsLink = true;
  }
  void Skipped(std::string_view rel_path, std::string_view reason) override {
    if (events_ != nullptr) Append(Item::kSkipped, rel_path, reason);
  }
  void Unreadable(std::string_view rel_path, const std::string& why) override {
    if (events_ != nullptr) Append(Item::kUnreadable, rel_path, why);
  }
  // The walk ended with err (none when it went through).
  void End(Error err) {
    Hand();
    MutexLock lock(&mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.NotifyAll();
  }

  // The comparing side.
  const FileMetaView* Head() override {
    for (;;) {
      if (pos_ < take_.Items.size()) {
        const Item& it = take_.Items[pos_];
        const std::string_view path(take_.Text.data() + it.Off, it.PathLen);
        const std::string_view text(take_.Text.data() + it.Off + it.PathLen, it.TextLen);
        if (it.What == Item::kEntry) {
          head_ = FileMetaView{path, it.Size, it.ModTime, it.IsDir, it.Mode, it.IsLink, text};
          return &head_;
        }
        if (it.What == Item::kUnreadable) {
          events_->SourceUnreadable(path, text);
        } else {
          events_->SourceSkipped(path, text);
        }
        ++pos_;
        continue;
      }
      MutexLock lock(&mu_);
      while (full_.empty() && !ended_) cv_.Wait();
      if (full_.empty()) return nullptr;
      if (spare_.size() < 2) spare_.push_back(std::move(take_));
      take_ = std::move(full_.front());
      full_.pop_front();
      pos_ = 0;
      cv_.NotifyAll();
    }
  }
  void Pop() override { ++pos_; }
  bool Failed() override {
    MutexLock lock(&mu_);
    return ended_ && full_.empty() && err_;
  }

  // The comparing side gives up: the walker no longer waits, and what it
  // still reports is dropped.
  void Stop() {
    MutexLock lock(&mu_);
    stopped_ = true;
    full_.clear();
    cv_.NotifyAll();
  }
  // The walk's outcome, once Head returned null.
  Error err() {
    MutexLock lock(&mu_);
    return err_;
  }

 private:
  struct Item {
    enum Kind : uint8_t { kEntry, kUnreadable, kSkipped };
    Kind What = kEntry;
    bool IsDir = false;
    bool IsLink = false;
    uint32_t Mode = kNoMode;
    uint32_t Off = 0;  // the path in the batch's text, followed by the item's text
    uint32_t PathLen = 0;
    uint32_t TextLen = 0;  // a link's target, or why / the reason
    int64_t Size = 0;
    Time ModTime;
  };
  struct Batch {
    std::vector<Item> Items;
    std::string Text;
  };
  static constexpr size_t kBatch = 1024;
  static constexpr size_t kBatchText = 64 << 10;
  static constexpr size_t kQueued = 16;

  Item& Append(Item::Kind what, std::string_view rel_path, std::string_view text) {
    if (fill_.Items.size() >= kBatch || fill_.Text.size() >= kBatchText) Hand();
    Item& it = fill_.Items.emplace_back();
    it.What = what;
    it.Off = static_cast<uint32_t>(fill_.Text.size());
    it.PathLen = static_cast<uint32_t>(rel_path.size());
    it.TextLen = static_cast<uint32_t>(text.size());
    fill_.Text.append(rel_path);
    fill_.Text.append(text);
    return it;
  }
  void Hand() {
    if (fill_.Items.empty()) return;
    Batch next;
    {
      MutexLock lock(&mu_);
      while (full_.size() >= kQueued && !stopped_) cv_.Wait();
      if (!stopped_) {
        full_.push_back(std::move(fill_));
        cv_.NotifyAll();
      }
      // A batch the comparer is done with is used again.
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    fill_ = std::move(next);
    fill_.Items.clear();
    fill_.Text.clear();
    fill_.Items.reserve(kBatch);
  }

  Comparer* const events_;
  Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<Batch> full_ GUARDED_BY(mu_);
  std::vector<Batch> spare_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
  Batch fill_;  // the walking thread's
  Batch take_;  // the comparing thread's
  size_t pos_ = 0;
  FileMetaView head_;
};

}  // namespace

Plan PlanFromListings(const Listing& src, const Listing& dst, const Destination* dest) {
  Comparer cmp(dest);
  for (size_t u = 0; u < src.Unreadable().size(); ++u)
    cmp.SourceUnreadable(src.Unreadable()[u], src.UnreadableErrors()[u]);
  ListingCursor s(src), d(dst);
  Merge(s, d, cmp);
  Plan plan = cmp.Finish();
  plan.Skipped = src.Skipped();
  return plan;
}

Result<Plan> BuildPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst, PlanFacts* facts,
                       const UnchangedVisitor& unchanged) {
  // Both trees are walked side by side, each on its own thread, and
  // compared here as their entries come. A failing source walk cancels the
  // destination's, so that its error comes back at once; the source's error
  // wins over the destination's.
  auto [child, cancel] = Context::WithCancel(ctx);
  Comparer cmp(&dst, unchanged);
  WalkPipe src_pipe(&cmp);
  WalkPipe dst_pipe(nullptr);
  std::thread src_thread([&] {
    Error err = src.Walk(ctx, src_pipe);
    if (err) cancel();
    src_pipe.End(std::move(err));
  });
  std::thread dst_thread([&, c = child] { dst_pipe.End(dst.Walk(c, dst_pipe)); });
  Merge(src_pipe, dst_pipe, cmp);
  // Neither walk waits on the comparison any more (one that failed left
  // the other unfinished).
  src_pipe.Stop();
  dst_pipe.Stop();
  src_thread.join();
  dst_thread.join();
  cancel();
  if (Error err = src_pipe.err()) return err;
  if (Error err = dst_pipe.err()) return err;
  if (facts != nullptr) *facts = cmp.facts();
  return cmp.Finish();
}

Result<Plan> Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst) {
  LocalSource src = NewLocalSource(branch.SourcePath, filter::New(branch.ExcludePatterns));
  src.KeepLinks = branch.KeepLinks;
  return BuildPlan(ctx, src, dst);
}

}  // namespace qs::backup
