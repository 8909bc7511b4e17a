// The store object and the steps its source files share: the lock guards,
// the tables' updates and the record writers.
#pragma once

#include <string>
#include <vector>

#include "dr_message_record.h"
#include "sd_store.h"

namespace vexa::qvd {

// One per process, made by sdStoreInitWith.
struct sdStore {
  vexaMutex lock{};
  bool hasDefaultNetwork = false, hasDefaultService = false;
  std::string defaultNetwork, defaultService;
  vexaHash* pairs = nullptr;  // network NUL service NUL -> the key's own copy
  uint64_t defaultsRecordId = 0, pairsRecordId = 0, subjectsRecordId = 0;
  vexaSublist* publishable = nullptr;  // items: the pattern's text (malloc)
  vexaSublist* subscribable = nullptr;
  vexaStringHash* users = nullptr;  // name -> sdUser
  vexaU64Hash* byId = nullptr;      // certificate id -> sdUserCertificate
  vexaHash* byDer = nullptr;        // DER bytes (the certificate's own) -> sdUserCertificate
  uint64_t nextCertificateId = 1;

  vexaDr* file = nullptr;
  vexaMutex* fileLock = nullptr;
  std::string fileName;
};

// The store, or none before sdStoreInit and after sdStoreDestroy.
sdStore* currentStore();

class StoreLock {
 public:
  explicit StoreLock(sdStore& store) : lock_(&store.lock) { __vexaMutex_Lock(lock_); }
  ~StoreLock() { __vexaMutex_Unlock(lock_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  vexaMutex* lock_;
};

// The file lock, when the store has one; never taken under the store lock.
class FileLock : public dr::StoreHold {
 public:
  explicit FileLock(const sdStore& store) : StoreHold(store.fileLock) {}
};

void say(char* message, size_t size, const char* sentence);

// ---- Table updates (store lock held) --------------------------------------

// 0 (`added` tells whether the key is new) or 19.
vexaStatus insertPair(sdStore& store, const std::string& key, bool* added = nullptr);
void removePair(sdStore& store, const std::string& key);
// 0, 20 for an invalid subject text, 19, or 3 when the list refuses it.
// A pattern already listed changes nothing (`added` tells).
vexaStatus insertSubject(sdStore& store, int32_t list, const char* text, bool* added = nullptr);
// 0; 35 when the pattern (exact text) is not listed; 3 when the list
// refuses its removal. Allocates nothing.
vexaStatus removeSubject(sdStore& store, int32_t list, const char* text);
// A new user in the table: 0, 19, 1031 for a name in use, 3 for no name.
vexaStatus insertUser(sdStore& store, const char* name, sdUser** made);
void removeUser(sdStore& store, sdUser* user);
// Enters the certificate in both indexes and into the owner's list,
// renumbering the list 1 to n. `position` is what the certificate's record
// holds: 0 puts it at the end; any other goes before the first entry whose
// record holds 0 or a larger position, so that records read in any order
// give the order they were written with.
// 0, 19, 91 for a certificate already stored, 1042 for an id in use.
vexaStatus insertCertificate(sdStore& store, sdUser* owner, sdUserCertificate* certificate,
                             uint32_t position);
// Takes the certificate out of the indexes and its owner's list and frees
// it.
void removeCertificate(sdStore& store, sdUserCertificate* certificate);

// ---- Record writers (file lock taken inside; store lock not held) --------
// Each encodes what it writes into a message made with 1024 bytes, rewrites
// the record when its id is known or appends one and keeps the new id, and
// returns 0 (also without a store file) or the failing status.

vexaStatus sdStoreUser(sdStore& store, sdUser& user);
// The record holds the certificate's position, or `position` when it is
// not negative; `recordPosition` follows what was written.
vexaStatus sdStoreCertificate(sdStore& store, sdUserCertificate& certificate,
                              int64_t position = -1);
// Deletes a record (id 0: none): 0, also without a store file, or the
// store's status.
vexaStatus sdDeleteRecord(sdStore& store, uint64_t id);
vexaStatus sdStoreDefaults(sdStore& store);
vexaStatus sdStoreNetworkServicePairs(sdStore& store);
vexaStatus sdStoreSubjects(sdStore& store);

}  // namespace vexa::qvd
