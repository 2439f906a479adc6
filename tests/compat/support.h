// What the compatibility tests share: the golden files and how they are
// compared, frames as field text, and the few objects the tests drive (a
// point writer on a recording publisher, the device service on a loopback
// port with a device socket, the process log in a file).
//
// Everything that builds a product object lives here, so that a change of
// a constructor touches this file and not the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/json.h"
#include "pkg/protocol/pdu.h"
#include "sdk/conn/mq/mq.h"
#include "sdk/driver/gateway/caches.h"
#include "sdk/driver/point_writer.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/quiet_app.h"

namespace service {
class QuellmarkDriver;
class Runtime;
}  // namespace service
namespace gatewaysim {
class Gateway;
}  // namespace gatewaysim
namespace journal {
class Journal;
}  // namespace journal

namespace compat {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- golden files

// Compares `actual` with golden/<name>, line by line. A golden line holds
// its bytes literally, except for these placeholders, which stand for what
// the contract leaves open:
//   {*}          any text (a cause worded by a library, a record's %+v)
//   {n}          a decimal number
//   {peer}       a device's host and port as the service shows them
//   {datetime}   YYYY-MM-DD hh:mm:ss (a clock reading)
//   {rfc3339ms}  YYYY-MM-DDThh:mm:ss.mmm+08:00 (a record time; see kZone)
//   {millis}     milliseconds since the epoch (a clock reading)
// On a difference the actual text is also written to
// <build>/tests/compat/compat-actual/<name>, to diff against the golden file.
void ExpectGolden(const std::string& name, const std::string& actual);

// The zone the golden times are written in.
constexpr const char* kZone = "Asia/Shanghai";

// Sets the process's time zone for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz = kZone);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------- instance

// The instance configuration of the tests: centre 000000000001, device d1
// of table t1 at 0A0B0C0D0E0F with a tag for each kind of data a device
// reports (system state, component analog values and description, its own
// state and version).
extern const char kInstance[];

// A run request's command: read the device's running state.
inline const char kReadState[] = R"({"name":"读用户信息传输装置运行状态","params":{"读用户信息传输装置运行状态":{}}})";

// ---------------------------------------------------------------- frames

// 2023-07-01 12:00:00 as a time field (local time).
inline const base::Bytes kNoon{0x00, 0x00, 0x0c, 0x01, 0x07, 0x17};

// The address of device d1 of kInstance.
inline const base::Bytes kDeviceAddress{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// A send-data frame of device `source` to centre 000000000001 (version
// 1.0) with these objects, stamped `time`.
base::Bytes DeviceFrame(protocol::DataUnitType type, int count, const base::Bytes& objects, uint16_t seq,
                        base::Time time, const base::Bytes& source = kDeviceAddress);

// A frame as hex, a space between its fields: start marker, serial number,
// versions, time, source, target, data length, command, data unit type,
// object count, objects (when any), checksum, end marker.
std::string FrameText(base::BytesView frame);
// The same for a frame the product stamped with its clock somewhere between
// `from` and `to`: the time field must read as a local time in that window
// and the checksum must be the sum of the frame's bytes; both then show as
// tttttttttttt and cc, so that the rest compares byte for byte.
std::string StampedFrameText(base::BytesView frame, base::Time from, base::Time to);

// ---------------------------------------------------------------- runtime output

// The runtime's point writer on a recording publisher, with the settings a
// process of project "P" has.
struct WriterRig {
  WriterRig();
  ~WriterRig();

  std::shared_ptr<fakes::RecordingMQ> mq = std::make_shared<fakes::RecordingMQ>();
  gateway::StartState state;
  gateway::TableCaches& caches = state.caches();
  std::unique_ptr<driver::PointWriter> writer;
};

// ---------------------------------------------------------------- process log

// The process log as JSON records at information level (the shipped
// default) in a file of this binary. Every test that reads records calls
// this first; the first call sets it up.
void LogToJsonFile();
// Where the records written from now on begin.
size_t LogMark();
// Waits for a record after `mark` whose message holds `part` (begins with
// it, with `atStart`); returns "LEVEL message", or a line that says it
// never came.
std::string WaitRecord(const std::string& part, size_t mark, bool atStart = false,
                       std::chrono::milliseconds timeout = 10s);
// Writes the records `write` makes through a fresh process log of `format`
// ("json" or anything else for text), as NewApp sets it up for project p1,
// service s1 and driver d1, and returns those of its lines that hold one of
// `messages` (threads of earlier tests may still write a record meanwhile);
// the JSON file log is back in place afterwards.
std::string RecordsIn(const std::string& format, const std::function<void()>& write,
                      const std::vector<std::string>& messages);

// ---------------------------------------------------------------- device service

// Keeps what the device service reports to the platform; WritePoints can be
// held to stand for a platform that does not answer, and can refuse points.
class RecordingApp : public fakes::QuietApp {
 public:
  RecordingApp() : QuietApp("P") {}
  void LogError(const std::string&, const std::string&, const base::Value& m) override { Keep("error", m); }
  void LogInfo(const std::string&, const std::string&, const base::Value& m) override { Keep("info", m); }
  base::Error RunLog(const base::Context&, const entity::Log& log) override;
  base::Error WritePoints(const base::Context&, const entity::Point&) override;

  std::vector<entity::Log> RunLogs();
  // Device log messages as "level message".
  std::vector<std::string> DeviceLogs();
  void Hold(bool hold);
  // The next `n` points are refused with `err`.
  void Refuse(base::Error err, int n);
  // Forgets what was recorded, and any refusal still due.
  void Clear();

 private:
  void Keep(const char* level, const base::Value& m);
  template <class T>
  T Copy(const T& v) {
    std::lock_guard<std::mutex> lk(mu_);
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<entity::Log> runLogs_;
  std::vector<std::string> deviceLogs_;
  bool hold_ = false;
  base::Error refusal_;
  int refuse_ = 0;
};

// A device connected to the service over the loopback. The service may
// stop reading it (its backlog bound): no call blocks past a bound.
class Device {
 public:
  explicit Device(uint16_t port);
  ~Device();
  Device(Device&&) = delete;  // owns its socket

  // True once all of `bytes` went; a test failure when they found no room
  // within testsupport::kStepBound (the service does not read).
  bool Send(const base::Bytes& bytes);
  // The next whole frame from the service (cut by its length field).
  std::optional<base::Bytes> ReadFrame(std::chrono::milliseconds timeout = 5s);
  void Close();

 private:
  int fd_ = -1;
  base::Bytes held_;
};

// When the service confirms a device's data frame (output.ack).
enum class Ack { kImmediate, kDelivered, kJournal };

// The device service on a loopback port (a free one unless given), started
// by Start, confirming frames as `ack` says (journal mode with a journal in
// a fresh directory, holding at most `journalBytes` when not 0). All rigs
// share one App, cleared for each; each rig's runtime is stopped (its
// threads joined) before the rig goes.
class ServiceRig {
 public:
  explicit ServiceRig(uint16_t port = 0, Ack ack = Ack::kImmediate, uint64_t journalBytes = 0);
  ~ServiceRig();
  base::Error Start(const std::string& config);
  std::pair<base::Value, base::Error> Run(const std::string& table, const std::string& device,
                                          const std::string& command, const std::string& serialNo);

  uint16_t port = 0;
  std::unique_ptr<journal::Journal> journal;  // journal mode only
  std::unique_ptr<service::Runtime> rt;
  std::unique_ptr<service::QuellmarkDriver> drv;
  RecordingApp& app;
  base::Context ctx;
};

// ---------------------------------------------------------------- AMQP broker

// A stand-in AMQP 0-9-1 broker on a loopback port. It speaks what a
// publisher uses (log-in, a channel, publisher confirms, publishes, close),
// keeps every publish as it came, and treats a routing key outside `bound`
// as a broker treats a mandatory message no queue is bound for: the message
// comes back (basic.return 312 NO_ROUTE) before its confirm. One connection
// at a time; every wait has a bound, and the destructor ends it.
class AmqpStandIn {
 public:
  struct Publish {
    std::string exchange, routingKey;
    bool mandatory = false, immediate = false;
    std::string contentType;  // "(none)" when not set
    int deliveryMode = 0;     // 0 when not set
    std::string body;
  };

  explicit AmqpStandIn(std::set<std::string> bound);
  ~AmqpStandIn();
  AmqpStandIn(const AmqpStandIn&) = delete;
  AmqpStandIn& operator=(const AmqpStandIn&) = delete;

  uint16_t port() const { return port_; }
  // The publishes received, once there are `atLeast` (10 s at most).
  std::vector<Publish> Publishes(size_t atLeast = 0);

 private:
  struct Session;
  void Serve();

  const std::set<std::string> bound_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Publish> publishes_;
  std::thread thread_;
};

// The AMQP publisher of a process whose mq settings name the broker on the
// loopback `port` (user guest, default virtual host) with mq.rabbit.exchange
// `exchange`; `requireAck` as output.ack delivered and journal set it.
mq::Handle NewAmqpPublisher(uint16_t port, const std::string& exchange, bool requireAck);

// ---------------------------------------------------------------- gateway link

// The stand-in gateway served in this process, and the gateway client of a
// process of project p1, service s1 and driver d1 pointed at it.
class GatewayRig {
 public:
  GatewayRig();
  ~GatewayRig();
  gatewaysim::Gateway& sim();
  void StartClient();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace compat
