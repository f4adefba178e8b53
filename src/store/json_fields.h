// One list of a record's JSON fields, read both ways (internal to the store).
//
// A record's fields are listed once, as a function template that calls a
// visitor with each JSON key and field in key order:
//
//   template <typename R, typename V> void VisitFields(R& r, V& v) {
//     v("name", r.Name);
//     ...
//   }
//
// Visiting with JsonFieldWriter writes the record as an object with the keys
// in that order; visiting with JsonFieldReader registers the same fields with
// an ObjectDecoder, which reads them from an object in any order.
//
// A list may serve two forms of a record: the record itself as the interface
// sees it, and the configuration document, which holds fewer keys. A
// visitor's kForm says which one it reads or writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_decode.h"
#include "common/time.h"
#include "store/models.h"

namespace qs::store {

enum class JsonForm { kRecord, kDocument };

template <JsonForm kFormOf = JsonForm::kRecord>
class JsonFieldWriter {
 public:
  static constexpr JsonForm kForm = kFormOf;

  void operator()(const char* key, const std::string& v) { j_[key] = v; }
  void operator()(const char* key, int v) { j_[key] = v; }
  void operator()(const char* key, int64_t v) { j_[key] = v; }
  void operator()(const char* key, bool v) { j_[key] = v; }
  void operator()(const char* key, const std::vector<std::string>& v) { j_[key] = ArrayJson(v); }
  // Absent values are written as null; times as RFC 3339 text.
  void operator()(const char* key, const std::optional<std::string>& v) { j_[key] = v ? Json(*v) : Json(); }
  void operator()(const char* key, const Time& v) { j_[key] = v.Format(); }
  void operator()(const char* key, const std::optional<Time>& v) { j_[key] = v ? Json(v->Format()) : Json(); }

  // Fields that the document holds only under a condition of the record:
  // there they are written when `written` is true (and always read). The
  // record always holds them.
  template <typename Fn>
  void InDocumentWhen(bool written, Fn visit) {
    if (kForm == JsonForm::kRecord || written) visit();
  }

  Json Take() { return std::move(j_); }

 private:
  Json j_ = Json::object();
};

template <JsonForm kFormOf = JsonForm::kRecord>
class JsonFieldReader {
 public:
  static constexpr JsonForm kForm = kFormOf;

  explicit JsonFieldReader(const std::string& type_name) : d_(type_name) {}

  void operator()(const char* key, std::string& v) { d_.Text(key, &v); }
  void operator()(const char* key, int& v) { d_.Int(key, &v); }
  void operator()(const char* key, int64_t& v) { d_.Int64(key, &v); }
  void operator()(const char* key, bool& v) { d_.Bool(key, &v); }
  void operator()(const char* key, std::vector<std::string>& v) { d_.TextList(key, &v); }
  void operator()(const char* key, std::optional<std::string>& v) { d_.OptionalText(key, &v); }
  void operator()(const char* key, Time& v) { d_.TimeValue(key, &v); }
  void operator()(const char* key, std::optional<Time>& v) { d_.OptionalTime(key, &v); }

  template <typename Fn>
  void InDocumentWhen(bool, Fn visit) {
    visit();
  }

  Error Decode(const Json& j) const { return d_.Decode(j); }

 private:
  ObjectDecoder d_;
};

// The settings of a branch in key order, as both its record and the
// configuration document hold them. B is a Branch, or (when reading the
// document) a record of the document's own with the same field names.
template <typename B, typename V>
void VisitBranchSettings(B& b, V& v) {
  v("name", b.Name);
  v("description", b.Description);
  v("status", b.Status);
  v("sourcePath", b.SourcePath);
  v("destType", b.DestType);
  v("destRoot", b.DestRoot);
  v("projectName", b.ProjectName);
  v("destPath", b.DestPath);
  v("sftpHost", b.SFTPHost);
  v("sftpPort", b.SFTPPort);
  v("sftpUser", b.SFTPUser);
  // Only the record says whether a protected text is stored.
  if constexpr (V::kForm == JsonForm::kRecord) v("sftpHasPassword", b.SFTPHasPassword);
  // A branch that signs in with its password is written to the document as
  // before the choice existed (an import reads the missing keys as password
  // sign-in).
  v.InDocumentWhen(b.SFTPAuth != kSignInPassword, [&] {
    v("sftpAuth", b.SFTPAuth);
    v("sftpKeyPath", b.SFTPKeyPath);
  });
  if constexpr (V::kForm == JsonForm::kRecord) v("sftpHasPassphrase", b.SFTPHasPassphrase);
  // An object-storage destination's settings; the secret key never.
  v.InDocumentWhen(b.DestType == kDestS3, [&] {
    v("s3Endpoint", b.S3Endpoint);
    v("s3Region", b.S3Region);
    v("s3Bucket", b.S3Bucket);
    v("s3AccessKeyId", b.S3AccessKeyID);
    v("s3VirtualHost", b.S3VirtualHost);
  });
  if constexpr (V::kForm == JsonForm::kRecord) v("s3HasSecret", b.S3HasSecret);
  v("scheduleEnabled", b.ScheduleEnabled);
  v("scheduleIntervalMinutes", b.ScheduleIntervalMin);
  // A schedule by the clock, and a warning time other than the default, are
  // written to the document; one that has neither is written as before they
  // existed.
  v.InDocumentWhen(b.ScheduleKind != kScheduleInterval, [&] {
    v("scheduleKind", b.ScheduleKind);
    v("scheduleTime", b.ScheduleTime);
    v("scheduleWeekdays", b.ScheduleWeekdays);
  });
  v.InDocumentWhen(b.WarnAfterDays != kDefaultWarnAfterDays, [&] { v("warnAfterDays", b.WarnAfterDays); });
  v("excludePatterns", b.ExcludePatterns);
  v("throttleBytesPerSec", b.ThrottleBytesPerSec);
  v("verifyChecksum", b.VerifyChecksum);
  v("copyWorkers", b.CopyWorkers);
  // Keeping links is the default; a document names only the choice to
  // leave them out (and one without the key keeps them).
  v.InDocumentWhen(!b.KeepLinks, [&] { v("keepLinks", b.KeepLinks); });
  // Comparing content is off by default; a document names it only when on.
  v.InDocumentWhen(b.CompareContent, [&] { v("compareContent", b.CompareContent); });
  // Keeping history: in the record only (an imported job keeps a new job's
  // history settings).
  if constexpr (V::kForm == JsonForm::kRecord) {
    v("keepHistory", b.KeepHistory);
    v("historyPeriod", b.HistoryPeriod);
    v("guardPercent", b.GuardPercent);
    v("guardMinFiles", b.GuardMinFiles);
    v("thinHours", b.ThinHours);
    v("thinDays", b.ThinDays);
    v("thinWeeks", b.ThinWeeks);
    v("thinMonths", b.ThinMonths);
    v("keepFreeGb", b.KeepFreeGB);
  }
  // What the store knows of a version's files: in the record only.
  if constexpr (V::kForm == JsonForm::kRecord) {
    v("forkMethod", b.ForkMethod);
    v("deleteState", b.DeleteState);
    v("automatic", b.Automatic);
    v("frozenAt", b.FrozenAt);
    v("frozenByRun", b.FrozenByRun);
  }
}

}  // namespace qs::store
