// App: run history and log access.
#include <sys/stat.h>

#include <algorithm>

#include "app/app.h"
#include "app/util.h"
#include "backup/runlog.h"
#include "platform/folders.h"

namespace qs::app {
namespace {

// A failed stat of whatever cause counts as absent, so a file behind an unreadable folder is
// absent too; a folder at the path counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Times become UTC text. A run without a finish time leaves FinishedAt as RunInfo starts it.
RunInfo App::RunToInfo(const store::Run& run) {
  RunInfo info;
  info.ID = run.ID;
  info.BranchID = run.BranchID;
  info.StartedAt = run.StartedAt.UTC().Format();
  if (run.FinishedAt) info.FinishedAt = run.FinishedAt->UTC().Format();
  info.Status = run.Status;
  info.FilesCopied = run.FilesCopied;
  info.FilesDeleted = run.FilesDeleted;
  info.FilesSkipped = run.FilesSkipped;
  info.BytesCopied = run.BytesCopied;
  info.Error = run.Error;
  info.LogPath = run.LogPath;
  info.Kind = run.Kind;
  return info;
}

// HistoryRuns uses db() without checking it, so a caller must pass EnsureStore first, as here and
// in GetBranchLogBundle.
Result<std::vector<store::Run>> App::GetRuns(const std::string& branch_id) {
  if (Error err = EnsureStore()) return err;
  return HistoryRuns(branch_id);
}

// A job's backup runs stay with its active branch across versions. A frozen
// version shows its own runs (restores from it) and the job's backup runs
// up to the moment it was frozen: the history it was made from.
Result<std::vector<store::Run>> App::HistoryRuns(const std::string& branch_id) {
  store::Store* s = db();
  auto own = s->ListRuns(branch_id, store::kDefaultRunListLimit);
  // Only a failure to list the branch's own runs is an error; when a later lookup fails, the own
  // runs are returned alone.
  if (!own.ok()) return own.error();
  auto b = s->GetBranch(branch_id);
  if (!b.ok() || b->Status != store::kBranchFrozen || !b->FrozenAt) return own;
  auto branches = s->ListBranches(b->JobID);
  if (!branches.ok() || branches->empty() || branches->front().Status != store::kBranchActive) return own;
  auto job_runs = s->ListRuns(branches->front().ID, store::kDefaultRunListLimit);
  if (!job_runs.ok()) return own;
  std::vector<store::Run> out = std::move(own.value());
  for (auto& r : *job_runs) {
    // The negated comparison keeps a backup that started exactly at the freeze: frozen at 10:00,
    // runs of 09:00 and 10:00 are taken, one of 10:01 is not.
    if (r.Kind == store::kRunKindBackup && !(*b->FrozenAt < r.StartedAt)) out.push_back(std::move(r));
  }
  // Two sorted lists were joined end to end. On equal start times the stable sort leaves the
  // branch's own runs first.
  std::stable_sort(out.begin(), out.end(),
                   [](const store::Run& x, const store::Run& y) { return y.StartedAt < x.StartedAt; });
  // Each list may hold up to the limit, so the joined one can reach twice that; cutting after the
  // sort drops the oldest.
  if (out.size() > static_cast<size_t>(store::kDefaultRunListLimit)) out.resize(store::kDefaultRunListLimit);
  return out;
}

// Tries the stored path, then run-<id>.jsonl in the logs folder. A run that the store cannot
// return is no error, as its file may still be found by name. The path returned need not exist, so
// callers must handle a missing file.
Result<std::string> App::ResolveRunLogPath(const std::string& run_id) {
  if (Error err = EnsureStore()) return err;
  std::string stored;
  auto run = db()->GetRun(run_id);
  if (run.ok()) {
    stored = run->LogPath;
    if (!stored.empty() && Exists(stored)) return stored;
  }
  auto logs = platform::LogsDir();
  if (!logs.ok()) return logs.error();
  std::string candidate = *logs + "/run-" + run_id + ".jsonl";
  // With neither file present, the stored path is preferred because it names where the log was
  // recorded.
  if (!Exists(candidate) && !stored.empty()) return stored;
  return candidate;
}

// Failures to open the store or list the runs fail the call. Trouble with the selected log goes
// into bundle.Error instead, so the page still gets its runs.
Result<BranchLogBundle> App::GetBranchLogBundle(const std::string& branch_id, const std::string& run_id) {
  BranchLogBundle bundle;
  if (Error err = EnsureStore()) return err;
  auto runs = HistoryRuns(branch_id);
  if (!runs.ok()) return runs.error();
  for (const auto& r : *runs) {
    RunInfo info = RunToInfo(r);
    if (info.LogPath.empty()) {
      auto p = ResolveRunLogPath(r.ID);
      if (p.ok()) info.LogPath = *p;
    }
    bundle.Runs.push_back(std::move(info));
  }
  // The selection below calls front(), which needs at least one run.
  if (bundle.Runs.empty()) return bundle;

  std::string wanted = TrimSpace(run_id);
  // The first listed run is the default, and stays selected when the wanted ID is not in this
  // branch's history.
  std::string selected = bundle.Runs.front().ID;
  if (!wanted.empty()) {
    for (const auto& r : bundle.Runs) {
      if (r.ID == wanted) {
        selected = wanted;
        break;
      }
    }
  }
  bundle.SelectedRunID = selected;

  auto path = ResolveRunLogPath(selected);
  if (!path.ok()) {
    bundle.Error = path.error().message();
    return bundle;
  }
  bundle.LogPath = *path;
  auto text = backup::ReadRunLogText(*path);
  if (!text.ok()) {
    // A log that does not exist is reported as no text, without an error.
    if (!IsNotExist(text.error())) bundle.Error = text.error().message();
    return bundle;
  }
  bundle.LogText = std::move(text.value());
  // Parsing goes by the path, not by the text just read. If it fails, LogText stays filled and the
  // raw log can still be shown.
  backup::RunLogParse parsed = backup::ParseRunLog(*path);
  if (parsed.Err) {
    bundle.Error = parsed.Err.message();
  } else {
    bundle.Entries = std::move(parsed.Entries);
  }
  // Once the text was read, Entries holds a list, if only an empty one; the returns above skip
  // this step.
  if (!bundle.Entries) bundle.Entries.emplace();
  return bundle;
}

Result<std::string> App::ReadRunLog(const std::string& path) {
  if (path.empty()) return std::string();
  return backup::ReadRunLogText(path);
}

Result<std::string> App::GetRunLogText(const std::string& run_id) {
  if (Error err = EnsureStore()) return err;
  std::string id = TrimSpace(run_id);
  if (id.empty()) return std::string();
  auto path = ResolveRunLogPath(id);
  if (!path.ok()) return path.error();
  if (path->empty()) return std::string();
  auto text = backup::ReadRunLogText(*path);
  // A run without a log file gives empty text; other read errors are passed on.
  if (!text.ok() && IsNotExist(text.error())) return std::string();
  return text;
}

Result<LogEntries> App::GetRunLogEntries(const std::string& path) {
  backup::RunLogParse parsed = backup::ParseRunLog(path);
  if (parsed.Err) return parsed.Err;
  return LogEntries(std::move(parsed.Entries));
}

// ResolveRunLogPath opens the store itself, so no EnsureStore is needed here.
Result<LogEntries> App::GetRunLogEntriesByRun(const std::string& run_id) {
  auto path = ResolveRunLogPath(run_id);
  if (!path.ok()) return path.error();
  backup::RunLogParse parsed = backup::ParseRunLog(*path);
  if (parsed.Err) return parsed.Err;
  return LogEntries(std::move(parsed.Entries));
}

}  // namespace qs::app
