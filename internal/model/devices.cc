/*
 * Builds the registry's devices from their configuration and finds them again by id or by address.
 * AddDevice lets NewBuiltinDevice resolve the address and index the tags, then refuses an invalid
 * or duplicate address or a duplicate id before it touches either map. The device map owns the
 * objects; the address index holds pointers into it. Tag lookups on a found device rebuild the key
 * text that TagId gave when the index was filled, so both sides must spell keys alike. Adding has
 * to be finished before other threads look anything up.
 */
#include "internal/model/devices.h"

#include "base/fmt.h"
#include "logger/logger.h"

namespace model {

namespace {

// Twelve hex digits in either case as a number; false for anything else.
bool AddressKey(std::string_view text, uint64_t& out) {
  // The fixed length keeps the number unambiguous: without it "1AF" and "0000000001AF" would give
  // the same key.
  if (text.size() != 12) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Each digit moves the earlier ones up four bits, so "0000000001aF" runs 1, 26, 431. Twelve
    // digits fill 48 bits and cannot overflow.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  // Written on success alone; after a false return the caller's value is unchanged.
  out = v;
  return true;
}

std::pair<const model::Tag*, bool> findTag(const std::unordered_map<std::string, model::Tag>& tags,
                                           const std::string& key) {
  auto it = tags.find(key);
  if (it == tags.end()) return {nullptr, false};
  // Points at the map's own entry, not at a copy, so it must not outlive the device.
  return {&it->second, true};
}

}  // namespace

std::pair<const model::Tag*, bool> BuiltinDevice::GetTag(const std::string& tagKey) const {
  return findTag(Tags, tagKey);
}

std::pair<const model::Tag*, bool> BuiltinDevice::GetSystemTag(protocol::SystemType systemType, uint8_t systemAddress,
                                                               const std::string& tagKey) const {
  // Type 1, address 6 and key "state" look up "1/6/state".
  return findTag(Tags, base::Sprintf("%d/%d/%s", systemType, systemAddress, tagKey));
}

std::pair<const model::Tag*, bool> BuiltinDevice::GetComponentTag(protocol::SystemType systemType,
                                                                  uint8_t systemAddress,
                                                                  protocol::ComponentType componentType,
                                                                  const std::string& componentAddress,
                                                                  const std::string& tagKey) const {
  // The address is upper-cased so that either case of hex finds the tag, while tagKey is matched
  // as given: 1, 6, 40, "0a0b0c0d", "state" becomes "1/6/40/0A0B0C0D/state".
  return findTag(Tags, base::Sprintf("%d/%d/%d/%s/%s", systemType, systemAddress, componentType,
                                     base::ToUpper(componentAddress), tagKey));
}

std::pair<BuiltinDevice, bool> NewBuiltinDevice(const base::Context& ctx, const Device& device) {
  const logger::Logger log = logger::WithContext(ctx);
  const DeviceSettings& settings = device.Config.Settings;

  base::Bytes addressBytes;
  auto [address, ok] = settings.GetDeviceAddress(device.Id, &addressBytes);
  if (!ok) {
    log.Warnf("解析设备 '%s' 的设备地址失败", device.Id);
    return {{}, false};
  }

  std::unordered_map<std::string, model::Tag> tags;
  tags.reserve(device.Config.Tags.size());
  for (const model::Tag& tag : device.Config.Tags) {
    auto [key, valid] = tag.TagId();
    if (!valid) {
      log.Errorf("解析设备 '%s' 的数据点 '%s' 失败, %s", device.Id, tag.ID, key);
      // One bad tag costs just that tag; the device goes on with the rest.
      continue;
    }
    // A later tag with the same coordinates wins.
    tags.insert_or_assign(std::move(key), tag);
  }
  // Also true when no tags were configured at all. A single valid tag is enough to keep the
  // device.
  if (tags.empty()) {
    log.Errorf("解析设备 '%s' 的数据点, 所有数据点都解析失败", device.Id);
    return {{}, false};
  }

  BuiltinDevice d;
  d.TableId = device.ModelId;
  d.ID = device.Id;
  d.DeviceAddress = std::move(address);
  d.DeviceAddressBytes = std::move(addressBytes);
  d.SystemType = static_cast<protocol::SystemType>(settings.SystemType);
  d.SystemAddress = settings.SystemAddress;
  d.Tags = std::move(tags);
  return {std::move(d), true};
}

BuiltinDevices::BuiltinDevices() {
  // A starting size, not a limit: both maps grow past it.
  devices.reserve(32);
  address2Device.reserve(32);
}

void BuiltinDevices::AddDevice(const base::Context& ctx, const Device& device) {
  auto [d, ok] = NewBuiltinDevice(ctx, device);
  // NewBuiltinDevice has already logged the reason.
  if (!ok) return;
  const logger::Logger log = logger::WithContext(ctx);

  std::string key = base::ToUpper(d.DeviceAddress);
  uint64_t number = 0;
  if (!AddressKey(key, number)) {
    // The settings give addresses as six bytes; a frame could never name
    // anything else.
    log.Errorf("添加设备失败: 设备表 '%s' 的设备 '%s' 的地址 '%s' 无效, 请检查设备配置", d.TableId, d.ID, key);
    return;
  }
  // Compared as numbers, so addresses that differ in letter case alone still count as duplicates.
  // The first device keeps the address.
  if (auto it = address2Device.find(number); it != address2Device.end()) {
    const BuiltinDevice& first = *it->second;
    log.Errorf("添加设备失败: 设备表 '%s' 的设备 '%s' 的地址 '%s' 与设备表 '%s' 的设备 '%s' 的地址重复, 请检查设备配置",
               d.TableId, d.ID, key, first.TableId, first.ID);
    return;
  }
  // A second device under an id already registered would leave the first
  // device's address pointing at the second device, so its frames would be
  // written as the other device's points. The first device keeps the id.
  if (auto it = devices.find(d.ID); it != devices.end()) {
    log.Errorf("添加设备失败: 设备表 '%s' 的设备 '%s' 与设备表 '%s' 的设备 '%s' 标识重复, 请检查设备配置", d.TableId,
               d.ID, it->second.TableId, it->second.ID);
    return;
  }
  // Copied out first, because d, which holds the id, is moved away in the same call that uses it
  // as the key.
  std::string id = d.ID;
  // Nodes of an unordered_map keep their address when it grows.
  const BuiltinDevice* stored = &devices.emplace(std::move(id), std::move(d)).first->second;
  // Comes last because it needs the stored object's address. With the checks above passed, both
  // maps gain one entry per device.
  address2Device.emplace(number, stored);
}

std::pair<const BuiltinDevice*, bool> BuiltinDevices::GetDevice(const std::string& deviceId) const {
  auto it = devices.find(deviceId);
  if (it == devices.end()) return {nullptr, false};
  return {&it->second, true};
}

std::pair<const BuiltinDevice*, bool> BuiltinDevices::GetDeviceByAddress(std::string_view address) const {
  uint64_t number = 0;
  // A malformed address is answered like an unknown one, without a log entry.
  if (!AddressKey(address, number)) return {nullptr, false};
  auto it = address2Device.find(number);
  if (it == address2Device.end()) return {nullptr, false};
  return {it->second, true};
}

}  // namespace model
