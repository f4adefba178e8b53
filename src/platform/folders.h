// The application's own folders: the configuration folder, the database path,
// the run log folder, and the age-based clean-up of old run log files.
//
// The configuration folder is "quillstow" in the user's configuration folder:
// $XDG_CONFIG_HOME when it is set to an absolute path, else ~/.config. Every
// call works the paths out again (so a changed environment is followed) and
// creates the folders it returns (mode 0700, with missing parents, before the
// umask; a folder that exists keeps its mode). All functions are stateless
// and safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace qs::platform {

// How long run records and run log files are kept: older ones are removed
// at start-up (see CleanupOldLogFiles).
inline constexpr std::chrono::seconds kLogRetention = std::chrono::days(90);

// The user's configuration folder (not created), or an error when neither
// $XDG_CONFIG_HOME nor a home folder can be found.
Result<std::string> UserConfigDir();

// <user configuration folder>/quillstow, created with its missing parents.
Result<std::string> ConfigDir();

// ConfigDir()/backup.db. The file itself is not touched.
Result<std::string> DBPath();

// ConfigDir()/logs, created when missing (mode 0700).
Result<std::string> LogsDir();

// Removes the run log files ("run-*.jsonl", never folders) in LogsDir()
// whose modification time is more than max_age ago; 0 or less stands for
// kLogRetention. Other files and sub-folders are never touched. Fails only
// when the logs folder cannot be made or listed; a file that cannot be
// examined or deleted is left alone without an error.
Error CleanupOldLogFiles(std::chrono::nanoseconds max_age);

}  // namespace qs::platform
