// Start at login: the XDG autostart entry "quillstow.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart). The entry always
// starts the desktop program when there is one: the running executable when
// it is the desktop program "quillstow", else "quillstow" installed beside
// it, with --hidden (no window at start: the program waits in the tray or in
// the background). Only when no desktop program is found does the entry start
// the running executable itself, without arguments. The program's path is
// quoted as the Desktop Entry rules require; a path holding a '%' is started
// through /usr/bin/env, since GLib cannot find such a program otherwise.
//
// All functions are stateless and thread-safe (concurrent writers of the
// entry each replace it whole).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace qs::platform {

// The entry's file name.
inline constexpr char kAutostartFileName[] = "quillstow.desktop";
// The file name of the desktop program, and its option to start without
// showing the window.
inline constexpr char kDesktopProgramName[] = "quillstow";
inline constexpr char kStartHiddenOption[] = "--hidden";

// On: writes (or rewrites) the entry for AutostartCommand(), creating the autostart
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

// What the entry starts, program first: {desktop program, "--hidden"} when
// ExePath() is the desktop program or an executable "quillstow" lies beside
// it, else {ExePath()}.
Result<std::vector<std::string>> AutostartCommand();

// The path of the autostart entry (the folder is not created), or an error
// when no configuration folder can be found.
Result<std::string> AutostartEntryPath();

}  // namespace qs::platform
