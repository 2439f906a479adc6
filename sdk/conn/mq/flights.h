// Calls handed to a client library that completes them on a thread of its
// own, each with the function that hears its outcome.
//
// The library carries only an id (as its opaque pointer), never a pointer to
// the caller's state: a call whose deadline passed is forgotten, and a
// completion that comes later, or never, finds nothing to free or to touch.
// Whichever comes first of the library's answer, the deadline and a failure
// found before the library took the call ends it; the others find nothing.
//
// One thread per book enforces the deadlines and tells the failures found on
// the caller's stack, so that an outcome never runs inside the call that
// started it (the caller may hold its own locks there).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "sdk/conn/mq/deadline.h"
#include "sdk/conn/mq/mq.h"

namespace mq {

class Flights {
 public:
  // `name` names the thread. `expiring`, when given, runs on that thread
  // with the id of each call whose deadline passed, before its outcome is
  // told: a publisher whose write of that call is stuck cuts it short there.
  explicit Flights(std::string name, std::function<void(uint64_t id)> expiring = nullptr);
  // Calls still open hear `closed` (see FailAll).
  ~Flights();
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // Registers a call whose outcome goes to `done`; at `deadline` (none: no
  // limit) it ends with what `expired` makes.
  uint64_t Add(const Deadline& deadline, PublishDone done, std::function<base::Error()> expired);
  // The library's outcome: `done` runs here, on the library's thread. False
  // (and nothing runs) when the call has ended already.
  bool Finish(uint64_t id, const base::Error& err);
  // A failure found before the library took the call: `done` runs on the
  // book's thread.
  void Fail(uint64_t id, base::Error err);
  // `done` hears `err` on the book's thread: a call refused before it was
  // ever registered.
  void Tell(PublishDone done, base::Error err);
  // Whether the call is still open (a publisher skips sending one whose
  // deadline passed while it was queued).
  bool Open(uint64_t id);
  // Ends every open call with `err`, on the calling thread.
  void FailAll(const base::Error& err);

  static void* ToOpaque(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
  static uint64_t FromOpaque(const void* p) { return reinterpret_cast<uintptr_t>(p); }

 private:
  struct State;
  static void Run(std::shared_ptr<State> st);

  // Shared with the thread, which may outlive the book: an outcome that
  // drops the last reference to its publisher destroys the book on the
  // book's own thread.
  std::shared_ptr<State> st_;
};

// The outcome of one call, for a caller that waits for it: the synchronous
// operations on top of the asynchronous ones.
class Waiter {
 public:
  Waiter();
  // Tells this waiter; may outlive it.
  PublishDone Done() const;
  // Blocks until Done's function ran (the book behind it ends every call at
  // its deadline).
  base::Error Wait();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Publish on top of PublishAsync, one path for both: the deadline is the
// context's, else `fallback` (mq.timeout) from now, else none.
base::Error PublishAndWait(MQ& mq, const base::Context& ctx, std::chrono::nanoseconds fallback, const Topic& parts,
                           base::BytesView payload);

}  // namespace mq
