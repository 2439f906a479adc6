// AMQP 0-9-1 publisher on rabbitmq-c.
//
// A rabbitmq-c connection must not be used by two threads at once, and
// nothing reads from it unless asked: heartbeats, deliveries, publisher
// confirms and the broker's channel and connection closes all need a
// reader. So one I/O thread owns the connection. Callers hand it operations;
// the thread runs them one after another, in call order, and reads the
// connection in between. A publish is done once written, or, with publisher
// confirms, once the broker confirmed its delivery tag: many are in flight
// at once, and the confirms are matched as the reader meets them.
// Subscribing and cancelling wait for their result until the deadline.
//
// An operation whose deadline passes while it is being written shuts the
// socket down: a half-written frame cannot be taken back and an unanswered
// call leaves the connection in an unknown state, so it is lost either way,
// and the blocked write returns at once instead of when the broker reads
// again. A lost connection is dialled again by the next operation, at most
// once per second. A publisher made without a connection (its first dial
// failed, Config::ConnectInBackground) also dials while idle, at the same
// pace, until it has connected once.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/mutex.h"
#include "logger/logger.h"
#include "sdk/conn/mq/brokers.h"
#include "sdk/conn/mq/deadline.h"
#include "sdk/conn/mq/flights.h"
#include "sdk/conn/mq/tls.h"
#include "sdk/conn/mq/topic.h"
#include "sdk/conn/mq/worker.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

constexpr amqp_channel_t kPublishChannel = 1;
// Limits of dialling and of one broker round trip when the caller set none.
constexpr auto kDialTimeout = 30s;
constexpr auto kRpcTimeout = 30s;
constexpr auto kRedialInterval = 1s;
// Limit of a dial the I/O thread makes while idle: nothing can cut a dial
// short, so it bounds how long a close waits for one.
constexpr auto kIdleDialTimeout = 5s;
// What the clean-up waits for a polite close before cutting the socket.
constexpr auto kCloseTimeout = 5s;
// Idle wake-up of the I/O thread: heartbeats are due every few seconds.
constexpr int kIdlePollMs = 1000;
constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
// Messages the broker returned as unroutable: the first is logged, then how
// many more came, at most once per this interval.
constexpr auto kReturnLogInterval = 10s;
// The exchange of an empty mq.rabbit.exchange, for publishing and
// subscribing alike: topic routing keys need a topic exchange.
constexpr char kDefaultExchange[] = "amq.topic";

std::string_view View(amqp_bytes_t b) { return std::string_view(static_cast<const char*>(b.bytes), b.len); }
amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

base::Error StatusError(int status) { return base::Error::New(amqp_error_string2(status)); }

// The text of a failed synchronous call. Broker replies carry a code and a
// reason; neither ever holds the credentials.
base::Error ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return nullptr;
    case AMQP_RESPONSE_NONE:
      return base::Error::New("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return base::Errorf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code), View(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return base::Errorf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code), View(m->reply_text));
      }
      return base::Errorf("unexpected broker method %s", amqp_method_name(r.reply.id));
  }
  return base::Error::New("unknown RPC reply type");
}

// One open connection; only the I/O thread (or the creator before the
// thread starts) touches it.
struct Conn {
  // Reached by OpenSSL's callbacks while the connection lives.
  HandshakeWatch watch;
  amqp_connection_state_t state = nullptr;
  int fd = -1;
  bool publishOpen = false;
  uint64_t published = 0;  // delivery tag of the last publish on the channel (confirm mode)

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (state != nullptr) amqp_destroy_connection(state);
  }
};

// The broker's address as records show it (never with the credentials).
std::string LinkAddress(const RabbitMQConfig& cfg) {
  return base::Sprintf("%s://%s:%d", cfg.TLS.Enable ? "amqps" : "amqp", cfg.Host, cfg.Port);
}

// rabbitmq-c's SSL socket, checked by OpenSSL during the handshake (the
// watch): its own host check knows no IP addresses and no name other than
// the dialled host, and it looks only after the handshake, when the client
// certificate has gone out already.
base::Error SetUpTLS(amqp_socket_t* sock, const RabbitMQConfig& cfg, HandshakeWatch& watch) {
  const TLSConfig& tls = cfg.TLS;
  amqp_ssl_socket_set_verify_peer(sock, 0);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  if (ctx == nullptr) return base::Error::New("cannot create a TLS context");
  if (!tls.CAFile.empty()) {
    if (int rc = amqp_ssl_socket_set_cacert(sock, tls.CAFile.c_str()); rc != AMQP_STATUS_OK) {
      return base::Errorf("mq.rabbit.tls.caFile: %s: %s", tls.CAFile, amqp_error_string2(rc));
    }
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (int rc = amqp_ssl_socket_set_key(sock, tls.CertFile.c_str(), key.c_str()); rc != AMQP_STATUS_OK) {
      return base::Errorf("mq.rabbit.tls.certFile/keyFile: %s: %s", tls.CertFile, amqp_error_string2(rc));
    }
  }
  watch.Attach(ctx, !tls.InsecureSkipVerify, ExpectedName(cfg.Host, tls), tls.ServerName);
  return nullptr;
}

