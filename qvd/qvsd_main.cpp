// qvsd: the secure daemon. Its security services bind the TLS libraries
// first thing at start and give the engine the bound library's version
// text for the end of the start-up. Without its secure store it admits
// and allows what the plain build does, and its client listener stays a
// plain one (socket filter type 0).
#include "daemon_main.h"
#include "ssl_binding.h"

namespace {

using vexa::qvd::SecurityServices;

class SecureDaemonSecurity final : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool needsStoreFile() const override { return false; }
  // Ends the process with exit code 1 when the libraries cannot be bound.
  void loadSslLibraries(const char* const* argv) override { vexa::ssl::loadSslLibraries(argv); }
  const char* sslVersionText() override { return vexa::ssl::getSslVersionText(); }
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }
};

SecureDaemonSecurity security;

}  // namespace

int main(int argc, char** argv) {
  vexa::qvd::DaemonBuild build = vexa::qvd::plainDaemonBuild();
  build.security = &security;
  return vexa::qvd::daemonMain(argc, argv, build);
}
