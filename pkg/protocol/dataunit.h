// Data units: type catalogue, the decoder registry, and the decoded entries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "pkg/protocol/pdu.h"

namespace protocol {

// Display name of a data unit type ("上传建筑消防设施系统状态", "预留(92)", ...).
std::string DataUnitTypeName(DataUnitType t);

bool IsSystemDataUnitType(DataUnitType t);     // 1, 5, 6, 8, 61, 65, 66
bool IsComponentDataUnitType(DataUnitType t);  // 2, 3, 7, 62, 63, 67
bool IsEventDataUnitType(DataUnitType t);      // 4, 24
bool IsUITDDataUnitType(DataUnitType t);       // 21, 25, 26, 28

// What an entry is; the consumer dispatches on it.
enum class EntryKind : uint8_t {
  BFFSystem,      // types 1, 5, 6, 8: BFFEntry + DataEntry
  BFFComponent,   // types 2, 3: BFFComponentEntry + DataEntry
  UITD,           // types 21, 25, 26, 28: UITDEntry + DataEntry
  BFFOperation,   // type 4: BFFSystemOperationRecordEventEntry (EventEntry)
  UITDOperation,  // type 24: UITDOperationRecordEventEntry (EventEntry)
};
const char* EntryKindName(EntryKind k);  // "bffSystem", "bffComponent", "uitd", "bffOperation", "uitdOperation"

// One decoded information object (or, for analog values, one group of them).
struct Entry {
  EntryKind kind{};
  DataUnitType type = 0;             // the unit's data unit type
  protocol::SystemType systemType = 0;       // BFF entries and BFF operation records
  uint8_t systemAddress = 0;         // BFF entries and BFF operation records
  protocol::ComponentType componentType = 0; // component entries
  std::string componentAddr;         // component entries: 8 lower-case hex digits
  base::Time time{};                 // entry time; for records the operation time
  int operatorNo = 0;                // operation records
  base::FieldMap fields;             // keys are static texts

  // systemType<<24 | systemAddress<<16 | 0xFFFF for BFF entries (component
  // entries too); the data unit type for UITD entries and operation records.
  uint32_t Identifier() const;
  bool IsDataEntry() const { return kind == EntryKind::BFFSystem || kind == EntryKind::BFFComponent || kind == EntryKind::UITD; }
  bool IsEventEntry() const { return kind == EntryKind::BFFOperation || kind == EntryKind::UITDOperation; }
  const base::FieldMap& Fields() const { return fields; }
  base::Time Time() const { return time; }
  uint8_t SystemAddress() const { return systemAddress; }
  protocol::SystemType SystemType() const { return systemType; }
  protocol::ComponentType ComponentType() const { return componentType; }
  const std::string& ComponentAddress() const { return componentAddr; }
};

// %v: the entry record's values; %+v with names.
void GoFormat(std::string& out, const base::FmtOpts& s, const Entry& e);

using Entries = std::vector<Entry>;

class DataUnitDecoder {
 public:
  virtual ~DataUnitDecoder() = default;
  virtual std::pair<Entries, Error> Decode(const PDU& pdu) const = 0;
};

// Stores the decoder for a type, replacing an earlier one. Registration is
// for start-up only; the registry is read without locks afterwards.
void RegisterDataUnitDecoder(DataUnitType t, std::shared_ptr<const DataUnitDecoder> d);
// What a data unit decoded to. A unit whose entries do not number what it
// states is still used; the difference is reported to the caller, which
// says so in its log.
struct DecodedUnit {
  Entries entries;
  Error err;
  bool unknownType = false;  // err: no decoder for the unit's type
  int declared = 0;  // the object count the unit states
  bool countMismatch() const { return !err && static_cast<int>(entries.size()) != declared; }
};
// Decodes the application data unit of a frame with the registered decoder
// (the twelve built-in decoders are registered on first use).
DecodedUnit DecodeDataUnit(const PDU& pdu);

// Object data length must equal size × count.
Error CheckDataUnitLength(int size, const PDU& pdu);

// ---- value routines
inline bool BitValue(uint8_t b, int bit) { return (b >> bit) & 1; }
inline int16_t ShortValue(uint8_t lo, uint8_t hi) { return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))); }
std::string NewComponentAddressString(const uint8_t b[4]);
// GBK bytes to UTF-8: bytes below 0x80 as they are, 0x80 as U+20AC, invalid
// bytes or pairs as U+FFFD (decoding continues).
std::pair<std::string, Error> ReadGBKString(BytesView b);
// Analog type name ("temperature", "userCustomDefined(13)", "reverse(25)"); a static text.
std::string_view AnalogName(uint8_t code);

}  // namespace protocol
