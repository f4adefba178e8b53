// Source statistics: how many folders, files and bytes a backup of a source
// would consider (exclude patterns and the fixed skips of the source listing
// apply). CountSource keeps no listing in memory and no state between calls;
// it may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "filter/matcher.h"

namespace qs::backup {

// JSON: {"folders","files","bytes","path"}.
struct SourceStats {
  int64_t Folders = 0;  // folders below the root (the root itself is not counted)
  int64_t Files = 0;
  int64_t Bytes = 0;  // sum of the counted files' sizes
  std::string Path;   // the path exactly as it was passed in
};

Json ToJson(const SourceStats& s);

// Walks path with the rules of LocalSource::List and counts what it keeps.
// Errors: "source path is empty" for a blank path, the file system's error
// for a missing root, "source is not a directory" for a file (the counts
// are then 0). When ctx ends during the walk the counts reached so far come
// back together with ctx's error; the result carries both.
struct CountResult {
  SourceStats Stats;
  Error Err;
};
CountResult CountSource(const ContextPtr& ctx, const std::string& path, const filter::Matcher& filter);

}  // namespace qs::backup
