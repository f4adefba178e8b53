// App: the automatic versions of a job that keeps history, and their thinning.
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/keep_history.h"
#include "app/util.h"
#include "backup/local.h"
#include "i18n/i18n.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/remote_fork.h"
#include "s3/dest.h"

namespace qs::app {

Result<store::Branch> App::FreezeVersion(const store::Branch& b, const std::string& run_id, const Time& now) {
  store::Store* s = db();
  if (s == nullptr) return EnsureStore();
  std::string root = b.DestRoot;
  if (root.empty()) root = layout::InferDestRoot(b.DestPath);
  if (root.empty()) return Error::New("configure destination in Settings first");
  std::string project = b.ProjectName;
  if (project.empty() || project == layout::kCurrentFolderName)
    project = layout::InferProjectName(b.ProjectName, b.DestPath, b.Name);
  // Named by its time; a second version within the same second, or a
  // folder left by a version that was never recorded, gets a number.
  auto branches = s->ListBranches(b.JobID);
  if (!branches.ok()) return branches.error();
  auto taken = [&](const std::string& candidate, const std::function<bool(const std::string&)>& exists) {
    const std::string folder = layout::ForkFolderName(candidate);
    for (const auto& other : *branches) {
      if (other.Name == folder) return true;
    }
    return exists(candidate);
  };
  auto pick = [&](const std::function<bool(const std::string&)>& exists) {
    const std::string base = AutomaticVersionName(now);
    std::string candidate = base;
    for (int n = 2; n < 100 && taken(candidate, exists); ++n) candidate = base + " (" + std::to_string(n) + ")";
    return candidate;
  };

  if (b.DestType == store::kDestS3) {
    // The store copies the objects beside the current folder's keys; until
    // its record is written the copy is no version, and one cut short is
    // removed by the next run (DropUnrecordedS3Forks).
    auto client = BranchS3Client(b);
    if (!client.ok()) return client.error();
    const std::string project_dir = b.DestPath.substr(0, b.DestPath.rfind('/') + 1);
    Error listed;
    const std::string name = pick([&](const std::string& candidate) {
      auto held = (*client)->List(background_, project_dir + layout::ForkFolderName(candidate) + "/", "", "", 1);
      if (!held.ok()) listed = held.error();
      return held.ok() && !held->Objects.empty();
    });
    if (listed) return listed;
    const std::string frozen_name = layout::ForkFolderName(name);
    const std::string fork_path = project_dir + frozen_name;
    if (Error err = s3::CopyTree(background_, **client, b.DestPath, fork_path)) {
      (void)s3::RemoveTree(Context::Background(), **client, fork_path);
      return err;
    }
    auto version = s->FreezeAutomatic(b.ID, frozen_name, fork_path, "", run_id);
    if (!version.ok()) (void)s3::RemoveTree(Context::Background(), **client, fork_path);
    return version;
  }

  if (b.DestType == store::kDestSFTP) {
    // The version is copied on the server beside the current folder: until
    // its record is written it is no version, and one cut short is taken
    // away.
    auto dest = ConnectBranch(b, root);
    if (!dest.ok()) return dest.error();
    remote::SFTPClient* client = (*dest)->Client();
    const std::string name = pick([&](const std::string& candidate) {
      return client->Stat(layout::ForkPathRemote(root, project, candidate)).ok();
    });
    const std::string frozen_name = layout::ForkFolderName(name);
    auto forked = layout::BeginRemoteFork(client, root, project, name, (*dest)->SSH(), nullptr, forks_);
    if (!forked.ok()) {
      (void)(*dest)->Close();  // the fork's own error is the one that tells
      return forked.error();
    }
    auto version = s->FreezeAutomatic(b.ID, frozen_name, forked->ForkPath, forked->Method, run_id);
    if (!version.ok()) {
      // A copy that no record names is taken away again (what stays is
      // removed by the next clean-up).
      (void)layout::RemoveRemoteDir(client, forked->TempPath);
    } else if (Error e = layout::FinishRemoteFork(client, *forked); e && shell()) {
      // Recorded: the next clean-up (a run or a fork) finishes it.
      shell()->LogError("finish version: " + e.message());
    }
    (void)(*dest)->Close();  // every step was answered already
    return version;
  }

  // Locally the version is recorded while its folder still has its
  // temporary name, and renamed after: a kill -9 anywhere leaves either an
  // unrecorded temporary folder, which the next clean-up turns back into the
  // current folder (no version), or a recorded one that only lacks its
  // rename, which the clean-up finishes (a whole version).
  const std::string name = pick([&](const std::string& candidate) {
    struct stat st;
    return ::lstat(layout::ForkPathLocal(root, project, candidate).c_str(), &st) == 0;
  });
  const std::string frozen_name = layout::ForkFolderName(name);
  layout::LocalForkResult forked = layout::BeginLocalFork(root, project, name);
  auto undo = [this, &forked] {
    if (Error err = layout::UndoLocalFork(forked); err && shell()) shell()->LogError(err.message());
  };
  if (forked.Err) {
    if (!forked.TempPath.empty()) undo();
    return forked.Err;
  }
  auto version = s->FreezeAutomatic(b.ID, frozen_name, forked.ForkPath, forked.Method, run_id);
  if (!version.ok()) {
    undo();
    return version.error();
  }
  if (Error err = layout::FinishLocalFork(forked)) {
    // Recorded: the next clean-up finishes it; this run must not write into
    // a current folder whose version is not in its place yet.
    return Error::Wrap("finish version", err);
  }
  return version;
}

Result<std::vector<std::string>> App::FreezeBeforeRun(const store::Branch& b, const std::string& run_id,
                                                      const backup::Plan& plan, std::string* note) {
  store::Store* s = db();
  if (s == nullptr) return EnsureStore();
  const MassChange mass = CountMassChange(plan, b.GuardPercent, b.GuardMinFiles);
  // An empty backup (the first run) has nothing to keep.
  if (mass.BackedUp == 0) return std::vector<std::string>{};
  const Time now = Time::Now();
  std::optional<Time> newest;
  auto last = s->NewestAutomatic(b.JobID);
  if (last.ok()) {
    newest = last->FrozenAt;
  } else if (!last.error().Is(ErrorKind::kNoRows)) {
    return last.error();
  }
  if (!mass.Guarded && !FreezeDue(b.HistoryPeriod, newest, now)) return std::vector<std::string>{};
  auto version = FreezeVersion(b, run_id, now);
  if (!version.ok()) return Error::Wrap("keep history", version.error());
  std::vector<std::string> lines;
  lines.push_back("version " + version->Name + " kept before the run");
  if (mass.Guarded) {
    *note = FillText(
        i18n::T("many files were deleted or changed at the source; the earlier state is kept as version {name}"),
        {{"name", version->Name}});
    lines.push_back("many files were deleted or changed at the source (" + std::to_string(mass.Changed) + " of " +
                    std::to_string(mass.BackedUp) + "); the earlier state is kept as version " + version->Name);
  }
  return lines;
}

namespace {

std::vector<VersionAt> VersionsOf(const std::vector<store::Branch>& branches) {
  std::vector<VersionAt> out;
  for (const store::Branch& v : branches) {
    if (v.Status != store::kBranchFrozen || !v.DeleteState.empty()) continue;
    VersionAt at;
    at.ID = v.ID;
    at.At = (v.FrozenAt ? *v.FrozenAt : v.CreatedAt).Local();
    at.Automatic = v.Automatic;
    out.push_back(at);
  }
  return out;
}

}  // namespace

Result<std::vector<ThinDecision>> App::PreviewThinning(const std::string& branch_id, int64_t hours, int64_t days,
                                                       int64_t weeks, int64_t months, int64_t keep_free_gb) {
  if (Error err = EnsureStore()) return err;
  auto b = db()->GetBranch(branch_id);
  if (!b.ok()) return b.error();
  auto branches = db()->ListBranches(b->JobID);
  if (!branches.ok()) return branches.error();
  auto clamp = [](int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 0, 100000)); };
  ThinRules rules;
  rules.Hours = clamp(hours);
  rules.Days = clamp(days);
  rules.Weeks = clamp(weeks);
  rules.Months = clamp(months);
  // The free-space rule depends on the destination at the time: the preview
  // shows what the rules of time do.
  (void)keep_free_gb;
  return Thin(VersionsOf(*branches), rules, Time::Now());
}

