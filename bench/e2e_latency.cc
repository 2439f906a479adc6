// Frames to points, end to end, measured from outside the service: device
// connections on one side, a subscriber on the broker on the other.
//
//   --mode latency  N device connections send analog frames at --rate frames/s
//                   in all; each frame's analog value is a per-device counter,
//                   so the point it becomes can be told apart on the broker.
//                   The clock starts when the write of the frame's last byte
//                   returns and stops when the point arrives at the
//                   subscriber, and again when the confirmation of the frame
//                   (the answer with its serial number) comes back on its
//                   connection. Prints counts, lost, and the percentiles of
//                   both.
//   --mode count    only the subscriber: points per second on data/# over the
//                   window (devices are driven by someone else, e.g.
//                   uitd-sim --load); with --pid, that process's CPU time per
//                   1,000 points over the same window.
//   --mode paho     the minimal publisher beside the service: the payload of
//                   --payload-file published through Paho directly, as fast as
//                   the broker takes it, on the devices' topics, counted by the
//                   same subscriber.
//   --mode instance prints an instance configuration for the gateway
//                   stand-in: N devices with the addresses used here and by
//                   uitd-sim --load (the first one counting up), one analog
//                   tag "n" and one fire-alarm tag "fire".
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <MQTTAsync.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "pkg/protocol/pdu.h"
#include "tools/uitd-sim/frames.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string mode = "latency";
  std::string host = "127.0.0.1";
  int port = 0;       // device port of the service
  int mqttPort = 1883;
  int connections = 1000;
  double rate = 2000;
  double duration = 10;
  double warmup = 2;
  std::string address = "200000000000";
  std::string center = "000000000001";
  std::string project = "bench", table = "t-bench";
  std::string payloadFile;
  int window = 64;  // paho mode: publishes in flight
  int pid = 0;
};

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// CPU time (user + system) of a process in seconds; negative if unknown.
double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) rest >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------ subscriber

// Send times of the frames in flight: one slot per (device, counter).
// kInFlight marks a frame whose write has not returned yet: a point can
// overtake the sender's bookkeeping on a loaded machine.
constexpr int kCounterSpan = 32768;
constexpr int64_t kInFlight = -1;
constexpr int64_t kSlowNs = 100'000'000;

struct Tracker {
  explicit Tracker(int devices) : sentAt(static_cast<size_t>(devices) * kCounterSpan) {}
  std::vector<std::atomic<int64_t>> sentAt;  // 0: nothing expected
  std::atomic<int64_t> measureFrom{INT64_MAX};
  base::Mutex mu;
  std::vector<uint32_t> latenciesUs GUARDED_BY(mu);
  // Send times of the points that took longer than kSlow: whether the tail
  // is spread out or one stall.
  std::vector<int64_t> slowSentAt GUARDED_BY(mu);
  std::atomic<uint64_t> matched{0}, unexpected{0};
};

class Subscriber {
 public:
  Subscriber(const Options& opt, Tracker* tracker) : opt_(opt), tracker_(tracker) {}
  ~Subscriber() {
    if (client_ == nullptr) return;
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 250;
    MQTTAsync_disconnect(client_, &d);
    MQTTAsync_destroy(&client_);
  }

