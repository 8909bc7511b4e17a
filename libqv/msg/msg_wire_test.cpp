// The message wire format: exact bytes of fields, size prefixes, scalar
// wire codes, dates, nesting, user types, and damaged messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::bytesOf;
using vexa::test::MessageHolder;
using vexa::test::messageFromFields;

// A message starts with eight bytes: its total size as a big-endian 32-bit number that counts the
// header itself, then the fixed bytes 99 55 EE AA. With no fields the size is therefore 8, not 0.
TEST(MsgWire, EmptyMessageIsItsHeader) {
  MessageHolder message;
  EXPECT_EQ(bytesOf(message), (Bytes{0x00, 0x00, 0x00, 0x08, 0x99, 0x55, 0xEE, 0xAA}));
  // The count starts at 9 so that a call that succeeds without writing its result cannot pass for
  // a count of zero.
  uint32_t size = 0, count = 9;
  EXPECT_EQ(vexaMsg_GetByteSize(message, &size), VEXA_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_SUCCESS);
  EXPECT_EQ(count, 0u);
}

// A field is a name-size byte, the name with its NUL, a type code, a size prefix and big-endian
// data. The name size also covers a nonzero id: "n" with id 7 gives 4, for 'n', NUL and the id
// bytes 00 07. A null name gives size 0 and no name bytes, while an empty name still stores its
// NUL and gives size 1.
TEST(MsgWire, FieldBytes) {
  struct Case {
    const char* what;
    std::function<vexaStatus(vexaMsg)> add;
    Bytes fields;
  };
  const Case cases[] = {
      {"string s=abc", [](vexaMsg m) { return vexaMsg_AddStringEx(m, "s", "abc", 0); },
       {0x02, 's', 0x00, 0x08, 0x04, 'a', 'b', 'c', 0x00}},
      {"i32 n[7]=1", [](vexaMsg m) { return vexaMsg_AddI32Ex(m, "n", 1, 7); },
       {0x04, 'n', 0x00, 0x00, 0x07, 0x0B, 0x04, 0x00, 0x00, 0x00, 0x01}},
      {"u16 written with code 12",
       [](vexaMsg m) { return vexaMsg_AddU16Ex(m, "p", 0x1234, 0); },
       {0x02, 'p', 0x00, 0x0C, 0x02, 0x12, 0x34}},
      {"f64 with code 13", [](vexaMsg m) { return vexaMsg_AddF64Ex(m, "f", 1.0, 0); },
       {0x02, 'f', 0x00, 0x0D, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"port as held", [](vexaMsg m) { return vexaMsg_AddIPPort16Ex(m, "p", htons(7500), 0); },
       {0x02, 'p', 0x00, 0x0A, 0x02, 0x1D, 0x4C}},
      {"nameless bool", [](vexaMsg m) { return vexaMsg_AddBoolEx(m, nullptr, 1, 0); },
       {0x00, 0x09, 0x01, 0x01}},
      {"empty name none", [](vexaMsg m) { return vexaMsg_AddNoneEx(m, "", 0); },
       {0x01, 0x00, 0x16, 0x00}},
      {"i16 array", [](vexaMsg m) {
         // Elements of a fixed width need no count on the wire: two 16-bit values give size 4, and
         // -1 travels as FF FF.
         const int16_t values[] = {1, -1};
         return vexaMsg_AddI16ArrayEx(m, "a", values, 2, 0);
       },
       {0x02, 'a', 0x00, 36, 0x04, 0x00, 0x01, 0xFF, 0xFF}},
      {"string array", [](vexaMsg m) {
         // Strings vary in length, so their array starts with a 32-bit count. The size 7 is 4 for
         // the count, 2 for "x" with its NUL and 1 for the NUL of the empty string.
         const char* texts[] = {"x", ""};
         return vexaMsg_AddStringArrayEx(m, "t", texts, 2, 0);
       },
       {0x02, 't', 0x00, 48, 0x07, 0, 0, 0, 2, 'x', 0, 0}},
      {"subject", [](vexaMsg m) { return vexaMsg_AddStringAsSubjectEx(m, "s", "A.B", 0); },
       {0x02, 's', 0x00, 0x02, 0x79, 0x00, 0x09, 0x02, 0x03, 'A', 0x00, 0x03, 'B', 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message;
    ASSERT_EQ(c.add(message), VEXA_SUCCESS);
    Bytes bytes = bytesOf(message);
    // The total is written into the last size byte alone, so a row here may hold at most 247 bytes
    // of fields; a longer one would need the next byte too.
    Bytes expected = {0, 0, 0, static_cast<uint8_t>(8 + c.fields.size()), 0x99, 0x55, 0xEE, 0xAA};
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(bytes, expected);
  }
}

// The name is enough to find a field: the lookup passes 0 as its last argument and still returns
// the field stored with id 7, whose id then comes back in the result.
TEST(MsgWire, ReadingBackReportsTheStoredType) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 1, 7), VEXA_SUCCESS);
  vexaMsgField field;
  ASSERT_EQ(vexaMsg_GetFieldEx(message, "n", &field, 0), VEXA_SUCCESS);
  EXPECT_EQ(field.type, VEXAMSG_I32);
  EXPECT_EQ(field.id, 7);
  EXPECT_EQ(field.data.i32, 1);
  EXPECT_STREQ(field.name, "n");

  // Type byte 14 (I8) with size byte 4 reads back as I32: the size decides.
  MessageHolder odd(messageFromFields({0x02, 'x', 0x00, 14, 0x04, 0x00, 0x00, 0x01, 0x00}));
  ASSERT_EQ(vexaMsg_GetFieldEx(odd, "x", &field, 0), VEXA_SUCCESS);
  EXPECT_EQ(field.type, VEXAMSG_I32);
  EXPECT_EQ(field.data.i32, 256);
  // A scalar code with an impossible size byte is "Invalid size".
  MessageHolder bad(messageFromFields({0x02, 'x', 0x00, 11, 0x03, 1, 2, 3}));
  // Three bytes match no scalar width, so the read fails with a status of its own, unlike the
  // corrupt status that the damaged messages below produce.
  EXPECT_EQ(vexaMsg_GetFieldEx(bad, "x", &field, 0), VEXA_INVALID_SIZE);
}

