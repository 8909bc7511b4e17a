// The element tests of binary subjects against the subject operations:
// element n as _vexaSubject_GetToken finds it, compared as a text, one
// element at a time and from the elements of one walk.
#include "subject_elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vexa::qvd {
namespace {

std::vector<unsigned char> subjectOf(const char* text) {
  std::vector<unsigned char> subject(VEXA_SUBJECT_BUFFER_SIZE);
  if (_vexaSubject_InitFromString(subject.data(), static_cast<int32_t>(subject.size()), text) <= 0)
    subject.clear();
  return subject;
}

// A subject with the raw element bytes given (length byte, characters and
// NUL for each), its header made to fit.
std::vector<unsigned char> rawSubject(const std::vector<unsigned char>& elements, uint8_t count) {
  const size_t total = elements.size() + 3;
  std::vector<unsigned char> subject(total);
  subject[0] = static_cast<unsigned char>(total >> 8);
  subject[1] = static_cast<unsigned char>(total);
  subject[2] = count;
  std::copy(elements.begin(), elements.end(), subject.begin() + 3);
  return subject;
}

bool reference(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

template <size_t N>
void expectAsReference(const std::vector<unsigned char>& subject, int32_t n, const char (&text)[N],
                       bool expected) {
  SCOPED_TRACE(std::string("element ") + std::to_string(n) + " is \"" + text + "\"");
  EXPECT_EQ(reference(subject.data(), n, text), expected);
  EXPECT_EQ(elementIs(subject.data(), n, text), expected);
  EXPECT_EQ(SubjectElements(subject.data()).is(n, text), expected);
}

TEST(SubjectElements, ElementsCompareAsTheSubjectOperationsFindThem) {
  const std::vector<unsigned char> inbox = subjectOf("_INBOX.0A000001.DAEMON");
  ASSERT_FALSE(inbox.empty());
  expectAsReference(inbox, 1, "_INBOX", true);
  expectAsReference(inbox, 3, "DAEMON", true);
  expectAsReference(inbox, 1, "_INBO", false);
  expectAsReference(inbox, 1, "_INBOXX", false);
  expectAsReference(inbox, 2, "_INBOX", false);
  expectAsReference(inbox, 4, "DAEMON", false);
  expectAsReference(inbox, 0, "_INBOX", false);
  expectAsReference(inbox, -1, "_INBOX", false);

  // Past the elements found in the first walk.
  const std::vector<unsigned char> longer = subjectOf("a.b.c.d.e.f");
  ASSERT_FALSE(longer.empty());
  expectAsReference(longer, 4, "d", true);
  expectAsReference(longer, 5, "e", true);
  expectAsReference(longer, 6, "e", false);
  expectAsReference(longer, 7, "f", false);

  // A NUL inside an element ends its text.
  const std::vector<unsigned char> inner = rawSubject({8, '_', 'Q', 'V', 0, 'x', 'y', 0}, 1);
  expectAsReference(inner, 1, "_QV", true);

  // A subject whose structure is broken has no elements, not even those
  // before the break.
  std::vector<unsigned char> broken = rawSubject({5, '_', 'Q', 'V', 0, 9, 'a', 0}, 2);
  expectAsReference(broken, 1, "_QV", false);
  std::vector<unsigned char> miscounted = rawSubject({5, '_', 'Q', 'V', 0}, 2);
  expectAsReference(miscounted, 1, "_QV", false);
  EXPECT_FALSE(elementIs(nullptr, 1, "_QV"));
}

}  // namespace
}  // namespace vexa::qvd
