// App: settings, language, dialogs, configuration export/import, opening
// folders and addresses, and the announcements feed.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "app/util.h"
#include "common/files.h"
#include "i18n/i18n.h"
#include "platform/autostart.h"

// POSIX leaves this declaration to the program; it hands our own environment to the spawned
// handler.
extern char** environ;

namespace qs::app {

// Returns as soon as the handler has been started; how it ends is not reported. No shell is
// involved, so spaces and quotes in the path reach the handler unchanged.
Error LaunchDefaultHandler(const std::string& path) {
  std::string uri = path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null so that the handler cannot read from the terminal this
  // program was started in.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), uri.data(), nullptr};
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return Error::Sys("exec", prog, rc);
  // Someone has to wait for the child or it stays a zombie after it ends. A detached thread does
  // so without holding up the caller, and repeats the wait when a signal interrupts it.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

Result<store::Settings> App::GetSettings() {
  if (Error err = EnsureStore()) return err;
  return db()->GetSettings();
}

// The store comes first: if saving fails, nothing is applied or announced. After that a failed
// autostart change is only logged, since the settings are already stored. The caller gets back the
// settings as saved, with the language possibly corrected.
Result<store::Settings> App::SaveSettings(store::Settings settings) {
  if (Error err = EnsureStore()) return err;
  // Any other code is stored as "he", so SetLanguage("fr") succeeds and returns settings with
  // "he".
  if (settings.Language != "he" && settings.Language != "en") settings.Language = "he";
  if (Error err = db()->SaveSettings(settings)) return err;
  SetMinimizeToTray(settings.MinimizeToTray);
  (void)i18n::SetLanguage(settings.Language);  // fails only before the catalogues are loaded
  if (Error err = platform::SetStartWithWindows(settings.StartWithWindows)) {
    if (Shell* sh = shell()) sh->LogError("start with the system: " + err.message());
  }
  ApplyWindowTheme(settings.Theme);
  emit("settings:changed", store::ToJson(settings));
  return settings;
}

Result<store::Settings> App::SetLanguage(const std::string& code) {
  auto current = GetSettings();
  if (!current.ok()) return current.error();
  // Starts from the stored settings because SaveSettings writes the whole set; a fresh object
  // would reset the other choices.
  store::Settings s = current.value();
  s.Language = code;
  return SaveSettings(s);
}

std::map<std::string, std::string> App::GetTranslations(const std::string& code) { return {{"language", code}}; }

std::string App::T(const std::string& id) { return i18n::T(id); }

Result<std::string> App::PickFolder() {
  Shell* sh = shell();
  if (!sh) return Error::New("app not ready");
  return sh->PickFolder(i18n::T("Browse"));
}

Result<std::string> App::PickFileSave(const std::string& default_name) {
  Shell* sh = shell();
  if (!sh) return Error::New("app not ready");
  return sh->PickFileSave(i18n::T("Export"), default_name);
}

Result<std::string> App::PickFileOpen() {
  Shell* sh = shell();
  if (!sh) return Error::New("app not ready");
  return sh->PickFileOpen(i18n::T("Import"));
}

namespace {

constexpr char kExportName[] = "backup-config.json";

// Where the browser program puts an export: the user's Documents folder
// when there is one, else the home folder ("" when neither is known). Its
// dialog is a text field, so the proposal is a whole path.
std::string ExportFolder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  const std::string documents = std::string(home) + "/Documents";
  struct stat st;
  if (::stat(documents.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return documents;
  return home;
}

}  // namespace

Result<std::string> App::ExportConfig() {
  if (Error err = EnsureStore()) return err;
  auto doc = db()->ExportConfig();
  if (!doc.ok()) return doc.error();
  // A window's save dialog takes a file name and has folders of its own; the
  // browser program's answer is a path, never one under the server's
  // working folder.
  const std::string folder = HasWindow() ? "" : ExportFolder();
  auto path = PickFileSave(folder.empty() ? kExportName : folder + "/" + kExportName);
  if (!path.ok()) return path.error();
  // An empty path means the user cancelled, which is reported as success with an empty result.
  if (path->empty()) return std::string();
  std::string target = *path;
  // With /home/u/Documents as folder, the answer "my.json" becomes /home/u/Documents/my.json. With
  // a window, folder is empty and the dialog's path is used as it is.
  if (target.front() != '/' && !folder.empty()) target = folder + "/" + target;
  if (Error err = qs::WriteFile(target, *doc, 0644)) return err;
  return target;
}

Error App::ImportConfig() {
  if (Error err = EnsureStore()) return err;
  auto path = PickFileOpen();
  if (!path.ok()) return path.error();
  if (path->empty()) return Error();
  return ImportConfigFile(*path);
}

Error App::ImportConfigFile(const std::string& path, bool skip_existing) {
  if (Error err = EnsureStore()) return err;
  if (TrimSpace(path).empty()) return Error::New("path is empty");
  auto data = qs::ReadFile(path);
  if (!data.ok()) return data.error();
  return db()->ImportConfig(*data, skip_existing);
}

// Reads the file on its own, and ImportConfigFile reads it again later, so a file changed in
// between is imported as it then stands.
Result<std::vector<store::ImportPreview>> App::PreviewImportFile(const std::string& path) {
  if (Error err = EnsureStore()) return err;
  if (TrimSpace(path).empty()) return Error::New("path is empty");
  auto data = qs::ReadFile(path);
  if (!data.ok()) return data.error();
  return db()->PreviewImport(*data);
}

Result<std::vector<RemoteDirEntry>> App::ListLocalDirs(const std::string& path) {
  std::string folder = TrimSpace(path);
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    folder = home != nullptr && *home != '\0' ? home : "/";
  }
  if (folder.front() != '/') return Error::New("not an absolute path: " + folder);
  folder = CleanPath(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return Error::Sys("opendir", folder, errno);
  std::vector<RemoteDirEntry> dirs;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Leaves out hidden entries and with them "." and ".."; the way up is added separately below.
    if (name.empty() || name[0] == '.') continue;
    const std::string child = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat st;
    // stat follows symbolic links, so a link to a folder is listed too. An entry that cannot be
    // examined, such as a broken link, is left out without failing the whole list.
    if (::stat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    dirs.push_back({name, child, true});
  }
  ::closedir(dir);
  // Sorted by byte value, so "Zoo" comes before "apple". This happens before the parent is added,
  // which keeps ".." at the top.
  std::sort(dirs.begin(), dirs.end(), [](const RemoteDirEntry& a, const RemoteDirEntry& b) { return a.Name < b.Name; });
  std::vector<RemoteDirEntry> out;
  if (folder != "/") {
    const size_t slash = folder.find_last_of('/');
    // For /home the last slash is at 0 and the parent must be written as "/", since the substring
    // would be empty; for /home/u it is /home.
    out.push_back({"..", slash == 0 ? "/" : folder.substr(0, slash), true});
  }
  out.insert(out.end(), dirs.begin(), dirs.end());
  return out;
}

// Opens a folder itself, and for a file the folder that contains it: "/notes.txt" opens "/", and a
// bare "notes.txt" opens the working folder, made absolute below.
Error App::OpenLocalPath(const std::string& path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return Error::New("path is empty");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Error::Sys("stat", p, errno);
  std::string folder = p;
  if (!S_ISDIR(st.st_mode)) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      folder = ".";
    } else if (slash == 0) {
      folder = "/";
    } else {
      folder = p.substr(0, slash);
    }
  }
  // An absolute path, so that the handler can never take it for an option.
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    folder = real;
    std::free(real);
  }
  // When the OpenFolder option is set, it takes the place of the system's handler.
  if (options_.OpenFolder) return options_.OpenFolder(folder);
  return LaunchDefaultHandler(folder);
}

Error App::OpenExternalURL(const std::string& address) {
  std::string url = TrimSpace(address);
  if (url.empty()) return Error();
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return Error::New("unsupported url");
  Shell* sh = shell();
  if (!sh) return Error::New("app not ready");
  sh->OpenURL(url);
  return Error();
}

Result<ads::Config> App::FetchAds() {
  ads::FetchRequest req;
  req.UserAgent = "quillstow/1.0.5";
  req.AppName = "backup";
  req.Version = "1.0.5";
  // The program's --feed-url, else the setting; with neither, Fetch asks
  // nothing and the interface hides the strip and the update check.
  req.FeedURL = options_.FeedURL;
  if (req.FeedURL.empty()) {
    if (store::Store* s = db()) {
      // Settings that cannot be read leave the address empty, the same as when none is set.
      if (auto settings = s->GetSettings(); settings.ok()) req.FeedURL = settings->FeedURL;
    }
  }
  return ads::Fetch(background_, req);
}

}  // namespace qs::app
