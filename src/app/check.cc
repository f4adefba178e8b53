// App: checking a version. A check re-reads every file of one version
// (active or frozen, local or SFTP) and compares it with the version's
// manifest. It is recorded as a run of kind "check" of that version, with
// its own log (a line per file), events ("check:started",
// "check:progress", "check:finished"), Cancel, the job's throttle and a
// notification. It reads only: nothing of the version is changed.
#include <sys/stat.h>

#include "app/app.h"
#include "app/internal.h"
#include "app/run_room.h"
#include "app/util.h"
#include "backup/check.h"
#include "backup/local.h"
#include "backup/runlog.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "restore/reader.h"

namespace qs::app {

namespace {

// The version's folder as a destination to read, without creating it
// (a folder that is gone is the check's error, not a new empty folder).
Result<backup::DestinationPtr> OpenForCheck(const store::Branch& b) {
  const std::string root = TrimSpace(b.DestPath);
  if (root.empty()) return Error::New("this version has no folder");
  if (b.DestType == store::kDestS3) {
    return Error::New("object storage keeps each file's checksum itself; there is no manifest to check");
  }
  if (b.DestType == store::kDestSFTP) {
    auto server = BranchServer(b);
    if (!server.ok()) return server.error();
    auto opts = SSHConnectOptions();
    if (!opts.ok()) return opts.error();
    opts->MakeRoot = false;
    server->Root = root;
    auto dest = remote::Connect(*server, *opts);
    if (!dest.ok()) return dest.error();
    if (auto st = (*dest)->Client()->Stat((*dest)->Root()); !st.ok() || !st->IsDir()) {
      (void)(*dest)->Close();
      return Error::New("the version's folder is missing: " + root, ErrorKind::kNotExist);
    }
    return backup::DestinationPtr(std::move(dest.value()));
  }
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error::New("the version's folder is missing: " + root, ErrorKind::kNotExist);
  }
  return backup::DestinationPtr(backup::NewLocalDest(root, filter::Matcher()));
}

// The run record's summary of a check: the counts and the first findings.
std::string CheckSummary(const backup::CheckResult& r) {
  constexpr size_t kSamples = 20;
  Json findings = Json::array();
  for (size_t i = 0; i < r.Findings.size() && i < kSamples; ++i) {
    findings.push_back(Json{{"path", r.Findings[i].RelPath}, {"kind", r.Findings[i].Kind}});
  }
  return Marshal(Json{{"checked", r.FilesChecked},
                      {"bytesChecked", r.BytesChecked},
                      {"changed", r.Changed},
                      {"missing", r.Missing},
                      {"unreadable", r.Unreadable},
                      {"notInManifest", r.NotInManifest},
                      {"findings", findings}});
}

}  // namespace

Result<store::Run> App::StartCheck(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  auto branch = GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  if (branch->DestType == store::kDestS3) {
    return Error::New("object storage keeps each file's checksum itself; there is no manifest to check");
  }
  // The version is claimed while it is read: a backup or fork changing the
  // folder meanwhile would give findings that are none.
  auto steps = std::make_shared<JobSteps>();
  steps->What = Busy::kCheck;
  steps->Kind = store::kRunKindCheck;
  steps->Events = "check";
  steps->Noun = "check";
  steps->Work = [this, b = branch.value()](const ContextPtr& ctx, store::Run& run) { RunCheck(b, ctx, run); };
  steps->Notice = [name = branch->Name](const store::Run& run) {
    const bool found = run.Status == store::kRunPartial;
    JobNotice notice;
    notice.Title = i18n::T(run.Status == store::kRunFailed ? "Check failed"
                           : found                         ? "Check found problems"
                                                           : "Check finished");
    notice.Body = name + " \xE2\x80\x94 " + (found ? run.Error : run.Status);
    return notice;
  };
  return RunJob(branch_id, std::move(steps));
}

void App::CancelCheck(const std::string& branch_id) { CancelClaim(branch_id, Busy::kCheck); }

bool App::IsCheckRunning(const std::string& branch_id) { return IsBusyWith(branch_id, Busy::kCheck); }

Result<store::Run> App::AcceptSourceContent(const std::string& branch_id, const std::vector<std::string>& paths) {
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  std::set<std::string> accepted;
  for (const std::string& p : paths) {
    if (Error err = store::RefuseNul("a path", p)) return err;
    std::string rel = p;
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty() || !restore::CleanRelPath(rel)) return Error::New("invalid path: " + p);
    accepted.insert(rel);
  }
  if (accepted.empty()) return Error::New("nothing selected");
  {
    MutexLock lock(&mu_);
    accepted_content_[branch_id] = accepted;
  }
  auto run = StartBackup(branch_id, false);
  if (!run.ok()) {
    MutexLock lock(&mu_);
    accepted_content_.erase(branch_id);
  }
  return run;
}

std::set<std::string> App::TakeAcceptedContent(const std::string& branch_id) {
  MutexLock lock(&mu_);
  auto it = accepted_content_.find(branch_id);
  if (it == accepted_content_.end()) return {};
  std::set<std::string> out = std::move(it->second);
  accepted_content_.erase(it);
  return out;
}

void App::RunCheck(const store::Branch& branch, const ContextPtr& ctx, store::Run& run) {
  std::unique_ptr<backup::RunLog> log;
  if (auto dir = platform::LogsDir(); dir.ok()) {
    if (auto opened = backup::OpenRunLog(*dir, run.ID); opened.ok()) log = std::move(opened.value());
  }
  backup::CheckResult r;
  auto dest = OpenForCheck(branch);
  if (!dest.ok()) {
    r.Status = store::kRunFailed;
    r.Error = dest.error().message();
  } else {
    (*dest)->WatchCancel(ctx);
    backup::CheckOptions opts;
    opts.BranchID = branch.ID;
    opts.RunID = run.ID;
    opts.ThrottleBytesPerSec = branch.ThrottleBytesPerSec;
    opts.Workers = store::ClampCopyWorkers(branch.CopyWorkers);
    opts.OnProgress = [this](const backup::ProgressEvent& ev) { EmitProgress("check:progress", ev); };
    opts.Log = log.get();
    r = backup::CheckVersion(ctx, **dest, opts);
    (void)(*dest)->Close();  // only read
  }
  if (log) {
    run.LogPath = log->path();
    (void)log->Close();  // its lines are written already
  }
  run.Status = r.Status;
  run.Error = r.Error;
  run.FilesCopied = r.FilesChecked;
  run.BytesCopied = r.BytesChecked;
  run.FilesSkipped = static_cast<int64_t>(r.Findings.size());
  run.PlanSummary = CheckSummary(r);
}

}  // namespace qs::app
