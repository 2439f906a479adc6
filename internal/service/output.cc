// Output of decoded frames: data entries become points of the device that
// sent the frame (one field per configured tag that matches), operation
// records become platform events.
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/service/client.h"
#include "sdk/driver/entity/entity.h"

namespace service {

namespace {

entity::Point MakePoint(const model::BuiltinDevice& d, const protocol::Entry& e, std::vector<entity::Field> fields) {
  entity::Point p;
  p.Table = d.TableId;
  p.ID = d.ID;
  p.Fields = std::move(fields);
  p.UnixTime = base::UnixMilli(e.Time());
  return p;
}

// The event as a value, for the "data" attribute of a failure record.
base::Value EventValue(const entity::Event& ev) {
  base::Map m;
  m["table"] = base::Value(ev.Table);
  m["id"] = base::Value(ev.ID);
  m["eventId"] = base::Value(ev.EventID);
  m["time"] = base::Value(ev.UnixTime);
  m["data"] = ev.Data;
  return base::Value(std::move(m));
}

}  // namespace

void TcpClient::sendPoints(const protocol::PDU& pdu, const protocol::Entries& entries) {
  const protocol::DataUnitType t = pdu.Data.Identifier;
  if (protocol::IsComponentDataUnitType(t)) {
    sendComponentEntries(pdu, entries);
  } else if (protocol::IsEventDataUnitType(t)) {
    sendEvents(pdu, entries);
  } else if (protocol::IsSystemDataUnitType(t)) {
    sendSystemEntries(pdu, entries);
  } else if (protocol::IsUITDDataUnitType(t)) {
    sendUITDEntries(pdu, entries);
  } else {
    log_.Warnf("未知的数据单元类型标识符: %d", t);
  }
}

void TcpClient::sendSystemEntries(const protocol::PDU& pdu, const protocol::Entries& entries) {
  const std::string& src = pdu.Control.SourceAddress;
  const base::Context bg;
  for (const protocol::Entry& e : entries) {
    const int st = e.SystemType();
    const int sa = e.SystemAddress();
    log_.Debugf("发送建筑消防设施系统数据: 设备地址=%s. %+v", src, e.Fields());
    auto [dev, found] = devices->GetDeviceByAddress(src);
    if (!found) {
      log_.Warnf("发送建筑消防设施系统数据: 设备地址=%s,系统类型=%d,系统地址=%d. 未找到设备", src, st, sa);
      continue;
    }
    log_.Debugf("发送建筑消防设施系统数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d. 接收到数据, %+v", dev->TableId,
                dev->ID, st, sa, e.Fields());
    std::vector<entity::Field> fields;
    for (const base::FieldEntry& f : e.Fields()) {
      auto [tag, ok] = dev->GetSystemTag(e.SystemType(), e.SystemAddress(), std::string(f.key));
      if (ok) {
        fields.push_back(entity::Field{static_cast<const entity::Tag&>(*tag), f.value});
      } else {
        log_.Debugf("发送建筑消防设施系统数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d. 未找到数据点 '%s'",
                    dev->TableId, dev->ID, st, sa, f.key);
      }
    }
    if (fields.empty()) {
      log_.Debugf(
          "发送建筑消防设施系统数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d. 未配置任何与建筑消防设施系统相关数据点, %+v",
          dev->TableId, dev->ID, st, sa, e.Fields());
      return;
    }
    log_.Debugf("发送建筑消防设施系统数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d. 最终有效的的建筑消防设施系统数据, %+v",
                dev->TableId, dev->ID, st, sa, fields);
    entity::Point point = MakePoint(*dev, e, std::move(fields));
    if (base::Error err = app.WritePoints(bg, point)) {
      log_.Warnf("发送建筑消防设施系统数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d. 发送数据失败, %+v, %+v",
                 dev->TableId, dev->ID, st, sa, point, err);
    }
  }
}

void TcpClient::sendComponentEntries(const protocol::PDU& pdu, const protocol::Entries& entries) {
  const std::string& src = pdu.Control.SourceAddress;
  const base::Context bg;
  for (const protocol::Entry& e : entries) {
    const int st = e.SystemType();
    const int sa = e.SystemAddress();
    const int ct = e.ComponentType();
    const std::string& ca = e.ComponentAddress();
    log_.Debugf("发送建筑消防设施部件数据: 设备地址=%s. %+v", src, e.Fields());
    auto [dev, found] = devices->GetDeviceByAddress(src);
    if (!found) {
      log_.Warnf("发送建筑消防设施部件数据: 未找到地址 '%s' 对应的设备", src);
      continue;
    }
    log_.Debugf(
        "发送建筑消防设施部件数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. 接收到数据, %+v",
        dev->TableId, dev->ID, st, sa, ct, ca, e.Fields());
    std::vector<entity::Field> fields;
    for (const base::FieldEntry& f : e.Fields()) {
      auto [tag, ok] = dev->GetComponentTag(e.SystemType(), e.SystemAddress(), e.ComponentType(), ca, std::string(f.key));
      if (ok) {
        fields.push_back(entity::Field{static_cast<const entity::Tag&>(*tag), f.value});
      } else {
        log_.Debugf(
            "发送建筑消防设施部件数据: 设备地址=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. 未找到数据点 %s", src,
            st, sa, ct, ca, f.key);
      }
    }
    if (fields.empty()) {
      log_.Debugf(
          "发送建筑消防设施部件数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. "
          "未配置任何与建筑消防设施部件相关数据点, %+v",
          dev->TableId, dev->ID, st, sa, ct, ca, e.Fields());
      return;
    }
    log_.Debugf(
        "发送建筑消防设施部件数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. "
        "最终有效的的建筑消防设施部件数据, %+v",
        dev->TableId, dev->ID, st, sa, ct, ca, fields);
    entity::Point point = MakePoint(*dev, e, std::move(fields));
    if (base::Error err = app.WritePoints(bg, point)) {
      log_.Warnf(
          "发送建筑消防设施部件数据: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. 发送数据失败, "
          "%+v, %+v",
          dev->TableId, dev->ID, st, sa, ct, ca, point, err);
    }
  }
}

void TcpClient::sendUITDEntries(const protocol::PDU& pdu, const protocol::Entries& entries) {
  const std::string& src = pdu.Control.SourceAddress;
  const base::Context bg;
  for (const protocol::Entry& e : entries) {
    log_.Debugf("发送用户信息传输装置数据: 设备地址=%s. %+v", src, e.Fields());
    auto [dev, found] = devices->GetDeviceByAddress(src);
    if (!found) {
      log_.Warnf("发送数据: 设备地址=%s. 未找到设备", src);
      continue;
    }
    log_.Debugf("发送用户信息传输装置数据: 设备表=%s,设备=%s,设备地址=%s. 接收到用户信息传输装置相关数据, %+v",
                dev->TableId, dev->ID, src, e.Fields());
    std::vector<entity::Field> fields;
    for (const base::FieldEntry& f : e.Fields()) {
      auto [tag, ok] = dev->GetTag(std::string(f.key));
      if (ok) {
        fields.push_back(entity::Field{static_cast<const entity::Tag&>(*tag), f.value});
      } else {
        log_.Debugf("发送用户信息传输装置数据: 设备表=%s,设备=%s,设备地址=%s. 未配置用户信息传输装置数据点 '%s'",
                    dev->TableId, dev->ID, src, f.key);
      }
    }
    if (fields.empty()) {
      log_.Debugf("发送用户信息传输装置数据: 设备表=%s,设备=%s,设备地址=%s. 未配置用户信息传输装置相关数据点, %+v",
                  dev->TableId, dev->ID, src, e.Fields());
      continue;
    }
    log_.Debugf("发送用户信息传输装置数据: 设备表=%s,设备=%s,设备地址=%s. 最终发送的用户信息传输装置相关数据, %+v",
                dev->TableId, dev->ID, src, fields);
    entity::Point point = MakePoint(*dev, e, std::move(fields));
    if (base::Error err = app.WritePoints(bg, point)) {
      logger::WithContext(logger::NewErrorContext(loggerCtx, err))
          .Warnf("发送用户信息传输装置数据: 设备表=%s,设备=%s,设备地址=%s. 发送数据失败, %+v, %+v", dev->TableId,
                 dev->ID, src, point, err);
    }
  }
}

void TcpClient::sendEvents(const protocol::PDU& pdu, const protocol::Entries& events) {
  const std::string& src = pdu.Control.SourceAddress;
  const base::Context bg;
  for (const protocol::Entry& e : events) {
    auto [dev, found] = devices->GetDeviceByAddress(src);
    if (!found) {
      log_.Warnf("发送事件: 设备地址=%s. 未找到该地址对应的设备", src);
      continue;
    }
    entity::Event ev;
    if (e.kind == protocol::EntryKind::BFFOperation) {
      ev.EventID = "BuildingFireFlightDeviceOperationRecord";
    } else if (e.kind == protocol::EntryKind::UITDOperation) {
      ev.EventID = "UserInfoTransferDeviceOperationRecord";
    } else {
      log_.Warnf("发送事件: 设备表=%s,设备=%s. 未知的事件类型. %+v", dev->TableId, dev->ID, e);
      continue;
    }
    ev.Table = dev->TableId;
    ev.ID = dev->ID;
    ev.UnixTime = base::UnixMilli(e.Time());
    ev.Data = base::FieldMapToValue(e.Fields());
    log_.Infof("发送事件: 设备表=%s,设备=%s. %+v", dev->TableId, dev->ID, e);
    if (base::Error err = app.WriteEvent(bg, ev)) {
      logger::NewDataContext(logger::NewErrorContext(loggerCtx, err), EventValue(ev))
          .Errorf("发送事件: 设备表=%s,设备=%s. 发送事件失败失败, %+v, %+v", dev->TableId, dev->ID, ev, err);
    }
  }
}

}  // namespace service
