/*
 * Writes a run's events as JSON lines and reads such files back for display. OpenRunLog creates
 * the file and hands its descriptor to a RunLog, whose Write and Close share it under one mutex.
 * On the way back, ParseRunLog cuts the file into lines, DecodeLogLine checks the types of each,
 * and NormalizeLogLine fills in what a line leaves out. ReadRunLogText returns the raw text
 * instead; both readers open the file through the same helper and stop at the same size limit.
 */
#include "backup/runlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "backup/local.h"
#include "common/files.h"
#include "common/text.h"
#include "common/time.h"

namespace qs::backup {
namespace {

std::string NowUTC() { return Time::Now().UTC().Format(); }

// Field readers for DecodeLogLine: a missing key or null leaves the field
// alone; a value of another type fails the line.
bool ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadInt(const nlohmann::json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The library also reports unsigned values as integers, and its parser stores non-negative
  // numbers as unsigned. They are left to the branch below, which checks their range.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // 9223372036854775808, one above the int64_t maximum, fails the line here instead of wrapping
    // to a negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;  // fractions, exponents, strings...
}

bool ReadDouble(const nlohmann::json& obj, const char* key, double* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // Whole numbers pass too, so 12 reads as 12.0.
  if (!it->is_number()) return false;
  *out = it->get<double>();
  return true;
}

Error LogTooLarge(const std::string& path) {
  return Error::New("read " + path + ": log file larger than " + std::to_string(kMaxRunLogSize >> 20) + " MiB");
}

// Opens a log for reading. O_NONBLOCK makes opening a FIFO (or a device
// that waits) return at once; the descriptor is then refused unless it is a
// regular file, on which the flag changes nothing.
Result<int> OpenLogForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error::Sys("open", path, errno);
  struct stat st;
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(fd);
    return Error::Sys("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error::New("read " + path + ": not a regular file");
  }
  // Refuses an oversized file before reading any of it; exactly 256 MiB still passes. The readers
  // count again as they go.
  if (st.st_size > kMaxRunLogSize) {
    close(fd);
    return LogTooLarge(path);
  }
  // From here the caller owns the descriptor and must close it.
  return fd;
}

}  // namespace

// ---- writing ----

RunLog::~RunLog() { (void)Close(); }

void RunLog::Write(const LogEvent& ev) {
  std::string line;
  try {
    Json j = Json::object();
    // The map yields its keys sorted and Json keeps insertion order, which gives the line its
    // ascending keys.
    for (const auto& [k, v] : ev) j[k] = v;
    line = Marshal(j);
  } catch (const std::exception&) {
    return;  // an event that cannot be encoded is dropped
  }
  // The line is complete before the mutex is taken, so encoding does not hold up other writers.
  line += '\n';
  MutexLock lock(&mu_);
  if (fd_ < 0) return;
  (void)WriteAll(fd_, line, path_);  // a failure is ignored: the run goes on without this line
}

Error RunLog::Close() {
  MutexLock lock(&mu_);
  if (fd_ < 0) return Error();
  int fd = fd_;
  // Cleared before closing, so a second Close, such as the destructor's, does nothing and cannot
  // close a descriptor number that has been reused since.
  fd_ = -1;
  // Linux releases the descriptor even when close reports EINTR, so that is no failure and must
  // not be retried.
  if (close(fd) != 0 && errno != EINTR) return Error::Sys("close", path_, errno);
  return Error();
}

std::string RunLogName(const std::string& run_id) { return "run-" + run_id + ".jsonl"; }

Result<std::unique_ptr<RunLog>> OpenRunLog(const std::string& logs_dir, const std::string& run_id) {
  if (Error e = MkdirAll(logs_dir)) return e;
  std::string path = JoinPath(logs_dir, RunLogName(run_id));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::Sys("open", path, errno);
  // The constructor is private and open only to this friend, which rules out std::make_unique. The
  // RunLog now owns fd.
  return std::unique_ptr<RunLog>(new RunLog(std::move(path), fd));
}

