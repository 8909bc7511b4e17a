// The certificate kit: its slots and uses, their store records, the start
// with its generated certificate and random pool, and the changes the
// pages and the configuration import make. Every change is stored before
// it takes effect in memory; a failed store leaves memory as it was.
#include "vantik.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dr_message_record.h"
#include "ssl_binding.h"
#include "tls_roles.h"
#include "vantik_seed.h"

namespace vexa::qvd {

namespace {

using ssl::sslSlots;

constexpr uint32_t kUseBuckets = 8;
constexpr vexaQueue kTimerQueue = 2;
// Kit records larger than this are not read (a certificate file is at
// most 1 MiB).
constexpr uint64_t kMaxRecordLength = 4u << 20;
// A stored pool above this size, or below kVantikPoolSize, is ignored by scanRandomPool, and the
// start then makes a new one.
constexpr uint32_t kMaxPoolSize = 4096;
constexpr auto kTimerEndPatience = std::chrono::seconds(30);

// These names are part of the store format: after a change, records already written would no
// longer be recognised by the scan functions.
constexpr char kFieldIndex[] = "ci";
constexpr char kFieldData[] = "pdo";
constexpr char kFieldTextData[] = "pd";
constexpr char kFieldPassphrase[] = "p";
constexpr char kFieldOriginalPath[] = "op";
constexpr char kFieldUse[] = "ccl";
constexpr char kFieldPool[] = "rdp";

constexpr char kInvalidIndex[] = "Invalid certificate index.";
constexpr char kMalformed[] =
    "This request to set the certificate was malformed. Check your pathname and passphrase.";
constexpr char kNotOpened[] =
    "The certificate file you specified could not be opened: File not found, not accessible or "
    "invalid certificate.";
constexpr char kNotRead[] =
    "The certificate file you specified could not be read: Out-of-memory condition.";
constexpr char kNotValid[] = "Input data does not constitute a valid certificate.";
constexpr char kNotFromText[] = "Certificate could not be created from text.";
constexpr char kNotStored[] = "Certificate could not be stored.";
constexpr char kNotCompleted[] = "Operation could not be completed.";

// clear() alone would leave the bytes in the buffer, and a plain memset before it could be
// optimised away. Only size() bytes are overwritten, so wipe before shortening the text.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// As the deleter of SlotHolder it runs for a replaced slot, a rejected one and those of a
// destroyed kit, so certificate data and passphrase are overwritten before their memory is
// released.
struct SlotDelete {
  void operator()(vantikSlot* slot) const {
    wipe(slot->data);
    wipe(slot->passphrase);
    delete slot;
  }
};
using SlotHolder = std::unique_ptr<vantikSlot, SlotDelete>;

}  // namespace

// One per process, made by vantikInit.
struct vantikKit {
  vexaDr* store = nullptr;
  vexaMutex* storeLock = nullptr;
  // An empty holder means that there is no certificate at that index.
  SlotHolder slots[kVantikSlotCount];
  // The table holds plain pointers that the kit owns; destroyKit deletes the entries before the
  // table.
  vexaU32Hash* uses = nullptr;      // use number -> vantikUseEntry
  std::vector<unsigned char> pool;  // empty: none
  uint32_t poolSize = kVantikPoolSize;
  uint64_t poolRecordId = 0;
  uint64_t usesRecordId = 0;
  vexaEvent refreshTimer = 0;
};

namespace {

// Set only when vantikInit has fully succeeded. Until then, and after vantikDestroy, it is null
// and the functions that work on the kit return early.
vantikKit* current = nullptr;

void say(char* message, size_t size, const char* sentence) {
  if (message != nullptr && size > 0) _vexa_snprintf(message, size, "%s", sentence);
}

// The wide parameter takes unsigned values from a record unchanged: 4294967295 stays positive and
// fails the upper bound.
bool validIndex(int64_t index) { return index >= 0 && index < kVantikSlotCount; }
bool knownUse(int64_t use) { return use >= kVantikUseHttps && use <= kVantikUseDaemonToClients; }

vantikUseEntry* findUse(const vantikKit& kit, int32_t use) {
  void* value = nullptr;
  if (_vexaU32Hash_Get(kit.uses, static_cast<uint32_t>(use), &value) != VEXA_SUCCESS)
    return nullptr;
  return static_cast<vantikUseEntry*>(value);
}

// The use entries in use-number order.
std::vector<vantikUseEntry*> useList(const vantikKit& kit) {
  // The pointers are copied out and sorted because the table gives no useful order; the uses
  // record and the callbacks thus follow the use numbers. The entries still belong to the table.
  std::vector<vantikUseEntry*> list;
  vexaU32HashIterator iterator;
  _vexaU32Hash_IteratorInit(kit.uses, &iterator);
  uint32_t key = 0;
  void* value = nullptr;
  while (_vexaU32Hash_Next(&iterator, &key, &value))
    list.push_back(static_cast<vantikUseEntry*>(value));
  std::sort(list.begin(), list.end(),
            [](const vantikUseEntry* a, const vantikUseEntry* b) { return a->use < b->use; });
  return list;
}

// The slot that serves the use: its own, or slot 0 while its own is empty.
int32_t servingSlot(const vantikKit& kit, const vantikUseEntry& entry) {
  // A use assigned to slot 1 is served by 1 when that is filled, by 0 when 1 is empty, and gets -1
  // when both are empty. The assignment itself is not changed.
  if (validIndex(entry.slot) && kit.slots[entry.slot]) return entry.slot;
  return kit.slots[0] ? 0 : -1;
}

void callUse(const vantikKit& kit, const vantikUseEntry& entry) {
  const int32_t index = servingSlot(kit, entry);
  if (entry.callback == nullptr || index < 0) return;
  const vantikSlot& slot = *kit.slots[index];
  // The callback receives pointers into the slot itself, so they hold only as long as that slot
  // stays installed. The length counts every stored byte, including a final NUL where the data has
  // one.
  entry.callback(slot.data.data(), static_cast<uint32_t>(slot.data.size()), slot.passphrase.c_str(),
                 entry.closure);
}

void destroyKit(vantikKit* kit) {
  // Accepts null and a kit whose table could not be created, since vantikInit calls it for both.
  // The refresh timer must already be ended, because its closure is this kit.
  if (kit == nullptr) return;
  if (kit->uses != nullptr) {
    for (vantikUseEntry* entry : useList(*kit)) delete entry;
    _vexaU32Hash_Destroy(kit->uses);
  }
  wipe(kit->pool);
  delete kit;
}

// A slot from data that the TLS layer accepts with the passphrase: 0, 3
// when it does not validate, 19.
vexaStatus makeSlot(const char* data, size_t length, const char* passphrase, const char* path,
                    SlotHolder* made) {
  // The TLS layer takes a 32-bit length, so a longer input is refused here before the cast could
  // shorten it.
  if (length == 0 || length > UINT32_MAX) return VEXA_INVALID_ARGUMENT;
  if (vexaStatus status =
          tls::tlsValidateCertificateText(data, static_cast<uint32_t>(length), passphrase);
      status != VEXA_SUCCESS)
    return status;
  try {
    // The slot has its owner from the start: if one of the copies below throws, the part already
    // filled is wiped. The caller's holder is assigned last and stays as it was on failure.
    SlotHolder slot(new vantikSlot);
    slot->data.assign(data, length);
    slot->passphrase = passphrase;
    if (path != nullptr) slot->originalPath = path;
    *made = std::move(slot);
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

// Encodes with `fill` and writes the record under the store lock (a record
// gone from the store is appended again); logs a failure with `what`.
template <typename Fill>
vexaStatus storeRecord(const vantikKit& kit, int32_t kind, uint64_t* id, const char* what,
                       Fill fill) {
  vexaStatus status = dr::storeMessageRecord(kit.store, kit.storeLock, kind, id, fill);
  if (status != VEXA_SUCCESS)
    _vexa_derror("Error: Could not record %s into store file: %s.", what,
                 vexaStatus_GetText(status));
  return status;
}

vexaStatus storePool(vantikKit& kit) {
  return storeRecord(kit, kVantikRandomPoolRecord, &kit.poolRecordId, "vantik",
                     [&](vexaMsg message) -> vexaStatus {
                       // An empty pool gives a record without the pool field. On reading it,
                       // scanRandomPool keeps the record's id but loads no pool.
                       if (kit.pool.empty()) return VEXA_SUCCESS;
                       return vexaMsg_AddOpaqueEx(message, kFieldPool, kit.pool.data(),
                                                  static_cast<uint32_t>(kit.pool.size()), 0);
                     });
}

vexaStatus storeSlot(vantikKit& kit, int32_t index) {
  if (!validIndex(index) || !kit.slots[index]) return VEXA_INVALID_ARGUMENT;
  vantikSlot& slot = *kit.slots[index];
  return storeRecord(
      kit, kVantikCertificateRecord, &slot.recordId, "certificate",
      [&](vexaMsg message) -> vexaStatus {
        vexaStatus status = vexaMsg_AddU32Ex(message, kFieldIndex, static_cast<uint32_t>(index), 0);
        // Each step runs only if the ones before it succeeded, so the first error is the one
        // returned. The order of the fields does not matter to scanCertificate, which looks them
        // up by name.
        if (status == VEXA_SUCCESS)
          status = vexaMsg_AddOpaqueEx(message, kFieldData, slot.data.data(),
                                       static_cast<uint32_t>(slot.data.size()), 0);
        if (status == VEXA_SUCCESS)
          status = vexaMsg_AddStringEx(message, kFieldPassphrase, slot.passphrase.c_str(), 0);
        // Generated certificates and those entered as text have no path; the field is then left
        // out, which scanCertificate accepts.
        if (status == VEXA_SUCCESS && !slot.originalPath.empty())
          status = vexaMsg_AddStringEx(message, kFieldOriginalPath, slot.originalPath.c_str(), 0);
        return status;
      });
}

vexaStatus storeUses(vantikKit& kit) {
  return storeRecord(kit, kVantikUsesRecord, &kit.usesRecordId, "certificate uses",
                     [&](vexaMsg message) -> vexaStatus {
                       for (const vantikUseEntry* entry : useList(kit)) {
                         // One field for each use, all with the same name: the value is the slot
                         // and the field id is the use number. Use 2 on slot 1 becomes a "ccl"
                         // field with id 2 and value 1, which scanUses turns back into the same
                         // entry.
                         if (vexaStatus status = vexaMsg_AddU32Ex(
                                 message, kFieldUse, static_cast<uint32_t>(entry->slot),
                                 static_cast<uint16_t>(entry->use));
                             status != VEXA_SUCCESS)
                           return status;
                       }
                       return VEXA_SUCCESS;
                     });
}

// Fresh bytes of the library's generator into the pool (made at its size
// when there is none): 0 or 1.
vexaStatus fillPool(vantikKit& kit) {
  try {
    // Only an empty pool is sized here; an existing one keeps its length and has its bytes
    // overwritten in place.
    if (kit.pool.empty()) kit.pool.resize(kit.poolSize);
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (sslSlots.RAND_bytes(kit.pool.data(), static_cast<int>(kit.pool.size())) != 1)
    return VEXA_INITIALIZATION_FAILED;
  return VEXA_SUCCESS;
}

void refreshPool(vantikKit& kit) {
  // When the generator fails, nothing is written. The result of storePool can be dropped because
  // storeRecord has logged any failure, and the timer comes round again.
  if (fillPool(kit) == VEXA_SUCCESS) storePool(kit);
}

void onRefreshTimer(vexaEvent, vexaMsg, void* closure) {
  refreshPool(*static_cast<vantikKit*>(closure));
}

// Ends the refresh timer and waits until no call of it runs.
void endRefreshTimer(vantikKit& kit) {
  if (kit.refreshTimer == 0) return;
  struct Ended {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  // Static because the wait below can time out: an end callback arriving later would otherwise
  // write to a stack object that no longer exists.
  static Ended ended;
  {
    std::lock_guard hold(ended.lock);
    // The object outlives each call, so a true left by an earlier shutdown would end the next wait
    // at once.
    ended.done = false;
  }
  auto onEnd = [](vexaEvent, void*) {
    std::lock_guard hold(ended.lock);
    ended.done = true;
    ended.changed.notify_all();
  };
  if (vexaEvent_DestroyEx(kit.refreshTimer, onEnd) == VEXA_SUCCESS) {
    std::unique_lock hold(ended.lock);
    // The predicate is checked before sleeping, so an end that was reported before this line is
    // not missed. The time limit keeps a shutdown from hanging forever.
    ended.changed.wait_for(hold, kTimerEndPatience, [] { return ended.done; });
  }
  kit.refreshTimer = 0;
}

// The bytes of a kit record, decoded; none when they cannot be read.
vexaMsg readRecord(vexaDr* store, uint64_t id, uint64_t length) {
  // The length comes from the store, so it is bounded before the allocation. The limit of 4194304
  // bytes also fits the signed 32-bit size passed to _vexaDr_Get.
  if (length == 0 || length > kMaxRecordLength) return nullptr;
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (_vexaDr_Get(store, id, bytes.data(), static_cast<int32_t>(bytes.size())) != VEXA_SUCCESS)
    return nullptr;
  vexaMsg message = nullptr;
  if (_vexaMsg_CreateFromBytesChecked(&message, bytes.data(),
                                      static_cast<uint32_t>(bytes.size())) != VEXA_SUCCESS)
    return nullptr;
  // The caller owns the message and has to destroy it.
  return message;
}

// The first field of that name: 1 found, 0 absent, -1 when the message
// cannot be read.
int findField(vexaMsg message, const char* name, vexaMsgField* field) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField found{};
    if (vexaMsg_GetFieldByIndex(message, &found, i) != VEXA_SUCCESS) return -1;
    if (found.name != nullptr && std::strcmp(found.name, name) == 0) {
      *field = found;
      return 1;
    }
  }
  return 0;
}

bool isText(const vexaMsgField& field) {
  // The size of a text field includes its NUL, so an empty text has size 1 and passes while size 0
  // fails. The check of the last byte keeps later C string reads inside the field.
  return field.type == VEXAMSG_STRING && field.size > 0 && field.data.str != nullptr &&
         field.data.str[field.size - 1] == '\0';
}

void scanRandomPool(vantikKit& kit, uint64_t id, vexaMsg message) {
  // The id is kept even if the contents are refused below, so that a newly made pool overwrites
  // this record instead of adding a second one.
  kit.poolRecordId = id;
  vexaMsgField field{};
  if (findField(message, kFieldPool, &field) != 1 || field.type != VEXAMSG_OPAQUE ||
      field.data.buf == nullptr || field.size < kVantikPoolSize || field.size > kMaxPoolSize)
    return;
  try {
    const auto* bytes = static_cast<const unsigned char*>(field.data.buf);
    // The copy is complete before the old pool is wiped; if the allocation fails, the kit keeps
    // the pool it had.
    std::vector<unsigned char> pool(bytes, bytes + field.size);
    wipe(kit.pool);
    kit.pool = std::move(pool);
    kit.poolSize = field.size;
  } catch (const std::bad_alloc&) {
  }
}

void scanCertificate(vantikKit& kit, uint64_t id, vexaMsg message) {
  vexaMsgField index{}, data{}, passphrase{}, path{};
  if (findField(message, kFieldIndex, &index) != 1 || index.type != VEXAMSG_U32 ||
      !validIndex(index.data.u32))
    return;
  const int hasData = findField(message, kFieldData, &data);
  if (hasData < 0) return;
  // The text field is consulted only when the opaque one is absent. An opaque field of the wrong
  // type or without data rejects the record, with no fall back to text.
  if (hasData == 1) {
    if (data.type != VEXAMSG_OPAQUE || data.data.buf == nullptr || data.size == 0) return;
  } else if (findField(message, kFieldTextData, &data) != 1 || !isText(data)) {
    return;
  }
  // The passphrase field is required even for a certificate without one: it is then an empty text,
  // which isText accepts.
  if (findField(message, kFieldPassphrase, &passphrase) != 1 || !isText(passphrase)) return;
  const int hasPath = findField(message, kFieldOriginalPath, &path);
  if (hasPath < 0 || (hasPath == 1 && !isText(path))) return;
  SlotHolder slot;
  // For a text field the size includes the NUL, which therefore becomes part of the slot's data. A
  // record that no longer validates leaves the slot as it was.
  if (makeSlot(static_cast<const char*>(data.data.buf), data.size, passphrase.data.str,
               hasPath == 1 ? path.data.str : nullptr, &slot) != VEXA_SUCCESS)
    return;
  slot->recordId = id;
  // If two records carry the same index, the one scanned later replaces the earlier.
  kit.slots[index.data.u32] = std::move(slot);
}

void scanUses(vantikKit& kit, uint64_t id, vexaMsg message) {
  kit.usesRecordId = id;
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS) return;
    // A field that does not fit is skipped alone, and the remaining uses are still loaded. The use
    // number is read from the field id, as storeUses wrote it.
    if (field.name == nullptr || std::strcmp(field.name, kFieldUse) != 0 ||
        field.type != VEXAMSG_U32 || !knownUse(field.id) || !validIndex(field.data.u32))
      continue;
    // Only use and slot are known at this point. vantikRegisterUse later finds the entry, adds
    // label and callback, and so keeps the stored assignment.
    auto* entry = new (std::nothrow) vantikUseEntry;
    if (entry == nullptr) continue;
    entry->use = field.id;
    entry->slot = static_cast<int32_t>(field.data.u32);
    if (_vexaU32Hash_Set(kit.uses, static_cast<uint32_t>(entry->use), entry) != VEXA_SUCCESS)
      delete entry;
  }
}

// Start with an empty slot 0: a self-signed certificate for the host name,
// stored as its 4001 record.
vexaStatus generateSlotZero(vantikKit& kit, const char* httpsSpecification) {
  std::string data, passphrase;
  vexaStatus status = VEXA_SUCCESS;
  try {
    const std::string host = vantikHostName(httpsSpecification);
    status = vantikGenerateCertificate(host.c_str(), &data, &passphrase);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  SlotHolder slot;
  if (status == VEXA_SUCCESS)
    status = makeSlot(data.data(), data.size(), passphrase.c_str(), nullptr, &slot);
  // makeSlot keeps copies of its own, so these two are wiped whatever the outcome, before the
  // status is looked at.
  wipe(data);
  wipe(passphrase);
  if (status != VEXA_SUCCESS) return status;
  kit.slots[0] = std::move(slot);
  return storeSlot(kit, 0);
}

// The new slot replaces the old one at the index (taking over its record),
// is stored, and serves the uses of the index; on a failed store the old
// slot stays.
vexaStatus installSlot(vantikKit& kit, int32_t index, SlotHolder made, char* message, size_t size) {
  SlotHolder old = std::move(kit.slots[index]);
  // With the old id the new certificate overwrites the old record; otherwise two records would
  // carry the same index. An id of 0 stands for a slot that has no record yet.
  made->recordId = old ? old->recordId : 0;
  kit.slots[index] = std::move(made);
  // storeSlot encodes what is installed at the index, so the new slot has to be in place first. On
  // failure the new slot is destroyed and wiped as the old one moves back.
  if (storeSlot(kit, index) != VEXA_SUCCESS) {
    kit.slots[index] = std::move(old);
    say(message, size, kNotStored);
    return VEXA_IO_FAILED;
  }
  old.reset();
  for (const vantikUseEntry* entry : useList(kit))
    if (servingSlot(kit, *entry) == index) callUse(kit, *entry);
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus vantikReadCertificateFile(const char* path, std::string* data, char* message,
                                     size_t size) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; neither is a regular file, so both are refused
  // below.
  const int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) {
    say(message, size, kNotOpened);
    return VEXA_INVALID_ARGUMENT;
  }
  struct stat facts {};
  // The open descriptor is examined rather than the path, so the facts belong to the very file
  // that is read.
  if (fstat(file, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size < 0 ||
      static_cast<uint64_t>(facts.st_size) > kVantikMaxCertificateFile) {
    close(file);
    say(message, size, kNotOpened);
    return VEXA_INVALID_ARGUMENT;
  }
  try {
    // One byte more than the limit shows a file that grew past it.
    data->resize(kVantikMaxCertificateFile + 1 < static_cast<uint64_t>(facts.st_size) + 1
                     ? kVantikMaxCertificateFile + 1
                     : static_cast<size_t>(facts.st_size) + 1);
  } catch (const std::bad_alloc&) {
    close(file);
    say(message, size, kNotRead);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  size_t have = 0;
  bool failed = false;
  while (have < data->size()) {
    // A read may return less than asked, so it is repeated until end of file or a full buffer. For
    // an unchanged file of 1000 bytes the buffer has 1001: one read can give 1000, the next gives
    // 0, and have stays 1000.
    const ssize_t got = read(file, data->data() + have, data->size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  close(file);
  // An empty file is treated like a failed read.
  if (failed || have == 0) {
    wipe(*data);
    say(message, size, kNotOpened);
    return VEXA_IO_FAILED;
  }
  if (have > kVantikMaxCertificateFile) {
    wipe(*data);
    say(message, size, kNotOpened);
    return VEXA_INVALID_ARGUMENT;
  }
  data->resize(have);
  return VEXA_SUCCESS;
}

vexaStatus vantikInit(vexaDr* store, vexaMutex* storeLock, const char* httpsSpecification) {
  // A second call changes nothing: the kit keeps the store and lock of the first one.
  if (current != nullptr) return VEXA_SUCCESS;
  if (store == nullptr) return VEXA_INVALID_ARGUMENT;
  tls::tlsInitOnce();
  auto* kit = new (std::nothrow) vantikKit;
  if (kit != nullptr) kit->uses = _vexaU32Hash_Create(kUseBuckets);
  if (kit == nullptr || kit->uses == nullptr) {
    destroyKit(kit);
    _vexa_derror("Cannot create certificate holder structure.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  kit->store = store;
  kit->storeLock = storeLock;
  vexaStatus status;
  {
    // The lock is held for the scan alone and released at the end of this block, because the steps
    // below write records under the same lock.
    dr::StoreHold hold(kit->storeLock);
    status = _vexaDr_Scan(store, vantikScanRecord, kit);
  }
  if (status != VEXA_SUCCESS) {
    _vexa_derror("Error: unable to scan store file: %s.", vexaStatus_GetText(status));
    destroyKit(kit);
    return VEXA_INITIALIZATION_FAILED;
  }
  tls::tlsSetErrorLogging(true);
  _vexa_derror("Initializing random pool...");
  // The pool saved by an earlier run is used before a certificate is generated or a new pool is
  // drawn. On a first start there is none, and null with length 0 is passed.
  vantikSeedRandom(kit->pool.empty() ? nullptr : kit->pool.data(),
                   static_cast<uint32_t>(kit->pool.size()));
  if (!kit->slots[0]) status = generateSlotZero(*kit, httpsSpecification);
  if (status == VEXA_SUCCESS) {
    for (vantikUseEntry* entry : useList(*kit))
      if (!kit->slots[entry->slot]) entry->slot = 0;
    if (kit->pool.empty()) {
      status = fillPool(*kit);
      if (status == VEXA_SUCCESS) status = storePool(*kit);
    }
  }
  // The timer comes last among the steps that can fail, so the error path below can destroy the
  // kit without having to end a running timer.
  if (status == VEXA_SUCCESS &&
      vexaEvent_CreateTimer(&kit->refreshTimer, kTimerQueue, onRefreshTimer, kVantikRefreshSeconds,
                            kit) != VEXA_SUCCESS) {
    kit->refreshTimer = 0;
    status = VEXA_INITIALIZATION_FAILED;
  }
  if (status != VEXA_SUCCESS) {
    destroyKit(kit);
    return status;
  }
  current = kit;
  return VEXA_SUCCESS;
}

void vantikDestroy() {
  vantikKit* kit = current;
  if (kit == nullptr) return;
  // The timer's closure points to the kit, so the timer has to end before the kit is destroyed.
  endRefreshTimer(*kit);
  current = nullptr;
  destroyKit(kit);
}

void vantikDetachStore() {
  if (current == nullptr) return;
  dr::StoreHold hold(current->storeLock);
  // Only the store pointer goes: slots, uses and the refresh timer remain until vantikDestroy.
  current->store = nullptr;
}

vexaStatus vantikRegisterUse(int32_t use, const char* label, vantikUseCallback callback,
                             void* closure) {
  if (current == nullptr || label == nullptr || !knownUse(use)) return VEXA_INVALID_ARGUMENT;
  vantikKit& kit = *current;
  // An entry may exist already, from the uses record or from an earlier registration. Its slot is
  // kept, while label, callback and closure are replaced.
  vantikUseEntry* entry = findUse(kit, use);
  try {
    if (entry == nullptr) {
      auto made = std::make_unique<vantikUseEntry>();
      made->use = use;
      made->label = label;
      if (vexaStatus status = _vexaU32Hash_Set(kit.uses, static_cast<uint32_t>(use), made.get());
          status != VEXA_SUCCESS)
        return status;
      // Ownership passes to the table only after it has accepted the entry; on the earlier returns
      // the unique_ptr still frees it.
      entry = made.release();
    } else {
      entry->label = label;
    }
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  entry->callback = callback;
  entry->closure = closure;
  // The callback runs before this function returns, so the caller's closure must be ready for use
  // when it registers.
  callUse(kit, *entry);
  return VEXA_SUCCESS;
}

vexaStatus vantikAssignUse(int32_t use, int32_t slot, char* message, size_t size) {
  // Without a kit this reports success and does nothing, unlike vantikRegisterUse, which returns
  // an error.
  if (current == nullptr) return VEXA_SUCCESS;
  if (!validIndex(slot)) return VEXA_INVALID_ARGUMENT;
  vantikKit& kit = *current;
  vantikUseEntry* entry = findUse(kit, use);
  if (entry == nullptr) return VEXA_NOT_FOUND;
  if (entry->slot != slot) {
    const int32_t old = entry->slot;
    // storeUses encodes the entries as they stand, so the new slot is set first and put back if
    // the write fails.
    entry->slot = slot;
    if (vexaStatus status = storeUses(kit); status != VEXA_SUCCESS) {
      entry->slot = old;
      say(message, size, kNotCompleted);
      return status;
    }
  }
  // This also runs when the slot did not change: nothing is stored then, but the use is handed its
  // certificate again.
  callUse(kit, *entry);
  return VEXA_SUCCESS;
}

vexaStatus vantikSetCertificateFromFile(int32_t slot, const char* path, const char* passphrase,
                                        char* message, size_t size) {
  if (!validIndex(slot)) {
    say(message, size, kInvalidIndex);
    return VEXA_INVALID_ARGUMENT;
  }
  // The file variant insists on a message buffer, while the text variant also works without one.
  if (message == nullptr || current == nullptr) return VEXA_INVALID_ARGUMENT;
  if (path == nullptr || path[0] == '\0' || passphrase == nullptr) {
    say(message, size, kMalformed);
    return VEXA_INVALID_ARGUMENT;
  }
  std::string data;
  if (vexaStatus status = vantikReadCertificateFile(path, &data, message, size);
      status != VEXA_SUCCESS)
    return status;
  SlotHolder made;
  vexaStatus status = makeSlot(data.data(), data.size(), passphrase, path, &made);
  // Wiped before the status is examined, so none of the returns below leaves the file's contents
  // in this buffer.
  wipe(data);
  if (status == VEXA_MEMORY_ALLOCATION_FAILED) {
    say(message, size, kNotRead);
    return status;
  }
  if (status != VEXA_SUCCESS) {
    say(message, size, kNotOpened);
    return VEXA_INVALID_ARGUMENT;
  }
  return installSlot(*current, slot, std::move(made), message, size);
}

vexaStatus vantikSetCertificateFromText(int32_t slot, const char* text, const char* passphrase,
                                        char* message, size_t size) {
  if (!validIndex(slot)) {
    say(message, size, kInvalidIndex);
    return VEXA_INVALID_ARGUMENT;
  }
  if (current == nullptr) return VEXA_INVALID_ARGUMENT;
  // A text above the file limit would make a record the next start may
  // not read back.
  if (text == nullptr || strnlen(text, kVantikMaxCertificateFile + 1) > kVantikMaxCertificateFile) {
    say(message, size, kNotValid);
    return VEXA_INVALID_ARGUMENT;
  }
  // The text with its NUL, as the generated data is kept.
  SlotHolder made;
  // A text of 100 characters is stored as 101 bytes. A null passphrase counts as an empty one.
  vexaStatus status = makeSlot(text, std::strlen(text) + 1, passphrase != nullptr ? passphrase : "",
                               nullptr, &made);
  if (status == VEXA_INVALID_ARGUMENT) {
    say(message, size, kNotValid);
    return status;
  }
  if (status != VEXA_SUCCESS) {
    say(message, size, kNotFromText);
    return status;
  }
  return installSlot(*current, slot, std::move(made), message, size);
}

const vantikSlot* vantikGetSlot(int32_t index) {
  if (current == nullptr || !validIndex(index)) return nullptr;
  // The kit keeps ownership: the pointer ends with the next certificate installed at this index or
  // with vantikDestroy. An empty slot gives null.
  return current->slots[index].get();
}

void vantikForEachUse(void (*visit)(int32_t use, int32_t slot, void* closure), void* closure) {
  if (current == nullptr || visit == nullptr) return;
  // The visitor gets the assigned slot, which can be an empty one while slot 0 actually serves the
  // use.
  for (const vantikUseEntry* entry : useList(*current)) visit(entry->use, entry->slot, closure);
}

void vantikForEachUseEntry(void (*visit)(const vantikUseEntry& entry, void* closure),
                           void* closure) {
  if (current == nullptr || visit == nullptr) return;
  for (const vantikUseEntry* entry : useList(*current)) visit(*entry, closure);
}

int64_t vantikScanRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind,
                         void* closure) {
  if (closure == nullptr || (kind != kVantikRandomPoolRecord && kind != kVantikCertificateRecord &&
                             kind != kVantikUsesRecord))
    return 0;
  vantikKit& kit = *static_cast<vantikKit*>(closure);
  vexaMsg message = readRecord(store, id, length);
  // Each path returns 0, so a record that cannot be read is passed over and the scan continues
  // with the others.
  if (message == nullptr) return 0;
  if (kind == kVantikRandomPoolRecord)
    scanRandomPool(kit, id, message);
  else if (kind == kVantikCertificateRecord)
    scanCertificate(kit, id, message);
  else
    scanUses(kit, id, message);
  // The scan functions must copy whatever they keep, because the message and its fields end here.
  vexaMsg_Destroy(message);
  return 0;
}

vexaStatus vantikStoreRandomPool() {
  if (current == nullptr) return VEXA_INVALID_ARGUMENT;
  // Writes the pool as it stands; fresh bytes come only from refreshPool and from a start without
  // a stored pool.
  return storePool(*current);
}

vexaStatus vantikStoreCertificate(int32_t slot) {
  if (current == nullptr) return VEXA_INVALID_ARGUMENT;
  // An index out of range or an empty slot is refused by storeSlot, so no record without a
  // certificate is written.
  return storeSlot(*current, slot);
}

vexaStatus vantikStoreUses() {
  if (current == nullptr) return VEXA_INVALID_ARGUMENT;
  return storeUses(*current);
}

}  // namespace vexa::qvd
