// The routing code's log helpers: error texts for configuration callers,
// log lines tagged with the current instance, configuration-change lines,
// message traces, and the fatal exits.
#include <cstdio>
#include <cstdlib>

#include "daemon_log.h"
#include "options.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

// A log line holds at most this much text.
constexpr size_t kLineSize = 4096;
// Takes the place of the instance name when no instance is current.
constexpr char kUndefinedTag[] = "Router Undefined";

// The attribute counts from 1: the format is argument 2 and its values start at 3, so the compiler
// checks each call like a printf.
void logTagged(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTagged(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  _vexa_vderror(tag, format, arguments);
  va_end(arguments);
}

void configLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void configLine(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeConfigLogLine(tag, format, arguments);
  va_end(arguments);
}

// The text goes through "%s", so percent signs in it are printed as they are. A null buffer or a
// size of 0 leaves the buffer alone.
void copyCut(char* buffer, uint32_t size, const char* text) {
  if (buffer != nullptr && size > 0) _vexa_snprintf(buffer, size, "%s", text);
}

}  // namespace

// With a buffer the text goes back to the caller and to the configuration-change log; without one
// it goes to the daemon log under the instance's name and to the configuration log with no tag.
void rmanError(char* buffer, uint32_t size, const char* format, ...) {
  char text[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  // Formatted once into text, because a va_list cannot be walked twice and the result has two
  // receivers.
  _vexa_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (buffer != nullptr && size > 0) {
    copyCut(buffer, size, text);
    logConfigChange("%s", text);
    return;
  }
  RouterInstance* instance = rmanCurrentInstance();
  logTagged(instance != nullptr ? instance->name : kUndefinedTag, "%s", text);
  configLine(nullptr, "%s", text);
}

// While the current entry carries an error buffer, each line logged here also replaces that
// buffer's text, so the last line is what the caller reads.
void rmanLogV(const char* format, va_list arguments) {
  char text[kLineSize];
  _vexa_vsnprintf(text, sizeof text, format, arguments);
  RoutingManager* rm = routingManager();
  RouterInstance* instance = rmanCurrentInstance();
  if (rm != nullptr && rm->errorText != nullptr) {
    copyCut(rm->errorText, rm->errorTextSize, text);
    if (instance != nullptr)
      _vexa_derror("[%s]: %s", instance->key, text);
    else
      _vexa_derror("%s", text);
    return;
  }
  if (instance != nullptr)
    logTagged(instance->key, "%s", text);
  else
    _vexa_derror("%s", text);
}

void rmanLog(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  rmanLogV(format, arguments);
  va_end(arguments);
}

// Unlike rmanLog, this leaves the entry's error buffer untouched and tags with the instance's
// name, not its key.
void rmanLogEvent(const char* format, ...) {
  char text[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  _vexa_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  RouterInstance* instance = rmanCurrentInstance();
  logTagged(instance != nullptr ? instance->name : kUndefinedTag, "%s", text);
}

namespace {
// Set while border mode configures its internal instances (lock held).
int configLogMuted = 0;
}  // namespace

// A count and not a flag, so nested mutes end with the outermost one.
ConfigLogMute::ConfigLogMute() { ++configLogMuted; }
ConfigLogMute::~ConfigLogMute() { --configLogMuted; }

void rmanLogConfig(const char* format, ...) {
  // Tested before formatting, so a switched-off log costs no text work.
  if (options().routingLogConfig == 0 || !daemonLogOpen() || configLogMuted != 0) return;
  char text[kLineSize];
  va_list arguments;
  va_start(arguments, format);
  _vexa_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  RouterInstance* instance = rmanCurrentInstance();
  const char* tag = instance != nullptr ? instance->name : kUndefinedTag;
  logTagged(tag, "%s", text);
  configLine(tag, "%s", text);
}

void rmanTraceMessage(bool received, int32_t index, vexaMsg message) {
  // A negative index means no interface and is logged as "unknown" without a lookup.
  const RouterInterface* at = index >= 0 ? interfaceAt(rmanCurrentInstance(), index) : nullptr;
  const char* name = at != nullptr && at->name != nullptr ? at->name : "unknown";
  // A null message or a failed conversion still gives a trace line, with empty text.
  const char* text = nullptr;
  if (message == nullptr || vexaMsg_ConvertToString(message, &text) != VEXA_SUCCESS ||
      text == nullptr)
    text = "";
  rmanLog("%s %s: %s", received ? "received from" : "sending to", name, text);
}

void rmanAllocationFailed(const char* unit, int line) {
  _vexa_derror("%s:%d: mem alloc failed.", unit, line);
  // _Exit runs no exit handlers and flushes no streams, so buffered output is written out first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void rmanInternalFailure(const char* unit, int line, const char* text) {
  _vexa_derror("failure at %s:%d: %s", unit, line, text);
  std::fflush(nullptr);
  _vexa_ExitFailure();
  // Ends the process should the call above return.
  std::_Exit(1);
}

}  // namespace vexa::qvd
