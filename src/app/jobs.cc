// App: job and branch commands.
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "app/guards.h"
#include "app/internal.h"
#include "app/keep_history.h"
#include "app/schedule.h"
#include "app/util.h"
#include "backup/stats.h"
#include "filter/matcher.h"
#include "layout/layout.h"
#include "layout/local_version.h"
#include "layout/remote_fork.h"
#include "platform/secrets.h"
#include "s3/dest.h"

namespace qs::app {

namespace {
// Shared by both refusals in RemoveBranchFiles: the test of the folder's name and the comparison
// with active branches.
constexpr char kRefuseDelete[] = "refusing to delete current/active destination folder";
}

Result<std::vector<store::Job>> App::ListJobs() {
  if (Error err = EnsureStore()) return err;
  return db()->ListJobs();
}

Result<store::Job> App::CreateJob(const std::string& name) {
  if (Error err = EnsureStore()) return err;
  if (Error err = RefuseNul("the name", name)) return err;
  std::string trimmed = TrimSpace(name);
  // A blank name is replaced rather than refused.
  if (trimmed.empty()) trimmed = layout::kDefaultName;
  return db()->CreateJob("", "", store::kDestLocal, "", layout::Sanitize(trimmed));
}

Error App::DeleteJob(const std::string& job_id) {
  if (Error err = EnsureStore()) return err;
  // Its versions' records go with it: none may be in use meanwhile (see
  // DeleteBranch), and none is taken up while the job is deleted.
  auto jobs = db()->ListJobs();
  if (!jobs.ok()) return jobs.error();
  std::vector<std::string> claimed;
  Error err;
  for (const auto& job : *jobs) {
    if (job.ID != job_id) continue;
    for (const auto& b : job.Branches) {
      err = ClaimBranch(b.ID, Busy::kDelete);
      if (err) break;
      claimed.push_back(b.ID);
    }
  }
  if (!err) err = db()->DeleteJob(job_id);
  for (const auto& id : claimed) ReleaseBranch(id);
  return err;
}

Result<store::Branch> App::GetBranch(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  return db()->GetBranch(branch_id);
}

std::vector<std::string> App::DefaultExcludePatterns() { return store::DefaultExcludePatterns(); }

Error App::EnsureRemoteCurrent(const std::string& override_password, const std::string& override_passphrase,
                               const store::Branch& branch) {
  auto server = BranchServer(branch, override_password, override_passphrase);
  if (!server.ok()) return server.error();
  // Signed in at the sign-in folder, so that nothing is made before the
  // folders are compared as the server resolves them.
  auto dest = ConnectSFTP(std::move(server.value()), ".");
  if (!dest.ok()) return dest.error();
  if (Error err = CheckServerFolders(branch, (*dest)->Client())) {
    (void)(*dest)->Close();  // nothing was made
    return err;
  }
  auto made = layout::EnsureRemoteCurrent((*dest)->Client(), branch.DestRoot, branch.ProjectName);
  (void)(*dest)->Close();  // the folder is made or not; ending the session changes neither
  if (!made.ok()) return made.error();
  return Error();
}

namespace {

// Every text of the form that names a file, a folder, a server or a version:
// none may hold a NUL character.
Error RefuseNulInUpdate(const BranchUpdate& u) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"the name", &u.Name},
      {"the description", &u.Description},
      {"the source folder", &u.SourcePath},
      {"the destination type", &u.DestType},
      {"the destination folder", &u.DestPath},
      {"the server", &u.SFTPHost},
      {"the user name", &u.SFTPUser},
      {"the key file", &u.SFTPKeyPath},
      {"the endpoint", &u.S3Endpoint},
      {"the region", &u.S3Region},
      {"the bucket", &u.S3Bucket},
      {"the access key id", &u.S3AccessKeyID},
  };
  for (const auto& [what, text] : fields) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  for (const auto& pattern : u.ExcludePatterns) {
    if (Error err = RefuseNul("an exclude pattern", pattern)) return err;
  }
  return Error();
}

}  // namespace

