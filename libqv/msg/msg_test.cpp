// The message object and its field operations: creation over bytes and
// buffers, references that survive changes, dispatch ownership, and the
// add, update, get and remove rules.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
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

// Creation judges only the header: a 4-byte big-endian length that counts the header itself, then
// four marker bytes. Each input breaks one rule, and the status tells which one.
TEST(MsgObject, CreateFromBytesChecksTheHeader) {
  vexaMsg message = nullptr;
  Bytes wrongMagic = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAB};
  EXPECT_EQ(vexaMsg_CreateFromBytes(&message, wrongMagic.data()), VEXA_INVALID_MESSAGE);
  // The marker bytes are right but the length says 4, less than the 8 bytes the header alone
  // takes, so the message counts as corrupt rather than as not a message.
  Bytes tooSmall = {0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA};
  EXPECT_EQ(vexaMsg_CreateFromBytes(&message, tooSmall.data()), VEXA_CORRUPT_MESSAGE);
  // The checked variant is also told how many bytes are readable. With 8 readable the header can
  // be judged and its claim of 20 is refused as corrupt; with 4 there is not even a full header,
  // so the bytes are not taken for a message at all.
  Bytes claimsMore = {0, 0, 0, 20, 0x99, 0x55, 0xEE, 0xAA};
  EXPECT_EQ(_vexaMsg_CreateFromBytesChecked(&message, claimsMore.data(), 8),
            VEXA_CORRUPT_MESSAGE);
  EXPECT_EQ(_vexaMsg_CreateFromBytesChecked(&message, claimsMore.data(), 4),
            VEXA_INVALID_MESSAGE);
  EXPECT_EQ(vexaMsg_CreateFromBytes(nullptr, tooSmall.data()), VEXA_INVALID_ARGUMENT);

  // A damaged field is found at the first access, not at creation.
  Bytes damaged = messageFromFields({0x02, 'o', 0x00, 0x07, 0x79});
  ASSERT_EQ(vexaMsg_CreateFromBytes(&message, damaged.data()), VEXA_SUCCESS);
  uint32_t count;
  // Creation succeeded on the same bytes, so a caller must be ready for a corrupt status from the
  // first read, even from a plain field count. The message still has to be destroyed.
  EXPECT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_CORRUPT_MESSAGE);
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_SUCCESS);
}

TEST(MsgObject, CreateFromBufferSharesTheBytes) {
  MessageHolder source;
  ASSERT_EQ(vexaMsg_AddStringEx(source, "s", "shared bytes of a received frame", 0), VEXA_SUCCESS);
  Bytes wire = bytesOf(source);
  // The message is placed 16 bytes into the buffer to show that a view may start at an offset and
  // that its positions are counted from there.
  vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(wire.size() + 16));
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->data + 16, wire.data(), wire.size());

  vexaMsg view = nullptr;
  // Starting one byte early puts the low length byte where the first marker byte should be, so the
  // marker check fails whatever the unset byte 15 holds.
  EXPECT_EQ(_vexaMsg_CreateFromBuffer(&view, buffer, 15), VEXA_INVALID_MESSAGE);
  ASSERT_EQ(_vexaMsg_CreateFromBuffer(&view, buffer, 16), VEXA_SUCCESS);
  // One reference belongs to this test and one to the view, so the bytes stay alive until both
  // have let go.
  EXPECT_EQ(buffer->references, 2);
  EXPECT_EQ(view->buffer, buffer) << "no copy";
  EXPECT_EQ(view->indexValid, 0u) << "nothing decoded yet";
  const char* text = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(view, "s", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "shared bytes of a received frame");
  // The text starts 13 bytes into the message: 8 of header and 5 for what precedes the value in a
  // field with a one-letter name and a short string. The getter returns that address itself,
  // without making a copy.
  EXPECT_EQ(text, reinterpret_cast<const char*>(buffer->data + 16 + 13)) << "points in place";

  // A change moves the view to bytes of its own; the buffer is untouched.
  ASSERT_EQ(vexaMsg_AddI32Ex(view, "n", 1, 0), VEXA_SUCCESS);
  // The bytes may have other readers, so an add must not write into them. The view takes a
  // different buffer first, and text handed out earlier still points into the old one.
  EXPECT_NE(view->buffer, buffer);
  EXPECT_STREQ(text, "shared bytes of a received frame") << "the handed-out text stays readable";
  EXPECT_EQ(std::memcmp(buffer->data + 16, wire.data(), wire.size()), 0);
  vexaMsg_Destroy(view);
  // By the time the view is destroyed it has given back its reference, including any it kept for
  // the text it handed out. Only the test's own is left, and the release below drops it.
  EXPECT_EQ(buffer->references, 1);
  _vexaBuffer_Release(buffer);

  // A size that runs past the buffer is refused.
  vexaBuffer* shortBuffer = _vexaBuffer_Create(static_cast<uint32_t>(wire.size() - 1));
  std::memcpy(shortBuffer->data, wire.data(), wire.size() - 1);
  EXPECT_EQ(_vexaMsg_CreateFromBuffer(&view, shortBuffer, 0), VEXA_CORRUPT_MESSAGE);
  _vexaBuffer_Release(shortBuffer);
}

