// Daemon log start-up and the configuration log. A configuration log line
// is formatted whole and written with one call under the stream's lock, so
// lines of different threads never mix.
#include "daemon_log.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "derror.h"
#include "options.h"

namespace vexa::qvd {

// Starts and closes the daemon's logs and sends configuration changes to the error log and, if one
// is open, the configuration log. Start-up works out the rotation limits, creates the error log,
// records the command line and opens the configuration log last. Both stream pointers sit in one
// file-wide state that has no lock of its own, so start-up and closing must not overlap with
// logging on other threads.
const char* const kDaemonBanner =
    "\n"
    "NOX/Velorin Daemon\n"
    "Subject-based messaging daemon for vexa applications.\n"
    "Copyright the vexa developers. All rights reserved.\n"
    "\n"
    "Version 8.5.2 V1 11/12/20 06:42:12\n";

namespace {

constexpr size_t kConfigLineSize = 4096;

// configLog is opened and closed here; logStream is borrowed from the error log, so
// closeDaemonLogs only forgets it.
struct LogState {
  FILE* configLog = nullptr;
  FILE* logStream = nullptr;  // the error log's stream after start-up
};

LogState state;

struct LogLimits {
  int32_t bytesPerFile = 0;
  int32_t files = 0;
};

// The file size is computed in 64 bits and held below 2^31, the largest
// limit the error log takes.
LogLimits logLimits(const DaemonOptions& given) {
  int64_t bytes = 0;
  int32_t files = 0;
  // logMaxSize wins when both are set. A logRotate of 1000 is a total shared by ten files: 1000 *
  // 1024 / 10 = 102400 bytes each. With neither above zero, both limits stay 0.
  if (given.logMaxSize > 0) {
    bytes = int64_t{given.logMaxSize} * 1024;
    files = given.logMaxRotations;
  } else if (given.logRotate > 0) {
    bytes = int64_t{given.logRotate} * 1024 / 10;
    files = 10;
  }
  // A logMaxSize of 2097152 gives exactly 2^31 bytes and is held to 2147483647.
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  return {static_cast<int32_t>(bytes), files};
}

vexaStatus openConfigLog(const std::string& path) {
  // Mode "a" keeps the lines of earlier runs, and "e" closes the descriptor on exec so that child
  // programs do not inherit it.
  state.configLog = std::fopen(path.c_str(), "ae");
  if (state.configLog == nullptr) {
    _vexa_derror("Could not open configuration log file '%s'", log::Escaped(path).c_str());
    return VEXA_INITIALIZATION_FAILED;
  }
  std::fprintf(state.configLog, "%s", kDaemonBanner);
  std::fflush(state.configLog);
  return VEXA_SUCCESS;
}

void logChange(const char* tag, const char* format, va_list arguments) {
  va_list copy;
  // A va_list can be walked only once, and the error log call uses up the first, so the copy must
  // be taken before it.
  va_copy(copy, arguments);
  _vexa_vderror(tag, format, arguments);
  writeConfigLogLine(tag, format, copy);
  va_end(copy);
}

}  // namespace

vexaStatus initDaemonLog() {
  const DaemonOptions& given = options();
  LogLimits limits = logLimits(given);
  if (limits.bytesPerFile > 0)
    _vexa_derror("log rotates every ~%u bytes, for %u rotations.",
                 static_cast<unsigned>(limits.bytesPerFile), static_cast<unsigned>(limits.files));
  _vexa_SetDerrorProcess(given.programName.c_str());
  const char* path = given.logfile ? given.logfile->c_str() : nullptr;
  if (_vexaDerror_Create(path, limits.bytesPerFile, limits.files, kDaemonBanner) != 0) {
    _vexa_derror("failed to initialize logging.");
    return VEXA_INITIALIZATION_FAILED;
  }
  state.logStream = _vexaDerror_GetFile();
  if (vexaStatus status = logCommandLine(); status != VEXA_SUCCESS) return status;
  // Opened after the error log exists, so a failure to open it can be reported there.
  if (given.logConfig) return openConfigLog(*given.logConfig);
  return VEXA_SUCCESS;
}

void closeDaemonLogs() {
  // The pointer is null when no configuration log was asked for or its opening failed, and fclose
  // does not take null. Clearing it afterwards makes a second close harmless and turns later
  // configuration lines into no-ops.
  if (state.configLog != nullptr) std::fclose(state.configLog);
  state.configLog = nullptr;
  _vexaDerror_Destroy();
  state.logStream = nullptr;
}

// Before start-up and after closing there is no stream, which counts as standard error here.
bool logIsStandardError() { return state.logStream == nullptr || state.logStream == stderr; }

bool daemonLogOpen() { return state.logStream != nullptr; }

vexaStatus logCommandLine() {
  std::string line;
  try {
    line = "Command line:";
    for (const std::string& argument : options().arguments)
      line += std::string(" ") + log::Escaped(argument).c_str();
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory printing command line");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // The line goes through "%s" because an argument may itself hold a '%'.
  _vexa_derror("%s", line.c_str());
  return VEXA_SUCCESS;
}

void logConfigChange(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logChange(nullptr, format, arguments);
  va_end(arguments);
}

void logConfigChangeTagged(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  logChange(tag, format, arguments);
  va_end(arguments);
}

void writeConfigLogLine(const char* tag, const char* format, va_list arguments) {
  FILE* out = state.configLog;
  if (out == nullptr || format == nullptr) return;
  char date[16], time[16];
  formatDateTime(date, sizeof date, time, sizeof time);
  char line[kConfigLineSize];
  const char* name = options().programName.c_str();
  int length = tag != nullptr
                   ? _vexa_snprintf(line, sizeof line, "%s %s %s [%s]: ", date, time, name, tag)
                   : _vexa_snprintf(line, sizeof line, "%s %s %s: ", date, time, name);
  // A failed or cut prefix is treated as filling the buffer up to index 4094, which keeps two
  // bytes for the newline and the NUL.
  if (length < 0 || static_cast<size_t>(length) >= sizeof line) length = sizeof line - 2;
  // One byte is held back for the newline: after a 40-character prefix the limit is 4055, NUL
  // included.
  int text = _vexa_vsnprintf(line + length, sizeof line - 1 - length, format, arguments);
  if (text > 0) length += text;
  // The formatter may report the length it wanted rather than what fitted: 40 + 5000 is cut to
  // 4094, so the newline lands at 4094 and the NUL at 4095.
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  line[length] = '\0';
  flockfile(out);
  std::fputs(line, out);
  std::fflush(out);
  funlockfile(out);
}

void formatDateTime(char* date, size_t dateSize, char* time, size_t timeSize) {
  vexaLocalTime now;
  _vexa_GetCurrentLocalTime(&now);
  _vexa_snprintf(date, dateSize, "%04d-%02d-%02d", now.year, now.month, now.day);
  _vexa_snprintf(time, timeSize, "%02d:%02d:%02d", now.hour, now.minute, now.second);
}

// Takes the address in network byte order. The text lives in one buffer per thread, so the next
// call on that thread overwrites it; copy the first result before asking for a second.
const char* ipAddressText(uint32_t address) {
  thread_local char text[64];
  uint32_t host = ntohl(address);
  _vexa_snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(host >> 24),
                 static_cast<int>((host >> 16) & 0xFF), static_cast<int>((host >> 8) & 0xFF),
                 static_cast<int>(host & 0xFF));
  return text;
}

}  // namespace vexa::qvd
