// Field conversion and the text form of messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "msg_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::bytesOf;
using vexa::test::MessageHolder;
using vexa::test::messageFromFields;

// The text is copied into a std::string, so callers need not care how long the message keeps its
// buffer. EXPECT is used because the ASSERT macros need a void function; the null check then keeps
// a failed conversion from building a string from null.
std::string textOf(vexaMsg message) {
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_ConvertToString(message, &text), VEXA_SUCCESS);
  return text != nullptr ? text : "";
}

// Each call works on a fresh message, and `add` must name its field "f" with id 0, since the
// lookup uses exactly that. The text is copied out before the message goes out of scope.
std::string fieldText(const std::function<vexaStatus(vexaMsg)>& add) {
  MessageHolder message;
  EXPECT_EQ(add(message), VEXA_SUCCESS);
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_GetStringEx(message, "f", &text, 0), VEXA_SUCCESS);
  return text != nullptr ? text : "";
}

// -1 is stored as 0xFFFFFFFF: narrowing keeps the low byte, 255, and widening extends the sign,
// which sets all 64 bits. The unsigned maximum widens with zeros instead, so it arrives as
// 4294967295 and not as -1.
TEST(MsgConvert, IntegersKeepTheirBits) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "minus", -1, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddU32Ex(message, "max", 4294967295u, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddU64Ex(message, "top", uint64_t{1} << 63, 0), VEXA_SUCCESS);
  uint8_t u8 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double f64 = 0;
  vexaBool flag = 0;
  ASSERT_EQ(vexaMsg_GetU8Ex(message, "minus", &u8, 0), VEXA_SUCCESS);
  EXPECT_EQ(u8, 255);
  ASSERT_EQ(vexaMsg_GetU64Ex(message, "minus", &u64, 0), VEXA_SUCCESS);
  EXPECT_EQ(u64, UINT64_MAX);
  ASSERT_EQ(vexaMsg_GetI64Ex(message, "max", &i64, 0), VEXA_SUCCESS);
  EXPECT_EQ(i64, 4294967295);
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "minus", &flag, 0), VEXA_SUCCESS);
  EXPECT_EQ(flag, 1);
  // An unsigned value converts as unsigned.
  ASSERT_EQ(vexaMsg_GetF64Ex(message, "top", &f64, 0), VEXA_SUCCESS);
  // 2^63 is a power of two and so exact in a double, which allows a plain equality. Read as
  // signed, the same bits would give the negative value.
  EXPECT_EQ(f64, 9223372036854775808.0);
  const char* text = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(message, "minus", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "-1");
  ASSERT_EQ(vexaMsg_GetStringEx(message, "top", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "9223372036854775808");
}

// -2.9 becomes -2, where rounding down would give -3.
TEST(MsgConvert, FloatsTruncateTowardZero) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "f", -2.9, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "huge", 1e300, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "nan", std::nan(""), 0), VEXA_SUCCESS);
  int32_t i32 = 0;
  ASSERT_EQ(vexaMsg_GetI32Ex(message, "f", &i32, 0), VEXA_SUCCESS);
  EXPECT_EQ(i32, -2);
  int64_t i64 = 0;
  // 1e300 lies far outside int64_t, where a plain C++ cast is undefined, so the test pins the
  // status and leaves the resulting number unchecked.
  EXPECT_EQ(vexaMsg_GetI64Ex(message, "huge", &i64, 0), VEXA_SUCCESS) << "no trap out of range";
  vexaBool flag = 0;
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "nan", &flag, 0), VEXA_SUCCESS);
  // NaN compares unequal to zero, so it counts as true.
  EXPECT_EQ(flag, 1);
  float f32 = 0;
  ASSERT_EQ(vexaMsg_GetF32Ex(message, "f", &f32, 0), VEXA_SUCCESS);
  EXPECT_FLOAT_EQ(f32, -2.9f);
}

// The field is spelled out as name size 2, "b", NUL, type byte, value size 1 and value 2. Reading
// it as Bool hands back the raw 2, while the integer and text conversions do not take 2 for true
// and give 0 and "false".
TEST(MsgConvert, BoolIsTrueOnlyWhenOne) {
  MessageHolder message(messageFromFields({0x02, 'b', 0x00, 0x09, 0x01, 0x02}));
  vexaBool raw = 0;
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "b", &raw, 0), VEXA_SUCCESS);
  EXPECT_EQ(raw, 2);
  // Starts at -1 so that the expected 0 must have been written by the call.
  int32_t asInteger = -1;
  ASSERT_EQ(vexaMsg_GetI32Ex(message, "b", &asInteger, 0), VEXA_SUCCESS);
  EXPECT_EQ(asInteger, 0);
  EXPECT_EQ(textOf(message), "{b=false}");
}

