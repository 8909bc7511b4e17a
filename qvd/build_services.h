// What the daemon engine calls in the security, routing and administration
// subsystems. The engine is the same in every daemon build; each build's
// main hands it one implementation of each interface, so the secure and
// routing builds plug in their subsystems without touching the engine.
// Every operation is called from the start-up and shutdown sequence (main
// thread) unless its comment says otherwise.
#pragma once

#include <cstdint>

#include "vexa_internal.h"

namespace vexa::qvd {

class SecurityServices {
 public:
  virtual ~SecurityServices() = default;
  // True for the builds that run TLS on "ssl:" client listen
  // specifications.
  virtual bool secure() const = 0;
  // First step of main: binds the TLS libraries; a failure is kept for
  // the TLS layer and the daemon goes on without TLS.
  virtual void loadSslLibraries(const char* const* argv) = 0;
  // The TLS library's version text for the end of start-up, or none when
  // the build logs no such line.
  virtual const char* sslVersionText() = 0;
  // The certificate kit: created from the store file after it is opened.
  virtual vexaStatus vantikInit(vexaDr* store, vexaMutex* lock, const char* httpsListen) = 0;
  virtual void vantikFreePages() = 0;
  virtual void vantikDestroy() = 0;
  // The secure store: created after the store scan, cleared at shutdown,
  // freed at clean-up.
  virtual vexaStatus sdStoreInit() = 0;
  virtual void sdStoreClear() = 0;
  virtual void sdStoreDestroy() = 0;
  // Session checks (any thread): 1 accepted or allowed, 0 refused.
  virtual int sdAuthenticate(const char* user, const char* password, const void* certificate) = 0;
  virtual int sdIsNetworkServiceAuthorized(const char* network, const char* service) = 0;
  virtual int sdMayPublish(const void* subject) = 0;
  virtual int sdMaySubscribe(const void* subject) = 0;
};

class RoutingServices {
 public:
  virtual ~RoutingServices() = default;
  // Late in start-up, before the daemon-manager link and the client
  // listener; its failure aborts it.
  virtual vexaStatus rmanInit() = 0;
  // First stop step; also closes the daemon's store file.
  virtual void rmanShutdown() = 0;
  virtual void rmanDestroy() = 0;
  // Sums over the up neighbour links (any thread).
  virtual void rmanGetLinkStatistics(uint32_t* count, uint32_t* first, uint32_t* second) = 0;
  // A host advisory heard on a service port, outside the service lock.
  virtual void rmanOnLanData(vexaMsg message, uint16_t servicePort) = 0;
  // After each distribution to local clients, with no daemon lock held.
  virtual void rmanDrainLanQueue(uint16_t servicePort) = 0;
};

class AdministrationServices {
 public:
  virtual ~AdministrationServices() = default;
  // Called by the client listener once its first socket is up.
  virtual vexaStatus httpAdminStart() = 0;
  // Always succeeds; called at shutdown and when the listener fails.
  virtual void httpAdminStop() = 0;
};

struct DaemonBuild {
  SecurityServices* security;
  RoutingServices* routing;
  AdministrationServices* administration;
};

// The services of the running build; set by main before anything else.
const DaemonBuild& daemonBuild();
void setDaemonBuild(const DaemonBuild& build);

// The plain daemon's services: no TLS, no store, no routing; the
// administration pages come with the HTTP server.
DaemonBuild plainDaemonBuild();

}  // namespace vexa::qvd
