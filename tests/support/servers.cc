#include "tests/support/servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/bounded.h"
#include "tests/support/certs.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// This process's environment with the NAME=value entries of `env` set.
std::vector<std::string> WithEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  for (const std::string& kv : env) {
    const std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(out, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    out.push_back(kv);
  }
  return out;
}

}  // namespace

const std::string& TempDir() {
  // Never destroyed: the clean-up at exit still needs it.
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/gbt-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    auto* d = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      if (!std::getenv("GBT_TEST_KEEP_TMP")) std::filesystem::remove_all(*dir, ec);
    });
    return d;
  }();
  return *dir;
}

namespace {

// Whether a listener could bind the loopback port now.
bool Bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool ok = BindLoopback(fd, port) != 0;
  ::close(fd);
  return ok;
}

// The first port the kernel may give an outgoing connection.
uint16_t EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (!(in >> low) || low > 65535) return 32768;
  return static_cast<uint16_t>(low);
}

}  // namespace

uint16_t BindLoopback(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

uint16_t FreePort() {
  // Not from the kernel's range for outgoing connections: while the server
  // that is to listen on it starts, any connection of any process (a
  // broker's client, another suite) could be given the port and hold it.
  // Below that range the pick is ours: a walk from a start of this
  // process's own, each port handed out once, each checked free now.
  constexpr uint16_t kLowest = 10000;
  static std::mutex mu;
  static uint32_t next = 0;
  const uint16_t high = EphemeralLow();
  if (high < kLowest + 1000) {
    // A machine whose outgoing range starts low: take what the kernel
    // gives, as before.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const uint16_t port = BindLoopback(fd);
    ::close(fd);
    return port;
  }
  const uint32_t span = high - kLowest;
  std::lock_guard<std::mutex> lock(mu);
  if (next == 0) next = static_cast<uint32_t>(std::random_device{}()) ^ static_cast<uint32_t>(::getpid());
  for (uint32_t tries = 0; tries < span; ++tries) {
    const auto port = static_cast<uint16_t>(kLowest + next++ % span);
    if (Bindable(port)) return port;
  }
  return 0;
}

bool WaitPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    // A listener that does not accept holds a connect until the time left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int fd = ConnectWithin("127.0.0.1", port, std::max(left, 1ms));
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ---------------------------------------------------------------- processes

// The child is a small supervisor that runs the program in a process group
// of its own and holds the read end of a pipe. When the test binary stops
// it, or dies in any way (the pipe then reads end of file), the supervisor
// ends the whole group: a broker's start script, its VM and what the VM
// started. A parent-death signal alone is not enough: it reaches only the
// direct child, and not at all one that changed its user (mosquitto as root).
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> envText = WithEnv(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int link[2];
  if (pipe2(link, O_CLOEXEC) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    // Only its own ends: a supervisor holding another child's pipe would
    // keep that one from seeing the test binary go.
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != link[0] && fd != out && fd != devnull) ::close(fd);
    }
    const pid_t group = fork();
    if (group == 0) {
      setpgid(0, 0);
      dup2(devnull, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    setpgid(group, group);
    int status = 0;
    for (;;) {
      if (waitpid(group, &status, WNOHANG) == group) {
        kill(-group, SIGKILL);  // whatever it left behind
        _exit(0);
      }
      pollfd p{link[0], POLLIN, 0};
      if (poll(&p, 1, 50) > 0) break;  // a stop request, or the test is gone
    }
    // The leader stops the rest politely (a broker's script stops its VM);
    // the group is killed when that takes too long.
    kill(group, SIGTERM);
    for (int i = 0; i < 600 && waitpid(group, &status, WNOHANG) != group; ++i) {
      const timespec tick{0, 50 * 1000 * 1000};
      nanosleep(&tick, nullptr);
    }
    kill(-group, SIGKILL);
    waitpid(group, &status, 0);
    _exit(0);
  }
  ::close(link[0]);
  link_ = link[1];
  ::close(out);
  ::close(devnull);
}

void Child::Stop() {
  if (pid_ <= 0) return;
  ::close(link_);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Proc::Proc(const std::string& dir, const std::string& name, std::vector<std::string> argv, bool withStdin)
    : out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
  int in[2] = {-1, -1};
  if (withStdin && pipe2(in, O_CLOEXEC) != 0) std::abort();
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A crashed test binary leaves none of its programs behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int devnull = ::open("/dev/null", O_RDONLY);
    dup2(o, 1);
    dup2(e, 2);
    dup2(withStdin ? in[0] : devnull, 0);
    execve(args[0], args.data(), environ);
    _exit(127);
  }
  if (withStdin) {
    ::close(in[0]);
    in_ = in[1];
    // Typing never blocks: a program that stops reading its input fails
    // Type at the bound instead.
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  }
}

