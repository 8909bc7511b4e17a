// The store's life: the tables and their updates, the record writers, the
// start-up scans that load records 2000 to 2004, and the clear and destroy
// at stop.
//
// Loading keeps every record it cannot apply unless the record's content
// is itself invalid: those are deleted after the scans (a user record
// without a name or with an unknown password flag; a certificate record of
// an unknown user, without its fields, with an id the counter cannot pass,
// or whose certificate does not parse). A record that failed for want of
// memory or through the TLS library stays for the next start. Bad entries
// of the pair and subject records are dropped and the record is written
// again from what was loaded; a user record that holds its password in
// clear is written again with the hash, and the old copies of user records
// left in the file's free space are overwritten.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "client_link_certificate.h"
#include "daemon.h"
#include "derror.h"
#include "dr_message_record.h"
#include "dr_scrub.h"
#include "options.h"
#include "sd_store_state.h"
#include "store_record.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kHashBuckets = 64;
constexpr size_t kMinReadBuffer = 8192;
constexpr size_t kNotedGrowth = 256;
// Records larger than this are not read (a certificate file is at most
// 1 MiB).
constexpr uint64_t kMaxRecordLength = 64u << 20;
constexpr size_t kPairTextSize = 1024;

constexpr char kFieldService[] = "service";
constexpr char kFieldNetwork[] = "network";
constexpr char kFieldName[] = "un";
constexpr char kFieldPassword[] = "pw";
constexpr char kFieldHashed[] = "pwt";
constexpr char kFieldId[] = "ci";
constexpr char kFieldPosition[] = "cin";
constexpr char kFieldPem[] = "pe";
constexpr char kFieldSource[] = "p";
constexpr char kFieldAdded[] = "ad";
constexpr char kFieldPair[] = "network_service";
constexpr char kFieldPublishable[] = "pub_subject";
constexpr char kFieldSubscribable[] = "sub_subject";

sdStore* current = nullptr;

// ---- Fields --------------------------------------------------------------

// The first field of that name: true when there is one.
bool fieldOf(vexaMsg message, const char* name, vexaMsgField* field) {
  *field = vexaMsgField{};
  return vexaMsg_GetFieldEx(message, name, field, 0) == VEXA_SUCCESS;
}

// The text of a String field that ends in its NUL.
bool terminatedText(const vexaMsgField& field, std::string* text) {
  if (field.type != VEXAMSG_STRING || field.size == 0 || field.data.str == nullptr ||
      field.data.str[field.size - 1] != '\0')
    return false;
  *text = std::string(field.data.str, field.size - 1);
  return true;
}

// ---- Writing records -------------------------------------------------------

// Encodes with `fill` under the store lock, then writes outside it under
// the file lock (a record gone from the file is appended again).
template <typename Fill>
vexaStatus storeRecord(sdStore& store, int32_t kind, uint64_t* id, Fill fill) {
  return dr::storeMessageRecord(store.file, store.fileLock, kind, id,
                                [&](vexaMsg message) -> vexaStatus {
                                  try {
                                    StoreLock hold(store);
                                    return fill(message);
                                  } catch (const std::bad_alloc&) {
                                    return VEXA_MEMORY_ALLOCATION_FAILED;
                                  }
                                });
}

std::string textOf(const void* item) { return static_cast<const char*>(item); }

// Every pattern of the list; throws std::bad_alloc rather than give part of
// them, as the sublist hands out what it gathered before it ran out of
// memory and a record written from that would lose the rest.
std::vector<std::string> patternsOf(vexaSublist* list) {
  std::vector<std::string> patterns;
  if (list == nullptr) return patterns;
  vexaDpa* all = _vexaSublist_All(list);
  if ((all != nullptr ? all->count : 0) < _vexaSublist_Count(list)) throw std::bad_alloc();
  if (all != nullptr)
    for (int32_t i = 0; i < all->count; ++i) patterns.push_back(textOf(all->items[i]));
  return patterns;
}

// ---- Freeing ---------------------------------------------------------------

void freeUser(sdStore& store, sdUser* user) {
  for (sdUserCertificate* certificate : user->certificates) {
    _vexaU64Hash_Remove(store.byId, certificate->id);
    _vexaHash_Set(store.byDer, certificate->der.data(),
                  static_cast<uint32_t>(certificate->der.size()), 0, 0, nullptr);
    sdFreeCertificate(certificate);
  }
  user->certificates.clear();
  explicit_bzero(user->password.data(), user->password.size());
  delete user;
}

