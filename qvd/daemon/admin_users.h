// The users of the administration pages: at most 17 names, each with the
// salted one-way hash of its credential token (credential_hash.h). The
// first user administers the list. The list lives under the daemon lock
// and is kept in the daemon's general store record (store_record.h): every
// change is written there at once, and a change whose write fails is
// undone, so memory and file agree. Tokens are never logged or kept.
//
// Hashes are made and checked outside the daemon lock; a check costs one
// hash: the user is found from the name part of the token first.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vexa_internal.h"

namespace vexa::qvd {

inline constexpr size_t kMaxAdminUsers = 17;

struct AdminUser {
  std::string name;
  std::string hash;
};

enum class AdminOperation { kAdd = 1, kChange = 2, kDelete = 3 };

// The error text of a failure goes into `error` (size bytes; empty on
// success). 0, 3 (no user or token, or the list is full), 35 (unknown
// user), 91 (the user exists), 19, or the store's status.
vexaStatus updateAdminUser(const char* user, const char* token, AdminOperation operation,
                           char* error, size_t size);
vexaStatus addAdminUser(const char* user, const char* token, char* error, size_t size);
vexaStatus changeAdminPassword(const char* user, const char* token, char* error, size_t size);
// Deleting the first user removes every user.
vexaStatus deleteAdminUser(const char* user, char* error, size_t size);
// 0 with the user's name in `user` (size bytes) when the token is the
// credential of a user; 27 otherwise (also for no token).
vexaStatus findAdminUserByCredential(char* user, size_t size, const char* token);

// The list itself, for the general record (daemon lock held). Whoever
// changes it calls noteAdminUserCount afterwards, with the lock still held.
std::vector<AdminUser>& adminUserList();
void noteAdminUserCount();
// Whether any user is defined, read without the daemon lock (for code that
// runs under locks the daemon lock comes before).
bool adminUsersDefined();
// Daemon clean-up.
void clearAdminUsers();

}  // namespace vexa::qvd
