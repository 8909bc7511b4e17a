// The plain daemon build: no TLS, no secure store or certificate kit, no
// routing. Its administration interface checks the HTTP options; the pages
// themselves arrive with the HTTP server.
#include "build_services.h"
#include "options.h"

namespace vexa::qvd {
namespace {

// Provides the security, routing and administration services of a daemon that has neither security
// nor routing, bundled as one DaemonBuild. Initialising calls of the first two report success, so
// a start sequence can run through them unchanged, while requests for a TLS peer's identity fail
// with their outputs set to null. The rest of the daemon reaches the services through
// daemonBuild(), which starts with the objects defined here until setDaemonBuild replaces them.
class NoSecurity final : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool needsStoreFile() const override { return false; }
  void loadSslLibraries(const char* const*) override {}
  const char* sslVersionText() override { return nullptr; }
  vexaStatus vantikInit(vexaDr*, vexaMutex*, const char*) override { return VEXA_SUCCESS; }
  void vantikFreePages() override {}
  void vantikDestroy() override {}
  vexaStatus sdStoreInit() override { return VEXA_SUCCESS; }
  void sdStoreClear() override {}
  void sdStoreDestroy() override {}
  // No socket carries a TLS filter.
  vexaStatus tlsGetPeerCredentials(vexaTcpSocket*, const char** user,
                                   const char** password) override {
    *user = *password = nullptr;
    return VEXA_INVALID_ARGUMENT;
  }
  vexaStatus tlsGetPeerCertificate(vexaTcpSocket*, void** certificate) override {
    *certificate = nullptr;
    return VEXA_INVALID_ARGUMENT;
  }
  void tlsReleasePeerCertificate(void*) override {}
  void sdDefaultNetworkService(std::string* network, std::string* service) override {
    network->clear();
    service->clear();
  }
  // Without a secure store every session and subject is allowed.
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }
};

class NoRouting final : public RoutingServices {
 public:
  vexaStatus rmanInit() override { return VEXA_SUCCESS; }
  void rmanShutdown() override {}
  void rmanDestroy() override {}
  void rmanGetLinkStatistics(uint32_t* count, uint32_t* first, uint32_t* second) override {
    *count = *first = *second = 0;
  }
  void rmanOnLanData(vexaMsg, uint16_t) override {}
  void rmanDrainLanQueue(uint16_t) override {}
};

class HttpAdministration final : public AdministrationServices {
 public:
  // Options are read at start time, so they must have been parsed before. Each flag alone is
  // accepted; both together would leave no protocol to serve.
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

// Holds pointers, not the services themselves, so whatever setDaemonBuild installs must live as
// long as the daemon may call it.
DaemonBuild current = {&noSecurity, &noRouting, &httpAdministration};

}  // namespace

// The reference follows later calls of setDaemonBuild; it is not a snapshot.
const DaemonBuild& daemonBuild() { return current; }

void setDaemonBuild(const DaemonBuild& build) { current = build; }

// Gives the built-in services whatever is currently installed, so a caller can replace one member
// and pass the result on.
DaemonBuild plainDaemonBuild() { return {&noSecurity, &noRouting, &httpAdministration}; }

}  // namespace vexa::qvd
