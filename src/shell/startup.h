// The start-up that both programs share: their common option, the
// single-instance lock, the message catalogue, and the application with its
// engine, its icon, its feed address and the minimize-to-tray setting as it
// is at launch. Called once, from main, before any window or server exists.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "platform/single_instance.h"

namespace qs::shell {

// Takes "--feed-url URL" or "--feed-url=URL" at argv[*i]: true when the
// argument is that option (*i then stands on its last word), else false and
// nothing changes.
bool TakeFeedURL(int argc, char** argv, int* i, std::string* feed_url);

struct Started {
  // Gives up the instance lock; call it once, when the program ends.
  platform::ReleaseFunc Release;
  std::unique_ptr<app::App> Application;
  // The program's icon (PNG bytes), as given to the application's tray.
  std::string IconPng;
};

// Takes the instance lock, loads the message catalogue and creates the
// application. When another copy runs (it has then been asked to show its
// window) or the lock cannot be taken, the reason is printed on standard
// error and the result is empty: the program then ends with status 0.
std::optional<Started> StartApplication(const std::string& feed_url);

}  // namespace qs::shell
