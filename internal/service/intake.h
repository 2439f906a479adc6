// The intake: the one place that decides when a decoded frame is confirmed
// to its device, and the one bound on what the device side holds for the
// platform.
//
// A connection hands every decoded data frame here with a continuation
// that writes the confirmation, and gets back one signal: read on, or
// pause. The intake turns the frame into its job (points and events), and
// by the ack mode:
//   immediate  hands the job to the dispatcher and confirms at once;
//   delivered  confirms once the dispatcher reports every output through;
//   journal    appends the frame to the journal; once it is durable the
//              journal's thread hands the job straight to the dispatcher
//              and only the confirmation goes back to the I/O thread.
// Every confirmation passes one gate first (`Options::gate`): while it
// says no, nothing is confirmed and the devices keep their frames.
//
// The bound is credits: a frame holds one of its connection's and one of
// the shared pool's from the moment it is taken until the intake is done
// with it in memory (output through; in journal mode, durable). At either
// bound the connection is not read until that count has halved. A frame
// durable in the journal holds no credit: when the frames the dispatcher
// holds for the journal reach the total, newer durable frames stay on disk
// only and are read back in order as the dispatcher catches up, so that
// confirmations go on until the journal itself is full.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "internal/model/devices.h"
#include "internal/service/dispatch.h"
#include "internal/service/options.h"
#include "internal/service/runtime.h"
#include "logger/logger.h"
#include "pkg/protocol/dataunit.h"
#include "pkg/protocol/pdu.h"

namespace journal {
class Journal;
struct Entry;
}  // namespace journal

namespace service {

// Every number of the bound, in one place.
struct IntakeLimits {
  // Frames of one connection taken in and not yet through (about a
  // kilobyte each in memory).
  int perConnection = 128;
  // Frames of all connections; in journal mode also the frames the
  // dispatcher holds for the journal before newer ones stay on disk.
  int64_t total = 16384;
};

// Frames output lately, to know a frame a device sends again (it missed our
// confirmation) from a new one: by the device, a key of the frame's serial
// number, time and application data unit, and when it was output. Bounded
// per device and in devices (the least recently heard go first). Any
// thread.
class RecentFrames {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerDevice = 64;
  static constexpr size_t kDevices = 50000;

  explicit RecentFrames(Clock::duration window) : window_(window) {}
  // The key of a frame: its serial number, time, source and application
  // data unit (not its versions, target or command).
  static uint64_t KeyOf(const protocol::PDU& pdu);
  bool seen(const std::string& source, uint64_t key, Clock::time_point now);
  void output(const std::string& source, uint64_t key, Clock::time_point now);

 private:
  struct Device {
    std::list<std::string>::iterator lru;
    std::vector<std::pair<uint64_t, Clock::time_point>> frames;  // oldest first
  };
  const Clock::duration window_;
  // A leaf lock, held for one lookup or insertion.
  base::Mutex mu_;
  std::unordered_map<std::string, Device> devices_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // most recently output first
};

// The shared side of the credits: frames of all connections, and the
// connections whose reading waits for that total to halve.
class CreditPool {
 public:
  explicit CreditPool(int64_t limit) : limit_(limit) {}
  int64_t limit() const { return limit_; }
  int64_t used() const { return used_.load(std::memory_order_acquire); }

  void take() { used_.fetch_add(1, std::memory_order_relaxed); }
  // One credit back; when the total has just halved, every waiting
  // connection's wake-up is called (outside the lock).
  void give();
  // Registers a wake-up for when the total halves (once per `id`, until
  // it is called).
  void waitForHalf(uint64_t id, std::function<void()> wake);
  // A connection that goes while it waits leaves the list.
  void forget(uint64_t id);
  uint64_t newId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<uint64_t> nextId_{1};
  // A leaf lock.
  base::Mutex mu_;
  std::map<uint64_t, std::function<void()>> waiting_ GUARDED_BY(mu_);
};

// One connection's credits. `take`, `pause` and `resume` run on the
// connection's I/O thread; `give` on any thread.
class Credits {
 public:
  // `wake` posts to the I/O thread, where the connection calls `resume`.
  // It is called from other threads and may outlive the credits in the
  // pool's hands, so it must not refer to the connection by a plain
  // pointer. The credits keep their pool: work in flight may hold them
  // after the intake has gone (a dispatcher's queues at shutdown).
  Credits(std::shared_ptr<CreditPool> pool, int limit, std::function<void()> wake)
      : pool_(std::move(pool)), limit_(limit), wake_(std::move(wake)), id_(pool_->newId()) {}
  ~Credits() { pool_->forget(id_); }
  Credits(const Credits&) = delete;
  Credits& operator=(const Credits&) = delete;