LogEvent NewLogEventExtra(const std::string& event, const std::string& path, int64_t size, const std::string& status,
                          const std::string& err_text, double duration_ms, const std::string& reason) {
  LogEvent ev;
  ev["ts"] = NowUTC();
  ev["event"] = event;
  // Events other than the four handled below keep this value, even an empty one; NormalizeLogLine
  // then derives a status when the line is read.
  ev["status"] = status;
  ev["action"] = event;
  if (!path.empty()) ev["path"] = path;
  // Leaving out 0 loses nothing: a missing size reads back as 0.
  if (size > 0) ev["size"] = size;
  if (!err_text.empty()) ev["error"] = err_text;
  if (!reason.empty()) ev["reason"] = reason;
  if (duration_ms > 0) ev["durationMs"] = duration_ms;
  if (event == "copy" || event == "delete") {
    ev["status"] = "success";
    ev["action"] = event;
  } else if (event == "skip") {
    ev["action"] = "copy";
    ev["status"] = "failed";
  } else if (event == "skip_delete") {
    ev["action"] = "delete";
    ev["status"] = "failed";
  }
  if (!status.empty()) ev["status"] = status;
  return ev;
}

LogEvent NewLogEventSummary(const std::string& event, int64_t copy, int64_t del, int64_t bytes,
                            const std::string& message) {
  LogEvent ev;
  ev["ts"] = NowUTC();
  ev["event"] = event;
  ev["action"] = event;
  ev["status"] = "info";
  // Zero counts are written too, unlike the optional fields of NewLogEventExtra.
  ev["copy"] = copy;
  ev["delete"] = del;
  ev["bytes"] = bytes;
  ev["message"] = message;
  return ev;
}

// ---- reading ----

bool DecodeLogLine(std::string_view line, RawLogLine* out) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Filled aside, so *out stays untouched when a field fails.
  RawLogLine r;
  bool ok = ReadString(j, "event", &r.Event) && ReadString(j, "path", &r.Path) && ReadInt(j, "size", &r.Size) &&
            ReadString(j, "error", &r.Error) && ReadString(j, "ts", &r.TS) && ReadString(j, "status", &r.Status) &&
            ReadString(j, "action", &r.Action) && ReadInt(j, "copy", &r.Copy) && ReadInt(j, "delete", &r.Delete) &&
            ReadInt(j, "bytes", &r.Bytes) && ReadString(j, "message", &r.Msg) && ReadString(j, "reason", &r.Reason) &&
            ReadDouble(j, "durationMs", &r.DurationMs) && ReadString(j, "kind", &r.Kind) &&
            ReadString(j, "target", &r.Target);
  if (!ok) return false;
  *out = std::move(r);
  return true;
}

LogEntry NormalizeLogLine(const RawLogLine& raw) {
  LogEntry e;
  e.Event = raw.Event;
  e.Path = raw.Path;
  e.Size = raw.Size;
  e.Error = raw.Error;
  e.Action = raw.Action;
  e.Copy = raw.Copy;
  e.Delete = raw.Delete;
  e.Bytes = raw.Bytes;
  e.Reason = raw.Reason;
  e.Message = raw.Msg;
  e.Duration = raw.DurationMs;
  e.Kind = raw.Kind;
  e.Target = raw.Target;

  e.TS = raw.TS;
  if (!raw.TS.empty()) {
    bool ok = false;
    Time t = ParseTime(raw.TS, &ok);
    // Replaced only after a successful parse; otherwise the text set above stays.
    if (ok) e.TS = t.Local().FormatSeconds();
  }
  if (e.Action.empty()) e.Action = raw.Event;

  const std::string& ev = raw.Event;
  if (ev == "copy" || ev == "delete") {
    e.Status = "success";
  } else if (ev == "plan" || ev == "start" || ev == "finish") {
    e.Status = "info";
  } else if (ev == "skip") {
    e.Status = "failed";
    // Overrides even an action the line carries, since a skip is shown as a failed copy.
    e.Action = "copy";
  } else if (ev == "skip_delete") {
    e.Status = "failed";
    e.Action = "delete";
  } else {
    // For other events the error text decides.
    e.Status = raw.Error.empty() ? "info" : "failed";
  }
  // The line's own status comes last and wins: a "copy" line with status "failed" shows as failed.
  if (!raw.Status.empty()) e.Status = raw.Status;
  // A "plan" line with bytes 4096 and no size shows size 4096; Bytes keeps its value too.
  if (e.Size == 0 && e.Bytes > 0 && (ev == "plan" || ev == "finish")) e.Size = e.Bytes;
  return e;
}

