// The direct channel of a network transport: opening it with the session,
// routing inbox messages to it, taking in what arrives on it, and turning
// the channel's data losses into advisories.
//
// What arrives over the channel has passed no daemon and none of its
// permissions: any process that can send a datagram can open a connection.
// So the transport takes from the channel only messages addressed to its
// own inboxes, the one kind of traffic the channel exists for, and drops
// (and counts) everything else.
#include "transport_direct.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "msg_internal.h"
#include "ptp_channel.h"
#include "session_record.h"
#include "util/alloc_guard.h"

namespace vexa::transport::direct {
namespace {

constexpr const char* kInboundLossText =
    "dataloss: remote daemon did not satisfy our retransmission requests";
constexpr const char* kOutboundLossText =
    "dataloss: remote daemon did not acknowledge our transmission";

void* closureOf(vexaTransport id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
vexaTransport idFrom(void* closure) {
  return static_cast<vexaTransport>(reinterpret_cast<uintptr_t>(closure));
}

// A number of 1 to `digits` hex digits and nothing else.
bool parseHex(const char* text, size_t digits, uint32_t* value) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > digits) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    const char c = text[i];
    const uint32_t digit = std::isdigit(static_cast<unsigned char>(c))
                               ? static_cast<uint32_t>(c - '0')
                               : static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
    result = result << 4 | digit;
  }
  *value = result;
  return true;
}

// The channel port of a service text "service:port[:...]": none without a
// ':' part, 0 for any port.
vexaStatus portOf(const std::string& serviceText, bool* wanted, uint16_t* port) {
  const size_t colon = serviceText.find(':');
  *wanted = colon != std::string::npos;
  *port = 0;
  if (!*wanted) return VEXA_SUCCESS;
  std::string text = serviceText.substr(colon + 1);
  text = text.substr(0, text.find(':'));
  if (text == serviceText.substr(0, colon)) return VEXA_NOT_PERMITTED;
  if (text.empty()) return VEXA_SUCCESS;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 5 || std::stoul(text) > 0xFFFF) return VEXA_SERVICE_NOT_RESOLVED;
    *port = htons(static_cast<uint16_t>(std::stoul(text)));
    return VEXA_SUCCESS;
  }
  return _vexa_ServiceNameToPort(text.c_str(), "udp", port) ? VEXA_SUCCESS
                                                            : VEXA_SERVICE_NOT_RESOLVED;
}

// The channel only serves a daemon on this host.
bool daemonIsLocal(const Session& session) {
  return session.zph || session.daemonAddress == 0 ||
         session.daemonAddress == htonl(INADDR_LOOPBACK);
}

// Whether the subject lies under the transport's own inbox prefix.
bool ownInbox(const TransportRecord* transport, const void* subject) {
  char text[VEXA_SUBJECT_BUFFER_SIZE * 2];
  if (_vexaSubject_ToString(text, sizeof text, subject) == nullptr) return false;
  return transport->inboxPrefixLength > 0 &&
         std::strncmp(text, transport->inboxPrefix, transport->inboxPrefixLength) == 0;
}

// Keeps the messages addressed to the transport's own inboxes, releases
// the others; the count kept.
uint32_t keepOwnInboxes(TransportRecord* transport, vexaMsg* messages, uint32_t count) {
  uint32_t kept = 0;
  _vexaObjectId_Lock(transport);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsg message = messages[i];
    const void* subject = nullptr;
    if (message != nullptr && _vexaMsg_ConvertEnvelopeToData(message) == VEXA_SUCCESS)
      subject = _vexaMsg_FindSendSubject(message);
    if (subject != nullptr && ownInbox(transport, subject)) {
      messages[kept++] = message;
      continue;
    }
    transport->directRefused.fetch_add(1, std::memory_order_relaxed);
    if (message != nullptr) _vexaMsg_Release(message);
  }
  _vexaObjectId_Unlock(transport);
  return kept;
}

vexaStatus buildLoss(vexaMsg advisory, bool inbound, uint32_t address, uint32_t bytes) {
  vexaStatus status = _vexaTransport_BuildAdvisory(
      advisory, "ERROR", "SYSTEM", inbound ? "DATALOSS.INBOUND.PTP" : "DATALOSS.OUTBOUND.PTP",
      inbound ? kInboundLossText : kOutboundLossText);
  char host[32] = "";
  _vexa_IPAddrToString(ntohl(address), host, sizeof host);  // takes host order
  if (status == VEXA_SUCCESS) status = vexaMsg_AddStringEx(advisory, "host", host, 0);
  if (status == VEXA_SUCCESS && bytes != 0)
    status = vexaMsg_AddU32Ex(advisory, "bytes_dropped", bytes, 0);
  return status;
}

