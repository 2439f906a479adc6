#include "internal/capture/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fmt.h"
#include "base/time.h"
#include "logger/logger.h"

namespace capture {

// Per connection: the next sequence number of each side, so that the
// receiving side's TCP reassembly sees one continuous byte stream.
struct Writer::Conn {
  uint32_t next[2] = {0, 0};  // [0] the device's bytes, [1] the centre's
  uint16_t ipId[2] = {0, 0};
  bool closed = false;
  std::chrono::steady_clock::time_point lastUse;
};

namespace {

constexpr char kPrefix[] = "gbt26875-";
constexpr char kSuffix[] = ".pcap";
constexpr char kLockName[] = ".gbt26875-capture.lock";

// Classic pcap, nanosecond timestamps (the magic tells readers so, and the
// byte order: all fields are written little-endian).
constexpr uint32_t kMagicNanos = 0xa1b23c4d;
constexpr uint32_t kSnapLen = 65535;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint64_t kFileHeaderBytes = 24;
constexpr size_t kRecordHeaderBytes = 16;
constexpr size_t kEthBytes = 14, kIp4Bytes = 20, kIp6Bytes = 40, kTcpBytes = 20;
// Payload of one packet at most: the whole packet stays within the snap
// length and the IP length fields. Longer writes become several packets
// with consecutive sequence numbers (frames are a few KiB at most).
constexpr size_t kMaxSegment = 64000;

// What one queued item costs against queueBytes beyond its bytes.
constexpr uint64_t kItemOverhead = 160;
// The writer hands its buffer to the file at least this often.
constexpr size_t kFlushAt = 1 << 20;
// A connection reused (same addresses and ports) after Closed, within one
// file: its sequence numbers jump this far ahead. Wireshark takes a jump
// back for a retransmission (whose bytes it does not decode again) and
// would join a contiguous continuation to the old connection's last
// unfinished frame; a gap far larger than any frame avoids both.
constexpr uint32_t kReuseGap = 1u << 20;
// Connections not heard of for this long are forgotten at the next file
// (for callers that miss a Closed).
constexpr auto kIdleForget = std::chrono::hours(1);

// Made-up Ethernet addresses (locally administered): the device side and
// the centre side.
constexpr uint8_t kDeviceMac[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t kCentreMac[6] = {0x02, 0, 0, 0, 0, 0x02};

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The one's complement sum of big-endian 16-bit words (an odd last byte is
// padded with zero), not yet folded.
uint64_t Sum16(const uint8_t* p, size_t n, uint64_t acc = 0) {
  size_t i = 0;
  for (; i + 1 < n; i += 2) acc += static_cast<uint64_t>(p[i]) << 8 | p[i + 1];
  if (i < n) acc += static_cast<uint64_t>(p[i]) << 8;
  return acc;
}
uint16_t Fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// An address as the packet carries it: both ends IPv4 when both are IPv4
// or IPv4-mapped IPv6 (a dual-stack listener sees IPv4 devices so), else
// both IPv6.
struct Addr {
  std::array<uint8_t, 16> b{};
};

bool AsV4(const asio::ip::address& a, asio::ip::address_v4& out) {
  if (a.is_v4()) {
    out = a.to_v4();
    return true;
  }
  if (a.to_v6().is_v4_mapped()) {
    out = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return true;
  }
  return false;
}

asio::ip::address_v6 AsV6(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
}

// Both ends in one family; true for IPv6.
bool Normalise(const asio::ip::address& device, const asio::ip::address& local, Addr& dev, Addr& loc) {
  asio::ip::address_v4 d4, l4;
  if (AsV4(device, d4) && AsV4(local, l4)) {
    const auto db = d4.to_bytes(), lb = l4.to_bytes();
    std::copy(db.begin(), db.end(), dev.b.begin());
    std::copy(lb.begin(), lb.end(), loc.b.begin());
    return false;
  }
  const auto db = AsV6(device).to_bytes(), lb = AsV6(local).to_bytes();
  std::copy(db.begin(), db.end(), dev.b.begin());
  std::copy(lb.begin(), lb.end(), loc.b.begin());
  return true;
}

uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t CostOf(size_t bytes) { return bytes + kItemOverhead; }

// The number of a capture file name, or false when it is not one.
bool ParseName(const std::string& name, uint64_t& number) {
  const size_t pre = sizeof kPrefix - 1, suf = sizeof kSuffix - 1;
  // prefix, YYYYMMDD-hhmmss-, at least 6 digits, suffix
  if (name.size() < pre + 16 + 6 + suf || name.compare(0, pre, kPrefix) != 0 ||
      name.compare(name.size() - suf, suf, kSuffix) != 0)
    return false;
  const std::string_view mid(name.data() + pre, name.size() - pre - suf);
  for (size_t i = 0; i < mid.size(); ++i) {
    const bool dash = i == 8 || i == 15;
    if (dash ? mid[i] != '-' : (mid[i] < '0' || mid[i] > '9')) return false;
  }
  const std::string_view digits = mid.substr(16);
  if (digits.size() > 19) return false;
  number = 0;
  for (char c : digits) number = number * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

std::string FileName(uint64_t number) {
  const base::LocalTime t = base::ToLocal(base::Now());
  char name[64];
  snprintf(name, sizeof name, "%s%04d%02d%02d-%02d%02d%02d-%06llu%s", kPrefix, t.year, t.month, t.day, t.hour,
           t.minute, t.second, static_cast<unsigned long long>(number), kSuffix);
  return name;
}

}  // namespace

bool IsCaptureFileName(const std::string& name) {
  uint64_t n;
  return ParseName(name, n);
}

Writer::Writer(const Options& o) : opt_(o) {}

std::pair<std::unique_ptr<Writer>, base::Error> Writer::Open(const Options& o) {
  if (o.dir.empty()) return {nullptr, nullptr};
  if (o.maxBytes == 0) return {nullptr, base::Errorf("抓包: 目录=%s. 总大小上限为 0", o.dir)};
  Options opt = o;
  if (opt.fileBytes == 0) opt.fileBytes = std::clamp<uint64_t>(opt.maxBytes / 8, 1ull << 20, 64ull << 20);
  opt.fileBytes = std::min(opt.fileBytes, opt.maxBytes);
  if (opt.queueBytes == 0) opt.queueBytes = 64ull << 20;
  std::unique_ptr<Writer> w(new Writer(opt));
  if (base::Error e = w->Start()) return {nullptr, e};
  return {std::move(w), nullptr};
}

base::Error Writer::Start() {
  const std::string& dir = opt_.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("抓包: 目录=%s. 创建目录失败, %s", dir, ec.message());
  lockFd_ = open((dir + "/" + kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return base::Errorf("抓包: 目录=%s. 无法写入目录, %s", dir, strerror(errno));
  // Two writers on one directory would remove each other's files.
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return base::Errorf("抓包: 目录=%s. 目录已被另一个抓包写入者使用", dir);

  DIR* d = opendir(dir.c_str());
  if (!d) return base::Errorf("抓包: 目录=%s. 无法打开目录, %s", dir, strerror(errno));
  uint64_t highest = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    uint64_t number;
    if (!ParseName(name, number)) continue;
    struct stat st;
    if (stat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    kept_.push_back(File{number, name, static_cast<uint64_t>(st.st_size)});
    total_ += static_cast<uint64_t>(st.st_size);
    highest = std::max(highest, number);
  }
  closedir(d);
  std::sort(kept_.begin(), kept_.end(),
            [](const File& a, const File& b) { return a.number != b.number ? a.number < b.number : a.name < b.name; });
  nextNumber_ = highest + 1;

  // The first file now: a directory that cannot be written is refused here,
  // not found out at the first frame.
  if (base::Error e = Rotate()) return e;
  if (base::Error e = Flush()) return e;
  thread_ = std::thread([this] { Run(); });
  return nullptr;
}

Writer::~Writer() {
  if (thread_.joinable()) {
    {
      base::MutexLock l(mu_);
      closing_ = true;
    }
    wake_.NotifyAll();
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  // Closing the descriptor releases the lock (the file stays: removing it
  // could let a second writer lock a new one while this one still runs).
  if (lockFd_ >= 0) close(lockFd_);
}

void Writer::Frame(Direction d, const asio::ip::tcp::endpoint& device, const asio::ip::tcp::endpoint& local,
                   std::chrono::system_clock::time_point at, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (stopped_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t cost = CostOf(bytes.size());
  bool wake = false;
  {
    base::MutexLock l(mu_);
    if (closing_ || queuedBytes_ + cost > opt_.queueBytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queuedBytes_ += cost;
    // The copy is made under the lock only once it is known to be kept.
    queue_.push_back(Item{false, d, device, local, at, base::Bytes(bytes.begin(), bytes.end())});
    // The writer takes the whole queue at each turn: only the first item
    // after it did needs to wake it.
    wake = queue_.size() == 1;
  }
  if (wake) wake_.NotifyOne();
}

void Writer::Closed(const asio::ip::tcp::endpoint& device, const asio::ip::tcp::endpoint& local) {
  bool wake = false;
  {
    base::MutexLock l(mu_);
    if (closing_) return;
    // Not bounded by queueBytes: one small mark per connection, and a lost
    // one would join two connections' streams.
    queuedBytes_ += CostOf(0);
    queue_.push_back(Item{true, Direction::kFromDevice, device, local, {}, {}});
    wake = queue_.size() == 1;
  }
  if (wake) wake_.NotifyOne();
}

Writer::Stats Writer::stats() const {
  Stats s;
  s.frames = frames_.load(std::memory_order_relaxed);
  s.dropped = dropped_.load(std::memory_order_relaxed);
  s.bytes = bytes_.load(std::memory_order_relaxed);
  s.files = files_.load(std::memory_order_relaxed);
  s.stopped = stopped_.load(std::memory_order_acquire);
  return s;
}

void Writer::Run() {
  pthread_setname_np(pthread_self(), "gbt-capture");
  std::vector<Item> batch;
  for (;;) {
    {
      base::MutexLock l(mu_);
      while (queue_.empty() && !closing_) wake_.Wait(mu_);
      if (queue_.empty()) break;  // closing, and everything written
      batch.swap(queue_);
    }
    uint64_t cost = 0;
    for (Item& it : batch) {
      cost += CostOf(it.bytes.size());
      Process(it);
    }
    if (!stopped_.load(std::memory_order_relaxed)) {
      if (base::Error e = Flush()) Stop(e, 0);
    }
    batch.clear();
    // The batch counted against the bound until written: what the writer
    // holds is bounded, not only what waits for it.
    base::MutexLock l(mu_);
    queuedBytes_ -= cost;
  }
}

void Writer::Process(Item& it) {
  if (stopped_.load(std::memory_order_relaxed)) {
    if (!it.closed) dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (base::Error e = Put(it)) {
    Stop(e, it.closed ? 0 : 1);
    return;
  }
  if (buf_.size() >= kFlushAt) {
    if (base::Error e = Flush()) Stop(e, 0);
  }
}

base::Error Writer::Put(const Item& it) {
  Addr dev, loc;
  const bool v6 = Normalise(it.device.address(), it.local.address(), dev, loc);
  std::string key;
  key.reserve(1 + 2 * 18);
  key.push_back(v6 ? '6' : '4');
  const size_t alen = v6 ? 16 : 4;
  key.append(reinterpret_cast<const char*>(dev.b.data()), alen);
  key.append(reinterpret_cast<const char*>(loc.b.data()), alen);
  const uint16_t devPort = it.device.port(), locPort = it.local.port();
  key.append(reinterpret_cast<const char*>(&devPort), 2);
  key.append(reinterpret_cast<const char*>(&locPort), 2);

  if (it.closed) {
    auto found = conns_.find(key);
    if (found != conns_.end()) found->second->closed = true;
    return nullptr;
  }
  std::unique_ptr<Conn>& slot = conns_[key];
  if (!slot) {
    // Initial sequence numbers as a real stack's would look: arbitrary.
    slot = std::make_unique<Conn>();
    const uint64_t r = Mix(++isnCounter_ ^ static_cast<uint64_t>(it.at.time_since_epoch().count()));
    slot->next[0] = static_cast<uint32_t>(r);
    slot->next[1] = static_cast<uint32_t>(r >> 32);
  } else if (slot->closed) {
    slot->closed = false;
    slot->next[0] += kReuseGap;
    slot->next[1] += kReuseGap;
  }
  Conn& c = *slot;
  c.lastUse = std::chrono::steady_clock::now();

  const int side = it.dir == Direction::kFromDevice ? 0 : 1;
  const uint8_t* srcAddr = side == 0 ? dev.b.data() : loc.b.data();
  const uint8_t* dstAddr = side == 0 ? loc.b.data() : dev.b.data();
  const uint16_t sport = side == 0 ? devPort : locPort, dport = side == 0 ? locPort : devPort;
  const int64_t ns = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(it.at.time_since_epoch()).count());
  const size_t ipBytes = v6 ? kIp6Bytes : kIp4Bytes;

  for (size_t off = 0; off < it.bytes.size(); off += kMaxSegment) {
    const size_t len = std::min(kMaxSegment, it.bytes.size() - off);
    const size_t caplen = kEthBytes + ipBytes + kTcpBytes + len;
    if (base::Error e = Reserve(kRecordHeaderBytes + caplen)) return e;
    const size_t at = buf_.size();
    buf_.resize(at + kRecordHeaderBytes + caplen);
    uint8_t* p = buf_.data() + at;
    PutLE32(p, static_cast<uint32_t>(ns / 1000000000));
    PutLE32(p + 4, static_cast<uint32_t>(ns % 1000000000));
    PutLE32(p + 8, static_cast<uint32_t>(caplen));
    PutLE32(p + 12, static_cast<uint32_t>(caplen));
    p += kRecordHeaderBytes;

    memcpy(p, side == 0 ? kCentreMac : kDeviceMac, 6);
    memcpy(p + 6, side == 0 ? kDeviceMac : kCentreMac, 6);
    PutBE16(p + 12, v6 ? 0x86dd : 0x0800);
    p += kEthBytes;

    const uint16_t tcpLen = static_cast<uint16_t>(kTcpBytes + len);
    uint64_t pseudo;
    if (v6) {
      PutBE32(p, 0x60000000);  // version 6, no traffic class, no flow label
      PutBE16(p + 4, tcpLen);
      p[6] = 6;   // next header: TCP
      p[7] = 64;  // hop limit
      memcpy(p + 8, srcAddr, 16);
      memcpy(p + 24, dstAddr, 16);
      const uint8_t tail[8] = {0, 0, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen), 0, 0, 0, 6};
      pseudo = Sum16(tail, 8, Sum16(p + 8, 32));
    } else {
      p[0] = 0x45;  // version 4, header of 5 words
      p[1] = 0;
      PutBE16(p + 2, static_cast<uint16_t>(kIp4Bytes + tcpLen));
      PutBE16(p + 4, c.ipId[side]++);
      PutBE16(p + 6, 0x4000);  // don't fragment
      p[8] = 64;               // time to live
      p[9] = 6;                // TCP
      PutBE16(p + 10, 0);
      memcpy(p + 12, srcAddr, 4);
      memcpy(p + 16, dstAddr, 4);
      PutBE16(p + 10, Fold(Sum16(p, kIp4Bytes)));
      const uint8_t tail[4] = {0, 6, static_cast<uint8_t>(tcpLen >> 8), static_cast<uint8_t>(tcpLen)};
      pseudo = Sum16(tail, 4, Sum16(p + 12, 8));
    }
    p += ipBytes;

    PutBE16(p, sport);
    PutBE16(p + 2, dport);
    PutBE32(p + 4, c.next[side]);
    PutBE32(p + 8, c.next[1 - side]);  // everything the other side sent
    p[12] = 5 << 4;                    // header of 5 words
    p[13] = 0x18;                      // PSH | ACK
    PutBE16(p + 14, 65535);            // window
    PutBE16(p + 16, 0);                // checksum, below
    PutBE16(p + 18, 0);                // urgent pointer
    memcpy(p + kTcpBytes, it.bytes.data() + off, len);
    // Computed, although Wireshark does not check it by default: a reader
    // that does should not flag every packet.
    PutBE16(p + 16, Fold(Sum16(p, kTcpBytes + len, pseudo)));
    c.next[side] += static_cast<uint32_t>(len);
  }
  ++bufFrames_;
  bufBytes_ += it.bytes.size();
  return nullptr;
}

base::Error Writer::Reserve(uint64_t n) {
  if (kept_.back().bytes > kFileHeaderBytes && kept_.back().bytes + n > opt_.fileBytes) {
    if (base::Error e = Rotate()) return e;
  }
  if (base::Error e = MakeRoom(n)) return e;
  kept_.back().bytes += n;
  total_ += n;
  return nullptr;
}

base::Error Writer::Rotate() {
  if (fd_ >= 0) {
    if (base::Error e = Flush()) return e;
    close(fd_);
    fd_ = -1;
  }
  // What a new file no longer needs: connections that ended or went quiet
  // start afresh in it.
  const auto idleSince = std::chrono::steady_clock::now() - kIdleForget;
  std::erase_if(conns_, [&](const auto& kv) { return kv.second->closed || kv.second->lastUse < idleSince; });

  const uint64_t number = nextNumber_++;
  File f{number, FileName(number), 0};
  const std::string path = opt_.dir + "/" + f.name;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) return base::Errorf("创建 %s 失败, %s", f.name, strerror(errno));
  files_.fetch_add(1, std::memory_order_relaxed);
  kept_.push_back(std::move(f));
  onDisk_ = 0;
  if (base::Error e = MakeRoom(kFileHeaderBytes)) return e;
  kept_.back().bytes = kFileHeaderBytes;
  total_ += kFileHeaderBytes;
  uint8_t h[kFileHeaderBytes] = {};
  PutLE32(h, kMagicNanos);
  PutLE16(h + 4, 2);  // version 2.4
  PutLE16(h + 6, 4);
  // time zone offset and accuracy: 0; timestamps are UTC
  PutLE32(h + 16, kSnapLen);
  PutLE32(h + 20, kLinkEthernet);
  buf_.insert(buf_.end(), h, h + kFileHeaderBytes);
  return nullptr;
}

base::Error Writer::MakeRoom(uint64_t n) {
  // Never the file being written: past a bound smaller than one packet the
  // total goes over by that packet rather than lose it.
  while (kept_.size() > 1 && total_ + n > opt_.maxBytes) {
    const File& old = kept_.front();
    if (unlink((opt_.dir + "/" + old.name).c_str()) != 0 && errno != ENOENT)
      return base::Errorf("删除 %s 失败, %s", old.name, strerror(errno));
    total_ -= old.bytes;
    kept_.pop_front();
  }
  return nullptr;
}

base::Error Writer::Flush() {
  size_t off = 0;
  while (off < buf_.size()) {
    const ssize_t n = write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // The file keeps its whole packets only: a torn one at its end would
      // make readers call it damaged. A file with nothing whole is removed.
      File& cur = kept_.back();
      const std::string name = cur.name;
      if (onDisk_ == 0) {
        unlink((opt_.dir + "/" + cur.name).c_str());
        total_ -= cur.bytes;
        kept_.pop_back();
      } else {
        if (ftruncate(fd_, static_cast<off_t>(onDisk_)) == 0) {
          total_ -= cur.bytes - onDisk_;
          cur.bytes = onDisk_;
        }
      }
      return base::Errorf("写入 %s 失败, %s", name, strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  onDisk_ += buf_.size();
  buf_.clear();
  frames_.fetch_add(bufFrames_, std::memory_order_relaxed);
  bytes_.fetch_add(bufBytes_, std::memory_order_relaxed);
  bufFrames_ = bufBytes_ = 0;
  return nullptr;
}

void Writer::Stop(const base::Error& err, uint64_t alsoDropped) {
  logger::Errorf("抓包: 目录=%s. 写入失败, 停止抓包, %v", opt_.dir, err);
  dropped_.fetch_add(bufFrames_ + alsoDropped, std::memory_order_relaxed);
  bufFrames_ = bufBytes_ = 0;
  buf_.clear();
  buf_.shrink_to_fit();
  conns_.clear();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  stopped_.store(true, std::memory_order_release);
}

}  // namespace capture
