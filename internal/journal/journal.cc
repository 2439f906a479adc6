#include "internal/journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/fmt.h"
#include "base/time.h"

namespace journal {

namespace {

// Segment file: a header, then records.
//   header: "GBTJRNL1" | u64 first id | u32 crc32 of the 16 bytes before
//   record: u32 body length | u32 crc32 of the body | body
//   body:   u8 kind 1 (entry): u64 id | i64 timeMs | u16 key length | key | payload
//           u8 kind 2 (release): u64 id, one or more
// Integers are little-endian.
constexpr char kMagic[8] = {'G', 'B', 'T', 'J', 'R', 'N', 'L', '1'};
constexpr uint64_t kHeaderBytes = 20;
constexpr uint32_t kRecordHead = 8;
constexpr uint8_t kEntry = 1;
constexpr uint8_t kRelease = 2;
constexpr uint32_t kEntryFixed = 1 + 8 + 8 + 2;
constexpr uint32_t kMaxBody = 64u << 20;
constexpr size_t kReleasesPerRecord = 8192;

void PutLE(base::Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t Crc(const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n))); }

// Fills in the length and checksum of the record whose body starts at `at`.
void Seal(base::Bytes& b, size_t at) {
  const uint32_t len = static_cast<uint32_t>(b.size() - at - kRecordHead);
  const uint32_t crc = Crc(b.data() + at + kRecordHead, len);
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<uint8_t>(len >> (8 * i));
    b[at + 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
}

uint32_t EntrySize(const Record& r) {
  return static_cast<uint32_t>(kRecordHead + kEntryFixed + r.key.size() + r.payload.size());
}

void EncodeEntry(base::Bytes& b, uint64_t id, const Record& r) {
  const size_t at = b.size();
  b.resize(at + kRecordHead);
  b.push_back(kEntry);
  PutLE(b, id, 8);
  PutLE(b, static_cast<uint64_t>(r.timeMs), 8);
  PutLE(b, r.key.size(), 2);
  b.insert(b.end(), r.key.begin(), r.key.end());
  b.insert(b.end(), r.payload.begin(), r.payload.end());
  Seal(b, at);
}

void EncodeReleases(base::Bytes& b, const std::vector<uint64_t>& ids) {
  for (size_t i = 0; i < ids.size(); i += kReleasesPerRecord) {
    const size_t at = b.size();
    b.resize(at + kRecordHead);
    b.push_back(kRelease);
    for (size_t j = i; j < std::min(ids.size(), i + kReleasesPerRecord); ++j) PutLE(b, ids[j], 8);
    Seal(b, at);
  }
}

// Length of a well-formed record at `off`, or 0.
uint32_t RecordAt(const base::Bytes& d, uint64_t off) {
  if (off + kRecordHead > d.size()) return 0;
  const uint32_t len = static_cast<uint32_t>(GetLE(&d[off], 4));
  if (len < 1 + 8 || len > kMaxBody || off + kRecordHead + len > d.size()) return 0;
  const uint8_t* body = &d[off + kRecordHead];
  if (Crc(body, len) != GetLE(&d[off + 4], 4)) return 0;
  if (body[0] == kEntry) {
    if (len < kEntryFixed || kEntryFixed + GetLE(body + 17, 2) > len) return 0;
  } else if (body[0] != kRelease || (len - 1) % 8 != 0) {
    return 0;
  }
  return kRecordHead + len;
}

std::string SegmentName(uint64_t seg) {
  char name[32];
  snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(seg));
  return name;
}

base::Error ReadFile(const std::string& path, base::Bytes& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("打开 %s 失败, %s", path, strerror(errno));
  struct stat st;
  if (fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int err = errno;
  close(fd);
  if (got < out.size()) return base::Errorf("读取 %s 失败, %s", path, got ? "短读" : strerror(err));
  return nullptr;
}

base::Error SyncDir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) {
    const int err = errno;
    if (fd >= 0) close(fd);
    return base::Errorf("同步目录 %s 失败, %s", dir, strerror(err));
  }
  close(fd);
  return nullptr;
}

const base::Error& FullSentinel() {
  static const base::Error e = base::Error::New("投递日志已满");
  return e;
}
const base::Error& DiskFullSentinel() {
  static const base::Error e = base::Error::New("磁盘空间不足");
  return e;
}

