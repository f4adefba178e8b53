// Reading JSON objects into records: the one reader of JSON objects from
// outside (stored configuration, the interface's forms, the feed reply).
//
// An ObjectDecoder knows a set of fields by JSON name. Decode goes through the
// object's keys in document order and gives each to the field whose name
// matches it without regard to ASCII letter case (so a later key overrides an
// earlier one for the same field). Unknown keys are ignored, a null leaves the
// field as it was (a list becomes empty), and a value of the wrong type stops
// the decoding with an error that names the field. Not thread-safe; one
// decoder per decoding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace qs {

class ObjectDecoder {
 public:
  // type_name names the record in error texts ("Branch").
  explicit ObjectDecoder(std::string type_name) : type_name_(std::move(type_name)) {}

  // A field decoded by fn, which receives a non-null value and the field's
  // display name for its error text.
  using FieldFn = std::function<Error(const Json& value, const std::string& field)>;
  void Field(const std::string& name, FieldFn fn);

  void Text(const std::string& name, std::string* out);
  void OptionalText(const std::string& name, std::optional<std::string>* out);
  void Int(const std::string& name, int* out);
  void Int64(const std::string& name, int64_t* out);
  void Bool(const std::string& name, bool* out);
  // A list of texts; a null element reads as "" unless null_items is false
  // (it is then of the wrong type).
  void TextList(const std::string& name, std::vector<std::string>* out, bool null_items = true);
  void TimeValue(const std::string& name, Time* out);
  void OptionalTime(const std::string& name, std::optional<Time>* out);

  // Decodes an object (null decodes nothing and is no error).
  Error Decode(const Json& j) const;

  // The error for a value of the wrong type.
  static Error TypeError(const Json& value, const std::string& field, const std::string& want);

 private:
  struct Entry {
    std::string Name;
    FieldFn Fn;
    std::function<void()> OnNull;
  };
  std::string type_name_;
  std::vector<Entry> fields_;
};

}  // namespace qs
