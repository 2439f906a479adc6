/*
 * Turns loosely typed values into text, integers, 0/1 booleans, floats or decimals, and parses
 * number text with errors worded like those of Go's strconv. GetValueByType follows a reference,
 * picks a getter by the name of the wanted type, and the getter branches on the kind of the value.
 * Text goes on to ParseInt or ParseFloat, whose error the getter wraps together with the offending
 * text. ToDecimal is a separate way in for numeric kinds and reports failure only as false. After
 * a range error the parsers have already written a limit or an infinity to their output, so the
 * error must be checked before the result is used.
 */
#include "sdk/utils/numberx/numberx.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/bytes.h"

namespace numberx {

namespace {

constexpr const char* kUnsupportedKind =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, string, bool";

// Folds ASCII letters only and ignores the locale; other bytes, including parts of UTF-8
// sequences, pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  // Reads without a bounds check: i must be inside s, and b(1) and beyond may be read only after
  // the length check below.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  // The high bits of the first byte give the length. A stray continuation byte (10xxxxxx) matches
  // no pattern and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  if (n == 1) {
    r = c;
    return 1;
  }
  // The mask keeps the payload bits of the first byte, and each further byte adds six: E4 B8 AD
  // gives 4, then 0x138, then 0x4E2D.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Smallest code point that needs n bytes. C0 80 would decode to 0, below 0x80, so this overlong
  // form is refused, as are surrogates and anything above 0x10FFFF.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// A quoted text as the parsers' errors show it: printable characters as they
// are, everything else escaped.
std::string Quote(std::string_view s) {
  const char* hex = base::kHexDigits;
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // Only the one bad byte is escaped and skipped, so a valid sequence right after it is still
    // shown as text.
    if (n == 0) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r < 0x80) {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
      }
    } else if (r < 0xA1 || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      // C1 controls, no-break and format spaces are not printable.
      char buf[8];
      out += "\\u";
      // Four digits are enough, since no code point above 0xFEFF reaches this branch. The highest
      // four bits go first: 0x2028 gives 2028.
      for (int k = 3; k >= 0; --k) buf[3 - k] = hex[(r >> (4 * k)) & 15];
      out.append(buf, 4);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

base::Error SyntaxError(const char* fn, std::string_view s) {
  return base::Error::New(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": invalid syntax");
}
base::Error RangeError(const char* fn, std::string_view s) {
  return base::Error::New(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": value out of range");
}

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the previous character: '^' start, '0' digit or base prefix, '_'
  // underscore, '!' anything else. "1_000" passes; "_1", "1__0" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what allows an underscore directly after it, as in
    // "0x_1p0".
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// "inf", "infinity" (any case, optional sign) and "nan" (any case).
bool Special(std::string_view s, double& out) {
  std::string_view body = s;
  double sign = 1;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
    signed_ = true;
  }
  // Folds only its first argument, so the second must be given in lower case.
  auto equal_fold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (equal_fold(body, "inf") || equal_fold(body, "infinity")) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  // A signed "nan" is not accepted here; ParseFloat then finds no digits in it and reports a
  // syntax error.
  if (!signed_ && equal_fold(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Checks the float literal syntax: [sign] mantissa [exponent], decimal with an
// optional e exponent or hexadecimal (0x) with a mandatory p exponent.
// Returns the text without underscores for the C library parser.
bool FloatSyntax(std::string_view s, std::string& clean) {
  size_t i = 0;
  clean.clear();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool underscores = false, point = false, digits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Underscores are left out of the clean text and only noted; their positions are checked at
      // the end against the original. "1_000.5e+3" becomes "1000.5e+3".
      underscores = true;
    } else if (c == '.') {
      // A second point ends the mantissa, and the length check at the end then refuses the text.
      if (point) break;
      point = true;
      clean += c;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
      clean += c;
    } else {
      break;
    }
  }
  if (!digits) return false;
  // In hexadecimal text 'e' is a digit and the loop above has consumed it, hence the different
  // exponent letter.
  char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean += exp_char;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else if (s[i] >= '0' && s[i] <= '9') {
        clean += s[i];
      } else {
        break;
      }
    }
  } else if (hex) {
    return false;
  }
  // Whatever stopped the scan early is still unread here, so trailing characters make the whole
  // text invalid.
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  return true;
}

}  // namespace

std::string FieldType::String() const {
  if (name == kFieldTypeString || name == kFieldTypeBoolean || name == kFieldTypeInteger || name == kFieldTypeFloat) {
    return name;
  }
  return "UNKNOWN";
}

