#include "backup/stats.h"

#include <sys/stat.h>

#include <cerrno>

#include "backup/local.h"
#include "common/text.h"

namespace qs::backup {
namespace {

class CountVisitor : public WalkVisitor {
 public:
  void Visit(std::string_view, int64_t size, const Time&, bool isDir, uint32_t) override {
    if (isDir) {
      ++folders;
    } else {
      ++files;
      bytes += size;
    }
  }
  int64_t folders = 0, files = 0, bytes = 0;
};

}  // namespace

Json ToJson(const SourceStats& s) {
  Json j = Json::object();
  j["folders"] = s.Folders;
  j["files"] = s.Files;
  j["bytes"] = s.Bytes;
  j["path"] = s.Path;
  return j;
}

CountResult CountSource(const ContextPtr& ctx, const std::string& path, const filter::Matcher& filter) {
  CountResult r;
  r.stats.Path = path;
  if (TrimAsciiSpace(path).empty()) {
    r.err = Error::New("source path is empty");
    return r;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    r.err = Error::Sys("stat", path, errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.err = Error::New("source is not a directory");
    return r;
  }
  CountVisitor v;
  r.err = walkTree(ctx, path, filter, true, v);
  r.stats.Folders = v.folders;
  r.stats.Files = v.files;
  r.stats.Bytes = v.bytes;
  return r;
}

}  // namespace qs::backup
