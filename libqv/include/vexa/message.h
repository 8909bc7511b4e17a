/* vexa/message.h: the public message API: self-describing messages of
 * typed, named fields, held in their wire form and decoded on demand.
 * Included by vexa.h.
 *
 *  - A vexaMsg belongs to its creator until vexaMsg_Destroy. A message the
 *    library hands to a listener callback belongs to the library: destroying
 *    it is refused (27) unless the callback detaches it first.
 *  - Everything a getter returns (texts, bytes, arrays, nested messages)
 *    belongs to the message and stays valid, even across later changes to
 *    the message, until vexaMsg_ClearReferences gives it back or the message
 *    is destroyed. Nested messages returned by getters must not be
 *    destroyed.
 *  - A message is used by one thread at a time.
 *  - Field ids are 1 to 65535; 0 means none. Names are at most 126
 *    characters; a null name is a nameless field.
 */
#ifndef VEXA_MESSAGE_H
#define VEXA_MESSAGE_H

#ifndef VEXA_H
#error "include vexa.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A pointer type: assigning or passing a vexaMsg copies the handle, not the message, so two
   variables can name one object. That object must still be destroyed only once. */
typedef struct vexaMsgObject* vexaMsg;
/* Four bytes wide, unlike the one-byte bool of C++. The address of a C++ bool must not be cast and
   passed where a vexaBool* is expected. */
typedef int32_t vexaBool;
/* One byte, so codes run from 0 to 255 and a larger integer is narrowed without an error: 300
   would arrive as 44. */
typedef uint8_t vexaFieldType;

/* Field type codes. */
enum {
  VEXAMSG_MSG = 1,
  VEXAMSG_SUBJECT = 2,
  VEXAMSG_DATETIME = 3,
  VEXAMSG_OPAQUE = 7,
  VEXAMSG_STRING = 8,
  VEXAMSG_BOOL = 9,
  VEXAMSG_I8 = 14,
  VEXAMSG_U8 = 15,
  VEXAMSG_I16 = 16,
  VEXAMSG_U16 = 17,
  VEXAMSG_I32 = 18,
  VEXAMSG_U32 = 19,
  VEXAMSG_I64 = 20,
  VEXAMSG_U64 = 21,
  /* Carries no value. Its typed calls therefore take only a name and an id, and reading one
     answers through the status alone. */
  VEXAMSG_NONE = 22,
  VEXAMSG_F32 = 24,
  VEXAMSG_F64 = 25,
  VEXAMSG_IPPORT16 = 26,
  VEXAMSG_IPADDR32 = 27,
  /* The numeric array codes are the code of their element plus 20: I8 is 14 and its array 34, U64
     is 21 and 41, F64 is 25 and 45. Bool, DateTime and the two IP types have no array code. */
  VEXAMSG_I8ARRAY = 34,
  VEXAMSG_U8ARRAY = 35,
  VEXAMSG_I16ARRAY = 36,
  VEXAMSG_U16ARRAY = 37,
  VEXAMSG_I32ARRAY = 38,
  VEXAMSG_U32ARRAY = 39,
  VEXAMSG_I64ARRAY = 40,
  VEXAMSG_U64ARRAY = 41,
  VEXAMSG_F32ARRAY = 44,
  VEXAMSG_F64ARRAY = 45,
  VEXAMSG_XML = 47,
  /* The two array types whose elements vary in length. The size in their record is therefore the
     total bytes, where a numeric array gives the width of one element. */
  VEXAMSG_STRINGARRAY = 48,
  VEXAMSG_MSGARRAY = 49,
  /* The first code open to user codecs. As vexaFieldType is one byte, the user range ends at 255. */
  VEXAMSG_USER_FIRST = 128
};

/* Seconds since 1970-01-01 00:00:00 UTC and nanoseconds. On the wire 40
 * bits of seconds and the microseconds travel. */
