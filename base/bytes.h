// Byte strings and their hex text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;

// The one table of hex digits.
inline constexpr char kHexDigits[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";
using BytesView = std::span<const uint8_t>;

inline BytesView AsBytes(std::string_view s) {
  return BytesView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(BytesView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Two hex digits per byte, lower case unless `upper`.
std::string HexEncode(BytesView b, bool upper = false);
// Decodes hex text of either case. Errors: "encoding/hex: odd length hex
// string" and "encoding/hex: invalid byte: U+0047 'G'".
Error HexDecode(std::string_view text, Bytes& out);

std::string Base64Encode(BytesView b);

// Upper-/lower-cases ASCII letters.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
// Trims white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every occurrence of sep (like a plain split: "a,,b" gives 3 parts).
std::vector<std::string_view> Split(std::string_view s, char sep);
// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
