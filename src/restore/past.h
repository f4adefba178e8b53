// A file's past across the versions of a job, searching one version by
// name, and what a version holds against the source as it is now. These
// read versions through VersionReader and never write anything.
//
// Thread-safety: the functions keep no state; a reader passed in is used
// as VersionReader allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "restore/reader.h"

namespace qs::restore {

// One version of a job, as the file's past names it.
struct VersionRef {
  std::string BranchID;
  std::string Name;        // the version's stored name
  bool Active = false;     // the job's current backup
  bool Automatic = false;  // frozen by itself before a run
  std::optional<Time> At;  // when it holds its state: frozen at, or the active one's last run
};

// What one version holds at a path: a file (or link, or folder) with its
// facts, nothing, or a read that failed.
struct FileCopy {
  bool Present = false;
  Entry Item;
  std::string Error;  // the version could not be read there ("" when it could)
};

// True when a and b are the same copy: both absent, or both present with the
// same kind, size, modification time, permission bits and link target. A
// failed read is the same as no other.
bool SameCopy(const FileCopy& a, const FileCopy& b);

// Versions next to each other that hold the same copy, collapsed into one
// row. Versions are indexes into the list given, newest first; Differs says
// whether the row's copy differs from the next older row's (false for the
// oldest row).
struct FilePastRow {
  std::vector<size_t> Versions;
  FileCopy Copy;
  bool Differs = false;
};
std::vector<FilePastRow> CollapseCopies(const std::vector<FileCopy>& newest_first);

// The past of one path: the versions looked at (newest first) and the rows.
struct FilePast {
  std::string Path;
  std::vector<VersionRef> Versions;
  std::vector<FilePastRow> Rows;
};
// {"path","rows":[{"versions":[{"branchId","name","active","automatic","at"}],
//  "present","size","modTime","isDir","isLink","linkTarget","differs","error"}]},
// "pathBytes" beside a path that is not valid UTF-8.
Json ToJson(const FilePast& p);

// One entry found by a search, with its path in the version.
struct FoundEntry {
  std::string Path;
  Entry Item;
};
struct SearchResult {
  std::string Query;
  std::vector<FoundEntry> Found;  // in path order
  bool Truncated = false;         // more matched than the limit
};
// {"query","truncated","found":[{"path","name","size","modTime","isDir",
//  "isLink"}]}, "pathBytes"/"nameBytes" beside texts that are not valid UTF-8.
Json ToJson(const SearchResult& r);

// True when name holds query, letters A-Z compared without case (the other
// bytes as they are); an empty query matches nothing.
bool NameMatches(const std::string& name, const std::string& query);

// Every file, link and folder of the version (all folders down) whose name
// matches query, at most limit of them (Truncated when more did). Folders
// are read several at a time (ReadDirs). ctx ends the walk with its error.
Result<SearchResult> SearchByName(const ContextPtr& ctx, VersionReader& reader, const std::string& query, size_t limit);

// Every file and link of the version (folders are walked, not listed), by
// path. ctx ends the walk with its error.
Result<std::map<std::string, Entry>> ListAllFiles(const ContextPtr& ctx, VersionReader& reader);

// One difference between a version and the source. Kind: "removed" (the
// version holds it, the source no longer does), "changed" (both hold it,
// differently: size, modification time to the second, or link target),
// "added" (the source holds it, the version does not).
struct Difference {
  std::string Path;
  std::string Kind;
  Entry Version;  // the version's copy (removed, changed)
  Entry Source;   // the source's file (added, changed)
};
struct Comparison {
  std::vector<Difference> Items;  // removed, then changed, then added; each in path order
  int64_t Removed = 0;
  int64_t Changed = 0;
  int64_t Added = 0;
  int64_t Same = 0;
  bool Truncated = false;  // more differences than were kept
};
// version and source by path; at most limit items are kept (counts are whole).
Comparison Compare(const std::map<std::string, Entry>& version, const std::map<std::string, Entry>& source,
                   size_t limit);
// {"removed","changed","added","same","truncated","items":[{"path","kind",
//  "size","modTime","sourceSize","sourceModTime","isLink"}]}, "pathBytes"
// beside a path that is not valid UTF-8.
Json ToJson(const Comparison& c);

}  // namespace qs::restore
