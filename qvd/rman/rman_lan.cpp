// Local networks seen from the daemon: their attachment (two transports of
// the daemon's process, a queue, nine listeners, the status request), the
// listener callbacks that enter the instance of the service port, the
// drain of their queues in the delivering thread, the protocol intake,
// and the link statistics.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "build_services.h"
#include "network_spec.h"
#include "options.h"
#include "rman.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr vexaQueue kWorkQueue = 3;
constexpr char kDataDescription[] = "Ostrand Velorin Gateway (data)";
constexpr char kProtocolDescription[] = "Ostrand Velorin Gateway (protocol)";
constexpr char kIdleAddress[] = "00000000";

// The kind of listener a message came through, which decides the routine that onLan passes it to.
enum class Intake { kData, kInbox, kProtocol, kAdvisory };

uint16_t portOf(void* closure) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(closure));
}

// The port itself travels in the closure pointer, for example 7500 as 0x1D4C, and portOf turns it
// back. Nothing is allocated, so nothing has to be freed with the listener, and the pointer must
// never be dereferenced.
void* closureOf(uint16_t port) { return reinterpret_cast<void*>(static_cast<uintptr_t>(port)); }

// The common path of the four intakes: enter the instance that owns the service port, find the
// interface, pass the message on and leave. A port without an instance drops the message.
void onLan(Intake intake, vexaMsg message, uint16_t servicePort) {
  RouterInstance* instance = nullptr;
  if (!rmanEnter(&instance, servicePort, nullptr, kRmanUnit, __LINE__)) return;
  int32_t index = -1;
  // The order matters: isLocalNetwork checks the index before it is used on the interface array. A
  // message for an instance or interface that is out of service is dropped, yet the leave below
  // still runs, as each successful enter needs one.
  if (!instance->outOfService &&
      _vexaI32Map_Get(instance->lanByServicePort, servicePort, &index) == VEXA_SUCCESS &&
      isLocalNetwork(instance, index) && !instance->interfaces[index]->outOfService) {
    if (rmanTracing(kDebugRoutingProtocol | kDebugRoutingReceived))
      rmanTraceMessage(true, index, message);
    switch (intake) {
      case Intake::kData:
        routerOnLanMessage(index, message, false);
        break;
      case Intake::kInbox:
        routerOnLanInbox(index, message);
        break;
      case Intake::kProtocol:
        rmanOnProtocolMessage(index, nullptr, message);
        break;
      case Intake::kAdvisory:
        routerOnLanMessage(index, message, true);
        break;
    }
  }
  rmanLeave(kRmanUnit, __LINE__);
}

// The four callbacks recover the port and go through the public functions, so a message from a
// listener takes the same way as one the daemon engine hands in directly.
void onDataListener(vexaEvent, vexaMsg message, void* closure) {
  rmanOnLanData(nullptr, message, portOf(closure));
}
void onInboxListener(vexaEvent, vexaMsg message, void* closure) {
  rmanOnLanInbox(nullptr, message, portOf(closure));
}
void onProtocolListener(vexaEvent, vexaMsg message, void* closure) {
  rmanOnLanProtocol(nullptr, message, portOf(closure));
}
void onAdvisoryListener(vexaEvent, vexaMsg message, void* closure) {
  rmanOnLanAdvisory(nullptr, message, portOf(closure));
}

// One listener to create: the transport it sits on, its subject, which is also a format string,
// and its callback.
struct ListenerRow {
  bool protocol;  // on the protocol transport, else the data transport
  const char* subject;
  vexaEventCallback callback;
};

// In this order; the last subject is formed from the daemon's address.
constexpr ListenerRow kListeners[] = {
    {true, "_INBOX.*.ROUTED.>", onInboxListener},
    {true, "_INBOX.*.*.ROUTED.>", onInboxListener},
    {true, "_QVRD.P", onProtocolListener},
    {true, "_QV.QVRD.P", onProtocolListener},
    {false, "_QVRD.D.>", onDataListener},
    {false, "_QV.QVRD.D.>", onDataListener},
    {true, "_QV.INFO.SYSTEM.>", onAdvisoryListener},
    {true, "_QV.ERROR.SYSTEM.DATALOSS.>", onAdvisoryListener},
    {true, "_INBOX.%s.DAEMON.*.SM.*", onInboxListener},
};

