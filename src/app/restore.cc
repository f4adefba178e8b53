// App: restore commands. A restore reads one version's folder (any branch,
// local or SFTP), writes the chosen files into a target folder, and is
// recorded as a run of kind "restore" of that branch, with its own log,
// events ("restore:started", "restore:progress", "restore:finished") and
// notification. It never writes into any backup folder of the job and never
// changes the version it reads.
#include <climits>
#include <cstdlib>

#include "app/app.h"
#include "app/internal.h"
#include "app/util.h"
#include "backup/runlog.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "restore/reader.h"
#include "restore/target.h"

namespace qs::app {

namespace {

// A reader of the branch's backup folder.
Result<restore::VersionReaderPtr> OpenVersion(const store::Branch& b) {
  const std::string root = TrimSpace(b.DestPath);
  if (root.empty()) return restore::VersionMissingError("(none)");
  if (b.DestType == store::kDestSFTP) {
    // The root "." keeps the connection from creating anything on the server.
    auto conn = ConnectBranch(b, ".");
    if (!conn.ok()) return conn.error();
    return restore::OpenSftpVersion(std::move(conn.value()), root);
  }
  return restore::OpenLocalVersion(root);
}

// The path with links resolved as far as it exists; the rest joined as it is.
std::string ResolvedPath(const std::string& path) {
  std::string head = CleanSlash(path), tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) return tail.empty() ? std::string(buf) : JoinSlash(buf, tail);
    if (head == "/" || head == ".") return CleanSlash(path);
    tail = tail.empty() ? BaseSlash(head) : JoinSlash(BaseSlash(head), tail);
    head = DirSlash(head);
  }
}

bool Within(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            (folder == "/" || path[folder.size()] == '/'));
}

// The local backup folders of every version of the branch's job.
std::vector<std::string> BackupFolders(App& app, const store::Branch& b) {
  std::vector<std::string> out;
  auto jobs = app.ListJobs();
  if (!jobs.ok()) return out;
  for (const auto& job : *jobs) {
    if (job.ID != b.JobID) continue;
    for (const auto& v : job.Branches) {
      if (v.DestType != store::kDestSFTP && !TrimSpace(v.DestPath).empty()) out.push_back(ResolvedPath(v.DestPath));
    }
  }
  if (b.DestType != store::kDestSFTP && !TrimSpace(b.DestPath).empty()) out.push_back(ResolvedPath(b.DestPath));
  return out;
}

Error InsideBackup() { return Error::New("target is inside the backup"); }

// Refuses a target inside a backup folder, and a plan that would write into
// one lying inside the target.
Error CheckTarget(const std::string& target, const restore::Plan* plan, const std::vector<std::string>& backups) {
  const std::string t = ResolvedPath(target);
  for (const auto& f : backups) {
    if (Within(t, f)) return InsideBackup();
    if (plan == nullptr || !Within(f, t)) continue;
    const std::string prefix = t == "/" ? f.substr(1) : f.substr(t.size() + 1);
    for (const auto& item : plan->Items) {
      if (Within(item.TargetRel, prefix)) return InsideBackup();
    }
    for (const auto& folder : plan->Folders) {
      if (Within(folder.TargetRel, prefix)) return InsideBackup();
    }
  }
  return Error();
}

// The readers of versions on servers that the browser keeps open between
// its listings (never destroyed: their connections end with the process).
restore::KeptReaders& KeptReaders() {
  static auto* kept = new restore::KeptReaders();
  return *kept;
}

