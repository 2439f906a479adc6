#include "tests/service/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace servicetest {

// ---------------------------------------------------------------- app

base::Error RecordingApp::FindDevice(const base::Context&, const std::string&, const std::string&, json::Json&) {
  return base::Error::New("not found");
}

// The value is turned into text here, so a test compares plain strings. The notify wakes a WaitFor
// at once instead of at its next poll.
void RecordingApp::Log(const char* level, const std::string& t, const std::string& id, const base::Value& m) {
  std::lock_guard<std::mutex> lk(mu_);
  deviceLogs.push_back(DeviceLog{level, t, id, base::ToText(m)});
  cv_.notify_all();
}

// The log is recorded even when FailRunLog has set an error, so a test can check both the attempt
// and the driver's reaction to its failure.
base::Error RecordingApp::RunLog(const base::Context&, const entity::Log& log) {
  std::lock_guard<std::mutex> lk(mu_);
  runLogs.push_back(log);
  cv_.notify_all();
  return failRunLog_;
}

// An event under hold is counted but not yet recorded; it reaches events only once the hold ends.
// FailWrites applies here too, while RefuseWrites affects points only.
base::Error RecordingApp::WriteEvent(const base::Context&, const entity::Event& event) {
  std::unique_lock<std::mutex> lk(mu_);
  if (holdEvents_) {
    ++heldEvents;
    // Announces the new count before blocking, so a test waiting for heldEvents to rise sees it.
    // The wait then gives up the mutex, which lets HoldEvents(false) and the other App calls in.
    cv_.notify_all();
    cv_.wait(lk, [this] { return !holdEvents_; });
    --heldEvents;
  }
  events.push_back(event);
  cv_.notify_all();
  return failWrites_;
}

// Blocks the calling thread during a hold, unlike PublishPoint, which queues. Refusal is decided
// after the wait, so the settings in force at release count, not those at the call.
base::Error RecordingApp::WritePoints(const base::Context&, const entity::Point& point) {
  std::unique_lock<std::mutex> lk(mu_);
  if (hold_) {
    ++heldWrites;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
    --heldWrites;
  }
  return takeLocked(point);
}

// Refusal is tested before recording: after RefuseWrites(2, e) the first two points return e and
// are dropped, and the third is stored. An error from FailWrites is different: the point is stored
// and the error is returned as well.
base::Error RecordingApp::takeLocked(const entity::Point& point) {
  if (refuse_ > 0) {
    --refuse_;
    ++writesRefused;
    cv_.notify_all();
    return refusal_;
  }
  points.push_back(point);
  cv_.notify_all();
  return failWrites_;
}

void RecordingApp::PublishPoint(const driver::PreparedPoint& prepared, Done done) {
  // The point can be read only from the plain form. For any other kind the assertion fails the
  // test and returns from this method, and done is not called.
  const auto* plain = dynamic_cast<const driver::detail::PlainPoint*>(&prepared);
  ASSERT_NE(plain, nullptr);
  base::Error err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (hold_) {
      ++heldWrites;
      // Keeps its own copy of the point, so nothing here depends on how long the caller's prepared
      // object lives.
      held_.emplace_back(plain->point, std::move(done));
      cv_.notify_all();
      return;
    }
    err = takeLocked(plain->point);
  }
  // Called with the mutex free, because the callback may call back into this App and the mutex is
  // not recursive.
  done(err);
}

// Settles the queued points in arrival order under one lock, then runs the callbacks without it.
// With three points queued and one refusal left, the first gets the refusal and the other two are
// stored.
void RecordingApp::releaseHeld() {
  std::vector<std::pair<entity::Point, Done>> held;
  std::vector<base::Error> outcomes;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Taking the whole queue in one step means each callback runs once, even if two threads
    // release together.
    held.swap(held_);
    // Subtracts the queue's size instead of setting zero, since threads blocked in WritePoints
    // share this counter and take themselves off it.
    heldWrites -= static_cast<int>(held.size());
    for (auto& [point, done] : held) outcomes.push_back(takeLocked(point));
  }
  for (size_t i = 0; i < held.size(); ++i) held[i].second(outcomes[i]);
}

void RecordingApp::HoldWrites(bool hold) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Must change before releaseHeld runs. A publish that saw the hold is already queued and gets
    // released, and a later one goes straight through; the other order could strand a point in the
    // queue.
    hold_ = hold;
    cv_.notify_all();
  }
  if (!hold) releaseHeld();
}

void RecordingApp::HoldEvents(bool hold) {
  std::lock_guard<std::mutex> lk(mu_);
  holdEvents_ = hold;
  cv_.notify_all();
}

int RecordingApp::HeldEvents() {
  std::lock_guard<std::mutex> lk(mu_);
  return heldEvents;
}

void RecordingApp::ReleaseWrites() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = false;
    holdEvents_ = false;
    // Cleared before the queue is settled, so points still held are recorded instead of refused.
    // An error set by FailWrites stays in force.
    refuse_ = 0;
    cv_.notify_all();
  }
  releaseHeld();
}

