// App: the fork command, locally and (in the background) on a server.
#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/util.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/remote_fork.h"

namespace qs::app {

namespace {

// Where a branch's project folder lies: the destination root and the project
// name as a fork uses them (inferred for branches stored without them).
struct ForkPlace {
  std::string Root;
  std::string Project;
};

ForkPlace PlaceOf(const store::Branch& b) {
  ForkPlace p{b.DestRoot, b.ProjectName};
  if (p.Root.empty()) p.Root = layout::InferDestRoot(b.DestPath);
  if (p.Project.empty() || p.Project == layout::kCurrentFolderName) {
    p.Project = layout::InferProjectName(b.ProjectName, b.DestPath, b.Name);
  }
  return p;
}

// Files that a version holds as copies because their link was refused
// (the file system's link limit, or a file it will not link): the version
// is whole, it only costs more space; the program's log says so.
void LogLinkFallbacks(Shell* sh, const std::string& fork_path, int64_t count, const std::vector<std::string>& samples) {
  if (count <= 0 || sh == nullptr) return;
  sh->LogError("version " + fork_path + ": " + std::to_string(count) + " files copied instead of linked");
  for (const auto& line : samples) sh->LogError("version " + fork_path + ": " + line);
}

}  // namespace

Error App::CleanForkLeftovers(const store::Branch& branch, remote::SFTPClient* client) {
  store::Store* s = db();
  if (!s) return EnsureStore();
  const ForkPlace place = PlaceOf(branch);
  if (TrimSpace(place.Root).empty()) return Error();
  if (branch.DestType == store::kDestSFTP && client == nullptr) return Error();
  auto jobs = s->ListJobs();
  if (!jobs.ok()) return jobs.error();
  std::vector<std::string> recorded;
  for (const auto& job : *jobs) {
    if (job.ID != branch.JobID) continue;
    for (const auto& v : job.Branches) {
      if (v.Status != store::kBranchActive && !TrimSpace(v.DestPath).empty()) recorded.push_back(v.DestPath);
    }
  }
  if (branch.DestType == store::kDestSFTP) {
    return layout::CleanRemoteForkTemps(client, layout::ProjectDirRemote(place.Root, place.Project), recorded);
  }
  return layout::CleanLocalForkTemps(layout::ProjectDirLocal(place.Root, place.Project), recorded);
}

// Claims the branch, lets ForkClaimed do the work and gives the claim back unless a background
// task has taken it over. A local fork is complete on return and its result carries the new active
// branch; an SFTP fork returns at once with Async set.
Result<ForkResult> App::ForkBranch(const std::string& branch_id, const std::string& fork_name,
                                   const std::string& fork_description, const std::string& active_name) {
  if (Error err = EnsureStore()) return err;
  // These checks run before the claim, so a refusal here leaves nothing to release.
  for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"the fork name", &fork_name},
                                   {"the description", &fork_description},
                                   {"the name of the new version", &active_name}}) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  // The branch stays claimed until the fork has ended (a remote fork hands
  // the claim to its background task): no run and no second fork of it can
  // start meanwhile, and the branch read below is the one that is forked.
  if (Error err = ClaimBranch(branch_id, Busy::kFork)) return err;
  bool handed_over = false;
  auto forked = ForkClaimed(branch_id, fork_name, fork_description, active_name, &handed_over);
  // Only the local flag is read, because a handed-over task may already have ended and freed the
  // branch itself; a second release could drop a newer claim.
  if (!handed_over) ReleaseBranch(branch_id);
  return forked;
}

