#include "tools/gateway-sim/sim.h"  // first: it brings gRPC

#include "tests/compat/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/fmt.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/config.h"
#include "sdk/driver/gateway/grpc_client.h"
#include "tests/support/servers.h"

namespace compat {

namespace {

using testsupport::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The placeholders of a golden line and the texts they stand for.
const std::vector<std::pair<std::string, std::string>>& Placeholders() {
  static const auto* p = new std::vector<std::pair<std::string, std::string>>{
      {"{*}", ".*"},
      {"{n}", "[0-9]+"},
      {"{peer}", R"([0-9A-Fa-f.:\[\]]+:[0-9]+)"},
      {"{datetime}", R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"},
      {"{rfc3339ms}", R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\+08:00)"},
      {"{millis}", "[0-9]{13}"},
  };
  return *p;
}

bool HasPlaceholder(const std::string& text) {
  for (const auto& [name, pattern] : Placeholders()) {
    if (text.find(name) != std::string::npos) return true;
  }
  return false;
}

// A golden line as a pattern: its bytes literal, its placeholders open.
std::regex LinePattern(const std::string& golden) {
  std::string re;
  for (size_t i = 0; i < golden.size();) {
    bool matched = false;
    for (const auto& [name, pattern] : Placeholders()) {
      if (golden.compare(i, name.size(), name) == 0) {
        re += "(?:" + pattern + ")";
        i += name.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    const char c = golden[i++];
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return std::regex(re);
}

// Where the first difference is, or "" when the texts agree.
std::string Difference(const std::string& want, const std::string& got) {
  if (!HasPlaceholder(want)) {
    if (want == got) return "";
    const std::vector<std::string> w = Lines(want), g = Lines(got);
    for (size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
      const std::string a = i < w.size() ? w[i] : "<none>", b = i < g.size() ? g[i] : "<none>";
      if (a != b) return base::Sprintf("line %d\n  golden: %s\n  actual: %s", static_cast<int>(i + 1), a, b);
    }
    return "the line ends differ";
  }
  const std::vector<std::string> w = Lines(want), g = Lines(got);
  for (size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
    const std::string a = i < w.size() ? w[i] : "<none>", b = i < g.size() ? g[i] : "<none>";
    if (i >= w.size() || i >= g.size() || !std::regex_match(b, LinePattern(a))) {
      return base::Sprintf("line %d\n  golden: %s\n  actual: %s", static_cast<int>(i + 1), a, b);
    }
  }
  return "";
}

std::string Hex(base::BytesView b) { return base::HexEncode(b); }

}  // namespace

void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(GBT_COMPAT_GOLDEN_DIR) + "/" + name;
  const std::string diff = std::filesystem::exists(path) ? Difference(ReadFile(path), actual) : "no golden file";
  if (diff.empty()) return;
  const std::string out = std::string(GBT_COMPAT_ACTUAL_DIR) + "/" + name;
  std::filesystem::create_directories(GBT_COMPAT_ACTUAL_DIR);
  std::ofstream(out, std::ios::binary) << actual;
  ADD_FAILURE() << name << " differs from its golden file: " << diff << "\n(actual text in " << out << ")";
}

namespace {

// The golden times are written in kZone; the whole binary runs in it from
// the start, so that no thread keeps a time text of another zone (the log
// keeps the text of the current second per thread).
const bool kZoneSet = [] {
  setenv("TZ", kZone, 1);
  tzset();
  return true;
}();

}  // namespace

ZoneScope::ZoneScope(const char* tz) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ZoneScope::~ZoneScope() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

const char kInstance[] = R"({
  "device": {"settings": {"address": "000000000001"}},
  "tables": [{"id": "t1", "project": "P",
    "device": {"tags": [
      {"id": "fire", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fire"},
      {"id": "state", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "state"},
      {"id": "fault", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fault"},
      {"id": "temp", "dataUnitType": 3, "systemType": 1, "systemAddress": 2, "componentType": 31,
       "componentAddress": "0a0b0c0d", "buildingComponentAnalog": "temperature", "mod": 0.1},
      {"id": "volt", "dataUnitType": 3, "systemType": 1, "systemAddress": 2, "componentType": 31,
       "componentAddress": "0a0b0c0d", "buildingComponentAnalog": "voltage"},
      {"id": "desc", "dataUnitType": 2, "systemType": 1, "systemAddress": 2, "componentType": 31,
       "componentAddress": "0a0b0c0d", "buildingComponentRunningState": "description"},
      {"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"},
      {"id": "uitdVer", "dataUnitType": 25}
    ]},
    "devices": [{"id": "d1", "device": {"settings": {"deviceAddress": "0A0B0C0D0E0F"}}}]}]
})";

// ---------------------------------------------------------------- frames

namespace {

// Field boundaries of a frame of `n` bytes (objects may be empty).
std::vector<std::pair<size_t, size_t>> Fields(size_t n) {
  return {{0, 2}, {2, 4}, {4, 6}, {6, 12}, {12, 18}, {18, 24}, {24, 26}, {26, 27}, {27, 28}, {28, 29},
          {29, n - 3}, {n - 3, n - 2}, {n - 2, n}};
}

std::string FieldText(base::BytesView frame, bool stamped) {
  if (frame.size() < 32) return Hex(frame);
  std::string out;
  for (const auto& [from, to] : Fields(frame.size())) {
    if (from == to) continue;
    if (!out.empty()) out += ' ';
    if (stamped && from == 6) {
      out += "tttttttttttt";
    } else if (stamped && from == frame.size() - 3) {
      out += "cc";
    } else {
      out += Hex(frame.subspan(from, to - from));
    }
  }
  return out;
}

}  // namespace

base::Bytes DeviceFrame(protocol::DataUnitType type, int count, const base::Bytes& objects, uint16_t seq,
                        base::Time time) {
  protocol::Builder b;
  b.Control()
      .Seq(seq)
      .Version(1, 0)
      .Time(time)
      .SourceAddress({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F})
      .TargetAddress({0, 0, 0, 0, 0, 1})
      .SetCommand(protocol::Command::SendData)
      .Build();
  b.AppData().DataUnitIdentifier(type).Entries(count).Data(objects).Build();
  auto [frame, err] = b.Build();
  EXPECT_FALSE(err) << err.Message();
  return base::Bytes(frame->Raw.begin(), frame->Raw.end());
}

std::string FrameText(base::BytesView frame) { return FieldText(frame, false); }

std::string StampedFrameText(base::BytesView frame, base::Time from, base::Time to) {
  if (frame.size() < 32) {
    ADD_FAILURE() << "not a frame: " << Hex(frame);
    return Hex(frame);
  }
  const base::Time stamped = protocol::DecodeTime(frame.data() + 6);
  const base::Time floor = std::chrono::floor<std::chrono::seconds>(from);
  EXPECT_TRUE(stamped >= floor && stamped <= to)
      << "time field " << Hex(frame.subspan(6, 6)) << " is not the local time of the build: " << FrameText(frame);
  unsigned sum = 0;
  for (size_t i = 2; i < frame.size() - 3; ++i) sum += frame[i];
  EXPECT_EQ(sum % 256, frame[frame.size() - 3]) << "checksum of " << FrameText(frame);
  return FieldText(frame, true);
}

// ---------------------------------------------------------------- runtime output

WriterRig::WriterRig() {
  LogToJsonFile();
  writer = std::make_unique<driver::PointWriter>(mq, state, driver::PointWriter::Settings{"P", 60s});
}

WriterRig::~WriterRig() = default;

// ---------------------------------------------------------------- process log

namespace {

const std::string& JsonLogPath() {
  static const auto* path = new std::string(testsupport::TempDir() + "/process.log");
  return *path;
}

logger::Config FileLog(const std::string& path, const std::string& format, logger::LogLevel level) {
  logger::Config c;
  c.Level = level;
  c.Format = format;
  c.Output = "file";
  c.OutputFile = path;
  // As NewApp sets them for project p1, service s1 and driver d1.
  c.Syslog.ServiceName = "p1-s1-d1";
  c.Syslog.ProjectId = "p1";
  return c;
}

}  // namespace

void LogToJsonFile() {
  static std::once_flag once;
  std::call_once(once, [] { logger::InitLogger(FileLog(JsonLogPath(), "json", 4)); });
}

size_t LogMark() { return ReadFile(JsonLogPath()).size(); }

std::string WaitRecord(const std::string& part, size_t mark, bool atStart, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string all = ReadFile(JsonLogPath());
    for (const std::string& line : Lines(all.size() > mark ? all.substr(mark) : std::string())) {
      const json::Json rec = json::Json::parse(line, nullptr, false);
      if (!rec.is_object()) continue;
      const std::string msg = rec.value("msg", "");
      const size_t at = msg.find(part);
      if (atStart ? at == 0 : at != std::string::npos) return rec.value("level", "") + " " + msg;
    }
    if (std::chrono::steady_clock::now() > until) return "<no record with \"" + part + "\">";
    std::this_thread::sleep_for(5ms);
  }
}

std::string RecordsIn(const std::string& format, const std::function<void()>& write,
                      const std::vector<std::string>& messages) {
  LogToJsonFile();
  static int n = 0;
  const std::string path = testsupport::TempDir() + "/records-" + std::to_string(++n) + ".log";
  logger::InitLogger(FileLog(path, format, 5));
  write();
  logger::InitLogger(FileLog(JsonLogPath(), "json", 4));
  std::string out;
  for (const std::string& line : Lines(ReadFile(path))) {
    for (const std::string& m : messages) {
      if (line.find(m) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- device service

base::Error RecordingApp::RunLog(const base::Context&, const entity::Log& log) {
  std::lock_guard<std::mutex> lk(mu_);
  runLogs_.push_back(log);
  return nullptr;
}

base::Error RecordingApp::WritePoints(const base::Context&, const entity::Point&) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return !hold_; });
  return nullptr;
}

std::vector<entity::Log> RecordingApp::RunLogs() { return Copy(runLogs_); }

std::vector<std::string> RecordingApp::DeviceLogs() { return Copy(deviceLogs_); }

void RecordingApp::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  runLogs_.clear();
  deviceLogs_.clear();
}

void RecordingApp::Hold(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void RecordingApp::Keep(const char* level, const base::Value& m) {
  std::lock_guard<std::mutex> lk(mu_);
  deviceLogs_.push_back(std::string(level) + " " + base::ToText(m));
}

Device::Device(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "cannot connect to the service on port " << port;
    Close();
  }
}

Device::~Device() { Close(); }

void Device::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Device::Send(const base::Bytes& bytes) {
  for (size_t off = 0; fd_ >= 0 && off < bytes.size();) {
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::optional<base::Bytes> Device::ReadFrame(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    if (held_.size() >= 26) {
      const size_t len = static_cast<size_t>(held_[24] | (held_[25] << 8)) + 30;
      if (held_.size() >= len) {
        base::Bytes frame(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(len));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(len));
        return frame;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    held_.insert(held_.end(), buf, buf + n);
  }
  return std::nullopt;
}

namespace {

// One App for every rig, kept until the process ends: see ServiceRig.
RecordingApp& SharedApp() {
  static auto* app = new RecordingApp();
  app->Clear();
  return *app;
}

}  // namespace

ServiceRig::ServiceRig(uint16_t port) : port(port != 0 ? port : testsupport::FreePort()), app(SharedApp()) {
  LogToJsonFile();
  rt = std::make_unique<service::Runtime>();
  drv = std::make_unique<service::QuellmarkDriver>(*rt, this->port);
}

ServiceRig::~ServiceRig() {
  app.Hold(false);
  drv->Stop(ctx, app);
  rt->Stop();
}

base::Error ServiceRig::Start(const std::string& config) {
  return drv->Start(ctx, app, base::Bytes(config.begin(), config.end()));
}

std::pair<base::Value, base::Error> ServiceRig::Run(const std::string& table, const std::string& device,
                                                    const std::string& command, const std::string& serialNo) {
  return drv->Run(ctx, app, entity::Command{table, device, serialNo, base::Bytes(command.begin(), command.end())});
}

// ---------------------------------------------------------------- gateway link

struct GatewayRig::Impl {
  gatewaysim::Gateway sim;
  fakes::QuietApp app;
  service::Runtime rt;
  service::QuellmarkDriver drv{rt, 0};
  gateway::Settings settings;
  gateway::StartState state;
  std::unique_ptr<gateway::GrpcClient> client;
};

GatewayRig::GatewayRig() : impl_(std::make_unique<Impl>()) {
  LogToJsonFile();
  EXPECT_FALSE(impl_->sim.Listen("127.0.0.1", 0));
  impl_->settings.Id = gateway::Identity{"s1", "p1", "d1", "gbt"};
  grpccfg::Config& g = impl_->settings.Grpc;
  g.Host = "127.0.0.1";
  g.Port = impl_->sim.port();
  // Short waits and one health request per cycle: every state shows at once.
  g.WaitTime = 50ms;
  g.Timeout = 5s;
  g.Health.RequestTime = 300ms;
  g.Health.Retry = 0;
  g.Limit = 4;
}

GatewayRig::~GatewayRig() {
  impl_->client.reset();
  impl_->rt.Stop();  // before the driver goes: queued work refers to it
}

gatewaysim::Gateway& GatewayRig::sim() { return impl_->sim; }

void GatewayRig::StartClient() {
  impl_->client = std::make_unique<gateway::GrpcClient>(impl_->app, impl_->drv, impl_->state, impl_->settings);
  impl_->client->start();
}

}  // namespace compat