// An I/O failure of the writer; a full file system is told apart so that the
// caller knows freeing space helps.
base::Error IoError(const std::string& dir, const char* op, int err) {
  if (err == ENOSPC || err == EDQUOT) return base::Errorf("写入投递日志: 目录=%s. %s失败, %w", dir, op, DiskFullSentinel());
  return base::Errorf("写入投递日志: 目录=%s. %s失败, %s", dir, op, strerror(err));
}

struct FoundEntry {
  Entry entry;
  uint64_t seg = 0, offset = 0;
  uint32_t size = 0;
};

// Everything the segment files of a directory hold.
struct Scan {
  std::map<uint64_t, FoundEntry> entries;  // not released
  std::unordered_set<uint64_t> released;
  std::map<uint64_t, uint64_t> segBytes;
  uint64_t maxId = 0;
  std::vector<std::string> damage;
};

// The last entry id before `off` and the first after it, for the damage text.
struct Neighbours {
  uint64_t before = 0, after = 0;
};

void ScanSegment(uint64_t seg, const base::Bytes& d, Scan& s) {
  const std::string name = SegmentName(seg);
  if (d.empty()) return;  // created, nothing written before a crash: nothing lost
  uint64_t off = kHeaderBytes;
  if (d.size() < kHeaderBytes || memcmp(d.data(), kMagic, 8) != 0 || Crc(d.data(), 16) != GetLE(&d[16], 4)) {
    s.damage.push_back(base::Sprintf("段 %s 文件头损坏", name));
    if (d.size() < kHeaderBytes) return;
  } else {
    s.maxId = std::max(s.maxId, GetLE(&d[8], 8) - 1);
  }
  uint64_t lastId = 0;
  while (off < d.size()) {
    uint32_t n = RecordAt(d, off);
    if (n == 0) {
      // Damaged: look for the next record whose checksum holds, so that what
      // follows a bad stretch is kept too.
      uint64_t next = off + 1;
      while (next < d.size() && RecordAt(d, next) == 0) ++next;
      std::string what = base::Sprintf("段 %s 偏移 %d 起 %d 字节", name, off, next - off);
      if (next >= d.size()) {
        what += " (末尾不完整)";
      } else {
        const uint8_t* body = &d[next + kRecordHead];
        what += base::Sprintf(" (校验失败, 其后第一条记录 id=%d)", GetLE(body + 1, 8));
      }
      if (lastId) what += base::Sprintf(", 其前最后一条记录 id=%d", lastId);
      s.damage.push_back(std::move(what));
      off = next;
      continue;
    }
    const uint8_t* body = &d[off + kRecordHead];
    const uint32_t len = n - kRecordHead;
    if (body[0] == kEntry) {
      const uint64_t id = GetLE(body + 1, 8);
      lastId = id;
      s.maxId = std::max(s.maxId, id);
      if (!s.released.count(id)) {
        FoundEntry& f = s.entries[id];
        f.entry.id = id;
        f.entry.rec.timeMs = static_cast<int64_t>(GetLE(body + 9, 8));
        const size_t keyLen = GetLE(body + 17, 2);
        f.entry.rec.key.assign(reinterpret_cast<const char*>(body + kEntryFixed), keyLen);
        f.entry.rec.payload.assign(body + kEntryFixed + keyLen, body + len);
        f.seg = seg;
        f.offset = off;
        f.size = n;
      }
    } else {
      for (uint32_t i = 1; i + 8 <= len; i += 8) {
        const uint64_t id = GetLE(body + i, 8);
        lastId = id;
        s.maxId = std::max(s.maxId, id);
        s.released.insert(id);
        s.entries.erase(id);
      }
    }
    off += n;
  }
}

base::Error ScanDir(const std::string& dir, Scan& s) {
  DIR* d = opendir(dir.c_str());
  if (!d) return base::Errorf("读取投递日志: 目录=%s. 无法打开目录, %s", dir, strerror(errno));
  std::vector<uint64_t> segs;
  while (dirent* e = readdir(d)) {
    unsigned long long n = 0;
    char tail[8] = {};
    if (strlen(e->d_name) == 20 && sscanf(e->d_name, "%16llx.%3s", &n, tail) == 2 && strcmp(tail, "seg") == 0)
      segs.push_back(n);
  }
  closedir(d);
  std::sort(segs.begin(), segs.end());
  for (uint64_t seg : segs) {
    const std::string path = dir + "/" + SegmentName(seg);
    base::Bytes data;
    // A segment reclaimed by a running journal between listing and reading.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    if (base::Error e = ReadFile(path, data)) return base::Errorf("读取投递日志: 目录=%s. %v", dir, e);
    s.segBytes[seg] = data.size();
    ScanSegment(seg, data, s);
  }
  return nullptr;
}