Error App::CheckBranchFolders(const store::Branch& b) {
  if (Error err = RefuseRelative("the source folder", b.SourcePath)) return err;
  if (b.DestType != store::kDestSFTP && b.DestType != store::kDestS3) {
    if (Error err = RefuseRelative("the destination folder", TrimSpace(b.DestRoot))) return err;
    if (Error err = RefuseRelative("the destination folder", TrimSpace(b.DestPath))) return err;
  }
  auto jobs = db()->ListJobs();
  if (!jobs.ok()) return jobs.error();
  return CheckBackupFolders(b, *jobs);
}

Error App::CheckServerFolders(const store::Branch& b, remote::SFTPClient* client) {
  store::Store* s = db();
  if (s == nullptr) return EnsureStore();
  auto jobs = s->ListJobs();
  if (!jobs.ok()) return jobs.error();
  ServerResolver mine = [client](const std::string& path) { return ResolveServerPath(*client, path); };
  // Another account on the same server is asked over a connection of its
  // own, signed in with that job's stored settings.
  auto theirs = [](const store::Branch& other) -> ServerResolver {
    auto conn = ConnectBranch(other, ".");
    if (!conn.ok()) return nullptr;
    std::shared_ptr<remote::SFTPDest> held(std::move(conn.value()));
    return [held](const std::string& path) { return ResolveServerPath(*held->Client(), path); };
  };
  return app::CheckServerFolders(b, mine, theirs, *jobs);
}