typedef struct vexaMsgDateTime {
  /* Signed, so times before 1970 are negative. The wire keeps 40 of the 64 bits, so a value
     needing more does not survive a round trip. */
  int64_t sec;
  /* Only whole microseconds travel: 123456000 can arrive unchanged, but the last three digits of
     123456789 cannot. Compare a sent time with a received one at microsecond precision. */
  uint32_t nsec;
} vexaMsgDateTime;

/* Holds one value at a time and does not record which one. The type in the surrounding
   vexaMsgField selects the member; reading another one reinterprets the same bytes. */
typedef union vexaMsgFieldData {
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f32;
  double f64;
  vexaBool boolean;
  vexaMsgDateTime date;
  /* This and the members below it are pointers or handles: the union holds no copy of what they
     refer to, so the referenced memory must outlive the use of the record. */
  const void* buf;
  const char* str;
  vexaMsg msg;
  /* Holds count elements of size bytes each. An I32ARRAY of five elements has size 4 and count 5,
     so 20 bytes lie behind the pointer. */
  const void* array;
  /* Points to count text pointers. The size of the record is the total in bytes and must not be
     used as the loop bound. */
  const char** strArray;
  vexaMsg* msgArray;
} vexaMsgFieldData;

/* One field: the record through which fields are added, read and
 * converted. size is the value's byte size (the element width for arrays;
 * total bytes for Opaque, String, Xml, Msg, StringArray and MsgArray);
 * count is 1, or the number of array elements. */
typedef struct vexaMsgField {
  /* Only a pointer to the text; the record has no room for the name itself. */
  const char* name;
  /* Must be read together with type. Ten bytes as OPAQUE are size 10 and count 1, while the same
     ten bytes as U8ARRAY are size 1 and count 10. */
  uint32_t size;
  uint32_t count;
  vexaMsgFieldData data;
  /* Set it to 0 when the field has no id. A record on the stack holds arbitrary values until it is
     filled, and a leftover number here would count as a real id. */
  uint16_t id;
  /* Decides which member of data is meaningful and how size is read, so check it before touching
     either in a record filled by a generic getter. */
  vexaFieldType type;
} vexaMsgField;

/* How a decoder's or converter's result is held by the message. */
enum {
  /* Also tells the message that it has nothing to free. Reporting it for a fresh heap block would
     leak the block, and reporting VEXAMSG_HOLD_BLOCK for static memory would have that memory
     freed. */
  VEXAMSG_HOLD_NOTHING = 0,  /* static or already held */
  VEXAMSG_HOLD_BLOCK = 1,    /* a heap block the message frees */
  VEXAMSG_HOLD_MESSAGE = 2,  /* a message object the message releases */
  /* Differs from VEXAMSG_HOLD_NOTHING because such a result depends on the message's own bytes,
     while getter results are promised to stay valid across later changes to the message. */
  VEXAMSG_HOLD_BYTES = 3     /* points into the message bytes */
};

/* Codec functions of a field type. An encoder writes the data after the
 * type byte at *cursor (at most `space` bytes), advances the cursor and
 * returns 19 when the room is short. A decoder reads from the size prefix at
 * *cursor. A converter rewrites a decoded record into the target type. */
typedef vexaStatus (*vexaMsgEncoder)(unsigned char** cursor, uint32_t space,
                                     const vexaMsgField* field);
/* Starts behind the type byte, at the size prefix. It fills the record and must set holding to
   match where the data pointer leads: into the message bytes, to a heap block, to a message object
   or to nothing that needs care. */
typedef vexaStatus (*vexaMsgDecoder)(const unsigned char** cursor, vexaMsgField* field,
                                     int32_t* holding);
/* Source and result share one record, so the old value has to be read before the new one is
   stored. Turning I32 into F64 writes data.f64 over data.i32, and type and size (4 to 8) must
   change along with it. */
typedef vexaStatus (*vexaMsgConverter)(vexaMsgField* field, vexaFieldType target,
                                       int32_t* holding);

/* Size prefixes, for user codecs. */
VEXA_API uint32_t vexaMsgData_ByteSize(uint32_t n);
/* Takes no room argument, so an encoder has to compare what it will write with its `space` before
   calling. The cursor is passed by address so that the position can move past what was written. */