void GoFormat(std::string& out, const base::FmtOpts& s, const FieldType& t) { base::FmtPad(out, s, t.String()); }

const char* GoTypeName(const FieldType&) { return "numberx.FieldType"; }

base::Error ParseFloat(std::string_view s, double& out) {
  if (Special(s, out)) return {};
  std::string clean;
  // Must come before strtod, which skips leading blanks and stops quietly at the first character
  // it cannot use: "12abc" would pass as 12.
  if (!FloatSyntax(s, clean)) return SyntaxError("ParseFloat", s);
  errno = 0;
  double v = std::strtod(clean.c_str(), nullptr);
  // Spelled-out infinities were handled by Special, so an infinity here means overflow, as with
  // "1e999".
  if (std::isinf(v)) {
    // Overflow: the infinity of the right sign goes with the range error.
    out = v;
    return RangeError("ParseFloat", s);
  }
  out = v;  // underflow gives the nearest denormal or zero, not an error
  return {};
}

base::Error ParseInt(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return SyntaxError("Atoi", s);
  // The magnitude is gathered unsigned because that of the smallest int64, 2^63, does not fit the
  // signed type.
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return SyntaxError("Atoi", s);
    // After an overflow the loop still checks the remaining characters, so a long text with a bad
    // character is a syntax error, not a range error.
    if (!overflow) {
      // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit 5
      // gives exactly the uint64 maximum, while 6 is refused.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
    }
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: "-9223372036854775808" is valid, the same digits
  // without the sign are not.
  if (overflow || (!neg && v > kMaxPos) || (neg && v > kMaxPos + 1)) {
    out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return RangeError("Atoi", s);
  }
  // Negation happens in unsigned arithmetic, where 2^63 is harmless; negating it after the cast
  // would overflow.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return {};
}

std::string FormatFloatPlain(double v, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Fixed notation of a double needs at most about 330 characters, reached by tiny values with
  // their long run of zeros after the point.
  char buf[400];
  std::to_chars_result r;
  if (bits == 32) {
    // Narrowing back to float gives the shortest digits for that width: 0.1f prints as 0.1, not
    // 0.10000000149011612.
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

bool ToDecimal(const base::Value& v, Decimal& out) {
  using base::Kind;
  if (v.is_signed_integer()) {
    out = Decimal::FromInt64(v.AsInt64());
  } else if (v.is_unsigned_integer()) {
    out = Decimal::FromUint64(v.AsUint64());
  } else if (v.kind() == Kind::Float32) {
    // Decimal turns non-finite floats into zero, so without this check NaN would pass as a genuine
    // 0.
    if (!std::isfinite(v.AsFloat32())) return false;
    out = Decimal::FromFloat32(v.AsFloat32());
  } else if (v.kind() == Kind::Float64) {
    if (!std::isfinite(v.AsFloat64())) return false;
    out = Decimal::FromFloat64(v.AsFloat64());
  } else {
    return false;
  }
  return true;
}

base::Error GetFloat(const base::Value& v, double& out) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::String: {
      if (base::Error e = ParseFloat(v.AsString(), out)) {
        return base::Error::New("转换值 " + v.AsString() + " 到 float 错误," + e.Message());
      }
      return {};
    }
    case Kind::Float32: out = v.AsFloat32(); return {};
    case Kind::Float64: out = v.AsFloat64(); return {};
    case Kind::Bool: out = v.AsBool() ? 1 : 0; return {};
    default:
      if (v.is_signed_integer()) {
        // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(v.AsInt64());
        return {};
      }
      if (v.is_unsigned_integer()) {
        out = static_cast<double>(v.AsUint64());
        return {};
      }
      return base::Error::New("不能转浮点数,数据类型未知或错误");
  }
}

namespace {

// Truncation toward zero. NaN and values outside the signed 64-bit range have
// no integer; they give the minimum, as the processor's conversion does,
// instead of undefined behaviour.
int64_t Truncate(double f) {
  // Both bounds are exact doubles, -2^63 and 2^63. The upper one is excluded because the largest
  // int64 is one less.
  if (std::isnan(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(f);
}

}  // namespace

base::Error GetInt(const base::Value& v, int64_t& out) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::String: {
      // Text must be a whole number: "12.5" is an error here, although the float 12.5 is cut to
      // 12.
      if (base::Error e = ParseInt(v.AsString(), out)) {
        return base::Error::New("转换值 " + v.AsString() + " 到 integer 错误," + e.Message());
      }
      return {};
    }
    case Kind::Float32: out = Truncate(v.AsFloat32()); return {};
    case Kind::Float64: out = Truncate(v.AsFloat64()); return {};
    case Kind::Bool: out = v.AsBool() ? 1 : 0; return {};
    default:
      if (v.is_integer()) {
        out = v.AsInt64();  // unsigned values keep their bits
        return {};
      }
      return base::Error::New("不能转整型,数据类型未知或错误");
  }
}

