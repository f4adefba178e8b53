// Tests of the HTTP bridge: the event fan-out and page dialogs in-process,
// the server's access rules and dispatch with a small command table, and the
// quillstow-web program over real HTTP (a backup followed through the event
// stream, bad input, dialogs, single instance, clean stop).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app_test_support.h"
#include "bridge/assets.h"
#include "bridge/dialogs.h"
#include "bridge/events.h"
#include "bridge/server.h"

namespace fs = std::filesystem;
using namespace qs;
using namespace qs::bridge;
using qs::testing_support::ReadText;
using qs::testing_support::TempDir;
using qs::testing_support::WriteText;

extern char** environ;

namespace {

// ---- event fan-out ----

TEST(EventHub, NeverDropsNorReordersAPublishersEvents) {
  // Four publishers send 2000 events each as the pair [t, i]. The threads may interleave in any
  // way, but each publisher's own i must arrive as 0, 1, 2 and so on, so the check is kept per
  // publisher and not over the whole stream.
  EventHub hub(16);
  // The subscription has to exist before the first thread starts; otherwise the earliest events
  // could be published with nobody holding them, and the count below would never reach 8000.
  auto sub = hub.Subscribe();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < kEach; ++i) hub.Publish("e", Json::array({t, i}));
    });
  }
  // next[t] is the i expected next from publisher t. After 0, 1, 2 from publisher 2 it is 3: a
  // lost event then shows as 4 against 3, a repeated or late one as a smaller number.
  std::vector<int> next(kThreads, 0);
  int got = 0;
  while (got < kThreads * kEach) {
    // A batch holds whatever has piled up, so its size varies from run to run. The 30 seconds are
    // only a ceiling: an empty batch fails the test instead of letting the loop spin forever.
    auto batch = sub->Take(std::chrono::seconds(30));
    ASSERT_FALSE(batch.empty());
    for (const auto& e : batch) {
      Json j = Json::parse(e.Json);
      ASSERT_EQ(j["name"], "e");
      int t = j["data"][0], i = j["data"][1];
      ASSERT_EQ(i, next[t]) << "publisher " << t;
      next[t] = i + 1;
      ++got;
    }
  }
  for (auto& th : threads) th.join();
  // One counter numbers the events of all publishers, so 4 * 2000 events leave it at 8000.
  EXPECT_EQ(hub.LastSeq(), static_cast<uint64_t>(kThreads * kEach));
}

// Subscribing with a last seen number replays the later events from the history: of the numbers 1
// to 5, the number 3 leaves 4 and 5.
TEST(EventHub, ResumesAfterALastSeenNumberAndCloses) {
  EventHub hub;
  // Numbering starts at 1, so here the payload i equals the event's sequence number, which lets
  // the checks below read one from the other.
  for (int i = 1; i <= 5; ++i) hub.Publish("n", i);
  auto resumed = hub.Subscribe(3);
  auto batch = resumed->Take(std::chrono::seconds(1));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Seq, 4u);
  EXPECT_EQ(batch[1].Json, R"({"name":"n","data":5})");
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  // Closing reaches both kinds of subscriber: the one already there is marked closed, and one that
  // subscribes afterwards gets a subscription that is closed from the start.
  hub.Close();
  EXPECT_TRUE(resumed->Closed());
  // Both replayed events were taken above, so nothing is left over, and the closed subscription
  // hands back an empty batch.
  EXPECT_TRUE(resumed->Take(std::chrono::seconds(30)).empty());
  EXPECT_TRUE(hub.Subscribe()->Closed());
}

// A run's progress payload as the program publishes it.
Json Progress(const std::string& run, const std::string& phase, int done) {
  // The run and the phase decide which progress events may replace each other; `done` tells the
  // tests which of them survived.
  return Json{{"branchId", "b"}, {"runId", run}, {"phase", phase}, {"done", done}};
}

// "name" or "name run done" for an encoded event, to compare sequences.
std::string Describe(const EventHub::Encoded& e) {
  Json j = Json::parse(e.Json);
  std::string out = j["name"];
  // Only backup progress is spelled out. Other events compare by name alone, so two fork:progress
  // events look the same here and are told apart just by how many there are.
  if (j["name"] == "backup:progress") {
    out += " " + j["data"]["runId"].get<std::string>() + " " + j["data"]["phase"].get<std::string>() + " " +
           std::to_string(j["data"]["done"].get<int>());
  }
  return out;
}

// Besides turning a batch into text, this checks that the sequence numbers rise strictly. Gaps are
// allowed, since replaced progress leaves them. Starting from 0 works because the first number is
// 1. EXPECT is used because gtest's ASSERT macros can't return from a function that yields a
// value.
std::vector<std::string> DescribeAll(const std::vector<EventHub::Encoded>& batch) {
  std::vector<std::string> out;
  uint64_t last = 0;
  for (const auto& e : batch) {
    EXPECT_GT(e.Seq, last) << "events out of publishing order";
    last = e.Seq;
    out.push_back(Describe(e));
  }
  return out;
}

// An "exec" progress still waiting is dropped when a newer one of the same run comes, and the
// newer one stands at its own later place. Of the 13 events below, numbers 5 and 8 give way to 10
// (run A), and 6 and 11 give way to 13 (run B), which leaves nine. Scan, plan and fork progress
// are not merged, even when two are identical.
TEST(EventHub, KeepsOnlyTheNewestExecProgressPerRunAndEveryOtherEventInOrder) {
  EventHub hub;
  auto sub = hub.Subscribe();
  hub.Publish("backup:started", Json{{"id", "A"}});
  hub.Publish("backup:progress", Progress("A", "scan", 0));
  hub.Publish("backup:progress", Progress("A", "scan", 0));
  hub.Publish("backup:progress", Progress("A", "plan", 0));
  hub.Publish("backup:progress", Progress("A", "exec", 1));
  hub.Publish("backup:progress", Progress("B", "exec", 1));
  hub.Publish("fork:progress", Json{{"done", 1}});
  hub.Publish("backup:progress", Progress("A", "exec", 2));
  hub.Publish("fork:progress", Json{{"done", 2}});
  hub.Publish("backup:progress", Progress("A", "exec", 3));
  hub.Publish("backup:progress", Progress("B", "exec", 2));
  hub.Publish("backup:finished", Json{{"id", "A"}});
  hub.Publish("backup:progress", Progress("B", "exec", 3));
  EXPECT_EQ(DescribeAll(sub->Take(std::chrono::seconds(1))),
            (std::vector<std::string>{"backup:started", "backup:progress A scan 0", "backup:progress A scan 0",
                                      "backup:progress A plan 0", "fork:progress", "fork:progress",
                                      "backup:progress A exec 3", "backup:finished", "backup:progress B exec 3"}));

  // Across batches: what was taken stays taken, and the newest progress
  // published before "finished" still comes before it.
  hub.Publish("backup:progress", Progress("B", "exec", 4));
  // B's exec 3 left with the previous batch, so exec 4 has nothing to replace and arrives as an
  // event of its own.
  EXPECT_EQ(DescribeAll(sub->Take(std::chrono::seconds(1))), (std::vector<std::string>{"backup:progress B exec 4"}));
  hub.Publish("backup:progress", Progress("B", "exec", 5));
  hub.Publish("backup:progress", Progress("B", "exec", 6));
  hub.Publish("backup:finished", Json{{"id", "B"}});
  EXPECT_EQ(DescribeAll(sub->Take(std::chrono::seconds(1))),
            (std::vector<std::string>{"backup:progress B exec 6", "backup:finished"}));
  // Replaced events use up numbers too: 13 in the first batch, then 1, then 3 make 17, although
  // only 12 were delivered.
  EXPECT_EQ(hub.LastSeq(), 17u);
}