TEST(MsgConvert, TextsToValues) {
  MessageHolder message;
  const struct {
    const char* name;
    const char* text;
  } fields[] = {{"n", "42abc"}, {"t", "t"}, {"yes", "yes"}, {"ip", "10.1.2.3"},
                {"short", "10.1.2"}, {"hex", "C0A80001"}, {"f", " 2.5"}, {"port", "7500"}};
  for (const auto& f : fields) ASSERT_EQ(vexaMsg_AddStringEx(message, f.name, f.text, 0), 0);
  int32_t i32 = 0;
  double f64 = 0;
  vexaBool flag = -1;
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "n", &i32, 0), VEXA_SUCCESS);
  // The integer conversion keeps the leading digits and ignores the tail; the F64 conversion below
  // refuses the same text because of that tail.
  EXPECT_EQ(i32, 42);
  EXPECT_EQ(vexaMsg_GetF64Ex(message, "n", &f64, 0), VEXA_CONVERSION_FAILED);
  EXPECT_EQ(vexaMsg_GetF64Ex(message, "f", &f64, 0), VEXA_SUCCESS);
  EXPECT_EQ(f64, 2.5);
  EXPECT_EQ(vexaMsg_GetBoolEx(message, "t", &flag, 0), VEXA_SUCCESS);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(vexaMsg_GetBoolEx(message, "yes", &flag, 0), VEXA_SUCCESS);
  // An unrecognised word reads as false and is not an error. The flag held 1 from the "t" read, so
  // this 0 was written by the call.
  EXPECT_EQ(flag, 0);
  // A text gives addresses and ports as the numbers it reads, in host order.
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "ip", &address, 0), VEXA_SUCCESS);
  // Each dotted part fills one byte: 10, 1, 2, 3 become 0A 01 02 03, the first part highest.
  EXPECT_EQ(address, 0x0A010203u);
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "short", &address, 0), VEXA_CONVERSION_FAILED);
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "hex", &address, 0), VEXA_SUCCESS);
  // Eight hex digits are taken as the whole address, without needing dots or a "0x".
  EXPECT_EQ(address, 0xC0A80001u);
  EXPECT_EQ(vexaMsg_GetIPPort16Ex(message, "port", &port, 0), VEXA_SUCCESS);
  EXPECT_EQ(port, 7500);
}

