// Frames a user information transmission device sends: data units of every
// upload type, and the answers a device gives to the centre's commands.
#pragma once

#include <chrono>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "pkg/protocol/pdu.h"

namespace uitdsim {

// What the information objects of one data unit carry. Every type takes
// the members it needs and ignores the rest.
struct ObjectParams {
  uint8_t type = 1;          // data unit type
  int count = 1;             // information objects
  uint8_t systemType = 1;
  uint8_t systemAddress = 1;
  uint8_t componentType = 1;
  base::Bytes componentAddress{0, 0, 0, 1};  // 4 bytes
  uint16_t state = 0x0001;   // state word (types 1, 2) or flags (21: low byte)
  std::vector<std::pair<uint8_t, int16_t>> analogs{{3, 215}};  // type 3: (analog type, raw value)
  std::string description = "一层烟感";  // type 2, UTF-8 (sent as GBK)
  uint8_t major = 1, minor = 0;          // types 5, 25
  std::string config = "uitd-sim";      // types 6 (GBK), 26 (bytes as they are)
  uint8_t operationFlags = 0x01;         // types 4, 24
  uint8_t operatorNo = 1;                // types 4, 24
  std::optional<base::Time> time;        // object times; now when unset
};

// Number of information objects EncodeObjects writes for `opts`.
int ObjectCount(const ObjectParams& opts);
// The object bytes of `opts.count` objects (type 3: one object per analog,
// all of them repeated `count` times with consecutive component addresses).
std::pair<base::Bytes, base::Error> EncodeObjects(const ObjectParams& opts);

struct FrameHeader {
  protocol::Command command = protocol::Command::SendData;
  uint16_t seq = 0;
  uint8_t major = 1, sub = 0;
  base::Bytes source;  // the device, 6 bytes
  base::Bytes target;  // the centre, 6 bytes
  // How far the device's clock is from this machine's (its time tag).
  std::chrono::seconds clockOffset{0};
};

std::pair<protocol::OwnedPDU, base::Error> BuildFrame(const FrameHeader& h, uint8_t type, int count,
                                                      const base::Bytes& objects);
// A send-data frame whose application data unit is empty: a link heartbeat.
base::Bytes HeartbeatFrame(const FrameHeader& h);

// The answer a device gives to a command frame of the centre: a read
// (command 4, types 61-88) gets a response (5) of the matching upload type
// with objects built from the request's parameters and `defaults`; a
// control frame (1) gets a confirmation (3). Nothing for other frames.
std::optional<base::Bytes> AnswerCommand(const protocol::PDU& received, const ObjectParams& defaults);
// The upload type answering a read type (61 -> 1, ..., 88 -> 28); 0 if none.
uint8_t UploadTypeFor(uint8_t readType);

// UTF-8 to GBK; bytes that do not convert become '?'.
base::Bytes Utf8ToGbk(const std::string& text);
// Sets byte `offset` of a whole frame and recomputes its checksum.
void PatchFrame(base::Bytes& frame, size_t offset, uint8_t value);

// The i-th device address after `first` (6 bytes): the low three bytes
// count up, so that many simulated devices get distinct addresses.
base::Bytes AddressPlus(const base::Bytes& first, uint32_t i);

// Address text (12 hex digits) or 6 comma-separated numbers to bytes.
std::pair<base::Bytes, base::Error> ParseAddress(const std::string& text, size_t want);

}  // namespace uitdsim
