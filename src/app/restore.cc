// App: restore commands. A restore reads one version's folder (any branch,
// local or SFTP), writes the chosen files into a target folder, and is
// recorded as a run of kind "restore" of that branch, with its own log,
// events ("restore:started", "restore:progress", "restore:finished") and
// notification. It never writes into any backup folder of any job and never
// changes the version it reads.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/run_room.h"
#include "app/util.h"
#include "backup/runlog.h"
#include "common/message.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "restore/journal.h"
#include "restore/reader.h"
#include "restore/s3_reader.h"
#include "restore/target.h"

namespace qs::app {

Result<restore::VersionReaderPtr> OpenReaderAt(const store::Branch& b, const std::string& root) {
  if (root.empty()) return restore::VersionMissingError("(none)");
  if (b.DestType == store::kDestSFTP) {
    // The root "." keeps the connection from creating anything on the server.
    auto conn = ConnectBranch(b, ".");
    if (!conn.ok()) return conn.error();
    return restore::OpenSftpVersion(std::move(conn.value()), root);
  }
  if (b.DestType == store::kDestS3) {
    auto client = BranchS3Client(b);
    if (!client.ok()) return client.error();
    return restore::OpenS3Version(std::move(client.value()), root);
  }
  return restore::OpenLocalVersion(root);
}

namespace {

// A reader of the branch's backup folder.
Result<restore::VersionReaderPtr> OpenVersion(const store::Branch& b) { return OpenReaderAt(b, TrimSpace(b.DestPath)); }

// One folder of the branch's version; a folder that is not there gives
// "not in this version: <rel>", a version that cannot be opened its own
// error. A version on a server is read through a kept connection (keyed by
// everything the branch connects with). When the kept connection fails, or
// finds no such folder (the version itself may be gone since it was
// opened), it is let go of and the folder read once more over a fresh one,
// which checks the version as a first listing does.
Result<std::vector<restore::Entry>> ListVersionEntries(restore::KeptReaders& kept, const store::Branch& b,
                                                       const std::string& rel) {
  auto not_here = [&rel](Result<std::vector<restore::Entry>> entries) -> Result<std::vector<restore::Entry>> {
    if (!entries.ok() && IsNotExist(entries.error())) {
      return MessageError("not in this version: {path}", {{"path", rel}}, ErrorKind::kNotExist);
    }
    return entries;
  };
  if (b.DestType != store::kDestSFTP && b.DestType != store::kDestS3) {
    auto reader = OpenVersion(b);
    if (!reader.ok()) return reader.error();
    auto entries = (*reader)->ReadDir(Context::Background(), rel);
    (void)(*reader)->Close();  // the listing is read
    return not_here(std::move(entries));
  }
  const std::string key = Marshal(store::ToJson(b)) + "\n" + b.SFTPPasswordEnc + "\n" + b.S3SecretEnc;
  for (int attempt = 0;; attempt++) {
    auto reader = kept.Get(key, [&b] { return OpenVersion(b); });
    if (!reader.ok()) return reader.error();
    auto entries = (*reader)->ReadDir(Context::Background(), rel);
    if (entries.ok()) return entries;
    kept.Drop(key);
    if (attempt == 1) return not_here(std::move(entries));
  }
}

// The folder of the journals of restores under way.
Result<std::string> JournalsDir() {
  auto dir = platform::ConfigDir();
  if (!dir.ok()) return dir.error();
  return JoinSlash(*dir, "restores");
}

// The message a start gives when its target changed since its preview; the
// page looks for it to ask again.
constexpr char kChangedSincePreview[] = "the target changed since the preview";

// Refuses a NUL in any text of a request: no name or path can hold one.
Error RefuseNulInRequest(const restore::Request& req) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"the version", &req.BranchID},
      {"the target folder", &req.Target},
      {"the conflict choice", &req.Conflict},
      {"the confirmation", &req.Confirmation},
  };
  for (const auto& [what, text] : fields) {
    if (Error err = store::RefuseNul(what, *text)) return err;
  }
  for (const auto& p : req.Paths) {
    if (Error err = store::RefuseNul("a selected path", p)) return err;
  }
  return Error();
}

}  // namespace

Result<std::string> VersionRelPath(const std::string& path) {
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (!restore::CleanRelPath(rel)) return MessageError("invalid path: {path}", {{"path", path}});
  return rel;
}