  void take() {
    held_.fetch_add(1, std::memory_order_relaxed);
    pool_->take();
  }
  void give();

  // Whether reading must pause now: true on the first call that finds a
  // bound reached (`newlyPaused` tells the caller to say so once).
  bool pause(bool& newlyPaused);
  // Whether a paused connection may read again now; when not, it stays
  // listed for the next wake-up.
  bool resume();

  bool paused() const { return paused_.load(std::memory_order_acquire); }
  int held() const { return held_.load(std::memory_order_relaxed); }

 private:
  bool halved() const;

  const std::shared_ptr<CreditPool> pool_;
  const int limit_;
  std::function<void()> wake_;
  const uint64_t id_;
  std::atomic<int> held_{0};
  std::atomic<bool> paused_{false};
};

class Intake {
 public:
  struct Options {
    AckMode mode = AckMode::kImmediate;
    // The journal of journal mode (owned by the process); null otherwise.
    journal::Journal* journal = nullptr;
    metrics::Metrics* metrics = nullptr;
    IntakeLimits limits;
    // Asked on the I/O thread right before a confirmation is written; no:
    // the frame is not confirmed and stays with its device. Empty: always.
    std::function<bool()> gate;
    // A frame that repeats one output within this long is confirmed again
    // and not output again; 0: off.
    std::chrono::nanoseconds dedupWindow{0};
  };

  // The connection's side: its credits, and whether the journal refused
  // its last frame. Used on the connection's I/O thread (but `give`).
  class Account : public std::enable_shared_from_this<Account> {
   public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Whether reading waits for the intake (credits, or the journal).
    bool paused() const { return credits_.paused() || blocked_; }
    // Frames of this connection holding credits.
    int held() const { return credits_.held(); }
    // The credits' wake-up has come: true when reading may go on now.
    bool wake();
    // About once a second: writes held-back records whose window has
    // passed, catches a wake-up that crossed a pause, and ends a pause for
    // the journal (the next frame tells whether it takes frames again).
    // True when reading may go on now.
    bool sweep(std::chrono::steady_clock::time_point now);
    void flushRecords(std::chrono::steady_clock::time_point now, bool force);
    // The connection ends: it is not resumed, nor counted as paused.
    void end();

   private:
    friend class Intake;
    Account(const Intake& in, IoThread& io, std::string peer, logger::Logger log, std::function<void()> wake);
    void refused(const base::Error& err);  // I/O thread
    void countPaused();

    metrics::Metrics* const metrics_;  // outlives everything
    IoThread& io_;
    const std::string peer_;
    const logger::Logger log_;
    Credits credits_;
    // ---- the I/O thread's own
    bool blocked_ = false;  // the journal refused a frame: read again at the next sweep
    bool countedPaused_ = false;
    bool ended_ = false;
    std::string lastSource_;  // the device named in pause records
    LogLimiter journalFailures_;
  };

  // What a connection hands over: a decoded data frame and where its
  // records go.
  struct Frame {
    const protocol::PDU& pdu;
    const protocol::Entries& entries;
    const model::BuiltinDevices& devices;
    const logger::Logger& log;
    const base::Context& loggerCtx;
  };
  enum class Signal { kReadOn, kPause };
  // Writes the confirmation; run on the connection's I/O thread, never
  // more than once. It holds what it needs alive.
  using Confirm = std::function<void()>;

  Intake(Runtime& rt, Dispatcher& dispatcher, Options o);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A connection's account. `peer` and `log` name it in records; `wake` is
  // posted to `io` to resume it (see Credits). Work in flight keeps it
  // alive after its connection has gone.
  std::shared_ptr<Account> Open(IoThread& io, std::string peer, logger::Logger log, std::function<void()> wake);

