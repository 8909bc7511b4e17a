// The import of `security-parameters`: the administrators, reconciled by
// who asks (nobody defined yet, the chief administrator, or another
// administrator), then, when the administrators did not change, the
// certificate kit's slots and uses.
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin_users.h"
#include "daemon.h"
#include "http_admin.h"
#include "qvhttp.h"
#include "vantik.h"
#include "xml_config.h"
#include "xml_config_names.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

// Turns the administrator elements into a checked list first, so that a bad entry is refused
// before anything changes. That list is then compared with the names the daemon holds and with who
// is logged in, and one of three routines applies it, each password going in as a token made from
// name and password. A change of administrators ends the import with a status of its own.
// Otherwise each certificate element fills its slot and then has its uses pointed at that slot,
// until one fails.
constexpr size_t kMaxAdminText = 16;
constexpr char kInvalidAdministrator[] =
    "User '%s'. Invalid username and/or password, a valid username or password consists of up "
    "to 16 alphanumeric characters.";
constexpr char kMissingPassword[] = "Missing password for user '%s'";
constexpr char kNotLoggedIn[] = "'%s' is not currently logged in.";
constexpr char kTokenFailed[] = "Password generation failed.";
constexpr char kInvalidIndex[] = "Invalid certificate index";

// The name goes in as an argument, so a '%' in it is printed and not interpreted. The format must
// take exactly one string. A null or zero-sized buffer is left alone, and a long text is cut to
// fit with its terminator.
void sayWithName(char* error, size_t size, const char* format, const std::string& name) {
  if (error != nullptr && size > 0) std::snprintf(error, size, format, name.c_str());
}

// A text that is wiped when it goes.
struct SecretText {
  std::string text;
  // explicit_bzero is used because a plain memset just before the memory is freed may be optimised
  // away. Declaring the destructor also means there is no implicit move: a growing vector copies
  // the text, and the old element wipes its own copy as it goes.
  ~SecretText() { explicit_bzero(text.data(), text.size()); }
};

struct DocAdministrator {
  std::string name;
  SecretText password;
  // Tells an absent attribute from one that is present. A password counts as given only when it is
  // present and not empty; what its lack means is decided by the routine that applies the entry.
  bool hasPassword = false;
  bool givesPassword() const { return hasPassword && !password.text.empty(); }
};

// The document's administrators: one entry per name in the order names
// first appear (a later element of a name replaces the earlier entry),
// and the first element as it was.
struct DocAdministrators {
  std::vector<DocAdministrator> entries;
  DocAdministrator first;
  bool any = false;