void freePatterns(vexaSublist* list) {
  if (list == nullptr) return;
  std::vector<void*> items;
  if (vexaDpa* all = _vexaSublist_All(list)) items.assign(all->items, all->items + all->count);
  for (void* item : items) {
    char subject[VEXA_SUBJECT_BUFFER_SIZE];
    if (_vexaSubject_InitFromString(subject, sizeof subject, static_cast<char*>(item)) > 0)
      _vexaSublist_Remove(list, subject, item);
    std::free(item);
  }
}

// Frees the contents of every table (store lock held).
void clearTables(sdStore& store) {
  if (store.users != nullptr) {
    std::vector<sdUser*> users;
    _vexaStringHash_ResetIterator(store.users);
    const char* name = nullptr;
    void* value = nullptr;
    while (_vexaStringHash_Next(store.users, &name, &value))
      users.push_back(static_cast<sdUser*>(value));
    _vexaStringHash_Empty(store.users);
    for (sdUser* user : users) freeUser(store, user);
  }
  if (store.byId != nullptr) _vexaU64Hash_Empty(store.byId);
  if (store.pairs != nullptr) {
    vexaHashIterator iterator;
    _vexaHash_IteratorInit(store.pairs, &iterator);
    const void* key = nullptr;
    uint32_t length = 0;
    void* value = nullptr;
    while (_vexaHash_NextWithLength(&iterator, &key, &length, &value))
      _vexaHash_RemoveCurrent(&iterator);
  }
  freePatterns(store.publishable);
  freePatterns(store.subscribable);
  store.hasDefaultNetwork = store.hasDefaultService = false;
  store.defaultNetwork.clear();
  store.defaultService.clear();
}

void destroyTables(sdStore* store) {
  if (store == nullptr) return;
  clearTables(*store);
  if (store->users != nullptr) _vexaStringHash_Destroy(store->users);
  if (store->byId != nullptr) _vexaU64Hash_Destroy(store->byId);
  if (store->byDer != nullptr) _vexaHash_Destroy(store->byDer);
  if (store->pairs != nullptr) _vexaHash_Destroy(store->pairs);
  if (store->publishable != nullptr) _vexaSublist_Destroy(store->publishable);
  if (store->subscribable != nullptr) _vexaSublist_Destroy(store->subscribable);
}

// ---- The start-up scans ----------------------------------------------------

enum class Applied { kDone, kInvalid, kKept };

struct Loading {
  sdStore* store = nullptr;
  int pass = 1;
  std::vector<unsigned char> buffer;
  std::vector<uint64_t> invalid;        // deleted after the scans
  std::vector<std::string> plainUsers;  // written again with their hash
  std::vector<std::string> keptUsers;   // records kept without their user
  bool pairsDropped = false, pairsKept = false;
  bool subjectsDropped = false, subjectsKept = false;
  bool userDeleted = false;
  bool failed = false;  // memory ran out where a record could be lost
};

void note(Loading& loading, uint64_t id) {
  try {
    if (loading.invalid.size() == loading.invalid.capacity())
      loading.invalid.reserve(loading.invalid.size() + kNotedGrowth);
    loading.invalid.push_back(id);
  } catch (const std::bad_alloc&) {
    _vexa_derror("Error: Out-of-memory on start-up.");
  }
}

Applied applyDefaults(sdStore& store, uint64_t id, vexaMsg message) {
  store.defaultsRecordId = id;
  vexaMsgField field;
  std::string text;
  StoreLock hold(store);
  if (fieldOf(message, kFieldService, &field) && terminatedText(field, &text) && !text.empty()) {
    store.defaultService = text;
    store.hasDefaultService = true;
  }
  if (fieldOf(message, kFieldNetwork, &field) && terminatedText(field, &text) && !text.empty()) {
    store.defaultNetwork = text;
    store.hasDefaultNetwork = true;
  }
  return Applied::kDone;
}

