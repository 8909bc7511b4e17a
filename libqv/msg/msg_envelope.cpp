// The envelope of a message in transit: an outer message whose fields carry
// the addressing ("sub", "mtype", "return", "cid" and fields of other
// layers) and whose last field "data" is the application's message, nested
// as a Msg field. The object normally views only that data; the envelope
// values are reached through positions remembered when the envelope was
// scanned, and envelope setters switch to the envelope view, change a
// field and switch back.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "derror.h"
#include "msg_field.h"
#include "msg_internal.h"
#include "util/byte_order.h"

namespace vexa::msg {
namespace {

constexpr uint32_t kMaxSendSubject = 200;
constexpr uint32_t kMaxInboxSubject = 255;
// The two reply limits measure different things. This one bounds what _vexaSubject_MeasureString
// returns when a reply subject is set; the next bounds the characters, without the NUL, of a
// "return" field found in an envelope.
constexpr uint32_t kMaxReplyMeasure = 200;
constexpr uint32_t kMaxReplyCharacters = 254;
constexpr std::string_view kInboxPrefix = "_INBOX.";

// The head of the "data" field: name-size 5, "data", NUL, type Msg, 122.
constexpr unsigned char kDataHead[] = {5, 'd', 'a', 't', 'a', 0, VEXAMSG_MSG, kPrefixU32};
// The placeholder header of an envelope under construction.
constexpr unsigned char kPlaceholder[] = {'L', 'E', 'N', '|', 'M', 'A', 'G', '|'};

// Offset 0 can stand for "no data view" because a message starts with its own header, so nested
// data cannot begin there. A plain message and an envelope being viewed whole look the same to
// this test.
bool viewsData(const vexaMsgObject* message) { return message->dataOffset != 0; }

// Needs a valid index. The stored name size counts the NUL, so 4 for "sub" yields three
// characters. The view points into the message's bytes and must not be used after they move or
// change.
std::string_view nameOf(vexaMsgObject* message, uint32_t i) {
  const IndexEntry& entry = message->index[i];
  if (entry.nameSize == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(bytesOf(message) + entry.offset),
                          entry.nameSize - 1u);
}

// Moves the whole message up by `by` bytes and writes `head` in front.
vexaStatus insertFront(vexaMsgObject* message, const unsigned char* head, uint32_t by) {
  // Other shells may share these bytes, so the message needs its own copy before they are shifted.
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  // Subtracting from the capacity avoids the overflow that length + by could have.
  if (message->capacity - message->length < by) {
    if (vexaStatus status = expand(message, static_cast<int32_t>(by)); status != VEXA_SUCCESS)
      return status;
  }
  // Fetched after makePrivate and expand, since either may replace the buffer.
  unsigned char* bytes = bytesOf(message);
  // The old and new ranges overlap whenever the message is longer than `by`, hence memmove.
  std::memmove(bytes + by, bytes, message->length);
  std::memcpy(bytes, head, by);
  message->length += by;
  // Index offsets count from the start of the buffer, so they move with the bytes. dataOffset and
  // the positions are left to the callers, which come here with a message that has no data view
  // yet.
  for (uint32_t i = 0; i < message->fieldCount; ++i) message->index[i].offset += by;
  return VEXA_SUCCESS;
}

// The envelope with "sub", "mtype" "D" and "data" around a plain message,
// in one step.
vexaStatus wrapWithSubject(vexaMsgObject* message, const unsigned char* subject) {
  uint32_t total = _vexaSubject_TotalLength(subject);
  // Room for the header, the 7 bytes before the subject, the largest subject, the 11 bytes of
  // "mtype" and the head of "data". The 7 and 11 must match the sizes of `sub` and `mtype` below.
  unsigned char head[kHeaderSize + 7 + VEXA_SUBJECT_BUFFER_SIZE + 11 + sizeof kDataHead];
  unsigned char* at = head;
  std::memcpy(at, kPlaceholder, kHeaderSize);
  at += kHeaderSize;
  // The subject is copied right behind the prefix marker, so its own leading bytes serve as the
  // field's two-byte size.
  const unsigned char sub[] = {4, 's', 'u', 'b', 0, VEXAMSG_SUBJECT, kPrefixU16};
  std::memcpy(at, sub, sizeof sub);
  at += sizeof sub;
  uint32_t subjectAt = static_cast<uint32_t>(at - head);
  std::memcpy(at, subject, total);
  at += total;
  const unsigned char mtype[] = {6, 'm', 't', 'y', 'p', 'e', 0, VEXAMSG_STRING, 2, 'D', 0};
  // The "D" sits 9 bytes into the field, after the name size, "mtype", NUL, type byte and value
  // size. scanEnvelopeField remembers the same spot for a received envelope.
  uint32_t typeAt = static_cast<uint32_t>(at - head) + 9;
  std::memcpy(at, mtype, sizeof mtype);
  at += sizeof mtype;
  std::memcpy(at, kDataHead, sizeof kDataHead);
  at += sizeof kDataHead;
  uint32_t added = static_cast<uint32_t>(at - head);
  if (vexaStatus status = insertFront(message, head, added); status != VEXA_SUCCESS) return status;
  // The application's message used to start at 0, so it now starts where the added bytes end. The
  // index stays usable: insertFront shifted it, and the data view has the same fields as before.
  message->dataOffset = added;
  message->positions[kSendSubject] = subjectAt;
  message->positions[kMessageType] = typeAt;
  message->positions[kReplySubject] = 0;
  message->positions[kSource] = 0;
  // The front still holds the placeholder header, so the headers have to be written once
  // dataOffset is known.
  updateHeaders(message);
  return VEXA_SUCCESS;
}

// Runs `change` on the envelope view and returns to the data view.
template <typename Change>
vexaStatus inEnvelope(vexaMsgObject* message, Change change) {
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  // A plain message has no envelope to change, so it first gets one that holds just "data".
  if (!viewsData(message)) {
    if (vexaStatus status = _vexaMsg_PrepareEnvelope(message); status != VEXA_SUCCESS)
      return status;
  }
  _vexaMsg_ConvertDataToEnvelope(message);
  // The way back is taken even when the change failed, so that an error does not skip the return
  // to the data view. The error of the change wins over one from the way back.
  vexaStatus changed = change();
  vexaStatus back = _vexaMsg_ConvertEnvelopeToData(message);
  return changed != VEXA_SUCCESS ? changed : back;
}

// A missing field counts as success, since the wanted state is already there.
vexaStatus removeNamed(vexaMsgObject* message, const char* name) {
  uint32_t i;
  vexaStatus status = findField(message, name, 0, i);
  if (status == VEXA_NOT_FOUND) return VEXA_SUCCESS;
  if (status != VEXA_SUCCESS) return status;
  return removeField(message, i);
}

// Also called for fields that do not exist yet, such as a first "mtype", so it relies on
// updateField to add what it cannot find.
vexaStatus setText(vexaMsgObject* message, const char* name, const char* text) {
  vexaMsgField field{};
  field.name = name;
  field.type = VEXAMSG_STRING;
  field.count = 1;
  field.data.str = text;
  return updateField(message, field);
}

// The subject goes in as binary with its full length, not as text; `subject` must stay valid until
// updateField returns.
vexaStatus setSubject(vexaMsgObject* message, const char* name, const unsigned char* subject) {
  vexaMsgField field{};
  field.name = name;
  field.type = VEXAMSG_SUBJECT;
  field.size = _vexaSubject_TotalLength(subject);
  field.count = 1;
  field.data.buf = subject;
  return updateField(message, field);
}

// The port is given in host order. The type has to stay U16, because scanEnvelopeField remembers a
// "cid" of that type and no other.
vexaStatus setPort(vexaMsgObject* message, const char* name, uint16_t port) {
  vexaMsgField field{};
  field.name = name;
  field.type = VEXAMSG_U16;
  field.size = sizeof port;
  field.count = 1;
  field.data.u16 = port;
  return updateField(message, field);
}

// Adds a Msg field holding a copy of `value`.
vexaStatus addMessage(vexaMsgObject* message, const char* name, vexaMsgObject* value) {
  vexaMsgField field{};
  field.name = name;
  field.type = VEXAMSG_MSG;
  field.count = 1;
  field.data.msg = value;
  return addField(message, field);
}

// Makes sure the envelope ends with a "data" field of type Msg.
vexaStatus normaliseData(vexaMsgObject* message) {
  // Needs a valid index with at least one field; with none, the subtraction would wrap.
  // _vexaMsg_ConvertEnvelopeToData ensures both.
  uint32_t last = message->fieldCount - 1;
  if (nameOf(message, last) != "data") {
    uint32_t found;
    vexaStatus status = findField(message, "data", 0, found);
    if (status == VEXA_SUCCESS) {
      // Moves the field's bytes to the end.
      uint32_t start = fieldStart(message, found), end = fieldEnd(message, found);
      uint32_t size = end - start;
      // Room is made before the byte pointer is taken. `start` and `end` are offsets, so they
      // survive a move of the buffer.
      if ((status = ensureRoom(message, size)) != VEXA_SUCCESS) return status;
      unsigned char* bytes = bytesOf(message);
      // The field is copied past the end, then everything behind its old place slides down over
      // it. With a field at 20 to 50 in 100 bytes, the copy lands at 100 to 130, 80 bytes move
      // from 50 to 20, and the field ends up at 70 to 100.
      std::memcpy(bytes + message->length, bytes + start, size);
      message->length += size;
      std::memmove(bytes + start, bytes + end, message->length - end);
      message->length -= size;
      invalidateIndex(message);
    } else if (status == VEXA_NOT_FOUND) {
      // An envelope without "data" gets an empty message. The field holds a copy, so `empty` is
      // released whether or not adding it worked.
      vexaMsgObject* empty;
      if ((status = createEmpty(&empty, kHeaderSize)) != VEXA_SUCCESS) return status;
      status = addMessage(message, "data", empty);
      _vexaMsg_Release(empty);
      if (status != VEXA_SUCCESS) return status;
    } else {
      return status;
    }
    // Moving or adding the field changed the order, so the last field must be looked up anew.
    if ((status = ensureIndex(message)) != VEXA_SUCCESS) return status;
    last = message->fieldCount - 1;
  }
  if (storedType(typeByteOf(message, last)) == VEXAMSG_MSG) {
    // The data view must be exactly the nested message that ends the
    // envelope.
    const unsigned char* marker = typeByteOf(message, last) + 1;
    uint32_t nested =
        fieldEnd(message, last) - static_cast<uint32_t>(marker + 1 - bytesOf(message));
    // The size test comes first, so that the length and magic are read from inside the field. The
    // message's length word doubles as the field's size, so it must equal the bytes left after the
    // marker.
    bool whole = marker[0] == kPrefixU32 && nested >= kHeaderSize &&
                 loadU32BE(marker + 1) == nested && loadU32BE(marker + 5) == kMagic;
    return whole ? VEXA_SUCCESS : VEXA_CORRUPT_MESSAGE;
  }
  // A "data" of another type is carried inside a message as "_data_".
  vexaMsgField value;
  if (vexaStatus status = decodeField(message, last, value); status != VEXA_SUCCESS) return status;
  vexaMsgObject* wrapper;
  if (vexaStatus status = createEmpty(&wrapper, kHeaderSize); status != VEXA_SUCCESS) return status;
  value.name = "_data_";
  value.id = 0;
  // The order matters: the decoded value may point into this message's bytes, so it is copied into
  // the wrapper before the old field is removed.
  vexaStatus status = addField(wrapper, value);
  if (status == VEXA_SUCCESS) status = removeField(message, last);
  if (status == VEXA_SUCCESS) status = addMessage(message, "data", wrapper);
  _vexaMsg_Release(wrapper);
  if (status != VEXA_SUCCESS) return status;
  return ensureIndex(message);
}

// Findings are gathered here and not in the message, so a scan that fails halfway leaves the
// message's positions and owner bits alone. A position of 0 means absent, as offset 0 belongs to
// the header.
struct EnvelopeScan {
  uint32_t positions[4] = {0, 0, 0, 0};
  uint8_t ownerBits = 0;
};

// The message becomes the view of its data at `dataOffset`, keeping what
// the scan of its envelope found.
void switchToData(vexaMsgObject* message, const EnvelopeScan& scan, uint32_t dataOffset) {
  std::memcpy(message->positions, scan.positions, sizeof scan.positions);
  // QOK is the one bit carried over; the others are worked out afresh from the field names, so a
  // bit set or cleared by hand lasts until the next switch.
  message->ownerBits =
      static_cast<uint8_t>((message->ownerBits & VEXAMSG_ENVELOPE_QOK) | scan.ownerBits);
  message->dataOffset = dataOffset;
  // The index described the envelope's fields, and the view now shows those of the data.
  invalidateIndex(message);
  updateHeaders(message);
}

// One field of the envelope before its "data": its name, its type byte and
// where it ends, from the message start.
vexaStatus scanEnvelopeField(const unsigned char* bytes, std::string_view name,
                             const unsigned char* typeByte, uint32_t end, EnvelopeScan& scan) {
  // Points at the size prefix, just behind the type byte. The remembered positions lie past that
  // prefix, at the value itself.
  uint32_t valueAt = static_cast<uint32_t>(typeByte + 1 - bytes);
  uint8_t type = storedType(typeByte);
  if (name == "sub") {
    // The structure is checked for a "sub" of whatever type, and the subject must fit in the bytes
    // left before `end`. Its position is kept when the type is Subject.
    if (typeByte[1] != kPrefixU16 || !_vexaSubject_IsValidWithin(typeByte + 2, end - (valueAt + 1)))
      return VEXA_CORRUPT_MESSAGE;
    if (type == VEXAMSG_SUBJECT) scan.positions[kSendSubject] = valueAt + 1;
  } else if (name == "cid") {
    if (type == VEXAMSG_U16) scan.positions[kSource] = valueAt + 1;
  } else if (name == "mtype") {
    // Here the size must be a one-byte prefix of at least 1, which makes the text start at valueAt
    // + 1. An "mtype" of another shape is passed over without an error.
    if (type == VEXAMSG_STRING && typeByte[1] >= 1 && typeByte[1] < kPrefixFirstInvalid)
      scan.positions[kMessageType] = valueAt + 1;
  } else if (name == "return") {
    uint32_t width, size;
    // The size counts the NUL, so at most 255 is accepted. Testing size < 1 first keeps size - 1u
    // from wrapping.
    if (type != VEXAMSG_STRING ||
        readPrefix(typeByte + 1, end - valueAt, width, size) != VEXA_SUCCESS || size < 1 ||
        size - 1u > kMaxReplyCharacters)
      return VEXA_CORRUPT_MESSAGE;
    const char* text = reinterpret_cast<const char*>(typeByte + 1 + width);
    // The one NUL must be the last byte. vexaMsg_GetReplySubject depends on this when it copies
    // the text with strdup.
    if (text[size - 1] != '\0' || strnlen(text, size) != size - 1u) return VEXA_CORRUPT_MESSAGE;
    scan.positions[kReplySubject] = valueAt + width;
  } else if (name == "e") {
  } else if (name == "ro" || name == "src") {
    // A name tied to a particular owner sets that owner's bit along with the general CHECK bit; an
    // unknown name sets CHECK alone.
    scan.ownerBits |= VEXAMSG_ENVELOPE_CHECK | VEXAMSG_ENVELOPE_QVRD;
  } else if (name == "cmnam") {
    scan.ownerBits |= VEXAMSG_ENVELOPE_CHECK | VEXAMSG_ENVELOPE_QVCM;
  } else if (name == "qvtx") {
    scan.ownerBits |= VEXAMSG_ENVELOPE_CHECK | VEXAMSG_ENVELOPE_QVTX;
  } else {
    scan.ownerBits |= VEXAMSG_ENVELOPE_CHECK;
  }
  return VEXA_SUCCESS;
}

vexaStatus scanEnvelopeField(vexaMsgObject* message, uint32_t i, EnvelopeScan& scan) {
  return scanEnvelopeField(bytesOf(message), nameOf(message, i), typeByteOf(message, i),
                           fieldEnd(message, i), scan);
}

// The data view's start when the last field is a Msg that holds exactly a
// whole message (the shape normaliseData accepts), or 0.
uint32_t wholeDataAt(const unsigned char* bytes, const unsigned char* typeByte, uint32_t end) {
  // Counted from the type byte, the nested message starts 2 bytes on, after the marker. With an
  // 8-byte header and nothing before "data", the type byte is at 14 and the result is 16.
  if (storedType(typeByte) != VEXAMSG_MSG) return 0;
  const unsigned char* marker = typeByte + 1;
  uint32_t nested = end - static_cast<uint32_t>(marker + 1 - bytes);
  bool whole = marker[0] == kPrefixU32 && nested >= kHeaderSize &&
               loadU32BE(marker + 1) == nested && loadU32BE(marker + 5) == kMagic;
  return whole ? static_cast<uint32_t>(typeByte + 2 - bytes) : 0;
}

std::string_view nameAt(const unsigned char* bytes, const ScannedField& field) {
  if (field.nameSize == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(bytes + field.nameOffset),
                          field.nameSize - 1u);
}

// The switch to the data view in one walk of the envelope's bytes, without
// its field index, for an envelope that needs no change: its last field is
// the "data" Msg and every field before it scans. False leaves the
// message as it was, for the switch through the index.
bool convertByWalk(vexaMsgObject* message) {
  const unsigned char* bytes = bytesOf(message);
  EnvelopeScan scan;
  bool scanned = true;
  ScannedField last{};
  uint32_t fields = 0;
  vexaStatus walked = walkFields(bytes, message->length, [&](const ScannedField& field) {
    // Each field is scanned when the next one arrives, because only then is it known not to be the
    // last. For "sub", "mtype", "data", the second call scans "sub", the third scans "mtype", and
    // "data" is left in `last`.
    if (fields++ > 0 && scanned) {
      const unsigned char* typeByte = bytes + last.nameOffset + last.regionSize;
      scanned =
          scanEnvelopeField(bytes, nameAt(bytes, last), typeByte, last.end, scan) == VEXA_SUCCESS;
    }
    last = field;
    return VEXA_SUCCESS;
  });
  // A bad field is not reported from here; false sends the message to the indexed route, which
  // returns a status. Nothing has been written to the message up to this point.
  if (walked != VEXA_SUCCESS || !scanned || fields == 0 || nameAt(bytes, last) != "data")
    return false;
  uint32_t dataOffset = wholeDataAt(bytes, bytes + last.nameOffset + last.regionSize, last.end);
  if (dataOffset == 0) return false;
  switchToData(message, scan, dataOffset);
  return true;
}

// A shell over the same bytes viewing the whole envelope.
vexaStatus envelopeShell(vexaMsgObject* message, vexaMsgObject*& shell) {
  if (vexaStatus status = _vexaMsg_CopyShell(&shell, message); status != VEXA_SUCCESS)
    return status;
  // This changes the view of the shell alone, so the original keeps its data view. The caller has
  // to release the shell.
  _vexaMsg_ConvertDataToEnvelope(shell);
  return VEXA_SUCCESS;
}

// The limit depends on the prefix: "_INBOX.x" may use up to 255, "A.B" up to 200.
bool parseSendSubject(const char* text, unsigned char* subject) {
  uint32_t limit =
      std::string_view(text).starts_with(kInboxPrefix) ? kMaxInboxSubject : kMaxSendSubject;
  return _vexaSubject_InitFromString(subject, static_cast<int32_t>(limit), text) > 0;
}

}  // namespace
}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

