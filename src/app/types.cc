/*
 * Turns the App's data into the JSON the interface receives, and the edit form's JSON back into a
 * BranchUpdate. One field visitor serves both the reading of the form and the listing of its keys,
 * so the two cannot drift apart. The ToJson overloads build on each other: lists and bundles call
 * the overload of their elements, and branches and log entries are left to the store and backup
 * modules. The key names are what the interface reads, so renaming one here needs the same change
 * there.
 */
#include "app/types.h"

#include "common/json_decode.h"
#include "store/json_fields.h"

namespace qs::app {

namespace {

// The fields of the form in key order, each given to v.
template <typename U, typename V>
void VisitUpdateFields(U& u, V& v) {
  // A field added to the form must be visited here or in VisitBranchSettings, or it is neither
  // decoded nor listed as a key.
  v("id", u.ID);
  // The settings as the store lists them, then what only the form carries:
  // new secrets in clear and the choices to clear the stored ones.
  store::VisitBranchSettings(u, v);
  v("sftpPassword", u.SFTPPassword);
  v("clearPassword", u.ClearPassword);
  v("sftpPassphrase", u.SFTPPassphrase);
  v("clearPassphrase", u.ClearPassphrase);
  v("s3SecretKey", u.S3SecretKey);
  v("clearS3Secret", u.ClearS3Secret);
}

}  // namespace

Result<BranchUpdate> BranchUpdateFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("BranchUpdate: expected an object");
  BranchUpdate u;
  store::JsonFieldReader<store::JsonForm::kUpdate> r("BranchUpdate");
  // The visit hands the reader the fields of u, and Decode then takes the JSON, so it has to come
  // first. On an error the partly filled u is dropped.
  VisitUpdateFields(u, r);
  if (Error err = r.Decode(j)) return err;
  return u;
}

std::vector<std::string> BranchUpdateKeys() {
  // An empty form is enough, since only the names of its fields are wanted.
  BranchUpdate u;
  store::JsonKeyLister<store::JsonForm::kUpdate> keys;
  VisitUpdateFields(u, keys);
  return keys.Take();
}

Json ToJson(const ScheduleInfo& s) {
  // A time that is not set is sent as null, so its key is always present; others are converted to
  // UTC before formatting.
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
  // Starts as an array so that an empty list is sent as [] and not as null.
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
  // ok and error are written in each event, so they also appear while finished is still false.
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
  // The branch is written whether or not the fork succeeded; ok tells the two apart.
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
  // Entries that are absent become null, while a present but empty list becomes [], so the
  // interface can tell them apart.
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
