/*
 * Reads the JSON configuration of a driver instance into plain records and derives from them the
 * keys and addresses used later. Each ReadJson overload goes through readRoot to one reader, which
 * fills plain members itself and passes nested records and lists to further readers, together with
 * the JSON path that errors name. Addresses stay as text while reading; GetAddress,
 * GetDeviceAddress and TagId check them when called. mergeConfig builds a copy of a table in which
 * devices also carry the table's tags. The GoFormat overloads write the same records as text.
 */
#include "internal/model/model.h"

#include <set>
#include <string_view>

#include "pkg/protocol/dataunit.h"

namespace model {

namespace {

// ---- JSON reading helpers
//
// `path` is the JSON path of the value being read, from the document root
// ("" at the root). Kind errors name the innermost record and the whole path,
// as a generic JSON decoder reports them.

std::string joinPath(const std::string& path, std::string_view key) {
  // At the root the key stands alone, without a leading dot; below it "tables" and "devices" give
  // "tables.devices".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A tag of a device inside a table is named "Tag.tables.devices.device.tags" when read from a
// driver instance, and plain "Tag" when it is the root.
std::string recordName(std::string_view type, const std::string& path) {
  return path.empty() ? std::string(type) : std::string(type) + "." + path;
}

// The shared signature lets getRecord, getList and readRoot take any reader below. The string
// argument is the path of the value itself, not of its parent.
template <class T>
using ReadFn = base::Error (*)(const json::Json&, T&, const std::string&);

// Reads a nested record member.
template <class T>
void getRecord(json::ObjectReader& r, std::string_view key, const std::string& path, const char* goType,
               ReadFn<T> fn, T& out) {
  r.GetWith(key, [&](const json::Json& v, const std::string&) -> base::Error {
    // The kind is checked before fn runs, so the error is raised on the enclosing reader r and
    // names the key and the expected type there.
    if (!v.is_object()) return r.TypeError(v, key, goType);
    return fn(v, out, joinPath(path, key));
  });
}

// Reads a list member of records; null elements are zero records.
template <class T>
void getList(json::ObjectReader& r, std::string_view key, const std::string& path, const char* listType,
             const char* elemType, ReadFn<T> fn, std::vector<T>& out) {
  // All elements share this one path. No index is added, so an error in the third table is
  // reported under "tables" just like one in the first.
  const std::string inner = joinPath(path, key);
  r.GetRecords(key, listType, elemType, out,
               [&](const json::Json& e, const std::string&, T& item) { return fn(e, item, inner); });
}

// A tag is read in two passes over the same object: first the platform's members into the base
// class, then the protocol coordinates. Both passes use the same record name, so their errors look
// alike.
base::Error readTag(const json::Json& j, Tag& out, const std::string& path) {
  std::string rec = recordName("Tag", path);
  // An error in the base members ends the read here, and the protocol members keep their previous
  // values.
  if (base::Error e = entity::ReadTag(j, rec, out)) return e;
  json::ObjectReader r(j, rec);
  r.Get("dataUnitType", out.DataUnitType);
  r.Get("systemType", out.SystemType);
  r.Get("systemAddress", out.SystemAddress);
  r.Get("componentType", out.ComponentType);
  r.Get("componentAddress", out.ComponentAddress);
  r.Get("buildingSystemState", out.BuildingSystemState);
  r.Get("buildingComponentRunningState", out.BuildingComponentRunningState);
  r.Get("buildingComponentAnalog", out.BuildingComponentAnalog);
  r.Get("uitdRunningState", out.UITDRunningState);
  return r.error();
}

// Accepts the element without looking at it, so nothing inside an operation can make this reader
// fail.
base::Error readOp(const json::Json&, Op&, const std::string&) { return {}; }

base::Error readCommand(const json::Json& j, Command& out, const std::string& path) {
  json::ObjectReader r(j, recordName("Command", path));
  r.Get("name", out.Name);
  r.Get("showName", out.ShowName);
  getList<Op>(r, "ops", path, "[]model.Op", "model.Op", readOp, out.Ops);
  // The parameters have no fixed members, so each key is taken over with its value converted by
  // json::ToValue. The map is built aside and then moved in, which replaces earlier Params as a
  // whole instead of merging into them.
  r.GetWith("params", [&](const json::Json& v, const std::string&) -> base::Error {
    if (!v.is_object()) return r.TypeError(v, "params", "map[string]interface {}");
    base::Map m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = json::ToValue(it.value());
    out.Params = std::move(m);
    return {};
  });
  return r.error();
}

// The address is stored as written. A malformed one does not fail the read but shows up when
// GetAddress is called.
base::Error readSettings(const json::Json& j, Settings& out, const std::string& path) {
  json::ObjectReader r(j, recordName("Settings", path));
  r.Get("address", out.Address);
  r.Get("majorVersion", out.MajorVersion);
  r.Get("subVersion", out.SubVersion);
  return r.error();
}

// Serves both the instance and a table, since each keeps its tags, commands and settings in a
// record of this shape under "device".
base::Error readConfig(const json::Json& j, Config& out, const std::string& path) {
  json::ObjectReader r(j, recordName("Config", path));
  getList<Tag>(r, "tags", path, "[]model.Tag", "model.Tag", readTag, out.Tags);
  getList<Command>(r, "commands", path, "[]model.Command", "model.Command", readCommand, out.Commands);
  getRecord<Settings>(r, "settings", path, "model.Settings", readSettings, out.Settings);
  return r.error();
}

// As with the instance settings, the address is not checked here; GetDeviceAddress does that and
// can name the device in its message.
base::Error readDeviceSettings(const json::Json& j, DeviceSettings& out, const std::string& path) {
  json::ObjectReader r(j, recordName("DeviceSettings", path));
  r.Get("deviceAddress", out.DeviceAddress);
  r.Get("systemType", out.SystemType);
  r.Get("systemAddress", out.SystemAddress);
  return r.error();
}

// Differs from readConfig only in the settings record. Tags go through the same readTag, so
// mergeConfig can mix device tags and table tags in one list.
base::Error readDeviceConfig(const json::Json& j, DeviceConfig& out, const std::string& path) {
  json::ObjectReader r(j, recordName("DeviceConfig", path));
  getList<Tag>(r, "tags", path, "[]model.Tag", "model.Tag", readTag, out.Tags);
  getList<Command>(r, "commands", path, "[]model.Command", "model.Command", readCommand, out.Commands);
  getRecord<DeviceSettings>(r, "settings", path, "model.DeviceSettings", readDeviceSettings, out.Settings);
  return r.error();
}

// The "device" member holds the configuration, so a device's tags lie one level deeper than the
// device: "devices.device.tags" when the root is a table.
base::Error readDevice(const json::Json& j, Device& out, const std::string& path) {
  json::ObjectReader r(j, recordName("Device", path));
  r.Get("id", out.Id);
  r.Get("project", out.ProjectId);
  r.Get("modelId", out.ModelId);
  getRecord<DeviceConfig>(r, "device", path, "model.DeviceConfig", readDeviceConfig, out.Config);
  return r.error();
}

// Two keys look alike here: "device" is the table's own configuration, while "devices" is the list
// of devices that belong to the table.
base::Error readModel(const json::Json& j, Model& out, const std::string& path) {
  json::ObjectReader r(j, recordName("Model", path));
  r.Get("id", out.Id);
  r.Get("project", out.ProjectId);
  getRecord<Config>(r, "device", path, "model.Config", readConfig, out.Config);
  getList<Device>(r, "devices", path, "[]model.Device", "model.Device", readDevice, out.Devices);
  return r.error();
}

// The top of the tree. The bound tables come under "tables" and land in Models; the instance's own
// configuration uses the key "device", as tables and devices do.
base::Error readDriverInstance(const json::Json& j, DriverInstance& out, const std::string& path) {
  json::ObjectReader r(j, recordName("DriverInstance", path));
  r.Get("id", out.ID);
  r.Get("name", out.Name);
  r.Get("driverType", out.DriverType);
  getRecord<Config>(r, "device", path, "model.Config", readConfig, out.Config);
  getList<Model>(r, "tables", path, "[]model.Model", "model.Model", readModel, out.Models);
  return r.error();
}

// Root reader: the document must be an object (null reads as empty).
template <class T>
base::Error readRoot(const json::Json& j, T& out, const char* name, const char* goType, ReadFn<T> fn) {
  // This reader serves the root check only; fn builds its own for the members.
  json::ObjectReader r(j, name);
  if (base::Error e = r.CheckObject(goType)) return e;
  // Returns before fn runs, so a null document leaves `out` exactly as the caller passed it.
  // Nothing is reset to defaults.
  if (j.is_null()) return {};
  // The empty path marks the root: recordName then gives the bare type name, and member paths
  // start without a dot.
  return fn(j, out, "");
}

}  // namespace

// ---------------------------------------------------------------- addresses

std::pair<base::Bytes, base::Error> Settings::GetAddress() const {
  // The text is trimmed first, so the messages quote the trimmed form. Blanks around numbers are
  // allowed by an option that GetDeviceAddress does not set, so the two addresses follow separate
  // rules.
  const std::string addr(base::TrimSpace(Address));
  ParsedAddress a = ParseAddress(addr, 6, AddressForms{.blanksAroundNumbers = true});
  switch (a.error.kind) {
    case AddressError::kNone:
      return {std::move(a.bytes), {}};
    case AddressError::kEmpty:
      return {{}, base::Error::New("监控中心地址为空")};
    case AddressError::kHex:
      if (a.error.badLength) return {{}, base::Errorf("无效的监控中心地址 '%s', 必须为 6 个 hex 字节", addr)};
      return {{}, base::Errorf("无效的监控中心地址 '%s', 必须为 hex 格式, 长度 12", addr)};
    // Leaves the switch for the return below it, which holds the message for the comma-separated
    // form.
    case AddressError::kDecimal:
      break;
  }
  return {{}, base::Errorf("无效的监控中心地址 '%s', 必须为 6 个数字(0-255)组成并且以逗号分隔", addr)};
}

// `deviceId` is used in the messages only. On failure `bytes` is left untouched, so the caller
// must look at the bool before using it.
std::pair<std::string, bool> DeviceSettings::GetDeviceAddress(const std::string& deviceId, base::Bytes* bytes) const {
  const std::string addr(base::TrimSpace(DeviceAddress));
  ParsedAddress a = ParseAddress(addr, 6);
  if (a.error.kind == AddressError::kDecimal) {
    return {base::Sprintf("设备 '%s' 的地址 '%s' 格式不正确, 必须为 6 个数字(0-255)组成并且以逗号分隔", deviceId, addr),
            false};
  }
  // Catches what is left after the decimal case, so an empty address also gets the hex message.
  if (a.error) return {base::Sprintf("设备 '%s' 的地址 '%s' 格式不正确, 必须为 hex 格式, 长度 12", deviceId, addr), false};
  // Hex as written comes out in upper case, the decimal form in lower case:
  // both are compared without regard to case.
  std::string normalized = base::HexEncode(a.bytes, !a.decimal);
  // The bytes are moved out only after the text was made from them; the other way round HexEncode
  // would see a vector already emptied. Bytes 1,2,3,4,5,171 give "0102030405ab" when written as
  // decimals and "0102030405AB" when written as hex.
  if (bytes != nullptr) *bytes = std::move(a.bytes);
  return {std::move(normalized), true};
}

// ---------------------------------------------------------------- tag key

std::pair<std::string, bool> Tag::GetComponentAddress() const {
  // Four bytes are expected, and both spellings come out in upper case, unlike the device address.
  // Bytes 0,0,1,10 give "0000010A" either way, so keys built from them by TagId match exactly.
  const std::string addr(base::TrimSpace(ComponentAddress));
  const ParsedAddress a = ParseAddress(addr, 4);
  switch (a.error.kind) {
    case AddressError::kNone:
      return {base::HexEncode(a.bytes, true), true};
    case AddressError::kEmpty:
      return {"部件地址为空", false};
    case AddressError::kHex:
      return {base::Sprintf("无效的部件地址 '%s', 必须为 hex 格式, 长度 8", addr), false};
    case AddressError::kDecimal:
      break;
  }
  return {base::Sprintf(kComponentAddressNotDecimal, addr), false};
}

// The suffix is checked first: without it there is no key, even if the prefix is complete. The
// reason is then empty, so callers must test the bool and not the text.
std::pair<std::string, bool> Tag::compactTagId(const std::string& prefix, const std::string& suffix) const {
  if (suffix.empty()) return {"", false};
  if (prefix.empty()) return {suffix, true};
  return {prefix + "/" + suffix, true};
}

// Builds the key in two steps: the class of the data unit type decides which coordinates form the
// prefix, then the type itself decides the suffix. A DataUnitType of 257 counts as 1, because the
// cast keeps the low byte.
std::pair<std::string, bool> Tag::TagId() const {
  // Only the low byte names the data unit type, as on the wire.
  const auto t = static_cast<protocol::DataUnitType>(DataUnitType);
  std::string prefix;
  // System type 1, system address 2, component type 3 and component address "0000010A" give the
  // prefix "1/2/3/0000010A". A bad component address makes the whole key invalid, and its message
  // is passed on as the reason.
  if (protocol::IsComponentDataUnitType(t)) {
    auto [ca, ok] = GetComponentAddress();
    if (!ok) return {ca, false};
    prefix = base::Sprintf("%d/%d/%d/%s", SystemType, SystemAddress, ComponentType, ca);
  } else if (protocol::IsSystemDataUnitType(t)) {
    prefix = base::Sprintf("%d/%d", SystemType, SystemAddress);
  }
  // The first three cases take their suffix from a configured member, which may be empty and then
  // makes the tag invalid. Types 5, 6 and 7 use a fixed word instead, so there the coordinates
  // alone tell tags apart.
  switch (t) {
    case 1:
      return compactTagId(prefix, BuildingSystemState);
    case 2:
      return compactTagId(prefix, BuildingComponentRunningState);
    case 3:
      return compactTagId(prefix, BuildingComponentAnalog);
    case 5:
      return compactTagId(prefix, "softwareVersion");
    case 6:
      return compactTagId(prefix, "systemConfig");
    case 7:
      return compactTagId(prefix, "componentConfig");
    case 21:
      return {UITDRunningState, true};
    case 25:
      return {"uitdSoftwareVersion", true};
    case 26:
      return {"uitdConfig", true};
    case 28:
      return {"uitdSystemTime", true};
    default:
      return {base::Sprintf("不支持的数据单元类型: %s", protocol::DataUnitTypeName(t)), false};
  }
}

// ---------------------------------------------------------------- merge

Model mergeConfig(const Model& table) {
  // Works on a fresh copy and leaves `table` as it was. Tags are the only thing devices take over
  // from the table's configuration; their commands and settings stay their own.
  Model out;
  out.Id = table.Id;
  out.ProjectId = table.ProjectId;
  out.Config = table.Config;
  out.Devices.reserve(table.Devices.size());
  for (const Device& d : table.Devices) {
    Device nd;
    nd.Id = d.Id;
    // Both ids come from the table, whatever the device record itself held for them.
    nd.ProjectId = table.ProjectId;
    nd.ModelId = table.Id;
    nd.Config.Commands = d.Config.Commands;
    nd.Config.Settings = d.Config.Settings;
    if (d.Config.Tags.empty()) {
      // Without tags of its own the device gets the table's list as it stands, repeated ids
      // included.
      nd.Config.Tags = table.Config.Tags;
    } else {
      nd.Config.Tags = d.Config.Tags;
      // A device with tags a, b under a table with tags b, c, c ends up with a, b, c: b is already
      // there from the device, and the second c is dropped by `taken`. The device's own list is
      // not filtered.
      std::set<std::string> deviceIds;
      for (const Tag& t : d.Config.Tags) deviceIds.insert(t.ID);
      std::set<std::string> taken;
      for (const Tag& t : table.Config.Tags) {
        if (deviceIds.count(t.ID) != 0 || taken.count(t.ID) != 0) continue;
        taken.insert(t.ID);
        nd.Config.Tags.push_back(t);
      }
    }
    out.Devices.push_back(std::move(nd));
  }
  return out;
}

// ---------------------------------------------------------------- JSON

base::Error ReadJson(const json::Json& j, Tag& out) { return readRoot<Tag>(j, out, "Tag", "model.Tag", readTag); }
// The root must still be an object or null, although readOp ignores its content.
base::Error ReadJson(const json::Json& j, Op& out) { return readRoot<Op>(j, out, "Op", "model.Op", readOp); }
base::Error ReadJson(const json::Json& j, Command& out) {
  return readRoot<Command>(j, out, "Command", "model.Command", readCommand);
}
base::Error ReadJson(const json::Json& j, Settings& out) {
  return readRoot<Settings>(j, out, "Settings", "model.Settings", readSettings);
}
base::Error ReadJson(const json::Json& j, Config& out) {
  return readRoot<Config>(j, out, "Config", "model.Config", readConfig);
}
base::Error ReadJson(const json::Json& j, DeviceSettings& out) {
  return readRoot<DeviceSettings>(j, out, "DeviceSettings", "model.DeviceSettings", readDeviceSettings);
}
base::Error ReadJson(const json::Json& j, DeviceConfig& out) {
  return readRoot<DeviceConfig>(j, out, "DeviceConfig", "model.DeviceConfig", readDeviceConfig);
}
base::Error ReadJson(const json::Json& j, Device& out) {
  return readRoot<Device>(j, out, "Device", "model.Device", readDevice);
}
base::Error ReadJson(const json::Json& j, Model& out) {
  return readRoot<Model>(j, out, "Model", "model.Model", readModel);
}
// Reads the whole tree in one call. The readers write straight into `out`, so after an error it
// may be partly filled and should be dropped.
base::Error ReadJson(const json::Json& j, DriverInstance& out) {
  return readRoot<DriverInstance>(j, out, "DriverInstance", "model.DriverInstance", readDriverInstance);
}

// ---------------------------------------------------------------- %v

void GoFormat(std::string& out, const base::FmtOpts& s, const Tag& t) {
  // The cast selects the formatter of the base class, which appears as one nested field named
  // "Tag". Passing `t` itself would lead back to this overload.
  base::RecordFmt(out, s)
      .Field("Tag", static_cast<const entity::Tag&>(t))
      .Field("DataUnitType", t.DataUnitType)
      .Field("SystemType", t.SystemType)
      .Field("SystemAddress", t.SystemAddress)
      .Field("ComponentType", t.ComponentType)
      .Field("ComponentAddress", t.ComponentAddress)
      .Field("BuildingSystemState", t.BuildingSystemState)
      .Field("BuildingComponentRunningState", t.BuildingComponentRunningState)
      .Field("BuildingComponentAnalog", t.BuildingComponentAnalog)
      .Field("UITDRunningState", t.UITDRunningState);
}

// With no fields to name, the options make no difference and the text is the same for %v and %+v.
void GoFormat(std::string& out, const base::FmtOpts&, const Op&) { out += "{}"; }

void GoFormat(std::string& out, const base::FmtOpts& s, const Command& c) {
  base::RecordFmt(out, s).Field("Name", c.Name).Field("ShowName", c.ShowName).Field("Ops", c.Ops).Field("Params",
                                                                                                       c.Params);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Settings& v) {
  base::RecordFmt(out, s).Field("Address", v.Address).Field("MajorVersion", v.MajorVersion).Field("SubVersion",
                                                                                                 v.SubVersion);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Config& v) {
  base::RecordFmt(out, s).Field("Tags", v.Tags).Field("Commands", v.Commands).Field("Settings", v.Settings);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const DeviceSettings& v) {
  base::RecordFmt(out, s)
      .Field("DeviceAddress", v.DeviceAddress)
      .Field("SystemType", v.SystemType)
      .Field("SystemAddress", v.SystemAddress);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const DeviceConfig& v) {
  base::RecordFmt(out, s).Field("Tags", v.Tags).Field("Commands", v.Commands).Field("Settings", v.Settings);
}

// Field names are those of the members, not the JSON keys: "project" is printed as ProjectId and
// "device" as Config.
void GoFormat(std::string& out, const base::FmtOpts& s, const Device& v) {
  base::RecordFmt(out, s)
      .Field("Id", v.Id)
      .Field("ProjectId", v.ProjectId)
      .Field("ModelId", v.ModelId)
      .Field("Config", v.Config);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const Model& v) {
  base::RecordFmt(out, s)
      .Field("Id", v.Id)
      .Field("ProjectId", v.ProjectId)
      .Field("Config", v.Config)
      .Field("Devices", v.Devices);
}

// Formatting goes down through Models, Devices and Tags, so the text of an instance grows with its
// entire configuration.
void GoFormat(std::string& out, const base::FmtOpts& s, const DriverInstance& v) {
  base::RecordFmt(out, s)
      .Field("ID", v.ID)
      .Field("Name", v.Name)
      .Field("DriverType", v.DriverType)
      .Field("Config", v.Config)
      .Field("Models", v.Models);
}

}  // namespace model
