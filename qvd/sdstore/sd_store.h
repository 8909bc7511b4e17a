// The secure daemon's authorization store: the users who may connect (with
// a password, with X.509 certificates, or both), the network/service pairs
// that connecting applications may use, a default pair, and the subject
// patterns they may publish and subscribe to. The store lives in memory and
// is kept in the daemon's store file as records 2000 (defaults), 2001 (one
// per user), 2002 (one per user certificate), 2003 (all pairs) and 2004
// (both subject lists).
//
// Threads and locks: one store per process. The store lock guards the
// defaults, the pair set, both subject lists, the user table, the two
// certificate indexes and every user's list; the checks (sd_checks.cpp)
// take it on the threads that serve client sessions, the changes take it
// while they change the store. The store file is reached under the file
// lock (the daemon lock in the daemon), which ranks above the store lock:
// the store never takes the file lock while it holds its own.
//
// The TLS libraries must be bound (ssl_binding.h) before any call here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ssl_binding.h"
#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr int32_t kSdDefaultsRecord = 2000, kSdUserRecord = 2001,
                         kSdCertificateRecord = 2002, kSdPairsRecord = 2003,
                         kSdSubjectsRecord = 2004;

// The store's status codes, beside the client library's below 1000.
enum sdStatus : vexaStatus {
  kSdInitializationFailed = 1000,
  kSdNotInitialized = 1001,
  kSdArgumentsConflict = 1002,
  kSdOsError = 1010,
  kSdInvalidName = 1020,
  kSdInvalidType = 1021,
  kSdInvalidSize = 1022,
  kSdInvalidCount = 1023,
  kSdNotAllowed = 1030,
  kSdAlreadyExists = 1031,
  kSdNotPermitted = 1032,
  kSdNotFound = 1040,
  kSdIdInUse = 1041,
  kSdConflictingId = 1042,
  kSdConversionFailed = 1043,
  kSdInvalidFileSpecification = 1050,
  kSdFileNotFound = 1051,
  kSdIoFailed = 1052,
  kSdInvalidUser = 1060,
  kSdNotAuthorized = 1061,
  kSdInvalidPassword = 1062,
  kSdInvalidUserCertificate = 1063,
  kSdInvalidCertificate = 1070,
  kSdInvalidCertificateKey = 1071,
  kSdNoKeyForCertificate = 1072,
  kSdInvalidCertificateData = 1073,
  kSdCertificateNotYetValid = 1074,
  kSdCertificateExpired = 1075,
  kSdInvalidCertificateAlgorithm = 1076,
  kSdUserNotFound = 1080,
  kSdCertificateNotFound = 1081,
  kSdInvalidSignature = 1090,
  kSdPlaintextData = 1091,
  kSdSslError = 2000,
  kSdAlgorithmError = 2001,
};

// The texts of the store's codes; "Unknown error" for any other value.
const char* sdStatusText(vexaStatus status);
// The store's text for 1000 and above, the client library's below.
const char* sdAnyStatusText(vexaStatus status);
// Takes the TLS library's error queue and maps its first error of a known
// library to a status; `fallback` when the queue holds none. The queue is
// empty afterwards.
vexaStatus sdStatusFromSslError(vexaStatus fallback);

struct sdUser;

// One stored certificate. Its encodings and names are made when it is
// parsed and never change; the position changes under the store lock.
struct sdUserCertificate {
  sdUser* owner = nullptr;
  uint64_t recordId = 0;  // its 2002 record; 0 until written
  uint64_t id = 0;        // unique in the process, never 0
  std::string source;     // the file it came from, empty for pasted text
  X509* certificate = nullptr;
  std::vector<unsigned char> der;
  std::string pem;  // the PEM text (the record holds it without a NUL)
  std::string subject, issuer;
  uint32_t position = 0;        // in the owner's list, from 1
  uint32_t recordPosition = 0;  // the position its 2002 record holds (0: at the end)
  vexaMsgDateTime added{};
};

struct sdUser {
  uint64_t recordId = 0;  // its 2001 record; 0 until written
  std::string name;
  std::string password;                          // empty, plain, or an MD5-crypt hash
  uint32_t hashed = 0;                           // 1 when `password` is a hash
  std::vector<sdUserCertificate*> certificates;  // by position
};

// ---- Start and stop -------------------------------------------------------