// A failure of dialling or logging in; over TLS, why the handshake failed
// when it did (a broker that wanted a client certificate says so only once
// the login begins).
base::Error LinkError(const RabbitMQConfig& cfg, Conn& conn, std::string_view stage, base::Error cause) {
  if (cfg.TLS.Enable) {
    if (std::string reason = conn.watch.Reason(); !reason.empty()) {
      return base::Errorf("%s %s: TLS握手失败: %s", stage, LinkAddress(cfg), reason);
    }
  }
  return base::Errorf("%s %s: %v", stage, LinkAddress(cfg), cause);
}

// Dials the broker and logs in. The user name, password and virtual host go
// to the broker as they are: no URI to escape them in. Errors never hold the
// password.
base::Error Dial(const RabbitMQConfig& cfg, std::chrono::milliseconds timeout, std::unique_ptr<Conn>& out) {
  // The default virtual host is named "/".
  const std::string vhost = cfg.VHost.empty() ? "/" : cfg.VHost;
  auto conn = std::make_unique<Conn>();
  conn->state = amqp_new_connection();
  amqp_socket_t* sock = cfg.TLS.Enable ? amqp_ssl_socket_new(conn->state) : amqp_tcp_socket_new(conn->state);
  if (sock == nullptr) return base::Error::New("cannot create a socket");
  if (cfg.TLS.Enable) {
    if (base::Error err = SetUpTLS(sock, cfg, conn->watch)) return err;
  }
  timeval tv = ToTimeval(timeout);
  if (int rc = amqp_socket_open_noblock(sock, cfg.Host.c_str(), cfg.Port, &tv); rc != AMQP_STATUS_OK) {
    return LinkError(cfg, *conn, "dial", StatusError(rc));
  }
  amqp_set_handshake_timeout(conn->state, &tv);
  const amqp_rpc_reply_t r = amqp_login(conn->state, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                        AMQP_SASL_METHOD_PLAIN, cfg.Username.c_str(), cfg.Password.c_str());
  if (base::Error err = ReplyError(r)) return LinkError(cfg, *conn, "login", err);
  conn->fd = amqp_socket_get_sockfd(sock);
  out = std::move(conn);
  return nullptr;
}

// One request to the I/O thread.
struct Op {
  enum class Kind { Publish, Consume, Unsubscribe };
  enum class State { Queued, Running, Done, Abandoned };

  Kind kind = Kind::Publish;
  std::string key;  // routing key, also the consumer tag
  base::Bytes payload;
  uint64_t flight = 0;  // a publish's call in the book; nobody waits on `cv`
  int split = 0;
  Handler handler;
  Deadline deadline;

  base::Mutex mu;
  base::CondVar cv;
  State state GUARDED_BY(mu) = State::Queued;
  base::Error result GUARDED_BY(mu);
};

class RabbitPublisher final : public MQ {
 public:
  // Without `conn` (its dial failed with `offline`), the I/O thread dials
  // until it has a connection.
  RabbitPublisher(const Config& cfg, std::unique_ptr<Conn> conn, base::Error offline = nullptr);
  ~RabbitPublisher() override { Close(); }

  void Close();

