// Client message handling: the envelope scan, dispatch by "mtype", the
// configuration kinds, the send rules and listen and cancel.
#include "client_messages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "build_services.h"
#include "client_subscriptions.h"
#include "daemon_client.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "derror.h"
#include "manager_services.h"
#include "message_distribution.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "subject_elements.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kMaxReplyBytes = 255;
constexpr uint32_t kNoAddress = 0xFFFFFFFF;
// The most digits of the session identifier in a session name.
constexpr size_t kMaxGobDigits = 24;

// What the envelope scan found, for the handlers. When `scanned` is false
// the fields are looked up the general way.
struct ClientEnvelope {
  bool scanned = false;
  const void* subject = nullptr;  // the first "sub", when it is a valid Subject
  const char* type = nullptr;     // the first "mtype", when it is a terminated String
  bool typeFound = false;         // `type` holds that "mtype"
};

// What the handlers tell the batch.
struct BatchFlags {
  bool recompute = false;    // the service recomputes its reliability
  bool outOfMemory = false;  // a message ran out of memory
  bool taken = false;  // the message at hand went to an outbound list with the batch's reference
};

std::string subjectText(const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  return _vexaSubject_ToString(text, sizeof text, subject) != nullptr ? text : "";
}

bool markActive(DaemonClient* client) {
  if (client->active) return false;
  client->active = true;
  return true;
}

// Up to `digits` leading hexadecimal digits; none gives `none`.
uint32_t leadingHex(const char* text, int digits, uint32_t none, bool* found) {
  uint32_t value = 0;
  int taken = 0;
  for (; taken < digits && std::isxdigit(static_cast<unsigned char>(text[taken])); ++taken) {
    const char c = text[taken];
    value = value << 4 |
            static_cast<uint32_t>(std::isdigit(c) ? c - '0' : (std::toupper(c) - 'A' + 10));
  }
  *found = taken > 0;
  return taken > 0 ? value : none;
}

void logBadSubject(const void* subject) {
  std::string text = subjectText(subject);
  if (text.empty())
    _vexa_derror("unable to send message with bad subject.");
  else
    _vexa_derror("unable to send message with bad subject [%s].", log::Escaped(text).c_str());
}

// Destination of a point-to-point subject; false when the message is
// dropped.
bool inboxDestination(const DaemonClient* client, vexaMsg message, const void* subject,
                      uint32_t* address, uint16_t* port) {
  *port = client->servicePort;
  const char* host = _vexaSubject_GetToken(subject, 2);
  bool found = false;
  uint32_t value = host != nullptr ? leadingHex(host, 8, kNoAddress, &found) : kNoAddress;
  if (value == 0 || value == kNoAddress) {
    logBadSubject(subject);
    return false;
  }
  *address = htonl(value);
  const char* third = _vexaSubject_GetToken(subject, 3);
  if (third != nullptr && std::strlen(third) > 1 && third[0] == 'U') {
    uint32_t udp = leadingHex(third + 1, 4, 0, &found);
    if (!found || udp == 0) {
      _vexa_derror("unable to send message with bad _INBOX subject.");
      return false;
    }
    *port = htons(static_cast<uint16_t>(udp));
  } else if (_vexaSubject_ElementCount(subject) == 3 && elementIs(subject, 3, "DAEMON")) {
    uint16_t cid = 0;
    if (vexaMsg_GetSource(message, &cid) == VEXA_SUCCESS && cid != 0) *port = cid;
  }
  return true;
}

// The secure builds check what a TCP session publishes and listens to
// against the secure store; internal sessions are the daemon's own.
bool checkedBySecureStore(const DaemonClient* client) {
  return !client->internal && daemonBuild().security->secure();
}

