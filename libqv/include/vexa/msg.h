/* vexa/msg.h: the message operations that the library's other parts and the
 * libraries built on it use beyond the public API: creation over buffers,
 * shells, reference counting, dispatch ownership, envelope views and owner
 * bits. Included by vexa_internal.h. */
#ifndef VEXA_MSG_H
#define VEXA_MSG_H

#include "../vexa.h"
#include "buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creation over bytes held elsewhere. */
/* Copies a message from outside bytes: the header's total size must be at
 * least 8 and at most `length`; 42 without the magic, 45 for a size that
 * does not fit. Every caller holding bytes from a file or the network uses
 * this form. */
VEXA_API vexaStatus _vexaMsg_CreateFromBytesChecked(vexaMsg* message, const void* bytes,
                                                    uint32_t length);
/* A message viewing `buffer` at `offset` (a buffer reference is added);
 * 42 unless the magic is there, 45 when the header's size runs past the
 * buffer. */
VEXA_API vexaStatus _vexaMsg_CreateFromBuffer(vexaMsg* message, vexaBuffer* buffer,
                                              uint32_t offset);
/* A second object over the same bytes and view. */
VEXA_API vexaStatus _vexaMsg_CopyShell(vexaMsg* copy, vexaMsg message);
/* Moves the message into a private buffer when its bytes are shared or
 * handed out. */
VEXA_API vexaStatus _vexaMsg_CopyIfNeeded(vexaMsg message);
VEXA_API void _vexaMsg_Retain(vexaMsg message);
VEXA_API void _vexaMsg_Release(vexaMsg message);

/* Dispatch ownership: a held message may not be destroyed by its holder. */
VEXA_API void _vexaMsg_DisableDestroy(vexaMsg message);
VEXA_API void _vexaMsg_EnableDestroy(vexaMsg message);
VEXA_API int _vexaMsg_CanDestroy(vexaMsg message);
VEXA_API int _vexaMsg_Detached(vexaMsg message);
VEXA_API int _vexaMsg_NotDetached(vexaMsg message);
/* The listener event and closure that deliver the message. */
VEXA_API void _vexaMsg_SetDelivery(vexaMsg message, uint32_t event, void* closure);

/* The mark of a message queued beyond a queue limit. */
VEXA_API void _vexaMsg_SetLimitExceeded(vexaMsg message);
VEXA_API void _vexaMsg_ClearLimitExceeded(vexaMsg message);
VEXA_API int _vexaMsg_LimitExceeded(vexaMsg message);

/* Envelope views. */
VEXA_API vexaStatus _vexaMsg_PrepareEnvelope(vexaMsg message);
VEXA_API vexaStatus _vexaMsg_ConvertDataToEnvelope(vexaMsg message);
VEXA_API vexaStatus _vexaMsg_ConvertEnvelopeToData(vexaMsg message);
VEXA_API vexaStatus _vexaMsg_ClearEnvelope(vexaMsg message);
VEXA_API vexaStatus _vexaMsg_SetMsgType(vexaMsg message, const char* type);
VEXA_API vexaStatus _vexaMsg_PreserveEnvelopeOnSend(vexaMsg message);
/* The binary subject of the envelope's "sub" field, or none. */
VEXA_API const void* _vexaMsg_FindSendSubject(vexaMsg message);
VEXA_API vexaStatus vexaMsg_SetSourcePort(vexaMsg message, uint16_t port);
VEXA_API vexaStatus vexaMsg_GetSource(vexaMsg message, uint16_t* port);

/* Envelope owner bits. */
#define VEXAMSG_ENVELOPE_QVRD 0x01u
#define VEXAMSG_ENVELOPE_QVCM 0x02u
#define VEXAMSG_ENVELOPE_QVTX 0x04u
#define VEXAMSG_ENVELOPE_QOK 0x40u
#define VEXAMSG_ENVELOPE_CHECK 0x80u
VEXA_API void _vexaMsg_SetEnvelopeQvrd(vexaMsg message);
VEXA_API void _vexaMsg_SetEnvelopeQvcm(vexaMsg message);
VEXA_API void _vexaMsg_SetEnvelopeQvtx(vexaMsg message);
VEXA_API void _vexaMsg_SetEnvelopeQok(vexaMsg message);
VEXA_API void _vexaMsg_SetEnvelopeCheck(vexaMsg message);
VEXA_API void _vexaMsg_ClearEnvelopeQvrd(vexaMsg message);
VEXA_API void _vexaMsg_ClearEnvelopeQvcm(vexaMsg message);
VEXA_API void _vexaMsg_ClearEnvelopeQvtx(vexaMsg message);
VEXA_API void _vexaMsg_ClearEnvelopeQok(vexaMsg message);
VEXA_API void _vexaMsg_ClearEnvelopeCheck(vexaMsg message);
VEXA_API int _vexaMsg_EnvelopeQvrdCheck(vexaMsg message);
VEXA_API int _vexaMsg_EnvelopeQvcmCheck(vexaMsg message);
VEXA_API int _vexaMsg_EnvelopeQvtxCheck(vexaMsg message);
VEXA_API int _vexaMsg_EnvelopeQokCheck(vexaMsg message);
VEXA_API int _vexaMsg_EnvelopeCheck(vexaMsg message);
/* The owner bits (without the check bit) other than those in `mine`. */
VEXA_API uint8_t _vexaMsg_EnvelopeAnybodyElse(vexaMsg message, uint8_t mine);

/* Field lookups without decoding: index in the low 32 bits, stored type in
 * the high 32 bits. */
VEXA_API vexaStatus _vexaMsg_GetFieldIndexAndType(vexaMsg message, const char* name,
                                                  uint64_t* indexAndType, uint16_t id);
VEXA_API vexaStatus _vexaMsg_GetFieldInstanceIndexAndType(vexaMsg message, const char* name,
                                                          uint32_t instance,
                                                          uint64_t* indexAndType);

/* Conversion helpers. */
VEXA_API vexaStatus _vexaMsg_ConvertFieldToString(vexaMsg message, const vexaMsgField* field,
                                                  const char** text);
/* A DateTime field as its UTC text (a heap block, freed by the caller);
 * 38 for any target but String. */
VEXA_API vexaStatus _vexaMsg_ConvertDateTime(const vexaMsgField* field, vexaFieldType target,
                                             vexaMsgField* result);
/* "%u.%u.%u.%u" of an address in host order; the length plus 1, or 0 when
 * the buffer is missing or under 16 bytes. */
VEXA_API int _vexa_IPAddrToString(uint32_t address, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_MSG_H */