// A batch gathers a run's progress, but an event that is not progress (a
// run's end) ends the gathering at once; so does closing the hub.
TEST(EventHub, GatheringEndsOnceAnEventThatIsNotProgressComes) {
  EventHub hub;
  // Gather only waits; it takes nothing out of the subscription. That is why the Take after it
  // still finds both the newest progress and the event that ended the wait.
  auto sub = hub.Subscribe();
  hub.Publish("backup:progress", Progress("A", "exec", 1));
  // Atomic because the waiting thread sets it while this thread reads it before the join.
  std::atomic<bool> gathered{false};
  std::thread waiter([&] {
    sub->Gather(std::chrono::minutes(5));
    gathered = true;
  });
  for (int i = 2; i <= 50; ++i) hub.Publish("backup:progress", Progress("A", "exec", i));
  // Gives a wrong early return time to show. If the waiter is slow to start, the check below
  // merely proves less; it can't fail for that reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gathered) << "progress alone ended the gathering";
  hub.Publish("backup:finished", Json{{"id", "A"}});
  waiter.join();  // would wait five minutes without the early end
  EXPECT_TRUE(gathered);
  EXPECT_EQ(DescribeAll(sub->Take(std::chrono::seconds(1))),
            (std::vector<std::string>{"backup:progress A exec 50", "backup:finished"}));

  hub.Publish("backup:progress", Progress("B", "exec", 1));
  // One progress event is pending and nothing else will come, so within the five minutes only
  // Close can end this wait. The join below returns promptly whether Close comes during Gather or
  // just before it.
  std::thread closing([&] { sub->Gather(std::chrono::minutes(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hub.Close();
  closing.join();
  EXPECT_TRUE(sub->Closed());
}

TEST(EventHub, ReplacedStateIsNeverEncoded) {
  EventHub hub;
  // Counts how often a payload is really built. PublishState is given a function instead of a
  // finished payload, and the counter shows when, and for which states, that function runs.
  std::atomic<int> built{0};
  auto publish = [&](const std::string& run, int done) {
    // The function runs later, when a batch is taken, so it carries its own copies of the run and
    // the number; references to these arguments would dangle by then. The run also serves as the
    // key under which a newer state replaces an older one.
    hub.PublishState("backup:progress", run, [&built, run, done] {
      ++built;
      return Progress(run, "exec", done);
    });
  };
  // Without a subscriber the history holds the newest state, unencoded.
  for (int i = 1; i <= 100; ++i) publish("A", i);
  EXPECT_EQ(built, 0);

  auto sub = hub.Subscribe();
  // A is published before B in each round, so the survivors stand in the order A 1000, B 1000. The
  // 1800 states of this loop shrink to these two.
  for (int i = 101; i <= 1000; ++i) {
    publish("A", i);
    publish("B", i);
  }
  hub.Publish("backup:finished", Json{{"id", "A"}});
  EXPECT_EQ(built, 0);
  EXPECT_EQ(
      DescribeAll(sub->Take(std::chrono::seconds(1))),
      (std::vector<std::string>{"backup:progress A exec 1000", "backup:progress B exec 1000", "backup:finished"}));
  // Taking the batch built just the two surviving payloads out of 1900 published states. The
  // second subscriber below reuses them, which is why the counter stays at 2.
  EXPECT_EQ(built, 2);

  // A client resuming from the history gets the same events, encoded once.
  auto resumed = hub.Subscribe(1);
  EXPECT_EQ(
      DescribeAll(resumed->Take(std::chrono::seconds(1))),
      (std::vector<std::string>{"backup:progress A exec 1000", "backup:progress B exec 1000", "backup:finished"}));
  EXPECT_EQ(built, 2);
}

TEST(EventHub, StalledSubscriberIsClosedPastItsBoundAndResumesFromTheHistory) {
  // Each row gives a hub whose limits are overrun in a different way, by the number of waiting
  // events or by their bytes, together with the number of events it takes.
  struct Case {
    const char* Name;
    EventHub::Limits Limits;
    int Events;  // history events that overrun the stalled subscriber
  };
  // With the event bound of 10, the eleventh event is one too many. With the byte bound of 640,
  // ten events of 61 bytes make 610 and still fit; the eleventh, where `done` is 10, has 62 bytes
  // and brings the sum to 672.
  const Case cases[] = {
      {"event bound", {64, 10, 1u << 20}, 11}, {"byte bound", {64, 1000, 640}, 11},  // each event is 61 or 62 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EventHub hub(c.Limits);
    // Both subscribers get the same events, but only `reading` keeps taking them. It must stay
    // open while the other is closed, which shows that the bound applies to each subscriber's own
    // backlog.
    auto stalled = hub.Subscribe();
    auto reading = hub.Subscribe();
    hub.Publish("backup:started", Json{{"id", "A"}});
    // Takes the first event so that there is a last seen number to come back with. Nothing more is
    // taken from this subscription until it has been closed.
    auto seen = stalled->Take(std::chrono::seconds(1));
    ASSERT_EQ(seen.size(), 1u);

    // Progress alone never overruns a subscriber: it holds one per run.
    for (int i = 1; i <= 5000; ++i) hub.Publish("backup:progress", Progress("A", "exec", i));
    EXPECT_FALSE(stalled->Closed());
    // The start event and progress 5000; the other 4999 were replaced while they waited.
    ASSERT_EQ(reading->Take(std::chrono::seconds(1)).size(), 2u);

    // Closed() is checked before each event, so the subscriber must survive ten and fall at the
    // eleventh. The waiting progress does not count towards the bound: after ten events it holds
    // eleven entries and is still open.
    for (int i = 0; i < c.Events; ++i) {
      EXPECT_FALSE(stalled->Closed()) << "closed after " << i << " events";
      hub.Publish("fork:progress", Json{{"done", i}, {"pad", "xxxxxxxxxx"}});
      ASSERT_EQ(reading->Take(std::chrono::seconds(1)).size(), 1u);
    }
    EXPECT_TRUE(stalled->Closed());
    // What had piled up is discarded at the overrun and not handed out late. The events are not
    // lost to the client, because the history still has them.
    EXPECT_TRUE(stalled->Take(std::chrono::seconds(30)).empty());
    EXPECT_EQ(hub.SubscriberCount(), 1u);
    EXPECT_FALSE(reading->Closed());

    // The client comes back with the last number it saw.
    auto resumed = hub.Subscribe(seen.back().Seq);
    // The start event is missing from this list because the client had already seen its number.
    // The newest progress comes first, having been published before the fork events.
    std::vector<std::string> expected = {"backup:progress A exec 5000"};
    for (int i = 0; i < c.Events; ++i) expected.push_back("fork:progress");
    EXPECT_EQ(DescribeAll(resumed->Take(std::chrono::seconds(1))), expected);
    // `reading` and `resumed`: the closed subscriber left the count and did not come back into it.
    EXPECT_EQ(hub.SubscriberCount(), 2u);
  }
}

TEST(DialogBroker, AnswersTimeOutAndClose) {
  // Ask publishes a shell:dialog event with a fresh id and blocks its caller until Answer names
  // that id, the limit passes or the broker is closed. The last two give an empty path, which
  // stands for a cancelled dialog.
  EventHub hub;
  auto sub = hub.Subscribe();
  // The limit holds for each question of this broker: the first one below is answered within it,
  // the second is left to run it out.
  DialogBroker broker(&hub, std::chrono::milliseconds(200));
  std::string answer = "unset";
  // Ask blocks, so it needs a thread of its own while this one plays the page. `answer` is written
  // there and read only after the join.
  std::thread asker([&] { answer = broker.Ask("save", "Export", "backup-config.json").value(); });
  auto batch = sub->Take(std::chrono::seconds(30));
  ASSERT_EQ(batch.size(), 1u);
  Json ev = Json::parse(batch[0].Json);
  EXPECT_EQ(ev["name"], "shell:dialog");
  EXPECT_EQ(ev["data"]["kind"], "save");
  EXPECT_EQ(ev["data"]["title"], "Export");
  EXPECT_EQ(ev["data"]["defaultName"], "backup-config.json");
  uint64_t id = ev["data"]["id"];
  // An unknown id is turned down and leaves the open question untouched, so the right id still
  // works on the next line.
  EXPECT_FALSE(broker.Answer(id + 100, "/elsewhere"));
  EXPECT_TRUE(broker.Answer(id, "/tmp/out.json"));
  asker.join();
  EXPECT_EQ(answer, "/tmp/out.json");
  // An id is used up by its answer; a second answer finds no question and can't change the path
  // already returned.
  EXPECT_FALSE(broker.Answer(id, "/again"));

  // Unanswered: cancelled after the limit.
  EXPECT_EQ(broker.Ask("folder", "Browse", "").value(), "");
  // Closed: cancelled at once.
  DialogBroker closing(&hub, std::chrono::hours(1));
  // `answer` still holds the path from the first question, so the empty string checked at the end
  // must come from this call.
  std::thread waiter([&] { answer = closing.Ask("open", "Import", "").value(); });
  while (hub.LastSeq() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Both brokers publish to the same hub, so the number 3 means the save, folder and open dialogs
  // have all gone out. Close therefore meets a question that has really been asked, and the hour's
  // limit plays no part.
  closing.Close();
  waiter.join();
  EXPECT_EQ(answer, "");
}

// ---- the server with a small command table ----

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands cover the possible outcomes: Ok and Fail are both answered with status 200,
    // carrying "result" or "error", while Bad becomes a 400. Slow stays inside its handler until
    // the test lets it go.
    CommandTable t;
    t["Echo"] = [](const Json& args) { return CallOutcome::Ok(args); };
    t["Fail"] = [](const Json&) { return CallOutcome::Fail("it failed"); };
    t["Bad"] = [](const Json&) { return CallOutcome::Bad("argument 1: expected a string"); };
    t["Slow"] = [this](const Json&) {
      std::unique_lock<std::mutex> lock(mu_);
      // Reports that a command has arrived, then waits for release_. The wait gives up the mutex,
      // so many Slow calls can be held at once. Tests and commands wait on the same condition
      // variable for different things, hence notify_all.
      ++slow_waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return release_; });
      return CallOutcome::Ok("slow done");
    };
    server_ = std::make_unique<Server>(std::move(t));
    // Start returns something that tests false on success, so a true value here is a failure to
    // start.
    ASSERT_FALSE(server_->Start());
  }
  // Commands are released first, because Stop waits for running ones up to its grace period. Some
  // tests have stopped the server themselves, so Stop must put up with a second call.
  void TearDown() override {
    Release();
    server_->Stop();
  }
  // release_ is never set back: from here on a Slow call returns without waiting. It is set under
  // the mutex so that a command about to wait can't miss it.
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    // Slow calls are held on purpose for as long as a test needs, so the client has to be more
    // patient than the library is by default.
    c.set_read_timeout(60, 0);
    return c;
  }
  httplib::Headers Auth() { return {{"Authorization", "Bearer " + server_->Token()}}; }

  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts the Slow commands that have ever entered, not those still waiting; it is guarded by mu_
  // and never goes down.
  int slow_waiting_ = 0;
  bool release_ = false;
};