bool mayPublish(const DaemonClient* client, const void* subject) {
  if (!checkedBySecureStore(client) || elementIs(subject, 1, "_INBOX") ||
      daemonBuild().security->sdMayPublish(subject) != 0)
    return true;
  std::string text = subjectText(subject);
  if (text.empty())
    _vexa_derror("Security: unable to send message with not permitted subject.");
  else
    _vexa_derror("Security: unable to send message with not permitted subject [%s].",
                 log::Escaped(text).c_str());
  return false;
}

void logNotPermittedListen(const void* subject) {
  _vexa_derror("Security: cannot subscribe message with not permitted subject [%s].",
               log::Escaped(subjectText(subject)).c_str());
}

bool maySubscribe(const DaemonClient* client, const void* subject) {
  if (!checkedBySecureStore(client) || daemonBuild().security->sdMaySubscribe(subject) != 0)
    return true;
  if (subjectText(subject).empty())
    _vexa_derror("Security: cannot subscribe message with not permitted subject.");
  else
    logNotPermittedListen(subject);
  return false;
}

bool wildcardRefused(const void* subject) {
  const DaemonOptions& given = options();
  if (given.noLeadWildcard && (elementIs(subject, 1, "*") || elementIs(subject, 1, ">")))
    return true;
  return given.noWildcard && _vexaSubject_HasWildCards(subject);
}

void handleClientSend(DaemonClient* client, vexaMsg message, const ClientEnvelope& envelope,
                      BatchFlags& flags) {
  const void* subject = envelope.scanned ? envelope.subject : _vexaMsg_FindSendSubject(message);
  if (subject == nullptr) {
    _vexa_derror("failed to distribute subject-less message.");
    return;
  }
  if (!mayPublish(client, subject) || wildcardRefused(subject)) return;
  vexa::msg::RoutingFields& routing = routingOf(message);
  vexaDpa* list = client->outboundData;
  uint32_t destination = 0;
  uint16_t port = client->servicePort;
  const SubjectElement first(subject, 1);
  if (first.is("_INBOX") || first.is("_DIRECT")) {
    if (_vexaSubject_ElementCount(subject) < 2 ||
        !inboxDestination(client, message, subject, &destination, &port)) {
      if (_vexaSubject_ElementCount(subject) < 2) logBadSubject(subject);
      return;
    }
    list = client->outboundInbox;
  } else {
    destination = client->sendAddress;
    routing.localOnly = first.is("_LOCAL") ? 1 : 0;
  }
  if (!_vexaDpa_Add(list, message)) {
    _vexa_derror("out of memory adding outbound message.");
    return;
  }
  flags.taken = true;
  routing.servicePort = client->servicePort;
  routing.sourceAddress = client->serviceAddress;
  routing.destinationAddress = destination;
  routing.destinationPort = port;
  routing.inboxPort = options().reusePortNumber;
  if (markActive(client)) flags.recompute = true;
}

void handleSendMessage(DaemonClient* client, vexaMsg message, const ClientEnvelope& envelope,
                       BatchFlags& flags) {
  handleClientSend(client, message, envelope, flags);
}

bool upperHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  });
}

// Whether the name has the shape the library gives a session: the
// address as 8 upper-case hexadecimal digits; when the session has a
// direct channel or a "cid", "P" or "U" and a port as 4 such digits; then
// the session identifier, 1 to 24 such digits. The identifier is all
// digits, the port element begins with a letter that is none, and a name
// has at most three elements: so no name of this shape is made of the
// first elements of another, and none has a wildcard.
bool sessionShapedName(std::string_view name) {
  std::string_view elements[3];
  size_t count = 0;
  for (size_t start = 0;;) {
    const size_t end = std::min(name.find('.', start), name.size());
    if (count == 3) return false;
    elements[count++] = name.substr(start, end - start);
    if (end == name.size()) break;
    start = end + 1;
  }
  if (count < 2 || elements[0].size() != 8 || !upperHex(elements[0])) return false;
  if (count == 3) {
    const std::string_view port = elements[1];
    if (port.size() != 5 || (port[0] != 'P' && port[0] != 'U') || !upperHex(port.substr(1)))
      return false;
  }
  const std::string_view gob = elements[count - 1];
  return gob.size() <= kMaxGobDigits && upperHex(gob);
}

