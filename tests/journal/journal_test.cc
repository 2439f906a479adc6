#include "internal/journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tests/support/tmpfs.h"

extern char** environ;

namespace {

using journal::Entry;
using journal::Journal;
using journal::Options;
using journal::Record;
using journal::Recovery;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;

// 12-digit key, 100-byte payload: every entry record takes the same room.
constexpr size_t kPayload = 100;
constexpr uint64_t kRecordBytes = 8 + 19 + 12 + kPayload;
constexpr uint64_t kHeaderBytes = 20;

Record MakeRecord(int n) {
  Record r;
  char key[16];
  snprintf(key, sizeof key, "%012d", n % 10);
  r.key = key;
  r.timeMs = 1688184000000 + n;
  r.payload.assign(kPayload, static_cast<uint8_t>(n));
  return r;
}

// Collects the outcomes of appends, and waits for a number of them.
class Outcomes {
 public:
  journal::DoneFunc Done() {
    return [this](uint64_t id, const base::Error& err) {
      base::MutexLock l(mu_);
      results_.emplace_back(id, err);
      cv_.NotifyAll();
    };
  }
  std::vector<std::pair<uint64_t, base::Error>> Wait(size_t n) {
    base::MutexLock l(mu_);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    while (results_.size() < n && cv_.WaitUntil(mu_, deadline)) {
    }
    return results_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::pair<uint64_t, base::Error>> results_ GUARDED_BY(mu_);
};

// Appends and waits until it is durable; the id, or 0 with the error.
uint64_t AppendWait(Journal& j, Record r, base::Error* err = nullptr) {
  Outcomes o;
  j.Append(std::move(r), o.Done());
  auto res = o.Wait(1);
  if (res.empty()) return 0;
  if (err) *err = res[0].second;
  return res[0].second ? 0 : res[0].first;
}

std::vector<uint64_t> Ids(const std::vector<Entry>& v) {
  std::vector<uint64_t> ids;
  for (const Entry& e : v) ids.push_back(e.id);
  return ids;
}

// The wait status of child `pid` once it ended within `bound`; killed at the
// bound (a journal that never acknowledges would hold it), which is a test
// failure, and nothing then.
std::optional<int> WaitChild(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " did not end within " << bound.count() << " s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

using testsupport::Tmpfs;

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gbt-journal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/j";
  }
  void TearDown() override { std::system(("rm -rf " + base_).c_str()); }

  std::unique_ptr<Journal> Open(Recovery& rec, uint64_t maxBytes = 1 << 30, uint64_t segmentBytes = 0) {
    Options o;
    o.dir = dir_;
    o.maxBytes = maxBytes;
    o.segmentBytes = segmentBytes;
    auto [j, err] = Journal::Open(o, rec);
    EXPECT_FALSE(err) << err.Message();
    return std::move(j);
  }
  std::vector<std::string> Segments() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 4 && n.substr(n.size() - 4) == ".seg") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string base_, dir_;
};

TEST_F(JournalTest, AppendReleaseReopenKeepsWhatIsNotReleased) {
  Recovery rec;
  auto j = Open(rec);
  ASSERT_TRUE(j);
  EXPECT_THAT(rec.pending, IsEmpty());
  EXPECT_EQ(rec.damage, "");
  const uint64_t a = AppendWait(*j, MakeRecord(1)), b = AppendWait(*j, MakeRecord(2)), c = AppendWait(*j, MakeRecord(3));
  EXPECT_TRUE(a < b && b < c) << a << " " << b << " " << c;
  j->Release(b);
  j->Release(b);       // twice: no harm
  j->Release(c + 99);  // unknown: ignored
  journal::Stats s = j->stats();
  EXPECT_EQ(s.entries, 2u);
  EXPECT_EQ(s.oldestTimeMs, MakeRecord(1).timeMs);
  EXPECT_GE(s.syncs, 3u);
  j->Close();

  base::Error closed;
  EXPECT_EQ(AppendWait(*j, MakeRecord(4), &closed), 0u);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(journal::IsFull(closed));

  Recovery again;
  j = Open(again);
  ASSERT_TRUE(j);
  EXPECT_EQ(again.damage, "");
  ASSERT_THAT(Ids(again.pending), ElementsAreArray({a, c}));
  const Record want = MakeRecord(3);
  EXPECT_EQ(again.pending[1].rec.key, want.key);
  EXPECT_EQ(again.pending[1].rec.timeMs, want.timeMs);
  EXPECT_EQ(again.pending[1].rec.payload, want.payload);
  // Ids go on from the last one, also across a restart.
  EXPECT_GT(AppendWait(*j, MakeRecord(5)), c);
  // Recovered entries can be released like any other.
  j->Release(a);
  j->Release(c);
  j->Close();
  Recovery third;
  j = Open(third);
  EXPECT_EQ(Ids(third.pending).size(), 1u);
}

