// The callback of certificate use 3 (links from applications to the
// secure daemon): it resolves the protocol settings from the daemon's
// "-tls-" options and configures TLS role 3 with the certificate and key.
// It lives apart from the TLS roles because it reads the daemon's options.
#pragma once

#include <cstdint>

namespace vexa::tls {

// Logs "Unable to register certificate [%d]." with the status when a
// version name is invalid or the configuration fails; the daemon then goes
// on without role 3.
void sdRegisterClientLinkCertificate(const char* text, uint32_t length, const char* passphrase,
                                     void* closure);

}  // namespace vexa::tls