int RecordingApp::HeldWrites() {
  std::lock_guard<std::mutex> lk(mu_);
  return heldWrites;
}

// The predicate runs with the mutex held, so it must read the public fields directly; calling
// Points() or HeldWrites() from it would lock the same mutex twice. It is tested before the
// deadline, so even a zero timeout checks it once.
bool RecordingApp::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  // Also polls: some predicates watch state that no App call announces
  // (a server's client table).
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(mu_);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    cv_.wait_for(lk, 10ms);
  }
  return true;
}

// Returns a copy made under the lock, so the caller can walk it while driver threads keep
// appending. The three getters below do the same.
std::vector<entity::Point> RecordingApp::Points() {
  std::lock_guard<std::mutex> lk(mu_);
  return points;
}
std::vector<entity::Event> RecordingApp::Events() {
  std::lock_guard<std::mutex> lk(mu_);
  return events;
}
std::vector<entity::Log> RecordingApp::RunLogs() {
  std::lock_guard<std::mutex> lk(mu_);
  return runLogs;
}
std::vector<RecordingApp::DeviceLog> RecordingApp::DeviceLogs() {
  std::lock_guard<std::mutex> lk(mu_);
  return deviceLogs;
}
void RecordingApp::FailWrites(base::Error e) {
  std::lock_guard<std::mutex> lk(mu_);
  failWrites_ = std::move(e);
}
// Replaces any refusals still pending instead of adding to them. The writesRefused total is not
// reset.
void RecordingApp::RefuseWrites(int n, base::Error e) {
  std::lock_guard<std::mutex> lk(mu_);
  refuse_ = n;
  refusal_ = std::move(e);
}
int RecordingApp::WritesRefused() {
  std::lock_guard<std::mutex> lk(mu_);
  return writesRefused;
}
void RecordingApp::FailRunLog(base::Error e) {
  std::lock_guard<std::mutex> lk(mu_);
  failRunLog_ = std::move(e);
}

// ---------------------------------------------------------------- log

void SetUpLog() { testsupport::LogToFile("/tmp/gbt_service_tests_" + std::to_string(::getpid()) + ".log"); }

// ---------------------------------------------------------------- sockets

bool CanConnect(uint16_t port) {
  bool timedOut = false;
  const int fd = testsupport::ConnectWithin("127.0.0.1", port, testsupport::kStepBound, 0, &timedOut);
  // Neither accepted nor refused: the listener is there and takes no one.
  if (timedOut) ADD_FAILURE() << "a connect to port " << port << " was neither accepted nor refused";
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Device::Device(uint16_t port, const char* host, int recvBuffer) {
  bool timedOut = false;
  fd_ = testsupport::ConnectWithin(host, port, testsupport::kStepBound, recvBuffer, &timedOut);
  if (timedOut) {
    ADD_FAILURE() << "device: the service on " << host << " port " << port << " did not accept a connection within "
                  << testsupport::kStepBound.count() << " ms";
  }
}

Device::~Device() { Close(); }

// Gives 0 when there is no connection or the address can't be read. The storage type has room for
// IPv4 and IPv6, and the family decides which layout to read.
int Device::LocalPort() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void Device::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close harmless: the destructor would otherwise close a descriptor number the
  // process may have reused.
  fd_ = -1;
}

void Device::Reset() {
  if (fd_ < 0) return;
  // Linger on with zero seconds makes close discard unsent data and send a reset instead of the
  // normal end of stream.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Device::TrySend(const base::Bytes& bytes) {
  if (fd_ < 0) return false;
  // The flags turn a vanished peer into an error instead of a SIGPIPE that ends the process, and a
  // full buffer into an immediate return. A partial send also yields false, though its first bytes
  // are already in the stream.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(bytes.size());
}

bool Device::Send(const base::Bytes& bytes, std::chrono::milliseconds within) {
  if (fd_ < 0) return false;
  const testsupport::SendOutcome sent =
      testsupport::SendWithin(fd_, bytes.data(), bytes.size(), std::chrono::steady_clock::now() + within);
  if (sent.kind == testsupport::SendOutcome::kTimedOut) {
    ADD_FAILURE() << "device on local port " << LocalPort() << ": the service took only " << sent.written << " of "
                  << bytes.size() << " bytes within " << within.count()
                  << " ms, it has stopped reading this connection";
  }
  return sent.kind == testsupport::SendOutcome::kSent;
}

// Bytes beyond the returned frame stay in held_. If one recv brings two frames, the next call
// returns the second without touching the socket.
std::optional<base::Bytes> Device::ReadFrame(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    protocol::SplitResult r = protocol::Split(held_);
    if (r.frame) {
      base::Bytes f(r.frame->begin(), r.frame->end());
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(r.consumed));
      return f;
    }
    // Even without a whole frame, the bytes Split reports as consumed are dropped; the rest stays
    // as the start of a frame still arriving.
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(r.consumed));
    // Worked out anew each round against a fixed deadline, so a peer that trickles bytes can't
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    held_.insert(held_.end(), buf, buf + n);
  }
}

