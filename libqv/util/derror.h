// Library-internal side of the error log: log flags and the stream switch
// used by tracing, and the recent-output ring read by the administration
// pages of the daemon builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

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

// Sets the number of the next rotated file back to 1, as a process starts
// with: the number is process-wide and survives _vexaDerror_Destroy (for
// tests that each begin with a log of their own).
void restartRotation();

// An outside text (from a client, the network or a file) made fit for a
// log line: control bytes and bytes above 0x7E appear as \xNN, so the text
// can neither end the line nor write another one. Every log call that
// prints such a text passes it through here:
//   _vexa_derror("unrecognized config subtype '%s'.", log::Escaped(control).c_str());
// The escaped text is cut (at a whole escape) where a log line ends; a
// null text is empty.
class Escaped {
 public:
  explicit Escaped(const char* text);
  explicit Escaped(std::string_view text);
  Escaped(const Escaped&) = delete;
  Escaped& operator=(const Escaped&) = delete;
  const char* c_str() const { return text_; }

 private:
  char text_[kDaemonLineSize];
};

}  // namespace vexa::log

// copyRecentLog, which reads the ring, is declared in vexa/derror.h.