extern "C" {

vexaStatus _vexaMsg_PrepareEnvelope(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (viewsData(message)) return VEXA_SUCCESS;
  // The smallest envelope: a header and the head of "data". Its last byte announces a four-byte
  // size, which the length at the start of the existing message supplies.
  unsigned char head[kHeaderSize + sizeof kDataHead];
  std::memcpy(head, kPlaceholder, kHeaderSize);
  std::memcpy(head + kHeaderSize, kDataHead, sizeof kDataHead);
  if (vexaStatus status = insertFront(message, head, sizeof head); status != VEXA_SUCCESS)
    return status;
  message->dataOffset = sizeof head;
  invalidateIndex(message);
  updateHeaders(message);
  return VEXA_SUCCESS;
}

vexaStatus _vexaMsg_ConvertDataToEnvelope(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (!viewsData(message)) return VEXA_SUCCESS;
  // Must come before dataOffset is cleared, while it still tells where the nested message starts.
  updateHeaders(message);
  // Edits in the envelope view can move fields, which would make remembered offsets stale. The
  // switch back finds them again.
  std::memset(message->positions, 0, sizeof message->positions);
  message->dataOffset = 0;
  invalidateIndex(message);
  return VEXA_SUCCESS;
}

vexaStatus _vexaMsg_ConvertEnvelopeToData(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (viewsData(message)) return VEXA_SUCCESS;
  // The quick route takes envelopes that are already in shape; the rest of the function repairs or
  // rejects the others.
  if (convertByWalk(message)) return VEXA_SUCCESS;
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  // A message without fields stays as it is and gains no data view, yet this counts as success.
  if (message->fieldCount == 0) return VEXA_SUCCESS;
  // From here on the last field is "data", so the scan below leaves it out.
  if (vexaStatus status = normaliseData(message); status != VEXA_SUCCESS) return status;
  EnvelopeScan scan;
  uint32_t last = message->fieldCount - 1;
  for (uint32_t i = 0; i < last; ++i) {
    if (vexaStatus status = scanEnvelopeField(message, i, scan); status != VEXA_SUCCESS)
      return status;
  }
  // Skips the type byte and the size marker, as wholeDataAt does.
  uint32_t dataOffset = static_cast<uint32_t>(typeByteOf(message, last) + 2 - bytesOf(message));
  switchToData(message, scan, dataOffset);
  return VEXA_SUCCESS;
}

vexaStatus _vexaMsg_ClearEnvelope(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  Mark before = countersOf(message);
  vexaStatus status = inEnvelope(message, [&]() -> vexaStatus {
    if (vexaStatus built = ensureIndex(message); built != VEXA_SUCCESS) return built;
    // Running backwards keeps the numbers of the fields still to be visited unchanged by a
    // removal. With three fields, `i` takes 2, 1, 0, and the test before the decrement stops it
    // without wrapping.
    for (uint32_t i = message->fieldCount; i-- > 0;) {
      std::string_view name = nameOf(message, i);
      bool kept = message->index[i].nameSize > 0 &&
                  (name == "sub" || name == "data" || name == "mtype" || name == "return");
      if (kept) continue;
      if (vexaStatus removed = removeField(message, i); removed != VEXA_SUCCESS) return removed;
      // nameOf reads the index, so it has to be rebuilt before the next pass.
      if (vexaStatus rebuilt = ensureIndex(message); rebuilt != VEXA_SUCCESS) return rebuilt;
    }
    // The names that are kept set no owner bits when scanned, so after the switch back at most QOK
    // is left.
    message->ownerBits &= VEXAMSG_ENVELOPE_QOK;
    return VEXA_SUCCESS;
  });
  giveBack(message, before);
  return status;
}

vexaStatus _vexaMsg_SetMsgType(vexaMsg message, const char* type) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Null is an error here, whereas in the two subject setters it removes the field.
  if (type == nullptr) return VEXA_INVALID_ARGUMENT;
  return inEnvelope(message, [&] { return setText(message, "mtype", type); });
}

