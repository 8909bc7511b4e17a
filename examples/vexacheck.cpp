// vexacheck: a short self-check of the client library on this host. It
// reports the host facts the library sees, starts a thread that hands a
// value back through a condition, and writes a line to the error log.
#include <cstdio>

#include "vexa_internal.h"

namespace {

struct HandOver {
  vexaMutex* mutex = nullptr;
  vexaCondition* condition = nullptr;
  int value = 0;
};

void* answer(void* argument) {
  auto* handOver = static_cast<HandOver*>(argument);
  _vexaMutex_Lock(handOver->mutex);
  handOver->value = 42;
  _vexaMutex_Unlock(handOver->mutex);
  _vexaCondition_Signal(handOver->condition);
  return nullptr;
}

}  // namespace

int main() {
  _vexa_SetDerrorProcess("vexacheck");
  char host[256] = "?";
  _vexa_GetHostName(host, sizeof host);
  char now[64];
  _vexa_GetCurrentLocalTimeStr(now, sizeof now);
  std::printf("host %s, user %s, local time %s\n", host, _vexa_GetUserName(), now);

  HandOver handOver;
  if (_vexaMutex_Create(&handOver.mutex) != VEXA_SUCCESS ||
      _vexaCondition_Create(&handOver.condition) != VEXA_SUCCESS)
    return 1;
  vexaThread* thread = nullptr;
  vexaStatus status = _vexaThread_Create(&thread, answer, &handOver);
  if (status != VEXA_SUCCESS) {
    std::printf("thread start failed: %s\n", vexaStatus_GetText(status));
    return 1;
  }
  _vexaMutex_Lock(handOver.mutex);
  while (handOver.value == 0 && status == VEXA_SUCCESS)
    status = _vexaCondition_TimedWait(handOver.condition, handOver.mutex, 5.0);
  _vexaMutex_Unlock(handOver.mutex);
  _vexaThread_Join(thread);
  _vexaThread_Destroy(thread);
  std::printf("thread hand-over: %s (value %d)\n", vexaStatus_GetText(status), handOver.value);
  _vexa_derror("self-check %s", status == VEXA_SUCCESS ? "passed" : "failed");
  _vexaCondition_Destroy(handOver.condition);
  _vexaMutex_Destroy(handOver.mutex);
  return status == VEXA_SUCCESS ? 0 : 1;
}