// Lengths up to 119 fit in the prefix byte itself. From 120 the byte 0x79 announces a 16-bit size,
// and from 30000 the byte 0x7A announces a 32-bit one. Both wide sizes count their own bytes: 120
// is written as 122 (00 7A), 29999 as 30001 (75 31) and 30000 as 30004 (00 00 75 34). The rows sit
// on both sides of each switch.
TEST(MsgWire, SizePrefixForms) {
  struct Case {
    uint32_t length;
    Bytes prefix;
  };
  const Case cases[] = {{0, {0x00}},
                        {119, {0x77}},
                        {120, {0x79, 0x00, 0x7A}},
                        {29999, {0x79, 0x75, 0x31}},
                        {30000, {0x7A, 0x00, 0x00, 0x75, 0x34}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The measured size covers prefix and data together, so a length of 119 needs 120 bytes but a
    // length of 120 needs 123.
    EXPECT_EQ(vexaMsgData_ByteSize(c.length), c.length + c.prefix.size());
    unsigned char buffer[8];
    unsigned char* cursor = buffer;
    // Writing the prefix moves the cursor past it, which is why the range from buffer to cursor is
    // exactly the prefix. The longest form takes 5 bytes, so 8 are enough.
    ASSERT_EQ(vexaMsgData_SetSize(&cursor, c.length), VEXA_SUCCESS);
    EXPECT_EQ(Bytes(buffer, cursor), c.prefix);

    // An opaque value of that length takes that prefix and reads back.
    MessageHolder message;
    // The extra byte keeps the vector from being empty in the row of length 0, so data() points at
    // a real element there too.
    std::vector<unsigned char> data(c.length + 1, 0x5A);
    ASSERT_EQ(vexaMsg_AddOpaqueEx(message, "o", data.data(), c.length, 0), VEXA_SUCCESS);
    Bytes bytes = bytesOf(message);
    // The prefix begins at offset 12: eight header bytes, then the name size, 'o', its NUL and the
    // type code.
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 12 + c.prefix.size()), c.prefix);
    MessageHolder back(bytes);
    const void* value = nullptr;
    // Starting at 1 makes the row of length 0 prove that the getter really stores a zero size.
    uint32_t size = 1;
    ASSERT_EQ(vexaMsg_GetOpaqueEx(back, "o", &value, &size, 0), VEXA_SUCCESS);
    EXPECT_EQ(size, c.length);
  }
  // A reader takes the wide forms for small lengths too.
  MessageHolder wide(messageFromFields({0x02, 'o', 0x00, 0x07, 0x79, 0x00, 0x04, 'h', 'i'}));
  const void* value;
  uint32_t size;
  // The 16-bit size 4 covers its own two bytes and "hi", so the reader must subtract 2 to report
  // the length of the data.
  ASSERT_EQ(vexaMsg_GetOpaqueEx(wide, "o", &value, &size, 0), VEXA_SUCCESS);
  EXPECT_EQ(size, 2u);
}

