/*
 * Decides what a restore writes by comparing a version's entries with what the target holds, and
 * writes nothing itself. BuildPlan checks the selection, looks up the chosen paths in the version,
 * then walks their folders level by level through the reader. Files and folders met go to one
 * Planner, which looks at the target and turns the conflict choice into an item, a count or a
 * blocked entry. The plan grows inside that Planner until take() sorts the items and moves it out,
 * which ends the Planner's use.
 */
#include "restore/plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/json_decode.h"

namespace qs::restore {

Result<Conflict> ParseConflict(const std::string& text) {
  if (text == "replace") return Conflict::kReplace;
  if (text == "keepBoth") return Conflict::kKeepBoth;
  if (text == "skip") return Conflict::kSkip;
  return Error::New("unknown conflict choice: " + text);
}

Result<Request> RequestFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("expected an object");
  Request r;
  ObjectDecoder d("RestoreRequest");
  d.Text("branchId", &r.BranchID);
  d.TextList("paths", &r.Paths, /*null_items=*/false);
  d.Text("target", &r.Target);
  d.Text("conflict", &r.Conflict);
  if (Error err = d.Decode(j)) return err;
  return r;
}

// The last dot decides where the tag goes, so only the final extension stays behind it: "a.tar.gz"
// with n = 2 has its last dot at 5 and gives "a.tar (restored 2).gz".
std::string RestoredName(const std::string& name, int n) {
  const std::string tag = n <= 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + tag;
  return name.substr(0, dot) + tag + name.substr(dot);
}

Json ToJson(const Plan& p) {
  Json j = Json::object();
  j["target"] = p.Target;
  j["files"] = p.Files;
  j["bytes"] = p.Bytes;
  j["replaced"] = p.Replaced;
  j["keptBoth"] = p.KeptBoth;
  j["unchanged"] = p.Unchanged;
  j["skipped"] = p.Skipped;
  j["blocked"] = static_cast<int64_t>(p.BlockedFiles.size());
  j["firstReplaced"] = ArrayJson(p.FirstReplaced);
  return j;
}

namespace {

// An empty side adds no slash, so an entry "a" of the version's own folder becomes "a" and not
// "/a", which CleanRelPath would refuse.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// What the target holds at a path (never following a final link).
enum class Found { kNothing, kFile, kOther };
Found Look(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return Found::kNothing;
  return S_ISREG(st->st_mode) ? Found::kFile : Found::kOther;
}

class Planner {
 public:
  Planner(const std::string& target, Conflict conflict) : target_(target), conflict_(conflict) {
    plan_.Target = target;
  }

  void file(const std::string& rel, const Entry& e) {
    PlanItem item{rel, rel, e.Size, e.ModTime, e.Mode, false, "missing"};
    struct stat st;
    const std::string at = target_ + "/" + rel;
    switch (Look(at, &st)) {
      case Found::kNothing: break;
      case Found::kFile:
        // This comes before the conflict choice, so an unchanged file counts as such even under
        // skip. Fractions of a second don't count: 100.9 at the target and 100.2 in the version
        // match when the sizes do.
        if (st.st_size == e.Size && st.st_mtim.tv_sec == e.ModTime.Unix()) {
          plan_.Unchanged++;
          return;
        }
        if (conflict_ == Conflict::kSkip) {
          plan_.Skipped++;
          return;
        }
        if (conflict_ == Conflict::kReplace) {
          item.Replaces = true;
          item.Reason = "size_or_mtime";
          plan_.Replaced++;
          // Paths land here in the order of the walk, not sorted; with 12 replacements Replaced
          // reaches 12 while the list stops at 10.
          if (plan_.FirstReplaced.size() < kFirstReplaced) plan_.FirstReplaced.push_back(rel);
        } else {
          KeepBoth(&item);
        }
        break;
      case Found::kOther:
        if (conflict_ == Conflict::kSkip) {
          plan_.Skipped++;
          return;
        }
        if (conflict_ == Conflict::kReplace) {
          // Returning here keeps a blocked file out of Files, Bytes and Items.
          plan_.BlockedFiles.push_back(
              {rel, S_ISLNK(st.st_mode) ? "target is a symbolic link" : "target is not a file"});
          return;
        }
        KeepBoth(&item);
        break;
    }
    plan_.Files++;
    plan_.Bytes += item.Size;
    plan_.Items.push_back(std::move(item));
  }

