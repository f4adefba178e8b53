// quillstow: the desktop program.
//
// Takes the single-instance lock (a second start asks the first to show its
// window and exits with status 0), loads the message catalogue, creates the
// engine and the application, reads the minimize-to-tray setting before the
// window exists, then opens a GTK window whose web view shows the bridge's
// page on 127.0.0.1. Ends when the window quits (tray "Quit", closing the
// window while it is not hidden to the tray, SIGINT or SIGTERM).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "backup/engine.h"
#include "bridge/assets.h"
#include "bridge/commands.h"
#include "bridge/server.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "shell/gtk_shell.h"
#include "store/store.h"

namespace {

// SIGINT / SIGTERM end the program whatever the window state.
gboolean OnStopSignal(gpointer shell) {
  static_cast<qs::shell::GtkShell*>(shell)->QuitNow();
  return G_SOURCE_CONTINUE;
}

// For the desktop tests: where to write the bridge address (owner-only file).
void WriteAddressFile(const std::string& url) {
  const char* file = std::getenv("QS_DESKTOP_URL_FILE");
  if (file == nullptr || *file == '\0') return;
  mode_t old = umask(077);
  std::ofstream(file, std::ios::trunc) << url << "\n";
  umask(old);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qs;
  signal(SIGPIPE, SIG_IGN);

  auto lock = platform::Acquire(platform::kInstanceName);
  if (!lock.ok()) {
    std::cerr << lock.error().message() << std::endl;
    return 0;
  }
  platform::ReleaseFunc release = lock.value();

  if (Error err = i18n::InitFS(i18n::EmbeddedLocales())) {
    std::cerr << "i18n init: " << err.message() << std::endl;
  }

  app::Options options;
  if (const bridge::Asset* icon = bridge::FindAsset("/appicon.png")) options.TrayIcon = std::string(icon->data);
  auto application = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), options);

  // The minimize-to-tray setting as it is at launch; true when unreadable.
  bool minimize_to_tray = true;
  if (auto path = platform::DBPath(); path.ok()) {
    if (auto s = store::Store::Open(*path); s.ok()) {
      if (auto settings = (*s)->GetSettings(); settings.ok()) minimize_to_tray = settings->MinimizeToTray;
      (*s)->Close();
    }
  }
  application->setMinimizeToTray(minimize_to_tray);

  // Software rendering unless the user chose otherwise: machines without a
  // usable GPU (virtual machines, remote displays) otherwise show a blank view.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "cannot open display" << std::endl;
    release();
    return 1;
  }

  bridge::Server server(bridge::AppCommands(application.get()));
  if (Error err = server.Start()) {
    std::cerr << err.message() << std::endl;
    release();
    return 1;
  }

  shell::WindowOptions window;
  window.hide_on_close = minimize_to_tray;
  window.icon_png = options.TrayIcon;
  std::unique_ptr<shell::GtkShell> gtk_shell;
  std::vector<std::thread> hook_threads;
  shell::GtkShell::Hooks hooks;
  // domReady reads the database: keep it off the main loop.
  hooks.dom_ready = [&] { hook_threads.emplace_back([&] { application->domReady(gtk_shell.get()); }); };
  hooks.before_close = [&] { return application->beforeClose(gtk_shell.get()); };
  gtk_shell = std::make_unique<shell::GtkShell>(window, hooks);
  gtk_shell->SetEventSink([&server](const std::string& name, const Json& payload) {
    server.Events().Publish(name, payload);
  });
  g_unix_signal_add(SIGINT, OnStopSignal, gtk_shell.get());
  g_unix_signal_add(SIGTERM, OnStopSignal, gtk_shell.get());

  gtk_shell->Open(server.URL());
  WriteAddressFile(server.URL());
  // startup runs beside the window's creation.
  std::thread startup([&] { application->startup(gtk_shell.get()); });
  gtk_shell->Run();

  startup.join();
  for (auto& t : hook_threads) t.join();
  application->shutdown(gtk_shell.get());
  server.Stop();
  application.reset();
  gtk_shell.reset();
  release();
  return 0;
}