std::string DamageText(const std::string& dir, const Scan& s) {
  if (s.damage.empty()) return {};
  std::string t = base::Sprintf("恢复投递日志: 目录=%s. 跳过损坏的数据: ", dir);
  for (size_t i = 0; i < s.damage.size(); ++i) t += (i ? "; " : "") + s.damage[i];
  return t;
}

int64_t NowMs() { return base::UnixMilli(base::Now()); }

}  // namespace

bool IsFull(const base::Error& err) { return err.Is(FullSentinel()); }
bool IsDiskFull(const base::Error& err) { return err.Is(DiskFullSentinel()); }

struct Journal::Batch {
  std::vector<Queued> appends;
  std::vector<uint64_t> releases;
  uint64_t copySeg = 0;  // the oldest segment, whose live entries move to the head
  std::vector<std::pair<uint64_t, Loc>> copies;
  // Filled by WriteBatch: where each appended and copied entry now lies.
  std::vector<std::pair<uint64_t, Loc>> written;
  uint64_t headSeg = 0, headBytes = 0;
  bool synced = false;
  double syncSeconds = 0;
};

Journal::Journal(const Options& o) : opt_(o) {}

Journal::~Journal() {
  Close();
  // Open may have failed before there was anything to close.
  if (lockFd_ >= 0) close(lockFd_);
}

std::pair<std::unique_ptr<Journal>, base::Error> Journal::Open(const Options& o, Recovery& out) {
  Options opt = o;
  if (opt.segmentBytes == 0) opt.segmentBytes = std::clamp<uint64_t>(opt.maxBytes / 16, 64 << 10, 4 << 20);
  std::unique_ptr<Journal> j(new Journal(opt));
  if (base::Error e = j->Start(out)) return {nullptr, e};
  return {std::move(j), nullptr};
}

