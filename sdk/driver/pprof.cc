// The diagnostics server: CPU profile (pprof format), heap sample, thread
// list and command line under /debug/pprof/, the operating figures at
// /metrics and the status page at /status. Nobody who reaches it can wedge
// it: profiles are bounded and one at a time, and idle clients time out.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#ifdef GBT_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif
#include <malloc.h>

// A balancer's health checks must get through however many idle clients
// hold connections: the kernel's queue of the listener is as long as the
// device port's (the library's default is 5).
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "sdk/driver/runtime.h"
#include "sdk/driver/status_page.h"

namespace driver {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char kIndex[] =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
    "<a href=\"goroutine\">goroutine</a>: the threads of this process (same as threads)<br>\n"
    "<a href=\"heap\">heap</a>: a sample of live heap allocations<br>\n"
    "<a href=\"profile?seconds=30\">profile</a>: CPU profile in pprof format; seconds=N sets the duration<br>\n"
    "<a href=\"threads\">threads</a>: the threads of this process<br>\n"
    "</body></html>\n";

// One line per thread: id, state and name.
std::string ThreadList() {
  std::string out;
  std::vector<std::string> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  out += "threads: " + std::to_string(tids.size()) + "\n";
  for (const auto& tid : tids) {
    std::string base = "/proc/self/task/" + tid;
    std::string comm = ReadFile(base + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    std::string stat = ReadFile(base + "/stat");
    std::string state = "?";
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size()) state = stat.substr(p + 2, 1);
    out += tid + " " + state + " " + comm + "\n";
  }
  return out;
}

std::string HeapProfile() {
#ifdef GBT_HAVE_TCMALLOC
  if (MallocExtension* ext = MallocExtension::instance()) {
    std::string sample;
    ext->GetHeapSample(&sample);
    if (!sample.empty()) return sample;
    char stats[16 * 1024];
    ext->GetStats(stats, sizeof stats);
    return std::string("heap sampling is off (set TCMALLOC_SAMPLE_PARAMETER to enable it)\n\n") + stats;
  }
#endif
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) return "heap statistics unavailable\n";
  ::malloc_info(0, mem);
  std::fclose(mem);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The profiler is one per process: a second profile waits for none, it is
// refused.
std::atomic<bool> g_profiling{false};

// Longest CPU profile served: a longer one would hold the profiler (and a
// handler thread) long after anyone still looks at it.
constexpr long kMaxProfileSeconds = 60;

// How often a waiting profile looks whether the server is stopping.
constexpr int kStopCheckMs = 200;

// The server side socket of the request's connection, found by its two
// ends among the process's descriptors; -1 when it is not there. httplib
// does not hand its socket to handlers. The handler's thread owns that
// connection until the handler returns, so the descriptor cannot be closed
// and reused meanwhile.
int ConnectionOf(const httplib::Request& req) {
  auto endpoint = [](const sockaddr_storage& a, socklen_t len, std::string& host, int& port) {
    char h[NI_MAXHOST];
    char p[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, h, sizeof h, p, sizeof p,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return false;
    }
    host = h;
    port = std::atoi(p);
    return true;
  };
  int found = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) continue;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    std::string localHost, peerHost;
    int localPort = 0, peerPort = 0;
    if (!endpoint(local, localLen, localHost, localPort) || !endpoint(peer, peerLen, peerHost, peerPort)) continue;
    if (localPort == req.local_port && peerPort == req.remote_port && peerHost == req.remote_addr) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Waits until `until`; false as soon as the client hung up (or the server
// is stopping): nobody is left to take the profile.
bool WaitWhileConnected(int fd, std::chrono::steady_clock::time_point until, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const int step = static_cast<int>(std::min<int64_t>(left.count(), kStopCheckMs));
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
      continue;
    }
    // Only the peer's hang-up wakes this: a request the client already
    // sent after this one is no reason to stop.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, step) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  }
  return false;
}

void CpuProfile(const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping) {
  long seconds = 0;
  if (req.has_param("seconds")) seconds = std::strtol(req.get_param_value("seconds").c_str(), nullptr, 10);
  if (seconds <= 0) seconds = 30;
  if (seconds > kMaxProfileSeconds) {
    res.status = 400;
    res.set_content(base::Sprintf("seconds=%d is above the limit of %d seconds for a CPU profile\n", seconds,
                                  kMaxProfileSeconds),
                    "text/plain; charset=utf-8");
    return;
  }
  bool expected = false;
  if (!g_profiling.compare_exchange_strong(expected, true)) {
    res.status = 409;
    res.set_content("Could not enable CPU profiling: a CPU profile is already being taken; try again when it ends\n",
                    "text/plain; charset=utf-8");
    return;
  }
  char path[] = "/tmp/gbt-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    g_profiling = false;
    res.status = 500;
    res.set_content(std::string("Could not enable CPU profiling: ") + std::strerror(errno) + "\n",
                    "text/plain; charset=utf-8");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    g_profiling = false;
    res.status = 500;
    res.set_content("Could not enable CPU profiling\n", "text/plain; charset=utf-8");
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const bool whole = WaitWhileConnected(ConnectionOf(req), until, stopping);
  ProfilerStop();
  std::string data = whole ? ReadFile(path) : std::string();
  ::unlink(path);
  g_profiling = false;
  if (!whole) {
    if (!stopping) {
      logger::Infof("CPU采样: 客户端=%s:%d. 客户端已断开, 采样提前结束", req.remote_addr, req.remote_port);
    }
    res.status = 503;
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(data), "application/octet-stream");
}

// Checks that the address can be bound, to report the reason when it cannot.
base::Error ProbeListen(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return base::Error::New(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  base::Error err = base::Error::New("bind: no usable address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = base::Error::New(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::close(fd);
      err = nullptr;
      break;
    }
    err = base::Error::New(std::string("bind: ") + std::strerror(errno));
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err;
}

// Handler threads: each client holds one while its connection is open
// (until the timeouts below), so there are enough that a hundred idle or
// slow clients still leave threads for a balancer's /readyz.
constexpr size_t kHandlerThreads = 128;

// The handler threads, started as connections need them (a process that
// is scraped now and then keeps two or three, not 128) and kept once
// started. Connections queue only when all kHandlerThreads are busy.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      wake_.NotifyOne();
    }
  }
  // What is queued is still served; then every thread is joined.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.NotifyAll();
    for (std::thread& t : threads) t.join();
  }

 private:
  void work() {
    mu_.Lock();
    for (;;) {
      ++idle_;
      while (!stopping_ && jobs_.empty()) wake_.Wait(mu_);
      --idle_;
      if (jobs_.empty()) break;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.Unlock();
      fn();
      mu_.Lock();
    }
    mu_.Unlock();
  }

  const size_t max_;
  base::Mutex mu_;  // a leaf
  base::CondVar wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};
