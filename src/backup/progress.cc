/*
 * Turns a run's counters and its files in flight into progress events, and those events into JSON.
 * ActiveTracker is fed through start, update and done; its snapshot suits ExecProgress, which
 * takes the current file from the front entry and derives speed, percentage and remaining time
 * from the counters. Only the tracker holds shared state, behind its mutex.
 */
#include "backup/progress.h"

#include <algorithm>
#include <utility>

namespace qs::backup {

namespace {

// Appends key/value pairs to a JSON object without looking the keys up:
// every key is new, and the object keeps them in the order added. Progress
// events are serialised many times per second, so this matters.
class ObjectWriter {
 public:
  // obj_ refers into j_, so j_ must stay declared first: members are initialised in declaration
  // order.
  explicit ObjectWriter(size_t keys) : j_(Json::value_t::object), obj_(j_.get_ref<Json::object_t&>()) {
    obj_.reserve(keys);
  }
  template <typename V>
  ObjectWriter& add(const char* key, V&& value) {
    obj_.emplace_back(key, Json(std::forward<V>(value)));
    return *this;
  }
  Json take() { return std::move(j_); }

 private:
  Json j_;
  Json::object_t& obj_;
};

}  // namespace

Json ToJson(const ActiveFileProgress& f) {
  return ObjectWriter(4)
      .add("path", f.Path)
      .add("fileBytesCopied", f.FileBytesCopied)
      .add("fileBytesTotal", f.FileBytesTotal)
      .add("filePercent", f.FilePercent)
      .take();
}

Json ToJson(const ProgressEvent& ev) {
  ObjectWriter w(17);
  w.add("branchId", ev.BranchID).add("runId", ev.RunID).add("phase", ev.Phase).add("action", ev.Action);
  w.add("currentFile", ev.CurrentFile);
  if (!ev.ActiveFiles.empty()) {
    Json arr(Json::value_t::array);
    auto& items = arr.get_ref<Json::array_t&>();
    items.reserve(ev.ActiveFiles.size());
    for (const auto& f : ev.ActiveFiles) items.push_back(ToJson(f));
    w.add("activeFiles", std::move(arr));
  }
  w.add("done", ev.Done).add("total", ev.Total).add("bytesCopied", ev.BytesCopied);
  w.add("bytesTotal", ev.BytesTotal).add("fileBytesCopied", ev.FileBytesCopied);
  w.add("fileBytesTotal", ev.FileBytesTotal).add("filePercent", ev.FilePercent);
  w.add("bytesPerSec", ev.BytesPerSec).add("etaSeconds", ev.ETASeconds).add("message", ev.Message);
  w.add("percent", ev.Percent);
  return w.take();
}

ProgressEvent ExecProgress(const std::string& action, const ExecCounters& c, std::vector<ActiveFileProgress> active,
                           double elapsed, int64_t total, int64_t to_copy) {
  ProgressEvent ev;
  ev.Phase = "exec";
  ev.Action = action;
  ev.Message = action;
  if (!active.empty()) {
    const ActiveFileProgress& first = active.front();
    ev.CurrentFile = first.Path;
    ev.FileBytesCopied = first.FileBytesCopied;
    ev.FileBytesTotal = first.FileBytesTotal;
    ev.FilePercent = first.FilePercent;
  } else if (action == "delete") {
    // A deletion has no bytes to count, so it shows as complete instead of 0 percent.
    ev.FilePercent = 100;
  }
  ev.ActiveFiles = std::move(active);

  const int64_t done = c.Copied + c.Deleted + c.Failed;
  const int64_t bytes = c.Bytes;
  double speed = 0;
  // Bytes per second once bytes are counted, else finished operations per second: 10 deletions in
  // 5 s give 2. With no elapsed time the speed stays 0, which avoids the division.
  if (bytes > 0 && elapsed > 0) {
    speed = static_cast<double>(bytes) / elapsed;
  } else if (done > 0 && elapsed > 0) {
    speed = static_cast<double>(done) / elapsed;
  }
  double percent = 0;
  // A plan without bytes to copy, such as deletions alone, is measured by operations: 3 of 4 give
  // 75.
  if (to_copy > 0) {
    percent = static_cast<double>(bytes) / static_cast<double>(to_copy) * 100;
  } else if (total > 0) {
    percent = static_cast<double>(done) / static_cast<double>(total) * 100;
  }
  percent = std::min(percent, 100.0);
  double eta = 0;
  // With 400 of 1000 bytes after 4 s, speed is 100 and 6 s remain. When no bytes are left to copy,
  // operations count: 4 of 10 in 8 s is 0.5 per second, so 12 s remain.
  if (speed > 0 && to_copy > bytes) {
    eta = static_cast<double>(to_copy - bytes) / speed;
  } else if (done > 0 && elapsed > 0 && total > done) {
    eta = static_cast<double>(total - done) / (static_cast<double>(done) / elapsed);
  }

  ev.Done = done;
  ev.Total = total;
  ev.BytesCopied = bytes;
  ev.BytesTotal = to_copy;
  ev.BytesPerSec = speed;
  ev.ETASeconds = eta;
  ev.Percent = percent;
  return ev;
}

void ActiveTracker::start(const std::string& path, int64_t total) {
  MutexLock lock(&mu_);
  ActiveFileProgress entry;
  entry.Path = path;
  entry.FileBytesTotal = total;
  files_[path] = std::move(entry);
  order_.push_back(path);
}

void ActiveTracker::update(const std::string& path, int64_t bytes, int64_t total) {
  MutexLock lock(&mu_);
  auto it = files_.find(path);
  // An update that comes after done must not bring the entry back: it would have no place in
  // order_.
  if (it == files_.end()) return;
  it->second.FileBytesCopied = bytes;
  it->second.FileBytesTotal = total;
  // A total of 0 would divide by zero, so the percentage keeps its earlier value.
  if (total > 0) {
    it->second.FilePercent = std::min(static_cast<double>(bytes) / static_cast<double>(total) * 100, 100.0);
  }
}

void ActiveTracker::done(const std::string& path) {
  MutexLock lock(&mu_);
  files_.erase(path);
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

std::vector<ActiveFileProgress> ActiveTracker::snapshot() {
  MutexLock lock(&mu_);
  std::vector<ActiveFileProgress> out;
  out.reserve(order_.size());
  // The entries are copied so that the caller can use them without the lock. A path started twice
  // is copied once per place.
  for (const auto& path : order_) {
    auto it = files_.find(path);
    if (it != files_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace qs::backup