  bool Start(const char* clientId) {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(opt_.mqttPort);
    MQTTAsync_create(&client_, uri.c_str(), clientId, MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_setCallbacks(client_, this, nullptr, &Subscriber::Arrived, nullptr);
    if (!Connect(client_)) return false;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    Waiter subscribed;
    ro.onSuccess = Waiter::Ok;
    ro.onFailure = Waiter::Failed;
    ro.context = &subscribed;
    return MQTTAsync_subscribe(client_, "data/#", 0, &ro) == MQTTASYNC_SUCCESS && subscribed.Wait();
  }

  uint64_t received() const { return received_; }

  static bool Connect(MQTTAsync client) {
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.cleansession = 1;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    Waiter connected;
    co.onSuccess = Waiter::Ok;
    co.onFailure = Waiter::Failed;
    co.context = &connected;
    return MQTTAsync_connect(client, &co) == MQTTASYNC_SUCCESS && connected.Wait();
  }

  // The calls of Paho report back on its own thread.
  struct Waiter {
    base::Mutex mu;
    base::CondVar cv;
    int state GUARDED_BY(mu) = 0;  // 0 pending, 1 ok, 2 failed
    static void Ok(void* c, MQTTAsync_successData*) { static_cast<Waiter*>(c)->Set(1); }
    static void Failed(void* c, MQTTAsync_failureData*) { static_cast<Waiter*>(c)->Set(2); }
    void Set(int s) {
      base::MutexLock lock(mu);
      state = s;
      cv.NotifyAll();
    }
    bool Wait() {
      const auto deadline = Clock::now() + 10s;
      base::MutexLock lock(mu);
      while (state == 0 && cv.WaitUntil(mu, deadline)) {
      }
      return state == 1;
    }
  };

 private:
  static int Arrived(void* ctx, char* topic, int topicLen, MQTTAsync_message* m) {
    const int64_t now = NowNs();
    auto* self = static_cast<Subscriber*>(ctx);
    self->received_++;
    if (self->tracker_ != nullptr) {
      const std::string t = topicLen > 0 ? std::string(topic, static_cast<size_t>(topicLen)) : std::string(topic);
      const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
      self->Match(t, payload, now);
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }

  void Match(const std::string& topic, const std::string& payload, int64_t now) {
    const size_t dash = topic.rfind("/dev-");
    const size_t field = payload.find("\"n\":");
    if (dash == std::string::npos || field == std::string::npos) {
      tracker_->unexpected++;
      return;
    }
    const long device = std::strtol(topic.c_str() + dash + 5, nullptr, 10);
    const long counter = std::lround(std::strtod(payload.c_str() + field + 4, nullptr));
    if (device < 0 || device >= opt_.connections || counter <= 0 || counter >= kCounterSpan) {
      tracker_->unexpected++;
      return;
    }
    auto& slot = tracker_->sentAt[static_cast<size_t>(device) * kCounterSpan + static_cast<size_t>(counter)];
    int64_t sent = slot.load();
    while (sent == kInFlight) {
      std::this_thread::yield();
      sent = slot.load();
    }
    if (sent == 0 || !slot.compare_exchange_strong(sent, 0)) {
      tracker_->unexpected++;  // a duplicate, or a frame of an earlier run
      return;
    }
    tracker_->matched++;
    if (sent < tracker_->measureFrom) return;
    base::MutexLock lock(tracker_->mu);
    tracker_->latenciesUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sent) / 1000));
    if (now - sent > kSlowNs) tracker_->slowSentAt.push_back(sent);
  }

  const Options& opt_;
  Tracker* tracker_;
  MQTTAsync client_ = nullptr;
  std::atomic<uint64_t> received_{0};
};

// ------------------------------------------------------------ devices

