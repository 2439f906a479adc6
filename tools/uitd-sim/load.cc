/*
 * Drives a centre over many asynchronous TCP connections and prints counts and latency
 * percentiles. RunLoad starts one io_context per thread and spreads the Conn objects over them
 * round robin. Frames then flow as the options say: RunBurst has each connection send on
 * connecting, a Pacer sends at a target rate, or each answer releases the next frame. A
 * connection's handlers run on its context's single thread, so Conn and Pacer take no locks; the
 * threads meet in the atomics of Shared. Latencies are collected per connection and merged after
 * Shutdown has joined the threads.
 */
#include "tools/uitd-sim/load.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace uitdsim {

namespace {

using Clock = std::chrono::steady_clock;

// Rewrites the sequence number in place, low byte first, and corrects the sum byte, third from the
// end, by the difference, so the rest of the frame need not be summed again. From 255 to 256 the
// two bytes go from FF 00 to 00 01, their sum from 255 to 1, and the sum byte moves by -254, which
// is +2 modulo 256.
void SetSeq(base::Bytes& frame, uint16_t seq) {
  const uint8_t old = static_cast<uint8_t>(frame[2] + frame[3]);
  frame[2] = static_cast<uint8_t>(seq & 0xFF);
  frame[3] = static_cast<uint8_t>(seq >> 8);
  frame[frame.size() - 3] = static_cast<uint8_t>(frame[frame.size() - 3] - old + frame[2] + frame[3]);
}

// Unset gives 0, which turns the printing off. A value that is set but empty, not a number, zero
// or negative gives 1000000; "250000" gives 250000.
uint32_t SlowAnswerFromEnv() {
  const char* v = std::getenv("UITD_SIM_SLOW");
  if (v == nullptr) return 0;
  const long n = std::atol(v);
  return n > 0 ? static_cast<uint32_t>(n) : 1000000;
}

struct Shared {
  // Not owned: RunLoad points it at its caller's options before a thread starts.
  const LoadOptions* opt;
  // Answers are timed only while this is true, which keeps the warm-up and the tail of a run out
  // of the latencies.
  std::atomic<bool> measuring{false};
  // Cleared at the end of a run: SendOne and the pacers then produce nothing more, while answers
  // are still read.
  std::atomic<bool> sending{true};
  std::atomic<uint64_t> sent{0}, confirmed{0}, denied{0}, other{0}, failedConnections{0};
  std::atomic<int> connected{0};
  std::atomic<int> firstAnswered{0};  // burst: connections that have had their answer
  // UITD_SIM_SLOW=<microseconds> (default 1 s when empty) prints answers
  // slower than that as they come.
  uint32_t slowAnswer = SlowAnswerFromEnv();
};

// Pending handlers hold a shared_ptr to the connection, so it outlives them. Go and Stop are
// called from the main thread and post their work to the connection's io_context, because the
// queues and counters below have no lock.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, Shared& sh, base::Bytes frame) : sock_(io), sh_(sh), frame_(std::move(frame)), rx_(4096) {}

