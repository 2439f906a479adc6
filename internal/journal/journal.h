// The delivery journal: frames are made durable on the local disk before the
// device is told so, delivered onwards from here, and released once the
// broker or gateway has them. Entries not released are handed back at the
// next open.
//
// Storage is a log of segment files written by one writer thread in group
// commits (docs/journal.md has the format, the recovery rules and the
// measurements behind the choice).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"

namespace journal {

struct Record {
  std::string key;  // the ordering key (a device address)
  int64_t timeMs = 0;  // when received
  base::Bytes payload;
};

struct Entry {
  uint64_t id = 0;
  Record rec;
};

struct Options {
  std::string dir;
  // Bytes of entries not yet released (their records as stored) beyond which
  // Append fails with IsFull.
  uint64_t maxBytes = 1ull << 30;
  // A segment file is closed and a new one begun past this size. 0: maxBytes/16,
  // between 64 KiB and 4 MiB (a segment is the unit space is reclaimed in).
  uint64_t segmentBytes = 0;
  // Releases alone (no append to carry them) reach the disk this long after
  // the first of them at the latest.
  int releaseFlushMs = 1000;
};

// Upper bounds, in seconds, of the sync latency histogram.
inline constexpr double kSyncBuckets[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.25, 0.5, 1};
inline constexpr size_t kSyncBucketCount = sizeof(kSyncBuckets) / sizeof(kSyncBuckets[0]);

struct Stats {
  uint64_t bytes = 0;    // size of the segment files
  uint64_t entries = 0;  // entries not released
  int64_t oldestTimeMs = 0;  // timeMs of the oldest entry not released; 0 when empty
  uint64_t syncs = 0;
  // Sync latency as a Prometheus histogram: syncBuckets[i] counts the syncs
  // that took at most kSyncBuckets[i] seconds (cumulative); `syncs` is the
  // count and syncSeconds the sum.
  uint64_t syncBuckets[kSyncBucketCount] = {};
  double syncSeconds = 0;
  uint64_t appendErrors = 0;  // appends failed by the disk (not by maxBytes)
};

// What recovery found: the entries kept in id order, and when damage was
// found one text saying what was skipped.
struct Recovery {
  std::vector<Entry> pending;
  std::string damage;
};

using DoneFunc = std::function<void(uint64_t id, const base::Error& err)>;
using ReadFunc = std::function<void(std::vector<Entry> entries, const base::Error& err)>;

// maxBytes reached: the entries not released fill the journal.
bool IsFull(const base::Error& err);
// The file system had no room (ENOSPC, EDQUOT): appends can succeed again
// once space is freed.
bool IsDiskFull(const base::Error& err);

class Journal {
 public:
  static std::pair<std::unique_ptr<Journal>, base::Error> Open(const Options& o, Recovery& out);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Never blocks on the disk: queues the record for the writer thread, which
  // calls `done(id, nullptr)` once the record is durable, or `done(id, err)`
  // when it could not be made so. At maxBytes, and after Close, `done` is
  // called at once, on the caller's thread, with the error. `done` runs on
  // the writer thread otherwise and must be cheap.
  void Append(Record r, DoneFunc done);
  // Runs `hook` on the writer thread once the `done` calls of each group
  // commit have run: what they collected can go on in one hand-over. Set
  // before the first Append.
  void OnCommit(std::function<void()> hook);
  // Reads back the entries not released whose ids lie in [from, to], at
  // most `max` of them, in id order, and calls `done` with them on the
  // writer thread (between group commits). Only entries already durable
  // are read. Reads still queued at Close are dropped without a call.
  void Read(uint64_t from, uint64_t to, size_t max, ReadFunc done);
  // The entry was acknowledged downstream. Releases reach the disk with the
  // next group commit (or releaseFlushMs later): a crash re-delivers at most
  // the entries released since. Unknown ids are ignored.
  void Release(uint64_t id);
  Stats stats() const;
  // Writes what is queued, stops the writer thread and joins it. Not to be
  // called from two threads at once (the destructor calls it too).
  void Close();

 private:
  struct Loc {
    uint64_t seg = 0;  // 0: queued, not written yet
    uint64_t offset = 0;
    uint32_t size = 0;  // bytes of the record as stored
    int64_t timeMs = 0;
  };
  struct Queued {
    uint64_t id;
    Record rec;
    DoneFunc done;
  };
  struct Segment {
    uint64_t bytes = 0;
    uint64_t live = 0;  // entries in it not released
  };
  struct Batch;
  struct ReadRequest {
    uint64_t from, to;
    size_t max;
    ReadFunc done;
  };

  explicit Journal(const Options& o);
  base::Error Start(Recovery& out);
  void Run();
  void Serve(ReadRequest& r);
  void Commit(Batch& b);
  void TakeBatch(Batch& b) REQUIRES(mu_);
  base::Error WriteBatch(Batch& b);
  void Settle(Batch& b, const base::Error& err) REQUIRES(mu_);
  base::Error Roll();
  void RemoveReclaimable(std::vector<uint64_t>& gone) REQUIRES(mu_);
  // Drops the head's records when nothing in the journal is pending.
  void EmptyHead() EXCLUDES(mu_);

  const Options opt_;
  int lockFd_ = -1;
  // Owned by the writer thread (and by Start before it runs).
  int headFd_ = -1;
  uint64_t headSeg_ = 0;
  bool headTainted_ = false;  // a failed write may have left bytes behind: roll first
  std::thread writer_;
  std::function<void()> onCommit_;  // set before the writer has work

  // Lock order: mu_ only; `done` callbacks run without it.
  mutable base::Mutex mu_;
  base::CondVar wake_;
  std::vector<Queued> queue_ GUARDED_BY(mu_);
  std::vector<uint64_t> releases_ GUARDED_BY(mu_);
  std::vector<ReadRequest> reads_ GUARDED_BY(mu_);
  int64_t firstReleaseAtMs_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Loc> live_ GUARDED_BY(mu_);  // every entry appended and not released, by id
  std::map<uint64_t, Segment> segments_ GUARDED_BY(mu_);  // every segment file, the head last
  uint64_t lastId_ GUARDED_BY(mu_) = 0;
  uint64_t liveBytes_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  Stats stats_ GUARDED_BY(mu_);
};

// The entries not released and what damage was found, read without changing
// anything (for a command-line look at a journal).
base::Error ListPending(const std::string& dir, std::vector<Entry>& out, std::string& damage);

}  // namespace journal