vexaStatus _vexaMsg_PreserveEnvelopeOnSend(vexaMsg message) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Clears CHECK and leaves the owners' bits. A later envelope change scans the fields again and
  // can set it anew.
  message->ownerBits &= static_cast<uint8_t>(~VEXAMSG_ENVELOPE_CHECK);
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_SetSendSubject(vexaMsg message, const char* subject) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_SetSendSubject(%p, \"%s\")", message,
             vexa::log::Escaped(VEXA_TRACE_TEXT(subject)).c_str());
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  unsigned char binary[VEXA_SUBJECT_BUFFER_SIZE];
  // Parsed before the message is touched, so a bad subject leaves it unchanged.
  if (subject != nullptr && !parseSendSubject(subject, binary)) return VEXA_INVALID_SUBJECT;
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  if (subject == nullptr) {
    // Without this test, clearing a subject on a plain message would wrap it in an envelope for
    // nothing.
    if (!viewsData(message) || message->positions[kSendSubject] == 0) return VEXA_SUCCESS;
    return inEnvelope(message, [&] { return removeNamed(message, "sub"); });
  }
  if (!viewsData(message)) return wrapWithSubject(message, binary);
  // An existing envelope keeps its "mtype"; "D" is filled in when there is none.
  return inEnvelope(message, [&]() -> vexaStatus {
    vexaStatus status = setSubject(message, "sub", binary);
    if (status != VEXA_SUCCESS) return status;
    uint32_t found;
    status = findField(message, "mtype", 0, found);
    if (status == VEXA_NOT_FOUND) return setText(message, "mtype", "D");
    return status;
  });
}

