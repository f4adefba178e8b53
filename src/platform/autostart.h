// Start at login: the XDG autostart entry "quillstow.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), which starts the
// running executable, without arguments, when the user logs in.
//
// All functions are stateless and thread-safe (concurrent writers of the
// entry each replace it whole).
#pragma once

#include <string>

#include "common/error.h"

namespace qs::platform {

// The entry's file name.
inline constexpr char kAutostartFileName[] = "quillstow.desktop";

// On: writes (or rewrites) the entry for ExePath(), creating the autostart
// folder when missing; the errors of finding the folder or the executable and
// of writing are returned. Off: removes the entry; a missing entry or a
// failed removal is no error.
Error SetStartWithWindows(bool enabled);

// The path cleaned lexically and enclosed in double quotes as one argument of
// a Desktop Entry Exec value: inside the quotes '"', '`', '$' and '\' are
// escaped with a backslash and '%' is doubled.
std::string QuotePath(const std::string& path);

// The path of the running executable (/proc/self/exe), or an error.
Result<std::string> ExePath();

// The path of the autostart entry (the folder is not created), or an error
// when no configuration folder can be found.
Result<std::string> AutostartEntryPath();

}  // namespace qs::platform
