// printf-style formatting with the verbs our log and error texts use:
//   %s %d %v %+v %f %x %X %q %t %T %w %%  (flags - + # 0 space, width, precision)
//
// Rendering follows the usual conventions of these texts: a byte string under
// %v prints as [1 2 3], an absent value as <nil>, a record under %v as
// {v1 v2} and under %+v as {Name1:v1 Name2:v2}, a map as map[k:v ...] with
// sorted keys, an error as its message (%+v adds its stack when it has one),
// a float under %v in its shortest form.
//
// A type takes part by providing, findable by argument-dependent lookup:
//   void GoFormat(std::string& out, const base::FmtOpts& opts, const T& v);
// and optionally
//   const char* GoTypeName(const T&);   // for %T
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

struct FmtOpts {
  char verb = 'v';
  bool plus = false;
  bool sharp = false;
  bool minus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

// Primitive renderers (they honour verb, width and precision).
void FmtBool(std::string& out, const FmtOpts& s, bool v);
void FmtInt(std::string& out, const FmtOpts& s, int64_t v);
void FmtUint(std::string& out, const FmtOpts& s, uint64_t v);
void FmtFloat(std::string& out, const FmtOpts& s, double v, int bits);
void FmtString(std::string& out, const FmtOpts& s, std::string_view v);
void FmtBytes(std::string& out, const FmtOpts& s, std::span<const uint8_t> v);
void FmtError(std::string& out, const FmtOpts& s, const Error& e);
void FmtNil(std::string& out, const FmtOpts& s);
// An instant as "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
void FmtTime(std::string& out, const FmtOpts& s, const Time& t);
// Appends `s` in double quotes with ", \\, control bytes and DEL escaped
// (the quoting of %q and of key=value log values).
void AppendQuoted(std::string& out, std::string_view s);
// Pads `piece` to the requested width and appends it.
void FmtPad(std::string& out, const FmtOpts& s, std::string_view piece);

// Shortest decimal text of a float as %v prints it (exponent form below 1e-4
// and from 1e21 on, like 1e+21 or 1e-05).
std::string FormatFloatV(double v, int bits);

// Builds {a b} / {Name:a Name:b} for records.
class RecordFmt {
 public:
  RecordFmt(std::string& out, const FmtOpts& opts) : out_(out), opts_(opts) { out_ += '{'; }
  ~RecordFmt() { out_ += '}'; }
  template <class T>
  RecordFmt& Field(const char* name, const T& v);

 private:
  std::string& out_;
  const FmtOpts& opts_;
  bool first_ = true;
};

namespace fmt_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_umap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct is_umap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};

// Stands for a T that converts no further: a GoFormat found for it takes T
// itself (or a base), never a type T merely converts to. Otherwise a char
// or an int would print through GoFormat(const Value&) wherever value.h
// happens to be seen first.
template <class T>
struct ExactArg {
  operator const T&() const;
};
template <class T, class = void>
struct has_go_format : std::false_type {};
template <class T>
struct has_go_format<T, std::void_t<decltype(GoFormat(std::declval<std::string&>(), std::declval<const FmtOpts&>(),
                                                      std::declval<ExactArg<T>>()))>> : std::true_type {};
template <class T, class = void>
struct has_go_type_name : std::false_type {};
template <class T>
struct has_go_type_name<T, std::void_t<decltype(GoTypeName(std::declval<const T&>()))>> : std::true_type {};

template <class T>
void FormatOne(std::string& out, const FmtOpts& s, const T& v);

template <class T>
const char* TypeNameOf(const T& v);

}  // namespace fmt_detail

// A type-erased argument.
struct FmtArg {
  const void* ptr;
  void (*fmt)(std::string&, const FmtOpts&, const void*);
  const char* (*tname)(const void*);
  const Error* err;  // set when the argument is an Error (for %w)
};

template <class T>
FmtArg MakeArg(const T& v) {
  FmtArg a;
  a.ptr = &v;
  a.fmt = [](std::string& out, const FmtOpts& s, const void* p) {
    fmt_detail::FormatOne(out, s, *static_cast<const T*>(p));
  };
  a.tname = [](const void* p) { return fmt_detail::TypeNameOf(*static_cast<const T*>(p)); };
  if constexpr (std::is_same_v<T, Error>) {
    a.err = &v;
  } else {
    a.err = nullptr;
  }
  return a;
}

// Core: formats `fmt` with `args`; when `wrapped` is given, it receives the
// first Error argument consumed by %w.
void FormatInto(std::string& out, std::string_view fmt, std::span<const FmtArg> args, Error* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) == 0) {
    FormatInto(out, fmt, {});
  } else {
    const FmtArg arr[] = {MakeArg(args)...};
    FormatInto(out, fmt, std::span<const FmtArg>(arr, sizeof...(A)));
  }
  return out;
}

