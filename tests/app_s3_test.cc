// The App with object-storage branches, against the Ceph S3 gateway on
// 127.0.0.1 (tests/s3_test_support.h): settings with the sealed secret key,
// the connection test, runs, a fork copied on the server, browsing and a
// restore.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/internal.h"
#include "app_test_support.h"
#include "backup/engine.h"
#include "i18n/i18n.h"
#include "layout/layout.h"
#include "platform/folders.h"
#include "s3/client.h"
#include "s3_test_support.h"
#include "store/store.h"

using namespace qs;
using namespace qs::app;
using namespace qs::testing_support;
using qs::testing_s3::UsedGateway;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new qs::testing_s3::GatewayEnvironment);

class AppS3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::InitFS(i18n::EmbeddedLocales())); }
  void SetUp() override {
    REQUIRE_GATEWAY();
    setenv("XDG_CONFIG_HOME", cfg_.path().c_str(), 1);
    setenv("QUILLSTOW_SECRET_SERVICE", "off", 1);
    bucket_ = qs::testing_s3::FreshBucket("app");
    s3::Config c;
    c.Endpoint = UsedGateway().Endpoint;
    c.AccessKeyID = UsedGateway().AccessKey;
    c.SecretKey = UsedGateway().SecretKey;
    c.Bucket = bucket_;
    auto client = s3::Client::New(c);
    ASSERT_TRUE(client.ok());
    client_ = std::move(client.value());
    ASSERT_FALSE(client_->CreateBucket(Context::Background()));
    Options opts;
    app_ = App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), opts);
    app_->startup(&shell_);
  }
  void TearDown() override {
    if (!app_) return;
    app_->shutdown(&shell_);
    app_.reset();
  }
  BranchUpdate Form(const std::string& id, const std::string& src) {
    BranchUpdate u;
    u.ID = id;
    u.Name = "current";
    u.SourcePath = src;
    u.DestType = "s3";
    u.DestPath = "/backups//home/";
    u.S3Endpoint = UsedGateway().Endpoint;
    u.S3Bucket = bucket_;
    u.S3AccessKeyID = UsedGateway().AccessKey;
    u.S3AllowHttp = true;  // the test gateway answers plain http on 127.0.0.1
    return u;
  }
  Json RunToEnd(const std::string& branch_id) {
    size_t before = shell_.EventsNamed("backup:finished").size();
    auto run = app_->StartBackup(branch_id, true);
    EXPECT_TRUE(run.ok()) << run.error().message();
    auto done = shell_.WaitFor("backup:finished", before + 1);
    EXPECT_TRUE(done.has_value());
    app_->WaitBackground();
    return done ? done->Data : Json();
  }

  TempDir cfg_;
  TempDir work_;
  FakeShell shell_;
  std::unique_ptr<App> app_;
  std::string bucket_;
  std::unique_ptr<s3::Client> client_;
};

}  // namespace

