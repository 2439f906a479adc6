// Test support for the device service: a recording App, the process log in
// a file, a device connection whose every call has a bound, and frame
// helpers.
#pragma once

#include "tests/support/log.h"
#include "tests/support/servers.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/app.h"
#include "tools/uitd-sim/frames.h"

namespace servicetest {

using namespace std::chrono_literals;

// Records every call; safe from any thread.
class RecordingApp : public driver::App {
 public:
  struct DeviceLog {
    std::string level, table, id, msg;
  };

  base::Error FindDevice(const base::Context&, const std::string&, const std::string&, json::Json&) override;
  std::string GetProjectId() override { return "p1"; }
  void LogDebug(const std::string& t, const std::string& id, const base::Value& m) override { Log("debug", t, id, m); }
  void LogError(const std::string& t, const std::string& id, const base::Value& m) override { Log("error", t, id, m); }
  void LogInfo(const std::string& t, const std::string& id, const base::Value& m) override { Log("info", t, id, m); }
  void LogWarn(const std::string& t, const std::string& id, const base::Value& m) override { Log("warn", t, id, m); }
  base::Error RunLog(const base::Context&, const entity::Log& log) override;
  void Start(driver::Driver&) override {}
  base::Error UpdateTableData(const base::Context&, const std::string&, const std::string&, const base::Map&) override {
    return nullptr;
  }
  base::Error WriteEvent(const base::Context&, const entity::Event& event) override;
  base::Error WritePoints(const base::Context&, const entity::Point& point) override;
  // Held writes of the asynchronous path wait without a thread: their
  // outcome is told when the hold ends.
  void PublishPoint(const driver::PreparedPoint& prepared, Done done) override;
  base::Error WriteWarning(const base::Context&, const entity::Warn&) override { return nullptr; }
  base::Error WriteWarningRecovery(const base::Context&, const std::string&, const std::string&,
                                   const entity::WarnRecovery&) override {
    return nullptr;
  }

  // Waits until `pred` (called under the lock, also every 10 ms) holds.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

  std::vector<entity::Point> Points();
  std::vector<entity::Event> Events();
  std::vector<entity::Log> RunLogs();
  std::vector<DeviceLog> DeviceLogs();

  // Failures to return from the output calls (none by default).
  void FailWrites(base::Error e);
  void FailRunLog(base::Error e);
  // The next `n` WritePoints calls fail with `e` and record nothing (a
  // broker that is away).
  void RefuseWrites(int n, base::Error e);
  int WritesRefused();
  // While held, writes do not return (a broker that does not answer).
  void HoldWrites(bool hold);
  // Writes held right now.
  int HeldWrites();
  // While held, WriteEvent blocks (a gateway that hangs).
  void HoldEvents(bool hold);
  int HeldEvents();
  // Ends every hold and refusal: a test ends with this however it ends (a
  // failed assertion included), before its runtime stops.
  void ReleaseWrites();

  // Direct access for WaitFor predicates (the lock is held there).
  std::vector<entity::Point> points;
  std::vector<entity::Event> events;
  std::vector<entity::Log> runLogs;
  std::vector<DeviceLog> deviceLogs;
  int heldWrites = 0;
  int heldEvents = 0;
  int writesRefused = 0;

