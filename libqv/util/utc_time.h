// The datetime text of the system: UTC, a year of at least four digits,
// nanoseconds only when there are any, and "Z".
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa {

struct CivilTime {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
};

// Splits seconds since 1970 (negative ones count back) in the Gregorian
// calendar.
CivilTime civilFromUnixSeconds(int64_t seconds);

// "YYYY-MM-DD hh:mm:ss[.nnnnnnnnn]Z" into the buffer; the "Z" only when at
// least two bytes remain after the rest. Returns the length written.
int formatUtcDateTime(int64_t seconds, uint32_t nanoseconds, char* buffer, size_t size);

}  // namespace vexa