  void Start(const asio::ip::tcp::endpoint& ep) {
    // Taken before the connect is issued, so firstAnswer includes the time to set up the
    // connection.
    connectStart_ = Clock::now();
    sock_.async_connect(ep, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) {
        self->sh_.failedConnections++;
        return;
      }
      // Without Nagle's algorithm a small frame leaves at once instead of waiting for earlier data
      // to be acknowledged, which would show up as latency.
      asio::error_code ignored;
      self->sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->sh_.connected++;
      self->Read();
      if (self->sh_.opt->burst) self->SendOne();
    });
  }

  // Burst: from the start of connecting to the first answer, microseconds;
  // negative until it came.
  int64_t firstAnswer = -1;

  // Begins sending once every connection is up (at a rate, the pacer of
  // the connection's thread sends instead).
  void Go() {
    if (!sock_.is_open()) return;
    if (sh_.opt->idle) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->SendOne(); });
    } else if (sh_.opt->rate <= 0) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] {
        // Fills the window once. From then on OnAnswer sends one frame per answer, so with a
        // window of 4 there stay 4 frames in flight.
        for (int i = 0; i < self->sh_.opt->window; ++i) self->SendOne();
      });
    }
  }

  void Stop() {
    // The pending read completes with an error once the socket is closed, and that ends the read
    // loop.
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      asio::error_code ignored;
      self->sock_.close(ignored);
    });
  }

  std::vector<uint32_t> latencies;  // microseconds, taken while measuring

  void SendOne() {
    if (!sh_.sending || !sock_.is_open()) return;
    // seq_ is 16 bits wide and goes from 65535 back to 0. The frame is copied into out_ because
    // frame_ is patched again for the next send.
    SetSeq(frame_, ++seq_);
    inFlight_.push_back(Clock::now());
    out_.push_back(frame_);
    sh_.sent++;
    // Only one async_write may be under way, or the bytes of two frames could mix. A size of 1
    // means the queue was empty; otherwise the running Write reaches this frame by itself.
    if (out_.size() == 1) Write();
  }

 private:
  void Write() {
    // The buffer only refers to the bytes of the front element, so that element is popped after
    // the write has completed. Adding at the back of a deque does not move it.
    asio::async_write(sock_, asio::buffer(out_.front()),
                      [self = shared_from_this()](const asio::error_code& ec, size_t) {
                        // The failed frame stays in the queue, so SendOne never sees a size of 1
                        // again and starts no further write.
                        if (ec) return;
                        self->out_.pop_front();
                        if (!self->out_.empty()) self->Write();
                      });
  }

  void Read() {
    // Appends behind the bytes of an unfinished frame. Drain leaves room in the buffer, so the
    // read is never one of zero bytes.
    sock_.async_read_some(asio::buffer(rx_.data() + held_, rx_.size() - held_),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                            if (ec) return;
                            self->held_ += n;
                            self->Drain();
                            self->Read();
                          });
  }

  // Handles the whole frames in the buffer, then moves the unfinished rest to the front. With 100
  // bytes held and 60 consumed, bytes 60 to 99 move to 0 to 39 and held_ becomes 40.
  void Drain() {
    size_t off = 0;
    while (off < held_) {
      protocol::SplitResult r = protocol::Split(base::BytesView(rx_.data() + off, held_ - off));
      if (r.frame) OnAnswer(*r.frame);
      off += r.consumed;
      // No frame and no progress: the rest has to wait for more bytes.
      if (!r.frame && r.consumed == 0) break;
    }
    std::copy(rx_.begin() + static_cast<long>(off), rx_.begin() + static_cast<long>(held_), rx_.begin());
    held_ -= off;
    // A full buffer without a whole frame is dropped. Kept, it would leave no room, and reads of
    // zero bytes would complete at once, over and over.
    if (held_ == rx_.size()) held_ = 0;
  }

  void OnAnswer(base::BytesView f) {
    if (f.size() < 30) return;
    const uint8_t cmd = f[26];
    if (cmd == 3) {
      sh_.confirmed++;
    } else if (cmd == 6) {
      // A denial is an answer too: it is timed and releases the next frame just like a
      // confirmation.
      sh_.denied++;
    } else {
      sh_.other++;  // a command of the centre: not ours to time
      return;
    }
    if (firstAnswer < 0) {
      firstAnswer = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - connectStart_).count();
      sh_.firstAnswered++;
    }
    // An answer with no frame outstanding has no send time. Returning here also keeps it from
    // releasing a frame, so the window does not grow.
    if (inFlight_.empty()) return;
    // Answers are paired with frames by order, not by sequence number: the oldest send time
    // belongs to the next answer.
    const auto sentAt = inFlight_.front();
    inFlight_.pop_front();
    if (sh_.measuring) {
      latencies.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt).count()));
      if (sh_.slowAnswer > 0 && latencies.back() > sh_.slowAnswer) {
        // Steady-clock time: it shows how slow answers lie relative to each other, not the time of
        // day.
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        std::fprintf(stderr, "slow answer at %lld ms: seq %d after %u us, %zu in flight\n", static_cast<long long>(at),
                     seq_, latencies.back(), inFlight_.size());
      }
    }
    // Closed loop: the answer releases the next frame.
    if (sh_.opt->rate <= 0 && !sh_.opt->idle && !sh_.opt->burst) SendOne();
  }

  asio::ip::tcp::socket sock_;
  Shared& sh_;
  base::Bytes frame_;
  uint16_t seq_ = 0;
  // Send times of the unanswered frames, oldest first. The time is taken on queueing, so waiting
  // in out_ counts as latency.
  std::deque<Clock::time_point> inFlight_;
  // Frames to write; the front one is being written.
  std::deque<base::Bytes> out_;
  std::vector<uint8_t> rx_;
  // Bytes at the start of rx_ that were received but not yet consumed.
  size_t held_ = 0;
  Clock::time_point connectStart_;
};

