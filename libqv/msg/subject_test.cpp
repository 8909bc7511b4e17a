// Binary subjects: the exact bytes of parsed texts, refused texts, the
// 127-character and 255-byte limits, text round trips, the covering,
// intersection and ordering tables, prefixes, element access, and the
// refusal of malformed bytes by every operation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The binary form of a text that must parse.
Bytes parse(const char* text) {
  uint8_t buffer[VEXA_SUBJECT_BUFFER_SIZE];
  int32_t total = _vexaSubject_InitFromString(buffer, sizeof buffer, text);
  EXPECT_GT(total, 0) << text;
  // EXPECT_GT records a failure but does not leave the function. The well-formed empty subject
  // returned here, total 3 and no elements, gives the caller something it can still pass on.
  if (total <= 0) return Bytes{0, 3, 0};
  return Bytes(buffer, buffer + total);
}

std::string text(const void* subject) {
  char buffer[VEXA_SUBJECT_BUFFER_SIZE];
  const char* result = _vexaSubject_ToString(buffer, sizeof buffer, subject);
  return result != nullptr ? result : "<none>";
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

// Elements of `n` characters each, joined by ".".
std::string elements(size_t count, size_t n) {
  std::string joined;
  // The letters run from 'a' to 'z' and start again, so neighbouring elements differ: elements(3,
  // 2) is "aa.bb.cc". The binary total is 3 + count * (n + 2), which the limit tests below rely
  // on.
  for (size_t i = 0; i < count; ++i) joined += (i ? "." : "") + repeat('a' + i % 26, n);
  return joined;
}

// The header is a big-endian 16-bit total that counts itself, then the number of elements. Each
// element is a length byte, its characters and a NUL, and the length byte covers all three parts.
// "a.bc" thus takes 3 + 3 + 4 = 10 bytes. Wildcards are stored as plain characters, and ">>" is an
// ordinary element.
TEST(SubjectParse, GivesTheBinaryBytes) {
  struct Case {
    const char* text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a", {0x00, 0x06, 0x01, 0x03, 'a', 0x00}},
      {"a.bc", {0x00, 0x0A, 0x02, 0x03, 'a', 0x00, 0x04, 'b', 'c', 0x00}},
      {">", {0x00, 0x06, 0x01, 0x03, '>', 0x00}},
      {"a.>", {0x00, 0x09, 0x02, 0x03, 'a', 0x00, 0x03, '>', 0x00}},
      {"*.a*", {0x00, 0x0A, 0x02, 0x03, '*', 0x00, 0x04, 'a', '*', 0x00}},
      {">>", {0x00, 0x07, 0x01, 0x04, '>', '>', 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.bytes);
  }
}

// The parser cuts the text at each dot and refuses an empty piece, which covers "", "a." and
// "a..b" alike. Once it has seen a lone ">", another piece is an error, so "a.>.b" and ">.>" fail
// on the piece after the tail.
TEST(SubjectParse, RefusesInvalidTexts) {
  const std::string longElement = repeat('x', 128);
  const char* texts[] = {"", ".", "a.", ".a", "a..b", "a.>.b", ">.a", ">.>", longElement.c_str()};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    // The buffer is far larger than any of these texts needs, so a refusal can only come from the
    // text itself.
    uint8_t buffer[1024];
    EXPECT_EQ(_vexaSubject_InitFromString(buffer, sizeof buffer, t), -1);
  }
  uint8_t buffer[16];
  EXPECT_EQ(_vexaSubject_InitFromString(buffer, -1, "a"), -1);
  EXPECT_EQ(_vexaSubject_InitFromString(buffer, sizeof buffer, nullptr), -1);
  EXPECT_EQ(_vexaSubject_InitFromString(nullptr, 16, "a"), -1);
}

// An element costs its characters plus two bytes, on top of the three header bytes: 127 characters
// give 132, and two elements of 124 give exactly 255. Three separate limits are tested: characters
// per element, the total of 255 and the size that the caller states.
TEST(SubjectParse, ElementAndTotalLimits) {
  struct Case {
    std::string text;
    int32_t size;
    int32_t result;
  };
  const Case cases[] = {
      {repeat('x', 127), 256, 132},  // the longest element
      {repeat('x', 128), 256, -1},   // one character too many
      {elements(2, 124), 255, 255},  // exactly 255 bytes
      {elements(2, 124), 254, -1},   // one byte short of the buffer
      {elements(84, 1), 1000, 255},  // the most one-character elements
      {elements(85, 1), 1000, -1},   // 258 bytes: refused however large the buffer
      {repeat('x', 125) + "." + repeat('y', 124), 4096, -1},  // 256 bytes
      {"a.bc", 10, 10},                                       // fills the buffer exactly
      {"a.bc", 9, -1},
      {"a", 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    // The storage is 4096 bytes in every row; the parser knows only the size in the row, so that
    // number alone decides whether the text fits.
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(_vexaSubject_InitFromString(buffer.data(), c.size, c.text.c_str()), c.result);
    if (c.result > 0) {
      EXPECT_EQ(_vexaSubject_IsValidSubject(buffer.data()), 1);
      EXPECT_EQ(text(buffer.data()), c.text);
    }
  }
}

TEST(SubjectText, RoundTrips) {
  const char* texts[] = {"a", "a.*.>", ">", "ORDERS.EU.new", "*.*", "a*.>>.b"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    Bytes s = parse(t);
    EXPECT_EQ(text(s.data()), t);
    // The text form is shorter than the binary form: a buffer of the
    // total is enough, one byte less is refused.
    std::vector<char> exact(s.size());
    // "a.*.>" takes 12 bytes in binary and 6 as text with its NUL, yet ToString compares the size
    // with the binary total. A caller who reserves the total never has to work out the text
    // length.
    EXPECT_STREQ(_vexaSubject_ToString(exact.data(), static_cast<int32_t>(s.size()), s.data()), t);
    EXPECT_EQ(_vexaSubject_ToString(exact.data(), static_cast<int32_t>(s.size()) - 1, s.data()),
              nullptr);
  }
  uint8_t empty[3];
  ASSERT_EQ(_vexaSubject_Init(empty, sizeof empty), 3);
  // A subject without elements is valid and prints as an empty string, although the parser refuses
  // "" as a text. Init is the way to create one.
  EXPECT_EQ(text(empty), "");
  EXPECT_EQ(_vexaSubject_Init(empty, 2), -1);
}

// The pattern must match every subject that the first argument stands for, which makes the test
// one-sided. "a.*" is covered by "a.>", but "a.>" is not covered by "a.*", since it also stands
// for longer subjects. A ">" needs at least one element to match, so "a" is not covered by "a.>".
TEST(SubjectMatches, CoveringTable) {
  struct Case {
    const char* subject;
    const char* pattern;
    int matches;
  };
  const Case cases[] = {
      {"a.b", "a.>", 1}, {"a", "a.>", 0},       {"a.*", "a.*", 1},     {"a.*", "a.b", 0},
      {"a.>", "a.*", 0}, {"a.b", "a.*", 1},     {"a.b.c", "a.>", 1},   {"a.*", "a.>", 1},
      {"a.>", "a.>", 1}, {"a.b", "a.b", 1},     {"a.b", "a.c", 0},     {"a.b", "a", 0},
      {"a", "a.b", 0},   {"x", ">", 1},         {">", ">", 1},         {">", "*", 0},
      {"*", "*", 1},     {"*", "a", 0},         {"a.b.c", "*.b.*", 1}, {"a.b.c", "*.*", 0},
      {"ab", "a", 0},    {"a", "ab", 0},        {"a*", "*", 1},        {"*.>", "*.*", 0},
      {"*.>", ">", 1},   {"a.b.c", "a.*.>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " / " + c.pattern);
    // The vectors returned by parse are temporaries that live until the end of the full
    // expression, so both pointers hold for the duration of the call.
    EXPECT_EQ(_vexaSubject_Matches(parse(c.subject).data(), parse(c.pattern).data()), c.matches);
  }
  uint8_t a[3], b[3];
  _vexaSubject_Init(a, 3);
  _vexaSubject_Init(b, 3);
  // With no elements the loop never runs and the equal counts decide. Against ">" below, the
  // subject has fewer elements than the pattern and is refused before the walk starts.
  EXPECT_EQ(_vexaSubject_Matches(a, b), 1) << "two empty subjects";
  EXPECT_EQ(_vexaSubject_Matches(a, parse(">").data()), 0);
}

// Both sides are walked together: "*" gives way to the element opposite it, and ">" takes over all
// that remains on the other side. For "*.b.>" and "a.*.c" this picks a, then b, then c. "a" and
// "a.>" share nothing, because the walk ends with counts 1 and 2 and no element is left for the
// ">".
TEST(SubjectIntersect, IntersectionTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* result;  // none: no subject matches both
  };
  const Case cases[] = {
      {"a.*", "*.b", "a.b"},
      {"a.>", "*.b.c", "a.b.c"},
      {">", "x", "x"},
      {"*", "a.b", nullptr},
      {"a.b", "a.c", nullptr},
      {">", ">", ">"},
      {"*", ">", "*"},
      {"a.*", "a.>", "a.*"},
      {"a", "a.>", nullptr},
      {"a.b", "a.b", "a.b"},
      {"*.*", "a.>", "a.*"},
      {"a.>", "*.>", "a.>"},
      {"*.b.>", "a.*.c", "a.b.c"},
  };
  for (const Case& c : cases) {
    // Each pair is tried in both orders, since the wildcard branches for the two sides are
    // separate code and must give the same result.
    for (bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.a) + " ^ " + c.b + (swapped ? " swapped" : ""));
      Bytes a = parse(swapped ? c.b : c.a), b = parse(swapped ? c.a : c.b);
      uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
      int result = _vexaSubject_Intersect(a.data(), b.data(), out, sizeof out);
      EXPECT_EQ(result, c.result != nullptr ? 1 : 0);
      // The output is written only on success; after a 0 this local buffer still has no defined
      // contents.
      if (result == 1) {
        EXPECT_EQ(text(out), c.result);
        EXPECT_EQ(_vexaSubject_IsValidSubject(out), 1);
      }
    }
  }
  uint8_t e1[3], e2[3], out[3];
  _vexaSubject_Init(e1, 3);
  _vexaSubject_Init(e2, 3);
  // Two empty subjects do intersect, and the result is the bare header, which fills the three
  // bytes of the output exactly.
  EXPECT_EQ(_vexaSubject_Intersect(e1, e2, out, sizeof out), 1);
  EXPECT_EQ(text(out), "");
}