namespace {

// A checked request: the version's branch, its open reader and the plan.
struct Prepared {
  store::Branch Branch;
  restore::VersionReaderPtr Reader;
  restore::Plan Plan;
};

// The checks and the plan shared by the preview and the start.
Result<Prepared> PrepareRestore(App& app, const restore::Request& req) {
  if (Error err = RefuseNulInRequest(req)) return err;
  auto branch = app.GetBranch(req.BranchID);
  if (!branch.ok()) return branch.error();
  auto conflict = restore::ParseConflict(req.Conflict);
  if (!conflict.ok()) return conflict.error();
  if (req.Paths.empty()) return Error::New("nothing selected to restore");
  std::vector<std::string> paths;
  for (const auto& p : req.Paths) {
    auto rel = VersionRelPath(p);
    if (!rel.ok()) return rel.error();
    paths.push_back(std::move(rel.value()));
  }
  std::string target = TrimSpace(req.Target);
  if (target.empty()) target = TrimSpace(branch->SourcePath);
  if (target.empty()) return Error::New("choose a target folder");
  if (target.front() != '/') return MessageError("target folder must be an absolute path: {path}", {{"path", target}});
  target = CleanSlash(target);

  // Every folder any job keeps its backups in, as seen here.
  auto jobs = app.ListJobs();
  if (!jobs.ok()) return jobs.error();
  const std::vector<SeenFolder> backups = FoldersOnThisMachine(*jobs);
  if (Error err = CheckRestoreTarget(target, nullptr, backups)) return err;
  if (Error err = restore::CheckWritable(target)) return err;
  auto reader = OpenVersion(*branch);
  if (!reader.ok()) return reader.error();
  auto plan = restore::BuildPlan(Context::Background(), **reader, paths, target, *conflict);
  if (!plan.ok()) {
    (void)(*reader)->Close();
    return plan.error();
  }
  if (Error err = CheckRestoreTarget(target, &*plan, backups)) {
    (void)(*reader)->Close();
    return err;
  }
  return Prepared{std::move(branch.value()), std::move(reader.value()), std::move(plan.value())};
}

}  // namespace

// A restore under way: what was prepared and its journal.
struct App::RestoreJob : Prepared {
  restore::Journal Journal;
  std::string JournalPath;  // "" when none could be kept
};

Result<restore::FolderListing> App::ListVersionDirBytes(const std::string& branch_id, const std::string& raw_dir) {
  auto rel = restore::FromWireBytes(raw_dir);
  if (!rel.ok()) return rel.error();
  return ListVersionDir(branch_id, *rel);
}

Result<restore::FolderListing> App::ListVersionDir(const std::string& branch_id, const std::string& rel_dir) {
  if (Error err = store::RefuseNul("the version", branch_id)) return err;
  if (Error err = store::RefuseNul("the folder", rel_dir)) return err;
  auto branch = GetBranch(branch_id);
  if (!branch.ok()) return branch.error();
  auto rel = VersionRelPath(rel_dir);
  if (!rel.ok()) return rel.error();
  auto entries = ListVersionEntries(kept_readers_, *branch, *rel);
  if (!entries.ok()) return entries.error();
  restore::FolderListing out{std::move(rel.value()), std::move(entries.value())};
  restore::SortForBrowsing(out.Entries);
  return out;
}

Result<restore::Plan> App::PreviewRestore(const restore::Request& request) {
  if (Error err = EnsureStore()) return err;
  auto prepared = PrepareRestore(*this, request);
  if (!prepared.ok()) return prepared.error();
  (void)prepared->Reader->Close();
  prepared->Plan.Confirmation = confirmations_.Keep(restore::Confirmations::KeyOf(request), prepared->Plan);
  return std::move(prepared->Plan);
}

Result<store::Run> App::StartRestore(const restore::Request& request) {
  auto job = std::make_shared<RestoreJob>();
  auto steps = std::make_shared<JobSteps>();
  // A backup or fork writing the folder while it is read would give a mix of
  // both: the version is claimed until the restore ends, and they wait.
  steps->What = Busy::kRestore;
  steps->Kind = store::kRunKindRestore;
  steps->Events = "restore";
  steps->Noun = "restore";
  steps->Check = [this, job, request]() -> Error {
    auto prepared = PrepareRestore(*this, request);
    if (!prepared.ok()) return prepared.error();
    // A start after a preview is held to what the preview showed: a file
    // that would be replaced now and was not shown then (it appeared at the
    // target meanwhile) needs a new confirmation.
    if (!request.Confirmation.empty() && prepared->Plan.Replaced > 0) {
      const int64_t more =
          confirmations_.Unconfirmed(request.Confirmation, restore::Confirmations::KeyOf(request), prepared->Plan);
      if (more != 0) {
        (void)prepared->Reader->Close();
        if (more < 0) return Error::New(std::string(kChangedSincePreview) + ": preview it again");
        return MessageError(std::string(kChangedSincePreview) + (more == 1 ? ": {count} more file would be replaced"
                                                                           : ": {count} more files would be replaced"),
                            {{"count", std::to_string(more)}});
      }
    }
    static_cast<Prepared&>(*job) = std::move(prepared.value());
    return Error();
  };
  steps->Abandon = [job] { (void)job->Reader->Close(); };
  steps->Recorded = [this, job, request](const store::Run& run) {
    if (!request.Confirmation.empty()) confirmations_.Drop(request.Confirmation);
    // What restores cut short left in this target goes first; then this
    // restore's journal says where its own temporary files will be.
    CleanCutShortRestores(job->Plan.Target);
    job->Journal = restore::Journal{run.ID, job->Branch.ID, job->Plan.Target, restore::TagOf(run.ID),
                                    restore::FoldersOf(job->Plan)};
    if (auto dir = JournalsDir(); dir.ok()) {
      job->JournalPath = JoinSlash(*dir, run.ID);
      if (Error err = restore::WriteJournal(job->JournalPath, job->Journal)) {
        if (Shell* sh = shell()) sh->LogError("restore journal: " + err.message());
      }
    }
  };
  steps->Work = [this, job](const ContextPtr& ctx, store::Run& run) { RunRestore(*job, ctx, run); };
  steps->Notice = [job](const store::Run& run) {
    JobNotice notice;
    notice.Title = i18n::T(run.Status == store::kRunFailed ? "Restore failed" : "Restore finished");
    notice.Body = job->Branch.Name + " \xE2\x80\x94 " + run.Status;
    return notice;
  };
  return RunJob(request.BranchID, std::move(steps));
}

