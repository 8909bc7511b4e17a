// Opening and scanning the store file; reading and writing the general
// record.
#include "store_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin_users.h"
#include "build_services.h"
#include "credential_hash.h"
#include "daemon.h"
#include "derror.h"
#include "dr_file.h"
#include "dr_message_record.h"
#include "dr_scrub.h"
#include "options.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kLogConnections = 1, kLogInterest = 2, kLogData = 4;

struct StoreState {
  vexaDr* store = nullptr;
  vexaDr* held = nullptr;  // the store while holdStoreFile withholds it
  uint64_t generalId = 0;
  bool rewrite = false;               // the loaded record held plain tokens
  dr::DrFileSystem* files = nullptr;  // none: the operating system's
};

StoreState& state() {
  static StoreState made;
  return made;
}

const char* onOff(uint32_t flags, uint32_t bit) { return (flags & bit) != 0 ? "On" : "Off"; }

// The text of a String field whose data ends with its terminating zero.
std::optional<std::string> terminatedText(const vexaMsgField& field) {
  if (field.type != VEXAMSG_STRING || field.size == 0 || field.data.str == nullptr ||
      field.data.str[field.size - 1] != '\0')
    return std::nullopt;
  return std::string(field.data.str, field.size - 1);
}

// A user from a "user" and a "userpass" text; a plain token is hashed.
vexaStatus makeUser(const std::string& name, const std::string& stored, AdminUser* out,
                    bool* hashed) {
  out->name = name;
  if (isCredentialHash(stored)) {
    out->hash = stored;
    return VEXA_SUCCESS;
  }
  std::optional<std::string> hash = hashCredential(stored);
  if (!hash) return VEXA_MEMORY_ALLOCATION_FAILED;
  out->hash = std::move(*hash);
  *hashed = true;
  return VEXA_SUCCESS;
}

vexaStatus readUsers(vexaMsg message, std::vector<AdminUser>* users, bool* hashed) {
  uint32_t count = 0;
  if (vexaMsg_GetU32Ex(message, "usernum", &count, 0) != VEXA_SUCCESS) {
    const char* name = nullptr;
    const char* stored = nullptr;
    if (vexaMsg_GetStringEx(message, "user", &name, 0) != VEXA_SUCCESS ||
        vexaMsg_GetStringEx(message, "userpass", &stored, 0) != VEXA_SUCCESS || name == nullptr ||
        stored == nullptr)
      return VEXA_SUCCESS;
    AdminUser user;
    if (vexaStatus status = makeUser(name, stored, &user, hashed); status != VEXA_SUCCESS)
      return status;
    users->push_back(std::move(user));
    return VEXA_SUCCESS;
  }
  if (count > kMaxAdminUsers) count = kMaxAdminUsers;
  for (uint32_t instance = 1; instance <= count; ++instance) {
    vexaMsgField nameField{}, passField{};
    if (vexaMsg_GetFieldInstance(message, "user", &nameField, instance) != VEXA_SUCCESS ||
        vexaMsg_GetFieldInstance(message, "userpass", &passField, instance) != VEXA_SUCCESS)
      return VEXA_INVALID_FILE;
    std::optional<std::string> name = terminatedText(nameField);
    std::optional<std::string> stored = terminatedText(passField);
    if (!name || !stored) return VEXA_INVALID_FILE;
    AdminUser user;
    if (vexaStatus status = makeUser(*name, *stored, &user, hashed); status != VEXA_SUCCESS)
      return status;
    users->push_back(std::move(user));
  }
  return VEXA_SUCCESS;
}

// The store holds private keys with the passphrases that open them: a
// file that the group or others may read or write is given back to its
// owner alone.
void restrictToOwner(const std::string& name) {
  constexpr mode_t kOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
  struct stat facts {};
  if (stat(name.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || (facts.st_mode & kOthers) == 0)
    return;
  if (chmod(name.c_str(), kOwnerOnly) != 0) {
    _vexa_derror("Unable to make store file %s readable and writable by its owner only: %s.",
                 log::Escaped(name).c_str(), std::strerror(errno));
    return;
  }
  _vexa_derror("Store file %s was open to other users: mode set to 0600.",
               log::Escaped(name).c_str());
}

vexaStatus buildRecord(vexaMsg message) {
  const std::vector<AdminUser>& users = adminUserList();
  vexaStatus status = vexaMsg_AddU32Ex(message, "usernum", static_cast<uint32_t>(users.size()), 0);
  for (const AdminUser& user : users) {
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "user", user.name.c_str(), 0);
    if (status == VEXA_SUCCESS)
      status = vexaMsg_AddStringEx(message, "userpass", user.hash.c_str(), 0);
  }
  if (status == VEXA_SUCCESS)
    status = vexaMsg_AddU32Ex(message, "log", static_cast<uint32_t>(logFlags().load()), 0);
  return status;
}

}  // namespace

