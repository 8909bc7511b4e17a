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
// The routing configuration (the routing daemons replay it at start);
// ports are decimal TCP ports, written in network order; each option is
// written only when given, except where a default is named:
//
//   router:NAME[/blvl=N][/ladr=TEXT][/lprt=PORT][/cost=N][/compr=N][/lim=N]
//       a router instance (kind 1000): "inst", "blvl" (default 0), then
//       the accept-any fields and the backlog limit in KB.
//   lan:INSTANCE/NAME[/serv=TEXT][/net=TEXT][/cost=N][/isubj=SUBJECT[/iw8=N]]...
//      [/esubj=SUBJECT]...
//       a local network (kind 1001): "inst", "lan", "serv", "net", "cost"
//       (default 1), then the import subjects ("isubj", each with the
//       weight "iw8" that follows it) and export subjects ("esubj") in
//       the order given.
//   neighbor:INSTANCE/NAME[/anyn][/nadr=HOST][/rprt=PORT][/ladr=TEXT]
//            [/lprt=PORT][/cost=N][/ssl][/compr][/peer=PEMFILE]
//       a neighbour (kind 1002): "inst", "nnam", "anyn" 1, "nadr", "rprt",
//       "ladr", "lprt" (default 0), "cost" (default 1), "ssl", "peer" (the
//       file's text; the option ends the description, so that the path may
//       hold slashes), "compr" (0 or 1).
//   policy:INSTANCE/FROM/SUBJECT/TO[+first][,TO[+first]...]
//       a border forwarding policy (kind 1004): "inst", "esubj" and "nnam"
//       FROM, then per destination an unnamed message field with its
//       unnamed name and "locl" (1 with "+first").
//
// Exit code 0 when every record was written, 2 for a bad description, 1
// when the store cannot be opened or written.
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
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

// The "/"-separated options after the leading parts of a routing
// description, as key and value ("" for a flag); "peer=" takes the rest.
struct RoutingDescription {
  std::vector<std::string> parts;
  std::vector<std::pair<std::string, std::string>> options;
  const std::string* option(const std::string& key) const {
    for (const auto& [name, value] : options)
      if (name == key) return &value;
    return nullptr;
  }
};

std::optional<RoutingDescription> routingDescription(const std::string& text, size_t parts) {
  RoutingDescription described;
  std::string rest = text;
  if (const size_t peer = rest.find("/peer="); peer != std::string::npos) {
    described.options.emplace_back("peer", rest.substr(peer + 6));
    rest.resize(peer);
  }
  const std::vector<std::string> items = split(rest, '/');
  if (items.size() < parts) return std::nullopt;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i < parts) {
      if (items[i].empty()) return std::nullopt;
      described.parts.push_back(items[i]);
      continue;
    }
    const size_t equals = items[i].find('=');
    described.options.emplace_back(items[i].substr(0, equals),
                                   equals == std::string::npos ? "" : items[i].substr(equals + 1));
  }
  return described;
}

// A whole unsigned decimal text that fits 32 bits; anything else is refused
// (the tool then exits 2) rather than written as another number.
uint32_t numberOf(const std::string& text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw std::out_of_range(text);
  return value;
}

uint16_t portOf(const std::string& text) {
  const uint32_t port = numberOf(text);
  if (port > 65535) throw std::out_of_range("port");
  return htons(static_cast<uint16_t>(port));
}

// Adds the option as a field of the type when it is given (or its default
// when it has one).
struct RoutingFields {
  const RoutingDescription& described;
  vexaMsg message;
  vexaStatus status = VEXA_SUCCESS;
  void text(const char* key) {
    if (const std::string* value = described.option(key); value && status == VEXA_SUCCESS)
      status = vexaMsg_AddStringEx(message, key, value->c_str(), 0);
  }
  void u32(const char* key, std::optional<uint32_t> otherwise = std::nullopt) {
    const std::string* value = described.option(key);
    if (status != VEXA_SUCCESS || (value == nullptr && !otherwise)) return;
    status = vexaMsg_AddU32Ex(message, key, value ? numberOf(*value) : *otherwise, 0);
  }
  void port(const char* key, bool always = false) {
    const std::string* value = described.option(key);
    if (status != VEXA_SUCCESS || (value == nullptr && !always)) return;
    status = vexaMsg_AddIPPort16Ex(message, key, value ? portOf(*value) : 0, 0);
  }
};

