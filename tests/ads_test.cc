/*
 * These tests drive the feed client, Fetch and its helpers, over real HTTP against a server on the
 * loopback address. A test sets the server's reply, builds a request from the fixture's defaults,
 * calls Fetch, then checks the returned Config or error text together with what the server
 * recorded and what was written to the id folder. Server threads and the test thread share the
 * recorded values under one mutex. A stalled reply is let go with Release, which works once per
 * server. The later tests call the id, app-name and address helpers directly, without a server.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "ads/ads.h"

namespace qs::ads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A feed service on 127.0.0.1 with a per-test handler; it records what each
// request carried.
class FeedServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Binding happens before the thread starts, so port_ is known and fixed by the time a test
  // builds an address from it. The one route matches every path, which lets tests use addresses
  // such as /old beside the feed's own.
  FeedServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers only the recording and the copy of the handler. Stall's handler locks
        // mu_ itself, and std::mutex is not recursive, so calling h inside this block would
        // deadlock.
        std::lock_guard<std::mutex> l(mu_);
        targets_.push_back(req.target);
        accept_ = req.get_header_value("Accept");
        user_agent_ = req.get_header_value("User-Agent");
        iids_.push_back(req.get_param_value("iid"));
        h = handler_;
      }
      if (h) h(req, res);
    });
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is already running: wait for it, or a
    // test that never calls the server could leave the loop running forever.
    for (int i = 0; i < 60000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  // Release comes first: a handler still waiting in Stall or StallBody would otherwise hold up the
  // shutdown for as long as 60 seconds. The join must come before the members are destroyed,
  // because the thread uses server_.
  ~FeedServer() {
    Release();
    server_.stop();
    thread_.join();
  }

  // Applies to requests that arrive from now on. A request already being answered keeps the copy
  // of the handler it took.
  void Handle(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  // Serves a fixed status and body.
  void Reply(int status, std::string body) {
    Handle([status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  // Makes the handler wait until Release (or 60 s), after signalling arrival.
  void Stall() {
    // The wait gives up mu_ while it sleeps, so Release, WaitArrived and the getters can still
    // take the lock during a stall. The predicate also covers a Release that came before the
    // request: the wait then ends at once.
    Handle([this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> l(mu_);
      arrived_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 60s, [this] { return released_; });
      res.set_content("{}", "application/json");
    });
  }
  // Sends the status and headers at once, then holds the body back until
  // Release (or 60 s).
  void StallBody(int status) {
    // The handler itself returns at once, and the wait sits in the content provider, which the
    // library calls after the headers are sent. Waiting in the handler, as Stall does, would hold
    // back the status too. This variant does not set arrived_, so WaitArrived cannot be used with
    // it.
    Handle([this, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait_for(l, 60s, [this] { return released_; });
        // Unlocked before writing so that a slow or vanished client cannot keep the other threads
        // from mu_.
        l.unlock();
        sink.write("{}", 2);
        // Marks the end of the chunked body; without it the library would call the provider again
        // for more data.
        sink.done();
        return true;
      });
    });
  }
  // Returns false when no request reached a Stall handler within 60 seconds, so a caller can tell
  // arrival from a time-out.
  bool WaitArrived() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 60s, [this] { return arrived_; });
  }
  // A one-way latch: nothing sets released_ back to false, so later stalls on the same server do
  // not wait. A test that needs several stalls needs a new server for each.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The closing slash matters: relative references resolve inside /ads/ only when the base ends
  // with it.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ads/"; }
  std::string Feed() const { return Base() + "feed.php"; }
  // Returns a copy taken under the lock, since a server thread may append while the test reads.
  // The other getters do the same.
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> l(mu_);
    return targets_;
  }
  std::vector<std::string> IIDs() {
    std::lock_guard<std::mutex> l(mu_);
    return iids_;
  }
  std::string Accept() {
    std::lock_guard<std::mutex> l(mu_);
    return accept_;
  }
  std::string UserAgent() {
    std::lock_guard<std::mutex> l(mu_);
    return user_agent_;
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the flags, the handler and the recorded values declared below it. port_ needs no lock
  // because it is set before the server thread starts and does not change afterwards.
  std::mutex mu_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool released_ = false;
  Handler handler_;
  std::vector<std::string> targets_;
  std::vector<std::string> iids_;
  std::string accept_, user_agent_;
};

// Fixture with a server and a temporary folder of its own for each test, so recorded requests, the
// release latch and the stored id do not carry over from one test to the next.
class AdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/qs-ads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A complete, valid request that tests then alter one field at a time. IDDir names a subfolder
  // that does not exist yet, so its presence after a Fetch shows that the client created it.
  FetchRequest Request() {
    FetchRequest r;
    r.UserAgent = "quillstow/1.0.5";
    r.AppName = "backup";
    r.Version = "1.0.5";
    r.IDDir = dir_ + "/id";
    r.FeedURL = server_.Feed();
    r.BaseURL = server_.Base();
    r.Timeout = 30s;
    return r;
  }
  Result<Config> FetchWith(const std::string& body, int status = 200) {
    server_.Reply(status, body);
    return Fetch(Context::Background(), Request());
  }

  FeedServer server_;
  std::string dir_;
};

// A file that cannot be opened gives an empty text, so callers that cut off the last character
// first assert that the result is not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Four capital letters, a hyphen and digits, the form NewSerialID produces. The anchors and
// regex_match make a trailing newline or other extra text fail.
const std::regex kIDPattern("^[A-Z]{4}-[0-9]+$");

// ---- normalising the feed ----

TEST_F(AdsTest, NormalisesItemsAndUpdate) {
  // Of the six entries three survive: the one with a blank picture, the one without the picture
  // key and the null are dropped, and the order of the others is kept. An empty or missing link or
  // title does not drop an item. Unknown keys are ignored.
  auto cfg = FetchWith(R"({
    "מרווח_דקות": 15,
    "unknown key": [1, 2, 3],
    "פרסומות": [
      {"תמונה": "  banner.png ", "קישור": " /promo?x=1 ", "כותרת": "  כותרת ראשונה  "},
      {"תמונה": "   ", "קישור": "https://dropped.example/", "כותרת": "no picture"},
      {"תמונה": "https://cdn.quillstow.example/a.png", "קישור": "", "כותרת": ""},
      {"תמונה": "//cdn.quillstow.example/b.png", "קישור": "../other/page.html"},
      {"קישור": "https://no-image-key.example/"},
      null
    ],
    "עדכון": {"יש_חדש": true, "גרסה_נוכחית": " 1.0.5 ", "גרסה_אחרונה": "1.1.0\n",
              "הודעה": " גרסה חדשה ", "קישור": " download/latest "}
  })");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(cfg->IntervalMinutes, 15);
  ASSERT_EQ(cfg->Items.size(), 3u);
  EXPECT_EQ(cfg->Items[0].Image, origin + "/ads/banner.png");
  EXPECT_EQ(cfg->Items[0].Link, origin + "/promo?x=1");
  EXPECT_EQ(cfg->Items[0].Title, "כותרת ראשונה");
  EXPECT_EQ(cfg->Items[1].Image, "https://cdn.quillstow.example/a.png");
  EXPECT_EQ(cfg->Items[1].Link, "");
  EXPECT_EQ(cfg->Items[1].Title, "");
  EXPECT_EQ(cfg->Items[2].Image, "http://cdn.quillstow.example/b.png");  // the base's scheme
  // The base's path is /ads/, so "../other/page.html" climbs out of it to /other/page.html.
  EXPECT_EQ(cfg->Items[2].Link, origin + "/other/page.html");
  EXPECT_TRUE(cfg->Update.HasUpdate);
  EXPECT_EQ(cfg->Update.ClientVersion, "1.0.5");
  EXPECT_EQ(cfg->Update.LatestVersion, "1.1.0");
  EXPECT_EQ(cfg->Update.Message, "גרסה חדשה");
  EXPECT_EQ(cfg->Update.URL, "download/latest");  // never made absolute
}

// Zero, negative, null and missing values all give 5, as does a document that is just null. The
// value 1 is kept, so the default replaces only values below 1.
TEST_F(AdsTest, IntervalDefaultsToFive) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {R"({"מרווח_דקות": 0})", 5},    {R"({"מרווח_דקות": -3})", 5}, {R"({})", 5},
      {R"({"מרווח_דקות": null})", 5}, {R"({"מרווח_דקות": 1})", 1},  {"null", 5},
  };
  for (const auto& [body, want] : cases) {
    auto cfg = FetchWith(body);
    ASSERT_TRUE(cfg.ok()) << body << ": " << cfg.error().message();
    EXPECT_EQ(cfg->IntervalMinutes, want) << body;
  }
}

TEST_F(AdsTest, EmptyFeedGivesEmptyListAndNoUpdate) {
  auto cfg = FetchWith(R"({"מרווח_דקות": 7})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  // Compares the whole text, so the names and order of the keys are fixed here, and empty fields
  // must be written out, not left out.
  EXPECT_EQ(Marshal(ToJson(*cfg)),
            R"({"intervalMinutes":7,"items":[],"update":{"hasUpdate":false,"clientVersion":"","latestVersion":"",)"
            R"("message":"","url":""},"enabled":true})");
  auto with_item = FetchWith(R"({"פרסומות":[{"תמונה":"https://x.example/a.png?a=1&b=<2>","כותרת":"t"}]})");
  ASSERT_TRUE(with_item.ok());
  EXPECT_EQ(Marshal(ToJson(with_item->Items.at(0))),
            R"({"image":"https://x.example/a.png?a=1\u0026b=\u003c2\u003e","link":"","title":"t"})");
}

// With no feed address nothing is asked and no installation id is made; the
// interface learns that the feed is off.
TEST_F(AdsTest, NoFeedAddressAsksNothing) {
  // The server is ready to hand out an item, so a client that did ask would show up both in the
  // item list and in Targets.
  server_.Reply(200, R"({"פרסומות":[{"תמונה":"a.png"}]})");
  for (const std::string address : {"", "  \t"}) {
    FetchRequest r = Request();
    r.FeedURL = address;
    auto cfg = Fetch(Context::Background(), r);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_FALSE(cfg->Enabled);
    EXPECT_EQ(Marshal(ToJson(*cfg)),
              R"({"intervalMinutes":5,"items":[],"update":{"hasUpdate":false,"clientVersion":"","latestVersion":"",)"
              R"("message":"","url":""},"enabled":false})");
  }
  EXPECT_TRUE(server_.Targets().empty());
  EXPECT_FALSE(fs::exists(dir_ + "/id"));
  // A default request has no address either.
  auto cfg = Fetch(Context::Background(), FetchRequest{});
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->Enabled);
  EXPECT_TRUE(server_.Targets().empty());
}

// Without a base address, relative pictures and links resolve against the
// feed's own folder.
TEST_F(AdsTest, RelativeAddressesResolveAgainstTheFeedFolder) {
  server_.Reply(200, R"({"פרסומות":[{"תמונה":"pics/a.png","קישור":"../go"}]})");
  FetchRequest r = Request();
  r.BaseURL = "";
  // The query must not take part in resolving: the folder of /ads/feed.php?q=1 is /ads/, so
  // "pics/a.png" becomes /ads/pics/a.png and "../go" becomes /go.
  r.FeedURL = server_.Feed() + "?q=1";
  auto cfg = Fetch(Context::Background(), r);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  ASSERT_EQ(cfg->Items.size(), 1u);
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_EQ(cfg->Items[0].Image, server_.Base() + "pics/a.png");
  EXPECT_EQ(cfg->Items[0].Link, "http://127.0.0.1:" + std::to_string(server_.port()) + "/go");
}

// An address holding a NUL is refused before anything is asked: cut at the
// NUL it would name another address.
TEST_F(AdsTest, AddressWithANulIsRefused) {
  server_.Reply(200, "{}");
  // Built by count, since a string made from the literal "\0" would stop at the NUL and be empty.
  // Used alone as the address, it must be refused and not be taken for a blank address that
  // switches the feed off.
  const std::string nul(1, '\0');
  for (const std::string& feed : {server_.Feed() + nul + ".evil.example", nul}) {
    FetchRequest r = Request();
    r.FeedURL = feed;
    auto cfg = Fetch(Context::Background(), r);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "the feed address contains a NUL character, which no address may hold");
  }
  FetchRequest r = Request();
  // The base address is held to the same rule even when the feed address is good.
  r.BaseURL = server_.Base() + nul + "x";
  EXPECT_FALSE(Fetch(Context::Background(), r).ok());
  EXPECT_TRUE(server_.Targets().empty());
}

// ---- the request ----

TEST_F(AdsTest, RequestCarriesHeadersAndSortedQuery) {
  server_.Reply(200, "{}");
  FetchRequest r = Request();
  r.InstallID = " ABCD-1700000000 ";
  // The address brings its own parameters, which are merged with app, iid and ver and sorted by
  // name. The two values of "a" keep their order, and the space in "first+one" is written as a
  // plus again. The blanks around InstallID are trimmed.
  r.FeedURL = server_.Feed() + "?zeta=last&a=first+one&a=second";
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  ASSERT_EQ(server_.Targets().size(), 1u);
  EXPECT_EQ(server_.Targets()[0],
            "/ads/feed.php?a=first+one&a=second&app=backup&iid=ABCD-1700000000&ver=1.0.5&zeta=last");
  EXPECT_EQ(server_.Accept(), "application/json");
  EXPECT_EQ(server_.UserAgent(), "quillstow/1.0.5");
}

TEST_F(AdsTest, DefaultsForEmptyArguments) {
  server_.Reply(200, "{}");
  FetchRequest r = Request();
  // Blank counts as empty: the user agent falls back to "desktop-app/1.0", the app name is then
  // derived from that fallback as "desktop", and ver is left out instead of being sent empty.
  r.UserAgent = "  ";
  r.AppName = "";
  r.Version = " ";
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  EXPECT_EQ(server_.UserAgent(), "desktop-app/1.0");
  const std::string target = server_.Targets().at(0);
  // app derived from the user agent, no ver, and the stored id.
  const std::string id = ReadFile(dir_ + "/id/instance.id");
  ASSERT_FALSE(id.empty());
  // The file ends with a newline that the query does not carry, hence the cut by one character.
  // The assertion above keeps size() - 1 from wrapping round on an empty text.
  EXPECT_EQ(target, "/ads/feed.php?app=desktop&iid=" + id.substr(0, id.size() - 1));
}

TEST_F(AdsTest, FollowsRedirects) {
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    // Only the second address returns an interval of 3, so the value proves that the redirect was
    // followed and not that /old was read.
    if (req.path == "/old") {
      res.set_redirect("/ads/feed.php?moved=1");
    } else {
      res.set_content(R"({"מרווח_דקות": 3})", "application/json");
    }
  });
  FetchRequest r = Request();
  r.FeedURL = "http://127.0.0.1:" + std::to_string(server_.port()) + "/old";
  auto cfg = Fetch(Context::Background(), r);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->IntervalMinutes, 3);
}

// ---- failures ----

TEST_F(AdsTest, BadRepliesFail) {
  struct Case {
    int Status;
    std::string Body;
    std::string WantPrefix;
  };
  // A 204 passes the status check and fails later, because an empty body is not JSON. The
  // remaining "ads json" rows are broken text, a wrong top-level type, or a known key holding the
  // wrong type, which is refused and not converted: "5" and 2.5 are no interval.
  const std::vector<Case> cases = {
      {204, "", "ads json: "},
      {304, "", "ads http 304"},
      {404, "not here", "ads http 404"},
      {500, R"({"מרווח_דקות": 5})", "ads http 500"},
      {200, "{", "ads json: "},
      {200, "<html>oops</html>", "ads json: "},
      {200, "[]", "ads json: "},
      {200, R"({"מרווח_דקות": "5"})", "ads json: "},
      {200, R"({"מרווח_דקות": 2.5})", "ads json: "},
      {200, R"({"פרסומות": {"תמונה": "a.png"}})", "ads json: "},
      {200, R"({"פרסומות": [{"תמונה": 7}]})", "ads json: "},
      {200, R"({"עדכון": {"יש_חדש": "yes"}})", "ads json: "},
  };
  for (const auto& tc : cases) {
    auto cfg = FetchWith(tc.Body, tc.Status);
    ASSERT_FALSE(cfg.ok()) << tc.Status << " " << tc.Body;
    EXPECT_EQ(cfg.error().message().rfind(tc.WantPrefix, 0), 0u)
        << tc.Status << " " << tc.Body << " -> " << cfg.error().message();
    // For a failing status the whole message is fixed, so nothing from the body may be added to
    // it. JSON errors are checked by prefix only, as their tail depends on the parser.
    if (tc.WantPrefix.rfind("ads http", 0) == 0) {
      EXPECT_EQ(cfg.error().message(), tc.WantPrefix);
    }
  }
}

// The status decides before the body is read: a failing reply whose body is
// slow or never comes still fails with its status, not with a time-out.
TEST_F(AdsTest, FailingStatusIsReportedWithoutWaitingForTheBody) {
  for (int status : {500, 404}) {
    // A new server for each status, because a released one would not stall again. The client's
    // limit of 20 seconds is shorter than the 60-second hold, so a client that waited for the body
    // would report a time-out here instead of the status.
    FeedServer server;
    server.StallBody(status);
    FetchRequest r = Request();
    r.FeedURL = server.Feed();
    r.Timeout = 20s;
    auto cfg = Fetch(Context::Background(), r);
    server.Release();
    ASSERT_FALSE(cfg.ok()) << status;
    EXPECT_EQ(cfg.error().message(), "ads http " + std::to_string(status));
  }
  // A redirect is followed to the reply that decides.
  server_.Handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") {
      res.set_redirect("/ads/feed.php");
    } else {
      res.status = 503;
    }
  });
  FetchRequest r = Request();
  r.FeedURL = "http://127.0.0.1:" + std::to_string(server_.port()) + "/old";
  auto cfg = Fetch(Context::Background(), r);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "ads http 503");
}

TEST_F(AdsTest, BodyIsCutAtOneMebibyte) {
  // Valid JSON padded past the limit with blanks: the cut leaves valid JSON.
  std::string padded = R"({"מרווח_דקות": 9})" + std::string(kMaxBody, ' ');
  // The blanks alone fill the limit, so the reply is longer than allowed, yet everything cut off
  // is padding. Going over the limit is therefore not an error in itself.
  auto ok = FetchWith(padded);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->IntervalMinutes, 9);

  // A reply whose closing brace lies beyond the limit is cut and rejected.
  std::string big = R"({"פרסומות":[{"כותרת":")" + std::string(kMaxBody, 'x') + R"("}]})";
  auto cut = FetchWith(big);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message().rfind("ads json: ", 0), 0u) << cut.error().message();

  // Exactly at the limit is still whole.
  std::string exact = R"({"מרווח_דקות": 4})";
  // Pads to exactly kMaxBody. size() counts bytes, which is what the limit applies to, and the
  // Hebrew letters take two bytes each in UTF-8.
  exact += std::string(kMaxBody - exact.size(), ' ');
  auto whole = FetchWith(exact);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->IntervalMinutes, 4);
}

TEST_F(AdsTest, SlowServerHitsTheTimeOut) {
  server_.Stall();
  FetchRequest r = Request();
  r.Timeout = 300ms;
  auto cfg = Fetch(Context::Background(), r);
  // Lets the stalled handler finish now; the client has already given up after 300 ms.
  server_.Release();
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().message().find("timed out"), std::string::npos) << cfg.error().message();
}

TEST_F(AdsTest, CancelledContextEndsTheRequest) {
  server_.Stall();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The copy in the capture list is needed because C++17 does not allow a lambda to capture a
  // structured binding by reference. Waiting for arrival makes sure the cancel hits a request in
  // progress and not one that has yet to start.
  std::thread canceller([&, cancel = cancel] {
    if (server_.WaitArrived()) cancel();
  });
  auto cfg = Fetch(ctx, Request());
  server_.Release();
  canceller.join();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "context canceled");

  // A context cancelled beforehand must give the same error text as one cancelled midway.
  auto [done, cancel2] = Context::WithCancel(Context::Background());
  cancel2();
  auto early = Fetch(done, Request());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "context canceled");
}

TEST_F(AdsTest, RefusedConnectionGivesTheClientError) {
  FetchRequest r = Request();
  // A port that was free a moment ago and has nothing listening now.
  int port = 0;
  {
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
    // reads back which one it was.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    close(fd);  // bound but never listening: connections are refused
  }
  r.FeedURL = "http://127.0.0.1:" + std::to_string(port) + "/ads/feed.php";
  auto cfg = Fetch(Context::Background(), r);
  ASSERT_FALSE(cfg.ok());
  EXPECT_FALSE(cfg.error().message().empty());
  // rfind with position 0 looks only at the start of the text. The message must not begin with
  // "ads ", the prefix of status and JSON errors, because no reply was received.
  EXPECT_EQ(cfg.error().message().rfind("ads ", 0), std::string::npos) << cfg.error().message();
}

// ---- the installation id ----

TEST_F(AdsTest, InstallationIDIsStoredAndReused) {
  server_.Reply(200, "{}");
  FetchRequest r = Request();
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  auto iids = server_.IIDs();
  ASSERT_EQ(iids.size(), 2u);
  EXPECT_TRUE(std::regex_match(iids[0], kIDPattern)) << iids[0];
  EXPECT_EQ(iids[0], iids[1]);
  const std::string path = dir_ + "/id/instance.id";
  // The file holds the id and one newline, while the id sent to the server is without it.
  EXPECT_EQ(ReadFile(path), iids[0] + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/id").c_str(), &st), 0);
  // The process mask can be read only by setting it: umask returns the mask that was in force when
  // the folder was made and leaves 022 in its place. With a mask of 022 the expected mode is 0755,
  // with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(umask(022)));

  // A file holding blanks only is replaced by a new id.
  std::ofstream(path) << "  \n\t";
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  const std::string fresh = server_.IIDs().back();
  EXPECT_TRUE(std::regex_match(fresh, kIDPattern)) << fresh;
  EXPECT_EQ(ReadFile(path), fresh + "\n");
  // Surrounding blanks in a stored id are ignored.
  std::ofstream(path) << "  WXYZ-123  \n";
  EXPECT_EQ(LoadOrCreateInstanceID(dir_ + "/id", "backup"), "WXYZ-123");
}

TEST_F(AdsTest, DefaultFolderIsUnderTheConfigFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, since the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  std::string a = LoadOrCreateInstanceID("", "backup");
  // A blank folder means the default one, and an empty app name is replaced by "app", which gives
  // the folder morvex-app.
  std::string b = LoadOrCreateInstanceID("  ", "");
  // An unset variable is restored by unsetting it, as an empty value is not the same state.
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ReadFile(dir_ + "/config/morvex-backup/instance.id"), a + "\n");
  EXPECT_EQ(ReadFile(dir_ + "/config/morvex-app/instance.id"), b + "\n");
}

TEST_F(AdsTest, UnusableFoldersGiveFreshUnstoredIDs) {
  // A folder that cannot be made: its parent is a regular file.
  std::ofstream(dir_ + "/plain") << "x";
  // Failing to store the id is not an error for the caller: a well-formed id still comes back, and
  // nothing is created at the path.
  std::string id = LoadOrCreateInstanceID(dir_ + "/plain/sub", "backup");
  EXPECT_TRUE(std::regex_match(id, kIDPattern)) << id;
  EXPECT_FALSE(fs::exists(dir_ + "/plain/sub"));

  // An id file that can be neither read nor written (it is a folder).
  fs::create_directories(dir_ + "/blocked/instance.id");
  server_.Reply(200, "{}");
  FetchRequest r = Request();
  r.IDDir = dir_ + "/blocked";
  ASSERT_TRUE(Fetch(Context::Background(), r).ok());
  EXPECT_TRUE(std::regex_match(server_.IIDs().back(), kIDPattern));
  EXPECT_TRUE(fs::is_directory(dir_ + "/blocked/instance.id"));
  // The only entry is the blocking folder itself, so the failed attempt left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/blocked"), fs::directory_iterator()), 1);
}

// Four fetches start with no id stored and may all try to create it. Each must succeed, and the
// file must end up with a single well-formed id: mixed or partial writes would not match the
// pattern.
TEST_F(AdsTest, ConcurrentFetchesAgreeOnTheStoredID) {
  server_.Reply(200, R"({"מרווח_דקות": 2})");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (Fetch(Context::Background(), Request()).ok()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  std::string stored = ReadFile(dir_ + "/id/instance.id");
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(std::regex_match(stored.substr(0, stored.size() - 1), kIDPattern)) << stored;
}

TEST(SerialID, LettersFromRandomBytesOrFromTheClock) {
  // Each byte becomes a letter by its remainder modulo 26: 0 is A, 25 is Z, 26 wraps to A, and 255
  // leaves 21, which is V. The array has four bytes, so n must not exceed 4.
  auto fixed = [](unsigned char* b, size_t n) {
    const unsigned char v[] = {0, 25, 26, 255};
    std::copy(v, v + n, b);
    return true;
  };
  auto failing = [](unsigned char*, size_t) { return false; };
  EXPECT_EQ(NewSerialIDFrom(fixed, 1765780000123456789LL), "AZAV-1765780000");
  // Without random bytes the letters come from the clock value. RSON agrees with its four lowest
  // base-26 digits, lowest first: 17, 18, 14, 13. The number is the nanosecond time cut to whole
  // seconds, as above.
  EXPECT_EQ(NewSerialIDFrom(failing, 1765780000123456789LL), "RSON-1765780000");
  std::string id = NewSerialID();
  EXPECT_TRUE(std::regex_match(id, kIDPattern)) << id;
  // Skips the four letters and the hyphen. The 5-second tolerance allows for a delay between
  // making the id and reading the clock.
  long secs = std::stol(id.substr(5));
  EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(time(nullptr)), 5.0);
}

// ---- helpers ----

TEST(AppName, FromUserAgent) {
  // A user agent containing "quillstow" or "backup", in either letter case, gives "backup".
  // Otherwise the lower-cased text before the first hyphen or slash is used, so "Notes-App/3.1"
  // gives "notes", and "unknown" stands in when that part is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quillstow/1.0.5", "backup"},
      {"Quillstow-Desktop/2", "backup"},
      {"my-backup-tool/1", "backup"},
      {"desktop-app/1.0", "desktop"},
      {"Notes-App/3.1", "notes"},
      {"Widget", "widget"},
      {"/1.0", "unknown"},
      {"-app/1", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [ua, want] : cases) EXPECT_EQ(AppNameFromUserAgent(ua), want) << ua;
}

TEST(Resolve, AgainstTheBase) {
  // The base has a path ending in a slash, which separates the cases: "pic.png" stays under /ads/,
  // "/root.png" starts at the host, and "//cdn..." keeps only the scheme. A blank reference stays
  // empty and does not turn into the base itself.
  const std::string base = "https://ads.quillstow.example/ads/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pic.png", "https://ads.quillstow.example/ads/pic.png"},
      {" img/pic.png ", "https://ads.quillstow.example/ads/img/pic.png"},
      {"/root.png", "https://ads.quillstow.example/root.png"},
      {"../up.png", "https://ads.quillstow.example/up.png"},
      {"//cdn.quillstow.example/x.png", "https://cdn.quillstow.example/x.png"},
      {"https://other.example/a b", "https://other.example/a b"},  // absolute: as given
      {"http://other.example/", "http://other.example/"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ResolveURL(base, ref), want) << ref;
  // An unusable base leaves the trimmed reference as it is.
  EXPECT_EQ(ResolveURL("not a url", " pic.png "), "pic.png");
}

}  // namespace
}  // namespace qs::ads