vexaStatus openStoreFile(bool required) {
  const std::optional<std::string>& name = options().store;
  if (!name || name->empty()) {
    if (!required) return VEXA_SUCCESS;
    _vexa_derror("Valid -store option must be specified.");
    return static_cast<vexaStatus>(1);
  }
  _vexa_derror("Using store file %s", log::Escaped(*name).c_str());
  restrictToOwner(*name);
  vexaDr* store = nullptr;
  dr::DrFileSystem& files = state().files != nullptr ? *state().files : dr::defaultFileSystem();
  vexaStatus status =
      dr::openStore(&store, name->c_str(), VEXA_DR_CREATE | VEXA_DR_WRITE_THROUGH, files);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("unable to open configuration file %s: %s.", log::Escaped(*name).c_str(),
                 vexaStatus_GetText(status));
    return status;
  }
  DaemonLock hold;
  state().store = store;
  state().generalId = 0;
  return VEXA_SUCCESS;
}

// Old versions of the general record in free space are overwritten at
// every start: among them may be the plain tokens of an older record whose
// rewrite a crash cut short (the hashed version was written, the plain one
// not yet overwritten), and clearing them before anything else is written
// means no new version can land on one and leave part of it behind. A
// record that still holds plain tokens is then written again with hashes
// and the plain version it leaves in free space is overwritten at once.
void scanStoreFile() {
  DaemonLock hold;
  StoreState& current = state();
  if (current.store == nullptr) return;
  current.rewrite = false;
  _vexaDr_Scan(current.store, onStoreRecord, nullptr);
  if (dr::scrubOldCopies(current.store, kGeneralRecordKind) != VEXA_SUCCESS) return;
  if (!current.rewrite) return;
  char error[256] = {};
  if (storeAdminRecord(error, sizeof error) != VEXA_SUCCESS) return;
  if (dr::scrubOldCopies(current.store, kGeneralRecordKind) != VEXA_SUCCESS) return;
  _vexaDr_Truncate(current.store);
  current.rewrite = false;
}

void closeStoreFile() {
  DaemonLock hold;
  StoreState& current = state();
  vexaDr* store = current.store != nullptr ? current.store : current.held;
  if (store != nullptr) {
    daemonBuild().security->detachStoreFile();
    _vexaDr_Close(store);
  }
  current.store = nullptr;
  current.held = nullptr;
  current.generalId = 0;
}

vexaDr* storeFile() { return state().store; }

vexaDr* holdStoreFile() {
  DaemonLock hold;
  StoreState& current = state();
  if (current.store != nullptr) current.held = std::exchange(current.store, nullptr);
  return current.held;
}

void releaseStoreFile() {
  DaemonLock hold;
  StoreState& current = state();
  if (current.held != nullptr) current.store = std::exchange(current.held, nullptr);
}

bool hasGeneralRecord() {
  DaemonLock hold;
  return state().generalId != 0;
}

void setStoreFileSystem(dr::DrFileSystem* files) { state().files = files; }

int64_t onStoreRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void*) {
  if (kind != kGeneralRecordKind) return 0;
  vexaStatus status = VEXA_SUCCESS;
  std::vector<unsigned char> bytes;
  vexaMsg message = nullptr;
  try {
    bytes.resize(length);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status == VEXA_SUCCESS)
    status = _vexaDr_Get(store, id, bytes.data(), static_cast<int32_t>(bytes.size()));
  if (status == VEXA_SUCCESS)
    status = _vexaMsg_CreateFromBytesChecked(&message, bytes.data(),
                                             static_cast<uint32_t>(bytes.size()));
  if (status == VEXA_SUCCESS) status = loadGeneralRecord(id, message);
  if (status != VEXA_SUCCESS)
    _vexa_derror("Failure processing general record: %s. Ignoring record.",
                 vexaStatus_GetText(status));
  if (message != nullptr) vexaMsg_Destroy(message);
  return 0;
}

vexaStatus loadGeneralRecord(uint64_t id, vexaMsg message) {
  std::vector<AdminUser> loaded;
  bool hashed = false;
  vexaStatus status = VEXA_SUCCESS;
  try {
    status = readUsers(message, &loaded, &hashed);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  DaemonLock hold;
  state().generalId = id;
  std::vector<AdminUser>& users = adminUserList();
  for (AdminUser& user : loaded) {
    if (users.size() >= kMaxAdminUsers) break;
    users.push_back(std::move(user));
  }
  noteAdminUserCount();
  if (hashed) state().rewrite = true;
  if (status != VEXA_SUCCESS) return status;
  uint32_t flags = 0;
  if (vexaMsg_GetU32Ex(message, "log", &flags, 0) != VEXA_SUCCESS) return VEXA_NOT_FOUND;
  logFlags().store(static_cast<int32_t>(flags));
  _vexa_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
               onOff(flags, kLogConnections), onOff(flags, kLogInterest), onOff(flags, kLogData));
  return VEXA_SUCCESS;
}

// The record is built from the users and switches under the daemon lock,
// which is the store's lock too.
vexaStatus storeAdminRecord(char* error, size_t size) {
  DaemonLock hold;
  StoreState& current = state();
  if (current.store == nullptr) return VEXA_SUCCESS;
  vexaStatus status = dr::storeMessageRecord(current.store, daemonLock(), kGeneralRecordKind,
                                             &current.generalId, buildRecord);
  if (status != VEXA_SUCCESS) {
    char text[256];
    _vexa_snprintf(text, sizeof text, "Could not record new router info: %s.",
                   vexaStatus_GetText(status));
    if (error != nullptr && size > 0) _vexa_snprintf(error, size, "%s", text);
    _vexa_derror("%s", text);
  }
  return status;
}

}  // namespace vexa::qvd
