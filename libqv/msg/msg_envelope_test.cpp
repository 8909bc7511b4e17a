// Envelopes: send and reply subjects, message kinds, source ports, received
// envelopes and their owner bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg_internal.h"
#include "msg_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::bytesOf;
using vexa::test::MessageHolder;
using vexa::test::messageFromFields;

// Reads the envelope through the pointer the library hands out. The first four bytes are the total
// size in big-endian order, so they alone decide how many bytes are copied. The result is a copy
// and stays usable after later changes to the message.
Bytes envelopeBytes(vexaMsg message) {
  const void* bytes = nullptr;
  EXPECT_EQ(vexaMsg_GetAsEnvelopeBytes(message, &bytes), VEXA_SUCCESS);
  auto* begin = static_cast<const unsigned char*>(bytes);
  uint32_t total = uint32_t{begin[0]} << 24 | begin[1] << 16 | begin[2] << 8 | begin[3];
  return Bytes(begin, begin + total);
}

// Goes through a separate envelope message that this helper must destroy. The text is copied into
// a std::string before that, so the result does not depend on the envelope's lifetime. A null text
// becomes an empty string.
std::string envelopeText(vexaMsg message) {
  vexaMsg envelope = nullptr;
  EXPECT_EQ(vexaMsg_GetEnvelope(message, &envelope), VEXA_SUCCESS);
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_ConvertToString(envelope, &text), VEXA_SUCCESS);
  std::string copy = text != nullptr ? text : "";
  vexaMsg_Destroy(envelope);
  return copy;
}

TEST(MsgEnvelope, SendSubjectWrapsAPlainMessage) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 5, 0), VEXA_SUCCESS);
  uint32_t plain = 0;
  vexaMsg_GetByteSize(message, &plain);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "A.B"), VEXA_SUCCESS);
  Bytes envelope = envelopeBytes(message);
  // The wrapping adds 43 bytes: an 8-byte header, 16 for "sub", 11 for "mtype" and 8 for the name,
  // type and marker of "data". The plain message then follows whole, with its own header.
  EXPECT_EQ(envelope.size(), plain + 9 + 34);
  // The subject "A.B" takes 9 bytes: a two-byte size, an element count of 2, then two elements of
  // 3 bytes. An element's size byte counts itself, the text and the closing NUL, which is why "A"
  // is stored as 0x03, 'A', 0x00.
  Bytes expectedHead = {0x04, 's', 'u', 'b', 0x00, 0x02, 0x79, 0x00, 0x09, 0x02, 0x03, 'A',
                        0x00, 0x03, 'B', 0x00, 0x06, 'm', 't', 'y', 'p', 'e', 0x00, 0x08,
                        0x02, 'D', 0x00, 0x05, 'd', 'a', 't', 'a', 0x00, 0x01, 0x7A};
  EXPECT_EQ(Bytes(envelope.begin() + 8, envelope.begin() + 8 + expectedHead.size()),
            expectedHead);
  uint32_t size = 0;
  vexaMsg_GetByteSize(message, &size);
  EXPECT_EQ(size, plain) << "the size is the data's";
  int32_t n = 0;
  ASSERT_EQ(vexaMsg_GetI32Ex(message, "n", &n, 0), VEXA_SUCCESS);
  EXPECT_EQ(n, 5);
  const char* subject = nullptr;
  ASSERT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "A.B");

  // Changing it keeps one "sub" and the kind.
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "C.D.E"), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "C.D.E");
  EXPECT_EQ(envelopeText(message), "{sub=[C.D.E] mtype=\"D\" data={n=5}}");
  // A null subject removes "sub". The getter must then report it missing and also clear the
  // caller's pointer, which still held "C.D.E".
  ASSERT_EQ(vexaMsg_SetSendSubject(message, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_NOT_FOUND);
  EXPECT_EQ(subject, nullptr);
}

