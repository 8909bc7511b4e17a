// The export of the running configuration: the build's skeleton document,
// the root's URL, then each section of `configuration` filled by its
// writer (the security section from the administrators and the
// certificate kit, the secure daemon's section from the authorization
// store), serialised and pretty-printed.
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "admin_addresses.h"
#include "admin_users.h"
#include "daemon.h"
#include "http_admin.h"
#include "sd_store.h"
#include "ssl_binding.h"
#include "tls_roles.h"
#include "vantik.h"
#include "xml_config.h"
#include "xml_config_names.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr char kHeaderFailed[] = "XML document header parse failed.";
constexpr char kNotInterpreted[] = "Error in interpreting current configuration.";
constexpr char kOutOfMemory[] = "Out of memory in interpreting current configuration.";
constexpr char kSlotNotLoaded[] = "Certificate #%d could not be loaded.";

// Cuts the text to fit and always terminates it. A null buffer or a zero size means the caller
// wants no message.
void setError(char* error, size_t size, const char* text) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text);
}

const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// An attribute or a child; false when the library runs out of memory.
bool setAttribute(xmlNodePtr node, const char* name, const std::string& value) {
  // xmlSetProp replaces an attribute of the same name, so setting one twice leaves a single value.
  // Special characters are escaped when the document is serialised, so values are passed raw.
  return xmlSetProp(node, x(name), x(value.c_str())) != nullptr;
}
// The new element goes after the parent's existing children, so the order of the calls is the
// order in the exported text. With no namespace given, it takes the parent's.
xmlNodePtr addChild(xmlNodePtr parent, const char* name) {
  return xmlNewChild(parent, nullptr, x(name), nullptr);
}

// Only kQvrd leaves out secure-daemon-parameters. Each other build gets all three sections, and
// one that exportSections has no writer for stays in the document as an empty element.
std::string skeletonOf(XmlConfigBuild build) {
  const std::string sections = build == XmlConfigBuild::kQvrd
                                   ? "<security-parameters/><qvrd-parameters/>"
                                   : "<security-parameters/><qvrd-parameters/>"
                                     "<secure-daemon-parameters/>";
  return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"") +
         kXmlConfigSystemIdentifier + "\">\n<velorin><configuration>" + sections +
         "</configuration></velorin>\n";
}

// The root's `url`: the HTTP base URL, else the HTTPS one, else none.
bool setRootUrl(xmlNodePtr root) {
  // A local copy, so that the reference picked below stays valid and the ports and URLs compared
  // belong to one reading.
  const AdminAddresses published = publishedAdminAddresses();
  // HTTP wins only with both a port and a URL. With httpPort 0 and httpsPort 8443 the HTTPS URL is
  // taken, and so it is when the HTTP port is set but its URL is empty.
  const std::string& url = published.httpPort != 0 && !published.httpUrl.empty()
                               ? published.httpUrl
                               : published.httpsUrl;
  // A URL left over while both ports are 0 is not written. Having no URL is a normal result, so
  // this returns true; false is kept for a failed allocation.
  if (url.empty() || (published.httpPort == 0 && published.httpsPort == 0)) return true;
  return setAttribute(root, "url", url);
}

// ---- Security section -------------------------------------------------------------------------

