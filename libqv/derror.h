// Library-internal side of the error log: log flags and the stream switch
// used by tracing, and the recent-output ring read by the administration
// pages of the daemon builds.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vexa_internal.h"

namespace vexa::log {

inline constexpr size_t kRingSize = 4096;
inline constexpr size_t kDaemonLineSize = 4096;

void setFlags(uint32_t bits);    // sets the given log flag bits
void clearFlags(uint32_t bits);  // clears them
uint32_t flags();

// Writes one untagged line; a text that ends with its own newline is not
// given a second one.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Makes `stream` the log stream (standard error when null). The stream
// stays its owner's: the log never closes it. A log file it replaces is
// closed and no longer rotated.
void setStream(FILE* stream);
// Returns the log to standard error when `stream` is the log stream; its
// owner calls this before closing it.
void releaseStream(FILE* stream);

}  // namespace vexa::log

// copyRecentLog, which reads the ring, is declared in vexa/derror.h.
