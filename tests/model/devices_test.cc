// Device registry: address normalization, registration refusals and their
// log texts, tag index lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/model/devices.h"
#include "logger/logger.h"

namespace model {
namespace {

// Registers devices with BuiltinDevices and checks which can be found afterwards and what the log
// said. stateTag() and device() build valid configurations that single tests spoil in one place. A
// refusal is observed as a missing entry plus a log text, so add() runs AddDevice inside
// captureLog(). That works only because the fixture first points the process log at stdout. Each
// fixture test starts with an empty registry.
Tag stateTag(const std::string& id, const std::string& state, int64_t type = 1) {
  Tag t;
  t.ID = id;
  t.DataUnitType = type;
  t.SystemType = 1;
  t.SystemAddress = 2;
  t.BuildingSystemState = state;
  return t;
}

// table is stored as the model id and comes back from the registry as TableId. The system type
// 0x101 is deliberately wider than a byte, to show that only its low byte is kept.
Device device(const std::string& id, const std::string& address, std::vector<Tag> tags,
              const std::string& table = "tb") {
  Device d;
  d.Id = id;
  d.ModelId = table;
  d.Config.Settings.DeviceAddress = address;
  d.Config.Settings.SystemType = 0x101;
  d.Config.Settings.SystemAddress = 9;
  d.Config.Tags = std::move(tags);
  return d;
}

// Runs `fn` and returns what the process log wrote meanwhile.
template <class F>
std::string captureLog(F&& fn) {
  // googletest allows one stdout capture at a time, so fn must not start another.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

class BuiltinDevicesTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. Output must be stdout because captureLog()
  // sees no other stream.
  static void SetUpTestSuite() {
    logger::Config cfg;
    cfg.Format = "text";
    cfg.Output = "stdout";
    logger::InitLogger(cfg);
  }
  std::string add(const Device& d) {
    return captureLog([&] { devices.AddDevice(ctx, d); });
  }
  base::Context ctx;
  BuiltinDevices devices;
};

TEST_F(BuiltinDevicesTest, AddressFormsAreFoundInEitherCase) {
  add(device("hex", "0106090a1013", {stateTag("t", "fire")}));
  // The decimal 16 becomes hex 10, so this device is found as 100000000001.
  add(device("dec", "16,0,0,0,0,1", {stateTag("t", "fire")}));
  ASSERT_EQ(devices.size(), 2u);

  auto [hex, okHex] = devices.GetDevice("hex");
  ASSERT_TRUE(okHex);
  EXPECT_EQ(hex->DeviceAddress, "0106090A1013");
  EXPECT_EQ(hex->DeviceAddressBytes, (base::Bytes{0x01, 0x06, 0x09, 0x0A, 0x10, 0x13}));
  EXPECT_EQ(hex->TableId, "tb");
  EXPECT_EQ(hex->SystemType, 1);  // low byte of 0x101
  EXPECT_EQ(hex->SystemAddress, 9);

  auto [dec, okDec] = devices.GetDevice("dec");
  ASSERT_TRUE(okDec);
  EXPECT_EQ(dec->DeviceAddress, "100000000001");
  EXPECT_EQ(dec->DeviceAddressBytes, (base::Bytes{0x10, 0, 0, 0, 0, 1}));

  // The stored address is upper case, yet a lookup with either spelling must reach the same
  // device.
  for (const char* a : {"0106090a1013", "0106090A1013"}) {
    auto [d, ok] = devices.GetDeviceByAddress(a);
    ASSERT_TRUE(ok) << a;
    EXPECT_EQ(d->ID, "hex");
  }
  auto [d2, ok2] = devices.GetDeviceByAddress("100000000001");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(d2->ID, "dec");

  EXPECT_FALSE(devices.GetDeviceByAddress("100000000002").second);
  EXPECT_FALSE(devices.GetDevice("nope").second);
}

TEST_F(BuiltinDevicesTest, DuplicateAddressKeepsFirstDevice) {
  add(device("first", "0a0b0c0d0e0f", {stateTag("t", "fire")}, "tableA"));
  // The address differs from the first only in letter case, so it must count as the same one.
  std::string log = add(device("second", "0A0B0C0D0E0F", {stateTag("t", "fire")}, "tableB"));
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.GetDeviceByAddress("0a0b0c0d0e0f").first->ID, "first");
  EXPECT_FALSE(devices.GetDevice("second").second);
  // The log has to name both devices and both tables, so the clash can be traced to its two
  // sources.
  for (const char* part : {"tableA", "first", "tableB", "second"}) {
    EXPECT_NE(log.find(part), std::string::npos) << part << " in " << log;
  }
}

TEST_F(BuiltinDevicesTest, DuplicateIdKeepsFirstDevice) {
  add(device("same", "000000000001", {stateTag("t", "fire")}, "tableA"));
  // Only the id clashes here; the address is new and must not be left in the address index.
  std::string log = add(device("same", "000000000002", {stateTag("t", "fire")}, "tableB"));
  EXPECT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.GetDevice("same").first->TableId, "tableA");
  // The second address must not lead to the first device.
  EXPECT_FALSE(devices.GetDeviceByAddress("000000000002").second);
  EXPECT_NE(log.find("tableB"), std::string::npos) << log;
}

