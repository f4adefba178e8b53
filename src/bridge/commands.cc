#include "bridge/commands.h"

#include <cstdlib>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ads/ads.h"
#include "backup/plan.h"
#include "backup/stats.h"
#include "common/message.h"
#include "remote/ssh_conn.h"
#include "store/models.h"

namespace qs::bridge {
namespace {

// ---- arguments ----

// Reads one argument; false (with a reason) when its JSON type is wrong.
bool ReadArg(const Json& j, std::string* out, std::string* why) {
  if (!j.is_string()) {
    *why = "expected a string";
    return false;
  }
  *out = j.get<std::string>();
  return true;
}

// A list of texts (paths chosen in the page).
bool ReadArg(const Json& j, std::vector<std::string>* out, std::string* why) {
  if (!j.is_array()) {
    *why = "expected a list of texts";
    return false;
  }
  out->clear();
  for (const Json& item : j) {
    if (!item.is_string()) {
      *why = "expected a list of texts";
      return false;
    }
    out->push_back(item.get<std::string>());
  }
  return true;
}

bool ReadArg(const Json& j, bool* out, std::string* why) {
  if (!j.is_boolean()) {
    *why = "expected a boolean";
    return false;
  }
  *out = j.get<bool>();
  return true;
}

bool ReadArg(const Json& j, int64_t* out, std::string* why) {
  // Unsigned values are tested first because the JSON library also counts them as integers.
  // 9223372036854775808, one above the int64_t maximum, fails here and is kept out of the signed
  // branch below, so it is refused instead of wrapping to a negative number. A float such as 1.0
  // fails both tests.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(j.get<uint64_t>());
    return true;
  }
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return true;
  }
  *why = "expected a 64-bit integer";
  return false;
}

// The shape of the object is checked by BranchUpdateFromJson alone; its error message becomes the
// reason.
bool ReadArg(const Json& j, app::BranchUpdate* out, std::string* why) {
  auto r = app::BranchUpdateFromJson(j);
  if (!r.ok()) {
    *why = r.error().message();
    return false;
  }
  *out = std::move(r.value());
  return true;
}

bool ReadArg(const Json& j, store::Settings* out, std::string* why) {
  if (!j.is_object()) {
    *why = "expected an object";
    return false;
  }
  auto r = store::SettingsFromJson(j);
  if (!r.ok()) {
    *why = r.error().message();
    return false;
  }
  *out = std::move(r.value());
  return true;
}

// Restore: the request object, the folder listing and the plan.
bool ReadArg(const Json& j, restore::Request* out, std::string* why) {
  auto r = restore::RequestFromJson(j);
  if (!r.ok()) {
    *why = r.error().message();
    return false;
  }
  *out = std::move(r.value());
  return true;
}
Json ResultJson(const restore::FolderListing& v) { return restore::ToJson(v); }
Json ResultJson(const restore::Plan& v) { return restore::ToJson(v); }
Json ResultJson(const restore::FilePast& v) { return restore::ToJson(v); }
Json ResultJson(const restore::SearchResult& v) { return restore::ToJson(v); }
Json ResultJson(const restore::Comparison& v) { return restore::ToJson(v); }

// ---- results ----

Json ResultJson(const std::string& v) { return v; }
Json ResultJson(bool v) { return v; }
Json ResultJson(int64_t v) { return v; }
Json ResultJson(const std::vector<std::string>& v) { return ArrayJson(v); }
Json ResultJson(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map: ascending keys
  return j;
}
Json ResultJson(const store::Job& v) { return store::ToJson(v); }
Json ResultJson(const std::vector<store::Job>& v) { return store::ToJson(v); }
Json ResultJson(const store::Branch& v) { return store::ToJson(v); }
Json ResultJson(const store::Run& v) { return store::ToJson(v); }
Json ResultJson(const std::vector<store::Run>& v) { return store::ToJson(v); }
Json ResultJson(const store::Settings& v) { return store::ToJson(v); }
Json ResultJson(const std::vector<store::ImportPreview>& v) { return store::ToJson(v); }
Json ResultJson(const backup::SourceStats& v) { return backup::ToJson(v); }
Json ResultJson(const backup::Plan& v) { return backup::ToJson(v); }
Json ResultJson(const app::ForkResult& v) { return app::ToJson(v); }
Json ResultJson(const std::vector<app::ThinDecision>& v) { return app::ToJson(v); }
Json ResultJson(const app::BranchLogBundle& v) { return app::ToJson(v); }
Json ResultJson(const app::LogEntries& v) { return app::ToJson(v); }
Json ResultJson(const std::vector<app::RemoteDirEntry>& v) { return app::ToJson(v); }
Json ResultJson(const std::vector<app::ScheduleInfo>& v) { return app::ToJson(v); }
Json ResultJson(const ads::Config& v) { return ads::ToJson(v); }

