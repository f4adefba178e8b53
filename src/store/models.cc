#include "store/models.h"

#include <climits>
#include <functional>
#include <utility>

#include "common/json_decode.h"

namespace qs::store {

int ClampCopyWorkers(int64_t n) {
  if (n <= 0) return kDefaultCopyWorkers;
  if (n > 5) return 5;
  return static_cast<int>(n);
}

Error RefuseNul(const std::string& what, const std::string& text) {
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
  b.ExcludePatterns = DefaultExcludePatterns();
  b.CopyWorkers = kDefaultCopyWorkers;
  return b;
}

namespace {

Json OptionalTime(const std::optional<Time>& t) { return t ? Json(t->Format()) : Json(); }
Json OptionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

template <typename T>
Json ListToJson(const std::vector<T>& list) {
  Json arr = Json::array();
  for (const auto& item : list) arr.push_back(ToJson(item));
  return arr;
}

}  // namespace

Json ToJson(const Branch& b) {
  Json j = Json::object();
  j["id"] = b.ID;
  j["jobId"] = b.JobID;
  j["parentId"] = OptionalText(b.ParentID);
  j["name"] = b.Name;
  j["description"] = b.Description;
  j["status"] = b.Status;
  j["sourcePath"] = b.SourcePath;
  j["destType"] = b.DestType;
  j["destRoot"] = b.DestRoot;
  j["projectName"] = b.ProjectName;
  j["destPath"] = b.DestPath;
  j["sftpHost"] = b.SFTPHost;
  j["sftpPort"] = b.SFTPPort;
  j["sftpUser"] = b.SFTPUser;
  j["sftpHasPassword"] = b.SFTPHasPassword;
  j["sftpAuth"] = b.SFTPAuth;
  j["sftpKeyPath"] = b.SFTPKeyPath;
  j["sftpHasPassphrase"] = b.SFTPHasPassphrase;
  j["scheduleEnabled"] = b.ScheduleEnabled;
  j["scheduleIntervalMinutes"] = b.ScheduleIntervalMin;
  j["excludePatterns"] = ArrayJson(b.ExcludePatterns);
  j["throttleBytesPerSec"] = b.ThrottleBytesPerSec;
  j["verifyChecksum"] = b.VerifyChecksum;
  j["copyWorkers"] = b.CopyWorkers;
  j["lastRunAt"] = OptionalTime(b.LastRunAt);
  j["lastStatus"] = b.LastStatus;
  j["lastError"] = b.LastError;
  j["createdAt"] = b.CreatedAt.Format();
  return j;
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
  Json j = Json::object();
  j["id"] = r.ID;
  j["branchId"] = r.BranchID;
  j["startedAt"] = r.StartedAt.Format();
  j["finishedAt"] = OptionalTime(r.FinishedAt);
  j["status"] = r.Status;
  j["filesCopied"] = r.FilesCopied;
  j["filesDeleted"] = r.FilesDeleted;
  j["filesSkipped"] = r.FilesSkipped;
  j["bytesCopied"] = r.BytesCopied;
  j["planSummary"] = r.PlanSummary;
  j["error"] = r.Error;
  j["logPath"] = r.LogPath;
  j["kind"] = r.Kind;
  return j;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["language"] = s.Language;
  j["theme"] = s.Theme;
  j["startWithWindows"] = s.StartWithWindows;
  j["minimizeToTray"] = s.MinimizeToTray;
  j["notifyOnFinish"] = s.NotifyOnFinish;
  j["feedUrl"] = s.FeedURL;
  return j;
}

Json ToJson(const std::vector<Branch>& list) { return ListToJson(list); }
Json ToJson(const std::vector<Job>& list) { return ListToJson(list); }
Json ToJson(const std::vector<Run>& list) { return ListToJson(list); }

Result<Branch> BranchFromJson(const Json& j) {
  Branch b;
  ObjectDecoder d("Branch");
  d.Text("id", &b.ID);
  d.Text("jobId", &b.JobID);
  d.OptionalText("parentId", &b.ParentID);
  d.Text("name", &b.Name);
  d.Text("description", &b.Description);
  d.Text("status", &b.Status);
  d.Text("sourcePath", &b.SourcePath);
  d.Text("destType", &b.DestType);
  d.Text("destRoot", &b.DestRoot);
  d.Text("projectName", &b.ProjectName);
  d.Text("destPath", &b.DestPath);
  d.Text("sftpHost", &b.SFTPHost);
  d.Int("sftpPort", &b.SFTPPort);
  d.Text("sftpUser", &b.SFTPUser);
  d.Bool("sftpHasPassword", &b.SFTPHasPassword);
  d.Text("sftpAuth", &b.SFTPAuth);
  d.Text("sftpKeyPath", &b.SFTPKeyPath);
  d.Bool("sftpHasPassphrase", &b.SFTPHasPassphrase);
  d.Bool("scheduleEnabled", &b.ScheduleEnabled);
  d.Int64("scheduleIntervalMinutes", &b.ScheduleIntervalMin);
  d.TextList("excludePatterns", &b.ExcludePatterns);
  d.Int64("throttleBytesPerSec", &b.ThrottleBytesPerSec);
  d.Bool("verifyChecksum", &b.VerifyChecksum);
  d.Int("copyWorkers", &b.CopyWorkers);
  d.OptionalTime("lastRunAt", &b.LastRunAt);
  d.Text("lastStatus", &b.LastStatus);
  d.Text("lastError", &b.LastError);
  d.TimeValue("createdAt", &b.CreatedAt);
  if (Error err = d.Decode(j)) return err;
  return b;
}

Result<Settings> SettingsFromJson(const Json& j) {
  Settings s;
  ObjectDecoder d("Settings");
  d.Text("language", &s.Language);
  d.Text("theme", &s.Theme);
  d.Bool("startWithWindows", &s.StartWithWindows);
  d.Bool("minimizeToTray", &s.MinimizeToTray);
  d.Bool("notifyOnFinish", &s.NotifyOnFinish);
  d.Text("feedUrl", &s.FeedURL);
  if (Error err = d.Decode(j)) return err;
  return s;
}

}  // namespace qs::store
