// Exclude patterns: which relative paths take no part in a backup.
//
// A Matcher holds an ordered list of glob patterns. Match(path) is true when
// any pattern matches the whole relative path or its last segment (the base
// name), so a pattern without "/" applies at every depth. Syntax, with "/"
// as the only separator and case-sensitive comparison of characters (UTF-8
// code points):
//
//   *          any run of characters inside one segment, the empty run included
//   ?          exactly one character inside a segment
//   [...]      one character of a class; ranges such as a-z; "!" or "^" right
//              after "[" negates; a class never matches "/"
//   {a,b}      any one of the comma-separated alternatives (may nest)
//   **         as a whole segment: zero or more whole segments; a pattern
//              ending in "/**" also matches the folder itself. Anywhere else
//              "**" acts as "*".
//   other      the character itself
//
// Backslashes in patterns and paths are turned into "/" first, so there is no
// escape character. A malformed pattern (an unclosed "[" or "{", an empty
// class, braces nested more than 32 deep) matches nothing and does not stop
// the other patterns. Matching runs in time linear in the path length times
// the pattern length; no pattern can make it backtrack exponentially.
//
// A Matcher is immutable once built: safe for concurrent use by any number of
// threads. Copying is cheap (the compiled patterns are shared).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qs::filter {

class Matcher {
 public:
  // A matcher that matches nothing.
  Matcher() = default;

  // True when the relative path is excluded: the first pattern that matches
  // the whole path or its base name decides.
  bool Match(std::string_view rel_path) const;

  // The patterns as kept: trimmed, non-empty, "\" turned into "/", in order.
  const std::vector<std::string>& patterns() const;

  // True when no pattern is kept (Match is then always false).
  bool empty() const { return compiled_ == nullptr || patterns().empty(); }

  struct Compiled;  // the patterns compiled to automata; defined in matcher.cc

 private:
  friend Matcher New(const std::vector<std::string>& patterns);
  std::shared_ptr<const Compiled> compiled_;
};

// Builds a matcher: each pattern is trimmed of surrounding white space,
// empty ones are dropped and every "\" becomes "/". The order is kept.
Matcher New(const std::vector<std::string>& patterns);

}  // namespace qs::filter