int Connect(const Options& opt) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opt.port));
  inet_pton(AF_INET, opt.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const base::Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Send times of the frames whose confirmation is awaited: per device a ring
// indexed by serial number. A slot packs the send time (ns after `origin`)
// with the serial number, so that one atomic word tells the reader both
// whether the slot is the frame it answers and when it left; a ring rather
// than a slot per counter value, since at the rates used here only a few
// frames of a device are ever unconfirmed at once.
constexpr int kConfirmRing = 1024;
constexpr uint64_t kPendingTime = (uint64_t{1} << 48) - 1;  // the write has not returned yet

class ConfirmTracker {
 public:
  explicit ConfirmTracker(int devices) : slots_(static_cast<size_t>(devices) * kConfirmRing), origin_(NowNs()) {}

  // Brackets the write of a frame: Sending before it, Sent once it returned
  // (Forget if it failed).
  void Sending(size_t device, uint16_t seq) { Slot(device, seq) = Pack(kPendingTime, seq); }
  void Sent(size_t device, uint16_t seq, int64_t at) {
    Slot(device, seq) = Pack(static_cast<uint64_t>(std::max<int64_t>(1, at - origin_)), seq);
  }
  void Forget(size_t device, uint16_t seq) { Slot(device, seq) = 0; }

  // The send time of the frame `seq` of `device` if it is awaited (it is no
  // longer afterwards), 0 for a confirmation nothing waits for: a repeated
  // answer, one of an earlier run, or one so late that the ring came round.
  int64_t Confirmed(size_t device, uint16_t seq) {
    auto& slot = Slot(device, seq);
    uint64_t v = slot.load();
    while ((v & 0xffff) == seq && (v >> 16) == kPendingTime) {  // answered before our write returned
      std::this_thread::yield();
      v = slot.load();
    }
    if (v == 0 || (v & 0xffff) != seq || !slot.compare_exchange_strong(v, 0)) return 0;
    return origin_ + static_cast<int64_t>(v >> 16);
  }

 private:
  static uint64_t Pack(uint64_t time, uint16_t seq) { return time << 16 | seq; }
  std::atomic<uint64_t>& Slot(size_t device, uint16_t seq) { return slots_[device * kConfirmRing + seq % kConfirmRing]; }

  std::vector<std::atomic<uint64_t>> slots_;
  const int64_t origin_;
};

// What the confirmation reader saw. The latencies are the reader thread's
// alone until it has been joined.
struct ConfirmStats {
  std::vector<uint32_t> latenciesUs;
  std::atomic<uint64_t> measured{0};
  std::atomic<uint64_t> denied{0}, unexpected{0}, other{0}, bad{0};
};

// Reads the service's answers on every device connection (so that its
// writes never block on us) and times each confirmation against the send of
// the frame whose serial number it echoes.
void ConfirmLoop(const std::vector<int>& fds, ConfirmTracker& tracker, const std::atomic<int64_t>& measureFrom,
                 ConfirmStats& stats, const std::atomic<bool>& stop) {
  const int ep = epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<base::Bytes> held(fds.size());
  std::vector<epoll_event> evs(256);
  uint8_t buf[4096];
  while (!stop) {
    const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
    for (int i = 0; i < n; ++i) {
      const size_t device = evs[i].data.u64;
      const ssize_t got = ::recv(fds[device], buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) epoll_ctl(ep, EPOLL_CTL_DEL, fds[device], nullptr);
        continue;
      }
      const int64_t now = NowNs();
      base::Bytes& in = held[device];
      in.insert(in.end(), buf, buf + got);
      size_t off = 0;
      while (off < in.size()) {
        const protocol::SplitResult r = protocol::Split(base::BytesView(in.data() + off, in.size() - off));
        off += r.consumed;
        if (!r.frame) {
          if (r.consumed == 0) break;
          continue;
        }
        auto [pdu, err] = protocol::Unmarshal(*r.frame);
        if (err || !r.valid) {
          stats.bad++;
          continue;
        }
        if (pdu.Control.Command == protocol::Command::Deny) {
          stats.denied++;  // the frame stays unconfirmed: counted as missing
          continue;
        }
        if (pdu.Control.Command != protocol::Command::Confirm) {
          stats.other++;  // a command of the centre
          continue;
        }
        const int64_t sent = tracker.Confirmed(device, pdu.Control.Seq);
        if (sent == 0) {
          stats.unexpected++;
        } else if (sent >= measureFrom) {
          stats.latenciesUs.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sent) / 1000));
          stats.measured++;
        }
      }
      in.erase(in.begin(), in.begin() + static_cast<long>(off));
    }
  }
  ::close(ep);
}

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

// "<what> ms: p50 .. p90 .. p99 .. p99.9 .. max .."
void PrintPercentiles(const char* what, std::vector<uint32_t>& v) {
  const uint32_t maxUs = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  const double p50 = Percentile(v, 0.50), p90 = Percentile(v, 0.90), p99 = Percentile(v, 0.99),
               p999 = Percentile(v, 0.999);
  std::printf("%s ms: p50 %.3f p90 %.3f p99 %.3f p99.9 %.3f max %.3f\n", what, p50, p90, p99, p999, maxUs / 1000.0);
}

