// Small helpers for hand-built frames.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/time.h"
#include "pkg/protocol/pdu.h"

namespace testing_frames {

// Hex text with optional spaces to bytes; aborts the test binary on bad text.
inline base::Bytes Hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  base::Bytes out;
  if (base::HexDecode(compact, out)) std::abort();
  return out;
}

struct FrameParts {
  uint16_t seq = 1;
  uint8_t major = 1, sub = 0;
  std::string time = "1e0f08010212";  // 2018-02-01 08:15:30
  std::string source = "100000000001";
  std::string target = "000000000000";
  uint8_t command = 2;
  uint8_t type = 1;
  uint8_t count = 1;
  std::string data;  // object bytes as hex
};

// Assembles a frame; the checksum is the plain byte sum of control and
// application data units.
inline base::Bytes MakeFrame(const FrameParts& p) {
  base::Bytes body;
  body.push_back(static_cast<uint8_t>(p.seq & 0xFF));
  body.push_back(static_cast<uint8_t>(p.seq >> 8));
  body.push_back(p.major);
  body.push_back(p.sub);
  for (auto* h : {&p.time, &p.source, &p.target}) {
    base::Bytes b = Hex(*h);
    body.insert(body.end(), b.begin(), b.end());
  }
  const base::Bytes data = Hex(p.data);
  const size_t len = data.size() + 2;
  body.push_back(static_cast<uint8_t>(len & 0xFF));
  body.push_back(static_cast<uint8_t>(len >> 8));
  body.push_back(p.command);
  body.push_back(p.type);
  body.push_back(p.count);
  body.insert(body.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : body) sum += b;
  base::Bytes frame = {'@', '@'};
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(static_cast<uint8_t>(sum));
  frame.push_back('#');
  frame.push_back('#');
  return frame;
}

inline base::Time Local(int y, int mo, int d, int h, int mi, int s) { return base::FromLocal(y, mo, d, h, mi, s); }

}  // namespace testing_frames