base::Error Journal::Start(Recovery& out) {
  const std::string& dir = opt_.dir;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Errorf("打开投递日志: 目录=%s. 创建目录失败, %s", dir, strerror(errno));
  lockFd_ = open((dir + "/LOCK").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return base::Errorf("打开投递日志: 目录=%s. 创建 LOCK 失败, %s", dir, strerror(errno));
  // Two writers on one directory would interleave their records.
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return base::Errorf("打开投递日志: 目录=%s. 目录已被另一个进程使用", dir);

  Scan s;
  if (base::Error e = ScanDir(dir, s)) return e;
  out.damage = DamageText(dir, s);
  out.pending.clear();
  {
    base::MutexLock l(mu_);
    lastId_ = s.maxId;
    for (const auto& [seg, bytes] : s.segBytes) segments_[seg].bytes = bytes;
    for (const auto& [id, f] : s.entries) {
      live_[id] = Loc{f.seg, f.offset, f.size, f.entry.rec.timeMs};
      segments_[f.seg].live++;
      liveBytes_ += f.size;
      out.pending.push_back(f.entry);
    }
    headSeg_ = segments_.empty() ? 0 : segments_.rbegin()->first;
  }
  // Appends always go to a new segment: the last one may end in a torn record.
  // On a full disk the journal opens all the same and the first append tries
  // again; until space is freed appends fail with IsDiskFull.
  if (base::Error e = Roll()) {
    if (!IsDiskFull(e)) return e;
    headTainted_ = true;
  }

  std::vector<uint64_t> gone;
  if (!s.damage.empty()) {
    // Rewrite what was kept into the new head and drop every older segment,
    // so that the damage is reported once. If that fails the old segments
    // stay, and the next open reads them again.
    Batch b;
    {
      base::MutexLock l(mu_);
      for (const auto& [id, loc] : live_) b.copies.emplace_back(id, loc);
    }
    const base::Error err = WriteBatch(b);
    base::MutexLock l(mu_);
    Settle(b, err);
    RemoveReclaimable(gone);
  } else {
    base::MutexLock l(mu_);
    RemoveReclaimable(gone);
  }
  for (uint64_t seg : gone) {
    unlink((dir + "/" + SegmentName(seg)).c_str());
    SyncDir(dir);
  }
  writer_ = std::thread([this] { Run(); });
  return nullptr;
}

base::Error Journal::Roll() {
  uint64_t seg, firstId;
  {
    base::MutexLock l(mu_);
    seg = (segments_.empty() ? headSeg_ : std::max(headSeg_, segments_.rbegin()->first)) + 1;
    firstId = lastId_ + 1;
  }
  const std::string path = opt_.dir + "/" + SegmentName(seg);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return IoError(opt_.dir, "创建段文件", errno);
  base::Bytes h(kMagic, kMagic + 8);
  PutLE(h, firstId, 8);
  PutLE(h, Crc(h.data(), 16), 4);
  // The header is synced with the name so that an empty segment never reads
  // as damage after a crash.
  base::Error err;
  if (pwrite(fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    err = IoError(opt_.dir, "写入段文件头", errno ? errno : ENOSPC);
  } else if (fdatasync(fd) != 0) {
    err = IoError(opt_.dir, "同步段文件", errno);
  } else {
    err = SyncDir(opt_.dir);
  }
  if (err) {
    close(fd);
    unlink(path.c_str());
    return err;
  }
  if (headFd_ >= 0) close(headFd_);
  headFd_ = fd;
  headSeg_ = seg;
  headTainted_ = false;
  base::MutexLock l(mu_);
  segments_[seg].bytes = kHeaderBytes;
  return nullptr;
}

void Journal::Append(Record r, DoneFunc done) {
  base::Error err;
  uint64_t id = 0;
  {
    base::MutexLock l(mu_);
    const uint32_t size = EntrySize(r);
    if (stopping_) {
      err = base::Errorf("写入投递日志: 目录=%s. 日志已关闭", opt_.dir);
    } else if (r.key.size() > 0xffff || size > kMaxBody) {
      err = base::Errorf("写入投递日志: 目录=%s. 记录过大 (%d 字节)", opt_.dir, size);
    } else if (liveBytes_ + size > opt_.maxBytes) {
      err = base::Errorf("写入投递日志: 目录=%s. 未释放的记录已有 %d 字节, 上限 %d 字节, %w", opt_.dir, liveBytes_,
                         opt_.maxBytes, FullSentinel());
    } else {
      id = ++lastId_;
      live_[id] = Loc{0, 0, size, r.timeMs};
      liveBytes_ += size;
      queue_.push_back(Queued{id, std::move(r), std::move(done)});
      wake_.NotifyOne();
      return;
    }
  }
  done(id, err);
}

void Journal::Release(uint64_t id) {
  base::MutexLock l(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  liveBytes_ -= it->second.size;
  if (it->second.seg != 0) segments_[it->second.seg].live--;
  live_.erase(it);
  if (releases_.empty()) {
    firstReleaseAtMs_ = NowMs();
    wake_.NotifyOne();
  }
  releases_.push_back(id);
}

Stats Journal::stats() const {
  base::MutexLock l(mu_);
  Stats s = stats_;
  for (const auto& [seg, info] : segments_) s.bytes += info.bytes;
  s.entries = live_.size();
  s.oldestTimeMs = live_.empty() ? 0 : live_.begin()->second.timeMs;
  return s;
}

void Journal::Close() {
  {
    base::MutexLock l(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.NotifyOne();
  }
  if (writer_.joinable()) writer_.join();
  if (headFd_ >= 0) close(headFd_);
  headFd_ = -1;
  // The directory is free for the next Open.
  if (lockFd_ >= 0) close(lockFd_);
  lockFd_ = -1;
}

void Journal::OnCommit(std::function<void()> hook) { onCommit_ = std::move(hook); }

void Journal::Read(uint64_t from, uint64_t to, size_t max, ReadFunc done) {
  base::MutexLock l(mu_);
  if (stopping_) return;
  reads_.push_back(ReadRequest{from, to, max, std::move(done)});
  wake_.NotifyOne();
}

void Journal::Serve(ReadRequest& r) {
  std::vector<std::pair<uint64_t, Loc>> where;
  {
    base::MutexLock l(mu_);
    for (auto it = live_.lower_bound(r.from); it != live_.end() && it->first <= r.to && where.size() < r.max; ++it) {
      if (it->second.seg == 0) break;  // not durable yet: neither is anything after it
      where.emplace_back(it->first, it->second);
    }
  }
  // Only this thread writes, moves or removes segments: the places hold
  // while it reads them.
  std::vector<Entry> out;
  out.reserve(where.size());
  base::Error err;
  std::map<uint64_t, int> fds;
  base::Bytes buf;
  for (const auto& [id, loc] : where) {
    int& fd = fds[loc.seg];
    if (fd == 0) fd = open((opt_.dir + "/" + SegmentName(loc.seg)).c_str(), O_RDONLY | O_CLOEXEC);
    buf.resize(loc.size);
    if (fd < 0 || pread(fd, buf.data(), loc.size, static_cast<off_t>(loc.offset)) != loc.size ||
        RecordAt(buf, 0) != loc.size) {
      err = base::Errorf("读取投递日志: 目录=%s. 段 %s 偏移 %d 的记录 id=%d 无法读取", opt_.dir, SegmentName(loc.seg),
                         loc.offset, id);
      break;
    }
    const uint8_t* body = buf.data() + kRecordHead;
    Entry e;
    e.id = id;
    e.rec.timeMs = static_cast<int64_t>(GetLE(body + 9, 8));
    const size_t keyLen = GetLE(body + 17, 2);
    e.rec.key.assign(reinterpret_cast<const char*>(body + kEntryFixed), keyLen);
    e.rec.payload.assign(body + kEntryFixed + keyLen, static_cast<const uint8_t*>(buf.data()) + loc.size);
    out.push_back(std::move(e));
  }
  for (const auto& [seg, fd] : fds)
    if (fd > 0) close(fd);
  r.done(std::move(out), err);
}

void Journal::Run() {
  for (;;) {
    Batch b;
    std::vector<ReadRequest> reads;
    bool write = false;
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && reads_.empty() && !stopping_) {
        if (releases_.empty()) {
          wake_.Wait(mu_);
          continue;
        }
        const int64_t due = firstReleaseAtMs_ + opt_.releaseFlushMs;
        if (NowMs() >= due) break;
        wake_.WaitUntil(mu_, base::FromUnixMilli(due));
      }
      if (stopping_ && queue_.empty() && releases_.empty()) return;
      reads.swap(reads_);
      // Woken for reads alone, releases wait for their own time.
      write = !queue_.empty() || stopping_ ||
              (!releases_.empty() && NowMs() >= firstReleaseAtMs_ + opt_.releaseFlushMs);
      if (write) TakeBatch(b);
    }
    if (write) Commit(b);
    for (ReadRequest& r : reads) Serve(r);
  }
}

void Journal::Commit(Batch& b) {
  const base::Error err = WriteBatch(b);
  std::vector<uint64_t> gone;
  bool empty = false;
  {
    base::MutexLock l(mu_);
    Settle(b, err);
    RemoveReclaimable(gone);
    empty = live_.empty() && queue_.empty() && segments_.size() - gone.size() <= 1;
  }
  for (uint64_t seg : gone) {
    unlink((opt_.dir + "/" + SegmentName(seg)).c_str());
    // One at a time: a segment must not outlive a younger one that holds
    // releases of its entries.
    SyncDir(opt_.dir);
  }
  // Everything is released and only the head is left: its records are
  // dropped in place. Releases need room on the disk, dropping does not:
  // a journal that filled its disk gets its space back once delivered.
  if (empty) EmptyHead();
  for (Queued& q : b.appends) q.done(q.id, err);
  if (onCommit_ && !b.appends.empty()) onCommit_();
}

void Journal::EmptyHead() {
  {
    base::MutexLock l(mu_);
    if (!live_.empty() || !queue_.empty() || segments_.size() != 1 || segments_[headSeg_].bytes <= kHeaderBytes) return;
  }
  if (headTainted_ || ftruncate(headFd_, static_cast<off_t>(kHeaderBytes)) != 0 || fdatasync(headFd_) != 0) return;
  base::MutexLock l(mu_);
  segments_[headSeg_].bytes = kHeaderBytes;
  // What they released is gone with them.
  releases_.clear();
}

void Journal::TakeBatch(Batch& b) {
  b.appends.swap(queue_);
  b.releases.swap(releases_);
  // Old segments held by a few entries not released are copied forward once
  // they take more than the entries themselves (and two segments of slack).
  uint64_t disk = 0;
  for (const auto& [seg, info] : segments_) disk += info.bytes;
  if (segments_.size() > 1 && segments_.begin()->first != headSeg_ && disk > 2 * liveBytes_ + 2 * opt_.segmentBytes) {
    b.copySeg = segments_.begin()->first;
    for (const auto& [id, loc] : live_)
      if (loc.seg == b.copySeg) b.copies.emplace_back(id, loc);
  }
}

base::Error Journal::WriteBatch(Batch& b) {
  base::Bytes buf;
  std::vector<std::pair<uint64_t, std::pair<uint64_t, uint32_t>>> placed;  // id, offset in buf, size
  for (const Queued& q : b.appends) {
    const uint64_t at = buf.size();
    EncodeEntry(buf, q.id, q.rec);
    placed.push_back({q.id, {at, static_cast<uint32_t>(buf.size() - at)}});
  }
  if (!b.copies.empty()) {
    // Records are copied as they are: id and checksum stay valid.
    std::map<uint64_t, int> fds;
    for (const auto& [id, loc] : b.copies) {
      int& fd = fds[loc.seg];
      if (fd == 0) fd = open((opt_.dir + "/" + SegmentName(loc.seg)).c_str(), O_RDONLY | O_CLOEXEC);
      const uint64_t at = buf.size();
      buf.resize(at + loc.size);
      if (fd < 0 || pread(fd, buf.data() + at, loc.size, static_cast<off_t>(loc.offset)) != loc.size ||
          RecordAt(buf, at) != loc.size) {
        buf.resize(at);  // stays where it is; that segment is then kept
        continue;
      }
      placed.push_back({id, {at, loc.size}});
    }
    for (const auto& [seg, fd] : fds)
      if (fd > 0) close(fd);
  }
  EncodeReleases(buf, b.releases);
  if (buf.empty()) return nullptr;

  uint64_t headBytes;
  {
    base::MutexLock l(mu_);
    headBytes = segments_[headSeg_].bytes;
  }
  if (headTainted_ || (headBytes > kHeaderBytes && headBytes + buf.size() > opt_.segmentBytes)) {
    if (base::Error e = Roll()) return e;
    headBytes = kHeaderBytes;
  }
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = pwrite(headFd_, buf.data() + done, buf.size() - done, static_cast<off_t>(headBytes + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // A partial record must not sit in front of the next batch.
      if (ftruncate(headFd_, static_cast<off_t>(headBytes)) != 0) headTainted_ = true;
      return IoError(opt_.dir, "写入", err);
    }
    done += static_cast<size_t>(n);
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (fdatasync(headFd_) != 0) {
    // What reached the disk is unknown now; later batches go to a new segment.
    const int err = errno;
    headTainted_ = true;
    return IoError(opt_.dir, "同步", err);
  }
  b.synced = true;
  b.syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (const auto& [id, where] : placed) b.written.push_back({id, Loc{headSeg_, headBytes + where.first, where.second, 0}});
  b.headSeg = headSeg_;
  b.headBytes = headBytes + buf.size();
  return nullptr;
}

void Journal::Settle(Batch& b, const base::Error& err) {
  if (b.headSeg) segments_[b.headSeg].bytes = b.headBytes;
  if (b.synced) {
    stats_.syncs++;
    stats_.syncSeconds += b.syncSeconds;
    for (size_t i = 0; i < kSyncBucketCount; ++i)
      if (b.syncSeconds <= kSyncBuckets[i]) stats_.syncBuckets[i]++;
  }
  if (err) {
    // The appends fail; the releases wait for the next batch.
    for (const Queued& q : b.appends) {
      auto it = live_.find(q.id);
      if (it != live_.end()) {
        liveBytes_ -= it->second.size;
        live_.erase(it);
      }
    }
    stats_.appendErrors += b.appends.size();
    // Closing on a full disk: they are lazy anyway, and retrying would never end.
    if (!b.releases.empty() && !stopping_) {
      if (releases_.empty()) firstReleaseAtMs_ = NowMs();
      releases_.insert(releases_.begin(), b.releases.begin(), b.releases.end());
    }
    return;
  }
  for (const auto& [id, loc] : b.written) {
    auto it = live_.find(id);
    if (it == live_.end()) continue;  // released while being written
    if (it->second.seg != 0) segments_[it->second.seg].live--;
    it->second.seg = loc.seg;
    it->second.offset = loc.offset;
    segments_[loc.seg].live++;
  }
}

void Journal::RemoveReclaimable(std::vector<uint64_t>& gone) {
  // Only from the oldest on: a release record must not outlive the entry it
  // releases, or that entry would come back.
  while (segments_.size() > 1 && segments_.begin()->first != headSeg_ && segments_.begin()->second.live == 0) {
    gone.push_back(segments_.begin()->first);
    segments_.erase(segments_.begin());
  }
}

base::Error ListPending(const std::string& dir, std::vector<Entry>& out, std::string& damage) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("读取投递日志: 目录=%s. 不是可读的目录", dir);
  Scan s;
  if (base::Error e = ScanDir(dir, s)) return e;
  out.clear();
  for (auto& [id, f] : s.entries) out.push_back(std::move(f.entry));
  damage = DamageText(dir, s);
  return nullptr;
}

}  // namespace journal