Result<ForkResult> App::ForkClaimed(const std::string& branch_id, const std::string& fork_name,
                                    const std::string& fork_description, const std::string& active_name,
                                    bool* handed_over) {
  auto read = ActiveBranch(branch_id, "only the active version can be forked");
  if (!read.ok()) return read.error();
  store::Branch b = std::move(read.value());
  store::Store* s = db();
  std::string name = TrimSpace(fork_name);
  if (name.empty()) return Error::New("fork name is required");
  const ForkPlace place = PlaceOf(b);
  const std::string& root = place.Root;
  if (root.empty()) return Error::New("configure destination in Settings first");
  const std::string& project = place.Project;

  std::string frozen_name = layout::ForkFolderName(name);
  std::string new_active = active_name.empty() ? std::string(store::kCurrentBranchName) : active_name;

  if (b.DestType == store::kDestSFTP || b.DestType == store::kDestS3) {
    {
      MutexLock lock(&mu_);
      if (!forking_id_.empty()) return Error::New("fork already in progress");
      forking_id_ = b.ID;
    }
    store::Branch copy = b;
    copy.DestRoot = root;
    copy.ProjectName = project;
    *handed_over = true;
    tasks_.Go([this, name, frozen_name, fork_description, new_active, copy] {
      Json started = Json::object();
      started["activeId"] = copy.ID;
      emit("fork:started", started);
      if (copy.DestType == store::kDestS3) {
        RunS3Fork(frozen_name, fork_description, new_active, copy);
      } else {
        RunRemoteFork(name, frozen_name, fork_description, new_active, copy);
      }
    });
    ForkResult r;
    r.Async = true;
    return r;
  }

  // The fork is recorded while its folder still has its temporary name, and
  // renamed after: a fork cut short anywhere leaves either an unrecorded
  // temporary folder (undone by the next clean-up) or a recorded one that
  // only lacks its rename (finished by it), never an unrecorded version.
  if (Error err = CleanForkLeftovers(b, nullptr)) return Error::Wrap("clean up an earlier fork", err);
  layout::LocalForkResult forked = layout::BeginLocalFork(root, project, name);
  auto undo = [this, &forked] {
    if (Error err = layout::UndoLocalFork(forked); err && shell()) shell()->LogError(err.message());
  };
  if (forked.Err) {
    if (!forked.TempPath.empty()) undo();
    return forked.Err;
  }
  LogLinkFallbacks(shell(), forked.ForkPath, forked.LinkFallbacks, forked.FallbackSamples);
  auto active = s->ForkBranch(b.ID, frozen_name, fork_description, new_active, forked.ForkPath, forked.CurrentPath,
                              forked.Method);
  if (!active.ok()) {
    undo();
    return active.error();
  }
  if (Error err = layout::FinishLocalFork(forked); err && shell()) {
    // Recorded: the next clean-up (at start-up, a run or a fork) finishes it.
    shell()->LogError("finish fork: " + err.message());
  }
  ForkResult r;
  r.Async = false;
  r.Branch = std::move(active.value());
  r.LinkFallbacks = forked.LinkFallbacks;
  return r;
}

void App::RunRemoteFork(std::string fork_name, std::string frozen_name, std::string description,
                        std::string active_name, store::Branch branch) {
  std::unique_ptr<remote::SFTPDest> conn;
  ForkFinishedEvent finished;
  finished.ActiveID = branch.ID;
  Error err;
  store::Branch new_active;
  do {
    auto dest = ConnectBranch(branch, branch.DestRoot);
    if (!dest.ok()) {
      err = dest.error();
      break;
    }
    conn = std::move(dest.value());
    if (Error e = CleanForkLeftovers(branch, conn->Client())) {
      err = Error::Wrap("clean up an earlier fork", e);
      break;
    }
    auto progress = [this, id = branch.ID](int64_t done, int64_t total, const std::string& current_file,
                                           const std::string& message, double percent) {
      ForkProgressEvent ev;
      ev.ActiveID = id;
      ev.Done = done;
      ev.Total = total;
      ev.CurrentFile = current_file;
      ev.Percent = percent;
      ev.Message = message;
      emit("fork:progress", ToJson(ev));
    };
    auto forked = layout::BeginRemoteFork(conn->Client(), branch.DestRoot, branch.ProjectName, fork_name, conn->SSH(),
                                          progress, forks_);
    if (!forked.ok()) {
      err = forked.error();
      break;
    }
    store::Store* s = db();
    LogLinkFallbacks(shell(), forked->ForkPath, forked->LinkFallbacks, {});
    finished.LinkFallbacks = forked->LinkFallbacks;
    auto active = s ? s->ForkBranch(branch.ID, frozen_name, description, active_name, forked->ForkPath,
                                    forked->CurrentPath, forked->Method)
                    : Result<store::Branch>(EnsureStore());
    if (!active.ok()) {
      // A copy that no record names is taken away again (what stays is
      // removed by the next clean-up).
      (void)layout::RemoveRemoteDir(conn->Client(), forked->TempPath);
      err = active.error();
      break;
    }
    new_active = std::move(active.value());
    if (Error e = layout::FinishRemoteFork(conn->Client(), *forked); e && shell()) {
      // Recorded: the next clean-up (a run or a fork) finishes it.
      shell()->LogError("finish fork: " + e.message());
    }
  } while (false);

  if (conn) (void)conn->Close();  // every step was answered already
  EndFork(std::move(finished), err, std::move(new_active));
}

}  // namespace qs::app
