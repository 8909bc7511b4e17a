// Field changes of every type against a model of the message: fixed-seed
// random runs of adds, updates that grow and shrink values across the size
// prefix forms, updates that must fail, and removals. After every step each
// field is read back (by position, by name and by id), the encoded message
// is decoded again and read back the same way, the field count checked, and
// the bytes compared with those of a message built afresh from the model.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "msg_test_support.h"
#include "vexa_internal.h"

namespace {

using vexa::test::Bytes;
using vexa::test::bytesOf;
using vexa::test::MessageHolder;

// Keeps two views of the same state in step: the message under test and a vector of model fields
// in the same order. ModelRun picks a change, draws values from Generator, applies the change to
// the message and, when an accepted call succeeds, repeats it on the model; check then compares
// the two through expectHolds and mismatch. The sizes that check sees flow back into Generator and
// raise the sizes it may draw. A run follows from its seed, so one random draw more or less shifts
// all that comes after it.
const uint8_t kTypes[] = {
    VEXAMSG_MSG,         VEXAMSG_SUBJECT,  VEXAMSG_DATETIME, VEXAMSG_OPAQUE,   VEXAMSG_STRING,
    VEXAMSG_BOOL,        VEXAMSG_I8,       VEXAMSG_U8,       VEXAMSG_I16,      VEXAMSG_U16,
    VEXAMSG_I32,         VEXAMSG_U32,      VEXAMSG_I64,      VEXAMSG_U64,      VEXAMSG_NONE,
    VEXAMSG_F32,         VEXAMSG_F64,      VEXAMSG_IPPORT16, VEXAMSG_IPADDR32, VEXAMSG_I8ARRAY,
    VEXAMSG_U8ARRAY,     VEXAMSG_I16ARRAY, VEXAMSG_U16ARRAY, VEXAMSG_I32ARRAY, VEXAMSG_U32ARRAY,
    VEXAMSG_I64ARRAY,    VEXAMSG_U64ARRAY, VEXAMSG_F32ARRAY, VEXAMSG_F64ARRAY, VEXAMSG_XML,
    VEXAMSG_STRINGARRAY, VEXAMSG_MSGARRAY};

// Width of a scalar value or of an array element; 0 for the other types.
uint32_t widthOf(uint8_t type) {
  switch (type) {
    case VEXAMSG_I8:
    case VEXAMSG_U8:
    case VEXAMSG_I8ARRAY:
    case VEXAMSG_U8ARRAY:
      return 1;
    case VEXAMSG_I16:
    case VEXAMSG_U16:
    case VEXAMSG_IPPORT16:
    case VEXAMSG_I16ARRAY:
    case VEXAMSG_U16ARRAY:
      return 2;
    case VEXAMSG_I32:
    case VEXAMSG_U32:
    case VEXAMSG_F32:
    case VEXAMSG_IPADDR32:
    case VEXAMSG_I32ARRAY:
    case VEXAMSG_U32ARRAY:
    case VEXAMSG_F32ARRAY:
      return 4;
    case VEXAMSG_I64:
    case VEXAMSG_U64:
    case VEXAMSG_F64:
    case VEXAMSG_I64ARRAY:
    case VEXAMSG_U64ARRAY:
    case VEXAMSG_F64ARRAY:
      return 8;
    // Bool ends up here as well, although it holds a value: makeValue and store treat it on their
    // own and do not use its width.
    default:
      return 0;
  }
}

// Relies on the integer array codes forming one unbroken run from I8 to U64; the two float arrays
// are tested apart from that run. A type code placed inside the run would be taken for a numeric
// array.
bool isNumericArray(uint8_t type) {
  return (type >= VEXAMSG_I8ARRAY && type <= VEXAMSG_U64ARRAY) || type == VEXAMSG_F32ARRAY ||
         type == VEXAMSG_F64ARRAY;
}

// What the model keeps of one value.
struct Value {
  // Type decides which of the members below carry the value; the others keep their defaults, and
  // describe uses that emptiness to choose what it prints.
  uint8_t type = 0;
  // Narrow values are kept zero-extended, so an I8 of -1 is 255 here. mismatch compares this with
  // the full 64-bit member of the record read back.
  uint64_t bits = 0;               // Bool (its byte), integers, floats, addresses as held
  vexaMsgDateTime date{};          // DateTime
  Bytes bytes;                     // String (with its NUL), Opaque, Xml, binary Subject, arrays
  uint32_t count = 1;              // array elements
  std::string subjectText;         // Subject
  std::vector<std::string> texts;  // StringArray
  std::vector<Bytes> messages;     // Msg (one), MsgArray
};

// One field as the message should hold it. A nameless field (named false, null pointer to the
// calls) differs from a field whose name is the empty string, and id 0 means that the field has no
// id.
struct ModelField {
  bool named = true;
  std::string name;
  uint16_t id = 0;
  Value value;
  // The pointer belongs to this field's string, so it must be used before the field is changed,
  // moved or erased.
  const char* namePointer() const { return named ? name.c_str() : nullptr; }
};

std::string typeName(uint8_t type) { return "type " + std::to_string(type); }

std::string describe(const ModelField& field) {
  std::string text = field.named ? "\"" + field.name + "\"" : std::string("<nameless>");
  if (field.id != 0) text += " id " + std::to_string(field.id);
  text += " " + typeName(field.value.type);
  const Value& v = field.value;
  // An empty opaque is named explicitly so that the trace still says "of 0 bytes". For a string
  // the number includes its NUL.
  if (!v.bytes.empty() || v.type == VEXAMSG_OPAQUE)
    text += " of " + std::to_string(v.bytes.size()) + " bytes";
  if (!v.texts.empty()) text += " of " + std::to_string(v.texts.size()) + " texts";
  if (!v.messages.empty()) text += " of " + std::to_string(v.messages.size()) + " messages";
  return text;
}

// Random values of every type, with sizes that cross the 1-, 3- and 5-byte
// size prefix forms.
class Generator {
 public:
  static constexpr uint64_t kLargest = 100000;

