// The secure daemon's security services: the TLS library binding, the
// certificate kit (its certificates in the "-store" file) and the
// authorization store loaded from the same file. qvsd and qvsrd run them
// with their client links on TLS; a daemon engine inside a test or
// benchmark process whose client links stay plain runs the kit and the
// store alone, its sessions admitted and allowed as the plain build does.
#pragma once

#include <string>

#include "kit_security.h"

namespace vexa::qvd {

class SecureDaemonSecurity final : public CertificateKitSecurity {
 public:
  enum class ClientLinks { kTls, kPlain };
  explicit SecureDaemonSecurity(ClientLinks links = ClientLinks::kTls) : links_(links) {}

  bool secure() const override { return links_ == ClientLinks::kTls; }
  vexaStatus tlsGetPeerCredentials(vexaTcpSocket* socket, const char** user,
                                   const char** password) override;
  vexaStatus tlsGetPeerCertificate(vexaTcpSocket* socket, void** certificate) override;
  void tlsReleasePeerCertificate(void* certificate) override;
  std::string peerIdentity(const char* user, const void* certificate) override;
  void detachStoreFile() override;
  vexaStatus sdStoreInit() override;
  void sdStoreClear() override;
  void sdStoreDestroy() override;
  void sdDefaultNetworkService(std::string* network, std::string* service) override;
  int sdAuthenticate(const char* user, const char* password, const void* certificate) override;
  int sdIsNetworkServiceAuthorized(const char* network, const char* service) override;
  int sdMayPublish(const void* subject) override;
  int sdMaySubscribe(const void* subject) override;

 private:
  ClientLinks links_;
};

}  // namespace vexa::qvd
