// The records of the persistent store: Job, Branch, Run and Settings, the text
// enumerations their rows hold, and their JSON form.
//
// Records are plain values: a record read from the store belongs to the
// caller, and changing it changes nothing until it is handed back to an update
// operation of Store. Values may be copied between threads freely.
//
// JSON written by ToJson follows the field order of each record. A Branch's
// JSON never carries the protected password (SFTPPasswordEnc) nor the key's
// protected passphrase; it carries "sftpHasPassword" and "sftpHasPassphrase"
// instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace qs::store {

// Text enumerations. The rows hold the text itself; a value read from the
// database is kept as it is stored, even when it is none of the known ones.
using BranchStatus = std::string;  // kBranchActive, kBranchFrozen
using DestType = std::string;      // kDestLocal, kDestSFTP
using RunStatus = std::string;     // kRun*
using RunKind = std::string;       // kRunKind*

// The one current version of a job / a frozen version made by a fork.
inline constexpr char kBranchActive[] = "active";
inline constexpr char kBranchFrozen[] = "frozen";

// Destination is a local or network folder / a folder on an SFTP server.
inline constexpr char kDestLocal[] = "local";
inline constexpr char kDestSFTP[] = "sftp";
// Destination is a key prefix in an S3-compatible bucket.
inline constexpr char kDestS3[] = "s3";

// How an SFTP branch signs in: with the stored password, with a private key
// file (its passphrase, if any, stored protected like the password), or with
// the keys of the running SSH agent. Any other stored text signs in with the
// password, as every branch did before the choice existed.
using SignInMethod = std::string;  // kSignIn*
inline constexpr char kSignInPassword[] = "password";
inline constexpr char kSignInKey[] = "key";
inline constexpr char kSignInAgent[] = "agent";

// How a branch's schedule falls due: every so many minutes after the last
// run, or at a local time of day every day, on chosen weekdays, or on one day
// a week. Any other stored text reads as every so many minutes.
using ScheduleKind = std::string;  // kSchedule*
inline constexpr char kScheduleInterval[] = "interval";
inline constexpr char kScheduleDaily[] = "daily";
inline constexpr char kScheduleWeekdays[] = "weekdays";
inline constexpr char kScheduleWeekly[] = "weekly";

// Run in progress; all planned operations succeeded; some failed and at least
// one succeeded; the run failed; stopped by the user; was "running" when the
// program last stopped.
inline constexpr char kRunRunning[] = "running";
inline constexpr char kRunSuccess[] = "success";
inline constexpr char kRunPartial[] = "partial";
inline constexpr char kRunFailed[] = "failed";
inline constexpr char kRunCancelled[] = "cancelled";
inline constexpr char kRunInterrupted[] = "interrupted";

// A run that backed up the branch / restored files from it.
inline constexpr char kRunKindBackup[] = "backup";
inline constexpr char kRunKindRestore[] = "restore";
inline constexpr char kRunKindCheck[] = "check";

// How often a job that keeps history freezes a version automatically: before
// every run that changes something, or at most once an hour, a day, a week.
inline constexpr char kHistoryEveryRun[] = "run";
inline constexpr char kHistoryHourly[] = "hourly";
inline constexpr char kHistoryDaily[] = "daily";
inline constexpr char kHistoryWeekly[] = "weekly";

// The name of a job's active branch unless a fork gave another ("current").
inline constexpr char kCurrentBranchName[] = "נוכחי";

// Retention: runs kept per branch after each run, the default history page
// size, and the maximum age of a run (90 days).
inline constexpr int kRunsKeptPerBranch = 50;
inline constexpr int kDefaultRunListLimit = 50;
inline constexpr int64_t kMaxRunAgeSeconds = 90LL * 24 * 3600;

