/*
 * qvhttp.h: libqvhttp, the small HTTP/1.0 server of the daemons and the
 * cache, and the page templates and text helpers their pages are made of.
 *
 *  - An HTTP interface (a library object of kind VEXA_OBJECT_HTTP_INTERFACE)
 *    listens on one HTTP port, one HTTPS port or both, reads one request per
 *    connection and publishes it as a message on the intra-process
 *    transport (id 10) to the page subject "_HTTP.<port>.<page>". Whoever
 *    serves a page listens on that subject (qvhttp_CreatePageListener) and
 *    answers with vexaTransport_SendReply on the intra-process transport:
 *    "data" (opaque) with "content-type" for a 200 response, or "auth-type"
 *    with "realm" for a 401 one. The server knows nothing about pages.
 *  - The request message holds "method", "session-args" (the text after
 *    '?', when there is one), "version", one lower-cased string field per
 *    header, "post-data" (a sub-message of the form items, POST only) and
 *    "qv-meta" (a sub-message with the bool "ssl", the peer's "addr" and
 *    "port").
 *  - Every socket, timer and inbox callback of an interface runs on its
 *    queue "HTTP", served by the one dispatcher thread of qvhttp_Start, so
 *    connections need no locks; page handlers run on the queue their owner
 *    chose. The accessors may be called from any thread.
 *  - Templates, strings and URLs are used by one thread at a time. Texts
 *    the text functions return are the caller's, freed with free().
 *  - Statuses are the client library's: 3 missing or bad argument, 19 no
 *    memory, 35 not found, 70 buffer too small.
 * The library uses only the exported API of the client library; the
 * program that links it links one flavour of that library as well.
 */
#ifndef QVHTTP_H
#define QVHTTP_H

#include "vexa_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Page templates ------------------------------------------------------ */

/* A page template: the source text (the caller's constant text, or an owned
 * copy) and a working buffer in which placeholders ("$_NAME_$") are
 * replaced. `used` counts the working text and its terminator (0 for an
 * empty working text); a page sends `buffer` with `used` bytes. The buffer
 * only grows, so a template reused for every request stops allocating. */
typedef struct qvhttpTemplate {
  const char* source;
  uint32_t sourceLength; /* with the terminator; 0 without a source */
  int32_t owned;
  char* buffer;
  uint32_t capacity;
  uint32_t used;
} qvhttpTemplate;

VEXA_API vexaStatus qvhttpTemplate_Create(qvhttpTemplate** created, const char* text);
VEXA_API vexaStatus qvhttpTemplate_CreateEx(qvhttpTemplate** created, const char* text,
                                            int32_t bodyOnly);
VEXA_API vexaStatus qvhttpTemplate_CreateFromFile(qvhttpTemplate** created, const char* path,
                                                  int32_t bodyOnly);
VEXA_API void qvhttpTemplate_Destroy(qvhttpTemplate* page);
VEXA_API vexaStatus qvhttpTemplate_Reset(qvhttpTemplate* page);
VEXA_API vexaStatus qvhttpTemplate_Clear(qvhttpTemplate* page);
VEXA_API vexaStatus qvhttpTemplate_Append(qvhttpTemplate* page, const char* text);
/* The first occurrence only: 0 and no change when the placeholder is
 * absent, 3 for an empty one. */
VEXA_API vexaStatus qvhttpTemplate_Replace(qvhttpTemplate* page, const char* placeholder,
                                           const char* text);
/* Mode 0 raw, 1 HTML with blanks as "&nbsp;", 2 to 4 HTML with blanks as
 * "&#32;", 10 URL encoding; any other mode changes nothing. */
VEXA_API vexaStatus qvhttpTemplate_ReplaceEscaped(qvhttpTemplate* page, const char* placeholder,
                                                  const char* text, int32_t mode);
VEXA_API vexaStatus qvhttpTemplate_ReplaceInt(qvhttpTemplate* page, const char* placeholder,
                                              int32_t value);
VEXA_API vexaStatus qvhttpTemplate_ReplaceUInt(qvhttpTemplate* page, const char* placeholder,
                                               uint32_t value);
VEXA_API vexaStatus qvhttpTemplate_ReplaceInt64(qvhttpTemplate* page, const char* placeholder,
                                                int64_t value);
VEXA_API vexaStatus qvhttpTemplate_ReplaceUInt64(qvhttpTemplate* page, const char* placeholder,
                                                 uint64_t value);

/* ---- Text helpers ------------------------------------------------------- */

/* New texts (none for a missing input or no memory). HTML escaping: blanks
 * kept in mode 0, "&#32;" in mode 1, "&nbsp;" in mode 2, dropped in any
 * other mode. */
