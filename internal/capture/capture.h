// Raw frames kept as evidence: the bytes a device sent and the bytes the
// centre answered, as they crossed each connection, in pcap files that
// Wireshark and tshark read (with tools/wireshark/gbt26875.lua they decode
// the frames too).
//
// Each frame becomes one packet with made-up Ethernet, IP and TCP headers
// that carry the connection's real addresses and ports and, per connection
// and direction, a sequence number that advances by the bytes sent, so that
// a frame that crossed in two reads is joined again by TCP reassembly.
//
// Capturing must never hold up a device: Frame only queues a copy (bounded),
// and one thread of the writer's own does all file I/O. A write error or a
// full disk stops capturing for good (one error record); later frames are
// counted as dropped.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"

namespace capture {

struct Options {
  std::string dir;  // empty: capture off (Open gives no writer and no error)
  // All capture files of the directory together (those of earlier runs
  // too); the oldest are removed to stay below it.
  uint64_t maxBytes = 1ull << 30;
  // A file is closed and the next one begun before it would pass this.
  // 0: maxBytes/8, at least 1 MiB, at most 64 MiB; never more than maxBytes.
  uint64_t fileBytes = 0;
  // Frames queued for the writer thread and not yet written (their bytes
  // plus a small overhead each); frames beyond are dropped and counted.
  uint64_t queueBytes = 64ull << 20;
};

enum class Direction { kFromDevice, kToDevice };

// Capture file names: "gbt26875-YYYYMMDD-hhmmss-NNNNNN.pcap", the local
// time the file was begun and a number that goes on from the highest one
// in the directory, so that the names sort in the order the files were
// begun. Whether `name` is one (what the size bound counts and removes).
bool IsCaptureFileName(const std::string& name);

class Writer {
 public:
  // Creates the directory, takes its lock (one writer per directory),
  // removes the oldest capture files if those of earlier runs pass
  // maxBytes, and begins the first file: a directory it cannot write is
  // refused here. An empty dir gives {nullptr, nullptr}: capture is off.
  static std::pair<std::unique_ptr<Writer>, base::Error> Open(const Options& o);
  // Writes what is queued, then joins the writer thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one frame: the bytes as they crossed the connection between the
  // device (its ip:port) and the service (its local endpoint), and when.
  // Any thread; never blocks on I/O (a short lock and a copy). Empty
  // bytes are ignored.
  void Frame(Direction d, const asio::ip::tcp::endpoint& device, const asio::ip::tcp::endpoint& local,
             std::chrono::system_clock::time_point at, std::span<const uint8_t> bytes);
  // The connection has ended: its sequence numbers are forgotten once the
  // current file is closed. A later connection with the same addresses
  // and ports then starts a new stream instead of continuing the old one's
  // bytes (within the same file its sequence numbers jump ahead, so that
  // Wireshark neither joins its first frame to the old connection's last
  // bytes nor takes it for a retransmission). Queued like a frame.
  void Closed(const asio::ip::tcp::endpoint& device, const asio::ip::tcp::endpoint& local);

  struct Stats {
    uint64_t frames = 0;   // frames written to a file
    uint64_t dropped = 0;  // frames not written: queue full, or capturing stopped
    uint64_t bytes = 0;    // frame bytes written (payload, without the made-up headers)
    uint64_t files = 0;    // capture files begun by this writer
    bool stopped = false;  // a write failed: nothing more is written
  };
  Stats stats() const;
  // The options in force (fileBytes resolved).
  const Options& options() const { return opt_; }

 private:
  struct Item {
    bool closed = false;  // a Closed() mark, not a frame
    Direction dir = Direction::kFromDevice;
    asio::ip::tcp::endpoint device, local;
    std::chrono::system_clock::time_point at;
    base::Bytes bytes;
  };
  struct Conn;
  struct File {
    uint64_t number = 0;
    std::string name;
    uint64_t bytes = 0;  // its size once what is buffered for it is written
  };

  explicit Writer(const Options& o);
  base::Error Start();
  void Run();
  void Process(Item& it);
  base::Error Put(const Item& it);
  // Before `n` more bytes go to the current file: a new file when they
  // would take it past fileBytes, and room for them under maxBytes.
  base::Error Reserve(uint64_t n);
  base::Error Rotate();
  base::Error MakeRoom(uint64_t n);
  base::Error Flush();
  // Ends capturing after a failure: one error record; the frames held in
  // buf_ and `alsoDropped` more are counted as dropped.
  void Stop(const base::Error& err, uint64_t alsoDropped);

  const Options opt_;
  int lockFd_ = -1;

  base::Mutex mu_;
  base::CondVar wake_;
  std::vector<Item> queue_ GUARDED_BY(mu_);
  uint64_t queuedBytes_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;

  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> frames_{0}, dropped_{0}, bytes_{0}, files_{0};

  // The writer thread's own (and Open's, before the thread starts).
  std::deque<File> kept_;   // the directory's capture files, oldest first; the last is being written
  uint64_t total_ = 0;      // bytes of all of them
  uint64_t nextNumber_ = 1;
  int fd_ = -1;
  uint64_t onDisk_ = 0;     // bytes of the current file already written
  base::Bytes buf_;         // bytes for the current file not yet written
  uint64_t bufFrames_ = 0, bufBytes_ = 0;  // the frames completed in buf_
  std::unordered_map<std::string, std::unique_ptr<Conn>> conns_;
  uint64_t isnCounter_ = 0;

  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace capture
