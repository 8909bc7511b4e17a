// The session manager's side of the routing manager.
#include "rman_services.h"
#include "sm.h"

namespace vexa::qvd {
namespace {

// Holds no state: each override passes its arguments unchanged to one sm function, and the network
// passed in carries what that function works on. One object can therefore serve every network.
class SessionManagerSide final : public SessionManagerServices {
 public:
  bool create(RouterInterface* lan) override { return smCreate(lan); }
  void destroy(RouterInterface* lan) override { smDestroy(lan); }
  void removeHost(RouterInterface* lan, uint64_t key) override { smRemoveHost(lan, key); }
  void onHostStop(RouterInterface* lan, uint64_t key) override { smOnHostStop(lan, key); }
  void onHostAdvisory(RouterInterface* lan, const void* subject, vexaMsg message) override {
    smOnHostAdvisory(lan, subject, message);
  }
  void onListenAdvisory(RouterInterface* lan, const void* subject, vexaMsg message) override {
    smOnListenAdvisory(lan, subject, message);
  }
  void onSessionStop(RouterInterface* lan, const void* subject, vexaMsg message) override {
    smOnSessionStop(lan, subject, message);
  }
  void onResponse(RouterInterface* lan, const void* subject, vexaMsg message) override {
    smOnResponse(lan, subject, message);
  }
  // This call and the two after it share the item's defunctSessions list: a step drops one subject
  // from the listed sessions, a pass end chooses between another walk and finishing, and the last
  // frees what is still listed.
  void removeSessionStep(RouterInterface* lan, WorkItem* item, const void* subject) override {
    smRemoveSessionStep(lan, item, subject);
  }
  void removeSessionPassEnd(RouterInterface* lan, WorkItem* item) override {
    smRemoveSessionPassEnd(lan, item);
  }
  void freeRemovedSessions(RouterInterface* lan, WorkItem* item) override {
    smFreeRemovedSessions(lan, item);
  }
};

// Static storage keeps the pointer valid after registerSessionManagerServices has returned.
SessionManagerSide sessionManagerSide;

}  // namespace

void registerSessionManagerServices() { setSessionManagerServices(&sessionManagerSide); }

}  // namespace vexa::qvd
