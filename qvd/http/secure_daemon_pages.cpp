// The secure daemon's build of the framework: the certificate kit's (use 1
// and its pages), and the pages of the authorization store and the XML
// configuration pages serve their rows of the page table, and the store's
// pages add the default pair's form to the daemon parameters page.
#include "http_state.h"
#include "https_certificate.h"
#include "sd_pages.h"
#include "xml_config.h"
#include "xml_config_pages.h"

namespace vexa::qvd {
namespace {

XmlConfigBuild xmlConfigBuildOf(HttpBuildKind kind) {
  return kind == HttpBuildKind::kQvsrd ? XmlConfigBuild::kQvsrd : XmlConfigBuild::kQvsd;
}

// At start, before any page runs: the XML configuration takes the build's
// sections, then the kit's pages are made.
vexaStatus registerPages(vexaObjectId interface, vexaQueue queue) {
  xmlConfigSetBuild(xmlConfigBuildOf(httpState().build.kind));
  return httpRegisterKitPages(interface, queue);
}

// The rows served by the secure daemon's page families.
HttpPageHandler familyPage(const char* page) {
  const HttpPageHandler storePage = sdPageHandler(page);
  return storePage != nullptr ? storePage : xmlConfigPageHandler(page);
}

}  // namespace

HttpBuild httpSecureDaemonBuild(HttpBuildKind kind) {
  HttpBuild build = httpKitDaemonBuild(kind);
  build.registerPages = registerPages;
  build.familyPage = familyPage;
  build.appendParameterForms = sdAppendDefaultPairForm;
  return build;
}

}  // namespace vexa::qvd