  // AMQP has no connection callbacks here: a lost connection is dialled
  // again by the next operation.
  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) override;
  base::Error Publish(const base::Context& ctx, const Topic& parts, base::BytesView payload) override {
    return PublishAndWait(*this, ctx, timeout_, parts, payload);
  }
  void PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                    PublishDone done) override;
  base::Error UnSubscription(const base::Context& ctx, const Topic& parts) override;

 private:
  struct Subscription {
    std::string tag;
    int split;
    Handler handler;
  };
  // A delivery being put together from its method, header and body frames.
  struct Incoming {
    std::string routingKey;
    size_t size = 0;
    bool haveHeader = false;
    std::string body;
  };
  // A message the broker returned (basic.return), read up to its end: the
  // header names the publish (message id, confirm mode), the body is
  // skipped.
  struct Returned {
    int code = 0;
    std::string text, exchange, routingKey, messageID;
    size_t size = 0, read = 0;
    bool haveHeader = false;
  };

  // Caller side.
  base::Error Submit(const base::Context& ctx, std::shared_ptr<Op> op, std::string_view what);
  // Queues `op`; false once the publisher closes.
  bool Enqueue(std::shared_ptr<Op> op);
  void Wake();
  // Shuts the open connection's socket down, so that a blocked write
  // returns.
  void CutSocket();
  // The book's thread, before a publish's deadline is told.
  void Expiring(uint64_t flight);

  // I/O thread.
  void Run();
  void RunOp(Op& op);
  void DoPublish(Op& op);
  base::Error OpenPublishChannel(const Deadline& deadline);
  // The broker's answer for delivery tag `tag` (and every earlier one when
  // `multiple`).
  void Confirmed(uint64_t tag, bool multiple, const base::Error& err);
  // Publishes written but not confirmed will never be: the channel is gone.
  void FailUnconfirmed(const base::Error& why);
  base::Error DoConsume(Op& op);
  base::Error DoUnsubscribe(const std::string& tag);
  base::Error CancelConsumer(amqp_channel_t ch);
  // Dials when there is no connection, at most once per kRedialInterval;
  // `quiet` leaves a failed dial unlogged (the idle dials of a publisher
  // that never connected: creation said so once).
  base::Error EnsureConnected(const Deadline& deadline, bool quiet = false);
  void SetRpcTimeout(const Deadline& deadline);
  // The outcome of the last synchronous call on `ch`. Answers a broker close
  // (`closed` tells that the channel is gone) and drops the connection when
  // the connection itself failed.
  base::Error CheckReply(amqp_channel_t ch, bool* closed = nullptr);
  void CloseChannel(amqp_channel_t ch);
  amqp_channel_t FreeChannel() const;
  void ReadFrames();
  void HandleFrame(const amqp_frame_t& f);
  // The frames of a returned message; true when `f` was one.
  bool ReadReturn(const amqp_frame_t& f);
  void Unroutable(const Returned& r);
  // Logs the returns not logged yet: at once after a quiet interval, else
  // how many came, once the interval has passed.
  void LogReturns();
  void ChannelClosedByBroker(amqp_channel_t ch, base::Error why);
  void Deliver(amqp_channel_t ch, Incoming in);
  void Drop(base::Error why);
  void Shutdown();

  std::string Address() const { return base::Sprintf("%s:%d/%s", cfg_.Host, cfg_.Port, cfg_.VHost); }

  const RabbitMQConfig cfg_;
  const std::string exchange_;  // of publishes and subscriptions
  const std::chrono::nanoseconds timeout_;
  const bool confirm_;
  const int wake_fd_;

  // Never held together with an operation's mu (nor with any other lock).
  base::Mutex mu_;
  base::CondVar closed_cv_;
  std::deque<std::shared_ptr<Op>> ops_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // The socket of the open connection, for a caller that must cut a write
  // short; -1 while there is none. Cleared before the socket is closed.
  int active_fd_ GUARDED_BY(mu_) = -1;
  // The publish being written (its call in the book), 0 when none.
  uint64_t writing_ GUARDED_BY(mu_) = 0;

  // I/O thread only.
  std::unique_ptr<Conn> conn_;
  base::Error lost_;  // why the connection went away
  bool connectedOnce_ = false;
  Clock::time_point last_dial_{};
  std::map<amqp_channel_t, Subscription> subs_;
  std::map<amqp_channel_t, Incoming> incoming_;
  // Written publishes by delivery tag, waiting for the broker's confirm.
  std::map<uint64_t, uint64_t> unconfirmed_;
  std::optional<Returned> returning_;
  // Returns not logged yet, the last one's routing key and reply, and when
  // the last record was written.
  int returnsUnlogged_ = 0;
  std::string lastReturn_;
  Clock::time_point returnLogged_{};

  // After mu_ and active_fd_, which its thread reaches (Expiring): destroyed
  // before them.
  Flights flights_;
  Worker deliveries_;
  std::once_flag close_once_;
  std::thread io_;
};

RabbitPublisher::RabbitPublisher(const Config& cfg, std::unique_ptr<Conn> conn, base::Error offline)
    : cfg_(cfg.Rabbit),
      exchange_(cfg.Rabbit.Exchange.empty() ? kDefaultExchange : cfg.Rabbit.Exchange),
      timeout_(cfg.Timeout),
      confirm_(cfg.Rabbit.Confirm || cfg.RequireAck),
      wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      conn_(std::move(conn)),
      lost_(std::move(offline)),
      connectedOnce_(conn_ != nullptr),
      last_dial_(conn_ ? Clock::time_point{} : Clock::now()),  // the dial that failed
      flights_("gbt-amqp-calls", [this](uint64_t flight) { Expiring(flight); }),
      deliveries_("gbt-amqp-sub") {
  if (conn_) {
    base::MutexLock lock(mu_);
    active_fd_ = conn_->fd;
  }
  io_ = std::thread([this] { Run(); });
}

void RabbitPublisher::Wake() {
  const uint64_t one = 1;
  // The counter only has to become readable; a full counter already is.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
}

