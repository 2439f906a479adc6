/*
 * Decodes the data unit of a received frame and holds the helpers around that. DecodeDataUnit
 * looks up the decoder for the unit's type in a 256-slot table and returns either entries or an
 * error. The helpers name and classify types, format entries, check lengths and turn GBK text into
 * UTF-8. The registry and the GBK table are built on first use and then kept for the life of the
 * process. Registering takes no lock, so it belongs before other threads start decoding.
 */
#include "pkg/protocol/dataunit.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "pkg/protocol/decoders.h"

namespace protocol {

// ---------------------------------------------------------------- type catalogue

std::string DataUnitTypeName(DataUnitType t) {
  switch (t) {
    case 0: return "预留";
    case 1: return "上传建筑消防设施系统状态";
    case 2: return "上传建筑消防设施部件运行状态";
    case 3: return "上传建筑消防设施部件模拟量值";
    case 4: return "上传建筑消防设施操作信息";
    case 5: return "上传建筑消防设施软件版本";
    case 6: return "上传建筑消防设施系统配置情况";
    case 7: return "上传建筑消防设施部件配置情况";
    case 8: return "上传建筑消防设施系统时间";
    case 21: return "上传用户信息传输装置运行状态";
    case 24: return "上传用户信息传输装置操作信息";
    case 25: return "上传用户信息传输装置软件版本";
    case 26: return "上传用户信息传输装置配置情况";
    case 28: return "上传用户信息传输装置系统时间";
    case 61: return "读建筑消防设施系统状态";
    case 62: return "读建筑消防设施部件运行状态";
    case 63: return "读建筑消防设施部件模拟量值";
    case 64: return "读建筑消防设施操作信息";
    case 65: return "读建筑消防设施软件版本";
    case 66: return "读建筑消防设施系统配置情况";
    case 67: return "读建筑消防设施部件配置情况";
    case 68: return "读建筑消防设施系统时间";
    case 81: return "读用户信息传输装置运行状态";
    case 84: return "读用户信息传输装置操作信息";
    case 85: return "读用户信息传输装置软件版本";
    case 86: return "读用户信息传输装置配置情况";
    case 88: return "读用户信息传输装置系统时间";
    case 89: return "初始化用户信息传输装置";
    case 90: return "同步用户信息传输装置时钟";
    case 91: return "查岗";
    default: break;
  }
  // The number stays in the text so that types without a name of their own can be told apart: 100
  // gives 预留(100), 200 gives 用户自定义(200).
  if (t >= 92 && t <= 127) return base::Sprintf("预留(%d)", t);
  return base::Sprintf("用户自定义(%d)", t);
}

bool IsSystemDataUnitType(DataUnitType t) {
  switch (t) {
    case 1: case 5: case 6: case 8: case 61: case 65: case 66: return true;
    default: return false;
  }
}
// Each upload type stands beside its read request, whose code is 60 higher, as with 2 and 62.
bool IsComponentDataUnitType(DataUnitType t) {
  switch (t) {
    case 2: case 3: case 7: case 62: case 63: case 67: return true;
    default: return false;
  }
}
// The four predicates do not overlap, so a type satisfies one of them at most and the order of
// testing does not matter.
bool IsEventDataUnitType(DataUnitType t) { return t == 4 || t == 24; }
bool IsUITDDataUnitType(DataUnitType t) { return t == 21 || t == 25 || t == 26 || t == 28; }

// ---------------------------------------------------------------- entries

const char* EntryKindName(EntryKind k) {
  // Without a default case, compilers can warn when a new EntryKind has no name here.
  switch (k) {
    case EntryKind::BFFSystem: return "bffSystem";
    case EntryKind::BFFComponent: return "bffComponent";
    case EntryKind::UITD: return "uitd";
    case EntryKind::BFFOperation: return "bffOperation";
    case EntryKind::UITDOperation: return "uitdOperation";
  }
  return "unknown";
}

// For systems and components this packs type, address and 0xFFFF into one number: system type 1 at
// address 2 gives 0x0102FFFF. The component address is not part of it, so all components of one
// system share the value. The casts come first so that a type of 128 or more is not shifted into
// the sign bit of an int.
uint32_t Entry::Identifier() const {
  if (kind == EntryKind::BFFSystem || kind == EntryKind::BFFComponent) {
    return (static_cast<uint32_t>(systemType) << 24) | (static_cast<uint32_t>(systemAddress) << 16) | 0xFFFFu;
  }
  return type;
}

// Prints only the fields that apply to the kind: the system fields are left out for the two UITD
// kinds, and the component fields appear for BFFComponent alone.
void GoFormat(std::string& out, const base::FmtOpts& s, const Entry& e) {
  const std::string t = GoTimeText(e.time);
  base::RecordFmt r(out, s);
  r.Field("Kind", std::string_view(EntryKindName(e.kind))).Field("Identifier", e.Identifier());
  if (e.kind != EntryKind::UITD && e.kind != EntryKind::UITDOperation) {
    r.Field("SystemType", e.systemType).Field("SystemAddress", e.systemAddress);
  }
  if (e.kind == EntryKind::BFFComponent) {
    r.Field("ComponentType", e.componentType).Field("ComponentAddress", e.componentAddr);
  }
  r.Field("Time", t).Field("Fields", e.fields);
}

// ---------------------------------------------------------------- registry

namespace {

class Registry {
 public:
  Registry() {
    for (auto& [t, d] : BuiltinDecoders()) decoders_[t] = std::move(d);
  }

