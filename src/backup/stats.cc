/*
 * Counts a source tree by passing WalkTree a visitor that only adds up numbers, after root checks
 * that return early with zero counts.
 */
#include "backup/stats.h"

#include <sys/stat.h>

#include <cerrno>

#include "backup/local.h"
#include "common/text.h"

namespace qs::backup {
namespace {

class CountVisitor : public WalkVisitor {
 public:
  void Visit(std::string_view, int64_t size, const Time&, bool is_dir, uint32_t) override {
    if (is_dir) {
      ++Folders;
    } else {
      ++Files;
      Bytes += size;
    }
  }
  int64_t Folders = 0, Files = 0, Bytes = 0;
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
  r.Stats.Path = path;
  if (TrimAsciiSpace(path).empty()) {
    r.Err = Error::New("source path is empty");
    return r;
  }
  struct stat st;
  // stat follows symbolic links, so a root that is a link to a directory passes the check below.
  if (stat(path.c_str(), &st) != 0) {
    r.Err = Error::Sys("stat", path, errno);
    return r;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.Err = Error::New("source is not a directory");
    return r;
  }
  CountVisitor v;
  // An error does not return here, so totals gathered before the walk stopped still reach the
  // result.
  r.Err = WalkTree(ctx, path, filter, true, v);
  r.Stats.Folders = v.Folders;
  r.Stats.Files = v.Files;
  r.Stats.Bytes = v.Bytes;
  return r;
}

}  // namespace qs::backup