// Creates and sets up one transport, stopping at the first failure. A transport that was created
// before a later step failed stays in *made, and the caller has to release it.
vexaStatus makeTransport(vexaTransport* made, const LocalNetworkConfig& config,
                         const char* description) {
  const DaemonOptions& given = options();
  vexaStatus status;
  // With the ha flag the transport goes through the daemon named by the options, or a null name
  // when none was given. Otherwise it is an internal one that gets the "-listen" text. The
  // description and the echo setting apply to the ha kind alone.
  if (config.ha != 0) {
    const char* daemon = given.haDaemonSpec ? given.haDaemonSpec->c_str() : nullptr;
    status = vexaTransport_Create(made, config.serviceText, config.networkText, daemon);
    if (status == VEXA_SUCCESS) status = vexaTransport_SetBlockingOnExcessiveBacklog(*made, 0);
    if (status == VEXA_SUCCESS) status = vexaTransport_SetDescription(*made, description);
  } else {
    status = _vexaTransport_CreateInternal(made, config.serviceText, config.networkText,
                                           given.listen.c_str());
  }
  if (status == VEXA_SUCCESS) status = _vexaTransport_SuppressUnhandledAdvisories(*made);
  if (status == VEXA_SUCCESS && config.ha != 0) status = vexaTransport_SetEcho(*made, 0);
  if (status == VEXA_SUCCESS) status = vexaTransport_SetHidden(*made, 1);
  return status;
}

// Needs hexAddress, the queue and both transports to be filled in. When one listener fails, the
// earlier ones remain until the whole attachment is undone.
vexaStatus makeListeners(const LocalNetworkAttachment& attachment) {
  for (const ListenerRow& row : kListeners) {
    char subject[VEXA_SUBJECT_BUFFER_SIZE];
    // Only the last row contains "%s"; for the others the extra argument is ignored. With the
    // address "0A000001" that row becomes "_INBOX.0A000001.DAEMON.*.SM.*".
    _vexa_snprintf(subject, sizeof subject, row.subject, attachment.hexAddress);
    vexaEvent listener = 0;
    const vexaTransport on = row.protocol ? attachment.protocolTransport : attachment.dataTransport;
    // The closure holds the service port and not an instance pointer, so a message delivered after
    // the instance is gone fails the lookup in onLan instead of reaching freed memory.
    if (vexaStatus status = vexaEvent_CreateListener(&listener, attachment.queue, row.callback, on,
                                                     subject, closureOf(attachment.servicePort));
        status != VEXA_SUCCESS)
      return status;
  }
  return VEXA_SUCCESS;
}

// Sends the request and returns without waiting for an answer.
vexaStatus sendStatusRequest(const LocalNetworkAttachment& attachment, uint16_t sourcePort) {
  vexaMsg request = nullptr;
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  _vexa_snprintf(subject, sizeof subject, "_INBOX.%s.DAEMON", attachment.hexAddress);
  vexaStatus status = vexaMsg_Create(&request);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(request, "op", "status", 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_SetSendSubject(request, subject);
  // Without port reuse attach never asks for the source port, and sourcePort is still 0 here.
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = vexaMsg_SetSourcePort(request, sourcePort);
  if (status == VEXA_SUCCESS) status = vexaTransport_Send(attachment.protocolTransport, request);
  // Reached on success and failure alike; the pointer is null only if no message was created.
  if (request != nullptr) vexaMsg_Destroy(request);
  return status;
}

// Steps 1 to 9: transports, identity, queue, listeners, check, request.
vexaStatus attach(const LocalNetworkConfig& config, LocalNetworkAttachment* attachment,
                  uint16_t* sourcePort) {
  // Each step runs only while the status is a success, so the first failure falls through to the
  // end unchanged. What was made by then is already in *attachment, which lets refuseAttachment
  // undo a half-finished attachment.
  vexaStatus status = parseServiceSpec(config.serviceText, &attachment->servicePort);
  if (status == VEXA_SUCCESS)
    status = makeTransport(&attachment->dataTransport, config, kDataDescription);
  if (status == VEXA_SUCCESS)
    status = makeTransport(&attachment->protocolTransport, config, kProtocolDescription);
  if (status == VEXA_SUCCESS)
    status =
        _vexaTransport_GetDaemonAddress(attachment->protocolTransport, &attachment->lanAddress);
  if (status == VEXA_SUCCESS) {
    const char* daemonId = nullptr;
    status = vexaTransport_GetDaemonId(attachment->protocolTransport, &daemonId);
    // The pointer is stored as it came, without a copy; the cast only fits it to the type of the
    // field.
    attachment->daemonId = const_cast<char*>(daemonId);
  }
  if (status == VEXA_SUCCESS && options().reusePortNumber != 0)
    status = _vexaTransport_GetSrcPort(attachment->protocolTransport, sourcePort);
  // Must come before makeListeners and sendStatusRequest, which both build subjects from this
  // text.
  if (status == VEXA_SUCCESS)
    _vexa_IPAddrToHexString(attachment->lanAddress, attachment->hexAddress,
                            sizeof attachment->hexAddress);
  if (status == VEXA_SUCCESS) {
    // An ha network shares the work queue, while another one gets a queue of its own that
    // rmanDrainLanQueue empties. After a failed creation the field is set to 0, so that no handle
    // is left in it.
    if (config.ha != 0) {
      attachment->queue = kWorkQueue;
    } else if (status = vexaQueue_Create(&attachment->queue); status != VEXA_SUCCESS) {
      attachment->queue = 0;
    }
  }
  if (status == VEXA_SUCCESS) status = makeListeners(*attachment);
  if (status == VEXA_SUCCESS) status = syncTransportInit(attachment->protocolTransport);
  if (status == VEXA_SUCCESS)
    status = vexaTransport_DisableMultipleMatch(attachment->dataTransport);
  // The request goes out last: sent earlier, it could be answered before there was a listener to
  // hear it.
  if (status == VEXA_SUCCESS) status = sendStatusRequest(*attachment, *sourcePort);
  return status;
}

// Formats twice, first to measure and then to write. "%s/%s" with "0A000001" and "lan1" measures
// 13 characters, so 14 bytes are allocated for the text and its end. The caller owns the result,
// which comes from malloc, and must expect null.
char* format(const char* pattern, const char* first, const char* second) {
  const int length = std::snprintf(nullptr, 0, pattern, first, second);
  auto* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text != nullptr) std::snprintf(text, static_cast<size_t>(length) + 1, pattern, first, second);
  return text;
}

