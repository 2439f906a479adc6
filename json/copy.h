// Copying a value into a record through its JSON form.
#pragma once

#include <string>

#include "base/fmt.h"
#include "base/value.h"
#include "json/json.h"

namespace json {

base::Error MarshalForCopy(const base::Value& src, std::string& out);

// Encodes `src` with our JSON encoding and reads the result into `*dst` with
// the record's reader `base::Error ReadJson(const json::Json&, T&)` (found by
// argument-dependent lookup). A null source counts as no source.
// Errors: "dst cannot be nil", "src cannot be nil",
// "unable to marshal src: %s", "unable to unmarshal into dst: %s".
template <class T>
base::Error CopyByJson(T* dst, const base::Value* src) {
  if (dst == nullptr) return base::Error::New("dst cannot be nil");
  if (src == nullptr || src->is_null()) return base::Error::New("src cannot be nil");
  std::string text;
  if (base::Error e = MarshalForCopy(*src, text)) return base::Errorf("unable to marshal src: %s", e.Message());
  Json j;
  if (base::Error e = Parse(text, j)) return base::Errorf("unable to unmarshal into dst: %s", e.Message());
  if (base::Error e = ReadJson(j, *dst)) return base::Errorf("unable to unmarshal into dst: %s", e.Message());
  return {};
}

}  // namespace json
