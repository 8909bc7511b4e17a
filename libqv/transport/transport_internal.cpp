// Internal sessions of transports made inside the daemon's process. The
// steps of the daemon link are replaced one by one: the connect creates
// the daemon's internal client instead of a TCP link, the init messages
// are handed to it and its replies are taken from the reply slot, sends
// become batches handed to the session, and the close is scheduled by the
// daemon. The meeting record's lock is held during each hand-over, so the
// daemon's close (which clears the record's client under that lock) never
// frees a session that is being handed messages.
#include "transport_internal.h"

#include <cstdlib>
#include <new>

#include "daemon_engine.h"
#include "library_internal.h"
#include "os/mutex_hold.h"
#include "session_protocol.h"
#include "transport_direct.h"
#include "transport_session.h"
#include "vexa_flavour.h"

namespace vexa::transport::internal {
namespace {

using vexa::library::DaemonEngine;
using vexa::library::InternalLink;

const DaemonEngine* engine() { return vexa::library::registeredEngine(); }

// Hands the batch to the session while the record still names one.
vexaStatus handOver(Session* session, vexaDpa* batch) {
  InternalLink* link = session->internalLink;
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  MutexHold hold(&link->lock);
  if (link->client == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  return engine()->internalClientSend(link->client, batch);
}

vexaStatus handOverOne(Session* session, vexaMsg message) {
  vexaDpa* batch = _vexaDpa_Create(1);
  if (batch == nullptr || !_vexaDpa_Add(batch, message)) {
    if (batch != nullptr) _vexaDpa_Destroy(batch);
    _vexa_derror("out of memory processing internal messages.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  vexaStatus status = handOver(session, batch);
  _vexaDpa_Destroy(batch);
  return status;
}

vexaMsg takeInitReply(Session* session) {
  InternalLink* link = session->internalLink;
  MutexHold hold(&link->lock);
  vexaMsg reply = link->initReply;
  link->initReply = nullptr;
  return reply;
}

void announce(Session* session, char kind, const char* subject) {
  vexaMsg interest = nullptr;
  if (protocol::buildInterest(kind, subject, &interest) != VEXA_SUCCESS) return;
  handOverOne(session, interest);
  vexaMsg_Destroy(interest);
}

vexaStatus openSession(TransportRecord* transport) {
  Session* session = transport->session;
  if (vexaStatus status = _vexaTransport_InitDaemonSession(transport); status != VEXA_SUCCESS)
    return status;
  if (!session->firstConnectDone) {
    if (vexaStatus status = _vexaTransport_OpenDirectChannel(transport); status != VEXA_SUCCESS)
      return status;
    if (vexaStatus status = protocol::nameSession(*session, direct::port(transport));
        status != VEXA_SUCCESS)
      return status;
  }
  if (vexaStatus status = _vexaTransport_SendInit(transport); status != VEXA_SUCCESS) return status;
  std::vector<std::string> subjects;
  if (vexaStatus status = session::announcedSubjects(transport, subjects); status != VEXA_SUCCESS)
    return status;
  for (const std::string& subject : subjects) announce(session, 'L', subject.c_str());
  session->firstConnectDone = true;
  return VEXA_SUCCESS;
}

}  // namespace

vexaStatus sendInit(Session* session, bool withSessionName) {
  vexaMsg init = nullptr;
  vexaStatus status = protocol::buildInit(*session, withSessionName, &init);
  if (status != VEXA_SUCCESS) return status;
  status = handOverOne(session, init);
  vexaMsg_Destroy(init);
  return status;
}

// The daemon handles the init in this thread and leaves its reply in the
// slot.
vexaStatus exchangeInit(TransportRecord* transport) {
  Session* session = transport->session;
  const DaemonEngine* daemon = engine();
  if (vexa::library::readyCheck() && daemon->managed != nullptr && daemon->managed() &&
      daemon->waitClientHold != nullptr)
    daemon->waitClientHold();
  if (vexaStatus status = _vexaTransport_SendInit(transport); status != VEXA_SUCCESS) return status;
  vexaMsg reply = takeInitReply(session);
  if (reply == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaStatus status = _vexaTransport_HandleInitReply(transport, reply);
  _vexaMsg_Release(reply);
  return status;
}

bool applies(const TransportRecord* transport) {
  if constexpr (!kHasDaemonEngine) return false;
  const DaemonEngine* daemon = engine();
  return transport->inProcess && daemon != nullptr && daemon->createInternalClient != nullptr &&
         daemon->internalClientSend != nullptr && daemon->scheduleClientClose != nullptr;
}

vexaStatus connect(TransportRecord* transport) {
  Session* session = transport->session;
  auto* link = new (std::nothrow) InternalLink;
  if (link == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  __vexaMutex_Create(&link->lock);
  link->transport = idOf(transport);
  session->internal = true;
  session->internalLink = link;
  void* client = engine()->createInternalClient(link);
  if (client == nullptr) {
    destroy(session);
    session->internal = false;
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  {
    MutexHold hold(&link->lock);
    link->client = client;
  }
  vexaStatus status = VEXA_NOT_CONNECTED_TO_DAEMON;
  if (!transport->destroyed) status = openSession(transport);
  if (status != VEXA_SUCCESS) close(session);
  return status;
}

vexaStatus send(Session* session, vexaMsg message) {
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  return handOverOne(session, message);
}

vexaStatus sendBatch(Session* session, vexaMsg* messages, uint32_t count) {
  vexaDpa* batch = _vexaDpa_Create(static_cast<int32_t>(count));
  if (batch == nullptr) {
    _vexa_derror("out of memory processing internal messages.");
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  for (uint32_t i = 0; i < count; ++i) _vexaDpa_Add(batch, messages[i]);
  vexaStatus status = handOver(session, batch);
  _vexaDpa_Destroy(batch);
  return status;
}

void close(Session* session) {
  InternalLink* link = session->internalLink;
  if (link == nullptr) return;
  MutexHold hold(&link->lock);
  if (link->client != nullptr) engine()->scheduleClientClose(link->client);
}

void destroy(Session* session) {
  InternalLink* link = session->internalLink;
  if (link == nullptr) return;
  if (link->initReply != nullptr) _vexaMsg_Release(link->initReply);
  __vexaMutex_Destroy(&link->lock);
  delete link;
  session->internalLink = nullptr;
}

vexaStatus copyDaemonId(uint16_t servicePort, char** text) {
  const DaemonEngine* daemon = engine();
  if (daemon == nullptr || daemon->copyDaemonId == nullptr) return VEXA_NOT_FOUND;
  return daemon->copyDaemonId(servicePort, text);
}

}  // namespace vexa::transport::internal
