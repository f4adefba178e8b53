// The configuration document: the export of every job's branches as JSON and
// the import of such a document as new jobs.
#include <utility>

#include "common/json.h"
#include "common/json_decode.h"
#include "store/internal.h"
#include "store/json_fields.h"
#include "store/pool.h"

namespace qs::store {

namespace {

// A branch as the configuration document holds it.
struct ConfigBranch {
  std::string Name;
  std::string Description;
  std::string Status;
  std::string SourcePath;
  std::string DestType;
  std::string DestRoot;
  std::string ProjectName;
  std::string DestPath;
  std::string SFTPHost;
  int SFTPPort = 0;  // a number beyond int is a decoding error naming the field
  std::string SFTPUser;
  std::string SFTPAuth;  // "" (a file from before the choice) signs in with a password
  std::string SFTPKeyPath;
  std::string S3Endpoint;
  std::string S3Region;
  std::string S3Bucket;
  std::string S3AccessKeyID;
  bool S3VirtualHost = false;
  bool ScheduleEnabled = false;
  int64_t ScheduleIntervalMin = 0;
  // Missing keys (a document from before these existed) keep a new branch's values.
  std::string ScheduleKind = kScheduleInterval;
  int ScheduleTime = kDefaultScheduleTime;
  int ScheduleWeekdays = kDefaultScheduleWeekdays;
  int WarnAfterDays = kDefaultWarnAfterDays;
  std::vector<std::string> ExcludePatterns;
  int64_t ThrottleBytesPerSec = 0;
  bool VerifyChecksum = false;
  int64_t CopyWorkers = 0;  // any integer; the worker-count rule brings it into range
  bool KeepLinks = true;
  bool CompareContent = false;
};

struct ConfigJob {
  std::vector<ConfigBranch> Branches;
};

Json ConfigBranchJson(Branch b) {
  b.CopyWorkers = ClampCopyWorkers(b.CopyWorkers);
  JsonFieldWriter<JsonForm::kDocument> w;
  VisitBranchSettings(b, w);
  return w.Take();
}

Error DecodeConfigBranch(const Json& j, ConfigBranch* b) {
  JsonFieldReader<JsonForm::kDocument> r("ConfigBranch");
  VisitBranchSettings(*b, r);
  return r.Decode(j);
}

// Decodes a list of objects with decode_one; null leaves an empty list.
template <typename T, typename DecodeFn>
ObjectDecoder::FieldFn ObjectList(std::vector<T>* out, const std::string& elem_type, DecodeFn decode_one) {
  return [out, elem_type, decode_one](const Json& v, const std::string& field) -> Error {
    if (!v.is_array()) return ObjectDecoder::TypeError(v, field, "[]" + elem_type);
    std::vector<T> list;
    for (const auto& item : v) {
      T elem;
      if (Error err = decode_one(item, &elem)) return err;
      list.push_back(std::move(elem));
    }
    *out = std::move(list);
    return Error();
  };
}

Error DecodeConfigJob(const Json& j, ConfigJob* job) {
  ObjectDecoder d("ConfigJob");
  d.Field("branches", ObjectList<ConfigBranch>(&job->Branches, "ConfigBranch", DecodeConfigBranch));
  return d.Decode(j);
}

constexpr char kNotAConfig[] =
    "this file is not a backup configuration: it has no list of jobs (export one with Export to see the form)";

Result<std::vector<ConfigJob>> DecodeConfig(const std::string& data) {
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New(kNotAConfig);
  std::vector<ConfigJob> jobs;
  ObjectDecoder d("Config");
  d.Field("jobs", ObjectList<ConfigJob>(&jobs, "ConfigJob", DecodeConfigJob));
  if (Error err = d.Decode(*parsed)) return err;
  if (jobs.empty()) return Error::New(kNotAConfig);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].Branches.empty()) {
      return Error::New("job " + std::to_string(i + 1) + " of the configuration has no branches: nothing was imported");
    }
  }
  return jobs;
}

// The branch of a configuration job that is imported: the first, replaced
// by every later one marked active.
const ConfigBranch& PickBranch(const ConfigJob& job) {
  const ConfigBranch* pick = &job.Branches.front();
  for (size_t i = 1; i < job.Branches.size(); ++i) {
    if (job.Branches[i].Status == kBranchActive) pick = &job.Branches[i];
  }
  return *pick;
}