VEXA_API vexaStatus vexaMsgData_SetSize(unsigned char** cursor, uint32_t n);
/* The reading counterpart of vexaMsgData_SetSize. No end of input is passed, so the caller must
   already know that a whole prefix lies at *cursor. */
VEXA_API vexaStatus vexaMsgData_GetSize(const unsigned char** cursor, uint32_t* n);
/* Has no room argument either: check n against the space left in the encoder before the call. */
VEXA_API vexaStatus vexaMsgData_CopyBytes(unsigned char** cursor, const void* bytes, uint32_t n);
/* Hands back a pointer and a length instead of filling an area of the caller's. A decoder that
   stores a pointer into the message bytes in its record reports VEXAMSG_HOLD_BYTES. */
VEXA_API vexaStatus vexaMsgData_GetBytes(const unsigned char** cursor, const void** bytes,
                                         uint32_t* n);
/* Returns the block itself, not a status. Once a decoder or converter hands a heap block over with
   VEXAMSG_HOLD_BLOCK, the message frees it and the codec must not. */
VEXA_API void* vexaMsgData_Malloc(uint32_t n);

/* User types 128 to 255; 39 for 0 to 127. */
VEXA_API vexaStatus vexaMsg_SetHandlers(vexaFieldType type, vexaMsgEncoder encoder,
                                        vexaMsgDecoder decoder, vexaMsgConverter converter);
/* Takes only the type and no functions, for user types that need no codec of their own. */
VEXA_API vexaStatus vexaMsg_SetOpaqueHandlers(vexaFieldType type);

/* Life cycle and bytes. */
VEXA_API vexaStatus vexaMsg_Create(vexaMsg* message);
VEXA_API vexaStatus vexaMsg_CreateEx(vexaMsg* message, uint32_t size);
/* The bytes must begin with a message header; exactly its total size is
 * copied. */
VEXA_API vexaStatus vexaMsg_CreateFromBytes(vexaMsg* message, const void* bytes);
/* The source comes first and the result second, unlike the other create calls. The caller is the
   creator of the copy and has to destroy it, which makes this a way to keep a message's contents
   beyond the life of the original. */
VEXA_API vexaStatus vexaMsg_CreateCopy(vexaMsg message, vexaMsg* copy);
/* The handle is passed by value, so the caller's variable still holds the old pointer afterwards
   and must not be used again. Texts, arrays and nested messages read from the message end with it. */
VEXA_API vexaStatus vexaMsg_Destroy(vexaMsg message);
/* Call it inside the listener callback, before any vexaMsg_Destroy: the order matters because
   destroying a message the library still owns returns 27. After detaching, the receiver has to
   destroy the message. */
VEXA_API vexaStatus vexaMsg_Detach(vexaMsg message);
VEXA_API vexaStatus vexaMsg_Expand(vexaMsg message, int32_t n);
/* No length is returned, since an encoded message begins with its own total size as a big-endian
   u32: first bytes 00 00 00 2A mean 42 bytes. The bytes belong to the message and are read only. */
VEXA_API vexaStatus vexaMsg_GetAsBytes(vexaMsg message, const void** bytes);
/* Fills an area of the caller's, which therefore outlives the message. Get the length from
   vexaMsg_GetByteSize first and do not change the message in between, or the size may no longer
   fit. */
VEXA_API vexaStatus vexaMsg_GetAsBytesCopy(vexaMsg message, void* destination, uint32_t size);
VEXA_API vexaStatus vexaMsg_GetByteSize(vexaMsg message, uint32_t* size);
VEXA_API vexaStatus vexaMsg_MarkReferences(vexaMsg message);
/* Ends the validity of what getters returned, so no such pointer may be used afterwards. Code that
   reads one long-lived message again and again needs it, because results are otherwise held until
   the message is destroyed. */
VEXA_API vexaStatus vexaMsg_ClearReferences(vexaMsg message);
VEXA_API vexaStatus vexaMsg_GetEvent(vexaMsg message, uint32_t* event);
VEXA_API vexaStatus vexaMsg_GetClosure(vexaMsg message, void** closure);