// The channel with a reference of the caller's, or none.
vexaPtpChannel* retained(TransportRecord* transport) {
  _vexaObjectId_Lock(transport);
  vexaPtpChannel* channel = transport->directChannel;
  if (channel != nullptr) ptp::retainChannel(channel);
  _vexaObjectId_Unlock(transport);
  return channel;
}

}  // namespace

uint16_t port(const TransportRecord* transport) { return transport->directPort; }

bool inboxAddress(const void* subject, uint32_t* address, uint16_t* port) {
  if (!isInboxSubject(subject) || _vexaSubject_ElementCount(subject) < 3) return false;
  const char* host = _vexaSubject_GetToken(subject, 2);
  const char* channel = _vexaSubject_GetToken(subject, 3);
  uint32_t hostValue = 0;
  uint32_t portValue = 0;
  if (host == nullptr || channel == nullptr || channel[0] != 'P' || channel[1] == '\0')
    return false;
  if (!parseHex(host, 8, &hostValue) || !parseHex(channel + 1, 4, &portValue)) return false;
  if (portValue == 0 || portValue == 0xFFFF) return false;
  *address = htonl(hostValue);
  *port = htons(static_cast<uint16_t>(portValue));
  return true;
}

vexaPtpChannel* channelFor(TransportRecord* transport, vexaMsg message, uint32_t* address,
                           uint16_t* port) {
  if (transport->kind != Kind::kNetwork) return nullptr;
  const void* subject = nullptr;
  if (sendSubjectOf(message, subject) != VEXA_SUCCESS || !inboxAddress(subject, address, port))
    return nullptr;
  return retained(transport);
}

vexaStatus send(vexaPtpChannel* channel, vexaMsg message, uint32_t address, uint16_t port) {
  vexaStatus status = _vexaPtp_Send(channel, address, port, &message, 1, 0);
  ptp::releaseChannel(channel);
  return status;
}

vexaPtpChannel* detach(TransportRecord* transport) {
  _vexaObjectId_Lock(transport);
  vexaPtpChannel* channel = transport->directChannel;
  transport->directChannel = nullptr;
  _vexaObjectId_Unlock(transport);
  return channel;
}

void end(vexaPtpChannel* channel, bool graceful) {
  if (channel != nullptr) _vexaPtp_Destroy(channel, graceful ? 1 : 0);
}

uint64_t refusedCount(TransportRecord* transport) {
  return transport->directRefused.load(std::memory_order_relaxed);
}

}  // namespace vexa::transport::direct

using namespace vexa::transport;
using namespace vexa::transport::direct;

extern "C" {

vexaStatus _vexaTransport_OpenDirectChannel(vexaTransportRecord* transport) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_INVALID_TRANSPORT;
  const Session& session = *transport->session;
  bool wanted = false;
  uint16_t wantedPort = 0;
  if (vexaStatus status =
          vexa::guardAllocation([&] { return portOf(session.serviceText, &wanted, &wantedPort); });
      status != VEXA_SUCCESS)
    return status;
  if (!wanted || !daemonIsLocal(session) || transport->directChannel != nullptr)
    return VEXA_SUCCESS;
  const uint32_t address = session.zph ? session.ownAddress : session.daemonInterface;
  vexaPtpChannel* channel = nullptr;
  if (vexaStatus status =
          _vexaPtp_Create(&channel, address, wantedPort, _vexaTransport_OnDirectData,
                          _vexaTransport_OnDirectDataLoss, closureOf(idOf(transport)));
      status != VEXA_SUCCESS)
    return status;
  transport->directChannel = channel;
  transport->directPort = ntohs(_vexaPtp_GetPort(channel));
  return VEXA_SUCCESS;
}

void _vexaTransport_OnDirectData(uint32_t, uint16_t, vexaMsg* messages, uint32_t count,
                                 void* closure) {
  const vexaTransport id = idFrom(closure);
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) {
    for (uint32_t i = 0; i < count; ++i) _vexaMsg_Release(messages[i]);
    return;
  }
  const uint32_t kept = keepOwnInboxes(transport, messages, count);
  if (kept > 0) _vexaTransport_DeliverFromDaemon(nullptr, messages, kept, id);
  release(transport);
}

void _vexaTransport_OnDirectDataLoss(int inbound, uint32_t address, uint16_t, uint32_t bytes,
                                     void* closure) {
  vexaMsg advisory = nullptr;
  if (vexaMsg_Create(&advisory) != VEXA_SUCCESS) return;
  if (buildLoss(advisory, inbound != 0, address, bytes) != VEXA_SUCCESS) {
    vexaMsg_Destroy(advisory);
    return;
  }
  vexaTransport_Distribute(idFrom(closure), advisory);
}

}  // extern "C"