// A received message is shared by threads that only read it (client links
// writing it out, the daemon copying it for its own handlers), so copying
// it or taking its bytes must not store into it: here its bytes lie on a
// read-only page, where any store faults.
TEST(MsgObject, CopyingAReceivedViewOnlyReadsIt) {
  MessageHolder source;
  ASSERT_EQ(vexaMsg_AddStringEx(source, "s", "received once, read by many", 0), VEXA_SUCCESS);
  Bytes wire = bytesOf(source);
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Protection works on whole pages, so the message has to fit in the single page that is mapped.
  ASSERT_LE(wire.size(), page);
  void* mapped = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  std::memcpy(mapped, wire.data(), wire.size());
  // The page must be filled before this call; from here on a store into it ends the test with a
  // fault instead of a failed expectation.
  ASSERT_EQ(mprotect(mapped, page, PROT_READ), 0);
  vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(wire.size()));
  ASSERT_NE(buffer, nullptr);
  // The buffer's own allocation is remembered because its data pointer is about to be aimed at the
  // mapped page, and the original has to be back in place before the buffer is released.
  unsigned char* ownData = buffer->data;
  buffer->data = static_cast<unsigned char*>(mapped);

  vexaMsg view = nullptr;
  ASSERT_EQ(_vexaMsg_CreateFromBuffer(&view, buffer, 0), VEXA_SUCCESS);
  vexaMsg copy = nullptr;
  ASSERT_EQ(vexaMsg_CreateCopy(view, &copy), VEXA_SUCCESS);
  const void* bytes = nullptr;
  ASSERT_EQ(vexaMsg_GetAsBytes(view, &bytes), VEXA_SUCCESS);
  // Equal addresses show that taking the bytes of an unchanged view hands out the page itself,
  // with nothing rebuilt or copied.
  EXPECT_EQ(bytes, mapped);
  EXPECT_EQ(bytesOf(copy), wire);
  // The order of the cleanup matters: both messages go while the buffer still points at the page,
  // then the buffer gets its own data back and is released, and the page is unmapped last.
  vexaMsg_Destroy(copy);
  vexaMsg_Destroy(view);

  buffer->data = ownData;
  _vexaBuffer_Release(buffer);
  munmap(mapped, page);
}