// The settings of a branch that its edit form gives as they are to be
// stored (the form's rules then check or complete some of them). A Branch
// holds them with the rest of its row; the application's edit form
// (app::BranchUpdate) holds them with what only the form carries, so a
// setting of this kind is declared once, here.
struct BranchSettings {
  std::string Name;
  std::string Description;
  std::string SourcePath;
  ::qs::store::DestType DestType;
  // A Branch's folder its files are in; the edit form's destination root.
  std::string DestPath;
  std::string SFTPHost;
  std::string SFTPUser;
  SignInMethod SFTPAuth = kSignInPassword;
  std::string SFTPKeyPath;  // the private key file of kSignInKey
  // An S3 destination: the Branch's DestRoot is the prefix inside the bucket.
  std::string S3Endpoint;  // "https://host[:port]" (http only after the user's consent)
  std::string S3Region;    // "" signs for us-east-1
  std::string S3Bucket;
  std::string S3AccessKeyID;
  bool S3VirtualHost = false;  // virtual-host addressing instead of path style
  bool S3AllowHttp = false;    // the user accepted a plain-http endpoint
  bool ScheduleEnabled = false;
  int64_t ScheduleIntervalMin = 0;
  ::qs::store::ScheduleKind ScheduleKind = kScheduleInterval;
  std::vector<std::string> ExcludePatterns;  // never absent on read
  int64_t ThrottleBytesPerSec = 0;
  bool VerifyChecksum = false;
  int CopyWorkers = 0;
  bool KeepLinks = true;  // symbolic links are backed up as links; false leaves them out
  // Each run reads the source files whose size and time match the backup
  // and compares them with the backup's manifest; a difference is kept
  // from the backup as possible corruption at the source.
  bool CompareContent = false;
};

// One version of a backup job (a row of backup_branches): its settings, and
// the settings whose edit form may leave the stored value (a calendar
// schedule's time and days, the warning, keeping history) or holds any
// integer for a rule to check (the port), the names the store derives, the
// protected texts and what its runs and forks recorded.
struct Branch : BranchSettings {
  std::string ID;
  std::string JobID;
  std::optional<std::string> ParentID;  // the branch this one continued from at a fork
  BranchStatus Status;
  std::string DestRoot;
  std::string ProjectName;
  int SFTPPort = 0;
  std::string SFTPPasswordEnc;     // protected password text; never written to JSON
  bool SFTPHasPassword = false;    // true when SFTPPasswordEnc is not empty (set on every read)
  std::string SFTPPassphraseEnc;   // the key's protected passphrase; never written to JSON
  bool SFTPHasPassphrase = false;  // true when SFTPPassphraseEnc is not empty (set on every read)
  std::string S3SecretEnc;         // the protected secret key; never written to JSON
  bool S3HasSecret = false;        // true when S3SecretEnc is not empty (set on every read)
  int ScheduleTime = 0;            // minutes after local midnight of a calendar schedule
  int ScheduleWeekdays = 0;        // bit 0 Sunday ... bit 6 Saturday
  int WarnAfterDays = 0;           // warn when no backup succeeded for this many days; 0 never
  std::optional<Time> LastRunAt;
  // How a frozen version shares its files with the other versions
  // ("clone", "link", "copy"); "" for an active branch or a version made
  // before versions shared files (a full copy).
  std::string ForkMethod;
  // "" normally; kDeleteIncomplete from the moment the deletion of the
  // version's files starts until its record goes: a version still showing
  // it had its deletion cut short and is no longer whole.
  std::string DeleteState;
  std::string LastStatus;  // RunStatus text of the latest run, "" if it never ran
  std::string LastError;
  Time CreatedAt;
  // The file system a local destination lives on when it is not the one of
  // the folder above it (a removable or separately mounted drive): its UUID
  // and label; "" when none was seen.
  std::string DriveUUID;
  std::string DriveLabel;
  std::optional<Time> WarnedAt;  // when the user was last warned that no backup succeeded
  // Keeping history (settings of the active branch, carried by every version):
  // a version is frozen automatically before a run changes anything, at most
  // once per HistoryPeriod (kHistory*), and always before a run that deletes
  // or replaces more than GuardPercent of the backed-up files and at least
  // GuardMinFiles of them. Thinning keeps every version of the last
  // ThinHours hours, the newest of each day for ThinDays days, of each week
  // for ThinWeeks weeks and of each month for ThinMonths months (0 turns a
  // rule off); KeepFreeGB > 0 removes the oldest automatic versions while
  // the destination has less free space than that.
  bool KeepHistory = false;
  std::string HistoryPeriod;
  int GuardPercent = 0;
  int GuardMinFiles = 0;
  int ThinHours = 0;
  int ThinDays = 0;
  int ThinWeeks = 0;
  int ThinMonths = 0;
  int KeepFreeGB = 0;
  // A frozen version's own facts: made automatically (not by the user),
  // when it was frozen, and the run it was frozen for ("" for none).
  bool Automatic = false;
  std::optional<Time> FrozenAt;
  std::string FrozenByRun;
};

// A backup job (a row of backup_jobs) with its branches.
struct Job {
  std::string ID;
  Time CreatedAt;
  int64_t SortOrder = 0;
  std::vector<Branch> Branches;  // active first, then frozen ones newest first
};