// One folder of the branch's version; a folder that is not there gives
// "not in this version: <rel>", a version that cannot be opened its own
// error. A version on a server is read through a kept connection (keyed by
// everything the branch connects with). When the kept connection fails, or
// finds no such folder (the version itself may be gone since it was
// opened), it is let go of and the folder read once more over a fresh one,
// which checks the version as a first listing does.
Result<std::vector<restore::Entry>> ListVersionEntries(const store::Branch& b, const std::string& rel) {
  auto not_here = [&rel](Result<std::vector<restore::Entry>> entries) -> Result<std::vector<restore::Entry>> {
    if (!entries.ok() && IsNotExist(entries.error())) {
      return Error::New("not in this version: " + rel, ErrorKind::kNotExist);
    }
    return entries;
  };
  if (b.DestType != store::kDestSFTP) {
    auto reader = OpenVersion(b);
    if (!reader.ok()) return reader.error();
    auto entries = (*reader)->ReadDir(Context::Background(), rel);
    (void)(*reader)->Close();  // the listing is read
    return not_here(std::move(entries));
  }
  const std::string key = Marshal(store::ToJson(b)) + "\n" + b.SFTPPasswordEnc;
  for (int attempt = 0;; attempt++) {
    auto reader = KeptReaders().Get(key, [&b] { return OpenVersion(b); });
    if (!reader.ok()) return reader.error();
    auto entries = (*reader)->ReadDir(Context::Background(), rel);
    if (entries.ok()) return entries;
    KeptReaders().Drop(key);
    if (attempt == 1) return not_here(std::move(entries));
  }
}

}  // namespace

namespace {

// A checked request: the version's branch, its open reader and the plan.
struct Prepared {
  store::Branch Branch;
  restore::VersionReaderPtr Reader;
  restore::Plan Plan;
};

// The checks and the plan shared by the preview and the start.
Result<Prepared> PrepareRestore(App& app, const restore::Request& req) {
  auto branch = app.GetBranch(req.BranchID);
  if (!branch.ok()) return branch.error();
  auto conflict = restore::ParseConflict(req.Conflict);
  if (!conflict.ok()) return conflict.error();
  if (req.Paths.empty()) return Error::New("nothing selected to restore");
  std::vector<std::string> paths;
  for (const auto& p : req.Paths) {
    std::string rel = Slashes(p);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    while (!rel.empty() && rel.back() == '/') rel.pop_back();
    if (!restore::CleanRelPath(rel)) return Error::New("invalid path: " + p);
    paths.push_back(rel);
  }
  std::string target = TrimSpace(req.Target);
  if (target.empty()) target = TrimSpace(branch->SourcePath);
  if (target.empty()) return Error::New("choose a target folder");
  if (target.front() != '/') return Error::New("target folder must be an absolute path: " + target);
  target = CleanSlash(target);

  const std::vector<std::string> backups = BackupFolders(app, *branch);
  if (Error err = CheckTarget(target, nullptr, backups)) return err;
  if (Error err = restore::CheckWritable(target)) return err;
  auto reader = OpenVersion(*branch);
  if (!reader.ok()) return reader.error();
  auto plan = restore::BuildPlan(Context::Background(), **reader, paths, target, *conflict);
  if (!plan.ok()) {
    (void)(*reader)->Close();
    return plan.error();
  }
  if (Error err = CheckTarget(target, &*plan, backups)) {
    (void)(*reader)->Close();
    return err;
  }
  return Prepared{std::move(branch.value()), std::move(reader.value()), std::move(plan.value())};
}

}  // namespace

// A restore under way: what was prepared, its run record and context.
struct App::RestoreJob : Prepared {
  store::Run Run;
  ContextPtr Ctx;
};

Result<restore::FolderListing> App::ListVersionDir(const std::string& branch_id, const std::string& rel_dir) {
  auto branch = GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  std::string rel = Slashes(rel_dir);
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (!restore::CleanRelPath(rel)) return Error::New("invalid path: " + rel_dir);
  auto entries = ListVersionEntries(*branch, rel);
  if (!entries.ok()) return entries.error();
  restore::FolderListing out{rel, std::move(entries.value())};
  restore::SortForBrowsing(out.Entries);
  return out;
}

Result<restore::Plan> App::PreviewRestore(const restore::Request& request) {
  if (Error err = EnsureStore()) return err;
  auto prepared = PrepareRestore(*this, request);
  if (!prepared.ok()) return prepared.error();
  (void)prepared->Reader->Close();
  return std::move(prepared->Plan);
}