  // The 64-bit Mersenne Twister gives the same sequence for a seed on every standard library, and
  // the plain modulo in below keeps it so, where the standard distributions may differ between
  // libraries.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  uint64_t next() { return rng_(); }
  // Gives 0 to n - 1, and 0 for n = 0, where the modulo would be undefined. No number is drawn in
  // that case.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }

  // A byte size: mostly small, often around the 120 boundary, sometimes
  // past 30000, and now and then close to the largest message seen so far,
  // so that a value outgrows the room the message has.
  uint32_t size() {
    // A stretched value skips the draw and takes 99, which falls through every test below to the
    // size near the largest message.
    uint64_t pick = stretch_ ? 99 : below(100);
    stretch_ = false;  // one stretched size per value
    if (pick < 53) return static_cast<uint32_t>(below(24));
    if (pick < 83) return static_cast<uint32_t>(100 + below(300));
    if (pick < 96) return static_cast<uint32_t>(400 + below(3000));
    // Gives 29980 to 41979, so that a few of these sizes lie just below 30000 and the rest at or
    // above it.
    if (pick < 98) return static_cast<uint32_t>(29980 + below(12000));
    // With reach_ at 1000 this gives 500 to 1499: from half the largest message seen to just under
    // one and a half times it. The cap keeps messages from growing without end as each new size
    // raises the next.
    uint64_t near = reach_ / 2 + below(reach_);
    return static_cast<uint32_t>(near < kLargest ? near : kLargest);
  }

  // Takes note of a message size reached.
  void reached(uint32_t size) {
    // Kept as a maximum, so removals that shrink the message do not lower the sizes drawn later.
    if (size > reach_) reach_ = size;
  }

  std::string text(uint32_t length) {
    std::string out(length, ' ');
    // Characters run from '!' to '~'. No NUL can occur, which matters because the texts pass
    // through C strings and would be cut short there.
    for (char& c : out) c = static_cast<char>('!' + below(94));
    return out;
  }

  Bytes bytes(uint32_t n) {
    Bytes out(n);
    for (unsigned char& b : out) b = static_cast<unsigned char>(next());
    return out;
  }

  // A subject text whose binary form takes at most `limit` bytes.
  std::string subject(uint32_t limit = 255) {
    std::string text;
    // Starts at 3 for the total length and the element count; each element then adds its
    // characters and 2 bytes more, as binarySubject lays them out.
    uint32_t binary = 3;
    uint32_t elements = 1 + static_cast<uint32_t>(below(8));
    for (uint32_t i = 0; i < elements; ++i) {
      uint32_t length = 1 + static_cast<uint32_t>(below(i == 0 ? 20 : 40));
      // Stops before the element that would pass the limit. The first element takes at most 22
      // bytes, so with the limits used here (200 and 255) it fits and the text is not empty.
      if (binary + length + 2 > limit) break;
      binary += length + 2;
      if (!text.empty()) text += '.';
      for (uint32_t j = 0; j < length; ++j) text += static_cast<char>('a' + below(26));
    }
    return text;
  }

  // A message of a few fields, itself sometimes holding a message.
  Bytes nested(int depth) {
    // Built through the library itself and returned as bytes, so the model holds a plain copy that
    // does not depend on a message object staying alive.
    MessageHolder message;
    uint64_t fields = below(4);
    for (uint64_t i = 0; i < fields; ++i) {
      std::string name = "n" + std::to_string(i);
      switch (below(3)) {
        case 0:
          vexaMsg_AddStringEx(message, name.c_str(), text(size()).c_str(), 0);
          break;
        case 1:
          vexaMsg_AddI32Ex(message, name.c_str(), static_cast<int32_t>(next()), 0);
          break;
        default: {
          Bytes data = bytes(size());
          vexaMsg_AddOpaqueEx(message, name.c_str(), data.data(),
                              static_cast<uint32_t>(data.size()), 0);
        }
      }
    }
    // Depth falls by one with each level, which ends the recursion: nested(2) gives at most three
    // messages one inside the other.
    if (depth > 0 && chance(30)) {
      MessageHolder inner(nested(depth - 1));
      vexaMsg_AddMsgEx(message, "inner", inner, 0);
    }
    return bytesOf(message);
  }

