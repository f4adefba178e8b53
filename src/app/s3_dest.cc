// App: object-storage destinations: the client of a branch, its run
// destination and the connection test.
#include "app/app.h"
#include "app/internal.h"
#include "app/util.h"
#include "common/text.h"
#include "layout/layout.h"
#include "platform/secrets.h"
#include "s3/dest.h"

namespace qs::app {

namespace {

s3::Config ConfigOf(const std::string& endpoint, const std::string& region, const std::string& bucket,
                    const std::string& access_key_id, bool virtual_host) {
  s3::Config c;
  c.Endpoint = TrimSpace(endpoint);
  c.Region = TrimSpace(region);
  c.Bucket = TrimSpace(bucket);
  c.AccessKeyID = TrimSpace(access_key_id);
  c.VirtualHost = virtual_host;
  return c;
}

}  // namespace

// Brings a prefix to one spelling that can be joined with "/". Backslashes become slashes, and a
// slash at the start or after another is skipped: "\a//b/" becomes "a/b/" in the loop and "a/b"
// once the end is trimmed. A prefix of slashes alone gives an empty string.
std::string S3Prefix(const std::string& prefix) {
  std::string out;
  for (char c : TrimSpace(prefix)) {
    if (c == '\\') c = '/';
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// With the prefix "/backups/" and the project "site" the path starts with "backups/site/". An
// empty prefix adds no leading slash, which would become part of the object key.
std::string S3CurrentPath(const std::string& prefix, const std::string& project) {
  const std::string p = S3Prefix(prefix);
  std::string tail = project + "/" + layout::kCurrentFolderName;
  return p.empty() ? tail : p + "/" + tail;
}

Error RefusePlainHttp(const std::string& endpoint, bool accepted) {
  if (accepted) return Error();
  std::string head = TrimSpace(endpoint).substr(0, 7);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == "http://" ? Error::New(kPlainHttpRefused) : Error();
}

// The plain http check comes first, so a refused endpoint never gets as far as decrypting the
// secret. A secret given by the caller wins over the stored one; with neither, the client is built
// with SecretKey unset.
Result<std::shared_ptr<s3::Client>> BranchS3Client(const store::Branch& branch, const std::string& override_secret) {
  if (Error err = RefusePlainHttp(branch.S3Endpoint, branch.S3AllowHttp)) return err;
  s3::Config c =
      ConfigOf(branch.S3Endpoint, branch.S3Region, branch.S3Bucket, branch.S3AccessKeyID, branch.S3VirtualHost);
  if (!override_secret.empty()) {
    c.SecretKey = override_secret;
  } else if (!branch.S3SecretEnc.empty()) {
    auto secret = platform::Unprotect(branch.S3SecretEnc);
    if (!secret.ok()) return secret.error();
    c.SecretKey = std::move(secret.value());
  }
  auto client = s3::Client::New(std::move(c));
  if (!client.ok()) return client.error();
  return std::shared_ptr<s3::Client>(std::move(client.value()));
}

Result<backup::DestinationPtr> OpenS3Dest(const store::Branch& branch, filter::Matcher matcher) {
  auto client = BranchS3Client(branch);
  if (!client.ok()) return client.error();
  return backup::DestinationPtr(new s3::S3Dest(std::move(client.value()), branch.DestPath, std::move(matcher)));
}

// Builds an unsaved branch from the form, so that a test or a folder listing goes through the same
// checks as a stored branch. An empty secret with a branch id means the stored secret, taken over
// still encrypted; the rest comes from the form. The prefix is only checked for NUL here: the
// callers use it afterwards.
Result<std::shared_ptr<s3::Client>> App::FormS3Client(const std::string& endpoint, const std::string& region,
                                                      const std::string& bucket, const std::string& access_key_id,
                                                      const std::string& secret_key, const std::string& prefix,
                                                      bool virtual_host, const std::string& branch_id,
                                                      bool allow_http) {
  for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"the endpoint", &endpoint},
                                   {"the region", &region},
                                   {"the bucket", &bucket},
                                   {"the access key id", &access_key_id},
                                   {"the prefix", &prefix}}) {
    if (Error err = store::RefuseNul(what, *text)) return err;
  }
  store::Branch form;
  form.DestType = store::kDestS3;
  form.S3Endpoint = endpoint;
  form.S3Region = region;
  form.S3Bucket = bucket;
  form.S3AccessKeyID = access_key_id;
  form.S3VirtualHost = virtual_host;
  form.S3AllowHttp = allow_http;
  if (secret_key.empty() && !branch_id.empty()) {
    if (Error err = EnsureStore()) return err;
    auto stored = db()->GetBranch(branch_id);
    if (!stored.ok()) return stored.error();
    form.S3SecretEnc = stored->S3SecretEnc;
  }
  return BranchS3Client(form, secret_key);
}

// A bucket that answers may still refuse writes, so after CheckBucket a small object is written
// under the prefix and deleted again; a failed delete fails the test too. One limit of 60 seconds
// covers all three calls.
Error App::TestS3(const std::string& endpoint, const std::string& region, const std::string& bucket,
                  const std::string& access_key_id, const std::string& secret_key, const std::string& prefix,
                  bool virtual_host, const std::string& branch_id, bool allow_http) {
  auto client =
      FormS3Client(endpoint, region, bucket, access_key_id, secret_key, prefix, virtual_host, branch_id, allow_http);
  if (!client.ok()) return client.error();
  auto [ctx, cancel] = Context::WithTimeout(background_, std::chrono::seconds(60));
  Error err = (*client)->CheckBucket(ctx);
  if (!err) {
    const std::string p = S3Prefix(prefix);
    const std::string probe = (p.empty() ? std::string() : p + "/") + ".quillstow-probe";
    auto put = (*client)->Put(ctx, probe, "probe");
    err = put.ok() ? (*client)->Delete(ctx, probe) : Error::Wrap("cannot write under the prefix", put.error());
  }
  cancel();
  return err;
}

