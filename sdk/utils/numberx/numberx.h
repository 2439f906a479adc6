// Generic value conversion: turns a dynamic value into the kind a data point
// stores (text, 0/1, integer, float).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fmt.h"
#include "base/value.h"
#include "sdk/utils/numberx/decimal.h"

namespace numberx {

// Name of a target type. The four known names are the constants below; any
// other name (the empty one included) selects the generic conversion of
// GetValueByType.
struct FieldType {
  std::string name;

  FieldType() = default;
  FieldType(std::string n) : name(std::move(n)) {}  // NOLINT: converts like the text it is
  FieldType(std::string_view n) : name(n) {}         // NOLINT
  FieldType(const char* n) : name(n) {}              // NOLINT

  // The name itself for the four known names, "UNKNOWN" otherwise.
  std::string String() const;
  friend bool operator==(const FieldType& a, const FieldType& b) { return a.name == b.name; }
};

inline constexpr std::string_view kFieldTypeString = "string";
inline constexpr std::string_view kFieldTypeBoolean = "boolean";
inline constexpr std::string_view kFieldTypeInteger = "integer";
inline constexpr std::string_view kFieldTypeFloat = "float";

// %v prints the text form.
void GoFormat(std::string& out, const base::FmtOpts& s, const FieldType& t);
const char* GoTypeName(const FieldType&);

// Converts `v` (a reference is followed one level) to the named type:
// "string" → string, "boolean" → native integer 0/1, "integer" → native
// integer, "float" → float64. Any other name: a string stays as it is, a
// number or boolean becomes a float64, anything else fails with
// "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool".
// An empty reference (or a reference to a reference) counts as "anything else".
base::Error GetValueByType(const FieldType& type, const base::Value& v, base::Value& out);

base::Error GetFloat(const base::Value& v, double& out);
base::Error GetInt(const base::Value& v, int64_t& out);
base::Error GetBool(const base::Value& v, int64_t& out);
base::Error GetString(const base::Value& v, std::string& out);

// The number parsers whose error texts the helpers above pass on:
//   strconv.ParseFloat: parsing "x": invalid syntax | value out of range
//   strconv.Atoi: parsing "x": invalid syntax | value out of range
base::Error ParseFloat(std::string_view s, double& out);
base::Error ParseInt(std::string_view s, int64_t& out);

// Plain-notation shortest text of a float at its own width (32 or 64 bits):
// 0.1f gives "0.1", 1e21 gives "1000000000000000000000".
std::string FormatFloatPlain(double v, int bits);

// The exact decimal of a number value: integers exact (an unsigned 64-bit
// value of 2^63 or more stays positive rather than being reread as a negative
// two's-complement number), floats the shortest decimal at their width.
// False for other kinds and for NaN or infinite floats, which have no decimal.
bool ToDecimal(const base::Value& v, Decimal& out);

}  // namespace numberx