// An inbox of another party that the library announces for its
// transport: replies routed to it ("_INBOX.x.DAEMON...", "_INBOX.x.ROUTED...",
// "_INBOX.x.BROUTED...", and "_INBOX.x.y.ROUTED..." with a port token).
bool foreignInbox(const void* subject) {
  return elementIs(subject, 3, "DAEMON") || elementIs(subject, 3, "ROUTED") ||
         elementIs(subject, 3, "BROUTED") || elementIs(subject, 4, "ROUTED");
}

// Whether the subject is an inbox of the session's declared name. Only a
// name of the shape the library makes owns inboxes: a name with a
// wildcard, or one made of the first elements of other sessions' names,
// would make a pattern over their inboxes look like the session's own.
bool inboxOfSessionName(const DaemonClient* client, const void* subject) {
  const std::string_view name = client->sessionName;
  if (!sessionShapedName(name)) return false;
  char text[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return false;
  const std::string_view listened = text;
  constexpr std::string_view kInbox = "_INBOX.";
  return listened.size() > kInbox.size() + name.size() && listened.starts_with(kInbox) &&
         listened.substr(kInbox.size(), name.size()) == name &&
         listened[kInbox.size() + name.size()] == '.';
}

// A TCP session listens to inboxes of its own name and to the foreign
// inboxes its transport announces; other sessions' point-to-point traffic
// is not for it. The daemon's internal sessions (its own transports) are
// not limited. In the secure builds a session whose name another identity
// declared first listens to no inbox at all, not even a foreign one, and a
// foreign inbox with a wildcard needs the store's leave to subscribe to
// that very subject.
bool mayListenToInbox(const DaemonClient* client, const void* subject) {
  if (client->internal) return true;
  const bool secure = checkedBySecureStore(client);
  if (secure && client->nameDisputed) {
    logNotPermittedListen(subject);
    return false;
  }
  if (foreignInbox(subject))
    return !secure || !_vexaSubject_HasWildCards(subject) || maySubscribe(client, subject);
  if (!inboxOfSessionName(client, subject)) {
    _vexa_derror("unable to listen to the inbox of another session [%s].",
                 log::Escaped(subjectText(subject)).c_str());
    return false;
  }
  return true;
}

void handleClientListen(DaemonClient* client, vexaMsg message, bool listen, BatchFlags& flags) {
  const void* subject = nullptr;
  if (vexaMsg_GetSubjectEx(message, "sub", &subject, 0) != VEXA_SUCCESS || subject == nullptr) {
    _vexa_derror("client subscription with no subject.");
    return;
  }
  const bool inbox = elementIs(subject, 1, "_INBOX");
  const bool systemInfo = _vexaSubject_ElementCount(subject) >= 2 && elementIs(subject, 1, "_QV") &&
                          elementIs(subject, 2, "INFO");
  if (listen && !inbox && markActive(client)) flags.recompute = true;
  if (listen && !inbox && !maySubscribe(client, subject)) return;
  if (listen && inbox && !mayListenToInbox(client, subject)) return;
  const char* reply = nullptr;
  if (listen && client->versionMajor < 6) vexaMsg_GetStringEx(message, "return", &reply, 0);
  DaemonService* service = client->service;
  vexaDpa* advisories = client->outboundData;
  MutexRelease released(&client->lock);
  if (service->mapped && !inbox) {
    // A mapped service listens on the groups of its subject map.
    if (listen) {
      if (systemInfo) addClientInterest(client, service, service->inbox, subject, reply, nullptr);
      managerServices().addMappedInterest(client, service, subject, reply, advisories);
    } else {
      if (systemInfo) removeClientInterest(client, service, service->inbox, subject, nullptr);
      managerServices().removeMappedInterest(client, service, subject, advisories);
    }
  } else if (listen) {
    if (inbox || systemInfo)
      addClientInterest(client, service, service->inbox, subject, reply, nullptr);
    if (!inbox)
      addClientInterest(client, service, service->dataReceive, subject, reply, advisories);
  } else {
    if (inbox || systemInfo)
      removeClientInterest(client, service, service->inbox, subject, nullptr);
    if (!inbox) removeClientInterest(client, service, service->dataReceive, subject, advisories);
  }
}

void handleListenMessage(DaemonClient* client, vexaMsg message, const ClientEnvelope&,
                         BatchFlags& flags) {
  handleClientListen(client, message, true, flags);
}

void handleCancelMessage(DaemonClient* client, vexaMsg message, const ClientEnvelope&,
                         BatchFlags& flags) {
  handleClientListen(client, message, false, flags);
}

// A reliability the session may ask for: above 0, not above the daemon's.
bool acceptedReliability(double seconds) {
  return std::isfinite(seconds) && seconds > 0 && seconds <= options().reliability;
}

void handleClientConfig(DaemonClient* client, vexaMsg message, const ClientEnvelope&,
                        BatchFlags& flags) {
  const char* control = nullptr;
  if (vexaMsg_GetStringEx(message, "control", &control, 0) != VEXA_SUCCESS || control == nullptr) {
    _vexa_derror("failed to process config message, no subtype.");
    return;
  }
  vexaBool flag = 0;
  const char* text = nullptr;
  double seconds = 0;
  switch (control[0]) {
    case 'C':
      if (vexaMsg_GetBoolEx(message, "data", &flag, 0) != VEXA_SUCCESS) flag = 0;
      client->hideSubscriptions = flag != 0;
      client->hideDelivery = flag != 0;
      return;
    case 'D':
      if (vexaMsg_GetStringEx(message, "data", &text, 0) == VEXA_SUCCESS && text != nullptr)
        client->description = text;
      return;
    case 'E':
      if (vexaMsg_GetBoolEx(message, "data", &flag, 0) != VEXA_SUCCESS) flag = 1;
      client->echo = flag != 0;
      return;
    case 'H':
      if (vexaMsg_GetStringEx(message, "data", &text, 0) == VEXA_SUCCESS && text != nullptr)
        client->http = text;
      return;
    case 'R':
      if (vexaMsg_GetF64Ex(message, "data", &seconds, 0) == VEXA_SUCCESS &&
          acceptedReliability(seconds)) {
        client->reliability = std::ceil(seconds);
        client->reliabilitySet = true;
        flags.recompute = true;
      }
      return;
    default:
      _vexa_derror("unrecognized config subtype '%s'.", log::Escaped(control).c_str());
  }
}

using Handler = void (*)(DaemonClient*, vexaMsg, const ClientEnvelope&, BatchFlags&);

struct KindHandler {
  char kind;
  Handler handler;
};

constexpr KindHandler kHandlers[] = {
    {'A', handleSendMessage},   {'D', handleSendMessage},  {'C', handleCancelMessage},
    {'L', handleListenMessage}, {'S', handleClientConfig},
};

Handler handlerFor(char kind) {
  for (const KindHandler& each : kHandlers) {
    if (each.kind == kind) return each.handler;
  }
  return nullptr;
}

bool validReply(const vexaMsgField& field) {
  if (field.type != VEXAMSG_STRING || field.data.str == nullptr) return false;
  if (field.size == 0 || field.size > kMaxReplyBytes) return false;
  const char* text = field.data.str;
  return text[field.size - 1] == '\0' && std::strlen(text) == field.size - 1;
}

// The batch's outbound lists go to the service's networks; false when
// memory ran out on the way.
bool flushOutbound(DaemonClient* client) {
  DaemonService* service = client->service;
  if (service == nullptr) return true;
  bool sent = true;
  try {
    if (client->mapped && client->outboundData->count > 0)
      managerServices().distributeMappedClientData(client);
    MutexHold hold(&service->lock);
    if (service->alive) {
      countPublished(service, client->outboundData);
      countPublished(service, client->outboundInbox);
    }
    if (service->alive && client->outboundData->count > 0 && service->dataSend != nullptr) {
      distributeMessages(service->dataSend, false, client->outboundData, Distribution{});
    }
    if (service->alive && client->outboundInbox->count > 0 && service->inbox != nullptr) {
      Distribution how;
      how.traffic = Traffic::kInbox;
      distributeMessages(service->inbox, false, client->outboundInbox, how);
    }
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory distributing client messages.");
    sent = false;
  }
  destroyMessages(client->outboundData, true);
  destroyMessages(client->outboundInbox, true);
  return sent;
}

// The scan through the message's field index, for envelopes that the walk
// leaves to it.
vexaStatus scanIndexed(vexaMsg message) {
  uint32_t count = 0;
  if (vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS || count <= 1) return VEXA_SUCCESS;
  for (uint32_t i = 0; i + 1 < count; ++i) {  // the last field is "data"
    vexaMsgField field;
    vexaStatus status = vexaMsg_GetFieldByIndex(message, &field, i);
    const char* name = status == VEXA_SUCCESS ? field.name : nullptr;
    if (status != VEXA_SUCCESS) {
      // A field that does not decode is corrupt whatever its name.
      _vexa_derror("corrupt message subject found during envelope processing.");
      return VEXA_CORRUPT_MESSAGE;
    }
    if (name == nullptr) continue;
    if (std::strcmp(name, "sub") == 0 &&
        (field.type != VEXAMSG_SUBJECT || !_vexaSubject_IsValidSubject(field.data.buf))) {
      _vexa_derror("corrupt message subject found during envelope processing.");
      return VEXA_CORRUPT_MESSAGE;
    }
    if (std::strcmp(name, "return") == 0 && !validReply(field)) {
      _vexa_derror("corrupt reply subject found during envelope processing.");
      return VEXA_CORRUPT_MESSAGE;
    }
  }
  return VEXA_SUCCESS;
}

// Field type codes whose built-in decoders only read the field's bytes:
// the scan may run them on its own. A code below the user range keeps its
// built-in codec.
bool decodesInPlace(uint8_t code) {
  switch (code) {
    case VEXAMSG_SUBJECT:
    case VEXAMSG_DATETIME:
    case VEXAMSG_OPAQUE:
    case VEXAMSG_STRING:
    case VEXAMSG_BOOL:
    case VEXAMSG_NONE:
      return true;
    default:
      return (code >= vexa::msg::kWireAddress && code <= VEXAMSG_U64) ||
             (code >= VEXAMSG_F32 && code <= VEXAMSG_IPADDR32);
  }
}

// A field's name is `text` (a literal, its NUL included in N), as the
// lookups by name compare names: all of the name's bytes.
template <size_t N>
bool named(const unsigned char* bytes, const vexa::msg::ScannedField& field,
           const char (&text)[N]) {
  return field.nameSize == N && std::memcmp(bytes + field.nameOffset, text, N) == 0;
}

// ... and as a text compares: up to the name's first NUL.
template <size_t N>
bool namedAsText(const unsigned char* bytes, const vexa::msg::ScannedField& field,
                 const char (&text)[N]) {
  return field.nameSize >= N && std::memcmp(bytes + field.nameOffset, text, N) == 0;
}

enum class Walked { kDone, kCorruptSubject, kCorruptReply, kGeneral };

// One walk over the envelope's bytes, without the field index: every field
// but the last is decoded as the index scan decodes it and the "sub" and
// "return" fields are checked as it checks them; the first "sub" and
// "mtype" of the whole envelope are kept for the handlers. Anything out of
// the ordinary (damaged bytes, fields of other types, an "mtype" that is no
// plain text) is left to the general lookups.
Walked walkEnvelope(vexaMsg message, ClientEnvelope& envelope) {
  using vexa::msg::ScannedField;
  const unsigned char* bytes = vexa::msg::bytesOf(message);
  const uint32_t length = message->length;
  const unsigned char* subjectTypeByte = nullptr;  // of the first "sub"
  uint32_t subjectEnd = 0;
  bool subjectChecked = false;
  const unsigned char* mtypeTypeByte = nullptr;  // of the first "mtype"
  uint32_t typeEnd = 0;
  uint32_t fields = 0;
  // The first check that decides the outcome; the walk goes on to the end
  // all the same, since damaged bytes anywhere leave the envelope to the
  // index scan.
  Walked result = Walked::kDone;
  // The field before the one at hand: it is not the last, so it is checked.
  ScannedField before{};
  auto check = [&](const ScannedField& field) -> Walked {
    const unsigned char* typeByte = bytes + field.nameOffset + field.regionSize;
    vexaMsgDecoder decode = vexa::msg::codecFor(typeByte[0]).decode;
    if (decode == nullptr) return Walked::kCorruptSubject;
    if (!decodesInPlace(typeByte[0])) return Walked::kGeneral;
    vexaMsgField value{};
    value.type = vexa::msg::storedType(typeByte);
    const unsigned char* cursor = typeByte + 1;
    int32_t kind = VEXAMSG_HOLD_NOTHING;
    if (decode(&cursor, &value, &kind) != VEXA_SUCCESS) return Walked::kCorruptSubject;
    if (field.nameSize == 0) return Walked::kDone;
    if (namedAsText(bytes, field, "sub")) {
      // A Subject decodes only when it is valid.
      if (value.type != VEXAMSG_SUBJECT) return Walked::kCorruptSubject;
      if (typeByte == subjectTypeByte) subjectChecked = true;
    } else if (namedAsText(bytes, field, "return") && !validReply(value)) {
      return Walked::kCorruptReply;
    }
    return Walked::kDone;
  };
  vexaStatus walked = vexa::msg::walkFields(bytes, length, [&](const ScannedField& field) {
    if (fields++ > 0 && result == Walked::kDone) result = check(before);
    const unsigned char* typeByte = bytes + field.nameOffset + field.regionSize;
    if (subjectTypeByte == nullptr && named(bytes, field, "sub")) {
      subjectTypeByte = typeByte;
      subjectEnd = field.end;
    } else if (mtypeTypeByte == nullptr && named(bytes, field, "mtype")) {
      mtypeTypeByte = typeByte;
      typeEnd = field.end;
    }
    before = field;
    return VEXA_SUCCESS;
  });
  if (walked != VEXA_SUCCESS) return Walked::kGeneral;
  if (result != Walked::kDone) return result;
  envelope.scanned = true;
  if (subjectTypeByte != nullptr && subjectTypeByte[0] == VEXAMSG_SUBJECT &&
      subjectTypeByte[1] == vexa::msg::kPrefixU16) {
    const unsigned char* subject = subjectTypeByte + 2;
    const auto at = static_cast<uint32_t>(subject - bytes);
    if (subjectChecked || _vexaSubject_IsValidWithin(subject, subjectEnd - at))
      envelope.subject = subject;
  }
  if (mtypeTypeByte != nullptr && mtypeTypeByte[0] == VEXAMSG_STRING) {
    // Decoded as a String lookup decodes it: a terminated text is taken
    // as it stands, anything else is left to the lookup.
    uint32_t width = 0, size = 0;
    const unsigned char* prefix = mtypeTypeByte + 1;
    if (vexa::msg::readPrefix(prefix, typeEnd - static_cast<uint32_t>(prefix - bytes), width,
                              size) == VEXA_SUCCESS &&
        size > 0) {
      const char* text = reinterpret_cast<const char*>(prefix + width);
      if (text[size - 1] == '\0') {
        envelope.type = text;
        envelope.typeFound = true;
      }
    }
  } else if (mtypeTypeByte == nullptr) {
    envelope.typeFound = true;  // no "mtype": the lookup would find none
  }
  return Walked::kDone;
}

// The envelope scan: the walk, or the index scan where the walk leaves it.
vexaStatus scanEnvelope(vexaMsg message, ClientEnvelope& envelope) {
  if (message->dataOffset == 0) {
    switch (walkEnvelope(message, envelope)) {
      case Walked::kDone:
        return VEXA_SUCCESS;
      case Walked::kCorruptSubject:
        _vexa_derror("corrupt message subject found during envelope processing.");
        return VEXA_CORRUPT_MESSAGE;
      case Walked::kCorruptReply:
        _vexa_derror("corrupt reply subject found during envelope processing.");
        return VEXA_CORRUPT_MESSAGE;
      case Walked::kGeneral:
        envelope = ClientEnvelope{};
        break;
    }
  }
  return scanIndexed(message);
}

// One message of the batch (session locked); false when the init refused
// the session and the batch ends.
bool dispatchOne(DaemonClient* client, vexaMsg message, BatchFlags& flags) {
  ClientEnvelope envelope;
  if (scanEnvelope(message, envelope) != VEXA_SUCCESS) return true;
  const char* mtype = envelope.type;
  if ((!envelope.typeFound && (vexaMsg_GetStringEx(message, "mtype", &mtype, 0) != VEXA_SUCCESS)) ||
      mtype == nullptr) {
    _vexa_derror("Invalid msg received from client!");
    return true;
  }
  if (!client->named && mtype[0] != 'I') {
    _vexa_derror("Invalid msg from client prior to initialization completion.");
    return true;
  }
  if (options().debug & kDebugClientMessages) traceClientMessage(client, "from", message);
  routingOf(message).senderClientId = client->clientId;
  if (mtype[0] == 'I') return handleClientInit(client, message) != 0;
  if (Handler handler = handlerFor(mtype[0]); handler != nullptr && mtype[1] == '\0')
    handler(client, message, envelope, flags);
  else
    _vexa_derror("received unexpected message type %s", log::Escaped(mtype).c_str());
  return true;
}

// dispatchOne where memory that runs out ends the message alone: the
// session's lock is held again and the batch goes on with the next.
bool dispatchGuarded(DaemonClient* client, vexaMsg message, BatchFlags& flags) {
  try {
    return dispatchOne(client, message, flags);
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory processing client message.");
    flags.outOfMemory = true;
    return true;
  }
}

}  // namespace