Applied applyUser(Loading& loading, uint64_t id, vexaMsg message) {
  sdStore& store = *loading.store;
  vexaMsgField field;
  std::string name;
  if (!fieldOf(message, kFieldName, &field) || !terminatedText(field, &name) || name.empty()) {
    _vexa_derror("Error: User record could not be read.");
    return Applied::kInvalid;
  }
  std::string password;
  bool readable = true;
  if (fieldOf(message, kFieldPassword, &field)) readable = terminatedText(field, &password);
  uint32_t hashed = 0;
  if (readable && fieldOf(message, kFieldHashed, &field)) {
    readable = field.type == VEXAMSG_U32;
    if (readable) hashed = field.data.u32;
  }
  const bool applicable = readable && hashed <= 1;
  vexaStatus status = applicable ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT;
  if (status == VEXA_SUCCESS) {
    StoreLock hold(store);
    sdUser* user = nullptr;
    status = insertUser(store, name.c_str(), &user);
    if (status == VEXA_SUCCESS) status = sdUserSetPasswordValue(user, password.c_str(), hashed);
    if (status == VEXA_SUCCESS) {
      user->recordId = id;
    } else if (user != nullptr) {
      removeUser(store, user);
    }
  }
  const bool plain = status == VEXA_SUCCESS && hashed == 0 && !password.empty();
  explicit_bzero(password.data(), password.size());
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Error: User %s could not be created.", log::Escaped(name).c_str());
    // A record that no start can apply is deleted, its clear password with
    // it: one whose password or flag does not read or whose flag is
    // unknown, and one whose name a record read before holds (that record
    // stays the user's; this one would take its place at the start after
    // the user is removed). One that failed for want of memory or in the
    // hashing is kept for the next start, which applies it.
    if (!applicable || status == kSdAlreadyExists) {
      loading.userDeleted = true;
      return Applied::kInvalid;
    }
    try {
      loading.keptUsers.push_back(name);
    } catch (const std::bad_alloc&) {
      // Without the note the user's certificate records would be taken
      // for those of an unknown user: nothing is deleted after this start.
      loading.failed = true;
    }
    return Applied::kKept;
  }
  if (plain) loading.plainUsers.push_back(name);
  return Applied::kDone;
}

// A status of parsing that comes from the library or from memory rather
// than from the bytes.
bool transientFailure(vexaStatus status) {
  return status == VEXA_MEMORY_ALLOCATION_FAILED || status == kSdSslError ||
         status == kSdAlgorithmError;
}

// An id the counter can pass: neither 0 nor the largest.
bool usableId(const vexaMsgField& field) {
  return field.type == VEXAMSG_U64 && field.data.u64 != 0 && field.data.u64 != UINT64_MAX;
}

// Raises the counter above the record's id whatever becomes of the record:
// one kept for the next start (its user kept, its parse failed for want of
// memory or in the TLS library) still holds its id, and a certificate
// added meanwhile must not take it, or the next start would refuse one of
// the two.
void reserveCertificateId(sdStore& store, vexaMsg message) {
  vexaMsgField field;
  if (!fieldOf(message, kFieldId, &field) || !usableId(field)) return;
  StoreLock hold(store);
  if (field.data.u64 >= store.nextCertificateId) store.nextCertificateId = field.data.u64 + 1;
}

Applied applyCertificate(Loading& loading, uint64_t id, vexaMsg message) {
  sdStore& store = *loading.store;
  reserveCertificateId(store, message);
  vexaMsgField field;
  std::string name;
  if (!fieldOf(message, kFieldName, &field) || !terminatedText(field, &name)) {
    _vexa_derror("Error: Certificate record could not be read.");
    return Applied::kInvalid;
  }
  void* found = nullptr;
  {
    StoreLock hold(store);
    if (_vexaStringHash_Get(store.users, name.c_str(), &found) != VEXA_SUCCESS) found = nullptr;
  }
  if (found == nullptr && std::find(loading.keptUsers.begin(), loading.keptUsers.end(), name) !=
                              loading.keptUsers.end()) {
    // The user's own record is kept for the next start.
    _vexa_derror("Error: User certificate could not be assigned to a user.");
    return Applied::kKept;
  }
  if (found == nullptr) {
    _vexa_derror("Warning: Discarding certificate record for unknown user: %s.",
                 log::Escaped(name).c_str());
    return Applied::kInvalid;
  }
  auto* owner = static_cast<sdUser*>(found);
  vexaMsgField idField, positionField, pemField;
  if (!fieldOf(message, kFieldId, &idField) || !usableId(idField) ||
      !fieldOf(message, kFieldPosition, &positionField) || positionField.type != VEXAMSG_U32 ||
      !fieldOf(message, kFieldPem, &pemField) || pemField.type != VEXAMSG_OPAQUE ||
      pemField.size == 0 || pemField.data.buf == nullptr) {
    _vexa_derror("Error: Certificate record could not be read.");
    return Applied::kInvalid;
  }
  const uint64_t certificateId = idField.data.u64;
  sdUserCertificate* certificate = nullptr;
  vexaStatus status = sdParseCertificate(pemField.data.buf, pemField.size, nullptr, &certificate);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Error: Certificate could not be created from store file information.");
    return transientFailure(status) ? Applied::kKept : Applied::kInvalid;
  }
  try {
    certificate->id = certificateId;
    certificate->recordId = id;
    std::string source;
    if (fieldOf(message, kFieldSource, &field) && terminatedText(field, &source))
      certificate->source = std::move(source);
    if (fieldOf(message, kFieldAdded, &field) && field.type == VEXAMSG_DATETIME)
      certificate->added = field.data.date;
  } catch (const std::bad_alloc&) {
    sdFreeCertificate(certificate);
    _vexa_derror("Error: Certificate could not be created from store file information.");
    return Applied::kKept;
  }
  {
    StoreLock hold(store);
    status = insertCertificate(store, owner, certificate, positionField.data.u32);
  }
  if (status != VEXA_SUCCESS) {
    sdFreeCertificate(certificate);
    _vexa_derror(status == VEXA_MEMORY_ALLOCATION_FAILED
                     ? "Error: User certificate could not be assigned to a user."
                     : "Error: Certificate could not be created from store file information.");
    return Applied::kKept;
  }
  return Applied::kDone;
}

