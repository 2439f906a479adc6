/*
 * Converts between nanosecond instants and local wall-clock fields, and writes or reads their text
 * forms. The full formats break an instant down once with ToLocal and join date, fraction and
 * offset from that one result, so the parts agree. Parsing stops at LocalTime; getting an instant
 * from the fields is a separate step through FromLocal.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace base {

namespace {
std::tm LocalTm(Time t, int* nanos) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 need a borrow to keep the nanoseconds
  // in 0..999999999: -1 ns gives sec 0, rem -1, and then sec -1, rem 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  if (nanos) *nanos = static_cast<int>(rem);
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

LocalTime ToLocal(Time t) {
  int nanos = 0;
  std::tm tm = LocalTm(t, &nanos);
  LocalTime l;
  l.year = tm.tm_year + 1900;
  l.month = tm.tm_mon + 1;
  l.day = tm.tm_mday;
  l.hour = tm.tm_hour;
  l.minute = tm.tm_min;
  l.second = tm.tm_sec;
  l.nanos = nanos;
  l.utc_offset = tm.tm_gmtoff;
  // A std::string must not be built from a null pointer, hence the fallback.
  l.zone = tm.tm_zone ? tm.tm_zone : "";
  return l;
}

Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out whether daylight saving applies; 0 would shift summer times by an hour
  // in zones that have it.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return Time(std::chrono::seconds(tt));
}

int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMilli(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

std::string DateTimeText(const LocalTime& l, char dateSep, char middle) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d%c%02d:%02d:%02d", l.year, dateSep, l.month, dateSep, l.day, middle,
                l.hour, l.minute, l.second);
  return buf;
}

std::string OffsetText(long utcOffset) {
  if (utcOffset == 0) return "Z";
  char sign = utcOffset < 0 ? '-' : '+';
  long a = utcOffset < 0 ? -utcOffset : utcOffset;
  char buf[48];
  // The sign was split off first, so both parts are non-negative: -12600 gives a = 12600, hours 3,
  // minutes 210 % 60 = 30, hence "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
  return buf;
}

std::string FractionText(int nanos) {
  if (nanos == 0) return {};
  char frac[16];
  // Zero padding to nine digits keeps the place value: 5000000 becomes ".005000000", then ".005".
  // As nanos is not 0 here, trimming stops at a digit before it can reach the point.
  std::snprintf(frac, sizeof frac, ".%09d", nanos);
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string FormatDateTime(Time t) { return DateTimeText(ToLocal(t)); }

std::string FormatRFC3339(Time t) {
  LocalTime l = ToLocal(t);
  return DateTimeText(l, '-', 'T') + OffsetText(l.utc_offset);
}

std::string FormatRFC3339Nano(Time t) {
  LocalTime l = ToLocal(t);
  return DateTimeText(l, '-', 'T') + FractionText(l.nanos) + OffsetText(l.utc_offset);
}

bool ParseDateTime(const std::string& text, LocalTime& out, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = why;
    return false;
  };
  // Exactly "YYYY-MM-DD hh:mm:ss".
  static const char kLayout[] = "2006-01-02 15:04:05";
  // This check must come first, because the code below indexes up to position 18 without testing
  // the length.
  if (text.size() != sizeof(kLayout) - 1) {
    return fail("parsing time \"" + text + "\" as \"" + kLayout + "\": cannot parse \"" + text + "\" as \"" + kLayout + "\"");
  }
  auto digits = [&](size_t pos, size_t n, int& v) {
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' || !digits(8, 2, d) ||
      text[10] != ' ' || !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return fail("parsing time \"" + text + "\" as \"" + kLayout + "\": cannot parse \"" + text + "\" as \"" + kLayout + "\"");
  }
  if (mo < 1 || mo > 12) return fail("parsing time \"" + text + "\": month out of range");
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table's 29 for February is never used; 2000 gets 29 through the 400-year rule, 1900 gets
  // 28.
  int maxd = mo == 2 ? (leap ? 29 : 28) : mdays[mo - 1];
  if (d < 1 || d > maxd) return fail("parsing time \"" + text + "\": day out of range");
  // No lower bound is needed: digits() accepts no sign, so the value cannot be negative.
  if (h > 23) return fail("parsing time \"" + text + "\": hour out of range");
  if (mi > 59) return fail("parsing time \"" + text + "\": minute out of range");
  if (s > 59) return fail("parsing time \"" + text + "\": second out of range");
  // Written only on success, so a failed parse leaves out untouched. Offset and zone are
  // placeholders, not the local zone's.
  out = LocalTime{y, mo, d, h, mi, s, 0, 0, ""};
  return true;
}

}  // namespace base
