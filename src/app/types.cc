#include "app/types.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>

namespace qs::app {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Error TypeError(const std::string& key, const char* want) {
  return Error::New("BranchUpdate." + key + ": expected " + want);
}

}  // namespace

Result<BranchUpdate> BranchUpdateFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("BranchUpdate: expected an object");
  BranchUpdate u;
  using Setter = std::function<Error(const Json&, const std::string&)>;
  auto text = [](std::string* out) -> Setter {
    return [out](const Json& v, const std::string& key) {
      if (!v.is_string()) return TypeError(key, "a string");
      *out = v.get<std::string>();
      return Error();
    };
  };
  auto flag = [](bool* out) -> Setter {
    return [out](const Json& v, const std::string& key) {
      if (!v.is_boolean()) return TypeError(key, "a boolean");
      *out = v.get<bool>();
      return Error();
    };
  };
  auto integer = [](int64_t* out) -> Setter {
    return [out](const Json& v, const std::string& key) {
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return TypeError(key, "a 64-bit integer");
        }
        *out = static_cast<int64_t>(v.get<uint64_t>());
        return Error();
      }
      if (!v.is_number_integer()) return TypeError(key, "an integer");
      *out = v.get<int64_t>();
      return Error();
    };
  };
  auto list = [](std::vector<std::string>* out) -> Setter {
    return [out](const Json& v, const std::string& key) {
      if (!v.is_array()) return TypeError(key, "a list of strings");
      std::vector<std::string> items;
      for (const auto& item : v) {
        if (!item.is_string()) return TypeError(key, "a list of strings");
        items.push_back(item.get<std::string>());
      }
      *out = std::move(items);
      return Error();
    };
  };
  const std::map<std::string, Setter> fields = {
      {"id", text(&u.ID)},
      {"name", text(&u.Name)},
      {"description", text(&u.Description)},
      {"sourcepath", text(&u.SourcePath)},
      {"desttype", text(&u.DestType)},
      {"destpath", text(&u.DestPath)},
      {"sftphost", text(&u.SFTPHost)},
      {"sftpport", integer(&u.SFTPPort)},
      {"sftpuser", text(&u.SFTPUser)},
      {"sftppassword", text(&u.SFTPPassword)},
      {"clearpassword", flag(&u.ClearPassword)},
      {"sftpauth", text(&u.SFTPAuth)},
      {"sftpkeypath", text(&u.SFTPKeyPath)},
      {"sftppassphrase", text(&u.SFTPPassphrase)},
      {"clearpassphrase", flag(&u.ClearPassphrase)},
      {"scheduleenabled", flag(&u.ScheduleEnabled)},
      {"scheduleintervalminutes", integer(&u.ScheduleIntervalMin)},
      {"excludepatterns", list(&u.ExcludePatterns)},
      {"throttlebytespersec", integer(&u.ThrottleBytesPerSec)},
      {"verifychecksum", flag(&u.VerifyChecksum)},
      {"copyworkers", integer(&u.CopyWorkers)},
  };
  for (const auto& [key, value] : j.items()) {
    auto it = fields.find(Lower(key));
    if (it == fields.end()) continue;
    if (value.is_null()) {
      if (it->first == "excludepatterns") u.ExcludePatterns.clear();
      continue;
    }
    if (Error err = it->second(value, key)) return err;
  }
  return u;
}

Json ToJson(const ForkResult& r) {
  Json j = Json::object();
  j["async"] = r.Async;
  j["branch"] = store::ToJson(r.Branch);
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