// A client that sends nothing for this long (mid-request, or between
// requests of a kept-alive connection) gives its thread back.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 2;

void Configure(httplib::Server& srv) {
  // Address reuse, not port sharing (the library's default): a process
  // started again at once (a crash, a take-over) binds the port its
  // predecessor's closed connections still name, and a second process
  // configured with a port already in use is refused, not served beside it.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.new_task_queue = [] { return new GrowingPool(kHandlerThreads); };
  srv.set_read_timeout(kReadTimeoutSeconds, 0);
  srv.set_write_timeout(kWriteTimeoutSeconds, 0);
  srv.set_keep_alive_timeout(kKeepAliveSeconds);
}

void ServeProbes(httplib::Server& srv, Probes probes) {
  srv.Get("/readyz", [notReady = std::move(probes.notReady)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::string why = notReady ? notReady() : std::string();
    if (why.empty()) {
      res.set_content("ready\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 503;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
  });
  srv.Get("/healthz", [healthy = std::move(probes.healthy)](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (!healthy || healthy()) {
      res.set_content("ok\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 503;
    res.set_content("stalled\n", "text/plain; charset=utf-8");
  });
}

void ServeMetrics(httplib::Server& srv, const metrics::Metrics& m) {
  srv.Get("/metrics", [&m](const httplib::Request&, httplib::Response& res) {
    res.set_content(m.Text(), metrics::kContentType);
  });
}

// Longest address prefix kept of `q`: an address has 12 digits, and the
// filter is applied to every listed device.
constexpr size_t kMaxStatusFilter = 64;

// A count of the query string: digits only, at most `max` (larger is taken
// as `max`); anything else leaves `out` as it was.
void CountParam(const httplib::Request& req, const char* name, size_t max, size_t& out) {
  if (!req.has_param(name)) return;
  const std::string v = req.get_param_value(name);
  if (v.empty()) return;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return;
    n = std::min(max, n * 10 + static_cast<size_t>(c - '0'));
  }
  out = n;
}

StatusQuery ParseStatusQuery(const httplib::Request& req) {
  StatusQuery q;
  CountParam(req, "limit", StatusQuery::kMaxLimit, q.limit);
  // Any offset past the fleet is an empty page; this only keeps the sum
  // with the limit far from overflowing.
  CountParam(req, "offset", size_t{1} << 40, q.offset);
  if (req.has_param("q")) q.q = req.get_param_value("q").substr(0, kMaxStatusFilter);
  return q;
}

void ServeStatus(httplib::Server& srv, StatusSource status) {
  if (!status) return;
  srv.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kStatusPage, "text/html; charset=utf-8");
  });
  srv.Get("/status.json", [status = std::move(status)](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(status(ParseStatusQuery(req)), "application/json");
  });
}

}  // namespace

