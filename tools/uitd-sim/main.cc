// uitd-sim: plays one or many user information transmission devices against
// a monitoring centre. Sends frames of any upload type, waits for each
// answer and reports it; optionally answers the centre's commands the way a
// device does; or puts load on the centre and reports throughput and latency.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/fmt.h"
#include "pkg/protocol/pdu.h"
#include "tools/uitd-sim/frames.h"
#include "tools/uitd-sim/load.h"

namespace {

using Clock = std::chrono::steady_clock;
using uitdsim::ObjectParams;

// The signal handlers do nothing but set this. The frame loop, NextFrame and Respond check it
// between steps.
volatile sig_atomic_t g_stop = 0;

// The number is the byte at offset 26 of a frame, the same one that is compared directly with 1,
// 3, 4 and 5 further down.
const char* CommandName(int c) {
  switch (c) {
    case 1: return "control";
    case 2: return "send-data";
    case 3: return "confirm";
    case 4: return "request";
    case 5: return "response";
    case 6: return "deny";
    default: return "unknown";
  }
}

// Tries the resolved addresses in order until one connects. Returns a blocking socket that the
// caller must close, or -1.
int Dial(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Reset so that, when the last address fails too, the result is -1 and not the number of a
    // closed socket.
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// One simulated device with its connection. The descriptor is a plain int that no destructor
// closes; main closes it at the end.
struct Device {
  int fd = -1;
  base::Bytes address;
  std::string addressText;
  // Bytes received but not yet split into frames. NextFrame and Respond both take from it, so what
  // one leaves over the other finds.
  base::Bytes held;
  std::vector<base::Bytes> commands;  // centre commands read while an answer was awaited
  uint16_t seq = 0;
};

// send may accept only part of the data, so it is repeated from the offset reached. MSG_NOSIGNAL
// turns a closed connection into an error return instead of a SIGPIPE.
bool SendAll(int fd, const base::Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Next whole frame held or read within `timeoutMs`; empty on timeout or EOF
// (`closed` tells which).
std::optional<base::Bytes> NextFrame(Device& d, int timeoutMs, bool& closed) {
  closed = false;
  // A fixed end time: bytes that trickle in without completing a frame do not prolong the wait.
  const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Split comes before the poll, because an earlier read may have brought this frame along and
    // poll would not report it again.
    protocol::SplitResult r = protocol::Split(d.held);
    std::optional<base::Bytes> out;
    // Copied before the erase below shifts the bytes that Split looked at.
    if (r.frame) out = base::Bytes(r.frame->begin(), r.frame->end());
    d.held.erase(d.held.begin(), d.held.begin() + static_cast<long>(r.consumed));
    if (out) return out;
    const long left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Also the way out after a signal; `closed` stays false then, as on a timeout.
    if (left < 0 || g_stop) return std::nullopt;
    pollfd p{d.fd, POLLIN, 0};
    // Waits at most 200 ms at a time so that g_stop is noticed soon. With 3000 ms left it polls
    // for 200, with 150 ms left for 150.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long>(left, 200)));
    if (rc <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = ::recv(d.fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // Set for a read error as well as for an orderly end of the connection.
      closed = true;
      return std::nullopt;
    }
    d.held.insert(d.held.end(), buf, buf + n);
  }
}

// A frame that cannot be decoded yields the error as text, so callers can print the result either
// way. A confirmation may read "confirm(3) seq=5 type=21 count=1".
std::string Describe(const base::Bytes& f) {
  auto [pdu, err] = protocol::Unmarshal(f);
  if (err) return "undecodable frame: " + err.Message();
  return base::Sprintf("%s(%d) seq=%d type=%d count=%d", CommandName(static_cast<int>(pdu.Control.Command)),
                       static_cast<int>(pdu.Control.Command), pdu.Control.Seq, pdu.Data.Identifier,
                       pdu.Data.Entries);
}

// Answers the centre's command frames until `deadline`, or until `limit`
// commands were answered (0: no limit). Returns the number answered.
int Respond(std::vector<Device>& devs, const ObjectParams& opts, Clock::time_point deadline, int limit, int waitMs) {
  // Works in two steps: first what each device already holds, then a poll loop over all
  // connections. Both go through answerHeld and share this counter, so `limit` applies to all
  // devices together.
  int answered = 0;
  // Answers every whole frame held for `d` (a command may have come with
  // the answer to the device's last frame, in the same read).
  auto answerHeld = [&](Device& d) {
    // Checked before each frame, so frames beyond the limit stay in d.held.
    while (limit == 0 || answered < limit) {
      protocol::SplitResult r = protocol::Split(d.held);
      std::optional<base::Bytes> f;
      if (r.frame) f = base::Bytes(r.frame->begin(), r.frame->end());
      d.held.erase(d.held.begin(), d.held.begin() + static_cast<long>(r.consumed));
      // No whole frame left: the remaining bytes wait for the next read.
      if (!f) break;
      auto [pdu, err] = protocol::Unmarshal(*f);
      // A frame that fails to decode or does not pass its check is printed and skipped; it does
      // not count towards `limit`.
      if (err || !pdu.CheckPass()) {
        std::printf("device=%s received a bad frame\n", d.addressText.c_str());
        continue;
      }
      std::printf("device=%s command %s\n", d.addressText.c_str(), Describe(*f).c_str());
      auto answer = uitdsim::AnswerCommand(pdu, opts);
      // A command that AnswerCommand has no answer for is consumed, but not counted either.
      if (!answer) {
        std::printf("device=%s no answer for it\n", d.addressText.c_str());
        continue;
      }
      SendAll(d.fd, *answer);
      ++answered;
      std::printf("device=%s answered %s\n", d.addressText.c_str(), Describe(*answer).c_str());
      if ((*answer)[26] == 5) {
        // The centre confirms a response like any data frame.
        bool closed = false;
        // Read here so that the confirmation is not taken for a command in the next round of the
        // loop. NextFrame looks at d.held first, so one that has already arrived is found. Other
        // devices wait meanwhile, for up to `waitMs`.
        auto conf = NextFrame(d, waitMs, closed);
        if (conf) {
          std::printf("device=%s answer %s\n", d.addressText.c_str(), Describe(*conf).c_str());
        } else {
          std::printf("device=%s no answer to the response within %d ms\n", d.addressText.c_str(), waitMs);
        }
      }
    }
    std::fflush(stdout);
  };
  // Walking backwards and inserting each command at the front restores the order of arrival:
  // commands A and B before held bytes H become A B H.
  for (auto& d : devs) {
    // Commands that came while the device waited for its answers, first.
    for (auto it = d.commands.rbegin(); it != d.commands.rend(); ++it) d.held.insert(d.held.begin(), it->begin(), it->end());
    d.commands.clear();
    // Must come before the poll loop: poll reports new data on the socket, not bytes that were
    // already read.
    answerHeld(d);
  }
  while (!g_stop && Clock::now() < deadline && (limit == 0 || answered < limit)) {
    std::vector<pollfd> fds;
    for (auto& d : devs) fds.push_back(pollfd{d.fd, POLLIN, 0});
    // The timeout of 200 ms lets the loop look at the deadline and at g_stop even when the centre
    // is silent.
    int rc = ::poll(fds.data(), fds.size(), 200);
    if (rc <= 0) continue;
    for (size_t i = 0; i < devs.size(); ++i) {
      // Hang-up and error are let through as well, so that recv reports them and the closed
      // connection is noticed.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Device& d = devs[i];
      uint8_t buf[4096];
      ssize_t n = ::recv(d.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::printf("device=%s connection closed by the centre\n", d.addressText.c_str());
        // One closed connection ends the answering for all devices.
        return answered;
      }
      d.held.insert(d.held.end(), buf, buf + n);
      answerHeld(d);
    }
  }
  return answered;
}

}  // namespace

// Runs in one of two ways: load, idle or burst hands over to RunLoad, otherwise the devices send
// their frames one after another and may then answer commands. Returns 0 when all went well, 1
// when failures were counted, and 2 for bad values or a connection that could not be made.
int main(int argc, char** argv) {
  CLI::App app{"uitd-sim: simulated user information transmission devices (GB/T 26875.3-2011)"};
  std::string host = "127.0.0.1";
  int port = 0;
  std::string address = "0A0B0C0D0E0F", center = "000000000000";
  int devices = 1, frames = 1, intervalMs = 0, waitMs = 3000, typeOpt = 21;
  int count = 1, systemType = 1, systemAddress = 1, componentType = 1;
  std::string componentAddress = "00000001", state = "0x0001", description = "一层烟感", config = "uitd-sim";
  std::string version = "1.0";
  std::vector<std::string> analogs;
  int operationFlags = 1, operatorNo = 1, major = 1, sub = 0;
  int64_t clockOffset = 0;
  bool heartbeat = false, respond = false, load = false, idle = false, burst = false;
  // A duration of 0 depends on the mode: RunLoad is given 10 seconds, while --respond runs without
  // a deadline.
  double duration = 0, rate = 0, warmup = 0;
  int commands = 0, connections = 100, window = 1, threads = 1;

  // Options are bound to the variables above, whose initial values serve as defaults;
  // capture_default_str shows those in the help text.
  app.add_option("--host", host, "centre host")->capture_default_str();
  app.add_option("--port", port, "centre port")->required();
  app.add_option("--address", address, "device address: 12 hex digits or 6 numbers; more devices count up from it")
      ->capture_default_str();
  app.add_option("--center", center, "centre address (target of the frames)")->capture_default_str();
  app.add_option("--devices", devices, "number of devices, one connection each")->capture_default_str();
  app.add_option("--frames", frames, "frames per device")->capture_default_str();
  app.add_option("--interval", intervalMs, "pause between frames, ms")->capture_default_str();
  app.add_option("--wait", waitMs, "how long to wait for each answer, ms")->capture_default_str();
  app.add_option("--type", typeOpt, "data unit type: 1-8, 21, 24, 25, 26, 28")->capture_default_str();
  app.add_option("--count", count, "information objects (type 3: components)")->capture_default_str();
  app.add_option("--system-type", systemType)->capture_default_str();
  app.add_option("--system-address", systemAddress)->capture_default_str();
  app.add_option("--component-type", componentType)->capture_default_str();
  app.add_option("--component-address", componentAddress, "8 hex digits")->capture_default_str();
  app.add_option("--state", state, "state word (types 1, 2) or flags (21), e.g. 0x0003")->capture_default_str();
  app.add_option("--analog", analogs, "type 3: analog type=raw value, repeatable (default 3=215)");
  app.add_option("--description", description, "type 2 description (sent as GBK)")->capture_default_str();
  app.add_option("--version", version, "types 5, 25: major.minor")->capture_default_str();
  app.add_option("--config", config, "types 6 (GBK), 26: configuration text")->capture_default_str();
  app.add_option("--operation-flags", operationFlags, "types 4, 24")->capture_default_str();
  app.add_option("--operator", operatorNo, "types 4, 24")->capture_default_str();
  app.add_option("--major", major, "protocol major version of the frames")->capture_default_str();
  app.add_option("--sub", sub, "protocol user version of the frames")->capture_default_str();
  app.add_option("--clock-offset", clockOffset, "seconds the device's clock is ahead (negative: behind)")
      ->capture_default_str();
  app.add_flag("--heartbeat", heartbeat, "send link heartbeats (empty data unit) instead");
  app.add_flag("--respond", respond, "then stay connected and answer the centre's commands");
  app.add_option("--duration", duration, "respond/load/idle: seconds (respond: 0 = until interrupted)");
  app.add_option("--commands", commands, "respond: exit after answering this many commands");
  app.add_flag("--load", load, "load mode: many connections, report throughput and latency");
  app.add_flag("--idle", idle, "load mode: one frame per connection, then hold them idle");
  app.add_flag("--burst", burst,
               "load mode: every connection connects at once and sends one frame as soon as it is up; "
               "reports when all were confirmed and the first answers' latency from connecting");
  app.add_option("--connections", connections, "load: connections")->capture_default_str();
  app.add_option("--rate", rate, "load: frames/s over all connections (0: closed loop)")->capture_default_str();
  app.add_option("--window", window, "load, closed loop: frames in flight per connection")->capture_default_str();
  app.add_option("--warmup", warmup, "load: seconds before measuring")->capture_default_str();
  app.add_option("--threads", threads, "load: I/O threads")->capture_default_str();
  // Returns from main by itself on a parse error and for --help.
  CLI11_PARSE(app, argc, argv);

  // Handlers may do very little; setting a sig_atomic_t is allowed. The loops then end in their
  // normal way and the sockets get closed.
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  // Writing to a connection the peer has closed then gives an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // The second argument is the length in bytes: 6 for device and centre, 4 for a component,
  // matching the 8 hex digits of its option.
  auto [addr, aerr] = uitdsim::ParseAddress(address, 6);
  auto [ctr, cerr] = uitdsim::ParseAddress(center, 6);
  auto [comp, perr] = uitdsim::ParseAddress(componentAddress, 4);
  if (aerr || cerr || perr) {
    std::fprintf(stderr, "uitd-sim: %s\n", (aerr ? aerr : cerr ? cerr : perr).Message().c_str());
    return 2;
  }
  ObjectParams opts;
  opts.type = static_cast<uint8_t>(typeOpt);
  opts.count = count;
  opts.systemType = static_cast<uint8_t>(systemType);
  opts.systemAddress = static_cast<uint8_t>(systemAddress);
  opts.componentType = static_cast<uint8_t>(componentType);
  opts.componentAddress = comp;
  // Base 0 lets the prefix decide: "0x0003" is 3, "12" is 12, and "010" is read as octal, 8.
  opts.state = static_cast<uint16_t>(std::strtoul(state.c_str(), nullptr, 0));
  opts.description = description;
  opts.config = config;
  opts.operationFlags = static_cast<uint8_t>(operationFlags);
  opts.operatorNo = static_cast<uint8_t>(operatorNo);
  // "2.13" gives major 2 and minor 13. Without a dot both keep the defaults of ObjectParams. This
  // is the version sent as data, apart from --major and --sub, which go into the frame header.
  if (size_t dot = version.find('.'); dot != std::string::npos) {
    opts.major = static_cast<uint8_t>(std::atoi(version.substr(0, dot).c_str()));
    opts.minor = static_cast<uint8_t>(std::atoi(version.substr(dot + 1).c_str()));
  }
  if (!analogs.empty()) {
    // The default analog values are replaced, not extended, as soon as one --analog is given.
    opts.analogs.clear();
    for (const auto& a : analogs) {
      size_t eq = a.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "uitd-sim: --analog wants type=value, got '%s'\n", a.c_str());
        return 2;
      }
      // "3=215" becomes type 3 with value 215, and "3=-40" a negative raw value. Text that is not
      // a number counts as 0.
      opts.analogs.emplace_back(static_cast<uint8_t>(std::atoi(a.substr(0, eq).c_str())),
                                static_cast<int16_t>(std::atoi(a.substr(eq + 1).c_str())));
    }
  }
  // A trial run, so that bad parameters are reported before a connection is opened. Heartbeats
  // carry no objects, so an error does not matter for them.
  if (auto [objs, err] = uitdsim::EncodeObjects(opts); err && !heartbeat) {
    std::fprintf(stderr, "uitd-sim: %s\n", err.Message().c_str());
    return 2;
  }