Proc::~Proc() {
  CloseStdin();
  Stop();
}

void Proc::Type(const std::string& line) {
  const std::string l = line + "\n";
  const SendOutcome sent = SendWithin(in_, l.data(), l.size(), Clock::now() + kStepBound);
  if (sent.kind == SendOutcome::kTimedOut) {
    ADD_FAILURE() << "typing into pid " << pid_ << ": it took only " << sent.written << " of " << l.size()
                  << " bytes within " << kStepBound.count() << " ms, it has stopped reading its input";
  } else if (sent.kind == SendOutcome::kClosed) {
    ADD_FAILURE() << "typing into pid " << pid_ << ": its input is closed";
  }
}

void Proc::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::string Proc::Out() const { return ReadFile(out_); }
std::string Proc::Err() const { return ReadFile(err_); }

bool Proc::WaitOut(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  while (Out().find(text) == std::string::npos) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::optional<int> Proc::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto until = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Proc::Running() { return pid_ > 0 && !WaitExit(0ms); }

std::optional<int> Proc::Stop() {
  if (pid_ <= 0) return std::nullopt;
  kill(pid_, SIGTERM);
  // Instrumented builds take a while to write their reports.
  std::optional<int> status = WaitExit(20s);
  if (!status) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status;
}

std::string HttpRequest(const std::string& host, int port, const std::string& method, const std::string& path,
                        std::chrono::milliseconds timeout) {
  // One deadline for the whole exchange: a server that does not accept,
  // does not read the request or keeps the response coming ends it there.
  const auto until = Clock::now() + timeout;
  const int fd = ConnectWithin(host, static_cast<uint16_t>(port), timeout);
  if (fd < 0) return "";
  // A request without a body says so: the server need not wait for one.
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n" +
                    (method == "GET" ? "" : "Content-Length: 0\r\n") + "\r\n";
  std::string resp;
  if (SendWithin(fd, req.data(), req.size(), until).kind == SendOutcome::kSent) {
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return resp;
}

std::string HttpGet(int port, const std::string& path) { return HttpRequest("127.0.0.1", port, "GET", path); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::optional<nlohmann::json> WaitJsonLine(const Proc& p, const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (true) {
    for (nlohmann::json& j : JsonLines(p.Out())) {
      if (match(j)) return std::move(j);
    }
    if (Clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<int> WaitListening(const Proc& gatewaySim, std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> line = WaitJsonLine(
      gatewaySim, [](const nlohmann::json& j) { return j.value("event", "") == "listening"; }, timeout);
  if (!line) return std::nullopt;
  return line->value("port", 0);
}

Mosquitto::Mosquitto(uint16_t port, bool persistent) : port_(port != 0 ? port : FreePort()) {
  conf_ = TempDir() + "/mosquitto-" + std::to_string(port_) + ".conf";
  std::string persistence = "persistence false\n";
  if (persistent) {
    const std::string dir = TempDir() + "/mosquitto-" + std::to_string(port_) + ".db/";
    std::filesystem::create_directories(dir);
    // Run as root, mosquitto would drop to its own user and could not
    // save the sessions into the test's directory: subscribers would lose
    // their session (and the messages queued for it) with every restart.
    persistence = "persistence true\npersistence_location " + dir + "\nmax_queued_messages 0\n" +
                  (::geteuid() == 0 ? "user root\n" : "");
  }
  WriteFile(conf_, "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n" + persistence);
  Start();
}

Mosquitto::Mosquitto(const TLSListener& tls) : port_(FreePort()) {
  conf_ = TempDir() + "/mosquitto-" + std::to_string(port_) + ".conf";
  WriteFile(conf_, "per_listener_settings false\nallow_anonymous true\npersistence false\nlistener " +
                       std::to_string(port_) + " 127.0.0.1\ncafile " + tls.ca + "\ncertfile " + tls.cert +
                       "\nkeyfile " + tls.key + "\nrequire_certificate " +
                       (tls.requireCertificate ? "true" : "false") + "\n");
  Start();
}

void Mosquitto::Start() {
  child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf_},
                                   std::vector<std::string>{}, TempDir() + "/mosquitto.out");
  if (!WaitPort(port_, 10s)) ADD_FAILURE() << "mosquitto did not start on port " << port_;
}

// ---------------------------------------------------------------- rabbitmq

Rabbit& Rabbit::Shared() {
  static Rabbit r;
  return r;
}

void Rabbit::Boot() {
  dir_ = TempDir() + "/rabbit";
  std::filesystem::create_directories(dir_);
  port_ = FreePort();
  tlsPort_ = FreePort();
  epmdPort_ = FreePort();
  distPort_ = FreePort();
  WriteFile(dir_ + "/enabled_plugins", "[].\n");
  const Certs& certs = TestCerts();
  WriteFile(dir_ + "/rabbitmq.conf", "listeners.ssl.default = 127.0.0.1:" + std::to_string(tlsPort_) +
                                         "\nssl_options.cacertfile = " + certs.ca +
                                         "\nssl_options.certfile = " + certs.serverCert +
                                         "\nssl_options.keyfile = " + certs.serverKey +
                                         "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = false\n");
  WriteFile(dir_ + "/rabbitmq-env.conf", "");
  // A name server of our own: the broker would otherwise start a daemon.
  epmd_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/epmd", "-port", std::to_string(epmdPort_)}, std::vector<std::string>{},
      dir_ + "/epmd.out");
  WaitPort(epmdPort_, 10s);
  Start();
}

std::vector<std::string> Rabbit::Env() const {
  return {
      "HOME=" + dir_,
      "RABBITMQ_NODENAME=gbtmq" + std::to_string(getpid()) + "@localhost",
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(port_),
      "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
      "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
      "RABBITMQ_BASE=" + dir_,
      "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
      "RABBITMQ_LOG_BASE=" + dir_ + "/log",
      "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf",
      "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
      "RABBITMQ_PID_FILE=" + dir_ + "/pid",
      // Never a name server of its own that would outlive the test.
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false",
  };
}

int Rabbit::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/lib/rabbitmq/bin/rabbitmqctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Env();
  // The tool's own VM must not clash with the node's distribution port.
  std::erase_if(env, [](const std::string& kv) { return kv.rfind("RABBITMQ_DIST_PORT=", 0) == 0; });
  std::vector<std::string> envText = WithEnv(env);
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envText) e.push_back(s.data());
  e.push_back(nullptr);
  const std::string log = dir_ + "/ctl.out";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  ::close(out);
  // The tool waits for the node as long as it takes (a stopped VM, one
  // still booting); the test does not.
  constexpr auto kCtlBound = 120s;
  const auto until = Clock::now() + kCtlBound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "rabbitmqctl " << (args.empty() ? "" : args[0]) << " did not end within "
                    << kCtlBound.count() << " s (output in " << log << ")";
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Rabbit::Start() {
  const std::vector<std::string> env = Env();
  std::filesystem::remove(dir_ + "/pid");
  server_ = std::make_unique<Child>(std::vector<std::string>{"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env,
                                    dir_ + "/server.out");
}

bool Rabbit::WaitReady() { return server_ && WaitPort(port_, 60s); }

pid_t Rabbit::VmPid() const {
  std::ifstream in(dir_ + "/pid");
  pid_t pid = -1;
  in >> pid;
  return pid;
}

void Rabbit::Stop() {
  // The start script stops the VM on SIGTERM and waits for it.
  if (server_) server_->Stop();
  server_.reset();
}

void Rabbit::Shutdown() {
  Stop();
  if (epmd_) epmd_->Stop();
  epmd_.reset();
}

bool Freeze(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < until) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The state follows the command name, which is in parentheses.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread has ended
      const char state = stat[close + 2];
      if (state != 'T' && state != 't') {
        all = false;
        break;
      }
    }
    if (!ec && all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace testsupport
