// The wall clock, local time and sleeping.
#include <time.h>

#include <cerrno>
#include <cmath>

#include "vexa_internal.h"

extern "C" {

// Reads the wall clock as seconds with nanoseconds or as one double, and turns seconds into local
// calendar fields and fixed-width texts. The text functions go through the current local time to
// the split. Sleeping is separate and works in whole milliseconds.
void _vexa_GetCurrentTime(vexaTimeSpec* now) {
  timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  now->seconds = static_cast<uint32_t>(clock.tv_sec);
  now->nanoseconds = static_cast<uint32_t>(clock.tv_nsec);
}

void _vexa_GetCurrentTimeAsDouble(double* now) {
  vexaTimeSpec time;
  _vexa_GetCurrentTime(&time);
  *now = time.seconds + time.nanoseconds / 1e9;
}

void _vexa_SplitLocalTime(int64_t seconds, vexaLocalTime* local) {
  time_t value = static_cast<time_t>(seconds);
  tm parts{};
  localtime_r(&value, &parts);
  // tm counts years from 1900 and months from 0: 100 and 1 become 2000 and 2.
  local->year = parts.tm_year + 1900;
  local->month = static_cast<uint8_t>(parts.tm_mon + 1);
  local->day = static_cast<uint8_t>(parts.tm_mday);
  local->hour = static_cast<uint8_t>(parts.tm_hour);
  local->minute = static_cast<uint8_t>(parts.tm_min);
  local->second = static_cast<uint8_t>(parts.tm_sec);
}

void _vexa_GetCurrentLocalTime(vexaLocalTime* local) {
  _vexa_SplitLocalTime(static_cast<int64_t>(time(nullptr)), local);
}

int _vexa_GetCurrentLocalTimeStr(char* buffer, size_t size) {
  vexaLocalTime t;
  _vexa_GetCurrentLocalTime(&t);
  return _vexa_snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
}

void _vexa_GetCurrentDateTimeStr(char* date, size_t dateSize, char* time, size_t timeSize) {
  vexaLocalTime t;
  // One reading serves both texts, so they agree even at midnight.
  _vexa_GetCurrentLocalTime(&t);
  if (date != nullptr) _vexa_snprintf(date, dateSize, "%04d-%02d-%02d", t.year, t.month, t.day);
  if (time != nullptr)
    _vexa_snprintf(time, timeSize, "%02d:%02d:%02d", t.hour, t.minute, t.second);
}

// Sleeps whole milliseconds; less than one returns at once.
void _vexa_Sleep(double seconds) {
  // Written as a negation so that NaN returns too, along with negative values.
  if (!(seconds >= 0.001)) return;
  double milliseconds = std::floor(seconds * 1000.0);
  // For 1.2345 seconds, 1234 ms become 1 s and 234000000 ns.
  timespec wait{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(std::fmod(milliseconds, 1000.0)) * 1000000};
  // An interrupting signal leaves the remaining time in wait, so the loop resumes instead of
  // starting over.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // extern "C"