vexaMsg routerRecord(const std::string& text) {
  const std::optional<RoutingDescription> described = routingDescription(text, 1);
  if (!described) return nullptr;
  return recordOf([&](vexaMsg message) {
    RoutingFields fields{*described, message};
    fields.status = vexaMsg_AddStringEx(message, "inst", described->parts[0].c_str(), 0);
    fields.u32("blvl", 0);
    fields.text("ladr");
    fields.port("lprt");
    fields.u32("cost");
    fields.u32("compr");
    fields.u32("lim");
    return fields.status;
  });
}

vexaMsg lanRecord(const std::string& text) {
  const std::optional<RoutingDescription> described = routingDescription(text, 2);
  if (!described) return nullptr;
  return recordOf([&](vexaMsg message) {
    RoutingFields fields{*described, message};
    fields.status = vexaMsg_AddStringEx(message, "inst", described->parts[0].c_str(), 0);
    if (fields.status == VEXA_SUCCESS)
      fields.status = vexaMsg_AddStringEx(message, "lan", described->parts[1].c_str(), 0);
    fields.text("serv");
    fields.text("net");
    fields.u32("cost", 1);
    for (const auto& [key, value] : described->options) {
      if (fields.status != VEXA_SUCCESS) break;
      if (key == "isubj" || key == "esubj")
        fields.status = vexaMsg_AddStringAsSubjectEx(message, key.c_str(), value.c_str(), 0);
      else if (key == "iw8")
        fields.status = vexaMsg_AddU32Ex(message, "iw8", numberOf(value), 0);
    }
    return fields.status;
  });
}

vexaMsg neighborRecord(const std::string& text) {
  const std::optional<RoutingDescription> described = routingDescription(text, 2);
  if (!described) return nullptr;
  std::string pem;
  if (const std::string* path = described->option("peer")) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return nullptr;
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return recordOf([&](vexaMsg message) {
    RoutingFields fields{*described, message};
    fields.status = vexaMsg_AddStringEx(message, "inst", described->parts[0].c_str(), 0);
    if (fields.status == VEXA_SUCCESS)
      fields.status = vexaMsg_AddStringEx(message, "nnam", described->parts[1].c_str(), 0);
    if (fields.status == VEXA_SUCCESS && described->option("anyn"))
      fields.status = vexaMsg_AddU32Ex(message, "anyn", 1, 0);
    fields.text("nadr");
    fields.port("rprt");
    fields.text("ladr");
    fields.port("lprt", true);
    fields.u32("cost", 1);
    if (fields.status == VEXA_SUCCESS)
      fields.status = vexaMsg_AddBoolEx(message, "ssl", described->option("ssl") ? 1 : 0, 0);
    if (fields.status == VEXA_SUCCESS && !pem.empty())
      fields.status = vexaMsg_AddStringEx(message, "peer", pem.c_str(), 0);
    if (fields.status == VEXA_SUCCESS)
      fields.status = vexaMsg_AddU32Ex(message, "compr", described->option("compr") ? 1 : 0, 0);
    return fields.status;
  });
}

vexaMsg policyRecord(const std::string& text) {
  const std::vector<std::string> parts = split(text, '/');
  if (parts.size() != 4 || parts[3].empty()) return nullptr;
  return recordOf([&](vexaMsg message) {
    vexaStatus status = vexaMsg_AddStringEx(message, "inst", parts[0].c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "esubj", parts[2].c_str(), 0);
    if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(message, "nnam", parts[1].c_str(), 0);
    for (std::string to : split(parts[3], ',')) {
      const bool first = to.ends_with("+first");
      if (first) to.resize(to.size() - 6);
      vexaMsg destination = nullptr;
      if (status == VEXA_SUCCESS) status = vexaMsg_Create(&destination);
      if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(destination, "", to.c_str(), 0);
      if (status == VEXA_SUCCESS) status = vexaMsg_AddU32Ex(destination, "locl", first ? 1 : 0, 0);
      if (status == VEXA_SUCCESS) status = vexaMsg_AddMsgEx(message, "", destination, 0);
      if (destination != nullptr) vexaMsg_Destroy(destination);
    }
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
  if (kind == "router") return {routerRecord(rest), 1000};
  if (kind == "lan") return {lanRecord(rest), 1001};
  if (kind == "neighbor") return {neighborRecord(rest), 1002};
  if (kind == "policy") return {policyRecord(rest), 1004};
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
