/*
 * Decides what a restore would write, without writing anything, and remembers what a preview
 * promised to replace. BuildPlan checks the selection, then walks it level by level through the
 * reader and hands each entry to a Planner, which looks at the target and files the entry as work,
 * unchanged, skipped or blocked. Confirmations ties a preview to a later start: Keep stores the
 * replaced paths under a token, Unconfirmed holds a newly built plan against them, and Drop
 * forgets them. Its list of previews is the state shared between threads, guarded by a mutex; a
 * Planner serves a single BuildPlan call.
 */
#include "restore/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>

#include "common/json_decode.h"

namespace qs::restore {

Result<Conflict> ParseConflict(const std::string& text) {
  // The match is exact, case included, and an empty choice is an error rather than a default.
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
  std::vector<std::string> raw;
  d.TextList("paths", &r.Paths, /*null_items=*/false);
  d.TextList("rawPaths", &raw, /*null_items=*/false);
  d.Text("target", &r.Target);
  d.Text("conflict", &r.Conflict);
  d.Text("confirmation", &r.Confirmation);
  if (Error err = d.Decode(j)) return err;
  // Decoded paths follow those from "paths" in one list, so later steps need not know how a path
  // was sent. One malformed item fails the whole request, with the field named.
  for (const auto& text : raw) {
    auto bytes = FromWireBytes(text);
    if (!bytes.ok()) return Error::New("RestoreRequest.rawPaths: " + bytes.error().message());
    r.Paths.push_back(std::move(bytes).value());
  }
  return r;
}

namespace {

// The first n bytes of text at most, not ending inside a UTF-8 character.
std::string CutAtCharacter(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  // The byte at cut is the first one dropped. If it is a continuation byte, the cut would split a
  // character, so it moves back to that character's first byte: a two-byte character at bytes 4
  // and 5 with n = 5 gives cut 4.
  size_t cut = n;
  // Back over continuation bytes (at most three: one character's worth).
  for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; k++) cut--;
  return text.substr(0, cut);
}

}  // namespace

std::string RestoredName(const std::string& name, int n) {
  const std::string tag = n <= 1 ? " (restored)" : " (restored " + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  // A dot at position 0 starts a hidden name, not an extension. Only the last dot counts:
  // "a.tar.gz" becomes "a.tar (restored).gz".
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  if (stem.size() + tag.size() + ext.size() <= kNameMax) return stem + tag + ext;
  // Without this the subtraction below would wrap around or leave no stem at all. The whole name
  // then serves as the stem and is cut with its extension.
  if (tag.size() + ext.size() >= kNameMax) {
    stem = name;
    ext.clear();
  }
  // For 251 letters plus ".txt", the tag " (restored)" takes 11 bytes and the extension 4, so 240
  // letters stay and the result is exactly 255 bytes.
  return CutAtCharacter(stem, kNameMax - tag.size() - ext.size()) + tag + ext;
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
  if (!p.Confirmation.empty()) j["confirmation"] = p.Confirmation;
  return j;
}

