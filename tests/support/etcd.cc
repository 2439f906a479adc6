#include "tests/support/etcd.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A member boots, elects itself and replays its log in a second or two; a
// sanitizer build on a busy machine takes far longer.
constexpr auto kStartBound = 60s;

// The process whose parent is `parent` (-1 when there is none).
pid_t ChildOf(pid_t parent) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = -1;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

EtcdServer::EtcdServer() {
  Init();
  Start();
}

EtcdServer::EtcdServer(const TLSListener& tls) : tls_(tls) {
  Init();
  Start();
}

void EtcdServer::Init() {
  port_ = FreePort();
  peerPort_ = FreePort();
  metricsPort_ = FreePort();
  dir_ = TempDir() + "/etcd-" + std::to_string(port_);
  log_ = dir_ + ".log";
  std::filesystem::create_directories(dir_);
}

EtcdServer::~EtcdServer() { Stop(); }

std::string EtcdServer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

bool EtcdServer::Start() {
  Stop();
  const std::string client = std::string(tls_ ? "https" : "http") + "://" + endpoint();
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
  std::vector<std::string> argv = {
      "/usr/bin/etcd", "--name", "default", "--data-dir", dir_ + "/data",
      "--listen-client-urls", client, "--advertise-client-urls", client,
      "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
      "--initial-cluster", "default=" + peer,
      // Readiness is asked over plain HTTP whatever the client port speaks.
      "--listen-metrics-urls", "http://127.0.0.1:" + std::to_string(metricsPort_),
      // A single member elects itself after one election timeout: a short
      // one starts it sooner. (It also lowers the least lease TTL etcd
      // grants, to one second.)
      "--heartbeat-interval", "50", "--election-timeout", "500",
      "--logger", "zap", "--log-outputs", "stderr"};
  if (tls_) {
    argv.insert(argv.end(), {"--cert-file", tls_->cert, "--key-file", tls_->key});
    if (tls_->requireCertificate) argv.insert(argv.end(), {"--client-cert-auth", "--trusted-ca-file", tls_->ca});
  }
  child_ = std::make_unique<Child>(argv, std::vector<std::string>{}, log_);

  // The supervisor forks etcd at once; it is the one to pause.
  const auto until = Clock::now() + kStartBound;
  while ((pid_ = ChildOf(child_->pid())) < 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  if (pid_ < 0) {
    ADD_FAILURE() << "etcd was not started (log in " << log_ << ")";
    return false;
  }
  // The health check reads through raft: true once the member has elected
  // itself and serves requests, which an open client port does not tell.
  while (Clock::now() < until) {
    if (!Alive(pid_)) {
      ADD_FAILURE() << "etcd ended while starting (log in " << log_ << ")";
      return false;
    }
    const std::string health = HttpRequest("127.0.0.1", metricsPort_, "GET", "/health", 2s);
    if (health.find("\"health\":\"true\"") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "etcd on port " << port_ << " did not become healthy within "
                << std::chrono::duration_cast<std::chrono::seconds>(kStartBound).count() << " s (log in " << log_
                << ")";
  return false;
}

void EtcdServer::Stop() {
  // A stopped process would take SIGTERM only once resumed: the supervisor
  // would wait its whole grace period before killing it.
  if (paused_) Resume();
  child_.reset();
  pid_ = -1;
}

bool EtcdServer::Pause() {
  if (!Alive(pid_)) return false;
  const bool frozen = Freeze(pid_);
  // Even a freeze that did not complete in time sent SIGSTOP.
  paused_ = true;
  return frozen;
}

void EtcdServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  paused_ = false;
}

}  // namespace testsupport