  // Replaces the decoder the slot held, built-in ones included. A null pointer makes the type
  // count as unsupported in Decode.
  void Register(DataUnitType t, std::shared_ptr<const DataUnitDecoder> d) { decoders_[t] = std::move(d); }

  DecodedUnit Decode(const PDU& pdu) const {
    DecodedUnit r;
    // Set before anything can fail, so the declared count is available with an error too.
    r.declared = pdu.Data.Entries;
    const DataUnitType t = pdu.Data.Identifier;
    const DataUnitDecoder* d = decoders_[t].get();
    if (d == nullptr) {
      r.err = base::Errorf("不支持的数据单元类型 %s", DataUnitTypeName(t));
      // Set on this path only, which lets a caller tell an unsupported type from data that failed
      // to decode.
      r.unknownType = true;
      return r;
    }
    auto [entries, err] = d->Decode(pdu);
    if (err) {
      r.err = std::move(err);
      return r;
    }
    // No entries counts as an error even when the unit declared zero objects, so a result without
    // an error holds at least one entry.
    if (entries.empty()) {
      r.err = base::Errorf("无效的应用数据单元,信息对象数目为 %d 项, 实际解析结果为 %d 项", r.declared, 0);
      return r;
    }
    r.entries = std::move(entries);
    return r;
  }

 private:
  // Indexed by type: a lookup per frame without hashing.
  std::array<std::shared_ptr<const DataUnitDecoder>, 256> decoders_;
};

Registry& TheRegistry() {
  // Never destroyed: connections may still be decoding frames while the
  // process runs its exit handlers.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterDataUnitDecoder(DataUnitType t, std::shared_ptr<const DataUnitDecoder> d) {
  TheRegistry().Register(t, std::move(d));
}

DecodedUnit DecodeDataUnit(const PDU& pdu) { return TheRegistry().Decode(pdu); }

// For units made of objects of one fixed size: 3 objects of 4 bytes need exactly 12 bytes, and
// both shorter and longer data are refused. The 64-bit product cannot overflow.
Error CheckDataUnitLength(int size, const PDU& pdu) {
  const int n = pdu.Data.Entries;
  const int64_t expected = static_cast<int64_t>(size) * n;
  const int64_t actual = static_cast<int64_t>(pdu.Data.Data.size());
  if (expected == actual) return nullptr;
  return base::Errorf(
      "应用数据单元校验: 应用数据长度不匹配, 信息对象数目为 %d, 期望的数据长度为 %d, 实际数据长度为 %d", n, expected,
      actual);
}

// ---------------------------------------------------------------- value routines

std::string NewComponentAddressString(const uint8_t b[4]) { return base::HexEncode(BytesView(b, 4)); }

namespace {

// GBK double-byte table: lead 0x81-0xFE, trail 0x40-0xFE without 0x7F.
// Filled once from the C library's converter; 0 marks an unmapped pair.
constexpr int kTrails = 0xFF - 0x40;  // 0x40..0xFE, index 0x7F unused

// One slot for each of 126 lead bytes times 191 trail bytes. If `err` is set, no slot was filled.
struct GBKTable {
  std::array<uint16_t, 126 * kTrails> cp{};
  Error err;
};

// Concurrent first callers wait for one build, as for any function-local static. A failed
// iconv_open is remembered as well and not retried.
const GBKTable& TheGBKTable() {
  static const GBKTable* table = [] {
    auto* t = new GBKTable();
    // Naming the byte order keeps a byte order mark out of the output and fixes how the two bytes
    // are joined below.
    iconv_t cd = iconv_open("UTF-16LE", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      t->err = base::Errorf("iconv_open(GBK): %s", std::string(std::strerror(errno)));
      return t;
    }
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        char outbuf[8];
        char* ip = in;
        char* op = outbuf;
        size_t il = 2, ol = sizeof outbuf;
        // Returns the converter to its initial state, so a pair that failed cannot affect the
        // next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // Accepts a pair only if both bytes were consumed and exactly one 16-bit unit came out;
        // otherwise the slot stays 0.
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 || ol != sizeof outbuf - 2) continue;
        // Low byte first: 0xB0 0xA1 (啊) is written as 0x4A 0x55 and becomes 0x554A.
        const uint16_t u = static_cast<uint16_t>(static_cast<uint8_t>(outbuf[0]) | (static_cast<uint8_t>(outbuf[1]) << 8));
        if (u >= 0xD800 && u <= 0xDFFF) continue;  // outside the BMP: not two-byte GBK
        t->cp[(lead - 0x81) * kTrails + (trail - 0x40)] = u;
      }
    }
    iconv_close(cd);
    return t;
  }();
  return *table;
}

