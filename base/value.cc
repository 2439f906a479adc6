/*
 * Implements the operations on Value that depend on its kind: widening integers, comparing,
 * rendering and naming the type, plus helpers for field maps. Most of them switch on kind() and
 * then call the accessor for exactly that kind, since std::get throws on a mismatch. Lists, maps
 * and references are handled by recursion, and leaves go to the Fmt renderers. The result text of
 * a container is built in a local string first, so that width applies to it as a whole.
 */
#include "base/value.h"

#include <algorithm>

namespace base {

// Int and Int64 keep separate names although both hold 64 bits. The "?" is reached only by a
// number outside the enum.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Ref: return "*interface {}";
    case Kind::Other: return "struct";
  }
  return "?";
}

int64_t Value::AsInt64() const {
  switch (kind()) {
    case Kind::Int: return std::get<NativeInt>(v_).v;
    case Kind::Int8: return std::get<int8_t>(v_);
    case Kind::Int16: return std::get<int16_t>(v_);
    case Kind::Int32: return std::get<int32_t>(v_);
    case Kind::Int64: return std::get<int64_t>(v_);
    // Unsigned kinds wrap modulo 2^64, so the largest uint64 becomes -1, and non-integers give 0.
    // The two functions cannot call each other endlessly, as each hands over only kinds it does
    // not read itself.
    default: return static_cast<int64_t>(AsUint64());
  }
}

uint64_t Value::AsUint64() const {
  switch (kind()) {
    case Kind::Uint: return std::get<NativeUint>(v_).v;
    case Kind::Uint8: return std::get<uint8_t>(v_);
    case Kind::Uint16: return std::get<uint16_t>(v_);
    case Kind::Uint32: return std::get<uint32_t>(v_);
    case Kind::Uint64: return std::get<uint64_t>(v_);
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    // Negative values are sign-extended: an int8 of -1 becomes 18446744073709551615.
    case Kind::Int64: return static_cast<uint64_t>(AsInt64());
    default: return 0;
  }
}

bool Value::operator==(const Value& o) const {
  // The exact kind is part of the value: an int16 of 5 does not equal an int32 of 5.
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return AsBool() == o.AsBool();
    case Kind::Float32: return AsFloat32() == o.AsFloat32();
    case Kind::Float64: return AsFloat64() == o.AsFloat64();
    case Kind::String: return AsString() == o.AsString();
    case Kind::Bytes: return AsBytes() == o.AsBytes();
    // AsList and AsMap dereference the shared pointer, so contents are compared, not identity.
    case Kind::List: return AsList() == o.AsList();
    case Kind::Map: return AsMap() == o.AsMap();
    case Kind::Ref: {
      const auto& a = RefTarget();
      const auto& b = o.RefTarget();
      // Two empty references are equal; an empty one never equals a set one.
      if (!a || !b) return a == b;
      return *a == *b;
    }
    case Kind::Other: return AsOther().type_name == o.AsOther().type_name && AsOther().text == o.AsOther().text;
    default:
      // Only integer kinds get here, and both sides have the same one, so widening loses nothing.
      if (is_signed_integer()) return AsInt64() == o.AsInt64();
      return AsUint64() == o.AsUint64();
  }
}

void GoFormat(std::string& out, const FmtOpts& opts, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: FmtNil(out, opts); return;
    case Kind::Bool: FmtBool(out, opts, v.AsBool()); return;
    case Kind::Float32: FmtFloat(out, opts, v.AsFloat32(), 32); return;
    case Kind::Float64: FmtFloat(out, opts, v.AsFloat64(), 64); return;
    case Kind::String: FmtString(out, opts, v.AsString()); return;
    case Kind::Bytes: FmtBytes(out, opts, v.AsBytes()); return;
    case Kind::List: {
      std::string body = "[";
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) body += ' ';
        first = false;
        FmtOpts inner = opts;
        // Width belongs to the whole list, padded once by FmtPad below; left in place, it would
        // pad each element too. Verb, flags and precision still reach the elements.
        inner.width = -1;
        GoFormat(body, inner, e);
      }
      body += ']';
      FmtPad(out, opts, body);
      return;
    }
    case Kind::Map: {
      std::string body = "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsMap()) {
        if (!first) body += ' ';
        first = false;
        // The key is appended raw, so the verb affects only the values.
        body += k;
        body += ':';
        FmtOpts inner = opts;
        inner.width = -1;
        GoFormat(body, inner, e);
      }
      body += ']';
      FmtPad(out, opts, body);
      return;
    }
    case Kind::Ref:
      if (!v.RefTarget()) {
        FmtNil(out, opts);
      } else {
        // A reference adds no text of its own, so the options pass on with their width intact.
        GoFormat(out, opts, *v.RefTarget());
      }
      return;
    // The stored text is used whatever the verb; only padding applies.
    case Kind::Other: FmtPad(out, opts, v.AsOther().text); return;
    default:
      if (v.is_signed_integer()) {
        FmtInt(out, opts, v.AsInt64());
      } else {
        FmtUint(out, opts, v.AsUint64());
      }
  }
}

const char* GoTypeName(const Value& v) {
  // This pointer leads into the string held by v, so it is valid only while v lives unchanged; the
  // other names are static.
  if (v.kind() == Kind::Other) return v.AsOther().type_name.c_str();
  return KindName(v.kind());
}

void GoFormat(std::string& out, const FmtOpts& opts, const FieldMap& m) {
  std::vector<const FieldEntry*> sorted;
  sorted.reserve(m.size());
  for (const auto& e : m) sorted.push_back(&e);
  // Sorting pointers leaves m in decoder order and copies no values. The stable sort keeps entries
  // with the same key in their original order, and all of them are printed.
  std::stable_sort(sorted.begin(), sorted.end(), [](const FieldEntry* a, const FieldEntry* b) { return a->key < b->key; });
  std::string body = "map[";
  bool first = true;
  for (const FieldEntry* e : sorted) {
    if (!first) body += ' ';
    first = false;
    body += e->key;
    body += ':';
    FmtOpts inner = opts;
    inner.width = -1;
    GoFormat(body, inner, e->value);
  }
  body += ']';
  FmtPad(out, opts, body);
}

// Scans linearly and returns the first match. The pointer leads into m, so growing or changing the
// vector can invalidate it. Null means the key is absent, unlike a pointer to a Null value.
const Value* FindField(const FieldMap& m, std::string_view key) {
  for (const auto& e : m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value FieldMapToValue(const FieldMap& m) {
  Map out;
  // With duplicate keys the last entry wins: a:1 then a:2 leaves a:2, while FindField would return
  // 1. Copied List and Map values share their contents with the originals through the shared
  // pointer.
  for (const auto& e : m) out.insert_or_assign(std::string(e.key), e.value);
  return Value(std::move(out));
}

}  // namespace base