Json ToJson(const LogEntry& e) {
  Json j = Json::object();
  // Keys come out in the order they are assigned here, so moving a line changes the output.
  j["ts"] = e.TS;
  j["event"] = e.Event;
  j["path"] = e.Path;
  j["size"] = e.Size;
  j["status"] = e.Status;
  j["action"] = e.Action;
  if (!e.Error.empty()) j["error"] = e.Error;
  if (!e.Message.empty()) j["message"] = e.Message;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (e.Duration != 0) j["durationMs"] = e.Duration;
  if (e.Copy != 0) j["copy"] = e.Copy;
  if (e.Delete != 0) j["delete"] = e.Delete;
  if (e.Bytes != 0) j["bytes"] = e.Bytes;
  if (!e.Kind.empty()) j["kind"] = e.Kind;
  if (!e.Target.empty()) j["target"] = e.Target;
  return j;
}

Result<std::string> ReadRunLogText(const std::string& path) {
  auto opened = OpenLogForReading(path);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  std::string out;
  Error err;
  char buf[64u << 10];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::Sys("read", path, errno);
      break;
    }
    if (n == 0) break;
    // The file may have grown since it was opened.
    if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxRunLogSize)) {
      err = LogTooLarge(path);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  // Each way out of the loop passes here, so the descriptor is closed once. After an error the
  // text read so far is discarded, while ParseRunLog keeps its entries.
  close(fd);
  if (err) return err;
  return out;
}

RunLogParse ParseRunLog(const std::string& path) {
  RunLogParse out;
  if (TrimAsciiSpace(path).empty()) {
    // An empty list, not an absent one, which would mean that the file could not be opened.
    out.Entries.emplace();
    return out;
  }
  auto opened = OpenLogForReading(path);
  if (!opened.ok()) {
    out.Err = opened.error();
    return out;
  }
  const int fd = *opened;
  int64_t total = 0;
  out.Entries.emplace();
  auto handle = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimAsciiSpace(line);
    if (line.empty()) return;
    RawLogLine raw;
    if (DecodeLogLine(line, &raw)) out.Entries->push_back(NormalizeLogLine(raw));
  };

  // The reading buffer starts at 64 KiB and grows with the longest line,
  // up to kMaxLogLine.
  std::string buf(64u << 10, '\0');
  size_t start = 0;  // first byte of the current line
  size_t end = 0;    // bytes held
  while (true) {
    // A full buffer must gain room, or read would be asked for 0 bytes and its result would look
    // like the end of the file.
    if (end == buf.size()) {
      if (start > 0) {
        // Finished lines are dropped and the partial one moves to the front; the resize restores
        // the old buffer size.
        buf.erase(0, start);
        buf.resize(buf.size() + start);
        end -= start;
        start = 0;
      } else {
        // One line fills the whole buffer, so it doubles: 64 KiB, 128 KiB and so on to 4 MiB, then
        // one byte more, enough for the longest line and its line feed.
        buf.resize(std::min(buf.size() * 2, kMaxLogLine + 1));
      }
    }
    ssize_t n = read(fd, buf.data() + end, buf.size() - end);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.Err = Error::Sys("read", path, errno);
      break;
    }
    if (n == 0) {
      // The last line may lack a line feed. If it is a JSON object cut off in mid-write, it does
      // not decode and is skipped.
      if (end > start) handle(std::string_view(buf.data() + start, end - start));
      break;
    }
    total += n;
    if (total > kMaxRunLogSize) {
      out.Err = LogTooLarge(path);
      break;
    }
    // The bytes held before this read contain no line feed, so the search starts at the new ones.
    size_t scan = end;
    end += static_cast<size_t>(n);
    while (true) {
      const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
      if (nl == nullptr) break;
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (pos - start > kMaxLogLine) break;  // reported below
      handle(std::string_view(buf.data() + start, pos - start));
      start = scan = pos + 1;
    }
    // Catches a line still without its end after more than 4 MiB, and also the break above, since
    // end lies beyond pos.
    if (end - start > kMaxLogLine) {
      out.Err = Error::New("read " + path + ": log line longer than 4 MiB");
      break;
    }
  }
  close(fd);
  return out;
}

}  // namespace qs::backup