// One backup run (a row of backup_runs).
struct Run {
  std::string ID;
  std::string BranchID;
  Time StartedAt;
  std::optional<Time> FinishedAt;  // absent while running
  RunStatus Status;
  int64_t FilesCopied = 0;
  int64_t FilesDeleted = 0;
  int64_t FilesSkipped = 0;
  int64_t BytesCopied = 0;
  std::string PlanSummary;  // the plan summary as JSON text
  std::string Error;
  std::string LogPath;  // full path of the run's log file; "" when none
  RunKind Kind = kRunKindBackup;
};

// A job a configuration document would add: its new branch as it would be
// stored, and whether a job already here is the same (it is then skipped
// when the user asks for that).
struct ImportPreview {
  ::qs::store::Branch Branch;
  bool AlreadyHere = false;
};

// The application settings (the single app_settings row). A default-built
// record is all zero; DefaultSettings() gives the values of a fresh database.
struct Settings {
  std::string Language;
  std::string Theme;
  bool StartWithWindows = false;
  bool MinimizeToTray = false;
  bool NotifyOnFinish = false;
  std::string FeedURL;  // announcements feed address; "" asks for nothing
};

// Branch::DeleteState of a version whose files are being deleted, or whose
// deletion was cut short.
inline constexpr char kDeleteIncomplete[] = "incomplete";

// The values of a new job's active branch that the caller does not give.
inline constexpr int kDefaultSFTPPort = 22;
inline constexpr int64_t kDefaultScheduleIntervalMin = 60;
inline constexpr int kDefaultCopyWorkers = 3;
// A calendar schedule's default time (20:00), weekdays (Monday to Friday) and
// the default days without a successful backup before the user is warned.
inline constexpr int kDefaultScheduleTime = 20 * 60;
inline constexpr int kDefaultScheduleWeekdays = 0x3e;
inline constexpr int kDefaultWarnAfterDays = 7;
// Keeping history: the defaults of a new job.
inline constexpr int kDefaultGuardPercent = 10;
inline constexpr int kDefaultGuardMinFiles = 50;
inline constexpr int kDefaultThinHours = 24;
inline constexpr int kDefaultThinDays = 30;
inline constexpr int kDefaultThinWeeks = 26;
inline constexpr int kDefaultThinMonths = 24;

// The worker-count rule: 0 or less gives kDefaultCopyWorkers (3), more than 5 gives 5, anything
// else stays.
int ClampCopyWorkers(int64_t n);

// An error when text holds a NUL character: a path handed to the system
// would end there and name another file. `what` names the text ("the
// source folder").
Error RefuseNul(const std::string& what, const std::string& text);

// The refusal of a feed address that holds a NUL character.
inline constexpr char kFeedNulMessage[] = "the feed address contains a NUL character, which no address may hold";

// An error for a port no connection can use (outside 1-65535).
Error CheckPort(int64_t port);

// The settings of a fresh database ("he", "dark", off, on, on).
Settings DefaultSettings();

// The six exclude patterns of a new job's active branch, in order.
std::vector<std::string> DefaultExcludePatterns();

// A new job's active branch before it is stored: named kCurrentBranchName,
// active, with the given folders and project (an empty dest_type gives
// "local"), port 22, password sign-in, the schedule off at every 60 minutes
// (calendar rules at 20:00 Monday to Friday), a warning after 7 days without
// a successful backup,
// the default exclude patterns and 3 copy workers; everything else zero. The
// store gives it its ids and creation time.
Branch NewBranch(const std::string& source_path, const std::string& dest_root, const DestType& dest_type,
                 const std::string& dest_path, const std::string& project_name);

// JSON form of the records (keys in field order; times as RFC 3339 text with
// up to nine fraction digits; absent optional values as null).
Json ToJson(const Branch& b);
Json ToJson(const Job& j);  // no "branches" key when the list is empty
Json ToJson(const Run& r);
Json ToJson(const Settings& s);
Json ToJson(const ImportPreview& p);  // {"branch": ..., "alreadyHere": ...}
Json ToJson(const std::vector<ImportPreview>& list);
// JSON arrays of records (an empty list is []).
Json ToJson(const std::vector<Branch>& list);
Json ToJson(const std::vector<Job>& list);
Json ToJson(const std::vector<Run>& list);

// Reads records from JSON sent by the interface. Keys match without regard to
// letter case, unknown keys are ignored, missing keys and nulls leave the
// field at its zero value. A value of the wrong type is an error naming the
// field. BranchFromJson ignores any password key: the protected text never
// comes from outside.
Result<Branch> BranchFromJson(const Json& j);
Result<Settings> SettingsFromJson(const Json& j);

}  // namespace qs::store
