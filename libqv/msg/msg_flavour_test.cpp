// Empty values on the wire: the client flavour reads them as empty, the
// daemon flavours refuse them as corrupt. Built into one test program per
// flavour.
#include <gtest/gtest.h>

#include "msg_test_support.h"
#include "vexa_flavour.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::MessageHolder;
using vexa::test::messageFromFields;

// Decodes hand-written field bytes into a message and reads the field back by name. In the client
// flavour the read must succeed with a null pointer and a count or size of 0, and in the others
// the same read must report corruption. The text conversion at the end runs for the client alone,
// on one message that holds two empty arrays.
TEST(MsgFlavour, EmptyValues) {
  const struct {
    const char* what;
    // Name size 2 covers 'f' and its NUL; then come the type code and the value's size, so the
    // string array has size 4 for its four-byte count of 0.
    Bytes fields;
  } cases[] = {
      {"string array of count 0", {0x02, 'f', 0x00, 48, 0x04, 0, 0, 0, 0}},
      {"message array of count 0", {0x02, 'f', 0x00, 49, 0x04, 0, 0, 0, 0}},
      {"empty i32 array", {0x02, 'f', 0x00, 38, 0x00}},
      {"empty byte array", {0x02, 'f', 0x00, 35, 0x00}},
      {"empty opaque", {0x02, 'f', 0x00, 7, 0x00}},
      {"empty string", {0x02, 'f', 0x00, 8, 0x00}},
      {"xml without compressed bytes", {0x02, 'f', 0x00, 47, 0x01, 0x00}},
  };
  const bool client = vexa::kFlavour == vexa::Flavour::kClient;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message(messageFromFields(c.fields));
    vexaMsgField field;
    vexaStatus status = vexaMsg_GetFieldEx(message, "f", &field, 0);
    if (client) {
      ASSERT_EQ(status, VEXA_SUCCESS);
      EXPECT_EQ(field.data.buf, nullptr);
      EXPECT_TRUE(field.count == 0 || field.size == 0);
    } else {
      EXPECT_EQ(status, VEXA_CORRUPT_MESSAGE);
    }
  }
  if (client) {
    MessageHolder arrays(messageFromFields({0x02, 's', 0x00, 48, 0x04, 0, 0, 0, 0, 0x02, 'm',
                                            0x00, 49, 0x04, 0, 0, 0, 0}));
    const char* text = nullptr;
    ASSERT_EQ(vexaMsg_ConvertToString(arrays, &text), VEXA_SUCCESS);
    EXPECT_STREQ(text, "{s=[] m=[]}");
  }
}

}  // namespace
