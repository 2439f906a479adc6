// A dynamically typed value that keeps its exact kind. Field maps, point
// values and command parameters carry these; the conversion rules branch on
// the exact kind (an int16 is not an int32, a float32 is not a float64).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/fmt.h"

namespace base {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;  // sorted by key, like the JSON we write

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,  // the native signed integer (64 bit)
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the native unsigned integer (64 bit)
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  List,
  Map,
  Ref,    // a reference to another value (possibly empty)
  Other,  // anything else: carries a type name and a text form
};

const char* KindName(Kind k);  // "int16", "float32", "string", "[]uint8", ...

class Value {
 public:
  struct NativeInt {
    int64_t v;
  };
  struct NativeUint {
    uint64_t v;
  };
  struct RefBox {
    std::shared_ptr<Value> target;  // empty reference when null
  };
  struct OtherBox {
    std::string type_name;
    std::string text;
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int8_t v) : v_(v) {}
  Value(int16_t v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(int64_t v) : v_(v) {}
  Value(uint8_t v) : v_(v) {}
  Value(uint16_t v) : v_(v) {}
  Value(uint32_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(List v) : v_(std::make_shared<List>(std::move(v))) {}
  Value(Map v) : v_(std::make_shared<Map>(std::move(v))) {}

  static Value Int(int64_t v) { return Value(NativeInt{v}); }
  static Value Uint(uint64_t v) { return Value(NativeUint{v}); }
  static Value Ref(std::shared_ptr<Value> target) { return Value(RefBox{std::move(target)}); }
  static Value Other(std::string type_name, std::string text) { return Value(OtherBox{std::move(type_name), std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() >= Kind::Int && kind() <= Kind::Uint64; }
  bool is_signed_integer() const { return kind() >= Kind::Int && kind() <= Kind::Int64; }
  bool is_unsigned_integer() const { return kind() >= Kind::Uint && kind() <= Kind::Uint64; }
  bool is_float() const { return kind() == Kind::Float32 || kind() == Kind::Float64; }

  bool AsBool() const { return std::get<bool>(v_); }
  // Any signed kind widened to 64 bit.
  int64_t AsInt64() const;
  // Any unsigned kind widened to 64 bit.
  uint64_t AsUint64() const;
  float AsFloat32() const { return std::get<float>(v_); }
  double AsFloat64() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<Map>>(v_); }
  const std::shared_ptr<Value>& RefTarget() const { return std::get<RefBox>(v_).target; }
  const OtherBox& AsOther() const { return std::get<OtherBox>(v_); }

  bool operator==(const Value& o) const;

 private:
  Value(NativeInt v) : v_(v) {}
  Value(NativeUint v) : v_(v) {}
  Value(RefBox v) : v_(std::move(v)) {}
  Value(OtherBox v) : v_(std::move(v)) {}

  std::variant<std::monostate, bool, NativeInt, int8_t, int16_t, int32_t, int64_t, NativeUint, uint8_t, uint16_t,
               uint32_t, uint64_t, float, double, std::string, Bytes, std::shared_ptr<List>, std::shared_ptr<Map>,
               RefBox, OtherBox>
      v_;
};

// %v / %+v rendering: true, 12, 0.1, text, [1 2], [a b], map[k:v], <nil>.
void GoFormat(std::string& out, const FmtOpts& opts, const Value& v);
const char* GoTypeName(const Value& v);

// A field map: fixed keys (static texts) with their values, in decoder order.
// Printed like a map, keys sorted.
struct FieldEntry {
  std::string_view key;  // points at a static text
  Value value;
};
using FieldMap = std::vector<FieldEntry>;

void GoFormat(std::string& out, const FmtOpts& opts, const FieldMap& m);
const Value* FindField(const FieldMap& m, std::string_view key);
// As a sorted Map value (owned keys), for JSON output of event data.
Value FieldMapToValue(const FieldMap& m);

}  // namespace base
