// The advisory dispatch of a local network.
#include "rman_advisories.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "daemon_client.h"
#include "daemon_service.h"
#include "host_advisory.h"
#include "os/mutex_hold.h"
#include "rman.h"
#include "rman_services.h"

namespace vexa::qvd {
namespace {

constexpr char kDaemonRestarted[] = "_QV.INFO.SYSTEM.DAEMON.RESTARTED";
constexpr char kInboundLoss[] = "_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
constexpr char kHostStopPrefix[] = "_QV.INFO.SYSTEM.HOST.STOP.";
constexpr size_t kHostStopPrefixLength = sizeof kHostStopPrefix - 1;  // 26
// The tests below look for INFO at element 2 and SYSTEM at 3, so elements count from 1: in
// "_QV.INFO.SYSTEM.LISTEN.x" the word that picks the handler is element 4, and at least one more
// must follow it.
constexpr uint32_t kSystemAdvisoryElements = 5;

enum class HostKind { kNone, kRestarted, kInboundLoss, kHostStop };

// The first two subjects must match whole, while a host stop matches by prefix:
// "_QV.INFO.SYSTEM.HOST.STOP.x" gives kHostStop, but the same text without the final dot gives
// kNone.
HostKind hostKind(const char* subject) {
  if (std::strcmp(subject, kDaemonRestarted) == 0) return HostKind::kRestarted;
  if (std::strcmp(subject, kInboundLoss) == 0) return HostKind::kInboundLoss;
  if (std::strncmp(subject, kHostStopPrefix, kHostStopPrefixLength) == 0)
    return HostKind::kHostStop;
  return HostKind::kNone;
}

// The host's address (network order) from "host" as a dotted text, else
// "hostaddr"; false without either.
bool hostAddress(vexaMsg message, uint32_t* address) {
  const char* host = nullptr;
  in_addr parsed{};
  // A text that is not a dotted quad, such as a host name, is not resolved; it falls through to
  // "hostaddr".
  if (vexaMsg_GetStringEx(message, "host", &host, 0) == VEXA_SUCCESS && host != nullptr &&
      inet_pton(AF_INET, host, &parsed) == 1) {
    *address = parsed.s_addr;
    return true;
  }
  return vexaMsg_GetIPAddr32Ex(message, "hostaddr", address, 0) == VEXA_SUCCESS;
}

bool elementIs(const void* subject, int32_t n, const char* text) {
  const char* element = _vexaSubject_GetToken(subject, n);
  return element != nullptr && std::strcmp(element, text) == 0;
}

}  // namespace

// Works on the current instance, so the caller must have entered routing. The subject is
// classified before the message is converted, which leaves the message of an unrelated advisory
// untouched.
void rmanOnHostAdvisory(int32_t index, const void* subject, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index) || subject == nullptr) return;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return;
  const HostKind kind = hostKind(text);
  if (kind == HostKind::kNone) return;
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  uint32_t address = 0;
  if (!hostAddress(message, &address)) return;
  uint16_t id = 0;
  if (vexaMsg_GetU16Ex(message, "cid", &id, 0) != VEXA_SUCCESS) id = 0;
  const uint64_t key = uint64_t{address} << 32 | htons(id);
  RouterInterface* lan = instance->interfaces[index];
  switch (kind) {
    case HostKind::kRestarted:
      sessionManagerServices().removeHost(lan, key);
      return;
    case HostKind::kHostStop:
      // Entry 0 is not examined. The search ends at the first live router with the address, so the
      // table is not read again after the callback.
      for (int32_t r = 1; r < lan->lanRouterCount; ++r) {
        if (lan->lanRouters[r]->address != address || lan->lanRouters[r]->dead) continue;
        routerServices().onLanRouterLost(lan->lanRouters[r]);
        return;
      }
      return;
    case HostKind::kInboundLoss:
      // Unlike a host stop, this covers each router at the address, including those marked dead.
      for (int32_t r = 1; r < lan->lanRouterCount; ++r) {
        if (lan->lanRouters[r]->address == address)
          routerServices().armResyncTimer(lan->lanRouters[r]);
      }
      sessionManagerServices().onHostStop(lan, key);
      return;
    case HostKind::kNone:
      return;
  }
}

// Sorts by element 4 and ignores other words there. The message is put into envelope form before a
// handler sees it.
void rmanOnSystemAdvisory(int32_t index, const void* subject, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index) || subject == nullptr) return;
  if (_vexaSubject_ElementCount(subject) < kSystemAdvisoryElements ||
      !elementIs(subject, 2, "INFO") || !elementIs(subject, 3, "SYSTEM"))
    return;
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS) return;
  RouterInterface* lan = instance->interfaces[index];
  if (elementIs(subject, 4, "LISTEN"))
    sessionManagerServices().onListenAdvisory(lan, subject, message);
  else if (elementIs(subject, 4, "SESSION"))
    sessionManagerServices().onSessionStop(lan, subject, message);
  else if (elementIs(subject, 4, "HOST"))
    sessionManagerServices().onHostAdvisory(lan, subject, message);
  else if (elementIs(subject, 4, "CLIENT"))
    rmanOnClientAdvisory(index, message);
}

void rmanOnClientAdvisory(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index)) return;
  RouterInterface* lan = instance->interfaces[index];
  // The system dispatch passes the message in envelope form, so it is turned back before "tport"
  // is read by name.
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  const char* tport = nullptr;
  if (vexaMsg_GetStringEx(message, "tport", &tport, 0) != VEXA_SUCCESS || tport == nullptr) return;
  DaemonClient* client = findClientByTransport(lan->protocolTransport);
  if (client == nullptr) return;
  bool ours = false;
  uint16_t port = 0;
  {
    // Both values are copied under the client's lock, which is let go before the service's lock is
    // taken, so the two are not nested.
    MutexHold hold(&client->lock);
    ours = client->sessionName == tport;
    port = client->servicePort;
  }
  // Released ahead of the test, so the reference is dropped on both paths.
  clientRelease(client);
  if (!ours) return;
  DaemonService* service = findService(port);
  if (service == nullptr) return;
  vexaMsg status = nullptr;
  serviceLock(service);
  // The service may have ended since it was found; then status stays null and nothing is sent.
  if (service->alive) status = createHostStatusMessage(service, false, true);
  serviceUnlock(service);
  serviceRelease(service);
  if (status == nullptr) return;
  // Sent after the unlock, so the service's lock is not held during the send; the message still
  // belongs to this function afterwards.
  vexaTransport_Send(lan->protocolTransport, status);
  vexaMsg_Destroy(status);
}

}  // namespace vexa::qvd
