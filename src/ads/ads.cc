#include "ads/ads.h"

#include <curl/curl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/files.h"
#include "common/json_decode.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/folders.h"

namespace qs::ads {
namespace {

// ---- text helpers ----

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- query strings (application/x-www-form-urlencoded) ----

bool Unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        return false;
      }
      out->push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string Escape(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

using Query = std::map<std::string, std::vector<std::string>>;

// Pairs that cannot be decoded are dropped.
Query ParseQuery(const std::string& raw) {
  Query q;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string::npos) amp = raw.size();
    std::string pair = raw.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), &k)) continue;
    if (eq != std::string::npos && !Unescape(pair.substr(eq + 1), &v)) continue;
    q[k].push_back(v);
  }
  return q;
}

// Keys in ascending byte order, each key's values in order.
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += Escape(k) + "=" + Escape(v);
    }
  }
  return out;
}

// ---- libcurl helpers ----

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string s = text;
  curl_free(text);
  return s;
}

// The feed address with its query set: existing keys kept, app always, iid
// and ver when not empty, all keys sorted.
Result<std::string> FeedAddress(const std::string& feed, const std::string& app, const std::string& ver,
                                const std::string& iid) {
  UrlPtr u(curl_url());
  if (!u) return Error::New("parse feed address: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, feed.c_str(), 0);
  if (rc != CURLUE_OK) return Error::New("parse " + Quote(feed) + ": " + curl_url_strerror(rc));
  Query q = ParseQuery(UrlPart(u.get(), CURLUPART_QUERY));
  q["app"] = {app};
  if (!ver.empty()) q["ver"] = {ver};
  if (!iid.empty()) q["iid"] = {iid};
  const std::string encoded = EncodeQuery(q);
  rc = curl_url_set(u.get(), CURLUPART_QUERY, encoded.c_str(), 0);
  if (rc != CURLUE_OK) return Error::New("parse " + Quote(feed) + ": " + curl_url_strerror(rc));
  std::string out = UrlPart(u.get(), CURLUPART_URL);
  if (out.empty()) return Error::New("parse " + Quote(feed) + ": invalid address");
  return out;
}

struct Transfer {
  CURL* Handle = nullptr;
  std::string Body;
  bool Cut = false;
  ContextPtr Ctx;
  // Whether the header block being received names a Location.
  bool Location = false;
  // The status of the final reply (not an interim 1xx, not a redirect that
  // is followed) once its headers are complete; 0 before.
  long FinalStatus = 0;
};

// Sees the headers of every reply (interim and redirect replies included).
// Once the final reply's headers are complete its status is known: a status
// outside 200..299 ends the transfer there, before any of its body is read.
size_t OnHeader(char* data, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->Location = false;
  } else if (Lower(line.substr(0, 9)) == "location:") {
    t->Location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool followed = status >= 300 && status <= 399 && status != 304 && t->Location;
    if (!interim && !followed) {
      t->FinalStatus = status;
      if (status > 299) return 0;  // stop: the body is not wanted
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  size_t room = kMaxBody - t->Body.size();
  if (n > room) {
    t->Body.append(data, room);
    t->Cut = true;
    return 0;  // stop reading: the rest of the body is not wanted
  }
  t->Body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->Ctx->Done() ? 1 : 0;
}

// ---- the feed reply ----

// Decodes and normalises the reply. Unknown keys are ignored; null stands
// for an absent value; a value of the wrong type is an error.
Result<Config> Normalise(const std::string& body, const std::string& base) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return Error::Wrap("ads json", parsed.error());
  const Json& root = *parsed;
  Config cfg;
  int64_t interval = 0;
  ObjectDecoder reply("Feed");
  reply.Int64("מרווח_דקות", &interval);
  reply.Field("פרסומות", [&](const Json& list, const std::string& field) -> Error {
    if (!list.is_array()) return ObjectDecoder::TypeError(list, field, "[]Item");
    for (const Json& el : list) {
      if (el.is_null()) continue;  // an empty element has no picture
      if (!el.is_object()) return ObjectDecoder::TypeError(el, field, "[]Item");
      std::string image, link, title;
      ObjectDecoder item("Item");
      item.Text("תמונה", &image);
      item.Text("קישור", &link);
      item.Text("כותרת", &title);
      if (Error e = item.Decode(el)) return e;
      image = TrimSpace(image);
      if (image.empty()) continue;
      cfg.Items.push_back(Item{ResolveURL(base, image), ResolveURL(base, link), TrimSpace(title)});
    }
    return Error();
  });
  ads::Update& u = cfg.Update;
  reply.Field("עדכון", [&](const Json& update, const std::string& field) -> Error {
    if (!update.is_object()) return ObjectDecoder::TypeError(update, field, "Update");
    ObjectDecoder d("Update");
    d.Bool("יש_חדש", &u.HasUpdate);
    d.Text("גרסה_נוכחית", &u.ClientVersion);
    d.Text("גרסה_אחרונה", &u.LatestVersion);
    d.Text("הודעה", &u.Message);
    d.Text("קישור", &u.URL);
    return d.Decode(update);
  });
  // A reply of null reads as an empty object; anything else but an object
  // is an error.
  if (Error e = reply.Decode(root)) return Error::Wrap("ads json", e);
  cfg.IntervalMinutes = interval > 0 ? interval : 5;
  for (std::string* text : {&u.ClientVersion, &u.LatestVersion, &u.Message, &u.URL}) *text = TrimSpace(*text);
  return cfg;
}

// ---- the installation id ----

}  // namespace

