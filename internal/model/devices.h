// The device registry of one driver start and the tag index of each device.
// Filled by the start task, then shared read-only (no locks needed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "internal/model/model.h"
#include "pkg/protocol/pdu.h"

namespace model {

struct BuiltinDevice {
  std::string TableId;
  std::string ID;
  std::string DeviceAddress;       // normalized, 12 hex digits
  base::Bytes DeviceAddressBytes;  // 6 bytes, target address of commands
  protocol::SystemType SystemType = 0;
  int64_t SystemAddress = 0;
  std::unordered_map<std::string, model::Tag> Tags;  // by tag key

  // Lookups by the entry side of the tag key; .second tells found. The
  // pointer stays valid as long as the registry lives.
  std::pair<const model::Tag*, bool> GetTag(const std::string& tagKey) const;
  std::pair<const model::Tag*, bool> GetSystemTag(protocol::SystemType systemType, uint8_t systemAddress,
                                                  const std::string& tagKey) const;
  std::pair<const model::Tag*, bool> GetComponentTag(protocol::SystemType systemType, uint8_t systemAddress,
                                                     protocol::ComponentType componentType,
                                                     const std::string& componentAddress,
                                                     const std::string& tagKey) const;
};

// Builds a device from a merged `model::Device`; .second is false (and the
// reason logged) when the device cannot be used.
std::pair<BuiltinDevice, bool> NewBuiltinDevice(const base::Context& ctx, const Device& device);

class BuiltinDevices {
 public:
  BuiltinDevices();
  // The address index points into the device map: never copied.
  BuiltinDevices(const BuiltinDevices&) = delete;
  BuiltinDevices& operator=(const BuiltinDevices&) = delete;

  // Builds and registers the device; problems are logged, never returned.
  void AddDevice(const base::Context& ctx, const Device& device);

  std::pair<const BuiltinDevice*, bool> GetDevice(const std::string& deviceId) const;
  // `address`: 12 hex digits in either case (a frame's source address).
  std::pair<const BuiltinDevice*, bool> GetDeviceByAddress(std::string_view address) const;

  size_t size() const { return devices.size(); }
  // Calls fn(device) for every device, in no particular order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& [id, d] : devices) fn(d);
  }

 private:
  std::unordered_map<std::string, BuiltinDevice> devices;
  // address (its six bytes as a number) -> the device: one lookup per
  // frame, without case folding or a string's hash
  std::unordered_map<uint64_t, const BuiltinDevice*> address2Device;
};

using SharedDevices = std::shared_ptr<const BuiltinDevices>;

}  // namespace model