// Sends the frames of one thread's connections at the target rate: every
// connection once per interval, at its own random offset within it. One
// timer per thread instead of one per connection: a frame falls due about
// every 50 us at 20,000 frames/s, and re-arming a timer for each would cost
// the generator more than the frame itself. The timer fires at most every
// kTick; the frames that fell due meanwhile go out together (a real
// population of devices sends in clumps like these too).
class Pacer {
 public:
  static constexpr auto kTick = std::chrono::microseconds(200);

  // The interval must come to at least one clock tick, since Add draws offsets from 0 to interval
  // - 1. At 20,000 frames/s over 1,000 connections it is 50 ms.
  Pacer(asio::io_context& io, Shared& sh, double intervalSeconds)
      : timer_(io),
        sh_(sh),
        interval_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(intervalSeconds))) {}

  // To be called before Go, which sorts the list and hands it to the I/O thread.
  void Add(std::shared_ptr<Conn> c, std::mt19937& rng) {
    std::uniform_int_distribution<Clock::rep> phase(0, interval_.count() - 1);
    conns_.emplace_back(Clock::duration(phase(rng)), std::move(c));
  }

  void Go() {
    // With more threads than connections some pacers have none, and Due would index an empty
    // vector.
    if (conns_.empty()) return;
    // Sorted by offset, the cursor meets the connections in the order they fall due.
    std::sort(conns_.begin(), conns_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    asio::post(timer_.get_executor(), [this] {
      start_ = Clock::now();
      Tick();
    });
  }

  void Stop() {
    asio::post(timer_.get_executor(), [this] { timer_.cancel(); });
  }

 private:
  // Counted from start_, so a late timer does not shift later frames. With an interval of 50 ms,
  // in the third round (cycle_ = 100 ms), an offset of 12 ms falls due at 112 ms.
  Clock::time_point Due() const { return start_ + cycle_ + conns_[cursor_].first; }

  void Tick() {
    if (!sh_.sending) return;
    const auto now = Clock::now();
    // Catches up after a delay: overdue frames are sent now, not skipped, which keeps the average
    // rate.
    while (Due() <= now) {
      conns_[cursor_].second->SendOne();
      if (++cursor_ == conns_.size()) {
        cursor_ = 0;
        cycle_ += interval_;
      }
    }
    timer_.expires_at(std::max(Due(), now + kTick));
    // The handler holds a bare pointer, so a Pacer must stay alive until its I/O thread has been
    // joined.
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) Tick();
    });
  }

  asio::steady_timer timer_;
  Shared& sh_;
  const Clock::duration interval_;
  std::vector<std::pair<Clock::duration, std::shared_ptr<Conn>>> conns_;
  size_t cursor_ = 0;
  Clock::time_point start_;
  Clock::duration cycle_{0};
};

// Each connection takes a file descriptor, so the soft limit is raised to the hard one. A failure
// is ignored.
void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Reorders `v` and turns microseconds into milliseconds; `p` lies between 0 and 1. The index is
// rounded down: for 100 samples and 0.99 it is 98, the second largest.
double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