TEST(SubjectIntersect, ResultStaysWithinTheSizeAnd255Bytes) {
  Bytes a = parse("a.*"), b = parse("*.bc");
  uint8_t out[16];
  EXPECT_EQ(_vexaSubject_Intersect(a.data(), b.data(), out, 10), 1) << "exactly 10 bytes";
  EXPECT_EQ(_vexaSubject_Intersect(a.data(), b.data(), out, 9), 0);

  // Each input is 133 bytes; the intersection would be 257.
  std::string x = repeat('x', 125), y = repeat('y', 125);
  Bytes left = parse((x + ".*").c_str()), right = parse(("*." + y).c_str());
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(_vexaSubject_Intersect(left.data(), right.data(), big.data(), 4096), 0);

  // The output may be one of the inputs.
  Bytes in = parse("a.>");
  // "a.>" occupies 9 bytes but the result "a.b.c" needs 12, so the vector is enlarged before it
  // serves as output. Resizing keeps the subject at its front.
  in.resize(VEXA_SUBJECT_BUFFER_SIZE);
  Bytes other = parse("*.b.c");
  // The result is built in a separate array and copied at the end, so writing it cannot disturb an
  // input that is still being walked.
  EXPECT_EQ(_vexaSubject_Intersect(in.data(), other.data(), in.data(), 256), 1);
  EXPECT_EQ(text(in.data()), "a.b.c");
}

