// The import of `secure-daemon-parameters`: the document's users, pairs
// and subject permissions are read first (the default pair is set while
// reading), then the store is reconciled with them in three steps: pairs,
// subjects, users with their certificates. Every change goes through the
// store's operations, which write its records and log the change.
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sd_store.h"
#include "xml_config.h"
#include "xml_document.h"

namespace vexa::qvd {
namespace {

constexpr char kSlashInPair[] = "'/' is not allowed as part of a network or service specification.";
constexpr char kPairTooLong[] = "Your network/service pair is too long.";
// Compared with both lengths plus 2, so network and service may have 1024 characters together: 600
// and 424 pass, 600 and 425 are refused.
constexpr size_t kMaxPairLength = 1026;

void say(char* error, size_t size, const char* text) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", text);
}

// Texts in the order they were first added, each once.
class OrderedSet {
 public:
  // Insertion fails for a text already present, so order_ gets it once. All adding must come
  // before the first take, because a text added again after being taken would stand in order_
  // twice.
  void add(const std::string& text) {
    if (members_.insert(text).second) order_.push_back(text);
  }
  // Tests and crosses off in one step. The text stays in order_, and remaining() filters it out by
  // looking in members_.
  bool take(const std::string& text) { return members_.erase(text) > 0; }
  // What is still in the set, in the order it came.
  std::vector<std::string> remaining() const {
    std::vector<std::string> left;
    for (const std::string& text : order_)
      if (members_.count(text) > 0) left.push_back(text);
    return left;
  }

 private:
  std::vector<std::string> order_;
  std::unordered_set<std::string> members_;
};

struct DocUserCertificate {
  int32_t index = 0;
  uint64_t id = 0;
  std::string pathname, passphrase, pem;
  // These tell a missing attribute from an empty one; both read as an empty text.
  bool hasPathname = false, hasPassphrase = false;
};

struct DocUser {
  std::string name, password;
  bool hasPassword = false;
  std::vector<DocUserCertificate> certificates;
  // Wipes the password before its memory is released. Declaring a destructor also leaves the type
  // without an implicit move, so std::move in readUser makes a copy, and each copy wipes its own
  // password.
  ~DocUser() { explicit_bzero(password.data(), password.size()); }
};

struct DocSecureDaemon {
  std::vector<DocUser> users;  // one per name, in the order names first appear
  // The position of each name in users. Entries are replaced in place and not erased, so the
  // positions stay valid.
  std::unordered_map<std::string, size_t> userIndex;
  // The ids of the whole section, not kept by user. Stored certificates whose id is not in here
  // are removed.
  std::unordered_set<uint64_t> certificateIds;
  OrderedSet pairs;  // pair keys
  OrderedSet publishable, subscribable;
};

// A decimal certificate id; 0 (which no certificate has) for any text that
// is not one whole unsigned 64-bit number.
uint64_t certificateId(const std::string& text) {
  // strtoull by itself would accept leading blanks and a sign, and would turn "-1" into the
  // largest number, so anything but digits is refused first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // a good number. "18446744073709551616" is one past the range and gives 0.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno == ERANGE || end == nullptr || *end != '\0') return 0;
  return value;
}

DocUserCertificate readUserCertificate(xmlDocPtr document, xmlNodePtr node) {
  DocUserCertificate read;
  read.index = std::atoi(xmlConfigAttribute(node, "index").c_str());
  read.id = certificateId(xmlConfigAttribute(node, "id"));
  read.pathname = xmlConfigAttribute(node, "pathname", &read.hasPathname);
  read.passphrase = xmlConfigAttribute(node, "private-key-password", &read.hasPassphrase);
  // If there are several PEM-data children, the last one counts.
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next)
    if (xmlConfigIsElement(child, "PEM-data")) read.pem = xmlConfigText(document, child);
  return read;
}

void readUser(xmlDocPtr document, xmlNodePtr node, DocSecureDaemon* read) {
  DocUser user;
  user.name = xmlConfigAttribute(node, "username");
  user.password = xmlConfigAttribute(node, "password", &user.hasPassword);
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (!xmlConfigIsElement(child, "certificate")) continue;
    user.certificates.push_back(readUserCertificate(document, child));
    // Recorded even if a later element with the same user name replaces this user, so that the
    // certificate still counts as listed.
    read->certificateIds.insert(user.certificates.back().id);
  }
  // For a name already seen, emplace changes nothing and returns the old position, and the later
  // element replaces the earlier one whole. Users a, b, a give two entries, with the second a at
  // position 0.
  auto [at, added] = read->userIndex.emplace(user.name, read->users.size());
  if (added)
    read->users.push_back(std::move(user));
  else
    read->users[at->second] = std::move(user);
}

