// The interface files embedded in the program (frontend/dist at build time,
// or a small placeholder page when the interface was not built).
//
// Thread-safety: read-only data; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qs::bridge {

struct Asset {
  std::string Path;         // URL path, e.g. "/index.html", "/assets/app.js"
  std::string ContentType;  // e.g. "text/javascript; charset=utf-8"
  std::string_view Data;    // the file's bytes
};

// The file served for a URL path ("/" is "/index.html"); nullptr when none.
const Asset* FindAsset(std::string_view url_path);
// True when the build had no frontend/dist and serves the placeholder page.
bool AssetsArePlaceholder();

}  // namespace qs::bridge
