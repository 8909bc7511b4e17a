// Reading the store for the pages and the export, and the administration
// changes: users, passwords, certificates and their order, pairs, the
// default pair and subject patterns. Each change writes the store file
// first and is undone in memory when the file cannot be written (a new
// user and a new password stay); each is logged through the configuration
// log once it holds.
//
// The changes run on one thread at a time: a user or certificate found
// under the store lock stays valid after the lock is released, since only
// the changes free them.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "daemon_log.h"
#include "derror.h"
#include "sd_store_state.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

// These texts go to the caller's message buffer through say, except in
// sdAddNetworkServicePairText, which has no buffer and hands its texts to _vexa_derror. Some serve
// several functions: kNoSuchUser, for one, answers a password change, a user removal and a
// certificate listing, so rewording one changes more than one reply.
constexpr char kBadUserName[] = "This user could not be created. Check the username you specified.";
constexpr char kUserNoMemory[] = "This user could not be created: Out-of-memory condition.";
constexpr char kUserNotStored[] = "This user could not be added to the store file.";
constexpr char kNoSuchUser[] = "This user does not exist.";
constexpr char kPasswordNoMemory[] =
    "This user's password could not be set: Out-of-memory condition.";
constexpr char kUserNotUpdated[] = "This user could not be updated in the store file.";
constexpr char kUserNotRemoved[] = "A user could not be removed from the store file.";
constexpr char kFileMalformed[] = "This request to add a certificate from file was malformed.";
constexpr char kFileNotRead[] =
    "The certificate file you specified could not be read: Out-of-memory condition.";
constexpr char kTextMalformed[] = "This request to add a certificate from text was malformed.";
constexpr char kNotOpened[] =
    "The certificate file you specified could not be opened: File not found, not accessible or "
    "invalid certificate.";
constexpr char kNotPem[] =
    "The text you specified does not represent a valid certificate in PEM format. Check your "
    "text input.";
constexpr char kBadOwner[] = "The username associated with this request is invalid.";
constexpr char kAssigned[] =
    "This certificate is already assigned to another user. Provide another certificate.";
constexpr char kCertificateNoMemory[] =
    "This certificate could not be added: Out-of-memory condition.";
constexpr char kUnknownA[] = "Unknown error (a).";
constexpr char kCertificateNotStored[] = "This new certificate could not be stored.";
constexpr char kEntryNoMemory[] = "This request failed due to an out-of-memory condition.";
constexpr char kInsertInvalid[] = "Unknown error (c).";
constexpr char kInsertOther[] = "Unknown error (e).";
constexpr char kNotLocated[] = "A user certificate could not be located.";
constexpr char kInvalidId[] = "This request contained an invalid certificate id.";
constexpr char kInvalidIndex[] = "This request was associated with an invalid index.";
constexpr char kNotReflected[] = "The result of this request was not reflected in the store file.";
constexpr char kPairNoMemory[] = "Error: no memory while adding network and service";
constexpr char kPairRefused[] = "Cannot add network and service";
constexpr char kPairFailure[] = "Failure adding network and service.";
constexpr char kPairsNotStored[] = "Cannot update networks and services list into store file.";
constexpr char kPairRemoveNoMemory[] = "Error: no memory while removing network and service";
constexpr char kPairNotListed[] = "Cannot remove network and service";
constexpr char kPairLogNoMemory[] =
    "Error: no memory while logging the removal of the network and service";
constexpr char kDefaultNoMemory[] = "No memory while setting default network and service";
constexpr char kDefaultNotStored[] = "Cannot update new parameters into store file.";
constexpr char kSubjectRefused[] = "Cannot add subject to list.";
constexpr char kSubjectNotStored[] = "Cannot update subject list into store file.";
constexpr char kSubjectNotListed[] = "Subject not in the list";
constexpr char kSubjectNotRemoved[] = "Cannot remove subject from list";
constexpr char kSubjectsNotStored[] = "Cannot update subject lists into store file.";

// Callers hold the store lock around the lookup. A null name is answered like an unknown one, with
// null, so functions that pass a caller's name straight through need no check of their own. The
// table keeps untyped pointers, hence the cast.
sdUser* findUser(sdStore& store, const char* name) {
  void* found = nullptr;
  if (name == nullptr || _vexaStringHash_Get(store.users, name, &found) != VEXA_SUCCESS)
    return nullptr;
  return static_cast<sdUser*>(found);
}

