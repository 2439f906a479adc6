// The driver instance configuration as the platform sends it with a start
// request: instance settings, the bound tables (device models), their devices
// and the data points (tags) they offer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/value.h"
#include "internal/model/address.h"
#include "json/json.h"
#include "sdk/driver/entity/entity.h"

namespace model {

// A data point of a device model or device. The platform's tag members live
// at the same JSON level as the protocol coordinates, hence the base class.
struct Tag : entity::Tag {
  int64_t DataUnitType = 0;                   // "dataUnitType" (low byte used)
  int64_t SystemType = 0;                     // "systemType"
  int64_t SystemAddress = 0;                  // "systemAddress"
  int64_t ComponentType = 0;                  // "componentType"
  std::string ComponentAddress;               // "componentAddress"
  std::string BuildingSystemState;            // "buildingSystemState"
  std::string BuildingComponentRunningState;  // "buildingComponentRunningState"
  std::string BuildingComponentAnalog;        // "buildingComponentAnalog"
  std::string UITDRunningState;               // "uitdRunningState"

  // Index key of the tag; when not valid, .first is the reason (may be empty).
  std::pair<std::string, bool> TagId() const;
  // Component address as 8 upper-case hex digits; when not valid, .first is
  // the reason.
  std::pair<std::string, bool> GetComponentAddress() const;
  // "prefix/suffix"; an empty suffix is not valid, an empty prefix gives the
  // suffix alone.
  std::pair<std::string, bool> compactTagId(const std::string& prefix, const std::string& suffix) const;
};

// A command's operation; carries nothing the driver reads.
struct Op {};

struct Command {
  std::string Name;         // "name"
  std::string ShowName;     // "showName"
  std::vector<Op> Ops;      // "ops"
  base::Map Params;         // "params": argument records by command name
};

// Instance-level settings.
struct Settings {
  std::string Address;       // "address": monitoring-centre address
  int64_t MajorVersion = 0;  // "majorVersion": 0 means 1
  int64_t SubVersion = 0;    // "subVersion"

  // The 6 monitoring-centre address bytes in frame order.
  std::pair<base::Bytes, base::Error> GetAddress() const;
};

struct Config {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  model::Settings Settings;       // "settings"
};

struct DeviceSettings {
  std::string DeviceAddress;  // "deviceAddress"
  int64_t SystemType = 0;     // "systemType"
  int64_t SystemAddress = 0;  // "systemAddress"

  // Normalized address (12 hex digits); when not valid, .first is the reason.
  // The address bytes go to `bytes` when given.
  std::pair<std::string, bool> GetDeviceAddress(const std::string& deviceId, base::Bytes* bytes = nullptr) const;
};

struct DeviceConfig {
  std::vector<Tag> Tags;            // "tags"
  std::vector<Command> Commands;    // "commands"
  DeviceSettings Settings;          // "settings"
};

struct Device {
  std::string Id;          // "id"
  std::string ProjectId;   // "project"
  std::string ModelId;     // "modelId"
  DeviceConfig Config;     // "device"
};

// One table (device model).
struct Model {
  std::string Id;                // "id"
  std::string ProjectId;         // "project"
  model::Config Config;          // "device"
  std::vector<Device> Devices;   // "devices"
};

struct DriverInstance {
  std::string ID;               // "id"
  std::string Name;             // "name"
  std::string DriverType;       // "driverType"
  model::Config Config;         // "device"
  std::vector<Model> Models;    // "tables"
};

// The table with every device carrying its effective tags: its own tags
// first, then the table tags it does not override by id.
Model mergeConfig(const Model& table);

// ---- JSON reading (keys matched without regard to case; unknown keys ignored)
base::Error ReadJson(const json::Json& j, Tag& out);
base::Error ReadJson(const json::Json& j, Op& out);
base::Error ReadJson(const json::Json& j, Command& out);
base::Error ReadJson(const json::Json& j, Settings& out);
base::Error ReadJson(const json::Json& j, Config& out);
base::Error ReadJson(const json::Json& j, DeviceSettings& out);
base::Error ReadJson(const json::Json& j, DeviceConfig& out);
base::Error ReadJson(const json::Json& j, Device& out);
base::Error ReadJson(const json::Json& j, Model& out);
base::Error ReadJson(const json::Json& j, DriverInstance& out);

// Parses text and reads it into `out`.
template <class T>
base::Error Unmarshal(std::string_view text, T& out) {
  json::Json j;
  if (base::Error e = json::Parse(text, j)) return e;
  return ReadJson(j, out);
}

// ---- %v / %+v
void GoFormat(std::string& out, const base::FmtOpts& s, const Tag& t);
void GoFormat(std::string& out, const base::FmtOpts& s, const Op& o);
void GoFormat(std::string& out, const base::FmtOpts& s, const Command& c);
void GoFormat(std::string& out, const base::FmtOpts& s, const Settings& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const Config& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const DeviceSettings& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const DeviceConfig& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const Device& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const Model& v);
void GoFormat(std::string& out, const base::FmtOpts& s, const DriverInstance& v);

}  // namespace model
