// What the daemon's services and the delivery to sessions ask of the host
// status: HOST.START, HOST.STATUS and HOST.STOP of a service and the host
// messages that arrive for the daemon. The host unit hands the engine its
// implementation at start-up (registerHostServices, host_status_services.h).
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonService;

class HostServices {
 public:
  virtual ~HostServices() = default;
  // Service locked: the status timer of a service's first session (and
  // its HOST.START when `announce`), a HOST.STOP, and the end of the
  // service's host status.
  virtual void startHostStatusTimer(DaemonService* service, bool announce) = 0;
  virtual void sendHostStop(DaemonService* service, uint32_t address, uint16_t id, bool remote,
                            bool send) = 0;
  virtual void endHostStatus(DaemonService* service) = 0;
  // A host advisory delivered on the service (`fromInbox` when it came on
  // the inbox network), and a message to the service's daemon inbox: both
  // in their data view, kept by the caller.
  virtual void onHostMessage(DaemonService* service, vexaMsg message, bool fromInbox) = 0;
  virtual void onDaemonInboxMessage(DaemonService* service, vexaMsg message) = 0;
};

HostServices& hostServices();
void setHostServices(HostServices* services);

}  // namespace vexa::qvd
