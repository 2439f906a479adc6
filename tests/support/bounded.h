// Blocking calls a test makes towards the code under test, each with a
// bound. A service that stops reading, accepting or answering (rightly, as
// when it pauses a connection, or through a fault) must fail the test at the
// bound with a message that names the call, never hold the whole run until
// ctest's timeout: a call blocked in the kernel is out of reach of any guard
// the test keeps around it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>

namespace testsupport {

// What the tests allow a peer on the loopback for one step (a connect to be
// accepted, a write to find room): generous, as a sanitizer build on a busy
// machine is slow, and still far below ctest's timeout.
inline constexpr std::chrono::milliseconds kStepBound{10'000};

// A TCP connection to `host` (IPv4 or IPv6 text) and `port`, established
// within `timeout`; the socket, in blocking mode, or -1. `timedOut` (when
// given) says whether the connect was still pending at the bound, which on
// the loopback means the listener has stopped accepting: a refusal or a
// missing address family fails at once. `recvBuffer` > 0 sets SO_RCVBUF
// before connecting.
int ConnectWithin(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, int recvBuffer = 0,
                  bool* timedOut = nullptr);

struct SendOutcome {
  enum Kind {
    kSent,      // all of it
    kClosed,    // the peer has gone (or the descriptor is bad)
    kTimedOut,  // it stopped taking bytes: no room before the deadline
  } kind = kSent;
  size_t written = 0;  // what did go, before a failure
};

// Writes all of `size` bytes to `fd` (a socket, or a pipe in non-blocking
// mode) without blocking past `deadline`: it waits for room only as long as
// remains. A socket never raises SIGPIPE here.
SendOutcome SendWithin(int fd, const void* data, size_t size, std::chrono::steady_clock::time_point deadline);

// Ends the test binary with `what` on standard error. For a call that did
// not return within its bound while another thread still runs it against
// the test's objects: that thread can be neither joined (the test would
// hang) nor left behind (it would use what the test destroys), and ctest
// then reports the failure with this message instead of a timeout that
// names nothing.
[[noreturn]] void Abandon(const std::string& what);

// The result of `f` once ready within `bound`; the binary ends (Abandon)
// when it is not, naming `what`.
template <class T>
T GetWithin(std::future<T>& f, std::chrono::milliseconds bound, const std::string& what) {
  if (f.wait_for(bound) != std::future_status::ready) {
    Abandon(what + " did not finish within " + std::to_string(bound.count()) + " ms");
  }
  return f.get();
}

}  // namespace testsupport
