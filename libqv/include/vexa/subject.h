/* vexa/subject.h: binary subjects, the compact form in which a subject
 * travels inside the library, on the client/daemon link, in message fields
 * and in the daemon.
 *
 * Byte layout (integers big-endian):
 *   u16  total length in bytes, this 3-byte header included (3 to 255)
 *   u8   element count
 *   then each element: u8 length byte L (characters + 2), L - 2
 *   characters (no "."), a NUL.
 * A subject built from text has elements of 1 to 127 characters and at most
 * 255 bytes, so a 256-byte buffer always holds one. "*" (one element) and
 * ">" (one or more trailing elements, only last) are wildcards only as whole
 * one-character elements. The empty subject (total 3, no elements) is what
 * _vexaSubject_Init makes.
 *
 * Every operation is a plain function over caller buffers: none allocates,
 * keeps state or locks. Results are plain integers (a length or -1; 1 or
 * 0), never a vexaStatus; callers turn failures into status 20. Each
 * operation checks the structure of the subjects it reads and refuses a
 * malformed one instead of reading past its total length; bytes that come
 * from outside are checked first with _vexaSubject_IsValidWithin.
 * Included by vexa_internal.h. */
#ifndef VEXA_SUBJECT_H
#define VEXA_SUBJECT_H

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEXA_SUBJECT_MAX_LENGTH 255  /* total bytes of any subject */
#define VEXA_SUBJECT_BUFFER_SIZE 256 /* a buffer that holds every subject */
#define VEXA_SUBJECT_MAX_ELEMENTS 127
#define VEXA_SUBJECT_MAX_CHARACTERS 127 /* per element of a subject text */
#define VEXA_SUBJECT_FIELD_MARK 121     /* first byte of a subject field's data */

/* The total length from the header of a binary subject. */
static inline uint32_t _vexaSubject_TotalLength(const void* subject) {
  const unsigned char* bytes = (const unsigned char*)subject;
  return ((uint32_t)bytes[0] << 8) | bytes[1];
}

/* The element count from the header of a binary subject. */
static inline uint32_t _vexaSubject_ElementCount(const void* subject) {
  return ((const unsigned char*)subject)[2];
}

/* Parses dotted text; the subject may fill the buffer exactly. The total
 * length (6 to 255), or -1 for an invalid text (an empty element, one of
 * more than 127 characters, ">" before the last element, more than 255
 * bytes) or a buffer too small. */
VEXA_API int32_t _vexaSubject_InitFromString(void* subject, int32_t size, const char* text);
/* The text form (elements joined by "."); the text buffer, or none when the
 * buffer is smaller than the subject's total length. */
VEXA_API char* _vexaSubject_ToString(char* text, int32_t size, const void* subject);
/* Makes the empty subject: 3, or -1 when the size is under 3. */
VEXA_API int32_t _vexaSubject_Init(void* subject, int32_t size);
/* Append one element at the end: the new total, which must stay below the
 * buffer size and within 255, or -1 with the subject unchanged. These do not
 * check the 127-character limit, empty elements or the place of ">". */
VEXA_API int32_t _vexaSubject_AppendString(void* subject, int32_t size, const char* element);
VEXA_API int32_t _vexaSubject_AppendToken(void* subject, int32_t size, const char* characters,
                                          int32_t count);
/* Appends elements first .. last (1-based, inclusive) of source, stopping
 * after the source's last element: the total after the last append, 0 when
 * nothing was appended, -1 when an append failed. */
VEXA_API int32_t _vexaSubject_AppendTokens(void* subject, int32_t size, const void* source,
                                           int32_t first, int32_t last);
/* The NUL-terminated characters of element n (1-based) inside the subject,
 * or none when n is outside 1 .. count. */
VEXA_API const char* _vexaSubject_GetToken(const void* subject, int32_t n);
/* The new total, or -1 when the subject has no element. */
VEXA_API int32_t _vexaSubject_RemoveLastToken(void* subject);
/* Writes the prefix's elements followed by the subject's: 1, or 0 when the
 * result exceeds the size, 255 bytes or 127 elements. out may be either
 * input. */
VEXA_API int _vexaSubject_AddPrefix(void* out, uint32_t size, const void* subject,
                                    const void* prefix);
/* Writes the elements that follow the prefix's elements: 1, or 0 when the
 * subject does not begin with all of them, nothing would remain or the rest
 * does not fit the size. out may be the subject. */
VEXA_API int _vexaSubject_StripPrefix(void* out, uint32_t size, const void* subject,
                                      const void* prefix);
/* 1 when some element is "*" or ">". */
VEXA_API int _vexaSubject_HasWildCards(const void* subject);
/* 1 when the pattern matches every subject that the first argument (which
 * may hold wildcards itself) stands for. */
VEXA_API int _vexaSubject_Matches(const void* subject, const void* pattern);
/* 1 with the most specific subject that both match written to out, or 0
 * when none exists or it does not fit the size (or 255 bytes). */
VEXA_API int _vexaSubject_Intersect(const void* a, const void* b, void* out, uint32_t size);
/* A total order for sorted tables: the binary forms byte by byte, header
 * first, the shorter first when one begins the other. A malformed subject
 * orders before every well-formed one. */
VEXA_API int _vexaSubject_Compare(const void* a, const void* b);
/* 1 when the binary structure is consistent: total 3 to 255, every element
 * length byte at least 2 and ending inside the total on a NUL, the count
 * equal to the elements walked, the lengths adding up to the total. */
VEXA_API int _vexaSubject_IsValidSubject(const void* subject);
/* As _vexaSubject_IsValidSubject, and the total within the available bytes
 * (nothing is read beyond them). */
VEXA_API int _vexaSubject_IsValidWithin(const void* subject, uint32_t available);
/* 1 when the data (may be none) is the byte 121 followed by a structurally
 * valid subject. */
VEXA_API int _vexaSubject_IsValidEncoded(const void* data);
/* Text length + number of "." + 1, a cheap size bound; -1 for none. */
VEXA_API int32_t _vexaSubject_MeasureString(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SUBJECT_H */
