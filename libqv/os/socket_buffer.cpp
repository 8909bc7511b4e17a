// The search for the largest socket buffer the system grants, per direction
// (0 send, 1 receive). The first socket examined gives the default size; a
// successful search is remembered and set directly on later sockets.
//
// Linux reports twice the size that was set (it counts its bookkeeping); the
// sizes here are the ones set, so a read-back is halved before it is
// compared.
#include <sys/socket.h>

#include <atomic>

#include "vexa_internal.h"

namespace {

constexpr int kSearchCeiling = 16 * 1024 * 1024;

// Process-wide and written without a lock: the worst a race does is repeat
// a search.
std::atomic<int> defaultSize[2] = {-1, -1};
std::atomic<int> maximizedSize[2] = {-1, -1};
std::atomic<int> configuredMaximum{0};

int optionOf(int direction) { return direction == 0 ? SO_SNDBUF : SO_RCVBUF; }

bool readSize(vexaSocketHandle handle, int direction, int* size) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(handle, SOL_SOCKET, optionOf(direction), &value, &length) != 0) return false;
  *size = value / 2;
  return true;
}

// Sets a size and reads back what the system granted.
bool trySize(vexaSocketHandle handle, int direction, int size, int* granted) {
  if (setsockopt(handle, SOL_SOCKET, optionOf(direction), &size, sizeof size) != 0) return false;
  return readSize(handle, direction, granted);
}

bool knowDefault(vexaSocketHandle handle, int direction) {
  if (defaultSize[direction].load() >= 0) return true;
  int size;
  if (!readSize(handle, direction, &size)) return false;
  defaultSize[direction].store(size);
  return true;
}

// Bisects between the bounds until they are within a tenth of the upper;
// the result is the lower bound.
bool search(vexaSocketHandle handle, int direction, int lower, int upper, int* result) {
  int granted;
  if (!trySize(handle, direction, upper, &granted)) return false;
  if (granted >= upper) {
    *result = upper;
    return true;
  }
  while (static_cast<double>(upper - lower) / upper > 0.1) {
    int middle = lower / 2 + upper / 2;
    if (!trySize(handle, direction, middle, &granted)) return false;
    if (granted < middle)
      upper = middle;
    else
      lower = granted;
  }
  *result = lower;
  return true;
}

}  // namespace

extern "C" {

vexaStatus _vexaSocket_SetMaxBufferSize(int size) {
  if (size < 0) return VEXA_INVALID_ARGUMENT;
  configuredMaximum.store(size);
  return VEXA_SUCCESS;
}

int _vexaSocket_MaximizeBuffer(vexaSocketHandle handle, int direction) {
  if (direction != 0 && direction != 1) return 0;
  int found;
  int maximum = configuredMaximum.load();
  if (maximum > 0) {
    if (!knowDefault(handle, direction)) return 0;
    if (!search(handle, direction, 0, maximum, &found)) return 0;
    maximizedSize[direction].store(found);
    return 1;
  }
  int known = maximizedSize[direction].load();
  if (known > 0) {
    int granted;
    if (trySize(handle, direction, known, &granted) && granted == known) return 1;
  }
  if (!knowDefault(handle, direction)) return 0;
  int start = defaultSize[direction].load();
  if (start >= kSearchCeiling) return 1;
  if (!search(handle, direction, start, kSearchCeiling, &found)) return 0;
  maximizedSize[direction].store(found);
  return 1;
}

int _vexaSocket_GetDefaultBufferSize(vexaSocketHandle handle, int direction) {
  if (direction != 0 && direction != 1) return -1;
  _vexaSocket_MaximizeBuffer(handle, direction);
  return defaultSize[direction].load();
}

int _vexaSocket_GetMaxBufferSize(vexaSocketHandle handle, int direction) {
  if (direction != 0 && direction != 1) return -1;
  _vexaSocket_MaximizeBuffer(handle, direction);
  return maximizedSize[direction].load();
}

}  // extern "C"
