// The bound commands of App as a CommandTable for the bridge server.
//
// Each entry checks its arguments (count and JSON type, exactly; a mistyped
// or missing argument is a bad request and the command is not run), calls the
// App method and writes its result with the record's JSON form.
#pragma once

#include "app/app.h"
#include "bridge/command.h"

namespace qs::bridge {

// The table of the commands listed in src/bridge/protocol.json (the bridge's
// tests hold the two together); app must outlive it.
CommandTable AppCommands(app::App* app);

}  // namespace qs::bridge
