// The engine's calls into the client sessions, each passed on to the
// session operation it names.
#include "client_services.h"

#include "client_delivery.h"
#include "daemon_client.h"
#include "session_services.h"

namespace vexa::qvd {
namespace {

class ClientServices final : public SessionServices {
 public:
  void retain(DaemonClient* client) override { clientRetain(client); }
  void release(DaemonClient* client) override { clientRelease(client); }
  void close(DaemonClient* client) override { onClientClose(nullptr, client); }
  void deliver(DaemonNetwork* network, vexaDpa* messages) override {
    distributeToClients(network, messages);
  }
};

}  // namespace

void registerClientServices() {
  static ClientServices services;
  setSessionServices(&services);
}

}  // namespace vexa::qvd