vexaStatus readPair(xmlNodePtr node, DocSecureDaemon* read, char* error, size_t size) {
  const std::string network = xmlConfigAttribute(node, "network-specification");
  const std::string service = xmlConfigAttribute(node, "service-port");
  // The store's pairs are split at their first slash, so a slash inside either part would make the
  // split come out wrong.
  if (network.find('/') != std::string::npos || service.find('/') != std::string::npos) {
    say(error, size, kSlashInPair);
    return VEXA_INVALID_ARGUMENT;
  }
  if (network.size() + service.size() + 2 > kMaxPairLength) {
    say(error, size, kPairTooLong);
    return VEXA_INVALID_ARGUMENT;
  }
  // reconcilePairs builds its keys with the same function, so stored and listed pairs are compared
  // in one form.
  read->pairs.add(sdMakeNetworkServiceKey(network.c_str(), service.c_str()));
  if (xmlConfigAttribute(node, "default") != "yes") return VEXA_SUCCESS;
  std::string defaultNetwork, defaultService;
  sdDefaultNetworkService(&defaultNetwork, &defaultService);
  // Setting the default is a change that the store records and logs, so it is skipped when the
  // pair is the default already. If several pairs say "yes", each is set in turn and the last one
  // stands.
  if (defaultNetwork == network && defaultService == service) return VEXA_SUCCESS;
  return sdSetDefaultNetworkService(network.c_str(), service.c_str(), error, size);
}

// Only the exact text "yes" grants a permission. A subject with neither goes into no list, so
// reconcileSubjects removes it wherever it is stored.
void readSubject(xmlNodePtr node, DocSecureDaemon* read) {
  const std::string subject = xmlConfigAttribute(node, "subject");
  if (xmlConfigAttribute(node, "publish") == "yes") read->publishable.add(subject);
  if (xmlConfigAttribute(node, "subscribe") == "yes") read->subscribable.add(subject);
}

vexaStatus readSection(xmlDocPtr document, xmlNodePtr section, DocSecureDaemon* read, char* error,
                       size_t size) {
  vexaStatus status = VEXA_SUCCESS;
  // Only a pair can fail here; the first that does ends the reading, before any reconciler has
  // run.
  for (xmlNodePtr child = section->children; child != nullptr && status == VEXA_SUCCESS;
       child = child->next) {
    if (xmlConfigIsElement(child, "user"))
      readUser(document, child, read);
    else if (xmlConfigIsElement(child, "network-service-pair"))
      status = readPair(child, read, error, size);
    else if (xmlConfigIsElement(child, "subject-authorization"))
      readSubject(child, read);
  }
  return status;
}

// ---- Reconcilers ------------------------------------------------------------------------------