/* Addressing. */
VEXA_API vexaStatus vexaMsg_SetSendSubject(vexaMsg message, const char* subject);
/* The text belongs to the message. After a vexaMsg_SetSendSubject, fetch it again: an earlier
   pointer stays valid but is not promised to show the new subject. */
VEXA_API vexaStatus vexaMsg_GetSendSubject(vexaMsg message, const char** subject);
VEXA_API vexaStatus vexaMsg_SetReplySubject(vexaMsg message, const char* subject);
/* When the text is used to address an answer, the request that owns it must stay alive until that
   use is over. */
VEXA_API vexaStatus vexaMsg_GetReplySubject(vexaMsg message, const char** subject);
VEXA_API vexaStatus vexaMsg_GetAsEnvelopeBytes(vexaMsg message, const void** bytes);
VEXA_API vexaStatus vexaMsg_GetEnvelope(vexaMsg message, vexaMsg* envelope);
VEXA_API vexaStatus vexaMsg_PrintEnvelope(vexaMsg message);

/* Generic field calls. */
VEXA_API vexaStatus vexaMsg_AddField(vexaMsg message, const vexaMsgField* field);
/* Takes a complete record, so name, id, type, size, count and the matching data member must all be
   set before the call. */
VEXA_API vexaStatus vexaMsg_UpdateField(vexaMsg message, const vexaMsgField* field);
/* No target type can be given, unlike in the typed getters, so the caller has to look at
   field->type before choosing a member of data. */
VEXA_API vexaStatus vexaMsg_GetFieldEx(vexaMsg message, const char* name, vexaMsgField* field,
                                       uint16_t id);
/* Reaches fields without knowing their names, with vexaMsg_GetNumFields as the bound. Read that
   count again after adding or removing fields. */
VEXA_API vexaStatus vexaMsg_GetFieldByIndex(vexaMsg message, vexaMsgField* field,
                                            uint32_t index);
/* For fields that share a name, which happens because Add appends even when the name is already
   present. There is no id parameter, so the name alone selects the group. */
VEXA_API vexaStatus vexaMsg_GetFieldInstance(vexaMsg message, const char* name,
                                             vexaMsgField* field, uint32_t instance);
/* Repeated names count separately: adding "x" twice gives two fields, while updating an existing
   "x" leaves the count as it was. */
VEXA_API vexaStatus vexaMsg_GetNumFields(vexaMsg message, uint32_t* count);
VEXA_API vexaStatus vexaMsg_RemoveFieldEx(vexaMsg message, const char* name, uint16_t id);
VEXA_API vexaStatus vexaMsg_RemoveFieldInstance(vexaMsg message, const char* name,
                                                uint32_t instance);
VEXA_API vexaStatus vexaMsg_Reset(vexaMsg message);

/* Typed calls: Add appends a field, Update replaces the value of the first
 * matching one (adding it when missing), Get reads one, converting from the
 * stored type where a conversion exists. IPPort16 and IPAddr32 values are in
 * network order. */
