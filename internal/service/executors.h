// The threads the device service runs on.
//
// I/O threads: one io_context per thread, so every handler of a connection
// runs on the thread that owns its socket and needs no strand. They never
// block: no App call, no wait on the server's client table.
//
// Workers: a separate pool for the output of decoded frames, which may block
// (App calls reach the broker and the gateway). Nothing that a device's
// answer or a connection's bookkeeping needs ever waits for a worker.
#pragma once

#include <cstddef>
#include <functional>

#include <asio/io_context.hpp>

namespace service {

class Executors {
 public:
  // The process-wide instance, started on first use and kept until exit.
  static Executors& Get();

  // The io_context of the next I/O thread (round robin).
  asio::io_context& NextIo();
  // Runs `fn` on a worker, after the jobs given earlier for the same lane
  // (a lane per connection keeps a device's output in order). Jobs that
  // arrive while a lane is busy are taken in one batch: under load a worker
  // is woken per batch, not per frame. On an I/O thread the jobs are held
  // until the thread's current round of ready handlers ends, and handed
  // over per lane together (the same round also holds the thread's log
  // records: one write for the round). One worker is woken for the lanes
  // that thread gave jobs to within a millisecond, and takes them in turns.
  void Output(size_t lane, std::function<void()> fn);
  size_t lanes() const;

  size_t io_threads() const;

 private:
  Executors();
  struct Impl;
  Impl* impl_;
};

}  // namespace service
