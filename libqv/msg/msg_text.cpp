// The text form of messages ({name=value ...}), field texts, and the
// current-time calls that use the datetime text.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "msg_field.h"
#include "msg_internal.h"
#include "util/alloc_guard.h"
#include "util/utc_time.h"

namespace vexa::msg {
namespace {

// How deep the text form is nested on this thread: nested messages deeper
// than kMaxNesting print a marker instead, so no message can exhaust the
// stack.
thread_local int nesting = 0;

// Counts one level for as long as it lives, so early returns and exceptions bring the count down
// too. Copying is deleted because a copy would decrement without having incremented.
class NestingGuard {
 public:
  NestingGuard() { ++nesting; }
  ~NestingGuard() { --nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

// nameSize includes a final byte that is left out of the text, so a stored size of 4 appends 3
// characters. A name "abc" with id 7 gives abc[7]=, with id 0 it gives abc=, and a nameless field
// gives NULL= without its id.
void appendName(std::string& text, const IndexEntry& entry, const unsigned char* bytes) {
  if (entry.nameSize == 0) {
    text += "NULL";
  } else {
    text.append(reinterpret_cast<const char*>(bytes + entry.offset), entry.nameSize - 1u);
    if (entry.id != 0) text += "[" + std::to_string(entry.id) + "]";
  }
  text += '=';
}

// A field that cannot be decoded or converted leaves a marker in the text, so the fields after it
// still print.
void appendValue(vexaMsgObject* message, uint32_t i, std::string& text) {
  vexaMsgField field;
  if (decodeField(message, i, field, false) != VEXA_SUCCESS) {
    text += "[NO DECODER AVAILABLE]";
    return;
  }
  if (field.type == VEXAMSG_STRING) {
    text += '"';
    // The scan is bounded by the field size, so a text stored without a NUL is not read past its
    // end, and one with an early NUL stops there.
    if (field.data.str != nullptr) text.append(field.data.str, strnlen(field.data.str, field.size));
    text += '"';
    return;
  }
  // This comes before the converter runs, because converting a nested message would start another
  // level. The outermost form already counts as level 1, so with a limit of 3 the third level
  // prints markers for its own nested messages.
  if ((field.type == VEXAMSG_MSG || field.type == VEXAMSG_MSGARRAY) && nesting >= kMaxNesting) {
    text += "[NESTED TOO DEEP]";
    return;
  }
  // Remembered now because the converter rewrites the record in place, after which its type is
  // String.
  bool subject = field.type == VEXAMSG_SUBJECT;
  vexaMsgConverter convert = codecFor(field.type).convert;
  int32_t kind = VEXAMSG_HOLD_NOTHING;
  vexaStatus converted = convert != nullptr ? convert(&field, VEXAMSG_STRING, &kind)
                                            : vexaStatus{VEXA_CONVERSION_FAILED};
  if (converted == VEXA_SUCCESS && field.type == VEXAMSG_STRING)
    converted = hold(message, field, kind);
  // Memory that ran out fails the whole text form, as it would here.
  if (converted == VEXA_MEMORY_ALLOCATION_FAILED) throw std::bad_alloc();
  // A converter that reports success but leaves another type is treated like one that failed.
  if (converted != VEXA_SUCCESS || field.type != VEXAMSG_STRING) {
    text += "[NO CONVERTER AVAILABLE]";
    return;
  }
  if (subject) text += '[';
  if (field.data.str != nullptr) text.append(field.data.str, strnlen(field.data.str, field.size));
  if (subject) text += ']';
}

}  // namespace
}  // namespace vexa::msg

using namespace vexa;
using namespace vexa::msg;

extern "C" {

// The message holds the returned text, and *text is written only on success. Two String fields
// give {a="x" b="y"}.
vexaStatus vexaMsg_ConvertToString(vexaMsg message, const char** text) {
  if (!isValid(message)) return VEXA_INVALID_MESSAGE;
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  if (vexaStatus status = ensureIndex(message); status != VEXA_SUCCESS) return status;
  NestingGuard depth;
  Mark before = countersOf(message);
  std::string form;
  // Growing the string can throw, and appendValue throws on purpose, so the whole loop runs under
  // the guard and ends in a status.
  vexaStatus built = vexa::guardAllocation([&] {
    form = "{";
    for (uint32_t i = 0; i < message->fieldCount; ++i) {
      appendName(form, message->index[i], bytesOf(message));
      appendValue(message, i, form);
      form += ' ';
    }
    // Every field ends with a space, and the last one is overwritten by the brace. Without fields
    // there is no space to replace, so the result is {}.
    if (form.size() > 1)
      form.back() = '}';
    else
      form += '}';
  });
  // By now form has its own copy of every field text. This runs on failure too, and before
  // holdBlock, so the finished text falls outside the span given back.
  giveBack(message, before);
  if (built != VEXA_SUCCESS) return built;
  char* block = strdup(form.c_str());
  if (block == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (vexaStatus status = holdBlock(message, block); status != VEXA_SUCCESS) return status;
  *text = block;
  return VEXA_SUCCESS;
}

vexaStatus vexaMsg_Print(vexaMsg message) {
  VEXA_TRACE(VEXA_TRACE_MSG_DETAIL, "vexaMsg_Print(%p)", message);
  const char* text = nullptr;
  vexaStatus status = vexaMsg_ConvertToString(message, &text);
  if (status == VEXA_SUCCESS) std::fprintf(stderr, "%s\n", text);
  return status;
}

// A String with a NUL inside its size is returned as the caller's own pointer, valid only as long
// as that data. Other values are converted in a local copy, leaving the caller's record unchanged,
// and the message holds the result.
vexaStatus _vexaMsg_ConvertFieldToString(vexaMsg message, const vexaMsgField* field,
                                         const char** text) {
  if (!isValid(message) || field == nullptr || text == nullptr) return VEXA_INVALID_ARGUMENT;
  vexaMsgField record = *field;
  if (record.type == VEXAMSG_STRING && record.data.str != nullptr &&
      strnlen(record.data.str, record.size) < record.size) {
    *text = record.data.str;
    return VEXA_SUCCESS;
  }
  vexaMsgConverter convert = codecFor(record.type).convert;
  int32_t kind = VEXAMSG_HOLD_NOTHING;
  if (convert == nullptr) return VEXA_CONVERSION_FAILED;
  if (vexaStatus status = convert(&record, VEXAMSG_STRING, &kind); status != VEXA_SUCCESS)
    return status == VEXA_MEMORY_ALLOCATION_FAILED ? status : vexaStatus{VEXA_CONVERSION_FAILED};
  if (vexaStatus status = hold(message, record, kind); status != VEXA_SUCCESS) return status;
  *text = record.data.str;
  return VEXA_SUCCESS;
}

// The current time is given in whole milliseconds: the nanoseconds are
// milliseconds x 1000000.
vexaStatus vexaMsg_GetCurrentTime(vexaMsgDateTime* now) {
  if (now == nullptr) return VEXA_INVALID_ARGUMENT;
  timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  now->sec = int64_t{clock.tv_sec};
  // Integer division drops the remainder: 123456789 becomes 123, then 123000000.
  now->nsec = static_cast<uint32_t>(clock.tv_nsec / 1000000 * 1000000);
  return VEXA_SUCCESS;
}

// Either pointer may be null to skip that text; a buffer that is given must have room for 64
// bytes.
vexaStatus vexaMsg_GetCurrentTimeString(char* localText, char* utcText) {
  constexpr size_t kTextSize = 64;
  if (localText != nullptr) _vexa_GetCurrentLocalTimeStr(localText, kTextSize);
  if (utcText != nullptr) {
    vexaMsgDateTime now;
    vexaMsg_GetCurrentTime(&now);
    formatUtcDateTime(now.sec, now.nsec, utcText, kTextSize);
  }
  return VEXA_SUCCESS;
}

}  // extern "C"
