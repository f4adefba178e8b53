// Checks that keep a backup inside its own folder: texts from outside must
// be usable as paths, and two active backups must never share or nest one
// folder (a run mirrors its source into its current folder, deleting what
// the source lacks, so a shared folder loses the other backup's files).
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "store/models.h"

namespace qs::app {

// Fills "{name}" placeholders of a (translated) text.
std::string FillText(std::string text, const std::vector<std::pair<std::string, std::string>>& values);

// The store's rules for texts and ports (see models.h).
using store::CheckPort;
using store::RefuseNul;

// An error when a local path is not empty and not absolute: a relative path
// would resolve against whatever folder the program was started in.
Error RefuseRelative(const std::string& what, const std::string& path);

// True when the two cleaned "/" paths name the same folder or one lies
// inside the other.
bool PathsNest(const std::string& a, const std::string& b);

// True when both branches back up to the same kind of place: both local, or
// both on one server (host without regard to case, and port).
bool SameDestination(const store::Branch& a, const store::Branch& b);

// The name a branch's job is known by in messages (its project name).
std::string JobLabel(const store::Branch& branch);

// An error when b (an active branch about to be stored, run or forked) would
// back up into a folder that is, lies inside or around the current folder of
// another active branch of `others` (same destination type, server and port,
// and the paths compared after cleaning), or when its local destination lies
// inside its own source or its source inside its destination. Branches of
// b's own job and frozen branches are not compared.
Error CheckBackupFolders(const store::Branch& b, const std::vector<store::Job>& others);

// The destination folder of a branch as it is compared and deleted: cleaned,
// with "/" separators.
std::string CleanDestPath(const store::Branch& b);

}  // namespace qs::app
