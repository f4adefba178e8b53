// Checking a version against its manifest: every file the manifest names is
// read back from the destination and its SHA-256 compared with the one
// recorded when it was stored.
//
// Findings, one per file: kFindingChanged (the content differs from the
// manifest), kFindingMissing (named by the manifest, not in the version),
// kFindingUnreadable (in both, but could not be read to its end) and
// kFindingNotInManifest (a file of the version the manifest does not
// name). Folders and symbolic links have no digest and are not checked;
// left-over temporary files are not counted either.
//
// A check reads with a few workers at once (files in path order), under
// the run's shared throttle, reports progress as "exec" events with the
// action "check" (Done/Total in files, BytesCopied/BytesTotal in bytes
// read), and writes one "check" line per file to the run log.
//
// Thread-safety: CheckVersion keeps no state of its own; its workers call
// the destination's OpenRead from several threads at once (which every
// Destination allows) and the progress callback from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/destination.h"
#include "backup/manifest.h"
#include "backup/progress.h"
#include "common/context.h"

namespace qs::backup {

class RunLog;

inline constexpr char kFindingChanged[] = "changed";
inline constexpr char kFindingMissing[] = "missing";
inline constexpr char kFindingUnreadable[] = "unreadable";
inline constexpr char kFindingNotInManifest[] = "not in manifest";

// One file that did not check out.
struct CheckFinding {
  std::string RelPath;
  std::string Kind;   // kFinding*
  std::string Error;  // the read error of an unreadable file; "" otherwise
};

struct CheckOptions {
  std::string BranchID;  // sent in every progress event
  std::string RunID;
  int64_t ThrottleBytesPerSec = 0;                       // 0 or less: no limit
  int Workers = 4;                                       // files read at once (1-8)
  std::function<void(const ProgressEvent&)> OnProgress;  // may be empty
  RunLog* Log = nullptr;                                 // may be null
  // A slice of the version instead of all of it (a rolling check): the
  // files whose paths come after StartAfter in byte order ("" from the
  // first), at most MaxBytes of them (0: no limit, at least one file is
  // read) and for at most MaxSeconds (0: no limit). Files of the manifest
  // not in the slice are not looked at; "not in manifest" is told for the
  // slice's range only.
  std::string StartAfter;
  int64_t MaxBytes = 0;
  double MaxSeconds = 0;
};

struct CheckResult {
  std::string Status;        // "success" (no finding), "partial" (findings), "failed", "cancelled"
  std::string Error;         // why it failed or was cancelled, or a summary of the findings
  int64_t FilesChecked = 0;  // files read and compared (those with a finding included)
  int64_t BytesChecked = 0;
  int64_t Changed = 0;
  int64_t Missing = 0;
  int64_t Unreadable = 0;
  int64_t NotInManifest = 0;
  std::vector<CheckFinding> Findings;  // in path order
  // The last path the check came to in byte order, and whether it came to
  // the end of the version (a slice that reached it starts from the first
  // file next time).
  std::string LastPath;
  bool ReachedEnd = false;
};

// Checks the version dst holds against its manifest (Destination::
// ReadManifest): fails with "this version has no manifest" when there is
// none, or with the error of reading or listing it.
CheckResult CheckVersion(const ContextPtr& ctx, Destination& dst, const CheckOptions& opts);

// The summary of a result's findings: "2 changed, 1 missing"; "" for none.
std::string FindingsSummary(const CheckResult& r);

}  // namespace qs::backup