TEST_F(JournalTest, OutOfOrderReleasesSurviveReopenAndSpaceIsReclaimed) {
  Recovery rec;
  // Small segments, so that the run spans many of them.
  auto j = Open(rec, 1 << 30, 4096);
  ASSERT_TRUE(j);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(AppendWait(*j, MakeRecord(i)));
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  std::vector<uint64_t> released, kept;
  for (size_t i = 0; i < ids.size(); ++i) (i % 7 == 3 ? kept : released).push_back(ids[i]);
  std::shuffle(released.begin(), released.end(), std::mt19937(7));
  for (uint64_t id : released) j->Release(id);
  // Keep writing so that the releases ride along and old segments come up
  // for reclaiming; the few kept entries must be copied forward.
  for (int i = 0; i < 300; ++i) j->Release(AppendWait(*j, MakeRecord(1000 + i)));
  const journal::Stats s = j->stats();
  EXPECT_EQ(s.entries, kept.size());
  const uint64_t keptBytes = kept.size() * kRecordBytes;
  EXPECT_LE(s.bytes, 2 * keptBytes + 4 * 4096) << "segments are not reclaimed";
  EXPECT_LE(Segments().size(), 8u);
  j->Close();

  Recovery again;
  j = Open(again, 1 << 30, 4096);
  ASSERT_TRUE(j);
  EXPECT_EQ(again.damage, "");
  EXPECT_THAT(Ids(again.pending), ElementsAreArray(kept));
  for (const Entry& e : again.pending) {
    const size_t n = static_cast<size_t>(std::find(ids.begin(), ids.end(), e.id) - ids.begin());
    EXPECT_EQ(e.rec.payload, MakeRecord(static_cast<int>(n)).payload) << e.id;
  }
}

TEST_F(JournalTest, ManyThreadsShareSyncs) {
  Recovery rec;
  auto j = Open(rec);
  ASSERT_TRUE(j);
  constexpr int kThreads = 8, kEach = 200;
  Outcomes out;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every other append waits, so that both queued and waiting producers meet.
        if (i % 2 == 0) {
          j->Append(MakeRecord(t * kEach + i), out.Done());
          continue;
        }
        Outcomes mine;
        j->Append(MakeRecord(t * kEach + i), [&mine, done = out.Done()](uint64_t id, const base::Error& err) {
          done(id, err);
          mine.Done()(id, err);
        });
        auto r = mine.Wait(1);
        if (!r.empty()) seen[t].push_back(r[0].first);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto results = out.Wait(kThreads * kEach);
  ASSERT_EQ(results.size(), size_t(kThreads * kEach));
  std::vector<uint64_t> all;
  for (const auto& [id, err] : results) {
    EXPECT_FALSE(err) << err.Message();
    all.push_back(id);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::unique(all.begin(), all.end()), all.end()) << "an id was given twice";
  for (const auto& s : seen) EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  const journal::Stats s = j->stats();
  EXPECT_LT(s.syncs, uint64_t(kThreads * kEach)) << "no group commit";
  for (size_t i = 1; i < journal::kSyncBucketCount; ++i) EXPECT_LE(s.syncBuckets[i - 1], s.syncBuckets[i]);
  EXPECT_LE(s.syncBuckets[journal::kSyncBucketCount - 1], s.syncs);
  j->Close();
  Recovery again;
  j = Open(again);
  EXPECT_EQ(again.pending.size(), size_t(kThreads * kEach));
}

