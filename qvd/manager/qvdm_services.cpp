// The engine's calls into the daemon manager's side, each passed on to the
// map, buffering, GO or mapped-distribution operation it names.
#include "qvdm_services.h"

#include "manager_services.h"
#include "mapped_distribution.h"
#include "network_buffering.h"
#include "qvdm_go.h"
#include "qvdm_maps.h"

namespace vexa::qvd {
namespace {

// Gives the engine one object through which it reaches the manager side without depending on its
// headers. Each override hands its arguments to the free function that does the work and returns
// that result unchanged; the object holds no state of its own. registerManagerServices has to run
// before the engine makes such a call.
class QvdmServices final : public ManagerServices {
 public:
  int mapPort(uint16_t port, uint16_t* serving) override { return qvdmMapPort(port, serving); }
  int isPortMapped(uint16_t port) override { return qvdmIsPortMapped(port); }
  int mapReliability(uint16_t port, double* seconds) override {
    return qvdmMapReliability(port, seconds);
  }
  // Returns 1 with both groups filled in, or 0 with the outputs left as they were when the port
  // has no system entry.
  int systemEntryGroups(uint16_t port, uint32_t* listenGroup, uint32_t* sendGroup) override {
    MapEntry system;
    if (!qvdmSystemEntry(port, &system)) return 0;
    *listenGroup = system.listenGroup;
    *sendGroup = system.sendGroup;
    return 1;
  }
  // The qualified name is needed: the bare one would find this member first and call itself
  // without end.
  void freeNetworkBuffer(DaemonNetwork* network) override { vexa::qvd::freeNetworkBuffer(network); }
  bool holdForSender(DaemonNetwork* network, vexaMsg message) override {
    return vexa::qvd::holdForSender(network, message);
  }
  void onGoMessage(vexaMsg message) override { qvdmOnGoMessage(message); }
  vexaStatus addMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                               const char* reply, vexaDpa* advisories) override {
    return vexa::qvd::addMappedInterest(client, service, subject, reply, advisories);
  }
  vexaStatus removeMappedInterest(DaemonClient* client, DaemonService* service, const void* subject,
                                  vexaDpa* advisories) override {
    return vexa::qvd::removeMappedInterest(client, service, subject, advisories);
  }
  void distributeMappedClientData(DaemonClient* client) override {
    vexa::qvd::distributeMappedClientData(client);
  }
};

}  // namespace

void registerManagerServices() {
  // Static, so the registered pointer stays valid after this function returns, and a second call
  // registers the same object.
  static QvdmServices services;
  setManagerServices(&services);
}

}  // namespace vexa::qvd
