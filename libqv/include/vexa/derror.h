/* vexa/derror.h: The error log. Included by vexa_internal.h. */
#ifndef VEXA_DERROR_H
#define VEXA_DERROR_H

#include <stdarg.h>
#include <stdio.h>

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log flag bits. */
#define VEXA_LOG_SOCKET_DEBUG 0x1u
#define VEXA_LOG_UTC 0x2u

/* Opens the log: a file (appended, size-rotated) or standard error; 0, or 1
 * when the file cannot be opened. */
VEXA_API int _vexaDerror_Create(const char* path, int32_t sizeLimit, int32_t fileCount,
                                const char* banner);
VEXA_API void _vexaDerror_Destroy(void);
VEXA_API FILE* _vexaDerror_GetFile(void);
VEXA_API void _vexaDerror_PrintTimestamp(FILE* stream, char* buffer, size_t size);
/* Appends text to the in-memory ring of recent log output. */
VEXA_API void _vexaDerror_RecordText(const char* text);
/* Rotates the log file when it has reached its size limit. */
VEXA_API void _vexaDerror_Rotate(void);
VEXA_API void _vexa_SetDerrorProcess(const char* name);
VEXA_API void _vexa_derror(const char* format, ...) __attribute__((format(printf, 1, 2)));
VEXA_API void _vexa_vderror(const char* tag, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
VEXA_API void _vexa_derror_fatal(const char* format, ...);
/* Copies the ring of recent log output (every line in the daemon builds,
 * the banners in the others), oldest byte first, NUL-terminated; 3 unless
 * the buffer holds more than 4096 bytes. */
VEXA_API vexaStatus copyRecentLog(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_DERROR_H */
