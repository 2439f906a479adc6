// Load mode of the simulator: many device connections sending frames at a
// target rate or as fast as answers come back, with latency statistics.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "tools/uitd-sim/frames.h"

namespace uitdsim {

struct LoadOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int connections = 100;
  double rate = 0;        // frames per second over all connections; 0: closed loop
  int window = 1;         // closed loop: frames in flight per connection
  double duration = 10;   // seconds of sending
  double warmup = 0;      // seconds before statistics are taken
  int threads = 1;
  bool idle = false;      // connect, send one frame each, then only hold the connections
  // Every connection sends its one frame as soon as it is connected, all
  // connecting at once (a centre's restart, a take-over): reports when the
  // last was confirmed and how long each waited for its first answer.
  // `duration` bounds the wait.
  bool burst = false;
  base::Bytes firstAddress;  // the first device; the others count up from it
  base::Bytes center;
  ObjectParams opts;
};

// Runs the load and prints its report; returns the process exit status.
int RunLoad(const LoadOptions& opt);

}  // namespace uitdsim
