/*
 * Pins down the exclude-pattern language: given a list of glob patterns and a path, does the list
 * exclude that path? Tests hand their patterns to New and query the resulting Matcher through
 * Match or patterns(). A table carries the syntax rules row by row, while separate tests cover the
 * stored pattern text, odd bytes, running time, nesting depth and one matcher shared between
 * threads. Malformed patterns raise no error in these tests; they simply match nothing.
 */
#include "filter/matcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qs::filter {
namespace {

// One table row. Patterns go together into a single matcher, and Excluded is the answer expected
// for the list as a whole.
struct Case {
  std::vector<std::string> Patterns;
  std::string Path;
  bool Excluded;
};

std::string Describe(const Case& c) {
  std::string s = "patterns {";
  for (const auto& p : c.Patterns) s += "\"" + p + "\" ";
  return s + "} path \"" + c.Path + "\"";
}

TEST(MatcherTest, PatternTable) {
  const std::vector<Case> cases = {
      // Empty lists and blank patterns exclude nothing.
      {{}, "a.txt", false},
      {{"", "   ", "\t"}, "a.txt", false},
      {{"   "}, "   ", false},
      // Trimming and the base-name rule.
      {{"  *.log  "}, "a.log", true},
      {{"  *.log  "}, "x/y/b.log", true},
      {{"*.log"}, "a.log.txt", false},
      {{"*.log"}, "logs", false},
      // "*" stays inside a segment.
      {{"docs/*.pdf"}, "docs/a.pdf", true},
      {{"docs/*.pdf"}, "docs/old/a.pdf", false},
      {{"docs/*.pdf"}, "other/docs/a.pdf", false},
      {{"a*"}, "a", true},
      {{"a*b"}, "a/b", false},
      {{"*"}, "anything/at/all", true},
      // "?" is exactly one character, never "/".
      {{"?.txt"}, "a.txt", true},
      {{"?.txt"}, "ab.txt", false},
      {{"?.txt"}, ".txt", false},
      {{"a?b"}, "a/b", false},
      {{"?.txt"}, "\xd7\x90.txt", true},  // one Hebrew letter (two bytes)
      {{"??.txt"}, "\xd7\x90.txt", false},
      // Classes, ranges, negation.
      {{"file[0-9].txt"}, "file7.txt", true},
      {{"file[0-9].txt"}, "fileA.txt", false},
      {{"file[!0-9].txt"}, "fileA.txt", true},
      {{"file[!0-9].txt"}, "file7.txt", false},
      {{"file[^0-9].txt"}, "fileA.txt", true},
      {{"file[^0-9].txt"}, "file7.txt", false},
      {{"[abc]"}, "b", true},
      {{"[abc]"}, "d", false},
      {{"[a-cx-z]"}, "y", true},
      {{"[-a]"}, "-", true},
      {{"[a-]"}, "-", true},
      {{"a[!x]b"}, "a/b", false},
      {{"[\xd7\x90-\xd7\xaa]"}, "\xd7\x91", true},  // a range of Hebrew letters
      // Alternatives.
      {{"*.{jpg,png}"}, "x/pic.png", true},
      {{"*.{jpg,png}"}, "pic.gif", false},
      {{"{a,b/c}/d"}, "b/c/d", true},
      {{"{a,b/c}/d"}, "c/d", false},
      {{"x{,y}"}, "x", true},
      {{"x{,y}"}, "xy", true},
      {{"{a,{b,c}d}"}, "cd", true},
      {{"{a,{b,c}d}"}, "c", false},
      {{"{[,}],z}"}, ",", true},
      // "**" as whole segments.
      {{"build/out/**"}, "build/out", true},
      {{"build/out/**"}, "build/out/x/y.o", true},
      {{"build/out/**"}, "build", false},
      {{"build/out/**"}, "build/outer", false},
      {{"build\\out\\**"}, "build/out", true},
      {{"build\\out\\**"}, "build", false},
      {{"a/**/b"}, "a/b", true},
      {{"a/**/b"}, "a/x/y/b", true},
      {{"a/**/b"}, "a/x/y/c", false},
      {{"**/b"}, "b", true},
      {{"**/b"}, "x/y/b", true},
      {{"**"}, "x/y", true},
      {{"**/*.tmp"}, "a/b/c.tmp", true},
      {{"**/**"}, "q/r", true},
      {{"node_modules/**"}, "node_modules", true},
      {{"node_modules/**"}, "web/node_modules", true},
      {{"node_modules/**"}, "node_modules/x/y", true},
      {{"node_modules/**"}, "my_node_modules", false},
      // "**" that is not a whole segment acts as "*".
      {{"a**b"}, "axxb", true},
      {{"a**b"}, "ax/xb", false},
      {{"x/a**"}, "x/a/b", false},
      {{"x/**a"}, "x/ba", true},
      {{"x/**a"}, "x/b/a", false},
      // Case-sensitive.
      {{"thumbs.db"}, "Thumbs.db", false},
      {{"Thumbs.db"}, "pics/Thumbs.db", true},
      // Backslashes in the path are separators too.
      {{"docs/*.pdf"}, "docs\\a.pdf", true},
      // Malformed patterns match nothing and do not stop later ones.
      {{"[abc"}, "a", false},
      {{"[abc", "*.log"}, "x.log", true},
      {{"[]"}, "]", false},
      {{"[!]"}, "!", false},
      {{"{a,b"}, "a", false},
      {{"{a,b", "a"}, "a", true},
      {{"a}"}, "a}", true},
      {{"a,b"}, "a,b", true},
      // The first matching pattern decides; order does not change the answer.
      {{"*.log", "*.txt"}, "a.txt", true},
  };
  for (const Case& c : cases) {
    Matcher m = New(c.Patterns);
    EXPECT_EQ(m.Match(c.Path), c.Excluded) << Describe(c);
  }
}

TEST(MatcherTest, KeepsTrimmedPatternsInOrder) {
  // The first literal is b, one backslash and c between spaces, and it is stored as "b/c". The two
  // blank entries leave no gap, so "a" comes second.
  Matcher m = New({" b\\c ", "", "\t", "a"});
  EXPECT_EQ(m.patterns(), (std::vector<std::string>{"b/c", "a"}));
  EXPECT_TRUE(Matcher().patterns().empty());
  EXPECT_FALSE(Matcher().Match("a"));
  EXPECT_TRUE(New({" ", ""}).empty());
}

TEST(MatcherTest, TrimsUnicodeSpace) {
  Matcher m = New({"\xc2\xa0*.bak\xe3\x80\x80"});  // NBSP, ideographic space
  EXPECT_EQ(m.patterns(), (std::vector<std::string>{"*.bak"}));
  EXPECT_TRUE(m.Match("x/y.bak"));
}

TEST(MatcherTest, InvalidUtf8IsMatchedByteForByte) {
  Matcher m = New({"a\xff?"});
  // The byte 0xff cannot occur in valid UTF-8, yet it equals itself, and "?" takes the "b". The
  // literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_TRUE(
      m.Match("a\xff"
              "b"));
  EXPECT_FALSE(
      m.Match("a\xfe"
              "b"));
  EXPECT_TRUE(New({"?"}).Match("\xff"));
}

