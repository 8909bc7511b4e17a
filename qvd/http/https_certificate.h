// The HTTPS side of the administration interface in the builds with TLS:
// the callback of certificate use 1, which configures TLS role 1 with the
// certificate the kit assigns to HTTPS, and the secure daemon's build of
// the framework, whose certificate use and pages come from the kit.
#pragma once

#include <cstdint>

#include "http_admin.h"

namespace vexa::qvd {

// Configures TLS role 1 with the certificate, its key's passphrase, the
// version bounds of "-tls-min-proto-version" and "-tls-max-proto-version"
// and the cipher settings of "-tls-ciphers" and "-tls-ciphersuite". When
// that fails the daemon cannot serve HTTPS: "Unable to register
// certificate for HTTPS [%d]" is logged and the process ends with that
// status as its exit code.
void httpRegisterHttpsCertificate(const char* text, uint32_t length, const char* passphrase,
                                  void* closure);

// The framework of a build with the certificate kit (qvrd): the build's
// page table, use 1 of the kit with httpRegisterHttpsCertificate, and the
// kit's pages (qvd_http_kit).
HttpBuild httpKitDaemonBuild(HttpBuildKind kind);
// The kit's pages on the interface and queue (the kit build's
// registerPages).
vexaStatus httpRegisterKitPages(vexaObjectId interface, vexaQueue queue);
// The secure builds' framework (qvsd, qvsrd): the kit's, with the pages of
// the authorization store and the XML configuration pages
// (qvd_http_secure). Its start sets the XML configuration's build to its
// own kind, so each program exports and imports its own sections.
HttpBuild httpSecureDaemonBuild(HttpBuildKind kind = HttpBuildKind::kQvsd);

}  // namespace vexa::qvd