VEXA_API char* qvhttp_HtmlEscape(const char* text, int32_t blankMode);
/* The same with flags: QVHTTP_ESCAPE_KEEP_APOSTROPHE leaves apostrophes as
 * they are (text that a later markup step reads for them);
 * QVHTTP_ESCAPE_DOLLAR writes '$' as "&#36;", so that no escaped value
 * can look like a placeholder of the page it goes into. */
#define QVHTTP_ESCAPE_KEEP_APOSTROPHE 1u
#define QVHTTP_ESCAPE_DOLLAR 2u
VEXA_API char* qvhttp_HtmlEscapeEx(const char* text, int32_t blankMode, uint32_t flags);
/* Letters, digits, '-', '.' and '_' kept; every other byte "%XX". */
VEXA_API char* qvhttp_UrlEncode(const char* text);
VEXA_API char* qvhttp_UrlDecode(const char* text);
/* Decodes within the first `length` bytes (or to a NUL); a decoded text
 * shorter than its source ends with a NUL. 3 for a '%' too near the end,
 * whose rest stays undecoded. */
VEXA_API vexaStatus qvhttp_UrlDecodeInPlace(char* text, uint32_t length);
VEXA_API vexaStatus qvhttp_UrlDecodeTo(const char* text, char* buffer, uint32_t size);
/* Form encoding: blank as '+', letters, digits, '*', '-', '.', '_' kept,
 * every other byte "%xx". */
VEXA_API vexaStatus qvhttp_UrlEncodeTo(const char* text, char* buffer, uint32_t size);
/* Standard Base64 with '=' padding; 70 when size is below 4 * ceil(n / 3) +
 * 1. */
VEXA_API vexaStatus qvhttp_Base64Encode(const char* text, char* buffer, uint32_t size);
/* 1 when every character is a letter, a digit, a blank, '-', '.', ':' or
 * '_' (also for the empty text), else 0. */
VEXA_API int32_t qvhttp_IsValidUserName(const char* text);
/* Keeps, in place, what lies between the first "<body>" and the first
 * "</body>"; 35 when a marker is missing or nothing lies between. */
VEXA_API vexaStatus qvhttp_ExtractBody(char* text);

/* A growable text, always NUL-terminated. */
typedef struct qvhttpString {
  uint32_t length;
  uint32_t capacity; /* without the terminator's byte */
  char* data;
} qvhttpString;