TEST(MsgEnvelope, SendSubjectLimits) {
  // "a.b.c..." with elements of 3 characters: 5 bytes each after the header.
  auto subjectOfBytes = [](size_t total, const std::string& first) {
    std::string text = first;
    // Counts the 3-byte subject header plus the first element with its size byte and NUL. With "a"
    // this starts at 6, and 38 added elements bring it to 196.
    size_t bytes = 3 + first.size() + 2;
    while (bytes + 5 <= total) {
      text += ".xyz";
      bytes += 5;
    }
    // Fills the remainder by lengthening the last element, as one more character costs exactly one
    // byte. For a total of 200 this adds four letters to 196; for 201 a 39th element fits exactly
    // and nothing is added.
    while (bytes < total) {
      text += "q";
      ++bytes;
    }
    return text;
  };
  MessageHolder message;
  std::string at200 = subjectOfBytes(200, "a");
  std::string at201 = subjectOfBytes(201, "a");
  EXPECT_EQ(vexaMsg_SetSendSubject(message, at200.c_str()), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_SetSendSubject(message, at201.c_str()), VEXA_INVALID_SUBJECT);
  // A subject whose first element is "_INBOX" may go past the 200 bytes that bound the others;
  // here it is accepted at 255.
  std::string inbox = subjectOfBytes(255, "_INBOX");
  EXPECT_EQ(vexaMsg_SetSendSubject(message, inbox.c_str()), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_SetSendSubject(message, "a..b"), VEXA_INVALID_SUBJECT);
  const char* subject = nullptr;
  ASSERT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_SUCCESS);
  EXPECT_EQ(subject, inbox) << "a refused subject changed nothing";

  MessageHolder bare;
  // Clearing a subject that was never set succeeds and must not create an envelope, so the message
  // is still just its 8-byte header.
  EXPECT_EQ(vexaMsg_SetSendSubject(bare, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(bytesOf(bare).size(), 8u);
}

TEST(MsgEnvelope, ReplySubjectKindAndSource) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "Q.R"), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetReplySubject(message, "R.S"), VEXA_SUCCESS);
  const char* reply = nullptr;
  ASSERT_EQ(vexaMsg_GetReplySubject(message, &reply), VEXA_SUCCESS);
  EXPECT_STREQ(reply, "R.S");
  EXPECT_EQ(envelopeText(message), "{sub=[Q.R] mtype=\"D\" return=\"R.S\" data={}}");
  // An empty reply is refused rather than treated as a removal; removal takes a null pointer, as
  // further down. The length limit lies somewhere between the accepted 150 characters and the
  // refused 200.
  EXPECT_EQ(vexaMsg_SetReplySubject(message, ""), VEXA_INVALID_SUBJECT);
  EXPECT_EQ(vexaMsg_SetReplySubject(message, std::string(200, 'r').c_str()),
            VEXA_INVALID_SUBJECT);
  ASSERT_EQ(vexaMsg_SetReplySubject(message, std::string(150, 'r').c_str()), VEXA_SUCCESS)
      << "a long reply takes the wide size prefix";
  ASSERT_EQ(vexaMsg_GetReplySubject(message, &reply), VEXA_SUCCESS);
  EXPECT_EQ(std::string(reply), std::string(150, 'r'));
  ASSERT_EQ(vexaMsg_SetReplySubject(message, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetReplySubject(message, &reply), VEXA_NOT_FOUND);

  uint16_t port = 0;
  EXPECT_EQ(vexaMsg_GetSource(message, &port), VEXA_NOT_FOUND);
  ASSERT_EQ(vexaMsg_SetSourcePort(message, 7500), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_GetSource(message, &port), VEXA_SUCCESS);
  EXPECT_EQ(port, 7500);
  // Replacing the kind must leave the source port and subject alone. The text below also shows
  // that the removed reply left no "return" behind.
  ASSERT_EQ(_vexaMsg_SetMsgType(message, "A"), VEXA_SUCCESS);
  EXPECT_EQ(envelopeText(message), "{sub=[Q.R] mtype=\"A\" cid=7500 data={}}");
  // Switches the view from the data to the whole envelope and back. The port is still in the bytes
  // throughout, but the getter finds it only after the second conversion has located the envelope
  // fields again.
  ASSERT_EQ(_vexaMsg_ConvertDataToEnvelope(message), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetSource(message, &port), VEXA_NOT_FOUND) << "positions are forgotten";
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(message), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetSource(message, &port), VEXA_SUCCESS);
}

