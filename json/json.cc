/*
 * Turns dynamic values into JSON text, and JSON text back into dynamic values or single record
 * fields. Writer appends to a string owned by the caller: one comma flag is passed from call to
 * call, and the first encoding error is kept while the text goes on, so the error must be asked
 * for at the end. Parse builds a document, and ObjectReader picks members out of it through Find.
 * Its first error is kept as well and turns the later Get calls into no-ops, so a record can be
 * read field by field and checked once.
 */
#include "json/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/fmt.h"
#include "json/copy.h"

namespace json {

// ---------------------------------------------------------------- writing

std::string FormatFloat(double v, int bits) {
  // The form is chosen by magnitude, so the sign plays no part, and zero stays in plain form.
  double a = std::fabs(v);
  bool exp = false;
  if (a != 0) {
    if (bits == 32) {
      float f = static_cast<float>(a);
      // Compared as floats on purpose: 1e-6f widened to a double is about 9.99999997e-7, which is
      // below the double 1e-6 and would wrongly get the exponent form.
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  // Large enough for both forms, so the result code is not looked at: plain form is used only
  // below 1e21, which is at most 21 digits and a sign, and the smallest plain values need about 25
  // characters.
  char buf[64];
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  }
  std::string s(buf, r.ptr);
  // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7. Positive exponents
  // start at 21 here and have no leading zero, and in 1e-100 the 'e' is one place further left, so
  // neither is touched.
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

namespace {
// Decodes one UTF-8 sequence; returns its length or 0 when invalid.
size_t Utf8Len(const unsigned char* p, size_t n, uint32_t& cp) {
  // Needs at least one byte; both callers ask only while their index is below the length.
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 80 to BF are continuation bytes without a lead, and C0 and C1 could only start over-long forms
  // of ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Rejects over-long forms and surrogates: E0 80 80 decodes to 0, and ED A0 80 to D800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // The lead F4 can still pass the end of Unicode: F4 90 80 80 gives 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// What a byte is to the scan that every log record's text goes through,
// in one look-up: an ASCII byte written as itself, or the lead of a
// three-byte rune that is never over-long, a surrogate or one of the two
// separators (E3-EC, EE-EF: CJK among them), whose continuation bytes are
// all that is left to check.
enum : uint8_t { kOther = 0, kPlain = 1, kPlainLead3 = 2 };
constexpr std::array<uint8_t, 256> kByteKind = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' ? kPlain : kOther;
  // E0 may begin an over-long form, ED a surrogate, and E2 80 A8 and E2 80 A9 are the two
  // separators, so these leads take the slower path through Utf8Len.
  for (int c = 0xE3; c <= 0xEF; ++c) t[c] = c != 0xED ? kPlainLead3 : kOther;
  return t;
}();

}  // namespace

// Alternates between a run of bytes copied as they are and one escape. A run stops exactly at a
// byte that needs an escape, so each round of the outer loop moves `i` forward.
void AppendString(std::string& out, std::string_view s) {
  const char* hex = base::kHexDigits;
  // Exact when nothing is escaped: the text and its two quotes. Escapes make the string grow
  // further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // Bytes that stand for themselves, taken in runs and appended at once:
  // nearly every record is plain text, much of it Chinese.
  while (i < n) {
    size_t j = i;
    while (j < n) {
      const unsigned char c = p[j];
      const uint8_t kind = kByteKind[c];
      if (kind == kPlain) {
        ++j;
        continue;
      }
      // A continuation byte is 10xxxxxx: below 0x40 once its top bit is flipped.
      if (kind == kPlainLead3 && n - j >= 3 && ((p[j + 1] ^ 0x80) | (p[j + 2] ^ 0x80)) < 0x40) {
        // For E4 B8 AD the flipped bytes are 38 and 2D, together 3D, which is below 40. The length
        // test comes first, so a sequence cut off at the end is not read past it.
        j += 3;
        continue;
      }
      // Plain ASCII was taken above, so an ASCII byte that gets here needs an escape.
      if (c < 0x80) break;
      uint32_t cp = 0;
      const size_t len = Utf8Len(p + j, n - j, cp);
      // `j` stays on the offending sequence, which is decoded again below to choose its escape.
      if (len == 0 || cp == 0x2028 || cp == 0x2029) break;
      j += len;
    }
    if (j > i) {
      out.append(s.data() + i, j - i);
      i = j;
      if (i == n) break;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // <, >, & and the other control bytes
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = Utf8Len(p + i, n - i, cp);
    if (len == 0) {
      // Only one byte is skipped, so each bad byte gets its own replacement: E4 B8 at the end of
      // the text gives two.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Only the two separators get this far, since the run above takes every other valid sequence.
    out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    i += len;
  }
  out += '"';
}

// A single flag does without a stack. Opening a container or writing a key clears it, and
// finishing a value sets it; a closed container is itself a finished value of its parent. In
// {"a":1,"b":2} the flag is set after 1, so the comma comes from Key("b").
void Writer::Sep() {
  if (need_comma_) out_ += ',';
}

Writer& Writer::BeginObject() {
  Sep();
  out_ += '{';
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndObject() {
  // No separator is asked for here: commas are written before an element, never after it, so none
  // can be left hanging.
  out_ += '}';
  need_comma_ = true;
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  out_ += '[';
  need_comma_ = false;
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendString(out_, k);
  out_ += ':';
  need_comma_ = false;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Sep();
  AppendString(out_, s);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Sep();
  // The longest values, INT64_MIN with its sign and UINT64_MAX, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[32];
  auto r = std::to_chars(buf, buf + 32, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Sep();
  char buf[32];
  auto r = std::to_chars(buf, buf + 32, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}
Writer& Writer::Float64(double v) {
  Sep();
  // JSON has no NaN or infinity. A null stands in so that the text stays well formed, and the
  // error tells the caller not to use it.
  if (!std::isfinite(v)) {
    if (!err_) err_ = base::Errorf("json: unsupported value: %v", v);
    out_ += "null";
  } else {
    out_ += FormatFloat(v, 64);
  }
  need_comma_ = true;
  return *this;
}
Writer& Writer::Float32(float v) {
  Sep();
  if (!std::isfinite(v)) {
    if (!err_) err_ = base::Errorf("json: unsupported value: %v", v);
    out_ += "null";
  } else {
    // 32 bits give the shortest text for a float: 0.1f is written as 0.1, not as
    // 0.10000000149011612.
    out_ += FormatFloat(v, 32);
  }
  need_comma_ = true;
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  need_comma_ = true;
  return *this;
}
Writer& Writer::Null() {
  Sep();
  out_ += "null";
  need_comma_ = true;
  return *this;
}
Writer& Writer::Bytes(base::BytesView b) {
  Sep();
  out_ += '"';
  // The Base64 alphabet holds nothing that needs an escape, so AppendString is not needed.
  out_ += base::Base64Encode(b);
  out_ += '"';
  need_comma_ = true;
  return *this;
}
// The text is not checked: it must be exactly one complete JSON value, or the whole output is
// broken.
Writer& Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
  need_comma_ = true;
  return *this;
}

// Recurses into lists, maps and references. An element that cannot be encoded becomes null and the
// walk goes on, so one bad value does not cut the text short.
Writer& Writer::Value(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::Null: return Null();
    case Kind::Bool: return Bool(v.AsBool());
    case Kind::Float32: return Float32(v.AsFloat32());
    case Kind::Float64: return Float64(v.AsFloat64());
    case Kind::String: return String(v.AsString());
    case Kind::Bytes: return Bytes(v.AsBytes());
    case Kind::List:
      BeginArray();
      for (const auto& e : v.AsList()) Value(e);
      return EndArray();
    case Kind::Map:
      BeginObject();
      // Nothing is sorted here: members come out in the order in which the map iterates.
      for (const auto& [k, e] : v.AsMap()) {
        Key(k);
        Value(e);
      }
      return EndObject();
    case Kind::Ref:
      if (!v.RefTarget()) return Null();
      return Value(*v.RefTarget());
    case Kind::Other:
      if (!err_) err_ = base::Errorf("json: unsupported type: %s", v.AsOther().type_name);
      return Null();
    default:
      // The kinds left over are integers. They are split by sign because an unsigned value above
      // INT64_MAX does not fit Int.
      if (v.is_signed_integer()) return Int(v.AsInt64());
      return Uint(v.AsUint64());
  }
}

Writer& Writer::FieldMap(const base::FieldMap& m) {
  std::vector<const base::FieldEntry*> sorted;
  sorted.reserve(m.size());
  for (const auto& e : m) sorted.push_back(&e);
  // Pointers are sorted, so no values are copied. The sort must be stable: entries b=1, a=2, b=3
  // become a=2, b=1, b=3, and only then is the last b the latest one, the one that is written.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const base::FieldEntry* a, const base::FieldEntry* b) { return a->key < b->key; });
  BeginObject();
  for (size_t i = 0; i < sorted.size(); ++i) {
    // A later entry with the same key wins, as in a map.
    if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
    Key(sorted[i]->key);
    Value(sorted[i]->value);
  }
  return EndObject();
}

// Appends to `out` without clearing it. On an error `out` has still received text, with null in
// place of the bad value.
base::Error Marshal(const base::Value& v, std::string& out) {
  Writer w(out);
  w.Value(v);
  return w.error();
}

// Gives CopyByJson the same encoding as every other caller of Marshal.
base::Error MarshalForCopy(const base::Value& src, std::string& out) { return Marshal(src, out); }

// ---------------------------------------------------------------- reading

base::Error Parse(std::string_view text, Json& out) {
  try {
    // The assignment runs only after a complete parse, so `out` keeps its old document when the
    // text is bad.
    out = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers beyond a double (out_of_range, "1e400").
    // nlohmann prefixes its texts with "[json.exception.parse_error.101] ".
    std::string msg = e.what();
    // Only the first "] " ends the prefix; brackets later in the message stay.
    auto p = msg.find("] ");
    if (p != std::string::npos) msg = msg.substr(p + 2);
    return base::Error::New(msg);
  }
  return {};
}

const Json* Find(const Json& obj, std::string_view key) {
  // Anything but an object has no members, so readers see each field as absent rather than failing
  // here.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Keys are visited in sorted order, so the choice is stable: with "ID" and "Id" present, a
  // search for "id" finds "ID". The scan is linear and runs for each key without an exact match.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

base::Value ToValue(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return base::Value();
    case Json::value_t::boolean: return base::Value(j.get<bool>());
    // Whole numbers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
    case Json::value_t::number_integer: return base::Value(static_cast<double>(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return base::Value(static_cast<double>(j.get<uint64_t>()));
    case Json::value_t::number_float: return base::Value(j.get<double>());
    case Json::value_t::string: return base::Value(j.get<std::string>());
    case Json::value_t::array: {
      base::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(ToValue(e));
      return base::Value(std::move(l));
    }
    case Json::value_t::object: {
      base::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.insert_or_assign(it.key(), ToValue(it.value()));
      return base::Value(std::move(m));
    }
    // Kinds that parsed JSON text does not produce, such as binary.
    default: return base::Value();
  }
}

std::string KindWord(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// For example "json: cannot unmarshal number 1.5 into Go struct field Config.port of type uint16".
// Only numbers show their value; other kinds are named by their word alone.
base::Error ObjectReader::TypeError(const Json& value, std::string_view key, std::string_view go_type) const {
  std::string word = KindWord(value);
  if (value.is_number()) word = "number " + value.dump();
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", word, record_, key, go_type);
}

// Returns the error without storing it, so the caller has to act on it. Without this check a list
// or a string would read as a record with all its fields absent.
base::Error ObjectReader::CheckObject(std::string_view type_name) const {
  if (obj_.is_null() || obj_.is_object()) return {};
  return base::Errorf("json: cannot unmarshal %s into Go value of type %s", KindWord(obj_), type_name);
}

// The gate for the typed getters: a null result means an earlier error, an absent member or a null
// one, and in each case the field keeps the value it had.
const Json* ObjectReader::Member(std::string_view key) {
  if (err_) return nullptr;
  const Json* j = Find(obj_, key);
  if (j == nullptr || j->is_null()) return nullptr;
  return j;
}

void ObjectReader::Get(std::string_view key, std::string& out) {
  const Json* j = Member(key);
  if (!j) return;
  if (!j->is_string()) {
    err_ = TypeError(*j, key, "string");
    return;
  }
  out = j->get<std::string>();
}

void ObjectReader::Get(std::string_view key, bool& out) {
  const Json* j = Member(key);
  if (!j) return;
  if (!j->is_boolean()) {
    err_ = TypeError(*j, key, "bool");
    return;
  }
  out = j->get<bool>();
}

namespace {
// Takes whole numbers only: 1.0 is stored as a float and is refused. `out` is written only on
// success.
template <class T>
bool ReadInt(const Json& j, T& out) {
  // This test must come first, because is_number_integer is true for unsigned values too, and
  // those above INT64_MAX would turn negative in an int64_t.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    // 300 read into a uint8_t is above 255 and fails.
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast, which would turn -1 into a huge positive number.
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  return false;
}
}  // namespace

// One getter per integer width. The quoted name is what the error text shows, so an int64_t is
// reported as "int".
#define GBT_JSON_INT_GETTER(T, NAME)                          \
  void ObjectReader::Get(std::string_view key, T& out) {      \
    const Json* j = Member(key);                              \
    if (!j) return;                                           \
    if (!ReadInt(*j, out)) err_ = TypeError(*j, key, NAME);   \
  }
GBT_JSON_INT_GETTER(int64_t, "int")
GBT_JSON_INT_GETTER(int32_t, "int32")
GBT_JSON_INT_GETTER(uint64_t, "uint64")
GBT_JSON_INT_GETTER(uint32_t, "uint32")
GBT_JSON_INT_GETTER(uint16_t, "uint16")
GBT_JSON_INT_GETTER(uint8_t, "uint8")
#undef GBT_JSON_INT_GETTER

void ObjectReader::Get(std::string_view key, double& out) {
  const Json* j = Member(key);
  if (!j) return;
  if (!j->is_number()) {
    err_ = TypeError(*j, key, "float64");
    return;
  }
  out = j->get<double>();
}

// An absent or null member leaves the optional as it was, so a caller that starts with an empty
// one can tell "not given" from 0.
void ObjectReader::Get(std::string_view key, std::optional<double>& out) {
  const Json* j = Member(key);
  if (!j) return;
  if (!j->is_number()) {
    err_ = TypeError(*j, key, "float64");
    return;
  }
  out = j->get<double>();
}

void ObjectReader::Get(std::string_view key, std::optional<int32_t>& out) {
  const Json* j = Member(key);
  if (!j) return;
  // Read into a local first, so that a failed read does not give the optional a value.
  int32_t v = 0;
  if (!ReadInt(*j, v)) {
    err_ = TypeError(*j, key, "int32");
    return;
  }
  out = v;
}

void ObjectReader::Get(std::string_view key, std::optional<bool>& out) {
  const Json* j = Member(key);
  if (!j) return;
  if (!j->is_boolean()) {
    err_ = TypeError(*j, key, "bool");
    return;
  }
  out = j->get<bool>();
}

// Goes round Member because null is a value here: a null member overwrites `out`, and only an
// absent one leaves it alone.
void ObjectReader::Get(std::string_view key, base::Value& out) {
  if (err_) return;
  const Json* j = Find(obj_, key);
  if (!j) return;
  out = ToValue(*j);
}

namespace {
// Strict decoding: standard alphabet, full padding, no white space. Empty text succeeds with no
// bytes. When it fails, `out` has lost its old content and may hold the bytes decoded so far.
bool Base64Decode(std::string_view s, base::Bytes& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to the alphabet test and fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        // Data after padding, as in "QQ=A", is refused.
        if (pad) return false;
        v[k] = val(c);
        if (v[k] < 0) return false;
      }
    }
    // "TWE=" gives 19, 22, 4 and 0, together 0x4D6100. With one padding character two bytes are
    // kept, 4D and 61, which is "Ma".
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return true;
}
}  // namespace

void ObjectReader::Get(std::string_view key, base::Bytes& out) {
  const Json* j = Member(key);
  if (!j) return;
  // The kind is tested first, so a member that is not a string leaves `out` untouched.
  if (!j->is_string() || !Base64Decode(j->get<std::string>(), out)) {
    err_ = TypeError(*j, key, "[]uint8");
  }
}

}  // namespace json