  // A value of the type; `stretched` makes its (first) size close to the
  // largest message seen so far.
  Value make(uint8_t type, bool stretched = false) {
    stretch_ = stretched;
    Value v = makeValue(type);
    // Types without a size, such as I32, leave the flag set; without this reset it would stretch
    // the next value made, whatever that is.
    stretch_ = false;
    return v;
  }

  Value makeValue(uint8_t type) {
    Value v;
    v.type = type;
    uint32_t width = widthOf(type);
    switch (type) {
      case VEXAMSG_BOOL:
        v.bits = chance(80) ? below(2) : below(256);
        break;
      case VEXAMSG_I8:
      case VEXAMSG_U8:
      case VEXAMSG_I16:
      case VEXAMSG_U16:
      case VEXAMSG_I32:
      case VEXAMSG_U32:
      case VEXAMSG_I64:
      case VEXAMSG_U64:
      case VEXAMSG_IPPORT16:
      case VEXAMSG_IPADDR32:
        // The mask keeps as many low bits as the type has: for width 2 it is 0xFFFF. Width 8 takes
        // the draw whole, because shifting a 64-bit value by 64 is undefined.
        v.bits = width == 8 ? next() : next() & ((uint64_t{1} << (8 * width)) - 1);
        break;
      case VEXAMSG_F32: {
        // A quotient of bounded integers is finite and may be negative. The value is kept as its
        // raw bits, so that the comparison is exact and needs no tolerance.
        float f = static_cast<float>(static_cast<int64_t>(next()) % 2000003) / 7.0f;
        uint32_t raw;
        std::memcpy(&raw, &f, 4);
        v.bits = raw;
        break;
      }
      case VEXAMSG_F64: {
        double d = static_cast<double>(static_cast<int64_t>(next())) / 3.0;
        std::memcpy(&v.bits, &d, 8);
        break;
      }
      case VEXAMSG_DATETIME:
        // Seconds run from -2^39 to 2^39 - 1. updateThatTheEncoderRefuses uses 2^39, the first
        // value above this range, so the two must change together.
        v.date.sec = static_cast<int64_t>(below(uint64_t{1} << 40)) - (int64_t{1} << 39);
        // Whole microseconds, given in nanoseconds: at most 999999000. The comparison in mismatch
        // is exact, so finer digits would have to survive encoding for the test to pass.
        v.date.nsec = static_cast<uint32_t>(below(1000000)) * 1000;
        break;
      case VEXAMSG_NONE:
        break;
      case VEXAMSG_STRING: {
        std::string t = text(size());
        v.bytes.assign(t.begin(), t.end());
        v.bytes.push_back(0);
        break;
      }
      case VEXAMSG_OPAQUE:
        v.bytes = bytes(size());
        break;
      case VEXAMSG_XML: {
        // At least one byte, as an empty value is not part of this model for Xml.
        uint32_t n = 1 + size();
        // Half the values are random bytes, which hardly compress, and half are repeated tags,
        // which compress well, so the encoded size may lie far from the size of the value.
        if (chance(50)) {
          v.bytes = bytes(n);
        } else {
          std::string t;
          while (t.size() < n) t += "<item>" + std::to_string(below(1000)) + "</item>";
          // The loop ends on a whole item and may overshoot, so the text is cut to exactly n
          // bytes, possibly in the middle of a tag.
          v.bytes.assign(t.begin(), t.begin() + n);
        }
        break;
      }
      case VEXAMSG_SUBJECT: {
        v.subjectText = subject();
        v.bytes = binarySubject(v.subjectText);
        break;
      }
      case VEXAMSG_STRINGARRAY: {
        uint64_t n = 1 + below(6);
        // Seven in ten texts are kept under 40 characters by the modulo; the others take the full
        // size, so short and long elements mix in one array.
        for (uint64_t i = 0; i < n; ++i) v.texts.push_back(text(chance(70) ? size() % 40 : size()));
        v.count = static_cast<uint32_t>(n);
        break;
      }
      case VEXAMSG_MSG:
        v.messages.push_back(nested(2));
        break;
      case VEXAMSG_MSGARRAY: {
        uint64_t n = 1 + below(4);
        for (uint64_t i = 0; i < n; ++i) v.messages.push_back(nested(1));
        v.count = static_cast<uint32_t>(n);
        break;
      }
      default:  // numeric arrays
        // The size is turned into whole elements, at least one: with width 4 a size of 23 gives 1
        // + 5 = 6 elements and 24 bytes. Random bytes may form NaNs in float arrays, which is why
        // elements are compared as bytes.
        v.count = 1 + size() / width;
        v.bytes = bytes(v.count * width);
        break;
    }
    return v;
  }

  // The binary form of a subject text: u16 total length, u8 element count,
  // then each element as (length + 2), its characters and a NUL.
  static Bytes binarySubject(const std::string& text) {
    // For "ab.c" the elements become 4 'a' 'b' 0 and 3 'c' 0, the count 2 and the total 3 + 4 + 3
    // = 10, so the first three bytes end as 0, 10, 2.
    Bytes out = {0, 0, 0};
    size_t start = 0;
    // The test is "<=" so that the element after the last dot is written too; an empty text gives
    // one empty element.
    while (start <= text.size()) {
      size_t dot = text.find('.', start);
      if (dot == std::string::npos) dot = text.size();
      out.push_back(static_cast<unsigned char>(dot - start + 2));
      out.insert(out.end(), text.begin() + start, text.begin() + dot);
      out.push_back(0);
      ++out[2];
      start = dot + 1;
    }
    // The total length is known only now, so the first two bytes, left at 0 above, are filled in
    // last, high byte first.
    out[0] = static_cast<unsigned char>(out.size() >> 8);
    out[1] = static_cast<unsigned char>(out.size());
    return out;
  }

