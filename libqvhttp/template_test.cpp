// Page templates: creation, reset, append, the first-occurrence replace with
// its growth, the escaping modes and the number formats, and templates made
// from files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "qvhttp.h"

namespace {

// Checks templates through the public functions and also reads their fields directly, so the
// layout rules (`used` with its terminator, 64 spare bytes, growth, ownership) are pinned along
// with the text. Tests hold their templates in a unique_ptr whose deleter calls Destroy, which
// releases them even when an assertion ends the test early. Most start from make below; those for
// body extraction and files call the other creation functions and wrap the raw pointer themselves.
struct TemplateDeleter {
  void operator()(qvhttpTemplate* page) const { qvhttpTemplate_Destroy(page); }
};
using Template = std::unique_ptr<qvhttpTemplate, TemplateDeleter>;

Template make(const char* text) {
  qvhttpTemplate* page = nullptr;
  EXPECT_EQ(qvhttpTemplate_Create(&page, text), VEXA_SUCCESS);
  return Template(page);
}

// Reads up to the first terminator, so it shows a misplaced terminator but not a wrong `used`,
// which tests compare separately.
std::string working(const qvhttpTemplate* page) { return page->buffer; }

TEST(Template, ANewTemplateHoldsItsSourceWithRoomToSpare) {
  static const char kSource[] = "<p>$_NAME_$</p>";
  Template page = make(kSource);
  // Compares addresses, while the check of the working text below compares characters.
  EXPECT_EQ(page->source, kSource) << "the caller's text, not a copy";
  EXPECT_EQ(page->owned, 0);
  EXPECT_EQ(page->sourceLength, sizeof kSource);
  // The source has 15 characters and a terminator, so the capacity is 16 + 64 = 80.
  EXPECT_EQ(page->capacity, sizeof kSource + 64);
  EXPECT_EQ(working(page.get()), kSource);
  EXPECT_EQ(page->used, sizeof kSource);

  Template empty = make(nullptr);
  EXPECT_EQ(empty->sourceLength, 0u);
  EXPECT_EQ(empty->capacity, 64u);
  EXPECT_EQ(empty->used, 0u);
  EXPECT_EQ(working(empty.get()), "");
}

TEST(Template, ReplaceChangesOnlyTheFirstOccurrence) {
  Template page = make("a $_X_$ b $_X_$ c");
  ASSERT_EQ(qvhttpTemplate_Replace(page.get(), "$_X_$", "1"), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "a 1 b $_X_$ c");
  // The first placeholder is gone, so the same call now reaches the second one.
  ASSERT_EQ(qvhttpTemplate_Replace(page.get(), "$_X_$", "22"), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "a 1 b 22 c");
  EXPECT_EQ(page->used, std::string("a 1 b 22 c").size() + 1);
}

TEST(Template, ReplaceOfAnAbsentOrEmptyPlaceholder) {
  Template page = make("text $_A_$");
  EXPECT_EQ(qvhttpTemplate_Replace(page.get(), "$_B_$", "x"), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "text $_A_$") << "no change";
  EXPECT_EQ(qvhttpTemplate_Replace(page.get(), "", "x"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpTemplate_Replace(page.get(), nullptr, "x"), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(qvhttpTemplate_Replace(nullptr, "$_A_$", "x"), VEXA_INVALID_ARGUMENT);
  // Unlike a missing placeholder, a missing text is valid: the five placeholder bytes are removed
  // and nothing is put in.
  EXPECT_EQ(qvhttpTemplate_Replace(page.get(), "$_A_$", nullptr), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "text ") << "a missing text counts as empty";
}

TEST(Template, GrowingReplaceKeepsTheTextAfterThePlaceholder) {
  Template page = make("<head>$_BODY_$<tail>");
  const uint32_t before = page->capacity;
  // The source takes 21 bytes and the capacity is 85. Replacing 8 characters with 500 needs 492
  // more, a shortfall of 21 + 492 - 85 = 428, so the capacity becomes 513, exactly the bytes used.
  const std::string body(500, 'x');
  ASSERT_EQ(qvhttpTemplate_Replace(page.get(), "$_BODY_$", body.c_str()), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "<head>" + body + "<tail>");
  EXPECT_EQ(page->used, 6 + 500 + 6 + 1u);
  EXPECT_GE(page->capacity, 2 * before) << "growth at least doubles";
}

TEST(Template, ResetAfterGrowthGivesTheSourceBackInTheGrownBuffer) {
  Template page = make("$_ROWS_$ end");
  // Each row adds 12 bytes to the 13 of the source. The capacity of 77 doubles to 154 on the sixth
  // append and to 308 on the twelfth, so Reset meets a buffer that has really grown.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(qvhttpTemplate_Append(page.get(), "<tr>row</tr>"), 0u);
  const uint32_t grown = page->capacity;
  char* buffer = page->buffer;
  ASSERT_EQ(qvhttpTemplate_Reset(page.get()), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "$_ROWS_$ end");
  EXPECT_EQ(page->used, page->sourceLength);
  EXPECT_EQ(page->capacity, grown) << "the buffer never shrinks";
  // The same address shows that Reset copied into the existing block instead of allocating
  // another.
  EXPECT_EQ(page->buffer, buffer);
}

TEST(Template, AppendAddsToTheWorkingTextAndIgnoresAMissingText) {
  Template page = make("a");
  ASSERT_EQ(qvhttpTemplate_Append(page.get(), "bc"), VEXA_SUCCESS);
  ASSERT_EQ(qvhttpTemplate_Append(page.get(), nullptr), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "abc");
  EXPECT_EQ(page->used, 4u);
  ASSERT_EQ(qvhttpTemplate_Clear(page.get()), VEXA_SUCCESS);
  EXPECT_EQ(page->used, 0u);
  // After Clear the text goes to offset 0, with nothing of "abc" left in front.
  ASSERT_EQ(qvhttpTemplate_Append(page.get(), "xyz"), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()), "xyz");
  EXPECT_EQ(page->used, 4u) << "the page's bytes count the terminator";
  EXPECT_EQ(qvhttpTemplate_Append(nullptr, "x"), VEXA_INVALID_ARGUMENT);
}

// Modes 1 and 2 to 4 differ only in how a space is written, as &nbsp; or &#32;. Modes 5 and 11 are
// unknown and must leave the placeholder while still returning success.
TEST(Template, EscapedReplaceInEveryMode) {
  struct Case {
    int32_t mode;
    const char* expected;
  } cases[] = {
      {0, "[a \"b\" <c> & 'd']"},
      {1, "[a&nbsp;&quot;b&quot;&nbsp;&lt;c&gt;&nbsp;&amp;&nbsp;&#39;d&#39;]"},
      {2, "[a&#32;&quot;b&quot;&#32;&lt;c&gt;&#32;&amp;&#32;&#39;d&#39;]"},
      {3, "[a&#32;&quot;b&quot;&#32;&lt;c&gt;&#32;&amp;&#32;&#39;d&#39;]"},
      {4, "[a&#32;&quot;b&quot;&#32;&lt;c&gt;&#32;&amp;&#32;&#39;d&#39;]"},
      {10, "[a%20%22b%22%20%3Cc%3E%20%26%20%27d%27]"},
      {5, "[$_V_$]"},
      {11, "[$_V_$]"},
  };
  for (const Case& c : cases) {
    // A fresh template for each case, because a successful replace uses up the placeholder.
    Template page = make("[$_V_$]");
    EXPECT_EQ(qvhttpTemplate_ReplaceEscaped(page.get(), "$_V_$", "a \"b\" <c> & 'd'", c.mode),
              VEXA_SUCCESS);
    EXPECT_EQ(working(page.get()), c.expected) << "mode " << c.mode;
  }
  Template page = make("[$_V_$]");
  // One template serves all three modes because the failure comes before Replace is reached, as
  // the last check confirms. Mode 0 is left out: it hands the null straight to Replace, which
  // counts it as empty.
  for (int32_t mode : {1, 2, 10})
    EXPECT_EQ(qvhttpTemplate_ReplaceEscaped(page.get(), "$_V_$", nullptr, mode),
              VEXA_MEMORY_ALLOCATION_FAILED)
        << mode;
  EXPECT_EQ(working(page.get()), "[$_V_$]");
}

TEST(Template, NumbersReplaceInTheirDecimalForms) {
  // The extreme values give the longest output of each type, up to 20 characters, and would expose
  // a format of the wrong width or sign.
  Template page = make("$_A_$ $_B_$ $_C_$ $_D_$");
  EXPECT_EQ(qvhttpTemplate_ReplaceInt(page.get(), "$_A_$", INT32_MIN), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpTemplate_ReplaceUInt(page.get(), "$_B_$", UINT32_MAX), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpTemplate_ReplaceInt64(page.get(), "$_C_$", INT64_MIN), VEXA_SUCCESS);
  EXPECT_EQ(qvhttpTemplate_ReplaceUInt64(page.get(), "$_D_$", UINT64_MAX), VEXA_SUCCESS);
  EXPECT_EQ(working(page.get()),
            "-2147483648 4294967295 -9223372036854775808 18446744073709551615");
}

TEST(Template, BodyOnlyTemplatesOwnTheirBody) {
  qvhttpTemplate* page = nullptr;
  ASSERT_EQ(qvhttpTemplate_CreateEx(&page, "<html><body>in $_X_$</body></html>", 1), VEXA_SUCCESS);
  // Takes ownership at once, since `page` is reused for the calls below.
  Template owned(page);
  EXPECT_EQ(owned->owned, 1);
  EXPECT_EQ(std::string(owned->source), "in $_X_$");
  EXPECT_EQ(working(owned.get()), "in $_X_$");
  EXPECT_EQ(qvhttpTemplate_CreateEx(&page, nullptr, 0), VEXA_INVALID_ARGUMENT);
  // Text without a body element is refused when only the body is wanted, but the next call accepts
  // similar text as it stands.
  EXPECT_EQ(qvhttpTemplate_CreateEx(&page, "<p>no body</p>", 1), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(qvhttpTemplate_CreateEx(&page, "<p>as is</p>", 0), VEXA_SUCCESS);
  Template plain(page);
  EXPECT_EQ(plain->owned, 0);
}

TEST(Template, TemplatesFromFiles) {
  char path[] = "/tmp/vexa-template-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the stream below opens the file again by path.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path, std::ios::binary) << "<html><body><b>$_T_$</b></body></html>";
  qvhttpTemplate* page = nullptr;
  ASSERT_EQ(qvhttpTemplate_CreateFromFile(&page, path, 0), VEXA_SUCCESS);
  Template whole(page);
  EXPECT_EQ(working(whole.get()), "<html><body><b>$_T_$</b></body></html>");
  ASSERT_EQ(qvhttpTemplate_CreateFromFile(&page, path, 1), VEXA_SUCCESS);
  Template body(page);
  EXPECT_EQ(working(body.get()), "<b>$_T_$</b>");
  // Both templates hold their own copy by now, so removing the file affects only the last call,
  // whose failed open is reported as an invalid argument.
  unlink(path);
  EXPECT_EQ(qvhttpTemplate_CreateFromFile(&page, path, 0), VEXA_INVALID_ARGUMENT) << "gone";
}

}  // namespace
