#include "internal/service/intake.h"

#include <cassert>
#include <utility>

#include <asio/post.hpp>

#include "base/fmt.h"
#include "base/time.h"
#include "internal/journal/journal.h"
#include "internal/model/output.h"
#include "metrics/metrics.h"

namespace service {

// ---------------------------------------------------------------- repeats

uint64_t RecentFrames::KeyOf(const protocol::PDU& pdu) {
  // "@@", serial number (2), versions (2), time (6), source (6), target (6),
  // length (2), command (1), the application data unit, checksum, "##".
  const protocol::BytesView r = pdu.Raw;
  if (r.size() < 30) return 0;
  uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  mix(r.data() + 2, 2);
  mix(r.data() + 6, 12);
  mix(r.data() + 27, r.size() - 30);
  // The length goes in too: units that are prefixes of each other differ.
  const uint64_t n = r.size();
  mix(reinterpret_cast<const uint8_t*>(&n), sizeof n);
  return h;
}

bool RecentFrames::seen(const std::string& source, uint64_t key, Clock::time_point now) {
  base::MutexLock lock(mu_);
  auto it = devices_.find(source);
  if (it == devices_.end()) return false;
  for (auto f = it->second.frames.rbegin(); f != it->second.frames.rend(); ++f) {
    if (now - f->second > window_) break;  // the rest is older still
    if (f->first == key) return true;
  }
  return false;
}

void RecentFrames::output(const std::string& source, uint64_t key, Clock::time_point now) {
  base::MutexLock lock(mu_);
  auto it = devices_.find(source);
  if (it == devices_.end()) {
    if (devices_.size() >= kDevices) {
      devices_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(source);
    it = devices_.emplace(source, Device{lru_.begin(), {}}).first;
  } else if (it->second.lru != lru_.begin()) {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  auto& frames = it->second.frames;
  // What has left the window, and beyond the bound the oldest, goes.
  size_t drop = 0;
  while (drop < frames.size() && now - frames[drop].second > window_) ++drop;
  if (frames.size() - drop >= kPerDevice) drop = frames.size() - kPerDevice + 1;
  if (drop > 0) frames.erase(frames.begin(), frames.begin() + static_cast<long>(drop));
  frames.emplace_back(key, now);
}

// ---------------------------------------------------------------- credits

void CreditPool::give() {
  const int64_t used = used_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (used != limit_ / 2) return;
  // The total has just halved: whoever waits for it may read again.
  std::map<uint64_t, std::function<void()>> waiting;
  {
    base::MutexLock lock(mu_);
    waiting.swap(waiting_);
  }
  for (auto& [id, wake] : waiting) wake();
}

void CreditPool::waitForHalf(uint64_t id, std::function<void()> wake) {
  base::MutexLock lock(mu_);
  waiting_.emplace(id, std::move(wake));
}

void CreditPool::forget(uint64_t id) {
  base::MutexLock lock(mu_);
  waiting_.erase(id);
}

bool Credits::halved() const {
  return held_.load(std::memory_order_acquire) <= limit_ / 2 && pool_->used() <= pool_->limit() / 2;
}

void Credits::give() {
  held_.fetch_sub(1, std::memory_order_acq_rel);
  pool_->give();
  if (paused_.load(std::memory_order_acquire) && halved()) wake_();
}

bool Credits::pause(bool& newlyPaused) {
  newlyPaused = false;
  if (held_.load(std::memory_order_acquire) < limit_ && pool_->used() < pool_->limit()) return false;
  if (paused_.exchange(true, std::memory_order_acq_rel)) return true;
  newlyPaused = true;
  pool_->waitForHalf(id_, wake_);
  // Whatever was given back meanwhile has not seen the flag.
  if (halved()) wake_();
  return true;
}

bool Credits::resume() {
  if (!paused_.load(std::memory_order_acquire)) return false;
  if (!halved()) {
    // Still waiting: for its own credits (its next give looks) or for the
    // pool (the waiting list is emptied when the total halves; join again).
    pool_->waitForHalf(id_, wake_);
    return false;
  }
  paused_.store(false, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------- accounts

namespace {

constexpr char kJournalFailed[] = "数据帧写入本地持久化队列失败";

}  // namespace

Intake::Account::Account(const Intake& in, IoThread& io, std::string peer, logger::Logger log,
                         std::function<void()> wake)
    : metrics_(in.metrics_),
      io_(io),
      peer_(std::move(peer)),
      log_(std::move(log)),
      credits_(in.pool_, in.opts_.limits.perConnection, std::move(wake)) {}

// The last reference may go on any thread.
Intake::Account::~Account() {
  if (countedPaused_ && metrics_) metrics_->pausedConnections.Dec();
}

void Intake::Account::countPaused() {
  const bool paused = !ended_ && this->paused();
  if (paused == countedPaused_) return;
  countedPaused_ = paused;
  if (metrics_) (paused ? metrics_->pausedConnections.Inc() : metrics_->pausedConnections.Dec());
}

bool Intake::Account::wake() {
  assert(io_.current());
  if (ended_ || !credits_.paused() || !credits_.resume()) return false;
  log_.Infof("发送数据: 设备地址=%s. 数据输出积压已消减, 恢复接收", lastSource_);
  countPaused();
  return !blocked_;
}

bool Intake::Account::sweep(std::chrono::steady_clock::time_point now) {
  assert(io_.current());
  flushRecords(now, false);
  if (ended_) return false;
  // Resumption is driven by the credits coming back; this catches a
  // wake-up that crossed a pause.
  bool resumed = credits_.paused() && wake();
  if (blocked_) {
    // The next frame tells whether the journal takes frames again.
    blocked_ = false;
    resumed = !credits_.paused();
    countPaused();
  }
  return resumed;
}

void Intake::Account::flushRecords(std::chrono::steady_clock::time_point now, bool force) {
  if (uint32_t n = journalFailures_.Flush(now, force)) {
    log_.Errorf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", peer_, kJournalFailed, n);
  }
}

void Intake::Account::end() {
  if (ended_) return;
  ended_ = true;
  countPaused();
  flushRecords(std::chrono::steady_clock::now(), true);
}

void Intake::Account::refused(const base::Error& err) {
  assert(io_.current());
  if (ended_) return;
  // Not durable, so not confirmed and not sent on: the device keeps the
  // frame and sends it again. Reading waits until the next sweep.
  blocked_ = true;
  countPaused();
  const LogLimiter::Decision d = journalFailures_.Note(std::chrono::steady_clock::now());
  if (!d.write) return;
  if (d.heldBack > 0) {
    log_.Errorf("接收数据: 客户端=%s. %s: 另有 %d 条同类记录未逐条写出", peer_, kJournalFailed, d.heldBack);
  }
  log_.Errorf("接收数据: 客户端=%s. %s, 暂停接收, %v", peer_, kJournalFailed, err);
}

// ---------------------------------------------------------------- intake

Intake::Intake(Runtime& rt, Dispatcher& dispatcher, Options o)
    : rt_(rt),
      dispatcher_(dispatcher),
      opts_(std::move(o)),
      pool_(std::make_shared<CreditPool>(opts_.limits.total)),
      journal_(opts_.mode == AckMode::kJournal ? opts_.journal : nullptr),
      metrics_(opts_.metrics) {
  if (opts_.dedupWindow > std::chrono::nanoseconds(0)) {
    recent_ = std::make_unique<RecentFrames>(
        std::chrono::duration_cast<RecentFrames::Clock::duration>(opts_.dedupWindow));
  }
  if (journal_) journal_->OnCommit([this] { flushDurable(); });
}

Intake::~Intake() = default;

std::shared_ptr<Intake::Account> Intake::Open(IoThread& io, std::string peer, logger::Logger log,
                                              std::function<void()> wake) {
  return std::shared_ptr<Account>(new Account(*this, io, std::move(peer), std::move(log), std::move(wake)));
}

std::shared_ptr<FrameJob> Intake::JobOf(const model::BuiltinDevices& devices, const protocol::PDU& pdu,
                                        const protocol::Entries& entries, const logger::Logger& log,
                                        const base::Context& loggerCtx) {
  auto job = std::make_shared<FrameJob>();
  FrameJobSink sink(*job);
  model::MapFrame(devices, pdu.Control.SourceAddress, pdu.Data.Identifier, entries, log, sink);
  job->source = pdu.Control.SourceAddress;
  job->log = log;
  job->loggerCtx = loggerCtx;
  return job;
}

void Intake::confirmHere(Confirm& confirm) {
  if (gateOpen()) confirm();
}

void Intake::confirmOn(IoThread& io, Confirm confirm) {
  asio::post(io.io(), [this, confirm = std::move(confirm)]() mutable { confirmHere(confirm); });
}

void Intake::TakeEmpty(Account& a, Confirm confirm) {
  assert(a.io_.current());
  (void)a;
  confirmHere(confirm);
}

void Intake::TakeUnknown(Account& a, const protocol::PDU& pdu, const model::BuiltinDevices& devices, Confirm confirm) {
  assert(a.io_.current());
  (void)a;
  const int type = pdu.Data.Identifier;
  if (metrics_) metrics_->UnknownUnit(type).Inc();
  const std::string& source = pdu.Control.SourceAddress;
  bool say = false;
  {
    const auto now = std::chrono::steady_clock::now();
    base::MutexLock lock(unknownMu_);
    auto [it, fresh] = unknownSaid_.try_emplace(source, now);
    if (fresh || now - it->second >= kUnknownSaidEvery) {
      it->second = now;
      say = true;
    }
    // Devices that went quiet leave the table now and then.
    if (unknownSaid_.size() > 10000) unknownSaid_.clear();
  }
  if (say) {
    SayToDevice(devices, source, logger::Level::Info,
                base::Sprintf("数据单元类型 %d, 信息对象数目 %d, 数据 %s", type, static_cast<int>(pdu.Data.Entries),
                              base::HexEncode(pdu.Data.Data, true)));
  }
  confirmHere(confirm);
}

void Intake::SayToDevice(const model::BuiltinDevices& devices, const std::string& address, logger::Level level,
                         std::string text) {
  auto [dev, found] = devices.GetDeviceByAddress(address);
  if (!found) return;
  driver::App* app = dispatcher_.platform();
  if (app == nullptr) return;
  // The device log goes out on the message queue: a call that may wait.
  asio::post(rt_.gatewayPool(), [app, level, table = dev->TableId, id = dev->ID, text = std::move(text)] {
    const base::Value msg(text);
    switch (level) {
      case logger::Level::Debug: app->LogDebug(table, id, msg); break;
      case logger::Level::Info: app->LogInfo(table, id, msg); break;
      case logger::Level::Warn: app->LogWarn(table, id, msg); break;
      case logger::Level::Error: app->LogError(table, id, msg); break;
    }
  });
}

Intake::Signal Intake::Take(Account& a, const Frame& f, Confirm confirm) {
  assert(a.io_.current());
  if (recent_) {
    // A device that missed our confirmation sends the frame again: it is
    // confirmed again, and what it made is not output twice.
    const uint64_t key = RecentFrames::KeyOf(f.pdu);
    const std::string& source = f.pdu.Control.SourceAddress;
    if (recent_->seen(source, key, RecentFrames::Clock::now())) {
      if (metrics_) metrics_->duplicateFrames.Inc();
      f.log.Debugf("接收数据: 设备地址=%s. 重复的数据帧 (序号 %d), 再次确认, 不再输出", source,
                   static_cast<int>(f.pdu.Control.Seq));
      confirmHere(confirm);
      return a.paused() ? Signal::kPause : Signal::kReadOn;
    }
    // Known as output once it is confirmed (whatever the mode waits for).
    confirm = [recent = recent_.get(), source, key, confirm = std::move(confirm)] {
      recent->output(source, key, RecentFrames::Clock::now());
      confirm();
    };
  }
  if (opts_.mode == AckMode::kImmediate) return takeImmediate(a, f, confirm);
  std::shared_ptr<FrameJob> job = JobOf(f.devices, f.pdu, f.entries, f.log, f.loggerCtx);
  if (job->points.empty() && job->events.empty()) {
    // Nothing for the platform (a device or tag not configured): nothing
    // to wait for in any mode.
    confirmHere(confirm);
    return a.paused() ? Signal::kPause : Signal::kReadOn;
  }
  if (!gateOpen()) {
    // Not ours to confirm now: nothing goes out that the device will send
    // again.
    return a.paused() ? Signal::kPause : Signal::kReadOn;
  }
  if (a.lastSource_ != f.pdu.Control.SourceAddress) a.lastSource_ = f.pdu.Control.SourceAddress;
  switch (opts_.mode) {
    case AckMode::kImmediate:
      break;  // takeImmediate's, never here
    case AckMode::kDelivered:
      a.credits_.take();
      if (metrics_) metrics_->framesAwaitingAck.Inc();
      job->completed = [this, acct = a.shared_from_this(), confirm = std::move(confirm)](bool delivered) mutable {
        if (metrics_) metrics_->framesAwaitingAck.Dec();
        // A frame whose output did not all arrive is not confirmed: its
        // device sends it again.
        if (delivered) confirmOn(acct->io_, std::move(confirm));
        acct->credits_.give();
      };
      dispatcher_.Submit(a.io_, std::move(job));
      break;
    case AckMode::kJournal:
      if (a.blocked_) return Signal::kPause;  // the journal refuses frames: the device keeps this one
      a.credits_.take();
      append(a, f.pdu, std::move(job), std::move(confirm));
      break;
  }
  pauseIfBound(a);
  return a.paused() ? Signal::kPause : Signal::kReadOn;
}

Intake::Signal Intake::takeImmediate(Account& a, const Frame& f, Confirm& confirm) {
  // The answer does not depend on what the frame makes: with the gate open
  // every frame is confirmed, and the device has it before the points are
  // made. One look at the gate decides both: a frame confirmed here is
  // also output.
  if (!gateOpen()) return a.paused() ? Signal::kPause : Signal::kReadOn;
  confirm();
  std::shared_ptr<FrameJob> job = JobOf(f.devices, f.pdu, f.entries, f.log, f.loggerCtx);
  if (job->points.empty() && job->events.empty()) return a.paused() ? Signal::kPause : Signal::kReadOn;
  if (a.lastSource_ != f.pdu.Control.SourceAddress) a.lastSource_ = f.pdu.Control.SourceAddress;
  a.credits_.take();
  job->completed = [acct = a.shared_from_this()](bool) { acct->credits_.give(); };
  dispatcher_.Submit(a.io_, std::move(job));
  pauseIfBound(a);
  return a.paused() ? Signal::kPause : Signal::kReadOn;
}

void Intake::pauseIfBound(Account& a) {
  bool newlyPaused = false;
  if (!a.credits_.pause(newlyPaused) || !newlyPaused) return;
  a.countPaused();
  a.log_.Warnf("发送数据: 设备地址=%s. 数据输出积压 %d 帧, 暂停接收", a.lastSource_, a.credits_.held());
}

// ---------------------------------------------------------------- journal

void Intake::append(Account& a, const protocol::PDU& pdu, std::shared_ptr<FrameJob> job, Confirm confirm) {
  journal::Record rec;
  rec.key = pdu.Control.SourceAddress;
  rec.timeMs = base::UnixMilli(base::Now());
  rec.payload.assign(pdu.Raw.begin(), pdu.Raw.end());
  journal_->Append(std::move(rec), [this, acct = a.shared_from_this(), job = std::move(job),
                                    confirm = std::move(confirm)](uint64_t id, const base::Error& err) mutable {
    durable(std::move(acct), std::move(job), std::move(confirm), id, err);
  });
}

void Intake::durable(std::shared_ptr<Account> a, std::shared_ptr<FrameJob> job, Confirm confirm, uint64_t id,
                     const base::Error& err) {
  // Durable or refused, the frame no longer holds its connection's credit
  // (given back once what it leads to on the I/O thread is on its way).
  if (err) {
    // Refused at once (journal full) on the I/O thread itself, or later on
    // the journal's.
    if (a->io_.current()) {
      a->refused(err);
    } else {
      asio::post(a->io_.io(), [a, err] { a->refused(err); });
    }
    a->credits_.give();
    return;
  }
  confirmOn(a->io_, std::move(confirm));
  a->credits_.give();
  releaseOnDelivery(*job, id);
  {
    base::MutexLock lock(stateMu_);
    if (spilling_ || inMemory_.load(std::memory_order_acquire) >= opts_.limits.total) {
      // The dispatcher holds enough: this one stays on disk and is read
      // back in its turn.
      if (!spilling_) {
        spilling_ = true;
        nextToRead_ = id;
      }
      lastOnDisk_ = id;
      ++onDisk_;
      return;
    }
  }
  inMemory_.fetch_add(1, std::memory_order_acq_rel);
  durableJobs_.push_back(std::move(job));
}

void Intake::flushDurable() {
  if (!durableJobs_.empty()) {
    std::vector<std::shared_ptr<FrameJob>> jobs;
    jobs.swap(durableJobs_);
    dispatcher_.Submit(std::move(jobs));
  }
  // A read back that failed is tried again with the next commit.
  readBack();
}

void Intake::releaseOnDelivery(FrameJob& job, uint64_t id) {
  job.completed = [this, id](bool delivered) {
    // Not delivered (given up at shutdown): it stays in the journal and
    // goes out after the next start.
    if (delivered) journal_->Release(id);
    inMemory_.fetch_sub(1, std::memory_order_acq_rel);
    readBack();
  };
}

void Intake::readBack() {
  uint64_t from = 0, to = 0;
  size_t want = 0;
  {
    base::MutexLock lock(stateMu_);
    const int64_t inMemory = inMemory_.load(std::memory_order_acquire);
    if (!spilling_ || reading_ || inMemory > opts_.limits.total / 2) return;
    reading_ = true;
    from = nextToRead_;
    to = lastOnDisk_;
    want = static_cast<size_t>(opts_.limits.total - inMemory);
  }
  journal_->Read(from, to, want, [this, to, want](std::vector<journal::Entry> entries, const base::Error& err) {
    readBackDone(std::move(entries), err, to, want);
  });
}

void Intake::readBackDone(std::vector<journal::Entry> entries, const base::Error& err, uint64_t to, size_t asked) {
  model::SharedDevices devices;
  base::Context ctx;
  {
    base::MutexLock lock(stateMu_);
    devices = devices_;
    ctx = logger::WithModule(root_, "客户端");
  }
  const logger::Logger log = logger::WithContext(ctx);
  if (err) {
    log.Errorf("发送数据: 读取本地持久化队列失败, 下次写入后重试, %v", err);
    base::MutexLock lock(stateMu_);
    reading_ = false;
    return;
  }
  std::vector<std::shared_ptr<FrameJob>> jobs;
  jobs.reserve(entries.size());
  for (const journal::Entry& e : entries) {
    auto [pdu, perr] = protocol::Unmarshal(e.rec.payload);
    protocol::DecodedUnit unit;
    if (!perr) unit = protocol::DecodeDataUnit(pdu);
    if (perr || unit.err || !devices) {
      log.Warnf("启动驱动: 本地持久化队列中的数据帧 %d 无法解析, 已丢弃, %v", static_cast<int64_t>(e.id),
                perr ? perr : unit.err ? unit.err : base::Error::New("没有设备配置"));
      journal_->Release(e.id);
      continue;
    }
    std::shared_ptr<FrameJob> job = JobOf(*devices, pdu, unit.entries, log, ctx);
    releaseOnDelivery(*job, e.id);
    jobs.push_back(std::move(job));
  }
  inMemory_.fetch_add(static_cast<int64_t>(jobs.size()), std::memory_order_acq_rel);
  {
    base::MutexLock lock(stateMu_);
    reading_ = false;
    // Fewer than asked: everything up to `to` has been read.
    nextToRead_ = entries.size() < asked ? to + 1 : entries.back().id + 1;
    onDisk_ = onDisk_ > entries.size() ? onDisk_ - entries.size() : 0;
    if (nextToRead_ > lastOnDisk_) {
      // Caught up. This runs on the journal's thread, as every frame made
      // durable does: the next one goes to the dispatcher after these.
      spilling_ = false;
      onDisk_ = 0;
    }
  }
  dispatcher_.Submit(std::move(jobs));
  readBack();
}

void Intake::SetDevices(model::SharedDevices devices, const base::Context& root) {
  base::MutexLock lock(stateMu_);
  devices_ = std::move(devices);
  root_ = root;
}

void Intake::Replay(uint64_t first, uint64_t last, size_t count) {
  if (!journal_ || count == 0) return;
  base::Context root;
  {
    base::MutexLock lock(stateMu_);
    spilling_ = true;
    nextToRead_ = first;
    lastOnDisk_ = last;
    onDisk_ = count;
    root = root_;
  }
  logger::WithContext(logger::WithModule(root, "客户端"))
      .Infof("启动驱动: 本地持久化队列中有 %d 帧数据待输出", static_cast<int>(count));
  readBack();
}

uint64_t Intake::onDiskOnly() const {
  base::MutexLock lock(stateMu_);
  return onDisk_;
}

}  // namespace service
