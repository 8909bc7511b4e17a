// Host and process facts (OS family, user and host names) and signal
// handlers.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vexa_internal.h"

namespace {

constexpr size_t kUserNameLength = 64;

// Read once: the effective user of a process does not change under the
// library, and a single read keeps the shared buffer free of races.
const char* readUserName() {
  static char name[kUserNameLength + 1];
  passwd entry;
  passwd* found = nullptr;
  char scratch[1024];
  if (getpwuid_r(geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
    return "Unknown user";
  _vexa_strncpy(name, entry.pw_name, sizeof name);
  return name;
}

}  // namespace

extern "C" {

// A POSIX host belongs to the modern family (3).
int _vexa_GetOSKind(void) { return 3; }

const char* _vexa_GetUserName(void) {
  static const char* name = readUserName();
  return name;
}

int _vexa_GetHostName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (gethostname(buffer, size) != 0) return 0;
  buffer[size - 1] = '\0';
  return 1;
}

int _vexa_NoOperation(void) { return 0; }

vexaSignalHandler _vexa_SetSignalHandler(int signal, vexaSignalHandler handler,
                                         vexaSignalHandler* previous) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, &old) != 0) return SIG_ERR;
  if (previous != nullptr) *previous = old.sa_handler;
  return nullptr;
}

int _vexa_Signal(int signal, vexaSignalHandler* handler) {
  if (handler == nullptr) return -1;
  return _vexa_SetSignalHandler(signal, *handler, nullptr) == SIG_ERR ? -1 : 0;
}

int _vexa_HandlerEquals(vexaSignalHandler handler, vexaSignalHandler* variable) {
  return variable != nullptr && *variable == handler ? 1 : 0;
}

void _vexa_ExitFailure(void) { std::exit(1); }

}  // extern "C"