TEST_F(ServerTest, TokenIsRequired) {
  auto c = Client();
  struct Case {
    httplib::Headers Headers;
    int Status;
  };
  // The token has to match in full: one extra character, another scheme or a wrong cookie value
  // gives 401. Browsers don't keep cookies apart by port, so the port in the cookie's name
  // separates two servers on 127.0.0.1. The last row also shows that the cookie is found among
  // others.
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer " + server_->Token() + "x"}}, 401},
      {{{"Authorization", "Basic " + server_->Token()}}, 401},
      {{{"Cookie", "qs_token_" + std::to_string(server_->Port()) + "=nope"}}, 401},
      {Auth(), 200},
      {{{"Cookie", "a=b; qs_token_" + std::to_string(server_->Port()) + "=" + server_->Token()}}, 200},
  };
  for (const auto& tc : cases) {
    auto r = c.Post("/api/call/Echo", tc.Headers, "[1]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.Status);
    if (tc.Status == 401) {
      EXPECT_EQ(r->body, R"({"error":"unauthorized"})");
    }
  }
  // The token is taken from the address only for a GET.
  auto post = c.Post("/api/call/Echo?token=" + server_->Token(), "[1]", "application/json");
  EXPECT_EQ(post->status, 401);
  // The page and the event stream ask for the token just as commands do.
  EXPECT_EQ(c.Get("/")->status, 401);
  EXPECT_EQ(c.Get("/api/events")->status, 401);
}