vexaStatus scanClientEnvelope(vexaMsg message) {
  ClientEnvelope envelope;
  return scanEnvelope(message, envelope);
}

void onClientData(vexaIpq*, vexaDpa* messages, void* closure) {
  dispatchClientMessages(messages, static_cast<DaemonClient*>(closure));
}

vexaStatus dispatchClientMessages(vexaDpa* messages, DaemonClient* client) {
  ClientReference reference;
  BatchFlags flags;
  bool goOn = true;
  {
    MutexHold hold(&client->lock);
    if (client->alive) {
      reference.retain(client);
      for (int32_t i = 0; goOn && i < messages->count; ++i) {
        if (messages->items[i] == nullptr) continue;
        goOn = dispatchGuarded(client, static_cast<vexaMsg>(messages->items[i]), flags);
        if (flags.taken) messages->items[i] = nullptr;  // its reference moved on
        flags.taken = false;
      }
    }
  }
  destroyMessages(messages, true);
  if (reference.held() && goOn) {
    if (flags.recompute && client->service != nullptr) {
      try {
        raiseServiceReliability(client->service);
      } catch (const std::bad_alloc&) {
        _vexa_derror("out of memory recomputing service reliability.");
        flags.outOfMemory = true;
      }
    }
    if (!flushOutbound(client)) flags.outOfMemory = true;
  }
  return flags.outOfMemory ? VEXA_MEMORY_ALLOCATION_FAILED : VEXA_SUCCESS;
}

}  // namespace vexa::qvd