Result<store::Branch> App::UpdateBranch(const BranchUpdate& update) {
  if (Error err = EnsureStore()) return err;
  if (Error err = RefuseNulInUpdate(update)) return err;
  store::Store* s = db();
  auto stored = s->GetBranch(update.ID);
  if (!stored.ok()) return stored.error();
  store::Branch b = std::move(stored.value());
  const std::string previous_root = b.DestRoot;

  if (b.Status == store::kBranchFrozen) {
    b.Name = update.Name;
    b.Description = update.Description;
    if (Error err = s->UpdateBranch(b)) return err;
    return s->GetBranch(b.ID);
  }

  const int64_t port = update.SFTPPort == 0 ? store::kDefaultSFTPPort : update.SFTPPort;
  if (Error err = CheckPort(port)) return err;
  if (update.ThrottleBytesPerSec < 0) {
    return Error::New("the throttle must not be negative: " + std::to_string(update.ThrottleBytesPerSec));
  }

  // The stored secrets belong to the server, port, user and sign-in they
  // were saved with (a passphrase also to its key file).
  const bool same_server = SameServer(b, update.SFTPHost, port, update.SFTPUser, update.SFTPAuth);
  const bool same_key = same_server && TrimSpace(b.SFTPKeyPath) == TrimSpace(update.SFTPKeyPath);

  // Every setting the form gives as it is; the rules below check and
  // complete some of them.
  static_cast<store::BranchSettings&>(b) = update;
  b.DestRoot = TrimSpace(update.DestPath);

  if (b.ProjectName.empty()) {
    std::string project = layout::Sanitize(update.Name);
    if (project == layout::kCurrentFolderName || project.empty()) project = layout::kDefaultName;
    b.ProjectName = project;
  }

  if (b.DestType == store::kDestS3) {
    if (Error err = RefusePlainHttp(update.S3Endpoint, update.S3AllowHttp)) return err;
    // The bucket's top is a root too: the key prefix may be empty.
    b.DestRoot = S3Prefix(b.DestRoot);
    b.DestPath = S3CurrentPath(b.DestRoot, b.ProjectName);
  } else if (b.DestRoot.empty()) {
    b.DestPath = "";
  } else if (b.DestType == store::kDestSFTP) {
    b.DestPath = layout::CurrentPathRemote(b.DestRoot, b.ProjectName);
  } else {
    b.DestPath = layout::CurrentPathLocal(b.DestRoot, b.ProjectName);
  }

  b.SFTPPort = static_cast<int>(port);
  b.SFTPAuth = update.SFTPAuth.empty() ? std::string(store::kSignInPassword) : update.SFTPAuth;
  if (b.SFTPAuth != store::kSignInPassword && b.SFTPAuth != store::kSignInKey && b.SFTPAuth != store::kSignInAgent) {
    return Error::New("unknown sign-in method " + Quote(b.SFTPAuth) + ": choose password, key or agent");
  }
  b.SFTPKeyPath = TrimSpace(update.SFTPKeyPath);
  // OpenSSH takes a relative key path from wherever it runs; a job names its
  // key by where it is.
  if (b.SFTPAuth == store::kSignInKey) {
    if (Error err = RefuseRelative("the key file", b.SFTPKeyPath)) return err;
  }
  b.S3Endpoint = TrimSpace(update.S3Endpoint);
  b.S3Region = TrimSpace(update.S3Region);
  b.S3Bucket = TrimSpace(update.S3Bucket);
  b.S3AccessKeyID = TrimSpace(update.S3AccessKeyID);
  b.ScheduleIntervalMin =
      update.ScheduleIntervalMin <= 0 ? store::kDefaultScheduleIntervalMin : update.ScheduleIntervalMin;
  if (Error err = ApplyScheduleForm(update, &b)) return err;
  if (Error err = ApplyHistoryForm(update, &b)) return err;
  b.CopyWorkers = store::ClampCopyWorkers(update.CopyWorkers);

  // Checked before any folder is made.
  if (Error err = CheckBranchFolders(b)) return err;
  // A destination on a drive that is not connected is saved without making
  // its folder, which would land in the bare mount point.
  if (!b.DestRoot.empty() && b.DestType != store::kDestSFTP && b.DestType != store::kDestS3 &&
      !(b.DestRoot == previous_root && DriveAway(b))) {
    auto current = layout::EnsureLocalCurrent(b.DestRoot, b.ProjectName);
    if (!current.ok()) return current.error();
    b.DestPath = *current;
  }

  std::optional<std::string> password_enc;
  if (update.ClearPassword) {
    password_enc = std::string();
  } else if (!update.SFTPPassword.empty()) {
    auto sealed = platform::Protect(update.SFTPPassword);
    if (!sealed.ok()) return sealed.error();
    password_enc = *sealed;
  } else if (!same_server && SignInOf(b.SFTPAuth) == remote::SignIn::kPassword) {
    // Pointed at another server, the stored password would go there.
    auto stored_password = s->GetPasswordEnc(b.ID);
    if (!stored_password.ok()) return stored_password.error();
    if (!stored_password->empty()) return Error::New(kRetypePasswordMessage);
  }
  // The key's passphrase is kept like the password; one stored for another
  // key file or server is dropped (it never leaves this machine, but must
  // not open another key).
  std::optional<std::string> passphrase_enc;
  if (update.ClearPassphrase) {
    passphrase_enc = std::string();
  } else if (!update.SFTPPassphrase.empty()) {
    auto sealed = platform::Protect(update.SFTPPassphrase);
    if (!sealed.ok()) return sealed.error();
    passphrase_enc = *sealed;
  } else if (!same_key && SignInOf(b.SFTPAuth) == remote::SignIn::kKeyFile) {
    passphrase_enc = std::string();
  }

  if (b.DestType == store::kDestSFTP && !b.DestRoot.empty()) {
    if (passphrase_enc && passphrase_enc->empty()) b.SFTPPassphraseEnc.clear();
    if (Error err = EnsureRemoteCurrent(update.SFTPPassword, update.SFTPPassphrase, b)) return err;
  }

  // The secret key too.
  std::optional<std::string> s3_secret_enc;
  if (update.ClearS3Secret) {
    s3_secret_enc = std::string();
  } else if (!update.S3SecretKey.empty()) {
    auto sealed = platform::Protect(update.S3SecretKey);
    if (!sealed.ok()) return sealed.error();
    s3_secret_enc = *sealed;
  }

  if (Error err = s->UpdateBranch(b, password_enc, passphrase_enc, s3_secret_enc)) return err;
  RememberDrive(b, previous_root);
  SendScheduleStates(Time::Now());  // a new schedule, a new next run
  return s->GetBranch(b.ID);
}

