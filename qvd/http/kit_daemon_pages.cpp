// The framework of the builds with the certificate kit: certificate use 1
// and the certificate pages come from the kit, which shows its pages
// through the framework's guards, frame and user error page.
#include "https_certificate.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

void registerHttpsUse(const char* label, bool withCallback) {
  vantikRegisterUse(kVantikUseHttps, label, withCallback ? httpRegisterHttpsCertificate : nullptr,
                    nullptr);
}

}  // namespace

vexaStatus httpRegisterKitPages(vexaObjectId interface, vexaQueue queue) {
  vantikPageServices services;
  services.checkSecureAccess = httpCheckSecureAccessForKit;
  services.checkLogin = httpCheckLoginForKit;
  services.sendCertificatesFrame = httpSendCertificatesFrame;
  services.sendUserErrorText = httpSendUserErrorText;
  return vantikRegisterPages(interface, queue, services);
}

HttpBuild httpKitDaemonBuild(HttpBuildKind kind) {
  HttpBuild build;
  build.kind = kind;
  build.registerHttpsUse = registerHttpsUse;
  build.registerPages = httpRegisterKitPages;
  build.freePages = vantikFreePages;
  return build;
}

}  // namespace vexa::qvd
