#include "backup/plan.h"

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

bool isSame(const FileMetaView& src, const FileMetaView& dst) {
  return src.Size == dst.Size && src.ModTime.Unix() == dst.ModTime.Unix();
}

bool isSame(const FileMeta& src, const FileMeta& dst) {
  return src.Size == dst.Size && src.ModTime.Unix() == dst.ModTime.Unix();
}

Plan planFromListings(const Listing& src, const Listing& dst, const Destination* dest) {
  // Both listings are in ascending byte order of their paths, so one merge
  // pass over each finds every counterpart.
  Plan plan;
  std::vector<PlanItem> deletes;
  const size_t ns = src.size();
  const size_t nd = dst.size();

  size_t j = 0;
  for (size_t i = 0; i < ns; ++i) {
    FileMetaView s = src.at(i);
    if (s.IsDir) continue;
    if (dest != nullptr) s.ModTime = dest->StoredTime(s.ModTime);
    while (j < nd && dst.at(j).RelPath < s.RelPath) ++j;
    bool found = j < nd && dst.at(j).RelPath == s.RelPath;
    if (found && isSame(s, dst.at(j))) {
      ++plan.SkipCount;
      continue;
    }
    plan.Items.push_back(PlanItem{std::string(kActionCopy), std::string(s.RelPath), s.Size,
                                  std::string(found ? kReasonSizeOrMtime : kReasonMissing)});
    ++plan.CopyCount;
    plan.BytesToCopy += s.Size;
  }

  size_t i = 0;
  for (size_t k = 0; k < nd; ++k) {
    FileMetaView d = dst.at(k);
    if (d.IsDir) continue;
    while (i < ns && src.at(i).RelPath < d.RelPath) ++i;
    if (i < ns && src.at(i).RelPath == d.RelPath) continue;
    // The source could not read this path or a folder above it: the copy
    // may still be the only one of data that exists, so it stays.
    if (src.UnderUnreadable(d.RelPath)) continue;
    plan.Items.push_back(
        PlanItem{std::string(kActionDelete), std::string(d.RelPath), 0, std::string(kReasonNotInSource)});
    ++plan.DeleteCount;
    if (!plan.SampleDeletes) plan.SampleDeletes.emplace();
    if (plan.SampleDeletes->size() < kSampleDeletesMax) plan.SampleDeletes->emplace_back(d.RelPath);
  }
  return plan;
}

Result<Plan> buildPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst) {
  // The two listings run side by side; a failing source listing cancels
  // the destination's so that its error comes back at once.
  auto [child, cancel] = Context::WithCancel(ctx);
  std::optional<Result<Listing>> srcList;
  std::thread srcThread([&] {
    srcList.emplace(src.List(ctx));
    if (!srcList->ok()) cancel();
  });
  Result<Listing> dstList = dst.List(child);
  srcThread.join();
  cancel();
  if (!srcList->ok()) return srcList->error();
  if (!dstList.ok()) return dstList.error();
  return planFromListings(srcList->value(), dstList.value(), &dst);
}

Result<Plan> Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst) {
  LocalSource src = NewLocalSource(branch.SourcePath, filter::New(branch.ExcludePatterns));
  return buildPlan(ctx, src, dst);
}

}  // namespace qs::backup
