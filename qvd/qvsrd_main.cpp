// qvsrd: the secure routing daemon: the routing daemon with the secure
// daemon's security. Its client links run TLS (socket filter type 3, the
// client-link role that the authorization store registers with certificate
// use 3), its sessions are admitted and their sends and listens checked by
// the store, and its administration pages are every page of the routing
// and secure builds. The certificate kit serves HTTPS (use 1) and the
// links between routers (use 2).
#include "daemon_main.h"
#include "https_certificate.h"
#include "rman_entry.h"
#include "secure_daemon_security.h"

namespace {

vexa::qvd::SecureDaemonSecurity security;

}  // namespace

int main(int argc, char** argv) {
  vexa::qvd::DaemonBuild build = vexa::qvd::plainDaemonBuild();
  build.security = &security;
  build.routing = vexa::qvd::routingDaemonServices();
  build.administration = vexa::qvd::httpAdministration(
      vexa::qvd::httpSecureDaemonBuild(vexa::qvd::HttpBuildKind::kQvsrd));
  return vexa::qvd::daemonMain(argc, argv, build);
}