TEST_F(AppS3Test, SettingsRunForkBrowseAndRestore) {
  auto ctx = Context::Background();
  WriteText(work_ / "src/a b.txt", "alpha");
  WriteText(work_ / "src/dir/\xD7\xA7.txt", "kof");
  auto job = app_->CreateJob("Docs");
  ASSERT_TRUE(job.ok());
  const std::string id = job->Branches.at(0).ID;

  // The connection test names wrong keys and a missing bucket.
  const auto& gw = UsedGateway();
  // A plain-http endpoint is refused unless the user accepted it: by the
  // connection test, the browser, a save, and a run of a record without it.
  ASSERT_EQ(gw.Endpoint.rfind("http://", 0), 0u);
  Error plain = app_->TestS3(gw.Endpoint, "", bucket_, gw.AccessKey, gw.SecretKey, "backups", false, "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.message(), kPlainHttpRefused);
  auto plain_dirs = app_->ListS3Dirs(gw.Endpoint, "", bucket_, gw.AccessKey, gw.SecretKey, "", false, "");
  ASSERT_FALSE(plain_dirs.ok());
  EXPECT_EQ(plain_dirs.error().message(), kPlainHttpRefused);
  {
    BranchUpdate refused = Form(id, work_ / "src");
    refused.S3SecretKey = gw.SecretKey;
    refused.S3AllowHttp = false;
    auto saved = app_->UpdateBranch(refused);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), kPlainHttpRefused);
    EXPECT_EQ(app_->GetBranch(id)->DestType, store::kDestLocal) << "nothing was saved";
    refused.Name = "HTTPS";
    refused.S3Endpoint = "HTTPS://127.0.0.1:1";
    EXPECT_TRUE(app_->UpdateBranch(refused).ok()) << "https needs no acceptance";
  }
  Error bad = app_->TestS3(gw.Endpoint, "", bucket_, gw.AccessKey, "wrong", "backups", false, "", true);
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.message().find("refused the access key or secret key"), std::string::npos) << bad.message();
  Error missing = app_->TestS3(gw.Endpoint, "", "qs-none-here", gw.AccessKey, gw.SecretKey, "", false, "", true);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("no bucket"), std::string::npos) << missing.message();
  EXPECT_FALSE(app_->TestS3(gw.Endpoint, "", bucket_, gw.AccessKey, gw.SecretKey, "backups", false, "", true));

  BranchUpdate u = Form(id, work_ / "src");
  u.S3SecretKey = gw.SecretKey;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->DestRoot, "backups/home");
  EXPECT_EQ(b->DestPath, "backups/home/Docs/" + std::string(store::kCurrentBranchName));
  EXPECT_TRUE(b->S3HasSecret);
  // The secret key is sealed: neither the record, the page's JSON nor the
  // exported configuration holds it, and the stored column is not clear text.
  auto direct = store::Store::Open(*platform::DBPath());
  ASSERT_TRUE(direct.ok());
  auto stored = (*direct)->GetBranch(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->S3SecretEnc.empty());
  EXPECT_EQ(stored->S3SecretEnc.find(gw.SecretKey), std::string::npos);
  for (const std::string& text : {Marshal(store::ToJson(*b)), *(*direct)->ExportConfig()}) {
    EXPECT_EQ(text.find(gw.SecretKey), std::string::npos) << text;
  }
  // The stored key serves the test when the form leaves it empty.
  EXPECT_FALSE(app_->TestS3(gw.Endpoint, "", bucket_, gw.AccessKey, "", "backups", false, id, true));
  // A later save without a new key keeps it.
  auto again = app_->UpdateBranch(Form(id, work_ / "src"));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->S3HasSecret);

  Json run = RunToEnd(id);
  ASSERT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["filesCopied"], 2);
  const std::string cur = b->DestPath;
  EXPECT_EQ(*client_->Get(ctx, cur + "/a b.txt"), "alpha");
  for (const auto& line : shell_.Logs()) EXPECT_EQ(line.find(gw.SecretKey), std::string::npos) << line;

  auto dirs = app_->ListS3Dirs(gw.Endpoint, "", bucket_, gw.AccessKey, "", "backups/home/Docs", false, id, true);
  ASSERT_TRUE(dirs.ok()) << dirs.error().message();
  ASSERT_EQ(dirs->size(), 1u);
  EXPECT_EQ((*dirs)[0].Path, cur);

  // A fork copies the current folder on the server.
  auto forked = app_->ForkBranch(id, "first", "", "");
  ASSERT_TRUE(forked.ok()) << forked.error().message();
  EXPECT_TRUE(forked->Async);
  auto fin = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(fin.has_value());
  ASSERT_EQ(fin->Data["ok"], true) << fin->Data.dump();
  app_->WaitBackground();
  auto branches = app_->ListJobs();
  ASSERT_TRUE(branches.ok());
  std::string frozen_id, frozen_path, active_id;
  for (const auto& j : *branches) {
    for (const auto& br : j.Branches) {
      if (br.Status == store::kBranchFrozen) {
        frozen_id = br.ID;
        frozen_path = br.DestPath;
      } else {
        active_id = br.ID;
      }
    }
  }
  ASSERT_FALSE(frozen_id.empty());
  EXPECT_NE(frozen_path, cur);
  EXPECT_EQ(*client_->Get(ctx, frozen_path + "/dir/\xD7\xA7.txt"), "kof");

  // A fork copy the program did not live to record is deleted by the next
  // run; the recorded one and folders of other names stay.
  const std::string project_dir = cur.substr(0, cur.rfind('/'));
  const std::string stray = project_dir + "/cut" + std::string(layout::kForkSuffix);
  ASSERT_TRUE(client_->Put(ctx, stray + "/a b.txt", "alpha").ok());
  ASSERT_TRUE(client_->Put(ctx, project_dir + "/mine/x", "x").ok());
  Json after_fork = RunToEnd(active_id);
  ASSERT_EQ(after_fork["status"], "success") << after_fork.dump();
  EXPECT_TRUE(client_->List(ctx, stray + "/")->Objects.empty());
  EXPECT_TRUE(client_->Head(ctx, project_dir + "/mine/x").ok());
  EXPECT_TRUE(client_->Head(ctx, frozen_path + "/a b.txt").ok());

  // Browse and restore the frozen version.
  auto top = app_->ListVersionDir(frozen_id, "");
  ASSERT_TRUE(top.ok()) << top.error().message();
  ASSERT_EQ(top->Entries.size(), 2u);
  EXPECT_TRUE(top->Entries[0].IsDir);
  EXPECT_EQ(top->Entries[0].Name, "dir");
  EXPECT_EQ(top->Entries[1].Name, "a b.txt");
  EXPECT_EQ(top->Entries[1].Size, 5);
  restore::Request req;
  req.BranchID = frozen_id;
  req.Paths = {"a b.txt", "dir"};
  req.Target = work_ / "out";
  req.Conflict = "replace";
  std::filesystem::create_directories(req.Target);
  auto started = app_->StartRestore(req);
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto rfin = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(rfin.has_value());
  app_->WaitBackground();
  EXPECT_EQ(rfin->Data["status"], "success") << rfin->Data.dump();
  EXPECT_EQ(ReadText(work_ / "out/a b.txt"), "alpha");
  EXPECT_EQ(ReadText(work_ / "out/dir/\xD7\xA7.txt"), "kof");

  // Deleting the frozen version with its files deletes its objects and
  // index, and nothing of the current folder.
  size_t deleted_before = shell_.EventsNamed("delete:finished").size();
  size_t progress_before = shell_.EventsNamed("delete:progress").size();
  const auto objects = client_->List(ctx, frozen_path + "/")->Objects.size();
  Error del = app_->DeleteBranch(frozen_id, true);
  ASSERT_FALSE(del) << del.message();
  auto gone = shell_.WaitFor("delete:finished", deleted_before + 1);
  app_->WaitBackground();
  ASSERT_TRUE(gone.has_value());
  // Each batch is reported like a local deletion's files: the objects and
  // the index.
  auto progress = shell_.EventsNamed("delete:progress");
  ASSERT_GT(progress.size(), progress_before);
  EXPECT_EQ(progress.back().Data["branchId"], frozen_id);
  EXPECT_EQ(progress.back().Data["removed"], static_cast<int64_t>(objects) + 1);
  EXPECT_TRUE(client_->List(ctx, frozen_path + "/")->Objects.empty());
  EXPECT_TRUE(IsNotExist(client_->Head(ctx, frozen_path + ".qsindex").error()));
  EXPECT_EQ(*client_->Get(ctx, cur + "/a b.txt"), "alpha");

  // A record whose acceptance is gone (written from elsewhere) is not run.
  auto active = (*direct)->GetBranch(active_id);
  ASSERT_TRUE(active.ok());
  active->S3AllowHttp = false;
  ASSERT_FALSE((*direct)->UpdateBranch(*active));
  Json refused_run = RunToEnd(active_id);
  EXPECT_EQ(refused_run["status"], "failed") << refused_run.dump();
  EXPECT_NE(refused_run.dump().find(kPlainHttpRefused), std::string::npos) << refused_run.dump();
}

