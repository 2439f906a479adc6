// Frames of the alarm transmission protocol: decoding (Unmarshal), building
// (Builder), the six-byte time field and the byte scanner that cuts frames
// from a TCP stream. Pure functions: no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/time.h"

namespace protocol {

using base::Bytes;
using base::BytesView;
using base::Error;

// One-byte command code of a frame.
enum class Command : uint8_t {
  Control = 1,
  SendData = 2,
  Confirm = 3,
  Request = 4,
  Response = 5,
  Deny = 6,
};

using DataUnitType = uint8_t;
using SystemType = uint8_t;
using ComponentType = uint8_t;

constexpr size_t kMinFrameLength = 30;

struct ControlPDU {
  uint16_t Seq = 0;
  uint8_t MajorVersion = 0;
  uint8_t SubVersion = 0;
  base::Time Time{};
  std::string SourceAddress;  // 12 lower-case hex digits
  std::string TargetAddress;  // 12 lower-case hex digits
  uint16_t DataLength = 0;
  protocol::Command Command{};
};

struct AppDataPDU {
  DataUnitType Identifier = 0;
  int Entries = 0;
  BytesView Data;  // view into the frame (or into the builder's output)
};

struct PDU {
  BytesView Raw;  // the whole frame; a view of the decoded input
  uint8_t GotChecksum = 0;
  ControlPDU Control;
  AppDataPDU Data;
  uint8_t Checksum = 0;

  bool CheckPass() const { return Checksum == GotChecksum; }
};

// A PDU that owns its bytes (Raw and Data view `storage`). Copying or moving
// keeps the views pointing at the copy's own storage.
class OwnedPDU {
 public:
  OwnedPDU() = default;
  explicit OwnedPDU(const PDU& p) { Assign(p); }
  OwnedPDU(const OwnedPDU& o) { Assign(o.pdu_); }
  OwnedPDU& operator=(const OwnedPDU& o) {
    if (this != &o) Assign(o.pdu_);
    return *this;
  }
  OwnedPDU(OwnedPDU&& o) noexcept { Assign(o.pdu_); }
  OwnedPDU& operator=(OwnedPDU&& o) noexcept {
    if (this != &o) Assign(o.pdu_);
    return *this;
  }
  const PDU& pdu() const { return pdu_; }
  const PDU* operator->() const { return &pdu_; }

 private:
  void Assign(const PDU& p);
  Bytes storage_;
  PDU pdu_;
};

// %v / %+v of the records (byte strings as [1 2 3]).
void GoFormat(std::string& out, const base::FmtOpts& s, const ControlPDU& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const AppDataPDU& a);
void GoFormat(std::string& out, const base::FmtOpts& s, const PDU& p);
void GoFormat(std::string& out, const base::FmtOpts& s, const OwnedPDU& p);

// Decodes one whole frame (markers included). A wrong checksum is not an
// error: see PDU::CheckPass. On error the PDU is empty.
std::pair<PDU, Error> Unmarshal(BytesView frame);

// Six time bytes (second, minute, hour, day, month, year in century) <-> a
// local instant.
base::Time DecodeTime(const uint8_t b[6]);
void EncodeTime(base::Time t, uint8_t out[6]);
// Encodes already broken-down local fields, without zone conversion.
void EncodeTimeFields(int year, int month, int day, int hour, int minute, int second, uint8_t out[6]);

// Hex text of six address bytes, lower case.
std::string AddressText(const uint8_t b[6]);

// An address given to the control builder: unset, hex text, or raw bytes.
using AddressValue = std::variant<std::monostate, std::string, Bytes>;

class Builder;

class ControlPDUBuilder {
 public:
  ControlPDUBuilder& Seq(uint16_t seq);
  ControlPDUBuilder& Version(uint8_t major, uint8_t sub);
  ControlPDUBuilder& SourceAddress(Bytes addr);
  ControlPDUBuilder& TargetAddress(Bytes addr);
  ControlPDUBuilder& SourceAddressText(std::string addr);
  ControlPDUBuilder& TargetAddressText(std::string addr);
  ControlPDUBuilder& Time(base::Time t);
  ControlPDUBuilder& SetCommand(protocol::Command c);
  // Attaches this control builder to its root and returns the root.
  Builder& Build();
  ControlPDU ToControlPDU(uint16_t data_length) const;
  Error Validate() const;

  protocol::Command Cmd{};

 private:
  friend class Builder;
  explicit ControlPDUBuilder(Builder* root) : root_(root) {}
  Builder* root_;
  uint16_t seq_ = 0;
  uint8_t major_ = 0;
  uint8_t sub_ = 0;
  std::optional<base::Time> time_;
  AddressValue source_;
  AddressValue target_;
};

class AppDataPDUBuilder {
 public:
  AppDataPDUBuilder& DataUnitIdentifier(DataUnitType t);
  AppDataPDUBuilder& Entries(int n);
  AppDataPDUBuilder& Data(Bytes data);
  Builder& Build();
  AppDataPDU ToAppDataPDU() const;

