// What a restore under way may leave in its target if the program is
// killed: its temporary files (".qsrestore-<tag>-<hex>.baktmp", written
// beside each file before it is renamed into place). A journal names the
// restore's target, its tag and every folder it writes files into; it is
// written before the first file and removed when the restore has ended,
// so a journal found later belongs to a restore that was cut short, and
// tells exactly where its temporary files can be.
//
// The journal is a file of NUL-separated fields (names are kept as their
// bytes, whatever they are): "qs-restore-journal-1", the run id, the
// branch id, the target, the tag, then one field per folder.
//
// Free functions without shared state; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "restore/plan.h"

namespace qs::restore {

struct Journal {
  std::string RunID;
  std::string BranchID;
  std::string Target;                // the target folder, absolute
  std::string Tag;                   // the restore's part of its temporary names
  std::vector<std::string> Folders;  // relative to Target ("" the target itself)
};

// The tag of a run: the letters and digits of its id, 16 at most.
std::string TagOf(const std::string& run_id);

// The folders that plan writes files into, each once, in order.
std::vector<std::string> FoldersOf(const Plan& plan);

// Writes the journal to path (whole or not at all).
Error WriteJournal(const std::string& path, const Journal& j);
// Reads a journal that WriteJournal wrote; "not a restore journal: <path>"
// for anything else.
Result<Journal> ReadJournal(const std::string& path);

// True for a temporary file name of the restore with this tag.
bool IsRestoreTemporary(const std::string& name, const std::string& tag);

// Removes the temporary files of the journal's restore from its folders:
// only plain files with that restore's temporary names, each folder opened
// below the target element by element without following a link (a folder
// that is now a link, or gone, is passed over). removed, when given, counts
// the files removed. An error when the target cannot be opened (then
// nothing was looked at) or a file found could not be removed.
Error CleanTemporaries(const Journal& j, int64_t* removed = nullptr);

}  // namespace qs::restore