vexaStatus reconcilePairs(DocSecureDaemon& read, char* error, size_t size) {
  std::vector<std::string> unlisted;
  for (const std::string& pair : sdNetworkServicePairs()) {
    const size_t slash = pair.find('/');
    const std::string network = pair.substr(0, slash);
    const std::string service = slash == std::string::npos ? "" : pair.substr(slash + 1);
    if (!read.pairs.take(sdMakeNetworkServiceKey(network.c_str(), service.c_str())))
      unlisted.push_back(pair);
  }
  // Removal waits until the comparison is finished, and comes before the additions.
  for (const std::string& pair : unlisted) {
    vexaStatus status = sdRemoveNetworkServicePair(pair.c_str(), 1, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  // What was not crossed off is new to the store and is added in document order. The key is handed
  // over with its length and split back into its two parts.
  for (const std::string& key : read.pairs.remaining()) {
    std::string network, service;
    sdSplitNetworkServiceKey(key.data(), key.size(), &network, &service);
    vexaStatus status = sdAddNetworkServicePair(network.c_str(), service.c_str(), 1, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

// Works like reconcilePairs for one of the two permission lists. It uses up wanted, so each set
// serves for a single call.
vexaStatus reconcileSubjects(int32_t list, OrderedSet& wanted, char* error, size_t size) {
  std::vector<std::string> unlisted;
  for (const std::string& subject : sdAuthorizedSubjects(list))
    if (!wanted.take(subject)) unlisted.push_back(subject);
  for (const std::string& subject : unlisted) {
    vexaStatus status = sdRemoveAuthorizedSubject(list, subject.c_str(), 1, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  for (const std::string& subject : wanted.remaining()) {
    vexaStatus status = sdAddAuthorizedSubject(list, subject.c_str(), 1, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

// Certificates with a file and a pass phrase, or with PEM data; a record
// with neither (as an export writes them) only keeps its id.
vexaStatus addUserCertificates(const DocUser& user, char* error, size_t size) {
  for (const DocUserCertificate& certificate : user.certificates) {
    vexaStatus status = VEXA_SUCCESS;
    // A file takes precedence over PEM data in the same record. Both attributes must be present,
    // though either may be empty; a pathname without a pass phrase attribute falls through to the
    // PEM data.
    if (certificate.hasPathname && certificate.hasPassphrase)
      status = sdAddCertificateFromFile(user.name.c_str(), certificate.pathname.c_str(),
                                        certificate.passphrase.c_str(), error, size);
    else if (!certificate.pem.empty())
      status = sdAddCertificateFromText(user.name.c_str(), "",
                                        xmlConfigSkipBlanks(certificate.pem.c_str()),
                                        certificate.passphrase.c_str(), 0, error, size);
    // A certificate the user already has counts as added, so importing the same document again
    // does not fail on it.
    if (status == VEXA_ALREADY_EXISTS) status = VEXA_SUCCESS;
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

// Whether the document's password is the user's stored one (checked on
// the copy, so that no authentication is logged for an import).
bool passwordMatches(const sdUserView& stored, const std::string& password) {
  sdUser user;
  user.password = stored.password;
  // Copied along with the password, so that sdCheckPassword knows which form the stored text has.
  user.hashed = stored.hashed;
  const bool matches = sdCheckPassword(&user, password.c_str()) != 0;
  explicit_bzero(user.password.data(), user.password.size());
  return matches;
}

vexaStatus reconcileUser(const DocUser& user, char* error, size_t size) {
  sdUserView stored;
  vexaStatus status = VEXA_SUCCESS;
  // A user who is not found is added, even with an empty password. For an existing one an empty
  // password means no change, and a password equal to the stored one is not set again, so the
  // store has nothing to record.
  if (sdFindUser(user.name.c_str(), &stored) != VEXA_SUCCESS)
    status = sdAddUserWithPassword(user.name.c_str(), user.password.c_str(), error, size);
  else if (!user.password.empty() && !passwordMatches(stored, user.password))
    status = sdSetUserPassword(user.name.c_str(), user.password.c_str(), error, size);
  // Wiped before the status is looked at, so the stored password is cleared on both ways out.
  explicit_bzero(stored.password.data(), stored.password.size());
  if (status != VEXA_SUCCESS) return status;
  return addUserCertificates(user, error, size);
}

// Users missing from the document go first, then certificates it does not list, and only then are
// users and certificates added.
vexaStatus reconcileUsers(const DocSecureDaemon& read, char* error, size_t size) {
  const std::vector<std::string> names = sdUserNames();
  for (const std::string& name : names) {
    if (read.userIndex.count(name) > 0) continue;
    vexaStatus status = sdRemoveUser(name.c_str(), error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  // The names are read again because the loop above may have removed some of them.
  for (const std::string& name : sdUserNames()) {
    std::vector<sdUserView::Certificate> certificates;
    // Failures in this clean-up do not stop the import, so their messages go to a buffer of their
    // own and leave the caller's error text alone.
    char ignored[256];
    if (sdGetUserCertificates(&certificates, name.c_str(), ignored, sizeof ignored) != VEXA_SUCCESS)
      continue;
    // With ids 3 and 7 stored and only 7 in the document, 3 is removed. A record without a valid
    // id contributes 0, which matches no stored certificate and so keeps none.
    for (const sdUserView::Certificate& certificate : certificates)
      if (read.certificateIds.count(certificate.id) == 0)
        sdRemoveCertificate(certificate.id, ignored, sizeof ignored);
  }
  // Must follow the removal above: certificates added here get ids the document does not know, and
  // the clean-up would take them out again.
  for (const DocUser& user : read.users) {
    vexaStatus status = reconcileUser(user, error, size);
    if (status != VEXA_SUCCESS) return status;
  }
  return VEXA_SUCCESS;
}

}  // namespace

// The section is read to its end before the reconcilers start, so a malformed pair stops the
// import before stored pairs, subjects or users are added or removed. After that the first failing
// step ends the work, and the changes of the steps before it remain.
vexaStatus xmlConfigApplySecureDaemon(xmlDocPtr document, xmlNodePtr section, char* error,
                                      size_t size) {
  DocSecureDaemon read;
  vexaStatus status = readSection(document, section, &read, error, size);
  if (status == VEXA_SUCCESS) status = reconcilePairs(read, error, size);
  if (status == VEXA_SUCCESS)
    status = reconcileSubjects(kSdPublishable, read.publishable, error, size);
  if (status == VEXA_SUCCESS)
    status = reconcileSubjects(kSdSubscribable, read.subscribable, error, size);
  if (status == VEXA_SUCCESS) status = reconcileUsers(read, error, size);
  return status;
}

}  // namespace vexa::qvd
