/*
 * Parses the shared feed option and builds the application in a fixed order: the instance lock
 * comes first, so a second copy returns before the settings database is opened here. Only a failed
 * lock stops the start; a missing catalogue, icon or settings read is passed over.
 */
#include "shell/startup.h"

#include <cstring>
#include <iostream>

#include "backup/engine.h"
#include "bridge/assets.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "store/store.h"

namespace qs::shell {

bool TakeFeedURL(int argc, char** argv, int* i, std::string* feed_url) {
  const std::string arg = argv[*i];
  // As the last word, "--feed-url" has no value to take, so it ends in false and quillstow-web's
  // main reports an unrecognized option.
  if (arg == "--feed-url" && *i + 1 < argc) {
    *feed_url = argv[++*i];
    return true;
  }
  if (arg.rfind("--feed-url=", 0) == 0) {
    *feed_url = arg.substr(std::strlen("--feed-url="));
    return true;
  }
  return false;
}

std::optional<Started> StartApplication(const std::string& feed_url) {
  auto lock = platform::Acquire(platform::kInstanceName);
  if (!lock.ok()) {
    std::cerr << lock.error().message() << std::endl;
    return std::nullopt;
  }
  Started started;
  // From here on no path returns empty, so the lock's release always reaches the caller.
  started.Release = lock.value();

  if (Error err = i18n::InitFS(i18n::EmbeddedLocales())) {
    std::cerr << "i18n init: " << err.message() << std::endl;
  }

  app::Options options;
  if (const bridge::Asset* icon = bridge::FindAsset("/appicon.png")) options.TrayIcon = std::string(icon->Data);
  options.FeedURL = feed_url;
  started.IconPng = options.TrayIcon;
  started.Application = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), options);

  // The minimize-to-tray setting as it is at launch; true when unreadable.
  bool minimize_to_tray = true;
  if (auto path = platform::DBPath(); path.ok()) {
    if (auto s = store::Store::Open(*path); s.ok()) {
      if (auto settings = (*s)->GetSettings(); settings.ok()) minimize_to_tray = settings->MinimizeToTray;
      (void)(*s)->Close();  // only read from
    }
  }
  started.Application->SetMinimizeToTray(minimize_to_tray);
  return started;
}

}  // namespace qs::shell
