#include "internal/model/command_pdu.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <vector>

#include "base/fmt.h"
#include "base/time.h"
#include "internal/model/address.h"
#include "internal/model/commands.h"
#include "json/copy.h"

namespace model {

namespace {

using base::Bytes;
using base::Error;
using base::Value;
using protocol::DataUnitType;

inline uint8_t lowByte(int64_t v) { return static_cast<uint8_t>(v & 0xFF); }

CommandPDUResult fail(Error e) { return {protocol::OwnedPDU(), std::move(e)}; }

CommandPDUResult build(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source, const Bytes& target,
                       protocol::Command cmd, DataUnitType type, int count, Bytes objects) {
  protocol::Builder b;
  b.Control()
      .Seq(seq)
      .Version(major, sub)
      .SourceAddress(source)
      .TargetAddress(target)
      .Time(base::Now())
      .SetCommand(cmd)
      .Build()
      .AppData()
      .DataUnitIdentifier(type)
      .Entries(count)
      .Data(std::move(objects))
      .Build();
  return b.Build();
}

// Copies the argument value into the row's record through JSON.
template <class T>
Error copyParams(const Value& params, T& out) {
  if (json::CopyByJson(&out, &params)) return base::Errorf("命令参数配置不正确, %+v", params);
  return {};
}

Error countError(int limit) {
  return base::Errorf("命令参数配置不正确, 信息对象数目必须在 1-%d 之间", limit);
}

Error appendObject(const BFFSystem& s, Bytes& objects) {
  objects.push_back(lowByte(s.SystemType));
  objects.push_back(lowByte(s.SystemAddress));
  return {};
}

Error appendObject(const BFFComponent& c, Bytes& objects) {
  auto [addr, err] = decodeComponentAddress(c.ComponentAddress);
  if (err) return err;
  objects.push_back(lowByte(c.SystemType));
  objects.push_back(lowByte(c.SystemAddress));
  objects.insert(objects.end(), addr.begin(), addr.end());
  return {};
}

// One object per listed system or component; the count is checked before
// any component address, so a list too long is refused as such.
template <class T>
Error appendList(const std::vector<T>& items, int limit, Bytes& objects, int& count) {
  if (items.empty() || items.size() > static_cast<size_t>(limit)) return countError(limit);
  for (const T& item : items) {
    if (Error e = appendObject(item, objects)) return e;
  }
  count = static_cast<int>(items.size());
  return {};
}

// Entries byte followed by the six start-time bytes, as written (the text is
// local wall-clock time already, so no zone conversion).
Error appendRecordRange(int64_t entries, const std::string& startTime, int limit, Bytes& objects) {
  if (entries < 1 || entries > limit) return countError(limit);
  base::LocalTime lt{};
  std::string perr;
  if (!base::ParseDateTime(startTime, lt, &perr)) {
    return base::Errorf("命令参数配置不正确, 无效的开始时间 '%s', %+v", startTime, perr);
  }
  objects.push_back(lowByte(entries));
  uint8_t t[6];
  protocol::EncodeTimeFields(lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second, t);
  objects.insert(objects.end(), t, t + 6);
  return {};
}

// The record of the commands without arguments: their argument value is
// not read, and one zero byte stands as the only object.
struct NoArguments {};

// Reads the argument value into the row's record P and writes the objects
// its fields make. A record with a list makes one object per system or
// component in it, at most `limit`; any other record makes one object of
// its system, the records asked for (at most `limit` of them, from the
// start time) and the inspection timeout, as far as it has them, in that
// order.
template <class P>
Error encodeObjects(const Value& params, int limit, Bytes& objects, int& count) {
  count = 1;
  if constexpr (std::is_same_v<P, NoArguments>) {
    objects.push_back(0);
    return {};
  } else {
    P p;
    if (Error e = copyParams(params, p)) return e;
    if constexpr (requires { p.Systems; }) {
      return appendList(p.Systems, limit, objects, count);
    } else if constexpr (requires { p.Components; }) {
      return appendList(p.Components, limit, objects, count);
    } else {
      if constexpr (requires { p.SystemType; }) {
        objects.push_back(lowByte(p.SystemType));
        objects.push_back(lowByte(p.SystemAddress));
      }
      if constexpr (requires { p.StartTime; }) {
        if (Error e = appendRecordRange(p.Entries, p.StartTime, limit, objects)) return e;
      }
      if constexpr (requires { p.Timeout; }) objects.push_back(lowByte(p.Timeout));
      return {};
    }
  }
}

// One command the platform may send: its name, the frame's command byte and
// data unit type, and how its argument value becomes the objects.
struct CommandRow {
  std::string_view name;
  protocol::Command command;
  DataUnitType type;
  int limit;  // the most systems or components listed, or records asked for; 0 where nothing is counted
  Error (*encode)(const Value& params, int limit, Bytes& objects, int& count);
};

constexpr protocol::Command kRequest = protocol::Command::Request;
constexpr protocol::Command kControl = protocol::Command::Control;

constexpr std::array<CommandRow, 16> kCommands = {{
    {"读建筑消防设施系统状态", kRequest, 61, 102, encodeObjects<ReadBFFSystemStateCommand>},
    {"读建筑消防设施系统部件状态", kRequest, 62, 22, encodeObjects<ReadBFFComponentStateCommand>},
    {"读建筑消防设施部件模拟量值", kRequest, 63, 63, encodeObjects<ReadBFFComponentStateCommand>},
    {"读建筑消防设施操作信息记录", kRequest, 64, 102, encodeObjects<ReadBFFOperationInfoCommand>},
    {"读建筑消防设施软件版本", kRequest, 65, 0, encodeObjects<ReadBFFSoftwareVersionCommand>},
    {"读建筑消防设施系统配置情况", kRequest, 66, 3, encodeObjects<ReadBFFSystemConfigCommand>},
    {"读建筑消防设施部件配置情况", kRequest, 67, 26, encodeObjects<ReadBFFComponentConfigCommand>},
    {"读建筑消防设施系统时间", kRequest, 68, 0, encodeObjects<ReadBFFSystemTimeCommand>},
    {"读用户信息传输装置运行状态", kRequest, 81, 0, encodeObjects<NoArguments>},
    {"读用户信息传输装置操作信息记录", kRequest, 84, 102, encodeObjects<ReadUITDOperationInfoCommand>},
    {"读用户信息传输装置软件版本", kRequest, 85, 0, encodeObjects<NoArguments>},
    {"读用户信息传输装置配置情况", kRequest, 86, 0, encodeObjects<NoArguments>},
    {"读用户信息传输装置系统时间", kRequest, 88, 0, encodeObjects<NoArguments>},
    {"初始化用户信息传输装置", kControl, 89, 0, encodeObjects<NoArguments>},
    {"同步用户信息传输装置时间", kControl, 90, 0, encodeObjects<NoArguments>},
    {"查岗命令", kControl, 91, 0, encodeObjects<InspectWorkCommand>},
}};

CommandPDUResult buildRow(const CommandRow& row, uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                          const Bytes& target, const Value& params) {
  Bytes objects;
  int count = 0;
  if (Error e = row.encode(params, row.limit, objects, count)) return fail(e);
  return build(seq, major, sub, source, target, row.command, row.type, count, std::move(objects));
}

// The row of data unit type T, for the builders named after one command; a
// type without a row does not compile.
template <DataUnitType T>
CommandPDUResult buildRowOfType(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source, const Bytes& target,
                                const Value& params) {
  constexpr auto row =
      std::find_if(kCommands.begin(), kCommands.end(), [](const CommandRow& r) { return r.type == T; });
  static_assert(row != kCommands.end(), "no command row has this data unit type");
  return buildRow(*row, seq, major, sub, source, target, params);
}

}  // namespace

CommandPDUResult NewCommandPDU(const std::string& name, uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                               const Bytes& target, const Value& params) {
  for (const CommandRow& row : kCommands) {
    if (row.name == name) return buildRow(row, seq, major, sub, source, target, params);
  }
  return fail(base::Errorf("不支持的命令: %s", name));
}

CommandPDUResult newReadBFFSystemStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                              const Bytes& target, const Value& params) {
  return buildRowOfType<61>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFComponentStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                 const Bytes& target, const Value& params) {
  return buildRowOfType<62>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFComponentAnalogCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  return buildRowOfType<63>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                const Bytes& target, const Value& params) {
  return buildRowOfType<64>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFSoftwareVersionCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  return buildRowOfType<65>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFSystemConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                               const Bytes& target, const Value& params) {
  return buildRowOfType<66>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFComponentConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  return buildRowOfType<67>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadBFFSystemTimeCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                             const Bytes& target, const Value& params) {
  return buildRowOfType<68>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadUITDOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                 const Bytes& target, const Value& params) {
  return buildRowOfType<84>(seq, major, sub, source, target, params);
}

CommandPDUResult newReadUITDInspectWorkCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                               const Bytes& target, const Value& params) {
  return buildRowOfType<91>(seq, major, sub, source, target, params);
}

CommandPDUResult newCommonReadUITDConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                const Bytes& target, protocol::Command cmd,
                                                protocol::DataUnitType type) {
  return build(seq, major, sub, source, target, cmd, type, 1, Bytes{0});
}

std::pair<Bytes, Error> decodeComponentAddress(std::string_view text) {
  // The forms a tag's component address takes, so that a component is asked
  // for as it is configured.
  ParsedAddress a = ParseAddress(text, 4);
  if (a.error.kind == AddressError::kDecimal) return {{}, base::Errorf(kComponentAddressNotDecimal, text)};
  if (a.error.notHex) return {{}, base::Errorf("无效的部件地址 '%s', 不是个有效的 hex 字符串", text)};
  if (a.error) return {{}, base::Errorf("无效的部件地址 '%s', 必须为长度为 4 个 hex 字节的字符串", text)};
  return {std::move(a.bytes), {}};
}

}  // namespace model
