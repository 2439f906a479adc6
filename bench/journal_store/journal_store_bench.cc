// Compares candidate stores for the delivery journal under one workload:
// group commit from several producers, releases shortly after durability,
// damage at open, and a full disk. Run by hand:
//
//   build/bench/journal_store/journal_store_bench [--seconds 60] [--dir DIR] [--only NAME] [--skip-load 1]
//
// Prints one block per figure; docs/journal.md records a run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/journal_store/stores.h"
#include "internal/journal/journal.h"

namespace {

using jbench::Item;
using jbench::Store;
using SteadyClock = std::chrono::steady_clock;

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using Done = std::function<void(uint64_t id, const std::string& err)>;

// What the workloads drive: a candidate store behind the common writer, or
// the journal library itself.
class Sink {
 public:
  virtual ~Sink() = default;
  // done gets an empty err once the entry is durable. It may run on another thread and after
  // Append has returned, so whatever it captures must live until then.
  virtual void Append(Item it, Done done) = 0;
  // id is the number that done received for the entry. The producer's own Item::id plays no part,
  // because both sinks number the entries themselves.
  virtual void Release(uint64_t id) = 0;
  virtual uint64_t commits() const = 0;
};

// The writer every candidate gets: appends queue up while one commit is on
// the disk; the next commit takes all of them (and the releases made
// meanwhile) at once.
class Committer : public Sink {
 public:
  // thread_ is the last member, so the mutex, the queues and the counters are constructed before
  // Loop starts to use them.
  explicit Committer(Store& s) : store_(s), thread_([this] { Loop(); }) {}
  // Stopping drains rather than drops: Loop returns only when both queues are empty, so a queued
  // append still gets its commit and its done call before join returns.
  ~Committer() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Append(Item it, Done done) override {
    std::lock_guard<std::mutex> l(mu_);
    // Numbering under the same lock as the push keeps ids ascending in queue order, so a batch
    // reaches the store sorted by id.
    it.id = ++lastId_;
    queue_.push_back({std::move(it), std::move(done)});
    cv_.notify_one();
  }
  void Release(uint64_t id) override {
    // No notify here: waking the writer would spend a commit on the release alone instead of
    // letting it share one with the next append.
    std::lock_guard<std::mutex> l(mu_);
    releases_.push_back(id);
  }
  uint64_t commits() const override { return commits_.load(); }

 private:
  struct Pending {
    Item item;
    Done done;
  };
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      // Releases alone wait for the next append, or 100 ms.
      cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return stop_ || !queue_.empty(); });
      // A wait that times out with releases queued falls through and commits them without any
      // entry, so a store's Write must accept an empty item list.
      if (queue_.empty() && releases_.empty()) {
        if (stop_) return;
        continue;
      }
      std::vector<Pending> batch;
      // Taking the queues under the lock and writing outside it lets producers go on queueing
      // during the sync. That sets the batch size: at 2,000 appends/s a 5 ms commit leaves about
      // 10 entries for the next one.
      batch.swap(queue_);
      std::vector<uint64_t> rel;
      rel.swap(releases_);
      l.unlock();
      // These pointers stay valid because batch is not changed again before Write returns.
      std::vector<const Item*> items;
      for (auto& p : batch) items.push_back(&p.item);
      const std::string err = store_.Write(items, rel);
      // Failed writes count too, so entries per commit is a figure per attempt.
      commits_++;
      // mu_ is free while the callbacks run, so they may call Append or Release; with the lock
      // held that would deadlock. One err answers for the whole batch.
      for (auto& p : batch) p.done(p.item.id, err);
      l.lock();
    }
  }

  Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> queue_;
  std::vector<uint64_t> releases_;
  uint64_t lastId_ = 0;
  bool stop_ = false;
  std::atomic<uint64_t> commits_{0};
  std::thread thread_;
};

class StoreSink : public Sink {
 public:
  explicit StoreSink(std::unique_ptr<Store> s) : store_(std::move(s)), w_(std::make_unique<Committer>(*store_)) {}
  ~StoreSink() override {
    // The writer has to finish its queue and be joined before the store closes, because Loop
    // writes through a reference to *store_.
    w_.reset();
    store_->Close();
  }
  void Append(Item it, Done done) override { w_->Append(std::move(it), std::move(done)); }
  void Release(uint64_t id) override { w_->Release(id); }
  uint64_t commits() const override { return w_->commits(); }

 private:
  // Must stay ahead of w_, whose initializer dereferences it.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Committer> w_;
};

