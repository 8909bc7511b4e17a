// The router's side of the routing manager.
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

// Forwards the calls of the RouterServices interface, arguments unchanged, to the router's free
// functions, so the routing manager can call the router through a pointer instead of naming those
// functions. The class keeps no state of its own.
class RouterSide final : public RouterServices {
 public:
  void freeInstance() override { routerFreeInstance(); }
  void disconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode) override {
    routerDisconnectNeighbor(neighbor, closeCode);
  }
  void onLanRouterLost(LanRouter* router) override { routerOnLanRouterLost(router); }
  void armResyncTimer(LanRouter* router) override { routerArmResyncTimer(router); }
  void onNeighborMessage(int32_t index, vexaMsg message, vexaIpq* link) override {
    routerOnNeighborMessage(index, message, link);
  }
  void dispatchMessage(int32_t index, const char* rtype, vexaMsg message) override {
    routerDispatchMessage(index, rtype, message);
  }
  vexaStatus addAcceptedNeighbor(const char* name, int32_t* index) override {
    return routerAddAcceptedNeighbor(name, index);
  }
  bool rewriteInboxFields(RouterInterface* lan, bool isData, bool skip, vexaMsg message) override {
    return routerRewriteInboxFields(lan, isData, skip, message);
  }
};

RouterSide routerSide;

}  // namespace

// The object registered has static storage duration, so nobody has to free it. Registration only
// stores or passes its address and starts no router work here.
void registerRouterServices() { setRouterServices(&routerSide); }

}  // namespace vexa::qvd