  // Any one of the three flags is enough. --frames, --interval and --clock-offset have no field in
  // LoadOptions and do not affect these modes.
  if (load || idle || burst) {
    uitdsim::LoadOptions lo;
    lo.host = host;
    lo.port = static_cast<uint16_t>(port);
    lo.connections = connections;
    lo.rate = rate;
    // At least 1, because in the closed loop a window of 0 would send no first frame and so never
    // get an answer to go on from.
    lo.window = std::max(1, window);
    lo.duration = duration > 0 ? duration : 10;
    lo.warmup = warmup;
    lo.threads = threads;
    lo.idle = idle;
    lo.burst = burst;
    lo.firstAddress = addr;
    lo.center = ctr;
    lo.opts = opts;
    // RunLoad keeps a pointer to `lo` while its threads run, but joins them before it returns.
    return uitdsim::RunLoad(lo);
  }

  std::vector<Device> devs;
  for (int i = 0; i < devices; ++i) {
    Device d;
    // Device 0 gets the address given, device 1 the next one, and so on.
    d.address = uitdsim::AddressPlus(addr, static_cast<uint32_t>(i));
    d.addressText = base::HexEncode(d.address);
    // All devices are connected before the first frame is sent; a single failure ends the program
    // with status 2.
    d.fd = Dial(host, static_cast<uint16_t>(port));
    if (d.fd < 0) {
      std::fprintf(stderr, "uitd-sim: cannot connect to %s:%d\n", host.c_str(), port);
      return 2;
    }
    devs.push_back(std::move(d));
  }