 private:
  void Log(const char* level, const std::string& t, const std::string& id, const base::Value& m);
  // Records or refuses one point (under the lock); its outcome.
  base::Error takeLocked(const entity::Point& point);
  // Tells the held asynchronous writes their outcome (lock not held).
  void releaseHeld();
  std::mutex mu_;
  std::condition_variable cv_;
  base::Error failWrites_, failRunLog_, refusal_;
  int refuse_ = 0;
  bool hold_ = false;
  bool holdEvents_ = false;
  std::vector<std::pair<entity::Point, Done>> held_;
};

// The process log goes to a file at debug level (first call sets it up; call
// before any server or client exists).
void SetUpLog();
using testsupport::CountLog;
using testsupport::LogMark;
using testsupport::WaitLog;

// A new App that lives until the process ends: output tasks of connections
// that are still closing may use it after a test.
using testsupport::FreePort;

// A device: a socket to the service on the loopback. Nothing it does
// blocks past a bound: the service may rightly stop reading or accepting,
// and a call blocked in the kernel would hold the test past every guard.
class Device {
 public:
  // `recvBuffer` > 0 sets a small receive buffer before connecting (a
  // device whose answers pile up quickly when it stops reading). A connect
  // the service has not accepted within testsupport::kStepBound is a test
  // failure; a refused one leaves the device not ok().
  explicit Device(uint16_t port, const char* host = "127.0.0.1", int recvBuffer = 0);
  ~Device();
  bool ok() const { return fd_ >= 0; }
  // The local port of the connection (the peer port the service sees).
  int LocalPort() const;
  // Sends all of `bytes` unless the service stops taking them: true once
  // sent. When the bytes find no room for `within` (the service does not
  // read this connection) that is a test failure, and false; the rest of a
  // frame begun stays unsent, so the caller stops sending. False without a
  // failure once the connection is gone.
  bool Send(const base::Bytes& bytes) { return Send(bytes, testsupport::kStepBound); }
  bool Send(const base::Bytes& bytes, std::chrono::milliseconds within);
  // The next whole frame from the service, or nothing within the timeout.
  std::optional<base::Bytes> ReadFrame(std::chrono::milliseconds timeout = 3s);
  // True when the service closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 3s);
  void Close();
  // Closes with a reset instead of an orderly shutdown (a device whose
  // stack aborts the connection).
  void Reset();
  // Sends without waiting; false once the connection is gone or the
  // socket's buffer is full.
  bool TrySend(const base::Bytes& bytes);

 private:
  int fd_ = -1;
  base::Bytes held_;
};

// Connects and returns whether the connection was accepted (false: refused).
bool CanConnect(uint16_t port);

inline const base::Bytes kDevAddr{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
inline const base::Bytes kCenter{0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
// A second device of StandardConfig.
inline const base::Bytes kSecondAddr{0x01, 0x02, 0x03, 0x04, 0x05, 0xAB};
// A read command of d1's running state.
inline constexpr char kReadState[] =
    R"({"name":"读用户信息传输装置运行状态","params":{"读用户信息传输装置运行状态":{}}})";

// A whole frame from a device with the objects of `opts`.
base::Bytes DeviceFrame(const uitdsim::ObjectParams& opts, uint16_t seq = 1,
                        protocol::Command cmd = protocol::Command::SendData, const base::Bytes& src = kDevAddr);
// A frame with a hand-made application data unit.
base::Bytes RawFrame(uint8_t type, int count, const base::Bytes& objects, uint16_t seq = 1,
                     protocol::Command cmd = protocol::Command::SendData, const base::Bytes& src = kDevAddr);

// The instance configuration used by most tests: centre 000000000001, table
// t1 with device d1 at 0A0B0C0D0E0F (tags for types 1, 2, 3, 5, 21, 25) and
// device d2 at 0102030405AB in table t2.
std::string StandardConfig();

}  // namespace servicetest

#include <memory>

#include <gtest/gtest.h>

#include "internal/service/driver.h"

namespace servicetest {

// A started driver on a free port with StandardConfig and a recording App.
// The App is never destroyed: output tasks of closing connections may still
// use it after the test.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static base::Bytes Bytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }
  // Connects a device, sends one UITD running-state frame from `addr` and
  // waits for its confirmation: the device has been heard.
  std::unique_ptr<Device> Heard(const base::Bytes& addr = kDevAddr);
  // Runs a command given as JSON text for table/device.
  std::pair<base::Value, base::Error> Run(const std::string& table, const std::string& id,
                                          const std::string& commandJson, const std::string& serialNo = "sn-1");

  // Declared in this order: the runtime's threads are joined (TearDown)
  // before the App they call goes.
  RecordingApp app;
  service::Runtime rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  uint16_t port = 0;
  base::Context ctx;

};

}  // namespace servicetest
