// GO message fields, GO lists and the GO map (see go_map.h).
#include "go_map.h"

#include <arpa/inet.h>

#include <map>
#include <new>

namespace vexa::qvd {

bool readGoFields(vexaMsg message, GoFields* out) {
  // Filled locally, so a failed read leaves the caller's fields untouched.
  GoFields fields;
  vexaBool mapped = 0;
  if (vexaMsg_GetIPPort16Ex(message, "pn", &fields.port, 0) != VEXA_SUCCESS ||
      vexaMsg_GetIPAddr32Ex(message, "g", &fields.group, 0) != VEXA_SUCCESS ||
      vexaMsg_GetIPAddr32Ex(message, "sid", &fields.source, 0) != VEXA_SUCCESS ||
      vexaMsg_GetBoolEx(message, "m", &mapped, 0) != VEXA_SUCCESS)
    return false;
  fields.mapped = mapped != 0;
  if (vexaMsg_GetU16Ex(message, "cid", &fields.inboxPort, 0) != VEXA_SUCCESS) fields.inboxPort = 0;
  // The flag keeps a missing version apart from a version of 0.
  fields.hasVersion = vexaMsg_GetU32Ex(message, "aglv", &fields.version, 0) == VEXA_SUCCESS;
  *out = fields;
  return true;
}

vexaStatus buildGoMessage(const GoFields& fields, vexaMsg* out) {
  vexaMsg message = nullptr;
  vexaStatus status = vexaMsg_Create(&message);
  if (status != VEXA_SUCCESS) return status;
  status = vexaMsg_SetSendSubject(message, "_GO");
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPPort16Ex(message, "pn", fields.port, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPAddr32Ex(message, "g", fields.group, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddIPAddr32Ex(message, "sid", fields.source, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddBoolEx(message, "m", fields.mapped ? 1 : 0, 0);
  if (status == VEXA_SUCCESS) status = vexaMsg_AddU16Ex(message, "cid", fields.inboxPort, 0);
  // The first failure skips the remaining steps and lands here, where the unfinished message is
  // destroyed.
  if (status != VEXA_SUCCESS) {
    vexaMsg_Destroy(message);
    return status;
  }
  *out = message;
  return VEXA_SUCCESS;
}

vexaStatus addGoList(vexaMsg list, std::span<const vexaMsg> goMessages) {
  // Grouped first, since each port gets a single array: two messages for port 7500 and one for
  // 7600 give arrays with ids 7500 and 7600.
  std::map<uint16_t, std::vector<vexaMsg>> byPort;  // host order
  try {
    for (vexaMsg go : goMessages) {
      GoFields fields;
      // A message lacking a required field is left out and does not fail the list.
      if (readGoFields(go, &fields)) byPort[ntohs(fields.port)].push_back(go);
    }
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // A failure here leaves the arrays of lower ports already in the list.
  for (auto& [port, messages] : byPort) {
    if (vexaStatus status = vexaMsg_AddMsgArrayEx(list, "pn", messages.data(),
                                                  static_cast<uint32_t>(messages.size()), port);
        status != VEXA_SUCCESS)
      return status;
  }
  return VEXA_SUCCESS;
}

std::span<const vexaMsg> goListForPort(vexaMsg list, uint16_t port) {
  const vexaMsg* array = nullptr;
  uint32_t count = 0;
  // The id must be in host order, as addGoList writes it; port 0 is refused because id 0 is used
  // for fields without a number.
  if (list == nullptr || port == 0 ||
      vexaMsg_GetMsgArrayEx(list, "pn", &array, &count, ntohs(port)) != VEXA_SUCCESS ||
      array == nullptr)
    return {};
  return {array, count};
}

bool goMatches(const GoFields& go, uint32_t version, uint16_t servicePort, uint32_t source,
               uint32_t destination) {
  // Without a version nothing matches, even when version 0 is asked for.
  return go.hasVersion && go.version == version && go.port == servicePort && go.source == source &&
         (go.group == destination || destination == 0);
}

bool GoMap::add(uint32_t source, uint32_t groupKey, uint16_t port) {
  try {
    // A set, so adding the same stream twice still awaits one GO message.
    awaited_[source].insert(key(groupKey, port));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::vector<GoMap::Stream> GoMap::streams() const {
  std::vector<Stream> all;
  try {
    for (const auto& [source, keys] : awaited_) {
      // Undoes key(): group key 0xEF4D0001 and port 0x1DB1 are stored as 0xEF4D000100001DB1, the
      // upper 32 bits giving the group key and the low 16 the port.
      for (uint64_t each : keys)
        all.push_back({source, static_cast<uint32_t>(each >> 32), static_cast<uint16_t>(each)});
    }
  } catch (const std::bad_alloc&) {
    // A partial list would pass for a complete one.
    all.clear();
  }
  return all;
}

GoMap::Take GoMap::take(uint32_t source, uint32_t groupKey, uint16_t port) {
  auto found = awaited_.find(source);
  // A repeated GO message finds its entry gone and counts as not awaited.
  if (found == awaited_.end() || found->second.erase(key(groupKey, port)) == 0)
    return Take::kNotAwaited;
  if (!found->second.empty()) return Take::kTaken;
  // The emptied source has to go, as awaits(), empty() and sources() look only at the outer map.
  // With two entries, the takes give kTaken, then kSourceDone.
  awaited_.erase(found);
  return Take::kSourceDone;
}

}  // namespace vexa::qvd