// The administrators, for the chief administrator's export only.
vexaStatus exportAdministrators(xmlNodePtr section) {
  const std::string current = httpLoggedInAdministrator();
  std::vector<std::string> names;
  {
    // The list comes back by reference, so it is read under the lock. The names are copied out so
    // that the elements can be built after the lock is released.
    DaemonLock hold;
    const std::vector<AdminUser>& list = adminUserList();
    // The first entry of the list counts as the chief administrator. For anyone else, or with
    // nobody logged in, the export succeeds without administrator elements.
    if (list.empty() || current.empty() || list.front().name != current) return VEXA_SUCCESS;
    for (const AdminUser& user : list) names.push_back(user.name);
  }
  for (const std::string& name : names) {
    // The password attribute is present but empty, so the exported text names the administrators
    // without giving their passwords.
    xmlNodePtr node = addChild(section, "administrator");
    if (node == nullptr || !setAttribute(node, "username", name) ||
        !setAttribute(node, "password", ""))
      return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// The closure of collectUse: the slot looked for, and the uses found for it so far.
struct SlotUses {
  int32_t slot;
  std::vector<int32_t> uses;
};

// Called for each use with the slot it is bound to. When looking for slot 2, the calls (1, 2), (2,
// 0) and (3, 2) leave uses as {1, 3}.
void collectUse(int32_t use, int32_t slot, void* closure) {
  auto* wanted = static_cast<SlotUses*>(closure);
  if (slot == wanted->slot) wanted->uses.push_back(use);
}

vexaStatus exportSlot(xmlNodePtr section, int32_t index, const vantikSlot& slot, char* error,
                      size_t size) {
  xmlNodePtr node = addChild(section, "certificate");
  // Slots count from 0 but the document counts from 1, so slot 0 is written as index "1". The
  // original file is left out when unknown, while the key password is always written, and always
  // empty.
  if (node == nullptr || !setAttribute(node, "index", std::to_string(index + 1)) ||
      (!slot.originalPath.empty() && !setAttribute(node, "original-file", slot.originalPath)) ||
      !setAttribute(node, "private-key-password", ""))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  const vexaStatus status = xmlConfigWriteKitPem(node, index);
  // Only a certificate that cannot be loaded gets a message here, with the number the document
  // uses: index 2 gives "Certificate #3". A memory failure gets its text in xmlConfigExport.
  if (status == VEXA_INVALID_ARGUMENT && error != nullptr && size > 0)
    std::snprintf(error, size, kSlotNotLoaded, index + 1);
  if (status != VEXA_SUCCESS) return status;
  SlotUses wanted{index, {}};
  vantikForEachUse(collectUse, &wanted);
  for (const int32_t use : wanted.uses) {
    const char* name = xmlConfigUseName(use);
    // A use that has no name in the document is passed over and does not fail the export.
    if (name == nullptr) continue;
    xmlNodePtr child = addChild(node, "use");
    if (child == nullptr || !setAttribute(child, "for", name)) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// ---- Secure daemon section ------------------------------------------------------------------

vexaStatus exportPairs(xmlNodePtr section) {
  std::string defaultNetwork, defaultService;
  sdDefaultNetworkService(&defaultNetwork, &defaultService);
  for (const std::string& pair : sdNetworkServicePairs()) {
    // The pair is split at its first slash: "eth0/7500" gives "eth0" and "7500". Without a slash,
    // substr takes the whole text as the network and the service is empty.
    const size_t slash = pair.find('/');
    const std::string network = pair.substr(0, slash);
    const std::string service = slash == std::string::npos ? "" : pair.substr(slash + 1);
    xmlNodePtr node = addChild(section, "network-service-pair");
    if (node == nullptr || !setAttribute(node, "network-specification", network) ||
        !setAttribute(node, "service-port", service))
      return VEXA_MEMORY_ALLOCATION_FAILED;
    // Both parts must match the default. The other pairs get no default attribute at all, which
    // the import reads the same as any value but "yes".
    if (network == defaultNetwork && service == defaultService &&
        !setAttribute(node, "default", "yes"))
      return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// Both permissions are always spelt out, so a subject with only one of them shows an explicit "no"
// for the other.
bool addSubject(xmlNodePtr section, const std::string& subject, bool publish, bool subscribe) {
  xmlNodePtr node = addChild(section, "subject-authorization");
  return node != nullptr && setAttribute(node, "subject", subject) &&
         setAttribute(node, "publish", publish ? "yes" : "no") &&
         setAttribute(node, "subscribe", subscribe ? "yes" : "no");
}

// Merges the two lists into one element for each subject. With A and B publishable and B and C
// subscribable, A is written yes/no, B yes/yes and C no/yes.
vexaStatus exportSubjects(xmlNodePtr section) {
  const std::vector<std::string> publishable = sdAuthorizedSubjects(kSdPublishable);
  const std::vector<std::string> subscribable = sdAuthorizedSubjects(kSdSubscribable);
  std::set<std::string> remaining(subscribable.begin(), subscribable.end());
  for (const std::string& subject : publishable) {
    // Erasing does two jobs: it tells whether the subject may also be subscribed to, and it keeps
    // the second loop from writing it again.
    const bool both = remaining.erase(subject) > 0;
    if (!addSubject(section, subject, true, both)) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  for (const std::string& subject : subscribable) {
    // Nothing left to erase means the subject was already written, either by the first loop or
    // earlier in this one.
    if (remaining.erase(subject) == 0) continue;
    if (!addSubject(section, subject, false, true)) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// The date a certificate was added, as the library's DateTime text.
std::string dateText(const vexaMsgDateTime& added) {
  vexaMsgField field{};
  field.type = VEXAMSG_DATETIME;
  field.size = 8;
  field.count = 1;
  field.data.date = added;
  vexaMsgField text{};
  // A failed conversion is thrown as bad_alloc because this function returns only text;
  // xmlConfigExport catches it and reports a memory failure.
  if (_vexaMsg_ConvertDateTime(&field, VEXAMSG_STRING, &text) != VEXA_SUCCESS)
    throw std::bad_alloc();
  // The converted text is allocated for the caller, so it is copied and then freed here. A null
  // text becomes an empty string.
  std::string made(text.data.str != nullptr ? text.data.str : "");
  std::free(const_cast<char*>(text.data.str));
  return made;
}

// The chain stops at the first attribute that cannot be set. The id matters most for a later
// import, which keeps a stored certificate only if its id is in the document. The key engine is
// left out when it is not known.
bool setCertificateView(xmlNodePtr node, const sdCertificateInfo& info) {
  return setAttribute(node, "index", std::to_string(info.position)) &&
         setAttribute(node, "id", std::to_string(info.id)) &&
         setAttribute(node, "assignment-date", dateText(info.added)) &&
         setAttribute(node, "original-file", info.source) &&
         setAttribute(node, "version", std::to_string(info.version)) &&
         setAttribute(node, "serial-number", std::to_string(info.serial)) &&
         setAttribute(node, "issuer", info.issuer) &&
         setAttribute(node, "valid-not-before", info.notBefore) &&
         setAttribute(node, "valid-not-after", info.notAfter) &&
         (info.keyType.empty() || setAttribute(node, "public-key-engine", info.keyType)) &&
         setAttribute(node, "subject", info.subject);
}

// No password attribute is written. On import that reads as an empty password, which leaves the
// stored password of an existing user unchanged.
vexaStatus exportUser(xmlNodePtr section, const std::string& name, char* error, size_t size) {
  xmlNodePtr node = addChild(section, "user");
  if (node == nullptr || !setAttribute(node, "username", name))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  std::vector<sdUserView::Certificate> certificates;
  vexaStatus status = sdGetUserCertificates(&certificates, name.c_str(), error, size);
  if (status != VEXA_SUCCESS) return status;
  for (const sdUserView::Certificate& certificate : certificates) {
    sdCertificateInfo info;
    status = sdGetCertificateInfo(&info, certificate.id, error, size);
    if (status != VEXA_SUCCESS) return status;
    xmlNodePtr child = addChild(node, "certificate");
    if (child == nullptr || !setCertificateView(child, info)) return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  return VEXA_SUCCESS;
}

// Fills the sections of `configuration` in document order.
vexaStatus exportSections(xmlDocPtr document, xmlNodePtr configuration, char* error, size_t size) {
  const XmlConfigBuild build = xmlConfigBuild();
  vexaStatus status = VEXA_SUCCESS;
  // The first failing writer ends the walk. The routers are written only if the build is not kQvsd
  // and a writer has been registered; otherwise their element stays empty and the export still
  // succeeds.
  for (xmlNodePtr section = configuration->children; section != nullptr && status == VEXA_SUCCESS;
       section = section->next) {
    if (xmlConfigIsElement(section, "security-parameters"))
      status = xmlConfigExportSecurity(document, section, error, size);
    else if (xmlConfigIsElement(section, "secure-daemon-parameters") &&
             build != XmlConfigBuild::kQvrd)
      status = xmlConfigExportSecureDaemon(document, section, error, size);
    else if (xmlConfigIsElement(section, "qvrd-parameters") && build != XmlConfigBuild::kQvsd &&
             xmlConfigRouting().exportRouters != nullptr)
      status = xmlConfigRouting().exportRouters(document, section, error, size);
  }
  return status;
}

// Lets unique_ptr free the whole tree on each way out of xmlConfigExport, including a thrown
// bad_alloc.
struct DocumentFree {
  void operator()(xmlDocPtr document) const { xmlFreeDoc(document); }
};

vexaStatus serialise(xmlDocPtr document, char** text, int32_t* length, char* error, size_t size) {
  xmlChar* dumped = nullptr;
  int dumpedSize = 0;
  // xmlDocDumpMemory returns no status, so a null buffer or a size that is not positive is the
  // only sign of failure.
  xmlDocDumpMemory(document, &dumped, &dumpedSize);
  if (dumped == nullptr || dumpedSize <= 0) {
    xmlConfigFree(dumped);
    setError(error, size, kNotInterpreted);
    return VEXA_INVALID_ARGUMENT;
  }
  // Works on the buffer through its address, so dumped must be read again afterwards. On success
  // it passes to the caller through text, and the length is the one the pretty printer reports.
  const vexaStatus status = xmlPrettyPrint(&dumped, length);
  if (status != VEXA_SUCCESS) return status;
  *text = reinterpret_cast<char*>(dumped);
  return VEXA_SUCCESS;
}

}  // namespace

// On success the caller owns the text, which belongs to libxml2's allocator and goes back through
// xmlConfigFree. On any failure after the null check the caller finds a null text and a length of
// -1.
vexaStatus xmlConfigExport(char** text, int32_t* length, char* error, size_t size) {
  if (text == nullptr || length == nullptr) return VEXA_INVALID_ARGUMENT;
  *text = nullptr;
  *length = -1;
  // Cleared first, so that a step failing without a message does not leave the caller's old text
  // in the buffer.
  setError(error, size, "");
  xmlConfigInitLibrary();
  vexaStatus status = VEXA_SUCCESS;
  try {
    const std::string skeleton = skeletonOf(xmlConfigBuild());
    // Parsing the skeleton gives a tree with its declaration, DOCTYPE and empty sections already
    // in order. XML_PARSE_NONET keeps libxml2 off the network, whatever the DOCTYPE names.
    std::unique_ptr<xmlDoc, DocumentFree> document(xmlReadMemory(
        skeleton.data(), static_cast<int>(skeleton.size()), nullptr, nullptr, XML_PARSE_NONET));
    // A failed parse gives a null root, so the one check below covers both a missing document and
    // a wrong root element.
    xmlNodePtr root = document != nullptr ? xmlDocGetRootElement(document.get()) : nullptr;
    if (root == nullptr || !xmlConfigIsElement(root, "velorin")) {
      setError(error, size, kHeaderFailed);
      return VEXA_INVALID_ARGUMENT;
    }
    // Thrown so that it ends in the same handler as the allocations that fail inside the standard
    // library.
    if (!setRootUrl(root)) throw std::bad_alloc();
    xmlNodePtr configuration = root->children;
    while (configuration != nullptr && !xmlConfigIsElement(configuration, "configuration"))
      configuration = configuration->next;
    // A configuration without children has no sections to fill, so it is reported as a broken
    // header and not exported empty.
    if (configuration == nullptr || configuration->children == nullptr) {
      setError(error, size, kHeaderFailed);
      return VEXA_INVALID_ARGUMENT;
    }
    status = exportSections(document.get(), configuration, error, size);
    if (status == VEXA_SUCCESS) status = serialise(document.get(), text, length, error, size);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // The one place that words a memory failure, whether it was thrown or returned by a writer. It
  // replaces any text set before.
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) setError(error, size, kOutOfMemory);
  if (status != VEXA_SUCCESS) {
    xmlConfigFree(*text);
    *text = nullptr;
    *length = -1;
  }
  return status;
}

// Empty slots are skipped without renumbering: with slots 0 and 2 filled, the certificates are
// written with index 1 and 3. The first slot that fails ends the loop and the export.
vexaStatus xmlConfigExportSecurity(xmlDocPtr, xmlNodePtr section, char* error, size_t size) {
  vexaStatus status = exportAdministrators(section);
  for (int32_t index = 0; index < kVantikSlotCount && status == VEXA_SUCCESS; ++index) {
    const vantikSlot* slot = vantikGetSlot(index);
    if (slot != nullptr) status = exportSlot(section, index, *slot, error, size);
  }
  return status;
}

vexaStatus xmlConfigExportSecureDaemon(xmlDocPtr, xmlNodePtr section, char* error, size_t size) {
  // Each read copies its part of the store under the store's lock; none
  // holds it past its return.
  vexaStatus status = exportPairs(section);
  if (status == VEXA_SUCCESS) status = exportSubjects(section);
  for (const std::string& name : sdUserNames()) {
    // Checked before each user, so a failure in the pairs or subjects also ends here with no user
    // written.
    if (status != VEXA_SUCCESS) break;
    status = exportUser(section, name, error, size);
  }
  return status;
}

// Loads the certificate from the slot's data with its pass phrase and encodes it again as PEM.
// PEM_write_bio_X509 writes the certificate alone, so the private key does not reach the document.
vexaStatus xmlConfigWriteKitPem(xmlNodePtr certificate, int32_t slotIndex) {
  const vantikSlot* slot = vantikGetSlot(slotIndex);
  if (slot == nullptr) return VEXA_INVALID_ARGUMENT;
  X509* loaded = nullptr;
  const int32_t result = tls::tlsLoadCertificateAndKey(nullptr, slot->data.data(),
                                                       static_cast<uint32_t>(slot->data.size()),
                                                       slot->passphrase.c_str(), &loaded, nullptr);
  tls::tlsDrainErrors();
  // A result of 4 is passed on as a memory failure. Any other non-zero result becomes an invalid
  // argument, which exportSlot turns into the numbered message.
  if (result == 4) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (result != 0 || loaded == nullptr) {
    // A certificate may have been handed over even though the load as a whole failed, and it must
    // be released here too.
    if (loaded != nullptr) sslSlots.X509_free(loaded);
    return VEXA_INVALID_ARGUMENT;
  }
  // Starts as a failure and turns to success only after the last step, so each nested check can
  // simply fall through to the frees below.
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (BIO* bio = sslSlots.BIO_new(sslSlots.BIO_s_mem())) {
    if (sslSlots.PEM_write_bio_X509(bio, loaded) == 1) {
      char* bytes = nullptr;
      // The call behind OpenSSL's BIO_get_mem_data: it returns the length and points bytes into
      // the BIO's own buffer. That buffer has no terminator and goes with the BIO, so it is copied
      // into a string first.
      const long written = sslSlots.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &bytes);
      if (written > 0 && bytes != nullptr) {
        const std::string pem(bytes, static_cast<size_t>(written));
        // Unlike xmlNewChild, xmlNewTextChild takes the content as plain text and escapes it, so
        // it is not searched for entity references.
        if (xmlNewTextChild(certificate, nullptr, x("PEM-data"), x(pem.c_str())) != nullptr)
          status = VEXA_SUCCESS;
      }
    }
    sslSlots.BIO_free(bio);
  }
  sslSlots.X509_free(loaded);
  tls::tlsDrainErrors();
  return status;
}

}  // namespace vexa::qvd
