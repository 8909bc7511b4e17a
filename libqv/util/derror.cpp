// vexaDerror: the one diagnostic log of every program on the library. Lines
// go to standard error, or to a file with a size limit and numbered
// rotation (path1 .. pathN, reused cyclically; with no count the file is
// emptied instead). A 4096-byte ring keeps recent output: the banner in the
// client flavour, every line in the daemon flavours.
//
// All state is process-wide and every write, rotation and ring access runs
// under the log lock, so lines of different threads never interleave. The
// lock is recursive: the banner write and the failure lines run inside it.
#include "derror.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "util/utc_time.h"
#include "vexa_flavour.h"

namespace {

constexpr const char* kDefaultProcessName = "QV";

struct LogState {
  vexaMutex lock;
  FILE* stream = nullptr;  // none: standard error
  bool streamBorrowed = false;  // given by setStream: its owner closes it
  char* path = nullptr;
  char* banner = nullptr;
  char* processName = nullptr;  // none: kDefaultProcessName
  int64_t currentSize = 0;
  int32_t sizeLimit = 0;
  int32_t fileCount = 0;
  int32_t rotationNumber = 1;
  bool rotating = false;
  char ring[vexa::log::kRingSize] = {};
  uint32_t ringPosition = 0;
};

LogState state;
vexaOnce initOnce = VEXA_ONCE_INIT;
std::atomic<uint32_t> logFlags{0};

void initialise() {
  __vexaMutex_Create(&state.lock);
  std::memset(state.ring, 0, sizeof state.ring);
  state.ringPosition = 0;
}

// Holds the log lock for a scope, initialising the log on first use.
class LogLock {
 public:
  LogLock() {
    __vexaThread_Once(&initOnce, initialise);
    __vexaMutex_Lock(&state.lock);
  }
  ~LogLock() { __vexaMutex_Unlock(&state.lock); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

FILE* currentStream() { return state.stream != nullptr ? state.stream : stderr; }

const char* processName() {
  return state.processName != nullptr ? state.processName : kDefaultProcessName;
}

void appendToRing(const char* text, size_t length) {
  while (length > 0) {
    size_t room = vexa::log::kRingSize - state.ringPosition;
    size_t chunk = length < room ? length : room;
    std::memcpy(state.ring + state.ringPosition, text, chunk);
    state.ringPosition = static_cast<uint32_t>((state.ringPosition + chunk) % vexa::log::kRingSize);
    text += chunk;
    length -= chunk;
  }
}

// The local time text, or with the UTC flag the datetime text of the
// current time as vexaMsg_GetCurrentTime gives it (whole milliseconds).
int formatTimestamp(char* buffer, size_t size) {
  if (logFlags.load() & VEXA_LOG_UTC) {
    vexaMsgDateTime now;
    vexaMsg_GetCurrentTime(&now);
    return vexa::formatUtcDateTime(now.sec, now.nsec, buffer, size);
  }
  return _vexa_GetCurrentLocalTimeStr(buffer, size);
}

int writeClientLine(FILE* out, const char* tag, const char* format, va_list arguments) {
  char stamp[64];
  formatTimestamp(stamp, sizeof stamp);
  int written = fprintf(out, "%s ", stamp);
  written += fprintf(out, "%s: ", processName());
  if (tag != nullptr)
    written += fprintf(out, "[%s][%llu]: ", tag,
                       static_cast<unsigned long long>(_vexaThread_Current()));
  written += vfprintf(out, format, arguments);
  written += fprintf(out, "\n");
  fflush(out);
  return written;
}

// The daemon form: one line of at most 4096 bytes, the text cut to fit,
// kept in the ring and written in one piece.
int writeDaemonLine(FILE* out, const char* tag, const char* format, va_list arguments) {
  char line[vexa::log::kDaemonLineSize];
  int length = formatTimestamp(line, sizeof line);
  length += _vexa_snprintf(line + length, sizeof line - length, " %s: ", processName());
  if (tag != nullptr) length += _vexa_snprintf(line + length, sizeof line - length, "[%s]: ", tag);
  length += _vexa_vsnprintf(line + length, sizeof line - 1 - length, format, arguments);
  if (length > static_cast<int>(sizeof line) - 2) length = sizeof line - 2;
  line[length++] = '\n';
  line[length] = '\0';
  appendToRing(line, static_cast<size_t>(length));
  fprintf(out, "%s", line);
  fflush(out);
  return length;
}

void writeLine(const char* tag, const char* format, va_list arguments) {
  int written = vexa::kHasDaemonEngine ? writeDaemonLine(currentStream(), tag, format, arguments)
                                       : writeClientLine(currentStream(), tag, format, arguments);
  if (written > 0) state.currentSize += written;
}

void writeLineF(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeLineF(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writeLine(nullptr, format, arguments);
  va_end(arguments);
}

// Failure notices of the log itself go to standard error whatever the
// stream is.
void writeStderrLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void writeStderrLine(const char* format, ...) {
  char stamp[64];
  formatTimestamp(stamp, sizeof stamp);
  fprintf(stderr, "%s %s: ", stamp, processName());
  va_list arguments;
  va_start(arguments, format);
  vfprintf(stderr, format, arguments);
  va_end(arguments);
  fprintf(stderr, "\n");
  fflush(stderr);
}

void writeBanner() {
  if (state.banner == nullptr) return;
  bool wasRotating = state.rotating;
  state.rotating = true;
  writeLineF("%s", state.banner);
  state.rotating = wasRotating;
}

void closeStream() {
  if (state.stream != nullptr && state.stream != stderr && !state.streamBorrowed)
    fclose(state.stream);
  state.stream = nullptr;
  state.streamBorrowed = false;
}

void destroyState() {
  std::free(state.path);
  std::free(state.banner);
  state.path = nullptr;
  state.banner = nullptr;
  closeStream();
  state.sizeLimit = 0;
  state.fileCount = 0;
  state.rotationNumber = 1;  // a later log numbers its own rotated files
}

bool needsRotation() {
  if (state.rotating || state.sizeLimit <= 0 || state.path == nullptr) return false;
  if (state.currentSize >= state.sizeLimit) return true;
  // Other writers to the same file count too.
  return _vexa_FileSize(state.path) >= state.sizeLimit;
}

void moveToNumberedFile() {
  char numbered[4200];
  _vexa_snprintf(numbered, sizeof numbered, "%s%d", state.path, state.rotationNumber);
  unlink(numbered);
  if (rename(state.path, numbered) != 0) {
    --state.rotationNumber;
    writeStderrLine("failed to rename '%s' to '%s' during log rotation.", state.path, numbered);
  }
  if (++state.rotationNumber > state.fileCount) state.rotationNumber = 1;
}

void rotateIfNeeded() {
  if (!needsRotation()) return;
  state.rotating = true;
  closeStream();
  state.currentSize = 0;
  if (state.fileCount > 0) moveToNumberedFile();
  FILE* reopened = fopen(state.path, "we");
  if (reopened != nullptr) {
    state.stream = reopened;
    writeBanner();
  } else {
    writeStderrLine("failed to open log file '%s' during log rotation.", state.path);
  }
  state.rotating = false;
}

}  // namespace

namespace vexa::log {

void setFlags(uint32_t bits) { logFlags.fetch_or(bits); }
void clearFlags(uint32_t bits) { logFlags.fetch_and(~bits); }
uint32_t flags() { return logFlags.load(); }

void line(const char* format, ...) {
  char text[vexa::log::kDaemonLineSize];
  va_list arguments;
  va_start(arguments, format);
  int length = _vexa_vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  size_t end = std::strlen(text);
  if (end > 0 && text[end - 1] == '\n') text[end - 1] = '\0';
  _vexa_derror("%s", text);
}

Escaped::Escaped(const char* text)
    : Escaped(text != nullptr ? std::string_view(text) : std::string_view()) {}

Escaped::Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t used = 0;
  for (unsigned char c : text) {
    const bool plain = c >= 0x20 && c <= 0x7E;
    if (used + (plain ? 1 : 4) >= sizeof text_) break;
    if (plain) {
      text_[used++] = static_cast<char>(c);
      continue;
    }
    text_[used++] = '\\';
    text_[used++] = 'x';
    text_[used++] = kHex[c >> 4];
    text_[used++] = kHex[c & 0xF];
  }
  text_[used] = '\0';
}

// The log file it replaces is no longer written, so it is closed and no
// longer rotated.
void setStream(FILE* stream) {
  LogLock hold;
  if (state.path != nullptr) {
    std::free(state.path);
    state.path = nullptr;
  }
  closeStream();
  state.stream = stream;
  state.streamBorrowed = stream != nullptr && stream != stderr;
}

void releaseStream(FILE* stream) {
  LogLock hold;
  if (stream == nullptr || state.stream != stream) return;
  state.stream = nullptr;
  state.streamBorrowed = false;
}

void restartRotation() {
  LogLock hold;
  state.rotationNumber = 1;
}

}  // namespace vexa::log

vexaStatus copyRecentLog(char* buffer, size_t size) {
  if (buffer == nullptr || size <= vexa::log::kRingSize) return VEXA_INVALID_ARGUMENT;
  LogLock hold;
  uint32_t position = state.ringPosition;
  bool wrapped = state.ring[position] != '\0';
  if (!wrapped) {
    std::memcpy(buffer, state.ring, position);
    buffer[position] = '\0';
    return VEXA_SUCCESS;
  }
  size_t tail = vexa::log::kRingSize - position;
  std::memcpy(buffer, state.ring + position, tail);
  std::memcpy(buffer + tail, state.ring, position);
  buffer[vexa::log::kRingSize] = '\0';
  return VEXA_SUCCESS;
}

extern "C" {

int _vexaDerror_Create(const char* path, int32_t sizeLimit, int32_t fileCount,
                       const char* banner) {
  LogLock hold;
  if (state.stream == nullptr) state.stream = stderr;
  if (banner != nullptr) appendToRing(banner, std::strlen(banner));
  state.currentSize = 0;
  state.sizeLimit = sizeLimit;
  state.fileCount = fileCount;
  if (state.banner == nullptr && banner != nullptr) state.banner = strdup(banner);
  if (path == nullptr) return 0;
  FILE* file = fopen(path, "ae");
  if (file == nullptr) {
    destroyState();
    writeStderrLine("failed to open log file '%s'.", path);
    return 1;
  }
  char* absolute = _vexa_AbsolutePath(path);
  if (absolute == nullptr) {
    fclose(file);
    destroyState();
    writeStderrLine("failed to resolve log file '%s'.", path);
    return 1;
  }
  std::free(state.path);
  state.path = absolute;
  if (state.stream != stderr) closeStream();
  state.stream = file;
  int64_t existing = _vexa_FileSize(absolute);
  state.currentSize = existing > 0 ? existing : 0;
  writeBanner();
  return 0;
}

void _vexaDerror_Destroy(void) {
  LogLock hold;
  destroyState();
}

FILE* _vexaDerror_GetFile(void) {
  LogLock hold;
  return currentStream();
}

void _vexaDerror_PrintTimestamp(FILE* stream, char* buffer, size_t size) {
  char stamp[64];
  formatTimestamp(stamp, sizeof stamp);
  if (buffer != nullptr) {
    _vexa_snprintf(buffer, size, "%s ", stamp);
    return;
  }
  LogLock hold;
  int written = fprintf(stream != nullptr ? stream : currentStream(), "%s ", stamp);
  if (written > 0) state.currentSize += written;
}

void _vexaDerror_RecordText(const char* text) {
  if (text == nullptr) return;
  LogLock hold;
  appendToRing(text, std::strlen(text));
}

void _vexaDerror_Rotate(void) {
  LogLock hold;
  rotateIfNeeded();
}

void _vexa_SetDerrorProcess(const char* name) {
  char* copy = name != nullptr ? strdup(name) : nullptr;
  LogLock hold;
  std::free(state.processName);
  state.processName = copy;
}

void _vexa_derror(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  _vexa_vderror(nullptr, format, arguments);
  va_end(arguments);
}

void _vexa_vderror(const char* tag, const char* format, va_list arguments) {
  if (format == nullptr) return;
  LogLock hold;
  writeLine(tag, format, arguments);
  rotateIfNeeded();
}

void _vexa_derror_fatal(const char*, ...) {}

}  // extern "C"
