// The diagnostics server: CPU profile (pprof format), heap sample, thread
// list and command line under /debug/pprof/.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#ifdef GBT_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif
#include <malloc.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "logger/logger.h"
#include "metrics/metrics.h"
#include "sdk/driver/runtime.h"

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

std::atomic<bool> g_profiling{false};

void CpuProfile(const httplib::Request& req, httplib::Response& res) {
  long seconds = 0;
  if (req.has_param("seconds")) seconds = std::strtol(req.get_param_value("seconds").c_str(), nullptr, 10);
  if (seconds <= 0) seconds = 30;
  bool expected = false;
  if (!g_profiling.compare_exchange_strong(expected, true)) {
    res.status = 500;
    res.set_content("Could not enable CPU profiling: cpu profiling already in use\n", "text/plain; charset=utf-8");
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
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string data = ReadFile(path);
  ::unlink(path);
  g_profiling = false;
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

void ServeMetrics(httplib::Server& srv, const metrics::Metrics& m) {
  srv.Get("/metrics", [&m](const httplib::Request&, httplib::Response& res) {
    res.set_content(m.Text(), metrics::kContentType);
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
};

Diagnostics::Diagnostics() : impl_(std::make_unique<Impl>()) {}

Diagnostics::~Diagnostics() { Stop(); }

void Diagnostics::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->srv.stop();
  impl_->thread.join();
}

std::unique_ptr<Diagnostics> Diagnostics::StartPprof(const std::string& host, const std::string& port,
                                                     const metrics::Metrics* m) {
  auto d = std::unique_ptr<Diagnostics>(new Diagnostics());
  httplib::Server& srv = d->impl_->srv;
  srv.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndex, "text/html; charset=utf-8");
  });
  srv.Get("/debug/pprof/profile", CpuProfile);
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
  d->impl_->thread = std::thread([&srv, host, port] {
    const std::string addr = PprofAddress(host, port);
    logger::Infof("pprof启动: 地址=%s", addr);
    char* end = nullptr;
    long port_num = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || port_num < 0 || port_num > 65535) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr,
                     base::Error::New("listen tcp " + addr + ": address " + port + ": invalid port"));
      return;
    }
    if (base::Error err = ProbeListen(host, port)) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, base::Error::New("listen tcp " + addr + ": " + err.Message()));
      return;
    }
    if (!srv.listen(host.c_str(), static_cast<int>(port_num))) {
      logger::Errorf("pprof启动: 地址=%s. %v", addr, base::Error::New("listen tcp " + addr + ": bind failed"));
    }
  });
  return d;
}

std::unique_ptr<Diagnostics> Diagnostics::StartMetrics(int port, const metrics::Metrics& m) {
  auto d = std::unique_ptr<Diagnostics>(new Diagnostics());
  httplib::Server& srv = d->impl_->srv;
  ServeMetrics(srv, m);
  d->impl_->thread = std::thread([&srv, port] {
    const std::string addr = PprofAddress("", std::to_string(port));
    logger::Infof("metrics启动: 地址=%s", addr);
    if (port <= 0 || port > 65535) {
      logger::Errorf("metrics启动: 地址=%s. %v", addr,
                     base::Error::New("listen tcp " + addr + ": address " + std::to_string(port) + ": invalid port"));
      return;
    }
    if (!srv.listen("0.0.0.0", port)) {
      logger::Errorf("metrics启动: 地址=%s. %v", addr, base::Error::New("listen tcp " + addr + ": bind failed"));
    }
  });
  return d;
}

}  // namespace driver