  // A decoded data frame (on the account's I/O thread).
  Signal Take(Account& a, const Frame& f, Confirm confirm);
  // A frame with nothing for the platform (a heartbeat): confirmed at once
  // in every mode, through the gate.
  void TakeEmpty(Account& a, Confirm confirm);
  // A frame of a data unit type that is not decoded, taken as it came: it
  // is confirmed at once (through the gate) and its objects are said to the
  // device's log (at most once per kUnknownSaidEvery per device).
  static constexpr std::chrono::seconds kUnknownSaidEvery{10};
  void TakeUnknown(Account& a, const protocol::PDU& pdu, const model::BuiltinDevices& devices, Confirm confirm);
  // A device log message of a configured device (the App's device log
  // channel), off the I/O threads. Nothing for a device not configured.
  void SayToDevice(const model::BuiltinDevices& devices, const std::string& address, logger::Level level,
                   std::string text);

  // The registry and logging root that frames read back from the journal
  // are mapped with: set by every start, before the device port opens.
  void SetDevices(model::SharedDevices devices, const base::Context& root);
  // Journal mode: the entries the journal held at open, `count` of them
  // between ids `first` and `last`, go out before anything newer. Call
  // after the first SetDevices, before any frame is taken.
  void Replay(uint64_t first, uint64_t last, size_t count);

  // Frames of all connections holding credits.
  int64_t held() const { return pool_->used(); }
  // Journal mode: durable frames the dispatcher holds.
  int64_t inMemory() const { return inMemory_.load(std::memory_order_acquire); }
  // Journal mode: durable frames not held in memory, waiting to be read
  // back.
  uint64_t onDiskOnly() const;
  const Options& options() const { return opts_; }

  // What one frame becomes for the platform: its points and events, with
  // the records of their failures. Live frames and frames read back from
  // the journal are mapped by this one function.
  static std::shared_ptr<FrameJob> JobOf(const model::BuiltinDevices& devices, const protocol::PDU& pdu,
                                         const protocol::Entries& entries, const logger::Logger& log,
                                         const base::Context& loggerCtx);

 private:
  // Runs `confirm` on the account's I/O thread if the gate allows.
  void confirmOn(IoThread& io, Confirm confirm);
  void confirmHere(Confirm& confirm);
  bool gateOpen() const { return !opts_.gate || opts_.gate(); }
  void pauseIfBound(Account& a);
  Signal takeImmediate(Account& a, const Frame& f, Confirm& confirm);

  // ---- journal mode
  void append(Account& a, const protocol::PDU& pdu, std::shared_ptr<FrameJob> job, Confirm confirm);
  // On the journal's thread: a frame is durable (or refused).
  void durable(std::shared_ptr<Account> a, std::shared_ptr<FrameJob> job, Confirm confirm, uint64_t id,
               const base::Error& err);
  // The job of a journaled frame: released once delivered.
  void releaseOnDelivery(FrameJob& job, uint64_t id);
  // Reads durable frames back when the dispatcher has room (any thread).
  void readBack();
  void readBackDone(std::vector<journal::Entry> entries, const base::Error& err, uint64_t to, size_t asked);
  // Hands the jobs the journal's thread collected to the dispatcher.
  void flushDurable();

  Runtime& rt_;
  Dispatcher& dispatcher_;
  const Options opts_;
  const std::shared_ptr<CreditPool> pool_;
  journal::Journal* const journal_;
  metrics::Metrics* const metrics_;

  // Journal mode. Lock order: stateMu_ is a leaf; the dispatcher and the
  // journal are called without it.
  std::atomic<int64_t> inMemory_{0};  // journaled jobs handed to the dispatcher, not yet done
  mutable base::Mutex stateMu_;
  model::SharedDevices devices_ GUARDED_BY(stateMu_);
  base::Context root_ GUARDED_BY(stateMu_);
  bool spilling_ GUARDED_BY(stateMu_) = false;  // durable frames stay on disk only
  uint64_t nextToRead_ GUARDED_BY(stateMu_) = 0;  // the first of them not yet read back
  uint64_t lastOnDisk_ GUARDED_BY(stateMu_) = 0;  // the newest of them
  uint64_t onDisk_ GUARDED_BY(stateMu_) = 0;      // how many
  bool reading_ GUARDED_BY(stateMu_) = false;
  std::unique_ptr<RecentFrames> recent_;  // with a dedup window
  base::Mutex unknownMu_;  // a leaf
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> unknownSaid_ GUARDED_BY(unknownMu_);
  // Filled by the journal's thread during one group commit's completions,
  // handed over once the commit's completions are done.
  std::vector<std::shared_ptr<FrameJob>> durableJobs_;  // the journal's thread only
};

}  // namespace service
