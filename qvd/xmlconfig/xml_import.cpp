// The import entry: the validated parse of the document with the section
// dispatch of the build, the build itself and the registered routing
// section, and the names of the certificate uses.
#include <atomic>
#include <new>
#include <string_view>

#include "xml_config.h"
#include "xml_config_names.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

// Counts as kQvsd until xmlConfigSetBuild is called. Being atomic, it can be read while another
// thread sets it.
std::atomic<XmlConfigBuild> currentBuild{XmlConfigBuild::kQvsd};
// Its callbacks are compared with null before each use, here and in the export, so a program
// without routing has nothing to apply or write.
XmlConfigRoutingSection routingSection;

vexaStatus applyRouters(xmlDocPtr document, xmlNodePtr section, char* error, size_t size) {
  if (routingSection.applyRouters == nullptr) return VEXA_SUCCESS;
  return routingSection.applyRouters(document, section, error, size);
}

// The section handlers by element, with the builds that apply each;
// every other element is ignored.
struct SectionRow {
  const char* element;
  xmlSectionHandler apply;
  // Filled by position in kSections, so the order matters: true, true, false applies a section in
  // kQvsrd and kQvrd but not in kQvsd.
  bool qvsrd, qvrd, qvsd;
};
constexpr SectionRow kSections[] = {
    {"security-parameters", xmlConfigApplySecurity, true, true, true},
    {"qvrd-parameters", applyRouters, true, true, false},
    {"secure-daemon-parameters", xmlConfigApplySecureDaemon, true, false, true},
};

bool appliesIn(const SectionRow& row, XmlConfigBuild build) {
  switch (build) {
    case XmlConfigBuild::kQvsrd:
      return row.qvsrd;
    case XmlConfigBuild::kQvrd:
      return row.qvrd;
    case XmlConfigBuild::kQvsd:
      return row.qvsd;
  }
  // Reached only with a value that is none of the enumerators; no section is applied then.
  return false;
}

// A use's number is its position plus 1. The views are made from literals, so data() is terminated
// and can be returned as a C string.
constexpr std::string_view kUseNames[] = {"HTTPS", "ROUTERS_TO_ROUTERS", "DAEMON_TO_CLIENTS"};

}  // namespace

void xmlConfigSetBuild(XmlConfigBuild build) { currentBuild = build; }
XmlConfigBuild xmlConfigBuild() { return currentBuild; }

void xmlConfigRegisterRouting(const XmlConfigRoutingSection& routing) { routingSection = routing; }
const XmlConfigRoutingSection& xmlConfigRouting() { return routingSection; }

const char* xmlConfigUseName(int32_t use) {
  // The bounds match the length of kUseNames and must change with it, here and in
  // xmlConfigUseNumber.
  if (use < 1 || use > 3) return nullptr;
  return kUseNames[use - 1].data();
}

// The inverse of xmlConfigUseName. Letter case counts, and 0, which is no use's number, means the
// name is unknown.
int32_t xmlConfigUseNumber(std::string_view name) {
  for (int32_t use = 1; use <= 3; ++use)
    if (kUseNames[use - 1] == name) return use;
  return 0;
}

vexaStatus xmlConfigImport(const char* text, int32_t length, char* error, size_t size) {
  return xmlParseValidated(text, length, xmlConfigApplySection, error, size);
}

vexaStatus xmlConfigApplySection(xmlDocPtr document, xmlNodePtr section, char* error, size_t size) {
  if (section == nullptr || section->type != XML_ELEMENT_NODE) return VEXA_SUCCESS;
  // Read once, so that the whole lookup works with one build even if it is changed meanwhile.
  const XmlConfigBuild build = currentBuild;
  for (const SectionRow& row : kSections) {
    if (!xmlConfigIsElement(section, row.element)) continue;
    // A known section that belongs to another build is accepted and left alone, so one document
    // can serve several builds.
    if (!appliesIn(row, build)) return VEXA_SUCCESS;
    try {
      return row.apply(document, section, error, size);
    } catch (const std::bad_alloc&) {
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
  }
  return VEXA_SUCCESS;
}

}  // namespace vexa::qvd
