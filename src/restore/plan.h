// The plan of a restore: which files of a version's selection are written
// where in the target folder, decided against what the target already
// holds, before anything is written.
//
// A selected folder brings everything below it. Every file keeps its path
// below the version's folder, joined to the target folder. A file that the
// target already holds with the same size and modification time (to the
// second) is left alone whatever the choice. For one that differs, the
// conflict choice decides: replace it, keep both (the restored copy is
// named "<name> (restored).<ext>", then "(restored 2)" and so on, whichever
// is free, the name shortened before the tag when it would not fit in a
// folder entry), or skip it. An existing entry that is a symbolic link, a folder
// or anything but a plain file is never replaced: under "replace" the file
// is reported as blocked, under "keep both" the copy goes beside it.
//
// A stored symbolic link is restored as a link with the same target text.
// A link already at the target with that text is left alone; a link with
// another text, or a plain file, there follows the conflict choice like a
// file (the old entry is replaced, never followed); a folder or anything
// else there is never replaced by a link (blocked under "replace").
//
// Pure apart from reading the version and looking at the target; safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include "common/thread_annotations.h"

#include "backup/destination.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "restore/reader.h"

namespace qs::restore {

// What the interface asks for: a branch (any version), the selected paths
// in its folder (their bytes), the target folder ("" for the job's source
// folder, the original places), the conflict choice, and for a start, the
// confirmation its preview gave ("" when there was none).
struct Request {
  std::string BranchID;
  std::vector<std::string> Paths;
  std::string Target;
  std::string Conflict;
  std::string Confirmation;
};
// From {"branchId","paths","rawPaths","target","conflict","confirmation"}
// (keys read as the one JSON object reader reads them: letter case aside);
// missing keys and nulls stay empty, a value of the wrong type is an error
// naming the field. "rawPaths" holds paths that are not valid UTF-8, each
// in the form of WireBytes; they join Paths as their bytes.
Result<Request> RequestFromJson(const Json& j);

enum class Conflict { kReplace, kKeepBoth, kSkip };

// "replace", "keepBoth", "skip"; anything else: "unknown conflict choice: <text>".
Result<Conflict> ParseConflict(const std::string& text);

// The name of a kept-both copy: " (restored)" (n == 1) or " (restored n)"
// before the last extension; a name starting with "." and without another
// "." counts as having no extension ("a.txt" -> "a (restored).txt",
// ".bashrc" -> ".bashrc (restored)"). The result is at most kNameMax bytes:
// a longer one loses bytes from the end of the part before the extension
// (whole UTF-8 characters); an extension too long to keep is cut as part
// of the name.
std::string RestoredName(const std::string& name, int n);

inline constexpr size_t kNameMax = 255;     // bytes of one folder entry's name
inline constexpr int kMaxKeptNames = 1000;  // " (restored n)" names tried for one file

// One file to write.
struct PlanItem {
  std::string Rel;        // path in the version
  std::string TargetRel;  // path below the target folder
  int64_t Size = 0;
  Time ModTime;
  uint32_t Mode = backup::kNoMode;  // permission bits of the stored copy, or kNoMode
  bool Replaces = false;            // an existing file (or link) at TargetRel is replaced
  std::string Reason;               // "missing", "size_or_mtime", "link_target" (replaces) or "kept_both"
  bool IsLink = false;              // a symbolic link to make (Size 0), with LinkTarget as its text
  std::string LinkTarget;
};

// A file that cannot be written where it belongs.
struct Blocked {
  std::string TargetRel;
  std::string Why;
};

// A folder of the selection, to be made in the target when missing.
struct PlanFolder {
  std::string TargetRel;
  Time ModTime;
  uint32_t Mode = backup::kNoMode;
};

struct Plan {
  std::string Target;                      // the target folder as given
  int64_t Files = 0;                       // files to write
  int64_t Bytes = 0;                       // their bytes
  int64_t Replaced = 0;                    // of them, existing files replaced
  int64_t KeptBoth = 0;                    // of them, written beside an existing file
  int64_t Unchanged = 0;                   // same size and time at the target: left alone
  int64_t Skipped = 0;                     // different at the target, skipped by choice
  std::vector<std::string> FirstReplaced;  // the first replaced paths (target-relative), at most kFirstReplaced
  std::vector<PlanItem> Items;             // in path order
  std::vector<PlanFolder> Folders;         // parents before children
  std::vector<Blocked> BlockedFiles;
  std::string Confirmation;  // what a start passes back to be held to this preview
};

inline constexpr size_t kFirstReplaced = 10;

// {"target","files","bytes","replaced","keptBoth","unchanged","skipped",
//  "blocked","firstReplaced","confirmation"}: the summary the interface
// shows ("confirmation" only when the plan has one).
Json ToJson(const Plan& p);

// What previews showed, kept so that the start of the same restore can be
// held to it: a start must not replace files that its preview did not
// list as replaced. Keeps the last kKept previews (only a hash of each
// replaced path). Thread-safe.
class Confirmations {
 public:
  static constexpr size_t kKept = 16;
  // The key of a request: what it restores from, where, and how.
  static std::string KeyOf(const Request& r);
  // Keeps plan's replaced files for the request of key; returns the token.
  std::string Keep(const std::string& key, const Plan& plan);
  // How many files plan replaces that the preview under token did not
  // show; -1 when no preview of this request is kept under token.
  int64_t Unconfirmed(const std::string& token, const std::string& key, const Plan& plan);
  // Lets go of the preview under token (its restore started).
  void Drop(const std::string& token);

 private:
  struct Shown {
    std::string Token;
    std::string Key;
    std::vector<uint64_t> Replaced;  // sorted hashes of the replaced target paths
  };
  Mutex mu_;
  std::vector<Shown> shown_ GUARDED_BY(mu_);  // oldest first
};

// Builds the plan. selection holds clean relative paths of files and
// folders in the version (a path below another selected folder is taken
// once); an empty selection, or "" in it, means the whole version. A
// selected path that the version does not hold fails with
// "not in this version: <path>". ctx ends the walk with its error.
Result<Plan> BuildPlan(const ContextPtr& ctx, VersionReader& reader, std::vector<std::string> selection,
                       const std::string& target, Conflict conflict);

}  // namespace qs::restore