// ---- public ----

Json ToJson(const Item& item) {
  Json j = Json::object();
  j["image"] = item.Image;
  j["link"] = item.Link;
  j["title"] = item.Title;
  return j;
}

Json ToJson(const ads::Update& u) {
  Json j = Json::object();
  j["hasUpdate"] = u.HasUpdate;
  j["clientVersion"] = u.ClientVersion;
  j["latestVersion"] = u.LatestVersion;
  j["message"] = u.Message;
  j["url"] = u.URL;
  return j;
}

Json ToJson(const Config& c) {
  Json j = Json::object();
  j["intervalMinutes"] = c.IntervalMinutes;
  Json items = Json::array();
  for (const auto& it : c.Items) items.push_back(ToJson(it));
  j["items"] = std::move(items);
  j["update"] = ToJson(c.Update);
  j["enabled"] = c.Enabled;
  return j;
}

std::string AppNameFromUserAgent(const std::string& user_agent) {
  // The product families: a keyword found in the user agent names the family.
  static const std::pair<const char*, const char*> kFamilies[] = {
      {"quillstow", "backup"},
      {"backup", "backup"},
  };
  const std::string ua = Lower(TrimSpace(user_agent));
  for (const auto& [keyword, family] : kFamilies) {
    if (ua.find(keyword) != std::string::npos) return family;
  }
  std::string name = ua.substr(0, ua.find('/'));
  const std::string suffix = "-app";
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return name.empty() ? "unknown" : name;
}

std::string ResolveURL(const std::string& base, const std::string& ref) {
  const std::string r = TrimSpace(ref);
  if (r.empty()) return r;
  if (r.rfind("http://", 0) == 0 || r.rfind("https://", 0) == 0) return r;
  GlobalInit();
  UrlPtr u(curl_url());
  if (!u) return r;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return r;
  // Setting a relative address on a handle that holds the base resolves it.
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), 0) != CURLUE_OK) return r;
  std::string out = UrlPart(u.get(), CURLUPART_URL);
  return out.empty() ? r : out;
}