vexaStatus vexaMsg_GetSendSubject(vexaMsg message, const char** subject) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetSendSubject(%p, %p)", message,
             static_cast<const void*>(subject));
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  uint32_t at = message->positions[kSendSubject];
  if (!viewsData(message) || at == 0) {
    *subject = nullptr;
    return VEXA_NOT_FOUND;
  }
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, bytesOf(message) + at) == nullptr)
    return VEXA_INVALID_SUBJECT;
  char* copy = strdup(text);
  if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  // The copy is handed to the message, so the caller must not free it. Each call makes a new one,
  // and later changes to the envelope do not alter it.
  if (vexaStatus status = holdBlock(message, copy); status != VEXA_SUCCESS) return status;
  *subject = copy;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_SetReplySubject(vexaMsg message, const char* subject) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_SetReplySubject(%p, \"%s\")", message,
             vexa::log::Escaped(VEXA_TRACE_TEXT(subject)).c_str());
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // The limit is turned into a signed value so that the comparison with the signed measure stays
  // signed.
  if (subject != nullptr && _vexaSubject_MeasureString(subject) > int32_t{kMaxReplyMeasure})
    return VEXA_INVALID_SUBJECT;
  if (vexaStatus status = makePrivate(message); status != VEXA_SUCCESS) return status;
  // Empty text is refused, not treated as removal; null is what removes the field.
  if (subject != nullptr && *subject == '\0') return VEXA_INVALID_SUBJECT;
  if (subject == nullptr) {
    if (!viewsData(message) || message->positions[kReplySubject] == 0) return VEXA_SUCCESS;
    return inEnvelope(message, [&] { return removeNamed(message, "return"); });
  }
  return inEnvelope(message, [&] { return setText(message, "return", subject); });
}

