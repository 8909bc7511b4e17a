// Data forwarding: data that a local network delivers or a neighbour
// sends is checked for loops and against the reverse path towards its
// source, matched against the subject interest, and sent once to every
// other interface whose received interest covers its source.
//
// The received message goes on as it is when no field changes; every
// interface gets a shell copy over the same bytes (the inbox rewrite of
// the send path copies them only when it changes a field). Whatever is
// malformed or unroutable is dropped without a word: the data comes from
// any application of any network.
#include <cstring>
#include <vector>

#include "message_fields.h"
#include "options.h"
#include "rman.h"
#include "rman_links.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {
namespace {

// The routing log's subject-data flag ("data").
constexpr int32_t kLogData = 4;

bool hasField(vexaMsg message, const char* name) {
  vexaMsgField field{};
  return vexaMsg_GetFieldEx(message, name, &field, 0) == VEXA_SUCCESS;
}

// The binary subject of a Subject field, copied; false without one.
bool subjectField(vexaMsg message, const char* name, unsigned char* subject) {
  vexaMsgField field{};
  if (vexaMsg_GetFieldEx(message, name, &field, 0) != VEXA_SUCCESS ||
      field.type != VEXAMSG_SUBJECT || field.data.buf == nullptr ||
      !_vexaSubject_IsValidWithin(field.data.buf, field.size))
    return false;
  std::memcpy(subject, field.data.buf, _vexaSubject_TotalLength(field.data.buf));
  return true;
}

// The envelope view again after field changes: the data field back at the
// end and the addressing positions read anew.
bool settled(vexaMsg message) {
  return _vexaMsg_ConvertEnvelopeToData(message) == VEXA_SUCCESS &&
         _vexaMsg_ConvertDataToEnvelope(message) == VEXA_SUCCESS;
}

bool setSendSubject(vexaMsg message, const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_ToString(text, sizeof text, subject) != nullptr &&
         routerSetSendSubject(message, text);
}

// The subject without the routed-data prefix ("_QV.QVRD.D" or "_QVRD.D").
void stripDataPrefix(const RouterInstance* instance, unsigned char* subject) {
  if (_vexaSubject_StripPrefix(subject, VEXA_SUBJECT_BUFFER_SIZE, subject, instance->dataPrefix))
    return;
  _vexaSubject_StripPrefix(subject, VEXA_SUBJECT_BUFFER_SIZE, subject, instance->shortDataPrefix);
}

// The source the data is forwarded under, after the reverse-path check.
struct ForwardSource {
  int32_t source = -1;
  int32_t second = -1;  // "osrc" when both passed
  bool both = false;
  bool takeSecond = false;  // only "osrc" passed: it becomes "src"
  bool dropSecond = false;  // "osrc" failed: it is removed
};

// A name passes when the data arrived on the interface of its route. Names
// are looked up, never registered: anybody may publish any "src".
bool passes(const RouterInstance* instance, const char* name, int32_t arrival, int32_t* id) {
  *id = routerFindSourceId(name);
  return *id > 0 && instance->routes[*id].interface == arrival;
}

bool checkReversePath(vexaMsg message, int32_t arrival, ForwardSource& out) {
  const RouterInstance* instance = rmanCurrentInstance();
  const char* source = fields::text(message, "src");
  if (source == nullptr) return false;
  const bool sourcePasses = passes(instance, source, arrival, &out.source);
  const char* second = fields::text(message, "osrc");
  if (second == nullptr) return sourcePasses;
  int32_t secondId = -1;
  const bool secondPasses = passes(instance, second, arrival, &secondId);
  if (sourcePasses && secondPasses) {
    out.both = true;
    out.second = secondId;
  } else if (secondPasses) {
    out.takeSecond = true;
    out.source = secondId;
  } else {
    out.dropSecond = true;
  }
  return sourcePasses || secondPasses;
}

// The message to forward: the received one, or a copy with the changes.
vexaMsg forwardedMessage(vexaMsg message, const void* subject, bool subjectChanged,
                         const ForwardSource& source) {
  if (!subjectChanged && !source.takeSecond && !source.dropSecond) {
    _vexaMsg_Retain(message);
    return message;
  }
  vexaMsg copy = nullptr;
  if (_vexaMsg_CopyShell(&copy, message) != VEXA_SUCCESS) return nullptr;
  bool ok = _vexaMsg_ConvertDataToEnvelope(copy) == VEXA_SUCCESS;
  if (ok && source.takeSecond) {
    const char* second = fields::text(copy, "osrc");
    std::vector<char> text(second, second + std::strlen(second) + 1);
    ok = vexaMsg_UpdateStringEx(copy, "src", text.data(), 0) == VEXA_SUCCESS &&
         vexaMsg_RemoveFieldEx(copy, "osrc", 0) == VEXA_SUCCESS;
  } else if (ok && source.dropSecond) {
    ok = vexaMsg_RemoveFieldEx(copy, "osrc", 0) == VEXA_SUCCESS;
  }
  ok = ok && settled(copy);
  if (ok && subjectChanged) ok = setSendSubject(copy, subject);
  if (ok) return copy;
  _vexaMsg_Release(copy);
  return nullptr;
}

bool sendsToOldRouters(const RouterInterface* at) { return at->peersBefore73 != 0; }

void sendShell(int32_t index, const void* subject, const void* second, bool primaryMatched,
               bool secondMatched, vexaMsg message, const char* replaceSource) {
  vexaMsg shell = nullptr;
  if (_vexaMsg_CopyShell(&shell, message) != VEXA_SUCCESS) return;
  bool ok = _vexaMsg_ConvertDataToEnvelope(shell) == VEXA_SUCCESS;
  if (ok && replaceSource != nullptr)
    ok = vexaMsg_UpdateStringEx(shell, "src", replaceSource, 0) == VEXA_SUCCESS &&
         vexaMsg_RemoveFieldEx(shell, "osrc", 0) == VEXA_SUCCESS && settled(shell);
  if (ok) routerSendData(index, subject, second, primaryMatched, secondMatched, shell);
  _vexaMsg_Release(shell);
}

// The subject setters of the library work on the data view (on the
// envelope view they would wrap the whole message once more); the message
// is back in its envelope view whether or not the setter took the text.
bool setInDataView(vexaMsg message, vexaStatus (*setter)(vexaMsg, const char*),
                   const char* text) {
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return false;
  const bool set = setter(message, text) == VEXA_SUCCESS;
  return _vexaMsg_ConvertDataToEnvelope(message) == VEXA_SUCCESS && set;
}

}  // namespace

