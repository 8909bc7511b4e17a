// The router's side of the routing manager.
#include "rman_services.h"
#include "router.h"

namespace vexa::qvd {
namespace {

class RouterSide final : public RouterServices {
 public:
  void freeInstance() override { routerFreeInstance(); }
  void disconnectNeighbor(RouterInterface* neighbor, uint32_t closeCode) override {
    routerDisconnectNeighbor(neighbor, closeCode);
  }
  void onLanRouterLost(LanRouter* router) override { routerOnLanRouterLost(router); }
  void armResyncTimer(LanRouter* router) override { routerArmResyncTimer(router); }
};

RouterSide routerSide;

}  // namespace

void registerRouterServices() { setRouterServices(&routerSide); }

}  // namespace vexa::qvd
