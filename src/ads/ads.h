// Announcements and update feed.
//
// Fetch asks the announcements service for its small JSON feed (announcement
// pictures and the update notice), checks and normalises it into a Config
// that the interface shows as it is. Every call builds its request and HTTP
// client anew and shares nothing with other calls except the installation id
// file, so Fetch may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace qs::ads {

// Defaults for empty Fetch arguments.
inline constexpr const char* kDefaultUserAgent = "desktop-app/1.0";
inline constexpr std::chrono::milliseconds kDefaultTimeout{12000};
// The reply body is cut after this many bytes.
inline constexpr size_t kMaxBody = 1 << 20;
// The name of the installation id file.
inline constexpr const char* kInstanceFile = "instance.id";

// One announcement.
struct Item {
  std::string Image;  // absolute address of the picture
  std::string Link;   // absolute address to open on a click, or ""
  std::string Title;  // trimmed, may be ""
};

// The update notice; all empty / false when the feed has none.
struct Update {
  bool HasUpdate = false;
  std::string ClientVersion;
  std::string LatestVersion;
  std::string Message;
  std::string URL;  // taken as the feed gives it (trimmed), never resolved
};

// What the interface gets.
struct Config {
  int64_t IntervalMinutes = 5;  // always at least 1; 5 when the feed has none
  std::vector<Item> Items;      // feed order; [] when none
  ads::Update Update;
  // False when no feed address is set: nothing was asked, and the interface
  // shows neither the strip nor the update check.
  bool Enabled = true;
};

// JSON as the interface reads it: {"intervalMinutes","items","update",
// "enabled"} with
// items {"image","link","title"} and update {"hasUpdate","clientVersion",
// "latestVersion","message","url"}; items is [] (never null) when empty.
Json ToJson(const Item& item);
Json ToJson(const ads::Update& update);
Json ToJson(const Config& config);

// What one fetch sends and where. Empty fields get their defaults.
struct FetchRequest {
  std::string UserAgent;                 // "" -> "desktop-app/1.0"
  std::chrono::milliseconds Timeout{0};  // <= 0 -> 12 s, for the whole request
  std::string AppName;                   // "" -> derived from the user agent
  std::string Version;                   // sent as "ver" when not empty
  std::string InstallID;                 // "" -> loaded or created in IDDir
  std::string IDDir;                     // "" -> <config dir>/morvex-<app>
  std::string FeedURL;                   // any query it has is kept; "" -> no request
  std::string BaseURL;                   // base for relative addresses; "" -> the
                                         // feed address up to its last "/"
};

// With no feed address (FeedURL empty or blank) returns at once a Config
// with Enabled false, no items and no update: no request is made and no
// installation id is read or created. Otherwise fetches and normalises the
// feed: one GET with "Accept: application/json"
// and the user agent, query keys app / iid / ver (in that order, the last two
// only when not empty), no retry. Errors: the HTTP client's own text (network,
// time-out), "ads http <status>" outside 200..299, "ads json: <decoder error>"
// for a body that is not a feed reply (also one cut at 1 MiB), or the
// context's error when ctx ends first.
Result<Config> Fetch(const ContextPtr& ctx, const FetchRequest& request);

// The application name for a user agent: the first matching product family,
// else the text before the first "/" (lower case) without a trailing "-app",
// else "unknown".
std::string AppNameFromUserAgent(const std::string& user_agent);

// Makes ref absolute against base by RFC 3986; "" stays "", "http://" and
// "https://" addresses stay as they are, and a base or reference that cannot
// be parsed gives the trimmed reference unchanged.
std::string ResolveURL(const std::string& base, const std::string& ref);

// The installation id kept in <dir>/instance.id (dir "" means
// <user config dir>/morvex-<app_name or "app">): read when the file holds a
// non-blank id, else a fresh one is made and stored (0600; a failed write is
// ignored). When the folder cannot be found or created, a fresh id is
// returned without being stored.
std::string LoadOrCreateInstanceID(const std::string& dir, const std::string& app_name);

// A fresh id: four letters A-Z from the cryptographic random source, "-", and
// the current Unix time in seconds, e.g. "QHZA-1765780000".
std::string NewSerialID();

// NewSerialID with its sources given: random fills n bytes and returns false
// when it cannot (the letters then come from the time in nanoseconds, lowest
// base-26 digit first).
std::string NewSerialIDFrom(const std::function<bool(unsigned char*, size_t)>& random, int64_t unix_nanos);

}  // namespace qs::ads
