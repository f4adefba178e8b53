// The configuration document: the export of every job's branches as JSON and
// the import of such a document as new jobs.
#include <cctype>
#include <utility>

#include "common/json.h"
#include "common/json_decode.h"
#include "common/text.h"
#include "store/internal.h"
#include "store/json_fields.h"
#include "store/pool.h"

namespace qs::store {

namespace {

// A job of the configuration document: its branches as the document holds
// them.
struct ConfigJob {
  std::vector<Branch> Branches;
};

Json ConfigBranchJson(Branch b) {
  b.CopyWorkers = ClampCopyWorkers(b.CopyWorkers);
  JsonFieldWriter<JsonForm::kDocument> w;
  VisitBranchSettings(b, w);
  return w.Take();
}

// Reads a branch of the document onto a new branch's settings, so that a key
// the document leaves out (one from before the setting existed) keeps a new
// job's value. The names, the status and the destination type start empty:
// the import derives them from what the document holds.
Error DecodeConfigBranch(const Json& j, Branch* b) {
  *b = NewBranch("", "", "", "", "");
  b->Name.clear();
  b->Status.clear();
  b->DestType.clear();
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
  d.Field("branches", ObjectList<Branch>(&job->Branches, "ConfigBranch", DecodeConfigBranch));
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
const Branch& PickBranch(const ConfigJob& job) {
  const Branch* pick = &job.Branches.front();
  for (size_t i = 1; i < job.Branches.size(); ++i) {
    if (job.Branches[i].Status == kBranchActive) pick = &job.Branches[i];
  }
  return *pick;
}

// Values no rule can make sense of, in the branch a job imports.
Error CheckImported(const Branch& b, size_t job_number) {
  const std::string where = " (job " + std::to_string(job_number) + " of the configuration)";
  if (Error err = CheckPort(b.SFTPPort == 0 ? kDefaultSFTPPort : b.SFTPPort)) return Error::New(err.message() + where);
  if (b.ThrottleBytesPerSec < 0) {
    return Error::New("the throttle must not be negative: " + std::to_string(b.ThrottleBytesPerSec) + where);
  }
  if (Error err = RefuseNulInBranch(b)) return Error::New(err.message() + where);
  const std::string& p = b.HistoryPeriod;
  if (p != kHistoryEveryRun && p != kHistoryHourly && p != kHistoryDaily && p != kHistoryWeekly) {
    return Error::New("unknown history period \"" + p + "\": choose run, hourly, daily or weekly" + where);
  }
  if (b.GuardPercent < 0 || b.GuardPercent > 100) {
    return Error::New("the share of changed files must be 0 to 100 percent" + where);
  }
  for (int n : {b.GuardMinFiles, b.ThinHours, b.ThinDays, b.ThinWeeks, b.ThinMonths, b.KeepFreeGB}) {
    if (n < 0) return Error::New("a history setting must not be negative: " + std::to_string(n) + where);
  }
  return Error();
}

// The new branch an imported job starts with: the document's settings, a
// new job's where the document has none. A folder or project name the
// document leaves out comes from the other names it has; a zero port,
// interval, worker count or pattern list, and an empty sign-in method, keep
// a new job's value; a time of day out of range keeps the default time.
Branch ImportedBranch(const Branch& pick) {
  const std::string dest_root = pick.DestRoot.empty() ? pick.DestPath : pick.DestRoot;
  std::string project = pick.ProjectName;
  if (project.empty()) project = pick.Name;
  if (project.empty()) project = "Backup";
  const std::string dest_path = pick.DestPath.empty() ? dest_root : pick.DestPath;
  const Branch fresh = NewBranch(pick.SourcePath, dest_root, pick.DestType, dest_path, project);
  Branch b = pick;
  b.Name = fresh.Name;
  b.Status = fresh.Status;
  b.DestType = fresh.DestType;
  b.DestRoot = fresh.DestRoot;
  b.ProjectName = fresh.ProjectName;
  b.DestPath = fresh.DestPath;
  if (b.SFTPPort == 0) b.SFTPPort = fresh.SFTPPort;
  if (b.SFTPAuth.empty()) b.SFTPAuth = fresh.SFTPAuth;
  if (b.ScheduleIntervalMin <= 0) b.ScheduleIntervalMin = fresh.ScheduleIntervalMin;
  if (b.ScheduleTime < 0 || b.ScheduleTime >= 24 * 60) b.ScheduleTime = fresh.ScheduleTime;
  b.ScheduleWeekdays &= 0x7f;
  if (b.WarnAfterDays < 0) b.WarnAfterDays = 0;
  if (b.ExcludePatterns.empty()) b.ExcludePatterns = fresh.ExcludePatterns;
  b.CopyWorkers = ClampCopyWorkers(b.CopyWorkers);
  return b;
}

std::string Folded(const std::string& text) {
  std::string out(TrimSpace(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string CleanRoot(const Branch& b) {
  std::string root(TrimSpace(b.DestRoot.empty() ? b.DestPath : b.DestRoot));
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Whether the job an import would add is the active version `here`: the
// same project name and the same destination.
bool SameJob(const Branch& imported, const Branch& here) {
  if (here.Status != kBranchActive) return false;
  if (Folded(imported.ProjectName) != Folded(here.ProjectName)) return false;
  const std::string type = imported.DestType.empty() ? std::string(kDestLocal) : imported.DestType;
  const std::string here_type = here.DestType.empty() ? std::string(kDestLocal) : here.DestType;
  if (type != here_type || CleanRoot(imported) != CleanRoot(here)) return false;
  if (type == kDestSFTP) {
    return Folded(imported.SFTPHost) == Folded(here.SFTPHost) && imported.SFTPPort == here.SFTPPort &&
           imported.SFTPUser == here.SFTPUser;
  }
  if (type == kDestS3) {
    return Folded(imported.S3Endpoint) == Folded(here.S3Endpoint) && imported.S3Bucket == here.S3Bucket;
  }
  return true;
}

}  // namespace

Result<std::vector<ImportPreview>> Store::PreviewImport(const std::string& data) {
  auto jobs = DecodeConfig(data);
  if (!jobs.ok()) return jobs.error();
  for (size_t i = 0; i < jobs->size(); ++i) {
    if (Error err = CheckImported(PickBranch((*jobs)[i]), i + 1)) return err;
  }
  auto here = ListJobs();
  if (!here.ok()) return here.error();
  std::vector<ImportPreview> out;
  for (const ConfigJob& job : *jobs) {
    ImportPreview p;
    p.Branch = ImportedBranch(PickBranch(job));
    for (const Job& existing : *here) {
      for (const Branch& b : existing.Branches) p.AlreadyHere = p.AlreadyHere || SameJob(p.Branch, b);
    }
    out.push_back(std::move(p));
  }
  return out;
}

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

Error Store::ImportConfig(const std::string& data, bool skip_existing) {
  // Every job is checked before the first is added: a refused document
  // imports nothing.
  auto preview = PreviewImport(data);
  if (!preview.ok()) return preview.error();
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  for (const ImportPreview& p : *preview) {
    if (skip_existing && p.AlreadyHere) continue;
    auto created = InsertJob(**conn, p.Branch);
    if (!created.ok()) return created.error();
  }
  return Error();
}

}  // namespace qs::store