// The store is cut or damaged on disk; what precedes the damage is kept, the
// damage is told once, and the journal goes on.
TEST_F(JournalTest, DamageKeepsWhatPrecedesAndIsToldOnce) {
  struct Case {
    const char* name;
    bool flip;
    std::vector<uint64_t> lost;  // of ids 1..100
    const char* says;
  };
  const Case cases[] = {
      {"cut mid-entry", false, {100}, "末尾不完整"},
      {"flipped byte", true, {50}, "校验失败, 其后第一条记录 id=51"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + dir_).c_str());
    {
      Recovery rec;
      auto j = Open(rec);
      ASSERT_TRUE(j);
      for (int i = 1; i <= 100; ++i) ASSERT_EQ(AppendWait(*j, MakeRecord(i)), uint64_t(i));
    }
    ASSERT_FALSE(Segments().empty());
    const std::string segName = Segments().front(), seg = dir_ + "/" + segName;
    if (c.flip) {
      const int fd = open(seg.c_str(), O_RDWR);
      const off_t at = static_cast<off_t>(kHeaderBytes + 49 * kRecordBytes + 60);  // inside entry 50's payload
      uint8_t b = 0;
      ASSERT_EQ(pread(fd, &b, 1, at), 1);
      b ^= 0x10;
      ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
      close(fd);
    } else {
      ASSERT_EQ(truncate(seg.c_str(), static_cast<off_t>(kHeaderBytes + 99 * kRecordBytes + 60)), 0);
    }
    std::vector<uint64_t> want;
    for (uint64_t id = 1; id <= 100; ++id)
      if (std::find(c.lost.begin(), c.lost.end(), id) == c.lost.end()) want.push_back(id);

    // The read-only listing sees the same, and changes nothing.
    std::vector<Entry> listed;
    std::string listedDamage;
    ASSERT_FALSE(journal::ListPending(dir_, listed, listedDamage));
    EXPECT_THAT(Ids(listed), ElementsAreArray(want));
    EXPECT_THAT(listedDamage, HasSubstr(c.says));

    Recovery rec;
    auto j = Open(rec);
    ASSERT_TRUE(j);
    EXPECT_THAT(Ids(rec.pending), ElementsAreArray(want));
    EXPECT_THAT(rec.damage, HasSubstr(segName));
    EXPECT_THAT(rec.damage, HasSubstr(c.says));
    EXPECT_EQ(rec.damage, listedDamage);
    const uint64_t next = AppendWait(*j, MakeRecord(101));
    EXPECT_GT(next, want.back());
    j->Close();

    Recovery again;
    j = Open(again);
    ASSERT_TRUE(j);
    EXPECT_EQ(again.damage, "") << "damage told twice";
    want.push_back(next);
    EXPECT_THAT(Ids(again.pending), ElementsAreArray(want));
  }
}

// The process dies without Close: releases carried by a later group commit
// hold, releases still queued come back.
TEST_F(JournalTest, CrashRedeliversOnlyReleasesNotYetCommitted) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Recovery rec;
    Options o;
    o.dir = dir_;
    o.releaseFlushMs = 60000;
    auto [j, err] = Journal::Open(o, rec);
    if (err) _exit(2);
    for (int i = 1; i <= 10; ++i)
      if (AppendWait(*j, MakeRecord(i)) != uint64_t(i)) _exit(3);
    for (uint64_t id = 1; id <= 5; ++id) j->Release(id);
    if (AppendWait(*j, MakeRecord(11)) != 11) _exit(4);  // carries releases 1-5
    j->Release(6);
    j->Release(7);
    _exit(0);  // no Close: 6 and 7 were never written
  }
  // Eleven appends, each acknowledged within a minute at worst.
  const std::optional<int> ended = WaitChild(pid, std::chrono::seconds(11 * 60));
  ASSERT_TRUE(ended);
  const int status = *ended;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Recovery rec;
  auto j = Open(rec);
  ASSERT_TRUE(j);
  EXPECT_THAT(Ids(rec.pending), ElementsAreArray({6, 7, 8, 9, 10, 11}));
}

