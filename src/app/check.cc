// App: checking a version. A check re-reads every file of one version
// (active or frozen, local or SFTP) and compares it with the version's
// manifest. It is recorded as a run of kind "check" of that version, with
// its own log (a line per file), events ("check:started",
// "check:progress", "check:finished"), Cancel, the job's throttle and a
// notification. It reads only: nothing of the version is changed.
#include <sys/stat.h>

#include "app/app.h"
#include "app/internal.h"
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
  // A backup or fork changing the folder while it is read would give
  // findings that are none: the version is claimed until the check ends.
  if (Error err = ClaimBranch(branch_id, Busy::kCheck)) return err;
  auto created = db()->CreateRun(branch_id, store::kRunKindCheck);
  if (!created.ok()) {
    ReleaseBranch(branch_id);
    return created.error();
  }
  auto [ctx, cancel] = Context::WithCancel(background_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    checks_[branch_id] = cancel;
  }
  tasks_.Go([this, b = branch.value(), run = created.value(), c = ctx] { RunCheck(b, run, c); });
  emit("check:started", store::ToJson(*created));
  return created.value();
}

void App::CancelCheck(const std::string& branch_id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = checks_.find(branch_id);
    if (it != checks_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

bool App::IsCheckRunning(const std::string& branch_id) {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_.count(branch_id) != 0;
}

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
    std::lock_guard<std::mutex> lock(mu_);
    accepted_content_[branch_id] = accepted;
  }
  auto run = StartBackup(branch_id, false);
  if (!run.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_content_.erase(branch_id);
  }
  return run;
}

std::set<std::string> App::TakeAcceptedContent(const std::string& branch_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accepted_content_.find(branch_id);
  if (it == accepted_content_.end()) return {};
  std::set<std::string> out = std::move(it->second);
  accepted_content_.erase(it);
  return out;
}

void App::RunCheck(store::Branch branch, store::Run run, ContextPtr ctx) {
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
  run.FinishedAt = Time::Now().UTC();
  run.Status = r.Status;
  run.Error = r.Error;
  run.FilesCopied = r.FilesChecked;
  run.BytesCopied = r.BytesChecked;
  run.FilesSkipped = static_cast<int64_t>(r.Findings.size());
  run.PlanSummary = CheckSummary(r);
  if (store::Store* s = db()) {
    ReportUnrecorded(branch.ID, "the outcome of the check could not be recorded", s->UpdateRun(run));
    ReportUnrecorded(branch.ID, "old runs could not be removed", s->PruneRuns(branch.ID, store::kRunsKeptPerBranch));
  } else {
    ReportUnrecorded(branch.ID, "the outcome of the check could not be recorded", EnsureStore());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    checks_.erase(branch.ID);
  }
  ReleaseBranch(branch.ID);
  emit("check:finished", store::ToJson(run));

  store::Settings settings = store::DefaultSettings();
  if (store::Store* s = db()) {
    if (auto read = s->GetSettings(); read.ok()) settings = read.value();
  }
  if (!settings.NotifyOnFinish) return;
  const bool found = run.Status == store::kRunPartial;
  const char* title = run.Status == store::kRunFailed ? "Check failed"
                      : found                         ? "Check found problems"
                                                      : "Check finished";
  std::string body = branch.Name + " \xE2\x80\x94 " + (found ? r.Error : run.Status);
  if (Shell* sh = shell()) sh->Notify(i18n::T(title), body);
}

}  // namespace qs::app
