// Access to the raw embedded files; the definitions are generated at build
// time (see CMakeLists.txt). Internal to the bridge.
#pragma once

#include <string_view>
#include <vector>

namespace qs::bridge {

struct EmbeddedFile {
  const char* Path;  // URL path
  std::string_view Data;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();
bool EmbeddedIsPlaceholder();

}  // namespace qs::bridge
