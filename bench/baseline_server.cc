// The floor for the device-side server: the same I/O layout (one
// io_context per core, one read loop per connection, 2048-byte buffer) but
// no decoding, no logging and no output: every frame ("@@" .. "##") gets a
// fixed 32-byte reply. Used by run_server_bench.sh to put the service's
// figures in proportion.
//
//   baseline_server PORT [IO_THREADS]
// With WORK_US=N in the environment it also spends N microseconds of CPU
// per frame once its answer is on its way, as the service does with its
// output and log: how the tail of the answers grows with the work per frame
// on a given machine, with nothing else changed.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace {

// A confirmation frame as the service would send it (fixed time and
// addresses; the content does not matter to the load generator).
constexpr std::array<uint8_t, 32> kReply = {'@', '@', 1, 0, 1, 0, 0, 0, 0, 1, 1, 24, 0, 0, 0, 0, 0, 1,
                                            10, 11, 12, 13, 14, 15, 2, 0, 3, 21, 0, 0, '#', '#'};

std::chrono::microseconds WorkPerFrame() {
  const char* v = std::getenv("WORK_US");
  return std::chrono::microseconds(v != nullptr ? std::atol(v) : 0);
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::ip::tcp::socket s, std::chrono::microseconds work)
      : sock_(std::move(s)), buf_(new uint8_t[2048]), work_(work) {}
  void Start() {
    asio::error_code ignored;
    sock_.set_option(asio::ip::tcp::no_delay(true), ignored);  // as the service does
    Read();
  }

 private:
  void Read() {
    sock_.async_read_some(asio::buffer(buf_.get() + held_, 2048 - held_),
                          [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                            if (ec) return;
                            self->OnData(n);
                          });
  }

  void OnData(size_t n) {
    held_ += n;
    size_t frames = 0, off = 0;
    for (size_t i = 0; i + 1 < held_; ++i) {
      if (buf_[i] == '#' && buf_[i + 1] == '#') {
        ++frames;
        off = i + 2;
        ++i;
      }
    }
    std::memmove(buf_.get(), buf_.get() + off, held_ - off);
    held_ -= off;
    if (held_ == 2048) held_ = 0;
    if (frames == 0) {
      Read();
      return;
    }
    out_.resize(frames * kReply.size());
    for (size_t f = 0; f < frames; ++f) std::memcpy(out_.data() + f * kReply.size(), kReply.data(), kReply.size());
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (!ec) self->Read();
    });
    if (work_.count() > 0) {
      // Busy, not asleep: CPU taken from the other threads as real work would.
      const auto until = std::chrono::steady_clock::now() + work_ * static_cast<long>(frames);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  }

  asio::ip::tcp::socket sock_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t held_ = 0;
  const std::chrono::microseconds work_;  // spent per frame after answering
  std::vector<uint8_t> out_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: baseline_server PORT [IO_THREADS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const size_t n = argc > 2 ? static_cast<size_t>(std::atoi(argv[2]))
                            : std::max<size_t>(1, std::thread::hardware_concurrency());
  signal(SIGPIPE, SIG_IGN);
  const std::chrono::microseconds work = WorkPerFrame();
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (size_t i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
  asio::ip::tcp::acceptor acceptor(*ios[0]);
  acceptor.open(asio::ip::tcp::v6());
  acceptor.set_option(asio::ip::v6_only(false));
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), port));
  acceptor.listen(65535);  // as the service: net.core.somaxconn caps it
  size_t next = 0;
  std::function<void()> accept = [&] {
    asio::io_context& io = *ios[next++ % ios.size()];
    acceptor.async_accept(io, [&](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (!ec) {
        auto ex = s.get_executor();
        auto c = std::make_shared<Conn>(std::move(s), work);
        asio::post(ex, [c] { c->Start(); });
      }
      accept();
    });
  };
  accept();
  asio::signal_set signals(*ios[0], SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int) {
    for (auto& io : ios) io->stop();
  });
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& io : ios) guards.push_back(asio::make_work_guard(*io));
  for (size_t i = 1; i < ios.size(); ++i) threads.emplace_back([&, i] { ios[i]->run(); });
  ios[0]->run();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) t.join();
  return 0;
}