 private:
  std::mt19937_64 rng_;
  // Starts above 0 so that a size near the largest message can be drawn before check has reported
  // one.
  uint32_t reach_ = 64;
  bool stretch_ = false;
};

// Runs the typed add or update call for the value.
vexaStatus store(vexaMsg message, bool update, const char* name, uint16_t id, const Value& v,
                 bool subjectAsText) {
  // Both calls of a pair have the same signature, so the choice between them is a plain function
  // pointer and each case below writes its arguments once.
  auto pick = [update](auto add, auto change) { return update ? change : add; };
  static const unsigned char kNoBytes = 0;  // an empty value still needs a pointer
  const void* data = v.bytes.empty() ? &kNoBytes : v.bytes.data();
  uint32_t size = static_cast<uint32_t>(v.bytes.size());
  switch (v.type) {
    case VEXAMSG_BOOL:
      return pick(vexaMsg_AddBoolEx, vexaMsg_UpdateBoolEx)(message, name,
                                                           static_cast<vexaBool>(v.bits), id);
    case VEXAMSG_I8:
      return pick(vexaMsg_AddI8Ex, vexaMsg_UpdateI8Ex)(message, name, static_cast<int8_t>(v.bits),
                                                       id);
    case VEXAMSG_U8:
      return pick(vexaMsg_AddU8Ex, vexaMsg_UpdateU8Ex)(message, name, static_cast<uint8_t>(v.bits),
                                                       id);
    case VEXAMSG_I16:
      return pick(vexaMsg_AddI16Ex, vexaMsg_UpdateI16Ex)(message, name,
                                                         static_cast<int16_t>(v.bits), id);
    case VEXAMSG_U16:
      return pick(vexaMsg_AddU16Ex, vexaMsg_UpdateU16Ex)(message, name,
                                                         static_cast<uint16_t>(v.bits), id);
    case VEXAMSG_I32:
      return pick(vexaMsg_AddI32Ex, vexaMsg_UpdateI32Ex)(message, name,
                                                         static_cast<int32_t>(v.bits), id);
    case VEXAMSG_U32:
      return pick(vexaMsg_AddU32Ex, vexaMsg_UpdateU32Ex)(message, name,
                                                         static_cast<uint32_t>(v.bits), id);
    case VEXAMSG_I64:
      return pick(vexaMsg_AddI64Ex, vexaMsg_UpdateI64Ex)(message, name,
                                                         static_cast<int64_t>(v.bits), id);
    case VEXAMSG_U64:
      return pick(vexaMsg_AddU64Ex, vexaMsg_UpdateU64Ex)(message, name, v.bits, id);
    case VEXAMSG_F32: {
      float f;
      uint32_t raw = static_cast<uint32_t>(v.bits);
      std::memcpy(&f, &raw, 4);
      return pick(vexaMsg_AddF32Ex, vexaMsg_UpdateF32Ex)(message, name, f, id);
    }
    case VEXAMSG_F64: {
      double d;
      std::memcpy(&d, &v.bits, 8);
      return pick(vexaMsg_AddF64Ex, vexaMsg_UpdateF64Ex)(message, name, d, id);
    }
    case VEXAMSG_IPPORT16:
      return pick(vexaMsg_AddIPPort16Ex, vexaMsg_UpdateIPPort16Ex)(
          message, name, static_cast<uint16_t>(v.bits), id);
    case VEXAMSG_IPADDR32:
      return pick(vexaMsg_AddIPAddr32Ex, vexaMsg_UpdateIPAddr32Ex)(
          message, name, static_cast<uint32_t>(v.bits), id);
    case VEXAMSG_DATETIME:
      return pick(vexaMsg_AddDateTimeEx, vexaMsg_UpdateDateTimeEx)(message, name, &v.date, id);
    case VEXAMSG_NONE:
      // None has no update call here. The callers steer round this: update adds a field instead,
      // and the other two do not choose None as the new type.
      if (update) return VEXA_INVALID_TYPE;
      return vexaMsg_AddNoneEx(message, name, id);
    case VEXAMSG_STRING:
      // The model's bytes end in a NUL, so they can serve as a C string directly.
      return pick(vexaMsg_AddStringEx, vexaMsg_UpdateStringEx)(
          message, name, reinterpret_cast<const char*>(v.bytes.data()), id);
    case VEXAMSG_OPAQUE:
      return pick(vexaMsg_AddOpaqueEx, vexaMsg_UpdateOpaqueEx)(message, name, data, size, id);
    case VEXAMSG_XML:
      return pick(vexaMsg_AddXmlEx, vexaMsg_UpdateXmlEx)(message, name, data, size, id);
    case VEXAMSG_SUBJECT:
      // The text form and the binary form must give the same field: check rebuilds the message
      // with the binary form and compares bytes, whichever form was used here.
      if (subjectAsText)
        return pick(vexaMsg_AddStringAsSubjectEx, vexaMsg_UpdateStringAsSubjectEx)(
            message, name, v.subjectText.c_str(), id);
      return pick(vexaMsg_AddSubjectEx, vexaMsg_UpdateSubjectEx)(message, name, data, id);
    case VEXAMSG_I8ARRAY:
      return pick(vexaMsg_AddI8ArrayEx, vexaMsg_UpdateI8ArrayEx)(
          message, name, static_cast<const int8_t*>(data), v.count, id);
    case VEXAMSG_U8ARRAY:
      return pick(vexaMsg_AddU8ArrayEx, vexaMsg_UpdateU8ArrayEx)(
          message, name, static_cast<const uint8_t*>(data), v.count, id);
    case VEXAMSG_I16ARRAY:
      return pick(vexaMsg_AddI16ArrayEx, vexaMsg_UpdateI16ArrayEx)(
          message, name, static_cast<const int16_t*>(data), v.count, id);
    case VEXAMSG_U16ARRAY:
      return pick(vexaMsg_AddU16ArrayEx, vexaMsg_UpdateU16ArrayEx)(
          message, name, static_cast<const uint16_t*>(data), v.count, id);
    case VEXAMSG_I32ARRAY:
      return pick(vexaMsg_AddI32ArrayEx, vexaMsg_UpdateI32ArrayEx)(
          message, name, static_cast<const int32_t*>(data), v.count, id);
    case VEXAMSG_U32ARRAY:
      return pick(vexaMsg_AddU32ArrayEx, vexaMsg_UpdateU32ArrayEx)(
          message, name, static_cast<const uint32_t*>(data), v.count, id);
    case VEXAMSG_I64ARRAY:
      return pick(vexaMsg_AddI64ArrayEx, vexaMsg_UpdateI64ArrayEx)(
          message, name, static_cast<const int64_t*>(data), v.count, id);
    case VEXAMSG_U64ARRAY:
      return pick(vexaMsg_AddU64ArrayEx, vexaMsg_UpdateU64ArrayEx)(
          message, name, static_cast<const uint64_t*>(data), v.count, id);
    case VEXAMSG_F32ARRAY:
      return pick(vexaMsg_AddF32ArrayEx, vexaMsg_UpdateF32ArrayEx)(
          message, name, static_cast<const float*>(data), v.count, id);
    case VEXAMSG_F64ARRAY:
      return pick(vexaMsg_AddF64ArrayEx, vexaMsg_UpdateF64ArrayEx)(
          message, name, static_cast<const double*>(data), v.count, id);
    case VEXAMSG_STRINGARRAY: {
      std::vector<const char*> texts;
      for (const std::string& t : v.texts) texts.push_back(t.c_str());
      return pick(vexaMsg_AddStringArrayEx, vexaMsg_UpdateStringArrayEx)(message, name,
                                                                         texts.data(), v.count, id);
    }
    case VEXAMSG_MSG: {
      // The holder goes out of scope on return, while the field is read back later, so the message
      // has to keep the nested bytes by its own means.
      MessageHolder nested(v.messages[0]);
      return pick(vexaMsg_AddMsgEx, vexaMsg_UpdateMsgEx)(message, name, nested, id);
    }
    case VEXAMSG_MSGARRAY: {
      // The holders must live until the call returns, since elements has only their handles.
      // Owning each through a pointer lets the vector grow without moving a holder.
      std::vector<std::unique_ptr<MessageHolder>> holders;
      std::vector<vexaMsg> elements;
      for (const Bytes& bytes : v.messages) {
        holders.push_back(std::make_unique<MessageHolder>(bytes));
        elements.push_back(*holders.back());
      }
      return pick(vexaMsg_AddMsgArrayEx, vexaMsg_UpdateMsgArrayEx)(message, name, elements.data(),
                                                                   v.count, id);
    }
    default:
      return VEXA_INVALID_TYPE;
  }
}

bool sameBytes(const void* got, uint32_t size, const Bytes& want) {
  if (size != want.size()) return false;
  // Two empty values are equal even when the pointer read back is null; a null pointer with a size
  // above 0 is a difference, not a crash.
  return size == 0 || (got != nullptr && std::memcmp(got, want.data(), size) == 0);
}

// Nested messages are compared by their encoded bytes, so a different field order counts as a
// difference too. A failing call also counts as one.
bool sameMessage(vexaMsg got, const Bytes& want) {
  const void* bytes = nullptr;
  uint32_t size = 0;
  if (vexaMsg_GetAsBytes(got, &bytes) != VEXA_SUCCESS ||
      vexaMsg_GetByteSize(got, &size) != VEXA_SUCCESS)
    return false;
  return sameBytes(bytes, size, want);
}

// Empty when the decoded record holds the model's value, else what differs.
std::string mismatch(const vexaMsgField& got, const Value& want) {
  if (got.type != want.type) return "reads back as " + typeName(got.type);
  switch (want.type) {
    case VEXAMSG_DATETIME:
      return got.data.date.sec == want.date.sec && got.data.date.nsec == want.date.nsec
                 ? ""
                 : "another date";
    case VEXAMSG_NONE:
      return got.size == 0 ? "" : "a size";
    case VEXAMSG_STRING:
    case VEXAMSG_OPAQUE:
    case VEXAMSG_XML:
    case VEXAMSG_SUBJECT:
      // The size must match as well, and for a string it includes the NUL: "ab" has to read back
      // with size 3.
      return sameBytes(got.data.buf, got.size, want.bytes)
                 ? ""
                 : "other bytes (" + std::to_string(got.size) + ")";
    case VEXAMSG_STRINGARRAY:
      if (got.count != want.count) return "count " + std::to_string(got.count);
      for (uint32_t i = 0; i < got.count; ++i)
        if (want.texts[i] != got.data.strArray[i]) return "text " + std::to_string(i);
      return "";
    case VEXAMSG_MSG:
      return sameMessage(got.data.msg, want.messages[0]) ? "" : "another message";
    case VEXAMSG_MSGARRAY:
      if (got.count != want.count) return "count " + std::to_string(got.count);
      for (uint32_t i = 0; i < got.count; ++i)
        if (!sameMessage(got.data.msgArray[i], want.messages[i]))
          return "message " + std::to_string(i);
      return "";
    default:
      if (isNumericArray(want.type)) {
        // For arrays the record's size is the width of one element, not of the whole: six I32
        // elements read back as count 6 and size 4. Checking both first keeps the memcmp below
        // within the array handed out.
        if (got.count != want.count || got.size != widthOf(want.type))
          return "count " + std::to_string(got.count) + " of size " + std::to_string(got.size);
        return std::memcmp(got.data.array, want.bytes.data(), want.bytes.size()) == 0
                   ? ""
                   : "other elements";
      }
      // Compares all 64 bits, so a narrow value must come back with its upper bytes zero; for an
      // I8 of -1 that is 255 and not a sign-extended number.
      return got.data.u64 == want.bits ? "" : "value " + std::to_string(got.data.u64);
  }
}

// Reads every model field back from the message: by position (name, id,
// type and value), by name and by id.
void expectHolds(vexaMsg message, const std::vector<ModelField>& model, const char* which) {
  SCOPED_TRACE(which);
  uint32_t count = 0;
  ASSERT_EQ(vexaMsg_GetNumFields(message, &count), VEXA_SUCCESS);
  // This must stop the function, because the loop uses the message's count to index the model.
  // Being fatal here, it leaves expectHolds but not its caller.
  ASSERT_EQ(count, model.size());
  for (uint32_t i = 0; i < count; ++i) {
    const ModelField& want = model[i];
    SCOPED_TRACE("field " + std::to_string(i) + ": " + describe(want));
    vexaMsgField got{};
    ASSERT_EQ(vexaMsg_GetFieldByIndex(message, &got, i), VEXA_SUCCESS);
    if (want.named) {
      ASSERT_NE(got.name, nullptr);
      EXPECT_EQ(got.name, want.name);
    } else {
      EXPECT_EQ(got.name, nullptr);
    }
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(mismatch(got, want.value), "") << "by position";
    vexaMsgField byName{};
    // Id 0 asks for a lookup by name alone, which finds the first field of that name. It can be
    // compared with this very field because freshField gives out names once and allows a single
    // nameless and a single empty-named field at a time.
    ASSERT_EQ(vexaMsg_GetFieldEx(message, want.namePointer(), &byName, 0), VEXA_SUCCESS);
    EXPECT_EQ(mismatch(byName, want.value), "") << "by name";
    if (want.id != 0) {
      vexaMsgField byId{};
      // The null name shows that the id alone is enough to find the field.
      ASSERT_EQ(vexaMsg_GetFieldEx(message, nullptr, &byId, want.id), VEXA_SUCCESS);
      EXPECT_EQ(mismatch(byId, want.value), "") << "by id";
    }
  }
}

// One run: a message (addressed or plain) changed step by step and checked
// against the model after each step. Stops at the first step that fails.
class ModelRun {
 public:
  ModelRun(uint64_t seed, bool addressed) : seed_(seed), addressed_(addressed), random_(seed) {
    // An addressed run has its subject before the first step, so check can ask for it after
    // whatever change comes first.
    if (addressed_) setSubject();
  }

