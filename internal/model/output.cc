/*
 * Turns the entries of one decoded frame into points and events and hands them to the sink in
 * entry order. MapFrame chooses the route by data unit type: MapDataEntries for system, component
 * and UITD entries, MapEvents for operation records. Both find the device by the frame's source
 * address, and MapDataEntries then matches each field of an entry with a configured tag. The
 * PointOutput under construction also supplies the coordinates for the log texts. Failures to
 * write are recorded apart from this, by LogPointFailure and LogEventFailure.
 */
#include "internal/model/output.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/time.h"

namespace model {

namespace {

// The texts of the three kinds. Their records share one shape: an
// operation, a subject naming the device and the entry's coordinates, then
// what happened.
std::string_view Operation(PointKind k) {
  switch (k) {
    case PointKind::System: return "发送建筑消防设施系统数据";
    case PointKind::Component: return "发送建筑消防设施部件数据";
    case PointKind::UITD: return "发送用户信息传输装置数据";
  }
  // Reached only by a value outside the three kinds. The views returned above point to literals
  // and stay valid for good.
  return {};
}

std::string_view ReceivedText(PointKind k) {
  return k == PointKind::UITD ? "接收到用户信息传输装置相关数据" : "接收到数据";
}

std::string_view NothingMatchedText(PointKind k) {
  switch (k) {
    case PointKind::System: return "未配置任何与建筑消防设施系统相关数据点";
    case PointKind::Component: return "未配置任何与建筑消防设施部件相关数据点";
    case PointKind::UITD: return "未配置用户信息传输装置相关数据点";
  }
  return {};
}

std::string_view MatchedText(PointKind k) {
  switch (k) {
    case PointKind::System: return "最终有效的的建筑消防设施系统数据";
    case PointKind::Component: return "最终有效的的建筑消防设施部件数据";
    case PointKind::UITD: return "最终发送的用户信息传输装置相关数据";
  }
  return {};
}

// "<operation>: 设备表=…,设备=…,<coordinates>" of a point whose device is known.
std::string Subject(const PointOutput& o) {
  // Reads the table and device id from the point, so both must be filled in before the call.
  switch (o.kind) {
    case PointKind::System:
      return base::Sprintf("%s: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d", Operation(o.kind), o.point.Table,
                           o.point.ID, o.systemType, o.systemAddress);
    case PointKind::Component:
      return base::Sprintf("%s: 设备表=%s,设备=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s", Operation(o.kind),
                           o.point.Table, o.point.ID, o.systemType, o.systemAddress, o.componentType,
                           o.componentAddress);
    case PointKind::UITD:
      return base::Sprintf("%s: 设备表=%s,设备=%s,设备地址=%s", Operation(o.kind), o.point.Table, o.point.ID, o.source);
  }
  return {};
}

// Runs before a table or device id is known, so it names the source address and does not use
// Subject.
void LogNoDevice(const logger::Logger& log, const PointOutput& o) {
  switch (o.kind) {
    case PointKind::System:
      log.Warnf("发送建筑消防设施系统数据: 设备地址=%s,系统类型=%d,系统地址=%d. 未找到设备", o.source, o.systemType,
                o.systemAddress);
      return;
    case PointKind::Component:
      log.Warnf("发送建筑消防设施部件数据: 未找到地址 '%s' 对应的设备", o.source);
      return;
    case PointKind::UITD:
      log.Warnf("发送数据: 设备地址=%s. 未找到设备", o.source);
      return;
  }
}

void LogNoTag(const logger::Logger& log, const PointOutput& o, std::string_view field) {
  // Checked up front, so that Subject is not formatted for a record nobody will see.
  if (!log.Enabled(logger::Level::Debug)) return;
  switch (o.kind) {
    case PointKind::System:
      log.Debugf("%s. 未找到数据点 '%s'", Subject(o), field);
      return;
    case PointKind::Component:
      log.Debugf("发送建筑消防设施部件数据: 设备地址=%s,系统类型=%d,系统地址=%d,部件类型=%d,部件地址=%s. 未找到数据点 %s",
                 o.source, o.systemType, o.systemAddress, o.componentType, o.componentAddress, field);
      return;
    case PointKind::UITD:
      log.Debugf("%s. 未配置用户信息传输装置数据点 '%s'", Subject(o), field);
      return;
  }
}

// Each kind looks up by its own coordinates: system type and address, those plus the component's
// type and address, or the field key alone for UITD.
const model::Tag* FindTag(PointKind kind, const BuiltinDevice& dev, const protocol::Entry& e, std::string_view key) {
  std::pair<const model::Tag*, bool> found;
  switch (kind) {
    case PointKind::System:
      found = dev.GetSystemTag(e.SystemType(), e.SystemAddress(), std::string(key));
      break;
    case PointKind::Component:
      found = dev.GetComponentTag(e.SystemType(), e.SystemAddress(), e.ComponentType(), e.ComponentAddress(),
                                  std::string(key));
      break;
    case PointKind::UITD:
      found = dev.GetTag(std::string(key));
      break;
  }
  // Folds the pair into one pointer, so the caller has a single test for "no tag".
  return found.second ? found.first : nullptr;
}

void MapDataEntries(PointKind kind, const BuiltinDevices& devices, const std::string& source,
                    const protocol::Entries& entries, const logger::Logger& log, OutputSink& sink) {
  // Asked once per call; it guards the records below whose Subject text would otherwise be built
  // for nothing.
  const bool debug = log.Enabled(logger::Level::Debug);
  for (const protocol::Entry& e : entries) {
    PointOutput out;
    out.kind = kind;
    out.source = source;
    // UITD entries have no system coordinates here and keep the zeros; component entries add two
    // more below.
    if (kind != PointKind::UITD) {
      out.systemType = e.SystemType();
      out.systemAddress = e.SystemAddress();
    }
    if (kind == PointKind::Component) {
      out.componentType = e.ComponentType();
      out.componentAddress = e.ComponentAddress();
    }
    log.Debugf("%s: 设备地址=%s. %+v", Operation(kind), source, e.Fields());
    // The source is the same for the whole frame, so an unknown device gives one warning per entry
    // and no point.
    auto [dev, found] = devices.GetDeviceByAddress(source);
    if (!found) {
      LogNoDevice(log, out);
      continue;
    }
    // Must come before the first Subject(out) below, which prints these two.
    out.point.Table = dev->TableId;
    out.point.ID = dev->ID;
    if (debug) log.Debugf("%s. %s, %+v", Subject(out), ReceivedText(kind), e.Fields());

    std::vector<entity::Field> fields;
    for (const base::FieldEntry& f : e.Fields()) {
      if (const model::Tag* tag = FindTag(kind, *dev, e, f.key)) {
        // Only the platform's part of the tag goes into the field; the protocol coordinates stay
        // behind. An entry with three fields of which two have tags gives one point with two
        // fields.
        fields.push_back(entity::Field{static_cast<const entity::Tag&>(*tag), f.value});
      } else {
        LogNoTag(log, out, f.key);
      }
    }
    if (fields.empty()) {
      if (debug) log.Debugf("%s. %s, %+v", Subject(out), NothingMatchedText(kind), e.Fields());
      // A UITD entry without configured tags only skips itself. For system
      // and component entries it ends the frame: the entries after it are
      // not written either, as the platform has always seen from this
      // driver.
      if (kind == PointKind::UITD) continue;
      // If the second of three system entries matches no tag, the first has already gone to the
      // sink and the third is never looked at.
      return;
    }
    // Logged before the next line moves `fields` away.
    if (debug) log.Debugf("%s. %s, %+v", Subject(out), MatchedText(kind), fields);
    out.point.Fields = std::move(fields);
    out.point.UnixTime = base::UnixMilli(e.Time());
    // `out` is given away here; the next entry starts with a new one.
    sink.Point(std::move(out));
  }
}

void MapEvents(const BuiltinDevices& devices, const std::string& source, const protocol::Entries& entries,
               const logger::Logger& log, OutputSink& sink) {
  for (const protocol::Entry& e : entries) {
    auto [dev, found] = devices.GetDeviceByAddress(source);
    if (!found) {
      log.Warnf("发送事件: 设备地址=%s. 未找到该地址对应的设备", source);
      continue;
    }
    entity::Event ev;
    if (e.kind == protocol::EntryKind::BFFOperation) {
      ev.EventID = "BuildingFireFlightDeviceOperationRecord";
    } else if (e.kind == protocol::EntryKind::UITDOperation) {
      ev.EventID = "UserInfoTransferDeviceOperationRecord";
    } else {
      log.Warnf("发送事件: 设备表=%s,设备=%s. 未知的事件类型. %+v", dev->TableId, dev->ID, e);
      // An unknown kind of record skips just this entry, and the rest of the frame is still
      // handled.
      continue;
    }
    ev.Table = dev->TableId;
    ev.ID = dev->ID;
    ev.UnixTime = base::UnixMilli(e.Time());
    // All fields of the record go into the event; unlike points, they are not matched against
    // configured tags.
    ev.Data = base::FieldMapToValue(e.Fields());
    log.Infof("发送事件: 设备表=%s,设备=%s. %+v", dev->TableId, dev->ID, e);
    // The sink gets references to locals of this loop, so it must copy what it wants to keep after
    // the call.
    sink.Event(ev, e);
  }
}

// The event as a value, for the "data" attribute of a failure record.
base::Value EventValue(const entity::Event& ev) {
  // Data is already a value and is nested as it is under "data", next to the event's own table, id
  // and time.
  base::Map m;
  m["table"] = base::Value(ev.Table);
  m["id"] = base::Value(ev.ID);
  m["eventId"] = base::Value(ev.EventID);
  m["time"] = base::Value(ev.UnixTime);
  m["data"] = ev.Data;
  return base::Value(std::move(m));
}

}  // namespace

// The classes are tested in this order and the first that fits wins; component comes before
// system, as in Tag::TagId. An unknown type gives a single warning, and its entries are not looked
// at.
void MapFrame(const BuiltinDevices& devices, const std::string& source, protocol::DataUnitType type,
              const protocol::Entries& entries, const logger::Logger& log, OutputSink& sink) {
  if (protocol::IsComponentDataUnitType(type)) {
    MapDataEntries(PointKind::Component, devices, source, entries, log, sink);
  } else if (protocol::IsEventDataUnitType(type)) {
    MapEvents(devices, source, entries, log, sink);
  } else if (protocol::IsSystemDataUnitType(type)) {
    MapDataEntries(PointKind::System, devices, source, entries, log, sink);
  } else if (protocol::IsUITDDataUnitType(type)) {
    MapDataEntries(PointKind::UITD, devices, source, entries, log, sink);
  } else {
    log.Warnf("未知的数据单元类型标识符: %d", type);
  }
}

void LogPointFailure(const logger::Logger& log, const base::Context& ctx, const PointOutput& out,
                     const base::Error& err) {
  // For UITD points the error is attached to `ctx` and the record goes to the logger taken from
  // it; the other kinds use `log` and ignore `ctx`. `out` must still hold its point, since Subject
  // reads it.
  if (out.kind == PointKind::UITD) {
    logger::WithContext(logger::NewErrorContext(ctx, err))
        .Warnf("%s. 发送数据失败, %+v, %+v", Subject(out), out.point, err);
    return;
  }
  log.Warnf("%s. 发送数据失败, %+v, %+v", Subject(out), out.point, err);
}

// The context is wrapped twice, first with the error and then with the event as a value, so the
// record carries both besides its text.
void LogEventFailure(const base::Context& ctx, const entity::Event& event, const base::Error& err) {
  logger::NewDataContext(logger::NewErrorContext(ctx, err), EventValue(event))
      .Errorf("发送事件: 设备表=%s,设备=%s. 发送事件失败失败, %+v, %+v", event.Table, event.ID, event, err);
}

}  // namespace model
