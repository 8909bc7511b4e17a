// The hello timer of an instance and the neighbour lifecycle that hellos
// drive: the tick that re-arms itself with a jittered interval and sends
// a hello on every interface, and the neighbour taken down with its
// reason.
#include <atomic>
#include <cstring>

#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

constexpr double kJitterBelow = 0.5;
constexpr double kRandomRange = 32768.0;
constexpr uint32_t kLogConnections = 1;
constexpr uint8_t kHeartbeatReason = 1, kBacklogReason = 2;

std::atomic<int (*)()> helloRandom{nullptr};

int randomValue() {
  int (*random)() = helloRandom.load();
  return random != nullptr ? random() : _vexa_Rand();
}

}  // namespace

void setHelloRandomForTest(int (*random)()) { helloRandom.store(random); }

void routerHelloTick(void*) {
  RouterInstance* instance = rmanCurrentInstance();
  timerglueReset(instance->helloTimer,
                 rmanHelloInterval() - kJitterBelow + randomValue() / kRandomRange);
  for (int32_t i = 1; i <= instance->interfaceCount; ++i)
    if (isLocalNetwork(instance, i) || instance->interfaces[i]->isNeighbor) routerSendHello(i);
  rmanCloseSilentLinks();
}

void routerSendHello(int32_t) {}

void routerDispatchMessage(int32_t, const char*, vexaMsg) {}

bool routerIsProtocolSubject(const void* subject) {
  const uint32_t elements = _vexaSubject_ElementCount(subject);
  auto is = [subject](int32_t n, const char* text) {
    const char* element = _vexaSubject_GetToken(subject, n);
    return element != nullptr && std::strcmp(element, text) == 0;
  };
  if (elements == 2) return is(1, "_QVRD") && is(2, "P");
  return elements == 3 && is(1, "_QV") && is(2, "QVRD") && is(3, "P");
}

void routerDisconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode) {
  const bool wasUp = neighbor->state == kInterfaceUp;
  timerglueCancel(&neighbor->heartbeatTimer, kRouterUnit, __LINE__);
  if (wasUp) {
    if ((logFlags().load() & kLogConnections) != 0) {
      if (neighbor->disconnectReason == kHeartbeatReason)
        rmanLogEvent("Disconnected from %s due to absence of heartbeats.", neighbor->name);
      else if (neighbor->disconnectReason == kBacklogReason)
        rmanLogEvent("Disconnected from %s due to excessive backlog.", neighbor->name);
      else
        rmanLogEvent("Disconnected from %s (%u).", neighbor->name,
                     static_cast<unsigned>(neighbor->disconnectReason));
    }
    neighbor->state = kInterfaceDown;
  }
  rmanDropLink(neighbor, closeCode);
  if (!neighbor->configured) routerDestroyInterface(neighbor);
}

}  // namespace vexa::qvd