  void step(int number) {
    SCOPED_TRACE(testing::Message() << "seed " << seed_ << (addressed_ ? " addressed" : " plain")
                                    << ", step " << number);
    std::string action = act();
    SCOPED_TRACE(action);
    // Runs after refused changes too; that is how an update that should fail is shown to have left
    // the message as it was.
    check();
  }

 private:
  // Carries out one random change on the message and the model; tells what
  // it did.
  std::string act() {
    uint64_t pick = random_.below(100);
    // With 24 fields or more, a pick such as 10, which would add, becomes 90 and removes. The
    // bound is soft: updateMissing and the last picks of a plain run can still add.
    if (model_.size() >= 24 && pick < 40) pick = 90;  // keep the message bounded
    // The changes below pick an existing field and would draw from an empty model, so an empty one
    // gets a field first.
    if (model_.empty() || pick < 36) return add();
    if (pick < 76) return update();
    if (pick < 80) return updateMissing();
    if (pick < 85) return updateWithAnotherType();
    if (pick < 88) return updateThatTheEncoderRefuses();
    if (pick < 96) return remove();
    if (addressed_) return setSubject();
    return add();
  }

  uint8_t randomType() { return kTypes[random_.below(sizeof kTypes)]; }

  ModelField freshField(uint8_t type) {
    ModelField field;
    bool hasNameless = false, hasEmpty = false;
    for (const ModelField& f : model_) {
      hasNameless |= !f.named;
      hasEmpty |= f.named && f.name.empty();
    }
    uint64_t kind = random_.below(100);
    // A draw below 5 while a nameless field exists falls through to the next test and may give the
    // empty name; when both exist, a numbered name is used. A second field of either kind would be
    // hidden behind the first in lookups by name.
    if (kind < 5 && !hasNameless) {
      field.named = false;
    } else if (kind < 10 && !hasEmpty) {
      field.name = "";
    } else {
      field.name = "f" + std::to_string(nextName_++);
      // Ids are counted up and not reused after a removal, so a lookup by id cannot meet an older
      // field. A step makes at most one fresh field, which keeps 300 steps far inside 16 bits.
      if (random_.chance(35)) field.id = nextId_++;
    }
    field.value = random_.make(type);
    return field;
  }

