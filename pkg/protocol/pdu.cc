#include "pkg/protocol/pdu.h"

#include <time.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdio>
#include <limits>

namespace protocol {

namespace {

constexpr uint8_t kStart = '@';
constexpr uint8_t kEnd = '#';

// ---- civil calendar arithmetic (proleptic Gregorian, days since 1970-01-01)

constexpr int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t secs) {
  const int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  rem %= 3600;
  c.minute = static_cast<int>(rem / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Time FromLocalCivil(const Civil& c) {
  return base::FromLocal(static_cast<int>(c.year), c.month, c.day, c.hour, c.minute, c.second);
}

// The hundreds of the current local year. Frames only carry the year within
// the century; re-reading the clock once a minute keeps a long-running
// process right across a century change without a clock read per frame.
int64_t CurrentCentury() {
  static std::atomic<int64_t> valid_until{INT64_MIN};
  static std::atomic<int64_t> century{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec < valid_until.load(std::memory_order_acquire)) return century.load(std::memory_order_relaxed);
  const int64_t c = base::ToLocal(base::Now()).year / 100 * 100;
  century.store(c, std::memory_order_relaxed);
  valid_until.store(ts.tv_sec + 60, std::memory_order_release);
  return c;
}

// Local wall-clock seconds (as if the local zone were UTC) to an instant.
// mktime costs around a microsecond, far more than the rest of a frame
// decode, so the zone offset is remembered per local hour (a few hours per
// thread: a frame's control time and its objects' times often lie in
// different hours). An hour is cached only when it is exactly 3600 s long in
// the zone (no offset change inside); hours around a transition always take
// the exact path. The key includes the zone globals so that a tzset() to
// another zone is noticed.
base::Time LocalSecondsToTime(int64_t local) {
  struct Slot {
    const char* tz0 = nullptr;
    const char* tz1 = nullptr;
    long tz_offset = 0;
    int daylight = 0;
    int64_t hour = INT64_MIN;
    int64_t offset = 0;  // local - utc, seconds
  };
  constexpr int kSlots = 16;
  thread_local Slot cache[kSlots];
  const int64_t hour = FloorDiv(local, 3600);
  Slot& slot = cache[static_cast<uint64_t>(hour) % kSlots];
  if (slot.hour == hour && slot.tz0 == tzname[0] && slot.tz1 == tzname[1] && slot.tz_offset == timezone &&
      slot.daylight == daylight) {
    return base::Time(std::chrono::seconds(local - slot.offset));
  }
  const int64_t start = hour * 3600;
  const base::Time t0 = FromLocalCivil(CivilFromSeconds(start));
  const base::Time t1 = FromLocalCivil(CivilFromSeconds(start + 3600));
  const int64_t u0 = UnixSeconds(t0);
  if (UnixSeconds(t1) - u0 != 3600) return FromLocalCivil(CivilFromSeconds(local));
  slot.tz0 = tzname[0];
  slot.tz1 = tzname[1];
  slot.tz_offset = timezone;
  slot.daylight = daylight;
  slot.hour = hour;
  slot.offset = start - u0;
  return base::Time(std::chrono::seconds(local - slot.offset));
}

// Byte sum modulo 256, eight bytes per step: bytes are added pairwise into
// 16-bit lanes; lanes may wrap, which keeps their value modulo 256.
uint8_t Sum(const uint8_t* p, size_t n) {
  constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
  uint64_t lanes = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    lanes += (w & kLow) + ((w >> 8) & kLow);
  }
  unsigned s = static_cast<unsigned>(lanes + (lanes >> 16) + (lanes >> 32) + (lanes >> 48));
  for (; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// Parses an address value to six bytes (see the address rules of the
// control builder).
Error ParseAddress(const AddressValue& v, uint8_t out[6]) {
  if (const auto* text = std::get_if<std::string>(&v)) {
    Bytes b;
    if (Error e = base::HexDecode(*text, b)) return base::Errorf("不是有效的 hex 字符串, %w", e);
    if (b.size() != 6) return Error::New("源地址长度必须为 6 个 hex 字节");
    std::memcpy(out, b.data(), 6);
    return nullptr;
  }
  if (const auto* bytes = std::get_if<Bytes>(&v)) {
    if (bytes->size() != 6) return Error::New("源地址长度必须为 6");
    std::memcpy(out, bytes->data(), 6);
    return nullptr;
  }
  return Error::New("不支持的源地址类型 <nil>, 必须为 string 或 []byte");
}

// %+v of an address value: hex text as it is, bytes as [1 2 3], unset as <nil>.
std::string AddressValueText(const AddressValue& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  if (const auto* bytes = std::get_if<Bytes>(&v)) return base::ToText(*bytes);
  return "<nil>";
}

void AppendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// ---------------------------------------------------------------- time

base::Time DecodeTime(const uint8_t b[6]) {
  int64_t year = CurrentCentury() + b[5];
  int month = b[4];
  if (month < 1 || month > 12) {  // month 0 is December of the year before, 13 January of the next
    const int64_t carry = FloorDiv(month - 1, 12);
    year += carry;
    month -= static_cast<int>(carry * 12);
  }
  // Days since 1970-01-01 of the first of the month; every term is positive
  // here (years from 1900 on), so the divisions stay cheap.
  const uint64_t y = static_cast<uint64_t>(year - (month <= 2));
  const uint64_t mp = static_cast<uint64_t>(month > 2 ? month - 3 : month + 9);
  const int64_t days = static_cast<int64_t>(365 * y + y / 4 - y / 100 + y / 400 + (153 * mp + 2) / 5) - 719468 +
                       static_cast<int64_t>(b[3]) - 1;
  int64_t local = days * 86400 + static_cast<int64_t>(b[2]) * 3600 + static_cast<int64_t>(b[1]) * 60 + b[0];
  // Bytes beyond their calendar range (year 255, month 255, ...) reach the
  // 23rd century, past what a nanosecond instant holds (2262-04-11). Such a
  // time is garbage anyway; it is held at the last representable day instead
  // of overflowing.
  constexpr int64_t kLastLocalSecond = std::numeric_limits<int64_t>::max() / 1000000000 - 2 * 86400;
  if (local > kLastLocalSecond) local = kLastLocalSecond;
  return LocalSecondsToTime(local);
}

void EncodeTimeFields(int year, int month, int day, int hour, int minute, int second, uint8_t out[6]) {
  out[0] = static_cast<uint8_t>(second);
  out[1] = static_cast<uint8_t>(minute);
  out[2] = static_cast<uint8_t>(hour);
  out[3] = static_cast<uint8_t>(day);
  out[4] = static_cast<uint8_t>(month);
  out[5] = static_cast<uint8_t>(((year % 100) + 100) % 100);
}

void EncodeTime(base::Time t, uint8_t out[6]) {
  // Every answer carries the current time: localtime_r takes glibc's time
  // zone lock, which busy threads would queue on for every frame. The
  // second's fields are kept per thread, keyed with the zone globals (as
  // LocalSecondsToTime's) so that a tzset() to another zone is noticed.
  struct Second {
    const char* tz0 = nullptr;
    const char* tz1 = nullptr;
    long tz_offset = 0;
    int daylight = 0;
    int64_t secs = INT64_MIN;
    uint8_t fields[6] = {};
  };
  static thread_local Second cached;
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (cached.secs != secs || cached.tz0 != tzname[0] || cached.tz1 != tzname[1] || cached.tz_offset != timezone ||
      cached.daylight != daylight) {
    const base::LocalTime l = base::ToLocal(t);
    EncodeTimeFields(l.year, l.month, l.day, l.hour, l.minute, l.second, cached.fields);
    cached.secs = secs;
    cached.tz0 = tzname[0];
    cached.tz1 = tzname[1];
    cached.tz_offset = timezone;
    cached.daylight = daylight;
  }
  std::memcpy(out, cached.fields, 6);
}

uint8_t WriteFrame(uint8_t* out, uint16_t seq, uint8_t major, uint8_t sub, const uint8_t time[6], const uint8_t src[6],
                   const uint8_t dst[6], protocol::Command cmd, DataUnitType type, int entries, BytesView data,
                   bool unit) {
  // Callers keep object data within 65,533 bytes; the length is written as
  // 16 bits without a range check.
  const uint16_t length = static_cast<uint16_t>(unit ? data.size() + 2 : 0);
  uint8_t* p = out;
  *p++ = kStart;
  *p++ = kStart;
  *p++ = static_cast<uint8_t>(seq & 0xFF);
  *p++ = static_cast<uint8_t>(seq >> 8);
  *p++ = major;
  *p++ = sub;
  std::memcpy(p, time, 6);
  std::memcpy(p + 6, src, 6);
  std::memcpy(p + 12, dst, 6);
  p += 18;
  *p++ = static_cast<uint8_t>(length & 0xFF);
  *p++ = static_cast<uint8_t>(length >> 8);
  *p++ = static_cast<uint8_t>(cmd);
  if (unit) {
    *p++ = type;
    *p++ = static_cast<uint8_t>(entries & 0xFF);
    if (!data.empty()) std::memcpy(p, data.data(), data.size());
    p += data.size();
  }
  const uint8_t sum = Sum(out + 2, static_cast<size_t>(p - out - 2));
  *p++ = sum;
  *p++ = kEnd;
  *p++ = kEnd;
  return sum;
}

std::string GoTimeText(base::Time t) {
  const base::LocalTime l = base::ToLocal(t);
  std::string out = base::FormatDateTime(t);
  if (l.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", l.nanos);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = l.utc_offset;
  out += ' ';
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  AppendTwo(out, static_cast<int>(off / 3600));
  AppendTwo(out, static_cast<int>(off % 3600 / 60));
  out += ' ';
  out += l.zone;
  return out;
}

namespace {

// Two hex digits per byte value.
constexpr auto kHexPairs = [] {
  std::array<char, 512> t{};
  for (int i = 0; i < 256; ++i) {
    t[2 * i] = base::kHexDigits[i >> 4];
    t[2 * i + 1] = base::kHexDigits[i & 0x0F];
  }
  return t;
}();

void WriteAddressText(std::string& s, const uint8_t b[6]) {
  char buf[12];
  for (int i = 0; i < 6; ++i) std::memcpy(buf + 2 * i, &kHexPairs[2 * b[i]], 2);
  s.assign(buf, 12);
}

}  // namespace

std::string AddressText(const uint8_t b[6]) {
  std::string s;
  WriteAddressText(s, b);
  return s;
}

// ---------------------------------------------------------------- decoding

std::pair<PDU, Error> Unmarshal(BytesView frame) {
  // Every path returns `result`, so it is built in the caller's storage.
  std::pair<PDU, Error> result;
  const size_t n = frame.size();
  if (n < kMinFrameLength) {
    result.second = base::Errorf("无效的数据包, 数据包长度为 %d, 期望的数据包长度至少为 %d", static_cast<int>(n),
                                 static_cast<int>(kMinFrameLength));
    return result;
  }
  const uint8_t* p = frame.data();
  if (p[0] != kStart || p[1] != kStart) {
    result.second = base::Errorf("无效的数据包, 期望的数据包起始标识为 '@@', 实际数据包起始标识为 '%s'",
                                 base::AsText(frame.first(2)));
    return result;
  }
  if (p[n - 2] != kEnd || p[n - 1] != kEnd) {
    result.second = base::Errorf("无效的数据包, 期望的数据包结束标识为 '##', 实际数据包结束标识为 '%s'",
                                 base::AsText(frame.last(2)));
    return result;
  }
  const uint8_t* cu = p + 2;
  const uint16_t data_length = static_cast<uint16_t>(cu[22] | (cu[23] << 8));
  // Checked before the control unit is decoded so that a failed call leaves
  // the PDU empty; the message is the same either way.
  if (n != static_cast<size_t>(data_length) + 30) {
    result.second = base::Errorf("无效的数据包, 控制单元中的数据长度为 %d, 期望总长度为 %d, 实际数据包长度为 %d",
                                 static_cast<int>(data_length), static_cast<int>(data_length) + 30,
                                 static_cast<int>(n));
    return result;
  }

  PDU& pdu = result.first;
  ControlPDU& c = pdu.Control;
  c.Seq = static_cast<uint16_t>(cu[0] | (cu[1] << 8));
  c.MajorVersion = cu[2];
  c.SubVersion = cu[3];
  c.Time = DecodeTime(cu + 4);
  WriteAddressText(c.SourceAddress, cu + 10);
  WriteAddressText(c.TargetAddress, cu + 16);
  c.DataLength = data_length;
  c.Command = static_cast<protocol::Command>(cu[24]);
  // A unit of 0 or 1 bytes has no room for its type and count: it stays
  // empty (devices send such frames as link heartbeats).
  if (data_length >= 2) {
    pdu.Data.Identifier = p[27];
    pdu.Data.Entries = p[28];
    pdu.Data.Data = frame.subspan(29, data_length - 2);
  }
  pdu.Raw = frame;
  pdu.GotChecksum = Sum(p + 2, n - 5);
  pdu.Checksum = p[n - 3];
  return result;
}

bool IsHeartbeat(const PDU& p) {
  return p.Control.Command == Command::SendData && p.Control.DataLength < 2;
}

// ---------------------------------------------------------------- OwnedPDU

void OwnedPDU::Assign(const PDU& p) {
  pdu_ = p;
  storage_.assign(p.Raw.begin(), p.Raw.end());
  const auto raw_begin = reinterpret_cast<uintptr_t>(p.Raw.data());
  const auto raw_end = raw_begin + p.Raw.size();
  const auto data_begin = reinterpret_cast<uintptr_t>(p.Data.Data.data());
  const size_t data_size = p.Data.Data.size();
  size_t data_offset;
  if (data_size == 0) {
    data_offset = storage_.size();
  } else if (data_begin >= raw_begin && data_begin + data_size <= raw_end) {
    data_offset = data_begin - raw_begin;
  } else {
    data_offset = storage_.size();
    storage_.insert(storage_.end(), p.Data.Data.begin(), p.Data.Data.end());
  }
  pdu_.Raw = BytesView(storage_.data(), p.Raw.size());
  pdu_.Data.Data = BytesView(storage_.data() + data_offset, data_size);
}

// ---------------------------------------------------------------- formatting

void GoFormat(std::string& out, const base::FmtOpts& s, const ControlPDU& c) {
  const std::string t = GoTimeText(c.Time);
  base::RecordFmt(out, s)
      .Field("Seq", c.Seq)
      .Field("MajorVersion", c.MajorVersion)
      .Field("SubVersion", c.SubVersion)
      .Field("Time", t)
      .Field("SourceAddress", c.SourceAddress)
      .Field("TargetAddress", c.TargetAddress)
      .Field("DataLength", c.DataLength)
      .Field("Command", static_cast<uint8_t>(c.Command));
}

void GoFormat(std::string& out, const base::FmtOpts& s, const AppDataPDU& a) {
  base::RecordFmt(out, s).Field("Identifier", a.Identifier).Field("Entries", a.Entries).Field("Data", a.Data);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const PDU& p) {
  base::RecordFmt(out, s)
      .Field("Raw", p.Raw)
      .Field("GotChecksum", p.GotChecksum)
      .Field("Control", p.Control)
      .Field("Data", p.Data)
      .Field("Checksum", p.Checksum);
}

void GoFormat(std::string& out, const base::FmtOpts& s, const OwnedPDU& p) { GoFormat(out, s, p.pdu()); }

// ---------------------------------------------------------------- builders

ControlPDUBuilder& ControlPDUBuilder::Seq(uint16_t seq) {
  seq_ = seq;
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::Version(uint8_t major, uint8_t sub) {
  major_ = major;
  sub_ = sub;
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::SourceAddress(Bytes addr) {
  source_ = std::move(addr);
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::TargetAddress(Bytes addr) {
  target_ = std::move(addr);
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::SourceAddressText(std::string addr) {
  source_ = std::move(addr);
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::TargetAddressText(std::string addr) {
  target_ = std::move(addr);
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::Time(base::Time t) {
  time_ = t;
  return *this;
}
ControlPDUBuilder& ControlPDUBuilder::SetCommand(protocol::Command c) {
  Cmd = c;
  return *this;
}

Builder& ControlPDUBuilder::Build() {
  Builder* root = root_;
  root->control_ = this;
  return *root;
}

Error ControlPDUBuilder::Validate() const {
  if (major_ != 0 && major_ != 1) return base::Errorf("无效的主版本号 %d, 主版本号必须为 1", major_);
  if (!time_) return Error::New("未设置发送时间");
  uint8_t addr[6];
  if (Error e = ParseAddress(source_, addr)) return base::Errorf("无效的源地址 %s, %w", AddressValueText(source_), e);
  if (Error e = ParseAddress(target_, addr)) return base::Errorf("无效的目标地址 %s, %w", AddressValueText(target_), e);
  return nullptr;
}

ControlPDU ControlPDUBuilder::ToControlPDU(uint16_t data_length) const {
  ControlPDU c;
  c.Seq = seq_;
  c.MajorVersion = major_;
  c.SubVersion = sub_;
  if (time_) c.Time = *time_;
  uint8_t addr[6];
  if (!ParseAddress(source_, addr)) c.SourceAddress = AddressText(addr);
  if (!ParseAddress(target_, addr)) c.TargetAddress = AddressText(addr);
  c.DataLength = data_length;
  c.Command = Cmd;
  return c;
}

AppDataPDUBuilder& AppDataPDUBuilder::DataUnitIdentifier(DataUnitType t) {
  identifier_ = t;
  return *this;
}
AppDataPDUBuilder& AppDataPDUBuilder::Entries(int n) {
  entries_ = n;
  return *this;
}
AppDataPDUBuilder& AppDataPDUBuilder::Data(Bytes data) {
  data_ = std::move(data);
  return *this;
}
Builder& AppDataPDUBuilder::Build() {
  Builder* root = root_;
  root->app_data_ = this;
  return *root;
}
AppDataPDU AppDataPDUBuilder::ToAppDataPDU() const {
  AppDataPDU a;
  a.Identifier = identifier_;
  a.Entries = entries_;
  a.Data = BytesView(data_);
  return a;
}

ControlPDUBuilder& Builder::Control() {
  if (control_) return *control_;
  return pending_control_.emplace_back(ControlPDUBuilder(this));
}

AppDataPDUBuilder& Builder::AppData() {
  if (app_data_) return *app_data_;
  return pending_app_data_.emplace_back(AppDataPDUBuilder(this));
}

ControlPDUBuilder& Builder::Response(const ControlPDU& other, protocol::Command cmd) {
  ControlPDUBuilder b(this);
  b.seq_ = other.Seq;
  b.major_ = other.MajorVersion;
  b.sub_ = other.SubVersion;
  b.time_ = base::Now();
  b.source_ = other.TargetAddress;
  b.target_ = other.SourceAddress;
  b.Cmd = cmd;
  return pending_control_.emplace_back(std::move(b));
}

std::pair<OwnedPDU, Error> Builder::Build() {
  if (!control_) return {OwnedPDU{}, Error::New("未定义控制单元信息")};
  if (!app_data_) return {OwnedPDU{}, Error::New("未定义应用数据单元信息")};
  const ControlPDUBuilder& c = *control_;
  if (Error e = c.Validate()) return {OwnedPDU{}, e};
  uint8_t src[6], dst[6];
  ParseAddress(c.source_, src);
  ParseAddress(c.target_, dst);
  const Bytes& data = app_data_->data_;
  // Callers keep object data within 65,533 bytes; the length is written as
  // 16 bits without a range check.
  const uint16_t length = static_cast<uint16_t>(data.size() + 2);

  Bytes raw(data.size() + kFrameOverhead);
  uint8_t t[6];
  EncodeTime(*c.time_, t);
  const uint8_t sum = WriteFrame(raw.data(), c.seq_, c.major_, c.sub_, t, src, dst, c.Cmd, app_data_->identifier_,
                                 app_data_->entries_, data, true);

  PDU pdu;
  pdu.Raw = BytesView(raw);
  pdu.GotChecksum = sum;
  pdu.Checksum = sum;
  pdu.Control = c.ToControlPDU(length);
  pdu.Data = app_data_->ToAppDataPDU();
  pdu.Data.Data = BytesView(raw).subspan(29, data.size());
  return {OwnedPDU(pdu), nullptr};
}

namespace {

// Six address bytes from 12 hex digits (either case); false for anything else.
bool HexAddress(const std::string& text, uint8_t out[6]) {
  if (text.size() != 12) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (int i = 0; i < 6; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Error WriteAnswer(const ControlPDU& received, DataUnitType type, protocol::Command cmd, AnswerFrame& out, size_t& size,
                  bool unit) {
  uint8_t src[6], dst[6];
  if ((received.MajorVersion != 0 && received.MajorVersion != 1) || !HexAddress(received.TargetAddress, src) ||
      !HexAddress(received.SourceAddress, dst)) {
    // The builder says what is wrong.
    return BuildAnswer(received, type, cmd).second;
  }
  uint8_t t[6];
  EncodeTime(base::Now(), t);
  WriteFrame(out.data(), received.Seq, received.MajorVersion, received.SubVersion, t, src, dst, cmd, type, 0, {}, unit);
  size = unit ? kFrameOverhead : kFrameOverhead - 2;
  return nullptr;
}

std::pair<OwnedPDU, Error> BuildAnswer(const ControlPDU& received, DataUnitType type, protocol::Command cmd) {
  Builder b;
  b.Response(received, cmd).Build().AppData().DataUnitIdentifier(type).Entries(0).Build();
  return b.Build();
}

// ---------------------------------------------------------------- framing

namespace {

// First index i >= from with b[i] == b[i+1] == c, or npos.
size_t FindPair(BytesView b, size_t from, uint8_t c) {
  if (b.size() < 2) return std::string_view::npos;
  for (size_t i = from; i + 1 < b.size(); ++i) {
    const void* hit = std::memchr(b.data() + i, c, b.size() - 1 - i);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<const uint8_t*>(hit) - b.data();
    if (b[i + 1] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace

namespace {

enum class Candidate {
  Frame,    // a whole frame: length field, end marker and checksum agree
  Wait,     // may become one when more bytes come
  Invalid,  // cannot be one
};

struct Checked {
  Candidate kind = Candidate::Invalid;
  size_t total = 0;       // the length the header declares (0: none)
  bool endAtLength = false;  // "##" where that length ends (a checksum failure)
};

// What the bytes from `s` (a "@@") are.
Checked CheckCandidate(BytesView held, size_t s, bool at_eof) {
  Checked c;
  const size_t avail = held.size() - s;
  // No frame is shorter than 30 bytes: an end marker inside an incomplete
  // header is no reason to cut.
  if (avail < 26) {
    c.kind = at_eof ? Candidate::Invalid : Candidate::Wait;
    return c;
  }
  const size_t total = static_cast<size_t>(held[s + 24] | (held[s + 25] << 8)) + 30;
  if (total > kMaxTokenSize) return c;
  c.total = total;
  if (avail < total) {
    c.kind = at_eof ? Candidate::Invalid : Candidate::Wait;
    return c;
  }
  c.endAtLength = held[s + total - 2] == kEnd && held[s + total - 1] == kEnd;
  if (c.endAtLength && Sum(held.data() + s + 2, total - 5) == held[s + total - 3]) c.kind = Candidate::Frame;
  return c;
}

}  // namespace

SplitResult Split(BytesView held, bool at_eof) {
  SplitResult r;
  const size_t start = FindPair(held, 0, kStart);
  if (start == std::string_view::npos) {
    // Keep a trailing '@': it may be the first half of a start marker whose
    // second half is still in flight.
    r.consumed = held.size();
    if (!at_eof && !held.empty() && held.back() == kStart) r.consumed -= 1;
    return r;
  }
  // The length field tells where a frame ends, so an end marker inside the
  // body (a checksum of 0x23, "##" in a time or an address) does not cut it.
  const Checked first = CheckCandidate(held, start, at_eof);
  if (first.kind == Candidate::Frame) {
    r.frame = held.subspan(start, first.total);
    r.consumed = start + first.total;
    r.valid = true;
    return r;
  }
  if (first.kind == Candidate::Wait) {
    // A header that claims more bytes than have come (noise with a
    // plausible length, or a real frame in flight) does not hold back a
    // whole frame that is already here: that one is taken, and what came
    // before it dropped.
    for (size_t s = FindPair(held, start + 1, kStart); s != std::string_view::npos;
         s = FindPair(held, s + 1, kStart)) {
      const Checked c = CheckCandidate(held, s, at_eof);
      if (c.kind == Candidate::Frame) {
        r.frame = held.subspan(s, c.total);
        r.consumed = s + c.total;
        r.valid = true;
        return r;
      }
    }
    r.consumed = start;
    return r;
  }
  // Not a frame (noise, a corrupted length or end marker, a wrong
  // checksum). It is still handed over, so that the caller reports it: by
  // its length when the end marker stands there (a checksum failure), else
  // cut at the first end marker. Scanning resumes at the next "@@" inside
  // it: a real frame that follows a broken one is not swallowed with it.
  const size_t next = FindPair(held, start + 1, kStart);
  if (next == start + 1) {
    // A run of '@' (a stray '@' before the marker, or a serial number
    // starting with 0x40): the frame may start one byte later.
    r.consumed = next;
    return r;
  }
  size_t end = std::string_view::npos;
  if (first.endAtLength) {
    end = start + first.total;
  } else if (size_t e = FindPair(held, start + 2, kEnd); e != std::string_view::npos) {
    end = e + 2;
  }
  if (end != std::string_view::npos) {
    r.frame = held.subspan(start, end - start);
    r.consumed = next != std::string_view::npos && next < end ? next : end;
    return r;
  }
  // No end marker yet: whatever starts at a later "@@" is looked at next;
  // without one, wait (the length limit ends a start marker that never
  // completes).
  if (next != std::string_view::npos) {
    r.consumed = next;
  } else {
    r.consumed = at_eof ? held.size() : start;
  }
  return r;
}

}  // namespace protocol