vexaStatus vexaMsg_GetReplySubject(vexaMsg message, const char** subject) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetReplySubject(%p, %p)", message,
             static_cast<const void*>(subject));
  if (subject == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  uint32_t at = message->positions[kReplySubject];
  if (!viewsData(message) || at == 0) {
    *subject = nullptr;
    return VEXA_NOT_FOUND;
  }
  // The position lies past the size prefix, and the scan made sure that the text ends with a NUL
  // inside its field.
  char* copy = strdup(reinterpret_cast<const char*>(bytesOf(message) + at));
  if (copy == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (vexaStatus status = holdBlock(message, copy); status != VEXA_SUCCESS) return status;
  *subject = copy;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_SetSourcePort(vexaMsg message, uint16_t port) {
  VEXA_TRACE(VEXA_TRACE_MSG, "vexaMsg_SetSourcePort(%p, %u)", message, unsigned{port});
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  // Works on a plain message too, which then gains an envelope.
  return inEnvelope(message, [&] { return setPort(message, "cid", port); });
}

vexaStatus vexaMsg_GetSource(vexaMsg message, uint16_t* port) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetSource(%p, %p)", message, static_cast<void*>(port));
  if (port == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  uint32_t at = message->positions[kSource];
  // Unlike the subject getters, this leaves the output untouched when there is no source.
  if (!viewsData(message) || at == 0) return VEXA_NOT_FOUND;
  *port = loadU16BE(bytesOf(message) + at);
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetAsEnvelopeBytes(vexaMsg message, const void** bytes) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetAsEnvelopeBytes(%p, %p)", message,
             static_cast<const void*>(bytes));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (bytes == nullptr) return VEXA_INVALID_ARGUMENT;
  // Lengths are brought up to date before the bytes are handed out. The pointer leads into the
  // message's own buffer, so it must not be used after the message is changed or released.
  updateHeaders(message);
  *bytes = bytesOf(message);
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_GetEnvelope(vexaMsg message, vexaMsg* envelope) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_GetEnvelope(%p, %p)", message,
             static_cast<void*>(envelope));
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (envelope == nullptr) return VEXA_INVALID_ARGUMENT;
  // The caller gets a separate shell and has to release it.
  return envelopeShell(message, *envelope);
}

