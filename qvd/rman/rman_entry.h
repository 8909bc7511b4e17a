// The routing manager's ways in from the rest of the daemon: its start,
// stop and clean-up, the listeners of local networks and the drain of
// their queues, the statistics and dumps for the administration pages,
// the attachment of a local network to the daemon, the replay of the
// stored configuration, and the routing services the routing builds hand
// the daemon engine (build_services.h).
//
// Each operation enters the instance it works on and leaves it itself,
// unless its comment says that it runs with an instance entered.
#pragma once

#include <cstdint>

#include "build_services.h"
#include "router.h"
#include "router_records.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Start-up, after the store, the certificate kit and the authorization
// store are ready: 0, 19, or the first store or listener failure.
vexaStatus rmanInit();
// Closes the store file; then, unless in border mode, removes every
// instance (which writes nothing to the store any more).
void rmanShutdown();
void rmanDestroy();

// Dispatches the queue of the local network on the service port until it
// is empty, in the calling thread (the daemon's delivering thread).
void rmanDrainLanQueue(uint16_t servicePort);
// Totals over the up neighbour links of every instance of their pending
// writes (_vexaIpq_GetPendingWrites): queued write buffers, the size of
// those buffers, their unsent bytes.
void rmanGetLinkStatistics(uint32_t* count, uint32_t* held, uint32_t* bytes);

// The listeners of a local network (closure unused; the service port
// finds the local network).
void rmanOnLanData(void* closure, vexaMsg message, uint16_t servicePort);
void rmanOnLanInbox(void* closure, vexaMsg message, uint16_t servicePort);
void rmanOnLanProtocol(void* closure, vexaMsg message, uint16_t servicePort);
void rmanOnLanAdvisory(void* closure, vexaMsg message, uint16_t servicePort);

// The listener of "QVD.HOST.RESPONSE": a neighbour's host resolved.
void rmanOnHostResponse(vexaEvent event, vexaMsg message, void* closure);

// Attaches a local network to the daemon for the instance of that name:
// its two transports (internal ones through "-listen", or with the ha
// flag network transports through "-ha-daemon-spec"), its queue and
// listeners, the check of the protocol transport and the status request
// to the daemon; in idle mode nothing but the names from "00000000". On a
// failure (3 for a configuration without a local network name) the text
// "Failure adding local '%s' to instance '%s': %s." goes into the buffer,
// the record is deleted and everything made is gone.
vexaStatus rmanAttachLocalNetwork(const char* instanceName, const LocalNetworkConfig& config,
                                  uint64_t recordId, LocalNetworkAttachment* attachment,
                                  char* errorText, uint32_t errorTextSize);

// A dump command of the profiling page, parsed: what to write on which
// side, and for subscriptions the subject under which.
struct DumpCommand {
  enum class What { kRoutes, kSubscriptions, kLinks, kSources, kNamePaths, kGuidPaths, kAll };
  What what = What::kRoutes;
  bool routerSide = false;
  bool borderSide = false;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE] = {};
};
// False for a text that asks for nothing (unknown literal, empty, an
// invalid or over-long subject).
bool rmanParseDump(const char* text, DumpCommand* command);
// Writes what the command asks for on the current instance, under the
// lock; nothing without a current instance.
void rmanDump(const char* text);
// The administration reset (instance entered): 1 when the interface is
// up, else 0, kept as its connection count.
int rmanResetConnectionState(RouterInterface* at);
// The certificate kit's callback of use 2: configures the TLS role of
// router links ("Unable to register certificate [%d]." when refused).
void rmanRegisterRouterLinkCertificate(const char* text, uint32_t length, const char* passphrase,
                                       void* closure);

// Removes the instance of the key: 0, 3 in border mode, 35 when unknown.
vexaStatus rmanRemoveInstance(const char* key);
// Scan callbacks of the stored configuration; they let the scan go on.
int64_t rmanReadInstanceRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind,
                               void* closure);
int64_t rmanReadConfigRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind,
                             void* closure);
// Tests see every record the scans hand to the replay, as it is read: the
// scan (1 the instances, 2 the rest), the record's id and kind. None: no
// observer.
using ReplayObserver = void (*)(int scan, uint64_t id, uint64_t kind);
void setReplayObserverForTest(ReplayObserver observer);

// The routing services of the routing builds; their rmanInit connects the
// routing units first.
RoutingServices* routingDaemonServices();

}  // namespace vexa::qvd
