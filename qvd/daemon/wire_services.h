// What the daemon's services, networks and reports ask of the wire
// protocol (KOAL and its UDP sockets). The koal unit hands the engine its
// implementation at start-up (registerKoalServices, koal_services.h); the
// records of this unit call through it and never into the wire protocol's
// own headers. Each operation runs on the thread and under the locks its
// comment names, as the call it stands for.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

// The wire protocol's packet pools: chunks held, available, in use, and
// its two buffer counts.
struct WirePoolCounts {
  uint32_t counts[5] = {};
};

// Sessions of the wire protocol and its inbound hand-over.
struct WireSessionCounts {
  uint32_t multicastSend = 0;
  uint32_t multicastReceive = 0;
  uint32_t unicastSend = 0;
  uint32_t fromNet = 0;        // messages waiting in the inbound threads
  uint32_t toClients[3] = {};  // batches, messages, bytes handed to sessions
};

class WireServices {
 public:
  virtual ~WireServices() = default;
  // The life of a network: its sockets opened at creation and its groups
  // joined on them (daemon lock held), its groups left at its shutdown
  // (daemon lock held) and its sockets closed after it (no lock held).
  virtual vexaStatus openNetworkSockets(DaemonNetwork* network) = 0;
  virtual vexaStatus joinNetworkGroups(DaemonNetwork* network) = 0;
  virtual void leaveNetworkGroups(DaemonNetwork* network) = 0;
  virtual void closeNetworkSockets(DaemonNetwork* network) = 0;
  // The inbound KOAL session of one group of a receive network and the
  // point-to-point receive side of an inbox network, at creation, and the
  // end of a network's KOAL sessions at its shutdown (daemon lock held).
  virtual vexaStatus joinGroup(DaemonNetwork* network, uint32_t group) = 0;
  virtual vexaStatus openPtpReceive(DaemonNetwork* network) = 0;
  virtual void networkClosing(DaemonNetwork* network) = 0;
  // The inbound queue of a receiving network, freed with the network
  // (its last reference, no network lock held).
  virtual void freeInboundQueue(DaemonNetwork* network) = 0;
  // A service's reliability changed (no lock held).
  virtual void reliabilityChanged(uint16_t port, double reliability) = 0;
  // Traffic to the wire (no lock held): broadcast on a send network,
  // point-to-point on an inbox network.
  virtual vexaStatus sendBroadcast(DaemonNetwork* network, vexaDpa* messages) = 0;
  virtual vexaStatus sendPointToPoint(DaemonNetwork* network, vexaDpa* messages) = 0;
  // The profile report's counts (daemon queue).
  virtual vexaPool* inboundEntryPool() = 0;
  virtual WirePoolCounts poolCounts() = 0;
  virtual WireSessionCounts sessionCounts() = 0;
};

WireServices& wireServices();
void setWireServices(WireServices* services);

}  // namespace vexa::qvd