void RabbitPublisher::Close() {
  std::call_once(close_once_, [this] {
    {
      base::MutexLock lock(mu_);
      closing_ = true;
    }
    Wake();
    {
      // A broker that stopped reading would hold the polite close forever.
      base::MutexLock lock(mu_);
      const auto until = Clock::now() + kCloseTimeout;
      while (!closed_) {
        if (!closed_cv_.WaitUntil(mu_, until)) {
          if (!closed_ && active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
          break;
        }
      }
    }
    io_.join();
    // Anything the thread left open hears it now.
    flights_.FailAll(base::Transient(base::Error::New("AMQP客户端已关闭")));
    deliveries_.Stop();
    close(wake_fd_);
  });
}

bool RabbitPublisher::Enqueue(std::shared_ptr<Op> op) {
  {
    base::MutexLock lock(mu_);
    if (closing_) return false;
    ops_.push_back(std::move(op));
  }
  Wake();
  return true;
}

void RabbitPublisher::CutSocket() {
  base::MutexLock lock(mu_);
  if (active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
}

void RabbitPublisher::Expiring(uint64_t flight) {
  base::MutexLock lock(mu_);
  if (writing_ == flight && active_fd_ >= 0) ::shutdown(active_fd_, SHUT_RDWR);
}

base::Error RabbitPublisher::Submit(const base::Context& ctx, std::shared_ptr<Op> op, std::string_view what) {
  if (ctx.Done()) return TimeoutError(what, op->key, ctx);
  op->deadline = OperationDeadline(ctx, timeout_);
  if (!Enqueue(op)) return base::Error::New("AMQP客户端已关闭");
  bool late = false;
  base::Error result;
  for (;;) {
    {
      base::MutexLock lock(op->mu);
      if (op->state == Op::State::Done) {
        result = op->result;
        break;
      }
      if (late || !op->deadline) {
        op->cv.Wait(op->mu);
        continue;
      }
      if (op->cv.WaitUntil(op->mu, *op->deadline) || op->state == Op::State::Done) continue;
      if (op->state == Op::State::Queued) {
        op->state = Op::State::Abandoned;
        return TimeoutError(what, op->key, ctx);
      }
      late = true;
    }
    // Not under the operation's mu: the two locks are never held together.
    CutSocket();
  }
  // A failure at the deadline (an unanswered call runs out with it) is the
  // deadline's.
  if (late || (result && op->deadline && Clock::now() >= *op->deadline)) return TimeoutError(what, op->key, ctx);
  return result;
}

void RabbitPublisher::PublishAsync(const Topic& parts, base::Bytes payload, std::chrono::nanoseconds timeout,
                                   PublishDone done) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Publish;
  op->key = JoinTopic(parts, ".");
  op->payload = std::move(payload);
  auto expired = [key = op->key] { return base::Transient(TimeoutError("发布消息", key, base::Context())); };
  if (timeout <= std::chrono::nanoseconds::zero()) {
    flights_.Add(Clock::now(), std::move(done), std::move(expired));
    return;
  }
  op->deadline = DeadlineAfter(timeout);
  op->flight = flights_.Add(op->deadline, std::move(done), std::move(expired));
  const uint64_t flight = op->flight;
  if (!Enqueue(std::move(op))) flights_.Fail(flight, base::Transient(base::Error::New("AMQP客户端已关闭")));
}

base::Error RabbitPublisher::Consume(const base::Context& ctx, const Topic& parts, int split, Handler handler) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Consume;
  op->key = JoinTopic(parts, ".");
  op->split = split;
  op->handler = std::move(handler);
  return Submit(ctx, std::move(op), "订阅数据");
}

base::Error RabbitPublisher::UnSubscription(const base::Context& ctx, const Topic& parts) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Unsubscribe;
  op->key = JoinTopic(parts, ".");
  return Submit(ctx, std::move(op), "取消订阅");
}

// ---------------------------------------------------------------- I/O thread

void RabbitPublisher::Run() {
  pthread_setname_np(pthread_self(), "gbt-amqp");
  for (;;) {
    std::shared_ptr<Op> op;
    {
      base::MutexLock lock(mu_);
      // Operations still queued at close are failed by Shutdown.
      if (closing_) break;
      if (!ops_.empty()) {
        op = std::move(ops_.front());
        ops_.pop_front();
      }
    }
    if (op) {
      RunOp(*op);
    } else {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {conn_ ? conn_->fd : -1, POLLIN, 0}};
      // Buffered input shows no readiness on the socket.
      const bool buffered = conn_ && (amqp_frames_enqueued(conn_->state) || amqp_data_in_buffer(conn_->state));
      poll(fds, 2, buffered ? 0 : kIdlePollMs);
      const bool woken = fds[0].revents & POLLIN;
      if (woken) {
        uint64_t n;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &n, sizeof n);
      }
      // Not connected since creation: no operation may come to dial, so the
      // idle thread does; an operation that woke it dials by itself.
      if (!conn_ && !connectedOnce_ && !woken) (void)EnsureConnected(DeadlineAfter(kIdleDialTimeout), true);
    }
    // Also between operations: heartbeats and deliveries keep flowing while
    // callers publish back to back.
    if (conn_) ReadFrames();
    LogReturns();
  }
  Shutdown();
}

