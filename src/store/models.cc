/*
 * Supplies the starting values of new records, a few checks on single values, and the JSON form of
 * the store's records. Branch and Settings each have one field list that serves both directions:
 * ToJson visits it with a writer, and the FromJson functions visit it with a reader and then
 * decode. Job, Run and ImportPreview are only written here, so their keys are set directly. Lists
 * go through one template that picks the ToJson overload of its element type. Nothing here touches
 * the database or keeps state between calls.
 */
#include "store/models.h"

#include <climits>
#include <functional>
#include <utility>

#include "common/json_decode.h"
#include "store/json_fields.h"

namespace qs::store {

// The tests run on the 64-bit value, so the cast sees only 1 to 5: 4294967297 gives 5, where
// narrowing first could have wrapped it to 1.
int ClampCopyWorkers(int64_t n) {
  if (n <= 0) return kDefaultCopyWorkers;
  if (n > 5) return 5;
  return static_cast<int>(n);
}

Error RefuseNul(const std::string& what, const std::string& text) {
  // Searches the string's whole stored length, so text after an embedded NUL does not hide it.
  if (text.find('\0') == std::string::npos) return Error();
  return Error::New(what + " contains a NUL character, which no file name may hold");
}

Error CheckPort(int64_t port) {
  if (port >= 1 && port <= 65535) return Error();
  return Error::New("port " + std::to_string(port) + " is out of range: choose a port from 1 to 65535");
}

Settings DefaultSettings() {
  Settings s;
  s.Language = "he";
  s.Theme = "dark";
  s.StartWithWindows = false;
  s.MinimizeToTray = true;
  s.NotifyOnFinish = true;
  s.FeedURL = "";
  return s;
}

std::vector<std::string> DefaultExcludePatterns() {
  return {"node_modules/**", ".git/**", "**/*.tmp", "Thumbs.db", "desktop.ini", "**/.DS_Store"};
}

// HistoryDiffersFromNewJob compares branches with a record built here, so changing a history
// default below also changes which branches name their history settings in a configuration
// document. KeepFreeGB is not set and stays 0, which leaves that rule off.
Branch NewBranch(const std::string& source_path, const std::string& dest_root, const DestType& dest_type,
                 const std::string& dest_path, const std::string& project_name) {
  Branch b;
  b.Name = kCurrentBranchName;
  b.Status = kBranchActive;
  b.SourcePath = source_path;
  b.DestType = dest_type.empty() ? std::string(kDestLocal) : dest_type;
  b.DestRoot = dest_root;
  b.ProjectName = project_name;
  b.DestPath = dest_path;
  b.SFTPPort = kDefaultSFTPPort;
  b.SFTPAuth = kSignInPassword;
  b.ScheduleIntervalMin = kDefaultScheduleIntervalMin;
  b.ScheduleKind = kScheduleInterval;
  b.ScheduleTime = kDefaultScheduleTime;
  b.ScheduleWeekdays = kDefaultScheduleWeekdays;
  b.WarnAfterDays = kDefaultWarnAfterDays;
  b.ExcludePatterns = DefaultExcludePatterns();
  b.CopyWorkers = kDefaultCopyWorkers;
  // A new job keeps history; jobs stored before history existed keep the
  // setting they were stored with (off).
  b.KeepHistory = true;
  b.HistoryPeriod = kHistoryDaily;
  b.GuardPercent = kDefaultGuardPercent;
  b.GuardMinFiles = kDefaultGuardMinFiles;
  b.ThinHours = kDefaultThinHours;
  b.ThinDays = kDefaultThinDays;
  b.ThinWeeks = kDefaultThinWeeks;
  b.ThinMonths = kDefaultThinMonths;
  return b;
}

namespace {

// The JSON fields of a Branch, in key order. The protected texts are not
// among them: they never leave the store, nor come in from outside.
template <typename B, typename V>
void VisitBranchFields(B& b, V& v) {
  v("id", b.ID);
  v("jobId", b.JobID);
  v("parentId", b.ParentID);
  // Both callers use the record form, so the groups a document holds conditionally are all
  // visited: keepLinks is written even when it is true.
  VisitBranchSettings(b, v);
  v("lastRunAt", b.LastRunAt);
  v("lastStatus", b.LastStatus);
  v("lastError", b.LastError);
  v("createdAt", b.CreatedAt);
  v("driveUuid", b.DriveUUID);
  v("driveLabel", b.DriveLabel);
  v("warnedAt", b.WarnedAt);
}

// S is deduced as const Settings for writing and as Settings for reading, so a key added here
// takes effect in both directions.
template <typename S, typename V>
void VisitSettingsFields(S& s, V& v) {
  v("language", s.Language);
  v("theme", s.Theme);
  v("startWithWindows", s.StartWithWindows);
  v("minimizeToTray", s.MinimizeToTray);
  v("notifyOnFinish", s.NotifyOnFinish);
  v("feedUrl", s.FeedURL);
}

template <typename T>
Json ListToJson(const std::vector<T>& list) {
  // A default Json would be null, so the array is created explicitly for the empty list.
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(ToJson(item));
  return arr;
}

}  // namespace

Json ToJson(const Branch& b) {
  JsonFieldWriter<> w;
  VisitBranchFields(b, w);
  return w.Take();
}

Json ToJson(const Job& job) {
  Json j = Json::object();
  j["id"] = job.ID;
  j["createdAt"] = job.CreatedAt.Format();
  j["sortOrder"] = job.SortOrder;
  if (!job.Branches.empty()) j["branches"] = ListToJson(job.Branches);
  return j;
}

Json ToJson(const Run& r) {
  JsonFieldWriter<> w;
  w("id", r.ID);
  w("branchId", r.BranchID);
  w("startedAt", r.StartedAt);
  w("finishedAt", r.FinishedAt);
  w("status", r.Status);
  w("filesCopied", r.FilesCopied);
  w("filesDeleted", r.FilesDeleted);
  w("filesSkipped", r.FilesSkipped);
  w("bytesCopied", r.BytesCopied);
  w("planSummary", r.PlanSummary);
  w("error", r.Error);
  w("logPath", r.LogPath);
  w("kind", r.Kind);
  return w.Take();
}

Json ToJson(const Settings& s) {
  JsonFieldWriter<> w;
  VisitSettingsFields(s, w);
  return w.Take();
}

Json ToJson(const ImportPreview& p) {
  Json j = Json::object();
  j["branch"] = ToJson(p.Branch);
  j["alreadyHere"] = p.AlreadyHere;
  return j;
}

Json ToJson(const std::vector<ImportPreview>& list) { return ListToJson(list); }
Json ToJson(const std::vector<Branch>& list) { return ListToJson(list); }
Json ToJson(const std::vector<Job>& list) { return ListToJson(list); }
Json ToJson(const std::vector<Run>& list) { return ListToJson(list); }

// Visiting only registers the addresses of b's fields; Decode then fills them. The visit must
// therefore come first, and b must stay in place until Decode returns. On an error the partly
// filled b is dropped.
Result<Branch> BranchFromJson(const Json& j) {
  Branch b;
  JsonFieldReader<> r("Branch");
  VisitBranchFields(b, r);
  if (Error err = r.Decode(j)) return err;
  return b;
}

Result<Settings> SettingsFromJson(const Json& j) {
  // Starts from zero values, not DefaultSettings: an object without "minimizeToTray" reads as
  // false, though a fresh database has true.
  Settings s;
  JsonFieldReader<> r("Settings");
  VisitSettingsFields(s, r);
  if (Error err = r.Decode(j)) return err;
  return s;
}

}  // namespace qs::store