TEST(MsgObject, HandedOutValuesSurviveChangesUntilCleared) {
  MessageHolder message;
  // The mark is set before any value is handed out. Clearing later gives back what was retained
  // since, so the pointers fetched in between are valid only up to that call.
  ASSERT_EQ(vexaMsg_MarkReferences(message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "a", "first value", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "b", "second", 0), VEXA_SUCCESS);
  const char* a = nullptr;
  ASSERT_EQ(vexaMsg_GetStringEx(message, "a", &a, 0), VEXA_SUCCESS);
  const int32_t values[] = {1, 2, 3};
  // The getter hands out an aligned array of native integers, which lives in a block that the
  // message keeps. The string above instead points into the message's bytes, so the two pointers
  // test two kinds of retained memory.
  ASSERT_EQ(vexaMsg_AddI32ArrayEx(message, "v", values, 3, 0), VEXA_SUCCESS);
  const int32_t* array = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vexaMsg_GetI32ArrayEx(message, "v", &array, &count, 0), VEXA_SUCCESS);

  ASSERT_EQ(vexaMsg_RemoveFieldEx(message, "a", 0), VEXA_SUCCESS);
  // Removing the field and then adding fifty more, all under the same name, which is allowed,
  // shifts and grows the bytes. Without retention the two pointers would be left dangling or show
  // other data.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(vexaMsg_AddI32Ex(message, "x", i, 0), VEXA_SUCCESS);
  EXPECT_STREQ(a, "first value");
  EXPECT_EQ(array[2], 3);
  EXPECT_EQ(vexaMsg_ClearReferences(message), VEXA_SUCCESS);
  EXPECT_EQ(message.get()->blocks, nullptr) << "the array block was given back";
  EXPECT_EQ(message.get()->buffers, nullptr) << "and the retained buffers";
  // The first clear used up the only mark. A message that once had a mark answers differently from
  // one that never had any, as the unmarked message below shows.
  EXPECT_EQ(vexaMsg_ClearReferences(message), VEXA_NOT_PERMITTED) << "no mark left";

  MessageHolder unmarked;
  EXPECT_EQ(vexaMsg_ClearReferences(unmarked), VEXA_INVALID_MESSAGE);
}

TEST(MsgObject, DispatchOwnershipAndDetach) {
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  void* closure = nullptr;
  uint32_t event = 0;
  // Event and closure exist only once a delivery has been recorded; before that both getters
  // refuse, instead of returning zero or null as if it were an answer.
  EXPECT_EQ(vexaMsg_GetClosure(message, &closure), VEXA_INVALID_MESSAGE);
  EXPECT_EQ(vexaMsg_GetEvent(message, &event), VEXA_INVALID_MESSAGE);
  EXPECT_EQ(vexaMsg_Detach(message), VEXA_NOT_PERMITTED) << "not held by a dispatch";

  // As a dispatch holds it: destroy refused, detach hands it over.
  int tag = 0;
  // These two internal calls put the message in the state it has inside a callback: the delivery
  // supplies event and closure, and the second call takes the right to destroy away from the
  // callback.
  _vexaMsg_SetDelivery(message, 1234, &tag);
  _vexaMsg_DisableDestroy(message);
  EXPECT_EQ(vexaMsg_GetEvent(message, &event), VEXA_SUCCESS);
  EXPECT_EQ(event, 1234u);
  EXPECT_EQ(vexaMsg_GetClosure(message, &closure), VEXA_SUCCESS);
  EXPECT_EQ(closure, &tag);
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_NOT_PERMITTED);
  // Detaching makes the caller responsible for the message. It works once for each hold, so the
  // second attempt is refused like the one made before any dispatch.
  EXPECT_EQ(vexaMsg_Detach(message), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_Detach(message), VEXA_NOT_PERMITTED);
  // After a detach there are two parties, the dispatch and the new owner. The message must outlive
  // the release by the dispatch, and the destroy that was refused earlier now succeeds.
  _vexaMsg_Release(message);  // the dispatch lets go
  EXPECT_EQ(vexaMsg_Destroy(message), VEXA_SUCCESS);
}

TEST(MsgObject, BytesSizesAndExpansion) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "abc", 0), VEXA_SUCCESS);
  // The message takes 17 bytes: 8 of header, 5 before the value, and 4 for \"abc\" with its
  // terminating zero. A buffer of 16 is therefore one byte short and 17 is just enough.
  std::vector<unsigned char> copy(17);
  EXPECT_EQ(vexaMsg_GetAsBytesCopy(message, copy.data(), 16), VEXA_INSUFFICIENT_BUFFER);
  EXPECT_EQ(vexaMsg_GetAsBytesCopy(message, copy.data(), 17), VEXA_SUCCESS);
  EXPECT_EQ(copy, bytesOf(message));

  vexaMsg exact = nullptr;
  ASSERT_EQ(vexaMsg_CreateFromBytes(&exact, copy.data()), VEXA_SUCCESS);
  // The argument is a change in capacity, not a new size. A message made from bytes has no spare
  // room here, so even -1 would cut into its contents; after growing by 100, the same 100 can be
  // given back.
  EXPECT_EQ(vexaMsg_Expand(exact, -1), VEXA_INVALID_ARGUMENT) << "never below the length";
  EXPECT_EQ(vexaMsg_Expand(exact, 100), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_Expand(exact, -100), VEXA_SUCCESS);
  vexaMsg_Destroy(exact);

  vexaMsg duplicate = nullptr;
  ASSERT_EQ(vexaMsg_CreateCopy(message, &duplicate), VEXA_SUCCESS);
  EXPECT_EQ(bytesOf(duplicate), bytesOf(message));
  vexaMsg_Destroy(duplicate);

  vexaMsg gone = nullptr;
  ASSERT_EQ(vexaMsg_Create(&gone), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_Destroy(gone), VEXA_SUCCESS);
}