// A job in object storage keeps history as the others do: a version is
// copied on the server before a run changes anything, and the file's past
// reads every version.
TEST_F(AppS3Test, HistoryKeepsAVersionBeforeARunAndAFilesPast) {
  auto ctx = Context::Background();
  WriteText(work_ / "src/notes.txt", "first");
  WriteText(work_ / "src/keep.txt", "k");
  auto job = app_->CreateJob("Docs");
  ASSERT_TRUE(job.ok());
  BranchUpdate u = Form(job->Branches.at(0).ID, work_ / "src");
  u.S3SecretKey = UsedGateway().SecretKey;
  u.HistoryPeriod = "run";
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE(b->KeepHistory);
  ASSERT_EQ(RunToEnd(b->ID)["status"], "success");
  // Nothing changed: no version.
  ASSERT_EQ(RunToEnd(b->ID)["status"], "success");
  WriteText(work_ / "src/notes.txt", "second, longer");
  Json changed = RunToEnd(b->ID);
  ASSERT_EQ(changed["status"], "success") << changed.dump();
  auto jobs = app_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  std::vector<store::Branch> frozen;
  for (const auto& j : *jobs) {
    for (const auto& br : j.Branches) {
      if (br.Status == store::kBranchFrozen) frozen.push_back(br);
    }
  }
  ASSERT_EQ(frozen.size(), 1u);
  EXPECT_TRUE(frozen[0].Automatic);
  EXPECT_EQ(frozen[0].FrozenByRun, changed["id"].get<std::string>());
  EXPECT_EQ(*client_->Get(ctx, frozen[0].DestPath + "/notes.txt"), "first");
  EXPECT_EQ(*client_->Get(ctx, b->DestPath + "/notes.txt"), "second, longer");
  auto bundle = app_->GetBranchLogBundle(b->ID, changed["id"].get<std::string>());
  ASSERT_TRUE(bundle.ok());
  EXPECT_NE(bundle->LogText.find("version " + frozen[0].Name + " kept before the run"), std::string::npos);

  auto past = app_->ListFileVersions(b->ID, "notes.txt");
  ASSERT_TRUE(past.ok()) << past.error().message();
  ASSERT_EQ(past->Rows.size(), 2u);
  EXPECT_EQ(past->Rows[0].Copy.Item.Size, 14);
  EXPECT_TRUE(past->Rows[0].Differs);
  EXPECT_EQ(past->Rows[1].Copy.Item.Size, 5);
  EXPECT_EQ(past->Versions[past->Rows[1].Versions[0]].BranchID, frozen[0].ID);
  auto keep = app_->ListFileVersions(b->ID, "keep.txt");
  ASSERT_TRUE(keep.ok());
  ASSERT_EQ(keep->Rows.size(), 1u);
  EXPECT_EQ(keep->Rows[0].Versions.size(), 2u);
  auto found = app_->SearchVersion(frozen[0].ID, "NOTES");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->Found.size(), 1u);
  EXPECT_EQ(found->Found[0].Path, "notes.txt");
  auto cmp = app_->CompareWithSource(frozen[0].ID);
  ASSERT_TRUE(cmp.ok()) << cmp.error().message();
  EXPECT_EQ(cmp->Changed, 1);
  EXPECT_EQ(cmp->Same, 1);
}