// Builds the frame once per connection; later sends change just its sequence number and sum byte.
// Returns null after printing the error, on which the callers shut down and return 2.
std::shared_ptr<Conn> NewConn(const LoadOptions& opt, Shared& sh, asio::io_context& io, int i) {
  auto [body, err] = EncodeObjects(opt.opts);
  FrameHeader h;
  h.source = AddressPlus(opt.firstAddress, static_cast<uint32_t>(i));
  h.target = opt.center;
  auto [pdu, berr] = BuildFrame(h, opt.opts.type, ObjectCount(opt.opts), body);
  if (err || berr) {
    std::fprintf(stderr, "uitd-sim: %s\n", (err ? err : berr).Message().c_str());
    return nullptr;
  }
  return std::make_shared<Conn>(io, sh, base::Bytes(pdu->Raw.begin(), pdu->Raw.end()));
}

void Shutdown(std::vector<std::unique_ptr<asio::io_context>>& ios,
              std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& guards,
              std::vector<std::thread>& runners) {
  // Must run before each return once the threads exist, since destroying a joinable std::thread
  // ends the program. stop() makes run() return without waiting for pending work.
  for (auto& g : guards) g.reset();
  for (auto& io : ios) io->stop();
  for (auto& t : runners) t.join();
}

// Every connection at once, one frame each as soon as it is up.
int RunBurst(const LoadOptions& opt, Shared& sh, std::vector<std::unique_ptr<asio::io_context>>& ios,
             std::vector<asio::executor_work_guard<asio::io_context::executor_type>>& guards,
             std::vector<std::thread>& runners, const asio::ip::tcp::endpoint& ep) {
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(static_cast<size_t>(opt.connections));
  for (int i = 0; i < opt.connections; ++i) {
    auto c = NewConn(opt, sh, *ios[static_cast<size_t>(i) % ios.size()], i);
    if (!c) {
      Shutdown(ios, guards, runners);
      return 2;
    }
    conns.push_back(std::move(c));
  }
  // Set only after all connections are built, so that encoding the frames is not part of the
  // burst.
  sh.measuring = true;
  const auto t0 = Clock::now();
  for (auto& c : conns) c->Start(ep);
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.duration));
  // A connection counts as done when it was answered or failed to connect. One that is up but gets
  // no answer holds the loop until the deadline.
  while (sh.firstAnswered + static_cast<int>(sh.failedConnections) < opt.connections && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double all = std::chrono::duration<double>(Clock::now() - t0).count();
  sh.measuring = false;
  sh.sending = false;
  for (auto& c : conns) c->Stop();
  // Gives the posted closes time to run before the contexts are stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Shutdown(ios, guards, runners);

  std::vector<uint32_t> first, answers;
  for (auto& c : conns) {
    if (c->firstAnswer >= 0) first.push_back(static_cast<uint32_t>(c->firstAnswer));
    answers.insert(answers.end(), c->latencies.begin(), c->latencies.end());
  }
  const int answered = sh.firstAnswered.load();
  std::printf("connections: %d up, %llu failed\n", sh.connected.load(),
              static_cast<unsigned long long>(sh.failedConnections.load()));
  std::printf("burst: %d of %d confirmed %.3f s after the first connect\n", answered, opt.connections, all);
  const uint32_t slowest = first.empty() ? 0 : *std::max_element(first.begin(), first.end());
  std::printf("first answer ms (from connecting): p50 %.3f p99 %.3f max %.3f\n", Percentile(first, 0.5),
              Percentile(first, 0.99), slowest / 1000.0);
  const uint32_t slowestFrame = answers.empty() ? 0 : *std::max_element(answers.begin(), answers.end());
  std::printf("latency ms: p50 %.3f p99 %.3f max %.3f (%zu samples)\n", Percentile(answers, 0.5),
              Percentile(answers, 0.99), slowestFrame / 1000.0, answers.size());
  // A failed connection never counts as answered, so it also leads to status 1.
  return answered == opt.connections ? 0 : 1;
}

}  // namespace