TEST_F(ServerTest, PageLoadSetsAStrictCookie) {
  auto c = Client();
  auto page = c.Get("/?token=" + server_->Token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Everything after the first semicolon is attributes for the browser. A client sends back only
  // the name=value pair, so only that is kept.
  std::string pair = cookie.substr(0, cookie.find(';'));
  // This request has no token in its address or header, so the cookie alone lets it in. The same
  // body shows that "/" and "/index.html" are one page.
  auto again = c.Get("/index.html", {{"Cookie", pair}});
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, page->body);
  // A 404 and not a 401: the cookie was accepted first, and only then was the path found to be
  // unknown.
  EXPECT_EQ(c.Get("/no/such/file", {{"Cookie", pair}})->status, 404);
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, ForeignHostOrOriginIsForbidden) {
  auto c = Client();
  const std::string self = "127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    httplib::Headers Extra;
    int Status;
  };
  const std::vector<Case> cases = {
      {{{"Host", "evil.example"}}, 403},          {{{"Host", "localhost:" + std::to_string(server_->Port())}}, 403},
      {{{"Origin", "http://evil.example"}}, 403}, {{{"Origin", "null"}}, 403},
      {{{"Origin", "https://" + self}}, 403},     {{{"Origin", "http://" + self}}, 200},
  };
  for (const auto& tc : cases) {
    auto h = Auth();
    // httplib's Headers is a multimap, and insert adds to what is there without replacing it.
    // Auth() brings neither Host nor Origin, so each is sent once.
    h.insert(tc.Extra.begin(), tc.Extra.end());
    auto r = c.Post("/api/call/Echo", h, "[]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.Status) << tc.Extra.begin()->second;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
}

TEST_F(ServerTest, DispatchAnswers) {
  auto c = Client();
  struct Case {
    std::string Path, Body;
    int Status;
    std::string Answer;
  };
  // An empty body counts as an empty argument list. A command that ran and failed still answers
  // 200 with an "error" text; 400 is kept for arguments that don't fit, and 404 for a name that is
  // not in the table.
  const std::vector<Case> cases = {
      {"/api/call/Echo", R"(["a",1,true,null])", 200, R"({"result":["a",1,true,null]})"},
      {"/api/call/Echo", "", 200, R"({"result":[]})"},
      {"/api/call/Fail", "[]", 200, R"({"error":"it failed"})"},
      {"/api/call/Bad", "[]", 400, R"({"error":"argument 1: expected a string"})"},
      {"/api/call/Echo", "{\"a\":1}", 400, R"({"error":"arguments must be a JSON array"})"},
      {"/api/call/Nope", "[]", 404, R"({"error":"unknown command"})"},
  };
  for (const auto& tc : cases) {
    auto r = c.Post(tc.Path, Auth(), tc.Body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.Status) << tc.Path << " " << tc.Body;
    EXPECT_EQ(r->body, tc.Answer) << tc.Path << " " << tc.Body;
  }
  auto malformed = c.Post("/api/call/Echo", Auth(), "[1,", "application/json");
  EXPECT_EQ(malformed->status, 400);
  // The parser's own message follows the colon, so only the beginning is compared; rfind from
  // position 0 is a starts-with test.
  EXPECT_EQ(malformed->body.rfind(R"({"error":"malformed arguments: )", 0), 0u);
}

// Sends a POST whose body goes out in chunks (Transfer-Encoding: chunked)
// over a plain socket: `total` bytes of `["xxx…"]`, 64 KiB a chunk. Between
// chunks it reads whatever the server answers, and stops sending once an
// answer has come or the server stops reading. Returns the answer's text.
std::string PostChunked(int port, const std::string& token, const std::string& path, size_t total) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the caller gets an empty text, which fails its check for a status line.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  auto send_all = [fd](const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // Waits for both directions at once. A server that refuses the body may answer and stop
      // reading long before the end; a sender that only waited for room to write would then be
      // stuck.
      pollfd p{fd, POLLOUT | POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      if (p.revents & (POLLIN | POLLERR | POLLHUP)) return false;  // answered early, or gone
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the test program. MSG_DONTWAIT lets send take only what fits; the loop polls
      // again for the rest.
      ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  bool sending = send_all(head);
  const size_t kChunk = 64u << 10;
  for (size_t sent = 0; sending && sent < total; sent += kChunk) {
    // Pieces of 64 KiB, with a shorter last one if `total` is no multiple of that: 1 MiB gives 16
    // pieces, 40 MiB gives 640.
    std::string piece(std::min(kChunk, total - sent), 'x');
    // The opening and closing characters overwrite x's and are not added, so the body stays
    // exactly `total` bytes long. The last piece needs at least two bytes for its end to fit.
    if (sent == 0) piece.replace(0, 2, "[\"");
    if (sent + piece.size() == total) piece.replace(piece.size() - 2, 2, "\"]");
    char size_hex[32];
    // The chunk header gives the size in hexadecimal and counts neither itself nor the line break
    // after the data: a full piece of 65536 bytes is announced as 10000.
    snprintf(size_hex, sizeof size_hex, "%zx\r\n", piece.size());
    sending = send_all(size_hex + piece + "\r\n");
  }
  // The chunk of size zero ends the body. It is left out when sending broke off, since the server
  // has then answered or gone away.
  if (sending) send_all("0\r\n\r\n");
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    size_t body = answer.find("\r\n\r\n");
    size_t len = answer.find("Content-Length: ");
    // The connection may stay open after the answer, so waiting for its end could take the whole
    // minute. The answer is complete once it has the header block, its four closing characters and
    // the announced number of body bytes; 16 is the length of "Content-Length: ".
    if (body != std::string::npos && len != std::string::npos &&
        answer.size() >= body + 4 + std::stoul(answer.substr(len + 16))) {
      break;
    }
  }
  close(fd);
  return answer;
}

TEST_F(ServerTest, BodiesAreCappedHoweverTheyAreSent) {
  // Within the limit, a chunked body is read whole and dispatched.
  std::string small = PostChunked(server_->Port(), server_->Token(), "/api/call/Echo", 1u << 20);
  ASSERT_EQ(small.rfind("HTTP/1.1 200", 0), 0u) << small.substr(0, 200);
  EXPECT_NE(small.find("{\"result\":[\"xxxx"), std::string::npos);
  // Past it, chunked or not, to a command or anywhere else: refused.
  for (const std::string path : {"/api/call/Echo", "/api/dialog/1", "/elsewhere"}) {
    // 40 MiB is well past the limit, and a chunked request doesn't announce its size, so the
    // server has to count while it reads. The unknown path gets 413 and not 404, which shows that
    // the cap comes before dispatch.
    std::string big = PostChunked(server_->Port(), server_->Token(), path, 40u << 20);
    EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << path << ": " << big.substr(0, 200);
    EXPECT_NE(big.find(R"({"error":"request body larger than 16 MiB"})"), std::string::npos) << path;
  }
  auto c = Client();
  // One byte over 16 MiB, this time with its length announced in the header: the tightest case on
  // the refused side.
  auto declared = c.Post("/api/call/Echo", Auth(), std::string((16u << 20) + 1, ' '), "application/json");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  // The server goes on answering.
  auto after = c.Post("/api/call/Echo", Auth(), "[1]", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"result":[1]})");
}

TEST_F(ServerTest, DeeplyNestedBodiesAreRefused) {
  auto c = Client();
  const size_t depth = 100000;
  // The brackets all match, so this is well-formed JSON and only the depth can be the reason for
  // refusing it. Parsed by plain recursion, 100000 levels could exhaust the stack and bring down
  // the whole process.
  const std::string deep = "[{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":1}]";
  auto r = c.Post("/api/call/Echo", Auth(), deep, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"malformed arguments: JSON nested deeper than 128 levels"})");
  // No dialog has been asked here, yet the answer is 400 and not 404: the body is judged before
  // the id is looked up.
  auto dialog = c.Post("/api/dialog/1", Auth(), "{\"path\":" + std::string(depth, '[') + "}", "application/json");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->status, 400);
  auto after = c.Post("/api/call/Echo", Auth(), "[[[1]]]", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"result":[[[1]]]})");
}

