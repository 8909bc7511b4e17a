// Bounded formatting, copying and appending; time texts and sleeping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vexa_internal.h"

namespace {

// Drives the bounded string helpers, the clock and time texts, and the host and signal calls
// through their edge cases. The string tests compare a buffer's bytes after each call, often
// pre-filled so that a missing write shows. The time tests check shape and range, since the
// current time is not predictable, and pin one known instant. Two changes outlast their test: the
// time zone stays UTC, while the SIGUSR2 handler is put back to its default.
TEST(Strings, SnprintfCutsAndReportsWhatFits) {
  struct Case {
    size_t size;
    const char* text;
    const char* expected;
    int result;
  };
  const Case cases[] = {
      {10, "0123456789abcdefghij", "012345678", 9},  // cut
      {11, "0123456789", "0123456789", 10},          // fills exactly
      {10, "0123456789", "012345678", 9},
      {32, "short", "short", 5},
      {1, "abc", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char buffer[32];
    // With no zero byte in the fill, an unterminated result would not compare equal.
    std::memset(buffer, '#', sizeof buffer);
    // The result counts the characters stored, unlike the standard snprintf, which gives the
    // length wanted: 20 characters into size 10 return 9, not 20.
    EXPECT_EQ(_vexa_snprintf(buffer, c.size, "%s", c.text), c.result);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(Strings, StrncpyAlwaysTerminates) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  _vexa_strncpy(buffer, "abc", 1);
  EXPECT_STREQ(buffer, "");
  _vexa_strncpy(buffer, "abcdefghijk", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  // A marker that differs from both 'a' and the terminator, so any write at size 0 is noticed.
  buffer[0] = 'z';
  _vexa_strncpy(buffer, "abc", 0);
  EXPECT_EQ(buffer[0], 'z') << "size 0 writes nothing";
}

TEST(Strings, StrcatAppendsWithinTheSize) {
  char buffer[8] = "abc";
  // The size is that of the whole buffer, not the room left: 3 characters held, 4 appended and the
  // terminator make 8.
  _vexa_strcat(buffer, "defghij", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");
  _vexa_strcat(buffer, "x", sizeof buffer);
  EXPECT_STREQ(buffer, "abcdefg");

  char full[4] = {'a', 'b', 'c', 'd'};  // holds `size` characters: untouched
  _vexa_strcat(full, "x", sizeof full);
  // Compared as raw bytes because this array has no terminator for a string comparison to stop at.
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(Strings, AllocatingConcatenation) {
  char* two = _vexa_astrcat("ab", "cd");
  char* three = _vexa_astrcat3("a", "", "c");
  EXPECT_STREQ(two, "abcd");
  EXPECT_STREQ(three, "ac");
  std::free(two);
  std::free(three);
  EXPECT_EQ(_vexa_astrcat(nullptr, "x"), nullptr);
}

TEST(Time, TextsHaveTheirFixedShape) {
  char text[64];
  // Ten characters of date, one space and eight of time make 19.
  EXPECT_EQ(_vexa_GetCurrentLocalTimeStr(text, sizeof text), 19);
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');

  char date[16], time[16];
  _vexa_GetCurrentDateTimeStr(date, sizeof date, time, sizeof time);
  EXPECT_EQ(std::strlen(date), 10u);
  EXPECT_EQ(std::strlen(time), 8u);
  _vexa_GetCurrentDateTimeStr(nullptr, 0, time, sizeof time);

  vexaLocalTime split;
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so the new zone is loaded here.
  tzset();
  _vexa_SplitLocalTime(951782400, &split);  // 2000-02-29 00:00:00 UTC
  EXPECT_EQ(split.year, 2000);
  EXPECT_EQ(split.month, 2);
  EXPECT_EQ(split.day, 29);
  EXPECT_EQ(split.hour, 0);
}

TEST(Time, ClockAndSleep) {
  vexaTimeSpec now;
  _vexa_GetCurrentTime(&now);
  EXPECT_GT(now.seconds, 1700000000u);
  EXPECT_LT(now.nanoseconds, 1000000000u);
  double asDouble = 0;
  _vexa_GetCurrentTimeAsDouble(&asDouble);
  EXPECT_NEAR(asDouble, now.seconds, 5.0);

  double before = 0, after = 0;
  _vexa_GetCurrentTimeAsDouble(&before);
  _vexa_Sleep(0.02);
  _vexa_GetCurrentTimeAsDouble(&after);
  // The sleep asks for 20 ms; the lower bound leaves some slack because the wall clock may be
  // adjusted meanwhile.
  EXPECT_GE(after - before, 0.015);
  _vexa_Sleep(0.0009);  // below a millisecond: returns at once
  _vexa_Sleep(-1);
}

TEST(System, NamesAndSignals) {
  EXPECT_STRNE(_vexa_GetUserName(), "");
  char host[256];
  EXPECT_EQ(_vexa_GetHostName(host, sizeof host), 1);
  EXPECT_GT(std::strlen(host), 0u);
  EXPECT_EQ(_vexa_GetHostName(nullptr, 0), 0);
  EXPECT_EQ(_vexa_GetOSKind(), 3);
  EXPECT_EQ(_vexa_NoOperation(), 0);

  vexaSignalHandler handler = [](int) {};
  vexaSignalHandler previous = nullptr;
  // Success is a null return; the replaced handler comes back only through the third argument.
  EXPECT_EQ(_vexa_SetSignalHandler(SIGUSR2, handler, &previous), nullptr);
  EXPECT_EQ(previous, SIG_DFL);
  // The system lets no process catch SIGKILL, which makes it a dependable failure case.
  EXPECT_EQ(_vexa_SetSignalHandler(SIGKILL, handler, nullptr), SIG_ERR);
  vexaSignalHandler byDefault = SIG_DFL;
  EXPECT_EQ(_vexa_Signal(SIGUSR2, &byDefault), 0);
  EXPECT_EQ(_vexa_Signal(SIGKILL, &handler), -1);
  EXPECT_EQ(_vexa_HandlerEquals(handler, &handler), 1);
  EXPECT_EQ(_vexa_HandlerEquals(handler, &byDefault), 0);
}

}  // namespace