  void folder(const std::string& rel, const Entry& e) {
    if (!rel.empty()) plan_.Folders.push_back({rel, e.ModTime, e.Mode});
  }

  Plan take() {
    // The walk is breadth first, so "b" is met before "a/x"; sorting puts "a/x" first. Folders
    // stay in walk order, which has parents ahead of children.
    std::sort(plan_.Items.begin(), plan_.Items.end(),
              [](const PlanItem& a, const PlanItem& b) { return a.Rel < b.Rel; });
    return std::move(plan_);
  }

 private:
  void KeepBoth(PlanItem* item) {
    size_t slash = item->Rel.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : item->Rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? item->Rel : item->Rel.substr(slash + 1);
    struct stat st;
    // Counts up until the target has nothing under the name: with "a.txt" and "a (restored).txt"
    // there, n = 2 gives "a (restored 2).txt".
    for (int n = 1;; n++) {
      std::string cand = Join(dir, RestoredName(name, n));
      if (Look(target_ + "/" + cand, &st) == Found::kNothing) {
        item->TargetRel = cand;
        break;
      }
    }
    item->Reason = "kept_both";
    plan_.KeptBoth++;
  }

  const std::string target_;
  const Conflict conflict_;
  Plan plan_;
};

// Drops paths that lie below another selected folder (or repeat one); ""
// covers everything.
std::vector<std::string> Outermost(std::vector<std::string> sel) {
  std::sort(sel.begin(), sel.end());
  sel.erase(std::unique(sel.begin(), sel.end()), sel.end());
  std::vector<std::string> out;
  for (auto& s : sel) {
    // With the slash added, "ab" does not count as below "a". "" sorts ahead of all else, so once
    // it is in out the rest is passed over.
    if (!out.empty() && (out.back().empty() || s.rfind(out.back() + "/", 0) == 0)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<Plan> BuildPlan(const ContextPtr& ctx, VersionReader& reader, std::vector<std::string> selection,
                       const std::string& target, Conflict conflict) {
  if (selection.empty()) selection.push_back("");
  for (const auto& s : selection) {
    if (!CleanRelPath(s)) return Error::New("invalid path: " + s);
  }
  Planner p(target, conflict);
  std::vector<std::string> level;  // folders whose entries are read next
  for (const auto& s : Outermost(std::move(selection))) {
    auto e = reader.Stat(ctx, s);
    if (!e.ok()) {
      if (IsNotExist(e.error())) return Error::New("not in this version: " + (s.empty() ? reader.Root() : s));
      return e.error();
    }
    if (e->IsDir) {
      p.folder(s, *e);
      level.push_back(s);
    } else {
      p.file(s, *e);
    }
  }
  // Breadth first, a batch of folders at a time, so that a remote reader
  // can have their listings under way together.
  constexpr size_t kBatch = 64;
  while (!level.empty()) {
    std::vector<std::string> next;
    for (size_t i = 0; i < level.size(); i += kBatch) {
      if (Error err = ctx->Err()) return err;
      // With 150 folders the batches hold 64, 64 and 22; ctx is checked ahead of each.
      std::vector<std::string> batch(level.begin() + i, level.begin() + std::min(level.size(), i + kBatch));
      auto listed = reader.ReadDirs(ctx, batch);
      for (size_t k = 0; k < batch.size(); k++) {
        // Results match the batch by position. One folder that cannot be listed ends the whole
        // plan with its error.
        if (!listed[k].ok()) return listed[k].error();
        for (const Entry& e : *listed[k]) {
          const std::string rel = Join(batch[k], e.Name);
          if (e.IsDir) {
            p.folder(rel, e);
            next.push_back(rel);
          } else {
            p.file(rel, e);
          }
        }
      }
    }
    level = std::move(next);
  }
  return p.take();
}

}  // namespace qs::restore