  // The lookup an update or removal uses: by id (with or without the name)
  // when the field has one, else by name.
  std::pair<const char*, uint16_t> lookupOf(const ModelField& field) {
    // A field with an id is still looked up by name alone in 30 of 100 cases. For a nameless field
    // this gives a null name and id 0, which finds the first nameless field.
    if (field.id == 0 || random_.chance(30)) return {field.namePointer(), 0};
    return {random_.chance(50) ? field.namePointer() : nullptr, field.id};
  }

  std::string add() {
    ModelField field = freshField(randomType());
    std::string text = "add " + describe(field);
    vexaStatus status =
        store(message_, false, field.namePointer(), field.id, field.value, random_.chance(50));
    EXPECT_EQ(status, VEXA_SUCCESS) << text;
    // New fields go to the end of the message, so the model appends as well; reading by position
    // depends on the two orders agreeing.
    if (status == VEXA_SUCCESS) model_.push_back(field);
    return text;
  }

  std::string update() {
    // The last field often: its room runs to the end of the message's
    // capacity instead of to the next field.
    size_t at = random_.chance(30) ? model_.size() - 1 : random_.below(model_.size());
    ModelField& field = model_[at];
    if (field.value.type == VEXAMSG_NONE) return add();
    bool last = at + 1 == model_.size();
    // Stretching is kept to the last field, whose growth has to come out of the message's free
    // room and may force it to grow.
    Value value = random_.make(field.value.type, last && random_.chance(20));
    auto [name, id] = lookupOf(field);
    ModelField changed = field;
    changed.value = value;
    std::string text = "update " + describe(field) + " to " + describe(changed);
    vexaStatus status = store(message_, true, name, id, value, random_.chance(50));
    EXPECT_EQ(status, VEXA_SUCCESS) << text;
    // The name and id stay as they were, even when the update gave just one of them: an update by
    // name with id 0 must not clear the field's id, and check will notice if it does.
    if (status == VEXA_SUCCESS) field.value = value;
    return text;
  }

