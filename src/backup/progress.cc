#include "backup/progress.h"

#include <algorithm>

namespace qs::backup {

Json ToJson(const ActiveFileProgress& f) {
  Json j = Json::object();
  j["path"] = f.Path;
  j["fileBytesCopied"] = f.FileBytesCopied;
  j["fileBytesTotal"] = f.FileBytesTotal;
  j["filePercent"] = f.FilePercent;
  return j;
}

Json ToJson(const ProgressEvent& ev) {
  Json j = Json::object();
  j["branchId"] = ev.BranchID;
  j["runId"] = ev.RunID;
  j["phase"] = ev.Phase;
  j["action"] = ev.Action;
  j["currentFile"] = ev.CurrentFile;
  if (!ev.ActiveFiles.empty()) {
    Json arr = Json::array();
    for (const auto& f : ev.ActiveFiles) arr.push_back(ToJson(f));
    j["activeFiles"] = std::move(arr);
  }
  j["done"] = ev.Done;
  j["total"] = ev.Total;
  j["bytesCopied"] = ev.BytesCopied;
  j["bytesTotal"] = ev.BytesTotal;
  j["fileBytesCopied"] = ev.FileBytesCopied;
  j["fileBytesTotal"] = ev.FileBytesTotal;
  j["filePercent"] = ev.FilePercent;
  j["bytesPerSec"] = ev.BytesPerSec;
  j["etaSeconds"] = ev.ETASeconds;
  j["message"] = ev.Message;
  j["percent"] = ev.Percent;
  return j;
}

ProgressEvent execProgress(const std::string& action, const execCounters& c,
                           std::vector<ActiveFileProgress> active, double elapsed, int64_t total,
                           int64_t toCopy) {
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
    ev.FilePercent = 100;
  }
  ev.ActiveFiles = std::move(active);

  const int64_t done = c.copied + c.deleted + c.failed;
  const int64_t bytes = c.bytes;
  double speed = 0;
  if (bytes > 0 && elapsed > 0) {
    speed = static_cast<double>(bytes) / elapsed;
  } else if (done > 0 && elapsed > 0) {
    speed = static_cast<double>(done) / elapsed;
  }
  double percent = 0;
  if (toCopy > 0) {
    percent = static_cast<double>(bytes) / static_cast<double>(toCopy) * 100;
  } else if (total > 0) {
    percent = static_cast<double>(done) / static_cast<double>(total) * 100;
  }
  percent = std::min(percent, 100.0);
  double eta = 0;
  if (speed > 0 && toCopy > bytes) {
    eta = static_cast<double>(toCopy - bytes) / speed;
  } else if (done > 0 && elapsed > 0 && total > done) {
    eta = static_cast<double>(total - done) / (static_cast<double>(done) / elapsed);
  }

  ev.Done = done;
  ev.Total = total;
  ev.BytesCopied = bytes;
  ev.BytesTotal = toCopy;
  ev.BytesPerSec = speed;
  ev.ETASeconds = eta;
  ev.Percent = percent;
  return ev;
}

void activeTracker::start(const std::string& path, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  ActiveFileProgress entry;
  entry.Path = path;
  entry.FileBytesTotal = total;
  files_[path] = std::move(entry);
  order_.push_back(path);
}

void activeTracker::update(const std::string& path, int64_t bytes, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return;
  it->second.FileBytesCopied = bytes;
  it->second.FileBytesTotal = total;
  if (total > 0) {
    it->second.FilePercent =
        std::min(static_cast<double>(bytes) / static_cast<double>(total) * 100, 100.0);
  }
}

void activeTracker::done(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.erase(path);
  order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
}

std::vector<ActiveFileProgress> activeTracker::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ActiveFileProgress> out;
  out.reserve(order_.size());
  for (const auto& path : order_) {
    auto it = files_.find(path);
    if (it != files_.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace qs::backup