int RunLatency(const Options& opt) {
  auto [first, aerr] = uitdsim::ParseAddress(opt.address, 6);
  auto [center, cerr] = uitdsim::ParseAddress(opt.center, 6);
  if (aerr || cerr) {
    std::fprintf(stderr, "e2e_latency: bad address\n");
    return 2;
  }
  Tracker tracker(opt.connections);
  Subscriber sub(opt, &tracker);
  if (!sub.Start("e2e-latency")) {
    std::fprintf(stderr, "e2e_latency: cannot subscribe on 127.0.0.1:%d\n", opt.mqttPort);
    return 1;
  }
  std::vector<int> fds;
  for (int i = 0; i < opt.connections; ++i) {
    const int fd = Connect(opt);
    if (fd < 0) {
      std::fprintf(stderr, "e2e_latency: connection %d to %s:%d failed: %s\n", i, opt.host.c_str(), opt.port,
                   std::strerror(errno));
      return 1;
    }
    fds.push_back(fd);
  }
  std::atomic<bool> stop{false};
  ConfirmTracker confirms(opt.connections);
  ConfirmStats confirmStats;
  std::thread reader(ConfirmLoop, std::cref(fds), std::ref(confirms), std::cref(tracker.measureFrom),
                     std::ref(confirmStats), std::cref(stop));

  std::vector<uint16_t> counter(fds.size(), 0);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / opt.rate));
  const auto t0 = Clock::now();
  const auto measureAt = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
  const auto end = measureAt + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
  uint64_t sentMeasured = 0, failed = 0;
  bool measuring = false;
  for (uint64_t k = 0;; ++k) {
    const auto due = t0 + interval * static_cast<Clock::rep>(k);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    if (!measuring && Clock::now() >= measureAt) {
      measuring = true;
      tracker.measureFrom = NowNs();
    }
    const size_t d = k % fds.size();
    if (++counter[d] >= kCounterSpan) counter[d] = 1;
    const uint16_t c = counter[d];
    uitdsim::ObjectParams p;
    p.type = 3;
    p.analogs = {{3, static_cast<int16_t>(c)}};
    auto [objects, oerr] = uitdsim::EncodeObjects(p);
    uitdsim::FrameHeader h;
    h.seq = c;
    h.source = uitdsim::AddressPlus(first, static_cast<uint32_t>(d));
    h.target = center;
    auto [pdu, ferr] = uitdsim::BuildFrame(h, p.type, uitdsim::ObjectCount(p), objects);
    if (oerr || ferr) {
      std::fprintf(stderr, "e2e_latency: %s\n", (oerr ? oerr : ferr).Message().c_str());
      return 2;
    }
    auto& slot = tracker.sentAt[d * kCounterSpan + c];
    slot = kInFlight;
    confirms.Sending(d, c);
    if (!WriteAll(fds[d], base::Bytes(pdu->Raw.begin(), pdu->Raw.end()))) {
      slot = 0;
      confirms.Forget(d, c);
      failed++;
      continue;
    }
    const int64_t sentAt = NowNs();
    slot = sentAt;
    confirms.Sent(d, c, sentAt);
    if (measuring) sentMeasured++;
  }
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - measureAt).count();
  // The last points and confirmations: wait until none is missing or
  // nothing came for a second.
  for (uint64_t last = 0, idle = 0; idle < 20;) {
    std::this_thread::sleep_for(50ms);
    const uint64_t seen = tracker.matched + confirmStats.measured;
    idle = seen == last ? idle + 1 : 0;
    last = seen;
    base::MutexLock lock(tracker.mu);
    if (tracker.latenciesUs.size() >= sentMeasured && confirmStats.measured >= sentMeasured) break;
  }
  stop = true;
  reader.join();
  for (int fd : fds) ::close(fd);

  base::MutexLock lock(tracker.mu);
  std::vector<uint32_t>& v = tracker.latenciesUs;
  const uint64_t count = v.size();
  std::printf("frames sent: %llu in %.2f s (%.0f/s) over %d devices, %llu writes failed\n",
              static_cast<unsigned long long>(sentMeasured), sendSeconds, sentMeasured / sendSeconds, opt.connections,
              static_cast<unsigned long long>(failed));
  std::printf("points: %llu, lost: %llu, unexpected: %llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(sentMeasured > count ? sentMeasured - count : 0),
              static_cast<unsigned long long>(tracker.unexpected.load()));
  const uint64_t confirmed = confirmStats.latenciesUs.size();
  std::printf("confirmations: %llu, missing: %llu, denied: %llu, unexpected: %llu, other frames: %llu, bad: %llu\n",
              static_cast<unsigned long long>(confirmed),
              static_cast<unsigned long long>(sentMeasured > confirmed ? sentMeasured - confirmed : 0),
              static_cast<unsigned long long>(confirmStats.denied.load()),
              static_cast<unsigned long long>(confirmStats.unexpected.load()),
              static_cast<unsigned long long>(confirmStats.other.load()),
              static_cast<unsigned long long>(confirmStats.bad.load()));
  PrintPercentiles("frame->point", v);
  PrintPercentiles("frame->confirmation", confirmStats.latenciesUs);
  std::vector<int64_t>& slow = tracker.slowSentAt;
  if (!slow.empty()) {
    std::sort(slow.begin(), slow.end());
    const int64_t from = tracker.measureFrom;
    std::printf("over 100 ms: %zu points, sent between %.2f s and %.2f s of the window\n", slow.size(),
                static_cast<double>(slow.front() - from) / 1e9, static_cast<double>(slow.back() - from) / 1e9);
  }
  return 0;
}