// A received envelope with the given fields before "data" (an empty message).
Bytes receivedEnvelope(const Bytes& before) {
  Bytes fields = before;
  // The "data" value is a complete empty message: the size 8 in four bytes, then the four fixed
  // header bytes. It is appended after the caller's fields, so each test only spells out what
  // precedes it.
  Bytes data = {0x05, 'd', 'a', 't', 'a', 0x00, 0x01, 0x7A, 0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
  fields.insert(fields.end(), data.begin(), data.end());
  return messageFromFields(fields);
}

TEST(MsgEnvelope, ReceivedEnvelopesSetOwnerBits) {
  const Bytes sub = {0x04, 's', 'u', 'b', 0x00, 0x02, 0x79, 0x00, 0x06, 0x01, 0x03, 'x', 0x00};
  // The port is stored as two big-endian bytes: 0x1D4C is 7500, the value read back at the end of
  // this test.
  const Bytes cid = {0x04, 'c', 'i', 'd', 0x00, 0x0C, 0x02, 0x1D, 0x4C};
  const Bytes extra = {0x02, 'x', 0x00, 0x0B, 0x01, 0x01};
  const Bytes cmnam = {0x06, 'c', 'm', 'n', 'a', 'm', 0x00, 0x08, 0x02, 'c', 0x00};
  const Bytes ro = {0x03, 'r', 'o', 0x00, 0x16, 0x00};
  const Bytes e = {0x02, 'e', 0x00, 0x16, 0x00};
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const struct {
    const char* what;
    Bytes before;
    uint8_t bits;
  } cases[] = {
      {"standard fields", join({sub, cid, e}), 0},
      {"an extra field", join({sub, extra}), VEXAMSG_ENVELOPE_CHECK},
      {"certified messaging", join({cmnam}), VEXAMSG_ENVELOPE_CHECK | VEXAMSG_ENVELOPE_QVCM},
      {"routing", join({ro}), VEXAMSG_ENVELOPE_CHECK | VEXAMSG_ENVELOPE_QVRD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message(receivedEnvelope(c.before));
    ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(message), VEXA_SUCCESS);
    EXPECT_EQ(message.get()->ownerBits, c.bits);
    // The query leaves out the asker's own bit. In the certified messaging case the QVCM bit is
    // therefore masked from the expected value, while in the routing case the QVRD bit is not
    // masked by it.
    EXPECT_EQ(_vexaMsg_EnvelopeAnybodyElse(message, VEXAMSG_ENVELOPE_QVCM),
              c.bits & 0x7F & ~VEXAMSG_ENVELOPE_QVCM);
  }
  MessageHolder withSource(receivedEnvelope(join({sub, cid})));
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(withSource), VEXA_SUCCESS);
  uint16_t port = 0;
  ASSERT_EQ(vexaMsg_GetSource(withSource, &port), VEXA_SUCCESS);
  EXPECT_EQ(port, 7500);
  const char* subject = nullptr;
  ASSERT_EQ(vexaMsg_GetSendSubject(withSource, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "x");
  // These flags are set on a message already converted to its data view. After the preserve call
  // the envelope check must answer 0.
  _vexaMsg_SetEnvelopeQok(withSource);
  EXPECT_EQ(_vexaMsg_EnvelopeQokCheck(withSource), 1);
  _vexaMsg_PreserveEnvelopeOnSend(withSource);
  EXPECT_EQ(_vexaMsg_EnvelopeCheck(withSource), 0);
}

TEST(MsgEnvelope, ReceivedEnvelopesAreChecked) {
  // The subject claims 6 bytes in all, but its only element claims 7, so it would run past the end
  // of the subject.
  const Bytes badSub = {0x04, 's', 'u', 'b', 0x00, 0x02, 0x79, 0x00, 0x06, 0x01, 0x07, 'x', 0x00};
  // The string's size is 3 and its bytes are "abc", so there is no closing NUL inside the field.
  const Bytes badReturn = {0x07, 'r', 'e', 't', 'u', 'r', 'n', 0x00, 0x08, 0x03, 'a', 'b', 'c'};
  for (const Bytes& before : {badSub, badReturn}) {
    MessageHolder message(receivedEnvelope(before));
    EXPECT_EQ(_vexaMsg_ConvertEnvelopeToData(message), VEXA_CORRUPT_MESSAGE);
  }
}

TEST(MsgEnvelope, DataMovesToTheEnd) {
  // "data" first, then a field: viewing the data moves "data" last.
  Bytes fields = {0x05, 'd', 'a', 't', 'a', 0x00, 0x01, 0x7A, 0, 0, 0, 14, 0x99, 0x55, 0xEE,
                  0xAA, 0x02, 'v', 0x00, 0x0B, 0x01, 0x09, 0x02, 'e', 0x00, 0x16, 0x00};
  MessageHolder message(messageFromFields(fields));
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(message), VEXA_SUCCESS);
  int8_t v = 0;
  ASSERT_EQ(vexaMsg_GetI8Ex(message, "v", &v, 0), VEXA_SUCCESS);
  EXPECT_EQ(v, 9);
  // "e" followed "data" in the input and now precedes it. The inner message of 14 bytes, 8 of
  // header and 6 for "v", came through the move intact.
  EXPECT_EQ(envelopeText(message), "{e=[NONE] data={v=9}}");

  // An envelope without "data" gets an empty one; a "data" of another type
  // is carried inside a message.
  MessageHolder noData(messageFromFields({0x02, 'e', 0x00, 0x16, 0x00}));
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(noData), VEXA_SUCCESS);
  // Starts at 1 so that the 0 below can only come from the call.
  uint32_t count = 1;
  ASSERT_EQ(vexaMsg_GetNumFields(noData, &count), VEXA_SUCCESS);
  EXPECT_EQ(count, 0u);
  MessageHolder stringData(messageFromFields({0x05, 'd', 'a', 't', 'a', 0x00, 0x08, 0x02, 'z', 0}));
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(stringData), VEXA_SUCCESS);
  const char* text = nullptr;
  // The string is reached as a field named "_data_" of the new inner message, so callers still see
  // a message as the data.
  ASSERT_EQ(vexaMsg_GetStringEx(stringData, "_data_", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "z");
}

