// One list of a record's JSON fields, read both ways: the store's records
// and configuration document, the branch edit form the interface sends
// (decoded by the application with the same list), and the columns that
// hold a branch's settings (src/store/branch_rows.cc).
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
// A list may serve four forms of a record: the record itself as the
// interface sees it, the configuration document, which holds fewer keys,
// the edit form, which holds the settings a user edits, and the settings'
// columns. A visitor's kForm says which one it reads or writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_decode.h"
#include "common/time.h"
#include "store/models.h"

namespace qs::store {

// kColumns: the settings the store keeps in columns of their own, each
// written by every update of the row (the status, set by its own
// operations, is not among them).
enum class JsonForm { kRecord, kDocument, kUpdate, kColumns };

// A field the configuration document and the edit form may hold as any
// integer: a number beyond the field's type is brought to the nearest value
// it can hold (a rule of the field then brings it into range) instead of
// refusing the document or the form. The record reads it as the field's
// type.
template <typename T>
struct AnyInteger {
  T& Value;
};
template <typename T>
AnyInteger(T&) -> AnyInteger<T>;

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
  template <typename T>
  void operator()(const char* key, AnyInteger<T> v) {
    (*this)(key, v.Value);
  }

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
  // The edit form refuses a null element of a list.
  void operator()(const char* key, std::vector<std::string>& v) {
    d_.TextList(key, &v, /*null_items=*/kForm != JsonForm::kUpdate);
  }
  void operator()(const char* key, std::optional<std::string>& v) { d_.OptionalText(key, &v); }
  // A flag that stays absent when its key is missing.
  void operator()(const char* key, std::optional<bool>& v) {
    d_.Field(key, [&v](const Json& value, const std::string& field) {
      if (!value.is_boolean()) return Error::New(field + ": expected a flag");
      v = value.get<bool>();
      return Error();
    });
  }
  void operator()(const char* key, Time& v) { d_.TimeValue(key, &v); }
  void operator()(const char* key, std::optional<Time>& v) { d_.OptionalTime(key, &v); }