// Reports the failure into the caller's buffer and undoes the attachment.
vexaStatus refuseAttachment(vexaStatus status, const char* instanceName,
                            const LocalNetworkConfig& config, uint64_t recordId,
                            LocalNetworkAttachment* attachment, char* errorText,
                            uint32_t errorTextSize) {
  // A null name is replaced by an empty text, since "%s" must not be given a null pointer.
  rmanError(errorText, errorTextSize, "Failure adding local '%s' to instance '%s': %s.",
            config.lanName != nullptr ? config.lanName : "",
            instanceName != nullptr ? instanceName : "", vexaStatus_GetText(status));
  rmanDeleteStoreRecord(recordId);
  // Works on whatever part of the attachment was filled, the rest being zero from the start. The
  // ha flag tells it whether the queue is the shared work queue or the network's own.
  routerReleaseAttachment(attachment, config.ha != 0);
  return status;
}

}  // namespace

// Makes the connection to the daemon first, unless idle, and then the names built from the address
// this yields. Each failure leaves through refuseAttachment, so the caller never has to clean up a
// refused attachment.
vexaStatus rmanAttachLocalNetwork(const char* instanceName, const LocalNetworkConfig& config,
                                  uint64_t recordId, LocalNetworkAttachment* attachment,
                                  char* errorText, uint32_t errorTextSize) {
  *attachment = LocalNetworkAttachment{};
  // The name is part of the interface's names: without one nothing is made.
  if (config.lanName == nullptr)
    return refuseAttachment(VEXA_INVALID_ARGUMENT, instanceName, config, recordId, attachment,
                            errorText, errorTextSize);
  // Stays 0 in idle mode and without port reuse.
  uint16_t sourcePort = 0;
  vexaStatus status = VEXA_SUCCESS;
  if (!rmanIdle()) status = attach(config, attachment, &sourcePort);
  if (status != VEXA_SUCCESS)
    return refuseAttachment(status, instanceName, config, recordId, attachment, errorText,
                            errorTextSize);
  // In idle mode attach did not run and hexAddress is still empty, so the fixed address stands in:
  // a network "lan1" is then named "00000000/lan1".
  if (rmanIdle())
    _vexa_snprintf(attachment->hexAddress, sizeof attachment->hexAddress, "%s", kIdleAddress);
  attachment->name = format("%s/%s", attachment->hexAddress, config.lanName);
  if (options().reusePortNumber != 0 && !rmanIdle()) {
    char port[8];
    // The source port is in network byte order and is turned round for the text: port 7500 gives
    // "1D4C" and, with the address "0A000001", the id "0A000001.U1D4C". Four digits and the end
    // fit the buffer.
    _vexa_snprintf(port, sizeof port, "%04X", static_cast<unsigned>(ntohs(sourcePort)));
    attachment->lanId = format("%s.U%s", attachment->hexAddress, port);
  } else {
    attachment->lanId = routerCopyText(attachment->hexAddress);
  }
  // One test serves both allocations; if just one of them failed, the other text is released with
  // the attachment.
  if (attachment->name == nullptr || attachment->lanId == nullptr)
    return refuseAttachment(VEXA_MEMORY_ALLOCATION_FAILED, instanceName, config, recordId,
                            attachment, errorText, errorTextSize);
  // Kept in network byte order, unlike the text in lanId.
  attachment->sourcePort = sourcePort;
  // The same callback as in the data rows of the listener table, so it too expects the service
  // port as its closure.
  attachment->dataIntake = onDataListener;
  return VEXA_SUCCESS;
}