// These faults break the framing that separates one field from the next, so the message as a whole
// is refused, even for counting. For example, a 16-bit prefix holding 1 cannot cover its own two
// bytes, and a name size of 0x40 asks for 64 bytes where two follow.
TEST(MsgWire, DamagedMessagesAreCorrupt) {
  const struct {
    const char* what;
    Bytes fields;
  } cases[] = {
      {"prefix byte 120", {0x02, 'o', 0x00, 0x07, 120, 0x00}},
      {"prefix byte 123", {0x02, 'o', 0x00, 0x07, 123, 0x00}},
      {"prefix byte 255", {0x02, 'o', 0x00, 0x07, 255, 0x00}},
      {"data past the end", {0x02, 'o', 0x00, 0x07, 0x05, 'a'}},
      {"u16 prefix under 2", {0x02, 'o', 0x00, 0x07, 0x79, 0x00, 0x01}},
      {"u32 prefix under 4", {0x02, 'o', 0x00, 0x07, 0x7A, 0x00, 0x00, 0x00, 0x03}},
      {"truncated wide prefix", {0x02, 'o', 0x00, 0x07, 0x79, 0x00}},
      {"name without NUL", {0x02, 'o', 'p', 0x07, 0x00}},
      {"name runs past the end", {0x40, 'o', 0x00}},
      {"a lone name-size byte", {0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message(messageFromFields(c.fields));
    uint32_t count;
    EXPECT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_CORRUPT_MESSAGE);
    // The repeated call shows that the failed first attempt leaves nothing behind that would make
    // a later one succeed.
    EXPECT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_CORRUPT_MESSAGE) << "and stays so";
    const char* text;
    EXPECT_EQ(vexaMsg_ConvertToString(message, &text), VEXA_CORRUPT_MESSAGE);
  }
}

