// API tracing: lines for the public calls and message movements of the
// modules that "_QV_TRACING_MODULES" switches on, written through the error
// log with the module's name as tag. A module may carry a subject filter:
// its message lines are written only for send subjects that one of its
// patterns matches.
//
// The switch and the module flags are plain exported words that callers
// read without a lock (VEXA_TRACE); they change under the trace lock, which
// also guards the filters and the trace stream. Lock order: the trace lock,
// then the log lock.
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "derror.h"
#include "msg_field.h"
#include "msg_internal.h"
#include "trace_internal.h"
#include "util/alloc_guard.h"

extern "C" {

int32_t _vexaTraceEnabled = 0;

vexaTraceItem _vexaTraceItemTab[VEXA_TRACE_MODULES] = {
    {"DQ", 0, nullptr},     {"DQ_DETAIL", 0, nullptr},  {"ADV", 0, nullptr},
    {"RECV", 0, nullptr},   {"VEXA", 0, nullptr},       {"EVENTS", 0, nullptr},
    {"MSG", 0, nullptr},    {"MSG_DETAIL", 0, nullptr}, {"QUEUE", 0, nullptr},
    {"QGROUP", 0, nullptr}, {"TPORT", 0, nullptr},      {"DISP", 0, nullptr},
    {"CM", 0, nullptr},     {"FT", 0, nullptr},
};

}  // extern "C"

