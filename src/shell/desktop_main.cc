// quillstow: the desktop program.
//
// Usage: quillstow [--hidden] [--feed-url URL] [GTK options] | --help | --version
//
// Takes the single-instance lock (a second start asks the first to show its
// window and exits with status 0), loads the message catalogue, creates the
// engine and the application, reads the minimize-to-tray setting before the
// window exists, then opens a GTK window whose web view shows the bridge's
// page on 127.0.0.1 (with --hidden, as started at login, the window stays
// hidden until the program is started again or the tray icon asks for it).
// Ends when the window quits (tray "Quit", closing the window while
// minimize-to-tray is off, SIGINT or SIGTERM). With no tray host, closing the
// window hides it and the program runs on; the first time this happens the
// user is told so in a notification.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "bridge/commands.h"
#include "bridge/server.h"
#include "i18n/i18n.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "shell/gtk_shell.h"
#include "shell/program_info.h"
#include "shell/startup.h"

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

void Usage(std::ostream& out) {
  out << "Usage: quillstow [OPTION]...\n"
      << "Open the Quillstow backup window. Scheduled backups run while the program runs,\n"
      << "also with the window closed (hidden to the tray, or to the background when the\n"
      << "desktop has no tray).\n"
      << "\n"
      << "      --hidden        start without showing the window (as started at login)\n"
      << "      --feed-url URL  read announcements and update notices from URL, whatever\n"
      << "                      the feed address setting says\n"
      << "GTK options such as --display=DISPLAY are also understood.\n";
  qs::shell::PrintHelpFooter(out);
}

// The marker that the running-in-the-background notice was given once.
constexpr char kBackgroundNoticeFile[] = "background-notice.shown";

// Tells the user once (per configuration folder) that the program runs on
// without a window and how to bring the window back.
void NoticeRunningInBackground(qs::shell::GtkShell* shell) {
  auto dir = qs::platform::ConfigDir();
  if (!dir.ok()) return;
  const std::string marker = *dir + "/" + kBackgroundNoticeFile;
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // already told (or the folder cannot take the marker)
  close(fd);
  shell->Notify(qs::i18n::T("Quillstow is still running"),
                qs::i18n::T("Backups go on in the background. Start Quillstow again from the menu to bring "
                            "the window back."));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qs;
  signal(SIGPIPE, SIG_IGN);

  // Our options are taken out of argv; the rest is left to GTK.
  bool start_hidden = false;
  std::string feed_url;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--version") {
      shell::PrintVersion(std::cout, "quillstow");
      return 0;
    } else if (arg == platform::kStartHiddenOption) {
      start_hidden = true;
    } else if (shell::TakeFeedURL(argc, argv, &i, &feed_url)) {
      continue;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;

  std::optional<shell::Started> started = shell::StartApplication(feed_url);
  if (!started) return 0;
  platform::ReleaseFunc release = started->Release;
  std::unique_ptr<app::App>& application = started->Application;

  // Software rendering unless the user chose otherwise: machines without a
  // usable GPU (virtual machines, remote displays) otherwise show a blank view.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "cannot open display" << std::endl;
    release();
    return 1;
  }
  if (argc > 1) {
    std::cerr << "quillstow: unrecognized option '" << argv[1] << "'\n"
              << "Try 'quillstow --help' for more information." << std::endl;
    release();
    return 2;
  }

  bridge::Server server(bridge::AppCommands(application.get()));
  if (Error err = server.Start()) {
    std::cerr << err.message() << std::endl;
    release();
    return 1;
  }

  shell::WindowOptions window;
  window.StartHidden = start_hidden;
  window.IconPng = started->IconPng;
  std::unique_ptr<shell::GtkShell> gtk_shell;
  std::vector<std::thread> hook_threads;
  shell::GtkShell::Hooks hooks;
  // DomReady reads the database: keep it off the main loop.
  hooks.DomReady = [&] { hook_threads.emplace_back([&] { application->DomReady(gtk_shell.get()); }); };
  hooks.BeforeClose = [&] { return application->BeforeClose(gtk_shell.get()); };
  hooks.HiddenWithoutTray = [&] { NoticeRunningInBackground(gtk_shell.get()); };
  gtk_shell = std::make_unique<shell::GtkShell>(window, hooks);
  gtk_shell->SetEventSink(
      [&server](const std::string& name, const Json& payload) { server.Events().Publish(name, payload); });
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