// Item::id is left out: the library numbers entries itself and hands the id to the append
// callback.
journal::Record ToRecord(const Item& it) {
  journal::Record r;
  r.key = it.key;
  r.timeMs = it.timeMs;
  r.payload.assign(it.payload.begin(), it.payload.end());
  return r;
}

class JournalSink : public Sink {
 public:
  explicit JournalSink(std::unique_ptr<journal::Journal> j) : j_(std::move(j)) {}
  void Append(Item it, Done done) override {
    // Only the error differs between the two callback types. It is passed on as its message, and
    // the workloads read an empty string as success.
    j_->Append(ToRecord(it), [done = std::move(done)](uint64_t id, const base::Error& err) { done(id, err.Message()); });
  }
  void Release(uint64_t id) override { j_->Release(id); }
  // The library's syncs count as commits here, which makes entries per commit comparable with the
  // other candidates.
  uint64_t commits() const override { return j_->stats().syncs; }

 private:
  std::unique_ptr<journal::Journal> j_;
};

// The library seen as a store, for the damage and full-disk runs: a write
// waits until every append in it is durable.
class JournalStore : public Store {
 public:
  const char* Name() const override { return "gbt_journal"; }
  // Opening does the recovery and keeps the result in rec_, which Recover only converts. Entries
  // written afterwards do not show up there until the next Open.
  std::string Open(const std::string& dir) override {
    journal::Options o;
    o.dir = dir;
    auto [j, err] = journal::Journal::Open(o, rec_);
    j_ = std::move(j);
    return err.Message();
  }
  std::string Write(const std::vector<const Item*>& items, const std::vector<uint64_t>& releases) override {
    // Releases are handed over without waiting for them; only the appends below hold Write up.
    // With no items, left starts at 0 and the wait ends at once.
    for (uint64_t id : releases) j_->Release(id);
    std::mutex mu;
    std::condition_variable cv;
    size_t left = items.size();
    std::string first;
    for (const Item* it : items) {
      j_->Append(ToRecord(*it), [&](uint64_t, const base::Error& err) {
        std::lock_guard<std::mutex> l(mu);
        // The first error is the one returned, yet Write still waits for the remaining callbacks,
        // since they refer to its local variables.
        if (err && first.empty()) first = err.Message();
        // Notifying with mu held keeps Write from returning, and from destroying mu and cv, while
        // this callback still uses them.
        if (--left == 0) cv.notify_one();
      });
    }
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return left == 0; });
    return first;
  }
  std::string Recover(std::vector<Item>& out, std::string& report) override {
    for (const journal::Entry& e : rec_.pending) {
      Item it;
      it.id = e.id;
      it.key = e.rec.key;
      it.timeMs = e.rec.timeMs;
      it.payload.assign(e.rec.payload.begin(), e.rec.payload.end());
      out.push_back(std::move(it));
    }
    report = rec_.damage;
    return "";
  }
  void Close() override {
    if (j_) j_->Close();
  }

 private:
  journal::Recovery rec_;
  std::unique_ptr<journal::Journal> j_;
};

// A frame of about 100 bytes behind a 12-digit device address and a time.
Item MakeItem(int device, uint64_t seq) {
  Item it;
  char key[16];
  snprintf(key, sizeof key, "%012d", device);
  it.key = key;
  it.timeMs = 1700000000000 + static_cast<int64_t>(seq);
  // The contents follow from device and seq alone, so Damage can rebuild an entry and compare. Seq
  // 1 and seq 27 both fill with 'b'; the raw bytes of seq at offset 2 tell them apart.
  it.payload.assign(100, static_cast<char>('a' + seq % 26));
  it.payload[0] = '@';
  memcpy(&it.payload[2], &seq, sizeof seq);
  return it;
}

// Counts allocated blocks, which st_blocks gives in units of 512 bytes, so a sparse file counts
// for what it occupies and not for its length. Subdirectories and dot names are left out. A file
// that vanishes between readdir and stat is skipped, as can happen while a store deletes files
// under the sampler.
uint64_t DirBytes(const std::string& dir) {
  uint64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    closedir(d);
  }
  return total;
}

// User plus system time of the whole process, so the difference of two calls includes the load
// threads as well as the store.
double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes a copy because it sorts. With 300 samples p50 is v[150] and p99 is v[297]; without samples
// all three stay 0.
Percentiles Pct(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  p.p50 = v[v.size() / 2];
  p.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  p.max = v.back();
  return p;
}