void App::ThinVersions(const std::string& job_id) {
  store::Store* s = db();
  if (s == nullptr) return;
  auto branches = s->ListBranches(job_id);
  if (!branches.ok() || branches->empty()) return;
  const store::Branch& active = branches->front();
  if (active.Status != store::kBranchActive || !active.KeepHistory) return;
  std::vector<VersionAt> versions = VersionsOf(*branches);
  int64_t free_bytes = -1;
  if (active.KeepFreeGB > 0 && active.DestType != store::kDestSFTP) {
    auto free = backup::FreeBytesAt(active.DestPath);
    if (free.ok()) free_bytes = static_cast<int64_t>(*free);
    for (VersionAt& v : versions) {
      auto own = GetVersionSpace(v.ID);
      if (own.ok()) v.OwnBytes = *own;
    }
  }
  for (const ThinDecision& d : Thin(versions, RulesOf(active), Time::Now(), free_bytes)) {
    if (d.Keep || !d.Automatic) continue;
    // The version deletion of the user's own: progress, cancel, and a
    // version cut short marked as no longer whole.
    if (Error err = DeleteBranch(d.ID, true)) {
      if (Shell* sh = shell()) sh->LogError("thinning: " + err.message());
      return;
    }
  }
}

}  // namespace qs::app
