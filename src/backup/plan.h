// The backup plan: what a run copies, leaves alone and deletes.
//
// BuildPlan lists the source and the destination and compares them file by
// file (size and modification time in whole seconds), and symbolic links
// by their target text. Destination files where the source could not be
// read are left alone. Folders are not planned as copies: the plan's
// Folders list the source folders the run creates (empty ones too) and
// those whose time it sets once their contents are written; a folder is
// deleted
// as an item only where the source now holds a file of that path (the
// reverse, a file where the source now holds a folder, is deleted as well):
// such a replaced entry's delete item has the reason "type_changed", and the
// run makes these deletions before it copies. Plan and PlanItem are plain
// values; BuildPlan and Preview keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination.h"
#include "backup/local.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "store/models.h"

namespace qs::backup {

// Texts of PlanItem::Action and PlanItem::Reason.
inline constexpr std::string_view kActionCopy = "copy";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kReasonMissing = "missing";               // copy: not in the destination
inline constexpr std::string_view kReasonSizeOrMtime = "size_or_mtime";     // copy: differs
inline constexpr std::string_view kReasonNotInSource = "not_in_source";     // delete
inline constexpr std::string_view kReasonTypeChanged = "type_changed";      // the source has another kind there
inline constexpr std::string_view kReasonTargetChanged = "target_changed";  // copy: a link's target differs
// copy: same size and time, new content the user accepted
inline constexpr std::string_view kReasonContentAccepted = "content_accepted";
// skip: same size and time, content differs from the backup's manifest
inline constexpr std::string_view kReasonPossibleCorruption = "possible_corruption";

// Texts of PlanItem::Kind.
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindLink = "link";
inline constexpr std::string_view kKindFolder = "folder";

// A source folder the run creates, or whose modification time it sets after
// everything inside it was written (a write in a folder changes its time).
struct FolderFix {
  std::string RelPath;
  Time ModTime;         // the source folder's
  bool Create = false;  // the destination has no folder there yet
};

// Permission bits a run sets on an entry it does not write: a folder it
// creates or whose bits differ from the source's, a file whose bits alone
// changed.
struct ModeChange {
  std::string RelPath;
  uint32_t Mode = kNoMode;  // within kModeMask
};

// A source path that could not be read, and why (the system's error text).
struct UnreadablePath {
  std::string RelPath;
  std::string Error;
};

// One planned action. JSON: {"action","relPath","size","reason"}, and for a
// link also "kind":"link" and "target".
struct PlanItem {
  std::string Action;   // "copy" or "delete"
  std::string RelPath;  // relative path of the file
  int64_t Size = 0;     // copy: the source file's size; delete: 0
  std::string Reason;   // "missing", "size_or_mtime", "target_changed", "type_changed" or "not_in_source"
  std::string Kind = std::string(kKindFile);  // copy: "file" or "link"; delete: "file"
  std::string Target;                         // a link's target text
  Time ModTime;                               // a link's own modification time (not in the JSON)
};

// The whole plan. JSON: {"copyCount","deleteCount","skipCount","bytesToCopy",
// "sampleDeletes","items"}; "sampleDeletes" is null when nothing is deleted;
// "items" is left out when there are none.
struct Plan {
  int64_t CopyCount = 0;
  int64_t DeleteCount = 0;
  int64_t SkipCount = 0;    // source files found unchanged (they get no item)
  int64_t BytesToCopy = 0;  // sum of the copy items' sizes
  // The first 20 deleted paths in item order; absent when nothing is deleted.
  std::optional<std::vector<std::string>> SampleDeletes;
  // All copy items in ascending byte order of their paths, then all delete
  // items in the same order.
  std::vector<PlanItem> Items;
  // Not part of the JSON: the permission bits to set, in ascending byte
  // order of the paths (only where both listings know the bits, or the
  // destination has no such folder yet), and the source paths that could
  // not be read, in the same order.
  std::vector<ModeChange> ModeChanges;
  std::vector<UnreadablePath> Unreadable;
  // The folders to create or to give their time, in ascending byte order
  // of the paths (parents before their contents), and the source entries
  // the walk left out because they cannot be kept.
  std::vector<FolderFix> Folders;
  std::vector<SkippedEntry> Skipped;
};

// How many deleted paths SampleDeletes keeps at most.
inline constexpr size_t kSampleDeletesMax = 20;

Json ToJson(const PlanItem& item);
// The plan's JSON, items included (the key left out when there are none).
Json ToJson(const Plan& plan);

// True when both entries have the same size and the same modification time
// cut down to the whole second (no rounding). Kinds are not compared (a
// link's size is its target's length; the plan compares links by target).
bool IsSame(const FileMeta& src, const FileMeta& dst);
bool IsSame(const FileMetaView& src, const FileMetaView& dst);

// The plan from the given listings (the comparison step of BuildPlan). A
// destination file at or below one of src.Unreadable() is never deleted:
// the source entry may still exist and only be unreadable for the moment.
// It gets no item at all (no copy, no delete, not counted). An entry whose
// kind differs between the listings is never the same: a destination file
// where the source has a folder is deleted ("type_changed"), and so is a
// destination folder where the source has a file (one item for the folder
// and everything below it; the file is copied as "missing"). With dest
// given, a source file's time is compared as dest stores it
// (Destination::StoredTime). A source link is copied as a link where the
// destination holds none with the same target text; with a dest that keeps
// no links (Destination::KeepsLinks) source links are left out.
Plan PlanFromListings(const Listing& src, const Listing& dst, const Destination* dest = nullptr);

// What a comparison saw of the two trees beside the plan: whether the
// source holds any file or link, and whether the destination holds any
// (folders and left-over temporary files do not count).
struct PlanFacts {
  bool SourceHoldsFile = false;
  bool DestHoldsFile = false;
};

// Walks the source and the destination side by side (Destination::Walk)
// and compares them as the entries come, folder by folder, so that neither
// tree is held whole: what stays is the plan, and during the walk the
// folders above the current path. Either walk's error (a missing source, a
// source that is a file, cancellation) is returned unchanged and there is
// no plan; the source's wins. facts, when given, is filled in. unchanged,
// when given, is called for each source file the plan leaves alone (a file
// of the same size and time at the destination), in path order on the
// comparing thread, with the source file's size; the walks wait while it
// runs.
using UnchangedVisitor = std::function<void(std::string_view rel_path, int64_t size)>;
Result<Plan> BuildPlan(const ContextPtr& ctx, const LocalSource& src, Destination& dst, PlanFacts* facts = nullptr,
                       const UnchangedVisitor& unchanged = {});

// The summary stored with a run record: compact JSON of the first five
// fields ({"copyCount","deleteCount","skipCount","bytesToCopy",
// "sampleDeletes"}); "" if encoding fails.
std::string PlanJSON(const Plan& plan);

// The plan of a branch without running it: a LocalSource of the branch's
// SourcePath with its ExcludePatterns, against dst. Checks no status, writes
// no log and does not close dst (the caller opened it and closes it).
// Engine::Preview delegates here.
Result<Plan> Preview(const ContextPtr& ctx, const store::Branch& branch, Destination& dst);

}  // namespace qs::backup