Result<std::vector<RemoteDirEntry>> App::ListS3Dirs(const std::string& endpoint, const std::string& region,
                                                    const std::string& bucket, const std::string& access_key_id,
                                                    const std::string& secret_key, const std::string& prefix,
                                                    bool virtual_host, const std::string& branch_id, bool allow_http) {
  auto client =
      FormS3Client(endpoint, region, bucket, access_key_id, secret_key, prefix, virtual_host, branch_id, allow_http);
  if (!client.ok()) return client.error();
  auto [ctx, cancel] = Context::WithTimeout(background_, std::chrono::seconds(60));
  const std::string p = S3Prefix(prefix);
  auto names = s3::ListFolders(ctx, **client, p);
  cancel();
  if (!names.ok()) return names.error();
  std::vector<RemoteDirEntry> out;
  for (const auto& n : *names) out.push_back(RemoteDirEntry{n, p.empty() ? n : p + "/" + n, true});
  return out;
}

}  // namespace qs::app

namespace qs::app {

// Removes fork copies that no version of the job points to. A failed ListBranches must end it,
// since with an empty list every fork would look unrecorded. A fork still being copied has no
// record either, so this must not run beside one.
void App::DropUnrecordedS3Forks(const store::Branch& branch) {
  store::Store* s = db();
  if (!s || branch.DestPath.rfind('/') == std::string::npos) return;
  auto versions = s->ListBranches(branch.JobID);
  if (!versions.ok()) return;
  auto client = BranchS3Client(branch);
  if (!client.ok()) return;
  const std::string project_dir = branch.DestPath.substr(0, branch.DestPath.rfind('/'));
  auto [ctx, cancel] = Context::WithTimeout(background_, std::chrono::seconds(60));
  auto names = s3::ListFolders(ctx, **client, project_dir);
  if (names.ok()) {
    const std::string suffix = layout::kForkSuffix;
    for (const auto& name : *names) {
      // The length test comes first because the subtraction is unsigned and would wrap for a
      // shorter name. A name that is nothing but the suffix is passed over too.
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const std::string path = project_dir + "/" + name;
      bool recorded = false;
      for (const auto& v : *versions) recorded = recorded || v.DestPath == path;
      if (!recorded) (void)s3::RemoveTree(ctx, **client, path);
    }
  }
  cancel();
}

// Copies first and records last, so that no record names a half-made copy. The loop body runs
// once: each failure breaks out to EndFork, without which the branch would stay claimed.
void App::RunS3Fork(std::string frozen_name, std::string description, std::string active_name, store::Branch branch) {
  ForkFinishedEvent finished;
  finished.ActiveID = branch.ID;
  Error err;
  store::Branch new_active;
  do {
    auto client = BranchS3Client(branch);
    if (!client.ok()) {
      err = client.error();
      break;
    }
    // Keeps the slash: "base/site/current" with the name "v1" gives "base/site/v1". Without a
    // slash, npos + 1 wraps to 0 and the fork path is the bare name.
    const std::string project_dir = branch.DestPath.substr(0, branch.DestPath.rfind('/') + 1);
    const std::string fork_path = project_dir + frozen_name;
    auto progress = [this, id = branch.ID](int64_t done, int64_t total, const std::string& current_file) {
      ForkProgressEvent ev;
      ev.ActiveID = id;
      ev.Done = done;
      ev.Total = total;
      ev.CurrentFile = current_file;
      // 1 of 4 gives 25; a total of 0 cannot be divided by and counts as done.
      ev.Percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
      emit("fork:progress", ToJson(ev));
    };
    // The trailing slash keeps "v1" from matching "v10". This has to come before the copy: a
    // failed copy removes everything under fork_path, which would take an existing version with
    // it.
    auto taken = (*client)->List(background_, fork_path + "/", "", "", 1);
    if (!taken.ok()) {
      err = taken.error();
      break;
    }
    if (!taken->Objects.empty()) {
      err = Error::New("a version named " + Quote(frozen_name) + " already exists");
      break;
    }
    // After a failure the clean-up runs under a fresh context, since a cancelled background_ may
    // be what stopped the copy.
    err = s3::CopyTree(background_, **client, branch.DestPath, fork_path, progress);
    if (err) {
      (void)s3::RemoveTree(Context::Background(), **client, fork_path);
      break;
    }
    store::Store* s = db();
    auto active = s ? s->ForkBranch(branch.ID, frozen_name, description, active_name, fork_path, branch.DestPath)
                    : Result<store::Branch>(EnsureStore());
    if (!active.ok()) {
      // A copy that no record names is taken away again.
      (void)s3::RemoveTree(Context::Background(), **client, fork_path);
      err = active.error();
      break;
    }
    new_active = std::move(active.value());
  } while (false);

  EndFork(std::move(finished), err, std::move(new_active));
}

}  // namespace qs::app
