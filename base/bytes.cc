/*
 * Turns bytes into hex or Base64 text, reads hex back, and does ASCII-only work on strings: case,
 * trimming, splitting and comparing. The functions share no state and need no order of calls.
 * HexDecode reports bad input through an Error built by InvalidByte, while the encoders have no
 * failure result. TrimSpace and Split return views into the caller's text, so that text must
 * outlive them.
 */
#include "base/bytes.h"

#include "base/fmt.h"

namespace base {

std::string HexEncode(BytesView b, bool upper) {
  const char* d = upper ? kHexDigitsUpper : kHexDigits;
  std::string out;
  out.resize(b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = d[b[i] >> 4];
    out[2 * i + 1] = d[b[i] & 15];
  }
  return out;
}

namespace {
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  // Same wording as the common hex decoders: the offending character as a
  // code point and quoted.
  if (c >= 0x20 && c < 0x7f) {
    return Errorf("encoding/hex: invalid byte: U+%04X '%s'", static_cast<unsigned>(c), std::string(1, static_cast<char>(c)));
  }
  return Errorf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
}
}  // namespace

// On failure out keeps the bytes decoded before the bad character, so the Error must be checked
// before out is used. Empty text succeeds with an empty out.
Error HexDecode(std::string_view text, Bytes& out) {
  out.clear();
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int a = HexVal(static_cast<unsigned char>(text[i]));
    int b = HexVal(static_cast<unsigned char>(text[i + 1]));
    if (a < 0) return InvalidByte(static_cast<unsigned char>(text[i]));
    if (b < 0) return InvalidByte(static_cast<unsigned char>(text[i + 1]));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  // The lone last character is checked before the length is reported: "abz" fails on the invalid
  // byte 'z', while "abc" fails as odd length.
  if (text.size() % 2 == 1) {
    if (HexVal(static_cast<unsigned char>(text[i])) < 0) return InvalidByte(static_cast<unsigned char>(text[i]));
    return Error::New("encoding/hex: odd length hex string");
  }
  return {};
}

std::string Base64Encode(BytesView b) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One byte left fills two characters and needs two pads: 0x4D gives the indexes 19 and 16, so
  // "TQ==". Two bytes left fill three characters and need one pad.
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// What follows the last separator is a part too, even when empty: "a," gives "a" and "", and empty
// text gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// Bytes other than A-Z and a-z must match exactly, so accented letters in UTF-8 differ by case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
