// Drives the frame path a device connection runs on untrusted bytes: the
// stream scanner, frame decoding, data unit decoding and the answer frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace {

void OneFrame(base::BytesView frame) {
  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) return;
  (void)pdu.CheckPass();
  (void)protocol::IsHeartbeat(pdu);
  const protocol::OwnedPDU copy(pdu);  // the output task keeps a copy
  const protocol::DecodedUnit unit = protocol::DecodeDataUnit(copy.pdu());
  (void)unit.countMismatch();
  for (const auto& e : unit.entries) {
    (void)e.Identifier();
    (void)base::ToText(e, true);
  }
  const auto cmd = unit.err ? protocol::Command::Deny : protocol::Command::Confirm;
  auto [answer, berr] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, cmd);
  if (!berr) {
    auto [back, err2] = protocol::Unmarshal(answer->Raw);
    if (err2 || !back.CheckPass() || back.Raw.size() != 32) __builtin_trap();
  }
}

// A whole, valid frame whose body is `body` (at most what one frame holds),
// '@' taken out: a body that holds a whole valid frame of its own would be
// cut out of its frame while that is still arriving, by design.
base::Bytes ValidFrame(base::BytesView body) {
  const size_t n = std::min<size_t>(body.size(), protocol::kMaxTokenSize - 30);
  base::Bytes f = {'@', '@'};
  for (int i = 0; i < 22; ++i) f.push_back(static_cast<uint8_t>(i));
  const size_t len = n + 2;
  f.push_back(static_cast<uint8_t>(len & 0xFF));
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(2);   // send data
  f.push_back(1);   // type
  f.push_back(1);   // count
  for (size_t i = 0; i < n; ++i) f.push_back(body[i] == '@' ? 0x41 : body[i]);
  unsigned sum = 0;
  for (size_t i = 2; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back('#');
  f.push_back('#');
  return f;
}

// Valid frames between chunks of noise that hold no '@' (so no false start
// marker can come from the noise): every one of them must come out.
void FramesInNoise(base::BytesView input) {
  if (input.size() < 4) return;
  const size_t cut = input[0] % input.size();
  const base::Bytes frame = ValidFrame(input.subspan(1, std::min<size_t>(input.size() - 1, 64)));
  auto noise = [&](size_t from, size_t len) {
    base::Bytes b;
    for (size_t i = from; i < from + len && i < input.size(); ++i) b.push_back(input[i] == '@' ? 0x23 : input[i]);
    return b;
  };
  base::Bytes stream = noise(cut, 40);
  stream.insert(stream.end(), frame.begin(), frame.end());
  const base::Bytes middle = noise(input.size() / 2, 40);
  stream.insert(stream.end(), middle.begin(), middle.end());
  stream.insert(stream.end(), frame.begin(), frame.end());
  base::Bytes held;
  int found = 0;
  auto drain = [&](bool eof) {
    for (;;) {
      const protocol::SplitResult r = protocol::Split(held, eof);
      if (r.frame && r.frame->size() == frame.size() && std::equal(frame.begin(), frame.end(), r.frame->begin())) {
        ++found;
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if ((r.consumed == 0 && !r.frame) || held.empty()) return;
    }
  };
  const size_t split = input[input.size() - 1] % stream.size();
  held.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split));
  drain(false);
  held.insert(held.end(), stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
  drain(false);
  drain(true);
  if (found != 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::BytesView input(data, size);
  // The whole input as one frame, as a test harness would hand it over ...
  OneFrame(input);
  // ... and as a stream cut by the scanner, arriving in two reads.
  base::Bytes held;
  auto drain = [&](bool eof) {
    for (;;) {
      const protocol::SplitResult r = protocol::Split(held, eof);
      if (r.consumed > held.size()) __builtin_trap();
      if (r.frame) {
        const uint8_t* begin = r.frame->data();
        // A reported token lies in what is held and starts in what is
        // consumed (a broken one may reach past the next start marker).
        if (r.frame->size() < 4 || begin < held.data() || begin >= held.data() + r.consumed ||
            begin + r.frame->size() > held.data() + held.size())
          __builtin_trap();
        OneFrame(*r.frame);
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(r.consumed));
      if ((r.consumed == 0 && !r.frame) || held.empty()) return;
    }
  };
  held.assign(data, data + size / 2);
  drain(false);
  held.insert(held.end(), data + size / 2, data + size);
  drain(false);
  drain(true);
  if (!held.empty()) __builtin_trap();  // at the end nothing is kept back
  FramesInNoise(input);
  // GBK text as found in descriptions and configuration.
  (void)protocol::ReadGBKString(input.first(size < 64 ? size : 64));
  return 0;
}