// Reads and discards whatever arrives until recv reports end of stream or an error, so a reset
// counts as closed too. Frames drained here are lost to ReadFrame. A device already closed on this
// side gives false.
bool Device::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- frames

base::Bytes DeviceFrame(const uitdsim::ObjectParams& opts, uint16_t seq, protocol::Command cmd, const base::Bytes& src) {
  // An encoding error gives an empty frame, not a test failure.
  auto [objects, err] = uitdsim::EncodeObjects(opts);
  if (err) return {};
  return RawFrame(opts.type, uitdsim::ObjectCount(opts), objects, seq, cmd, src);
}

// The count is passed along beside the objects without being compared here. The target is fixed to
// kCenter, the same address StandardConfig gives the instance.
base::Bytes RawFrame(uint8_t type, int count, const base::Bytes& objects, uint16_t seq, protocol::Command cmd,
                     const base::Bytes& src) {
  uitdsim::FrameHeader h;
  h.command = cmd;
  h.seq = seq;
  h.source = src;
  h.target = kCenter;
  auto [pdu, err] = uitdsim::BuildFrame(h, type, count, objects);
  if (err) return {};
  return base::Bytes(pdu->Raw.begin(), pdu->Raw.end());
}

// Addresses appear in two notations on purpose of coverage: "1,2,3,4,5,171" is decimal and equals
// kSecondAddr, as 171 is 0xAB, and "10,11,12,13" names the same four bytes as "0a0b0c0d".
std::string StandardConfig() {
  return R"({
  "id": "inst1", "name": "gbt", "driverType": "gbt26875",
  "device": {"settings": {"address": "000000000001", "majorVersion": 1, "subVersion": 0}},
  "tables": [
    {"id": "t1", "project": "p1",
     "device": {"tags": [
       {"id": "fire", "name": "火警", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fire"},
       {"id": "fault", "name": "故障", "dataUnitType": 1, "systemType": 1, "systemAddress": 2, "buildingSystemState": "fault"},
       {"id": "compFire", "dataUnitType": 2, "systemType": 1, "systemAddress": 2, "componentType": 31,
        "componentAddress": "0a0b0c0d", "buildingComponentRunningState": "fire"},
       {"id": "compDesc", "dataUnitType": 2, "systemType": 1, "systemAddress": 2, "componentType": 31,
        "componentAddress": "0a0b0c0d", "buildingComponentRunningState": "description"},
       {"id": "temp", "dataUnitType": 3, "systemType": 1, "systemAddress": 2, "componentType": 31,
        "componentAddress": "10,11,12,13", "buildingComponentAnalog": "temperature"},
       {"id": "ver", "dataUnitType": 5, "systemType": 1, "systemAddress": 2},
       {"id": "cfg", "dataUnitType": 6, "systemType": 1, "systemAddress": 2},
       {"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"},
       {"id": "uitdState", "dataUnitType": 21, "uitdRunningState": "state"},
       {"id": "uitdVer", "dataUnitType": 25},
       {"id": "uitdCfg", "dataUnitType": 26},
       {"id": "uitdTime", "dataUnitType": 28}
     ]},
     "devices": [
       {"id": "d1", "device": {"settings": {"deviceAddress": "0A0B0C0D0E0F"}}}
     ]},
    {"id": "t2", "project": "p1",
     "device": {"tags": [{"id": "uitdFire", "dataUnitType": 21, "uitdRunningState": "fire"}]},
     "devices": [
       {"id": "d2", "device": {"settings": {"deviceAddress": "1,2,3,4,5,171"}}}
     ]}
  ]
})";
}

}  // namespace servicetest

namespace servicetest {

void DriverTest::SetUp() {
  SetUpLog();
  port = FreePort();
  drv = std::make_unique<service::QuellmarkDriver>(rt, port);
  ASSERT_FALSE(drv->Start(ctx, app, Bytes(StandardConfig())));
}

// Holds go first: a driver thread blocked in a held write could never finish, and stopping the
// runtime, which joins its threads, would hang. GoogleTest runs this even after a failed assertion
// in SetUp.
void DriverTest::TearDown() {
  app.ReleaseWrites();
  if (drv) drv->Stop(ctx, app);
  rt.Stop();
}

// The confirmation is read off here, so the caller's next ReadFrame returns whatever the service
// sends after it.
std::unique_ptr<Device> DriverTest::Heard(const base::Bytes& addr) {
  auto d = std::make_unique<Device>(port);
  uitdsim::ObjectParams s;
  s.type = 25;
  d->Send(DeviceFrame(s, 1, protocol::Command::SendData, addr));
  EXPECT_TRUE(d->ReadFrame().has_value());
  return d;
}

// The JSON goes to the driver as raw bytes without being parsed here, so malformed text reaches it
// unchanged.
std::pair<base::Value, base::Error> DriverTest::Run(const std::string& table, const std::string& id,
                                                    const std::string& commandJson, const std::string& serialNo) {
  entity::Command c;
  c.Table = table;
  c.Id = id;
  c.SerialNo = serialNo;
  c.Command = Bytes(commandJson);
  return drv->Run(ctx, app, c);
}

}  // namespace servicetest