// Each field of the name in turn, with its instance number from 1.
template <typename Visit>
void forEachField(vexaMsg message, const char* name, Visit visit) {
  for (uint32_t instance = 1;; ++instance) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldInstance(message, name, &field, instance) != VEXA_SUCCESS) return;
    visit(field);
  }
}

Applied applyPairs(Loading& loading, uint64_t id, vexaMsg message) {
  sdStore& store = *loading.store;
  store.pairsRecordId = id;
  bool dropped = false, kept = false;
  forEachField(message, kFieldPair, [&](const vexaMsgField& field) {
    std::string text;
    const size_t slash = terminatedText(field, &text) ? text.find('/') : std::string::npos;
    if (slash == std::string::npos) {
      _vexa_derror("Failure adding network and service.");
      dropped = true;
      return;
    }
    vexaStatus status;
    try {
      const std::string network = text.substr(0, slash);
      const std::string service = text.substr(slash + 1);
      StoreLock hold(store);
      status = insertPair(store, sdMakeNetworkServiceKey(network.c_str(), service.c_str()));
    } catch (const std::bad_alloc&) {
      status = VEXA_MEMORY_ALLOCATION_FAILED;
    }
    if (status != VEXA_SUCCESS) {
      _vexa_derror("Cannot add network and service");
      kept = true;
    }
  });
  loading.pairsDropped |= dropped;
  loading.pairsKept |= kept;
  return Applied::kDone;
}

Applied applySubjects(Loading& loading, uint64_t id, vexaMsg message) {
  sdStore& store = *loading.store;
  store.subjectsRecordId = id;
  bool dropped = false, kept = false;
  for (int32_t list : {kSdPublishable, kSdSubscribable}) {
    forEachField(message, list == kSdPublishable ? kFieldPublishable : kFieldSubscribable,
                 [&](const vexaMsgField& field) {
                   std::string text;
                   vexaStatus status = VEXA_INVALID_SUBJECT;
                   try {
                     if (terminatedText(field, &text)) {
                       StoreLock hold(store);
                       status = insertSubject(store, list, text.c_str());
                     }
                   } catch (const std::bad_alloc&) {
                     status = VEXA_MEMORY_ALLOCATION_FAILED;
                   }
                   if (status == VEXA_SUCCESS) return;
                   _vexa_derror("Cannot add subject to list.");
                   // Only a pattern that is not a subject is invalid: the
                   // list refuses a valid one for want of memory alone.
                   if (status == VEXA_INVALID_SUBJECT)
                     dropped = true;
                   else
                     kept = true;
                 });
  }
  loading.subjectsDropped |= dropped;
  loading.subjectsKept |= kept;
  return Applied::kDone;
}

// A record that could not be read or decoded for want of memory: it stays
// in the file, but what it held may be needed to judge later records (a
// user for her certificates), so nothing is deleted after this start.
vexaMsg outOfMemoryReading(Loading& loading) {
  _vexa_derror("Error: Out of memory reading configuration file.");
  loading.failed = true;
  return nullptr;
}

// The record's data decoded, or none (logged).
vexaMsg readRecord(Loading& loading, vexaDr* file, uint64_t id, uint64_t length) {
  if (length == 0 || length > kMaxRecordLength) {
    _vexa_derror("Error: Configuration file could not be read.");
    return nullptr;
  }
  if (loading.buffer.size() < length) {
    try {
      const size_t wanted = static_cast<size_t>(length) * 2;
      loading.buffer.resize(wanted < kMinReadBuffer ? kMinReadBuffer : wanted);
    } catch (const std::bad_alloc&) {
      return outOfMemoryReading(loading);
    }
  }
  if (_vexaDr_Get(file, id, loading.buffer.data(), static_cast<int32_t>(length)) != VEXA_SUCCESS) {
    _vexa_derror("Error: Configuration file could not be read.");
    return nullptr;
  }
  vexaMsg message = nullptr;
  vexaStatus status = _vexaMsg_CreateFromBytesChecked(&message, loading.buffer.data(),
                                                      static_cast<uint32_t>(length));
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) return outOfMemoryReading(loading);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Error: Corrupted configuration file.");
    return nullptr;
  }
  // The fields are indexed here, once: a lookup that ran out of memory
  // while indexing would pass for a missing field, and a later lookup of
  // the same record could then succeed. A record whose fields do not scan
  // is left to its lookups to judge.
  uint32_t fields = 0;
  if (vexaMsg_GetNumFields(message, &fields) == VEXA_MEMORY_ALLOCATION_FAILED) {
    vexaMsg_Destroy(message);
    return outOfMemoryReading(loading);
  }
  return message;
}