namespace vexa::trace {
namespace {

// The message text of a message line is cut to this many bytes.
constexpr size_t kMessageTextLimit = 1024;
// The caller's part of a message line.
constexpr size_t kCallerTextSize = 1024;

struct TraceState {
  vexaMutex lock;
  FILE* stream = nullptr;  // the stream the file name chose; none: the log's own
};

TraceState state;
vexaOnce lockOnce = VEXA_ONCE_INIT;

void createLock() { __vexaMutex_Create(&state.lock); }

// Holds the trace lock for a scope, making it on first use.
class TraceLock {
 public:
  TraceLock() {
    __vexaThread_Once(&lockOnce, createLock);
    __vexaMutex_Lock(&state.lock);
  }
  ~TraceLock() { __vexaMutex_Unlock(&state.lock); }
  TraceLock(const TraceLock&) = delete;
  TraceLock& operator=(const TraceLock&) = delete;
};

void setWord(int32_t& word, bool on) {
  std::atomic_ref<int32_t>(word).store(on ? 1 : 0, std::memory_order_relaxed);
}

bool enabled() {
  return std::atomic_ref<int32_t>(_vexaTraceEnabled).load(std::memory_order_relaxed) != 0;
}

void writeLine(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeLine(const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  _vexa_vderror(tag, format, arguments);
  va_end(arguments);
}

// ---- the module list ----------------------------------------------------------

// The first module in table order whose name begins with `part`, or -1. An
// empty part names no module.
int moduleNamed(std::string_view part) {
  if (part.empty()) return -1;
  for (int i = 0; i < VEXA_TRACE_MODULES; ++i) {
    if (std::string_view(_vexaTraceItemTab[i].name).starts_with(part)) return i;
  }
  return -1;
}

void freeFilter(vexaTraceItem& item) {
  if (item.filter == nullptr) return;
  if (vexaDpa* patterns = _vexaSublist_All(item.filter)) {
    for (int32_t i = 0; i < patterns->count; ++i) std::free(patterns->items[i]);
  }
  item.filter = _vexaSublist_Destroy(item.filter);
}

// Adds a pattern to the module's filter, kept with its text. A pattern the
// filter already holds is not added again, so that reopening the library
// does not grow the filters.
vexaStatus addPattern(vexaTraceItem& item, std::string_view pattern) {
  std::string text(pattern);
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(subject, VEXA_SUBJECT_MAX_LENGTH, text.c_str()) < 0)
    return VEXA_INVALID_SUBJECT;
  if (item.filter == nullptr && (item.filter = _vexaSublist_Create()) == nullptr)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaDpa* same = _vexaSublist_GetLiteral(item.filter, subject);
  if (same != nullptr && same->count > 0) return VEXA_SUCCESS;
  char* copy = strdup(text.c_str());
  if (copy == nullptr || !_vexaSublist_Insert(item.filter, subject, copy)) {
    std::free(copy);
    if (_vexaSublist_Count(item.filter) == 0) item.filter = _vexaSublist_Destroy(item.filter);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// One item: a module name, or a module name, "=" and a pattern.
vexaStatus selectItem(std::string_view item) {
  size_t equals = item.find('=');
  int module = moduleNamed(item.substr(0, equals));
  if (module < 0) return VEXA_NOT_FOUND;
  vexaTraceItem& entry = _vexaTraceItemTab[module];
  setWord(entry.on, true);
  if (equals == std::string_view::npos) return VEXA_SUCCESS;
  return addPattern(entry, item.substr(equals + 1));
}

// Items separated by ","; a trailing comma ends the list.
vexaStatus selectModules(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    if (item.empty()) return VEXA_INVALID_ARGUMENT;
    if (vexaStatus status = selectItem(item); status != VEXA_SUCCESS) return status;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return VEXA_SUCCESS;
}

// ---- the trace stream ---------------------------------------------------------

bool isStandardStream(FILE* stream) { return stream == stdout || stream == stderr; }

void closeTraceFile() {
  FILE* stream = state.stream;
  if (stream == nullptr || isStandardStream(stream)) return;
  state.stream = nullptr;
  vexa::log::releaseStream(stream);
  fclose(stream);
}

// Makes the stream the file name chooses the trace stream and the log's.
vexaStatus chooseStream(const char* file) {
  if (file == nullptr || *file == '\0') return VEXA_SUCCESS;
  std::string_view name(file);
  FILE* stream;
  if (name == "stderr" || name == "STDERR") {
    stream = stderr;
  } else if (name == "stdout" || name == "STDOUT") {
    stream = stdout;
  } else if ((stream = fopen(file, "ae")) == nullptr) {
    return VEXA_INVALID_ARGUMENT;
  }
  if (stream != state.stream) closeTraceFile();
  state.stream = stream;
  vexa::log::setStream(stream);
  return VEXA_SUCCESS;
}

// ---- message lines ------------------------------------------------------------

// The message's send subject, or else its "sub" field.
const void* sendSubjectOf(vexaMsgObject* message) {
  if (const void* subject = _vexaMsg_FindSendSubject(message)) return subject;
  return vexa::msg::findSubjectField(message, "sub");
}

bool filterPasses(const vexaTraceItem& item, const void* subject) {
  TraceLock hold;
  if (item.filter == nullptr) return true;
  vexaDpa* matches = _vexaSublist_Get(item.filter, subject);
  return matches != nullptr && matches->count > 0;
}

}  // namespace

vexaStatus startFromEnvironment(const char* banner) {
  return _vexaTrace_Init(std::getenv("_QV_TRACING_MODULES"), std::getenv("_QV_TRACING_FILE"),
                         banner);
}

void stop() {
  TraceLock hold;
  setWord(_vexaTraceEnabled, false);
  closeTraceFile();
}

void resetModules() {
  TraceLock hold;
  for (vexaTraceItem& item : _vexaTraceItemTab) {
    setWord(item.on, false);
    freeFilter(item);
  }
}

void showSettings(FILE* out) {
  TraceLock hold;
  FILE* stream = _vexaDerror_GetFile();
  fputs("Output directed to: ", out);
  fputs(stream == stderr ? "stderr\n" : stream == stdout ? "stdout\n" : "file\n", out);
  fputs("Mod\tVal\tFilter\n", out);
  for (const vexaTraceItem& item : _vexaTraceItemTab) {
    fprintf(out, "%s\t%s\t", item.name, item.on ? "T" : "F");
    if (item.filter == nullptr) {
      fputs("None\n", out);
      continue;
    }
    if (vexaDpa* patterns = _vexaSublist_All(item.filter)) {
      for (int32_t i = 0; i < patterns->count; ++i)
        fprintf(out, "%s", static_cast<const char*>(patterns->items[i]));
    }
    fputs("\n", out);
  }
  fflush(out);
}

}  // namespace vexa::trace

using namespace vexa;
using namespace vexa::trace;

extern "C" {

vexaStatus _vexaTrace_Init(const char* modules, const char* file, const char* banner) {
  if (modules == nullptr || *modules == '\0') return VEXA_SUCCESS;
  TraceLock hold;
  if (vexaStatus status = vexa::guardAllocation([&] { return selectModules(modules); });
      status != VEXA_SUCCESS)
    return status;
  if (vexaStatus status = vexa::guardAllocation([&] { return chooseStream(file); });
      status != VEXA_SUCCESS)
    return status;
  vexa::log::setFlags(VEXA_LOG_UTC);
  setWord(_vexaTraceEnabled, true);
  if (banner != nullptr) _vexa_derror("%s", banner);
  return VEXA_SUCCESS;
}

void _vexaTrace_Print(uint32_t module, const char* format, ...) {
  if (!VEXA_TRACE_IS_ON(module) || format == nullptr) return;
  TraceLock hold;
  if (!enabled()) return;  // stopped meanwhile
  va_list arguments;
  va_start(arguments, format);
  _vexa_vderror(_vexaTraceItemTab[module].name, format, arguments);
  va_end(arguments);
}

vexaStatus _vexaTrace_PrintMsg(uint32_t module, vexaMsg message, const char* format, ...) {
  if (!VEXA_TRACE_IS_ON(module)) return VEXA_SUCCESS;
  if (!vexa::msg::isValid(message)) return VEXA_INVALID_MESSAGE;
  const vexaTraceItem& item = _vexaTraceItemTab[module];
  const void* subject = sendSubjectOf(message);
  if (subject == nullptr) return VEXA_INVALID_SUBJECT;
  if (!filterPasses(item, subject)) return VEXA_SUCCESS;
  char subjectText[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(subjectText, sizeof subjectText, subject) == nullptr)
    return VEXA_INVALID_SUBJECT;

  // The caller's part is formatted on its own; the subject and the message
  // text come from the network and go into the line as data only, escaped.
  char callerText[kCallerTextSize] = "";
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    _vexa_vsnprintf(callerText, sizeof callerText, format, arguments);
    va_end(arguments);
  }
  // The text form is held by the message only while the line is written.
  vexa::msg::Mark before = vexa::msg::countersOf(message);
  const char* text = nullptr;
  if (vexaStatus status = vexaMsg_ConvertToString(message, &text); status != VEXA_SUCCESS)
    return status;
  {
    TraceLock hold;
    if (enabled()) {
      writeLine(
          item.name, "%s: (%s) %s", callerText, vexa::log::Escaped(subjectText).c_str(),
          vexa::log::Escaped(std::string_view(text, strnlen(text, kMessageTextLimit))).c_str());
    }
  }
  vexa::msg::giveBack(message, before);
  return VEXA_SUCCESS;
}

}  // extern "C"