Json ArgsJson(const MessageArgs& args) {
  Json j = Json::object();
  for (const auto& [name, value] : args) j[name] = value;
  return j;
}

// A failed command's answer. Beside the error's text it carries what the
// text was written from, so that the page shows it in its own language:
// "parts", the pieces of the "what: why" chain outermost first, each
// {"text"} plus "id" and "args" when it is a catalogue message, and "id" and
// "args" of the outermost piece that is one (absent when none is). A
// connection refused for the server's host key (never accepted, or changed)
// also carries "hostKey": {"host", "port", "fingerprint", "keyType",
// "changed", and "knownFingerprint" for a changed key}, which the page shows
// before the user accepts the key (TrustHostKey).
CallOutcome Failure(const Error& err) {
  Json extra = Json::object();
  Json parts = Json::array();
  for (const MessagePart& p : MessageParts(err)) {
    Json part = Json::object();
    part["text"] = p.Text;
    if (!p.ID.empty()) {
      part["id"] = p.ID;
      part["args"] = ArgsJson(p.Args);
      if (!extra.contains("id")) {
        extra["id"] = p.ID;
        extra["args"] = ArgsJson(p.Args);
      }
    }
    parts.push_back(std::move(part));
  }
  extra["parts"] = std::move(parts);
  const bool unknown = err.Is(ErrorKind::kHostKeyUnknown);
  const bool changed = err.Is(ErrorKind::kHostKeyChanged);
  if (!unknown && !changed) return CallOutcome::Fail(err.message(), std::move(extra));
  Json key = Json::object();
  key["host"] = err.Detail(remote::kHostKeyDetailHost);
  const std::string port = err.Detail(remote::kHostKeyDetailPort);
  key["port"] = port.empty() ? 22 : std::atoi(port.c_str());
  key["fingerprint"] = err.Detail(remote::kHostKeyDetailFingerprint);
  key["keyType"] = err.Detail(remote::kHostKeyDetailType);
  key["changed"] = changed;
  if (changed) key["knownFingerprint"] = err.Detail(remote::kHostKeyDetailKnownFingerprint);
  extra["hostKey"] = std::move(key);
  return CallOutcome::Fail(err.message(), std::move(extra));
}

template <typename T>
CallOutcome Outcome(Result<T> r) {
  if (!r.ok()) return Failure(r.error());
  return CallOutcome::Ok(ResultJson(r.value()));
}
inline CallOutcome Outcome(Error err) {
  if (err) return Failure(err);
  return CallOutcome::Ok(Json());
}
template <typename T>
CallOutcome Outcome(T v) {
  return CallOutcome::Ok(ResultJson(v));
}

// ---- binding ----

template <typename... A, size_t... kIndex>
bool ReadArgs([[maybe_unused]] const Json& args, [[maybe_unused]] std::tuple<A...>* vals, std::string* why,
              std::index_sequence<kIndex...>) {
  bool ok = true;
  size_t bad = 0;
  // Stops at the first bad argument; an argument left out keeps its empty value.
  ((ok = ok &&
         (kIndex >= args.size() || ReadArg(args[kIndex], &std::get<kIndex>(*vals), why) || ((bad = kIndex), false))),
   ...);
  if (!ok) *why = "argument " + std::to_string(bad + 1) + ": " + *why;
  return ok;
}

// A command from a function of typed arguments. The first `required`
// arguments must be sent; the ones after them may be left out from the end
// and then take their type's empty value ("", false, 0), which is what the
// C++ declaration gives them by default. Older pages and tools keep working
// when a command gains trailing arguments.
template <typename R, typename... A>
Command Bind(std::function<R(A...)> fn, size_t required) {
  return [fn = std::move(fn), required](const Json& args) -> CallOutcome {
    if (args.size() < required || args.size() > sizeof...(A)) {
      const std::string want = required == sizeof...(A)
                                   ? std::to_string(required)
                                   : std::to_string(required) + " to " + std::to_string(sizeof...(A));
      return CallOutcome::Bad("expected " + want + " argument(s), got " + std::to_string(args.size()));
    }
    std::tuple<std::decay_t<A>...> vals;
    std::string why;
    if (!ReadArgs(args, &vals, &why, std::index_sequence_for<A...>{})) return CallOutcome::Bad(why);
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(vals));
      return CallOutcome::Ok(Json());
    } else {
      return Outcome(std::apply(fn, std::move(vals)));
    }
  };
}

template <typename R, typename... A>
Command Method(app::App* app, R (app::App::*m)(A...), size_t required = sizeof...(A)) {
  return Bind(std::function<R(A...)>([app, m](A... a) { return (app->*m)(std::forward<A>(a)...); }), required);
}

}  // namespace

