// Field conversion and the text form of messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "msg_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::bytesOf;
using vexa::test::MessageHolder;
using vexa::test::messageFromFields;

// The returned std::string is a copy, so it stays usable after the message changes or goes away. A
// null text becomes "", which matches no text expected here, since even an empty message prints as
// "{}".
std::string textOf(vexaMsg message) {
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_ConvertToString(message, &text), VEXA_SUCCESS);
  return text != nullptr ? text : "";
}

// Adds one field through `add` and reads it back as a string. The callback must name its field
// "f", because the lookup uses that name. Each call gets a message of its own, so cases can't
// affect one another.
std::string fieldText(const std::function<vexaStatus(vexaMsg)>& add) {
  MessageHolder message;
  EXPECT_EQ(add(message), VEXA_SUCCESS);
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_GetStringEx(message, "f", &text, 0), VEXA_SUCCESS);
  // The text is copied before the local message is destroyed on return.
  return text != nullptr ? text : "";
}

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
  // Narrowing keeps the low bits: -1 as an I32 is 0xFFFFFFFF, whose lowest byte is 255.
  ASSERT_EQ(vexaMsg_GetU8Ex(message, "minus", &u8, 0), VEXA_SUCCESS);
  EXPECT_EQ(u8, 255);
  // Widening a signed value extends its sign, so -1 fills all 64 bits with ones.
  ASSERT_EQ(vexaMsg_GetU64Ex(message, "minus", &u64, 0), VEXA_SUCCESS);
  EXPECT_EQ(u64, UINT64_MAX);
  // 4294967295 has the same 32 bits as -1 but was added unsigned, so it widens with zeros and
  // stays positive.
  ASSERT_EQ(vexaMsg_GetI64Ex(message, "max", &i64, 0), VEXA_SUCCESS);
  EXPECT_EQ(i64, 4294967295);
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "minus", &flag, 0), VEXA_SUCCESS);
  EXPECT_EQ(flag, 1);
  // An unsigned value converts as unsigned.
  ASSERT_EQ(vexaMsg_GetF64Ex(message, "top", &f64, 0), VEXA_SUCCESS);
  // 2^63 is a power of two, which a double holds exactly, so an exact comparison works. Read as
  // signed, the same bits would give a negative number.
  EXPECT_EQ(f64, 9223372036854775808.0);
  const char* text = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(message, "minus", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "-1");
  ASSERT_EQ(vexaMsg_GetStringEx(message, "top", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "9223372036854775808");
}

TEST(MsgConvert, FloatsTruncateTowardZero) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "f", -2.9, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "huge", 1e300, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "nan", std::nan(""), 0), VEXA_SUCCESS);
  int32_t i32 = 0;
  // -2.9 becomes -2; rounding down would give -3.
  ASSERT_EQ(vexaMsg_GetI32Ex(message, "f", &i32, 0), VEXA_SUCCESS);
  EXPECT_EQ(i32, -2);
  int64_t i64 = 0;
  // Only the status is checked: 1e300 fits no 64-bit integer, and the test leaves the stored
  // result open.
  EXPECT_EQ(vexaMsg_GetI64Ex(message, "huge", &i64, 0), VEXA_SUCCESS) << "no trap out of range";
  vexaBool flag = 0;
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "nan", &flag, 0), VEXA_SUCCESS);
  // NaN compares unequal to zero, so it counts as true.
  EXPECT_EQ(flag, 1);
  float f32 = 0;
  ASSERT_EQ(vexaMsg_GetF32Ex(message, "f", &f32, 0), VEXA_SUCCESS);
  EXPECT_FLOAT_EQ(f32, -2.9f);
}

// The raw field ends in the value byte 2, which is neither 0 nor 1. The bool getter returns it
// unchanged, while the integer getter and the text form treat it as false.
TEST(MsgConvert, BoolIsTrueOnlyWhenOne) {
  MessageHolder message(messageFromFields({0x02, 'b', 0x00, 0x09, 0x01, 0x02}));
  vexaBool raw = 0;
  ASSERT_EQ(vexaMsg_GetBoolEx(message, "b", &raw, 0), VEXA_SUCCESS);
  EXPECT_EQ(raw, 2);
  // Starting at -1 shows that the getter really writes the 0.
  int32_t asInteger = -1;
  ASSERT_EQ(vexaMsg_GetI32Ex(message, "b", &asInteger, 0), VEXA_SUCCESS);
  EXPECT_EQ(asInteger, 0);
  EXPECT_EQ(textOf(message), "{b=false}");
}