  template <typename T>
  void operator()(const char* key, AnyInteger<T> v) {
    if constexpr (kForm == JsonForm::kRecord || std::is_same_v<T, int64_t>) {
      (*this)(key, v.Value);
    } else {
      d_.Field(key, [&value = v.Value](const Json& j, const std::string& field) {
        // Read as a 64-bit integer, as the document and the form always held it.
        const bool beyond = j.is_number_unsigned() && j.get<uint64_t>() > uint64_t{INT64_MAX};
        if (!j.is_number_integer() || beyond) return ObjectDecoder::TypeError(j, field, "int64");
        const int64_t n = j.get<int64_t>();
        value = static_cast<T>(std::clamp<int64_t>(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        return Error();
      });
    }
  }

  template <typename Fn>
  void InDocumentWhen(bool, Fn visit) {
    visit();
  }

  Error Decode(const Json& j) const { return d_.Decode(j); }

 private:
  ObjectDecoder d_;
};

// Collects the keys a form of a record holds, in order, without reading or
// writing any value.
template <JsonForm kFormOf>
class JsonKeyLister {
 public:
  static constexpr JsonForm kForm = kFormOf;

  template <typename T>
  void operator()(const char* key, const T&) {
    keys_.emplace_back(key);
  }
  template <typename T>
  void operator()(const char* key, AnyInteger<T>) {
    keys_.emplace_back(key);
  }

  template <typename Fn>
  void InDocumentWhen(bool, Fn visit) {
    visit();
  }

  std::vector<std::string> Take() { return std::move(keys_); }

 private:
  std::vector<std::string> keys_;
};

// Whether a branch's history settings differ from those a new job gets, so
// that a configuration document must name them (a document without them
// imports a new job's). B is a Branch or a record with the same field names.
template <typename B>
bool HistoryDiffersFromNewJob(const B& b) {
  static const Branch kFresh = NewBranch("", "", "", "", "");
  return b.KeepHistory != kFresh.KeepHistory || b.HistoryPeriod != kFresh.HistoryPeriod ||
         b.GuardPercent != kFresh.GuardPercent || b.GuardMinFiles != kFresh.GuardMinFiles ||
         b.ThinHours != kFresh.ThinHours || b.ThinDays != kFresh.ThinDays || b.ThinWeeks != kFresh.ThinWeeks ||
         b.ThinMonths != kFresh.ThinMonths || b.KeepFreeGB != kFresh.KeepFreeGB;
}

// The settings of a branch in key order, as its record, the configuration
// document and the edit form hold them. B is a Branch, or a record of the
// document's or the form's own with the same field names (a field of another
// integer type or an optional flag reads the same key).
template <typename B, typename V>
void VisitBranchSettings(B& b, V& v) {
  constexpr bool kRecord = V::kForm == JsonForm::kRecord;
  constexpr bool kStored = V::kForm != JsonForm::kUpdate;  // the record, the document and the columns
  v("name", b.Name);
  v("description", b.Description);
  // The status and the names the store derives are not edited.
  if constexpr (kStored && V::kForm != JsonForm::kColumns) v("status", b.Status);
  v("sourcePath", b.SourcePath);
  v("destType", b.DestType);
  if constexpr (kStored) {
    v("destRoot", b.DestRoot);
    v("projectName", b.ProjectName);
  }
  // The record's actual folder; the edit form's destination root.
  v("destPath", b.DestPath);
  v("sftpHost", b.SFTPHost);
  v("sftpPort", b.SFTPPort);
  v("sftpUser", b.SFTPUser);
  // Only the record says whether a protected text is stored.
  if constexpr (kRecord) v("sftpHasPassword", b.SFTPHasPassword);
  // A branch that signs in with its password is written to the document as
  // before the choice existed (an import reads the missing keys as password
  // sign-in).
  v.InDocumentWhen(b.SFTPAuth != kSignInPassword, [&] {
    v("sftpAuth", b.SFTPAuth);
    v("sftpKeyPath", b.SFTPKeyPath);
  });
  if constexpr (kRecord) v("sftpHasPassphrase", b.SFTPHasPassphrase);
  // An object-storage destination's settings; the secret key never.
  v.InDocumentWhen(b.DestType == kDestS3, [&] {
    v("s3Endpoint", b.S3Endpoint);
    v("s3Region", b.S3Region);
    v("s3Bucket", b.S3Bucket);
    v("s3AccessKeyId", b.S3AccessKeyID);
    v("s3VirtualHost", b.S3VirtualHost);
    v("s3AllowHttp", b.S3AllowHttp);
  });
  if constexpr (kRecord) v("s3HasSecret", b.S3HasSecret);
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
  v("copyWorkers", AnyInteger{b.CopyWorkers});
  // Keeping links is the default; a document names only the choice to
  // leave them out (and one without the key keeps them).
  v.InDocumentWhen(!b.KeepLinks, [&] { v("keepLinks", b.KeepLinks); });
  // Comparing content is off by default; a document names it only when on.
  v.InDocumentWhen(b.CompareContent, [&] { v("compareContent", b.CompareContent); });
  // Keeping history: a document names these settings only when they are
  // not a new job's (and one without them imports a new job's).
  v.InDocumentWhen(HistoryDiffersFromNewJob(b), [&] {
    v("keepHistory", b.KeepHistory);
    v("historyPeriod", b.HistoryPeriod);
    v("guardPercent", b.GuardPercent);
    v("guardMinFiles", b.GuardMinFiles);
    v("thinHours", b.ThinHours);
    v("thinDays", b.ThinDays);
    v("thinWeeks", b.ThinWeeks);
    v("thinMonths", b.ThinMonths);
    v("keepFreeGb", b.KeepFreeGB);
  });
  // What the store knows of a version's files: in the record only.
  if constexpr (kRecord) {
    v("forkMethod", b.ForkMethod);
    v("deleteState", b.DeleteState);
    v("automatic", b.Automatic);
    v("frozenAt", b.FrozenAt);
    v("frozenByRun", b.FrozenByRun);
  }
}

}  // namespace qs::store
