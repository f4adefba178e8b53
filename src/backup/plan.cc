#include "backup/plan.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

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
  try {
    return Marshal(SummaryJson(plan));
  } catch (const std::exception&) {
    return "";
  }
}

bool IsSame(const FileMetaView& src, const FileMetaView& dst) {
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

}  // namespace

Plan PlanFromListings(const Listing& src, const Listing& dst, const Destination* dest) {
  // Both listings are in ascending byte order of their paths, so one merge
  // pass over each finds every counterpart.
  Plan plan;
  const size_t ns = src.size();
  const size_t nd = dst.size();
  auto mode_differs = [](const FileMetaView& a, const FileMetaView& b) {
    return a.Mode != kNoMode && b.Mode != kNoMode && a.Mode != b.Mode;
  };

  const bool keep_links = dest == nullptr || dest->KeepsLinks();
  // Source folders the destination lacks, or whose time differs: marked
  // while merging, then given with the folders written into (below).
  std::set<std::string, std::less<>> folder_fix;
  std::set<std::string, std::less<>> folder_new;
  size_t j = 0;
  for (size_t i = 0; i < ns; ++i) {
    FileMetaView s = src.at(i);
    if (dest != nullptr) s.ModTime = dest->StoredTime(s.ModTime);
    while (j < nd && dst.at(j).RelPath < s.RelPath) ++j;
    const bool found = j < nd && dst.at(j).RelPath == s.RelPath;
    if (s.IsDir) {
      if (found && dst.at(j).IsDir) {
        if (mode_differs(s, dst.at(j))) plan.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
        if (!(s.ModTime == dst.at(j).ModTime)) folder_fix.emplace(s.RelPath);
      } else {
        folder_new.emplace(s.RelPath);
        if (s.Mode != kNoMode) plan.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
      }
      continue;
    }
    if (s.IsLink) {
      if (!keep_links) continue;
      const bool is_link = found && dst.at(j).IsLink;
      if (is_link && dst.at(j).LinkTarget == s.LinkTarget) {
        ++plan.SkipCount;
        continue;
      }
      std::string_view reason = !found || dst.at(j).IsDir ? kReasonMissing
                                : is_link                 ? kReasonTargetChanged
                                                          : kReasonTypeChanged;
      plan.Items.push_back(PlanItem{std::string(kActionCopy), std::string(s.RelPath), 0, std::string(reason),
                                    std::string(kKindLink), std::string(s.LinkTarget), s.ModTime});
      ++plan.CopyCount;
      continue;
    }
    const bool same_kind = found && !dst.at(j).IsDir && !dst.at(j).IsLink;
    if (same_kind && IsSame(s, dst.at(j))) {
      ++plan.SkipCount;
      if (mode_differs(s, dst.at(j))) plan.ModeChanges.push_back(ModeChange{std::string(s.RelPath), s.Mode});
      continue;
    }
    std::string_view reason = same_kind                   ? kReasonSizeOrMtime
                              : found && dst.at(j).IsLink ? kReasonTypeChanged
                                                          : kReasonMissing;
    plan.Items.push_back(PlanItem{std::string(kActionCopy), std::string(s.RelPath), s.Size, std::string(reason)});
    ++plan.CopyCount;
    plan.BytesToCopy += s.Size;
  }
  std::sort(plan.ModeChanges.begin(), plan.ModeChanges.end(),
            [](const ModeChange& a, const ModeChange& b) { return a.RelPath < b.RelPath; });

  auto add_delete = [&plan](std::string_view path, std::string_view reason) {
    plan.Items.push_back(PlanItem{std::string(kActionDelete), std::string(path), 0, std::string(reason)});
    ++plan.DeleteCount;
    if (!plan.SampleDeletes) plan.SampleDeletes.emplace();
    if (plan.SampleDeletes->size() < kSampleDeletesMax) plan.SampleDeletes->emplace_back(path);
  };
  size_t i = 0;
  // Destination folders deleted whole: what is below them goes with them.
  std::set<std::string, std::less<>> replaced;
  auto under_replaced = [&replaced](std::string_view path) {
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos; slash = path.rfind('/')) {
      path = path.substr(0, slash);
      if (replaced.count(path) != 0) return true;
    }
    return false;
  };
  for (size_t k = 0; k < nd; ++k) {
    FileMetaView d = dst.at(k);
    if (!replaced.empty() && under_replaced(d.RelPath)) continue;
    while (i < ns && src.at(i).RelPath < d.RelPath) ++i;
    const bool found = i < ns && src.at(i).RelPath == d.RelPath;
    if (d.IsDir) {
      if (found && !src.at(i).IsDir) {
        add_delete(d.RelPath, kReasonTypeChanged);
        replaced.emplace(d.RelPath);
      }
      continue;
    }
    if (found) {
      if (src.at(i).IsDir) add_delete(d.RelPath, kReasonTypeChanged);
      continue;
    }
    // The source could not read this path or a folder above it: the copy
    // may still be the only one of data that exists, so it stays.
    if (src.UnderUnreadable(d.RelPath)) continue;
    add_delete(d.RelPath, kReasonNotInSource);
  }

  // Every folder something is written into, created in or deleted from
  // gets its source time again once the run is done with it.
  for (const PlanItem& item : plan.Items) {
    std::string_view parent = ParentOf(item.RelPath);
    if (!parent.empty()) folder_fix.emplace(parent);
  }
  for (const std::string& dir : folder_new) {
    std::string_view parent = ParentOf(dir);
    if (!parent.empty()) folder_fix.emplace(parent);
  }
  if (!folder_fix.empty() || !folder_new.empty()) {
    for (FileMetaView s : src) {
      if (!s.IsDir) continue;
      const bool create = folder_new.count(s.RelPath) != 0;
      if (create || folder_fix.count(s.RelPath) != 0) {
        plan.Folders.push_back(FolderFix{std::string(s.RelPath), s.ModTime, create});
      }
    }
  }
  plan.Skipped = src.Skipped();

  for (size_t u = 0; u < src.Unreadable().size(); ++u) {
    plan.Unreadable.push_back(UnreadablePath{src.Unreadable()[u], src.UnreadableErrors()[u]});
  }
  return plan;
}

Result<Plan> BuildPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst) {
  // The two listings run side by side; a failing source listing cancels
  // the destination's so that its error comes back at once.
  auto [child, cancel] = Context::WithCancel(ctx);
  std::optional<Result<Listing>> src_list;
  std::thread src_thread([&] {
    src_list.emplace(src.List(ctx));
    if (!src_list->ok()) cancel();
  });
  Result<Listing> dst_list = dst.List(child);
  src_thread.join();
  cancel();
  if (!src_list->ok()) return src_list->error();
  if (!dst_list.ok()) return dst_list.error();
  return PlanFromListings(src_list->value(), dst_list.value(), &dst);
}

Result<Plan> Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst) {
  LocalSource src = NewLocalSource(branch.SourcePath, filter::New(branch.ExcludePatterns));
  src.KeepLinks = branch.KeepLinks;
  return BuildPlan(ctx, src, dst);
}

}  // namespace qs::backup