Result<store::Run> App::StartRestore(const restore::Request& request) {
  if (Error err = EnsureStore()) return err;
  if (restores_.IsRunning(request.BranchID)) return Error::New("restore already running");
  // A backup or fork writing the folder while it is read would give a mix of
  // both: the version is claimed until the restore ends, and they wait.
  if (Error err = ClaimBranch(request.BranchID, Busy::kRestore)) return err;
  auto prepared = PrepareRestore(*this, request);
  if (!prepared.ok()) {
    ReleaseBranch(request.BranchID);
    return prepared.error();
  }
  auto job = std::make_shared<RestoreJob>();
  static_cast<Prepared&>(*job) = std::move(prepared.value());
  CancelFunc cancel;
  std::tie(job->Ctx, cancel) = Context::WithCancel(background_);
  if (!restores_.Add(request.BranchID, cancel)) {
    ReleaseBranch(request.BranchID);
    (void)job->Reader->Close();
    return Error::New("restore already running");
  }
  auto created = db()->CreateRun(request.BranchID, store::kRunKindRestore);
  if (!created.ok()) {
    restores_.Remove(request.BranchID);
    ReleaseBranch(request.BranchID);
    (void)job->Reader->Close();
    return created.error();
  }
  job->Run = created.value();
  tasks_.Go([this, job] { RunRestore(job); });
  emit("restore:started", store::ToJson(job->Run));
  return job->Run;
}

void App::CancelRestore(const std::string& branch_id) { restores_.Cancel(branch_id); }

bool App::IsRestoreRunning(const std::string& branch_id) { return restores_.IsRunning(branch_id); }

void App::RunRestore(std::shared_ptr<RestoreJob> job) {
  store::Run& run = job->Run;
  std::unique_ptr<backup::RunLog> log;
  if (auto dir = platform::LogsDir(); dir.ok()) {
    if (auto opened = backup::OpenRunLog(*dir, run.ID); opened.ok()) log = std::move(opened.value());
  }
  auto target = restore::TargetDir::Open(job->Plan.Target);
  if (!target.ok()) {
    run.Status = store::kRunFailed;
    run.Error = target.error().message();
  } else {
    restore::RunOptions opts;
    opts.BranchID = job->Branch.ID;
    opts.RunID = run.ID;
    opts.Workers = store::ClampCopyWorkers(job->Branch.CopyWorkers);
    opts.ThrottleBytesPerSec = job->Branch.ThrottleBytesPerSec;
    opts.Verify = job->Branch.VerifyChecksum;
    opts.OnProgress = [this](const backup::ProgressEvent& ev) { EmitProgress("restore:progress", ev); };
    opts.Log = log.get();
    restore::RunResult r = restore::Run(job->Ctx, *job->Reader, **target, job->Plan, opts);
    run.Status = r.Status;
    run.FilesCopied = r.FilesCopied;
    run.FilesSkipped = r.FilesSkipped;
    run.BytesCopied = r.BytesCopied;
    run.Error = r.Error;
  }
  (void)job->Reader->Close();
  if (log) {
    run.LogPath = log->path();
    (void)log->Close();  // its lines are written already
  }
  run.FinishedAt = Time::Now().UTC();
  run.PlanSummary = Marshal(restore::ToJson(job->Plan));
  if (store::Store* s = db()) {
    ReportUnrecorded(job->Branch.ID, "the outcome of the restore could not be recorded", s->UpdateRun(run));
    ReportUnrecorded(job->Branch.ID, "old runs could not be removed",
                     s->PruneRuns(job->Branch.ID, store::kRunsKeptPerBranch));
  } else {
    ReportUnrecorded(job->Branch.ID, "the outcome of the restore could not be recorded", EnsureStore());
  }
  restores_.Remove(job->Branch.ID);
  ReleaseBranch(job->Branch.ID);
  emit("restore:finished", store::ToJson(run));

  store::Settings settings = store::DefaultSettings();
  if (store::Store* s = db()) {
    if (auto read = s->GetSettings(); read.ok()) settings = read.value();
  }
  if (!settings.NotifyOnFinish) return;
  const std::string title = i18n::T(run.Status == store::kRunFailed ? "Restore failed" : "Restore finished");
  if (Shell* sh = shell()) sh->Notify(title, job->Branch.Name + " \xE2\x80\x94 " + run.Status);
}

}  // namespace qs::app
