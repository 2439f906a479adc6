// Calls a client library completes on its own thread. The library carries
// only an id (as its opaque pointer), never a pointer to the waiter: a
// waiter that gave up at its deadline is gone, and a completion that comes
// later, or never, must find nothing to free or to touch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/mutex.h"
#include "sdk/conn/mq/deadline.h"

namespace mq {

struct CallResult {
  int code = 0;  // the library's code; 0 is success
  std::string message;
};

class Call {
 public:
  void Finish(CallResult r);
  // The outcome; false when the deadline came first.
  bool Wait(const Deadline& deadline, CallResult& out);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  CallResult result_ GUARDED_BY(mu_);
};

class CallBook {
 public:
  // Registers a new call; its id goes to the library.
  uint64_t Add(std::shared_ptr<Call> call);
  // Unknown ids (forgotten, or finished already) are ignored.
  void Finish(uint64_t id, CallResult r);
  // The library refused the call: no completion will come.
  void Forget(uint64_t id);

  static void* ToOpaque(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
  static uint64_t FromOpaque(const void* p) { return reinterpret_cast<uintptr_t>(p); }

 private:
  base::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Call>> calls_ GUARDED_BY(mu_);
};

}  // namespace mq
