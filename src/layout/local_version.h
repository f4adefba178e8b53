// Frozen versions in a local (or network) folder: the space a version alone
// holds, and its deletion.
//
// Versions share files with each other and with the current folder (see
// local_fork.h). Both functions below walk one version's folder without
// following a symbolic link anywhere, stateless, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace qs::layout {

// The bytes of the files under path that no other name holds, so that
// deleting the folder would free them: a file with more than one link holds
// nothing alone; one with a single link holds its data extents that the file
// system does not report as shared with another file (FIEMAP, which tells
// clones apart), no more than its size, or its size where the file system
// reports no extents.
// Folders and metadata are not counted. Stops with ctx's error when it ends.
Result<int64_t> LocalVersionOwnBytes(const std::string& path, const ContextPtr& ctx);

// Entries removed so far.
using RemoveProgress = std::function<void(int64_t removed)>;

// Removes the folder path with everything in it. A symbolic link inside is
// removed itself, never followed; a folder without write or search bits
// for its owner gets them first (folders are never shared); a hard-linked
// file loses only this name, so other versions keep it whole. A missing
// folder is success. When ctx ends the removal stops within a few entries
// and returns ctx's error, leaving the rest in place. progress (may be
// empty) is called on the calling thread every few hundred entries and at
// the end.
Error RemoveLocalVersion(const std::string& path, const ContextPtr& ctx, const RemoveProgress& progress);

}  // namespace qs::layout
