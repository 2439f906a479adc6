// Helpers of the model tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace model {

// Bytes of a hex text that must decode.
inline base::Bytes Hex(const std::string& s) {
  base::Bytes b;
  EXPECT_FALSE(base::HexDecode(s, b)) << s;
  return b;
}

}  // namespace model