TEST(MsgFields, AddValidation) {
  MessageHolder message;
  EXPECT_EQ(vexaMsg_AddI32Ex(message, "n", 1, 9), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddI32Ex(message, "m", 2, 9), VEXA_FIELD_ID_IN_USE);
  // A nonzero id needs a name to go with it. Without an id a null name is allowed, as the lookup
  // test shows.
  EXPECT_EQ(vexaMsg_AddI32Ex(message, nullptr, 2, 3), VEXA_NOT_PERMITTED);
  // The terminating zero counts towards the limit: 127 letters need 128 bytes and are refused,
  // while 126 letters need 127 and are the longest name accepted.
  EXPECT_EQ(vexaMsg_AddI32Ex(message, std::string(127, 'n').c_str(), 1, 0), VEXA_INVALID_NAME);
  EXPECT_EQ(vexaMsg_AddI32Ex(message, std::string(126, 'n').c_str(), 1, 0), VEXA_SUCCESS);
  const int32_t values[] = {1};
  EXPECT_EQ(vexaMsg_AddI32ArrayEx(message, "a", values, 0, 0), VEXA_INVALID_FIELD_COUNT);
  EXPECT_EQ(vexaMsg_AddI32ArrayEx(message, "a", nullptr, 1, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaMsg_AddStringEx(message, "s", nullptr, 0), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(vexaMsg_AddMsgEx(message, "self", message, 0), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaMsg_AddField(message, nullptr), VEXA_INVALID_FIELD);
  // With both arguments null the message is reported, so it is checked before the field.
  EXPECT_EQ(vexaMsg_AddField(nullptr, nullptr), VEXA_INVALID_MESSAGE);
  vexaMsgField wrongSize{};
  wrongSize.name = "w";
  wrongSize.type = VEXAMSG_I32;
  // A field passed as a struct carries its own element size, and it has to agree with the type: a
  // 32-bit integer takes 4 bytes, not 2.
  wrongSize.size = 2;
  wrongSize.count = 1;
  EXPECT_EQ(vexaMsg_AddField(message, &wrongSize), VEXA_INVALID_SIZE);
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  // The two fields are \"n\" and the one with the 126-letter name.
  EXPECT_EQ(count, 2u) << "failed adds changed nothing";
}

TEST(MsgFields, LookupRules) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "k", 1, 6), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "k", 2, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "plain", 3, 0), VEXA_SUCCESS);
  int32_t value = 0;
  // Id 5 is not in the message, so the lookup falls back to the name. The first \"k\" found
  // carries id 6, which contradicts the 5 asked for, and the value is not returned.
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "k", &value, 5), VEXA_FIELD_ID_CONFLICT);
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "plain", &value, 5), VEXA_SUCCESS);
  EXPECT_EQ(value, 3) << "a field without an id is the result";
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "ignored", &value, 6), VEXA_SUCCESS);
  EXPECT_EQ(value, 1) << "an id is looked up first";

  vexaMsgField field;
  // Instances of a name count from 1, so 2 is the second \"k\". Indexes count from 0, so with
  // three fields index 3 is already past the end.
  EXPECT_EQ(vexaMsg_GetFieldInstance(message, "k", &field, 0), VEXA_INVALID_INSTANCE);
  ASSERT_EQ(vexaMsg_GetFieldInstance(message, "k", &field, 2), VEXA_SUCCESS);
  EXPECT_EQ(field.data.i32, 2);
  EXPECT_EQ(vexaMsg_GetFieldInstance(message, "k", &field, 3), VEXA_NOT_FOUND);
  EXPECT_EQ(vexaMsg_GetFieldByIndex(message, &field, 3), VEXA_NOT_FOUND);

  MessageHolder noIds;
  ASSERT_EQ(vexaMsg_AddI32Ex(noIds, nullptr, 8, 0), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_GetI32Ex(noIds, nullptr, &value, 4), VEXA_NOT_FOUND)
      << "an id, no id map and no name";
  // With neither name nor id the lookup matches the field that has no name, so such a field can
  // still be read.
  EXPECT_EQ(vexaMsg_GetI32Ex(noIds, nullptr, &value, 0), VEXA_SUCCESS);
  EXPECT_EQ(value, 8);
}

