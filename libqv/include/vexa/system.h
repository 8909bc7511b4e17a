/* vexa/system.h: Time, processes, files and strings. Included by vexa_internal.h. */
#ifndef VEXA_SYSTEM_H
#define VEXA_SYSTEM_H

#include <stdarg.h>

#include "../vexa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unsigned 32-bit count of seconds reaches its maximum, 4294967295, at 2106-02-07 06:28:15 UTC
   and wraps to 0 after that. */
typedef struct vexaTimeSpec {
  uint32_t seconds;     /* since 1970-01-01 00:00:00 UTC */
  uint32_t nanoseconds;
} vexaTimeSpec;

/* Differs from the C library's struct tm, which counts years from 1900 and months from 0: tm_year
   124 with tm_mon 0 is year 2024, month 1 here, so a conversion must add 1900 and 1. */
typedef struct vexaLocalTime {
  int32_t year; /* full year, e.g. 2024 */
  uint8_t month; /* 1 to 12 */
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
} vexaLocalTime;

/* Open flags of _vexaFile_Open. */
#define VEXA_FILE_CREATE 0x02
/* Each flag is a bit of its own, so flags combine with |: VEXA_FILE_CREATE | VEXA_FILE_SHARE_READ
   is 0x0A. */
#define VEXA_FILE_WRITE_THROUGH 0x04
#define VEXA_FILE_SHARE_READ 0x08
#define VEXA_FILE_SHARE_NONE 0x10

/* Left incomplete, so code that sees only this header can hold a pointer to it but cannot
   allocate, copy or look inside one. */
typedef struct vexaFile vexaFile;
typedef void (*vexaSignalHandler)(int signal);

VEXA_API void _vexa_GetCurrentTime(vexaTimeSpec* now);
/* Doubles near 1700000000 lie 2^-22 apart, about 0.00000024, so a count of seconds since 1970 in
   this form cannot keep the nanoseconds that vexaTimeSpec can. */
VEXA_API void _vexa_GetCurrentTimeAsDouble(double* now);
VEXA_API void _vexa_GetCurrentLocalTime(vexaLocalTime* local);
VEXA_API void _vexa_SplitLocalTime(int64_t seconds, vexaLocalTime* local);
VEXA_API int _vexa_GetCurrentLocalTimeStr(char* buffer, size_t size);
VEXA_API void _vexa_GetCurrentDateTimeStr(char* date, size_t dateSize, char* time,
                                          size_t timeSize);
VEXA_API void _vexa_Sleep(double seconds);
VEXA_API int _vexa_GetOSKind(void);
VEXA_API const char* _vexa_GetUserName(void);
VEXA_API int _vexa_GetHostName(char* buffer, size_t size);
/* Starts "program -listen spec -no-permanent" detached; 1 when started. */
VEXA_API int _vexa_StartDaemonProcess(const char* program, const char* daemonSpec);
VEXA_API int _vexa_NoOperation(void);
VEXA_API vexaSignalHandler _vexa_SetSignalHandler(int signal, vexaSignalHandler handler,
                                                  vexaSignalHandler* previous);
VEXA_API int _vexa_Signal(int signal, vexaSignalHandler* handler);
VEXA_API int _vexa_HandlerEquals(vexaSignalHandler handler, vexaSignalHandler* variable);
VEXA_API void _vexa_ExitFailure(void);

VEXA_API vexaStatus _vexaFile_Open(vexaFile** file, const char* path, uint32_t flags);
VEXA_API vexaStatus _vexaFile_Close(vexaFile* file);
/* The offset comes with each call; there is no seek operation here, so callers keep track of their
   own position. */
VEXA_API vexaStatus _vexaFile_ReadAt(vexaFile* file, uint64_t offset, void* buffer, size_t n);
VEXA_API vexaStatus _vexaFile_WriteAt(vexaFile* file, uint64_t offset, const void* bytes,
                                      size_t n);
VEXA_API vexaStatus _vexaFile_Truncate(vexaFile* file, uint64_t length);
VEXA_API vexaStatus _vexaFile_Sync(vexaFile* file);
/* The size in bytes of the open file. */
VEXA_API vexaStatus _vexaFile_GetSize(vexaFile* file, uint64_t* size);
VEXA_API int64_t _vexa_FileSize(const char* path);
VEXA_API char* _vexa_AbsolutePath(const char* path);

VEXA_API char* _vexa_astrcat(const char* a, const char* b);
VEXA_API char* _vexa_astrcat3(const char* a, const char* b, const char* c);
/* The attribute has GCC and Clang check the arguments from the fourth on against the format, the
   third parameter. */
VEXA_API int _vexa_snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* The 0 limits the check to the format string, because the contents of a va_list are unknown at
   compile time. */
VEXA_API int _vexa_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
/* Neither this nor _vexa_strcat returns anything, so a caller that must know whether the text fits
   has to compare lengths itself. */
VEXA_API void _vexa_strncpy(char* destination, const char* source, size_t size);
VEXA_API void _vexa_strcat(char* destination, const char* source, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_SYSTEM_H */