// The values are stored as strings, so the getters have to parse them, and they differ in
// strictness: an integer takes the leading 42 of "42abc", while a double refuses the same text.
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
  EXPECT_EQ(i32, 42);
  EXPECT_EQ(vexaMsg_GetF64Ex(message, "n", &f64, 0), VEXA_CONVERSION_FAILED);
  EXPECT_EQ(vexaMsg_GetF64Ex(message, "f", &f64, 0), VEXA_SUCCESS);
  EXPECT_EQ(f64, 2.5);
  EXPECT_EQ(vexaMsg_GetBoolEx(message, "t", &flag, 0), VEXA_SUCCESS);
  EXPECT_EQ(flag, 1);
  // "yes" is no error: the call succeeds and yields 0. The flag still holds 1 from the previous
  // getter, so the 0 must come from this call.
  EXPECT_EQ(vexaMsg_GetBoolEx(message, "yes", &flag, 0), VEXA_SUCCESS);
  EXPECT_EQ(flag, 0);
  // Addresses and ports come out in network order, as the field types hold them.
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "ip", &address, 0), VEXA_SUCCESS);
  EXPECT_EQ(ntohl(address), 0x0A010203u);
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "short", &address, 0), VEXA_CONVERSION_FAILED);
  // Eight hex digits are accepted as an address too: C0A80001 is 192.168.0.1.
  EXPECT_EQ(vexaMsg_GetIPAddr32Ex(message, "hex", &address, 0), VEXA_SUCCESS);
  EXPECT_EQ(ntohl(address), 0xC0A80001u);
  EXPECT_EQ(vexaMsg_GetIPPort16Ex(message, "port", &port, 0), VEXA_SUCCESS);
  EXPECT_EQ(ntohs(port), 7500);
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
         // With zero nanoseconds no fraction is printed.
         vexaMsgDateTime d{0, 0};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"1970-01-01 23:59:59.000005000Z",
       [](vexaMsg m) {
         // 86399 is 23*3600 + 59*60 + 59, the last second of the day. A nonzero fraction prints as
         // nine digits, so 5000 ns gives .000005000.
         vexaMsgDateTime d{86399, 5000};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"1969-12-31 23:59:59Z",
       [](vexaMsg m) {
         // Seconds are signed: -1 is the second just before the epoch.
         vexaMsgDateTime d{-1, 0};
         return vexaMsg_AddDateTimeEx(m, "f", &d, 0);
       }},
      {"[1.500000 2.000000]",
       [](vexaMsg m) {
         // F32 elements print with six decimals, unlike the F64 elements of the next case, which
         // drop trailing zeros.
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
         // The quotes keep the elements apart: "y z" contains the same space that separates them.
         const char* t[] = {"x", "y z"};
         return vexaMsg_AddStringArrayEx(m, "f", t, 2, 0);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldText(c.add), c.expected);
}

TEST(MsgConvert, MessageTextForm) {
  MessageHolder message;
  EXPECT_EQ(textOf(message), "{}");
  // A nonzero id is printed in brackets after the name; the fields added with id 0 show the name
  // alone.
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "id", 42, 1), VEXA_SUCCESS);
  // Within a message's text a subject gets brackets, though reading the field as a string returns
  // it bare, as ValueTexts expects.
  ASSERT_EQ(vexaMsg_AddStringAsSubjectEx(message, "sub", "A.B", 0), VEXA_SUCCESS);
  MessageHolder nested;
  ASSERT_EQ(vexaMsg_AddF64Ex(nested, "x", 1.5, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddMsgEx(message, "m", nested, 0), VEXA_SUCCESS);
  const int32_t values[] = {1, 2, 3};
  ASSERT_EQ(vexaMsg_AddI32ArrayEx(message, "a", values, 3, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddBoolEx(message, "b", 1, 0), VEXA_SUCCESS);
  EXPECT_EQ(textOf(message), "{id[1]=42 sub=[A.B] m={x=1.5} a=[1 2 3] b=true}");
  // Adding fields after a first conversion checks that the next one shows them instead of
  // repeating the earlier text.
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "Bob", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI8Ex(message, nullptr, 5, 0), VEXA_SUCCESS);
  EXPECT_EQ(textOf(message),
            "{id[1]=42 sub=[A.B] m={x=1.5} a=[1 2 3] b=true s=\"Bob\" NULL=5}");

  // A field whose type has no decoder doesn't fail the conversion: it keeps its name and prints a
  // marker as its value.
  MessageHolder unknown(messageFromFields({0x02, 'u', 0x00, 250, 0x01, 'z'}));
  EXPECT_EQ(textOf(unknown), "{u=[NO DECODER AVAILABLE]}");
}

TEST(MsgConvert, DeepNestingPrintsAMarkerInsteadOfRecursing) {
  // 150 messages nested in one another, built as wire bytes.
  Bytes bytes = messageFromFields({0x02, 'x', 0x00, 0x0B, 0x01, 0x07});
  // Builds from the inside out: each pass puts the whole message so far into field "m" of a new
  // one, so x=7 ends up innermost.
  for (int level = 0; level < 150; ++level) {
    Bytes field = {0x02, 'm', 0x00, 0x01, 0x7A};
    field.insert(field.end(), bytes.begin(), bytes.end());
    bytes = messageFromFields(field);
  }
  MessageHolder message(bytes);
  std::string text = textOf(message);
  EXPECT_NE(text.find("[NESTED TOO DEEP]"), std::string::npos);
  // The missing x=7 proves that printing stopped before the innermost message. The exact depth
  // limit isn't pinned, only that this nesting exceeds it.
  EXPECT_EQ(text.find("x=7"), std::string::npos);
}

TEST(MsgConvert, CurrentTime) {
  vexaMsgDateTime now{};
  ASSERT_EQ(vexaMsg_GetCurrentTime(&now), VEXA_SUCCESS);
  EXPECT_GT(now.sec, 1700000000);
  EXPECT_LT(now.nsec, 1000000000u);
  char local[64], utc[64];
  ASSERT_EQ(vexaMsg_GetCurrentTimeString(local, utc), VEXA_SUCCESS);
  // 19 characters is the length of "1970-01-01 00:00:00", so the local form has neither a fraction
  // nor a Z.
  EXPECT_EQ(std::strlen(local), 19u);
  EXPECT_EQ(utc[std::strlen(utc) - 1], 'Z');
  EXPECT_EQ(vexaMsg_GetCurrentTimeString(nullptr, nullptr), VEXA_SUCCESS);
  char address[16];
  // The address is passed in host order here. The result counts the terminator: 8 characters plus
  // 1 is 9.
  EXPECT_EQ(_vexa_IPAddrToString(0x0A000001, address, sizeof address), 9);
  EXPECT_STREQ(address, "10.0.0.1");
  // 15 bytes could hold this text, yet they are refused: the size must be enough for the longest
  // address.
  EXPECT_EQ(_vexa_IPAddrToString(0x0A000001, address, 15), 0);
}

}  // namespace