// Creates the store and loads it from the daemon's store file (when it has
// one), then registers certificate use 3. 0, 19, or the scan's status.
vexaStatus sdStoreInit();
// The same on a given store file (none: no file), reached under
// `fileLock` (none: no lock); `fileName` names it in log lines.
vexaStatus sdStoreInitWith(vexaDr* file, vexaMutex* fileLock, const char* fileName);
// Frees users, certificates, pairs, subjects and defaults. The daemon's
// store file is closed first (the certificate kit detached from it before),
// so that freeing deletes no record.
void sdStoreClear();
// From now on the store writes no record to the daemon's store file,
// which is about to close (its tables stay).
void sdStoreDetachFile();
// Frees the store and its lock.
void sdStoreDestroy();

// ---- Passwords and names --------------------------------------------------

inline constexpr size_t kSdPasswordHashSize = 160;
// MD5-crypt: "$1$", the salt, "$" and 22 characters. The salt is taken
// from `saltSource` (a leading "$1$" skipped, at most 8 characters up to
// the next "$") or, without one, made of 8 random characters. 0; 3 for an
// empty password or no buffer; 70 when the hash does not fit; 2000 when no
// random salt can be made.
vexaStatus sdHashPassword(const char* saltSource, const char* password, char* out, size_t size);
// Replaces the user's password in memory: flag 1 keeps the text as a hash;
// an empty text stays an empty plain one; any other text is hashed with a
// fresh salt. 0, 19 or the hashing status. Writes no record.
vexaStatus sdUserSetPasswordValue(sdUser* user, const char* password, uint32_t hashed);
// 1 when the password matches the user's (never for an empty one).
int sdCheckPassword(const sdUser* user, const char* password);
// Not empty, at most 128 characters, no blank at either end, no line feed,
// no two blanks in a row.
bool sdIsValidUserName(const char* name);

// ---- Certificates ---------------------------------------------------------

// Parses PEM or else DER PKCS#12 opened with the passphrase (the key is
// dropped) into a certificate with its encodings; the id, owner, source,
// position and date stay for the caller. 0, 3, 19, or the mapped TLS
// status (1073 when the library says nothing).
vexaStatus sdParseCertificate(const void* bytes, size_t length, const char* passphrase,
                              sdUserCertificate** made);
// Frees a certificate made by sdParseCertificate that is in no index.
void sdFreeCertificate(sdUserCertificate* certificate);

// The certificate view of the pages.
struct sdCertificateInfo {
  uint32_t position = 0;
  uint64_t id = 0;
  vexaMsgDateTime added{};
  std::string source;
  int64_t version = 0;    // the X.509 version number (3 for v3)
  int64_t serial = 0;     // the library's integer value of the serial number
  std::string serialHex;  // all of the serial number's bytes in hexadecimal
  std::string issuer, subject;
  std::string notBefore, notAfter;  // "?" when they cannot be printed
  std::string keyType;              // empty for key types other than RSA and DSA
};
// 0 with the view; 3 for an unknown id ("This request contained an invalid
// certificate id."); 19 ("This request could not be processed:
// Out-of-memory condition.").
vexaStatus sdGetCertificateInfo(sdCertificateInfo* info, uint64_t id, char* message, size_t size);

// ---- Reading the store (any thread; copies made under the store lock) ----

struct sdUserView {
  std::string name;
  std::string password;
  uint32_t hashed = 0;
  struct Certificate {
    uint64_t id = 0;
    uint32_t position = 0;
    std::string source;
    std::string pem;
    vexaMsgDateTime added{};
  };
  std::vector<Certificate> certificates;  // by position
};
// 0 or 1080.
vexaStatus sdFindUser(const char* name, sdUserView* user);
// Every user's name, in table order.
std::vector<std::string> sdUserNames();
// Every pair as "network/service", in set order.
std::vector<std::string> sdNetworkServicePairs();
// The patterns of list 1 (publishable) or 2 (subscribable).
std::vector<std::string> sdAuthorizedSubjects(int32_t list);
// The default network and service texts (empty when unset).
void sdDefaultNetworkService(std::string* network, std::string* service);
// The next certificate id the store gives.
uint64_t sdNextCertificateId();

// ---- Pair keys --------------------------------------------------------------
// A pair key is the network text, a NUL, the service text and a NUL (an
// absent part is the empty text); its length counts both NULs.

// The key of two texts (none counts as empty); throws std::bad_alloc.
std::string sdMakeNetworkServiceKey(const char* network, const char* service);
// The network and service texts of a key: false for bytes that are not a
// key.
bool sdSplitNetworkServiceKey(const void* key, size_t length, std::string* network,
                              std::string* service);
// The key as "network/service" (a key of more than 1023 characters is cut
// there, as the 2003 record holds it); empty for bytes that are not a key.
std::string sdFormatNetworkServiceKey(const void* key, size_t length);