// Here the outer framing is sound and only the contents of the field contradict themselves.
// Counting therefore succeeds, and the error appears when the field is read. The date row holds 0F
// 42 40, which is 1000000 microseconds, one more than a second allows; the "msg array count" row
// promises two messages where the bytes hold one.
TEST(MsgWire, DecodersCheckInnerLengths) {
  const struct {
    const char* what;
    Bytes fields;
  } cases[] = {
      {"msg without its marker", {0x02, 'm', 0x00, 0x01, 0x08, 0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}},
      {"nested size under 8", {0x02, 'm', 0x00, 0x01, 0x7A, 0, 0, 0, 4}},
      {"nested magic wrong",
       {0x02, 'm', 0x00, 0x01, 0x7A, 0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAB}},
      {"subject marker missing", {0x02, 's', 0x00, 0x02, 0x06, 0, 6, 1, 3, 'a', 0}},
      {"subject element past its total", {0x02, 's', 0x00, 0x02, 0x79, 0, 6, 1, 9, 'a', 0}},
      {"string array too short", {0x02, 't', 0x00, 48, 0x03, 0, 0, 1}},
      {"string array count beyond its bytes", {0x02, 't', 0x00, 48, 0x06, 0, 0, 0, 5, 'a', 0}},
      {"string array without last NUL", {0x02, 't', 0x00, 48, 0x06, 0, 0, 0, 1, 'a', 'b'}},
      {"string array with bytes left over",
       {0x02, 't', 0x00, 48, 0x08, 0, 0, 0, 1, 'a', 0, 'b', 0}},
      {"msg array element too short",
       {0x02, 'a', 0x00, 49, 0x0C, 0, 0, 0, 1, 0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA}},
      {"msg array count beyond its bytes",
       {0x02, 'a', 0x00, 49, 0x0C, 0, 0, 0, 2, 0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}},
      {"xml inner prefix beyond the field", {0x02, 'x', 0x00, 47, 0x01, 0x79}},
      {"xml that does not inflate", {0x02, 'x', 0x00, 47, 0x04, 0x05, 'j', 'u', 'n'}},
      {"date micros above a second",
       {0x02, 'd', 0x00, 0x03, 0x08, 0, 0, 0, 0, 0x00, 0x0F, 0x42, 0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message(messageFromFields(c.fields));
    uint32_t count;
    ASSERT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_SUCCESS) << "the field is carried";
    vexaMsgField field;
    EXPECT_EQ(vexaMsg_GetFieldByIndex(message, &field, 0), VEXA_CORRUPT_MESSAGE);
    const char* text = nullptr;
    // Printing does not fail on an unreadable field as it does on broken framing; a placeholder
    // stands in for the value, so the rest of a message can still be shown.
    ASSERT_EQ(vexaMsg_ConvertToString(message, &text), VEXA_SUCCESS);
    EXPECT_NE(std::strstr(text, "[NO DECODER AVAILABLE]"), nullptr) << text;
  }
}

TEST(MsgWire, XmlDeclaringMoreThanItCanInflateIsRefused) {
  // Original length 4 GiB - 1 from a 3-byte compressed body.
  MessageHolder message(messageFromFields(
      {0x02, 'x', 0x00, 47, 0x08, 0x7A, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}));
  const void* document;
  uint32_t size;
  // The declared length is only a claim in the message. Deflate expands its input by roughly a
  // thousand times at best, so three bytes cannot yield gigabytes, and the read must end in an
  // error.
  EXPECT_EQ(vexaMsg_GetXmlEx(message, "x", &document, &size, 0), VEXA_CORRUPT_MESSAGE);
}

TEST(MsgWire, XmlRoundTripsThroughDeflate) {
  // The document has 5017 characters, nearly all of them the same, so a message below 200 bytes
  // can only mean that the text was compressed.
  std::string document = "<config>" + std::string(5000, 'x') + "</config>";
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddXmlEx(message, "x", document.data(), document.size(), 0), VEXA_SUCCESS);
  uint32_t size = 0;
  vexaMsg_GetByteSize(message, &size);
  EXPECT_LT(size, 200u) << "stored compressed";
  MessageHolder back(bytesOf(message));
  const void* value;
  uint32_t length;
  ASSERT_EQ(vexaMsg_GetXmlEx(back, "x", &value, &length, 0), VEXA_SUCCESS);
  EXPECT_EQ(std::string(static_cast<const char*>(value), length), document);
}

// Seconds travel as a signed 40-bit number, from -2^39 to 2^39 - 1, and nanoseconds must stay
// below one thousand million. The first three rows lie just outside these limits, the others
// within them. An out-of-range date is refused when it is added, not cut to fit.
TEST(MsgWire, DateTimeCarriesFortyBitsOfSeconds) {
  const struct {
    int64_t sec;
    uint32_t nsec;
    vexaStatus status;
  } cases[] = {
      {(int64_t{1} << 39), 0, VEXA_INVALID_ARGUMENT},
      {-(int64_t{1} << 39) - 1, 0, VEXA_INVALID_ARGUMENT},
      {0, 1000000000, VEXA_INVALID_ARGUMENT},
      {(int64_t{1} << 39) - 1, 999999999, VEXA_SUCCESS},
      {-(int64_t{1} << 39), 0, VEXA_SUCCESS},
      {-1, 123456789, VEXA_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    MessageHolder message;
    vexaMsgDateTime date{c.sec, c.nsec};
    ASSERT_EQ(vexaMsg_AddDateTimeEx(message, "d", &date, 0), c.status);
    if (c.status != VEXA_SUCCESS) continue;
    MessageHolder back(bytesOf(message));
    vexaMsgDateTime read{};
    ASSERT_EQ(vexaMsg_GetDateTimeEx(back, "d", &read, 0), VEXA_SUCCESS);
    EXPECT_EQ(read.sec, c.sec);
    // Nanoseconds are cut down, not rounded: 999999999 comes back as 999999000, so a time never
    // moves into the next second.
    EXPECT_EQ(read.nsec, c.nsec / 1000 * 1000) << "microseconds travel";
  }
  MessageHolder minusOne;
  vexaMsgDateTime date{-1, 0};
  ASSERT_EQ(vexaMsg_AddDateTimeEx(minusOne, "d", &date, 0), VEXA_SUCCESS);
  Bytes bytes = bytesOf(minusOne);
  // The last nine bytes are the size 8, five bytes of seconds in two's complement, all FF for -1,
  // and three bytes of microseconds.
  EXPECT_EQ(Bytes(bytes.end() - 9, bytes.end()),
            (Bytes{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00}));
}

// The inner message is embedded byte for byte behind 0x7A. Its header starts with a 32-bit size
// that counts itself, which is just what that prefix form expects, so the short form is not used
// even for 14 bytes. The outer size is 8 + 4 + 1 + 14 = 27.
TEST(MsgWire, NestedMessageUsesItsOwnSizeAsPrefix) {
  MessageHolder inner;
  ASSERT_EQ(vexaMsg_AddI8Ex(inner, "x", 5, 0), VEXA_SUCCESS);
  MessageHolder outer;
  ASSERT_EQ(vexaMsg_AddMsgEx(outer, "m", inner, 0), VEXA_SUCCESS);
  Bytes bytes = bytesOf(outer);
  Bytes expected = {0, 0, 0, 27, 0x99, 0x55, 0xEE, 0xAA, 0x02, 'm', 0x00, 0x01, 0x7A,
                    0, 0, 0, 14, 0x99, 0x55, 0xEE, 0xAA, 0x02, 'x', 0x00, 0x0B, 0x01, 0x05};
  EXPECT_EQ(bytes, expected);
  vexaMsg nested = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(outer, "m", &nested, 0), VEXA_SUCCESS);
  int8_t x = 0;
  EXPECT_EQ(vexaMsg_GetI8Ex(nested, "x", &x, 0), VEXA_SUCCESS);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(vexaMsg_Destroy(nested), VEXA_NOT_PERMITTED) << "belongs to its parent";
}

