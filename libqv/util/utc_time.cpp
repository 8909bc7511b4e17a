/*
 * Turns a count of seconds since 1970 into calendar fields and then into UTC text. The formatter
 * gets its fields from the civil conversion, which uses integer arithmetic alone and reads no time
 * zone or shared state. Divisions that may meet negative values round downwards, so times before
 * 1970 follow the same path.
 */
#include "util/utc_time.h"

#include "vexa_internal.h"

namespace vexa {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division rounds towards zero, so an inexact negative quotient is lowered by one. For -1
// second this gives day -1, and the second of the day becomes 86399, or 23:59:59.
int64_t floorDivide(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

}  // namespace

// Days since 1970-01-01 to a date: eras of 400 years (146097 days) counted
// from 0000-03-01, so the leap day falls at the end of each year.
CivilTime civilFromUnixSeconds(int64_t seconds) {
  int64_t days = floorDivide(seconds, kSecondsPerDay);
  int64_t secondOfDay = seconds - days * kSecondsPerDay;
  // Moves day 0 from 1970-01-01 to 0000-03-01.
  int64_t shifted = days + 719468;
  int64_t era = floorDivide(shifted, 146097);
  int64_t dayOfEra = shifted - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  CivilTime civil;
  civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay % 3600 / 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  return civil;
}

int formatUtcDateTime(int64_t seconds, uint32_t nanoseconds, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  CivilTime t = civilFromUnixSeconds(seconds);
  int length = _vexa_snprintf(buffer, size, "%04lld-%02d-%02d %02d:%02d:%02d",
                              static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute,
                              t.second);
  if (nanoseconds != 0)
    length += _vexa_snprintf(buffer + length, size - length, ".%09u", nanoseconds);
  if (size - static_cast<size_t>(length) >= 2) {
    buffer[length++] = 'Z';
    buffer[length] = '\0';
  }
  return length;
}

}  // namespace vexa