std::string NewSerialIDFrom(const std::function<bool(unsigned char*, size_t)>& random, int64_t unix_nanos) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  unsigned char b[4];
  char letters[4];
  if (random && random(b, sizeof b)) {
    for (int i = 0; i < 4; ++i) letters[i] = kLetters[b[i] % 26];
  } else {
    uint64_t n = static_cast<uint64_t>(unix_nanos);
    for (int i = 0; i < 4; ++i) {
      letters[i] = kLetters[n % 26];
      n /= 26;
    }
  }
  int64_t secs = unix_nanos / 1000000000LL;
  if (unix_nanos < 0 && unix_nanos % 1000000000LL != 0) --secs;  // floor, as Unix seconds are
  return std::string(letters, 4) + "-" + std::to_string(secs);
}

std::string NewSerialID() {
  auto random = [](unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::getrandom(buf + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  return NewSerialIDFrom(random, Time::Now().UnixNano());
}

std::string LoadOrCreateInstanceID(const std::string& dir_in, const std::string& app_name) {
  std::string dir = TrimSpace(dir_in);
  if (dir.empty()) {
    auto config = platform::UserConfigDir();
    if (!config.ok()) return NewSerialID();
    dir = *config + "/morvex-" + (app_name.empty() ? "app" : app_name);
  }
  if (MkdirAll(dir, 0755)) return NewSerialID();
  const std::string file = dir + "/" + kInstanceFile;
  if (auto content = ReadFile(file); content.ok()) {
    std::string id = TrimSpace(*content);
    if (!id.empty()) return id;
  }
  std::string id = NewSerialID();
  // Written through a temporary file and a rename, so a concurrent reader
  // sees no id or the whole one. A failure is ignored: the id then lives
  // for this run only.
  (void)ReplaceFile(file, id + "\n", 0600);
  return id;
}

Result<Config> Fetch(const ContextPtr& ctx_in, const FetchRequest& req) {
  ContextPtr ctx = ctx_in ? ctx_in : Context::Background();
  if (Error e = ctx->Err()) return e;
  const std::string feed = TrimSpace(req.FeedURL);
  if (feed.empty()) {
    Config off;
    off.Enabled = false;
    return off;
  }
  // The HTTP library takes addresses as C strings: one with a NUL would be
  // fetched cut short, as another address.
  if (feed.find('\0') != std::string::npos || req.BaseURL.find('\0') != std::string::npos) {
    return Error::New("the feed address contains a NUL character, which no address may hold");
  }
  std::string base = TrimSpace(req.BaseURL);
  if (base.empty()) {
    // Relative addresses in the feed resolve against the feed's folder.
    base = feed.substr(0, feed.find_first_of("?#"));
    size_t slash = base.rfind('/');
    size_t scheme = base.find("://");
    if (slash != std::string::npos && (scheme == std::string::npos || slash > scheme + 2)) {
      base = base.substr(0, slash + 1);
    }
  }

  std::string ua = TrimSpace(req.UserAgent);
  if (ua.empty()) ua = kDefaultUserAgent;
  std::string app = TrimSpace(req.AppName);
  if (app.empty()) app = AppNameFromUserAgent(ua);
  const std::string ver = TrimSpace(req.Version);
  std::string iid = TrimSpace(req.InstallID);
  if (iid.empty()) iid = TrimSpace(LoadOrCreateInstanceID(req.IDDir, app));
  const auto timeout = req.Timeout.count() > 0 ? req.Timeout : kDefaultTimeout;

  GlobalInit();
  auto address = FeedAddress(feed, app, ver, iid);
  if (!address.ok()) return address.error();

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error::New("ads: cannot create HTTP client");
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, curl_slist_free_all);
  Transfer t;
  t.Handle = curl.get();
  t.Ctx = ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(h);
  // A final status outside 200..299 is the answer as soon as it is known,
  // whatever became of the body.
  if (t.FinalStatus != 0 && (t.FinalStatus < 200 || t.FinalStatus > 299)) {
    return Error::New("ads http " + std::to_string(t.FinalStatus));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return ctx->Err();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.Cut)) {
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Error::New(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return Error::New("ads http " + std::to_string(status));
  return Normalise(t.Body, base);
}

}  // namespace qs::ads
