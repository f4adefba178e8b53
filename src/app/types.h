// The records that App's commands take and return besides the store's and
// the engine's own, with their JSON form (keys in field order).
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backup/runlog.h"
#include "common/error.h"
#include "common/json.h"
#include "store/models.h"

namespace qs::app {

// The edit form of a branch sent by the interface to UpdateBranch: the
// settings it gives as they are (store::BranchSettings; its DestPath is the
// destination root the user chose, SFTPAuth "" means "password" and
// ScheduleKind "" means "interval"), the port as any integer, the settings
// whose form value may keep the stored one, and new secrets in clear.
struct BranchUpdate : store::BranchSettings {
  std::string ID;
  int64_t SFTPPort = 0;      // any integer: 0 means 22, the rest outside 1-65535 is refused
  std::string SFTPPassword;  // a new password in clear; "" means no change
  bool ClearPassword = false;
  std::string SFTPPassphrase;  // a new passphrase of the key in clear; "" means no change
  bool ClearPassphrase = false;
  std::string S3SecretKey;  // a new secret key in clear; "" means no change
  bool ClearS3Secret = false;
  int64_t ScheduleTime = -1;     // minutes after local midnight; outside 0-1439 keeps the stored time
  int64_t ScheduleWeekdays = 0;  // bit 0 Sunday ... bit 6 Saturday; 0 keeps the stored days
  int64_t WarnAfterDays = -1;    // 0 never warns; below 0 keeps the stored value
  // Keeping history: a missing key (or "", or a number below 0) keeps the
  // stored value.
  std::optional<bool> KeepHistory;
  std::string HistoryPeriod;  // "run", "hourly", "daily", "weekly"
  int64_t GuardPercent = -1;
  int64_t GuardMinFiles = -1;
  int64_t ThinHours = -1;
  int64_t ThinDays = -1;
  int64_t ThinWeeks = -1;
  int64_t ThinMonths = -1;
  int64_t KeepFreeGB = -1;
};

// Reads the form: keys match without regard to letter case, unknown keys are
// ignored, missing keys and nulls leave zero values; a value of the wrong
// type (or a number that is not a whole 64-bit integer, or a list element
// that is not a text) is an error naming the field. Anything but an object
// is an error.
Result<BranchUpdate> BranchUpdateFromJson(const Json& j);

// The keys BranchUpdateFromJson reads, in order (what the page's settings
// form may send).
std::vector<std::string> BranchUpdateKeys();

// Where a branch's schedule stands, as the interface shows it.
struct ScheduleInfo {
  std::string BranchID;
  std::optional<Time> NextRunAt;  // absent when not scheduled; not after now when due now
  std::string Waiting;            // "", "drive" or "server"
  std::string WaitingFor;         // the drive's label or the server's name
  std::optional<Time> WaitingSince;
  std::optional<Time> RetryAt;  // when a server is tried again
  bool WhenConnected = false;   // a run asked for once the drive is connected
  bool Overdue = false;         // no backup succeeded for the branch's warning days
  std::optional<Time> LastSuccessAt;
};
Json ToJson(const ScheduleInfo& s);
Json ToJson(const std::vector<ScheduleInfo>& list);

// The answer of ForkBranch: a local fork's new active branch, or Async for a
// fork that goes on in the background (Branch is then an empty record).
struct ForkResult {
  bool Async = false;
  store::Branch Branch;
  // After a local fork: files copied because their link was refused.
  int64_t LinkFallbacks = 0;
};
Json ToJson(const ForkResult& r);

// Payload of "fork:progress".
struct ForkProgressEvent {
  std::string ActiveID;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string CurrentFile;
  double Percent = 0;
  std::string Message;
};
Json ToJson(const ForkProgressEvent& e);

// Payload of "fork:finished".
struct ForkFinishedEvent {
  bool OK = false;
  std::string Error;
  std::string ActiveID;
  store::Branch Branch;       // the new active branch on success, else empty
  int64_t LinkFallbacks = 0;  // files copied because their link was refused
};

// Payload of "delete:progress" and "delete:finished": a version's files
// being deleted.
struct DeleteProgressEvent {
  std::string BranchID;
  int64_t Removed = 0;  // entries removed so far (-1: not counted, over SFTP)
  bool Finished = false;
  bool OK = false;    // with Finished: the version and its record are gone
  std::string Error;  // with Finished and not OK
};
Json ToJson(const DeleteProgressEvent& e);
Json ToJson(const ForkFinishedEvent& e);

// A run as the log view shows it (times as text, no plan summary).
struct RunInfo {
  std::string ID;
  std::string BranchID;
  std::string StartedAt;
  std::string FinishedAt;  // "" while running
  std::string Status;
  int64_t FilesCopied = 0;
  int64_t FilesDeleted = 0;
  int64_t FilesSkipped = 0;
  int64_t BytesCopied = 0;
  std::string Error;
  std::string LogPath;
  std::string Kind;  // "backup", "restore" or "check"
};
Json ToJson(const RunInfo& r);

// Parsed log entries; absent is written as null.
using LogEntries = std::optional<std::vector<backup::LogEntry>>;
Json ToJson(const LogEntries& entries);

// The answer of GetBranchLogBundle.
struct BranchLogBundle {
  std::vector<RunInfo> Runs;  // always a list
  std::string SelectedRunID;
  std::string LogText;
  std::string LogPath;
  LogEntries Entries;  // null when no log file was read
  std::string Error;
};
Json ToJson(const BranchLogBundle& b);

// One folder of a server listing.
struct RemoteDirEntry {
  std::string Name;
  std::string Path;
  bool IsDir = true;
};
Json ToJson(const RemoteDirEntry& e);
Json ToJson(const std::vector<RemoteDirEntry>& list);

}  // namespace qs::app
