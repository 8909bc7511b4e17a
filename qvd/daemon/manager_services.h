// What the daemon's services, the wire protocol and the client sessions
// ask of the daemon manager's side: its subject maps, the messages it
// holds back while it moves senders, GO messages and the mapped
// distribution of sessions. The manager unit hands the engine its
// implementation at start-up (registerManagerServices, qvdm_services.h).
// Map look-ups take the daemon-manager lock, which ranks above a
// service's lock.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;
struct DaemonService;

class ManagerServices {
 public:
  virtual ~ManagerServices() = default;
  // The maps: the port that serves a port (1 when it is moved), whether
  // a port is mapped, the reliability its map gives (1 when it gives
  // one), and the groups of its system entry (1 when there is one).
  virtual int mapPort(uint16_t port, uint16_t* serving) = 0;
  virtual int isPortMapped(uint16_t port) = 0;
  virtual int mapReliability(uint16_t port, double* seconds) = 0;
  virtual int systemEntryGroups(uint16_t port, uint32_t* listenGroup, uint32_t* sendGroup) = 0;
  // The held messages of a network, freed with it.
  virtual void freeNetworkBuffer(DaemonNetwork* network) = 0;
  // Delivery (service and network locked): true when a sender move holds the
  // message back (retained).
  virtual bool holdForSender(DaemonNetwork* network, vexaMsg message) = 0;
  // A GO message that came to the daemon's inbox (retains what it keeps).
  virtual void onGoMessage(vexaMsg message) = 0;
  // Mapped sessions: a listen or its cancel on the networks the map names
  // for the subject, and the session's outbound data of a batch.
  virtual vexaStatus addMappedInterest(DaemonClient* client, DaemonService* service,
                                       const void* subject, const char* reply,
                                       vexaDpa* advisories) = 0;
  virtual vexaStatus removeMappedInterest(DaemonClient* client, DaemonService* service,
                                          const void* subject, vexaDpa* advisories) = 0;
  virtual void distributeMappedClientData(DaemonClient* client) = 0;
};

ManagerServices& managerServices();
void setManagerServices(ManagerServices* services);

}  // namespace vexa::qvd