TEST_F(ServerTest, StopWaitsForABlockedCommandOnlySoLong) {
  // Far shorter than the 60 seconds allowed for Stop below, so a slow machine doesn't matter,
  // while a Stop that waited for the command would clearly miss it.
  server_->SetStopGrace(std::chrono::milliseconds(300));
  std::thread caller([this] {
    auto c = Client();
    c.Post("/api/call/Slow", Auth(), "[]", "application/json");
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Stop must not run before the command is really held; otherwise it would have nothing to wait
    // for and the test would prove nothing.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return slow_waiting_ == 1; }));
  }
  // Runs on another thread so that a Stop that hangs becomes a failed check instead of a hanging
  // test.
  auto stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  bool returned = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Only after the measurement is the command freed. It has to come before the join, since the
  // caller is waiting for the command, and before the future is destroyed, since that waits for
  // Stop to end.
  Release();
  caller.join();
  EXPECT_TRUE(returned) << "Stop waited for the blocked command";
}

// Reads an event stream on its own thread and collects the events.
class EventReader {
 public:
  EventReader(int port, httplib::Headers headers) : client_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client_->set_read_timeout(60, 0);
    // The thread starts in the body and not in the initializer list, because it uses the mutex,
    // the buffer and the flags, which are declared after thread_ and must exist first. Get then
    // blocks on this thread for as long as the stream lasts.
    thread_ = std::thread([this, headers] {
      httplib::Client& c = *client_;
      c.Get("/api/events", headers, [this](const char* data, size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        // Data arrives in arbitrary pieces: one may hold half a block or several. buffer_ keeps
        // the unfinished rest, and only blocks closed by a blank line are handled.
        buffer_.append(data, n);
        size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          // The server sends this comment line once the subscription stands. Events published
          // after it are sure to reach this reader, which is why tests wait for it first.
          if (block.find(": subscribed") != std::string::npos) subscribed_ = true;
          size_t d = block.find("data: ");
          if (d != std::string::npos) {
            // Takes the text after the six characters of "data: " up to the line's end. When it is
            // the block's last line, find returns npos; the length is then huge and substr cuts it
            // to what is there.
            Json batch = Json::parse(block.substr(d + 6, block.find('\n', d) - d - 6));
            batches_++;
            for (auto& e : batch) events_.push_back(e);
            batch_list_.push_back(std::move(batch));
          }
        }
        cv_.notify_all();
        // Returning false makes httplib give up the request, which is how stop_ ends a stream that
        // is still sending.
        return !stop_;
      });
      // Reached however the stream ended: stopped, refused or closed by the server. The waiting
      // methods all look at ended_, so none of them sits out its time limit for events that can't
      // come any more.
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // The flag ends the stream at the next piece of data, and stop() breaks a read that is waiting
  // for one. The join must finish before the members go, because the thread uses them to the end.
  ~EventReader() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    client_->stop();
    thread_.join();
  }
  bool WaitSubscribed() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waking up because the stream ended is not enough: a stream that was refused gives false
    // here.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return subscribed_ || ended_; }) && subscribed_;
  }
  // The first event with the name (after `skip` of them), or null.
  Json WaitFor(const std::string& name, size_t skip = 0, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> lock(mu_);
    Json found;
    // Searches from the first event on each wake-up, so an event that came before this call is
    // found too. n grows only on a matching name: with skip 1 the first match is passed over and
    // the second returned. If the stream ends without a match, the result stays null.
    cv_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (auto& e : events_) {
        if (e["name"] == name && n++ == skip) {
          found = e["data"];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // Returns a copy made under the lock, because the reader thread may go on adding events.
  std::vector<Json> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Each "data:" line as it came: a JSON array of events.
  std::vector<Json> Batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batch_list_;
  }
  // Not a plain query: it waits up to a minute for the stream to end and is false only if it is
  // still open after that.
  bool Ended() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
  }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::thread thread_;
  // Guards everything declared below it; the reader thread writes those members while the test
  // reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<Json> events_;
  std::vector<Json> batch_list_;
  int batches_ = 0;
  bool subscribed_ = false, ended_ = false, stop_ = false;
};

TEST_F(ServerTest, OpenStreamsAndSlowCallsDoNotStarveOthers) {
  // More event streams and blocked calls than a fixed pool would have.
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 12; ++i) readers.push_back(std::make_unique<EventReader>(server_->Port(), Auth()));
  for (auto& r : readers) ASSERT_TRUE(r->WaitSubscribed());
  std::vector<std::thread> slow;
  // Has its full size before the threads start, and each thread writes only its own element, so no
  // lock is needed.
  std::vector<std::string> slow_answers(12);
  for (int i = 0; i < 12; ++i) {
    slow.emplace_back([this, i, &slow_answers] {
      auto c = Client();
      auto r = c.Post("/api/call/Slow", Auth(), "[]", "application/json");
      if (r) slow_answers[i] = r->body;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // With all twelve calls inside their handlers and twelve streams open, 24 connections are busy
    // when the quick call is made.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return slow_waiting_ == 12; }));
  }
  // Every slow call is still held; a quick one is answered all the same.
  auto c = Client();
  auto quick = c.Post("/api/call/Echo", Auth(), "[\"quick\"]", "application/json");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, R"({"result":["quick"]})");
  // One event published on the server's hub must reach every stream, even while the calls are
  // held.
  server_->Events().Publish("ping", Json::object({{"n", 1}}));
  for (auto& r : readers) EXPECT_EQ(r->WaitFor("ping")["n"], 1);
  Release();
  for (auto& t : slow) t.join();
  for (auto& a : slow_answers) EXPECT_EQ(a, R"({"result":"slow done"})");
  // Streams have no end of their own, so Stop has to end them; the readers then see their requests
  // finish.
  server_->Stop();
  for (auto& r : readers) EXPECT_TRUE(r->Ended());
}

// Thousands of connections from another local process that send a request
// head a byte a second, without the token, reconnecting whenever the server
// closes them, never keep the page's own calls from being answered; the
// flood is bounded in connections and in time.
TEST_F(ServerTest, SlowConnectionsWithoutTheTokenNeverLockThePageOut) {
  constexpr size_t kFlood = 3000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Kept so that the limit can be put back for the tests that run later in this process.
  const rlimit saved = lim;
  // Both ends of every connection live in this process.
  lim.rlim_cur = std::max(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 3 * kFlood + 1024));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  // Budgets three descriptors for each connection and 1024 for everything else. A limit of 10024
  // allows the full 3000; a hard limit of 4096 would allow only 1024, which the next line reports
  // as too few.
  const size_t flood = std::min<size_t>(kFlood, (lim.rlim_cur - 1024) / 3);
  ASSERT_GE(flood, 1500u) << "the file limit leaves too few connections for the flood";

  std::atomic<bool> stop{false};
  std::atomic<size_t> opened{0}, closed_by_server{0};
  // The padding header makes the head over 200 bytes long, so at a byte a second it would take
  // minutes to arrive.
  const std::string head = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->Port()) +
                           "\r\nX-Slow: " + std::string(200, 'a') + "\r\n\r\n";
  std::thread attacker([&] {
    struct Slow {
      int Fd = -1;
      size_t Sent = 0;
    };
    std::vector<Slow> conns(flood);
    auto open_one = [&](Slow& c) {
      // Non-blocking, so that thousands of connections can be started in one pass without waiting
      // for each to be set up.
      c.Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(c.Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // completes in the background
      c.Sent = 0;
      opened++;
    };
    for (auto& c : conns) open_one(c);
    while (!stop) {
      // One more byte of the head on every connection, then a second's rest;
      // a connection the server closed is opened again.
      for (auto& c : conns) {
        // The index wraps four characters before the end, so the blank line that would complete
        // the head is never sent and the request stays unfinished however long the connection
        // lives.
        char byte = head[c.Sent % (head.size() - 4)];
        ssize_t n = send(c.Fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        char sink[512];
        // Reads away anything the server sent before closing and notices the close itself, which
        // shows as 0 bytes.
        ssize_t got = recv(c.Fd, sink, sizeof sink, MSG_DONTWAIT);
        // A full send buffer and a connection still being set up are normal here and only mean
        // trying again next round. Any other send error, or the end of the stream, counts as
        // closed by the server.
        if ((n < 0 && errno != EAGAIN && errno != ENOTCONN) || got == 0) {
          close(c.Fd);
          closed_by_server++;
          // The old descriptor is closed before the new one is opened, so the number of
          // connections stays at `flood` and within the file limit.
          if (!stop) open_one(c);
          continue;
        }
        if (n == 1) c.Sent++;
      }
      // The second is slept in tenths so that the thread notices `stop` soon and the join doesn't
      // drag.
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& c : conns) close(c.Fd);
  });

  // The page calls while the flood goes on, for longer than the server lets
  // a request take to arrive.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int answered = 0;
  std::string failures;
  std::chrono::steady_clock::duration slowest{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    // A new client for every call, so each call needs a connection of its own to be accepted in
    // the middle of the flood. One kept open from the start would not test that.
    httplib::Client c("127.0.0.1", server_->Port());
    // Generous, for slow builds (sanitizers) on a busy machine; a locked-out
    // page never gets an answer at all.
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(10, 0);
    const auto asked = std::chrono::steady_clock::now();
    // The call's number goes out and must come back, so an answer can't be mistaken for that of
    // another call.
    auto r = c.Post("/api/call/Echo", Auth(), "[" + std::to_string(i) + "]", "application/json");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    if (r && r->status == 200 && r->body == "{\"result\":[" + std::to_string(i) + "]}") {
      answered++;
    } else {
      // Failures are collected as text, such as " 3:503", and checked once at the end, so one run
      // shows every call that went wrong.
      failures += " " + std::to_string(i) +
                  (r ? ":" + std::to_string(r->status) : ":no answer (" + httplib::to_string(r.error()) + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  stop = true;
  // The thread closes its connections before it ends, so the file limit is lowered again only when
  // they are gone.
  attacker.join();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(failures, "") << answered << " answered";
  std::printf("page calls during the flood: %d answered, the slowest in %lld ms\n", answered,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  // With a pause of 250 ms, at most about 48 calls fit into the 12 seconds. This low floor leaves
  // room for slow machines but catches a run in which hardly any call got through.
  EXPECT_GT(answered, 10);
  // The server did close the slow connections (and they came back).
  EXPECT_GT(closed_by_server.load(), flood / 2) << opened.load() << " opened";
}

TEST_F(ServerTest, DialogAnswersArriveOverHTTP) {
  EventReader reader(server_->Port(), Auth());
  // The dialog goes out as an event, so the stream must be subscribed before Ask is called.
  ASSERT_TRUE(reader.WaitSubscribed());
  std::string chosen;
  std::thread asker([&] { chosen = server_->Dialogs().Ask("folder", "Browse", "").value(); });
  Json dialog = reader.WaitFor("shell:dialog");
  ASSERT_TRUE(dialog.is_object());
  auto c = Client();
  const std::string path = "/api/dialog/" + std::to_string(dialog["id"].get<uint64_t>());
  // Three refused answers in a row: a path that is no string, an unknown id and a missing token.
  // None of them may close the question, since the proper answer after them still has to reach
  // Ask.
  EXPECT_EQ(c.Post(path, Auth(), R"({"path":5})", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/api/dialog/999999", Auth(), R"({"path":"/x"})", "application/json")->status, 404);
  EXPECT_EQ(c.Post(path, {}, R"({"path":"/x"})", "application/json")->status, 401);
  auto ok = c.Post(path, Auth(), R"({"path":"/srv/chosen"})", "application/json");
  EXPECT_EQ(ok->status, 200);
  asker.join();
  EXPECT_EQ(chosen, "/srv/chosen");
}

// ---- quillstow-web over real HTTP ----

// A running quillstow-web with its own configuration folder.
class WebProgram {
 public:
  // The work is done in Spawn because gtest's ASSERT macros need a function that returns void and
  // can't be used in a constructor.
  explicit WebProgram(const std::string& config_home) { Spawn(config_home); }
  ~WebProgram() {
    // pid_ is positive only while the program has not been waited for. Then it is killed and
    // reaped, so a failed test leaves no process behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads the first line of standard output (the URL).
  std::string ReadURL() {
    std::string line;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return line;
      char c;
      // Reads one byte at a time so that nothing beyond the line break is taken from the pipe. On
      // a timeout or an early end the part read so far is returned, possibly empty, and the
      // caller's checks fail on it.
      if (read(out_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // Waits for the end; returns the exit status (-1 for a signal) and the
  // standard error text.
  int Wait(std::string* err_text) {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the program as reaped. The system may give its number to another process, which the
    // destructor must not kill.
    pid_ = -1;
    // Standard error is read only after the end, so the text has to fit into the pipe's buffer; a
    // program that wrote more would block and never end.
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) err_text->append(buf, n);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // To be called only while the program has not been waited for: afterwards pid_ is -1, and kill
  // with -1 goes to every process this user may signal.
  void Signal(int sig) { kill(pid_, sig); }
  // Waits at most `limit` for the end; false (and the program killed) when
  // it is still running then.
  bool WaitAtMost(std::chrono::seconds limit, int* exit_status, std::string* err_text) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the program is running, so the loop can look at
    // the clock in between.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;  // the destructor kills it
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) err_text->append(buf, n);
    *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

 private:
  void Spawn(const std::string& config_home) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the program the pipes' write ends become standard output and standard error, while their
    // read ends, which only the test uses, are closed.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // The environment is built from scratch and not inherited, so the program keeps to the given
    // folder and the user's own settings have no influence on the test.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config_home, "QUILLSTOW_SECRET_SERVICE=off",
                                    "HOME=" + config_home, "PATH=/usr/bin:/bin"};
    // A sanitizer build passes its settings (suppressions, report folder)
    // on to the program.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // The pointers lead into the strings of `env`, so they are collected only once that list is
    // complete; adding to it later could move the strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = QS_WEB_BINARY;
    // The feed address points at the machine itself, so a test run never depends on an outside
    // server.
    std::string feed_flag = "--feed-url", feed = "http://127.0.0.1:9/feed.php";
    char* argv[] = {prog.data(), feed_flag.data(), feed.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The test must drop its own copies of the write ends; while one is open, reading the pipe
    // would never reach the end, even with the program gone.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// Each test gets a program of its own with a fresh configuration folder. The test learns the port
// and token as a user would, from the address the program prints.
class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<WebProgram>(cfg_.path());
    std::string url = program_->ReadURL();
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
    port_ = std::stoi(url.substr(prefix.size()));
    size_t t = url.find("/?token=");
    ASSERT_NE(t, std::string::npos);
    token_ = url.substr(t + 8);
    EXPECT_EQ(token_.size(), 64u);
  }
  void TearDown() override { program_.reset(); }

  httplib::Headers Auth() { return {{"Authorization", "Bearer " + token_}}; }
  // Calls a command; returns {status, body as JSON}.
  std::pair<int, Json> Call(const std::string& name, const Json& args) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    auto r = c.Post("/api/call/" + name, Auth(), Marshal(args), "application/json");
    // Status 0 means that no answer came at all, so it can't be confused with any real status.
    if (!r) return {0, Json()};
    return {r->status, Json::parse(r->body)};
  }
  Json Ok(const std::string& name, const Json& args) {
    auto [status, body] = Call(name, args);
    // A command that fails also answers with 200, so the status alone isn't enough: an "error" in
    // the body fails the check as well.
    EXPECT_EQ(status, 200) << name;
    EXPECT_FALSE(body.contains("error")) << name << ": " << body.dump();
    return body["result"];
  }

  // Declared before program_, so the folders outlive the program even without TearDown.
  TempDir cfg_;
  TempDir work_;
  std::unique_ptr<WebProgram> program_;
  int port_ = 0;
  std::string token_;
};

TEST_F(WebTest, BackupFollowedThroughTheEventStream) {
  EventReader events(port_, Auth());
  ASSERT_TRUE(events.WaitSubscribed());
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/sub/b.txt", "bravo");

  Json job = Ok("CreateJob", {"Docs"});
  std::string id = job["branches"][0]["id"];
  Json update = {{"id", id},
                 {"name", "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99"},
                 {"sourcePath", work_ / "src"},
                 {"destType", "local"},
                 {"destPath", work_ / "dst"},
                 {"copyWorkers", 2},
                 {"excludePatterns", Json::array()}};
  // Json::array makes the one-element argument list explicit; with nlohmann's library, plain
  // braces around a single Json may be taken as a copy of that value.
  Json branch = Ok("UpdateBranch", Json::array({update}));
  EXPECT_EQ(branch["destRoot"], work_ / "dst");

  Json run = Ok("StartBackup", {id, true});
  EXPECT_EQ(run["status"], "running");
  // Waiting for the end first makes the later checks simple: the start and the progress have been
  // collected by then, and WaitFor also finds events that came earlier.
  Json finished = events.WaitFor("backup:finished");
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["id"], run["id"]);
  EXPECT_EQ(finished["status"], "success");
  EXPECT_EQ(finished["filesCopied"], 2);
  EXPECT_EQ(events.WaitFor("backup:started")["id"], run["id"]);
  EXPECT_EQ(events.WaitFor("backup:progress")["runId"], run["id"]);

  Json runs = Ok("GetRuns", {id});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "success");
  Json bundle = Ok("GetBranchLogBundle", {id, ""});
  EXPECT_EQ(bundle["selectedRunId"], run["id"]);
  EXPECT_EQ(bundle["error"], "");
  EXPECT_TRUE(bundle["entries"].is_array());
  EXPECT_FALSE(bundle["entries"].empty());
  EXPECT_EQ(bundle["runs"][0]["finishedAt"].get<std::string>().back(), 'Z');
  EXPECT_EQ(Ok("IsBackupRunning", {id}), false);
}

// The exec progress events of a run among the events, and the position of
// its "<kind>:finished" (events.size() when absent); kind is "backup" or
// "restore".
std::pair<std::vector<size_t>, size_t> RunProgress(const std::vector<Json>& events, const Json& run_id,
                                                   const std::string& kind = "backup") {
  std::vector<size_t> exec;
  // The size of the list means "not found", which callers test with `end < all.size()`. Only the
  // first finish of the run is recorded. For a start, one exec progress and a finish the result is
  // {1} and 2.
  size_t finished = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& e = events[i];
    if (e["name"] == kind + ":finished" && e["data"]["id"] == run_id && finished == events.size()) finished = i;
    if (e["name"] == kind + ":progress" && e["data"]["runId"] == run_id && e["data"]["phase"] == "exec") {
      exec.push_back(i);
    }
  }
  return {exec, finished};
}

TEST_F(WebTest, ProgressIsSentAsTheRunsNewestStateAndResumesFromTheHistory) {
  EventReader events(port_, Auth());
  ASSERT_TRUE(events.WaitSubscribed());
  // Spread over eight folders of 50 files, enough for progress to come faster than it is sent, so
  // that the merging has something to do.
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i) {
    WriteText(work_ / ("src/d" + std::to_string(i % 8) + "/f" + std::to_string(i)), "x");
  }
  Json job = Ok("CreateJob", {"Many"});
  std::string id = job["branches"][0]["id"];
  Json update = {{"id", id},
                 {"name", "Many"},
                 {"sourcePath", work_ / "src"},
                 {"destType", "local"},
                 {"destPath", work_ / "dst"},
                 {"copyWorkers", 4},
                 {"excludePatterns", Json::array()}};
  Ok("UpdateBranch", Json::array({update}));
  Json run = Ok("StartBackup", {id, true});
  Json finished = events.WaitFor("backup:finished");
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["filesCopied"], kFiles);

  // Every batch holds at most one exec progress of the run; the "plan"
  // progress and the run's other events are all there; its progress comes
  // before its end and never after.
  for (const Json& batch : events.Batches()) {
    // Counts by adding up true values. The limit is per batch, not per run: a long run may still
    // send one exec progress in each of many batches.
    int exec = 0;
    for (const Json& e : batch) {
      exec += e["name"] == "backup:progress" && e["data"]["runId"] == run["id"] && e["data"]["phase"] == "exec";
    }
    EXPECT_LE(exec, 1) << batch.dump().substr(0, 400);
  }
  std::vector<Json> all = events.Events();
  auto [exec, end] = RunProgress(all, run["id"]);
  // First makes sure the finish was found at all. The positions rise, so when the last progress
  // lies before the finish, all the others do too.
  ASSERT_LT(end, all.size());
  ASSERT_FALSE(exec.empty());
  EXPECT_LT(exec.back(), end);
  EXPECT_EQ(events.WaitFor("backup:started")["id"], run["id"]);
  int plans = 0;
  for (const Json& e : all) plans += e["name"] == "backup:progress" && e["data"]["phase"] == "plan";
  EXPECT_EQ(plans, 1);

  // A client that comes back after the run finds in the history the run's
  // newest progress once, before its end.
  EventReader resumed(port_, {{"Authorization", "Bearer " + token_}, {"Last-Event-ID", "1"}});
  // The reader sent Last-Event-ID, the header with which a browser's event source resumes. With
  // the value 1 the server replays what came after the first event.
  ASSERT_TRUE(resumed.WaitFor("backup:finished").is_object());
  std::vector<Json> replayed = resumed.Events();
  auto [replayed_exec, replayed_end] = RunProgress(replayed, run["id"]);
  ASSERT_EQ(replayed_exec.size(), 1u);
  EXPECT_LT(replayed_exec[0], replayed_end);
  // The live reader may have seen many progress events and the history keeps one; both must end on
  // the very same state.
  EXPECT_EQ(replayed[replayed_exec[0]], all[exec.back()]);

  // A restore of the backup reports its progress the same way.
  EventReader restoring(port_, Auth());
  // This reader gives no last number and joins before the restore starts, so it sees the restore's
  // events from the beginning.
  ASSERT_TRUE(restoring.WaitSubscribed());
  Json request = {{"branchId", id}, {"paths", Json::array({""})}, {"target", work_ / "restored"}, {"conflict", "skip"}};
  Json restore = Ok("StartRestore", Json::array({request}));
  Json restored = restoring.WaitFor("restore:finished");
  ASSERT_TRUE(restored.is_object());
  EXPECT_EQ(restored["filesCopied"], kFiles);
  for (const Json& batch : restoring.Batches()) {
    int restore_exec = 0;
    for (const Json& e : batch) restore_exec += e["name"] == "restore:progress" && e["data"]["phase"] == "exec";
    EXPECT_LE(restore_exec, 1) << batch.dump().substr(0, 400);
  }
  std::vector<Json> restore_events = restoring.Events();
  // Restore events differ from backup events in the name's prefix, so the same helper serves with
  // another kind.
  auto [restore_exec, restore_end] = RunProgress(restore_events, restore["id"], "restore");
  ASSERT_LT(restore_end, restore_events.size());
  ASSERT_FALSE(restore_exec.empty());
  EXPECT_LT(restore_exec.back(), restore_end);
}

// The rules that ServerTest checks with its small table are checked again on the real program with
// a real command, to show that it puts them to use.
TEST_F(WebTest, AccessRules) {
  httplib::Client c("127.0.0.1", port_);
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    httplib::Headers Headers;
    int Status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {{{"Authorization", "Bearer " + token_}, {"Host", "attacker.example"}}, 403},
      {{{"Authorization", "Bearer " + token_}, {"Origin", "http://attacker.example"}}, 403},
      {{{"Authorization", "Bearer " + token_}, {"Origin", "http://" + self}}, 200},
  };
  for (const auto& tc : cases) {
    auto r = c.Post("/api/call/ListJobs", tc.Headers, "[]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.Status);
  }
  auto page = c.Get("/?token=" + token_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  if (AssetsArePlaceholder()) return;  // built without the interface
  std::string cookie = page->get_header_value("Set-Cookie");
  auto icon = c.Get("/appicon.png", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/png");
}

TEST_F(WebTest, BadInputIsRefusedAndChangesNothing) {
  Json job = Ok("CreateJob", {"Docs"});
  std::string id = job["branches"][0]["id"];
  struct Case {
    std::string Name;
    Json Args;
  };
  // Covers wrong types, null, missing and surplus arguments, and wrong types inside an object,
  // such as a port given as text or a fractional worker count. TestSftp with five arguments is too
  // short and with ten too long.
  const std::vector<Case> cases = {
      {"CreateJob", Json::array({1})},
      {"CreateJob", Json::array()},
      {"CreateJob", Json::array({"a", "b"})},
      {"CreateJob", Json::array({nullptr})},
      {"DeleteJob", Json::array({Json::array({"x"})})},
      {"DeleteBranch", Json::array({id, "yes"})},
      {"StartBackup", Json::array({id, 1})},
      {"UpdateBranch", Json::array({"not an object"})},
      {"UpdateBranch", Json::array({{{"id", id}, {"sftpPort", "22"}}})},
      {"UpdateBranch", Json::array({{{"id", id}, {"copyWorkers", 2.5}}})},
      {"SaveSettings", Json::array({{{"language", 5}}})},
      {"TestSftp", Json::array({"h", "22", "u", "p", ".", ""})},
      {"TestSftp", Json::array({"127.0.0.1", 1, "u", "p", "."})},
      {"TestSftp", Json::array({"127.0.0.1", 1, "u", "p", ".", "", "password", "", "", "extra"})},
      {"ForkBranch", Json::array({id, "n", "d"})},
  };
  for (const auto& tc : cases) {
    auto [status, body] = Call(tc.Name, tc.Args);
    // A 400 means the call was turned away over its arguments; a command that ran and failed would
    // have answered 200.
    EXPECT_EQ(status, 400) << tc.Name << " " << tc.Args.dump();
    EXPECT_TRUE(body["error"].is_string());
  }
  // Texts that look like SQL or shell are plain values.
  Json odd = Ok("CreateJob", {"x'); DROP TABLE backup_jobs; -- $(rm -rf /)"});
  // The quotes and the SQL survive unchanged; only the slash is replaced by an underscore in the
  // project name.
  EXPECT_EQ(odd["branches"][0]["projectName"], "x'); DROP TABLE backup_jobs; -- $(rm -rf _)");
  Json jobs = Ok("ListJobs", Json::array());
  // "Docs" and the oddly named job: none of the refused CreateJob or DeleteJob calls left a trace.
  // The port below is likewise still 22 after the refused update.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["branches"][0]["id"], id);
  EXPECT_EQ(jobs[0]["branches"][0]["sftpPort"], 22);

  auto [status, body] = Call("GetBranch", {"no-such-branch"});
  EXPECT_EQ(status, 200);
  // An id that doesn't exist is a failure of the command, hence status 200 with an error text;
  // only an unknown command name gives 404.
  EXPECT_EQ(body["error"], "sql: no rows in result set");
  auto [s2, b2] = Call("NoSuchCommand", Json::array());
  EXPECT_EQ(s2, 404);
}

// A command that gained trailing arguments still answers its shorter,
// earlier form: the arguments left out take their defaults.
TEST_F(WebTest, TrailingArgumentsWithDefaultsMayBeLeftOut) {
  // Tries six, seven and nine arguments. BadInputIsRefusedAndChangesNothing covers the other side,
  // where five and ten are refused.
  for (const Json& args :
       {Json::array({"127.0.0.1", 1, "u", "p", ".", ""}), Json::array({"127.0.0.1", 1, "u", "p", ".", "", "password"}),
        Json::array({"127.0.0.1", 1, "u", "p", ".", "", "password", "", ""})}) {
    for (const char* command : {"TestSftp", "ListSftpDirs"}) {
      auto [status, body] = Call(command, args);
      EXPECT_EQ(status, 200) << command << " " << args.dump() << " " << body.dump();
      // Nothing listens on port 1: the call ran and failed to connect.
      EXPECT_TRUE(body["error"].is_string()) << body.dump();
    }
  }
}

TEST_F(WebTest, ExportAnsweredThroughThePageDialog) {
  EventReader events(port_, Auth());
  ASSERT_TRUE(events.WaitSubscribed());
  Ok("CreateJob", {"Docs"});
  Json exported;
  // The call doesn't return until the dialog is answered, so it runs on its own thread while this
  // one takes the page's part.
  std::thread exporter([&] { exported = Ok("ExportConfig", Json::array()); });
  Json dialog = events.WaitFor("shell:dialog");
  ASSERT_TRUE(dialog.is_object());
  EXPECT_EQ(dialog["kind"], "save");
  // The browser program's dialog is a text field: it proposes a whole path
  // (in the home folder here), never a bare name under the server's working
  // folder.
  const std::string proposed = dialog["defaultName"].get<std::string>();
  // Three checks together: the path is absolute, its last part is the expected file name, and it
  // isn't directly under the root folder.
  EXPECT_EQ(proposed.front(), '/') << proposed;
  EXPECT_EQ(proposed.substr(proposed.find_last_of('/')), "/backup-config.json") << proposed;
  EXPECT_NE(proposed, "/backup-config.json");
  // Other calls are answered while the dialog waits.
  EXPECT_EQ(Ok("ListJobs", Json::array()).size(), 1u);
  const std::string file = work_ / "backup-config.json";
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/api/dialog/" + std::to_string(dialog["id"].get<uint64_t>()), Auth(), Marshal(Json{{"path", file}}),
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  exporter.join();
  // The command returns the path chosen in the dialog, which shows that the answer reached the
  // waiting call and not just the server.
  EXPECT_EQ(exported, file);
  EXPECT_NE(ReadText(file).find("\"version\": 1"), std::string::npos);
  // The file's one job is already here: the preview says so, an import that
  // skips such jobs adds none, and the call without that choice adds it.
  Json preview = Ok("PreviewImportFile", {file});
  ASSERT_EQ(preview.size(), 1u) << preview.dump();
  EXPECT_EQ(preview[0]["alreadyHere"], true);
  EXPECT_EQ(preview[0]["branch"]["projectName"], "Docs");
  Ok("ImportConfigFile", {file, true});
  EXPECT_EQ(Ok("ListJobs", Json::array()).size(), 1u);
  Ok("ImportConfigFile", {file});
  EXPECT_EQ(Ok("ListJobs", Json::array()).size(), 2u);
}

TEST_F(WebTest, SecondCopyExitsAndSigtermStopsCleanly) {
  Ok("CreateJob", {"Docs"});
  // Uses the same configuration folder as the running program, which is what makes it a second
  // copy. It must end by itself with status 0 and its message on standard error.
  WebProgram second(cfg_.path());
  std::string err;
  EXPECT_EQ(second.Wait(&err), 0);
  EXPECT_EQ(err, "another instance is already running\n");

  program_->Signal(SIGTERM);
  std::string first_err;
  EXPECT_EQ(program_->Wait(&first_err), 0) << first_err;
  // The database was closed properly: a new start reads it.
  program_.reset();
  WebProgram again(cfg_.path());
  std::string url = again.ReadURL();
  ASSERT_FALSE(url.empty());
  // Points the fixture at the new program, which has its own port and token; otherwise Ok would
  // still call the one that has ended.
  port_ = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
  token_ = url.substr(url.find("/?token=") + 8);
  // The job was created by the first program and is read by another process, so it must have been
  // stored on disk.
  EXPECT_EQ(Ok("ListJobs", Json::array()).size(), 1u);
  again.Signal(SIGINT);
  std::string again_err;
  EXPECT_EQ(again.Wait(&again_err), 0) << again_err;
}

TEST_F(WebTest, LogReadsNeverBlockAndQuittingStaysPrompt) {
  // Opening a named pipe for reading normally waits for a writer, and none ever comes here;
  // /dev/zero opens at once but never ends. A log reader that just opened and read would hang on
  // either.
  const std::string fifo = work_ / "fifo.jsonl";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  httplib::Client c("127.0.0.1", port_);
  // Turns a call that hangs into a missing answer after 20 seconds, which the ASSERT below reports
  // along with the command and path.
  c.set_read_timeout(20, 0);
  for (const std::string command : {"ReadRunLog", "GetRunLogEntries"}) {
    for (const std::string& path : {fifo, std::string("/dev/zero")}) {
      auto r = c.Post("/api/call/" + command, Auth(), Marshal(Json::array({path})), "application/json");
      ASSERT_TRUE(r) << command << " " << path << " did not answer";
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(Json::parse(r->body)["error"], "read " + path + ": not a regular file");
    }
  }
  // A deeply nested body is refused and the program goes on.
  const std::string deep = "[{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"b\":1}]";
  auto refused = c.Post("/api/call/CreateJob", Auth(), deep, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(Ok("ListJobs", Json::array()).size(), 0u);
  // Stopping comes last on purpose: a read still stuck from the calls above would hold up the
  // program's end and show as a missed limit.
  program_->Signal(SIGTERM);
  int status = -1;
  std::string err;
  ASSERT_TRUE(program_->WaitAtMost(std::chrono::seconds(30), &status, &err)) << "still running 30 s after SIGTERM";
  EXPECT_EQ(status, 0) << err;
}

TEST_F(WebTest, SettingsAndTranslations) {
  EventReader events(port_, Auth());
  ASSERT_TRUE(events.WaitSubscribed());
  Json settings = Ok("GetSettings", Json::array());
  EXPECT_EQ(settings["language"], "he");
  settings["language"] = "fr";
  Json saved = Ok("SaveSettings", Json::array({settings}));
  // "fr" is not taken over: both the reply and the settings:changed event carry "he". The "en" set
  // below is accepted, so the language can be changed.
  EXPECT_EQ(saved["language"], "he");
  EXPECT_EQ(events.WaitFor("settings:changed")["language"], "he");
  EXPECT_EQ(Ok("SetLanguage", {"en"})["language"], "en");
  EXPECT_EQ(Ok("GetTranslations", {"en"}), (Json{{"language", "en"}}));
  EXPECT_TRUE(Ok("T", {"Backup finished"}).is_string());
  EXPECT_EQ(Ok("DefaultExcludePatterns", Json::array()).size(), 6u);
  auto [status, body] = Call("OpenExternalURL", {"ftp://example.org"});
  // Only the error text is checked; the https address after it is accepted and sent to the page as
  // an event.
  EXPECT_EQ(body["error"], "unsupported url");
  // The browser program hands addresses to the page.
  Ok("OpenExternalURL", {"https://example.org/x"});
  EXPECT_EQ(events.WaitFor("shell:openURL")["url"], "https://example.org/x");
  // The feed points at a closed local port: an error, no hang.
  auto [fs_, fb] = Call("FetchAds", Json::array());
  // The command ran and failed to reach the feed, so the failure travels in the body while the
  // status stays 200.
  EXPECT_EQ(fs_, 200);
  EXPECT_TRUE(fb["error"].is_string());
}

}  // namespace
