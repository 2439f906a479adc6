/*
 * Turns address text into bytes: a comma selects the decimal form, anything else is read as hex,
 * and a failure leaves the bytes empty and sets the error kind.
 */
#include "internal/model/address.h"

#include <cstdint>
#include <vector>

namespace model {

namespace {

// A decimal number 0-255 written with digits only (no sign, no blanks).
bool parseByte(std::string_view s, uint8_t& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit so that v cannot overflow on long input; leading zeros pass, 007 gives
    // 7.
    if (v > 255) return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

ParsedAddress ParseAddress(std::string_view text, size_t want, AddressForms forms) {
  ParsedAddress out;
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) {
    out.error.kind = AddressError::kEmpty;
    return out;
  }
  // A lone number has no comma and is hex: with want 1, "10" gives 16.
  if (t.find(',') != std::string_view::npos) {
    out.decimal = true;
    const std::vector<std::string_view> parts = base::Split(t, ',');
    bool ok = parts.size() == want;
    for (size_t i = 0; ok && i < parts.size(); ++i) {
      uint8_t b = 0;
      ok = parseByte(forms.blanksAroundNumbers ? base::TrimSpace(parts[i]) : parts[i], b);
      out.bytes.push_back(b);
    }
    if (!ok) {
      out.bytes.clear();
      out.error.kind = AddressError::kDecimal;
    }
    return out;
  }
  // Length and digits are judged separately, so one text can have both flags set.
  out.error.badLength = t.size() != 2 * want;
  out.error.notHex = static_cast<bool>(base::HexDecode(t, out.bytes));
  if (out.error.badLength || out.error.notHex) {
    out.bytes.clear();
    out.error.kind = AddressError::kHex;
  }
  return out;
}

}  // namespace model