TEST(MsgFields, RemovalFreesIdsAndKeepsTheRestReadable) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "a", "x", 1), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "b", "y", 2), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "c", "z", 3), VEXA_SUCCESS);
  // Instance 0 is refused here with a different status than in the instance getter.
  EXPECT_EQ(vexaMsg_RemoveFieldInstance(message, "c", 0), VEXA_INVALID_ARGUMENT);
  ASSERT_EQ(vexaMsg_RemoveFieldInstance(message, "c", 1), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_AddStringEx(message, "c2", "again", 3), VEXA_SUCCESS) << "the id is free";
  ASSERT_EQ(vexaMsg_RemoveFieldEx(message, nullptr, 1), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_RemoveFieldEx(message, "a", 0), VEXA_NOT_FOUND);
  const char* text = nullptr;
  // Field \"b\" lay behind the removed \"a\" and has moved down. Finding it by id shows that the
  // recorded positions followed the move.
  ASSERT_EQ(vexaMsg_GetStringEx(message, nullptr, &text, 2), VEXA_SUCCESS);
  EXPECT_STREQ(text, "y");
  ASSERT_EQ(vexaMsg_GetStringEx(message, "c2", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "again");

  ASSERT_EQ(vexaMsg_Reset(message), VEXA_SUCCESS);
  // The count starts at 1 so that the zero expected below must have been written by the call. An
  // empty message is its 8-byte header and nothing else.
  uint32_t count = 1, size = 0;
  EXPECT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_SUCCESS);
  EXPECT_EQ(count, 0u);
  vexaMsg_GetByteSize(message, &size);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(vexaMsg_GetSendSubject(message, &text), VEXA_NOT_FOUND);
  EXPECT_EQ(vexaMsg_AddI32Ex(message, "a", 1, 1), VEXA_SUCCESS) << "the id map was emptied";
}

TEST(MsgFields, UpdateInPlaceGrowsAndShrinks) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "four", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "after", 77, 5), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddF64Ex(message, "last", 2.5, 0), VEXA_SUCCESS);
  uint32_t before = 0;
  vexaMsg_GetByteSize(message, &before);

  const std::string longText(100, 'L');
  // The value grows from 5 bytes to 101, terminating zeros included, so the two fields behind it
  // move up by at least 96. They are read back by id and by name because both ways of lookup
  // depend on the new positions.
  ASSERT_EQ(vexaMsg_UpdateStringEx(message, "s", longText.c_str(), 0), VEXA_SUCCESS);
  const char* text = nullptr;
  int32_t after = 0;
  double last = 0;
  ASSERT_EQ(vexaMsg_GetStringEx(message, "s", &text, 0), VEXA_SUCCESS);
  EXPECT_EQ(text, longText);
  ASSERT_EQ(vexaMsg_GetI32Ex(message, nullptr, &after, 5), VEXA_SUCCESS);
  EXPECT_EQ(after, 77);
  ASSERT_EQ(vexaMsg_GetF64Ex(message, "last", &last, 0), VEXA_SUCCESS);
  EXPECT_EQ(last, 2.5);

  ASSERT_EQ(vexaMsg_UpdateStringEx(message, "s", "four", 0), VEXA_SUCCESS);
  uint32_t shrunk = 0;
  vexaMsg_GetByteSize(message, &shrunk);
  // Shrinking must give back all the bytes that growing added, including any needed to write the
  // larger size, so the total is exactly what it was.
  EXPECT_EQ(shrunk, before);
  // Reading a fresh message made from the bytes leaves out whatever the first one has cached about
  // its fields, so it proves the encoding itself is right.
  MessageHolder reread(bytesOf(message));
  ASSERT_EQ(vexaMsg_GetI32Ex(reread, "after", &after, 0), VEXA_SUCCESS);
  EXPECT_EQ(after, 77);

  // An update keeps the type of the existing field. A mismatch is an error and does not replace
  // the string.
  EXPECT_EQ(vexaMsg_UpdateI32Ex(message, "s", 1, 0), VEXA_INVALID_TYPE);
  EXPECT_EQ(vexaMsg_UpdateI32Ex(message, "new", 9, 0), VEXA_SUCCESS) << "adds when missing";
  ASSERT_EQ(vexaMsg_UpdateF64Ex(message, "last", 3.5, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_GetF64Ex(message, "last", &last, 0), VEXA_SUCCESS);
  EXPECT_EQ(last, 3.5);
}

