// Addresses as the instance configuration and the commands write them.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace model {

// A device or monitoring-centre address (6 bytes) and a component address
// (4 bytes) are written either as hex digits, two per byte in frame order,
// or as one decimal number 0-255 per byte, comma-separated. Blanks around
// the whole text are ignored. Every field that holds one reads it with
// ParseAddress and words the failure in its own way.

// What is wrong with an address text.
struct AddressError {
  enum Kind { kNone, kEmpty, kHex, kDecimal };
  Kind kind = kNone;       // kEmpty: nothing but blanks; kHex / kDecimal: the form written
  bool badLength = false;  // kHex: not two characters per byte
  bool notHex = false;     // kHex: not hex digits in pairs
  explicit operator bool() const { return kind != kNone; }
};

// How a field takes the decimal form.
struct AddressForms {
  bool blanksAroundNumbers = false;  // "1, 6, 9": blanks around each number
};

struct ParsedAddress {
  base::Bytes bytes;     // `want` bytes in frame order; empty on error
  bool decimal = false;  // written in the decimal form
  AddressError error;
};

ParsedAddress ParseAddress(std::string_view text, size_t want, AddressForms forms = {});

// A component address in the decimal form that is not 4 numbers 0-255
// (format of one text: the address).
inline constexpr char kComponentAddressNotDecimal[] = "无效的部件地址 '%s', 必须为 4 个数字(0-255)组成并且以逗号分隔";

}  // namespace model
