// Delivery a fire alarm can rely on, with the real binaries: frames
// confirmed in journal mode survive the service being killed (during a
// broker outage, and while it delivers after one); in delivered mode a frame
// is confirmed only once the broker has it; a damaged journal still starts;
// a journal that takes no more pauses reading instead of confirming what is
// not durable; a hung gateway holds back only events.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>

#include "tests/e2e/stack.h"

namespace {

using namespace e2e;

// Starts the service again after a kill, as its service manager would,
// every second until the stand-in has started it (the `n`-th start request
// answered).
bool RestartUntilStarted(Stack& s, size_t n, std::chrono::seconds deadline = 60s) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    if (s.RestartService(n, 3s)) return true;
    s.KillService();
    std::this_thread::sleep_for(1s);
  }
  return false;
}


// ---------------------------------------------------------------- journal

// Twenty devices report a numbered value every 200 ms. The broker stops;
// the service is killed in the middle of the outage and started again on
// the same journal; the broker comes back and the service is killed again
// while it delivers what piled up. Every frame any device had confirmed
// reaches a subscriber.
TEST(Journal, ConfirmedFramesSurviveKillsAcrossAnOutage) {
  constexpr int kDevices = 20;
  StackOptions opts;
  opts.instance = WriteInstance("journal-kill", kDevices);
  opts.durable = true;
  opts.mqtt = ", qos: 1";
  const std::string journalDir = testsupport::TempDir() + "/journal-kill-journal";
  opts.extra = "output: {ack: journal, journal: {dir: " + journalDir + "}}\n";
  Stack s(Broker::Mosquitto, "journal-kill", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  std::vector<Uitd> devs;
  for (int i = 0; i < kDevices; ++i) devs.emplace_back(s.devicePort(), DeviceAddress(i));
  std::vector<std::vector<int>> confirmed(kDevices);
  size_t starts = 1;
  enum Phase { kUp, kOutage, kKilledInOutage, kBack, kKilledDelivering, kDone } phase = kUp;
  const auto start = Clock::now();
  int n = 0;
  while (phase != kDone) {
    ++n;
    const auto due = start + n * 200ms;
    for (int i = 0; i < kDevices; ++i) {
      if (devs[i].Send(n, 2s)) confirmed[i].push_back(n);
    }
    const auto t = Clock::now() - start;
    if (phase == kUp && t > 2s) {
      s.mosquitto().Stop();
      phase = kOutage;
    } else if (phase == kOutage && t > 4s) {
      s.KillService();
      phase = kKilledInOutage;
    } else if (phase == kKilledInOutage && t > 6s) {
      s.mosquitto().Start();
      ASSERT_TRUE(RestartUntilStarted(s, starts++)) << s.Diagnosis();
      phase = kBack;
    } else if (phase == kBack) {
      // What the journal held is going out now: killed again in the middle.
      std::this_thread::sleep_for(150ms);
      s.KillService();
      ASSERT_TRUE(RestartUntilStarted(s, starts++)) << s.Diagnosis();
      phase = kKilledDelivering;
    } else if (phase == kKilledDelivering && t > 12s) {
      phase = kDone;
    }
    std::this_thread::sleep_until(due);
  }
  ExpectEveryConfirmedFrame(s, confirmed);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// A broker outage as a new user meets it: twenty devices keep reporting
// while the broker is down. Every frame is confirmed as long as the journal
// takes them (far more than the frames the service holds in memory per
// connection), the service killed in the outage starts again without the
// broker and confirms on, and once the broker is back every confirmed
// frame reaches a subscriber.
TEST(Journal, ConfirmsThroughAnOutageAndStartsWithoutTheBroker) {
  constexpr int kDevices = 20;
  constexpr int kPerPhase = 200;  // frames per device in each phase: beyond any bound per connection
  StackOptions opts;
  opts.instance = WriteInstance("journal-outage", kDevices);
  opts.durable = true;
  opts.mqtt = ", qos: 1";
  const std::string journalDir = testsupport::TempDir() + "/journal-outage-journal";
  opts.extra = "output: {ack: journal, journal: {dir: " + journalDir + "}}\n";
  Stack s(Broker::Mosquitto, "journal-outage", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  std::vector<Uitd> devs;
  for (int i = 0; i < kDevices; ++i) devs.emplace_back(s.devicePort(), DeviceAddress(i));
  std::vector<std::vector<int>> confirmed(kDevices);
  auto sendAll = [&](int from) {
    for (int n = from; n < from + kPerPhase; ++n) {
      for (int i = 0; i < kDevices; ++i) {
        // As a device does, a frame not confirmed is sent again (once the
        // service was killed, on a new connection).
        if (devs[i].Send(n, 5s) || devs[i].Send(n, 5s)) confirmed[i].push_back(n);
      }
    }
  };
  s.mosquitto().Stop();
  sendAll(1);
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(confirmed[i].size(), static_cast<size_t>(kPerPhase)) << "device " << i << "\n" << s.Diagnosis();
  }

  // Killed in the outage: it starts again without the broker.
  s.KillService();
  ASSERT_TRUE(s.RestartService(1)) << s.Diagnosis();  // the second start request (0-based)
  EXPECT_TRUE(s.service().WaitOut("后台重试连接")) << s.Diagnosis();
  sendAll(kPerPhase + 1);
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(confirmed[i].size(), static_cast<size_t>(2 * kPerPhase)) << "device " << i << "\n" << s.Diagnosis();
  }

  s.mosquitto().Start();
  ExpectEveryConfirmedFrame(s, confirmed, 120s);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// The journal's segment files, oldest first.
std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Damage {
  const char* name;
  std::function<void(const std::string& segment)> apply;
};

class DamagedJournal : public testing::TestWithParam<Damage> {};

// Frames are journaled while the broker is away and the service is killed;
// the journal is then damaged (cut in the middle of an entry, or one byte
// flipped). The service starts, says once what it skipped, delivers what
// precedes the damage and serves devices.
TEST_P(DamagedJournal, StartsAndKeepsWhatPrecedesTheDamage) {
  constexpr int kDevices = 1;
  StackOptions opts;
  opts.instance = WriteInstance(std::string("damaged-") + GetParam().name, kDevices);
  opts.durable = true;
  opts.mqtt = ", qos: 1";
  const std::string journalDir = testsupport::TempDir() + "/damaged-journal-" + GetParam().name;
  opts.extra = "output: {ack: journal, journal: {dir: " + journalDir + "}}\n";
  Stack s(Broker::Mosquitto, std::string("damaged-") + GetParam().name, opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  s.mosquitto().Stop();
  Uitd dev(s.devicePort(), DeviceAddress(0));
  for (int n = 1; n <= 40; ++n) ASSERT_TRUE(dev.Send(n)) << n;
  s.KillService();

  std::vector<std::string> segs = Segments(journalDir);
  ASSERT_FALSE(segs.empty());
  // The segment that holds the entries (the newest may be an empty head).
  std::string seg;
  for (const std::string& p : segs) {
    if (std::filesystem::file_size(p) > 200) seg = p;
  }
  ASSERT_FALSE(seg.empty());
  GetParam().apply(seg);

  s.mosquitto().Start();
  ASSERT_TRUE(RestartUntilStarted(s, 1)) << s.Diagnosis();
  EXPECT_TRUE(s.service().WaitOut("发现损坏的数据, 已跳过")) << s.Diagnosis();
  EXPECT_EQ(CountOf(s.service().Out(), "发现损坏的数据"), 1);
  // It serves: a new frame is confirmed.
  Uitd again(s.devicePort(), DeviceAddress(0));
  EXPECT_TRUE(again.Send(41));
  // What precedes the damage arrives (the first frames at least), and the
  // new one.
  std::vector<std::vector<int>> confirmed = {{1, 2, 3, 4, 5, 41}};
  ExpectEveryConfirmedFrame(s, confirmed);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedJournal,
    testing::Values(Damage{"cut",
                           [](const std::string& seg) {
                             // The last entry loses its end, as in a power cut.
                             std::filesystem::resize_file(seg, std::filesystem::file_size(seg) - 7);
                           }},
                    Damage{"flipped",
                           [](const std::string& seg) {
                             std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
                             const auto mid = static_cast<std::streamoff>(std::filesystem::file_size(seg) / 2);
                             f.seekg(mid);
                             char c = 0;
                             f.read(&c, 1);
                             c = static_cast<char>(c ^ 0x5A);
                             f.seekp(mid);
                             f.write(&c, 1);
                           }}),
    [](const testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

// The journal's disk is full (a small file system of its own): reading
// pauses with a clear error, nothing is confirmed that is not durable, and
// once the broker takes the backlog and space comes back, devices are read
// and confirmed again.
TEST(Journal, AFullDiskPausesReadingAndConfirmsNothingNotDurable) {
  const std::string journalDir = testsupport::TempDir() + "/full-journal";
  std::filesystem::create_directories(journalDir);
  if (::mount("tmpfs", journalDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{journalDir};

  // More than the file system takes before their backlogs pause them.
  constexpr int kDevices = 16;
  StackOptions opts;
  opts.instance = WriteInstance("full", kDevices);
  opts.durable = true;
  opts.mqtt = ", qos: 1";
  opts.extra = "output: {ack: journal, journal: {dir: " + journalDir + "}}\n";
  Stack s(Broker::Mosquitto, "full", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  s.mosquitto().Stop();

  std::vector<Uitd> devs;
  for (int i = 0; i < kDevices; ++i) devs.emplace_back(s.devicePort(), DeviceAddress(i));
  std::vector<std::vector<int>> confirmed(kDevices);
  for (int n = 1; n <= 200 && !s.service().WaitOut("数据帧写入本地持久化队列失败, 暂停接收", 0ms); ++n) {
    for (int i = 0; i < kDevices; ++i) {
      if (devs[i].Send(n, 300ms)) confirmed[i].push_back(n);
    }
  }
  ASSERT_TRUE(s.service().WaitOut("数据帧写入本地持久化队列失败, 暂停接收")) << s.Diagnosis();
  // The broker returns: the backlog goes out, its space comes back, and
  // the devices are confirmed again.
  s.mosquitto().Start();
  bool again = false;
  for (int n = 5000; n < 5100 && !again; ++n) {
    again = devs[0].Send(n, 2s);
    if (again) confirmed[0].push_back(n);
  }
  EXPECT_TRUE(again) << s.Diagnosis();
  ExpectEveryConfirmedFrame(s, confirmed, 120s);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// ---------------------------------------------------------------- delivered

// A frame is confirmed once the broker has its point: with the broker
// stopped, nothing is confirmed; once it is back, the device's repeat is,
// and every confirmed frame has arrived.
TEST(Delivered, FramesWaitForTheBroker) {
  constexpr int kDevices = 1;
  StackOptions opts;
  opts.instance = WriteInstance("delivered", kDevices);
  opts.durable = true;
  opts.extra = "output: {ack: delivered}\n";
  Stack s(Broker::Mosquitto, "delivered", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_TRUE(s.service().WaitOut("mq.mqtt.qos")) << s.Diagnosis();  // acknowledgements turned on, said once

  Uitd dev(s.devicePort(), DeviceAddress(0));
  std::vector<std::vector<int>> confirmed(kDevices);
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(dev.Send(n)) << s.Diagnosis();
    confirmed[0].push_back(n);
  }
  s.mosquitto().Stop();
  int n = 4;
  for (; n <= 6; ++n) EXPECT_FALSE(dev.Send(n, 2s)) << "confirmed with the broker away: " << n;
  s.mosquitto().Start();
  // The device repeats its frame until it is confirmed.
  bool confirmedAgain = false;
  for (int i = 0; i < 40 && !confirmedAgain; ++i) {
    confirmedAgain = dev.Send(n, 2s);
    if (!confirmedAgain) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(confirmedAgain) << s.Diagnosis();
  confirmed[0].push_back(n);
  ExpectEveryConfirmedFrame(s, confirmed);
  EXPECT_EQ(s.service().Stop(), 0) << s.Diagnosis();
}

// ---------------------------------------------------------------- isolation

// The gateway hangs (SIGSTOP) while twenty devices report points and one
// reports operation records (events, which go to the gateway): the twenty
// keep being confirmed and their points keep arriving. Confirmation
// latency is printed; its bound is the benchmark's to prove.
TEST(Isolation, AHungGatewayHoldsBackOnlyEvents) {
  constexpr int kDevices = 21;  // dev-20 reports events
  std::string instance = ManyDevicesInstance(kDevices);
  // dev-20's operation records become events: its table has no tag for
  // them, events need none.
  const std::string path = testsupport::TempDir() + "/isolation-instance.json";
  std::ofstream(path) << instance;
  StackOptions opts;
  opts.instance = path;
  Stack s(Broker::Mosquitto, "isolation", opts);
  ASSERT_NO_FATAL_FAILURE(s.Start());

  std::vector<Uitd> devs;
  for (int i = 0; i < kDevices - 1; ++i) devs.emplace_back(s.devicePort(), DeviceAddress(i));
  Device events(s.devicePort(), DeviceAddress(kDevices - 1));
  ASSERT_TRUE(testsupport::Freeze(s.gw().pid()));
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{s.gw().pid()};

  std::vector<std::vector<int>> confirmed(kDevices - 1);
  std::vector<double> latencies;
  const auto start = Clock::now();
  for (int n = 1; Clock::now() - start < 6s; ++n) {
    uitdsim::ObjectParams op;
    op.type = 24;  // an operation record of the UITD: an event
    events.Send(op, 500ms);
    for (int i = 0; i < kDevices - 1; ++i) {
      const auto t0 = Clock::now();
      if (devs[i].Send(n, 2s)) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        confirmed[i].push_back(n);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // Every point arrives while the gateway is still stopped.
  ExpectEveryConfirmedFrame(s, confirmed, 20s);
  for (const auto& c : confirmed) EXPECT_GE(c.size(), 20u);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("confirmations while the gateway hung: %zu, p50 %.2f ms, p99 %.2f ms\n", latencies.size(),
                latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]);
  }
}

}  // namespace