std::string PprofAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct Diagnostics::Impl {
  httplib::Server srv;
  std::thread thread;
  std::atomic<bool> stopping{false};  // ends a profile in progress
  std::atomic<bool> served{false};    // the accept loop has returned

  // The socket is bound here, on the starting thread, and only the accept
  // loop runs on the server's own: the socket is then made and closed by
  // the same thread, and a stop that comes before the loop has begun can
  // wait for it instead of being lost (which left the join waiting forever).
  void Serve(const std::string& label, const std::string& host, const std::string& port, long lowest) {
    const std::string addr = PprofAddress(host, port);
    logger::Infof("%s启动: 地址=%s", label, addr);
    char* end = nullptr;
    long num = std::strtol(port.c_str(), &end, 10);
    base::Error err;
    if (port.empty() || *end != '\0' || num < lowest || num > 65535) {
      err = base::Error::New("listen tcp " + addr + ": address " + port + ": invalid port");
    } else if (base::Error probe = ProbeListen(host, port)) {
      err = base::Error::New("listen tcp " + addr + ": " + probe.Message());
    } else if (!srv.bind_to_port(host, static_cast<int>(num))) {
      err = base::Error::New("listen tcp " + addr + ": bind failed");
    }
    if (err) {
      logger::Errorf("%s启动: 地址=%s. %v", label, addr, err);
      return;
    }
    thread = std::thread([this] {
      srv.listen_after_bind();
      served = true;
    });
  }
};

Diagnostics::Diagnostics() : impl_(std::make_unique<Impl>()) {}

Diagnostics::~Diagnostics() { Stop(); }

void Diagnostics::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  // stop() does nothing until the loop runs; the loop starts at once.
  while (!impl_->srv.is_running() && !impl_->served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->srv.stop();
  impl_->thread.join();
}

std::unique_ptr<Diagnostics> Diagnostics::StartPprof(const std::string& host, const std::string& port,
                                                     const metrics::Metrics* m, StatusSource status, Probes probes) {
  auto d = std::unique_ptr<Diagnostics>(new Diagnostics());
  httplib::Server& srv = d->impl_->srv;
  Configure(srv);
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", [&stopping = d->impl_->stopping](const httplib::Request& req, httplib::Response& res) {
    CpuProfile(req, res, stopping);
  });
  srv.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(HeapProfile(), "application/octet-stream");
  });
  auto threads = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadList(), "text/plain; charset=utf-8");
  };
  srv.Get("/debug/pprof/threads", threads);
  srv.Get("/debug/pprof/goroutine", threads);
  srv.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ReadFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
  });
  if (m) ServeMetrics(srv, *m);
  ServeProbes(srv, std::move(probes));
  ServeStatus(srv, std::move(status));
  d->impl_->Serve("pprof", host, port, 0);
  return d;
}

std::unique_ptr<Diagnostics> Diagnostics::StartMetrics(const std::string& host, int port, const metrics::Metrics& m,
                                                       StatusSource status, Probes probes) {
  auto d = std::unique_ptr<Diagnostics>(new Diagnostics());
  httplib::Server& srv = d->impl_->srv;
  Configure(srv);
  ServeMetrics(srv, m);
  ServeProbes(srv, std::move(probes));
  ServeStatus(srv, std::move(status));
  // Unset, the figures stay on this machine: they are not offered to every
  // network the host is on.
  const std::string bindHost = host.empty() ? "127.0.0.1" : host;
  d->impl_->Serve("metrics", bindHost, std::to_string(port), 1);
  return d;
}

}  // namespace driver
