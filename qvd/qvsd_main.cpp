// qvsd: the secure daemon. Its security services bind the TLS libraries
// first thing at start and give the engine the bound library's version
// text for the end of the start-up. It carries the certificate kit, which
// keeps its certificates in the "-store" file, and the authorization store,
// loaded from the same file, which registers certificate use 3 (TLS role
// 3) at the end of its start.
// Its administration pages are the secure daemon's: information pages over
// HTTP, configuration pages over HTTPS with the administrators' login, and
// certificate use 1 (TLS role 1) from the kit. Its client listener runs
// TLS (socket filter type 3, the client-link role that the store registers
// with certificate use 3), and its client sessions are admitted, and their
// sends and listens checked, by the authorization store.
#include "daemon_main.h"
#include "https_certificate.h"
#include "secure_daemon_security.h"

namespace {

vexa::qvd::SecureDaemonSecurity security;

}  // namespace

int main(int argc, char** argv) {
  vexa::qvd::DaemonBuild build = vexa::qvd::plainDaemonBuild();
  build.security = &security;
  build.administration = vexa::qvd::httpAdministration(vexa::qvd::httpSecureDaemonBuild());
  return vexa::qvd::daemonMain(argc, argv, build);
}
