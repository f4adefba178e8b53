// The run log: one file per backup run, "run-<run id>.jsonl" in the logs
// folder, one compact JSON object per line and one line per event (the plan,
// each copied, deleted or failed file, the end of the run). Keys inside a
// line are in ascending byte order. ParseRunLog reads such a file back as
// normalised LogEntry values for the log viewer.
//
// RunLog is safe for concurrent use: Write takes the log's own mutex, so the
// lines of concurrent copy workers never interleave. A run takes that mutex
// only while holding its counter lock (never the other way round). The other
// functions are pure or stateless.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"

namespace qs::backup {

// One event of a run log: keys and values; a std::map keeps the keys in the
// ascending byte order the file format needs.
using LogEvent = std::map<std::string, Json>;

// An open run log. Failures to encode or write a line are ignored: a run
// never stops because its log could not be written.
class RunLog {
 public:
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The file's path.
  const std::string& path() const { return path_; }
  // Appends the event as one compact line ending in "\n", in one write,
  // under the log's mutex.
  void Write(const LogEvent& ev);
  // Closes the file; later writes are dropped. Returns the close error.
  Error Close();

 private:
  friend Result<std::unique_ptr<RunLog>> OpenRunLog(const std::string& logs_dir, const std::string& run_id);
  RunLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);  // -1 once closed
};

// The log file name of a run: "run-<run_id>.jsonl".
std::string RunLogName(const std::string& run_id);

// Creates (or empties) logs_dir/run-<run_id>.jsonl (mode 0666 before the
// umask), creating logs_dir when missing. logs_dir is the application's logs
// folder (platform::LogsDir()). Errors carry the system's text.
Result<std::unique_ptr<RunLog>> OpenRunLog(const std::string& logs_dir, const std::string& run_id);

// An event line of one file operation: "ts" (now, UTC), "event", "action",
// "status", and "path" / "size" / "error" / "reason" / "durationMs" only
// when not empty / greater than 0. "copy" and "delete" become success lines
// of their action; "skip" a failed "copy", "skip_delete" a failed "delete";
// a non-empty status argument wins over all that.
LogEvent NewLogEventExtra(const std::string& event, const std::string& path, int64_t size, const std::string& status,
                          const std::string& err_text, double duration_ms, const std::string& reason);

// The "plan" or "finish" line of a run: "ts", "event" = "action" = event,
// "status" "info", and the integers "copy", "delete", "bytes" with message.
LogEvent NewLogEventSummary(const std::string& event, int64_t copy, int64_t del, int64_t bytes,
                            const std::string& message);

// A log line as read; missing keys read as "" or 0, unknown keys are ignored.
struct RawLogLine {
  std::string Event;
  std::string Path;
  int64_t Size = 0;
  std::string Error;
  std::string TS;
  std::string Status;
  std::string Action;
  int64_t Copy = 0;
  int64_t Delete = 0;
  int64_t Bytes = 0;
  std::string Msg;
  std::string Reason;
  double DurationMs = 0;
  std::string Kind;    // "link" or "folder" for such an entry; "" for a file
  std::string Target;  // a link's target text
};

// Decodes one line; false when it is not a JSON object or a known key has a
// value of the wrong type (a JSON null reads as missing).
bool DecodeLogLine(std::string_view line, RawLogLine* out);

// One normalised log entry as the interface shows it. JSON keys in order:
// "ts", "event", "path", "size", "status", "action", then "error",
// "message", "reason" (left out when empty), "durationMs", "copy",
// "delete", "bytes" (left out when 0), "kind", "target" (left out when
// empty).
struct LogEntry {
  std::string TS;  // local time to the second, e.g. "2024-05-01T13:00:00+03:00"
  std::string Event;
  std::string Path;
  int64_t Size = 0;
  std::string Status;
  std::string Action;
  std::string Error;
  std::string Message;
  std::string Reason;
  double Duration = 0;  // milliseconds
  int64_t Copy = 0;
  int64_t Delete = 0;
  int64_t Bytes = 0;
  std::string Kind;    // "link", "folder", or "" for a file
  std::string Target;  // a link's target text
};

Json ToJson(const LogEntry& e);

// The entry for the interface: time in local time to the second (kept as
// it was when it is not RFC 3339), action defaulting to the event, status
// from the event unless the line has its own, and for "plan" / "finish" a
// missing size taken from "bytes".
LogEntry NormalizeLogLine(const RawLogLine& raw);

// The longest line ParseRunLog accepts (4 MiB, the line feed not counted).
inline constexpr size_t kMaxLogLine = 4u << 20;

// The largest run log that ReadRunLogText and ParseRunLog read (256 MiB).
inline constexpr int64_t kMaxRunLogSize = int64_t{256} << 20;

// The whole text of a run log. Only a regular file is read, and it is opened
// so that the call never blocks on a FIFO or a device: anything else is an
// error at once ("read <path>: not a regular file"), as is a file larger
// than kMaxRunLogSize. A missing file gives a not-exist error.
Result<std::string> ReadRunLogText(const std::string& path);

// What ParseRunLog read: entries is absent only when the file could not be
// opened; err is set when the file could not be opened or reading stopped
// early (a read error or a line longer than kMaxLogLine), in which case
// entries holds the lines read before.
struct RunLogParse {
  std::optional<std::vector<LogEntry>> Entries;
  Error Err;
};

// Reads a run log. A blank path gives an empty list and no error. Lines end
// at "\n" (a "\r" before it is dropped); blank lines and lines that do not
// decode are skipped. A file still being written gives its complete lines.
// Like ReadRunLogText it opens only a regular file, without blocking, and
// stops with an error after kMaxRunLogSize bytes.
RunLogParse ParseRunLog(const std::string& path);

}  // namespace qs::backup
