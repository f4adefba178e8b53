// libFuzzer target for the exclude-pattern matcher: the input is split into
// patterns (lines before the last one) and a path (the last line). Any
// crash, sanitizer report or hang is a failure; the checks below assert the
// properties every input must keep.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "filter/matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> patterns;
  size_t start = 0;
  size_t nl;
  while ((nl = in.find('\n', start)) != std::string_view::npos) {
    patterns.emplace_back(in.substr(start, nl - start));
    start = nl + 1;
  }
  std::string path(in.substr(start));

  qs::filter::Matcher m = qs::filter::New(patterns);
  bool got = m.Match(path);

  // Backslashes in the path are separators: the answer must not change.
  std::string slashed = path;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (m.Match(slashed) != got) abort();

  // The first matching pattern decides: the list matches exactly when one
  // of its patterns matches alone.
  bool any = false;
  for (const std::string& p : patterns) {
    if (qs::filter::New({p}).Match(path)) {
      any = true;
      break;
    }
  }
  if (any != got) abort();

  // A pattern that is the path itself (without glob characters) matches it.
  if (!path.empty() && path.find_first_of("*?[{\\ \t\r\n\f\v") == std::string::npos &&
      path.find_first_not_of("/") != std::string::npos && (path.back() & 0x80) == 0 && (path.front() & 0x80) == 0) {
    if (!qs::filter::New({path}).Match(path)) abort();
  }
  return 0;
}