// A single byte comparison yields this order because the total comes first in big-endian form,
// then the count, then the elements. "b" starts with 00 06 and "aa" with 00 07, so "b" sorts
// first. The order is consistent but not alphabetical.
TEST(SubjectCompare, OrdersByTotalThenCountThenBytes) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"b", "aa", -1},  // shorter total first, whatever the text
      {"a", "a", 0},       {"a.b", "a.c", -1},
      {"a.c", "a.b", 1},   {"ab", "a.b", -1},  // 7 bytes before 9
      {"abcd", "a.b", -1},                     // both 9 bytes: one element before two
      {"ab.c", "a.bc", 1},                     // same total and count: length byte 4 after 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
    int order = _vexaSubject_Compare(parse(c.a).data(), parse(c.b).data());
    // Only the sign is compared, so the test does not depend on the size of the returned number.
    EXPECT_EQ((order > 0) - (order < 0), c.sign);
  }
}

// Prefixes are compared as raw element bytes, length bytes included, so a match always ends at an
// element boundary: "ab.c" does not start with "a", since 4 differs from 3. At least one element
// must remain, which is why "a.b" cannot be stripped from itself.
TEST(SubjectPrefix, StripAndAdd) {
  struct Case {
    const char* subject;
    const char* prefix;
    const char* stripped;  // none: refused
  };
  const Case cases[] = {
      {"a.b", "a", "b"},
      {"a.b", "a.b", nullptr},
      {"a.b", "ab", nullptr},
      {"a.b.c", "a.b", "c"},
      {"a.b", "b", nullptr},
      {"ab.c", "a", nullptr},
      {"_INBOX.x.y", "_INBOX", "x.y"},
      {"a.b", "a.b.c", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " - " + c.prefix);
    Bytes s = parse(c.subject), p = parse(c.prefix);
    uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
    int result = _vexaSubject_StripPrefix(out, sizeof out, s.data(), p.data());
    EXPECT_EQ(result, c.stripped != nullptr ? 1 : 0);
    if (result == 0) continue;
    EXPECT_EQ(text(out), c.stripped);
    // Adding the prefix back gives the subject's bytes.
    uint8_t back[VEXA_SUBJECT_BUFFER_SIZE];
    ASSERT_EQ(_vexaSubject_AddPrefix(back, sizeof back, out, p.data()), 1);
    // Only the first s.size() bytes of the buffer belong to the rebuilt subject, so the comparison
    // stops there.
    EXPECT_EQ(Bytes(back, back + s.size()), s);
  }
  // The empty prefix strips nothing; nothing remains of an empty subject.
  uint8_t empty[3], out[VEXA_SUBJECT_BUFFER_SIZE];
  _vexaSubject_Init(empty, 3);
  // An empty prefix compares zero bytes and therefore matches. With both subjects empty the totals
  // are equal, and the rule that something must remain refuses the call.
  EXPECT_EQ(_vexaSubject_StripPrefix(out, sizeof out, parse("a.b").data(), empty), 1);
  EXPECT_EQ(text(out), "a.b");
  EXPECT_EQ(_vexaSubject_StripPrefix(out, sizeof out, empty, empty), 0);
  // The rest must fit the size: "b" is 6 bytes.
  EXPECT_EQ(_vexaSubject_StripPrefix(out, 5, parse("a.b").data(), parse("a").data()), 0);
  EXPECT_EQ(_vexaSubject_StripPrefix(out, 6, parse("a.b").data(), parse("a").data()), 1);
}

