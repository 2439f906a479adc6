// Drives what the platform sends through the gateway, without sockets: the
// instance document of a start request (the runtime's own reading and the
// table caches, then the device model, the monitoring-centre address and
// the device registry the driver builds from it) and the command document
// of a run request (decoding and the command frame).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/model/command_pdu.h"
#include "internal/model/devices.h"
#include "internal/model/model.h"
#include "logger/logger.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/gateway/caches.h"
#include "sdk/driver/gateway/instance.h"

namespace {

void StartRequest(std::string_view text) {
  gateway::Instance inst;
  if (!gateway::DecodeInstance(base::AsBytes(text), inst)) {
    gateway::TableCaches caches;
    gateway::FillCaches(inst, caches);
    for (const gateway::InstanceTable& t : inst.Tables) {
      for (const gateway::InstanceDevice& d : t.Devices) {
        const gateway::TableCaches::Lookup l = caches.Find(d.Id);
        if (!l.found || l.tables == 0 || l.tables > inst.Tables.size()) __builtin_trap();
      }
    }
  }

  model::DriverInstance di;
  if (model::Unmarshal(text, di)) return;
  auto [center, aerr] = di.Config.Settings.GetAddress();
  if (!aerr && center.size() != 6) __builtin_trap();
  const base::Context ctx;
  model::BuiltinDevices devices;
  for (const model::Model& table : di.Models) {
    const model::Model merged = model::mergeConfig(table);
    if (merged.Devices.size() != table.Devices.size()) __builtin_trap();
    for (const model::Device& d : merged.Devices) devices.AddDevice(ctx, d);
  }
  // Both indexes of the registry point at live devices.
  for (const model::Model& table : di.Models) {
    for (const model::Device& d : table.Devices) {
      auto [dev, ok] = devices.GetDevice(d.Id);
      if (!ok) continue;
      if (dev->DeviceAddressBytes.size() != 6) __builtin_trap();
      auto [byAddress, found] = devices.GetDeviceByAddress(dev->DeviceAddress);
      if (found && byAddress->DeviceAddress.size() != dev->DeviceAddress.size()) __builtin_trap();
    }
  }
}

void RunRequest(std::string_view text) {
  model::Command cmd;
  if (model::Unmarshal(text, cmd)) return;
  static const base::Bytes kCenter{0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  static const base::Bytes kDevice{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  auto it = cmd.Params.find(cmd.Name);
  const base::Value params = it == cmd.Params.end() ? base::Value() : it->second;
  auto [frame, err] = model::NewCommandPDU(cmd.Name, 1, 1, 0, kCenter, kDevice, params);
  if (err) return;
  // What is written to the device must read back as a sound frame.
  auto [back, berr] = protocol::Unmarshal(frame->Raw);
  if (berr || !back.CheckPass()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::SetLevel(0);  // refused devices and tags would flood the output
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StartRequest(text);
  RunRequest(text);
  return 0;
}