// A value that shrank must be able to grow again, whether its field is the
// last one, has fields after it, or sits in the data of an addressed message.
TEST(MsgFields, UpdatedStringGrowsAgainAfterShrinking) {
  // Sizes include the terminating zero, so 1 stands for the empty string. The sequences mix jumps
  // with a growth of a single byte, 119 to 120, and 70000 no longer fits a 16-bit size.
  const std::vector<std::vector<size_t>> sequences = {
      {1, 300, 1, 600}, {1, 300, 600}, {600, 1, 300, 2}, {1, 40000, 1, 70000, 119, 120}};
  enum Place { kLast, kFollowed, kAddressed };
  for (Place place : {kLast, kFollowed, kAddressed}) {
    for (const auto& sizes : sequences) {
      std::string trace = "place " + std::to_string(place) + ", sizes";
      for (size_t size : sizes) trace += " " + std::to_string(size);
      SCOPED_TRACE(trace);
      MessageHolder message;
      ASSERT_EQ(vexaMsg_AddI32Ex(message, "before", 5, 0), VEXA_SUCCESS);
      ASSERT_EQ(vexaMsg_AddStringEx(message, "s", "", 0), VEXA_SUCCESS);
      if (place == kFollowed) {
        ASSERT_EQ(vexaMsg_AddF64Ex(message, "after", 1.5, 0), VEXA_SUCCESS);
      }
      if (place == kAddressed) {
        ASSERT_EQ(vexaMsg_SetSendSubject(message, "a.b"), VEXA_SUCCESS);
      }
      for (size_t size : sizes) {
        // The fill letter depends on the size, 300 giving 'o' and 600 giving 'c', so bytes left
        // over from the previous value show up in the comparison.
        const std::string text(size - 1, static_cast<char>('a' + size % 26));
        ASSERT_EQ(vexaMsg_UpdateStringEx(message, "s", text.c_str(), 0), VEXA_SUCCESS)
            << "update to " << size << " bytes";
        MessageHolder reread(bytesOf(message));
        // Each step is checked twice: through the updated message, whose index must have followed
        // the change, and through a fresh one that decodes the bytes from the start.
        for (vexaMsg m : {message.get(), reread.get()}) {
          const char* got = nullptr;
          ASSERT_EQ(vexaMsg_GetStringEx(m, "s", &got, 0), VEXA_SUCCESS);
          EXPECT_EQ(got, text);
          int32_t before = 0;
          ASSERT_EQ(vexaMsg_GetI32Ex(m, "before", &before, 0), VEXA_SUCCESS);
          EXPECT_EQ(before, 5);
          double after = 0;
          EXPECT_EQ(vexaMsg_GetF64Ex(m, "after", &after, 0),
                    place == kFollowed ? VEXA_SUCCESS : VEXA_NOT_FOUND);
          if (place == kFollowed) {
            EXPECT_EQ(after, 1.5);
          }
        }
      }
      if (place == kAddressed) {
        // The subject is read after the whole sequence, since growing and shrinking the field data
        // must not disturb the address kept with it.
        const char* subject = nullptr;
        ASSERT_EQ(vexaMsg_GetSendSubject(message, &subject), VEXA_SUCCESS);
        EXPECT_STREQ(subject, "a.b");
      }
    }
  }
}