void RabbitPublisher::RunOp(Op& op) {
  if (op.kind == Op::Kind::Publish) {
    // Not sent once its deadline passed in the queue: nobody waits for it.
    if (flights_.Open(op.flight)) DoPublish(op);
    return;
  }
  {
    base::MutexLock lock(op.mu);
    if (op.state == Op::State::Abandoned) return;
    op.state = Op::State::Running;
  }
  base::Error err;
  switch (op.kind) {
    case Op::Kind::Publish:
      break;
    case Op::Kind::Consume:
      err = DoConsume(op);
      break;
    case Op::Kind::Unsubscribe:
      err = DoUnsubscribe(op.key);
      break;
  }
  base::MutexLock lock(op.mu);
  op.state = Op::State::Done;
  op.result = err;
  op.cv.NotifyAll();
}

void RabbitPublisher::SetRpcTimeout(const Deadline& deadline) {
  timeval tv = ToTimeval(Remaining(deadline, std::chrono::duration_cast<std::chrono::milliseconds>(kRpcTimeout)));
  // rabbitmq-c reads a zero timeout as "no limit".
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  amqp_set_rpc_timeout(conn_->state, &tv);
}

base::Error RabbitPublisher::EnsureConnected(const Deadline& deadline, bool quiet) {
  if (conn_) return nullptr;
  const auto now = Clock::now();
  if (now - last_dial_ < kRedialInterval) return base::Errorf("AMQP连接已断开: %v", lost_);
  last_dial_ = now;
  const auto timeout = Remaining(deadline, std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout));
  std::unique_ptr<Conn> conn;
  if (base::Error err = Dial(cfg_, timeout, conn)) {
    if (!quiet) logger::Errorf("AMQP重连: 地址=%s. 重连失败: %v", Address(), err);
    lost_ = err;
    return base::Errorf("AMQP连接已断开: %v", err);
  }
  conn_ = std::move(conn);
  {
    base::MutexLock lock(mu_);
    active_fd_ = conn_->fd;
  }
  if (connectedOnce_) {
    logger::Infof("AMQP重连: 地址=%s. 重连成功", Address());
  } else {
    logger::Infof("AMQP连接: 地址=%s. 连接成功", Address());
  }
  connectedOnce_ = true;
  return nullptr;
}

base::Error RabbitPublisher::CheckReply(amqp_channel_t ch, bool* closed) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->state);
  base::Error err = ReplyError(r);
  if (!err) return nullptr;
  if (closed != nullptr) *closed = true;
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    if (int rc = amqp_send_method(conn_->state, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); rc != AMQP_STATUS_OK) {
      Drop(StatusError(rc));
    } else {
      ChannelClosedByBroker(ch, err);
    }
    return err;
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn_->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  // A library failure (socket error, timeout) leaves the connection in an
  // unknown state.
  Drop(err);
  return err;
}

base::Error RabbitPublisher::OpenPublishChannel(const Deadline& deadline) {
  if (base::Error err = EnsureConnected(deadline)) return err;
  if (conn_->publishOpen) return nullptr;
  SetRpcTimeout(deadline);
  amqp_channel_open(conn_->state, kPublishChannel);
  if (base::Error err = CheckReply(kPublishChannel)) return err;
  if (confirm_) {
    amqp_confirm_select(conn_->state, kPublishChannel);
    if (base::Error err = CheckReply(kPublishChannel)) return err;
  }
  // Delivery tags count from 1 on every channel.
  conn_->published = 0;
  conn_->publishOpen = true;
  return nullptr;
}

