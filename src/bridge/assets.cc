/*
 * Serves the embedded files from a lookup table keyed by URL path. The first FindAsset call that
 * gets here builds the table from EmbeddedFiles, deriving each content type from the path's
 * extension; later calls only search it. Returned pointers stay valid, since the table is neither
 * changed nor freed once built.
 */
#include "bridge/assets.h"

#include <map>
#include <vector>

#include "bridge/assets_data.h"

namespace qs::bridge {
namespace {

std::string ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // The last dot must follow the last slash, so "/v1.2/app" has no extension and gets the default
  // type. The match is case-sensitive: ".PNG" gets the default too.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(std::string(path.substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

const std::map<std::string, Asset, std::less<>>& Table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, Asset, std::less<>>();
    // If a path is listed twice, the later entry wins.
    for (const auto& raw : EmbeddedFiles()) {
      Asset a{raw.Path, ContentTypeFor(raw.Path), raw.Data};
      (*t)[a.Path] = a;
    }
    return t;
  }();
  return *table;
}

}  // namespace

const Asset* FindAsset(std::string_view url_path) {
  if (url_path.empty() || url_path == "/") url_path = "/index.html";
  const auto& t = Table();
  auto it = t.find(url_path);
  return it == t.end() ? nullptr : &it->second;
}

bool AssetsArePlaceholder() { return EmbeddedIsPlaceholder(); }

}  // namespace qs::bridge