bool routerSetSendSubject(vexaMsg message, const char* text) {
  return setInDataView(message, vexaMsg_SetSendSubject, text);
}

bool routerSetReplySubject(vexaMsg message, const char* text) {
  return setInDataView(message, vexaMsg_SetReplySubject, text);
}

bool routerCheckDataLoop(int32_t index, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  if (!isLocalNetwork(instance, index)) return false;
  const char* own = instance->interfaces[index]->designatedSourceName;
  uint8_t hop = 0;
  if (!hasField(message, "src")) {
    if (own == nullptr || vexaMsg_AddStringEx(message, "src", own, 0) != VEXA_SUCCESS) return false;
    hop = 1;
  } else {
    const char* source = fields::text(message, "src");
    if (source == nullptr || vexaMsg_GetU8Ex(message, "hop", &hop, 0) != VEXA_SUCCESS) return false;
    // Back on the network it was published on: it went round.
    if (own != nullptr && std::strcmp(source, own) == 0 && hop > 1) return false;
    ++hop;
  }
  return vexaMsg_UpdateU8Ex(message, "hop", hop, 0) == VEXA_SUCCESS && settled(message);
}

void routerOnNeighborData(int32_t index, vexaMsg message) {
  uint8_t hop = 0;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS ||
      vexaMsg_GetU8Ex(message, "hop", &hop, 0) != VEXA_SUCCESS ||
      vexaMsg_UpdateU8Ex(message, "hop", static_cast<uint8_t>(hop + 1), 0) != VEXA_SUCCESS ||
      !settled(message) || !subjectField(message, "sub", subject))
    return;
  routerLogData(subject, message, true, index);
  const char* first = _vexaSubject_GetToken(subject, 1);
  if (first != nullptr && std::strcmp(first, "_INBOX") == 0)
    routerForwardInbox(index, subject, message, false);
  else
    routerForwardData(index, subject, message);
}