void App::CancelRestore(const std::string& branch_id) { CancelClaim(branch_id, Busy::kRestore); }

bool App::IsRestoreRunning(const std::string& branch_id) { return IsBusyWith(branch_id, Busy::kRestore); }

void App::RunRestore(RestoreJob& job, const ContextPtr& ctx, store::Run& run) {
  std::unique_ptr<backup::RunLog> log;
  if (auto dir = platform::LogsDir(); dir.ok()) {
    if (auto opened = backup::OpenRunLog(*dir, run.ID); opened.ok()) log = std::move(opened.value());
  }
  auto target = restore::TargetDir::Open(job.Plan.Target, job.Journal.Tag);
  if (!target.ok()) {
    run.Status = store::kRunFailed;
    run.Error = target.error().message();
  } else {
    restore::RunOptions opts;
    opts.BranchID = job.Branch.ID;
    opts.RunID = run.ID;
    opts.Workers = store::ClampCopyWorkers(job.Branch.CopyWorkers);
    opts.ThrottleBytesPerSec = job.Branch.ThrottleBytesPerSec;
    opts.Verify = job.Branch.VerifyChecksum;
    opts.OnProgress = [this](const backup::ProgressEvent& ev) { EmitProgress("restore:progress", ev); };
    opts.Log = log.get();
    restore::RunResult r = restore::Run(ctx, *job.Reader, **target, job.Plan, opts);
    run.Status = r.Status;
    run.FilesCopied = r.FilesCopied;
    run.FilesSkipped = r.FilesSkipped;
    run.BytesCopied = r.BytesCopied;
    run.Error = r.Error;
  }
  (void)job.Reader->Close();
  // Every file that failed removed its own temporary file: only a restore
  // cut short leaves any, and its journal stays to say where. This one's
  // is done with.
  if (!job.JournalPath.empty()) ::unlink(job.JournalPath.c_str());
  if (log) {
    run.LogPath = log->path();
    (void)log->Close();  // its lines are written already
  }
  run.PlanSummary = Marshal(restore::ToJson(job.Plan));
}

void App::CleanCutShortRestores(const std::string& target) {
  auto dir = JournalsDir();
  if (!dir.ok()) return;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir->c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      const std::string name = de->d_name;
      // Journals are named by run id; a name with a dot is something else
      // (a journal being written when the program was killed).
      if (name.find('.') == std::string::npos) names.push_back(name);
    }
    ::closedir(d);
  }
  const std::string wanted = target.empty() ? "" : ResolvedLocalPath(target);
  for (const auto& name : names) {
    if (IsRunUnderWay(name)) continue;  // its journal is its own
    const std::string path = JoinSlash(*dir, name);
    auto j = restore::ReadJournal(path);
    if (!j.ok()) {
      if (!IsNotExist(j.error())) ::unlink(path.c_str());
      continue;
    }
    if (!wanted.empty() && ResolvedLocalPath(j->Target) != wanted) continue;
    int64_t removed = 0;
    Error err = restore::CleanTemporaries(*j, &removed);
    // A target that cannot be opened now (a disk not attached) keeps its
    // journal for a later try.
    if (err && removed == 0 && ::access(j->Target.c_str(), F_OK) != 0) continue;
    if (err) {
      if (Shell* sh = shell()) sh->LogError("restore clean-up: " + err.message());
    }
    ::unlink(path.c_str());
  }
}

}  // namespace qs::app