void RemoveTree(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

using Factory = std::unique_ptr<Store> (*)();
struct Candidate {
  const char* name;
  Factory make;
  // The workloads go through the library's own writer rather than ours.
  bool library = false;
};
// Damage and FullDisk drive the library through this store form. OpenSink sees the library flag
// instead and goes to the journal directly, past Committer.
std::unique_ptr<Store> NewJournalStore() { return std::make_unique<JournalStore>(); }
const Candidate kCandidates[] = {{"sqlite-wal-full", jbench::NewSqlite},
                                 {"leveldb-sync", jbench::NewLevelDB},
                                 {"lmdb", jbench::NewLmdb},
                                 {"segment-log", jbench::NewSegmentLog},
                                 {"gbt_journal", NewJournalStore, true}};

// On failure prints the reason and returns null, and the load runs then leave out their figure.
std::unique_ptr<Sink> OpenSink(const Candidate& c, const std::string& dir) {
  if (c.library) {
    journal::Options o;
    o.dir = dir;
    // Both load runs remove the directory first, so there is nothing to recover and rec is
    // dropped.
    journal::Recovery rec;
    auto [j, err] = journal::Journal::Open(o, rec);
    if (err) {
      printf("%-16s open failed: %s\n", c.name, err.Message().c_str());
      return nullptr;
    }
    return std::make_unique<JournalSink>(std::move(j));
  }
  auto store = c.make();
  if (std::string e = store->Open(dir); !e.empty()) {
    printf("%-16s open failed: %s\n", c.name, e.c_str());
    return nullptr;
  }
  return std::make_unique<StoreSink>(std::move(store));
}

// The floor every candidate stands on: 4 KiB appended and fdatasync'ed.
void SyncFloor(const std::string& base) {
  const std::string path = base + "/floor";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<double> lat;
  char buf[4096] = {};
  for (int i = 0; i < 300; ++i) {
    const auto t0 = SteadyClock::now();
    // Each append makes the file longer, so the sync has to cover the new size as well, as in a
    // growing log. A short write or a failed sync ends the loop, and the figures cover the samples
    // taken so far.
    if (write(fd, buf, sizeof buf) != sizeof buf || fdatasync(fd) != 0) break;
    lat.push_back(Ms(SteadyClock::now() - t0));
  }
  close(fd);
  unlink(path.c_str());
  const Percentiles p = Pct(lat);
  printf("disk floor (4 KiB write + fdatasync, 300 times): p50 %.2f ms  p99 %.2f ms  max %.2f ms\n\n", p.p50, p.p99,
         p.max);
}

// Open loop at `rate` entries/s from 4 producers over 1,000 keys; each entry
// is released 10 ms after it is durable.
void OpenLoop(const Candidate& c, const std::string& dir, int seconds, int rate) {
  RemoveTree(dir);
  std::unique_ptr<Sink> sink = OpenSink(c, dir);
  if (!sink) return;
  std::mutex mu;
  std::vector<double> lat;
  // Durable entries with the time at which they may be released, in callback order. They all wait
  // the same 10 ms, so the releaser looks at the front and stops at the first one not yet due.
  std::deque<std::pair<SteadyClock::time_point, uint64_t>> due;
  std::atomic<uint64_t> errors{0};
  std::atomic<bool> stop{false};
  uint64_t maxDisk = 0, lastDisk = 0;
  {
    Sink& w = *sink;
    std::thread releaser([&] {
      while (!stop) {
        std::vector<uint64_t> now;
        {
          std::lock_guard<std::mutex> l(mu);
          const auto t = SteadyClock::now();
          while (!due.empty() && due.front().first <= t) {
            now.push_back(due.front().second);
            due.pop_front();
          }
        }
        // mu is free again here, so callbacks that add to lat and due do not wait behind the
        // sink's own lock.
        for (uint64_t id : now) w.Release(id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::thread sampler([&] {
      while (!stop) {
        maxDisk = std::max(maxDisk, DirBytes(dir));
        // One second between samples, slept in 50 ms steps so that stop is noticed soon.
        for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const double cpu0 = CpuSeconds();
    const uint64_t commits0 = w.commits();
    const int producers = 4;
    // Each producer carries a quarter of the rate: at 2,000 entries/s that is one entry every 2
    // ms.
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL * producers / rate);
    const auto start = SteadyClock::now();
    std::vector<std::thread> threads;
    std::atomic<uint64_t> appended{0};
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        std::mt19937 rng(p);
        // Starts are staggered, by 0.5 ms at that rate, so the four producers make an even stream
        // and not bursts of four.
        auto next = start + interval * p / producers;
        const auto end = start + std::chrono::seconds(seconds);
        // next follows the schedule, not the clock. A producer that falls behind finds its wake-up
        // time already past and catches up without sleeping, so a slow store does not lower the
        // offered load.
        for (uint64_t seq = 0; next < end; ++seq, next += interval) {
          std::this_thread::sleep_until(next);
          const auto t0 = SteadyClock::now();
          // t0 is copied because it ends with this iteration while the callback may run later. The
          // rest is captured by reference and must outlive the sink's work.
          w.Append(MakeItem(static_cast<int>(rng() % 1000), seq), [&, t0](uint64_t id, const std::string& err) {
            const auto t1 = SteadyClock::now();
            if (!err.empty()) errors++;
            std::lock_guard<std::mutex> l(mu);
            lat.push_back(Ms(t1 - t0));
            due.emplace_back(t1 + std::chrono::milliseconds(10), id);
          });
          appended++;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Let the last releases reach the store.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // In Committer a release does not wake the writer, but this append does, taking any leftover
    // releases along. Its empty callback keeps it out of the latencies.
    w.Append(MakeItem(0, 0), [](uint64_t, const std::string&) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = CpuSeconds() - cpu0;
    const uint64_t commits = w.commits() - commits0;
    stop = true;
    releaser.join();
    sampler.join();
    lastDisk = DirBytes(dir);
    // A late callback may still be adding to lat, so it is read under mu.
    std::lock_guard<std::mutex> l(mu);
    const Percentiles p = Pct(lat);
    printf("%-16s open loop %d/s for %d s: %zu durable, %llu errors, %llu commits (%.1f entries each)\n", c.name, rate,
           seconds, lat.size(), static_cast<unsigned long long>(errors.load()), static_cast<unsigned long long>(commits),
           commits ? double(lat.size()) / commits : 0.0);
    printf("%-16s   commit latency p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", c.name, p.p50, p.p99, p.max);
    printf("%-16s   disk max %.1f MiB, at end %.1f MiB; CPU %.1f us per entry (process, all threads)\n", c.name,
           maxDisk / 1048576.0, lastDisk / 1048576.0, cpu * 1e6 / std::max<size_t>(1, lat.size()));
  }
  // Has to happen before the function returns: locals die in reverse order, so mu, lat and due
  // would go before the sink, while its queued callbacks still write to them.
  sink.reset();
  RemoveTree(dir);
}

// 64 producers, each appending and waiting for durability in a loop.
void ClosedLoop(const Candidate& c, const std::string& dir, int seconds) {
  RemoveTree(dir);
  std::unique_ptr<Sink> sink = OpenSink(c, dir);
  if (!sink) return;
  std::atomic<uint64_t> done{0};
  std::vector<double> lat;
  std::mutex mu;
  {
    Sink& w = *sink;
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    // A producer has one entry in flight at a time, so a commit carries at most 64.
    for (int p = 0; p < 64; ++p) {
      threads.emplace_back([&, p] {
        std::mutex m;
        std::condition_variable cv;
        for (uint64_t seq = 0; SteadyClock::now() < end; ++seq) {
          bool ok = false;
          const auto t0 = SteadyClock::now();
          // Capturing locals by reference works here because the producer does not leave the
          // iteration until ok is set.
          w.Append(MakeItem(p, seq), [&](uint64_t, const std::string&) {
            std::lock_guard<std::mutex> l(m);
            ok = true;
            cv.notify_one();
          });
          std::unique_lock<std::mutex> l(m);
          cv.wait(l, [&] { return ok; });
          done++;
          std::lock_guard<std::mutex> g(mu);
          // The clock stops in the woken producer, so the latency includes the wake-up and the
          // wait for mu. OpenLoop stops it in the callback.
          lat.push_back(Ms(SteadyClock::now() - t0));
        }
      });
    }
    for (auto& t : threads) t.join();
    const Percentiles p = Pct(lat);
    printf("%-16s closed loop, 64 producers, %d s: %.0f entries/s, %.1f entries per commit, latency p50 %.2f ms p99 %.2f ms\n",
           c.name, seconds, double(done.load()) / seconds, double(done.load()) / std::max<uint64_t>(1, w.commits()),
           p.p50, p.p99);
  }
  sink.reset();
  RemoveTree(dir);
}

// Writes `n` entries in commits of 20 without releasing any.
uint64_t Fill(Store& s, uint64_t first, int n, std::string* err = nullptr) {
  uint64_t acked = 0;
  // n is rounded up to whole batches: 30 would write 40 entries.
  for (int i = 0; i < n; i += 20) {
    std::vector<Item> items;
    for (int j = 0; j < 20; ++j) {
      // Position j as the device and the id as the sequence let Damage work out the expected entry
      // from the id alone.
      items.push_back(MakeItem(j, first + i + j));
      items.back().id = first + i + j;
    }
    std::vector<const Item*> ptrs;
    for (auto& it : items) ptrs.push_back(&it);
    const std::string e = s.Write(ptrs, {});
    if (!e.empty()) {
      if (err) *err = e;
      break;
    }
    // Reached only after a successful Write. A failed batch ends the run and adds nothing, so the
    // result is a multiple of 20.
    acked += 20;
  }
  return acked;
}

std::string LargestFile(const std::string& dir) {
  std::string best;
  // Starting below zero lets even an empty file be chosen, so the result is empty only when no
  // regular file qualifies.
  off_t size = -1;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      const std::string name = e->d_name;
      // Info logs and lock files hold no entries, so damage to them would say nothing about the
      // store's data.
      if (name[0] == '.' || name == "LOG" || name == "LOG.old" || name == "LOCK" || name == "lock.mdb") continue;
      if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > size) {
        size = st.st_size;
        best = name;
      }
    }
    closedir(d);
  }
  return best;
}

// Runs `fn` in a child so that a store that crashes on damage shows as such.
void InChild(const char* what, const char* name, const std::function<void()>& fn) {
  // Text still buffered at the fork would be copied into the child and printed twice.
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit does not flush stdio, so the child's report would be lost without this. _exit itself
    // keeps the child from running the exit handlers it inherited.
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only death by a signal is reported. A child whose fn returns early exits with 0 and shows just
  // what it printed itself.
  if (WIFSIGNALED(status)) printf("%-16s %s: the process died with signal %d (%s)\n", name, what, WTERMSIG(status),
                                  strsignal(WTERMSIG(status)));
}

void Damage(const Candidate& c, const std::string& dir, bool flip) {
  const char* what = flip ? "flipped byte" : "cut mid-entry";
  InChild(what, c.name, [&] {
    RemoveTree(dir);
    const int n = 2000;
    {
      auto s = c.make();
      if (!s->Open(dir).empty()) return;
      // Nothing is released, so an id missing later cannot be put down to a release.
      Fill(*s, 1, n);
      s->Close();
    }
    const std::string file = LargestFile(dir), path = dir + "/" + file;
    struct stat st;
    stat(path.c_str(), &st);
    off_t at;
    if (flip) {
      // Past the middle by a little: inside a page or block rather than on its header.
      at = st.st_size / 2 + 1001;
      const int fd = open(path.c_str(), O_RDWR);
      unsigned char b;
      if (pread(fd, &b, 1, at) != 1) return;
      // XOR with a non-zero mask changes the byte whatever it held; a fixed value might already be
      // there.
      b ^= 0x5a;
      if (pwrite(fd, &b, 1, at) != 1) return;
      close(fd);
    } else {
      // A payload alone is 100 bytes, so in a log that ends with an entry the cut falls inside
      // that last entry.
      at = st.st_size - 50;
      if (truncate(path.c_str(), at) != 0) return;
    }
    // A new object, so that what comes back is read from the disk and not remembered by the one
    // that wrote it.
    auto s = c.make();
    const std::string oerr = s->Open(dir);
    if (!oerr.empty()) {
      printf("%-16s %s in %s at %lld of %lld: open FAILS: %s\n", c.name, what, file.c_str(), (long long)at,
             (long long)st.st_size, oerr.c_str());
      return;
    }
    std::vector<Item> got;
    std::string report;
    const std::string rerr = s->Recover(got, report);
    // Kept: the longest run 1..k; the rest tells what vanished or changed.
    uint64_t prefix = 0, bad = 0;
    for (const Item& it : got) {
      // Fill gave id 41, the first of the third batch, device 0 and sequence 41, which is (41 - 1)
      // % 20 and the id. The run grows only by the next id, so it relies on Recover returning
      // ascending ids: with 1, 2, 4 it stops at 2.
      const Item want = MakeItem(static_cast<int>((it.id - 1) % 20), it.id);
      if (it.payload != want.payload || it.key != want.key) bad++;
      else if (it.id == prefix + 1) prefix = it.id;
    }
    printf("%-16s %s in %s at %lld of %lld: opens; %zu of %d entries read back (first %llu intact in a row), %llu with wrong "
           "contents; store says: %s%s\n",
           c.name, what, file.c_str(), (long long)at, (long long)st.st_size, got.size(), n, (unsigned long long)prefix,
           (unsigned long long)bad, report.empty() ? "nothing" : report.c_str(),
           rerr.empty() ? "" : (" (read failed: " + rerr + ")").c_str());
    s->Close();
    RemoveTree(dir);
  });
}

// A 2 MiB tmpfs, most of it taken by a filler file; the store writes until
// the disk is full, the filler goes, the store writes again, and a reopen
// shows whether every acknowledged entry is there.
void FullDisk(const Candidate& c, const std::string& base) {
  InChild("full disk", c.name, [&] {
    const std::string mnt = base + "/tmpfs-" + c.name;
    mkdir(mnt.c_str(), 0755);
    // Mounting takes privileges that an ordinary user lacks; without them this figure is skipped
    // and the others still run.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
      printf("%-16s full disk: cannot mount a tmpfs (%s); skipped\n", c.name, strerror(errno));
      return;
    }
    const std::string dir = mnt + "/store", filler = mnt + "/filler";
    {
      const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
      std::string mb(1 << 20, 'x');
      if (write(fd, mb.data(), mb.size()) < 0) {}
      close(fd);
    }
    uint64_t acked = 0, after = 0;
    std::string err, err2, reopen;
    size_t back = 0;
    {
      auto s = c.make();
      if (std::string e = s->Open(dir); !e.empty()) {
        printf("%-16s full disk: open failed: %s\n", c.name, e.c_str());
      } else {
        // 200,000 payloads come to 20 MB, far beyond the 2 MiB disk, so the fill is expected to
        // stop at a failing commit and not at the count.
        acked = Fill(*s, 1, 200000, &err);
        unlink(filler.c_str());
        // The failed batch used the 20 ids after acked, and part of it may have reached the disk.
        // With 5,000 acknowledged, 5001 to 5020 are passed over and writing resumes at 5021.
        after = Fill(*s, acked + 1 + 20, 2000, &err2);
        s->Close();
      }
    }
    {
      auto s = c.make();
      if (std::string e = s->Open(dir); !e.empty()) {
        reopen = "reopen fails: " + e;
      } else {
        std::vector<Item> got;
        std::string report;
        s->Recover(got, report);
        // Only the number is compared, not the contents. Fewer than acked + after means that
        // acknowledged entries were lost.
        back = got.size();
        if (!report.empty()) reopen = "recovery says: " + report;
        s->Close();
      }
    }
    printf("%-16s full disk: %llu acknowledged, then \"%s\"; after freeing 1 MiB: %llu more acknowledged%s%s; reopen: %zu of "
           "%llu acknowledged entries back%s%s\n",
           c.name, (unsigned long long)acked, err.c_str(), (unsigned long long)after, err2.empty() ? "" : ", then ",
           err2.c_str(), back, (unsigned long long)(acked + after), reopen.empty() ? "" : "; ", reopen.c_str());
    // By now both store objects are gone; umount refuses a file system on which files are still
    // open.
    umount(mnt.c_str());
    rmdir(mnt.c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  std::string base = "/var/tmp/journal-store-bench", only;
  bool skipLoad = false;
  // Options come in pairs of name and value. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = atoi(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
    if (a == "--only") only = argv[i + 1];
    if (a == "--skip-load") skipLoad = atoi(argv[i + 1]) != 0;
  }
  // Creates the last path component only, so the parent of --dir must exist.
  mkdir(base.c_str(), 0755);
  // Has to come before the first output on stdout. Line buffering shows each figure as it is
  // ready, even into a pipe or file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  SyncFloor(base);
  for (const Candidate& c : kCandidates) {
    if (!only.empty() && only != c.name) continue;
    const std::string dir = base + "/" + c.name;
    if (!skipLoad) {
      OpenLoop(c, dir, seconds, 2000);
      // Runs 5 s whatever --seconds says.
      ClosedLoop(c, dir, 5);
    }
    Damage(c, dir, false);
    Damage(c, dir, true);
    FullDisk(c, base);
    printf("\n");
  }
  return 0;
}
