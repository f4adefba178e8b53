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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/json_decode.h"
#include "common/time.h"

namespace qs::store {

class JsonFieldWriter {
 public:
  void operator()(const char* key, const std::string& v) { j_[key] = v; }
  void operator()(const char* key, int v) { j_[key] = v; }
  void operator()(const char* key, int64_t v) { j_[key] = v; }
  void operator()(const char* key, bool v) { j_[key] = v; }
  void operator()(const char* key, const std::vector<std::string>& v) { j_[key] = ArrayJson(v); }
  // Absent values are written as null; times as RFC 3339 text.
  void operator()(const char* key, const std::optional<std::string>& v) { j_[key] = v ? Json(*v) : Json(); }
  void operator()(const char* key, const Time& v) { j_[key] = v.Format(); }
  void operator()(const char* key, const std::optional<Time>& v) { j_[key] = v ? Json(v->Format()) : Json(); }

  // Fields that a document holds only under a condition of the record: they
  // are written when `written` is true (and always read).
  template <typename Fn>
  void WrittenWhen(bool written, Fn visit) {
    if (written) visit();
  }

  Json Take() { return std::move(j_); }

 private:
  Json j_ = Json::object();
};

class JsonFieldReader {
 public:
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
  void WrittenWhen(bool, Fn visit) {
    visit();
  }

  ObjectDecoder& decoder() { return d_; }
  Error Decode(const Json& j) const { return d_.Decode(j); }

 private:
  ObjectDecoder d_;
};

}  // namespace qs::store
