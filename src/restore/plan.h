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
// is free), or skip it. An existing entry that is a symbolic link, a folder
// or anything but a plain file is never replaced: under "replace" the file
// is reported as blocked, under "keep both" the copy goes beside it.
//
// Pure apart from reading the version and looking at the target; safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "restore/reader.h"

namespace qs::restore {

// What the interface asks for: a branch (any version), the selected paths
// in its folder, the target folder ("" for the job's source folder, the
// original places) and the conflict choice.
struct Request {
  std::string BranchID;
  std::vector<std::string> Paths;
  std::string Target;
  std::string Conflict;
};
// From {"branchId","paths","target","conflict"} (keys read as the one JSON
// object reader reads them: letter case aside); missing keys and nulls stay
// empty, a value of the wrong type is an error naming the field.
Result<Request> RequestFromJson(const Json& j);

enum class Conflict { kReplace, kKeepBoth, kSkip };

// "replace", "keepBoth", "skip"; anything else: "unknown conflict choice: <text>".
Result<Conflict> ParseConflict(const std::string& text);

// The name of a kept-both copy: " (restored)" (n == 1) or " (restored n)"
// before the last extension; a name starting with "." and without another
// "." counts as having no extension ("a.txt" -> "a (restored).txt",
// ".bashrc" -> ".bashrc (restored)").
std::string RestoredName(const std::string& name, int n);

// One file to write.
struct PlanItem {
  std::string Rel;        // path in the version
  std::string TargetRel;  // path below the target folder
  int64_t Size = 0;
  Time ModTime;
  uint32_t Mode = 0;      // permission bits of the stored copy (0: unknown)
  bool Replaces = false;  // an existing file at TargetRel is replaced
  std::string Reason;     // "missing", "size_or_mtime" (replaces) or "kept_both"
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
  uint32_t Mode = 0;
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
};

inline constexpr size_t kFirstReplaced = 10;

// {"target","files","bytes","replaced","keptBoth","unchanged","skipped",
//  "blocked","firstReplaced"}: the summary the interface shows.
Json ToJson(const Plan& p);

// Builds the plan. selection holds clean relative paths of files and
// folders in the version (a path below another selected folder is taken
// once); an empty selection, or "" in it, means the whole version. A
// selected path that the version does not hold fails with
// "not in this version: <path>". ctx ends the walk with its error.
Result<Plan> BuildPlan(const ContextPtr& ctx, VersionReader& reader, std::vector<std::string> selection,
                       const std::string& target, Conflict conflict);

}  // namespace qs::restore