  int failures = 0;
  // Each round sends one frame per device and waits for its answer before the next device's turn,
  // so there is never more than one data frame awaiting an answer.
  for (int n = 0; n < frames && !g_stop; ++n) {
    for (auto& d : devs) {
      uitdsim::FrameHeader h;
      // Incremented first, so a device starts with 1. The number is used up even if sending fails.
      h.seq = ++d.seq;
      h.major = static_cast<uint8_t>(major);
      h.sub = static_cast<uint8_t>(sub);
      h.source = d.address;
      h.target = ctr;
      h.clockOffset = std::chrono::seconds(clockOffset);
      base::Bytes frame;
      if (heartbeat) {
        frame = uitdsim::HeartbeatFrame(h);
      } else {
        // The error is not looked at here, since the same `opts` passed the trial encoding above.
        auto [objs, err] = uitdsim::EncodeObjects(opts);
        auto [pdu, berr] = uitdsim::BuildFrame(h, opts.type, uitdsim::ObjectCount(opts), objs);
        if (berr) {
          // The builder only speaks versions 0 and 1: build with 1, then set the byte.
          h.major = 1;
          auto [pdu1, err1] = uitdsim::BuildFrame(h, opts.type, uitdsim::ObjectCount(opts), objs);
          frame.assign(pdu1->Raw.begin(), pdu1->Raw.end());
          uitdsim::PatchFrame(frame, 4, static_cast<uint8_t>(major));
        } else {
          frame.assign(pdu->Raw.begin(), pdu->Raw.end());
        }
      }
      // Taken after the frame is built, so encoding is not part of the latency.
      const auto t0 = Clock::now();
      if (!SendAll(d.fd, frame)) {
        std::printf("device=%s send failed\n", d.addressText.c_str());
        ++failures;
        continue;
      }
      bool closed = false;
      auto ans = NextFrame(d, waitMs, closed);
      // A command of the centre (a clock synchronisation, say) may come
      // before the answer: kept for --respond, the answer is still awaited.
      while (ans && ans->size() > 26 && ((*ans)[26] == 1 || (*ans)[26] == 4)) {
        // Respond puts these back in front of the held bytes later on.
        d.commands.push_back(*ans);
        // Each command read starts a new wait of `waitMs`, but t0 stays, so the latency printed
        // includes the time spent on commands.
        ans = NextFrame(d, waitMs, closed);
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // Reached on a timeout, a closed connection or a signal; all of them count as a failure.
      if (!ans) {
        std::printf("device=%s seq=%d type=%d %s\n", d.addressText.c_str(), h.seq, heartbeat ? 0 : opts.type,
                    closed ? "connection closed by the centre" : "no answer");
        ++failures;
        continue;
      }
      // Only a confirmation is a success; a denial is printed as an answer but counts as a
      // failure.
      const bool confirmed = (*ans)[26] == 3;
      if (!confirmed) ++failures;
      std::printf("device=%s seq=%d type=%d answer %s latency=%.3fms\n", d.addressText.c_str(), h.seq,
                  heartbeat ? 0 : opts.type, Describe(*ans).c_str(), ms);
    }
    std::fflush(stdout);
    // The pause comes once per round, not per device, and not after the last round.
    if (intervalMs > 0 && n + 1 < frames) std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }

  if (respond) {
    // time_point::max() is never reached, so without --duration only a signal, the command limit
    // or a closed connection ends the answering.
    const auto deadline = duration > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(duration))
                                       : Clock::time_point::max();
    std::printf("responding to commands\n");
    std::fflush(stdout);
    const int answered = Respond(devs, opts, deadline, commands, waitMs);
    // Falling short of --commands is a single failure, however many are missing; with 0 there is
    // no target to miss.
    if (commands > 0 && answered < commands) ++failures;
  }
  for (auto& d : devs) ::close(d.fd);
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