VEXA_API vexaStatus vexaMsg_AddBoolEx(vexaMsg message, const char* name, vexaBool value,
                                      uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateBoolEx(vexaMsg message, const char* name, vexaBool value,
                                         uint16_t id);
/* Writes a full four-byte vexaBool through the pointer, so the target must be a vexaBool variable. */
VEXA_API vexaStatus vexaMsg_GetBoolEx(vexaMsg message, const char* name, vexaBool* value,
                                      uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI8Ex(vexaMsg message, const char* name, int8_t value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI8Ex(vexaMsg message, const char* name, int8_t value,
                                       uint16_t id);
/* A stored type without a conversion to the requested one makes the call fail, so test the status
   before using the value. This holds for the other typed getters too. */
VEXA_API vexaStatus vexaMsg_GetI8Ex(vexaMsg message, const char* name, int8_t* value, uint16_t id);
/* Signed and unsigned types of one width differ only in the type code: the byte 0xFF is 255 under
   U8 and -1 under I8, so add and read with the type that is meant. */
VEXA_API vexaStatus vexaMsg_AddU8Ex(vexaMsg message, const char* name, uint8_t value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU8Ex(vexaMsg message, const char* name, uint8_t value,
                                       uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU8Ex(vexaMsg message, const char* name, uint8_t* value, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI16Ex(vexaMsg message, const char* name, int16_t value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI16Ex(vexaMsg message, const char* name, int16_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI16Ex(vexaMsg message, const char* name, int16_t* value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU16Ex(vexaMsg message, const char* name, uint16_t value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU16Ex(vexaMsg message, const char* name, uint16_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU16Ex(vexaMsg message, const char* name, uint16_t* value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI32Ex(vexaMsg message, const char* name, int32_t value, uint16_t id);
/* With two fields "n" holding 1 and 2, updating "n" to 9 leaves 9 and 2, whereas adding 9 leaves
   1, 2 and 9. */
VEXA_API vexaStatus vexaMsg_UpdateI32Ex(vexaMsg message, const char* name, int32_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI32Ex(vexaMsg message, const char* name, int32_t* value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU32Ex(vexaMsg message, const char* name, uint32_t value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU32Ex(vexaMsg message, const char* name, uint32_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU32Ex(vexaMsg message, const char* name, uint32_t* value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI64Ex(vexaMsg message, const char* name, int64_t value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI64Ex(vexaMsg message, const char* name, int64_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI64Ex(vexaMsg message, const char* name, int64_t* value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU64Ex(vexaMsg message, const char* name, uint64_t value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU64Ex(vexaMsg message, const char* name, uint64_t value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU64Ex(vexaMsg message, const char* name, uint64_t* value,
                                     uint16_t id);
/* A double argument is narrowed to float by the call itself: 0.1 is stored as about 0.1000000015.
   Use the F64 calls where that matters. */
VEXA_API vexaStatus vexaMsg_AddF32Ex(vexaMsg message, const char* name, float value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateF32Ex(vexaMsg message, const char* name, float value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetF32Ex(vexaMsg message, const char* name, float* value, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddF64Ex(vexaMsg message, const char* name, double value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateF64Ex(vexaMsg message, const char* name, double value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_GetF64Ex(vexaMsg message, const char* name, double* value, uint16_t id);
/* The library is given the value already swapped, for instance by htons. Port 7500 is 0x1D4C, so a
   little-endian host passes 0x4C1D, which is 19485 as a plain number. */
VEXA_API vexaStatus vexaMsg_AddIPPort16Ex(vexaMsg message, const char* name, uint16_t value,
                                          uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateIPPort16Ex(vexaMsg message, const char* name, uint16_t value,
                                             uint16_t id);
VEXA_API vexaStatus vexaMsg_GetIPPort16Ex(vexaMsg message, const char* name, uint16_t* value,
                                          uint16_t id);
VEXA_API vexaStatus vexaMsg_AddIPAddr32Ex(vexaMsg message, const char* name, uint32_t value,
                                          uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateIPAddr32Ex(vexaMsg message, const char* name, uint32_t value,
                                             uint16_t id);
VEXA_API vexaStatus vexaMsg_GetIPAddr32Ex(vexaMsg message, const char* name, uint32_t* value,
                                          uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI8ArrayEx(vexaMsg message, const char* name, const int8_t* array,
                                         uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI8ArrayEx(vexaMsg message, const char* name, const int8_t* array,
                                            uint32_t count, uint16_t id);
/* Returns a pointer to elements held by the message rather than filling an array of the caller's.
   Do not free it, and copy the elements if they must outlive the message. */
VEXA_API vexaStatus vexaMsg_GetI8ArrayEx(vexaMsg message, const char* name, const int8_t** array,
                                         uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU8ArrayEx(vexaMsg message, const char* name, const uint8_t* array,
                                         uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU8ArrayEx(vexaMsg message, const char* name, const uint8_t* array,
                                            uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU8ArrayEx(vexaMsg message, const char* name, const uint8_t** array,
                                         uint32_t* count, uint16_t id);
/* count is in elements, not bytes: three int16_t values are count 3 although they take 6 bytes.
   Passing sizeof(array) would read past its end. */
VEXA_API vexaStatus vexaMsg_AddI16ArrayEx(vexaMsg message, const char* name, const int16_t* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI16ArrayEx(vexaMsg message, const char* name,
                                             const int16_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI16ArrayEx(vexaMsg message, const char* name, const int16_t** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU16ArrayEx(vexaMsg message, const char* name, const uint16_t* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU16ArrayEx(vexaMsg message, const char* name,
                                             const uint16_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU16ArrayEx(vexaMsg message, const char* name, const uint16_t** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddI32ArrayEx(vexaMsg message, const char* name, const int32_t* array,
                                          uint32_t count, uint16_t id);
/* Replaces the array as a whole; it does not patch single elements. The new count need not equal
   the old one. */
VEXA_API vexaStatus vexaMsg_UpdateI32ArrayEx(vexaMsg message, const char* name,
                                             const int32_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI32ArrayEx(vexaMsg message, const char* name, const int32_t** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU32ArrayEx(vexaMsg message, const char* name, const uint32_t* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU32ArrayEx(vexaMsg message, const char* name,
                                             const uint32_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU32ArrayEx(vexaMsg message, const char* name, const uint32_t** array,
                                          uint32_t* count, uint16_t id);
/* At 8 bytes an element the 64 MiB frame limit of the message stream is reached at 8388608
   elements. An array sent over a link must stay below that, since headers and other fields need
   room too. */
VEXA_API vexaStatus vexaMsg_AddI64ArrayEx(vexaMsg message, const char* name, const int64_t* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateI64ArrayEx(vexaMsg message, const char* name,
                                             const int64_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetI64ArrayEx(vexaMsg message, const char* name, const int64_t** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddU64ArrayEx(vexaMsg message, const char* name, const uint64_t* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateU64ArrayEx(vexaMsg message, const char* name,
                                             const uint64_t* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetU64ArrayEx(vexaMsg message, const char* name, const uint64_t** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddF32ArrayEx(vexaMsg message, const char* name, const float* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateF32ArrayEx(vexaMsg message, const char* name, const float* array,
                                             uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetF32ArrayEx(vexaMsg message, const char* name, const float** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddF64ArrayEx(vexaMsg message, const char* name, const double* array,
                                          uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateF64ArrayEx(vexaMsg message, const char* name, const double* array,
                                             uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetF64ArrayEx(vexaMsg message, const char* name, const double** array,
                                          uint32_t* count, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddDateTimeEx(vexaMsg message, const char* name,
                                          const vexaMsgDateTime* value, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateDateTimeEx(vexaMsg message, const char* name,
                                             const vexaMsgDateTime* value, uint16_t id);
/* Copies into a record of the caller's, so the result does not depend on vexaMsg_ClearReferences
   or on the life of the message. */
VEXA_API vexaStatus vexaMsg_GetDateTimeEx(vexaMsg message, const char* name,
                                          vexaMsgDateTime* value, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddNoneEx(vexaMsg message, const char* name, uint16_t id);
/* There is no value to return; the status tells whether the field was found. */
VEXA_API vexaStatus vexaMsg_GetNoneEx(vexaMsg message, const char* name, uint16_t id);
/* No length is passed, so the text ends at its first zero byte. Data that may contain zero bytes
   belongs in an Opaque field. */
VEXA_API vexaStatus vexaMsg_AddStringEx(vexaMsg message, const char* name, const char* value,
                                        uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateStringEx(vexaMsg message, const char* name, const char* value,
                                           uint16_t id);
VEXA_API vexaStatus vexaMsg_GetStringEx(vexaMsg message, const char* name, const char** value,
                                        uint16_t id);
/* size comes before id and both are integers, so swapping them compiles: a size of 70000 in the
   id's place is narrowed to 4464. */
VEXA_API vexaStatus vexaMsg_AddOpaqueEx(vexaMsg message, const char* name, const void* value,
                                        uint32_t size, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateOpaqueEx(vexaMsg message, const char* name,
                                           const void* value, uint32_t size, uint16_t id);
/* The length comes only from size. The bytes need not end in a zero, so string functions must not
   be used on them. */
VEXA_API vexaStatus vexaMsg_GetOpaqueEx(vexaMsg message, const char* name, const void** value,
                                        uint32_t* size, uint16_t id);
/* Has the shape of the Opaque calls but its own type code, 47, so a reader can tell the two apart.
   The length is explicit and no terminating zero is needed. */
VEXA_API vexaStatus vexaMsg_AddXmlEx(vexaMsg message, const char* name, const void* value,
                                     uint32_t size, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateXmlEx(vexaMsg message, const char* name, const void* value,
                                        uint32_t size, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetXmlEx(vexaMsg message, const char* name, const void** value,
                                     uint32_t* size, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddMsgEx(vexaMsg message, const char* name, vexaMsg value,
                                     uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateMsgEx(vexaMsg message, const char* name, vexaMsg value,
                                        uint16_t id);
/* The nested message ends with its parent and must not be destroyed. Use vexaMsg_CreateCopy to
   keep it longer. */
VEXA_API vexaStatus vexaMsg_GetMsgEx(vexaMsg message, const char* name, vexaMsg* value,
                                     uint16_t id);
/* Subjects in their binary form. */
VEXA_API vexaStatus vexaMsg_AddSubjectEx(vexaMsg message, const char* name, const void* subject,
                                         uint16_t id);
/* As the parameter is a const void*, the compiler also accepts plain text here. A subject in text
   form has to go through the StringAsSubject calls instead. */
VEXA_API vexaStatus vexaMsg_UpdateSubjectEx(vexaMsg message, const char* name,
                                            const void* subject, uint16_t id);
VEXA_API vexaStatus vexaMsg_GetSubjectEx(vexaMsg message, const char* name,
                                         const void** subject, uint16_t id);
/* Accepts the subject as text, yet the field is a Subject (type 2) and not a String (type 8). */
VEXA_API vexaStatus vexaMsg_AddStringAsSubjectEx(vexaMsg message, const char* name,
                                                 const char* subject, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateStringAsSubjectEx(vexaMsg message, const char* name,
                                                    const char* subject, uint16_t id);
VEXA_API vexaStatus vexaMsg_AddStringArrayEx(vexaMsg message, const char* name,
                                             const char** array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateStringArrayEx(vexaMsg message, const char* name,
                                                const char** array, uint32_t count,
                                                uint16_t id);
/* Pass the address of a const char** variable. Both the pointer array and the texts it leads to
   belong to the message, so neither is freed by the caller. */
VEXA_API vexaStatus vexaMsg_GetStringArrayEx(vexaMsg message, const char* name,
                                             const char*** array, uint32_t* count, uint16_t id);
/* The const covers the handles in the array, not the messages they name. */
VEXA_API vexaStatus vexaMsg_AddMsgArrayEx(vexaMsg message, const char* name,
                                          const vexaMsg* array, uint32_t count, uint16_t id);
VEXA_API vexaStatus vexaMsg_UpdateMsgArrayEx(vexaMsg message, const char* name,
                                             const vexaMsg* array, uint32_t count, uint16_t id);
/* Each message in the array falls under the rule for nested messages: read it, but never destroy
   it. */
VEXA_API vexaStatus vexaMsg_GetMsgArrayEx(vexaMsg message, const char* name,
                                          const vexaMsg** array, uint32_t* count, uint16_t id);

/* Text form and time. */
VEXA_API vexaStatus vexaMsg_ConvertToString(vexaMsg message, const char** text);
VEXA_API vexaStatus vexaMsg_Print(vexaMsg message);
/* Fills the caller's record and involves no message. Nanoseconds below a whole microsecond are
   lost once the time is sent. */
VEXA_API vexaStatus vexaMsg_GetCurrentTime(vexaMsgDateTime* now);
/* Each area, when given, holds 64 bytes. */
VEXA_API vexaStatus vexaMsg_GetCurrentTimeString(char* localText, char* utcText);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_MESSAGE_H */
