// The text helpers: HTML escaping in both numberings of the blank modes,
// URL encoding and the decoders, Base64, the user-name check, the body cut
// and the growable string.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qvhttp.h"

namespace {

// The returned text, freed; "<none>" for none.
std::string taken(char* text) {
  // Takes ownership of the malloc'ed result, so a test can compare the returned value directly
  // without leaking it. The marker text keeps a null result distinct from an empty one.
  if (text == nullptr) return "<none>";
  std::string copy = text;
  std::free(text);
  return copy;
}

// Modes 3 and -1 stand for values outside 0 to 2: the blank vanishes, while the five special
// characters are escaped as in the other modes.
TEST(HtmlEscape, BlankModesAndSpecialCharacters) {
  struct Case {
    int32_t mode;
    const char* expected;
  } cases[] = {
      {0, "a b&quot;&amp;&#39;&lt;&gt;"},      {1, "a&#32;b&quot;&amp;&#39;&lt;&gt;"},
      {2, "a&nbsp;b&quot;&amp;&#39;&lt;&gt;"}, {3, "ab&quot;&amp;&#39;&lt;&gt;"},
      {-1, "ab&quot;&amp;&#39;&lt;&gt;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(taken(qvhttp_HtmlEscape("a b\"&'<>", c.mode)), c.expected) << c.mode;
  // 0xE9 is negative where char is signed; it must reach the default branch unchanged. The 'x' is
  // no hexadecimal digit, so it ends the escape in the literal.
  EXPECT_EQ(taken(qvhttp_HtmlEscape("\xE9x", 0)), "\xE9x") << "other bytes are copied";
  EXPECT_EQ(taken(qvhttp_HtmlEscape(nullptr, 0)), "<none>");
}

// One text holds an apostrophe, a blank and two dollars, so each row shows that a flag changes its
// own character and leaves the blank mode alone. The last row combines both flags.
TEST(HtmlEscape, FlagsKeepApostrophesAndHideDollars) {
  struct Case {
    int32_t mode;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {2, 0, "it&#39;s&nbsp;$_BODY_$"},
      {2, QVHTTP_ESCAPE_KEEP_APOSTROPHE, "it's&nbsp;$_BODY_$"},
      {2, QVHTTP_ESCAPE_DOLLAR, "it&#39;s&nbsp;&#36;_BODY_&#36;"},
      {0, QVHTTP_ESCAPE_KEEP_APOSTROPHE | QVHTTP_ESCAPE_DOLLAR, "it's &#36;_BODY_&#36;"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(taken(qvhttp_HtmlEscapeEx("it's $_BODY_$", c.mode, c.flags)), c.expected)
        << c.mode << " " << c.flags;
  EXPECT_EQ(taken(qvhttp_HtmlEscapeEx(nullptr, 2, 0)), "<none>");
}

// '~', '*' and '+' are escaped here, though the form encoder keeps '*'. A blank becomes "%20", and
// the hexadecimal digits are upper case.
TEST(UrlEncode, KeepsUnreservedCharactersAndEncodesEveryOtherByte) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a b", "a%20b"},       {"/", "%2F"},         {"\xE9", "%E9"},
      {"Az09-._", "Az09-._"}, {"~*+", "%7E%2A%2B"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(taken(qvhttp_UrlEncode(c.text)), c.expected) << c.text;
  EXPECT_EQ(taken(qvhttp_UrlEncode(nullptr)), "<none>");
}

// In "%G1" the 'G' counts as 0, which leaves 0x01. "50%" and "%4" lack the two characters an
// escape needs and come back unchanged.
TEST(UrlDecode, PlusPercentAndShortEscapes) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"a+b%20c", "a b c"}, {"%4a%4A", "JJ"}, {"%G1", "\x01"}, {"50%", "50%"}, {"%4", "%4"},
  };
  for (const Case& c : cases) EXPECT_EQ(taken(qvhttp_UrlDecode(c.text)), c.expected) << c.text;
  EXPECT_EQ(taken(qvhttp_UrlDecode(nullptr)), "<none>");
}

