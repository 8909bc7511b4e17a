// Adding, changing, deleting and finding administration users.
#include "admin_users.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "credential_hash.h"
#include "daemon.h"
#include "daemon_log.h"
#include "derror.h"
#include "store_record.h"

namespace vexa::qvd {
namespace {

// Room for 127 characters and the terminator: deleteAdminUser logs a name of up to that length in
// full and cuts a longer one.
constexpr size_t kLoggedNameSize = 128;
// The longest pass phrase the hashing library takes.
constexpr size_t kMaxTokenSize = 512;

// Built on first use and never destroyed, so no destructor takes the list away from a thread that
// still runs while the process exits.
std::vector<AdminUser>& users() {
  static auto* list = new std::vector<AdminUser>;
  return *list;
}

// A copy of the list's size for adminUsersDefined, which may not take the daemon lock. It is right
// only as long as each change of the list is followed by noteAdminUserCount.
std::atomic<size_t> userCount{0};

// The format must take exactly one string, the user's name. A caller that wants no text passes
// null or a size of 0.
void setError(char* error, size_t size, const char* format, const char* user) {
  if (error != nullptr && size > 0) _vexa_snprintf(error, size, format, user);
}

// Exact, case-sensitive comparison. The daemon lock must be held for the call and for as long as
// the iterator is used, and any change of the list may invalidate it.
std::vector<AdminUser>::iterator findUser(std::string_view name) {
  std::vector<AdminUser>& list = users();
  for (auto at = list.begin(); at != list.end(); ++at) {
    if (at->name == name) return at;
  }
  return list.end();
}

// The change of one operation on the list (daemon lock held): 0, 3, 35,
// 91 or 19.
vexaStatus applyChange(const char* user, AdminOperation operation, std::string hash, char* error,
                       size_t size) {
  std::vector<AdminUser>& list = users();
  auto found = findUser(user);
  try {
    switch (operation) {
      case AdminOperation::kAdd:
        // The limit is checked before the name, so adding an existing name to a full list reports
        // the limit, not the duplicate.
        if (list.size() >= kMaxAdminUsers) {
          setError(error, size, "Could not add user '%s', number of users has reached the limit.",
                   user);
          return VEXA_INVALID_ARGUMENT;
        }
        if (found != list.end()) {
          setError(error, size,
                   "User '%s' already exists, you may use Modify button to change password", user);
          return VEXA_ALREADY_EXISTS;
        }
        // New users go to the end, which leaves the first user, who administers the list, in
        // place.
        list.push_back({user, std::move(hash)});
        return VEXA_SUCCESS;
      case AdminOperation::kChange:
      case AdminOperation::kDelete:
        if (found == list.end()) {
          setError(error, size, "user '%s' not found in record", user);
          return VEXA_NOT_FOUND;
        }
        if (operation == AdminOperation::kChange) {
          found->hash = std::move(hash);
        } else if (found == list.begin()) {
          list.clear();  // the administrator of the list takes every user with it
        } else {
          *found = std::move(list.back());
          // The last entry fills the gap, so order is not kept: deleting b from a, b, c, d leaves
          // a, d, c. The first entry never moves here.
          list.pop_back();
        }
        return VEXA_SUCCESS;
    }
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // Reached only with an operation value outside the enumeration.
  return VEXA_INVALID_ARGUMENT;
}

}  // namespace

vexaStatus updateAdminUser(const char* user, const char* token, AdminOperation operation,
                           char* error, size_t size) {
  if (error != nullptr && size > 0) error[0] = '\0';
  if (user == nullptr || *user == '\0') return VEXA_INVALID_ARGUMENT;
  std::string hash;
  if (operation != AdminOperation::kDelete) {
    // Checked before hashing, with no text written to the error buffer, which stays empty for
    // these refusals.
    if (token == nullptr || *token == '\0' || std::strlen(token) > kMaxTokenSize)
      return VEXA_INVALID_ARGUMENT;
    std::optional<std::string> made = hashCredential(token);
    if (!made) return VEXA_MEMORY_ALLOCATION_FAILED;
    hash = std::move(*made);
  }
  DaemonLock hold;
  // The whole list is copied, not one entry, because deleting the first user drops all of them.
  // Having the copy before the change makes the undo a swap, which cannot run out of memory.
  std::vector<AdminUser> before;
  try {
    before = users();
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = applyChange(user, operation, std::move(hash), error, size);
  if (status == VEXA_SUCCESS) status = storeAdminRecord(error, size);
  if (status != VEXA_SUCCESS) users().swap(before);
  // Counted after a possible undo and still under the lock, so the count fits whichever list
  // remained.
  noteAdminUserCount();
  return status;
}

vexaStatus addAdminUser(const char* user, const char* token, char* error, size_t size) {
  vexaStatus status = updateAdminUser(user, token, AdminOperation::kAdd, error, size);
  if (status == VEXA_SUCCESS) logConfigChange("Added user [%s].", log::Escaped(user).c_str());
  return status;
}

vexaStatus changeAdminPassword(const char* user, const char* token, char* error, size_t size) {
  vexaStatus status = updateAdminUser(user, token, AdminOperation::kChange, error, size);
  if (status == VEXA_SUCCESS)
    logConfigChange("Changed password for user [%s].", log::Escaped(user).c_str());
  return status;
}

vexaStatus deleteAdminUser(const char* user, char* error, size_t size) {
  char name[kLoggedNameSize] = {};
  // Copied before the deletion, since the caller's pointer may lead into the entry that is about
  // to go. The zeroed buffer keeps the name terminated.
  if (user != nullptr) std::strncpy(name, user, sizeof name - 1);
  vexaStatus status = updateAdminUser(user, nullptr, AdminOperation::kDelete, error, size);
  if (status == VEXA_SUCCESS) logConfigChange("Deleted user [%s].", log::Escaped(name).c_str());
  return status;
}

vexaStatus findAdminUserByCredential(char* user, size_t size, const char* token) {
  if (token == nullptr || *token == '\0' || user == nullptr || size == 0) return VEXA_NOT_PERMITTED;
  std::optional<std::string> name = credentialUserName(token);
  // A copy, because the entry may change or vanish once the lock is released, and the hash is
  // checked after that.
  std::optional<AdminUser> candidate;
  if (name) {
    DaemonLock hold;
    auto found = findUser(*name);
    if (found != users().end()) candidate = *found;
  }
  if (!candidate) {
    hashNothing(token);
    return VEXA_NOT_PERMITTED;
  }
  // The name needs room for its terminator: 63 characters fit a buffer of 64, while 64 are refused
  // like a wrong token, never cut.
  if (!credentialMatches(candidate->hash, token) || candidate->name.size() >= size)
    return VEXA_NOT_PERMITTED;
  std::memcpy(user, candidate->name.c_str(), candidate->name.size() + 1);
  return VEXA_SUCCESS;
}

std::vector<AdminUser>& adminUserList() { return users(); }

void noteAdminUserCount() { userCount.store(users().size()); }

bool adminUsersDefined() { return userCount.load() > 0; }

// Empties the list in memory only; nothing is written to the store here.
void clearAdminUsers() {
  DaemonLock hold;
  users().clear();
  noteAdminUserCount();
}

}  // namespace vexa::qvd