// Three bytes are the longest form needed, since callers pass nothing above 0xFFFF. 0x20AC becomes
// E2 82 AC.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

// Malformed bytes become U+FFFD instead of failing the string; the one error is a converter that
// could not be opened. Bytes 41 B0 A1 FF give "A啊" and one replacement mark.
std::pair<std::string, Error> ReadGBKString(BytesView b) {
  std::string out;
  out.reserve(b.size() * 3 / 2 + 1);
  const GBKTable* table = nullptr;
  // No increment here: each branch advances by the bytes it consumed, one or two.
  for (size_t i = 0; i < b.size();) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == 0x80) {
      AppendUTF8(out, 0x20AC);
      ++i;
      continue;
    }
    // The length test has to precede the read of b[i + 1]; a lead byte at the very end has no
    // partner.
    if (c == 0xFF || i + 1 >= b.size()) {
      AppendUTF8(out, kReplacement);
      ++i;
      continue;
    }
    const uint8_t trail = b[i + 1];
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) {
      // Not a trail byte: only the lead is bad; the next byte starts afresh.
      AppendUTF8(out, kReplacement);
      ++i;
      continue;
    }
    // Fetched at the first double-byte pair, so plain ASCII text works even without a GBK
    // converter.
    if (table == nullptr) {
      table = &TheGBKTable();
      if (table->err) return {std::string(), base::Errorf("解析 GBK 字符串失败, %+v", table->err)};
    }
    // In bounds because the checks above leave a lead of 0x81..0xFE and a trail of 0x40..0xFE.
    const uint16_t u = table->cp[(c - 0x81) * kTrails + (trail - 0x40)];
    AppendUTF8(out, u != 0 ? u : kReplacement);
    i += 2;
  }
  return {std::move(out), nullptr};
}

// All 256 names are built on the first call, so any code is a valid index and the returned view
// points at static storage. Code 3 gives temperature, 100 gives reverse(100).
std::string_view AnalogName(uint8_t code) {
  static const std::array<std::string, 256> names = [] {
    std::array<std::string, 256> n;
    static constexpr const char* kFixed[] = {"unused",      "eventCounter", "height",   "temperature", "pressureMPa",
                                             "pressureKPa", "gasConcentration", "time", "voltage",     "amps",
                                             "flow",        "airVolume",    "airVelocity"};
    for (int i = 0; i < 256; ++i) {
      if (i <= 12) {
        n[i] = kFixed[i];
      } else if (i >= 25 && i <= 127) {
        n[i] = base::Sprintf("reverse(%d)", i);
      } else {
        n[i] = base::Sprintf("userCustomDefined(%d)", i);
      }
    }
    return n;
  }();
  return names[code];
}

}  // namespace protocol