vexaStatus vexaMsg_PrintEnvelope(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_PrintEnvelope(%p)", message);
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  vexaMsgObject* envelope;
  if (vexaStatus status = envelopeShell(message, envelope); status != VEXA_SUCCESS) return status;
  const char* text = nullptr;
  vexaStatus status = vexaMsg_ConvertToString(envelope, &text);
  // Printed before the shell is released, because the text was obtained from it.
  if (status == VEXA_SUCCESS) std::fprintf(stderr, "%s\n", text);
  _vexaMsg_Release(envelope);
  return status;
}

const void* _vexaMsg_FindSendSubject(vexaMsg message) {
  if (!isValid(message)) return nullptr;
  if (viewsData(message)) {
    uint32_t at = message->positions[kSendSubject];
    return at != 0 ? bytesOf(message) + at : nullptr;
  }
  // Without a data view the positions are not used, so the field is looked up by name, through the
  // index if one is already built.
  if (message->indexValid) return findSubjectField(message, "sub");
  // Walks the raw fields, with the scanner's checks, without an index.
  const unsigned char* whole = bytesOf(message);
  const void* found = nullptr;
  // The status of the walk is ignored, since stopping early also reports one; `found` alone
  // carries the result.
  walkFields(whole, message->length, [&](const ScannedField& field) -> vexaStatus {
    // Size 4 counts the NUL, and comparing 4 bytes includes it, so longer names starting with
    // "sub" do not match.
    if (field.nameSize != 4 || std::memcmp(whole + field.nameOffset, "sub", 4) != 0)
      return VEXA_SUCCESS;
    const unsigned char* typeByte = whole + field.nameOffset + field.regionSize;
    const unsigned char* subject = typeByte + 2;
    // If the first "sub" fails these tests the search still ends there, and the result is null.
    if (typeByte[0] == VEXAMSG_SUBJECT && typeByte[1] == kPrefixU16 &&
        _vexaSubject_IsValidWithin(subject, field.end - static_cast<uint32_t>(subject - whole)))
      found = subject;
    return VEXA_NOT_FOUND;  // stop at the first "sub"
  });
  return found;
}