TEST_F(JournalTest, MaxBytesRefusesAtOnceUntilReleased) {
  Recovery rec;
  auto j = Open(rec, 10 * kRecordBytes);
  ASSERT_TRUE(j);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(AppendWait(*j, MakeRecord(i)));
  ASSERT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);

  // Refused on the caller's thread, before Append returns.
  bool called = false;
  base::Error full;
  j->Append(MakeRecord(10), [&](uint64_t, const base::Error& err) {
    called = true;
    full = err;
  });
  ASSERT_TRUE(called);
  EXPECT_TRUE(journal::IsFull(full)) << full.Message();
  EXPECT_FALSE(journal::IsDiskFull(full));

  j->Release(ids[3]);
  j->Release(ids[7]);
  base::Error err;
  EXPECT_NE(AppendWait(*j, MakeRecord(11), &err), 0u) << err.Message();
  EXPECT_NE(AppendWait(*j, MakeRecord(12), &err), 0u) << err.Message();
  EXPECT_EQ(AppendWait(*j, MakeRecord(13), &err), 0u);
  EXPECT_TRUE(journal::IsFull(err));
}

// A small tmpfs of its own: the disk fills up, appends fail with a disk-full
// error, and once space is freed the journal takes appends again and keeps
// every acknowledged entry.
TEST_F(JournalTest, FullDiskFailsAppendsAndRecovers) {
  const std::string mnt = base_ + "/tmpfs";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  Tmpfs disk(mnt, "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "): the full-disk test needs root";
  dir_ = mnt + "/j";
  const std::string filler = mnt + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<char> block(128 << 10, 'x');
    ASSERT_EQ(write(fd, block.data(), block.size()), ssize_t(block.size()));
    close(fd);
  }
  Recovery rec;
  auto j = Open(rec, 1 << 30, 16 << 10);
  ASSERT_TRUE(j);
  std::vector<uint64_t> acked;
  base::Error err;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t id = AppendWait(*j, MakeRecord(i), &err);
    if (!id) break;
    acked.push_back(id);
  }
  ASSERT_TRUE(err) << "the disk never filled";
  EXPECT_TRUE(journal::IsDiskFull(err)) << err.Message();
  EXPECT_FALSE(journal::IsFull(err));
  EXPECT_GT(acked.size(), 100u);
  EXPECT_GT(j->stats().appendErrors, 0u);
  // Still full: still refused, nothing broken; a restart on the full disk
  // opens with everything acknowledged so far.
  EXPECT_EQ(AppendWait(*j, MakeRecord(0), &err), 0u);
  EXPECT_TRUE(journal::IsDiskFull(err));
  j->Close();
  Recovery whileFull;
  j = Open(whileFull, 1 << 30, 16 << 10);
  ASSERT_TRUE(j);
  EXPECT_THAT(Ids(whileFull.pending), ElementsAreArray(acked));
  EXPECT_EQ(AppendWait(*j, MakeRecord(0), &err), 0u);
  EXPECT_TRUE(journal::IsDiskFull(err)) << err.Message();

  ASSERT_EQ(unlink(filler.c_str()), 0);
  for (int i = 0; i < 50; ++i) {
    const uint64_t id = AppendWait(*j, MakeRecord(i), &err);
    ASSERT_NE(id, 0u) << err.Message();
    acked.push_back(id);
  }
  j->Close();
  Recovery again;
  j = Open(again, 1 << 30, 16 << 10);
  ASSERT_TRUE(j);
  EXPECT_EQ(again.damage, "");
  EXPECT_THAT(Ids(again.pending), ElementsAreArray(acked));
  j->Close();
}