void rmanOnLanData(void*, vexaMsg message, uint16_t servicePort) {
  onLan(Intake::kData, message, servicePort);
}

void rmanOnLanInbox(void*, vexaMsg message, uint16_t servicePort) {
  onLan(Intake::kInbox, message, servicePort);
}

void rmanOnLanProtocol(void*, vexaMsg message, uint16_t servicePort) {
  onLan(Intake::kProtocol, message, servicePort);
}

void rmanOnLanAdvisory(void*, vexaMsg message, uint16_t servicePort) {
  onLan(Intake::kAdvisory, message, servicePort);
}

// A local network attached through another daemon ("-ha-daemon-spec") has
// its listeners on the work queue, which its own dispatcher serves.
void rmanDrainLanQueue(uint16_t servicePort) {
  RouterInstance* instance = nullptr;
  // The instance stays entered during the drain, and the callbacks dispatched below enter it again
  // through onLan, so this relies on one thread being able to nest its entries.
  if (!rmanEnter(&instance, servicePort, nullptr, kRmanUnit, __LINE__)) return;
  int32_t index = -1;
  if (_vexaI32Map_Get(instance->lanByServicePort, servicePort, &index) == VEXA_SUCCESS &&
      isLocalNetwork(instance, index) && !instance->interfaces[index]->ha) {
    // The handle is read once, so the loop does not go back to an interface that a callback may
    // have changed.
    const vexaQueue queue = instance->interfaces[index]->queue;
    // A timeout of 0 never waits. The loop ends at the first result other than success, which
    // includes an empty queue; messages that arrive during the drain are dispatched as well.
    while (vexaQueue_TimedDispatch(queue, 0) == VEXA_SUCCESS) {
    }
  }
  rmanLeave(kRmanUnit, __LINE__);
}

void rmanGetLinkStatistics(uint32_t* count, uint32_t* held, uint32_t* bytes) {
  *count = *held = *bytes = 0;
  RoutingManager* rm = routingManager();
  if (rm == nullptr) return;
  RoutingLock hold;
  // The instances are collected before any is entered, so the table is not being walked while
  // entering and leaving run. The lock, held to the end, covers the collected pointers.
  std::vector<RouterInstance*> instances;
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(rm->instancesByName, &iterator);
  const void* key = nullptr;
  void* value = nullptr;
  while (_vexaHash_Next(&iterator, &key, &value))
    instances.push_back(static_cast<RouterInstance*>(value));
  for (RouterInstance* instance : instances) {
    // Here the instance is given by pointer, with port 0 and no name, where the other callers
    // leave the pointer null and let the port or name find it. One that cannot be entered is left
    // out of the totals.
    RouterInstance* entered = instance;
    if (!rmanEnter(&entered, 0, nullptr, kRmanUnit, __LINE__)) continue;
    // Interfaces are numbered from 1, so the last index equals the count.
    for (int32_t i = 1; i <= instance->interfaceCount; ++i) {
      const RouterInterface* at = instance->interfaces[i];
      // Local networks, neighbours that are not up and interfaces without a link add nothing.
      if (!at->isNeighbor || at->state != kInterfaceUp || instance->links[i] == nullptr) continue;
      uint32_t buffers = 0;
      uint64_t unsent = 0;
      // The call returns the size of the buffers and fills in their number and unsent bytes. Two
      // links with 3 and 2 queued buffers raise the count by 5.
      const uint64_t size = _vexaIpq_GetPendingWrites(instance->links[i], &buffers, &unsent);
      *count += buffers;
      *held += static_cast<uint32_t>(size);
      *bytes += static_cast<uint32_t>(unsent);
    }
    rmanLeave(kRmanUnit, __LINE__);
  }
}

}  // namespace vexa::qvd