TEST(MsgEnvelope, ClearEnvelopeKeepsTheAddressing) {
  const Bytes sub = {0x04, 's', 'u', 'b', 0x00, 0x02, 0x79, 0x00, 0x06, 0x01, 0x03, 'x', 0x00};
  Bytes before = sub;
  const Bytes cmnam = {0x06, 'c', 'm', 'n', 'a', 'm', 0x00, 0x08, 0x02, 'c', 0x00};
  // A field without a name: name size 0, then a type and a size of 0. It checks that clearing also
  // removes fields that cannot be looked up by name.
  const Bytes nameless = {0x00, 0x16, 0x00};
  before.insert(before.end(), cmnam.begin(), cmnam.end());
  before.insert(before.end(), nameless.begin(), nameless.end());
  MessageHolder message(receivedEnvelope(before));
  ASSERT_EQ(_vexaMsg_ConvertEnvelopeToData(message), VEXA_SUCCESS);
  ASSERT_EQ(_vexaMsg_ClearEnvelope(message), VEXA_SUCCESS);
  EXPECT_EQ(envelopeText(message), "{sub=[x] data={}}");
  EXPECT_EQ(_vexaMsg_EnvelopeCheck(message), 0);
}

TEST(MsgEnvelope, FindSendSubjectWithoutAnIndex) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "P.Q"), VEXA_SUCCESS);
  Bytes wire = envelopeBytes(message);
  // Built from the raw envelope bytes and never converted, so the subject has to be found by
  // walking the bytes alone.
  MessageHolder received(wire);
  const void* subject = _vexaMsg_FindSendSubject(received);
  ASSERT_NE(subject, nullptr);
  char text[256];
  EXPECT_STREQ(_vexaSubject_ToString(text, sizeof text, subject), "P.Q");
  EXPECT_EQ(received.get()->indexValid, 0u) << "no index was built";
  EXPECT_EQ(_vexaMsg_FindSendSubject(nullptr), nullptr);
}

TEST(MsgEnvelope, CopyShellSharesTheBuffer) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "v", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "S.T"), VEXA_SUCCESS);
  vexaMsg shell = nullptr;
  ASSERT_EQ(_vexaMsg_CopyShell(&shell, message), VEXA_SUCCESS);
  EXPECT_EQ(shell->buffer, message.get()->buffer);
  const char* subject = nullptr;
  ASSERT_EQ(vexaMsg_GetSendSubject(shell, &subject), VEXA_SUCCESS);
  EXPECT_STREQ(subject, "S.T");
  // The shell shares its buffer until this first change, which must give it a buffer of its own.
  // Without that, the field would appear in the original too. The shell is a separate object and
  // is destroyed separately.
  ASSERT_EQ(vexaMsg_AddI32Ex(shell, "only", 1, 0), VEXA_SUCCESS);
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  EXPECT_EQ(count, 1u) << "the original is not changed";
  vexaMsg_Destroy(shell);
}

}  // namespace