// The journal itself fills its disk (everything in one segment) and then
// everything is delivered: releases need room the disk has not got, but the
// space comes back anyway and appends are taken again.
TEST_F(JournalTest, AJournalThatFilledItsDiskGetsItsSpaceBackOnceDelivered) {
  const std::string mnt = base_ + "/tmpfs-own";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  Tmpfs disk(mnt, "64k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error() << "): the full-disk test needs root";
  dir_ = mnt + "/j";
  Recovery rec;
  auto j = Open(rec, 1 << 30, 4 << 20);  // one segment larger than the disk
  ASSERT_TRUE(j);
  std::vector<uint64_t> acked;
  base::Error err;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t id = AppendWait(*j, MakeRecord(i), &err);
    if (!id) break;
    acked.push_back(id);
  }
  ASSERT_TRUE(journal::IsDiskFull(err)) << err.Message();
  for (uint64_t id : acked) j->Release(id);
  // The releases are written lazily: the space comes back within a second
  // or two.
  uint64_t taken = 0;
  for (int i = 0; i < 40 && !taken; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    taken = AppendWait(*j, MakeRecord(i), &err);
  }
  EXPECT_NE(taken, 0u) << err.Message();
  j->Close();
  Recovery again;
  j = Open(again, 1 << 30, 4 << 20);
  ASSERT_TRUE(j);
  EXPECT_EQ(again.damage, "");
  EXPECT_THAT(Ids(again.pending), testing::ElementsAre(taken));
  j->Close();
}

TEST_F(JournalTest, ListPendingReadsWithoutChangingAnything) {
  std::vector<Entry> out;
  std::string damage;
  EXPECT_TRUE(journal::ListPending(dir_ + "/missing", out, damage));

  Recovery rec;
  auto j = Open(rec);
  ASSERT_TRUE(j);
  const uint64_t a = AppendWait(*j, MakeRecord(1)), b = AppendWait(*j, MakeRecord(2));
  j->Release(a);
  j->Close();
  const auto before = Segments();
  ASSERT_FALSE(journal::ListPending(dir_, out, damage));
  EXPECT_THAT(Ids(out), ElementsAreArray({b}));
  EXPECT_EQ(damage, "");
  EXPECT_EQ(Segments(), before);
}

#ifdef GBT26875_TOOL
// The operator's look at a journal: one line per entry, local RFC 3339 time.
TEST_F(JournalTest, ToolListsPendingEntries) {
  Recovery rec;
  auto j = Open(rec);
  ASSERT_TRUE(j);
  Record r;
  r.key = "0A0B0C0D0E0F";
  r.timeMs = 1688184000123;  // 2023-07-01 12:00:00.123 in Shanghai
  r.payload = {0x40, 0x40, 0x23, 0x23};
  const uint64_t id = AppendWait(*j, r);
  j->Close();
  // The tool on one directory, its output and errors together; ended at a
  // bound, as a tool that hangs must not hang the test reading its output.
  auto run = [](const std::string& dir, int& status) {
    std::vector<std::string> env{"TZ=Asia/Shanghai"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TZ=", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string tool = GBT26875_TOOL, cmd = "journal", arg = dir;
    char* argv[] = {tool.data(), cmd.data(), arg.data(), nullptr};
    int out[2];
    status = -1;
    if (pipe2(out, O_CLOEXEC) != 0) return std::string();
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (pid > 0) status = WaitChild(pid, std::chrono::seconds(5)).value_or(-1);
    return text;
  };
  int status = 0;
  EXPECT_EQ(run(dir_, status), std::to_string(id) + " 0A0B0C0D0E0F 2023-07-01T12:00:00.123+08:00 40402323\n");
  EXPECT_EQ(status, 0);
  run(dir_ + "/missing", status);
  EXPECT_NE(status, 0);
}
#endif

}  // namespace
