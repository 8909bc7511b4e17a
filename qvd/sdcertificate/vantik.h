// The certificate kit: the certificates (with their private keys) that the
// daemon presents on its TLS links, and which of them serves which kind of
// link. The kit keeps four certificate slots and a table of certificate
// uses; each use is assigned one slot and has a callback that configures
// the matching TLS role whenever the use is registered or its certificate
// changes. Slots, assignments and a saved random pool live in the daemon's
// store file as records 4000 (random pool), 4001 (one per stored slot) and
// 4002 (use assignments). A store without a certificate in slot 0 gets a
// self-signed one at start; a use whose slot is empty is served by slot 0.
//
// Threads: the kit has no lock of its own. Slots and assignments change
// only at start-up (before other threads use them) and on the one thread
// that runs the administration pages and the configuration import. The
// hourly refresh of the random pool runs on the library's timer queue and
// touches only the pool and its record. The optional store lock, taken
// around every read and write of the store, serialises the kit's store
// accesses with the rest of the program. Callbacks run on the caller's
// thread.
//
// Record 4001 holds a private key together with the passphrase that opens
// it: the store file is readable and writable by the daemon's account only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa_internal.h"

namespace vexa::qvd {

// Certificate uses; the number is also the TLS role that presents it.
inline constexpr int32_t kVantikUseHttps = 1, kVantikUseRoutersToRouters = 2,
                         kVantikUseDaemonToClients = 3;
// The labels the registering units pass.
inline constexpr char kVantikHttpsLabel[] = "HTTPS (between daemon and Web browser)";
inline constexpr char kVantikRoutersToRoutersLabel[] =
    "Routers to Routers (between the routers defined in this daemon and their neighbors)";
inline constexpr char kVantikDaemonToClientsLabel[] =
    "Daemon to Clients (between this daemon and applications)";

inline constexpr int32_t kVantikSlotCount = 4;
inline constexpr int32_t kVantikRandomPoolRecord = 4000, kVantikCertificateRecord = 4001,
                         kVantikUsesRecord = 4002;
inline constexpr uint32_t kVantikPoolSize = 40;
inline constexpr double kVantikRefreshSeconds = 3600;
// The largest certificate file the kit reads, and the largest text it takes.
inline constexpr uint64_t kVantikMaxCertificateFile = 1u << 20;

// Called with the assigned slot's PEM data, its length and passphrase, at
// registration and whenever the assignment or the slot changes.
using vantikUseCallback = void (*)(const char* text, uint32_t length, const char* passphrase,
                                   void* closure);

// One certificate slot: certificate data (PEM text, or PKCS#12 bytes) that
// holds the certificate, its private key and any chain certificates, the
// passphrase that opens the key, and the file it was read from (empty when
// it came from text or was generated). The data is followed by a NUL that
// the length does not count.
struct vantikSlot {
  uint64_t recordId = 0;  // its 4001 record; 0 until written
  std::string data;
  std::string passphrase;
  std::string originalPath;
};

// One certificate use.
struct vantikUseEntry {
  int32_t use = 0;
  std::string label;  // empty for an entry read from the store and not registered yet
  int32_t slot = 0;
  vantikUseCallback callback = nullptr;
  void* closure = nullptr;
};

// Starts the kit on the open store (with the lock taken around every store
// access, or none) and the "-https" interface specification ("" when
// absent): 0; 3 without a store; 19 when memory runs out; 1 when the store
// cannot be scanned or the refresh timer cannot be made; or the status of
// generating or storing. A second call while the kit exists returns 0.
vexaStatus vantikInit(vexaDr* store, vexaMutex* storeLock, const char* httpsSpecification);
// Frees slots, uses, the pool and the kit, and ends the refresh timer.
void vantikDestroy();
// Called before the store file closes while the kit still exists (at
// shutdown): from then on the kit writes no record (its writers return 0)
// and keeps its changes in memory only, so that a refresh of the pool
// between the close and vantikDestroy touches no closed store.
void vantikDetachStore();
// Adds the use (slot 0), or gives a use read from the store its label,
// callback and closure; then calls the callback with the certificate that
// serves it. 3 without a kit or label or for a use other than 1 to 3.
vexaStatus vantikRegisterUse(int32_t use, const char* label, vantikUseCallback callback,
                             void* closure);
// Assigns the use to the slot, storing record 4002 when it changes, then
// calls the use's callback. 3 for a slot outside 0 to 3; 35 for a use not
// in the table; the store's status with "Operation could not be
// completed." (the old slot kept). 0 and nothing without a kit.
vexaStatus vantikAssignUse(int32_t use, int32_t slot, char* message, size_t size);
// The whole of a regular file of at most 1 MiB into `data`: 0; 3 with
// "The certificate file you specified could not be opened: File not found,
// not accessible or invalid certificate." for a file that cannot be
// opened, is not a regular file or is larger (checked before anything is
// read, and the open does not wait on a FIFO); 74 with the same sentence
// for an empty or unreadable file; 19 with "The certificate file you
// specified could not be read: Out-of-memory condition.".
vexaStatus vantikReadCertificateFile(const char* path, std::string* data, char* message,
                                     size_t size);
// Makes the slot from a certificate file or from text, stores its 4001
// record and reconfigures the uses it serves; 0, or a status with a
// sentence for the user in the buffer. A file or a text above 1 MiB is
// refused.
vexaStatus vantikSetCertificateFromFile(int32_t slot, const char* path, const char* passphrase,
                                        char* message, size_t size);
vexaStatus vantikSetCertificateFromText(int32_t slot, const char* text, const char* passphrase,
                                        char* message, size_t size);
// What the certificate pages use of the program's page framework; the
// program hands them over with vantikRegisterPages, so that each program
// (the daemons, the cache) gives the pages its own frame, guards and error
// page. All four run on the pages' queue.
struct vantikPageServices {
  // The access pre-check of a page of the kind (1 configuration page): 0
  // when the handler may go on, else the request has been answered.
  int32_t (*checkSecureAccess)(vexaMsg request, const char* page, int32_t kind) = nullptr;
  // The login: 0 when the handler may go on, else the request has been
  // answered (or cannot be).
  vexaStatus (*checkLogin)(vexaMsg request) = nullptr;
  // Sends the body inside the program's frame for the certificate pages.
  void (*sendCertificatesFrame)(vexaMsg request, const char* body) = nullptr;
  // Sends the user error page with a status text and a description.
  void (*sendUserErrorText)(vexaMsg request, const char* statusText,
                            const char* description) = nullptr;
};

// The certificate pages "certificates", "certificate_from_file",
// "certificate_from_text" and "assemble": creates their six templates and
// one page listener per page on the HTTP interface, dispatched on the
// queue. 0; 3 without a service; 19 when a template cannot be made; or the
// status of a listener. A second call while the pages exist returns 0.
vexaStatus vantikRegisterPages(vexaObjectId interface, vexaQueue queue,
                               const vantikPageServices& services);
// Ends the page listeners, waits for a page that runs, and frees the
// templates. Any thread; nothing when the pages do not exist.
void vantikFreePages();
// The text the certificates page shows for a slot: its certificate in
// PEM, loaded with the slot's passphrase; when the data does not load,
// the certificate blocks of a stored text and nothing of binary data (no
// key material in either case).
std::string vantikCertificateDisplayText(const vantikSlot& slot);

// Read access for the configuration export and the pages (the thread that
// changes slots and uses, or start-up). The slot, or none when it is empty
// or the index is outside 0 to 3 or there is no kit.
const vantikSlot* vantikGetSlot(int32_t index);
// Each use in the table with its assigned slot, in use-number order.
void vantikForEachUse(void (*visit)(int32_t use, int32_t slot, void* closure), void* closure);
// Each use entry of the table (label included), in use-number order.
void vantikForEachUseEntry(void (*visit)(const vantikUseEntry& entry, void* closure),
                           void* closure);

// The kit's own steps, for its tests and benchmark.

// Scan callback of the store: reads records 4000, 4001 and 4002 into the
// kit being started (the closure); skips every other kind and every kit
// record that cannot be read, decoded or used. Always lets the scan go on.
int64_t vantikScanRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void* closure);
// The writers of the kit's records (kit started): 0 or the store's status,
// logged. vantikStoreCertificate gives 3 for an empty slot.
vexaStatus vantikStoreRandomPool();
vexaStatus vantikStoreCertificate(int32_t slot);
vexaStatus vantikStoreUses();
// A self-signed certificate for the host name: the certificate in PEM, its
// RSA-2048 key in PEM under Triple-DES CBC with a passphrase of 8 random
// characters, and one NUL. 0 with the data and the passphrase, or 19.
vexaStatus vantikGenerateCertificate(const char* hostName, std::string* data,
                                     std::string* passphrase);
// The host name a generated certificate carries: the one the HTTP server
// gives for the HTTPS interface specification, at most 63 characters.
std::string vantikHostName(const char* httpsSpecification);

}  // namespace vexa::qvd