// Formats with %v (or %+v when plus) one value.
template <class T>
std::string ToText(const T& v, bool plus = false) {
  std::string out;
  FmtOpts s;
  s.plus = plus;
  fmt_detail::FormatOne(out, s, v);
  return out;
}

// An error whose text is the formatted message; a %w argument stays attached
// as its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  std::string out;
  Error wrapped;
  if constexpr (sizeof...(A) == 0) {
    FormatInto(out, fmt, {}, &wrapped);
  } else {
    const FmtArg arr[] = {MakeArg(args)...};
    FormatInto(out, fmt, std::span<const FmtArg>(arr, sizeof...(A)), &wrapped);
  }
  if (wrapped) return Error::Wrap(std::move(out), wrapped);
  return Error::New(std::move(out));
}

// ---- implementation of the generic renderer ----
namespace fmt_detail {

template <class T>
void FormatOne(std::string& out, const FmtOpts& s, const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (has_go_format<U>::value) {
    GoFormat(out, s, v);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    FmtNil(out, s);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    if (v == nullptr) {
      FmtNil(out, s);
    } else {
      FmtString(out, s, std::string_view(v));
    }
  } else if constexpr (std::is_same_v<U, bool>) {
    FmtBool(out, s, v);
  } else if constexpr (std::is_same_v<U, char>) {
    FmtString(out, s, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FmtInt(out, s, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    FmtUint(out, s, static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    FmtInt(out, s, static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    FmtFloat(out, s, v, 32);
  } else if constexpr (std::is_same_v<U, double>) {
    FmtFloat(out, s, v, 64);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FmtString(out, s, std::string_view(v));
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    FmtBytes(out, s, std::span<const uint8_t>(v));
  } else if constexpr (std::is_same_v<U, std::span<const uint8_t>>) {
    FmtBytes(out, s, v);
  } else if constexpr (std::is_same_v<U, Error>) {
    FmtError(out, s, v);
  } else if constexpr (std::is_same_v<U, Time>) {
    FmtTime(out, s, v);
  } else if constexpr (is_optional<U>::value) {
    if (v) {
      FormatOne(out, s, *v);
    } else {
      FmtNil(out, s);
    }
  } else if constexpr (is_shared<U>::value || std::is_pointer_v<U>) {
    if (v) {
      FormatOne(out, s, *v);
    } else {
      FmtNil(out, s);
    }
  } else if constexpr (is_vector<U>::value) {
    std::string body = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) body += ' ';
      first = false;
      FmtOpts inner = s;
      inner.width = -1;
      FormatOne(body, inner, e);
    }
    body += ']';
    FmtPad(out, s, body);
  } else if constexpr (is_map<U>::value || is_umap<U>::value) {
    std::vector<std::pair<std::string, const typename U::mapped_type*>> items;
    for (const auto& [k, val] : v) {
      std::string ks;
      FormatOne(ks, FmtOpts{}, k);
      items.emplace_back(std::move(ks), &val);
    }
    if constexpr (is_umap<U>::value) {
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::string body = "map[";
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) body += ' ';
      first = false;
      body += k;
      body += ':';
      FmtOpts inner = s;
      inner.width = -1;
      FormatOne(body, inner, *val);
    }
    body += ']';
    FmtPad(out, s, body);
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted: provide GoFormat");
  }
}

template <class T>
const char* TypeNameOf(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (has_go_type_name<U>::value) {
    return GoTypeName(v);
  } else if constexpr (std::is_same_v<U, Error>) {
    return v.TypeName();
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<U, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<U, int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<U, int64_t> || std::is_same_v<U, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_integral_v<U>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>> || std::is_same_v<U, std::span<const uint8_t>>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<U, Time>) {
    return "time.Time";
  } else if constexpr (is_optional<U>::value || is_shared<U>::value || std::is_pointer_v<U>) {
    if (!v) return "<nil>";
    return TypeNameOf(*v);
  } else {
    return "struct";
  }
}

}  // namespace fmt_detail

template <class T>
RecordFmt& RecordFmt::Field(const char* name, const T& v) {
  if (!first_) out_ += ' ';
  first_ = false;
  if (opts_.plus) {
    out_ += name;
    out_ += ':';
  }
  FmtOpts inner = opts_;
  inner.width = -1;
  inner.verb = 'v';
  fmt_detail::FormatOne(out_, inner, v);
  return *this;
}

}  // namespace base
