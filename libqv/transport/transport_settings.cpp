// The per-transport settings and the facts a transport can tell about its
// daemon session. They belong to network transports: the session keeps
// them and repeats them at every init. The other kinds of transport answer
// "not permitted" (or "invalid transport" for the session texts).
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "session_record.h"
#include "transport_internal.h"
#include "transport_record.h"
#include "transport_session.h"
#include "vexa_flavour.h"

namespace vexa::transport {
namespace {

using session::Fact;
using session::Setting;
using session::SettingValue;

// Shared path of the setters. An unknown id answers VEXA_INVALID_TRANSPORT. For a known one the
// status starts as "not permitted", and only a network transport reaches session::apply, whose
// status then replaces it. Each successful lookup needs exactly one release, so a new early return
// after the null check must release too.
vexaStatus applyToNetwork(vexaTransport id, Setting setting, const SettingValue& value) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaStatus status = VEXA_NOT_PERMITTED;
  if (transport->kind == Kind::kNetwork) status = session::apply(transport, setting, value);
  release(transport);
  return status;
}

// Shared path of the getters. The caller picks the status for the other kinds of transport,
// because the public functions differ there: "invalid transport", "not permitted" or even success.
// For those kinds neither output is written. A caller passes null for whichever of text and number
// its fact does not use.
vexaStatus readFromNetwork(vexaTransport id, Fact fact, const char** text, uint32_t* number,
                           vexaStatus otherKinds) {
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaStatus status =
      transport->kind == Kind::kNetwork ? session::read(transport, fact, text, number) : otherKinds;
  release(transport);
  return status;
}

// Checks the output pointer before the id is looked up, so a null text answers
// VEXA_INVALID_ARGUMENT even when the id is unknown as well.
vexaStatus readText(vexaTransport id, Fact fact, const char** text, vexaStatus otherKinds) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  return readFromNetwork(id, fact, text, nullptr, otherKinds);
}

}  // namespace
}  // namespace vexa::transport

using namespace vexa::transport;

extern "C" {

vexaStatus vexaTransport_GetService(vexaTransport id, const char** service) {
  return readText(id, Fact::kService, service, VEXA_INVALID_TRANSPORT);
}

vexaStatus vexaTransport_GetNetwork(vexaTransport id, const char** network) {
  return readText(id, Fact::kNetwork, network, VEXA_INVALID_TRANSPORT);
}

vexaStatus vexaTransport_GetDaemon(vexaTransport id, const char** daemon) {
  return readText(id, Fact::kDaemon, daemon, VEXA_INVALID_TRANSPORT);
}

vexaStatus vexaTransport_GetDescription(vexaTransport id, const char** description) {
  return readText(id, Fact::kDescription, description, VEXA_NOT_PERMITTED);
}

// A null description is accepted and becomes an empty text, so session::apply gets a real pointer
// for this setting. _vexaTransport_SetHttp refuses null instead.
vexaStatus vexaTransport_SetDescription(vexaTransport id, const char* description) {
  SettingValue value;
  value.text = description != nullptr ? description : "";
  return applyToNetwork(id, Setting::kDescription, value);
}

vexaStatus _vexaTransport_SetHttp(vexaTransport id, const char* text) {
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  SettingValue value;
  value.text = text;
  return applyToNetwork(id, Setting::kHttp, value);
}

// A vexaBool is an integer, so it is reduced to a real bool first: 2 counts as true just like 1.
vexaStatus vexaTransport_SetEcho(vexaTransport id, vexaBool echo) {
  SettingValue value;
  value.flag = echo != 0;
  return applyToNetwork(id, Setting::kEcho, value);
}

vexaStatus vexaTransport_SetHidden(vexaTransport id, vexaBool hidden) {
  SettingValue value;
  value.flag = hidden != 0;
  return applyToNetwork(id, Setting::kHidden, value);
}

vexaStatus vexaTransport_RequestReliability(vexaTransport id, double seconds) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // "seconds <= 0" would let NaN through. The check precedes the lookup, so a bad value answers
  // "invalid argument" on every kind of transport.
  if (!(seconds > 0)) return VEXA_INVALID_ARGUMENT;
  SettingValue value;
  value.seconds = seconds;
  return applyToNetwork(id, Setting::kReliability, value);
}

vexaStatus vexaTransport_SetBatchMode(vexaTransport id, uint32_t mode) {
  SettingValue value;
  value.number = mode;
  return applyToNetwork(id, Setting::kBatchMode, value);
}

// Answers the same for every id, known or not, since nothing is looked up.
vexaStatus vexaTransport_SetBatchSize(vexaTransport, uint32_t) { return VEXA_IN_PROCESS_ONLY; }

vexaStatus vexaTransport_SetSendingWaitLimit(vexaTransport id, uint32_t bytes) {
  SettingValue value;
  value.number = bytes;
  return applyToNetwork(id, Setting::kWaitLimit, value);
}