void routerForwardData(int32_t arrival, const void* given, vexaMsg message) {
  RouterInstance* instance = rmanCurrentInstance();
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaMsg_ConvertDataToEnvelope(message) != VEXA_SUCCESS) return;
  if (given != nullptr)
    std::memcpy(subject, given, _vexaSubject_TotalLength(given));
  else if (!subjectField(message, "sub", subject))
    return;
  const uint32_t length = _vexaSubject_TotalLength(subject);
  stripDataPrefix(instance, subject);
  const bool subjectChanged = _vexaSubject_TotalLength(subject) != length;
  ForwardSource source;
  if (!checkReversePath(message, arrival, source)) return;

  static std::vector<uint32_t> first, second;
  const size_t words = static_cast<size_t>(bitmapWords(instance->interfaceCapacity));
  first.assign(words, 0);
  second.assign(words, 0);
  int32_t selected = 0;
  vexaDpa* nodes = _vexaSublist_Get(instance->interestTree, subject);
  // The list belongs to the tree until its next lookup: select from the
  // first before matching "sub2".
  if (nodes != nullptr && nodes->count > 0)
    selected += routerSelectForwardInterfaces(arrival, nodes, source.source, source.both,
                                              source.second, first.data());
  unsigned char alsoUnder[VEXA_SUBJECT_BUFFER_SIZE];
  const bool hasSecond = subjectField(message, "sub2", alsoUnder);
  if (hasSecond) {
    vexaDpa* more = _vexaSublist_Get(instance->interestTree, alsoUnder);
    if (more != nullptr && more->count > 0)
      selected += routerSelectForwardInterfaces(arrival, more, source.source, source.both,
                                                source.second, second.data());
  }
  if (selected == 0) return;
  if (isLocalNetwork(instance, arrival)) routerLogData(subject, message, true, arrival);

  vexaMsg forwarded = forwardedMessage(message, subject, subjectChanged, source);
  if (forwarded == nullptr) return;
  const char* secondName = source.both ? instance->sourceNames[source.second] : nullptr;
  for (int32_t j = 1; j <= instance->interfaceCount; ++j) {
    const bool w = bitmapTest(first.data(), j), v = bitmapTest(second.data(), j);
    if (!w && !v) continue;
    const void* alsoSubject = hasSecond ? alsoUnder : nullptr;
    if (source.both && sendsToOldRouters(instance->interfaces[j])) {
      // Routers before 7.3 take the data once per source name.
      sendShell(j, subject, alsoSubject, w, v, forwarded, instance->sourceNames[source.source]);
      sendShell(j, subject, alsoSubject, w, v, forwarded, secondName);
    } else {
      sendShell(j, subject, alsoSubject, w, v, forwarded, nullptr);
    }
  }
  _vexaMsg_Release(forwarded);
}

int32_t routerSelectForwardInterfaces(int32_t arrival, const vexaDpa* nodes, int32_t source,
                                      bool both, int32_t second, uint32_t* bitmap) {
  RouterInstance* instance = rmanCurrentInstance();
  std::memset(bitmap, 0,
              sizeof(uint32_t) * static_cast<size_t>(bitmapWords(instance->interfaceCapacity)));
  int32_t others = 0;
  for (int32_t k = 1; k <= instance->interfaceCount; ++k)
    if (k != arrival && instance->interfaces[k]->state == kInterfaceUp) ++others;
  int32_t count = 0;
  for (int32_t n = 0; n < nodes->count && count < others; ++n) {
    const auto* node = static_cast<const InterestNode*>(nodes->items[n]);
    for (int32_t k = 1; k <= instance->interfaceCount && count < others; ++k) {
      if (k == arrival || bitmapTest(bitmap, k) || instance->interfaces[k]->state != kInterfaceUp)
        continue;
      if (routerSetHas(node->receivedInterest, source, k) ||
          (both && routerSetHas(node->receivedInterest, second, k))) {
        bitmapSet(bitmap, k);
        ++count;
      }
    }
  }
  return count;
}

void routerSendData(int32_t index, const void* subject, const void* second, bool primaryMatched,
                    bool secondMatched, vexaMsg message) {
  RouterInterface* at = interfaceAt(rmanCurrentInstance(), index);
  if (at == nullptr) return;
  routerLogData(subject, message, false, index);
  if (second == nullptr) {
    rmanSend(index, true, false, message);
    return;
  }
  const bool old = sendsToOldRouters(at);
  if ((old || !primaryMatched || !secondMatched) &&
      (vexaMsg_RemoveFieldEx(message, "sub2", 0) != VEXA_SUCCESS || !settled(message)))
    return;
  if (!secondMatched) {
    rmanSend(index, true, false, message);
    return;
  }
  if (old || !primaryMatched) {
    // Under the second subject, with the first as "sub0".
    vexaMsg copy = nullptr;
    if (_vexaMsg_CopyShell(&copy, message) != VEXA_SUCCESS) return;
    if (_vexaMsg_ConvertDataToEnvelope(copy) == VEXA_SUCCESS &&
        vexaMsg_UpdateSubjectEx(copy, "sub0", subject, 0) == VEXA_SUCCESS && settled(copy) &&
        setSendSubject(copy, second))
      rmanSend(index, true, false, copy);
    _vexaMsg_Release(copy);
    if (!primaryMatched) return;
  }
  rmanSend(index, true, false, message);
}

void routerLogData(const void* subject, vexaMsg message, bool received, int32_t index) {
  RouterInstance* instance = rmanCurrentInstance();
  RouterInterface* at = interfaceAt(instance, index);
  if ((logFlags().load() & kLogData) == 0 || at == nullptr) return;
  unsigned char original[VEXA_SUBJECT_BUFFER_SIZE];
  const void* logged = subjectField(message, "sub0", original) ? original : subject;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, logged) == nullptr) return;
  const bool lan = isLocalNetwork(instance, index);
  const char* name = lan ? at->lanName : at->name;
  rmanLogEvent(received ? "Received data on [%s] from %s %s." : "Sending data on [%s] to %s %s.",
               text, lan ? "local network" : "neighbor", name != nullptr ? name : "");
}

}  // namespace vexa::qvd
