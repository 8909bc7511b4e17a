// store_writer: prepares the "-store" file of a daemon process for a test.
// Each argument after the file name describes one record, written in that
// order (the file is created when missing):
//
//   admins:NAME=PASSWORD[,NAME=PASSWORD...][/log=N]
//       the daemon's general record (kind 1003): "usernum", then per
//       administrator "user" and "userpass" (the hash of the credential
//       token, Base64 of "NAME:PASSWORD"), then "log" (N, default 0).
//
// The authorization records of the secure daemon (its store applies them
// at start-up):
//
//   user:NAME[=PASSWORD][/hashed]
//       a user (kind 2001): "un", "pw" and "pwt" 0, a clear password that
//       the daemon hashes and writes back; with "/hashed" the password is
//       taken as an MD5-crypt hash ("$1$...") and "pwt" is 1.
//   certificate:NAME=PEMFILE[/id=N][/position=N]
//       a certificate of the user (kind 2002): "un", "ci" (N, default the
//       number of certificate descriptions so far), "cin" (default 0, at
//       the end), "pe" the file's bytes without a NUL, "p" the path and
//       "ad" the time of writing.
//   pairs:[NETWORK/SERVICE[,NETWORK/SERVICE...]]
//       the network/service pairs (kind 2003): one "network_service" per
//       pair, the text as given (either side may be empty).
//   default:NETWORK/SERVICE
//       the default pair (kind 2000): "service" and "network", each only
//       when not empty.
//   subjects:[PUB[,PUB...]][/SUB[,SUB...]]
//       the subject patterns (kind 2004): a "pub_subject" per publishable
//       pattern, then a "sub_subject" per subscribable one.
//
// The certificate kit's records:
//
//   slot:INDEX=FILE[/passphrase=TEXT]
//       a slot of the kit (kind 4001): "ci" INDEX, "pdo" the file's bytes
//       as they are and "p" the passphrase (default empty), whether or
//       not it opens the file's key.
//
// Exit code 0 when every record was written, 2 for a bad description, 1
// when the store cannot be opened or written.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "credential_hash.h"
#include "qvhttp.h"
#include "store_record.h"
#include "vexa_internal.h"