  // An update of a name that the message does not hold adds the field.
  std::string updateMissing() {
    uint8_t type = randomType();
    if (type == VEXAMSG_NONE) type = VEXAMSG_STRING;
    ModelField field = freshField(type);
    // With neither a name nor an id the call would have nothing that tells which field is meant,
    // so a nameless field gets a numbered name here.
    if (!field.named) {
      field.named = true;
      field.name = "f" + std::to_string(nextName_++);
    }
    std::string text = "update of the missing " + describe(field);
    vexaStatus status =
        store(message_, true, field.namePointer(), field.id, field.value, random_.chance(50));
    EXPECT_EQ(status, VEXA_SUCCESS) << text;
    if (status == VEXA_SUCCESS) model_.push_back(field);
    return text;
  }

  std::string updateWithAnotherType() {
    const ModelField& field = model_[random_.below(model_.size())];
    uint8_t type;
    // Draws again until the type differs from the field's own. The field itself may be of type
    // None, and then too the update must be refused.
    do type = randomType();
    while (type == field.value.type || type == VEXAMSG_NONE);
    Value value = random_.make(type);
    auto [name, id] = lookupOf(field);
    std::string text = "update " + describe(field) + " with " + typeName(type);
    EXPECT_EQ(store(message_, true, name, id, value, false), VEXA_INVALID_TYPE) << text;
    return text;
  }

