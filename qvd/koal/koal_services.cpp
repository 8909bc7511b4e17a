// The engine's calls into the wire protocol, each passed on to the KOAL or
// UDP operation it names.
#include "koal_services.h"

#include "inbound_processing.h"
#include "inbound_queue.h"
#include "koal.h"
#include "koal_point.h"
#include "udp_network.h"
#include "wire_counts.h"
#include "wire_services.h"

namespace vexa::qvd {
namespace {

// Gives the engine a single object through which it reaches the wire protocol, so that callers
// depend on the WireServices interface alone. Each override forwards its arguments unchanged and
// returns the result as it came; the object holds no state of its own. Nothing is reachable this
// way until registerKoalServices() has run.
class KoalServices final : public WireServices {
 public:
  vexaStatus openNetworkSockets(DaemonNetwork* network) override {
    // The qualified name is required: inside the class the plain name finds this member first, and
    // the call would recurse without end. The same holds for the other overrides that share their
    // name with a free function.
    return vexa::qvd::openNetworkSockets(network);
  }
  vexaStatus joinNetworkGroups(DaemonNetwork* network) override {
    return vexa::qvd::joinNetworkGroups(network);
  }
  void leaveNetworkGroups(DaemonNetwork* network) override {
    vexa::qvd::leaveNetworkGroups(network);
  }
  void closeNetworkSockets(DaemonNetwork* network) override {
    vexa::qvd::closeNetworkSockets(network);
  }
  vexaStatus joinGroup(DaemonNetwork* network, uint32_t group) override {
    return koalJoinGroup(network, group);
  }
  vexaStatus openPtpReceive(DaemonNetwork* network) override { return koalOpenPtpReceive(network); }
  void networkClosing(DaemonNetwork* network) override { koalNetworkClosing(network); }
  void freeInboundQueue(DaemonNetwork* network) override { vexa::qvd::freeInboundQueue(network); }
  void reliabilityChanged(uint16_t port, double reliability) override {
    koalReliabilityChanged(port, reliability);
  }
  vexaStatus sendBroadcast(DaemonNetwork* network, vexaDpa* messages) override {
    return koalSendBroadcast(network, messages);
  }
  vexaStatus sendPointToPoint(DaemonNetwork* network, vexaDpa* messages) override {
    return koalSendPointToPoint(network, messages);
  }
  vexaPool* inboundEntryPool() override { return vexa::qvd::inboundEntryPool(); }
  WirePoolCounts poolCounts() override { return wirePoolCounts(); }
  WireSessionCounts sessionCounts() override { return wireSessionCounts(); }
};

}  // namespace

void registerKoalServices() {
  // The static object lives until the program exits, so the pointer handed over stays valid, and a
  // repeated call registers the same object again.
  static KoalServices services;
  setWireServices(&services);
}

}  // namespace vexa::qvd