vexaStatus vexaTransport_GetSendingWaitLimit(vexaTransport id, uint32_t* bytes) {
  if (bytes == nullptr) return VEXA_INVALID_ARGUMENT;
  return readFromNetwork(id, Fact::kWaitLimit, nullptr, bytes, VEXA_NOT_PERMITTED);
}

vexaStatus vexaTransport_SetBlockingOnExcessiveBacklog(vexaTransport id, vexaBool block) {
  SettingValue value;
  value.flag = block != 0;
  return applyToNetwork(id, Setting::kBlocking, value);
}

// Because other kinds answer success without writing, the status alone does not tell whether an
// address was stored. A caller that needs to know must preset the variable.
vexaStatus _vexaTransport_GetDaemonAddress(vexaTransport id, uint32_t* address) {
  if (address == nullptr) return VEXA_INVALID_ARGUMENT;
  // Other kinds leave the address as it is.
  return readFromNetwork(id, Fact::kDaemonAddress, nullptr, address, VEXA_SUCCESS);
}

// A client has no source port or daemon id of its own; inside a daemon a
// network transport tells the "cid" of its init reply and the daemon's id.
vexaStatus _vexaTransport_GetSrcPort(vexaTransport id, uint16_t* port) {
  if (port == nullptr) return VEXA_INVALID_ARGUMENT;
  *port = 0;
  // Outside a daemon the function ends here, before the id is looked at, so even an unknown id
  // gets success and port 0. In a daemon the port is already 0 on each failing return below.
  if constexpr (vexa::kFlavour != vexa::Flavour::kDaemon) return VEXA_SUCCESS;
  VEXA_TRACE(VEXA_TRACE_TPORT, "_vexaTransport_GetSrcPort(%u)", id);
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  vexaStatus status = VEXA_NOT_PERMITTED;
  if (transport->kind == Kind::kNetwork && transport->session != nullptr) {
    // The reply of a reconnect sets it under the transport lock.
    _vexaObjectId_Lock(transport);
    *port = transport->session->cid;
    _vexaObjectId_Unlock(transport);
    status = VEXA_SUCCESS;
  }
  release(transport);
  return status;
}

// The result is cleared first, so it is null on every failure. Outside a daemon "invalid
// transport" comes before the check of the pointer, so a null text is told as "invalid argument"
// only inside one.
vexaStatus vexaTransport_GetDaemonId(vexaTransport id, const char** text) {
  if (text != nullptr) *text = nullptr;
  if constexpr (vexa::kFlavour != vexa::Flavour::kDaemon) return VEXA_INVALID_TRANSPORT;
  VEXA_TRACE(VEXA_TRACE_TPORT, "vexaTransport_GetDaemonId(%u)", id);
  if (text == nullptr) return VEXA_INVALID_ARGUMENT;
  TransportRecord* transport = lookup(id);
  if (transport == nullptr) return VEXA_INVALID_TRANSPORT;
  const Session* session = transport->kind == Kind::kNetwork ? transport->session : nullptr;
  // The reply of a reconnect sets what the daemon told under the transport
  // lock; the daemon engine is asked without it.
  DaemonVersion version;
  uint32_t daemonInterface = 0;
  uint16_t servicePort = 0;
  bool internalSession = false;
  // Takes one consistent copy of the four values, so a reconnect cannot mix an old version with a
  // new interface. The branches below use only these copies and need no lock.
  if (session != nullptr) {
    _vexaObjectId_Lock(transport);
    version = session->version;
    daemonInterface = session->daemonInterface;
    servicePort = session->servicePort;
    internalSession = session->internal;
    _vexaObjectId_Unlock(transport);
  }
  vexaStatus status = VEXA_NOT_PERMITTED;
  // A daemon older than 8.0.2 yields success with a null text, so callers must test the pointer as
  // well as the status.
  if (session != nullptr && !version.atLeast(8, 0, 2)) {
    status = VEXA_SUCCESS;
  } else if (session != nullptr && internalSession) {
    // Goes through a local so that *text stays null unless the copy succeeded.
    char* copy = nullptr;
    status = internal::copyDaemonId(servicePort, &copy);
    if (status == VEXA_SUCCESS) *text = copy;
  } else if (session != nullptr) {
    // "<ipaddr>.DAEMON.<pid><seconds>", the caller's to free.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%08X.DAEMON.%X%lX", ntohl(daemonInterface),
                  static_cast<unsigned>(getpid()), static_cast<unsigned long>(std::time(nullptr)));
    // The buffer dies with this call, so the caller gets a heap copy; the extra byte is for the
    // terminator.
    char* copy = static_cast<char*>(std::malloc(std::strlen(buffer) + 1));
    status = VEXA_MEMORY_ALLOCATION_FAILED;
    if (copy != nullptr) {
      std::memcpy(copy, buffer, std::strlen(buffer) + 1);
      *text = copy;
      status = VEXA_SUCCESS;
    }
  }
  release(transport);
  return status;
}

}  // extern "C"