// Looks the certificate up by its id, not by its record id, and needs the store lock as findUser
// does. A hit says nothing about the owner's list; the callers that depend on the list search it
// themselves.
sdUserCertificate* findCertificate(sdStore& store, uint64_t id) {
  void* found = nullptr;
  if (_vexaU64Hash_Get(store.byId, id, &found) != VEXA_SUCCESS) return nullptr;
  return static_cast<sdUserCertificate*>(found);
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Writes a change made in memory with `write`; when the store file cannot
// be written, `undo` takes the change back under the store lock. The
// write's status.
template <typename Undo>
vexaStatus persistOrUndo(sdStore& store, vexaStatus (*write)(sdStore&), Undo undo) {
  // The write runs before any lock is taken here, and callers release theirs first, so other
  // threads keep answering from memory while the file is written. They can therefore see the new
  // state for a moment even when it is then undone. The undo callback must not take the store lock
  // itself, since it is called with the lock held.
  const vexaStatus status = write(store);
  if (status != VEXA_SUCCESS) {
    StoreLock hold(store);
    undo();
  }
  return status;
}

}  // namespace

// ---- Reading ---------------------------------------------------------------

vexaStatus sdFindUser(const char* name, sdUserView* view) {
  // A missing store and a null view give the same answer as an unknown name, so callers have one
  // not-found status to handle.
  sdStore* store = currentStore();
  if (store == nullptr || view == nullptr) return kSdUserNotFound;
  try {
    StoreLock hold(*store);
    const sdUser* user = findUser(*store, name);
    if (user == nullptr) return kSdUserNotFound;
    // The answer is a full copy made under the lock, so the caller can go on using it after the
    // user has changed or gone. It is built in a local and moved out at the end: when memory runs
    // out halfway, the caller's view keeps what it held before.
    sdUserView copy;
    copy.name = user->name;
    copy.password = user->password;
    copy.hashed = user->hashed;
    for (const sdUserCertificate* certificate : user->certificates)
      copy.certificates.push_back({certificate->id, certificate->position, certificate->source,
                                   certificate->pem, certificate->added});
    *view = std::move(copy);
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

std::vector<std::string> sdUserNames() {
  std::vector<std::string> names;
  sdStore* store = currentStore();
  if (store == nullptr) return names;
  StoreLock hold(*store);
  // The position of this walk is kept in the table itself, not in a local iterator. The reset
  // makes the walk start at the first entry, and the lock must cover the whole loop, or a second
  // walk would move the position under this one.
  _vexaStringHash_ResetIterator(store->users);
  const char* name = nullptr;
  void* value = nullptr;
  while (_vexaStringHash_Next(store->users, &name, &value)) names.emplace_back(name);
  return names;
}

std::vector<std::string> sdNetworkServicePairs() {
  std::vector<std::string> pairs;
  sdStore* store = currentStore();
  if (store == nullptr) return pairs;
  StoreLock hold(*store);
  // Unlike the walk over users, this one keeps its position in a local. Keys are handled with an
  // explicit length, and sdFormatNetworkServiceKey turns each back into text.
  vexaHashIterator iterator;
  _vexaHash_IteratorInit(store->pairs, &iterator);
  const void* key = nullptr;
  uint32_t length = 0;
  void* value = nullptr;
  while (_vexaHash_NextWithLength(&iterator, &key, &length, &value))
    pairs.push_back(sdFormatNetworkServiceKey(key, length));
  return pairs;
}

std::vector<std::string> sdAuthorizedSubjects(int32_t list) {
  std::vector<std::string> patterns;
  sdStore* store = currentStore();
  // Any list value other than the two known ones yields an empty result. Without this test, the
  // choice below would treat every unknown value as the subscribable list.
  if (store == nullptr || (list != kSdPublishable && list != kSdSubscribable)) return patterns;
  StoreLock hold(*store);
  if (vexaDpa* all =
          _vexaSublist_All(list == kSdPublishable ? store->publishable : store->subscribable))
    for (int32_t i = 0; i < all->count; ++i)
      patterns.emplace_back(static_cast<const char*>(all->items[i]));
  return patterns;
}

// Both outputs are cleared first, so an empty string tells the caller that no default is set, or
// that there is no store. The two halves are independent: a network can be set without a service.
// Neither pointer may be null.
void sdDefaultNetworkService(std::string* network, std::string* service) {
  network->clear();
  service->clear();
  sdStore* store = currentStore();
  if (store == nullptr) return;
  StoreLock hold(*store);
  if (store->hasDefaultNetwork) *network = store->defaultNetwork;
  if (store->hasDefaultService) *service = store->defaultService;
}

// Reads the counter without taking the id: two calls with no certificate added in between return
// the same number. 0 means there is no store.
uint64_t sdNextCertificateId() {
  sdStore* store = currentStore();
  if (store == nullptr) return 0;
  StoreLock hold(*store);
  return store->nextCertificateId;
}

// ---- Users -----------------------------------------------------------------

vexaStatus sdAddUser(const char* name, char* message, size_t size) {
  // A user added without a password gets the empty string as password value and otherwise takes
  // the same path, with the same messages and log line.
  return sdAddUserWithPassword(name, "", message, size);
}

// Checks the name, then creates the user and sets the password under one hold of the lock, so no
// other thread holding the lock meets the user before the password value is set. The file is
// written after the lock is released.
vexaStatus sdAddUserWithPassword(const char* name, const char* password, char* message,
                                 size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  if (!sdIsValidUserName(name)) {
    say(message, size, kBadUserName);
    return VEXA_INVALID_ARGUMENT;
  }
  sdUser* user = nullptr;
  vexaStatus status;
  {
    StoreLock hold(*store);
    status = insertUser(*store, name, &user);
    if (status == VEXA_SUCCESS) {
      status = sdUserSetPasswordValue(user, password != nullptr ? password : "", 0);
      if (status != VEXA_SUCCESS) {
        // The password value could not be set, so the new user is taken out again within the same
        // hold of the lock. The pointer is cleared because it no longer refers to a usable user.
        removeUser(*store, user);
        user = nullptr;
      }
    }
  }
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    say(message, size, kUserNoMemory);
    return status;
  }
  // Failures other than lack of memory are folded into one return value; the particular cause
  // survives in the message text alone.
  if (status != VEXA_SUCCESS) {
    say(message, size, sdAnyStatusText(status));
    return VEXA_INVALID_ARGUMENT;
  }
  if (sdStoreUser(*store, *user) != VEXA_SUCCESS) {
    say(message, size, kUserNotStored);
    return VEXA_IO_FAILED;
  }
  logConfigChange("Authorized user [%s].", log::Escaped(orEmpty(name)).c_str());
  return VEXA_SUCCESS;
}

vexaStatus sdSetUserPassword(const char* name, const char* password, char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  sdUser* user = nullptr;
  vexaStatus status = VEXA_SUCCESS;
  {
    StoreLock hold(*store);
    user = findUser(*store, name);
    // The status stays at success when the user is missing, so the null test further down has to
    // come before the status test. Otherwise an unknown name would reach sdStoreUser as a null
    // pointer.
    if (user != nullptr)
      status = sdUserSetPasswordValue(user, password != nullptr ? password : "", 0);
  }
  if (user == nullptr) {
    say(message, size, kNoSuchUser);
    return VEXA_INVALID_ARGUMENT;
  }
  if (status != VEXA_SUCCESS) {
    say(message, size, kPasswordNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (sdStoreUser(*store, *user) != VEXA_SUCCESS) {
    say(message, size, kUserNotUpdated);
    return VEXA_IO_FAILED;
  }
  logConfigChange("Set password for authorized user [%s].", log::Escaped(orEmpty(name)).c_str());
  return VEXA_SUCCESS;
}

// Works in three stages: copy the record ids under the lock, delete the records from the file
// without it, then remove the user from memory under the lock again. Running out of memory can end
// the call in the first stage, before anything has changed.
vexaStatus sdRemoveUser(const char* name, char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  sdUser* user = nullptr;
  uint64_t recordId = 0;
  std::vector<uint64_t> certificateRecords;
  try {
    StoreLock hold(*store);
    user = findUser(*store, name);
    if (user != nullptr) {
      recordId = user->recordId;
      for (const sdUserCertificate* certificate : user->certificates)
        certificateRecords.push_back(certificate->recordId);
    }
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (user == nullptr) {
    say(message, size, kNoSuchUser);
    return VEXA_INVALID_ARGUMENT;
  }
  // The user's own record goes first. If that delete fails, the user and the certificates are
  // still complete both in the file and in memory, and the call can be repeated.
  if (sdDeleteRecord(*store, recordId) != VEXA_SUCCESS) {
    say(message, size, kUserNotRemoved);
    return VEXA_IO_FAILED;
  }
  // A certificate record left behind by a failed delete belongs to no
  // user any more: the next start discards it.
  for (uint64_t id : certificateRecords) sdDeleteRecord(*store, id);
  {
    StoreLock hold(*store);
    // From here on the user pointer must not be used, which is why the log line takes the name
    // from the argument. That argument cannot be null, because findUser would not have found a
    // user for it.
    removeUser(*store, user);
  }
  logConfigChange("Unauthorized user [%s].", log::Escaped(name).c_str());
  return VEXA_SUCCESS;
}

// ---- Certificates ----------------------------------------------------------

vexaStatus sdAddCertificateFromFile(const char* user, const char* path, const char* passphrase,
                                    char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  // An empty path is refused here because sdAddCertificateFromText reads an empty source as pasted
  // text, and would then choose the PEM text message for a file that could not be parsed.
  if (user == nullptr || path == nullptr || path[0] == '\0') {
    say(message, size, kFileMalformed);
    return VEXA_INVALID_ARGUMENT;
  }
  std::string data;
  if (vexaStatus status = vantikReadCertificateFile(path, &data, message, size);
      status != VEXA_SUCCESS) {
    if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
      say(message, size, kFileNotRead);
      return status;
    }
    say(message, size, kNotOpened);
    return VEXA_INVALID_ARGUMENT;
  }
  vexaStatus status =
      sdAddCertificateFromText(user, path, data.data(), passphrase, data.size(), message, size);
  // Overwrites the file's contents on success and failure alike, before the string gives up its
  // memory. explicit_bzero is used because an optimiser may drop a plain memset on a buffer that
  // is not read again.
  explicit_bzero(data.data(), data.size());
  if (status != VEXA_SUCCESS) return status;
  // A file added this way leaves two log lines, since sdAddCertificateFromText has already logged
  // its own; this one adds the path.
  logConfigChange("Added certificate from file [%s] for authorized user [%s].",
                  log::Escaped(orEmpty(path)).c_str(), log::Escaped(orEmpty(user)).c_str());
  return VEXA_SUCCESS;
}

// Parses the text, claims an id under the lock, writes the record without the lock, and then
// enters the certificate in the store under a second hold. The certificate becomes visible to the
// peer checks after its record exists. An empty source means pasted text; otherwise it names where
// the text came from.
vexaStatus sdAddCertificateFromText(const char* user, const char* source, const char* text,
                                    const char* passphrase, size_t length, char* message,
                                    size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  if (user == nullptr || source == nullptr || text == nullptr) {
    say(message, size, kTextMalformed);
    return VEXA_INVALID_ARGUMENT;
  }
  // Once parsed, the certificate belongs to this function until insertCertificate succeeds. Every
  // failure exit in between has to free it, and a new exit must do the same.
  sdUserCertificate* certificate = nullptr;
  // A length of 0 means the text ends with a NUL and is measured here. An empty file also arrives
  // with length 0; its std::string data is terminated, so strlen yields 0 again.
  vexaStatus status =
      sdParseCertificate(text, length != 0 ? length : std::strlen(text), passphrase, &certificate);
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    say(message, size, kCertificateNoMemory);
    return status;
  }
  if (status != VEXA_SUCCESS) {
    say(message, size, source[0] != '\0' ? kNotOpened : kNotPem);
    return VEXA_INVALID_ARGUMENT;
  }
  try {
    certificate->source = source;
  } catch (const std::bad_alloc&) {
    sdFreeCertificate(certificate);
    say(message, size, kCertificateNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  {
    // The owner, the DER bytes and the id counter are checked in one hold of the lock. The same
    // certificate may appear once in the whole store, not once per user, so a copy held by the
    // same user is refused too.
    StoreLock hold(*store);
    sdUser* owner = findUser(*store, user);
    if (owner == nullptr) {
      status = VEXA_INVALID_ARGUMENT;
    } else if (_vexaHash_Get(store->byDer, certificate->der.data(),
                             static_cast<uint32_t>(certificate->der.size()), 0) != nullptr) {
      status = VEXA_ALREADY_EXISTS;
    } else if (store->nextCertificateId == UINT64_MAX) {
      // The counter stops at its highest value instead of wrapping to 0. UINT64_MAX - 1 is the
      // last id handed out; that leaves the counter at UINT64_MAX, and further adds end here.
      status = kSdConflictingId;
    } else {
      certificate->owner = owner;
      // The id is used up now and is not given back if a later step fails. If certificate 7 cannot
      // be written to the file, the next one gets 8, so gaps in the ids are normal.
      certificate->id = store->nextCertificateId++;
      certificate->position = 0;
    }
  }
  if (status != VEXA_SUCCESS) {
    sdFreeCertificate(certificate);
    say(message, size,
        status == VEXA_ALREADY_EXISTS     ? kAssigned
        : status == VEXA_INVALID_ARGUMENT ? kBadOwner
                                          : kUnknownA);
    return status == VEXA_ALREADY_EXISTS ? VEXA_ALREADY_EXISTS : VEXA_INVALID_ARGUMENT;
  }
  vexaMsg_GetCurrentTime(&certificate->added);
  // Position 0 in the record: at the end of the list.
  if (sdStoreCertificate(*store, *certificate) != VEXA_SUCCESS) {
    sdFreeCertificate(certificate);
    say(message, size, kCertificateNotStored);
    return VEXA_IO_FAILED;
  }
  {
    StoreLock hold(*store);
    status = insertCertificate(*store, certificate->owner, certificate, 0);
  }
  if (status != VEXA_SUCCESS) {
    // The record is deleted before the certificate is freed, because its record id is read from
    // the certificate. Without the delete, the file would keep a certificate that memory never
    // took in.
    sdDeleteRecord(*store, certificate->recordId);
    sdFreeCertificate(certificate);
    if (status == VEXA_ALREADY_EXISTS) {
      say(message, size, kAssigned);
      return status;
    }
    // The list entry is the certificate itself: memory for its place in
    // the list is the entry's memory.
    if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
      say(message, size, kEntryNoMemory);
      return status;
    }
    say(message, size, status == VEXA_INVALID_ARGUMENT ? kInsertInvalid : kInsertOther);
    return VEXA_INVALID_ARGUMENT;
  }
  logConfigChange("Added certificate from text input for authorized user [%s].",
                  log::Escaped(orEmpty(user)).c_str());
  return VEXA_SUCCESS;
}

// The record is deleted first, and the certificate leaves memory once that has worked. A failed
// delete therefore leaves it in use and in the file.
vexaStatus sdRemoveCertificate(uint64_t id, char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  sdUserCertificate* certificate = nullptr;
  uint64_t recordId = 0;
  {
    StoreLock hold(*store);
    certificate = findCertificate(*store, id);
    // Being known by id is not enough: the certificate must have an owner and stand in that
    // owner's list. If either is missing, it is reported as not located and neither the file nor
    // memory is touched.
    if (certificate != nullptr &&
        (certificate->owner == nullptr ||
         std::find(certificate->owner->certificates.begin(), certificate->owner->certificates.end(),
                   certificate) == certificate->owner->certificates.end()))
      certificate = nullptr;
    if (certificate != nullptr) recordId = certificate->recordId;
  }
  if (certificate == nullptr) {
    say(message, size, kNotLocated);
    return VEXA_INVALID_ARGUMENT;
  }
  if (vexaStatus status = sdDeleteRecord(*store, recordId); status != VEXA_SUCCESS)
    return VEXA_IO_FAILED;
  {
    StoreLock hold(*store);
    removeCertificate(*store, certificate);
  }
  logConfigChange("Removed certificate [%lld].", static_cast<long long>(id));
  return VEXA_SUCCESS;
}

// Swaps the certificate with the one before it, in memory first and then in the file. Moving the
// first one up swaps it with the last instead of shifting the rest: A, B, C becomes C, B, A when A
// is moved.
vexaStatus sdMoveCertificateUp(uint64_t id, char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  sdUserCertificate* certificate = nullptr;
  sdUser* owner = nullptr;
  size_t at = 0, partner = 0;
  {
    StoreLock hold(*store);
    certificate = findCertificate(*store, id);
    if (certificate == nullptr) {
      say(message, size, kInvalidId);
      return VEXA_INVALID_ARGUMENT;
    }
    owner = certificate->owner;
    std::vector<sdUserCertificate*>* list = owner != nullptr ? &owner->certificates : nullptr;
    const auto found = list != nullptr ? std::find(list->begin(), list->end(), certificate)
                                       : std::vector<sdUserCertificate*>::iterator{};
    // The null test must stay first. Without a list, found is a default-made iterator that may not
    // be compared with the end of any list.
    if (list == nullptr || found == list->end()) {
      say(message, size, kInvalidIndex);
      return VEXA_INVALID_ARGUMENT;
    }
    // With a single entry the partner would be the entry itself, so there is nothing to swap or
    // write.
    if (list->size() == 1) return VEXA_SUCCESS;
    at = static_cast<size_t>(found - list->begin());
    partner = at == 0 ? list->size() - 1 : at - 1;
    std::swap((*list)[at], (*list)[partner]);
    // The entries have already changed places, so swapping the numbers back gives each place its
    // old number. With B at 2 and C at 3, moving C up puts C in the earlier place with 2 and B in
    // the later one with 3.
    std::swap((*list)[at]->position, (*list)[partner]->position);
  }
  // Both records, and those of the list that still hold "at the end":
  // once positions are written, the end is no longer where they belong.
  std::vector<std::pair<sdUserCertificate*, uint32_t>> written;  // with the old record's position
  vexaStatus status = VEXA_SUCCESS;
  try {
    std::vector<sdUserCertificate*> entries;
    {
      StoreLock hold(*store);
      // The list is copied so that the file can be written without holding the lock. The indexes
      // at and partner fit the copy because no other change runs in between.
      entries = owner->certificates;
    }
    for (sdUserCertificate* entry : entries) {
      // Say A, B, C, D stand at 1, 2, 3, 4 and their records hold 1, 2, 3, 0. Moving C up rewrites
      // C and B as the swapped pair, and D because its record still holds 0. A is skipped, since
      // its record already matches.
      if (entry != entries[at] && entry != entries[partner] &&
          entry->recordPosition == entry->position)
        continue;
      // Taken before the write, because afterwards the record holds the new position. In the
      // example above, D is remembered with 0 and C with 3, which is what a failed move puts back.
      const uint32_t before = entry->recordPosition;
      status = sdStoreCertificate(*store, *entry);
      if (status != VEXA_SUCCESS) break;
      written.emplace_back(entry, before);
    }
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status == VEXA_SUCCESS) return VEXA_SUCCESS;
  {
    StoreLock hold(*store);
    std::vector<sdUserCertificate*>& list = owner->certificates;
    // Swapping the same two places a second time restores both the order and the numbers. This
    // relies on the list being unchanged since the first swap.
    std::swap(list[at], list[partner]);
    std::swap(list[at]->position, list[partner]->position);
  }
  // The records rewritten already get back what they held.
  for (const auto& [entry, before] : written) sdStoreCertificate(*store, *entry, before);
  say(message, size, kNotReflected);
  return VEXA_IO_FAILED;
}

// Goes through sdFindUser, so the caller receives copies taken under the lock. The caller's list
// is replaced on success and left as it was on failure.
vexaStatus sdGetUserCertificates(std::vector<sdUserView::Certificate>* list, const char* user,
                                 char* message, size_t size) {
  if (list == nullptr) return VEXA_INVALID_ARGUMENT;
  sdUserView view;
  vexaStatus status = sdFindUser(user, &view);
  if (status == kSdUserNotFound) {
    say(message, size, kNoSuchUser);
    return VEXA_INVALID_ARGUMENT;
  }
  if (status != VEXA_SUCCESS) return status;
  *list = std::move(view.certificates);
  return VEXA_SUCCESS;
}

// ---- Pairs and the default pair -------------------------------------------

namespace {

// The outcome of addPair, kept apart from texts and return values because its two callers report
// the same outcome in different words and to different places.
enum class PairStep { kDone, kNoMemory, kRefused, kNotStored };

// Adds the pair and, with persist 1, writes the 2003 record (the pair
// taken out again when it cannot be written; `written` gets the status).
PairStep addPair(sdStore& store, const char* network, const char* service, int persist,
                 vexaStatus* written) {
  // The key is built before the lock is taken, so a lack of memory at this point leaves the set of
  // pairs untouched.
  std::string key;
  bool added = false;
  vexaStatus status;
  try {
    key = sdMakeNetworkServiceKey(network, service);
  } catch (const std::bad_alloc&) {
    return PairStep::kNoMemory;
  }
  {
    StoreLock hold(store);
    status = insertPair(store, key, &added);
  }
  if (status != VEXA_SUCCESS) return PairStep::kRefused;
  // With a persist value other than 1, the pair is added in memory and logged, but the file is not
  // written.
  if (persist == 1) {
    *written = persistOrUndo(store, sdStoreNetworkServicePairs, [&] {
      // A pair that was listed before this call must survive a failed write. Added a second time,
      // it leaves added false, and the undo does nothing.
      if (added) removePair(store, key);
    });
    if (*written != VEXA_SUCCESS) return PairStep::kNotStored;
  }
  logConfigChange("Authorized network service pair [%s:%s].",
                  log::Escaped(orEmpty(network)).c_str(), log::Escaped(orEmpty(service)).c_str());
  return PairStep::kDone;
}

}  // namespace

vexaStatus sdAddNetworkServicePair(const char* network, const char* service, int persist,
                                   char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  vexaStatus written = VEXA_SUCCESS;
  switch (addPair(*store, network, service, persist, &written)) {
    case PairStep::kDone:
      return VEXA_SUCCESS;
    case PairStep::kNoMemory:
      say(message, size, kPairNoMemory);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    case PairStep::kRefused:
      say(message, size, kPairRefused);
      return VEXA_INVALID_ARGUMENT;
    case PairStep::kNotStored:
      break;
  }
  return VEXA_IO_FAILED;
}

// Splits at the first slash: "a/b/c" becomes network "a" and service "b/c". Errors go to
// _vexa_derror, and a failed write returns the status of the write itself, not a general I/O
// error.
vexaStatus sdAddNetworkServicePairText(const char* text, int persist) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  const char* slash = text != nullptr ? std::strchr(text, '/') : nullptr;
  PairStep step = PairStep::kNoMemory;
  vexaStatus written = VEXA_SUCCESS;
  if (slash != nullptr) {
    try {
      const std::string network(text, static_cast<size_t>(slash - text));
      step = addPair(*store, network.c_str(), slash + 1, persist, &written);
    } catch (const std::bad_alloc&) {
      step = PairStep::kNoMemory;
    }
  }
  switch (step) {
    case PairStep::kDone:
      return VEXA_SUCCESS;
    case PairStep::kNoMemory:
      _vexa_derror("%s", kPairFailure);
      return VEXA_MEMORY_ALLOCATION_FAILED;
    case PairStep::kRefused:
      _vexa_derror("%s", kPairRefused);
      return VEXA_INVALID_ARGUMENT;
    case PairStep::kNotStored:
      break;
  }
  _vexa_derror("%s", kPairsNotStored);
  return written;
}

vexaStatus sdRemoveNetworkServicePair(const char* text, int persist, char* message, size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  std::string key;
  try {
    const char* slash = std::strchr(text, '/');
    // Text without a slash gives an empty key. The lookup below is then skipped, and the caller is
    // told that the pair is not listed.
    key = slash != nullptr
              ? sdMakeNetworkServiceKey(std::string(text, slash - text).c_str(), slash + 1)
              : std::string();
  } catch (const std::bad_alloc&) {
    say(message, size, kPairRemoveNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  bool listed = false;
  if (!key.empty()) {
    StoreLock hold(*store);
    listed =
        _vexaHash_Get(store->pairs, key.data(), static_cast<uint32_t>(key.size()), 0) != nullptr;
    if (listed) removePair(*store, key);
  }
  if (!listed) {
    say(message, size, kPairNotListed);
    return VEXA_INVALID_ARGUMENT;
  }
  if (persist == 1) {
    // The key was in the set a moment ago: taking it back in needs no
    // more than the set had.
    if (vexaStatus status =
            persistOrUndo(*store, sdStoreNetworkServicePairs, [&] { insertPair(*store, key); });
        status != VEXA_SUCCESS) {
      say(message, size, kPairsNotStored);
      return status;
    }
  }
  std::string shown;
  try {
    shown = text;
    // The slash is certain to be there: a pair counts as listed if its key was built, and that
    // takes a slash. The pair is logged with a colon, as it is when added.
    shown[shown.find('/')] = ':';
  } catch (const std::bad_alloc&) {
    say(message, size, kPairLogNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  logConfigChange("Unauthorized network service pair [%s].",
                  log::Escaped(orEmpty(shown.c_str())).c_str());
  return VEXA_SUCCESS;
}

// Replaces both halves together. A null or empty argument clears its half: network "n" with a null
// service leaves a default network and no default service.
vexaStatus sdSetDefaultNetworkService(const char* network, const char* service, char* message,
                                      size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  std::string wantedNetwork, wantedService, oldNetwork, oldService;
  bool hadNetwork = false, hadService = false;
  try {
    wantedNetwork = network != nullptr ? network : "";
    wantedService = service != nullptr ? service : "";
    StoreLock hold(*store);
    oldNetwork = store->defaultNetwork;
    oldService = store->defaultService;
    hadNetwork = store->hasDefaultNetwork;
    hadService = store->hasDefaultService;
    // The flags have to be set before the swaps, because afterwards wantedNetwork and
    // wantedService hold the previous values. The swaps allocate nothing, so once the old values
    // are copied this sequence cannot stop halfway.
    store->hasDefaultNetwork = !wantedNetwork.empty();
    store->hasDefaultService = !wantedService.empty();
    store->defaultNetwork.swap(wantedNetwork);
    store->defaultService.swap(wantedService);
  } catch (const std::bad_alloc&) {
    // Nothing is replaced before every copy is made.
    say(message, size, kDefaultNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  const vexaStatus status = persistOrUndo(*store, sdStoreDefaults, [&] {
    // Puts back strings and flags together, since sdDefaultNetworkService reads a string when its
    // flag is set. Swapping needs no memory, so the undo cannot fail for lack of it.
    store->defaultNetwork.swap(oldNetwork);
    store->defaultService.swap(oldService);
    store->hasDefaultNetwork = hadNetwork;
    store->hasDefaultService = hadService;
  });
  if (status != VEXA_SUCCESS) {
    say(message, size, kDefaultNotStored);
    return status;
  }
  logConfigChange("Set default network service pair [%s:%s].",
                  log::Escaped(orEmpty(network)).c_str(), log::Escaped(orEmpty(service)).c_str());
  return VEXA_SUCCESS;
}

// ---- Subjects --------------------------------------------------------------

vexaStatus sdAddAuthorizedSubject(int32_t list, const char* subject, int persist, char* message,
                                  size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  if ((list != kSdPublishable && list != kSdSubscribable) || subject == nullptr)
    return VEXA_INVALID_ARGUMENT;
  bool added = false;
  vexaStatus status;
  {
    StoreLock hold(*store);
    status = insertSubject(*store, list, subject, &added);
  }
  if (status == VEXA_INVALID_ARGUMENT) say(message, size, kSubjectRefused);
  if (status != VEXA_SUCCESS) return status;
  if (persist == 1) {
    status = persistOrUndo(*store, sdStoreSubjects, [&] {
      // As with pairs, a pattern that was already listed stays listed when the file cannot be
      // written; one added by this call is taken out again.
      if (added) removeSubject(*store, list, subject);
    });
    if (status != VEXA_SUCCESS) {
      say(message, size, kSubjectNotStored);
      return status;
    }
  }
  logConfigChange(list == kSdPublishable ? "Authorized publishable subject [%s]."
                                         : "Authorized subscribable subject [%s].",
                  log::Escaped(orEmpty(subject)).c_str());
  return VEXA_SUCCESS;
}

vexaStatus sdRemoveAuthorizedSubject(int32_t list, const char* subject, int persist, char* message,
                                     size_t size) {
  sdStore* store = currentStore();
  if (store == nullptr) return kSdNotInitialized;
  if ((list != kSdPublishable && list != kSdSubscribable) || subject == nullptr)
    return VEXA_INVALID_ARGUMENT;
  // The converted form serves to reject text that is not a subject, or one with no elements,
  // before the list is touched. The removal itself works from the text.
  char binary[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(binary, sizeof binary, subject) <= 0 ||
      _vexaSubject_ElementCount(binary) == 0)
    return VEXA_INVALID_SUBJECT;
  // Looked up and removed under one hold of the lock, with no allocation
  // that could pass for a pattern not listed.
  vexaStatus status;
  {
    StoreLock hold(*store);
    status = removeSubject(*store, list, subject);
  }
  if (status != VEXA_SUCCESS) {
    say(message, size, status == VEXA_NOT_FOUND ? kSubjectNotListed : kSubjectNotRemoved);
    return VEXA_INVALID_ARGUMENT;
  }
  if (persist == 1) {
    status = persistOrUndo(*store, sdStoreSubjects, [&] { insertSubject(*store, list, subject); });
    if (status != VEXA_SUCCESS) {
      say(message, size, kSubjectsNotStored);
      return status;
    }
    logConfigChange(list == kSdPublishable ? "Unauthorized publishable subject [%s]."
                                           : "Unauthorized subscribable subject [%s].",
                    log::Escaped(orEmpty(subject)).c_str());
  }
  return VEXA_SUCCESS;
}

}  // namespace vexa::qvd