Applied apply(Loading& loading, uint64_t id, uint64_t kind, vexaMsg message) {
  switch (kind) {
    case kSdDefaultsRecord:
      return applyDefaults(*loading.store, id, message);
    case kSdUserRecord:
      return applyUser(loading, id, message);
    case kSdCertificateRecord:
      return applyCertificate(loading, id, message);
    case kSdPairsRecord:
      return applyPairs(loading, id, message);
    default:
      return applySubjects(loading, id, message);
  }
}

int64_t onRecord(vexaDr* file, uint64_t id, uint64_t length, uint64_t kind, void* closure) {
  Loading& loading = *static_cast<Loading*>(closure);
  const bool wanted = loading.pass == 1 ? kind == kSdDefaultsRecord || kind == kSdUserRecord ||
                                              kind == kSdPairsRecord || kind == kSdSubjectsRecord
                                        : kind == kSdCertificateRecord;
  if (!wanted) return 0;
  vexaMsg message = readRecord(loading, file, id, length);
  if (message == nullptr) return 0;
  Applied applied = Applied::kKept;
  try {
    applied = apply(loading, id, kind, message);
  } catch (const std::bad_alloc&) {
    // What the record held may be needed to judge later records (a user
    // for its certificates): nothing is deleted after this start.
    _vexa_derror("Error: Out-of-memory on start-up.");
    loading.failed = true;
  }
  vexaMsg_Destroy(message);
  if (applied == Applied::kInvalid) note(loading, id);
  return 0;
}

// What the scans leave to do: deleting invalid records, writing again the
// records that lost entries or held a clear password, and overwriting the
// old copies of user records.
void finishLoading(sdStore& store, Loading& loading) {
  {
    FileLock hold(store);
    dr::scrubOldCopies(store.file, kSdUserRecord);
    if (!loading.failed)
      for (uint64_t id : loading.invalid) _vexaDr_Delete(store.file, id);
  }
  bool rewritten = false;
  for (const std::string& name : loading.plainUsers) {
    void* found = nullptr;
    {
      StoreLock hold(store);
      if (_vexaStringHash_Get(store.users, name.c_str(), &found) != VEXA_SUCCESS) continue;
    }
    if (sdStoreUser(store, *static_cast<sdUser*>(found)) == VEXA_SUCCESS) rewritten = true;
  }
  // A record is written again from memory only when memory holds all that
  // the record could give.
  if (!loading.failed && loading.pairsDropped && !loading.pairsKept)
    sdStoreNetworkServicePairs(store);
  if (!loading.failed && loading.subjectsDropped && !loading.subjectsKept) sdStoreSubjects(store);
  if (!rewritten && !loading.userDeleted && loading.invalid.empty()) return;
  FileLock hold(store);
  if (dr::scrubOldCopies(store.file, kSdUserRecord) == VEXA_SUCCESS) _vexaDr_Truncate(store.file);
}