// Values that the encoder refuses only once room has been made for them:
// the fields after them, moved up for that room, come back.
TEST(MsgFields, RefusedUpdateLeavesTheMessageAsItWas) {
  const int32_t zeros[300] = {};
  // Seconds are held as a signed 40-bit number, whose largest value is 2^39 - 1. This date is one
  // second past it.
  vexaMsgDateTime tooLate{int64_t{1} << 39, 0};
  struct Case {
    const char* what;
    std::function<vexaStatus(vexaMsg)> add;
    std::function<vexaStatus(vexaMsg)> update;
    vexaStatus refused;
  } cases[] = {
      {"date beyond 40 bits of seconds",
       [](vexaMsg m) {
         vexaMsgDateTime date{5, 0};
         return vexaMsg_AddDateTimeEx(m, "v", &date, 0);
       },
       [&](vexaMsg m) { return vexaMsg_UpdateDateTimeEx(m, "v", &tooLate, 0); },
       VEXA_INVALID_ARGUMENT},
      {"integer of the wrong width", [](vexaMsg m) { return vexaMsg_AddI32Ex(m, "v", 3, 0); },
       [](vexaMsg m) {
         vexaMsgField field{};
         field.name = "v";
         field.type = VEXAMSG_I32;
         field.size = 8;
         field.count = 1;
         return vexaMsg_UpdateField(m, &field);
       },
       VEXA_INVALID_SIZE},
      {"array of the wrong element width",
       [&](vexaMsg m) { return vexaMsg_AddI32ArrayEx(m, "v", zeros, 1, 0); },
       [&](vexaMsg m) {
         vexaMsgField field{};
         field.name = "v";
         field.type = VEXAMSG_I32ARRAY;
         field.size = 8;
         // The field holds one element of 4 bytes, while this update describes 300 of 8, or 2400
         // bytes. Room for them has to be opened in front of the next field before the width is
         // refused.
         field.count = 300;
         field.data.array = zeros;
         return vexaMsg_UpdateField(m, &field);
       },
       VEXA_INVALID_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageHolder message;
    ASSERT_EQ(c.add(message), VEXA_SUCCESS);
    // This field lies directly behind the one being updated, so it is the one that gets damaged if
    // a refused update does not close the gap again.
    ASSERT_EQ(vexaMsg_AddStringEx(message, "after", "still here", 0), VEXA_SUCCESS);
    const Bytes before = bytesOf(message);
    EXPECT_EQ(c.update(message), c.refused);
    // Comparing every byte also covers the length in the header and the old value, which a check
    // of the fields alone could miss.
    EXPECT_EQ(bytesOf(message), before);
    MessageHolder reread(bytesOf(message));
    uint32_t count = 0;
    ASSERT_EQ(vexaMsg_GetNumFields(reread, &count), VEXA_SUCCESS);
    EXPECT_EQ(count, 2u);
    const char* text = nullptr;
    ASSERT_EQ(vexaMsg_GetStringEx(reread, "after", &text, 0), VEXA_SUCCESS);
    EXPECT_STREQ(text, "still here");
  }
}

TEST(MsgFields, TypedGettersConvertWhereTheTypeAllows) {
  MessageHolder message;
  ASSERT_EQ(vexaMsg_AddStringEx(message, "twelve", "12", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "letter", "q", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddBoolEx(message, "flag", 1, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI16Ex(message, "small", -3, 0), VEXA_SUCCESS);
  int32_t value = -1;
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "twelve", &value, 0), VEXA_SUCCESS);
  EXPECT_EQ(value, 12);
  // Text converts to a number only if it reads as one: \"12\" does and \"q\" does not.
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "letter", &value, 0), VEXA_CONVERSION_FAILED);
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "flag", &value, 0), VEXA_SUCCESS);
  EXPECT_EQ(value, 1);
  int64_t wide = 0;
  // Widening keeps the sign, so the 16-bit -3 stays -3 in 64 bits and does not become 65533.
  EXPECT_EQ(vexaMsg_GetI64Ex(message, "small", &wide, 0), VEXA_SUCCESS);
  EXPECT_EQ(wide, -3);
  const char* text = nullptr;
  EXPECT_EQ(vexaMsg_GetStringEx(message, "small", &text, 0), VEXA_SUCCESS);
  EXPECT_STREQ(text, "-3");
  vexaMsg nested;
  EXPECT_EQ(vexaMsg_GetMsgEx(message, "twelve", &nested, 0), VEXA_CONVERSION_FAILED);
  const vexaMsg* messages;
  uint32_t count;
  // For a message array the wrong field type is reported as an invalid argument, unlike the single
  // message above, which reports a failed conversion.
  EXPECT_EQ(vexaMsg_GetMsgArrayEx(message, "twelve", &messages, &count, 0),
            VEXA_INVALID_ARGUMENT);
  vexaMsgDateTime date;
  EXPECT_EQ(vexaMsg_GetDateTimeEx(message, "twelve", &date, 0), VEXA_CONVERSION_FAILED);
  uint16_t port;
  EXPECT_EQ(vexaMsg_GetIPPort16Ex(message, "small", &port, 0), VEXA_CONVERSION_FAILED)
      << "ports convert only from text";
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "missing", &value, 0), VEXA_NOT_FOUND);
  EXPECT_EQ(vexaMsg_GetI32Ex(message, "twelve", nullptr, 0), VEXA_INVALID_ARGUMENT);
}

