// The client side of type 3 through the TLS unit's own operations: the
// creation step of the unit with a client-capable method, then the role
// configuration in the mode asked for.
#include "tls_client.h"

#include "ssl_binding.h"
#include "tls_roles.h"

namespace vexa::test {
namespace {

using ssl::sslSlots;

// What the creation operation needs beyond its arguments; written before
// the configuration that runs it, under no lock of ours (one caller).
struct Creation {
  bool verifyPeer = true;
  bool exchange = false;
};
Creation creation;

void createClientContext(tls::tlsRoleContext* role, const char* ciphers, const char* suites,
                         int32_t minimum, int32_t maximum) {
  tls::tlsCreateRoleContext(role, sslSlots.TLS_method(), ciphers, suites, minimum, maximum,
                            creation.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE);
  if (role->status == tls::kTlsRoleReady && creation.exchange) role->credentialsExchange = 1;
}

const char* textOrNone(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

int32_t tlsClientConfigure(const TlsClientSettings& settings) {
  using Mode = TlsClientSettings::Mode;
  creation.verifyPeer = settings.verifyPeer;
  creation.exchange = settings.mode == Mode::kCredentials;
  const char* ciphers = textOrNone(settings.ciphers);
  const char* suites = textOrNone(settings.suites);
  switch (settings.mode) {
    case Mode::kCertificate:
      return tls::tlsConfigureRole(
          tls::kTlsRoleClientLinks, createClientContext, settings.certificate.data(),
          static_cast<uint32_t>(settings.certificate.size()), settings.passphrase.c_str(), 1,
          ciphers, suites, settings.minimum, settings.maximum);
    case Mode::kCredentials:
      return tls::tlsConfigureRole(tls::kTlsRoleClientLinks, createClientContext,
                                   textOrNone(settings.user), 0, settings.password.c_str(), 0,
                                   ciphers, suites, settings.minimum, settings.maximum);
    case Mode::kNothing:
      break;
  }
  // Any mode other than 0 and 1 only makes the context.
  return tls::tlsConfigureRole(tls::kTlsRoleClientLinks, createClientContext, nullptr, 0, nullptr,
                               2, ciphers, suites, settings.minimum, settings.maximum);
}

}  // namespace vexa::test
