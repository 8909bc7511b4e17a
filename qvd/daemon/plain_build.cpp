// The services of the plain daemon build: no TLS, no secure store or
// certificate kit, no routing. The administration pages are a unit above
// the engine (qvd/http) that each program's main puts in; a program made
// of the engine alone (the engine's tests) serves no pages, and its
// administration start only checks the HTTP options.
#include "build_services.h"
#include "options.h"

namespace vexa::qvd {
namespace {

class NoSecurity final : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool hasCertificateKit() const override { return false; }
  // Without a secure store every session and subject is allowed.
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }
};

class NoRouting final : public RoutingServices {};

class NoPages final : public AdministrationServices {
 public:
  vexaStatus httpAdminStart() override {
    if (options().httpOnly && options().httpsOnly) {
      _vexa_derror("Conflict: -http-only and -https-only are mutually exclusive.");
      return VEXA_INITIALIZATION_FAILED;
    }
    return VEXA_SUCCESS;
  }
  void httpAdminStop() override {}
};

NoSecurity noSecurity;
NoRouting noRouting;
NoPages noPages;

DaemonBuild current = {&noSecurity, &noRouting, &noPages};

}  // namespace

const DaemonBuild& daemonBuild() { return current; }

void setDaemonBuild(const DaemonBuild& build) { current = build; }

DaemonBuild plainDaemonBuild() { return {&noSecurity, &noRouting, &noPages}; }

}  // namespace vexa::qvd
