// Drives the frame path a device connection runs on untrusted bytes: the
// stream scanner, frame decoding, data unit decoding and the answer frame.
#include <cstddef>
#include <cstdint>

#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace {

void OneFrame(base::BytesView frame) {
  auto [pdu, err] = protocol::Unmarshal(frame);
  if (err) return;
  (void)pdu.CheckPass();
  (void)protocol::IsHeartbeat(pdu);
  const protocol::OwnedPDU copy(pdu);  // the output task keeps a copy
  auto [entries, derr] = protocol::DecodeDataUnit(copy.pdu());
  for (const auto& e : entries) {
    (void)e.Identifier();
    (void)base::ToText(e, true);
  }
  const auto cmd = derr ? protocol::Command::Deny : protocol::Command::Confirm;
  auto [answer, berr] = protocol::BuildAnswer(pdu.Control, pdu.Data.Identifier, cmd);
  if (!berr) {
    auto [back, err2] = protocol::Unmarshal(answer->Raw);
    if (err2 || !back.CheckPass() || back.Raw.size() != 32) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(0);  // count-mismatch warnings would flood the output
  return 0;
}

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
        if (r.frame->size() < 4 || begin < held.data() || begin + r.frame->size() > held.data() + r.consumed)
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
  // GBK text as found in descriptions and configuration.
  (void)protocol::ReadGBKString(input.first(size < 64 ? size : 64));
  return 0;
}
