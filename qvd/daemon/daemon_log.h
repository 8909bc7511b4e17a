// The daemon's logs: the library's error log opened with the daemon's
// file, size limit and rotation and headed by the daemon banner; the
// configuration log named by "-log-config", which receives the lines of
// configuration changes; and two small formatters used all over the
// daemon.
#pragma once

#include <cstdio>

#include "vexa_internal.h"

namespace vexa::qvd {

// The text at the head of standard output, of every log file and of the
// configuration log.
extern const char* const kDaemonBanner;

// Opens both logs and writes the command line; 1 when a log cannot be
// opened, 19 when the command line cannot be formatted.
vexaStatus initDaemonLog();
// Closes the configuration log and returns the error log to standard
// error.
void closeDaemonLogs();
// True when the error log writes to standard error.
bool logIsStandardError();
// True while the daemon log is open: from initDaemonLog to closeDaemonLogs.
bool daemonLogOpen();

vexaStatus logCommandLine();

// One line to the daemon log and, when open, to the configuration log.
void logConfigChange(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logConfigChangeTagged(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// One line to the configuration log only; nothing when none is open.
void writeConfigLogLine(const char* tag, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));

// The current local time as "%04d-%02d-%02d" and "%02d:%02d:%02d".
void formatDateTime(char* date, size_t dateSize, char* time, size_t timeSize);

// The dotted form of a network-order IPv4 address, in a buffer of the
// calling thread that the thread's next call reuses.
const char* ipAddressText(uint32_t address);

}  // namespace vexa::qvd