// Addresses and ports between their types and the others, both ways: a
// stored IPAddr32 or IPPort16 holds network order (so do its wire bytes),
// its U32, U16 and I32 conversions and its text give the host-order value,
// and a text converts to the host-order number it reads.
TEST(MsgConvert, AddressesAndPortsBetweenTypes) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddIPAddr32Ex(message, "addr", htonl(0xC0A80001), 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddIPPort16Ex(message, "port", htons(7500), 0), VEXA_SUCCESS);
  const struct {
    const char* text;
  } texts[] = {{"10.1.2.3"}, {"C0A80001"}, {"0xC0A80001"}, {"10.1.2"}, {"7500"}};
  // Each text doubles as its field's name, so a row of the case table shows the very text it
  // converts.
  for (const auto& t : texts) ASSERT_EQ(vexaMsg_AddStringEx(message, t.text, t.text, 0), 0);
  // This getter and the four after it widen their results to uint64_t, so that one table can drive
  // them all.
  auto address = [&](const char* name, uint64_t* value) {
    uint32_t got = 0;
    vexaStatus status = vexaMsg_GetIPAddr32Ex(message, name, &got, 0);
    *value = got;
    return status;
  };
  auto port = [&](const char* name, uint64_t* value) {
    uint16_t got = 0;
    vexaStatus status = vexaMsg_GetIPPort16Ex(message, name, &got, 0);
    *value = got;
    return status;
  };
  auto u32 = [&](const char* name, uint64_t* value) {
    uint32_t got = 0;
    vexaStatus status = vexaMsg_GetU32Ex(message, name, &got, 0);
    *value = got;
    return status;
  };
  auto u16 = [&](const char* name, uint64_t* value) {
    uint16_t got = 0;
    vexaStatus status = vexaMsg_GetU16Ex(message, name, &got, 0);
    *value = got;
    return status;
  };
  // The cast extends the sign, so a wrongly negative result would show up as a huge number and
  // fail the comparison.
  auto i32 = [&](const char* name, uint64_t* value) {
    int32_t got = 0;
    vexaStatus status = vexaMsg_GetI32Ex(message, name, &got, 0);
    *value = static_cast<uint64_t>(got);
    return status;
  };
  const struct {
    const char* field;
    std::function<vexaStatus(const char*, uint64_t*)> get;
    vexaStatus status;
    uint64_t value;
  } cases[] = {
      {"addr", address, VEXA_SUCCESS, htonl(0xC0A80001)},
      {"addr", u32, VEXA_SUCCESS, 0xC0A80001},
      {"addr", u16, VEXA_CONVERSION_FAILED, 0},
      {"port", port, VEXA_SUCCESS, htons(7500)},
      {"port", u16, VEXA_SUCCESS, 7500},
      {"port", u32, VEXA_SUCCESS, 7500},
      {"port", i32, VEXA_SUCCESS, 7500},
      {"10.1.2.3", address, VEXA_SUCCESS, (((10u * 256 + 1) * 256 + 2) * 256 + 3)},
      {"C0A80001", address, VEXA_SUCCESS, 0xC0A80001},
      {"0xC0A80001", address, VEXA_SUCCESS, 0xC0A80001},
      {"10.1.2", address, VEXA_CONVERSION_FAILED, 0},
      {"7500", port, VEXA_SUCCESS, 7500},
  };
  for (const auto& c : cases) {
    uint64_t value = 0;
    EXPECT_EQ(c.get(c.field, &value), c.status) << c.field;
    // In the failing rows the 0 is a filler; what a failed getter leaves behind is not part of the
    // test.
    if (c.status == VEXA_SUCCESS) {
      EXPECT_EQ(value, c.value) << c.field;
    }
  }
  const char* text = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(message, "addr", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "192.168.0.1");
  ASSERT_EQ(vexaMsg_GetStringEx(message, "port", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "7500");
  const unsigned char* bytes = nullptr;
  ASSERT_EQ(vexaMsg_GetAsBytes(message, reinterpret_cast<const void**>(&bytes)), VEXA_SUCCESS);
  // Name size 5 counts the NUL after "addr"; the type byte, value size 4 and the address in
  // network order follow.
  const unsigned char addressOnTheWire[] = {5, 'a', 'd', 'd', 'r', 0, 10, 4, 0xC0, 0xA8, 0, 1};
  // Offset 8 skips the message header, a four-byte length and a four-byte magic. "addr" was added
  // first, so it comes right after.
  EXPECT_EQ(std::memcmp(bytes + 8, addressOnTheWire, sizeof addressOnTheWire), 0);
}

