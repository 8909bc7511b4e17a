// System advisories: ordinary messages on "_QV.<class>.<source>.<name>"
// through which the library and the daemons report what happened. The
// builder is shared by every producer; raising one locally hands it to the
// listeners of one transport in this process only.
#include <cstring>
#include <string>

#include "util/alloc_guard.h"
#include "vexa_internal.h"

namespace {

constexpr size_t kMaxSubjectParts = 256;

}  // namespace

extern "C" {

vexaStatus _vexaTransport_BuildAdvisory(vexaMsg message, const char* advClass, const char* source,
                                        const char* name, const char* description) {
  if (message == nullptr || advClass == nullptr || source == nullptr || name == nullptr)
    return VEXA_INVALID_ARGUMENT;
  if (std::strchr(advClass, '.') != nullptr) return VEXA_INVALID_ARGUMENT;
  if (std::strlen(advClass) + std::strlen(name) + std::strlen(source) + 11 >= kMaxSubjectParts)
    return VEXA_INVALID_ARGUMENT;
  std::string subject;
  vexaStatus status = vexa::guardAllocation(
      [&] { subject = std::string("_QV.") + advClass + "." + source + "." + name; });
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(message, subject.c_str());
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "ADV_CLASS", advClass, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "ADV_SOURCE", source, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "ADV_NAME", name, 0);
  if (status == VEXA_SUCCESS && description != nullptr)
    status = vexaMsg_AddStringEx(message, "ADV_DESC", description, 0);
  return status;
}

vexaStatus vexaTransport_SendAdvisory(vexaTransport transport, const char* advClass,
                                      const char* source, const char* name,
                                      const char* description) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return VEXA_MEMORY_ALLOCATION_FAILED;
  vexaStatus status = _vexaTransport_BuildAdvisory(message, advClass, source, name, description);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return status;
  }
  if (std::strcmp(name, "QUEUE.LIMIT_EXCEEDED") == 0) _vexaMsg_SetLimitExceeded(message);
  return vexaTransport_Distribute(transport, message);
}

}  // extern "C"
