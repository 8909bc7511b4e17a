// What the daemon engine calls in the security, routing and administration
// subsystems. The engine is the same in every daemon build; each build's
// main hands it one implementation of each interface, so the secure and
// routing builds plug in their subsystems without touching the engine.
// Every operation is called from the start-up and shutdown sequence (main
// thread) unless its comment says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "admin_addresses.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonNetwork;

// The operations with a body do what a build without TLS, certificate kit,
// secure store or routing does; a build overrides what it carries.
class SecurityServices {
 public:
  virtual ~SecurityServices() = default;
  // True for the builds with the secure store: their client links run
  // TLS (socket filter type 3), and the sessions of those links are
  // admitted, and their sends and listens checked, by the store.
  virtual bool secure() const = 0;
  // True for the builds with a certificate kit (every build with a secure
  // store has one): the kit's certificates, private keys and their
  // passphrases live in the store file, so "-store" must name one.
  virtual bool hasCertificateKit() const = 0;
  // First step of main, before the options: binds the TLS libraries. A
  // build that carries TLS never runs without it: when a library cannot
  // be loaded, has the wrong version or lacks an entry point, the loader
  // writes its report to standard error and ends the process with exit
  // code 1. The plain build carries no TLS and does nothing.
  virtual void loadSslLibraries(const char* const* /*argv*/) {}
  // The TLS library's version text for the end of start-up, or none when
  // the build logs no such line.
  virtual const char* sslVersionText() { return nullptr; }
  // The certificate kit: created from the store file after it is opened.
  virtual vexaStatus vantikInit(vexaDr* /*store*/, vexaMutex* /*lock*/,
                                const char* /*httpsListen*/) {
    return VEXA_SUCCESS;
  }
  virtual void vantikFreePages() {}
  virtual void vantikDestroy() {}
  // Before the store file closes (its first closing, whoever closes it):
  // the kit and the secure store let go of it and write no record from
  // then on. Called under the daemon lock.
  virtual void detachStoreFile() {}
  // The secure store: created after the store scan, cleared at shutdown,
  // freed at clean-up.
  virtual vexaStatus sdStoreInit() { return VEXA_SUCCESS; }
  virtual void sdStoreClear() {}
  virtual void sdStoreDestroy() {}
  // The TLS peer of a client link, asked by the first init of a TCP
  // session (IO threads). The user name and password the peer sent, each
  // none when it sent none; the texts belong to the socket. 35 while the
  // hand-shake has not completed, 3 when the socket has no TLS filter.
  virtual vexaStatus tlsGetPeerCredentials(vexaTcpSocket* /*socket*/, const char** user,
                                           const char** password) {
    *user = *password = nullptr;
    return VEXA_INVALID_ARGUMENT;
  }
  // The certificate the peer presented, none when it presented none; a
  // reference the caller gives back with tlsReleasePeerCertificate. 35
  // and 3 as above.
  virtual vexaStatus tlsGetPeerCertificate(vexaTcpSocket* /*socket*/, void** certificate) {
    *certificate = nullptr;
    return VEXA_INVALID_ARGUMENT;
  }
  virtual void tlsReleasePeerCertificate(void* /*certificate*/) {}
  // Who an admitted peer is, for telling whether two sessions belong to
  // the same party: its certificate when it presented one, else its user
  // name. Two peers are the same party when their texts are equal and not
  // empty (empty: unknown).
  virtual std::string peerIdentity(const char* user, const void* /*certificate*/) {
    return user != nullptr ? std::string("U") + user : std::string();
  }
  // The secure store's default network and service texts (each may be
  // empty), copied under the store's lock.
  virtual void sdDefaultNetworkService(std::string* network, std::string* service) {
    network->clear();
    service->clear();
  }
  // Session checks (any thread): 1 accepted or allowed, 0 refused. The
  // first init of a TCP session asks sdAuthenticate and then
  // sdIsNetworkServiceAuthorized (none counts as empty); a send to a
  // subject outside "_INBOX" asks sdMayPublish, a listen to one
  // sdMaySubscribe (binary subjects, which may hold wildcards).
  // These have no default, so that no build admits or allows by omission.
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
  virtual vexaStatus rmanInit() { return VEXA_SUCCESS; }
  // First stop step; also closes the daemon's store file.
  virtual void rmanShutdown() {}
  virtual void rmanDestroy() {}
  // Sums over the up neighbour links (any thread).
  virtual void rmanGetLinkStatistics(uint32_t* count, uint32_t* first, uint32_t* second) {
    *count = *first = *second = 0;
  }
  // A host advisory heard on a service port, outside the service lock.
  virtual void rmanOnLanData(vexaMsg /*message*/, uint16_t /*servicePort*/) {}
  // After each distribution to local clients (the service port, network
  // order), with no daemon, service or network lock held: the routing
  // manager dispatches the listener queue of its local network on that
  // port, so that what was just delivered to its routers moves on.
  virtual void rmanDrainLanQueue(uint16_t /*servicePort*/) {}
  // A dump command of the profiling page ("rt:", "link:", "psrc:", ...),
  // written to the daemon log for the instance entered last.
  virtual void rmanDump(const char* /*command*/) {}
};

class AdministrationServices {
 public:
  virtual ~AdministrationServices() = default;
  // Called by the client listener once its first socket is up. Once its
  // servers listen it records their addresses with publishAdminAddresses
  // (admin_addresses.h), which HOST.START and HOST.STATUS carry.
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

// The plain daemon's services: no TLS, no store, no routing, and no pages
// (the administration unit, qvd/http, gives the programs theirs).
DaemonBuild plainDaemonBuild();

// What the engine offers the subsystems besides its records.

// Proves that an internal transport just made works: a message sent to an
// inbox of the transport comes back to a listener on a private queue
// within 60 seconds. 0, or the failing status, logged as "transport
// initialization sync failed - %s".
vexaStatus syncTransportInit(vexaTransport transport);

// The addresses of a service's networks in dotted form, for the
// administration pages: the receive network's interface, ";", its groups
// separated by ",", ";" and the send network's send address. A new text
// the caller frees with free(); none when memory runs out or a network is
// missing.
char* formatNetworkAddresses(const DaemonNetwork* send, const DaemonNetwork* receive);

}  // namespace vexa::qvd
