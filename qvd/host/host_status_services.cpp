// The engine's calls into the host status, each passed on to the host
// operation it names.
#include "host_status_services.h"

#include "host_services.h"
#include "host_status.h"

namespace vexa::qvd {
namespace {

// Lets the engine reach the host status through the HostServices interface: a stateless object
// forwards each call, arguments unchanged, to the free function of the same name.
class HostStatusServices final : public HostServices {
 public:
  void startHostStatusTimer(DaemonService* service, bool announce) override {
    // The qualified name is needed: inside the class the plain name finds this method first, which
    // would call itself without end.
    vexa::qvd::startHostStatusTimer(service, announce);
  }
  void sendHostStop(DaemonService* service, uint32_t address, uint16_t id, bool remote,
                    bool send) override {
    vexa::qvd::sendHostStop(service, address, id, remote, send);
  }
  void endHostStatus(DaemonService* service) override { vexa::qvd::endHostStatus(service); }
  void onHostMessage(DaemonService* service, vexaMsg message, bool fromInbox) override {
    vexa::qvd::onHostMessage(service, message, fromInbox);
  }
  void onDaemonInboxMessage(DaemonService* service, vexaMsg message) override {
    vexa::qvd::onDaemonInboxMessage(service, message);
  }
};

}  // namespace

void registerHostServices() {
  // Static, so that the pointer given to setHostServices stays valid after the return.
  static HostStatusServices services;
  setHostServices(&services);
}

}  // namespace vexa::qvd
