/*
 * These GoogleTest cases pin down the exact results of the shared helpers for errors, message
 * text, UTF-8, contexts, JSON, time, UUIDs and files. Many run a local table of inputs and
 * expected outputs through one loop, streaming the input into the failure text so a broken row can
 * be recognised. An Error converts to true when it holds a failure, so EXPECT_FALSE around a call
 * that returns one means the call succeeded. The tests share no variables and can run in any
 * order, though the context tests depend on real time and the file test writes under /tmp.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "common/json.h"
#include "common/message.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"

using namespace std::chrono_literals;

namespace qs {
namespace {

TEST(ErrorTest, WrapKeepsCauseInspectableThroughManyLayers) {
  Error missing = Error::Sys("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.message(), "open /x/y: no such file or directory");
  // Each wrap puts its own text and ": " in front of its cause. The kind check, the errno and
  // Cause() still reach the innermost error, so callers need not parse the message.
  Error wrapped = Error::Wrap("ssh dial", Error::Wrap("copy", missing));
  EXPECT_EQ(wrapped.message(), "ssh dial: copy: open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(wrapped.FindErrno(), ENOENT);
  EXPECT_EQ(wrapped.Cause().Cause().message(), missing.message());
  EXPECT_FALSE(IsNotExist(Error::Sys("open", "/x", EACCES)));
  EXPECT_EQ(Error::Sys("open", "/x", EACCES).message(), "open /x: permission denied");
  // Wrapping an empty Error gives an empty Error, so a wrap alone never turns success into
  // failure.
  EXPECT_FALSE(Error::Wrap("prefix", Error()));
  EXPECT_FALSE(Error());
}

TEST(ErrorTest, DetailsTravelThroughWrapsAndNeverChangeTheText) {
  Error base = Error::New("host key verification failed", ErrorKind::kHostKeyUnknown).WithDetail("fp", "SHA256:a");
  // WithDetail returns a new value, so "type" exists only on the copy wrapped here. The wrapped
  // error finds both "fp" and "type" by looking through to its cause.
  Error wrapped = Error::Wrap("ssh dial", base.WithDetail("type", "ssh-ed25519"));
  EXPECT_EQ(wrapped.message(), "ssh dial: host key verification failed");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kHostKeyUnknown));
  EXPECT_EQ(wrapped.Detail("fp"), "SHA256:a");
  EXPECT_EQ(wrapped.Detail("type"), "ssh-ed25519");
  // A detail that was not set reads as an empty string, not as a failure.
  EXPECT_EQ(wrapped.Detail("missing"), "");
  // The original stays as it was: errors are values.
  EXPECT_EQ(base.Detail("type"), "");
  // The wrap's own detail comes before its cause's.
  EXPECT_EQ(Error::Wrap("x", base).WithDetail("fp", "SHA256:b").Detail("fp"), "SHA256:b");
  // Adding a detail to an empty Error must not make it count as a failure.
  EXPECT_FALSE(Error().WithDetail("fp", "x"));
}

// A message error reads as its English text everywhere, and its pieces give
// the catalogue id and values each was written from.
TEST(MessageTest, PiecesKeepTheirIdsAndValuesThroughWraps) {
  // Filling is a single pass: the value of b is itself "{a}" and is not expanded again, while {c}
  // has no value and stays as written.
  EXPECT_EQ(FillText("{a} to {b}, {a} again {c}", {{"a", "x"}, {"b", "{a}"}}), "x to {a}, x again {c}");

  const Error coded = MessageError("password authentication failed for user {user}", {{"user", "ann"}});
  EXPECT_EQ(coded.message(), "password authentication failed for user ann");
  // The kind alone makes IsNotExist true here, since no errno is involved.
  const Error kinded = MessageError("not in this version: {path}", {{"path", "a/b"}}, ErrorKind::kNotExist);
  EXPECT_TRUE(IsNotExist(Error::Wrap("restore", kinded)));

  // Want lists the pieces from the outermost wrap inward. ID and Args are filled only for a piece
  // built by MessageError; any other piece has its text and an empty ID.
  struct Case {
    Error Err;
    std::vector<MessagePart> Want;
  } cases[] = {
      {Error(), {}},
      {Error::New("database not ready"), {{"database not ready", "", {}}}},
      {coded,
       {{"password authentication failed for user ann",
         "password authentication failed for user {user}",
         {{"user", "ann"}}}}},
      {Error::Wrap("ssh dial", coded),
       {{"ssh dial", "", {}},
        {"password authentication failed for user ann",
         "password authentication failed for user {user}",
         {{"user", "ann"}}}}},
      // A plain wrap's text holding ": " stays one piece.
      {Error::Wrap("a: b", Error::Wrap("c", kinded)),
       {{"a: b", "", {}},
        {"c", "", {}},
        {"not in this version: a/b", "not in this version: {path}", {{"path", "a/b"}}}}},
      // An operating-system error: what was done, then the reason.
      {Error::Wrap("copy", Error::Sys("open", "/x: y", ENOENT)),
       {{"copy", "", {}}, {"open /x: y", "", {}}, {"no such file or directory", "", {}}}},
      // A detail of another kind never makes a piece coded.
      {Error::Wrap("w", Error::New("plain").WithDetail("hostKey.host", "h")), {{"w", "", {}}, {"plain", "", {}}}},
  };
  for (const auto& c : cases) {
    const auto got = MessageParts(c.Err);
    // ASSERT ends the whole test on a wrong count, which keeps the indexing of Want below within
    // bounds.
    ASSERT_EQ(got.size(), c.Want.size()) << c.Err.message();
    std::string joined;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Text, c.Want[i].Text) << c.Err.message();
      EXPECT_EQ(got[i].ID, c.Want[i].ID) << c.Err.message();
      EXPECT_EQ(got[i].Args, c.Want[i].Args) << c.Err.message();
      joined += (i ? ": " : "") + got[i].Text;
    }
    // Joining the pieces with ": " must give back the full message, so splitting loses no text.
    // For the row with "a: b" that is "a: b: c: not in this version: a/b".
    EXPECT_EQ(joined, c.Err.message());
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 5;
  // ASSERT returns from the test on failure, so the value is not dereferenced when the Result
  // holds an error.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error::New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
}

TEST(ErrorTest, QuoteLikeGo) {
  EXPECT_EQ(Quote("a b"), "\"a b\"");
  EXPECT_EQ(Quote("q\"\\\n\t"), "\"q\\\"\\\\\\n\\t\"");
  // Valid non-ASCII text passes through unescaped, while the control byte and the invalid byte in
  // the next check come out as \x01 and \xff.
  EXPECT_EQ(Quote("נוכחי"), "\"נוכחי\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
}

TEST(TextTest, DecodeUtf8AcceptsOnlyValidSequences) {
  struct Case {
    std::string Text;
    size_t Len;  // 0: not valid UTF-8
    char32_t Cp = 0;
  } cases[] = {
      {"a", 1, U'a'},
      {"\xD7\x90", 2, 0x5D0},       // Hebrew alef
      {"\xE3\x80\x80", 3, 0x3000},  // ideographic space
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},  // the last code point
      {"\x80", 0},                        // stray continuation byte
      {"\xC0\xA0", 0},                    // overlong space
      {"\xE0\x80\xA0", 0},                // overlong, three bytes
      {"\xED\xA0\x80", 0},                // surrogate
      {"\xF4\x90\x80\x80", 0},            // beyond U+10FFFF
      {"\xE2\x80", 0},                    // cut short
      {"\xE2\x28\xA1", 0},                // bad continuation
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    // The '?' is a marker: a failed decode must return 0 and leave cp untouched, so the marker has
    // to survive the invalid rows.
    char32_t cp = U'?';
    EXPECT_EQ(DecodeUtf8(c.Text, 0, cp), c.Len) << Quote(c.Text);
    EXPECT_EQ(cp, c.Len != 0 ? c.Cp : U'?') << Quote(c.Text);
  }
  char32_t cp = 0;
  EXPECT_EQ(DecodeUtf8("ab\xC2\xA0", 2, cp), 2u);  // decodes at an offset
  EXPECT_EQ(cp, 0xA0u);
}

// TrimSpace strips Unicode white space and TrimAsciiSpace strips only the ASCII kind. For a
// no-break space, " a " and an ideographic space, the first gives "a" and the second changes
// nothing, because both ends are non-ASCII. The Hebrew letter row ends in byte A0, which is also
// the last byte of a no-break space, so trimming has to work on whole code points and not on
// single bytes.
TEST(TextTest, TrimmersKeepTheirOwnNotionOfBlank) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", em = "\xE2\x80\x83";
  struct Case {
    std::string In, Unicode, Ascii;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {" a b ", "a b", "a b"},
      {nbsp + " a " + ideographic, "a", nbsp + " a " + ideographic},
      {em, "", em},
      {"\xC2\x85"
       "x"
       "\xE2\x80\xA8",
       "x",
       "\xC2\x85"
       "x"
       "\xE2\x80\xA8"},
      {"\xD7\xA0", "\xD7\xA0", "\xD7\xA0"},                             // a Hebrew letter, not a space
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},                 // zero-width space: not White_Space
      {" \xFF" + nbsp, "\xFF", "\xFF" + nbsp},                          // invalid bytes stay
      {nbsp.substr(0, 1) + " ", nbsp.substr(0, 1), nbsp.substr(0, 1)},  // a cut sequence is content
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.In), c.Unicode) << Quote(c.In);
    // IsBlank must agree with TrimSpace: true exactly when trimming leaves nothing, so an em space
    // is blank but a zero-width space is not.
    EXPECT_EQ(IsBlank(c.In), c.Unicode.empty()) << Quote(c.In);
    EXPECT_EQ(std::string(TrimAsciiSpace(c.In)), c.Ascii) << Quote(c.In);
  }
}

TEST(ContextTest, CancelReachesChildrenAndWakesWaiters) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_FALSE(child->Err());
  std::atomic<bool> woke{false};
  // The init-capture gives the thread its own copy of the child handle; structured bindings cannot
  // be captured by name before C++20. The flag is shared by reference, so the thread must be
  // joined before this scope ends.
  std::thread waiter([&, c = child] {
    c->WaitFor(10s);
    woke = true;
  });
  // The pause gives the waiter time to block in WaitFor, so that the cancel has a sleeping thread
  // to wake.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  cancel_parent();
  waiter.join();
  // The waiter's own limit is 10 s, so finishing in under 1 s shows that cancelling the parent
  // ended the wait and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(woke);
  EXPECT_EQ(child->Err().message(), "context canceled");
  EXPECT_TRUE(child->Err().Is(ErrorKind::kCanceled));
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = Context::WithCancel(Context::Background());
  auto [ch2, cc2] = Context::WithCancel(p2);
  cc2();
  EXPECT_TRUE(ch2->Done());
  EXPECT_FALSE(p2->Done());
}

TEST(ContextTest, DeadlineEndsContextAndRunsCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> called{false};
  ctx->AddCallback([&] { called = true; });
  // WaitFor returns true when the context ended. The 5 s limit is far above the 30 ms deadline, so
  // it matters only if the deadline does not fire.
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
  // The callback is not assumed to have run by the time WaitFor returns, so the flag is polled up
  // to 100 times with 1 ms sleeps.
  for (int i = 0; i < 100 && !called; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);
  // A child made from a context that has already ended starts out ended, with its parent's error.
  auto [child, cc] = Context::WithCancel(ctx);
  EXPECT_EQ(child->Err().message(), "context deadline exceeded");
  // The first reason stays: cancelling after the deadline must not change the error to "context
  // canceled".
  cancel();
  EXPECT_EQ(ctx->Err().message(), "context deadline exceeded");
}

TEST(ContextTest, WaitForTimesOutWhileLive) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // False means the wait ran out while the context was still live. After the cancel, the same call
  // returns true.
  EXPECT_FALSE(ctx->WaitFor(10ms));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(10s));
}

TEST(JsonTest, CompactOrderedAndEscaped) {
  Json j;
  j["zeta"] = "<a & b>";
  j["alpha"] = Json::array();
  // A list without a value becomes null, unlike the empty array above, which becomes [].
  j["list"] = ListJson<std::string>(std::nullopt);
  j["n"] = 3;
  j["f"] = 0.5;
  j["big"] = 1e21;
  j["tiny"] = 1e-7;
  j["ctl"] = std::string("\x01\b", 2);
  EXPECT_EQ(
      Marshal(j),
      R"({"zeta":"\u003ca \u0026 b\u003e","alpha":[],"list":null,"n":3,"f":0.5,"big":1e+21,"tiny":1e-7,"ctl":"\u0001\u0008"})");
  // An invalid UTF-8 byte is replaced by U+FFFD, whose bytes are EF BF BD, and output goes on with
  // the "z" after it.
  Json bad = std::string("a\xffz");
  EXPECT_EQ(Marshal(bad), "\"a\xEF\xBF\xBDz\"");
  EXPECT_EQ(Marshal(Json(12.25)), "12.25");
  // A whole floating-point number is written without a decimal part.
  EXPECT_EQ(Marshal(Json(100.0)), "100");
}

TEST(JsonTest, IndentTwoSpaces) {
  Json j;
  j["version"] = 1;
  j["jobs"] = Json::array({Json{{"a", 1}}});
  j["empty"] = Json::object();
  EXPECT_EQ(MarshalIndent(j),
            "{\n  \"version\": 1,\n  \"jobs\": [\n    {\n      \"a\": 1\n    }\n  ],\n  \"empty\": {}\n}");
}

// Text nested as deeply as an attacker likes: `[{"a":[[[...]]],"b":1}]`.
std::string DeeplyNested(size_t depth) {
  // The outer array and object add two levels to depth, so DeeplyNested(100) reaches 102 and stays
  // within the limit of 128.
  return "[{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":1}]";
}

TEST(JsonTest, NestingDepthIsLimited) {
  // Within speaks only of depth, not of valid syntax: the empty text counts as within, and the
  // loop does not require such rows to parse.
  struct Case {
    std::string Text;
    bool Within;
  };
  // Exactly kMaxJsonDepth open brackets are still allowed; one more enclosing array or object goes
  // over. In the last row a count that dropped below zero on the 1000 closing brackets would
  // wrongly let the rest through.
  const std::string at_limit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::vector<Case> cases = {
      {"", true},
      {"[1,{\"a\":[2]}]", true},
      {at_limit, true},
      {"[" + at_limit + "]", false},
      {"{\"a\":" + at_limit + "}", false},
      // Brackets inside strings, also after escaped quotes and backslashes,
      // are text.
      {"[\"" + std::string(1000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"[\"\\\\\"," + std::string(1000, '[') + "]", false},
      // Closing brackets never make room for more.
      {std::string(1000, ']') + "[" + at_limit + "]", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(JsonDepthWithin(tc.Text), tc.Within) << tc.Text.substr(0, 40);
    auto parsed = ParseJson(tc.Text);
    // Some of these rows are also malformed, yet the depth message must be the one reported.
    if (!tc.Within) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), "JSON nested deeper than 128 levels");
    }
  }
  EXPECT_TRUE(ParseJson(at_limit).ok());
  // The shape that used to exhaust the stack while the object grew.
  auto deep = ParseJson(DeeplyNested(100000));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 128 levels");
  auto fine = ParseJson(DeeplyNested(100));
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  // The key after the nested value is still read, so parsing resumed correctly once the brackets
  // closed.
  EXPECT_EQ((*fine)[0]["b"], 1);
}

TEST(TimeTest, FormatDropsTrailingZeros) {
  Time t = Time::FromUnix(1741064767, 123456700);  // 2025-03-04T05:06:07.1234567Z
  EXPECT_EQ(t.Format(), "2025-03-04T05:06:07.1234567Z");
  EXPECT_EQ(Time::FromUnix(1741064767).Format(), "2025-03-04T05:06:07Z");
  // A default Time is the first instant of year 1, not the Unix epoch, and that is what IsZero
  // tests.
  EXPECT_EQ(Time().Format(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
}

TEST(TimeTest, ParseAcceptsOffsetsAndRejectsGarbage) {
  // The accepted rows all name the same second: 07:06:07 at +02:00 and 00:06:07 at -05:00 are both
  // 05:06:07 UTC. A fraction is scaled to nanoseconds, so ".5" gives 500000000, while a dot
  // without digits is rejected.
  struct Case {
    std::string Text;
    bool Ok;
    int64_t Unix;
    int32_t Nanos;
  } cases[] = {
      {"2025-03-04T05:06:07Z", true, 1741064767, 0},
      {"2025-03-04T05:06:07.5Z", true, 1741064767, 500000000},
      {"2025-03-04T07:06:07.000000001+02:00", true, 1741064767, 1},
      {"2025-03-04T00:06:07-05:00", true, 1741064767, 0},
      {"", false, 0, 0},
      {"2025-03-04 05:06:07Z", false, 0, 0},
      {"2025-02-30T05:06:07Z", false, 0, 0},
      {"2025-03-04T05:06:07", false, 0, 0},
      {"2025-03-04T05:06:07.Z", false, 0, 0},
      {"yesterday", false, 0, 0},
  };
  for (const auto& c : cases) {
    bool ok = false;
    Time t = ParseTime(c.Text, &ok);
    EXPECT_EQ(ok, c.Ok) << c.Text;
    if (c.Ok) {
      EXPECT_EQ(t.Unix(), c.Unix) << c.Text;
      EXPECT_EQ(t.Nanos(), c.Nanos) << c.Text;
    } else {
      // A failed parse returns the zero Time as well as setting ok to false.
      EXPECT_TRUE(t.IsZero()) << c.Text;
    }
  }
  // The parsed offset is kept and printed again; UTC() converts to Z without changing the instant.
  EXPECT_EQ(ParseTime("2025-03-04T07:06:07+02:00").Format(), "2025-03-04T07:06:07+02:00");
  EXPECT_EQ(ParseTime("2025-03-04T07:06:07+02:00").UTC().Format(), "2025-03-04T05:06:07Z");
}

TEST(TimeTest, NowTextRoundTrips) {
  std::string text = NowText();
  bool ok = false;
  Time t = ParseTime(text, &ok);
  EXPECT_TRUE(ok);
  // The comparison is on text, so NowText must already be in the form Format writes, with no
  // trailing zeros in the fraction.
  EXPECT_EQ(t.Format(), text);
}

TEST(UuidTest, CanonicalVersion4AndUnique) {
  // The fixed 4 is the version digit, and the [89ab] class holds the values allowed by the variant
  // bits.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full 1000 entries means no id was repeated.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(FilesTest, CleanPathIsLexical) {
  // A ".." removes the name before it. In "a/../../b" the first removes "a" and the second has
  // nothing left to remove, so it stays and gives "../b". At the root it is dropped, so "/../x"
  // becomes "/x".
  struct Case {
    std::string In, Out;
  } cases[] = {
      {"", "."},   {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},        {"a/../../b", "../b"}, {"/a/b/../..", "/"},
      {"./", "."}, {"a/b/..", "a"},        {"../../a", "../../a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.In), c.Out) << c.In;
}

TEST(FilesTest, MkdirAllReadFileAndWriteAll) {
  // mkdtemp overwrites the X characters in place, so the template must be a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/qs-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  EXPECT_FALSE(MkdirAll(root + "/a/b/c"));
  EXPECT_FALSE(MkdirAll(root + "/a/b/c"));  // existing folder: success
  std::string file = root + "/a/b/c/f.txt";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // All 200000 bytes are compared after reading back, so a write or read that stopped early would
  // show.
  std::string content(200000, 'x');
  EXPECT_FALSE(WriteAll(fd, content, file));
  ::close(fd);
  auto read = ReadFile(file);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, content);
  // f.txt is a regular file, so no folder can be created beneath it and MkdirAll must report an
  // error.
  Error not_folder = MkdirAll(file + "/d");
  EXPECT_TRUE(not_folder);
  auto missing = ReadFile(root + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + root + "/missing: no such file or directory");
  std::string cmd = "rm -rf " + root;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace qs
