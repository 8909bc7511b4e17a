// The XML configuration of the routing and secure daemon builds: the
// export of the running configuration as an XML configuration document
// (xml_document.h) and its import, which reconciles the running
// configuration with an edited document through the same operations as
// the administration pages (administrators, the certificate kit, the
// authorization store), so an import is stored and logged like the
// equivalent page actions.
//
// Export writes passwords and key pass phrases empty; import takes an
// empty password for "no change", so re-importing an unchanged export
// changes nothing. An import is not transactional: sections apply in
// document order and each operation takes effect at once; a failure stops
// where it happened. Nothing is applied before the document validates.
//
// Threads: export and import run on the administration queue's dispatcher
// thread (the pages that call them), one at a time. They take the daemon
// lock briefly to read the administrators and never hold it across an
// operation; the store's and the kit's operations take their own locks.
//
// Uses: the document's support unit (qvd_xmlconfig), the administrators
// and the daemon lock (qvd_daemon), the login of the pages (qvd_http), the
// certificate kit and the authorization store.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa.h"

namespace vexa::qvd {

// The result of an import whose security section changed the
// administrators: the import ends there, and the page that called it
// shows that the security information was updated (the browser must log
// in again). A signal between the import and its page, not a status of
// the library.
inline constexpr vexaStatus kXmlConfigAdministratorsChanged = 81;

// The daemon builds with an XML configuration; each has its skeleton and
// its section table.
enum class XmlConfigBuild { kQvsrd, kQvrd, kQvsd };
// The build of this program: set by the secure builds' pages when they
// start (qvsd until then).
void xmlConfigSetBuild(XmlConfigBuild build);
XmlConfigBuild xmlConfigBuild();

// The routing section's writer and reader, registered by the routing
// builds; without them `qvrd-parameters` is exported empty and ignored on
// import.
struct XmlConfigRoutingSection {
  vexaStatus (*exportRouters)(xmlDocPtr document, xmlNodePtr section, char* error,
                              size_t size) = nullptr;
  vexaStatus (*applyRouters)(xmlDocPtr document, xmlNodePtr section, char* error,
                             size_t size) = nullptr;
};
void xmlConfigRegisterRouting(const XmlConfigRoutingSection& routing);

// ---- Export ---------------------------------------------------------------------------------

// 0 with the pretty-printed document (freed with xmlConfigFree) and its
// length counting the NUL; 3 with "XML document header parse failed.",
// "Error in interpreting current configuration." or "Certificate #%d
// could not be loaded." (a kit slot whose data no longer loads, numbered
// from 1); 19 with "Out of memory in interpreting current
// configuration."; or a section writer's status. Length is -1 on failure.
vexaStatus xmlConfigExport(char** text, int32_t* length, char* error, size_t size);
// The section writers.
vexaStatus xmlConfigExportSecurity(xmlDocPtr document, xmlNodePtr section, char* error,
                                   size_t size);
vexaStatus xmlConfigExportSecureDaemon(xmlDocPtr document, xmlNodePtr section, char* error,
                                       size_t size);
// A kit slot's certificate alone in PEM form as the text of a `PEM-data`
// child of the element: 0, 3 when the slot's data does not load, 19.
vexaStatus xmlConfigWriteKitPem(xmlNodePtr certificate, int32_t slot);

// ---- Import ---------------------------------------------------------------------------------

// Validates the document and applies its sections: 0; 81 when the
// administrators changed (the rest of the document is not applied); any
// other status with its message in the buffer.
vexaStatus xmlConfigImport(const char* text, int32_t length, char* error, size_t size);
// The section dispatch of the build.
vexaStatus xmlConfigApplySection(xmlDocPtr document, xmlNodePtr section, char* error, size_t size);

// `security-parameters`: the administrators (0, 81 when they changed, or a
// failure) and, when they did not change, the certificate slots and uses.
vexaStatus xmlConfigApplySecurity(xmlDocPtr document, xmlNodePtr section, char* error, size_t size);
// One `certificate` of the security section: its slot from a file or from
// PEM data (kept when the slot's data starts with that text), then its
// uses moved to the slot (35 for a use this program never registered).
vexaStatus xmlConfigApplyCertificate(xmlDocPtr document, xmlNodePtr certificate, char* error,
                                     size_t size);
// The credential token of an administrator: the Base64 text of
// "name:password". 0; 19; 3 with "Password generation failed.". The
// caller hands the token over at once and wipes it (it is never logged or
// kept).
vexaStatus xmlConfigMakeAdminToken(const char* name, const char* password, std::string* token,
                                   char* error, size_t size);
// `secure-daemon-parameters`: the users with their certificates, the
// network/service pairs with the default, and the subject permissions.
vexaStatus xmlConfigApplySecureDaemon(xmlDocPtr document, xmlNodePtr section, char* error,
                                      size_t size);

}  // namespace vexa::qvd
