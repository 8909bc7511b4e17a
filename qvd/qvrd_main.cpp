// qvrd: the routing daemon. Its security services bind the TLS libraries
// first thing at start and run the certificate kit, which keeps its
// certificates in the "-store" file: use 1 for HTTPS administration, use 2
// (registered by the routing manager at its start) for the links between
// routers. The routing manager starts last in the daemon's start-up, from
// the routing configuration kept in the same file. Its client links are
// plain and every application is admitted, as in qvd; its administration
// pages are those of the routing builds without the secure-daemon ones.
#include "daemon_main.h"
#include "https_certificate.h"
#include "kit_security.h"
#include "rman_entry.h"

namespace {

vexa::qvd::CertificateKitSecurity security;

}  // namespace

int main(int argc, char** argv) {
  vexa::qvd::DaemonBuild build = vexa::qvd::plainDaemonBuild();
  build.security = &security;
  build.routing = vexa::qvd::routingDaemonServices();
  build.administration =
      vexa::qvd::httpAdministration(vexa::qvd::httpKitDaemonBuild(vexa::qvd::HttpBuildKind::kQvrd));
  return vexa::qvd::daemonMain(argc, argv, build);
}