vexaStatus makeStore(sdStore** made) {
  auto* store = new (std::nothrow) sdStore;
  if (store == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (__vexaMutex_Create(&store->lock) != VEXA_SUCCESS) {
    delete store;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  store->publishable = _vexaSublist_Create();
  store->subscribable = _vexaSublist_Create();
  store->pairs = _vexaHash_Create(kHashBuckets);
  store->users = _vexaStringHash_Create(kHashBuckets);
  store->byId = _vexaU64Hash_Create(kHashBuckets);
  store->byDer = _vexaHash_Create(kHashBuckets);
  if (store->publishable == nullptr || store->subscribable == nullptr || store->pairs == nullptr ||
      store->users == nullptr || store->byId == nullptr || store->byDer == nullptr) {
    destroyTables(store);
    __vexaMutex_Destroy(&store->lock);
    delete store;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  *made = store;
  return VEXA_SUCCESS;
}

void registerClientLinks() {
  vantikRegisterUse(kVantikUseDaemonToClients, kVantikDaemonToClientsLabel,
                    tls::sdRegisterClientLinkCertificate, nullptr);
}

}  // namespace

sdStore* currentStore() { return current; }

void say(char* message, size_t size, const char* sentence) {
  if (message != nullptr && size > 0) _vexa_snprintf(message, size, "%s", sentence);
}

// ---- Table updates ---------------------------------------------------------

std::string sdMakeNetworkServiceKey(const char* network, const char* service) {
  std::string key(network != nullptr ? network : "");
  key.push_back('\0');
  key.append(service != nullptr ? service : "");
  key.push_back('\0');
  return key;
}

bool sdSplitNetworkServiceKey(const void* key, size_t length, std::string* network,
                              std::string* service) {
  const char* bytes = static_cast<const char*>(key);
  if (bytes == nullptr || length < 2 || bytes[length - 1] != '\0') return false;
  const char* end = static_cast<const char*>(std::memchr(bytes, '\0', length));
  const size_t networkLength = static_cast<size_t>(end - bytes);
  // Exactly two NULs: the one after the network and the last.
  if (networkLength + 1 == length ||
      std::memchr(end + 1, '\0', length - networkLength - 2) != nullptr)
    return false;
  network->assign(bytes, networkLength);
  service->assign(end + 1, length - networkLength - 2);
  return true;
}

std::string sdFormatNetworkServiceKey(const void* key, size_t length) {
  std::string network, service;
  if (!sdSplitNetworkServiceKey(key, length, &network, &service)) return {};
  char text[kPairTextSize];
  _vexa_snprintf(text, sizeof text, "%s/%s", network.c_str(), service.c_str());
  return text;
}

vexaStatus insertPair(sdStore& store, const std::string& key, bool* added) {
  if (added != nullptr) *added = false;
  const auto length = static_cast<uint32_t>(key.size());
  if (_vexaHash_Get(store.pairs, key.data(), length, 0) != nullptr) return VEXA_SUCCESS;
  if (_vexaHash_Set(store.pairs, key.data(), length, 0, 1, &store) != 1)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  if (added != nullptr) *added = true;
  return VEXA_SUCCESS;
}

void removePair(sdStore& store, const std::string& key) {
  _vexaHash_Set(store.pairs, key.data(), static_cast<uint32_t>(key.size()), 0, 0, nullptr);
}

vexaStatus insertSubject(sdStore& store, int32_t list, const char* text, bool* added) {
  if (added != nullptr) *added = false;
  vexaSublist* patterns = list == kSdPublishable    ? store.publishable
                          : list == kSdSubscribable ? store.subscribable
                                                    : nullptr;
  if (patterns == nullptr || text == nullptr) return VEXA_INVALID_ARGUMENT;
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(subject, sizeof subject, text) <= 0 ||
      _vexaSubject_ElementCount(subject) == 0)
    return VEXA_INVALID_SUBJECT;
  if (vexaDpa* listed = _vexaSublist_GetLiteral(patterns, subject))
    for (int32_t i = 0; i < listed->count; ++i)
      if (std::strcmp(static_cast<const char*>(listed->items[i]), text) == 0) return VEXA_SUCCESS;
  char* item = strdup(text);
  if (item == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (_vexaSublist_Insert(patterns, subject, item) != 1) {
    std::free(item);
    return VEXA_INVALID_ARGUMENT;
  }
  if (added != nullptr) *added = true;
  return VEXA_SUCCESS;
}

vexaStatus removeSubject(sdStore& store, int32_t list, const char* text) {
  vexaSublist* patterns = list == kSdPublishable ? store.publishable : store.subscribable;
  char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (text == nullptr || _vexaSubject_InitFromString(subject, sizeof subject, text) <= 0)
    return VEXA_NOT_FOUND;
  vexaDpa* listed = _vexaSublist_GetLiteral(patterns, subject);
  for (int32_t i = 0; listed != nullptr && i < listed->count; ++i) {
    void* item = listed->items[i];
    if (std::strcmp(static_cast<const char*>(item), text) != 0) continue;
    if (_vexaSublist_Remove(patterns, subject, item) <= 0) return VEXA_INVALID_ARGUMENT;
    std::free(item);
    return VEXA_SUCCESS;
  }
  return VEXA_NOT_FOUND;
}

vexaStatus insertUser(sdStore& store, const char* name, sdUser** made) {
  *made = nullptr;
  if (name == nullptr || name[0] == '\0') return VEXA_INVALID_ARGUMENT;
  void* found = nullptr;
  if (_vexaStringHash_Get(store.users, name, &found) == VEXA_SUCCESS) return kSdAlreadyExists;
  auto* user = new (std::nothrow) sdUser;
  if (user == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  try {
    user->name = name;
  } catch (const std::bad_alloc&) {
    delete user;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (vexaStatus status = _vexaStringHash_Set(store.users, name, user); status != VEXA_SUCCESS) {
    delete user;
    return status;
  }
  *made = user;
  return VEXA_SUCCESS;
}

void removeUser(sdStore& store, sdUser* user) {
  if (user == nullptr) return;
  _vexaStringHash_Remove(store.users, user->name.c_str());
  freeUser(store, user);
}

namespace {
void renumber(sdUser& owner) {
  uint32_t position = 1;
  for (sdUserCertificate* entry : owner.certificates) entry->position = position++;
}
}  // namespace

vexaStatus insertCertificate(sdStore& store, sdUser* owner, sdUserCertificate* certificate,
                             uint32_t position) {
  if (owner == nullptr || certificate == nullptr || certificate->der.empty())
    return VEXA_INVALID_ARGUMENT;
  void* found = nullptr;
  if (_vexaU64Hash_Get(store.byId, certificate->id, &found) == VEXA_SUCCESS)
    return kSdConflictingId;
  const auto length = static_cast<uint32_t>(certificate->der.size());
  if (_vexaHash_Get(store.byDer, certificate->der.data(), length, 0) != nullptr)
    return VEXA_ALREADY_EXISTS;
  if (_vexaU64Hash_Set(store.byId, certificate->id, certificate) != VEXA_SUCCESS)
    return VEXA_MEMORY_ALLOCATION_FAILED;
  if (_vexaHash_Set(store.byDer, certificate->der.data(), length, 0, 0, certificate) != 1) {
    _vexaU64Hash_Remove(store.byId, certificate->id);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  std::vector<sdUserCertificate*>& list = owner->certificates;
  size_t at = list.size();
  if (position != 0)
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]->recordPosition == 0 || list[i]->recordPosition > position) {
        at = i;
        break;
      }
  try {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), certificate);
  } catch (const std::bad_alloc&) {
    _vexaU64Hash_Remove(store.byId, certificate->id);
    _vexaHash_Set(store.byDer, certificate->der.data(), length, 0, 0, nullptr);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  certificate->owner = owner;
  certificate->recordPosition = position;
  renumber(*owner);
  return VEXA_SUCCESS;
}

void removeCertificate(sdStore& store, sdUserCertificate* certificate) {
  if (certificate == nullptr) return;
  _vexaU64Hash_Remove(store.byId, certificate->id);
  _vexaHash_Set(store.byDer, certificate->der.data(),
                static_cast<uint32_t>(certificate->der.size()), 0, 0, nullptr);
  if (sdUser* owner = certificate->owner) {
    std::erase(owner->certificates, certificate);
    renumber(*owner);
  }
  sdFreeCertificate(certificate);
}

// ---- Record writers --------------------------------------------------------

vexaStatus sdStoreUser(sdStore& store, sdUser& user) {
  vexaStatus status =
      storeRecord(store, kSdUserRecord, &user.recordId, [&](vexaMsg message) -> vexaStatus {
        vexaStatus added = vexaMsg_AddStringEx(message, kFieldName, user.name.c_str(), 0);
        if (added == VEXA_SUCCESS)
          added = vexaMsg_AddStringEx(message, kFieldPassword, user.password.c_str(), 0);
        if (added == VEXA_SUCCESS) added = vexaMsg_AddU32Ex(message, kFieldHashed, user.hashed, 0);
        return added;
      });
  if (status != VEXA_SUCCESS)
    _vexa_derror("Error: Could not record user into store file: %s.", sdAnyStatusText(status));
  return status;
}

vexaStatus sdStoreCertificate(sdStore& store, sdUserCertificate& certificate, int64_t position) {
  uint32_t written = 0;
  vexaStatus status = storeRecord(
      store, kSdCertificateRecord, &certificate.recordId, [&](vexaMsg message) -> vexaStatus {
        const char* owner = certificate.owner != nullptr ? certificate.owner->name.c_str() : "";
        vexaStatus added = vexaMsg_AddStringEx(message, kFieldName, owner, 0);
        if (added == VEXA_SUCCESS) added = vexaMsg_AddU64Ex(message, kFieldId, certificate.id, 0);
        written = position >= 0 ? static_cast<uint32_t>(position) : certificate.position;
        if (added == VEXA_SUCCESS) added = vexaMsg_AddU32Ex(message, kFieldPosition, written, 0);
        if (added == VEXA_SUCCESS)
          added = vexaMsg_AddOpaqueEx(message, kFieldPem, certificate.pem.data(),
                                      static_cast<uint32_t>(certificate.pem.size()), 0);
        if (added == VEXA_SUCCESS)
          added = vexaMsg_AddStringEx(message, kFieldSource, certificate.source.c_str(), 0);
        if (added == VEXA_SUCCESS)
          added = vexaMsg_AddDateTimeEx(message, kFieldAdded, &certificate.added, 0);
        return added;
      });
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Error: Could not record certificate into store file: %s.",
                 sdAnyStatusText(status));
    return status;
  }
  certificate.recordPosition = written;
  return VEXA_SUCCESS;
}