namespace {

// Sorted because Unconfirmed searches the kept list by halves. std::hash has to agree only within
// one run of the program, which suffices as previews live in memory.
std::vector<uint64_t> ReplacedHashes(const Plan& plan) {
  std::vector<uint64_t> out;
  for (const auto& item : plan.Items) {
    if (item.Replaces) out.push_back(std::hash<std::string>{}(item.TargetRel));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The counter keeps two tokens made in the same clock tick apart, and being atomic it needs no
// lock.
std::string NewToken() {
  static std::atomic<uint64_t> counter{0};
  const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return std::to_string(now) + "-" + std::to_string(++counter);
}

}  // namespace

// Paths are sorted so that the same selection in another order gives the same key, and the NUL
// bytes keep neighbouring fields from running together. Confirmation is left out on purpose of
// matching: a start carries a token that its preview request did not have.
std::string Confirmations::KeyOf(const Request& r) {
  std::vector<std::string> paths = r.Paths;
  std::sort(paths.begin(), paths.end());
  std::string key = r.BranchID + '\0' + r.Target + '\0' + r.Conflict;
  for (const auto& p : paths) key += '\0' + p;
  return key;
}

std::string Confirmations::Keep(const std::string& key, const Plan& plan) {
  // The hashes are made before the lock is taken, so a large plan does not hold up other callers.
  Shown s{NewToken(), key, ReplacedHashes(plan)};
  std::string token = s.Token;
  MutexLock lock(&mu_);
  shown_.push_back(std::move(s));
  // New previews go to the end, so the front is the oldest. The seventeenth pushes out the first,
  // whose token then gives -1.
  if (shown_.size() > kKept) shown_.erase(shown_.begin());
  return token;
}

// Counts in one direction only: a preview that replaced a and b, against a plan replacing b and c,
// gives 1 for c, and the missing a does not matter. A result of 0 means nothing beyond the preview
// is replaced.
int64_t Confirmations::Unconfirmed(const std::string& token, const std::string& key, const Plan& plan) {
  const std::vector<uint64_t> now = ReplacedHashes(plan);
  MutexLock lock(&mu_);
  for (const auto& s : shown_) {
    if (s.Token != token) continue;
    // A token belongs to one request; with another target, choice or selection it counts as
    // unknown.
    if (s.Key != key) return -1;
    int64_t more = 0;
    for (uint64_t h : now) more += std::binary_search(s.Replaced.begin(), s.Replaced.end(), h) ? 0 : 1;
    return more;
  }
  return -1;
}

void Confirmations::Drop(const std::string& token) {
  MutexLock lock(&mu_);
  shown_.erase(std::remove_if(shown_.begin(), shown_.end(), [&](const Shown& s) { return s.Token == token; }),
               shown_.end());
}

namespace {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

// What the target holds at a path (never following a final link).
enum class Found { kNothing, kFile, kOther };
// Uses lstat, so a link is reported as kOther even when it leads to a plain file. st is filled
// only when something was found.
Found Look(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return Found::kNothing;
  return S_ISREG(st->st_mode) ? Found::kFile : Found::kOther;
}

// True when the link at path has exactly the target text want.
bool SameLinkText(const std::string& path, const std::string& want) {
  // The extra byte reveals a longer text: for want "abc" and a link "abcdef", readlink fills 4
  // bytes, and 4 is not 3. readlink adds no terminator, so the length must come from n.
  std::string got(want.size() + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), got.data(), got.size());
  return n >= 0 && static_cast<size_t>(n) == want.size() && got.compare(0, want.size(), want) == 0;
}

// Files each entry it is given in exactly one place: Items, Unchanged, Skipped or BlockedFiles.
// Files therefore equals the number of Items, and Replaced and KeptBoth count parts of it.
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
        // Tested before the conflict choice, so a file already in place is neither replaced nor
        // copied beside itself. Only whole seconds count, so a target that dropped the fraction
        // still matches.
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
          if (plan_.FirstReplaced.size() < kFirstReplaced) plan_.FirstReplaced.push_back(rel);
        } else if (!KeepBoth(&item)) {
          return;
        }
        break;
      case Found::kOther:
        if (conflict_ == Conflict::kSkip) {
          plan_.Skipped++;
          return;
        }
        if (conflict_ == Conflict::kReplace) {
          plan_.BlockedFiles.push_back(
              {rel, S_ISLNK(st.st_mode) ? "target is a symbolic link" : "target is not a file"});
          return;
        }
        if (!KeepBoth(&item)) return;
        break;
    }
    plan_.Files++;
    plan_.Bytes += item.Size;
    plan_.Items.push_back(std::move(item));
  }

  void link(const std::string& rel, const Entry& e) {
    // A link adds to Files but not to Bytes, and takes no stored permission bits.
    PlanItem item{rel, rel, 0, e.ModTime, backup::kNoMode, false, "missing", true, e.LinkTarget};
    struct stat st;
    const std::string at = target_ + "/" + rel;
    if (::lstat(at.c_str(), &st) == 0) {
      // The text is compared, not what it leads to, so a dangling link can be unchanged too.
      if (S_ISLNK(st.st_mode) && SameLinkText(at, e.LinkTarget)) {
        plan_.Unchanged++;
        return;
      }
      if (conflict_ == Conflict::kSkip) {
        plan_.Skipped++;
        return;
      }
      if (conflict_ == Conflict::kReplace) {
        // A plain file or another link may give way to the link; a folder may not, as replacing it
        // would take its contents along.
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
          plan_.BlockedFiles.push_back({rel, S_ISDIR(st.st_mode) ? "target is a folder" : "target is not a file"});
          return;
        }
        item.Replaces = true;
        item.Reason = "link_target";
        plan_.Replaced++;
        if (plan_.FirstReplaced.size() < kFirstReplaced) plan_.FirstReplaced.push_back(rel);
      } else if (!KeepBoth(&item)) {
        return;
      }
    }
    plan_.Files++;
    plan_.Items.push_back(std::move(item));
  }

  void folder(const std::string& rel, const Entry& e) {
    // The empty path is the target folder itself, which is not listed, so its time and mode do not
    // enter the plan.
    if (!rel.empty()) plan_.Folders.push_back({rel, e.ModTime, e.Mode});
  }

  // To be called once, last: it moves the plan out. Only Items are sorted; Folders keep the order
  // of the walk, which puts parents before children.
  Plan take() {
    std::sort(plan_.Items.begin(), plan_.Items.end(),
              [](const PlanItem& a, const PlanItem& b) { return a.Rel < b.Rel; });
    return std::move(plan_);
  }

 private:
  // Names the kept-both copy: the first free " (restored n)" name, of
  // kMaxKeptNames at most; false (the file blocked) when none is free.
  bool KeepBoth(PlanItem* item) {
    // The tag goes into the last path element only: "d/a.txt" is tried as "d/a (restored).txt",
    // then "d/a (restored 2).txt". Rel keeps the path in the version, which the copy is still read
    // from.
    size_t slash = item->Rel.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : item->Rel.substr(0, slash);
    const std::string name = slash == std::string::npos ? item->Rel : item->Rel.substr(slash + 1);
    struct stat st;
    for (int n = 1; n <= kMaxKeptNames; n++) {
      std::string cand = Join(dir, RestoredName(name, n));
      // Only ENOENT proves a name free. After any other failure something may be there, so the
      // next number is tried.
      if (::lstat((target_ + "/" + cand).c_str(), &st) != 0 && errno == ENOENT) {
        item->TargetRel = cand;
        item->Reason = "kept_both";
        plan_.KeptBoth++;
        return true;
      }
    }
    plan_.BlockedFiles.push_back({item->Rel, "no free name for a kept copy"});
    return false;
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
    if (!out.empty() && (out.back().empty() || s.rfind(out.back() + "/", 0) == 0)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<Plan> BuildPlan(const ContextPtr& ctx, VersionReader& reader, std::vector<std::string> selection,
                       const std::string& target, Conflict conflict) {
  if (selection.empty()) selection.push_back("");
  // The entire selection is checked before the reader is asked for anything, so one bad path fails
  // the request early.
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
    // IsLink is asked before IsDir, here and in the walk below, so that a link is restored as a
    // link and nothing beneath it is read.
    if (e->IsLink) {
      p.link(s, *e);
    } else if (e->IsDir) {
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
      // With 150 folders on a level the batches hold 64, 64 and 22; ctx is checked before each, so
      // a cancelled plan waits for one batch at most.
      std::vector<std::string> batch(level.begin() + i, level.begin() + std::min(level.size(), i + kBatch));
      auto listed = reader.ReadDirs(ctx, batch);
      for (size_t k = 0; k < batch.size(); k++) {
        // Any folder that cannot be listed ends the plan, even one that has just gone, so a plan
        // never passes for complete with a folder left out.
        if (!listed[k].ok()) return listed[k].error();
        for (const Entry& e : *listed[k]) {
          const std::string rel = Join(batch[k], e.Name);
          if (e.IsLink) {
            p.link(rel, e);
          } else if (e.IsDir) {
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
