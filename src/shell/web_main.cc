// quillstow-web: the application behind the HTTP bridge, for a browser.
//
// Usage: quillstow-web [--feed-url URL] | --help | --version
// Prints "http://127.0.0.1:PORT/?token=TOKEN" on standard output once it
// answers commands, and runs until SIGINT or SIGTERM (or a quit from the
// page), then stops the scheduler and closes the database. A second copy
// using the same configuration folder exits at once with status 0.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "app/app.h"
#include "bridge/commands.h"
#include "bridge/server.h"
#include "shell/program_info.h"
#include "shell/startup.h"
#include "shell/web_shell.h"

namespace {

void Usage(std::ostream& out) {
  out << "Usage: quillstow-web [OPTION]...\n"
      << "Run the Quillstow backup application behind a local web address and print that\n"
      << "address (http://127.0.0.1:PORT/?token=TOKEN) for a browser. Runs until\n"
      << "interrupted (SIGINT, SIGTERM) or told to quit from the page.\n"
      << "\n"
      << "      --feed-url URL  read announcements and update notices from URL, whatever\n"
      << "                      the feed address setting says\n";
  qs::shell::PrintHelpFooter(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qs;
  std::string feed_url;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (shell::TakeFeedURL(argc, argv, &i, &feed_url)) {
      continue;
    } else if (arg == "--help") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--version") {
      shell::PrintVersion(std::cout, "quillstow-web");
      return 0;
    } else {
      std::cerr << "quillstow-web: unrecognized option '" << arg << "'\n"
                << "Try 'quillstow-web --help' for more information." << std::endl;
      return 2;
    }
  }

  // Signals are taken by the main thread only (sigwait below); every thread
  // started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<shell::Started> started = shell::StartApplication(feed_url);
  if (!started) return 0;
  platform::ReleaseFunc release = started->Release;
  std::unique_ptr<app::App>& application = started->Application;

  bridge::Server server(bridge::AppCommands(application.get()));
  std::unique_ptr<shell::WebShell> web_shell;
  web_shell = std::make_unique<shell::WebShell>(
      &server.Events(), &server.Dialogs(), [&] { return application->BeforeClose(web_shell.get()); },
      [] { kill(getpid(), SIGTERM); });
  if (Error err = server.Start()) {
    std::cerr << err.message() << std::endl;
    release();
    return 1;
  }
  application->startup(web_shell.get());
  application->DomReady(web_shell.get());

  std::cout << server.URL() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);

  application->shutdown(web_shell.get());
  server.Stop();
  application.reset();
  release();
  return 0;
}