Error App::RemoveBranchFiles(const store::Branch& branch, const ContextPtr& ctx) {
  // The folder is named by its cleaned path, and that path, and only that,
  // is checked and deleted: a stored path such as "<project>/fork/.." names
  // the project folder, which holds the current one.
  const std::string target = CleanDestPath(branch);
  // "/" and ".." would name the file-system root or a folder above the
  // path; they are refused like the current folder itself. A server path is
  // also judged by its last element as written (one ending in "/" has none).
  auto refused = [](const std::string& elem) {
    return elem == layout::kCurrentFolderName || elem == "." || elem.empty() || elem == "/" || elem == "..";
  };
  std::string raw = Slashes(branch.DestPath);
  if (target.empty() || refused(BaseSlash(target)) ||
      ((branch.DestType == store::kDestSFTP || branch.DestType == store::kDestS3) &&
       refused(raw.substr(raw.rfind('/') + 1)))) {
    return Error::New(kRefuseDelete);
  }
  // Nor may it hold (or be) any other folder a job owns: the current folder
  // of an active version, another version's folder, a project folder.
  auto jobs = db()->ListJobs();
  if (!jobs.ok()) return jobs.error();
  for (const auto& job : *jobs) {
    for (const auto& owned : JobFolders(job)) {
      if (owned.Branch.ID == branch.ID && owned.Path == target) continue;
      if (!SameDestination(owned.Branch, branch)) continue;
      if (PathsNest(target, owned.Path) && owned.Path.size() >= target.size()) return Error::New(kRefuseDelete);
    }
  }

  auto report = [this, id = branch.ID](int64_t removed) {
    DeleteProgressEvent ev;
    ev.BranchID = id;
    ev.Removed = removed;
    emit("delete:progress", ToJson(ev));
  };
  if (branch.DestType == store::kDestS3) {
    // The version's objects go 1,000 per request, then its index.
    auto client = BranchS3Client(branch);
    if (!client.ok()) return client.error();
    return s3::RemoveTree(ctx, **client, target, report);
  }
  if (branch.DestType == store::kDestSFTP) {
    auto dest = ConnectBranch(branch, branch.DestRoot);
    if (!dest.ok()) return dest.error();
    Error err = layout::RemoveRemoteVersion((*dest)->Client(), (*dest)->SSH(), target, ctx, report);
    (void)(*dest)->Close();  // each removal was answered already
    return err;
  }
  return layout::RemoveLocalVersion(target, ctx, report);
}

Error App::DeleteBranch(const std::string& branch_id, bool delete_files) {
  if (Error err = EnsureStore()) return err;
  // A version that a restore reads or a fork makes is neither deleted nor
  // taken from the records while that goes on (the restore would end with
  // part of its files and lose its run record); while it is deleted, a
  // restore or fork of it is refused in turn.
  // The claim holds the deletion's cancel (CancelDelete).
  auto [ctx, cancel] = Context::WithCancel(background_);
  if (Error err = ClaimBranch(branch_id, Busy::kDelete, cancel)) {
    cancel();
    return err;
  }
  bool with_files = false;
  Error err = [&]() -> Error {
    store::Store* s = db();
    auto b = s->GetBranch(branch_id);
    if (!b.ok()) return b.error();
    if (b->Status != store::kBranchFrozen) {
      return Error::New("only a frozen fork can be deleted; delete the whole backup job to remove the active version");
    }
    if (delete_files && !TrimSpace(b->DestPath).empty()) {
      with_files = true;
      // Marked before the first file goes: a deletion cut short (cancelled,
      // failed, the program killed) leaves a version that is no longer whole.
      Error removed = s->SetDeleteState(branch_id, store::kDeleteIncomplete);
      if (!removed) removed = RemoveBranchFiles(*b, ctx);
      if (removed) return removed;
    }
    return s->DeleteBranch(branch_id);
  }();
  ReleaseBranch(branch_id);
  cancel();
  if (with_files) {
    DeleteProgressEvent done;
    done.BranchID = branch_id;
    done.Removed = -1;
    done.Finished = true;
    done.OK = !err;
    done.Error = err ? err.message() : "";
    emit("delete:finished", ToJson(done));
  }
  return err;
}

void App::CancelDelete(const std::string& branch_id) { CancelClaim(branch_id, Busy::kDelete); }

Result<backup::SourceStats> App::GetSourceStats(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  auto b = db()->GetBranch(branch_id);
  if (!b.ok()) return b.error();
  filter::Matcher matcher = filter::New(b->ExcludePatterns);
  // Counting a large or slow source is limited to 120 seconds. The context derives from
  // background_, so cancelling that one ends the count's context too.
  auto [ctx, cancel] = Context::WithTimeout(background_, std::chrono::seconds(120));
  backup::CountResult counted = backup::CountSource(ctx, b->SourcePath, matcher);
  cancel();
  // On an error, the partial counts are dropped and only the error is returned.
  if (counted.Err) return counted.Err;
  return counted.Stats;
}

}  // namespace qs::app
