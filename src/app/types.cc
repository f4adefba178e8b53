#include "app/types.h"

#include "common/json_decode.h"

namespace qs::app {

Result<BranchUpdate> BranchUpdateFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("BranchUpdate: expected an object");
  BranchUpdate u;
  ObjectDecoder d("BranchUpdate");
  d.Text("id", &u.ID);
  d.Text("name", &u.Name);
  d.Text("description", &u.Description);
  d.Text("sourcePath", &u.SourcePath);
  d.Text("destType", &u.DestType);
  d.Text("destPath", &u.DestPath);
  d.Text("sftpHost", &u.SFTPHost);
  d.Int64("sftpPort", &u.SFTPPort);
  d.Text("sftpUser", &u.SFTPUser);
  d.Text("sftpPassword", &u.SFTPPassword);
  d.Bool("clearPassword", &u.ClearPassword);
  d.Text("sftpAuth", &u.SFTPAuth);
  d.Text("sftpKeyPath", &u.SFTPKeyPath);
  d.Text("sftpPassphrase", &u.SFTPPassphrase);
  d.Bool("clearPassphrase", &u.ClearPassphrase);
  d.Text("s3Endpoint", &u.S3Endpoint);
  d.Text("s3Region", &u.S3Region);
  d.Text("s3Bucket", &u.S3Bucket);
  d.Text("s3AccessKeyId", &u.S3AccessKeyID);
  d.Text("s3SecretKey", &u.S3SecretKey);
  d.Bool("clearS3Secret", &u.ClearS3Secret);
  d.Bool("s3VirtualHost", &u.S3VirtualHost);
  d.Bool("scheduleEnabled", &u.ScheduleEnabled);
  d.Int64("scheduleIntervalMinutes", &u.ScheduleIntervalMin);
  d.Text("scheduleKind", &u.ScheduleKind);
  d.Int64("scheduleTime", &u.ScheduleTime);
  d.Int64("scheduleWeekdays", &u.ScheduleWeekdays);
  d.Int64("warnAfterDays", &u.WarnAfterDays);
  d.TextList("excludePatterns", &u.ExcludePatterns, /*null_items=*/false);
  d.Int64("throttleBytesPerSec", &u.ThrottleBytesPerSec);
  d.Bool("verifyChecksum", &u.VerifyChecksum);
  d.Int64("copyWorkers", &u.CopyWorkers);
  d.Bool("keepLinks", &u.KeepLinks);
  d.Bool("compareContent", &u.CompareContent);
  d.Field("keepHistory", [&u](const Json& v, const std::string& field) {
    if (!v.is_boolean()) return Error::New(field + ": expected a flag");
    u.KeepHistory = v.get<bool>();
    return Error();
  });
  d.Text("historyPeriod", &u.HistoryPeriod);
  d.Int64("guardPercent", &u.GuardPercent);
  d.Int64("guardMinFiles", &u.GuardMinFiles);
  d.Int64("thinHours", &u.ThinHours);
  d.Int64("thinDays", &u.ThinDays);
  d.Int64("thinWeeks", &u.ThinWeeks);
  d.Int64("thinMonths", &u.ThinMonths);
  d.Int64("keepFreeGb", &u.KeepFreeGB);
  if (Error err = d.Decode(j)) return err;
  return u;
}

Json ToJson(const ScheduleInfo& s) {
  auto time = [](const std::optional<Time>& t) { return t ? Json(t->UTC().Format()) : Json(); };
  Json j = Json::object();
  j["branchId"] = s.BranchID;
  j["nextRunAt"] = time(s.NextRunAt);
  j["waiting"] = s.Waiting;
  j["waitingFor"] = s.WaitingFor;
  j["waitingSince"] = time(s.WaitingSince);
  j["retryAt"] = time(s.RetryAt);
  j["whenConnected"] = s.WhenConnected;
  j["overdue"] = s.Overdue;
  j["lastSuccessAt"] = time(s.LastSuccessAt);
  return j;
}

Json ToJson(const std::vector<ScheduleInfo>& list) {
  Json j = Json::array();
  for (const auto& s : list) j.push_back(ToJson(s));
  return j;
}

Json ToJson(const ForkResult& r) {
  Json j = Json::object();
  j["async"] = r.Async;
  j["branch"] = store::ToJson(r.Branch);
  j["linkFallbacks"] = r.LinkFallbacks;
  return j;
}

Json ToJson(const DeleteProgressEvent& e) {
  Json j = Json::object();
  j["branchId"] = e.BranchID;
  j["removed"] = e.Removed;
  j["finished"] = e.Finished;
  j["ok"] = e.OK;
  j["error"] = e.Error;
  return j;
}

Json ToJson(const ForkProgressEvent& e) {
  Json j = Json::object();
  j["activeId"] = e.ActiveID;
  j["done"] = e.Done;
  j["total"] = e.Total;
  j["currentFile"] = e.CurrentFile;
  j["percent"] = e.Percent;
  j["message"] = e.Message;
  return j;
}

Json ToJson(const ForkFinishedEvent& e) {
  Json j = Json::object();
  j["ok"] = e.OK;
  j["error"] = e.Error;
  j["activeId"] = e.ActiveID;
  j["branch"] = store::ToJson(e.Branch);
  j["linkFallbacks"] = e.LinkFallbacks;
  return j;
}

Json ToJson(const RunInfo& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["branchId"] = r.BranchID;
  j["startedAt"] = r.StartedAt;
  j["finishedAt"] = r.FinishedAt;
  j["status"] = r.Status;
  j["filesCopied"] = r.FilesCopied;
  j["filesDeleted"] = r.FilesDeleted;
  j["filesSkipped"] = r.FilesSkipped;
  j["bytesCopied"] = r.BytesCopied;
  j["error"] = r.Error;
  j["logPath"] = r.LogPath;
  j["kind"] = r.Kind;
  return j;
}

Json ToJson(const LogEntries& entries) {
  if (!entries) return Json();
  Json arr = Json::array();
  for (const auto& e : *entries) arr.push_back(backup::ToJson(e));
  return arr;
}

Json ToJson(const BranchLogBundle& b) {
  Json j = Json::object();
  Json runs = Json::array();
  for (const auto& r : b.Runs) runs.push_back(ToJson(r));
  j["runs"] = std::move(runs);
  j["selectedRunId"] = b.SelectedRunID;
  j["logText"] = b.LogText;
  j["logPath"] = b.LogPath;
  j["entries"] = ToJson(b.Entries);
  j["error"] = b.Error;
  return j;
}

Json ToJson(const RemoteDirEntry& e) {
  Json j = Json::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  return j;
}

Json ToJson(const std::vector<RemoteDirEntry>& list) {
  Json arr = Json::array();
  for (const auto& e : list) arr.push_back(ToJson(e));
  return arr;
}

}  // namespace qs::app