TEST(MsgConvert, ValueTexts) {
  const struct {
    const char* expected;
    std::function<vexaStatus(vexaMsg)> add;
  } cases[] = {
      {"192.168.0.1",
       [](vexaMsg m) { return vexaMsg_AddIPAddr32Ex(m, "f", htonl(0xC0A80001), 0); }},
      {"7500", [](vexaMsg m) { return vexaMsg_AddIPPort16Ex(m, "f", htons(7500), 0); }},
      {"1970-01-01 00:00:00Z",
       [](vexaMsg m) {
         vexaMsgDateTime d{0, 0};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"1970-01-01 23:59:59.000005000Z",
       [](vexaMsg m) {
         // 86399 is 23*3600 + 59*60 + 59, the last second of the day. A nonzero nsec prints as
         // nine digits, so 5000 gives .000005000; the zero nsec above prints no fraction at all.
         vexaMsgDateTime d{86399, 5000};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"1969-12-31 23:59:59Z",
       [](vexaMsg m) {
         // Seconds before 1970 are negative and must borrow from the previous day: -1 is the last
         // second of 1969.
         vexaMsgDateTime d{-1, 0};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"[1.500000 2.000000]",
       [](vexaMsg m) {
         // F32 elements print with six decimals, while the F64 elements in the next case print in
         // short form, "1.5" and "2".
         const float v[] = {1.5f, 2.0f};
         return vexaMsg_AddF32ArrayEx(m, "f", v, 2, 0);
       }},
      {"[1.5 2]",
       [](vexaMsg m) {
         const double v[] = {1.5, 2.0};
         return vexaMsg_AddF64ArrayEx(m, "f", v, 2, 0);
       }},
      {"[1 -2 3]",
       [](vexaMsg m) {
         const int8_t v[] = {1, -2, 3};
         return vexaMsg_AddI8ArrayEx(m, "f", v, 3, 0);
       }},
      {"[3 opaque bytes]", [](vexaMsg m) { return vexaMsg_AddOpaqueEx(m, "f", "abc", 3, 0); }},
      {"[XML document: 5 bytes]", [](vexaMsg m) { return vexaMsg_AddXmlEx(m, "f", "<a/>x", 5, 0); }},
      {"[NONE]", [](vexaMsg m) { return vexaMsg_AddNoneEx(m, "f", 0); }},
      {"A.*.>", [](vexaMsg m) { return vexaMsg_AddStringAsSubjectEx(m, "f", "A.*.>", 0); }},
      {"[\"x\" \"y z\"]",
       [](vexaMsg m) {
         // Elements are quoted one by one, so the blank inside "y z" cannot be taken for a
         // separator.
         const char* t[] = {"x", "y z"};
         return vexaMsg_AddStringArrayEx(m, "f", t, 2, 0);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldText(c.add), c.expected);
}

TEST(MsgConvert, MessageTextForm) {
  MessageHolder message;
  EXPECT_EQ(textOf(message), "{}");
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "id", 42, 1), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringAsSubjectEx(message, "sub", "A.B", 0), VEXA_SUCCESS);
  MessageHolder nested;
  ASSERT_EQ(vexaMsg_AddF64Ex(nested, "x", 1.5, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddMsgEx(message, "m", nested, 0), VEXA_SUCCESS);
  const int32_t values[] = {1, 2, 3};
  ASSERT_EQ(vexaMsg_AddI32ArrayEx(message, "a", values, 3, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddBoolEx(message, "b", 1, 0), VEXA_SUCCESS);
  // Fields print in the order they were added. An id shows in brackets when it is not 0, and a
  // subject gets brackets here, though its own text in ValueTexts has none.
  EXPECT_EQ(textOf(message), "{id[1]=42 sub=[A.B] m={x=1.5} a=[1 2 3] b=true}");
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "Bob", 0), VEXA_SUCCESS);
  // A field added without a name prints as NULL.
  ASSERT_EQ(vexaMsg_AddI8Ex(message, nullptr, 5, 0), VEXA_SUCCESS);
  EXPECT_EQ(textOf(message),
            "{id[1]=42 sub=[A.B] m={x=1.5} a=[1 2 3] b=true s=\"Bob\" NULL=5}");

  // No decoder exists for type 250. The field still carries a size, and the message prints a
  // marker in place of the value instead of failing.
  MessageHolder unknown(messageFromFields({0x02, 'u', 0x00, 250, 0x01, 'z'}));
  EXPECT_EQ(textOf(unknown), "{u=[NO DECODER AVAILABLE]}");
}

TEST(MsgConvert, DeepNestingPrintsAMarkerInsteadOfRecursing) {
  // 150 messages nested in one another, built as wire bytes.
  Bytes bytes = messageFromFields({0x02, 'x', 0x00, 0x0B, 0x01, 0x07});
  // Each pass wraps the message so far as the value of a field "m". 0x7A (122) announces a
  // four-byte size, and the inner message's own leading length serves as that size, so none is
  // written here.
  for (int level = 0; level < 150; ++level) {
    Bytes field = {0x02, 'm', 0x00, 0x01, 0x7A};
    field.insert(field.end(), bytes.begin(), bytes.end());
    bytes = messageFromFields(field);
  }
  MessageHolder message(bytes);
  std::string text = textOf(message);
  // The marker must appear and the innermost "x=7" must not, which shows that printing stopped on
  // the way down and still returned success.
  EXPECT_NE(text.find("[NESTED TOO DEEP]"), std::string::npos);
  EXPECT_EQ(text.find("x=7"), std::string::npos);
}

TEST(MsgConvert, CurrentTime) {
  vexaMsgDateTime now{};
  ASSERT_EQ(vexaMsg_GetCurrentTime(&now), VEXA_SUCCESS);
  EXPECT_GT(now.sec, 1700000000);
  EXPECT_LT(now.nsec, 1000000000u);
  EXPECT_EQ(now.nsec % 1000000, 0u) << "whole milliseconds";
  char local[64], utc[64];
  ASSERT_EQ(vexaMsg_GetCurrentTimeString(local, utc), VEXA_SUCCESS);
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << local;
  // The fraction is optional because a time that falls on a whole second prints without one;
  // otherwise whole milliseconds give three digits and six zeros.
  EXPECT_TRUE(
      std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}000000)?Z)")))
      << utc;
  EXPECT_EQ(vexaMsg_GetCurrentTimeString(nullptr, nullptr), VEXA_SUCCESS);
  char address[16];
  EXPECT_EQ(_vexa_IPAddrToString(0x0A000001, address, sizeof address), 9);
  EXPECT_STREQ(address, "10.0.0.1");
  EXPECT_EQ(_vexa_IPAddrToString(0x0A000001, address, 15), 0);
}

}  // namespace
