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

std::string S3CurrentPath(const std::string& prefix, const std::string& project) {
  const std::string p = S3Prefix(prefix);
  std::string tail = project + "/" + layout::kCurrentFolderName;
  return p.empty() ? tail : p + "/" + tail;
}

Result<std::shared_ptr<s3::Client>> BranchS3Client(const store::Branch& branch, const std::string& override_secret) {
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

Error App::TestS3(const std::string& endpoint, const std::string& region, const std::string& bucket,
                  const std::string& access_key_id, const std::string& secret_key, const std::string& prefix,
                  bool virtual_host, const std::string& branch_id) {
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
  if (secret_key.empty() && !branch_id.empty()) {
    if (Error err = EnsureStore()) return err;
    auto stored = db()->GetBranch(branch_id);
    if (!stored.ok()) return stored.error();
    form.S3SecretEnc = stored->S3SecretEnc;
  }
  auto client = BranchS3Client(form, secret_key);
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

}  // namespace qs::app