// ------------------------------------------------------------ counting

// Counts points over [warmup, warmup + duration) and prints the rate.
void CountWindow(const Options& opt, const Subscriber& sub, const char* who) {
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
  const uint64_t n0 = sub.received();
  const double cpu0 = opt.pid > 0 ? CpuSeconds(opt.pid) : -1;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
  const uint64_t n = sub.received() - n0;
  const double cpu1 = opt.pid > 0 ? CpuSeconds(opt.pid) : -1;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%s: %llu points in %.2f s: %.0f points/s\n", who, static_cast<unsigned long long>(n), secs, n / secs);
  if (cpu0 >= 0 && cpu1 >= 0 && n > 0) {
    std::printf("cpu of pid %d: %.3f s in the window (%.0f%% of one core), %.2f ms per 1,000 points\n", opt.pid,
                cpu1 - cpu0, 100 * (cpu1 - cpu0) / secs, 1e6 * (cpu1 - cpu0) / static_cast<double>(n));
  }
  std::fflush(stdout);
}

int RunCount(const Options& opt) {
  Subscriber sub(opt, nullptr);
  if (!sub.Start("e2e-count")) {
    std::fprintf(stderr, "e2e_latency: cannot subscribe on 127.0.0.1:%d\n", opt.mqttPort);
    return 1;
  }
  std::printf("subscribed\n");
  std::fflush(stdout);
  CountWindow(opt, sub, "service");
  return 0;
}