int RunLoad(const LoadOptions& opt) {
  RaiseFileLimit();
  Shared sh;
  sh.opt = &opt;
  const int threads = std::max(1, opt.threads);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < threads; ++i) {
    // The hint of 1 tells Asio that a single thread runs this context; posting from other threads
    // remains allowed.
    ios.push_back(std::make_unique<asio::io_context>(1));
    // Without the guard run() would return at once, as there is no work yet.
    guards.push_back(asio::make_work_guard(*ios.back()));
  }
  std::vector<std::thread> runners;
  // The lambda refers to the element inside `ios`, so the vector must not grow from here on.
  for (auto& io : ios) runners.emplace_back([&io] { io->run(); });

  asio::ip::tcp::resolver resolver(*ios[0]);
  asio::error_code ec;
  auto results = resolver.resolve(opt.host, std::to_string(opt.port), ec);
  if (ec || results.empty()) {
    std::fprintf(stderr, "uitd-sim: cannot resolve %s: %s\n", opt.host.c_str(), ec.message().c_str());
    Shutdown(ios, guards, runners);
    return 2;
  }
  const asio::ip::tcp::endpoint ep = *results.begin();

  if (opt.burst) return RunBurst(opt, sh, ios, guards, runners, ep);

  const double perConn = opt.rate > 0 ? opt.rate / opt.connections : 0;
  // 0 stands for no pacing and selects the closed loop or idle mode below.
  const double interval = perConn > 0 ? 1.0 / perConn : 0;
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(static_cast<size_t>(opt.connections));
  for (int i = 0; i < opt.connections; ++i) {
    auto c = NewConn(opt, sh, *ios[static_cast<size_t>(i) % ios.size()], i);
    if (!c) {
      Shutdown(ios, guards, runners);
      return 2;
    }
    conns.push_back(c);
    c->Start(ep);
  }
  // Wait for the connections (at most 60 s).
  const auto connectDeadline = Clock::now() + std::chrono::seconds(60);
  while (sh.connected + static_cast<int>(sh.failedConnections) < opt.connections && Clock::now() < connectDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("connections: %d up, %llu failed\n", sh.connected.load(),
              static_cast<unsigned long long>(sh.failedConnections.load()));
  std::fflush(stdout);

  std::mt19937 rng(42);
  std::vector<std::unique_ptr<Pacer>> pacers;
  if (interval > 0) {
    for (auto& io : ios) pacers.push_back(std::make_unique<Pacer>(*io, sh, interval));
    // Uses the same modulo as the creation of the connections, so a pacer and its connections
    // share one io_context. Tick calls SendOne directly and depends on that.
    for (size_t i = 0; i < conns.size(); ++i) pacers[i % pacers.size()]->Add(conns[i], rng);
    for (auto& p : pacers) p->Go();
  } else {
    for (auto& c : conns) c->Go();
  }
  if (opt.warmup > 0) std::this_thread::sleep_for(std::chrono::duration<double>(opt.warmup));
  // Baselines to subtract, so that the rates leave out the warm-up.
  const uint64_t confirmed0 = sh.confirmed, sent0 = sh.sent;
  sh.measuring = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.duration));
  sh.measuring = false;
  // The sleep may overrun, so the rates are divided by the time measured, not the time asked for.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t confirmed = sh.confirmed - confirmed0, sent = sh.sent - sent0;
  sh.sending = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last answers in
  for (auto& p : pacers) p->Stop();
  for (auto& c : conns) c->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Shutdown(ios, guards, runners);

  // The threads are joined by now, so their latency vectors can be read without a lock.
  std::vector<uint32_t> all;
  for (auto& c : conns) all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  std::printf("frames sent: %llu in %.2f s (%.0f/s)\n", static_cast<unsigned long long>(sent), secs, sent / secs);
  std::printf("confirmations: %llu (%.0f/s), denials: %llu\n", static_cast<unsigned long long>(confirmed),
              confirmed / secs, static_cast<unsigned long long>(sh.denied.load()));
  std::printf("latency ms: p50 %.3f p99 %.3f max %.3f (%zu samples)\n", Percentile(all, 0.5), Percentile(all, 0.99),
              all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()) / 1000.0, all.size());
  return sh.failedConnections == 0 ? 0 : 1;
}

}  // namespace uitdsim
