#include "tools/gateway-sim/sim.h"  // first: it brings gRPC

#include "tests/compat/support.h"

#include <amqp.h>
#include <amqp_framing.h>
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
#include "internal/journal/journal.h"
#include "internal/service/driver.h"
#include "logger/logger.h"
#include "pkg/protocol/pdu.h"
#include "sdk/driver/config.h"
#include "sdk/driver/gateway/grpc_client.h"
#include "tests/support/servers.h"

namespace compat {

namespace {

using testsupport::ReadFile;

// A final newline adds no empty last line: "a\nb" and "a\nb\n" both give a and b. Difference
// depends on this when it tells a changed line from changed line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The placeholders of a golden line and the texts they stand for.
const std::vector<std::pair<std::string, std::string>>& Placeholders() {
  // Built on first use and never deleted, so it stays valid while statics are destroyed. No name
  // is the beginning of another, so the order of the entries does not affect matching. The
  // {rfc3339ms} pattern accepts only the offset +08:00, which ties such lines to the zone the
  // process runs in.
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
  // For example, "port {n}." becomes "port (?:[0-9]+)\.", which matches "port 5000." but not "port
  // 5000".
  std::string re;
  for (size_t i = 0; i < golden.size();) {
    bool matched = false;
    for (const auto& [name, pattern] : Placeholders()) {
      if (golden.compare(i, name.size(), name) == 0) {
        // The group keeps the pattern a single unit whatever text stands next to it.
        re += "(?:" + pattern + ")";
        i += name.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    const char c = golden[i++];
    // A brace that opens no known placeholder gets here and is escaped, so an unknown {name} in a
    // golden file matches only itself.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return std::regex(re);
}

// Where the first difference is, or "" when the texts agree.
std::string Difference(const std::string& want, const std::string& got) {
  // Without placeholders the whole text must agree byte for byte; the lines are split only to name
  // the first one that differs.
  if (!HasPlaceholder(want)) {
    if (want == got) return "";
    const std::vector<std::string> w = Lines(want), g = Lines(got);
    for (size_t i = 0; i < std::max(w.size(), g.size()); ++i) {
      const std::string a = i < w.size() ? w[i] : "<none>", b = i < g.size() ? g[i] : "<none>";
      if (a != b) return base::Sprintf("line %d\n  golden: %s\n  actual: %s", static_cast<int>(i + 1), a, b);
    }
    // Reached when every line agrees but the bytes do not, as with "a" against "a\n".
    return "the line ends differ";
  }
  // One placeholder anywhere puts the whole file under line matching, where a final newline on
  // just one side counts as no difference.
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

// A missing golden file counts as a difference, so a new test fails but leaves its text in the
// actual directory. The failure is not fatal: the test goes on and can report further differences.
void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(GBT_COMPAT_GOLDEN_DIR) + "/" + name;
  const std::string diff = std::filesystem::exists(path) ? Difference(ReadFile(path), actual) : "no golden file";
  if (diff.empty()) return;
  const std::string out = std::string(GBT_COMPAT_ACTUAL_DIR) + "/" + name;
  std::filesystem::create_directories(GBT_COMPAT_ACTUAL_DIR);
  // Binary mode keeps the line ends as they were compared. The temporary stream closes at the end
  // of the statement, so the file is complete when the failure is reported.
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
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("TZ")) old_ = old;
  setenv("TZ", tz, 1);
  // Changing the variable alone does not oblige the C library to reread it; tzset makes the new
  // zone take effect.
  tzset();
}

ZoneScope::~ZoneScope() {
  if (old_) {
    setenv("TZ", old_->c_str(), 1);
  } else {
    // A variable that was absent is removed again: an empty TZ would mean UTC, not the system's
    // default zone.
    unsetenv("TZ");
  }
  tzset();
}

// One table with one device. The centre address is the target DeviceFrame writes, and a frame
// counts as d1's when its source is 0A0B0C0D0E0F. Tests use t2 and d9 as names that are not
// configured, so adding either here would change their replies.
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
  // Pairs are half-open offsets. With 7 object bytes a frame has 39 bytes: the objects are {29,
  // 36}, the checksum {36, 37} and the end mark {37, 39}. At the least size of 32 the objects
  // field is {29, 29}, which is empty.
  return {{0, 2}, {2, 4}, {4, 6}, {6, 12}, {12, 18}, {18, 24}, {24, 26}, {26, 27}, {27, 28}, {28, 29},
          {29, n - 3}, {n - 3, n - 2}, {n - 2, n}};
}

std::string FieldText(base::BytesView frame, bool stamped) {
  // A frame without an application data unit has 30 bytes, for which the objects field would run
  // backwards from 29 to 27; it is printed as one run of hex.
  if (frame.size() < 32) return Hex(frame);
  std::string out;
  for (const auto& [from, to] : Fields(frame.size())) {
    // Skipping an empty field avoids two blanks in a row.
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

// The caller has to make count fit the entries in objects; the two are passed on separately and
// not compared here.
base::Bytes DeviceFrame(protocol::DataUnitType type, int count, const base::Bytes& objects, uint16_t seq,
                        base::Time time, const base::Bytes& source) {
  protocol::Builder b;
  b.Control()
      .Seq(seq)
      .Version(1, 0)
      .Time(time)
      .SourceAddress(source)
      .TargetAddress({0, 0, 0, 0, 0, 1})
      .SetCommand(protocol::Command::SendData)
      .Build();
  b.AppData().DataUnitIdentifier(type).Entries(count).Data(objects).Build();
  auto [frame, err] = b.Build();
  EXPECT_FALSE(err) << err.Message();
  // The bytes are copied, so the result does not depend on the builder or its frame.
  return base::Bytes(frame->Raw.begin(), frame->Raw.end());
}

std::string FrameText(base::BytesView frame) { return FieldText(frame, false); }

// The time and the checksum are checked before they are masked, so the golden text can leave them
// out without losing the test of them. from and to must enclose the moment the service built the
// frame.
std::string StampedFrameText(base::BytesView frame, base::Time from, base::Time to) {
  if (frame.size() < 32) {
    ADD_FAILURE() << "not a frame: " << Hex(frame);
    return Hex(frame);
  }
  const base::Time stamped = protocol::DecodeTime(frame.data() + 6);
  // The time field holds whole seconds. With from at 12:00:05.700, a frame stamped 12:00:05 would
  // look too early unless from is cut to 12:00:05.000.
  const base::Time floor = std::chrono::floor<std::chrono::seconds>(from);
  EXPECT_TRUE(stamped >= floor && stamped <= to)
      << "time field " << Hex(frame.subspan(6, 6)) << " is not the local time of the build: " << FrameText(frame);
  unsigned sum = 0;
  // The sum starts after the two start bytes and ends before the checksum; its low byte is what
  // counts, so a sum of 0x1A5 must be sent as 0xA5.
  for (size_t i = 2; i < frame.size() - 3; ++i) sum += frame[i];
  EXPECT_EQ(sum % 256, frame[frame.size() - 3]) << "checksum of " << FrameText(frame);
  return FieldText(frame, true);
}

// ---------------------------------------------------------------- runtime output

WriterRig::WriterRig() {
  // The log is redirected before the writer exists, so whatever the writer logs goes to the file
  // WaitRecord reads.
  LogToJsonFile();
  writer = std::make_unique<driver::PointWriter>(mq, state, driver::PointWriter::Settings{"P", 60s});
}

WriterRig::~WriterRig() = default;

// ---------------------------------------------------------------- process log

namespace {

const std::string& JsonLogPath() {
  // The path is fixed at the first call, so the logger and the functions that read the log agree
  // on one file.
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

// Rigs call this freely; only the first call has an effect, so a later rig does not set the logger
// up again under threads that are logging.
void LogToJsonFile() {
  static std::once_flag once;
  std::call_once(once, [] { logger::InitLogger(FileLog(JsonLogPath(), "json", 4)); });
}

// A byte offset into the shared log. Take it before the action under test, or the record may
// already lie before the mark; records of earlier tests are left out the same way.
size_t LogMark() { return ReadFile(JsonLogPath()).size(); }

// Returns the level and message of the first matching record after mark. On a timeout it returns a
// text naming the missing part, which then shows up as a difference in the golden comparison.
std::string WaitRecord(const std::string& part, size_t mark, bool atStart, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string all = ReadFile(JsonLogPath());
    // substr throws when its start lies beyond the end, hence the size check.
    for (const std::string& line : Lines(all.size() > mark ? all.substr(mark) : std::string())) {
      // Parsing without exceptions lets a line that is still being written be skipped; the next
      // round reads the file afresh and finds it whole.
      const json::Json rec = json::Json::parse(line, nullptr, false);
      if (!rec.is_object()) continue;
      const std::string msg = rec.value("msg", "");
      const size_t at = msg.find(part);
      if (atStart ? at == 0 : at != std::string::npos) return rec.value("level", "") + " " + msg;
    }
    // The time is checked after a scan, so even a timeout of zero looks through the log once.
    if (std::chrono::steady_clock::now() > until) return "<no record with \"" + part + "\">";
    std::this_thread::sleep_for(5ms);
  }
}

std::string RecordsIn(const std::string& format, const std::function<void()>& write,
                      const std::vector<std::string>& messages) {
  // Spends the once flag first; otherwise the next rig's call would set the logger up again.
  LogToJsonFile();
  static int n = 0;
  // The counter gives each call its own file, so records of an earlier call cannot be picked up.
  const std::string path = testsupport::TempDir() + "/records-" + std::to_string(++n) + ".log";
  // The logger is shared by the process, so other threads also write here while write runs. That
  // is why the lines are filtered by messages below.
  logger::InitLogger(FileLog(path, format, 5));
  write();
  // Without going back to the JSON file, WaitRecord would see no new records in later tests.
  logger::InitLogger(FileLog(JsonLogPath(), "json", 4));
  std::string out;
  for (const std::string& line : Lines(ReadFile(path))) {
    for (const std::string& m : messages) {
      if (line.find(m) != std::string::npos) {
        out += line + "\n";
        // A line that contains several of the messages is kept once.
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

// Points are not kept; the test decides only when the call returns and with what. After
// Refuse(err, 1) one call returns err and the next succeeds.
base::Error RecordingApp::WritePoints(const base::Context&, const entity::Point&) {
  std::unique_lock<std::mutex> lk(mu_);
  // The wait releases the mutex, so Hold, Refuse and the log calls still work while writes are
  // stuck. The refusal is looked at after the wait, so one set during a hold applies to the writes
  // being held.
  cv_.wait(lk, [this] { return !hold_; });
  if (refuse_ == 0) return nullptr;
  --refuse_;
  return refusal_;
}

std::vector<entity::Log> RecordingApp::RunLogs() { return Copy(runLogs_); }

std::vector<std::string> RecordingApp::DeviceLogs() { return Copy(deviceLogs_); }

// The hold is left as it is; ServiceRig's destructor is what releases it.
void RecordingApp::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  runLogs_.clear();
  deviceLogs_.clear();
  refuse_ = 0;
}

void RecordingApp::Hold(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = hold;
  // Waiters recheck hold_, so waking them when a hold begins does no more than send them back to
  // waiting.
  cv_.notify_all();
}

void RecordingApp::Refuse(base::Error err, int n) {
  std::lock_guard<std::mutex> lk(mu_);
  refusal_ = std::move(err);
  refuse_ = n;
}

void RecordingApp::Keep(const char* level, const base::Value& m) {
  std::lock_guard<std::mutex> lk(mu_);
  deviceLogs_.push_back(std::string(level) + " " + base::ToText(m));
}

Device::Device(uint16_t port) {
  bool timedOut = false;
  fd_ = testsupport::ConnectWithin("127.0.0.1", port, testsupport::kStepBound, 0, &timedOut);
  if (fd_ < 0) {
    // A constructor cannot use the fatal assertions, so the failure is only recorded. With fd_
    // negative, Send then returns false and ReadFrame returns nothing.
    ADD_FAILURE() << "cannot connect to the service on port " << port
                  << (timedOut ? ": it accepted nothing within the bound" : "");
  }
}

Device::~Device() { Close(); }

void Device::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor lets the destructor follow an explicit Close without closing a number
  // that may by then belong to another socket.
  fd_ = -1;
}

// True only when every byte was sent. Running out of time also fails the test, while other
// outcomes only return false and leave the judgement to the caller.
bool Device::Send(const base::Bytes& bytes) {
  if (fd_ < 0) return false;
  const testsupport::SendOutcome sent = testsupport::SendWithin(
      fd_, bytes.data(), bytes.size(), std::chrono::steady_clock::now() + testsupport::kStepBound);
  if (sent.kind == testsupport::SendOutcome::kTimedOut) {
    ADD_FAILURE() << "device: the service took only " << sent.written << " of " << bytes.size() << " bytes within "
                  << testsupport::kStepBound.count() << " ms, it has stopped reading the connection";
  }
  return sent.kind == testsupport::SendOutcome::kSent;
}

// TCP keeps no frame boundaries: one read may bring part of a frame or several. Bytes beyond the
// first frame stay in held_ for the next call. A timeout, a closed connection and a socket error
// all give nullopt.
std::optional<base::Bytes> Device::ReadFrame(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    // The length field occupies bytes 24 and 25, so 26 bytes are needed before it can be read.
    if (held_.size() >= 26) {
      // The length has its low byte first and counts only the application data; 27 bytes go before
      // the data and 3 after it. The bytes 09 00 give 9 + 30 = 39.
      const size_t len = static_cast<size_t>(held_[24] | (held_[25] << 8)) + 30;
      if (held_.size() >= len) {
        base::Bytes frame(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(len));
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(len));
        return frame;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Checked after the held bytes, so a frame that has already arrived is returned even when no
    // time is left.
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
  // Rigs alive at the same time share this app: building a second one also wipes the records and
  // pending refusals of the first.
  app->Clear();
  return *app;
}

}  // namespace

ServiceRig::ServiceRig(uint16_t port, Ack ack, uint64_t journalBytes)
    : port(port != 0 ? port : testsupport::FreePort()), app(SharedApp()) {
  // The log file comes before the driver, so records from its construction onwards are captured.
  LogToJsonFile();
  service::ServerOptions opts;
  switch (ack) {
    case Ack::kImmediate:
      opts.ack = service::AckMode::kImmediate;
      break;
    case Ack::kDelivered:
      opts.ack = service::AckMode::kDelivered;
      break;
    case Ack::kJournal: {
      opts.ack = service::AckMode::kJournal;
      static int n = 0;
      journal::Options jo;
      // Each rig gets a directory of its own, so none opens the journal an earlier rig left
      // behind.
      jo.dir = testsupport::TempDir() + "/journal-" + std::to_string(++n);
      // 0 keeps the journal's default bound; a test passes 1 to have a journal in which no frame
      // fits.
      if (journalBytes != 0) jo.maxBytes = journalBytes;
      journal::Recovery recovered;
      auto [j, err] = journal::Journal::Open(jo, recovered);
      EXPECT_FALSE(err) << err.Message();
      // The rig owns the journal and the options carry a plain pointer, so it must be in its
      // member before the pointer is taken and must outlive the driver's use of it.
      journal = std::move(j);
      opts.journal = journal.get();
      break;
    }
  }
  rt = std::make_unique<service::Runtime>();
  // Inside the constructor the bare name port means the parameter, which may be 0; this->port is
  // the port actually chosen.
  drv = std::make_unique<service::QuellmarkDriver>(*rt, this->port, std::move(opts));
}

ServiceRig::~ServiceRig() {
  // Released first: a service thread stuck in WritePoints could otherwise keep the stop below
  // waiting.
  app.Hold(false);
  drv->Stop(ctx, app);
  rt->Stop();
  // As the process ends: after the runtime, before the driver the journal
  // reports to.
  if (journal) journal->Close();
}

base::Error ServiceRig::Start(const std::string& config) {
  return drv->Start(ctx, app, base::Bytes(config.begin(), config.end()));
}

std::pair<base::Value, base::Error> ServiceRig::Run(const std::string& table, const std::string& device,
                                                    const std::string& command, const std::string& serialNo) {
  // Command takes the serial number before the payload, the reverse of this method's parameter
  // order.
  return drv->Run(ctx, app, entity::Command{table, device, serialNo, base::Bytes(command.begin(), command.end())});
}

// ---------------------------------------------------------------- AMQP broker

namespace {

using AmqpClock = std::chrono::steady_clock;

// What one step of the stand-in may wait for its peer.
constexpr auto kAmqpStep = std::chrono::seconds(10);

// AMQP puts the high byte first, so 0x1234 is written as 12 34; the length and sequence fields of
// device frames are the other way round.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t Get32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// AMQP strings carry a length and no terminating zero. The copy also lets the text outlast the
// pool that the decoded method lives in.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

}  // namespace

// One publisher's connection, served on the stand-in's thread.
struct AmqpStandIn::Session {
  AmqpStandIn& broker;
  int fd;
  amqp_pool_t pool{};
  bool confirming = false;
  uint64_t tag = 0;  // delivery tags of the publish channel

  // The publish being put together from its method, header and body.
  std::optional<AmqpStandIn::Publish> publish;
  // Header and body frames on any other channel are ignored while a publish is being put together.
  uint16_t channel = 0;
  std::string header;  // the content header frame's payload, as it came
  uint64_t size = 0;
  // Body frames are ignored until the header has come, since size is not known before that.
  bool haveHeader = false;

  Session(AmqpStandIn& b, int f) : broker(b), fd(f) { init_amqp_pool(&pool, 4096); }
  ~Session() { empty_amqp_pool(&pool); }

  // All of `n` bytes, unless the broker stops, or the peer goes quiet
  // within a frame (`idle`: between frames, where a publisher may rightly
  // be quiet, only the broker's end stops the wait).
  bool ReadFull(uint8_t* out, size_t n, bool idle = false) {
    auto until = AmqpClock::now() + kAmqpStep;
    for (size_t got = 0; got < n;) {
      if (broker.stop_.load() || (!(idle && got == 0) && AmqpClock::now() > until)) return false;
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop notice stop_ soon, even when the peer sends
      // nothing.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      // After an idle wait the first deadline may be long past; without a new one the rest of the
      // frame would be given up at once.
      if (got == 0) until = AmqpClock::now() + kAmqpStep;  // the rest follows within a step
      got += static_cast<size_t>(r);
    }
    return true;
  }

  bool Write(const std::string& bytes) {
    return testsupport::SendWithin(fd, bytes.data(), bytes.size(), AmqpClock::now() + kAmqpStep).kind ==
           testsupport::SendOutcome::kSent;
  }

  bool Frame(uint8_t type, uint16_t ch, const std::string& payload) {
    // Seven bytes of type, channel and payload size go first and one end byte last. The size
    // counts the payload alone, so an empty heartbeat is 8 bytes with size 0.
    std::string f(7, '\0');
    f[0] = static_cast<char>(type);
    Put16(reinterpret_cast<uint8_t*>(&f[1]), ch);
    Put32(reinterpret_cast<uint8_t*>(&f[3]), static_cast<uint32_t>(payload.size()));
    f += payload;
    f += static_cast<char>(AMQP_FRAME_END);
    return Write(f);
  }

  // args is untyped, so it must point to the struct that belongs to id. The method number takes
  // the first 4 bytes of the buffer and the arguments follow; n counts only the arguments, hence
  // the 4 added when the payload is cut.
  bool Method(uint16_t ch, amqp_method_number_t id, void* args) {
    uint8_t buf[4096];
    Put32(buf, id);
    const int n = amqp_encode_method(id, args, amqp_bytes_t{sizeof buf - 4, buf + 4});
    if (n < 0) {
      ADD_FAILURE() << "AMQP stand-in: cannot encode method " << amqp_method_name(id);
      return false;
    }
    return Frame(AMQP_FRAME_METHOD, ch, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n) + 4));
  }

  // The broker speaks first once the protocol header is in: start goes out here, and the rest of
  // the handshake is answered step by step in Handle.
  void Serve() {
    uint8_t protocolHeader[8];
    if (!ReadFull(protocolHeader, sizeof protocolHeader)) return;
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.mechanisms = amqp_cstring_bytes("PLAIN");
    start.locales = amqp_cstring_bytes("en_US");
    if (!Method(0, AMQP_CONNECTION_START_METHOD, &start)) return;
    while (true) {
      uint8_t head[7];
      if (!ReadFull(head, sizeof head, true)) return;
      const uint16_t ch = static_cast<uint16_t>((head[1] << 8) | head[2]);
      // One byte more than the size is read, to take in the frame end: a payload of 12 bytes means
      // reading 13.
      std::string payload(Get32(head + 3) + 1, '\0');
      if (!ReadFull(reinterpret_cast<uint8_t*>(payload.data()), payload.size())) return;
      payload.pop_back();  // the frame end
      // This frees what the previous frame was decoded into, so whatever must last across frames
      // is kept as copies in publish and header.
      recycle_amqp_pool(&pool);
      if (!Handle(head[0], ch, payload)) return;
    }
  }

  // False once the connection is over.
  bool Handle(uint8_t type, uint16_t ch, const std::string& payload) {
    switch (type) {
      case AMQP_FRAME_HEARTBEAT:
        return Frame(AMQP_FRAME_HEARTBEAT, 0, "");
      case AMQP_FRAME_HEADER: {
        // The header payload opens with 12 fixed bytes: class and weight of 2 bytes each, then the
        // body size in 8.
        if (!publish || ch != channel || payload.size() < 12) return true;
        header = payload;
        size = 0;
        // The size has its high byte first. The cast keeps a byte of 0x80 or more from being
        // sign-extended into the upper bits.
        for (int i = 4; i < 12; ++i) size = (size << 8) | static_cast<uint8_t>(payload[static_cast<size_t>(i)]);
        void* decoded = nullptr;
        const amqp_bytes_t props{payload.size() - 12, const_cast<char*>(payload.data()) + 12};
        if (amqp_decode_properties(AMQP_BASIC_CLASS, &pool, props, &decoded) == 0) {
          const auto* p = static_cast<const amqp_basic_properties_t*>(decoded);
          // The flags say which properties were sent; without this one the content type stays
          // "(none)" as set when the publish began.
          if (p->_flags & AMQP_BASIC_CONTENT_TYPE_FLAG) publish->contentType = Text(p->content_type);
          if (p->_flags & AMQP_BASIC_DELIVERY_MODE_FLAG) publish->deliveryMode = p->delivery_mode;
        }
        haveHeader = true;
        // An empty body has no body frame, so such a publish is complete with its header.
        if (size > 0) return true;  // the body follows
        return Published();
      }
      case AMQP_FRAME_BODY:
        if (!publish || !haveHeader || ch != channel) return true;
        // A body larger than a frame comes in pieces. With a frame limit of 131072, of which 8
        // bytes are framing, 200000 bytes arrive as 131064 and then 68936.
        publish->body += payload;
        if (publish->body.size() < size) return true;
        return Published();
      case AMQP_FRAME_METHOD:
        break;
      default:
        return true;
    }
    if (payload.size() < 4) return false;
    const amqp_method_number_t id = Get32(reinterpret_cast<const uint8_t*>(payload.data()));
    void* args = nullptr;
    const amqp_bytes_t encoded{payload.size() - 4, const_cast<char*>(payload.data()) + 4};
    if (amqp_decode_method(id, &pool, encoded, &args) != 0) {
      ADD_FAILURE() << "AMQP stand-in: cannot decode method " << amqp_method_name(id);
      return false;
    }
    switch (id) {
      case AMQP_CONNECTION_START_OK_METHOD: {
        amqp_connection_tune_t tune{};
        tune.channel_max = 16;
        tune.frame_max = 131072;
        tune.heartbeat = 10;
        // The publisher replies with tune-ok, which needs no answer, and then opens the
        // connection.
        return Method(0, AMQP_CONNECTION_TUNE_METHOD, &tune);
      }
      case AMQP_CONNECTION_TUNE_OK_METHOD:
        return true;
      case AMQP_CONNECTION_OPEN_METHOD: {
        amqp_connection_open_ok_t ok{};
        ok.known_hosts = amqp_cstring_bytes("");
        return Method(0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok);
      }
      case AMQP_CHANNEL_OPEN_METHOD: {
        amqp_channel_open_ok_t ok{};
        ok.channel_id = amqp_cstring_bytes("");
        return Method(ch, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
      }
      case AMQP_CONFIRM_SELECT_METHOD: {
        confirming = true;
        amqp_confirm_select_ok_t ok{};
        return Method(ch, AMQP_CONFIRM_SELECT_OK_METHOD, &ok);
      }
      case AMQP_BASIC_PUBLISH_METHOD: {
        const auto* m = static_cast<const amqp_basic_publish_t*>(args);
        // Starts from an empty record and drops any publish that was not completed.
        publish.emplace();
        publish->exchange = Text(m->exchange);
        publish->routingKey = Text(m->routing_key);
        publish->mandatory = m->mandatory != 0;
        publish->immediate = m->immediate != 0;
        publish->contentType = "(none)";
        channel = ch;
        haveHeader = false;
        return true;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        return Method(ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        // The result does not matter: the session ends whether or not the peer still takes the
        // reply.
        Method(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        return false;
      }
      default:
        ADD_FAILURE() << "AMQP stand-in: unexpected method " << amqp_method_name(id);
        return false;
    }
  }

  // A whole publish came: kept, returned when no queue is bound for its
  // key, and confirmed when confirms are on.
  bool Published() {
    // Moved out and reset first, so that later frames cannot add to a finished publish.
    Publish p = std::move(*publish);
    publish.reset();
    haveHeader = false;
    const bool routed = broker.bound_.count(p.routingKey) != 0;
    // Copied before p is moved into the list; the return below still needs these texts.
    const std::string exchange = p.exchange, key = p.routingKey, body = p.body;
    {
      std::lock_guard<std::mutex> lk(broker.mu_);
      broker.publishes_.push_back(std::move(p));
    }
    // Wakes a test waiting in Publishes as soon as the publish is recorded, before any return or
    // confirm goes out.
    broker.cv_.notify_all();
    ++tag;
    if (!routed) {
      // The return goes out before the ack: a publisher takes the ack as the last word on a
      // message, so it must already know that the message was unroutable.
      amqp_basic_return_t ret{};
      ret.reply_code = 312;
      ret.reply_text = amqp_cstring_bytes("NO_ROUTE");
      ret.exchange = amqp_cstring_bytes(exchange.c_str());
      ret.routing_key = amqp_cstring_bytes(key.c_str());
      if (!Method(channel, AMQP_BASIC_RETURN_METHOD, &ret)) return false;
      // The message as it was published: its properties name the publish.
      if (!Frame(AMQP_FRAME_HEADER, channel, header)) return false;
      if (!body.empty() && !Frame(AMQP_FRAME_BODY, channel, body)) return false;
    }
    if (!confirming) return true;
    amqp_basic_ack_t ack{};
    // Each publish gets its own ack, with tags counting from 1 in the order the publishes were
    // completed.
    ack.delivery_tag = tag;
    return Method(channel, AMQP_BASIC_ACK_METHOD, &ack);
  }
};

AmqpStandIn::AmqpStandIn(std::set<std::string> bound) : bound_(std::move(bound)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one; it is read back below for the tests to
  // connect to.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0) {
    ADD_FAILURE() << "AMQP stand-in: cannot listen";
    return;
  }
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when everything Serve uses is in place. After a failed listen there is no
  // thread, which is why the destructor checks joinable.
  thread_ = std::thread([this] { Serve(); });
}

AmqpStandIn::~AmqpStandIn() {
  stop_.store(true);
  // The thread is joined before the listener is closed, so it never polls a descriptor that is
  // closed or already reused.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

// Connections are served one after another on this thread: a second publisher waits in the listen
// queue until the first session ends.
void AmqpStandIn::Serve() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      Session session(*this, fd);
      session.Serve();
    }
    ::close(fd);
  }
}

// Waits up to 10 seconds for the count, then returns a copy of whatever has come, so the caller
// has to check the size itself.
std::vector<AmqpStandIn::Publish> AmqpStandIn::Publishes(size_t atLeast) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, kAmqpStep, [&] { return publishes_.size() >= atLeast; });
  return publishes_;
}

mq::Handle NewAmqpPublisher(uint16_t port, const std::string& exchange, bool requireAck) {
  LogToJsonFile();
  mq::Config cfg;
  cfg.Type = "rabbit";
  cfg.Timeout = 10s;
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = port;
  cfg.Rabbit.Username = "guest";
  cfg.Rabbit.Password = "guest";
  cfg.Rabbit.Exchange = exchange;
  cfg.RequireAck = requireAck;
  mq::Handle h;
  const base::Error err = mq::NewMQ(cfg, h);
  EXPECT_FALSE(err) << err.Message();
  return h;
}

// ---------------------------------------------------------------- gateway link

struct GatewayRig::Impl {
  // Members are destroyed in reverse order, so the client goes before the state, driver and app it
  // was given, and the driver before its runtime.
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
  // Listening on port 0 lets the system choose the port, so it has to come before sim.port() is
  // read into the settings.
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
  // The client goes first, so that it hands the driver no more work while the runtime is being
  // stopped.
  impl_->client.reset();
  impl_->rt.Stop();  // before the driver goes: queued work refers to it
}

gatewaysim::Gateway& GatewayRig::sim() { return impl_->sim; }

// Kept apart from the constructor so that a test can prepare the simulated gateway first. The
// start state belongs to the rig, so a client made by a second call is given the same one.
void GatewayRig::StartClient() {
  impl_->client = std::make_unique<gateway::GrpcClient>(impl_->app, impl_->drv, impl_->state, impl_->settings);
  impl_->client->start();
}

}  // namespace compat
