/*
 * Builds the byte strings of a simulated device: EncodeObjects turns parameters into information
 * objects, and BuildFrame puts them behind a header into a finished frame. AnswerCommand takes a
 * received command, maps its type with UploadTypeFor, fills the parameters from the request and
 * follows the same path. HeartbeatFrame and PatchFrame change finished bytes instead, so they
 * recompute the checksum themselves. 16-bit words are written low byte first, while addresses are
 * counted up as numbers with the high byte first. The functions share no state; the object count
 * given to BuildFrame has to match the objects it gets.
 */
#include "tools/uitd-sim/frames.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fmt.h"

namespace uitdsim {

namespace {

void PutTime(base::Bytes& out, base::Time t) {
  uint8_t b[6];
  protocol::EncodeTime(t, b);
  out.insert(out.end(), b, b + 6);
}

// Low byte first: 0x0102 goes out as 02 01.
void PutWord(base::Bytes& out, uint16_t w) {
  out.push_back(static_cast<uint8_t>(w & 0xFF));
  out.push_back(static_cast<uint8_t>(w >> 8));
}

// Treats the address as one 32-bit number, high byte first, so a carry runs through all four
// bytes: 00 00 00 FF plus 1 is 00 00 01 00. Past FF FF FF FF it starts again at zero.
base::Bytes ComponentAddressPlus(const base::Bytes& addr, int i) {
  base::Bytes a = addr;
  // Gives the indexing below its four bytes whatever was passed: a short address is filled with
  // zeros at the end, a long one is cut.
  a.resize(4, 0);
  uint32_t v = (uint32_t(a[0]) << 24) | (uint32_t(a[1]) << 16) | (uint32_t(a[2]) << 8) | a[3];
  v += static_cast<uint32_t>(i);
  return base::Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace

// Needs at least 6 bytes in first, since indexes 3 to 5 are used directly. 10 00 00 00 00 FF plus
// 1 gives 10 00 00 00 01 00. The first three bytes never change: a carry out of the low 24 bits is
// dropped, so addresses repeat after 2^24 devices.
base::Bytes AddressPlus(const base::Bytes& first, uint32_t i) {
  base::Bytes a = first;
  uint32_t low = (uint32_t(a[3]) << 16 | uint32_t(a[4]) << 8 | a[5]) + i;
  a[3] = uint8_t(low >> 16);
  a[4] = uint8_t(low >> 8);
  a[5] = uint8_t(low);
  return a;
}

base::Bytes Utf8ToGbk(const std::string& text) {
  base::Bytes out;
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Without a GBK converter the UTF-8 bytes are returned unchanged.
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::Bytes(text.begin(), text.end());
  std::string in = text;
  char* ip = in.data();
  size_t ileft = in.size();
  // The extra 8 bytes keep the buffer usable for very short text. Each pass of the loop starts
  // again at its front.
  std::string buf(in.size() * 2 + 8, '\0');
  while (ileft > 0) {
    char* op = buf.data();
    size_t oleft = buf.size();
    size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
    // Must come before the error check: iconv may have converted a good stretch before it stopped,
    // and op marks the end of it.
    out.insert(out.end(), reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(op));
    // E2BIG only says that buf is full, so the next pass goes on with an emptied one. Other errors
    // must skip input here, or the loop would stop at the same byte for ever.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      out.push_back('?');  // no GBK form, or broken UTF-8: skip one byte
      ++ip;
      --ileft;
    }
  }
  iconv_close(cd);
  return out;
}

// Type 3 writes one object per analog and component: count 2 with 3 analogs makes 6.
int ObjectCount(const ObjectParams& s) {
  return s.type == 3 ? s.count * static_cast<int>(s.analogs.size()) : s.count;
}

std::pair<base::Bytes, base::Error> EncodeObjects(const ObjectParams& s) {
  base::Bytes out;
  // Read once, so all objects of one call carry the same time.
  const base::Time t = s.time ? *s.time : base::Now();
  for (int i = 0; i < s.count; ++i) {
    switch (s.type) {
      case 1:
        out.push_back(s.systemType);
        // Consecutive objects differ in the system address, which wraps after 255 to 0. Types 2, 3
        // and 7 count the component address instead; the remaining types repeat the same object.
        out.push_back(static_cast<uint8_t>(s.systemAddress + i));
        PutWord(out, s.state);
        PutTime(out, t);
        break;
      case 2: {
        base::Bytes addr = ComponentAddressPlus(s.componentAddress, i);
        out.push_back(s.systemType);
        out.push_back(s.systemAddress);
        out.push_back(s.componentType);
        out.insert(out.end(), addr.begin(), addr.end());
        PutWord(out, s.state);
        base::Bytes desc = Utf8ToGbk(s.description);
        // The field is 31 bytes wide whatever the text. Four Chinese characters take 8 bytes in
        // GBK and are followed by 23 zeros; longer text is cut. The whole object is 46 bytes.
        desc.resize(31, 0);
        out.insert(out.end(), desc.begin(), desc.end());
        PutTime(out, t);
        break;
      }
      case 3: {
        base::Bytes addr = ComponentAddressPlus(s.componentAddress, i);
        // All analogs of one component come before the next component: with analogs A and B and
        // count 2 the order is 1A, 1B, 2A, 2B.
        for (const auto& [kind, value] : s.analogs) {
          out.push_back(s.systemType);
          out.push_back(s.systemAddress);
          out.push_back(s.componentType);
          out.insert(out.end(), addr.begin(), addr.end());
          out.push_back(kind);
          // Negative values go out in two's complement: -5 becomes 0xFFFB, sent as FB FF.
          PutWord(out, static_cast<uint16_t>(value));
          PutTime(out, t);
        }
        break;
      }
      case 4:
        out.push_back(s.systemType);
        out.push_back(s.systemAddress);
        out.push_back(s.operationFlags);
        out.push_back(s.operatorNo);
        PutTime(out, t);
        break;
      case 5:
        out.insert(out.end(), {s.systemType, s.systemAddress, s.major, s.minor});
        break;
      case 6: {
        base::Bytes cfg = Utf8ToGbk(s.config);
        // The length is sent in one byte, so the text is cut before its size is written.
        if (cfg.size() > 255) cfg.resize(255);
        out.push_back(s.systemType);
        out.push_back(static_cast<uint8_t>(s.systemAddress + i));
        out.push_back(static_cast<uint8_t>(cfg.size()));
        out.insert(out.end(), cfg.begin(), cfg.end());
        break;
      }
      case 7: {
        // Component configuration: component and its description.
        base::Bytes addr = ComponentAddressPlus(s.componentAddress, i);
        out.insert(out.end(), {s.systemType, s.systemAddress, s.componentType});
        out.insert(out.end(), addr.begin(), addr.end());
        base::Bytes desc = Utf8ToGbk(s.description);
        desc.resize(31, 0);
        out.insert(out.end(), desc.begin(), desc.end());
        break;
      }
      case 8:
        out.push_back(s.systemType);
        out.push_back(s.systemAddress);
        PutTime(out, t);
        break;
      case 21:
        out.push_back(static_cast<uint8_t>(s.state & 0xFF));
        PutTime(out, t);
        break;
      case 24:
        out.push_back(s.operationFlags);
        out.push_back(s.operatorNo);
        PutTime(out, t);
        break;
      case 25:
        out.insert(out.end(), {s.major, s.minor});
        break;
      case 26: {
        // Taken as raw bytes, unlike type 6, which converts its text to GBK.
        base::Bytes cfg(s.config.begin(), s.config.end());
        if (cfg.size() > 255) cfg.resize(255);
        out.push_back(static_cast<uint8_t>(cfg.size()));
        out.insert(out.end(), cfg.begin(), cfg.end());
        break;
      }
      case 28:
        PutTime(out, t);
        break;
      // Only reached when the loop runs: with a count of 0 an unknown type returns no bytes and no
      // error.
      default:
        return {{}, base::Errorf("不支持的数据单元类型 %d", static_cast<int>(s.type))};
    }
  }
  return {out, nullptr};
}

// The clock offset shifts the frame's time tag only; object times were fixed earlier by
// EncodeObjects. An empty objects with count 0 is how confirmations are made.
std::pair<protocol::OwnedPDU, base::Error> BuildFrame(const FrameHeader& h, uint8_t type, int count,
                                                      const base::Bytes& objects) {
  protocol::Builder b;
  b.Control()
      .Seq(h.seq)
      .Version(h.major, h.sub)
      .Time(base::Now() + h.clockOffset)
      .SourceAddress(h.source)
      .TargetAddress(h.target)
      .SetCommand(h.command)
      .Build();
  b.AppData().DataUnitIdentifier(type).Entries(count).Data(objects).Build();
  return b.Build();
}

base::Bytes HeartbeatFrame(const FrameHeader& h) {
  auto [pdu, err] = BuildFrame(h, 0, 0, {});
  if (err) return {};
  // Cut the application data unit (type and count) away: length 0.
  base::Bytes f(pdu->Raw.begin(), pdu->Raw.end());
  // 27 bytes are "@@", sequence (2), version (2), time (6), source (6), target (6), length (2) and
  // command (1). The length therefore sits at offsets 24 and 25.
  base::Bytes out(f.begin(), f.begin() + 27);
  out[24] = 0;
  out[25] = 0;
  uint8_t sum = 0;
  // Sums from the sequence number through the command, modulo 256, leaving out "@@". With the
  // checksum and "##" the frame is 30 bytes long.
  for (size_t i = 2; i < out.size(); ++i) sum = static_cast<uint8_t>(sum + out[i]);
  out.push_back(sum);
  out.push_back('#');
  out.push_back('#');
  return out;
}

void PatchFrame(base::Bytes& frame, size_t offset, uint8_t value) {
  // 30 bytes is the length of a heartbeat, a frame without data. Shorter input or an offset past
  // the end leaves the frame untouched.
  if (offset >= frame.size() || frame.size() < 30) return;
  frame[offset] = value;
  uint8_t sum = 0;
  // Stops before the checksum and "##": a 30-byte frame is summed over offsets 2 to 26 and the
  // result goes to 27. A value patched into the checksum byte itself is therefore overwritten.
  for (size_t i = 2; i + 3 < frame.size(); ++i) sum = static_cast<uint8_t>(sum + frame[i]);
  frame[frame.size() - 3] = sum;
}

// The upload type is the read type less 60, but only for the types listed: 69 or 87, for instance,
// gives 0, which AnswerCommand takes as "no answer".
uint8_t UploadTypeFor(uint8_t readType) {
  switch (readType) {
    case 61: return 1;
    case 62: return 2;
    case 63: return 3;
    case 64: return 4;
    case 65: return 5;
    case 66: return 6;
    case 67: return 7;
    case 68: return 8;
    case 81: return 21;
    case 84: return 24;
    case 85: return 25;
    case 86: return 26;
    case 88: return 28;
    default: return 0;
  }
}

std::optional<base::Bytes> AnswerCommand(const protocol::PDU& received, const ObjectParams& defaults) {
  const protocol::Command cmd = received.Control.Command;
  base::Bytes src, dst;
  // The roles swap: the command's target is this device and becomes the source of the answer. The
  // sequence number and version are copied from the command.
  if (base::HexDecode(received.Control.TargetAddress, src) || base::HexDecode(received.Control.SourceAddress, dst)) {
    return std::nullopt;
  }
  FrameHeader h;
  h.seq = received.Control.Seq;
  h.major = received.Control.MajorVersion;
  h.sub = received.Control.SubVersion;
  h.source = src;
  h.target = dst;
  if (cmd == protocol::Command::Control) {
    h.command = protocol::Command::Confirm;
    auto [pdu, err] = BuildFrame(h, received.Data.Identifier, 0, {});
    if (err) return std::nullopt;
    return base::Bytes(pdu->Raw.begin(), pdu->Raw.end());
  }
  if (cmd != protocol::Command::Request) return std::nullopt;
  const uint8_t upload = UploadTypeFor(received.Data.Identifier);
  if (upload == 0) return std::nullopt;
  const base::BytesView req = received.Data.Data;
  const int n = received.Data.Entries;

  ObjectParams s = defaults;
  s.type = upload;
  s.count = 1;
  base::Bytes objects;
  int count = 0;
  auto append = [&](const ObjectParams& one) {
    auto [b, err] = EncodeObjects(one);
    if (err) return;
    objects.insert(objects.end(), b.begin(), b.end());
    // Keeps the count in step with the bytes just added, by the same rule as ObjectCount; an
    // object that failed to encode adds to neither.
    count += upload == 3 ? static_cast<int>(one.analogs.size()) : one.count;
  };
  switch (received.Data.Identifier) {
    case 61:
    case 66:  // per system asked: system type, address
      // Bound by both the announced count and the bytes present: 3 systems announced in 5 bytes
      // give two objects, as the third pair is incomplete.
      for (int i = 0; i < n && size_t(2 * i + 1) < req.size(); ++i) {
        ObjectParams o = s;
        o.systemType = req[2 * i];
        o.systemAddress = req[2 * i + 1];
        append(o);
      }
      break;
    case 62:
    case 63:
    case 67:  // per component asked: system type, address, 4 address bytes
      // Six bytes per component, with the same double bound: 13 bytes hold two complete requests.
      for (int i = 0; i < n && size_t(6 * i + 5) < req.size(); ++i) {
        ObjectParams o = s;
        o.systemType = req[6 * i];
        o.systemAddress = req[6 * i + 1];
        o.componentAddress.assign(req.begin() + 6 * i + 2, req.begin() + 6 * i + 6);
        append(o);
      }
      break;
    case 64:  // system, number of records, start time
      if (req.size() >= 3) {
        s.systemType = req[0];
        s.systemAddress = req[1];
        // A request for 0 records gets 1, and one for 200 gets 3.
        s.count = std::clamp<int>(req[2], 1, 3);
        append(s);
      }
      break;
    case 65:
    case 68:
      // A request too short to name a system is still answered, with the system from the defaults.
      if (req.size() >= 2) {
        s.systemType = req[0];
        s.systemAddress = req[1];
      }
      append(s);
      break;
    case 84:
      s.count = req.empty() ? 1 : std::clamp<int>(req[0], 1, 3);
      append(s);
      break;
    default:  // 81, 85, 86, 88: one object about the device itself
      append(s);
      break;
  }
  // Nothing could be built, for example because a type 64 request had fewer than 3 bytes: no
  // answer is sent rather than an empty response.
  if (count == 0) return std::nullopt;
  h.command = protocol::Command::Response;
  auto [pdu, err] = BuildFrame(h, upload, count, objects);
  if (err) return std::nullopt;
  return base::Bytes(pdu->Raw.begin(), pdu->Raw.end());
}

// A comma decides how the text is read: "100000000001" is hex and starts with byte 0x10, while
// "10,0,0,0,0,1" is decimal and starts with 0x0A.
std::pair<base::Bytes, base::Error> ParseAddress(const std::string& text, size_t want) {
  std::string_view t = base::TrimSpace(text);
  base::Bytes out;
  if (t.find(',') == std::string_view::npos) {
    if (base::Error e = base::HexDecode(t, out)) return {{}, e};
  } else {
    for (std::string_view part : base::Split(t, ',')) {
      std::string p(base::TrimSpace(part));
      char* end = nullptr;
      long v = std::strtol(p.c_str(), &end, 10);
      // The test for an empty part is needed because strtol stops at the terminator there and
      // would pass "1,,2" as 1, 0, 2. A number too large for long comes back at the limit and
      // fails the range test.
      if (p.empty() || *end != '\0' || v < 0 || v > 255) return {{}, base::Errorf("无效的地址 '%s'", text)};
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  // Checked for both notations, so that callers can index the result up to want.
  if (out.size() != want) return {{}, base::Errorf("无效的地址 '%s', 必须为 %d 个字节", text, static_cast<int>(want))};
  return {out, nullptr};
}

}  // namespace uitdsim