void RabbitPublisher::DoPublish(Op& op) {
  // Whatever fails here is the link's or the broker's: it may pass.
  if (base::Error err = OpenPublishChannel(op.deadline)) {
    flights_.Finish(op.flight, base::Transient(err));
    return;
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  // A returned message carries no delivery tag: its id names the publish
  // whose confirm is coming.
  const std::string id = std::to_string(conn_->published + 1);
  if (confirm_) {
    props._flags |= AMQP_BASIC_MESSAGE_ID_FLAG;
    props.message_id = Bytes(id);
  }
  // rabbitmq-c only reads the body.
  const amqp_bytes_t body{op.payload.size(), op.payload.data()};
  {
    base::MutexLock lock(mu_);
    writing_ = op.flight;
  }
  // Its deadline may have passed since the queue, before `writing_` named
  // it: then the book's thread cut nothing, and no write begins.
  const bool open = flights_.Open(op.flight);
  // Mandatory: a message no queue is bound for comes back (basic.return,
  // before its confirm) instead of vanishing.
  const int rc = open ? amqp_basic_publish(conn_->state, kPublishChannel, Bytes(exchange_), Bytes(op.key), 1, 0,
                                           &props, body)
                      : AMQP_STATUS_OK;
  {
    base::MutexLock lock(mu_);
    writing_ = 0;
  }
  if (!open) return;
  if (rc != AMQP_STATUS_OK) {
    base::Error err = StatusError(rc);
    Drop(err);
    flights_.Finish(op.flight, base::Transient(err));
    return;
  }
  if (!confirm_) {
    flights_.Finish(op.flight, nullptr);
    return;
  }
  unconfirmed_[++conn_->published] = op.flight;
}

void RabbitPublisher::Confirmed(uint64_t tag, bool multiple, const base::Error& err) {
  // One with `multiple` covers every tag up to its own.
  auto end = unconfirmed_.upper_bound(tag);
  auto begin = multiple ? unconfirmed_.begin() : unconfirmed_.find(tag);
  if (begin == unconfirmed_.end()) return;
  std::vector<uint64_t> flights;
  for (auto it = begin; it != end; ++it) flights.push_back(it->second);
  unconfirmed_.erase(begin, end);
  for (uint64_t f : flights) flights_.Finish(f, err);
}

void RabbitPublisher::FailUnconfirmed(const base::Error& why) {
  std::map<uint64_t, uint64_t> lost;
  lost.swap(unconfirmed_);
  for (const auto& [tag, flight] : lost) flights_.Finish(flight, why);
}

amqp_channel_t RabbitPublisher::FreeChannel() const {
  int max = amqp_get_channel_max(conn_->state);
  if (max <= 0) max = 65535;
  for (int ch = kPublishChannel + 1; ch <= max; ++ch) {
    if (!subs_.count(static_cast<amqp_channel_t>(ch))) return static_cast<amqp_channel_t>(ch);
  }
  return 0;
}

base::Error RabbitPublisher::DoConsume(Op& op) {
  if (base::Error err = EnsureConnected(op.deadline)) return err;
  const amqp_channel_t ch = FreeChannel();
  if (ch == 0) return base::Error::New("AMQP通道已用尽");
  SetRpcTimeout(op.deadline);
  amqp_channel_open(conn_->state, ch);
  if (base::Error err = CheckReply(ch)) return err;

  // A server-named queue is this connection's own: nobody else can find it,
  // so it must not outlive the subscription and collect messages forever.
  const bool named = !cfg_.Queue.empty();
  const amqp_table_t none = amqp_empty_table;
  bool closed = false;
  amqp_queue_declare_ok_t* q =
      amqp_queue_declare(conn_->state, ch, Bytes(cfg_.Queue), 0, named ? 1 : 0, named ? 0 : 1, named ? 0 : 1, none);
  base::Error err = CheckReply(ch, &closed);
  std::string queue;
  if (!err) queue.assign(View(q->queue));
  const std::string& exchange = exchange_;
  if (!err) {
    amqp_exchange_declare(conn_->state, ch, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0, none);
    err = CheckReply(ch, &closed);
  }
  if (!err) {
    amqp_queue_bind(conn_->state, ch, Bytes(queue), Bytes(exchange), Bytes(op.key), none);
    err = CheckReply(ch, &closed);
  }
  if (!err) {
    amqp_basic_qos(conn_->state, ch, 0, 1, 0);
    err = CheckReply(ch, &closed);
  }
  if (!err) {
    amqp_basic_consume(conn_->state, ch, Bytes(queue), Bytes(op.key), 0, 1, 0, none);
    err = CheckReply(ch, &closed);
  }
  if (err) {
    if (conn_ && !closed) CloseChannel(ch);
    return err;
  }
  subs_[ch] = Subscription{op.key, op.split, op.handler};
  return nullptr;
}

void RabbitPublisher::CloseChannel(amqp_channel_t ch) {
  const amqp_rpc_reply_t r = amqp_channel_close(conn_->state, ch, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) Drop(ReplyError(r));
}

base::Error RabbitPublisher::DoUnsubscribe(const std::string& tag) {
  // Without a connection there is no consumer left to cancel.
  if (!conn_) return nullptr;
  std::vector<amqp_channel_t> channels;
  for (const auto& [ch, sub] : subs_) {
    if (sub.tag == tag) channels.push_back(ch);
  }
  base::Error first;
  for (amqp_channel_t ch : channels) {
    if (!conn_) break;
    base::Error err = CancelConsumer(ch);
    if (!first) first = err;
  }
  return first;
}

base::Error RabbitPublisher::CancelConsumer(amqp_channel_t ch) {
  auto it = subs_.find(ch);
  if (it == subs_.end()) return nullptr;
  const std::string tag = it->second.tag;
  SetRpcTimeout(std::nullopt);
  amqp_basic_cancel(conn_->state, ch, Bytes(tag));
  bool closed = false;
  base::Error err = CheckReply(ch, &closed);
  if (!conn_) return err;
  subs_.erase(ch);
  incoming_.erase(ch);
  if (!closed) CloseChannel(ch);
  return err;
}

void RabbitPublisher::ReadFrames() {
  for (;;) {
    amqp_frame_t f;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(conn_->state, &f, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      Drop(StatusError(rc));
      return;
    }
    HandleFrame(f);
    if (!conn_) return;
  }
  // Frames read so far are copied out; their memory can go.
  amqp_maybe_release_buffers(conn_->state);
}

void RabbitPublisher::HandleFrame(const amqp_frame_t& f) {
  const amqp_channel_t ch = f.channel;
  if (f.frame_type == AMQP_FRAME_METHOD) {
    switch (f.payload.method.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* m = static_cast<const amqp_connection_close_t*>(f.payload.method.decoded);
        base::Error why =
            base::Errorf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code), View(m->reply_text));
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(conn_->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Drop(why);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        auto* m = static_cast<const amqp_channel_close_t*>(f.payload.method.decoded);
        base::Error why =
            base::Errorf("Exception (%d) Reason: %q", static_cast<int>(m->reply_code), View(m->reply_text));
        amqp_channel_close_ok_t ok{};
        if (int rc = amqp_send_method(conn_->state, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); rc != AMQP_STATUS_OK) {
          Drop(StatusError(rc));
          return;
        }
        ChannelClosedByBroker(ch, why);
        return;
      }
      case AMQP_BASIC_ACK_METHOD: {
        auto* m = static_cast<const amqp_basic_ack_t*>(f.payload.method.decoded);
        if (ch == kPublishChannel) Confirmed(m->delivery_tag, m->multiple != 0, nullptr);
        return;
      }
      case AMQP_BASIC_NACK_METHOD: {
        auto* m = static_cast<const amqp_basic_nack_t*>(f.payload.method.decoded);
        // The broker could not take it (an internal error of its own).
        if (ch == kPublishChannel) {
          Confirmed(m->delivery_tag, m->multiple != 0, base::Transient(base::Error::New("AMQP服务端未能接收消息")));
        }
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        if (ch != kPublishChannel) return;
        auto* m = static_cast<const amqp_basic_return_t*>(f.payload.method.decoded);
        Returned r;
        r.code = m->reply_code;
        r.text.assign(View(m->reply_text));
        r.exchange.assign(View(m->exchange));
        r.routingKey.assign(View(m->routing_key));
        returning_ = std::move(r);
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD:
        // The broker ended the consumer (its queue went away).
        if (subs_.erase(ch) > 0) {
          incoming_.erase(ch);
          logger::Errorf("AMQP订阅: 地址=%s,通道=%d. 消费者被服务端取消", Address(), static_cast<int>(ch));
          CloseChannel(ch);
        }
        return;
      case AMQP_BASIC_DELIVER_METHOD: {
        if (!subs_.count(ch)) return;
        auto* m = static_cast<const amqp_basic_deliver_t*>(f.payload.method.decoded);
        Incoming in;
        in.routingKey.assign(View(m->routing_key));
        incoming_[ch] = std::move(in);
        return;
      }
      default:
        return;
    }
  }
  if (ch == kPublishChannel && ReadReturn(f)) return;
  auto it = incoming_.find(ch);
  if (it == incoming_.end()) return;
  Incoming& in = it->second;
  if (f.frame_type == AMQP_FRAME_HEADER) {
    in.size = static_cast<size_t>(f.payload.properties.body_size);
    in.haveHeader = true;
    in.body.reserve(in.size);
  } else if (f.frame_type == AMQP_FRAME_BODY && in.haveHeader) {
    in.body.append(View(f.payload.body_fragment));
  } else {
    return;
  }
  if (in.haveHeader && in.body.size() >= in.size) {
    Incoming done = std::move(in);
    incoming_.erase(it);
    Deliver(ch, std::move(done));
  }
}