  const DocAdministrator* find(const std::string& name) const {
    for (const DocAdministrator& entry : entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }
};

// A name the login can tell apart: the token's name ends at its first ':'.
bool validAdministrator(const DocAdministrator& entry) {
  // Both texts may have 0 to 16 characters here, so an entry without a password passes and is
  // judged later. A name "a:b" with password "c" would give "a:b:c", which reads as user "a",
  // hence the refusal of ':'.
  return entry.name.size() <= kMaxAdminText && entry.password.text.size() <= kMaxAdminText &&
         qvhttp_IsValidUserName(entry.name.c_str()) != 0 &&
         entry.name.find(':') == std::string::npos;
}

vexaStatus readAdministrators(xmlNodePtr section, DocAdministrators* read, char* error,
                              size_t size) {
  for (xmlNodePtr child = section->children; child != nullptr; child = child->next) {
    if (!xmlConfigIsElement(child, "administrator")) continue;
    DocAdministrator entry;
    entry.name = xmlConfigAttribute(child, "username");
    entry.password.text = xmlConfigAttribute(child, "password", &entry.hasPassword);
    if (!validAdministrator(entry)) {
      sayWithName(error, size, kInvalidAdministrator, entry.name);
      return VEXA_INVALID_ARGUMENT;
    }
    // Kept apart from the entries because a later element may overwrite those. For A/p1, B/p2,
    // A/p3 the first stays A/p1 while the entries become A/p3, B/p2.
    if (!read->any) {
      read->first.name = entry.name;
      read->first.password.text = entry.password.text;
      read->first.hasPassword = entry.hasPassword;
      read->any = true;
    }
    DocAdministrator* known = nullptr;
    for (DocAdministrator& listed : read->entries)
      if (listed.name == entry.name) known = &listed;
    if (known == nullptr) {
      read->entries.emplace_back();
      // Taken only after the addition, since growing the vector may move its elements and leave
      // older pointers dangling.
      known = &read->entries.back();
    }
    known->name = entry.name;
    known->password.text = entry.password.text;
    known->hasPassword = entry.hasPassword;
  }
  return VEXA_SUCCESS;
}

std::vector<std::string> administratorNames() {
  std::vector<std::string> names;
  // Held only while the names are copied. The caller works on this snapshot, whose order matters:
  // its front is taken as the chief administrator.
  DaemonLock hold;
  for (const AdminUser& user : adminUserList()) names.push_back(user.name);
  return names;
}

// Adds the administrator or changes its password with its token.
vexaStatus withToken(const DocAdministrator& entry, bool add, char* error, size_t size) {
  // Wiped on every return, failures included, because the token is only an encoding of the
  // password and can be turned back into it.
  SecretText token;
  vexaStatus status = xmlConfigMakeAdminToken(entry.name.c_str(), entry.password.text.c_str(),
                                              &token.text, error, size);
  if (status != VEXA_SUCCESS) return status;
  return add ? addAdminUser(entry.name.c_str(), token.text.c_str(), error, size)
             : changeAdminPassword(entry.name.c_str(), token.text.c_str(), error, size);
}

// Nobody is defined: the document's first administrator becomes the chief
// one, then the others follow; a failure after an addition empties the
// list again.
vexaStatus applyFirstAdministrators(const DocAdministrators& read, bool* changed, char* error,
                                    size_t size) {
  if (!read.any) return VEXA_SUCCESS;
  // With nobody defined there is no old password to keep, so here a missing or empty one is an
  // error, for the first administrator and for the others.
  if (!read.first.givesPassword()) {
    sayWithName(error, size, kMissingPassword, read.first.name);
    return VEXA_INVALID_ARGUMENT;
  }
  vexaStatus status = withToken(read.first, true, error, size);
  if (status != VEXA_SUCCESS) return status;
  *changed = true;
  for (const DocAdministrator& entry : read.entries) {
    // Already added above with the password of its first element; a repeated element's password is
    // not used here.
    if (entry.name == read.first.name) continue;
    if (!entry.givesPassword()) {
      sayWithName(error, size, kMissingPassword, entry.name);
      status = VEXA_INVALID_ARGUMENT;
    } else {
      status = withToken(entry, true, error, size);
    }
    if (status != VEXA_SUCCESS) break;
  }
  if (status != VEXA_SUCCESS) {
    // A separate buffer, so that the clean-up does not overwrite the reason of the failure in the
    // caller's error text.
    char ignored[256];
    deleteAdminUser(read.first.name.c_str(), ignored, sizeof ignored);
    *changed = false;
  }
  return status;
}

// The chief administrator's document states the whole list.
vexaStatus applyChiefAdministrators(const DocAdministrators& read,
                                    const std::vector<std::string>& names, bool* changed,
                                    char* error, size_t size) {
  // The names must not be empty, which the caller has checked. A document that leaves out the
  // chief administrator removes that one and ends the login; its other entries are not looked at.
  if (read.find(names.front()) == nullptr) {
    vexaStatus status = deleteAdminUser(names.front().c_str(), error, size);
    if (status != VEXA_SUCCESS) return status;
    httpLogoutAdministrator();
    *changed = true;
    return VEXA_SUCCESS;
  }
  // Collects who remains, to choose between changing and adding below. With root, ann, bob defined
  // and root, bob, eve in the document, ann is deleted, bob's password is changed and eve is
  // added, provided both give one.
  std::vector<std::string> kept{names.front()};
  for (size_t i = 1; i < names.size(); ++i) {
    if (read.find(names[i]) != nullptr) {
      kept.push_back(names[i]);
      continue;
    }
    vexaStatus status = deleteAdminUser(names[i].c_str(), error, size);
    if (status != VEXA_SUCCESS) return status;
    *changed = true;
  }
  for (const DocAdministrator& entry : read.entries) {
    // An entry without a password only keeps an existing administrator in the list; a new name
    // without one is not added.
    if (!entry.givesPassword()) continue;
    bool exists = false;
    for (const std::string& name : kept) exists = exists || name == entry.name;
    vexaStatus status = withToken(entry, !exists, error, size);
    if (status != VEXA_SUCCESS) return status;
    *changed = true;
  }
  return VEXA_SUCCESS;
}

// Another administrator may change only the own password.
vexaStatus applyOwnPassword(const DocAdministrators& read, const std::string& current,
                            bool* changed, char* error, size_t size) {
  // Nothing to do is a success without a change, so the import goes on to the certificates.
  if (!read.any || current.empty()) return VEXA_SUCCESS;
  // Only the document's first administrator is considered, and it must be the one logged in;
  // further elements have no effect.
  if (read.first.name != current) {
    sayWithName(error, size, kNotLoggedIn, read.first.name);
    return VEXA_INVALID_ARGUMENT;
  }
  if (!read.first.givesPassword()) return VEXA_SUCCESS;
  vexaStatus status = withToken(read.first, false, error, size);
  if (status == VEXA_SUCCESS) *changed = true;
  return status;
}

// The kit's slot a use is assigned to, -1 when the use is not registered.
struct UseLookup {
  int32_t use;
  int32_t slot = -1;
};

// Called back for the registered uses; it leaves the slot at -1 unless one matches, which is how
// the caller detects an unknown use.
void findUse(int32_t use, int32_t slot, void* closure) {
  auto* lookup = static_cast<UseLookup*>(closure);
  if (use == lookup->use) lookup->slot = slot;
}

vexaStatus applyUses(xmlNodePtr certificate, int32_t slot, char* error, size_t size) {
  for (xmlNodePtr child = certificate->children; child != nullptr; child = child->next) {
    if (!xmlConfigIsElement(child, "use")) continue;
    UseLookup lookup{xmlConfigUseNumber(xmlConfigAttribute(child, "for"))};
    vantikForEachUse(findUse, &lookup);
    if (lookup.slot < 0) return VEXA_NOT_FOUND;
    // A use already at this slot is not assigned again, so importing the same document twice
    // leaves it alone.
    if (lookup.slot == slot) continue;
    vexaStatus status = vantikAssignUse(lookup.use, slot, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

// Whether the slot's data starts with the text byte for byte.
bool slotStartsWith(int32_t slot, const char* text) {
  const vantikSlot* held = vantikGetSlot(slot);
  const size_t length = std::strlen(text);
  // The length is compared first so that memcmp never reads past the slot's data. Data that goes
  // on after the text still counts as a match.
  return held != nullptr && held->data.size() >= length &&
         std::memcmp(held->data.data(), text, length) == 0;
}

xmlNodePtr firstChild(xmlNodePtr node, const char* name) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
    if (xmlConfigIsElement(child, name)) return child;
  return nullptr;
}

}  // namespace

vexaStatus xmlConfigMakeAdminToken(const char* name, const char* password, std::string* token,
                                   char* error, size_t size) {
  char formatted[64];
  const int length = std::snprintf(formatted, sizeof formatted, "%s:%s", name, password);
  // snprintf returns the length it wanted, not what it wrote, so it is capped at the 63 characters
  // the buffer can hold. Checked names and passwords need at most 16 + 1 + 16 = 33.
  const size_t used = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), 63);
  formatted[used] = '\0';
  vexaStatus status = VEXA_SUCCESS;
  try {
    // Base64 makes 4 characters of every 3 bytes begun, plus the terminator: "ab:c" has 4 bytes,
    // giving 4 * 2 + 1 = 9. The resize below drops the terminator from the string.
    token->assign(4 * ((used + 2) / 3) + 1, '\0');
    if (qvhttp_Base64Encode(formatted, token->data(), static_cast<uint32_t>(token->size())) !=
        VEXA_SUCCESS) {
      if (error != nullptr && size > 0) std::snprintf(error, size, "%s", kTokenFailed);
      status = VEXA_INVALID_ARGUMENT;
    } else {
      token->resize(std::strlen(token->c_str()));
    }
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  explicit_bzero(formatted, sizeof formatted);
  if (status != VEXA_SUCCESS) explicit_bzero(token->data(), token->size());
  return status;
}

vexaStatus xmlConfigApplySecurity(xmlDocPtr document, xmlNodePtr section, char* error,
                                  size_t size) {
  DocAdministrators read;
  vexaStatus status = readAdministrators(section, &read, error, size);
  if (status != VEXA_SUCCESS) return status;
  const std::vector<std::string> names = administratorNames();
  const std::string current = httpLoggedInAdministrator();
  bool changed = false;
  // The order of the cases matters: front() is valid only once the list is known not to be empty.
  if (names.empty())
    status = applyFirstAdministrators(read, &changed, error, size);
  else if (current == names.front())
    status = applyChiefAdministrators(read, names, &changed, error, size);
  else
    status = applyOwnPassword(read, current, &changed, error, size);
  if (status != VEXA_SUCCESS) return status;
  // Not a success code, so callers must tell it from a real failure. The certificate elements have
  // not been applied when it is returned.
  if (changed) return kXmlConfigAdministratorsChanged;
  for (xmlNodePtr child = section->children; child != nullptr && status == VEXA_SUCCESS;
       child = child->next)
    if (xmlConfigIsElement(child, "certificate"))
      status = xmlConfigApplyCertificate(document, child, error, size);
  return status;
}

vexaStatus xmlConfigApplyCertificate(xmlDocPtr document, xmlNodePtr certificate, char* error,
                                     size_t size) {
  bool indexed = false;
  const std::string index = xmlConfigAttribute(certificate, "index", &indexed);
  if (!indexed) return VEXA_INVALID_ARGUMENT;
  // The document counts slots from 1 and the kit from 0, so "1" is slot 0. Text that is not a
  // number gives 0, thus slot -1, and is refused by the range check.
  const int32_t slot = std::atoi(index.c_str()) - 1;
  if (slot < 0 || slot >= kVantikSlotCount) {
    if (error != nullptr && size > 0) std::snprintf(error, size, "%s", kInvalidIndex);
    return VEXA_INVALID_ARGUMENT;
  }
  SecretText passphrase;
  passphrase.text = xmlConfigAttribute(certificate, "private-key-password");
  bool fromFile = false;
  const std::string path = xmlConfigAttribute(certificate, "pathname", &fromFile);
  vexaStatus status = VEXA_SUCCESS;
  // The presence of a pathname decides, so any PEM-data beside it is ignored. A file is loaded
  // each time, without the comparison made for text.
  if (fromFile) {
    status = vantikSetCertificateFromFile(slot, path.c_str(), passphrase.text.c_str(), error, size);
  } else {
    xmlNodePtr pem = firstChild(certificate, "PEM-data");
    if (pem == nullptr || pem->children == nullptr) return VEXA_INVALID_ARGUMENT;
    const std::string data = xmlConfigText(document, pem);
    // Points into data, which must therefore outlive it. Blanks before the text, such as a line
    // break after the tag, would otherwise spoil the comparison with the slot.
    const char* text = xmlConfigSkipBlanks(data.c_str());
    if (!slotStartsWith(slot, text))
      status = vantikSetCertificateFromText(slot, text, passphrase.text.c_str(), error, size);
  }
  if (status != VEXA_SUCCESS) return status;
  // Comes last, so that no use is pointed at a slot whose certificate failed to load; it also runs
  // when the slot already held the text.
  return applyUses(certificate, slot, error, size);
}

}  // namespace vexa::qvd
