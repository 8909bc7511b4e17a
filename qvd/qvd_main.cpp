// qvd: the plain daemon.
#include "daemon_main.h"

int main(int argc, char** argv) {
  return vexa::qvd::daemonMain(argc, argv, vexa::qvd::plainDaemonBuild());
}
