/*
 * Decodes a JSON object into variables the caller has registered by name. Text, Int, TextList and
 * the other typed methods wrap a target pointer in a function and store it through Field; Decode
 * then walks the object's keys, finds the matching entry and runs its function, or its OnNull for
 * a null. Fields must therefore be registered before Decode, and the targets must outlive it. The
 * first error stops the walk, and fields decoded before it keep their new values.
 */
#include "common/json_decode.h"

#include <climits>

namespace qs {

namespace {

// Folds only A to Z, whatever the locale; bytes of 0x80 and above must match exactly.
bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Numbers are shown with their value, because the kind alone would not explain a range error
    // or a fraction given for an integer.
    case Json::value_t::number_float: return "number " + Marshal(v);
    default: return "value";
  }
}

// Reads an integral JSON number within [lo, hi].
bool ReadInt(const Json& v, int64_t lo, int64_t hi, int64_t* out) {
  // is_number_integer is also true for unsigned values, hence the second test. The library's
  // parser stores 5 as unsigned and -5 as signed, so both branches are needed.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return false;
    *out = n;
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Compared as unsigned so that values above INT64_MAX are refused and not wrapped to
    // negatives. This needs hi >= 0, and lo is not checked here, so it must not be above zero. For
    // an int field, 3000000000 exceeds 2147483647 and fails.
    if (n > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(n);
    return true;
  }
  // Floating-point numbers are refused even when whole, so 1.0 does not pass for 1.
  return false;
}

// Reads RFC 3339 text into *out.
Error ReadTime(const Json& v, const std::string& field, Time* out) {
  if (!v.is_string()) return ObjectDecoder::TypeError(v, field, "time");
  bool ok = false;
  // The time is parsed into a local first, so a failure leaves the target as it was.
  Time t = ParseTime(v.get<std::string>(), &ok);
  if (!ok) return Error::New("parsing time " + Quote(v.get<std::string>()) + " of field " + field);
  *out = t;
  return Error();
}

}  // namespace

Error ObjectDecoder::TypeError(const Json& value, const std::string& field, const std::string& want) {
  return Error::New("json: cannot unmarshal " + Describe(value) + " into field " + field + " of type " + want);
}

void ObjectDecoder::Field(const std::string& name, FieldFn fn) {
  // With no OnNull, a null leaves the target alone. Methods that want otherwise set it on
  // fields_.back() directly after this call, which relies on the new entry being last.
  fields_.push_back(Entry{name, std::move(fn), nullptr});
}

void ObjectDecoder::Text(const std::string& name, std::string* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    if (!v.is_string()) return TypeError(v, field, "string");
    *out = v.get<std::string>();
    return Error();
  });
}

void ObjectDecoder::OptionalText(const std::string& name, std::optional<std::string>* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    if (!v.is_string()) return TypeError(v, field, "string");
    *out = v.get<std::string>();
    return Error();
  });
  // For an optional, null means absent, so it clears a value set earlier instead of keeping it.
  fields_.back().OnNull = [out] { out->reset(); };
}

void ObjectDecoder::Int(const std::string& name, int* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    int64_t n = 0;
    if (!ReadInt(v, INT_MIN, INT_MAX, &n)) return TypeError(v, field, "int");
    *out = static_cast<int>(n);
    return Error();
  });
}

void ObjectDecoder::Int64(const std::string& name, int64_t* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    int64_t n = 0;
    if (!ReadInt(v, INT64_MIN, INT64_MAX, &n)) return TypeError(v, field, "int64");
    *out = n;
    return Error();
  });
}

void ObjectDecoder::Bool(const std::string& name, bool* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    if (!v.is_boolean()) return TypeError(v, field, "bool");
    *out = v.get<bool>();
    return Error();
  });
}

void ObjectDecoder::TextList(const std::string& name, std::vector<std::string>* out, bool null_items) {
  Field(name, [out, null_items](const Json& v, const std::string& field) -> Error {
    if (!v.is_array()) return TypeError(v, field, "[]string");
    // Items gather in a local list and move over only once they have passed, so a wrong item
    // leaves the target unchanged instead of half filled.
    std::vector<std::string> list;
    for (const auto& item : v) {
      if (item.is_null() && null_items) {
        list.emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(item, field, "string");
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
    return Error();
  });
  fields_.back().OnNull = [out] { out->clear(); };
}

void ObjectDecoder::TimeValue(const std::string& name, Time* out) {
  Field(name, [out](const Json& v, const std::string& field) { return ReadTime(v, field, out); });
}

void ObjectDecoder::OptionalTime(const std::string& name, std::optional<Time>* out) {
  Field(name, [out](const Json& v, const std::string& field) -> Error {
    Time t;
    if (Error err = ReadTime(v, field, &t)) return err;
    *out = t;
    return Error();
  });
  fields_.back().OnNull = [out] { out->reset(); };
}

Error ObjectDecoder::Decode(const Json& j) const {
  if (j.is_null()) return Error();
  // There is no field to name at this level, so the type name stands in for both the field and the
  // wanted type.
  if (!j.is_object()) return TypeError(j, type_name_, type_name_);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Entry* match = nullptr;
    // An exact match wins over one that differs in letter case.
    for (const auto& f : fields_) {
      if (f.Name == it.key()) {
        match = &f;
        break;
      }
    }
    // The folded search runs only after the exact one has gone through every entry, so with both
    // "id" and "ID" registered, each key reaches its own field.
    if (match == nullptr) {
      for (const auto& f : fields_) {
        if (EqualFold(f.Name, it.key())) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // Nulls are handled here, before Fn, which is why the field functions need no null check of
    // their own.
    if (it.value().is_null()) {
      if (match->OnNull) match->OnNull();
      continue;
    }
    // The error names the field as registered, not as the document spelled it: key "NAME" for
    // field "name" of "Branch" is reported as "Branch.name".
    if (Error err = match->Fn(it.value(), type_name_ + "." + match->Name)) return err;
  }
  return Error();
}

}  // namespace qs