TEST(SubjectPrefix, AddStaysWithinTheSizeAnd255Bytes) {
  Bytes s = parse("b.c"), p = parse("a");
  uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
  // The two headers merge into one: 6 bytes for "a" and 9 for "b.c" make 6 + 9 - 3 = 12.
  EXPECT_EQ(_vexaSubject_AddPrefix(out, 12, s.data(), p.data()), 1) << "exactly 12 bytes";
  EXPECT_EQ(text(out), "a.b.c");
  EXPECT_EQ(_vexaSubject_AddPrefix(out, 11, s.data(), p.data()), 0);

  // 129 + 129 - 3 = 255 fits; one more character does not, whatever the size.
  Bytes left = parse(repeat('x', 124).c_str()), right = parse(repeat('y', 124).c_str());
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(_vexaSubject_AddPrefix(big.data(), 4096, right.data(), left.data()), 1);
  EXPECT_EQ(_vexaSubject_TotalLength(big.data()), 255u);
  Bytes longer = parse(repeat('y', 125).c_str());
  // The element of 125 characters makes a subject of 130 bytes, so the sum is 130 + 129 - 3 = 256,
  // one above the limit.
  EXPECT_EQ(_vexaSubject_AddPrefix(big.data(), 4096, longer.data(), left.data()), 0);

  // 84 + 1 one-character elements would be 258 bytes.
  Bytes many = parse(elements(84, 1).c_str());
  EXPECT_EQ(_vexaSubject_AddPrefix(big.data(), 4096, many.data(), p.data()), 0);

  // The output may be the subject or the prefix.
  Bytes inPlace = parse("b.c");
  inPlace.resize(VEXA_SUBJECT_BUFFER_SIZE);
  // The elements of "b.c" first move from offset 3 to offset 9, and only then are those of "x.y"
  // written at offset 3. In the opposite order the prefix would overwrite the subject before it
  // had been moved.
  ASSERT_EQ(_vexaSubject_AddPrefix(inPlace.data(), 256, inPlace.data(), parse("x.y").data()), 1);
  EXPECT_EQ(text(inPlace.data()), "x.y.b.c");
  Bytes prefixInPlace = parse("x");
  prefixInPlace.resize(VEXA_SUBJECT_BUFFER_SIZE);
  // When the output is the prefix, the elements of the subject land behind the prefix bytes, at
  // offset 6, so the prefix is still whole when its turn comes.
  ASSERT_EQ(_vexaSubject_AddPrefix(prefixInPlace.data(), 256, s.data(), prefixInPlace.data()), 1);
  EXPECT_EQ(text(prefixInPlace.data()), "x.b.c");
  Bytes strip = parse("x.y.z");
  // Stripping in place shifts the remaining elements down and shortens the subject, so unlike the
  // additions above it needs no larger vector.
  ASSERT_EQ(_vexaSubject_StripPrefix(strip.data(), 256, strip.data(), parse("x").data()), 1);
  EXPECT_EQ(text(strip.data()), "y.z");
}

