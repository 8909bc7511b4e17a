// The plain daemon build: no TLS, no secure store or certificate kit, no
// routing. Its administration interface checks the HTTP options; the pages
// themselves arrive with the HTTP server.
#include "build_services.h"
#include "options.h"

namespace vexa::qvd {
namespace {

class NoSecurity final : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool needsStoreFile() const override { return false; }
  // Without a secure store every session and subject is allowed.
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }
};

class NoRouting final : public RoutingServices {};

class HttpAdministration final : public AdministrationServices {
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
HttpAdministration httpAdministration;

DaemonBuild current = {&noSecurity, &noRouting, &httpAdministration};

}  // namespace

const DaemonBuild& daemonBuild() { return current; }

void setDaemonBuild(const DaemonBuild& build) { current = build; }

DaemonBuild plainDaemonBuild() { return {&noSecurity, &noRouting, &httpAdministration}; }

}  // namespace vexa::qvd