namespace {

using vexa::qvd::hashCredential;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::optional<std::string> tokenOf(const std::string& name, const std::string& password) {
  const std::string pair = name + ":" + password;
  std::string token(4 * ((pair.size() + 2) / 3) + 1, '\0');
  if (qvhttp_Base64Encode(pair.c_str(), token.data(), static_cast<uint32_t>(token.size())) !=
      VEXA_SUCCESS)
    return std::nullopt;
  token.resize(std::strlen(token.c_str()));
  return token;
}

// The general record of an "admins:" description; none when it is bad.
vexaMsg adminRecord(const std::string& description) {
  std::string users = description;
  uint32_t log = 0;
  const size_t slash = users.find('/');
  if (slash != std::string::npos) {
    const std::string rest = users.substr(slash + 1);
    users.resize(slash);
    if (rest.rfind("log=", 0) != 0) return nullptr;
    log = static_cast<uint32_t>(std::stoul(rest.substr(4)));
  }
  std::vector<std::pair<std::string, std::string>> entries;
  if (!users.empty()) {
    for (const std::string& entry : split(users, ',')) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) return nullptr;
      entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return nullptr;
  vexaStatus status =
      vexaMsg_AddU32Ex(message, "usernum", static_cast<uint32_t>(entries.size()), 0);
  for (const auto& [name, password] : entries) {
    std::optional<std::string> token = tokenOf(name, password);
    std::optional<std::string> hash = token ? hashCredential(*token) : std::nullopt;
    if (!hash) status = VEXA_MEMORY_ALLOCATION_FAILED;
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "user", name.c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "userpass", hash->c_str(), 0);
  }
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(message, "log", log, 0);
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

// A fresh message filled by `fill`; none when a field cannot be added.
template <typename Fill>
vexaMsg recordOf(Fill fill) {
  vexaMsg message = nullptr;
  if (vexaMsg_Create(&message) != VEXA_SUCCESS) return nullptr;
  if (fill(message) != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return nullptr;
  }
  return message;
}

// The String fields of the name, one per text.
vexaStatus addTexts(vexaMsg message, const char* name, const std::vector<std::string>& texts) {
  for (const std::string& text : texts)
    if (vexaStatus status = vexaMsg_AddStringEx(message, name, text.c_str(), 0);
        status != VEXA_SUCCESS)
      return status;
  return VEXA_SUCCESS;
}

// The comma-separated items of a list; none for an empty text.
std::vector<std::string> listOf(const std::string& text) {
  return text.empty() ? std::vector<std::string>{} : split(text, ',');
}

vexaMsg userRecord(const std::string& description) {
  std::string rest = description;
  uint32_t hashed = 0;
  constexpr std::string_view kHashed = "/hashed";
  if (rest.size() > kHashed.size() && rest.ends_with(kHashed)) {
    rest.resize(rest.size() - kHashed.size());
    hashed = 1;
  }
  const size_t equals = rest.find('=');
  const std::string name = rest.substr(0, equals);
  const std::string password = equals == std::string::npos ? "" : rest.substr(equals + 1);
  if (name.empty()) return nullptr;
  return recordOf([&](vexaMsg message) {
    vexaStatus status = vexaMsg_AddStringEx(message, "un", name.c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "pw", password.c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(message, "pwt", hashed, 0);
    return status;
  });
}

vexaMsg certificateRecord(const std::string& description, uint64_t defaultId) {
  // The options end the description, so that the path may hold slashes.
  std::string rest = description;
  uint64_t id = defaultId;
  uint32_t position = 0;
  for (size_t slash = rest.rfind('/'); slash != std::string::npos; slash = rest.rfind('/')) {
    const std::string option = rest.substr(slash + 1);
    if (option.rfind("id=", 0) == 0)
      id = std::stoull(option.substr(3));
    else if (option.rfind("position=", 0) == 0)
      position = static_cast<uint32_t>(std::stoul(option.substr(9)));
    else
      break;
    rest.resize(slash);
  }
  const size_t equals = rest.find('=');
  if (equals == std::string::npos || equals == 0) return nullptr;
  const std::string name = rest.substr(0, equals), path = rest.substr(equals + 1);
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (pem.empty()) return nullptr;
  const vexaMsgDateTime added{static_cast<int64_t>(std::time(nullptr)), 0};
  return recordOf([&](vexaMsg message) {
    vexaStatus status = vexaMsg_AddStringEx(message, "un", name.c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddU64Ex(message, "ci", id, 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(message, "cin", position, 0);
    if (status == VEXA_SUCCESS)
      status = vexaMsg_AddOpaqueEx(message, "pe", pem.data(), static_cast<uint32_t>(pem.size()), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "p", path.c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddDateTimeEx(message, "ad", &added, 0);
    return status;
  });
}

vexaMsg slotRecord(const std::string& description) {
  // The option ends the description, so that the path may hold slashes.
  std::string rest = description;
  std::string passphrase;
  constexpr std::string_view kPassphrase = "/passphrase=";
  if (const size_t at = rest.rfind(kPassphrase); at != std::string::npos) {
    passphrase = rest.substr(at + kPassphrase.size());
    rest.resize(at);
  }
  const size_t equals = rest.find('=');
  if (equals == std::string::npos || equals == 0) return nullptr;
  const uint32_t index = static_cast<uint32_t>(std::stoul(rest.substr(0, equals)));
  std::ifstream in(rest.substr(equals + 1), std::ios::binary);
  if (!in) return nullptr;
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (data.empty()) return nullptr;
  return recordOf([&](vexaMsg message) {
    vexaStatus status = vexaMsg_AddU32Ex(message, "ci", index, 0);
    if (status == VEXA_SUCCESS)
      status =
          vexaMsg_AddOpaqueEx(message, "pdo", data.data(), static_cast<uint32_t>(data.size()), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "p", passphrase.c_str(), 0);
    return status;
  });
}

vexaMsg pairsRecord(const std::string& description) {
  const std::vector<std::string> pairs = listOf(description);
  for (const std::string& pair : pairs)
    if (pair.find('/') == std::string::npos) return nullptr;
  return recordOf([&](vexaMsg message) { return addTexts(message, "network_service", pairs); });
}

vexaMsg defaultRecord(const std::string& description) {
  const size_t slash = description.find('/');
  if (slash == std::string::npos) return nullptr;
  const std::string network = description.substr(0, slash);
  const std::string service = description.substr(slash + 1);
  return recordOf([&](vexaMsg message) {
    vexaStatus status = VEXA_SUCCESS;
    if (!service.empty()) status = vexaMsg_AddStringEx(message, "service", service.c_str(), 0);
    if (status == VEXA_SUCCESS && !network.empty())
      status = vexaMsg_AddStringEx(message, "network", network.c_str(), 0);
    return status;
  });
}

vexaMsg subjectsRecord(const std::string& description) {
  const size_t slash = description.find('/');
  const std::vector<std::string> publishable = listOf(description.substr(0, slash));
  const std::vector<std::string> subscribable = slash == std::string::npos
                                                    ? std::vector<std::string>{}
                                                    : listOf(description.substr(slash + 1));
  return recordOf([&](vexaMsg message) {
    vexaStatus status = addTexts(message, "pub_subject", publishable);
    if (status == VEXA_SUCCESS) status = addTexts(message, "sub_subject", subscribable);
    return status;
  });
}

// The record of one description and its kind; none for a bad one.
std::pair<vexaMsg, int32_t> describedRecord(const std::string& description,
                                            uint64_t* certificates) {
  const size_t colon = description.find(':');
  if (colon == std::string::npos) return {nullptr, 0};
  const std::string kind = description.substr(0, colon), rest = description.substr(colon + 1);
  if (kind == "admins") return {adminRecord(rest), vexa::qvd::kGeneralRecordKind};
  if (kind == "user") return {userRecord(rest), 2001};
  if (kind == "certificate") return {certificateRecord(rest, ++*certificates), 2002};
  if (kind == "pairs") return {pairsRecord(rest), 2003};
  if (kind == "default") return {defaultRecord(rest), 2000};
  if (kind == "subjects") return {subjectsRecord(rest), 2004};
  if (kind == "slot") return {slotRecord(rest), 4001};
  return {nullptr, 0};
}

int appendRecord(vexaDr* store, vexaMsg message, int32_t kind) {
  const void* bytes = nullptr;
  uint32_t length = 0;
  uint64_t id = 0;
  vexaStatus status = vexaMsg_GetAsBytes(message, &bytes);
  if (status == VEXA_SUCCESS) status = vexaMsg_GetByteSize(message, &length);
  if (status == VEXA_SUCCESS)
    status = _vexaDr_Append(store, &id, bytes, static_cast<int32_t>(length), kind);
  if (status != VEXA_SUCCESS)
    std::fprintf(stderr, "store_writer: cannot write a record: %s\n", vexaStatus_GetText(status));
  return status == VEXA_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: store_writer FILE DESCRIPTION ...\n");
    return 2;
  }
  std::vector<std::pair<vexaMsg, int32_t>> records;
  uint64_t certificates = 0;
  for (int i = 2; i < argc; ++i) {
    std::pair<vexaMsg, int32_t> record{nullptr, 0};
    try {
      record = describedRecord(argv[i], &certificates);
    } catch (const std::exception&) {
      record.first = nullptr;
    }
    if (record.first == nullptr) {
      std::fprintf(stderr, "store_writer: bad record description '%s'\n", argv[i]);
      break;
    }
    records.push_back(record);
  }
  int code = records.size() + 2 == static_cast<size_t>(argc) ? 0 : 2;
  vexaDr* store = nullptr;
  if (code == 0) {
    vexaStatus status = _vexaDr_Open(&store, argv[1], VEXA_DR_CREATE | VEXA_DR_WRITE_THROUGH);
    if (status != VEXA_SUCCESS) {
      std::fprintf(stderr, "store_writer: cannot open %s: %s\n", argv[1],
                   vexaStatus_GetText(status));
      code = 1;
    }
  }
  for (auto& [message, kind] : records) {
    if (code == 0) code = appendRecord(store, message, kind);
    vexaMsg_Destroy(message);
  }
  if (store != nullptr) _vexaDr_Close(store);
  return code;
}