base::Error GetBool(const base::Value& v, int64_t& out) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::String: {
      const std::string& s = v.AsString();
      if (s == "true") {
        out = 1;
        return {};
      }
      if (s == "false") {
        out = 0;
        return {};
      }
      // Other text counts by its numeric value: "0.0" gives 0 and "2" gives 1. "nan" gives 1, as
      // NaN differs from zero, and "True" is an error because the words above match in lower case
      // only.
      double f = 0;
      if (base::Error e = ParseFloat(s, f)) {
        return base::Error::New("转换值 " + s + " 解析浮点到 boolean 错误," + e.Message());
      }
      out = f != 0 ? 1 : 0;
      return {};
    }
    case Kind::Float32: out = v.AsFloat32() != 0 ? 1 : 0; return {};
    case Kind::Float64: out = v.AsFloat64() != 0 ? 1 : 0; return {};
    case Kind::Bool: out = v.AsBool() ? 1 : 0; return {};
    default:
      if (v.is_integer()) {
        out = v.AsUint64() != 0 ? 1 : 0;
        return {};
      }
      return base::Error::New("不能转布尔类型,数据类型未知或错误");
  }
}

base::Error GetString(const base::Value& v, std::string& out) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::String: out = v.AsString(); return {};
    case Kind::Float32: out = FormatFloatPlain(v.AsFloat32(), 32); return {};
    case Kind::Float64: out = FormatFloatPlain(v.AsFloat64(), 64); return {};
    // Booleans become digits, matching the 0 and 1 that GetBool yields, not the words true and
    // false.
    case Kind::Bool: out = v.AsBool() ? "1" : "0"; return {};
    default:
      if (v.is_signed_integer()) {
        out = std::to_string(v.AsInt64());
        return {};
      }
      if (v.is_unsigned_integer()) {
        out = std::to_string(v.AsUint64());
        return {};
      }
      return base::Error::New("不能转字符串,数据类型未知或错误");
  }
}

base::Error GetValueByType(const FieldType& type, const base::Value& in, base::Value& out) {
  const base::Value* v = &in;
  if (in.kind() == base::Kind::Ref) {
    // An empty reference has nothing to convert: it is refused like any other
    // unsupported kind (the value it stands for is unknown).
    if (!in.RefTarget()) {
      v = nullptr;
    } else {
      // Only one level of reference is followed.
      v = in.RefTarget().get();
    }
  }
  static const base::Value kNull;
  const base::Value& x = v ? *v : kNull;
  const std::string& name = type.name;
  if (name == kFieldTypeString) {
    // Each branch converts into a local first, so out keeps its old value on failure. The clamped
    // result of an out-of-range integer text is dropped here too.
    std::string s;
    if (base::Error e = GetString(x, s)) return e;
    out = base::Value(std::move(s));
    return {};
  }
  if (name == kFieldTypeBoolean) {
    int64_t b = 0;
    if (base::Error e = GetBool(x, b)) return e;
    // The result is an integer 0 or 1, not a value of kind Bool.
    out = base::Value::Int(b);
    return {};
  }
  if (name == kFieldTypeInteger) {
    int64_t i = 0;
    if (base::Error e = GetInt(x, i)) return e;
    out = base::Value::Int(i);
    return {};
  }
  if (name == kFieldTypeFloat) {
    double f = 0;
    if (base::Error e = GetFloat(x, f)) return e;
    out = base::Value(f);
    return {};
  }
  // Any other type name lands here: text passes unchanged, while numbers and booleans become
  // float64, so an integer 7 leaves as 7.0 and large integers may lose low digits.
  if (x.kind() == base::Kind::String) {
    out = x;
    return {};
  }
  if (x.is_integer() || x.is_float() || x.kind() == base::Kind::Bool) {
    double f = 0;
    if (base::Error e = GetFloat(x, f)) return e;
    out = base::Value(f);
    return {};
  }
  return base::Error::New(kUnsupportedKind);
}

}  // namespace numberx