bool RabbitPublisher::ReadReturn(const amqp_frame_t& f) {
  if (!returning_) return false;
  Returned& r = *returning_;
  if (f.frame_type == AMQP_FRAME_HEADER && !r.haveHeader) {
    r.haveHeader = true;
    r.size = static_cast<size_t>(f.payload.properties.body_size);
    auto* props = static_cast<const amqp_basic_properties_t*>(f.payload.properties.decoded);
    if (props != nullptr && (props->_flags & AMQP_BASIC_MESSAGE_ID_FLAG)) r.messageID.assign(View(props->message_id));
  } else if (f.frame_type == AMQP_FRAME_BODY && r.haveHeader) {
    r.read += f.payload.body_fragment.len;
  } else {
    return false;
  }
  if (r.haveHeader && r.read >= r.size) {
    Returned done = std::move(r);
    returning_.reset();
    Unroutable(done);
  }
  return true;
}

void RabbitPublisher::Unroutable(const Returned& r) {
  ++returnsUnlogged_;
  lastReturn_ = base::Sprintf("交换机=%s,路由键=%s. 服务端退回: %d %s", r.exchange, r.routingKey, r.code, r.text);
  LogReturns();
  if (!confirm_ || r.messageID.empty()) return;
  // Not worth trying again at once: nothing changes until a queue is bound
  // for the key, which is the broker's administrator's doing. The confirm
  // that follows finds the publish told already.
  auto it = unconfirmed_.find(std::strtoull(r.messageID.c_str(), nullptr, 10));
  if (it == unconfirmed_.end()) return;
  const uint64_t flight = it->second;
  unconfirmed_.erase(it);
  flights_.Finish(flight, base::Errorf("AMQP消息无法路由: 交换机=%s,路由键=%s,服务端退回: %d %s", r.exchange,
                                       r.routingKey, r.code, r.text));
}