VEXA_API qvhttpString* qvhttpString_Create(uint32_t capacity);
VEXA_API void qvhttpString_Destroy(qvhttpString* string);
VEXA_API vexaStatus qvhttpString_Reserve(qvhttpString* string, uint32_t n);
VEXA_API vexaStatus qvhttpString_Append(qvhttpString* string, const char* text);
VEXA_API vexaStatus qvhttpString_AppendChar(qvhttpString* string, char character);
/* At most 31 characters of the formatted text. */
VEXA_API vexaStatus qvhttpString_AppendFormat(qvhttpString* string, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
VEXA_API vexaStatus qvhttpString_AppendInt(qvhttpString* string, int32_t number);
VEXA_API vexaStatus qvhttpString_AppendDouble(qvhttpString* string, double number);
VEXA_API vexaStatus qvhttpString_Clear(qvhttpString* string);
/* A new copy of the text; the string is unchanged. */
VEXA_API char* qvhttpString_Detach(qvhttpString* string);
VEXA_API const char* qvhttpString_GetData(const qvhttpString* string);
VEXA_API uint32_t qvhttpString_GetLength(const qvhttpString* string);
VEXA_API uint32_t qvhttpString_GetCapacity(const qvhttpString* string);

/* ---- URLs --------------------------------------------------------------- */

/* A parsed URL: each part optional, each an own copy, and the query pairs
 * in reverse order of appearance. */
typedef struct qvhttpUrl qvhttpUrl;

VEXA_API qvhttpUrl* qvhttpUrl_Parse(const char* text);
VEXA_API void qvhttpUrl_Destroy(qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetScheme(const qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetUser(const qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetPassword(const qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetHost(const qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetPort(const qvhttpUrl* url);
VEXA_API const char* qvhttpUrl_GetPath(const qvhttpUrl* url);
/* 1 for a scheme that begins with "https" or "wss" (any case). */
VEXA_API int32_t qvhttpUrl_IsSecure(const qvhttpUrl* url);
/* The value of the first query pair whose name is exactly `name` (an empty
 * text for a pair without '='), else none. */
VEXA_API const char* qvhttpUrl_GetQueryValue(const qvhttpUrl* url, const char* name);

/* ---- The HTTP interface ------------------------------------------------- */

/* Specifications are an optional address and ':' followed by a port (an
 * empty port: one the system chooses). 3 for a missing out pointer, no
 * specification or one that does not parse; 19 no memory, id or queue; 67
 * no listening socket; 27 bind failed (with the retry flag a failed bind is
 * tried once more on a port the system chooses); 68 listen failed. HTTPS
 * uses the socket filter of type 1 (the TLS filter of the HTTPS role). */
VEXA_API vexaStatus qvhttp_Create(vexaObjectId* id, const char* httpSpec, const char* httpsSpec,
                                  int32_t retryOnAnyPort);
/* The dispatcher thread of the interface's queue; 91 when started, 3 for an
 * unknown id. */
VEXA_API vexaStatus qvhttp_Start(vexaObjectId id);
/* Removes the id; the interface goes with its last reference, closing
 * every connection. 3 for an unknown id. */
VEXA_API vexaStatus qvhttp_Destroy(vexaObjectId id);
/* A listener on the intra-process transport for the page's subject,
 * dispatched on `queue`: 3 without a page name, 35 for an unknown
 * interface, 70 when the subject exceeds 255 characters. */
VEXA_API vexaStatus qvhttp_CreatePageListener(vexaObjectId id, vexaEvent* listener, vexaQueue queue,
                                              vexaEventCallback callback, const char* page,
                                              const void* closure);
/* Address and port in network order; 35 without a socket of that kind, 70
 * when the host name does not fit. */
VEXA_API vexaStatus qvhttp_GetHttpAddress(vexaObjectId id, uint32_t* address);
VEXA_API vexaStatus qvhttp_GetHttpPort(vexaObjectId id, uint16_t* port);
VEXA_API vexaStatus qvhttp_GetHttpHostName(vexaObjectId id, char* buffer, uint32_t size);
VEXA_API vexaStatus qvhttp_GetHttpsAddress(vexaObjectId id, uint32_t* address);
VEXA_API vexaStatus qvhttp_GetHttpsPort(vexaObjectId id, uint16_t* port);
VEXA_API vexaStatus qvhttp_GetHttpsHostName(vexaObjectId id, char* buffer, uint32_t size);
/* "http://<host>:<port>/" and "https://<host>:<port>/". */
VEXA_API vexaStatus qvhttp_GetHttpUrl(vexaObjectId id, char* buffer, uint32_t size);
VEXA_API vexaStatus qvhttp_GetHttpsUrl(vexaObjectId id, char* buffer, uint32_t size);
/* The host names qvhttp_Create would show for the specifications, without
 * opening sockets; 3 when both are missing or one does not parse. */
VEXA_API vexaStatus qvhttp_ResolveHostNames(const char* httpSpec, char* httpHost, uint32_t httpSize,
                                            const char* httpsSpec, char* httpsHost,
                                            uint32_t httpsSize);

/* ---- Request parsing (the server's own steps, for its tests) ------------ */

/* The largest request head, and the largest POST body accepted. */
#define QVHTTP_MAX_HEAD 8192u
#define QVHTTP_MAX_BODY (4u * 1024u * 1024u)

/* The length of the head at the start of the bytes (through its blank
 * line, which ends in "\n\n" or "\n\r\n"), or 0 while it is incomplete. */
VEXA_API uint32_t qvhttp_FindHeadEnd(const char* bytes, uint32_t length);
/* Parses, in place, a head of `length` bytes (buffer[length] must be a
 * NUL) into `request` (reset first): "method", "session-args", "version"
 * and the headers. 0 with the page name (inside the buffer, or the constant
 * "index.html") and the offset of the first body byte; 3 for a head that
 * is not a GET or POST request or holds a NUL, or the status of adding a
 * field. Lines end in CR LF or a lone LF; without its blank line the head
 * runs to the end of the bytes. */
VEXA_API vexaStatus qvhttp_ParseRequestHead(char* buffer, uint32_t length, vexaMsg request,
                                            const char** page, uint32_t* bodyOffset);
/* Fills `subject` with the page's subject after the pattern ("_HTTP.%u." +
 * page); 0, 70 when it exceeds 255 characters, 20 when it is no valid
 * subject or holds a wildcard element. */
VEXA_API vexaStatus qvhttp_PageSubject(const char* pattern, const char* page, char* subject,
                                       uint32_t size);
/* The request's "content-length": 0 with the value (0 when absent), or 3
 * for one that is not a decimal number or lies above QVHTTP_MAX_BODY. */
VEXA_API vexaStatus qvhttp_ContentLength(vexaMsg request, uint32_t* length);
/* Adds "post-data" from the body (length bytes, body[length] a NUL, parsed
 * in place) for the content types "text/plain" and
 * "application/x-www-form-urlencoded"; 3 for any other or a malformed
 * body. */
VEXA_API vexaStatus qvhttp_ParseFormBody(vexaMsg request, char* body, uint32_t length);
/* 1 when the request's "origin" is absent, or names this server (its host
 * and port are the "host" header, or its host is one of the interface's
 * host names); 0 for any other origin, one without a scheme or host
 * ("null"), or one with a path. */
VEXA_API int32_t qvhttp_CheckOrigin(vexaMsg request, const char* httpHost, const char* httpsHost);

#ifdef __cplusplus
}
#endif

#endif /* QVHTTP_H */