TEST(MsgFields, ArraysAndNestedArrays) {
  MessageHolder message;
  // The second value has only the top bit set, which tells apart a signed and an unsigned reading
  // of the same 64 bits.
  const uint64_t big[] = {1, uint64_t{1} << 63};
  ASSERT_EQ(vexaMsg_AddU64ArrayEx(message, "u", big, 2, 0), VEXA_SUCCESS);
  const char* texts[] = {"alpha", "", "gamma"};
  ASSERT_EQ(vexaMsg_AddStringArrayEx(message, "t", texts, 3, 0), VEXA_SUCCESS);
  MessageHolder one, two;
  vexaMsg_AddI32Ex(one, "i", 1, 0);
  vexaMsg_AddI32Ex(two, "i", 2, 0);
  const vexaMsg elements[] = {one, two};
  ASSERT_EQ(vexaMsg_AddMsgArrayEx(message, "m", elements, 2, 0), VEXA_SUCCESS);

  MessageHolder back(bytesOf(message));
  const uint64_t* u = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(vexaMsg_GetU64ArrayEx(back, "u", &u, &count, 0), VEXA_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(u[1], uint64_t{1} << 63);
  const int64_t* asSigned = nullptr;
  ASSERT_EQ(vexaMsg_GetI64ArrayEx(back, "u", &asSigned, &count, 0), VEXA_SUCCESS);
  // Same-width integer arrays convert by keeping the bits, without a range check: 2^63 read as
  // signed is the smallest 64-bit integer.
  EXPECT_EQ(asSigned[1], INT64_MIN);
  const char** strings = nullptr;
  ASSERT_EQ(vexaMsg_GetStringArrayEx(back, "t", &strings, &count, 0), VEXA_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(strings[0], "alpha");
  // The empty string in the middle keeps its place, so the elements after it are not shifted.
  EXPECT_STREQ(strings[1], "");
  EXPECT_STREQ(strings[2], "gamma");
  const vexaMsg* nested = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgArrayEx(back, "m", &nested, &count, 0), VEXA_SUCCESS);
  ASSERT_EQ(count, 2u);
  int32_t i = 0;
  // The nested messages come out of the outer one, and the test reads them without destroying
  // them.
  ASSERT_EQ(vexaMsg_GetI32Ex(nested[1], "i", &i, 0), VEXA_SUCCESS);
  EXPECT_EQ(i, 2);

  const int16_t shorts[] = {-1, 2};
  ASSERT_EQ(vexaMsg_AddI16ArrayEx(message, "s", shorts, 2, 0), VEXA_SUCCESS);
  const uint16_t* relabelled = nullptr;
  ASSERT_EQ(vexaMsg_GetU16ArrayEx(message, "s", &relabelled, &count, 0), VEXA_SUCCESS);
  // The 16-bit -1 keeps its bits and reads as 65535. Reading the same field as doubles converts
  // each element by value instead, giving -1.0.
  EXPECT_EQ(relabelled[0], 0xFFFF);
  const double* doubles = nullptr;
  ASSERT_EQ(vexaMsg_GetF64ArrayEx(message, "s", &doubles, &count, 0), VEXA_SUCCESS);
  EXPECT_EQ(doubles[0], -1.0);
}

}  // namespace