void RabbitPublisher::LogReturns() {
  if (returnsUnlogged_ == 0) return;
  const auto now = Clock::now();
  if (returnLogged_ != Clock::time_point{} && now - returnLogged_ < kReturnLogInterval) return;
  if (returnsUnlogged_ == 1) {
    logger::Errorf("AMQP发布: 地址=%s,%s. 消息无法路由(没有队列绑定此路由键)", Address(), lastReturn_);
  } else {
    logger::Errorf("AMQP发布: 地址=%s. 又有%d条消息无法路由(没有队列绑定其路由键), 最近一条: %s", Address(),
                   returnsUnlogged_, lastReturn_);
  }
  returnsUnlogged_ = 0;
  returnLogged_ = now;
}

void RabbitPublisher::Deliver(amqp_channel_t ch, Incoming in) {
  auto it = subs_.find(ch);
  if (it == subs_.end()) return;
  deliveries_.Post([handler = it->second.handler, split = it->second.split, in = std::move(in)] {
    handler(in.routingKey, SplitN(in.routingKey, '.', split), base::AsBytes(in.body));
  });
}

void RabbitPublisher::ChannelClosedByBroker(amqp_channel_t ch, base::Error why) {
  if (ch == kPublishChannel) {
    conn_->publishOpen = false;
    returning_.reset();
    logger::Errorf("AMQP发布: 地址=%s. 通道被服务端关闭: %v", Address(), why);
    FailUnconfirmed(base::Transient(base::Errorf("AMQP发布通道已关闭: %v", why)));
    return;
  }
  incoming_.erase(ch);
  if (subs_.erase(ch) > 0) {
    logger::Errorf("AMQP订阅: 地址=%s,通道=%d. 通道被服务端关闭: %v", Address(), static_cast<int>(ch), why);
  }
}

void RabbitPublisher::Drop(base::Error why) {
  if (!conn_) return;
  logger::Errorf("AMQP连接: 地址=%s. 连接断开: %v", Address(), why);
  {
    base::MutexLock lock(mu_);
    active_fd_ = -1;
  }
  conn_.reset();
  subs_.clear();
  incoming_.clear();
  returning_.reset();
  FailUnconfirmed(base::Transient(base::Errorf("AMQP连接已断开: %v", why)));
  lost_ = std::move(why);
}

void RabbitPublisher::Shutdown() {
  std::deque<std::shared_ptr<Op>> left;
  {
    base::MutexLock lock(mu_);
    left.swap(ops_);
  }
  for (auto& op : left) {
    if (op->kind == Op::Kind::Publish) {
      flights_.Finish(op->flight, base::Transient(base::Error::New("AMQP客户端已关闭")));
      continue;
    }
    base::MutexLock lock(op->mu);
    op->state = Op::State::Done;
    op->result = base::Error::New("AMQP客户端已关闭");
    op->cv.NotifyAll();
  }
  if (conn_) {
    SetRpcTimeout(std::nullopt);
    const amqp_rpc_reply_t r = amqp_connection_close(conn_->state, AMQP_REPLY_SUCCESS);
    if (base::Error err = ReplyError(r)) logger::Errorf("rabbitmq close error: %s", err);
    {
      base::MutexLock lock(mu_);
      active_fd_ = -1;
    }
    conn_.reset();
  }
  subs_.clear();
  base::MutexLock lock(mu_);
  closed_ = true;
  closed_cv_.NotifyAll();
}

}  // namespace

base::Error NewRabbit(const Config& cfg, Handle& out) {
  if (base::Error err = CheckTLSFiles("mq.rabbit", cfg.Rabbit.TLS)) return base::Errorf("创建AMQP客户端错误: %+v", err);
  WarnInsecure("AMQP", LinkAddress(cfg.Rabbit), cfg.Rabbit.TLS);
  if (cfg.Rabbit.Exchange.empty()) {
    logger::Infof("AMQP发布: 交换机=%s. mq.rabbit.exchange为空, 发布和订阅使用%s", kDefaultExchange, kDefaultExchange);
  } else {
    logger::Infof("AMQP发布: 交换机=%s", cfg.Rabbit.Exchange);
  }
  if (cfg.RequireAck) {
    logger::Infof("AMQP发布: confirm=true. 要求服务端确认每条消息,不采用配置mq.rabbit.confirm=%t", cfg.Rabbit.Confirm);
  }
  std::unique_ptr<Conn> conn;
  base::Error dialed = Dial(cfg.Rabbit, kDialTimeout, conn);
  if (dialed) {
    if (!cfg.ConnectInBackground) return base::Errorf("创建AMQP客户端错误: %+v", dialed);
    out.offline = base::Errorf("创建AMQP客户端错误: %+v", dialed);
  }
  auto pub = std::make_shared<RabbitPublisher>(cfg, std::move(conn), dialed);
  out.mq = pub;
  out.clean = [pub] { pub->Close(); };
  return nullptr;
}

}  // namespace mq
