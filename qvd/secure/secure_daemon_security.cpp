/*
 * Joins the certificate kit, the TLS filter and the authorization store behind one service object.
 * Credential, certificate and store lifecycle calls are handed straight on, whatever the link
 * mode. The four permission checks first ask secure(), fixed by the constructor's link choice, and
 * reach the store only when client links are on TLS.
 */
#include "secure_daemon_security.h"

#include "sd_store.h"
#include "ssl_binding.h"
#include "tls_filter.h"
#include "vantik.h"

namespace vexa::qvd {

vexaStatus SecureDaemonSecurity::tlsGetPeerCredentials(vexaTcpSocket* socket, const char** user,
                                                       const char** password) {
  return tls::tlsGetPeerCredentials(socket, user, password);
}

vexaStatus SecureDaemonSecurity::tlsGetPeerCertificate(vexaTcpSocket* socket, void** certificate) {
  // A typed local is needed because the TLS call fills an X509*, while the interface carries
  // void*; it stays null if the call writes nothing.
  X509* peer = nullptr;
  vexaStatus status = tls::tlsGetPeerCertificate(socket, &peer);
  *certificate = peer;
  return status;
}

void SecureDaemonSecurity::tlsReleasePeerCertificate(void* certificate) {
  // Gives up one reference to the certificate, so call it once per reference held; null is
  // accepted and ignored.
  if (certificate != nullptr) ssl::sslSlots.X509_free(static_cast<X509*>(certificate));
}

std::string SecureDaemonSecurity::peerIdentity(const char* user, const void* certificate) {
  return sdPeerIdentity(user, certificate);
}

void SecureDaemonSecurity::detachStoreFile() {
  // The base call detaches only the kit; the authorization store uses the same file and must let
  // go of it separately.
  CertificateKitSecurity::detachStoreFile();
  sdStoreDetachFile();
}

vexaStatus SecureDaemonSecurity::sdStoreInit() { return qvd::sdStoreInit(); }
void SecureDaemonSecurity::sdStoreClear() { qvd::sdStoreClear(); }
void SecureDaemonSecurity::sdStoreDestroy() { qvd::sdStoreDestroy(); }

void SecureDaemonSecurity::sdDefaultNetworkService(std::string* network, std::string* service) {
  qvd::sdDefaultNetworkService(network, service);
}

// With plain client links nothing is asked: the sessions are the plain
// build's.
int SecureDaemonSecurity::sdAuthenticate(const char* user, const char* password,
                                         const void* certificate) {
  // With kPlain, even three null arguments give 1.
  return secure() ? qvd::sdAuthenticate(user, password, certificate) : 1;
}

int SecureDaemonSecurity::sdIsNetworkServiceAuthorized(const char* network, const char* service) {
  return secure() ? qvd::sdIsNetworkServiceAuthorized(network, service) : 1;
}

int SecureDaemonSecurity::sdMayPublish(const void* subject) {
  return secure() ? qvd::sdMayPublish(subject) : 1;
}

int SecureDaemonSecurity::sdMaySubscribe(const void* subject) {
  return secure() ? qvd::sdMaySubscribe(subject) : 1;
}

}  // namespace vexa::qvd
