// What the daemon's services and message distribution ask of the client
// sessions. The client unit hands the engine its implementation at
// start-up (registerClientServices, client_services.h); the records of
// this unit keep sessions as DaemonClient records (daemon_session.h) and
// reach their behaviour only through this interface.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;
struct DaemonNetwork;

class SessionServices {
 public:
  virtual ~SessionServices() = default;
  // References of a session record (any thread, any lock).
  virtual void retain(DaemonClient* client) = 0;
  virtual void release(DaemonClient* client) = 0;
  // The close path of a session whose service is destroyed (no service
  // lock held).
  virtual void close(DaemonClient* client) = 0;
  // Delivery of a vector of messages to the sessions that listen on the
  // network (no daemon, service or network lock held).
  virtual void deliver(DaemonNetwork* network, vexaDpa* messages) = 0;
};

SessionServices& sessionServices();
void setSessionServices(SessionServices* services);

}  // namespace vexa::qvd
