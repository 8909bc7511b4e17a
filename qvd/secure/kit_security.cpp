/*
 * Passes the daemon's security calls on to the TLS binding and the certificate kit's free
 * functions, keeping no state in the class itself.
 */
#include "kit_security.h"

#include "ssl_binding.h"
#include "vantik.h"

namespace vexa::qvd {

void CertificateKitSecurity::loadSslLibraries(const char* const* argv) {
  ssl::loadSslLibraries(argv);
}

const char* CertificateKitSecurity::sslVersionText() { return ssl::getSslVersionText(); }

// The qvd:: qualifier is needed: unqualified, the name would find this member first and call
// itself.
vexaStatus CertificateKitSecurity::vantikInit(vexaDr* store, vexaMutex* lock,
                                              const char* httpsListen) {
  return qvd::vantikInit(store, lock, httpsListen);
}

void CertificateKitSecurity::vantikFreePages() { qvd::vantikFreePages(); }
void CertificateKitSecurity::vantikDestroy() { qvd::vantikDestroy(); }
void CertificateKitSecurity::detachStoreFile() { vantikDetachStore(); }

}  // namespace vexa::qvd