// ---- owner bits ---------------------------------------------------------------

#define VEXA_OWNER_BIT_CALLS(Word, Bit)                                           \
  void _vexaMsg_SetEnvelope##Word(vexaMsg message) { message->ownerBits |= Bit; } \
  void _vexaMsg_ClearEnvelope##Word(vexaMsg message) {                            \
    message->ownerBits &= static_cast<uint8_t>(~(Bit));                           \
  }                                                                               \
  int _vexaMsg_Envelope##Word##Check(vexaMsg message) { return (message->ownerBits & Bit) ? 1 : 0; }

// Each line defines a setter, a clearer and a 0-or-1 check for one bit. They do not validate the
// message, so callers must pass a live one.
VEXA_OWNER_BIT_CALLS(Qvrd, VEXAMSG_ENVELOPE_QVRD)
VEXA_OWNER_BIT_CALLS(Qvcm, VEXAMSG_ENVELOPE_QVCM)
VEXA_OWNER_BIT_CALLS(Qvtx, VEXAMSG_ENVELOPE_QVTX)
VEXA_OWNER_BIT_CALLS(Qok, VEXAMSG_ENVELOPE_QOK)

void _vexaMsg_SetEnvelopeCheck(vexaMsg message) { message->ownerBits |= VEXAMSG_ENVELOPE_CHECK; }
void _vexaMsg_ClearEnvelopeCheck(vexaMsg message) {
  message->ownerBits &= static_cast<uint8_t>(~VEXAMSG_ENVELOPE_CHECK);
}
int _vexaMsg_EnvelopeCheck(vexaMsg message) {
  return (message->ownerBits & VEXAMSG_ENVELOPE_CHECK) ? 1 : 0;
}

// Returns the owner bits other than `mine`, leaving out the top bit: 0x85 with `mine` 0x01 gives
// 0x04. Zero means no other bit is set.
uint8_t _vexaMsg_EnvelopeAnybodyElse(vexaMsg message, uint8_t mine) {
  return static_cast<uint8_t>(message->ownerBits & 0x7F & ~mine);
}

}  // extern "C"
