// The callback of certificate use 3: the version bounds and cipher
// settings come from the daemon's "-tls-" options.
#include "client_link_certificate.h"

#include "options.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace vexa::tls {

void sdRegisterClientLinkCertificate(const char* text, uint32_t length, const char* passphrase,
                                     void* /*closure*/) {
  const qvd::DaemonOptions& options = qvd::options();
  int32_t minimum = 0, maximum = 0;
  int32_t status = tlsResolveVersionBounds(
      options.tlsMinProtoVersion.c_str(),
      options.tlsMaxProtoVersion ? options.tlsMaxProtoVersion->c_str() : nullptr, &minimum,
      &maximum);
  if (status == VEXA_SUCCESS) {
    status = tlsConfigureClientLinks(
        text, length, passphrase, options.tlsCiphers ? options.tlsCiphers->c_str() : nullptr,
        options.tlsCiphersuite ? options.tlsCiphersuite->c_str() : nullptr, minimum, maximum);
  }
  if (status != 0) _vexa_derror("Unable to register certificate [%d].", status);
}

}  // namespace vexa::tls
