#include "tests/support/bounded.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

int ConnectWithin(const std::string& host, uint16_t port, std::chrono::milliseconds timeout, int recvBuffer,
                  bool* timedOut) {
  if (timedOut != nullptr) *timedOut = false;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  // Not inherited by the programs a test starts: they would keep the
  // connection open after the test closed it.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
  // Without a bound a connect to a listener whose accept queue is full
  // retries its SYN for minutes.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    const auto deadline = Clock::now() + timeout;
    int rc;
    pollfd p{fd, POLLOUT, 0};
    while ((rc = ::poll(&p, 1, MillisLeft(deadline))) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (rc == 0) {
      if (timedOut != nullptr) *timedOut = true;
      ::close(fd);
      return -1;
    }
    if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  // Blocking again: reads keep their own bounds (poll before each), and
  // writes go through SendWithin, which never waits on the socket itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

SendOutcome SendWithin(int fd, const void* data, size_t size, Clock::time_point deadline) {
  SendOutcome out;
  const auto* bytes = static_cast<const char*>(data);
  bool socket = true;
  while (out.written < size) {
    const size_t rest = size - out.written;
    ssize_t n = socket ? ::send(fd, bytes + out.written, rest, MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    if (n < 0 && socket && errno == ENOTSOCK) socket = false;
    if (!socket) n = ::write(fd, bytes + out.written, rest);
    if (n > 0) {
      out.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      out.kind = SendOutcome::kClosed;
      return out;
    }
    // No room: the peer is not reading. Wait for room only while the
    // deadline allows; an error or hang-up shows in the next write.
    const int left = MillisLeft(deadline);
    pollfd p{fd, POLLOUT, 0};
    if (left == 0 || (::poll(&p, 1, left) == 0 && MillisLeft(deadline) == 0)) {
      out.kind = SendOutcome::kTimedOut;
      return out;
    }
  }
  return out;
}

void Abandon(const std::string& what) {
  std::fprintf(stderr, "\n*** %s: ending the test binary, as the thread still running it cannot be joined ***\n",
               what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace testsupport