TEST(MatcherTest, HeavyPatternsStayFast) {
  // A backtracking matcher takes exponential time on these; the automaton
  // takes (path x pattern) steps. The check is that the test finishes (the
  // test's own time limit), not a timed assertion.
  std::string pat;
  for (int i = 0; i < 40; ++i) pat += "*a";
  pat += "b";
  std::string path(5000, 'a');
  std::string globs;
  for (int i = 0; i < 30; ++i) globs += "**/a*/";
  globs += "b";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "a/";
  deep += "c";
  std::string braces;
  // Written out in full, twenty groups of three alternatives would give 3^20, about 3.5 billion,
  // patterns.
  for (int i = 0; i < 20; ++i) braces += "{a,a*,*a}";
  braces += "b";
  Matcher m = New({pat, globs, braces});
  // No pattern fits, so the matcher cannot stop early at a success: pat and braces need a final
  // "b" and globs a last segment "b", but the paths end in "a" or "c".
  EXPECT_FALSE(m.Match(path));
  EXPECT_FALSE(m.Match(deep));
  EXPECT_FALSE(m.Match(path + "c"));
}

TEST(MatcherTest, DeeplyNestedBracesAreMalformedNotACrash) {
  std::string p(10000, '{');
  p += "a";
  p += std::string(10000, '}');
  Matcher m = New({p, "z"});
  EXPECT_FALSE(m.Match("a"));
  EXPECT_TRUE(m.Match("z"));
  // Thirty-two levels must still parse. The test leaves open where between 32 and 10000 the limit
  // lies.
  std::string ok = std::string(32, '{') + "a" + std::string(32, '}');
  EXPECT_TRUE(New({ok}).Match("a"));
}

TEST(MatcherTest, ConcurrentUse) {
  Matcher m = New({"*.log", "node_modules/**", "a/**/b", "{x,y}?"});
  std::vector<std::thread> threads;
  // One slot per thread: the threads write to different elements, so the counters need no lock
  // while all of them share m.
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Four of the five paths match, one through each pattern, and "nothing/here" adds 0, so a
        // round adds 4 and 2000 rounds give 8000.
        hits[t] += m.Match("d/e.log") + m.Match("web/node_modules") + m.Match("a/q/b") + m.Match("xz") +
                   m.Match("nothing/here");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 8000);
}

}  // namespace
}  // namespace qs::filter