CommandTable AppCommands(app::App* app) {
  using A = app::App;
  CommandTable t;
  t["ListJobs"] = Method(app, &A::ListJobs);
  t["CreateJob"] = Method(app, &A::CreateJob);
  t["DeleteJob"] = Method(app, &A::DeleteJob);
  t["GetBranch"] = Method(app, &A::GetBranch);
  t["UpdateBranch"] = Method(app, &A::UpdateBranch);
  t["DeleteBranch"] = Method(app, &A::DeleteBranch);
  t["CancelDelete"] = Method(app, &A::CancelDelete);
  t["GetVersionSpace"] = Method(app, &A::GetVersionSpace);
  t["GetShareMethod"] = Method(app, &A::GetShareMethod);
  t["DefaultExcludePatterns"] = Method(app, &A::DefaultExcludePatterns);
  t["GetSourceStats"] = Method(app, &A::GetSourceStats);
  t["PreviewBackup"] = Method(app, &A::PreviewBackup);
  t["StartBackup"] = Method(app, &A::StartBackup);
  t["CancelBackup"] = Method(app, &A::CancelBackup);
  t["IsBackupRunning"] = Method(app, &A::IsBackupRunning);
  t["GetScheduleStates"] = Method(app, &A::GetScheduleStates);
  t["BackUpWhenConnected"] = Method(app, &A::BackUpWhenConnected);
  t["ForkBranch"] = Method(app, &A::ForkBranch);
  t["PreviewThinning"] = Method(app, &A::PreviewThinning);
  t["GetRuns"] = Method(app, &A::GetRuns);
  t["GetBranchLogBundle"] = Method(app, &A::GetBranchLogBundle);
  t["ReadRunLog"] = Method(app, &A::ReadRunLog);
  t["GetRunLogText"] = Method(app, &A::GetRunLogText);
  t["GetRunLogEntries"] = Method(app, &A::GetRunLogEntries);
  t["GetRunLogEntriesByRun"] = Method(app, &A::GetRunLogEntriesByRun);
  t["GetSettings"] = Method(app, &A::GetSettings);
  t["SaveSettings"] = Method(app, &A::SaveSettings);
  t["SetLanguage"] = Method(app, &A::SetLanguage);
  t["GetTranslations"] = Method(app, &A::GetTranslations);
  t["T"] = Method(app, &A::T);
  t["PickFolder"] = Method(app, &A::PickFolder);
  t["PickFileSave"] = Method(app, &A::PickFileSave);
  t["PickFileOpen"] = Method(app, &A::PickFileOpen);
  t["PickKeyFile"] = Method(app, &A::PickKeyFile);
  t["ExportConfig"] = Method(app, &A::ExportConfig);
  t["ImportConfig"] = Method(app, &A::ImportConfig);
  t["ImportConfigFile"] = Method(app, &A::ImportConfigFile, 1);  // skipping the jobs already here optional
  t["PreviewImportFile"] = Method(app, &A::PreviewImportFile);
  t["ListLocalDirs"] = Method(app, &A::ListLocalDirs);
  t["OpenLocalPath"] = Method(app, &A::OpenLocalPath);
  t["OpenExternalURL"] = Method(app, &A::OpenExternalURL);
  t["HasWindow"] = Method(app, &A::HasWindow);
  t["QuitProgram"] = Method(app, &A::QuitProgram);
  t["FetchAds"] = Method(app, &A::FetchAds);
  t["TestSftp"] = Method(app, &A::TestSftp, 6);  // sign-in method, key and passphrase optional
  t["ListSftpDirs"] = Method(app, &A::ListSftpDirs, 6);
  t["TrustHostKey"] = Method(app, &A::TrustHostKey);
  t["TestS3"] = Method(app, &A::TestS3, 8);          // the acceptance of plain http optional
  t["ListS3Dirs"] = Method(app, &A::ListS3Dirs, 8);  // as TestS3
  // Restore from any version.
  t["ListVersionDir"] = Method(app, &A::ListVersionDir);
  t["ListVersionDirBytes"] = Method(app, &A::ListVersionDirBytes);
  t["PreviewRestore"] = Method(app, &A::PreviewRestore);
  t["StartRestore"] = Method(app, &A::StartRestore);
  t["CancelRestore"] = Method(app, &A::CancelRestore);
  t["IsRestoreRunning"] = Method(app, &A::IsRestoreRunning);
  // Checking a version against its manifest.
  t["StartCheck"] = Method(app, &A::StartCheck);
  t["CancelCheck"] = Method(app, &A::CancelCheck);
  t["IsCheckRunning"] = Method(app, &A::IsCheckRunning);
  t["AcceptSourceContent"] = Method(app, &A::AcceptSourceContent);
  // A file's past.
  t["ListFileVersions"] = Method(app, &A::ListFileVersions, 2);
  t["SearchVersion"] = Method(app, &A::SearchVersion);
  t["CompareWithSource"] = Method(app, &A::CompareWithSource);
  t["OpenVersionFile"] = Method(app, &A::OpenVersionFile, 2);
  return t;
}

}  // namespace qs::bridge
