// The engine's operations for the security, routing and administration
// subsystems of the daemon builds: the check that a new internal
// transport works, and the address text of a service's networks.
#include "build_services.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "daemon_log.h"
#include "daemon_network.h"

namespace vexa::qvd {
namespace {

// Proves a transport by a round trip: a message goes to a fresh inbox and must come back through a
// private queue that the calling thread dispatches itself, so the flag set by the callback needs
// no lock. Each step runs only while the status is still success, and the end releases whatever
// was made. A separate operation joins the addresses of two networks into one malloc'ed text.
constexpr double kSyncSeconds = 60.0;
constexpr uint32_t kInboxSize = 256;

void onSyncMessage(vexaEvent, vexaMsg, void* closure) { *static_cast<bool*>(closure) = true; }

vexaStatus sendToInbox(vexaTransport transport, const char* inbox) {
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_Create(&message);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(message, inbox);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(transport, message);
  if (message != nullptr) vexaMsg_Destroy(message);
  return status;
}

}  // namespace

vexaStatus syncTransportInit(vexaTransport transport) {
  vexaQueue queue = 0;
  vexaEvent listener = 0;
  bool arrived = false;  // set by the listener, which this thread dispatches
  char inbox[kInboxSize] = {};
  vexaStatus status = vexaQueue_Create(&queue);
  if (status != VEXA_SUCCESS) queue = 0;
  if (status == VEXA_SUCCESS) status = vexaTransport_CreateInbox(transport, inbox, sizeof inbox);
  if (status == VEXA_SUCCESS)
    status = vexaEvent_CreateListener(&listener, queue, onSyncMessage, transport, inbox, &arrived);
  if (status != VEXA_SUCCESS) listener = 0;
  if (status == VEXA_SUCCESS) status = sendToInbox(transport, inbox);
  if (status == VEXA_SUCCESS) status = vexaQueue_TimedDispatch(queue, kSyncSeconds);
  // A dispatch that succeeds without having run the listener counts as a failure too, so success
  // means that the message really came back.
  if (status == VEXA_SUCCESS && !arrived) status = VEXA_TIMEOUT;
  if (status != VEXA_SUCCESS)
    _vexa_derror("transport initialization sync failed - %s", vexaStatus_GetText(status));
  if (listener != 0) vexaEvent_DestroyEx(listener, nullptr);
  if (queue != 0) vexaQueue_DestroyEx(queue, nullptr, nullptr);
  return status;
}

char* formatNetworkAddresses(const DaemonNetwork* send, const DaemonNetwork* receive) {
  if (send == nullptr || receive == nullptr) return nullptr;
  std::string text;
  try {
    text = ipAddressText(receive->interfaceAddress);
    text += ";";
    for (size_t i = 0; i < receive->addresses.size(); ++i) {
      if (i > 0) text += ",";
      text += ipAddressText(receive->addresses[i]);
    }
    text += ";";
    text += ipAddressText(send->firstAddress());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // The copy, with its terminating zero, lies in malloc memory because the caller releases it with
  // free(). A null from malloc is returned as it is, like the null for a failed std::string
  // allocation above.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace vexa::qvd
