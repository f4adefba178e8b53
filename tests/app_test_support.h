// Test support for the App tests: a recording Shell, temporary folders and
// the fixture that hosts an App with its own configuration folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/shell.h"
#include "backup/engine.h"
#include "common/json.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "store/store.h"

namespace qs::testing_support {

// The events listed in src/bridge/protocol.json, read once.
inline const std::set<std::string>& ListedEvents() {
  static const std::set<std::string> kListed = [] {
    std::ifstream in(std::string(QS_SOURCE_DIR) + "/src/bridge/protocol.json");
    std::stringstream text;
    text << in.rdbuf();
    std::set<std::string> out;
    const Json protocol = Json::parse(text.str());
    for (const auto& e : protocol["events"]) out.insert(e.get<std::string>());
    return out;
  }();
  return kListed;
}

// A Shell that records what it is asked to do. Dialog answers are queued by
// the test; an empty queue answers "" (cancelled).
class FakeShell : public app::Shell {
 public:
  struct Event {
    std::string Name;
    Json Data;
  };

  void Emit(const std::string& name, const Json& payload) override {
    // Every event the App sends is one the bridge's list names.
    EXPECT_EQ(ListedEvents().count(name), 1u) << "event " << name << " is not in src/bridge/protocol.json";
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  }
  void LogError(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.push_back(line);
  }
  void ShowWindow() override { Count("show"); }
  void RestoreWindow() override { Count("restore"); }
  void HideWindow() override { Count("hide"); }
  void SetTheme(app::WindowTheme theme) override {
    std::lock_guard<std::mutex> lock(mu_);
    theme_ = theme;
  }
  void SetBackgroundColour(uint8_t r, uint8_t g, uint8_t b, uint8_t a) override {
    std::lock_guard<std::mutex> lock(mu_);
    colour_ = {r, g, b, a};
  }
  void Quit() override { Count("quit"); }
  void OpenURL(const std::string& url) override {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url);
  }
  Result<std::string> PickFolder(const std::string& title) override { return Answer("folder", title, ""); }
  Result<std::string> PickFileOpen(const std::string& title) override { return Answer("open", title, ""); }
  Result<std::string> PickFileSave(const std::string& title, const std::string& name) override {
    return Answer("save", title, name);
  }
  void Notify(const std::string& title, const std::string& body) override {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back({title, body});
    cv_.notify_all();
  }
  void NotifyWithActions(const std::string& title, const std::string& body,
                         std::vector<app::NoticeAction> actions) override {
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back({title, body});
    actions_.push_back(std::move(actions));
    cv_.notify_all();
  }
  void StartTray(std::function<void()> show, std::function<void()> quit, const std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    tray_show_ = std::move(show);
    tray_quit_ = std::move(quit);
  }

  // ---- test side ----
  void QueueAnswer(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(path);
  }
  struct Asked {
    std::string Kind, Title, DefaultName;
  };
  std::vector<Asked> Dialogs() {
    std::lock_guard<std::mutex> lock(mu_);
    return dialogs_;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<Event>(events_.begin(), events_.end());
  }
  std::vector<Event> EventsNamed(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : Events()) {
      if (e.Name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until `count` events with the name have arrived; returns the
  // count-th one, or nothing after the time limit.
  std::optional<Event> WaitFor(const std::string& name, size_t count = 1,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (auto& e : events_) {
        if (e.Name == name && ++n == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::pair<std::string, std::string>> Notes() {
    std::lock_guard<std::mutex> lock(mu_);
    return notes_;
  }
  // The buttons of each notification that had any, in order.
  std::vector<std::vector<app::NoticeAction>> NoteActions() {
    std::lock_guard<std::mutex> lock(mu_);
    return actions_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  std::vector<std::string> URLs() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }
  int Calls(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& c : calls_) n += c == what;
    return n;
  }
  std::optional<app::WindowTheme> Theme() {
    std::lock_guard<std::mutex> lock(mu_);
    return theme_;
  }
  std::vector<int> Colour() {
    std::lock_guard<std::mutex> lock(mu_);
    return colour_;
  }
  void ResetWindow() {
    std::lock_guard<std::mutex> lock(mu_);
    theme_.reset();
    colour_.clear();
  }
  std::function<void()> TrayQuit() {
    std::lock_guard<std::mutex> lock(mu_);
    return tray_quit_;
  }

 private:
  void Count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  Result<std::string> Answer(const std::string& kind, const std::string& title, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before the answer is chosen, so cancelled dialogs also show up in
    // Dialogs.
    dialogs_.push_back({kind, title, name});
    if (answers_.empty()) return std::string();
    std::string a = answers_.front();
    answers_.pop_front();
    return a;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::vector<std::string> logs_, urls_, calls_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::vector<app::NoticeAction>> actions_;
  std::deque<std::string> answers_;
  std::vector<Asked> dialogs_;
  std::optional<app::WindowTheme> theme_;
  std::vector<int> colour_;
  std::function<void()> tray_show_, tray_quit_;
};

// A fresh temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place with a unique suffix, so it needs a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-app-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports failure through ec instead of throwing, which matters inside a
    // destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Plain joining of strings, so rel is placed under the folder even if it starts with a slash.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // An existing file is overwritten. The temporary stream closes at the end of this statement, so
  // the text is written out before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as "", the same as an empty one.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixture that hosts a real App over its own configuration folder (and so
// its own database and logs), with the embedded message catalogues loaded
// and the secret service off. Start() runs the App's start-up; the App is
// shut down at the end of each test.
class AppHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::InitFS(i18n::EmbeddedLocales())); }
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", cfg_.path().c_str(), 1);
    setenv("QUILLSTOW_SECRET_SERVICE", "off", 1);
  }
  void TearDown() override { Stop(); }

  void Start(app::Options opts = {}) {
    app_ = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), std::move(opts));
    app_->startup(&shell_);
  }
  void Stop() {
    if (!app_) return;
    app_->shutdown(&shell_);
    app_.reset();
  }

  // A second connection to the App's database, for arranging what no
  // command can (stale paths, odd folders).
  std::unique_ptr<store::Store> Direct() {
    auto s = store::Store::Open(*platform::DBPath());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s.value());
  }

  // Starts a backup and waits for its "backup:finished"; returns that
  // event's data.
  Json RunToEnd(const std::string& branch_id) {
    size_t before = shell_.EventsNamed("backup:finished").size();
    auto run = app_->StartBackup(branch_id, true);
    EXPECT_TRUE(run.ok()) << run.error().message();
    auto done = shell_.WaitFor("backup:finished", before + 1);
    EXPECT_TRUE(done.has_value());
    app_->WaitBackground();
    return done ? done->Data : Json();
  }

  TempDir cfg_;
  TempDir work_;
  FakeShell shell_;
  std::unique_ptr<app::App> app_;
};

}  // namespace qs::testing_support