// ---- Changes (sd_change.cpp) ----------------------------------------------
// Each returns 0 or a status and writes a sentence for the user into the
// buffer (none: no sentence) when it fails. A change is written to the
// store file first, and undone in memory when the file cannot be written
// (where noted otherwise, the change stays); each logs its line through
// the configuration log once it holds. They run on one thread at a time
// (the administration thread), while sessions call the checks on others.

inline constexpr int32_t kSdPublishable = 1, kSdSubscribable = 2;

// A user without password (sdAddUserWithPassword with an empty one).
vexaStatus sdAddUser(const char* name, char* message, size_t size);
// 3 for a name that breaks the name rule or is in use (the status text),
// 19, 74 when its 2001 record cannot be written (the user stays in memory).
vexaStatus sdAddUserWithPassword(const char* name, const char* password, char* message,
                                 size_t size);
// 3 for an unknown user, 19, 74 when the record cannot be written (the new
// password stays in memory).
vexaStatus sdSetUserPassword(const char* name, const char* password, char* message, size_t size);
// Deletes the user's 2001 record, then its 2002 records, and frees the
// user with its certificates. 3 for an unknown user; 74 when the 2001
// record cannot be deleted (nothing changes).
vexaStatus sdRemoveUser(const char* name, char* message, size_t size);

// Adds the certificate of a whole file (a regular file of at most 1 MiB)
// with the path as its source.
vexaStatus sdAddCertificateFromFile(const char* user, const char* path, const char* passphrase,
                                    char* message, size_t size);
// Adds a certificate (PEM, else PKCS#12 with the passphrase; length 0: the
// text ends at its first NUL) at the end of the user's list. 91 for a
// certificate stored already (for any user); 74 when its record cannot be
// written.
vexaStatus sdAddCertificateFromText(const char* user, const char* source, const char* text,
                                    const char* passphrase, size_t length, char* message,
                                    size_t size);
// 3 for an unknown id; 74 when its record cannot be deleted (nothing
// changes).
vexaStatus sdRemoveCertificate(uint64_t id, char* message, size_t size);
// Swaps the certificate with the one before it (the first with the last).
// 3 for an unknown id; 74 when a record cannot be written (the order as
// before).
vexaStatus sdMoveCertificateUp(uint64_t id, char* message, size_t size);
// The user's certificates in position order: 0, 3 for an unknown user, 19.
vexaStatus sdGetUserCertificates(std::vector<sdUserView::Certificate>* list, const char* user,
                                 char* message, size_t size);

// Persist 1 writes the 2003 record; 74 when it cannot be written (the pair
// removed again).
vexaStatus sdAddNetworkServicePair(const char* network, const char* service, int persist,
                                   char* message, size_t size);
// The same from "network/service" (split at the first "/"); failures are
// logged: 19 for a text without "/" or no memory, 3, or the write status.
vexaStatus sdAddNetworkServicePairText(const char* text, int persist);
// Removes the pair of "network/service": 3 when it is not authorised; the
// write status when the record cannot be written (the pair added again).
vexaStatus sdRemoveNetworkServicePair(const char* text, int persist, char* message, size_t size);
// Replaces both defaults (an empty text clears a part) and writes the 2000
// record; the write status when it cannot be written (the old defaults
// restored).
vexaStatus sdSetDefaultNetworkService(const char* network, const char* service, char* message,
                                      size_t size);
// List 1 or 2. 20 for an invalid subject text; a pattern listed already
// changes nothing; the write status when the 2004 record cannot be written
// (the pattern removed again).
vexaStatus sdAddAuthorizedSubject(int32_t list, const char* subject, int persist, char* message,
                                  size_t size);
// 3 for a pattern not listed (exact text); the write status when the 2004
// record cannot be written (the pattern added again).
vexaStatus sdRemoveAuthorizedSubject(int32_t list, const char* subject, int persist, char* message,
                                     size_t size);

// ---- Checks (sd_checks.cpp; any thread) ----------------------------------

// 1 when the password matches the named user's, or else when the
// certificate (an X509, the caller's) equals a stored one; else 0.
int sdAuthenticate(const char* user, const char* password, const void* certificate);
// 1 when the pair (none counts as empty) is in the pair set.
int sdIsNetworkServiceAuthorized(const char* network, const char* service);
// 1 when a publishable pattern covers the binary subject, or its first
// element is "_INBOX"; sdMaySubscribe the same for the subscribable list
// (without exemption).
int sdMayPublish(const void* subject);
// Who an admitted peer is: "C" and its certificate's DER bytes when it
// presented one, else "U" and the user name (empty without either).
std::string sdPeerIdentity(const char* user, const void* certificate);
int sdMaySubscribe(const void* subject);

}  // namespace vexa::qvd