// "%41%4G" pins the strtol reading: the second escape ends at 'G' and gives 4. "x+%41y" with
// length 3 ends right after the '%', so the '+' is decoded, the call fails and the text behind the
// length keeps its characters.
TEST(UrlDecode, InPlaceStaysWithinItsLength) {
  struct Case {
    const char* text;
    uint32_t length;
    vexaStatus status;
    const char* expected;
  } cases[] = {
      {"a+b%20c", 7, VEXA_SUCCESS, "a b c"},      {"%41%4G", 6, VEXA_SUCCESS, "A\x04"},
      {"ab%4", 4, VEXA_INVALID_ARGUMENT, "ab%4"}, {"x+%41y", 3, VEXA_INVALID_ARGUMENT, "x %41y"},
      {"a+b", 100, VEXA_SUCCESS, "a b"},
  };
  for (const Case& c : cases) {
    // The function writes into its argument, so each case needs a writable copy; a string literal
    // must not be modified.
    std::string text = c.text;
    EXPECT_EQ(qvhttp_UrlDecodeInPlace(text.data(), c.length), c.status) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected) << c.text;
  }
  EXPECT_EQ(qvhttp_UrlDecodeInPlace(nullptr, 3), VEXA_INVALID_ARGUMENT);
}

// The size of 8 counts the terminating zero: seven characters fit, the eighth fails. An incomplete
// escape is an error here, unlike in qvhttp_UrlDecode, which copies it.
TEST(UrlDecode, IntoABuffer) {
  char buffer[8];
  EXPECT_EQ(qvhttp_UrlDecodeTo("a+%62", buffer, sizeof buffer), VEXA_SUCCESS);
  EXPECT_STREQ(buffer, "a b");
  EXPECT_EQ(qvhttp_UrlDecodeTo("1234567", buffer, 8), VEXA_SUCCESS) << "an exact fit";
  EXPECT_EQ(qvhttp_UrlDecodeTo("12345678", buffer, 8), VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(qvhttp_UrlDecodeTo("ab%2", buffer, 8), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_UrlDecodeTo("a", buffer, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_UrlDecodeTo(nullptr, buffer, 8), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_UrlDecodeTo("a", nullptr, 8), VEXA_INVALID_ARGUMENT);
}

// Form encoding differs from qvhttp_UrlEncode in three ways seen in one text: a blank becomes '+',
// '*' is kept and the digits are lower case. The sizes 4 and 3 test both sides of the limit for
// one escape and its zero.
TEST(UrlEncode, FormEncodingIntoABuffer) {
  char buffer[32];
  ASSERT_EQ(qvhttp_UrlEncodeTo("a b*/\xE9-._", buffer, sizeof buffer), VEXA_SUCCESS);
  EXPECT_STREQ(buffer, "a+b*%2f%e9-._");
  EXPECT_EQ(qvhttp_UrlEncodeTo("/", buffer, 4), VEXA_SUCCESS);
  EXPECT_EQ(qvhttp_UrlEncodeTo("/", buffer, 3), VEXA_MEMORY_ALLOCATION_FAILED);
  EXPECT_EQ(qvhttp_UrlEncodeTo("a", buffer, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttp_UrlEncodeTo(nullptr, buffer, 4), VEXA_INVALID_ARGUMENT);
}

// "abc" needs four characters and the zero, so 4 fails and 5 is the smallest size that works. The
// later cases cover two, one and no padding characters.
TEST(Base64, EncodesWithPaddingIntoABufferLargeEnough) {
  char buffer[16];
  EXPECT_EQ(qvhttp_Base64Encode("abc", buffer, 4), VEXA_INSUFFICIENT_BUFFER);
  ASSERT_EQ(qvhttp_Base64Encode("abc", buffer, 5), VEXA_SUCCESS);
  EXPECT_STREQ(buffer, "YWJj");
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"user:pass", "dXNlcjpwYXNz"}, {"\xFF\xFE", "//4="}};
  for (const Case& c : cases) {
    ASSERT_EQ(qvhttp_Base64Encode(c.text, buffer, sizeof buffer), VEXA_SUCCESS) << c.text;
    EXPECT_STREQ(buffer, c.expected);
  }
  EXPECT_EQ(qvhttp_Base64Encode(nullptr, buffer, sizeof buffer), VEXA_INVALID_ARGUMENT);
}

// The four marks are '-', '.', ':' and '_'. An empty name is accepted while a null one is not, and
// a tab does not count as a blank.
TEST(UserName, AcceptsLettersDigitsBlanksAndFourMarks) {
  struct Case {
    const char* name;
    int32_t valid;
  } cases[] = {{"Admin 2", 1}, {"a-b.c:d_e", 1}, {"", 1},          {"a/b", 0},
               {"a@b", 0},     {"tab\t", 0},     {"\xE9t\xE9", 0}, {nullptr, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(qvhttp_IsValidUserName(c.name), c.valid) << (c.name != nullptr ? c.name : "none");
}

// With two bodies the first pair of markers counts. The refused cases expect the original text,
// since the function must not touch it unless it succeeds.
TEST(ExtractBody, KeepsWhatLiesBetweenTheBodyMarkers) {
  struct Case {
    const char* text;
    vexaStatus status;
    const char* expected;
  } cases[] = {
      {"<html><body>inner</body></html>", VEXA_SUCCESS, "inner"},
      {"<body>a</body><body>b</body>", VEXA_SUCCESS, "a"},
      {"<body></body>", VEXA_NOT_FOUND, "<body></body>"},
      {"<html>none</html>", VEXA_NOT_FOUND, "<html>none</html>"},
      {"</body><body>x", VEXA_NOT_FOUND, "</body><body>x"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(qvhttp_ExtractBody(text.data()), c.status) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
  EXPECT_EQ(qvhttp_ExtractBody(nullptr), VEXA_INVALID_ARGUMENT);
}

// Lets unique_ptr release a qvhttpString through the library's own destroy function, even when an
// assertion leaves the test early.
struct StringDeleter {
  void operator()(qvhttpString* string) const { qvhttpString_Destroy(string); }
};
using String = std::unique_ptr<qvhttpString, StringDeleter>;

// From capacity 1, "bcd" needs four characters and gets 4; one more character needs 5 and gets 8.
// The text "abcd" filling capacity 4 shows that the terminating zero is not counted.
TEST(GrowableString, CapacityDoublesFromWhatItHas) {
  String text(qvhttpString_Create(0));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(qvhttpString_Reserve(text.get(), 0), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(qvhttpString_AppendChar(text.get(), 'a'), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpString_GetCapacity(text.get()), 1u);
  ASSERT_EQ(qvhttpString_Append(text.get(), "bcd"), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpString_GetCapacity(text.get()), 4u);
  ASSERT_EQ(qvhttpString_Append(text.get(), "e"), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpString_GetCapacity(text.get()), 8u);
  EXPECT_STREQ(qvhttpString_GetData(text.get()), "abcde");
  EXPECT_EQ(qvhttpString_GetLength(text.get()), 5u);
  ASSERT_EQ(qvhttpString_Reserve(text.get(), 3), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpString_GetCapacity(text.get()), 8u) << "room enough already";
}

// Cutting is no error: the call succeeds with 31 of the 40 characters. The length of 12 at the end
// is 3 for "-42", 1 for the blank and 8 for "1.500000".
TEST(GrowableString, FormattedAppendsAreCutAt31Characters) {
  String text(qvhttpString_Create(4));
  const std::string forty(40, 'x');
  ASSERT_EQ(qvhttpString_AppendFormat(text.get(), "%s", forty.c_str()), VEXA_SUCCESS);
  EXPECT_EQ(std::string(qvhttpString_GetData(text.get())), std::string(31, 'x'));
  ASSERT_EQ(qvhttpString_Clear(text.get()), VEXA_SUCCESS);
  ASSERT_EQ(qvhttpString_AppendInt(text.get(), -42), VEXA_SUCCESS);
  ASSERT_EQ(qvhttpString_AppendChar(text.get(), ' '), VEXA_SUCCESS);
  ASSERT_EQ(qvhttpString_AppendDouble(text.get(), 1.5), VEXA_SUCCESS);
  EXPECT_STREQ(qvhttpString_GetData(text.get()), "-42 1.500000");
  // The result is the test's to free, and freeing it must leave the string usable, which the
  // length check after it confirms.
  char* copy = qvhttpString_Detach(text.get());
  EXPECT_STREQ(copy, "-42 1.500000");
  EXPECT_NE(copy, qvhttpString_GetData(text.get())) << "a copy; the string keeps its text";
  std::free(copy);
  EXPECT_EQ(qvhttpString_GetLength(text.get()), 12u);
}

// The getters accept a missing string and answer null or 0. Appending an empty text succeeds,
// whereas a null text is an invalid argument.
TEST(GrowableString, MissingStringsAndArguments) {
  EXPECT_EQ(qvhttpString_Append(nullptr, "a"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpString_AppendChar(nullptr, 'a'), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpString_AppendFormat(nullptr, "a"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpString_GetData(nullptr), nullptr);
  EXPECT_EQ(qvhttpString_GetLength(nullptr), 0u);
  EXPECT_EQ(qvhttpString_GetCapacity(nullptr), 0u);
  String text(qvhttpString_Create(2));
  EXPECT_EQ(qvhttpString_Append(text.get(), nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpString_Append(text.get(), ""), VEXA_SUCCESS);
}

}  // namespace