  // Values that pass the checks before the room is made but that the
  // encoder refuses: the message must stay as it was.
  std::string updateThatTheEncoderRefuses() {
    const ModelField& field = model_[random_.below(model_.size())];
    auto [name, id] = lookupOf(field);
    // Uses the generic record call, because the typed calls offer no way to state a size that does
    // not fit the type.
    vexaMsgField record{};
    record.name = name;
    record.id = id;
    record.count = 1;
    record.type = field.value.type;
    vexaStatus expected;
    switch (field.value.type) {
      case VEXAMSG_DATETIME:
        record.size = 12;
        record.data.date.sec = int64_t{1} << 39;
        expected = VEXA_INVALID_ARGUMENT;
        break;
      case VEXAMSG_I8:
      case VEXAMSG_U8:
      case VEXAMSG_I16:
      case VEXAMSG_U16:
      case VEXAMSG_I32:
      case VEXAMSG_U32:
      case VEXAMSG_F32:
        // These types are 1, 2 or 4 bytes wide, so a size of 8 contradicts each of them.
        record.size = 8;
        expected = VEXA_INVALID_SIZE;
        break;
      case VEXAMSG_I16ARRAY:
      case VEXAMSG_I32ARRAY:
        // No array element is 16 bytes wide, yet the array pointer and the count are in order, so
        // the size is what has to be refused.
        record.size = 16;
        record.count = 300;
        record.data.array = zeros_;
        expected = VEXA_INVALID_SIZE;
        break;
      default:
        // The other types have no refused value here, so the step does an ordinary update, which
        // picks its own field.
        return update();
    }
    std::string text = "refused update of " + describe(field);
    EXPECT_EQ(vexaMsg_UpdateField(message_, &record), expected) << text;
    return text;
  }

  std::string remove() {
    size_t at = random_.below(model_.size());
    const ModelField& field = model_[at];
    auto [name, id] = lookupOf(field);
    std::string text = "remove " + describe(field);
    vexaStatus status = vexaMsg_RemoveFieldEx(message_, name, id);
    EXPECT_EQ(status, VEXA_SUCCESS) << text;
    // Erasing keeps the order of the remaining fields, as the removal in the message must. The
    // name pointer and the reference to the field are not used after this.
    if (status == VEXA_SUCCESS) model_.erase(model_.begin() + static_cast<ptrdiff_t>(at));
    return text;
  }

  std::string setSubject() {
    subject_ = random_.subject(200);  // the longest send subject outside inboxes
    EXPECT_EQ(vexaMsg_SetSendSubject(message_, subject_.c_str()), VEXA_SUCCESS);
    return "send subject " + subject_;
  }

  void check() {
    // Values read back are handed out; now and then they stay out across
    // the next change, so that the change works on a private copy.
    ASSERT_EQ(vexaMsg_MarkReferences(message_), VEXA_SUCCESS);
    ++marks_;
    expectHolds(message_, model_, "the message");
    if (addressed_) {
      const char* subject = nullptr;
      ASSERT_EQ(vexaMsg_GetSendSubject(message_, &subject), VEXA_SUCCESS);
      EXPECT_EQ(subject, subject_);
    }
    Bytes bytes = bytesOf(message_);
    // Guards the reads of the first four bytes below. The total is stored high byte first: 0, 0,
    // 1, 4 means 260.
    ASSERT_GE(bytes.size(), 8u);
    uint32_t total =
        uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
    EXPECT_EQ(total, bytes.size()) << "the header's total size";
    random_.reached(static_cast<uint32_t>(bytes.size()));
    // Decoding a copy of the bytes shows that they stand on their own, without help from the index
    // or buffers of the message that was changed.
    MessageHolder decoded(bytes);
    expectHolds(decoded, model_, "the message decoded from its bytes");

    // The fresh message is filled by adds alone, in model order. Equal bytes therefore mean that
    // updates and removals leave no gap and no longer size prefix than needed. It has no send
    // subject, so an addressed message must give its bytes without the envelope.
    MessageHolder fresh;
    for (const ModelField& field : model_)
      ASSERT_EQ(store(fresh, false, field.namePointer(), field.id, field.value, false),
                VEXA_SUCCESS);
    EXPECT_TRUE(bytesOf(fresh) == bytes) << "the bytes differ from a message built afresh";

    // Clears once for each open mark. Three checks in a row may leave values out, but the fourth
    // mark forces the give-back, so a value stays out across three changes at most.
    if (marks_ >= 4 || random_.chance(70)) {
      for (; marks_ > 0; --marks_) ASSERT_EQ(vexaMsg_ClearReferences(message_), VEXA_SUCCESS);
    }
  }

  uint64_t seed_;
  bool addressed_;
  Generator random_;
  MessageHolder message_;
  std::vector<ModelField> model_;
  std::string subject_;
  uint32_t nextName_ = 0;
  // Starts at 1 because id 0 stands for no id in the calls.
  uint16_t nextId_ = 1;
  int marks_ = 0;
  // Backs the refused arrays: 300 elements of 16 bytes are 4800 bytes, exactly these 600 words of
  // 8. Raising the count or size there needs more room here.
  uint64_t zeros_[600] = {};
};

TEST(MsgModel, RandomAddsUpdatesAndRemovalsKeepEveryFieldReadable) {
  const uint64_t seeds[] = {1, 2, 3, 7, 42, 1009, 65537, 271828};
  constexpr int kSteps = 300;
  for (bool addressed : {false, true}) {
    for (uint64_t seed : seeds) {
      ModelRun run(seed, addressed);
      // Stops at the first failing step, as message and model may differ from then on and later
      // failures would only repeat the first. Without failures the test makes 2 x 8 x 300 = 4800
      // steps.
      for (int step = 1; step <= kSteps && !testing::Test::HasFailure(); ++step) run.step(step);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