// The minimal publisher: one Paho client, a bounded number of publishes in
// flight, nothing else between the payload and the broker.
int RunPaho(const Options& opt) {
  std::ifstream f(opt.payloadFile);
  std::string payload((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
  if (payload.empty()) {
    std::fprintf(stderr, "e2e_latency: no payload in %s\n", opt.payloadFile.c_str());
    return 2;
  }
  Subscriber sub(opt, nullptr);
  if (!sub.Start("e2e-count")) {
    std::fprintf(stderr, "e2e_latency: cannot subscribe on 127.0.0.1:%d\n", opt.mqttPort);
    return 1;
  }
  MQTTAsync client = nullptr;
  const std::string uri = "tcp://127.0.0.1:" + std::to_string(opt.mqttPort);
  MQTTAsync_create(&client, uri.c_str(), "e2e-minimal-publisher", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (!Subscriber::Connect(client)) {
    std::fprintf(stderr, "e2e_latency: publisher cannot connect\n");
    MQTTAsync_destroy(&client);
    return 1;
  }
  struct Window {
    base::Mutex mu;
    base::CondVar cv;
    int inFlight GUARDED_BY(mu) = 0;
    static void Done(void* c, MQTTAsync_successData*) { static_cast<Window*>(c)->Release(); }
    static void Failed(void* c, MQTTAsync_failureData*) { static_cast<Window*>(c)->Release(); }
    void Release() {
      base::MutexLock lock(mu);
      inFlight--;
      cv.NotifyOne();
    }
  } window;
  std::vector<std::string> topics;
  for (int i = 0; i < opt.connections; ++i) {
    topics.push_back("data/" + opt.project + "/" + opt.table + "/dev-" + std::to_string(i));
  }
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (size_t k = 0; !stop; ++k) {
      {
        base::MutexLock lock(window.mu);
        while (window.inFlight >= opt.window) window.cv.Wait(window.mu);
        window.inFlight++;
      }
      MQTTAsync_message m = MQTTAsync_message_initializer;
      m.payload = payload.data();
      m.payloadlen = static_cast<int>(payload.size());
      MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
      ro.onSuccess = Window::Done;
      ro.onFailure = Window::Failed;
      ro.context = &window;
      if (MQTTAsync_sendMessage(client, topics[k % topics.size()].c_str(), &m, &ro) != MQTTASYNC_SUCCESS) {
        window.Release();
      }
    }
  });
  CountWindow(opt, sub, "minimal");
  stop = true;
  publisher.join();
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 1000;
  MQTTAsync_disconnect(client, &d);
  MQTTAsync_destroy(&client);
  return 0;
}

int PrintInstance(const Options& opt) {
  auto [first, err] = uitdsim::ParseAddress(opt.address, 6);
  if (err) {
    std::fprintf(stderr, "e2e_latency: bad address %s\n", opt.address.c_str());
    return 2;
  }
  std::string out = R"({"id":"gbt26875-bench","name":"bench","driverType":"gbt26875","groupId":"",)"
                    R"("device":{"settings":{"address":")" +
                    opt.center + R"(","majorVersion":1,"subVersion":0}},)"
                    R"("tables":[{"id":")" +
                    opt.table + R"(","project":")" + opt.project +
                    R"(","device":{"tags":[)"
                    R"({"id":"n","dataUnitType":3,"systemType":1,"systemAddress":1,"componentType":1,)"
                    R"("componentAddress":"00000001","buildingComponentAnalog":"temperature"},)"
                    R"({"id":"fire","dataUnitType":1,"systemType":1,"systemAddress":1,"buildingSystemState":"fire"}]},)"
                    R"("devices":[)";
  for (int i = 0; i < opt.connections; ++i) {
    out += std::string(i ? "," : "") + R"({"id":"dev-)" + std::to_string(i) +
           R"(","device":{"settings":{"deviceAddress":")" +
           base::HexEncode(uitdsim::AddressPlus(first, static_cast<uint32_t>(i)), true) + R"("}}})";
  }
  std::printf("%s]}]}\n", out.c_str());
  return 0;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void Usage() {
  std::fprintf(stderr,
               "usage: e2e_latency --mode latency|count|paho|instance [--port DEVICE_PORT] [--mqtt-port P]\n"
               "  [--connections N] [--rate FRAMES_PER_S] [--duration S] [--warmup S] [--address FIRST]\n"
               "  [--center ADDR] [--project P] [--table T] [--payload-file F] [--window W] [--pid PID]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    const char* v = argv[++i];
    if (a == "--mode") opt.mode = v;
    else if (a == "--host") opt.host = v;
    else if (a == "--port") opt.port = std::atoi(v);
    else if (a == "--mqtt-port") opt.mqttPort = std::atoi(v);
    else if (a == "--connections") opt.connections = std::max(1, std::atoi(v));
    else if (a == "--rate") opt.rate = std::max(1.0, std::atof(v));
    else if (a == "--duration") opt.duration = std::atof(v);
    else if (a == "--warmup") opt.warmup = std::atof(v);
    else if (a == "--address") opt.address = v;
    else if (a == "--center") opt.center = v;
    else if (a == "--project") opt.project = v;
    else if (a == "--table") opt.table = v;
    else if (a == "--payload-file") opt.payloadFile = v;
    else if (a == "--window") opt.window = std::max(1, std::atoi(v));
    else if (a == "--pid") opt.pid = std::atoi(v);
    else {
      Usage();
      return 2;
    }
  }
  RaiseFileLimit();
  if (opt.mode == "instance") return PrintInstance(opt);
  if (opt.mode == "count") return RunCount(opt);
  if (opt.mode == "paho") return RunPaho(opt);
  if (opt.mode == "latency") return RunLatency(opt);
  Usage();
  return 2;
}
