// Instants and their local wall-clock forms. Frame times are local time of
// the process's time zone (TZ).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

inline Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

struct LocalTime {
  int year, month, day, hour, minute, second;
  int nanos;
  long utc_offset;   // seconds east of UTC
  std::string zone;  // abbreviation, e.g. CST
};

// Breaks an instant down in the local zone.
LocalTime ToLocal(Time t);
// The local instant of these fields; out-of-range fields carry over the way
// calendar arithmetic does (month 13 is January of the next year, day 0 the
// last day of the previous month, hour 24 the next day).
Time FromLocal(int year, int month, int day, int hour, int minute, int second);

int64_t UnixMilli(Time t);
Time FromUnixMilli(int64_t ms);

// The one wall-clock text of this system: "YYYY-MM-DD hh:mm:ss", with
// `dateSep` between the date's parts and `middle` between date and time
// (the log prefix uses '/' and ' ', RFC 3339 '-' and 'T').
std::string DateTimeText(const LocalTime& l, char dateSep = '-', char middle = ' ');
// A zone offset as "+hh:mm" / "-hh:mm", or "Z" for UTC.
std::string OffsetText(long utcOffset);
// "." and the nanoseconds with trailing zeros trimmed; "" for none.
std::string FractionText(int nanos);

// "YYYY-MM-DD hh:mm:ss" in the local zone.
std::string FormatDateTime(Time t);
// RFC 3339 without fraction, offset as +hh:mm or Z.
std::string FormatRFC3339(Time t);
// RFC 3339 with nanosecond fraction (trailing zeros trimmed).
std::string FormatRFC3339Nano(Time t);
// Parses exactly "YYYY-MM-DD hh:mm:ss"; returns false when the text does not
// have that form or a field is out of range.
bool ParseDateTime(const std::string& text, LocalTime& out, std::string* err = nullptr);

}  // namespace base