// logs lists texts that must all occur in the output; other output is allowed.
struct RefusedCase {
  const char* what;
  Device device;
  std::vector<std::string> logs;
};

TEST_F(BuiltinDevicesTest, RefusedDevices) {
  const std::vector<RefusedCase> cases = {
      {"bad address", device("d1", "0106090a101", {stateTag("t", "fire")}), {"解析设备 'd1' 的设备地址失败"}},
      {"blanks after commas", device("d1", "1, 6,9,10,16,19", {stateTag("t", "fire")}),
       {"解析设备 'd1' 的设备地址失败"}},
      {"no tags", device("d1", "0106090a1013", {}), {"解析设备 'd1' 的数据点, 所有数据点都解析失败"}},
      {"all tags invalid",
       device("d1", "0106090a1013", {stateTag("t1", ""), stateTag("t8", "fire", 8)}),
       {"解析设备 'd1' 的数据点 't1' 失败, ", "解析设备 'd1' 的数据点 't8' 失败, 不支持的数据单元类型: 上传建筑消防设施系统时间",
        "解析设备 'd1' 的数据点, 所有数据点都解析失败"}},
  };
  for (const auto& c : cases) {
    // The cases reuse the id d1, so a fresh registry keeps one case from being refused as a
    // duplicate of another.
    BuiltinDevices reg;
    std::string log = captureLog([&] { reg.AddDevice(ctx, c.device); });
    EXPECT_EQ(reg.size(), 0u) << c.what;
    for (const auto& l : c.logs) EXPECT_NE(log.find(l), std::string::npos) << c.what << ": " << l << " in " << log;
  }
}

TEST_F(BuiltinDevicesTest, InvalidAddressReasonIsNotLogged) {
  std::string log = add(device("d1", "zz", {stateTag("t", "fire")}));
  EXPECT_NE(log.find("解析设备 'd1' 的设备地址失败"), std::string::npos);
  // This phrase belongs to the detailed text from GetDeviceAddress, so its absence shows that only
  // the short message was logged.
  EXPECT_EQ(log.find("格式不正确"), std::string::npos) << log;
}

TEST_F(BuiltinDevicesTest, TagIndexAndLookups) {
  // Configured in decimal but looked up below as 0a0b0c0d, which proves that the index holds the
  // normalized address.
  Tag analog;
  analog.ID = "temp";
  analog.DataUnitType = 3;
  analog.SystemType = 1;
  analog.SystemAddress = 2;
  analog.ComponentType = 31;
  analog.ComponentAddress = "10,11,12,13";
  analog.BuildingComponentAnalog = "temperature";

  Tag uitd;
  uitd.ID = "uitdFire";
  uitd.DataUnitType = 21;
  uitd.UITDRunningState = "fire";

  Tag uitdNoSelector;
  uitdNoSelector.ID = "blank";
  uitdNoSelector.DataUnitType = 21;

  // Of six tags, "bad" is dropped for its missing selector. Type 257 has the low byte 1, so
  // "second" shares the key of "first". That leaves 6 - 1 - 1 = 4 entries, and one invalid tag
  // does not refuse the device.
  std::string log = add(device("d1", "0106090a1013",
                               {stateTag("first", "fire"), stateTag("bad", ""), analog, uitd, uitdNoSelector,
                                stateTag("second", "fire", 257)}));
  EXPECT_NE(log.find("解析设备 'd1' 的数据点 'bad' 失败, "), std::string::npos) << log;
  auto [d, ok] = devices.GetDevice("d1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(d->Tags.size(), 4u);

  // The later tag with the same key replaced the earlier one.
  auto [fire, okFire] = d->GetSystemTag(1, 2, "fire");
  ASSERT_TRUE(okFire);
  EXPECT_EQ(fire->ID, "second");
  EXPECT_FALSE(d->GetSystemTag(1, 3, "fire").second);

  // Entries carry the component address in lower case.
  auto [temp, okTemp] = d->GetComponentTag(1, 2, 31, "0a0b0c0d", "temperature");
  ASSERT_TRUE(okTemp);
  EXPECT_EQ(temp->ID, "temp");
  // The component type is part of the key, so 30 finds nothing where 31 does.
  EXPECT_FALSE(d->GetComponentTag(1, 2, 30, "0a0b0c0d", "temperature").second);

  // Type-21 tags are keyed by their selector alone, without system type or address.
  EXPECT_EQ(d->GetTag("fire").first->ID, "uitdFire");
  // A type-21 tag without selector sits under the empty key.
  EXPECT_EQ(d->GetTag("").first->ID, "blank");
  EXPECT_FALSE(d->GetTag("fault").second);
}

}  // namespace
}  // namespace model
