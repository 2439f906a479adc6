/*
 * Turns the object bytes of a received data unit into Entry values, with one decode function per
 * data unit type. Units with fixed-size objects go through DecodeObjects, which checks the total
 * length, walks the bytes and hands each object to a lambda; the lambda builds an entry with the
 * small helpers and appends its fields. DecodeBFFSystemConfig walks its variable-length objects
 * itself. An entry takes its time from the object if that records when something happened,
 * otherwise from the control unit. A decode that fails returns an error and no entries.
 * BuiltinDecoders wraps the functions for the registry.
 */
#include "pkg/protocol/decoders.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace protocol {

namespace {

using base::Value;

// Field keys are part of the tag configuration contract: tags name them.
constexpr std::string_view kSystemStateKeys[16] = {
    "state",          "fire",           "fault",    "shield", "supervisory",   "running", "feedback",  "delay",
    "mainPowerFault", "backupPowerFault", "busFault", "manual", "configChanged", "reset",   "reverse14", "reverse15"};
// The index is the bit number in the state word, so the order is fixed. Bit 8 is powerFault here
// but mainPowerFault in the system table.
constexpr std::string_view kComponentStateKeys[16] = {
    "state",      "fire",     "fault",     "shield",    "supervisory", "running",   "feedback",  "delay",
    "powerFault", "reverse9", "reverse10", "reverse11", "reverse12",   "reverse13", "reverse14", "reverse15"};
// One key per bit of the flags byte, lowest bit first: flags 0x05 set reset and manualAlarm.
constexpr std::string_view kBFFOperationKeys[8] = {"reset",     "silencer", "manualAlarm", "eliminateAlarm",
                                                   "selfCheck", "confirm",  "testOp",      "reverse"};
constexpr std::string_view kUITDStateKeys[8] = {"state",           "fire",          "fault",          "mainPowerFault",
                                                "backupPowerFault", "communication", "connectionLine", "reverse"};
// Differs from the BFF table at bit 5, which is inspectWorkResp here and confirm there.
constexpr std::string_view kUITDOperationKeys[8] = {"reset",     "silencer",        "manualAlarm", "eliminateAlarm",
                                                    "selfCheck", "inspectWorkResp", "testOp",      "reverse"};

Entry BFFSystem(DataUnitType t, uint8_t st, uint8_t sa, base::Time time) {
  Entry e;
  e.kind = EntryKind::BFFSystem;
  e.type = t;
  e.systemType = st;
  e.systemAddress = sa;
  e.time = time;
  return e;
}

// Builds on BFFSystem and then overwrites the kind, so the system type and address stay filled in;
// Identifier() needs them for component entries too. `addr` must point to four readable bytes.
Entry BFFComponent(DataUnitType t, uint8_t st, uint8_t sa, uint8_t ct, const uint8_t addr[4], base::Time time) {
  Entry e = BFFSystem(t, st, sa, time);
  e.kind = EntryKind::BFFComponent;
  e.componentType = ct;
  e.componentAddr = NewComponentAddressString(addr);
  return e;
}

// System and component members keep their zero defaults, as these entries are identified by the
// data unit type alone.
Entry UITD(DataUnitType t, base::Time time) {
  Entry e;
  e.kind = EntryKind::UITD;
  e.type = t;
  e.time = time;
  return e;
}

// Adds a field for clear bits as well, so a consumer finds each key with true or false. `keys`
// must hold at least `count` texts.
void AddBits(base::FieldMap& m, const std::string_view* keys, int count, unsigned word) {
  for (int i = 0; i < count; ++i) {
    const bool bit = ((word >> i) & 1u) != 0;
#if defined(__cpp_aggregate_paren_init)
    m.emplace_back(keys[i], bit);  // built in place: no temporary value to move and destroy
#else
    m.push_back({keys[i], Value(bit)});
#endif
  }
}

// Shared by both operation records, whose objects end in the same flags, operator and time bytes.
// `time` must point to six bytes.
void AddOperation(Entry& e, const std::string_view* keys, uint8_t flags, uint8_t op, const uint8_t* time) {
  e.operatorNo = op;
  e.time = DecodeTime(time);
  // The operator, the operation time and eight flags.
  e.fields.reserve(10);
  e.fields.push_back({"operator", Value::Int(op)});
  e.fields.push_back({"operationTime", Value(base::FormatDateTime(e.time))});
  AddBits(e.fields, keys, 8, flags);
}

// The numbers are joined without padding: bytes 1 and 2 give "1.2", bytes 1 and 20 give "1.20".
std::string VersionText(uint8_t major, uint8_t sub) { return std::to_string(major) + "." + std::to_string(sub); }

constexpr int kEveryObject = std::numeric_limits<int>::max();

// Nearly every unit is its stated count of objects of one fixed size, and
// exactly that many bytes: a unit of another length is refused whole. Each
// object is handed to `decode(object, entries)`, which appends what the
// object says (analog values may add to an earlier entry instead). Types
// that carry one object a unit pass `most` = 1: objects counted beyond it
// are not decoded, and the caller reports the count difference.
template <class Decode>
std::pair<Entries, Error> DecodeObjects(const PDU& pdu, int size, int most, Decode&& decode) {
  // Checks against the full stated count, not `most`: a software version unit that states 2
  // objects of 4 bytes must carry 8 bytes, though only the first is decoded. The pointer reads
  // below have no bounds checks of their own and rely on this one.
  if (Error e = CheckDataUnitLength(size, pdu)) return {Entries{}, e};
  const int n = std::min(pdu.Data.Entries, most);
  Entries out;
  out.reserve(n);
  const uint8_t* d = pdu.Data.Data.data();
  for (int i = 0; i < n; ++i, d += size) decode(d, out);
  return {std::move(out), nullptr};
}

// ---- building fire facilities

std::pair<Entries, Error> DecodeBFFSystemState(const PDU& pdu) {
  return DecodeObjects(pdu, 10, kEveryObject, [&](const uint8_t* d, Entries& out) {
    Entry e = BFFSystem(pdu.Data.Identifier, d[0], d[1], DecodeTime(d + 4));
    e.fields.reserve(16);
    // The state word comes low byte first: bytes 0x02, 0x01 make 0x0102, which sets fire (bit 1)
    // and mainPowerFault (bit 8).
    AddBits(e.fields, kSystemStateKeys, 16, d[2] | (d[3] << 8));
    out.push_back(std::move(e));
  });
}

std::pair<Entries, Error> DecodeBFFComponentState(const PDU& pdu) {
  // Object layout: system type, system address, component type, 4 address bytes, 2 state bytes, 31
  // bytes of text and 6 of time, 46 in all.
  return DecodeObjects(pdu, 46, kEveryObject, [&](const uint8_t* d, Entries& out) {
    Entry e = BFFComponent(pdu.Data.Identifier, d[0], d[1], d[2], d + 3, DecodeTime(d + 40));
    e.fields.reserve(17);
    AddBits(e.fields, kComponentStateKeys, 16, d[7] | (d[8] << 8));
    const uint8_t* text = d + 9;
    // The text ends at its first zero byte. A text that fills the field has none, so the search
    // stops at 31 bytes and does not run into the time.
    const void* zero = std::memchr(text, 0, 31);
    const size_t len = zero ? static_cast<const uint8_t*>(zero) - text : 31;
    auto [desc, err] = ReadGBKString(BytesView(text, len));
    if (err) desc.clear();  // a description that does not decode is not worth the frame
    e.fields.push_back({"description", Value(std::move(desc))});
    out.push_back(std::move(e));
  });
}

std::pair<Entries, Error> DecodeBFFComponentAnalog(const PDU& pdu) {
  // Objects of one component stamped with the same second form one entry.
  struct Group {
    // The first seven object bytes: system type, system address, component type and component
    // address.
    uint8_t key[7];
    int64_t second;
  };
  // Declared outside the lambda so that it lasts over all objects of the unit. groups[i] describes
  // out[i]; the two lists must grow together, because the group index is used on both.
  std::vector<Group> groups;
  return DecodeObjects(pdu, 16, kEveryObject, [&](const uint8_t* d, Entries& out) {
    const base::Time t = DecodeTime(d + 10);
    const int64_t second = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    const std::string_view name = AnalogName(d[7]);
    // Signed, low byte first: 0x9C, 0xFF is 0xFF9C, which reads as -100.
    const int16_t value = ShortValue(d[8], d[9]);
    size_t g = 0;
    for (; g < groups.size(); ++g) {
      if (groups[g].second == second && std::memcmp(groups[g].key, d, 7) == 0) break;
    }
    // No earlier object matched, so a new group and its entry begin. Two objects of one component
    // in the same second and a third of another component thus give two entries.
    if (g == groups.size()) {
      Group ng{};
      std::memcpy(ng.key, d, 7);
      ng.second = second;
      groups.push_back(ng);
      out.push_back(BFFComponent(pdu.Data.Identifier, d[0], d[1], d[2], d + 3, t));
    }
    base::FieldMap& analogs = out[g].fields;
    // A name that repeats within a group overwrites the earlier value, so an entry holds each
    // analog name once.
    for (auto& f : analogs) {
      if (f.key == name) {
        f.value = Value(value);
        return;
      }
    }
    analogs.push_back({name, Value(value)});
  });
}

std::pair<Entries, Error> DecodeBFFOperationRecordEvent(const PDU& pdu) {
  return DecodeObjects(pdu, 10, kEveryObject, [&](const uint8_t* d, Entries& out) {
    Entry e;
    e.kind = EntryKind::BFFOperation;
    e.type = pdu.Data.Identifier;
    e.systemType = d[0];
    e.systemAddress = d[1];
    AddOperation(e, kBFFOperationKeys, d[2], d[3], d + 4);
    out.push_back(std::move(e));
  });
}

std::pair<Entries, Error> DecodeBFFSoftwareVersion(const PDU& pdu) {
  // The object has no time of its own, so the entry takes the sending time from the control unit.
  return DecodeObjects(pdu, 4, 1, [&](const uint8_t* d, Entries& out) {
    out.push_back(BFFSystem(pdu.Data.Identifier, d[0], d[1], pdu.Control.Time));
    out.back().fields.push_back({"softwareVersion", Value(VersionText(d[2], d[3]))});
  });
}

// Objects of their own length each: not the fixed-size layout.
std::pair<Entries, Error> DecodeBFFSystemConfig(const PDU& pdu) {
  const BytesView data = pdu.Data.Data;
  const size_t m = data.size();
  Entries out;
  size_t off = 0;
  for (int i = 0; i < pdu.Data.Entries; ++i) {
    // The three header bytes (system type, system address, text length) must be present before
    // they are read.
    if (off + 3 > m) {
      return {Entries{}, base::Errorf("解析系统配置: 第 %d 个信息对象. 数据单元长度不匹配, 读取数据头 data[%d-%d], "
                                      "实际 data 的长度为 %d",
                                      i + 1, static_cast<int>(off), static_cast<int>(off + 3), static_cast<int>(m))};
    }
    const uint8_t st = data[off], sa = data[off + 1], len = data[off + 2];
    // Also the start of the next object: at offset 0 a text length of 5 gives 8.
    const size_t end = off + 3 + len;
    if (end > m) {
      return {Entries{}, base::Errorf("解析系统配置: 系统类型=%d,系统地址=%d. 数据单元长度不匹配, 读取数据内容为 "
                                      "data[%d-%d], 实际 data 的长度为 %d",
                                      st, sa, static_cast<int>(off), static_cast<int>(end), static_cast<int>(m))};
    }
    auto [text, err] = ReadGBKString(data.subspan(off + 3, len));
    // Stricter than the component description: a text that does not decode refuses the whole unit,
    // including entries already built.
    if (err) return {Entries{}, base::Errorf("解析系统配置: 系统类型=%d,系统地址=%d. %+v", st, sa, err)};
    Entry e = BFFSystem(pdu.Data.Identifier, st, sa, pdu.Control.Time);
    e.fields.push_back({"systemConfig", Value(std::move(text))});
    out.push_back(std::move(e));
    off = end;
  }
  return {std::move(out), nullptr};
}

std::pair<Entries, Error> DecodeBFFSystemTime(const PDU& pdu) {
  return DecodeObjects(pdu, 8, 1, [&](const uint8_t* d, Entries& out) {
    out.push_back(BFFSystem(pdu.Data.Identifier, d[0], d[1], pdu.Control.Time));
    // The reported clock goes into a field only; the entry keeps the sending time, so a device
    // clock that is off does not shift the entry.
    out.back().fields.push_back({"systemTime", Value(base::FormatDateTime(DecodeTime(d + 2)))});
  });
}

// ---- user information transmission device

std::pair<Entries, Error> DecodeUITDRunningState(const PDU& pdu) {
  // One state byte, then the six time bytes.
  return DecodeObjects(pdu, 7, 1, [&](const uint8_t* d, Entries& out) {
    out.push_back(UITD(pdu.Data.Identifier, DecodeTime(d + 1)));
    out.back().fields.reserve(8);
    AddBits(out.back().fields, kUITDStateKeys, 8, d[0]);
  });
}

std::pair<Entries, Error> DecodeUITDOperationRecordEvent(const PDU& pdu) {
  // These objects name no system: flags, operator number and six time bytes.
  return DecodeObjects(pdu, 8, kEveryObject, [&](const uint8_t* d, Entries& out) {
    Entry e;
    e.kind = EntryKind::UITDOperation;
    e.type = pdu.Data.Identifier;
    AddOperation(e, kUITDOperationKeys, d[0], d[1], d + 2);
    out.push_back(std::move(e));
  });
}

std::pair<Entries, Error> DecodeUITDSoftwareVersion(const PDU& pdu) {
  return DecodeObjects(pdu, 2, 1, [&](const uint8_t* d, Entries& out) {
    out.push_back(UITD(pdu.Data.Identifier, pdu.Control.Time));
    out.back().fields.push_back({"uitdSoftwareVersion", Value(VersionText(d[0], d[1]))});
  });
}

std::pair<Entries, Error> DecodeUITDConfig(const PDU& pdu) {
  // The object's size is its first byte, the text length, plus that byte.
  const BytesView data = pdu.Data.Data;
  // The sum is done in int, so a length byte of 255 gives 256 and does not wrap. With no data the
  // size is 1, which avoids reading data[0]; the length check then refuses the unit unless its
  // stated count is 0.
  const int size = data.empty() ? 1 : data[0] + 1;
  return DecodeObjects(pdu, size, 1, [&](const uint8_t*, Entries& out) {
    out.push_back(UITD(pdu.Data.Identifier, pdu.Control.Time));
    // Everything after the first byte, further counted objects included.
    out.back().fields.push_back({"uitdConfig", Value(std::string(base::AsText(data.subspan(1))))});
  });
}

std::pair<Entries, Error> DecodeUITDSystemTime(const PDU& pdu) {
  return DecodeObjects(pdu, 6, 1, [&](const uint8_t* d, Entries& out) {
    out.push_back(UITD(pdu.Data.Identifier, pdu.Control.Time));
    out.back().fields.push_back({"uitdSystemTime", Value(base::FormatDateTime(DecodeTime(d)))});
  });
}

// The registry's interface over one of the decode functions above.
template <std::pair<Entries, Error> (*Fn)(const PDU&)>
class FunctionDecoder final : public DataUnitDecoder {
 public:
  // The function is a template argument, so the object holds no state and one const instance can
  // serve all calls.
  std::pair<Entries, Error> Decode(const PDU& pdu) const override { return Fn(pdu); }
};

template <std::pair<Entries, Error> (*Fn)(const PDU&)>
std::shared_ptr<const DataUnitDecoder> Decoder() {
  return std::make_shared<FunctionDecoder<Fn>>();
}

}  // namespace

// A new type needs a decode function above and a line here. Types without a line, such as 7 or 61,
// have no built-in decoder. Each call creates new decoder objects, which the returned pointers
// own.
std::vector<std::pair<DataUnitType, std::shared_ptr<const DataUnitDecoder>>> BuiltinDecoders() {
  return {
      {1, Decoder<DecodeBFFSystemState>()},
      {2, Decoder<DecodeBFFComponentState>()},
      {3, Decoder<DecodeBFFComponentAnalog>()},
      {4, Decoder<DecodeBFFOperationRecordEvent>()},
      {5, Decoder<DecodeBFFSoftwareVersion>()},
      {6, Decoder<DecodeBFFSystemConfig>()},
      {8, Decoder<DecodeBFFSystemTime>()},
      {21, Decoder<DecodeUITDRunningState>()},
      {24, Decoder<DecodeUITDOperationRecordEvent>()},
      {25, Decoder<DecodeUITDSoftwareVersion>()},
      {26, Decoder<DecodeUITDConfig>()},
      {28, Decoder<DecodeUITDSystemTime>()},
  };
}

}  // namespace protocol