// Elements are numbered from 1, and a number outside the range gives null. The returned pointer
// refers to the characters inside the subject, where the NUL stored with each element ends the
// string, so it is usable only as long as the subject's bytes stay in place.
TEST(SubjectElements, GetTokenAndRemoveLastToken) {
  Bytes s = parse("a.bc.*");
  struct Case {
    int32_t n;
    const char* token;
  };
  const Case cases[] = {{1, "a"}, {2, "bc"}, {3, "*"}, {4, nullptr}, {0, nullptr}, {-1, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const char* token = _vexaSubject_GetToken(s.data(), c.n);
    if (c.token == nullptr) {
      EXPECT_EQ(token, nullptr);
    } else {
      ASSERT_NE(token, nullptr);
      EXPECT_STREQ(token, c.token);
      EXPECT_GE(reinterpret_cast<const uint8_t*>(token), s.data()) << "points into the subject";
    }
  }
  // The total drops by the length byte of the last element: 13 - 3 = 10, then 10 - 4 = 6, then 6 -
  // 3 = 3. Only the header is rewritten; the removed bytes stay in the buffer behind the new end.
  EXPECT_EQ(_vexaSubject_RemoveLastToken(s.data()), 10);
  EXPECT_EQ(text(s.data()), "a.bc");
  EXPECT_EQ(_vexaSubject_RemoveLastToken(s.data()), 6);
  EXPECT_EQ(_vexaSubject_RemoveLastToken(s.data()), 3);
  EXPECT_EQ(_vexaSubject_RemoveLastToken(s.data()), -1) << "the empty subject";
  EXPECT_EQ(_vexaSubject_GetToken(s.data(), 1), nullptr);
}

// Appending is stricter than parsing: the new total must be less than the size, whereas
// InitFromString may fill the buffer exactly. "a" gives a total of 6 and so needs a stated size of
// 7.
TEST(SubjectAppend, TotalMustStayBelowTheSize) {
  uint8_t buffer[VEXA_SUBJECT_BUFFER_SIZE];
  _vexaSubject_Init(buffer, sizeof buffer);
  EXPECT_EQ(_vexaSubject_AppendString(buffer, 6, "a"), -1) << "6 is not below 6";
  EXPECT_EQ(text(buffer), "") << "unchanged";
  EXPECT_EQ(_vexaSubject_AppendString(buffer, 7, "a"), 6);
  // The count limits what is read, so only "bc" of "bcd" is taken: 6 + 4 = 10.
  EXPECT_EQ(_vexaSubject_AppendToken(buffer, sizeof buffer, "bcd", 2), 10);
  EXPECT_EQ(text(buffer), "a.bc");
  // Not checked: empty elements and characters the text form forbids.
  EXPECT_EQ(_vexaSubject_AppendToken(buffer, sizeof buffer, "", 0), 12);
  // The empty element costs two bytes, its length byte and its NUL, and is counted like any other.
  EXPECT_EQ(_vexaSubject_ElementCount(buffer), 3u);
  EXPECT_EQ(_vexaSubject_AppendToken(buffer, sizeof buffer, "x", -1), -1);
  EXPECT_EQ(_vexaSubject_AppendString(buffer, sizeof buffer, nullptr), -1);

  // Never beyond 255 bytes, however large the buffer.
  std::vector<uint8_t> big(4096);
  _vexaSubject_Init(big.data(), 4096);
  std::string longest = repeat('x', 250);
  // The parser's limit of 127 characters does not apply to appending: 250 characters need 252
  // bytes, and with the header that makes exactly 255. After that not even an empty element fits.
  EXPECT_EQ(_vexaSubject_AppendString(big.data(), 4096, longest.c_str()), 255);
  EXPECT_EQ(_vexaSubject_AppendString(big.data(), 4096, ""), -1);
  _vexaSubject_Init(big.data(), 4096);
  std::string tooLong = repeat('x', 300);
  EXPECT_EQ(_vexaSubject_AppendString(big.data(), 4096, tooLong.c_str()), -1);
  // A count of 254 is not too large in itself; the refusal comes from the total, 3 + 254 + 2 =
  // 259.
  EXPECT_EQ(_vexaSubject_AppendToken(big.data(), 4096, tooLong.c_str(), 254), -1);
}

// The range is inclusive and counts from 1, and an end beyond the last element is cut short, so
// 2..9 takes "b" and "c". A range that selects nothing returns 0 and leaves the subject as it was.
// In the last row the total runs 6, 9, 12 and then 15, which fails the strict limit.
TEST(SubjectAppend, AppendTokensRanges) {
  Bytes source = parse("a.b.c");
  struct Case {
    int32_t first, last;
    int32_t size;
    int32_t result;
    const char* text;  // none after a failure
  };
  const Case cases[] = {
      {1, 2, 256, 12, "x.a.b"}, {2, 9, 256, 12, "x.b.c"}, {3, 3, 256, 9, "x.c"},
      {4, 5, 256, 0, "x"},      {2, 1, 256, 0, "x"},      {0, 0, 256, 0, "x"},
      {1, 3, 15, -1, nullptr},  // the third append would make 15, not below 15
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    Bytes out = parse("x");
    out.resize(VEXA_SUBJECT_BUFFER_SIZE);
    EXPECT_EQ(_vexaSubject_AppendTokens(out.data(), c.size, source.data(), c.first, c.last),
              c.result);
    if (c.text != nullptr) {
      EXPECT_EQ(text(out.data()), c.text);
    }
  }
  // A subject may append its own elements.
  Bytes self = parse("a.b");
  self.resize(VEXA_SUBJECT_BUFFER_SIZE);
  // The source is walked only over the two elements it had at the start, so the growing subject
  // does not feed itself: 9 + 6 = 15.
  EXPECT_EQ(_vexaSubject_AppendTokens(self.data(), 256, self.data(), 1, 2), 15);
  EXPECT_EQ(text(self.data()), "a.b.a.b");
}

// A wildcard is an element that consists of "*" or ">" alone. In "a*.b>" and "*x" the same
// characters are ordinary text.
TEST(SubjectWildcards, WholeElementsOnly) {
  struct Case {
    const char* text;
    int wild;
  };
  const Case cases[] = {{"a.b", 0}, {"a.*", 1}, {">", 1}, {"a*.b>", 0}, {"*x", 0}, {"x.*.y", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_vexaSubject_HasWildCards(parse(c.text).data()), c.wild);
  }
}

// The result is the text length plus the number of dots plus one, with no check of the text
// itself. It is not the binary total: "a.b" measures 5 but parses to 9 bytes.
TEST(SubjectMeasure, LengthPlusElements) {
  EXPECT_EQ(_vexaSubject_MeasureString("a.b"), 5);
  EXPECT_EQ(_vexaSubject_MeasureString("abc"), 4);
  EXPECT_EQ(_vexaSubject_MeasureString(""), 1);
  EXPECT_EQ(_vexaSubject_MeasureString(nullptr), -1);
}

// Bytes that claim to be subjects. Each case is exactly as long as its
// header's total (or shorter), so any read past it shows under the address
// sanitizer.
struct Malformed {
  const char* what;
  Bytes bytes;
};

// Each row breaks one rule of the layout. Length bytes 0 and 1 matter most to a walk: an element
// needs at least 2 for its length byte and NUL, and a step of 0 would never move forward.
const Malformed kMalformed[] = {
    {"total below the header", {0x00, 0x02, 0x00}},
    {"total above 255", {0x01, 0x00, 0x00}},
    {"count above the elements", {0x00, 0x06, 0x02, 0x03, 'a', 0x00}},
    {"count below the elements", {0x00, 0x09, 0x01, 0x03, 'a', 0x00, 0x03, 'b', 0x00}},
    {"element past the total", {0x00, 0x06, 0x01, 0x04, 'a', 0x00}},
    {"element without its NUL", {0x00, 0x06, 0x01, 0x03, 'a', 'b'}},
    {"length byte 0", {0x00, 0x06, 0x01, 0x00, 'a', 0x00}},
    {"length byte 1", {0x00, 0x06, 0x01, 0x01, 0x00, 0x00}},
    {"trailing byte", {0x00, 0x07, 0x01, 0x03, 'a', 0x00, 0x00}},
    {"length byte 255", {0x00, 0x06, 0x01, 0xFF, 'a', 0x00}},
};

TEST(SubjectCheck, StructuralCheckRefusesMalformedBytes) {
  for (const Malformed& m : kMalformed) {
    SCOPED_TRACE(m.what);
    Bytes copy = m.bytes;
    EXPECT_EQ(_vexaSubject_IsValidSubject(copy.data()), 0);
    // The encoded form is a mark byte followed by the subject, so the same malformed bytes must
    // also be refused behind a correct mark.
    Bytes field = {VEXA_SUBJECT_FIELD_MARK};
    field.insert(field.end(), m.bytes.begin(), m.bytes.end());
    EXPECT_EQ(_vexaSubject_IsValidEncoded(field.data()), 0);
  }
  // An empty element (length byte 2) is structurally sound.
  Bytes emptyElement = {0x00, 0x05, 0x01, 0x02, 0x00};
  EXPECT_EQ(_vexaSubject_IsValidSubject(emptyElement.data()), 1);
  Bytes emptySubject = {0x00, 0x03, 0x00};
  EXPECT_EQ(_vexaSubject_IsValidSubject(emptySubject.data()), 1);
  EXPECT_EQ(_vexaSubject_IsValidSubject(nullptr), 0);

  Bytes field = {VEXA_SUBJECT_FIELD_MARK, 0x00, 0x06, 0x01, 0x03, 'a', 0x00};
  EXPECT_EQ(_vexaSubject_IsValidEncoded(field.data()), 1);
  field[0] = 2;
  EXPECT_EQ(_vexaSubject_IsValidEncoded(field.data()), 0) << "any other leading byte";
  EXPECT_EQ(_vexaSubject_IsValidEncoded(nullptr), 0);

  // The sized check reads nothing beyond the bytes it is given.
  Bytes a = parse("a.bc");
  EXPECT_EQ(_vexaSubject_IsValidWithin(a.data(), 10), 1);
  // The subject declares 10 bytes, so being told that only 9 are available is enough for refusal.
  // With 2 available, even the three header bytes are not all there.
  EXPECT_EQ(_vexaSubject_IsValidWithin(a.data(), 9), 0);
  EXPECT_EQ(_vexaSubject_IsValidWithin(a.data(), 2), 0);
  EXPECT_EQ(_vexaSubject_IsValidWithin(nullptr, 10), 0);
}

// Each operation reports refusal in its own way: null for pointers, 0 for yes-or-no results, -1
// for lengths. A 0 from HasWildCards or Matches thus does not tell a malformed subject from a
// plain "no"; a caller who needs to know must run the structural check first.
TEST(SubjectCheck, EveryOperationRefusesMalformedBytes) {
  Bytes valid = parse("a.b");
  for (const Malformed& m : kMalformed) {
    SCOPED_TRACE(m.what);
    Bytes bad = m.bytes;
    uint8_t out[VEXA_SUBJECT_BUFFER_SIZE];
    char textOut[VEXA_SUBJECT_BUFFER_SIZE];
    EXPECT_EQ(_vexaSubject_ToString(textOut, sizeof textOut, bad.data()), nullptr);
    EXPECT_EQ(_vexaSubject_GetToken(bad.data(), 1), nullptr);
    EXPECT_EQ(_vexaSubject_HasWildCards(bad.data()), 0);
    EXPECT_EQ(_vexaSubject_Matches(bad.data(), valid.data()), 0);
    EXPECT_EQ(_vexaSubject_Matches(valid.data(), bad.data()), 0);
    EXPECT_EQ(_vexaSubject_Intersect(bad.data(), valid.data(), out, sizeof out), 0);
    EXPECT_EQ(_vexaSubject_Intersect(valid.data(), bad.data(), out, sizeof out), 0);
    EXPECT_EQ(_vexaSubject_AddPrefix(out, sizeof out, bad.data(), valid.data()), 0);
    EXPECT_EQ(_vexaSubject_AddPrefix(out, sizeof out, valid.data(), bad.data()), 0);
    EXPECT_EQ(_vexaSubject_StripPrefix(out, sizeof out, bad.data(), valid.data()), 0);
    EXPECT_EQ(_vexaSubject_StripPrefix(out, sizeof out, valid.data(), bad.data()), 0);
    // Compare has no error value, so a malformed subject sorts before a well-formed one, whatever
    // its bytes.
    EXPECT_LT(_vexaSubject_Compare(bad.data(), valid.data()), 0);
    EXPECT_GT(_vexaSubject_Compare(valid.data(), bad.data()), 0);
    Bytes target = valid;
    target.resize(VEXA_SUBJECT_BUFFER_SIZE);
    // Both subjects are checked before anything is written, so a malformed source leaves the
    // target as it was.
    EXPECT_EQ(_vexaSubject_AppendTokens(target.data(), 256, bad.data(), 1, 1), -1);
    EXPECT_EQ(text(target.data()), "a.b");
    // In-place operations on a malformed subject leave it alone.
    Bytes before = bad;
    EXPECT_EQ(_vexaSubject_RemoveLastToken(bad.data()), -1);
    EXPECT_EQ(bad, before);
    bad.resize(VEXA_SUBJECT_BUFFER_SIZE);  // room to append, had it been sound
    EXPECT_EQ(_vexaSubject_AppendString(bad.data(), 256, "x"), -1);
    // The vector was enlarged after the copy was taken, so only the original length is compared;
    // the added bytes are not checked.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), bad.begin()));
  }
}

}  // namespace