vexaStatus sdDeleteRecord(sdStore& store, uint64_t id) {
  if (id == 0) return VEXA_SUCCESS;
  FileLock hold(store);
  if (store.file == nullptr) return VEXA_SUCCESS;
  return _vexaDr_Delete(store.file, id);
}

vexaStatus sdStoreDefaults(sdStore& store) {
  return storeRecord(
      store, kSdDefaultsRecord, &store.defaultsRecordId, [&](vexaMsg message) -> vexaStatus {
        vexaStatus added = VEXA_SUCCESS;
        if (store.hasDefaultService && !store.defaultService.empty())
          added = vexaMsg_AddStringEx(message, kFieldService, store.defaultService.c_str(), 0);
        if (added == VEXA_SUCCESS && store.hasDefaultNetwork && !store.defaultNetwork.empty())
          added = vexaMsg_AddStringEx(message, kFieldNetwork, store.defaultNetwork.c_str(), 0);
        return added;
      });
}

vexaStatus sdStoreNetworkServicePairs(sdStore& store) {
  return storeRecord(
      store, kSdPairsRecord, &store.pairsRecordId, [&](vexaMsg message) -> vexaStatus {
        vexaHashIterator iterator;
        _vexaHash_IteratorInit(store.pairs, &iterator);
        const void* key = nullptr;
        uint32_t length = 0;
        void* value = nullptr;
        while (_vexaHash_NextWithLength(&iterator, &key, &length, &value)) {
          const std::string text = sdFormatNetworkServiceKey(key, length);
          if (vexaStatus added = vexaMsg_AddStringEx(message, kFieldPair, text.c_str(), 0);
              added != VEXA_SUCCESS)
            return added;
        }
        return VEXA_SUCCESS;
      });
}

