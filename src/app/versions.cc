// App: what the versions of a job share, and the space a version alone holds.
#include "app/app.h"
#include "app/internal.h"
#include "app/util.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/local_version.h"

namespace qs::app {

std::string App::JobSpaceState(const std::string& job_id) {
  auto branches = db()->ListBranches(job_id);
  if (!branches.ok()) return "";
  std::string state;
  for (const auto& b : *branches) {
    {
      MutexLock lock(&mu_);
      if (busy_.count(b.ID) != 0) return "";
    }
    // A run sets its branch's time and status when it starts and ends; a
    // fork adds a version, a deletion marks it and then removes it.
    for (const std::string* field : {&b.ID, &b.Status, &b.DestPath, &b.DeleteState, &b.LastStatus}) {
      state += std::to_string(field->size()) + ":" + *field;
    }
    state += b.LastRunAt ? b.LastRunAt->Format() : "-";
    state += ";";
  }
  return state;
}

Result<int64_t> App::GetVersionSpace(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  auto b = db()->GetBranch(branch_id);
  if (!b.ok()) return b.error();
  if (b->Status != store::kBranchFrozen) return Error::New("only a frozen version has space of its own");
  // SFTP version 3 tells neither link counts nor shared blocks.
  if (b->DestType == store::kDestSFTP) return int64_t{-1};
  // A frozen version's own files never change; what it holds alone changes
  // only when a run replaces files of the current folder or a version comes
  // or goes, so the walk is made again only then.
  const std::string before = JobSpaceState(b->JobID);
  if (!before.empty()) {
    MutexLock lock(&mu_);
    auto it = version_space_.find(branch_id);
    if (it != version_space_.end() && it->second.JobState == before) return it->second.Bytes;
  }
  auto own = layout::LocalVersionOwnBytes(b->DestPath, background_);
  if (!own.ok()) return own.error();
  // Kept only when nothing changed during the walk.
  if (!before.empty() && JobSpaceState(b->JobID) == before) {
    MutexLock lock(&mu_);
    version_space_[branch_id] = SpaceMeasure{before, *own};
  }
  return *own;
}

Result<std::string> App::GetShareMethod(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  auto b = db()->GetBranch(branch_id);
  if (!b.ok()) return b.error();
  if (b->Status == store::kBranchFrozen) return b->ForkMethod.empty() ? std::string(layout::kShareCopy) : b->ForkMethod;
  if (b->DestType != store::kDestSFTP) {
    // The current folder is where the next version's files are made.
    if (TrimSpace(b->DestPath).empty()) return std::string();
    return layout::ProbeShareMethod(b->DestPath);
  }
  // On a server, the way the newest version was made (versions come newest first).
  auto branches = db()->ListBranches(b->JobID);
  if (!branches.ok()) return branches.error();
  for (const auto& other : *branches) {
    if (other.Status == store::kBranchFrozen && !other.ForkMethod.empty()) return other.ForkMethod;
  }
  return std::string();
}

bool App::HoldsLinkedVersions(const store::Branch& branch) {
  store::Store* s = db();
  if (s == nullptr) return false;
  auto branches = s->ListBranches(branch.JobID);
  // Unknown is taken for shared: a replaced file costs a copy, a changed
  // shared file a version.
  if (!branches.ok()) return true;
  for (const auto& other : *branches) {
    if (other.Status == store::kBranchFrozen && other.ForkMethod == layout::kShareLink) return true;
  }
  return false;
}

}  // namespace qs::app