vexaStatus countingEncoder(unsigned char** cursor, uint32_t space, const vexaMsgField* field) {
  return vexaMsgData_CopyBytes(cursor, field->data.buf, field->size) == VEXA_SUCCESS &&
                 space >= field->size + 1
             ? VEXA_SUCCESS
             : VEXA_MEMORY_ALLOCATION_FAILED;
}

// Codes 100 and 127 are reserved, while 200 and 202 can be registered. Registration names no
// message, so it is not tied to the ones created here. Code 201 must stay unregistered for the
// checks below to hold.
TEST(MsgWire, UserTypes) {
  EXPECT_EQ(vexaMsg_SetOpaqueHandlers(100), VEXA_RESERVED_HANDLER);
  EXPECT_EQ(vexaMsg_SetHandlers(127, nullptr, nullptr, nullptr), VEXA_RESERVED_HANDLER);
  ASSERT_EQ(vexaMsg_SetOpaqueHandlers(200), VEXA_SUCCESS);
  MessageHolder message;
  vexaMsgField field{};
  field.name = "u";
  field.type = 200;
  field.size = 3;
  field.count = 1;
  field.data.buf = "xyz";
  ASSERT_EQ(vexaMsg_AddField(message, &field), VEXA_SUCCESS);
  MessageHolder back(bytesOf(message));
  vexaMsgField read;
  ASSERT_EQ(vexaMsg_GetFieldEx(back, "u", &read, 0), VEXA_SUCCESS);
  EXPECT_EQ(read.type, 200);
  EXPECT_EQ(std::string(static_cast<const char*>(read.data.buf), read.size), "xyz");

  // An unregistered type is carried and removable, never readable.
  field.type = 201;
  EXPECT_EQ(vexaMsg_AddField(message, &field), VEXA_INVALID_TYPE);
  MessageHolder foreign(messageFromFields({0x02, 'f', 0x00, 201, 0x01, 'z'}));
  EXPECT_EQ(vexaMsg_GetFieldEx(foreign, "f", &read, 0), VEXA_INVALID_TYPE);
  // Removal needs only the bounds of the field, which the framing gives, so it works without a
  // handler for the type.
  EXPECT_EQ(vexaMsg_RemoveFieldEx(foreign, "f", 0), VEXA_SUCCESS);

  // An encoder alone is enough to add a field of this type; the other two handlers may be null.
  // The field is not read back here.
  ASSERT_EQ(vexaMsg_SetHandlers(202, countingEncoder, nullptr, nullptr), VEXA_SUCCESS);
  field.type = 202;
  EXPECT_EQ(vexaMsg_AddField(message, &field), VEXA_SUCCESS);
}

}  // namespace
