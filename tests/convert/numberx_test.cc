/*
 * Pins down how loosely typed base::Value inputs become floats, integers, 0/1 flags, text and
 * decimals, including the exact error text for refused input. Each test walks a local table of
 * rows, starts every row with a fresh output variable, and uses EXPECT checks so one bad row does
 * not hide the next. GetFloat, GetInt, GetBool and GetString are tested directly first;
 * GetValueByType is then tested as the dispatcher that picks a conversion from a FieldType.
 * ToDecimal stands apart: it reports refusal through a bool instead of an error message.
 */
#include "sdk/utils/numberx/numberx.h"

#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

namespace numberx {
namespace {

using base::Value;

// Names are matched exactly and by case: "Float" and "double" both come out as UNKNOWN, just like
// the empty name.
TEST(FieldTypeTest, TextForm) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"string", "string"},   {"boolean", "boolean"}, {"integer", "integer"},
               {"float", "float"},     {"", "UNKNOWN"},        {"Float", "UNKNOWN"}, {"double", "UNKNOWN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FieldType(c.name).String(), c.want);
    // The %v formatter must give the same text as String(), so a type reads alike in formatted
    // messages.
    EXPECT_EQ(base::Sprintf("%v", FieldType(c.name)), c.want);
  }
}

// Text may use underscores between digits, a hex mantissa with a binary exponent (0x1p-2 is 1 *
// 2^-2 = 0.25), or no leading digit. The largest uint64_t, 2^64 - 1, needs 64 significant bits
// where a double has 53, so it rounds to 2^64.
TEST(GetFloatTest, Kinds) {
  struct Case {
    Value in;
    double want;
  } cases[] = {
      {Value("12.5"), 12.5},
      {Value("1_000"), 1000},
      {Value("0x1p-2"), 0.25},
      {Value(".5"), 0.5},
      {Value("1e-400"), 0},  // underflow is not an error
      {Value(int8_t{-7}), -7},
      {Value(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0},  // read as unsigned
      {Value::Int(-3), -3},
      {Value(0.1f), static_cast<double>(0.1f)},  // widened exactly
      {Value(true), 1},
      {Value(false), 0},
  };
  for (const auto& c : cases) {
    // No row expects -1, so a conversion that reports success without writing its output fails
    // even where the expected value is 0.
    double got = -1;
    base::Error e = GetFloat(c.in, got);
    EXPECT_FALSE(e) << base::ToText(c.in) << ": " << e.Message();
    EXPECT_EQ(got, c.want) << base::ToText(c.in);
  }
  // Spelled-out infinity is accepted as text, whereas "1e400" in the error table is out of range:
  // only a finite literal that overflows is an error.
  double inf = 0;
  EXPECT_FALSE(GetFloat(Value("-Infinity"), inf));
  EXPECT_EQ(inf, -std::numeric_limits<double>::infinity());
}

// Messages are compared whole. They carry the input twice: raw after the Chinese prefix, then
// quoted and escaped, so a"b plus a newline appears as "a\"b\n" in the second place. Bytes and the
// empty Value never reach the parser and get the unknown-type message.
TEST(GetFloatTest, Errors) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {Value("abc"), "转换值 abc 到 float 错误,strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {Value(""), "转换值  到 float 错误,strconv.ParseFloat: parsing \"\": invalid syntax"},
      {Value("1e400"), "转换值 1e400 到 float 错误,strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {Value(" 1"), "转换值  1 到 float 错误,strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {Value("1__0"), "转换值 1__0 到 float 错误,strconv.ParseFloat: parsing \"1__0\": invalid syntax"},
      {Value("0x1"), "转换值 0x1 到 float 错误,strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {Value("+nan"), "转换值 +nan 到 float 错误,strconv.ParseFloat: parsing \"+nan\": invalid syntax"},
      {Value("a\"b\n"), "转换值 a\"b\n 到 float 错误,strconv.ParseFloat: parsing \"a\\\"b\\n\": invalid syntax"},
      {Value(base::Bytes{1}), "不能转浮点数,数据类型未知或错误"},
      {Value(), "不能转浮点数,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    double got = 0;
    EXPECT_EQ(GetFloat(c.in, got).Message(), c.want);
  }
}

// Text must be a whole decimal integer, so "1.5" is refused, while a floating-point input is cut
// toward zero: -2.7 gives -2 and 2.7f gives 2. NaN and 1e300, which no int64_t can hold, yield the
// minimum int64_t without an error.
TEST(GetIntTest, KindsAndErrors) {
  struct Case {
    Value in;
    int64_t want;
    const char* err;
  } cases[] = {
      {Value("12"), 12, ""},
      {Value("-7"), -7, ""},
      {Value("+7"), 7, ""},
      {Value("-9223372036854775808"), std::numeric_limits<int64_t>::min(), ""},
      {Value("1.5"), 0, "转换值 1.5 到 integer 错误,strconv.Atoi: parsing \"1.5\": invalid syntax"},
      {Value("-"), 0, "转换值 - 到 integer 错误,strconv.Atoi: parsing \"-\": invalid syntax"},
      {Value("9223372036854775808"), 0,
       "转换值 9223372036854775808 到 integer 错误,strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {Value(-2.7), -2, ""},
      {Value(2.7f), 2, ""},
      {Value(std::numeric_limits<uint64_t>::max()), -1, ""},  // the bits are kept
      {Value(uint16_t{65535}), 65535, ""},
      {Value(true), 1, ""},
      {Value(std::nan("")), std::numeric_limits<int64_t>::min(), ""},
      {Value(1e300), std::numeric_limits<int64_t>::min(), ""},
      {Value(base::List{}), 0, "不能转整型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    base::Error e = GetInt(c.in, got);
    EXPECT_EQ(e.Message(), c.err) << base::ToText(c.in);
    // The want of an error row is only a filler; the output is compared on success alone.
    if (!e) {
      EXPECT_EQ(got, c.want) << base::ToText(c.in);
    }
  }
}

// The result is an int64_t holding 0 or 1. Exactly "true" and "false" are recognised as words;
// other text is parsed as a float and tested against zero, so "2.5" gives 1, "-0.0" gives 0 and
// "True" fails with a float parsing error. NaN counts as true because it compares unequal to zero.
TEST(GetBoolTest, KindsAndErrors) {
  struct Case {
    Value in;
    int64_t want;
    const char* err;
  } cases[] = {
      {Value("true"), 1, ""},
      {Value("false"), 0, ""},
      {Value("2.5"), 1, ""},
      {Value("0"), 0, ""},
      {Value("-0.0"), 0, ""},
      {Value("True"), 0, "转换值 True 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"True\": invalid syntax"},
      {Value("yes"), 0, "转换值 yes 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"yes\": invalid syntax"},
      {Value(int32_t{0}), 0, ""},
      {Value(uint8_t{3}), 1, ""},
      {Value(0.0), 0, ""},
      {Value(-0.5f), 1, ""},
      {Value(std::nan("")), 1, ""},
      {Value(false), 0, ""},
      {Value(base::Map{}), 0, "不能转布尔类型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    // Starting at -1 exposes a conversion that succeeds without writing, since valid results are 0
    // and 1.
    int64_t got = -1;
    base::Error e = GetBool(c.in, got);
    EXPECT_EQ(e.Message(), c.err) << base::ToText(c.in);
    if (!e) {
      EXPECT_EQ(got, c.want) << base::ToText(c.in);
    }
  }
}

// Floats are written without an exponent, however large or small: 1e21 becomes a 1 with 21 zeros.
// A float keeps its own short form, so 0.1f gives "0.1" and not the longer digits of its widened
// double. Booleans become "1" and "0", not words.
TEST(GetStringTest, KindsAndErrors) {
  struct Case {
    Value in;
    const char* want;
    const char* err;
  } cases[] = {
      {Value("x<y"), "x<y", ""},
      {Value(int64_t{-42}), "-42", ""},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615", ""},
      {Value(0.1f), "0.1", ""},
      {Value(16777216.0f), "16777216", ""},
      {Value(1e21), "1000000000000000000000", ""},
      {Value(1e-7), "0.0000001", ""},
      {Value(-2.5), "-2.5", ""},
      {Value(std::numeric_limits<double>::infinity()), "+Inf", ""},
      {Value(std::nan("")), "NaN", ""},
      {Value(true), "1", ""},
      {Value(false), "0", ""},
      {Value(base::Bytes{1, 2}), "", "不能转字符串,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    std::string got;
    base::Error e = GetString(c.in, got);
    EXPECT_EQ(e.Message(), c.err) << base::ToText(c.in);
    if (!e) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Shared by the refusal rows of the generic conversion below and compared in full, so a change to
// the list of accepted kinds in the message must be made here too.
constexpr const char* kRefused =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// Without a known target type, numbers and booleans are all turned into doubles and strings pass
// through unparsed. A reference to such a value gives the same result as the value itself.
TEST(GetValueByTypeTest, GenericConversion) {
  struct Case {
    Value in;
    Value want;
    const char* err;
  } cases[] = {
      {Value(true), Value(1.0), ""},
      {Value(false), Value(0.0), ""},
      {Value(int16_t{7}), Value(7.0), ""},
      {Value(0.1f), Value(static_cast<double>(0.1f)), ""},
      {Value(std::numeric_limits<uint64_t>::max()), Value(18446744073709551616.0), ""},
      {Value("text"), Value("text"), ""},
      {Value::Ref(std::make_shared<Value>(uint8_t{5})), Value(5.0), ""},
      {Value::Ref(std::make_shared<Value>("s")), Value("s"), ""},
      {Value(base::List{Value(1.0)}), Value(), kRefused},
      {Value(base::Map{}), Value(), kRefused},
      {Value(base::Bytes{1}), Value(), kRefused},
      {Value(), Value(), kRefused},
      {Value::Other("model.State", "3"), Value(), kRefused},
      // An empty reference is refused, not followed.
      {Value::Ref(nullptr), Value(), kRefused},
      // References are followed one level only.
      {Value::Ref(std::make_shared<Value>(Value::Ref(std::make_shared<Value>(1.0)))), Value(), kRefused},
  };
  // Both names have the text form UNKNOWN, so an empty and an unrecognised type must behave
  // identically.
  for (const FieldType& type : {FieldType(""), FieldType("double")}) {
    for (const auto& c : cases) {
      Value got;
      base::Error e = GetValueByType(type, c.in, got);
      EXPECT_EQ(e.Message(), c.err) << base::ToText(c.in);
      if (!e) {
        EXPECT_EQ(got, c.want) << base::ToText(c.in);
        // Checked apart from equality so that int16_t 7 handed back unchanged fails here, whatever
        // == makes of it against Value(7.0).
        EXPECT_EQ(got.kind(), c.want.kind());
      }
    }
  }
}

// A known type name gives the result of the matching conversion, with its error text passed on
// unchanged. "boolean" and "integer" both yield Value::Int. An empty reference gets the
// conversion's own unknown-type message here, not kRefused.
TEST(GetValueByTypeTest, NamedTypes) {
  struct Case {
    const char* type;
    Value in;
    Value want;
    const char* err;
  } cases[] = {
      {"string", Value(2.5), Value("2.5"), ""},
      {"string", Value::Ref(std::make_shared<Value>(int32_t{-3})), Value("-3"), ""},
      {"boolean", Value("2.5"), Value::Int(1), ""},
      {"boolean", Value("yes"), Value(),
       "转换值 yes 解析浮点到 boolean 错误,strconv.ParseFloat: parsing \"yes\": invalid syntax"},
      {"integer", Value("12"), Value::Int(12), ""},
      {"integer", Value(9.99), Value::Int(9), ""},
      {"float", Value("0.1"), Value(0.1), ""},
      {"float", Value::Ref(nullptr), Value(), "不能转浮点数,数据类型未知或错误"},
      {"integer", Value::Ref(nullptr), Value(), "不能转整型,数据类型未知或错误"},
  };
  for (const auto& c : cases) {
    Value got;
    base::Error e = GetValueByType(c.type, c.in, got);
    EXPECT_EQ(e.Message(), c.err) << c.type << " " << base::ToText(c.in);
    if (!e) {
      EXPECT_EQ(got, c.want) << c.type << " " << base::ToText(c.in);
    }
  }
}

}  // namespace
}  // namespace numberx

namespace numberx {
namespace {

// Stricter than GetFloat: booleans and numeric text such as "1" are refused, as are NaN and
// infinity. The row 9223372036854775808 is 2^63, one past the int64_t maximum, and would turn
// negative if it passed through a signed type. 0.1f must give "0.1", not its widened value.
TEST(ToDecimalTest, NumbersOnly) {
  struct Case {
    base::Value in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {base::Value(int8_t{-5}), "-5"},
      {base::Value(uint64_t{9223372036854775808u}), "9223372036854775808"},
      {base::Value::Uint(18446744073709551615u), "18446744073709551615"},
      {base::Value(0.1f), "0.1"},
      {base::Value(21.5), "21.5"},
      {base::Value(std::nan("")), nullptr},
      {base::Value(-std::numeric_limits<float>::infinity()), nullptr},
      {base::Value(true), nullptr},
      {base::Value("1"), nullptr},
  };
  for (const auto& c : cases) {
    Decimal d;
    bool ok = ToDecimal(c.in, d);
    EXPECT_EQ(ok, c.want != nullptr) << base::ToText(c.in);
    // Both conditions are needed: the EXPECT above does not stop the row, so a wrongly accepted
    // input would otherwise be compared with a null want.
    if (ok && c.want) {
      EXPECT_EQ(d.String(), c.want);
    }
  }
}

}  // namespace
}  // namespace numberx
