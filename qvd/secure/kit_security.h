// The security services of a daemon build with the certificate kit but no
// authorization store (the routing daemon): the TLS library binding and
// the kit, whose certificates live in the "-store" file. Client links stay
// plain and every session is admitted and allowed as in the plain build;
// the kit's certificates serve the HTTPS administration and the links
// between routers.
#pragma once

#include "build_services.h"

namespace vexa::qvd {

class CertificateKitSecurity : public SecurityServices {
 public:
  bool secure() const override { return false; }
  bool hasCertificateKit() const override { return true; }
  // Ends the process with exit code 1 when the libraries cannot be bound.
  void loadSslLibraries(const char* const* argv) override;
  const char* sslVersionText() override;
  vexaStatus vantikInit(vexaDr* store, vexaMutex* lock, const char* httpsListen) override;
  void vantikFreePages() override;
  void vantikDestroy() override;
  void detachStoreFile() override;
  int sdAuthenticate(const char*, const char*, const void*) override { return 1; }
  int sdIsNetworkServiceAuthorized(const char*, const char*) override { return 1; }
  int sdMayPublish(const void*) override { return 1; }
  int sdMaySubscribe(const void*) override { return 1; }
};

}  // namespace vexa::qvd