vexaStatus sdStoreSubjects(sdStore& store) {
  return storeRecord(
      store, kSdSubjectsRecord, &store.subjectsRecordId, [&](vexaMsg message) -> vexaStatus {
        for (int32_t list : {kSdPublishable, kSdSubscribable}) {
          const char* name = list == kSdPublishable ? kFieldPublishable : kFieldSubscribable;
          for (const std::string& pattern :
               patternsOf(list == kSdPublishable ? store.publishable : store.subscribable))
            if (vexaStatus added = vexaMsg_AddStringEx(message, name, pattern.c_str(), 0);
                added != VEXA_SUCCESS)
              return added;
        }
        return VEXA_SUCCESS;
      });
}

// ---- Start and stop --------------------------------------------------------

vexaStatus sdStoreInitWith(vexaDr* file, vexaMutex* fileLock, const char* fileName) {
  if (current != nullptr) return VEXA_SUCCESS;
  sdStore* store = nullptr;
  if (vexaStatus status = makeStore(&store); status != VEXA_SUCCESS) return status;
  current = store;
  store->fileLock = fileLock;
  try {
    store->fileName = fileName != nullptr ? fileName : "";
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (file == nullptr) {
    registerClientLinks();
    return VEXA_SUCCESS;
  }
  store->file = file;
  Loading loading;
  loading.store = store;
  vexaStatus status;
  {
    FileLock hold(*store);
    status = _vexaDr_Scan(file, onRecord, &loading);
    if (status == VEXA_SUCCESS) {
      loading.pass = 2;
      status = _vexaDr_Scan(file, onRecord, &loading);
    }
  }
  if (status != VEXA_SUCCESS) {
    _vexa_derror("unable to scan store file %s: %s.", log::Escaped(store->fileName).c_str(),
                 vexaStatus_GetText(status));
    return status;
  }
  finishLoading(*store, loading);
  registerClientLinks();
  return VEXA_SUCCESS;
}

vexaStatus sdStoreInit() {
  vexaDr* file = nullptr;
  {
    DaemonLock hold;
    file = storeFile();
  }
  const std::optional<std::string>& name = options().store;
  return sdStoreInitWith(file, daemonLock(), name ? name->c_str() : "");
}

void sdStoreDetachFile() {
  sdStore* store = current;
  if (store == nullptr) return;
  FileLock hold(*store);
  store->file = nullptr;
}

void sdStoreClear() {
  vantikDetachStore();
  sdStoreDetachFile();
  closeStoreFile();
  sdStore* store = current;
  if (store == nullptr) return;
  StoreLock hold(*store);
  clearTables(*store);
}

void sdStoreDestroy() {
  sdStore* store = current;
  if (store == nullptr) return;
  {
    FileLock hold(*store);
    store->file = nullptr;
  }
  current = nullptr;
  destroyTables(store);
  __vexaMutex_Destroy(&store->lock);
  delete store;
}

}  // namespace vexa::qvd
