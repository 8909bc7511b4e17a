// The daemon's store file ("-store", a record store) and the general
// record in it (kind 1003): the administration users with their
// credential hashes and the routing log switches. The file is opened at
// start-up, scanned once (the general record is loaded; the records of
// the secure store and the routing configuration are read by their own
// scans), and closed at clean-up. A general record that still holds plain
// tokens, as older daemons wrote them, is rewritten with hashes right
// after the scan, and every old version of the record left in the file's
// free space is overwritten (at each start, so that a rewrite a crash cut
// short is finished by the next start).
//
// The store is not locked itself: every access runs under the daemon
// lock, which the store record code takes.
//
// General record fields, in order: "usernum" (U32), then per user "user"
// (String) and "userpass" (String, the hash), then "log" (U32). An older
// form without "usernum" holds one "user" and "userpass".
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexa_internal.h"

namespace vexa::dr {
class DrFileSystem;
}

namespace vexa::qvd {

inline constexpr int32_t kGeneralRecordKind = 1003;

// Opens or creates the "-store" file: 0; 1 when `required` and no file is
// named; the store's status when it cannot be opened. Without "-store"
// (and not required) there is no store and 0 is returned.
vexaStatus openStoreFile(bool required);
// The start-up scan and the rewrite of plain tokens.
void scanStoreFile();
// Closes the store and forgets it. The build's other holders of the file
// (the certificate kit, the secure store) let go of it first
// (SecurityServices::detachStoreFile), so that none writes to a closed
// store.
void closeStoreFile();
// The open store or none (daemon lock held).
vexaDr* storeFile();
// Withholds the open store from the rest of the daemon: storeFile() gives
// none, and the general record is not written, until releaseStoreFile. The
// routing manager reads its records so at start (its replay must write
// none). The store, or none when there is no open store.
vexaDr* holdStoreFile();
void releaseStoreFile();
// True when the store holds a general record (one was read at the scan or
// written since).
bool hasGeneralRecord();
// The file layer the next openStoreFile uses (none: the operating
// system's); tests put one in that stops writing at a chosen write. It
// must outlive the store.
void setStoreFileSystem(dr::DrFileSystem* files);

// Scan callback: loads a general record; always lets the scan go on.
int64_t onStoreRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void* closure);
// Loads the users and log switches of a general record: 0, 19, 72 (a
// field that is not a terminated String), 35 (no "log", after the users).
vexaStatus loadGeneralRecord(uint64_t id, vexaMsg message);
// Writes the general record (daemon lock held, or taken here), appended
// again should it be gone from the store: 0 also without a store; else the
// store's status with the error text in `error`.
vexaStatus storeAdminRecord(char* error, size_t size);

}  // namespace vexa::qvd
