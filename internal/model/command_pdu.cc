#include "internal/model/command_pdu.h"

#include <array>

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

CommandPDUResult systemsCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source, const Bytes& target,
                                DataUnitType type, size_t limit, const std::vector<model::BFFSystem>& systems) {
  if (systems.empty() || systems.size() > limit) return fail(countError(static_cast<int>(limit)));
  Bytes objects;
  objects.reserve(systems.size() * 2);
  for (const model::BFFSystem& s : systems) {
    objects.push_back(lowByte(s.SystemType));
    objects.push_back(lowByte(s.SystemAddress));
  }
  return build(seq, major, sub, source, target, protocol::Command::Request, type, static_cast<int>(systems.size()),
               std::move(objects));
}

CommandPDUResult componentsCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source, const Bytes& target,
                                   DataUnitType type, size_t limit,
                                   const std::vector<model::BFFComponent>& components) {
  if (components.empty() || components.size() > limit) return fail(countError(static_cast<int>(limit)));
  Bytes objects;
  objects.reserve(components.size() * 6);
  for (const model::BFFComponent& c : components) {
    auto [addr, err] = decodeComponentAddress(c.ComponentAddress);
    if (err) return fail(err);
    objects.push_back(lowByte(c.SystemType));
    objects.push_back(lowByte(c.SystemAddress));
    objects.insert(objects.end(), addr.begin(), addr.end());
  }
  return build(seq, major, sub, source, target, protocol::Command::Request, type, static_cast<int>(components.size()),
               std::move(objects));
}

// Entries byte followed by the six start-time bytes, as written (the text is
// local wall-clock time already, so no zone conversion).
Error operationRange(int64_t entries, const std::string& startTime, Bytes& objects) {
  if (entries < 1 || entries > 102) return countError(102);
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

using RowFn = CommandPDUResult (*)(uint16_t, uint8_t, uint8_t, const Bytes&, const Bytes&, const Value&);

template <protocol::Command C, DataUnitType T>
CommandPDUResult commonRow(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source, const Bytes& target,
                           const Value&) {
  return newCommonReadUITDConfigCommand(seq, major, sub, source, target, C, T);
}

struct Row {
  std::string_view name;
  RowFn fn;
};

const std::array<Row, 16> kRows = {{
    {"读建筑消防设施系统状态", newReadBFFSystemStateCommand},
    {"读建筑消防设施系统部件状态", newReadBFFComponentStateCommand},
    {"读建筑消防设施部件模拟量值", newReadBFFComponentAnalogCommand},
    {"读建筑消防设施操作信息记录", newReadBFFOperationInfoCommand},
    {"读建筑消防设施软件版本", newReadBFFSoftwareVersionCommand},
    {"读建筑消防设施系统配置情况", newReadBFFSystemConfigCommand},
    {"读建筑消防设施部件配置情况", newReadBFFComponentConfigCommand},
    {"读建筑消防设施系统时间", newReadBFFSystemTimeCommand},
    {"读用户信息传输装置运行状态", commonRow<protocol::Command::Request, 81>},
    {"读用户信息传输装置操作信息记录", newReadUITDOperationInfoCommand},
    {"读用户信息传输装置软件版本", commonRow<protocol::Command::Request, 85>},
    {"读用户信息传输装置配置情况", commonRow<protocol::Command::Request, 86>},
    {"读用户信息传输装置系统时间", commonRow<protocol::Command::Request, 88>},
    {"初始化用户信息传输装置", commonRow<protocol::Command::Control, 89>},
    {"同步用户信息传输装置时间", commonRow<protocol::Command::Control, 90>},
    {"查岗命令", newReadUITDInspectWorkCommand},
}};

}  // namespace

CommandPDUResult NewCommandPDU(const std::string& name, uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                               const Bytes& target, const Value& params) {
  for (const Row& row : kRows) {
    if (row.name == name) return row.fn(seq, major, sub, source, target, params);
  }
  return fail(base::Errorf("不支持的命令: %s", name));
}

CommandPDUResult newReadBFFSystemStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                              const Bytes& target, const Value& params) {
  model::ReadBFFSystemStateCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return systemsCommand(seq, major, sub, source, target, 61, 102, p.Systems);
}

CommandPDUResult newReadBFFComponentStateCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                 const Bytes& target, const Value& params) {
  model::ReadBFFComponentStateCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return componentsCommand(seq, major, sub, source, target, 62, 22, p.Components);
}

CommandPDUResult newReadBFFComponentAnalogCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  model::ReadBFFComponentStateCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return componentsCommand(seq, major, sub, source, target, 63, 63, p.Components);
}

CommandPDUResult newReadBFFOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                const Bytes& target, const Value& params) {
  model::ReadBFFOperationInfoCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  Bytes objects{lowByte(p.SystemType), lowByte(p.SystemAddress)};
  if (Error e = operationRange(p.Entries, p.StartTime, objects)) return fail(e);
  return build(seq, major, sub, source, target, protocol::Command::Request, 64, 1, std::move(objects));
}

CommandPDUResult newReadBFFSoftwareVersionCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  model::ReadBFFSoftwareVersionCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return build(seq, major, sub, source, target, protocol::Command::Request, 65, 1,
               Bytes{lowByte(p.SystemType), lowByte(p.SystemAddress)});
}

CommandPDUResult newReadBFFSystemConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                               const Bytes& target, const Value& params) {
  model::ReadBFFSystemConfigCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return systemsCommand(seq, major, sub, source, target, 66, 3, p.Systems);
}

CommandPDUResult newReadBFFComponentConfigCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                  const Bytes& target, const Value& params) {
  model::ReadBFFComponentConfigCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return componentsCommand(seq, major, sub, source, target, 67, 26, p.Components);
}

CommandPDUResult newReadBFFSystemTimeCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                             const Bytes& target, const Value& params) {
  model::ReadBFFSystemTimeCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return build(seq, major, sub, source, target, protocol::Command::Request, 68, 1,
               Bytes{lowByte(p.SystemType), lowByte(p.SystemAddress)});
}

CommandPDUResult newReadUITDOperationInfoCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                                 const Bytes& target, const Value& params) {
  model::ReadUITDOperationInfoCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  Bytes objects;
  if (Error e = operationRange(p.Entries, p.StartTime, objects)) return fail(e);
  return build(seq, major, sub, source, target, protocol::Command::Request, 84, 1, std::move(objects));
}

CommandPDUResult newReadUITDInspectWorkCommand(uint16_t seq, uint8_t major, uint8_t sub, const Bytes& source,
                                               const Bytes& target, const Value& params) {
  model::InspectWorkCommand p;
  if (Error e = copyParams(params, p)) return fail(e);
  return build(seq, major, sub, source, target, protocol::Command::Control, 91, 1, Bytes{lowByte(p.Timeout)});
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
