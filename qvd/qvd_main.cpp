// qvd: the plain daemon, with its administration pages over HTTP.
#include "daemon_main.h"
#include "http_admin.h"

int main(int argc, char** argv) {
  vexa::qvd::DaemonBuild build = vexa::qvd::plainDaemonBuild();
  build.administration = vexa::qvd::httpAdministration({vexa::qvd::HttpBuildKind::kQvd});
  return vexa::qvd::daemonMain(argc, argv, build);
}