// Values no rule can make sense of, in the branch a job imports.
Error CheckImported(const ConfigBranch& b, size_t job_number) {
  const std::string where = " (job " + std::to_string(job_number) + " of the configuration)";
  if (Error err = CheckPort(b.SFTPPort == 0 ? kDefaultSFTPPort : b.SFTPPort)) return Error::New(err.message() + where);
  if (b.ThrottleBytesPerSec < 0) {
    return Error::New("the throttle must not be negative: " + std::to_string(b.ThrottleBytesPerSec) + where);
  }
  if (Error err = RefuseNulInBranch(b)) return Error::New(err.message() + where);
  return Error();
}

// The new branch an imported job starts with. A folder or project name the
// document leaves out comes from the other names it has; every other value
// it leaves at zero keeps the default of a new branch.
Branch ImportedBranch(const ConfigBranch& pick) {
  const std::string dest_root = pick.DestRoot.empty() ? pick.DestPath : pick.DestRoot;
  std::string project = pick.ProjectName;
  if (project.empty()) project = pick.Name;
  if (project.empty()) project = "Backup";
  const std::string dest_path = pick.DestPath.empty() ? dest_root : pick.DestPath;
  Branch b = NewBranch(pick.SourcePath, dest_root, pick.DestType, dest_path, project);
  b.Description = pick.Description;
  b.SFTPHost = pick.SFTPHost;
  if (pick.SFTPPort != 0) b.SFTPPort = pick.SFTPPort;
  b.SFTPUser = pick.SFTPUser;
  if (!pick.SFTPAuth.empty()) b.SFTPAuth = pick.SFTPAuth;
  b.SFTPKeyPath = pick.SFTPKeyPath;
  b.S3Endpoint = pick.S3Endpoint;
  b.S3Region = pick.S3Region;
  b.S3Bucket = pick.S3Bucket;
  b.S3AccessKeyID = pick.S3AccessKeyID;
  b.S3VirtualHost = pick.S3VirtualHost;
  b.ScheduleEnabled = pick.ScheduleEnabled;
  if (pick.ScheduleIntervalMin > 0) b.ScheduleIntervalMin = pick.ScheduleIntervalMin;
  b.ScheduleKind = pick.ScheduleKind;
  if (pick.ScheduleTime >= 0 && pick.ScheduleTime < 24 * 60) b.ScheduleTime = pick.ScheduleTime;
  b.ScheduleWeekdays = pick.ScheduleWeekdays & 0x7f;
  b.WarnAfterDays = pick.WarnAfterDays < 0 ? 0 : pick.WarnAfterDays;
  if (!pick.ExcludePatterns.empty()) b.ExcludePatterns = pick.ExcludePatterns;
  b.ThrottleBytesPerSec = pick.ThrottleBytesPerSec;
  b.VerifyChecksum = pick.VerifyChecksum;
  b.CopyWorkers = ClampCopyWorkers(pick.CopyWorkers);
  b.KeepLinks = pick.KeepLinks;
  b.CompareContent = pick.CompareContent;
  return b;
}

}  // namespace

Result<std::string> Store::ExportConfig() {
  auto jobs = ListJobs();
  if (!jobs.ok()) return jobs.error();
  Json doc = Json::object();
  doc["version"] = 1;
  Json list;  // null when there are no jobs
  for (const auto& job : *jobs) {
    Json branches;  // null when the job has no branches
    for (const auto& b : job.Branches) branches.push_back(ConfigBranchJson(b));
    Json j = Json::object();
    j["branches"] = std::move(branches);
    list.push_back(std::move(j));
  }
  doc["jobs"] = std::move(list);
  return MarshalIndent(doc);
}

Error Store::ImportConfig(const std::string& data) {
  auto jobs = DecodeConfig(data);
  if (!jobs.ok()) return jobs.error();
  // Every job is checked before the first is added: a refused document
  // imports nothing.
  for (size_t i = 0; i < jobs->size(); ++i) {
    if (Error err = CheckImported(PickBranch((*jobs)[i]), i + 1)) return err;
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  for (const ConfigJob& job : *jobs) {
    auto created = InsertJob(**conn, ImportedBranch(PickBranch(job)));
    if (!created.ok()) return created.error();
  }
  return Error();
}

}  // namespace qs::store