 private:
  friend class Builder;
  explicit AppDataPDUBuilder(Builder* root) : root_(root) {}
  Builder* root_;
  DataUnitType identifier_ = 0;
  int entries_ = 0;
  Bytes data_;
};

// Builds one frame. Not copyable (the part builders point back to it).
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The attached control builder, or a new one (not attached until Build).
  ControlPDUBuilder& Control();
  AppDataPDUBuilder& AppData();
  // An answer to a received control unit: same serial number and versions,
  // current time, addresses swapped, the given command.
  ControlPDUBuilder& Response(const ControlPDU& other, protocol::Command cmd);

  // Validates and encodes. The returned PDU views bytes owned by the
  // returned OwnedPDU.
  std::pair<OwnedPDU, Error> Build();

 private:
  friend class ControlPDUBuilder;
  friend class AppDataPDUBuilder;
  ControlPDUBuilder* control_ = nullptr;  // attached (one of the pending ones)
  AppDataPDUBuilder* app_data_ = nullptr;  // attached
  // Part builders handed out but not attached; a deque keeps earlier ones
  // valid while new ones are made.
  std::deque<ControlPDUBuilder> pending_control_;
  std::deque<AppDataPDUBuilder> pending_app_data_;
};

// Builds the 32-byte confirmation (Confirm) or denial (Deny) of a received
// frame: its serial number and versions, the current time, swapped
// addresses, its data unit type and an object count of 0.
std::pair<OwnedPDU, Error> BuildAnswer(const ControlPDU& received, DataUnitType type, protocol::Command cmd);
// The same answer's bytes written straight into `out`, for the hot path
// (no builder, no allocation); `size` of them. Without `unit` the answer's
// application data unit is empty (no type, no count: 30 bytes), as other
// centres answer. Errors as BuildAnswer's.
constexpr size_t kFrameOverhead = 32;  // markers, control unit, type, count, checksum
using AnswerFrame = std::array<uint8_t, kFrameOverhead>;
Error WriteAnswer(const ControlPDU& received, DataUnitType type, protocol::Command cmd, AnswerFrame& out, size_t& size,
                  bool unit = true);
// Writes a whole frame with `data` as its objects into `out` (data.size()
// + kFrameOverhead bytes; without `unit`, an empty application data unit:
// kFrameOverhead - 2) and returns its checksum.
uint8_t WriteFrame(uint8_t* out, uint16_t seq, uint8_t major, uint8_t sub, const uint8_t time[6],
                   const uint8_t src[6], const uint8_t dst[6], protocol::Command cmd, DataUnitType type, int entries,
                   BytesView data, bool unit);

// ---- stream framing

// Cuts the next frame out of `held` (the unconsumed bytes of a stream):
//   - no "@@": consume everything but a trailing '@' (the start marker may be
//     split across two reads), no frame;
//   - "@@" with a whole frame by its length field (L + 30 <= kMaxTokenSize
//     bytes ending on "##", checksum right): that frame, whatever "##" its
//     body holds (a checksum of 0x23, times, addresses); `valid` is set;
//   - when those bytes are not all held yet, or the header itself is
//     incomplete: the first whole frame that starts at a later "@@", if
//     one is held (the bytes before it are dropped); otherwise consume the
//     bytes before "@@" and wait;
//   - otherwise (noise, a broken length or end marker, a wrong checksum)
//     the token is the frame by its length when "##" ends it there, else
//     "@@" .. first "##" inclusive, so that the caller can report it;
//     consumption stops at the next "@@" inside the token, else after it.
//     Without any "##": consume up to a later "@@", or wait.
// consumed == 0 without a frame means "read more". With `at_eof` the stream
// has ended: nothing is kept back and a partial frame is cut at its first
// "##" (if any) so that the caller can report it.
struct SplitResult {
  size_t consumed = 0;
  std::optional<BytesView> frame;
  bool valid = false;  // the frame passed the length, end marker and checksum checks
};
SplitResult Split(BytesView held, bool at_eof = false);

// A send-data frame whose application data unit is empty (DataLength 0 or
// 1): the link heartbeat of some devices.
bool IsHeartbeat(const PDU& p);

// An instant as "2006-01-02 15:04:05.5 +0800 CST" (local zone), the %v form
// of times in log texts.
std::string GoTimeText(base::Time t);

// Longest frame the connection scanner holds, counted from the start marker.
constexpr size_t kMaxTokenSize = 2048;

}  // namespace protocol
