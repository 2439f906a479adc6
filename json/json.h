// JSON for this system.
//
// Writing: one encoding everywhere, byte for byte: no white space, record
// members in declaration order, map members sorted by key (byte order), byte
// strings in Base64, <, > and & as \u003c \u003e \u0026, U+2028/U+2029
// escaped, invalid UTF-8 as U+FFFD, absent lists and maps as null, floats in
// the shortest form that reads back as the same value (plain notation for
// magnitudes in [1e-6, 1e21), else exponent form like 1e+21 or 1e-7).
//
// Reading: nlohmann-json documents; record members are matched to keys
// without regard to case (an exact match wins); a value of the wrong kind is
// an error naming the record and field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/error.h"
#include "base/value.h"

namespace json {

using Json = nlohmann::json;

// ---------------------------------------------------------------- writing

// Shortest float text in the encoding above (bits 32 or 64).
std::string FormatFloat(double v, int bits = 64);
// Appends a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Streaming writer; commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Float64(double v);
  Writer& Float32(float v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Bytes(base::BytesView b);  // Base64 text; null when `null_if_empty` would apply is the caller's choice
  Writer& Raw(std::string_view json);  // an already encoded value
  // A dynamic value: integers as numbers, floats shortest (NaN/Inf is an
  // error reported through `err`), strings, Base64 byte strings, lists,
  // maps (sorted), null; references are followed.
  Writer& Value(const base::Value& v);
  Writer& FieldMap(const base::FieldMap& m);

  // First encoding error met (for example a NaN float).
  const base::Error& error() const { return err_; }

 private:
  void Sep();
  std::string& out_;
  bool need_comma_ = false;
  base::Error err_;
};

// Encodes one dynamic value.
base::Error Marshal(const base::Value& v, std::string& out);

// ---------------------------------------------------------------- reading

// Parses text; a syntax error is returned as an error value.
base::Error Parse(std::string_view text, Json& out);

// Member lookup: exact key first, then the first key equal without regard to
// case. nullptr when absent.
const Json* Find(const Json& obj, std::string_view key);

// Converts a parsed document into a dynamic value the way a generic decoder
// does: numbers become float64, objects maps, arrays lists.
base::Value ToValue(const Json& j);

// Reads a record member into `out`. Absent or null members leave `out`
// unchanged. A value of the wrong kind fails with
//   "json: cannot unmarshal <kind> into Go struct field <record>.<key> of type <type>"
// (the wording readers of the platform's logs know). Integers must be whole
// and fit the target width.
class ObjectReader {
 public:
  ObjectReader(const Json& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  // Fails when the document itself is not an object (null is accepted as empty).
  base::Error CheckObject(std::string_view type_name) const;

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, int32_t& out);
  void Get(std::string_view key, uint64_t& out);
  void Get(std::string_view key, uint32_t& out);
  void Get(std::string_view key, uint16_t& out);
  void Get(std::string_view key, uint8_t& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::optional<double>& out);
  void Get(std::string_view key, std::optional<int32_t>& out);
  void Get(std::string_view key, std::optional<bool>& out);
  void Get(std::string_view key, base::Value& out);  // any JSON value
  void Get(std::string_view key, base::Bytes& out);  // Base64 text

  // A nested member handled by `fn(const Json&, std::string path) -> Error`.
  template <class F>
  void GetWith(std::string_view key, F&& fn) {
    if (err_) return;
    const Json* j = Find(obj_, key);
    if (j == nullptr || j->is_null()) return;
    err_ = fn(*j, record_ + "." + std::string(key));
  }

  // A list member of records: `fn(const Json& element, const std::string&
  // path, T& item) -> Error` reads each object element; null elements are
  // zero records. Anything but an array is a `listType` mismatch, an element
  // other than an object an `elemType` one. `out` is replaced only when the
  // whole list was read.
  template <class T, class F>
  void GetRecords(std::string_view key, std::string_view listType, std::string_view elemType, std::vector<T>& out,
                  F&& fn) {
    GetWith(key, [&](const Json& v, const std::string& path) -> base::Error {
      if (!v.is_array()) return TypeError(v, key, listType);
      std::vector<T> items;
      items.reserve(v.size());
      for (const Json& e : v) {
        T item{};
        if (!e.is_null()) {
          if (!e.is_object()) return TypeError(e, key, elemType);
          if (base::Error err = fn(e, path, item)) return err;
        }
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return nullptr;
    });
  }

  const Json& object() const { return obj_; }
  const std::string& record() const { return record_; }
  base::Error error() const { return err_; }
  void SetError(base::Error e) {
    if (!err_) err_ = std::move(e);
  }
  // The error text for a kind mismatch at `key`.
  base::Error TypeError(const Json& value, std::string_view key, std::string_view go_type) const;

 private:
  const Json* Member(std::string_view key);
  const Json& obj_;
  std::string record_;
  base::Error err_;
};

// Kind word of a JSON value as decoders report it: "string", "number",
// "number 1.5", "bool", "array", "object".
std::string KindWord(const Json& j);

}  // namespace json
