// The callback of certificate use 1: TLS role 1 with the daemon's "-tls-"
// options.
#include "https_certificate.h"

#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "tls_roles.h"

namespace vexa::qvd {

void httpRegisterHttpsCertificate(const char* text, uint32_t length, const char* passphrase,
                                  void* /*closure*/) {
  const DaemonOptions& given = options();
  int32_t minimum = 0, maximum = 0;
  int32_t status = vexa::tls::tlsResolveVersionBounds(
      given.tlsMinProtoVersion.c_str(),
      given.tlsMaxProtoVersion ? given.tlsMaxProtoVersion->c_str() : nullptr, &minimum, &maximum);
  if (status == VEXA_SUCCESS)
    status = vexa::tls::tlsConfigureHttps(
        text, length, passphrase, given.tlsCiphers ? given.tlsCiphers->c_str() : nullptr,
        given.tlsCiphersuite ? given.tlsCiphersuite->c_str() : nullptr, minimum, maximum);
  if (status == VEXA_SUCCESS) return;
  _vexa_derror("Unable to register certificate for HTTPS [%d]", status);
  // The callback may run on any thread of the daemon: the process ends
  // at once, without running the destructors other threads still use.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vexa::qvd
