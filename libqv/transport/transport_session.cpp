// The session of a network transport with its daemon: creation from the
// service, network and daemon specifications, the opening (first init, the
// reply, the session name, second init, interest again), sends over the
// daemon link, a lost link with its advisory, hooks and back-off, the
// reconnect, and the close.
#include "transport_session.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "daemon_link.h"
#include "event_manager.h"
#include "event_record.h"
#include "msg_internal.h"
#include "os/mutex_hold.h"
#include "session_protocol.h"
#include "session_record.h"
#include "transport_direct.h"
#include "transport_internal.h"
#include "util/alloc_guard.h"
#include "util/clock.h"

namespace vexa::transport::session {
namespace {

constexpr double kLossWindowSeconds = 60.0;
constexpr double kRetrySeconds = 10.0;
constexpr uint32_t kBacklogAgeSeconds = 5;
constexpr int kMaxBackoffDoublings = 6;  // the back-off stops growing at 64 s
// The whole init exchange of a connection (both inits and the reply) ends
// within this bound, measured on the library clock; the reply is awaited
// in receives of at most a slice each so that the bound is looked at again.
constexpr double kInitSeconds = kHandshakeSeconds;
constexpr double kInitReceiveSlice = 0.25;

std::atomic<uint32_t> sessionSerial{0};

void* closureOf(vexaTransport id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
vexaTransport idFrom(void* closure) {
  return static_cast<vexaTransport>(reinterpret_cast<uintptr_t>(closure));
}

class SessionLock : public MutexHold {
 public:
  explicit SessionLock(Session* session) : MutexHold(&session->lock) {}
};

// The current link with a reference of the caller's, or none.
vexaIpq* takeLink(Session* session) {
  SessionLock hold(session);
  if (session->link != nullptr) _vexaIpq_Retain(session->link);
  return session->link;
}

uint32_t ownHostAddress() {
  char host[256];
  uint32_t address = 0;
  if (_vexa_GetHostName(host, sizeof host) && _vexa_HostNameToIPAddr(host, &address))
    return address;
  return 0;
}

void destroyTimer(Session* session) {
  if (session->reconnectTimer != 0) vexaEvent_DestroyEx(session->reconnectTimer, nullptr);
  session->reconnectTimer = 0;
}

// Builds the session from the specifications (no connection yet).
vexaStatus build(TransportRecord* transport, const char* service, const char* network,
                 const char* daemon, Session** out) {
  auto* session = new (std::nothrow) Session;
  if (session == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  __vexaMutex_Create(&session->lock);
  session->owner = transport;
  session->created = vexa::clock::now();
  session->serial = ++sessionSerial;
  session->processId = static_cast<int32_t>(getpid());
  session->ownAddress = ownHostAddress();
  char* spec = nullptr;
  int32_t autoStart = 1;
  vexaStatus status = _vexaTransport_ParseDaemonSpec(daemon, &spec, &autoStart);
  if (status == VEXA_SUCCESS) {
    status = guardAllocation([&] {
      if (const char* user = _vexa_GetUserName()) session->userName = user;
      session->serviceText.assign(service != nullptr ? service : "");
      if (session->serviceText.size() > kMaxServiceText)
        session->serviceText.resize(kMaxServiceText);
      session->service = session->serviceText.substr(0, session->serviceText.find(':'));
      session->network.assign(network != nullptr ? network : "");
      session->daemonSpec = spec;
    });
    session->autoStart = autoStart != 0;
    std::free(spec);
  }
  if (status == VEXA_SUCCESS) {
    if (!_vexaLink_ParseAddress(session->daemonSpec.c_str(), &session->daemonAddress,
                                &session->daemonPort))
      status = VEXA_INVALID_ARGUMENT;
  }
  if (status != VEXA_SUCCESS) {
    _vexaTransport_DestroySession(session);
    return status;
  }
  if (session->daemonSpec.starts_with("ssl:")) session->filterType = kFilterTlsClient;
  const uint32_t address = session->daemonAddress;
  if (address == 0 || address == htonl(INADDR_LOOPBACK) || address == session->ownAddress)
    session->keepAlive = false;
  *out = session;
  return VEXA_SUCCESS;
}

vexaStatus sendOnLink(vexaIpq* link, vexaMsg message) {
  return _vexaIpq_SendMessage(link, message, 0);
}

vexaStatus sendInit(const Session& session, vexaIpq* link, bool withSessionName) {
  vexaMsg init = nullptr;
  vexaStatus status = protocol::buildInit(session, withSessionName, &init);
  if (status != VEXA_SUCCESS) return status;
  status = sendOnLink(link, init);
  vexaMsg_Destroy(init);
  return status == VEXA_SUCCESS ? VEXA_SUCCESS : VEXA_NOT_CONNECTED_TO_DAEMON;
}

// Limits the link's next transfers to what is left before the deadline,
// and to `slice` at most; false when nothing is left.
bool limitTo(vexaIpq* link, double deadline, double slice) {
  const double left = deadline - vexa::clock::now();
  if (left <= 0) return false;
  _vexaTcpSocket_SetTimeLimit(_vexaIpq_GetSocket(link), std::min(left, slice));
  return true;
}

// Reads frames until the daemon's reply, or until the deadline has
// passed.
vexaStatus readInitReply(vexaIpq* link, double deadline, vexaMsg* reply) {
  while (*reply == nullptr) {
    if (!limitTo(link, deadline, kInitReceiveSlice)) return VEXA_NOT_CONNECTED_TO_DAEMON;
    if (_vexaIpq_ReadMessage(link, reply) != VEXA_SUCCESS) return VEXA_NOT_CONNECTED_TO_DAEMON;
    if (!_vexaIpq_IsOpen(link) && *reply == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  }
  return VEXA_SUCCESS;
}

// The first init on the link being opened and the daemon's reply, within
// the deadline of the whole init exchange.
vexaStatus exchangeInit(TransportRecord* transport, vexaIpq* link, double deadline) {
  // A reconnecting transport already has its name; the daemon ignores it
  // in the first init.
  if (!limitTo(link, deadline, kInitSeconds) || _vexaTransport_SendInit(transport) != VEXA_SUCCESS)
    return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaMsg reply = nullptr;
  vexaStatus status = readInitReply(link, deadline, &reply);
  if (status != VEXA_SUCCESS) return status;
  status = _vexaTransport_HandleInitReply(transport, reply);
  _vexaMsg_Release(reply);
  return status;
}

void onMessages(vexaIpq* link, vexaDpa* messages, void* closure) {
  _vexaTransport_DeliverFromDaemon(link, reinterpret_cast<vexaMsg*>(messages->items),
                                   static_cast<uint32_t>(messages->count), idFrom(closure));
  messages->count = 0;
}

// Announces a subject when the daemon must know of it: every plain
// subject, and inboxes of other parties.
bool announcedOnReconnect(const char* text) {
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  if (_vexaSubject_InitFromString(subject, kMaxListenerSubject, text) <= 0) return false;
  if (!isInboxSubject(subject)) return true;
  return elementIs(subject, 3, "DAEMON") || elementIs(subject, 3, "ROUTED") ||
         elementIs(subject, 3, "BROUTED");
}

}  // namespace

vexaStatus announcedSubjects(TransportRecord* transport, std::vector<std::string>& subjects) {
  subjects.clear();
  vexaStatus status = guardAllocation(
      [&] { subjects.push_back("_INBOX." + transport->session->sessionName + ".>"); });
  if (status != VEXA_SUCCESS) return status;
  _vexaObjectId_Lock(transport);
  status = guardAllocation([&] {
    vexaDpa* all = _vexaSublist_All(transport->listeners);
    for (int32_t i = 0; all != nullptr && i < all->count; ++i) {
      const char* text = static_cast<vexaEventRecord*>(all->items[i])->subject;
      if (text != nullptr && announcedOnReconnect(text) &&
          std::find(subjects.begin() + 1, subjects.end(), text) == subjects.end())
        subjects.emplace_back(text);
    }
  });
  _vexaObjectId_Unlock(transport);
  return status;
}

namespace {

vexaStatus announce(vexaIpq* link, char kind, const char* subject) {
  vexaMsg interest = nullptr;
  vexaStatus status = protocol::buildInterest(kind, subject, &interest);
  if (status != VEXA_SUCCESS) return status;
  status = sendOnLink(link, interest);
  vexaMsg_Destroy(interest);
  return status;
}

// The first connection's settings of the link's backlog.
void watchBacklog(vexaIpq* link, vexaTransport id) {
  _vexaIpq_SetBacklogCallback(link, 0, kBacklogAgeSeconds, 0, _vexaTransport_OnFastProducer,
                              closureOf(id));
  _vexaIpq_SetBlockingOnBacklog(link, 1);
}

// Init, reply, naming and second init on a new link, then interest. The
// link stays in synchronous mode from the first init to the second; its
// read handler is installed only after that, so that the IO thread never
// reads a link in synchronous (blocking) mode.
vexaStatus openSession(TransportRecord* transport, vexaIpq* link) {
  Session& session = *transport->session;
  const vexaTransport id = idOf(transport);
  session.opening = link;
  session.initDeadline = vexa::clock::now() + kInitSeconds;
  int32_t before = _vexaIpq_SetSynchronous(link, 1);
  vexaStatus status = _vexaTransport_InitDaemonSession(transport);
  if (status == VEXA_SUCCESS && !session.firstConnectDone) {
    // The channel and the name that tells its port are made once.
    status = _vexaTransport_OpenDirectChannel(transport);
    if (status == VEXA_SUCCESS) status = protocol::nameSession(session, direct::port(transport));
  }
  if (status == VEXA_SUCCESS) {
    _vexaIpq_SetCloseCallback(link, _vexaTransport_OnLinkClosed, closureOf(id));
    status = VEXA_NOT_CONNECTED_TO_DAEMON;
    if (limitTo(link, session.initDeadline, kInitSeconds))
      status = _vexaTransport_SendInit(transport);
  }
  _vexaIpq_SetSynchronous(link, before);
  _vexaTcpSocket_SetTimeLimit(_vexaIpq_GetSocket(link), 0);
  session.opening = nullptr;
  session.initDeadline = 0;
  if (status == VEXA_SUCCESS &&
      _vexaIpq_SetMessageCallback(link, onMessages, closureOf(id)) != VEXA_SUCCESS)
    status = VEXA_NOT_CONNECTED_TO_DAEMON;
  if (status != VEXA_SUCCESS) return status;
  std::vector<std::string> subjects;
  if (vexaStatus listed = announcedSubjects(transport, subjects); listed != VEXA_SUCCESS)
    return listed;
  for (const std::string& subject : subjects) announce(link, 'L', subject.c_str());
  if (!session.firstConnectDone) watchBacklog(link, id);
  return VEXA_SUCCESS;
}

// Opens a link and the session on it; the transport lock is not held
// across the connect and the hand-shake.
vexaStatus connectToDaemon(TransportRecord* transport, bool autoStart) {
  Session* session = transport->session;
  vexaIpq* link = nullptr;
  if (vexaStatus status = _vexaLink_Open(session, &link, autoStart ? 1 : 0); status != VEXA_SUCCESS)
    return status;
  _vexaObjectId_Lock(transport);
  vexaStatus status = VEXA_NOT_CONNECTED_TO_DAEMON;
  if (!transport->destroyed) status = openSession(transport, link);
  if (status == VEXA_SUCCESS) {
    SessionLock hold(session);
    session->link = link;
    session->firstConnectDone = true;
  }
  _vexaObjectId_Unlock(transport);
  if (status != VEXA_SUCCESS) _vexaTransport_CloseDaemonLink(session, link, 0);
  return status;
}

}  // namespace

double nextReconnectDelay(TransportRecord* transport) {
  const double now = vexa::clock::now();
  if (now - transport->lastLinkLoss < kLossWindowSeconds)
    ++transport->lossesInRow;
  else
    transport->lossesInRow = 1;
  transport->lastLinkLoss = now;
  double milliseconds = static_cast<double>(_vexa_Rand() % 100);
  if (transport->lossesInRow >= 3) {
    int doublings =
        std::min<int>(static_cast<int>(transport->lossesInRow) - 3, kMaxBackoffDoublings);
    milliseconds += 1000.0 * std::ldexp(1.0, doublings);
  }
  return milliseconds / 1000.0;
}

namespace {

void onReconnectTimer(vexaEvent, vexaMsg, void* closure) {
  TransportRecord* transport = lookup(idFrom(closure));
  if (transport == nullptr) return;
  _vexaTransport_OnReconnectTimer(transport);
  release(transport);
}

bool scheduleReconnect(TransportRecord* transport, double seconds) {
  Session* session = transport->session;
  if (vexaEvent_CreateTimer(&session->reconnectTimer, vexa::events::kTimerQueue, onReconnectTimer,
                            seconds, closureOf(idOf(transport))) == VEXA_SUCCESS)
    return true;
  session->reconnectTimer = 0;
  return false;
}

void raiseDisconnected(vexaTransport id) {
  vexaMsg advisory = nullptr;
  vexaStatus status = vexaMsg_Create(&advisory);
  if (status == VEXA_SUCCESS)
    status = _vexaTransport_BuildAdvisory(advisory, "WARN", "SYSTEM", "QVD.DISCONNECTED", nullptr);
  if (status != VEXA_SUCCESS) {
    _vexa_derror("unable to build disconnected message: %s", vexaStatus_GetText(status));
    if (advisory != nullptr) vexaMsg_Destroy(advisory);
    return;
  }
  vexaTransport_Distribute(id, advisory);
}

// Keeps the value of a setting (transport lock held: a reconnect repeats
// the kept values in its init, and its reply sets the daemon's version).
// Gives the control letter to send, or 0 when the daemon does not know
// the setting.
char keep(TransportRecord* transport, Setting setting, const SettingValue& value) {
  Session* session = transport->session;
  const DaemonVersion& version = session->version;
  switch (setting) {
    case Setting::kDescription:
      session->description = value.text;
      session->hasDescription = true;
      return version.major > 5 ? 'D' : 0;
    case Setting::kHttp:
      session->http = value.text;
      session->hasHttp = true;
      return version.major > 5 ? 'H' : 0;
    case Setting::kEcho:
      if (!version.atLeast(8, 0, 2)) return 0;
      session->echo = value.flag;
      return 'E';
    case Setting::kHidden:
      if (!version.atLeast(8, 0, 2)) return 0;
      session->hide = value.flag;
      transport->mayPublishQV = value.flag;
      transport->wildcardInboxes = value.flag;
      return 'C';
    case Setting::kReliability:
      if (!version.atLeast(8, 2, 0)) return 0;
      session->reliability = value.seconds;
      return 'R';
    default:
      return 0;
  }
}

// Sends a setting's control message over the link, when there is one.
vexaStatus sendControl(TransportRecord* transport, vexaMsg message) {
  Session* session = transport->session;
  if (session->internal) return internal::send(session, message);
  vexaIpq* link = takeLink(session);
  if (link == nullptr) return VEXA_SUCCESS;
  vexaStatus status = sendOnLink(link, message);
  _vexaIpq_Release(link);
  return status;
}

// Keeps a setting and, when the daemon knows it, sends it; the value is
// repeated at the next init either way.
vexaStatus keepAndSend(TransportRecord* transport, Setting setting, const SettingValue& value) {
  vexaMsg message = nullptr;
  char control = 0;
  _vexaObjectId_Lock(transport);
  // A text that cannot be copied leaves the kept one as it was.
  vexaStatus status = guardAllocation([&] { control = keep(transport, setting, value); });
  if (status == VEXA_SUCCESS && control != 0)
    status = protocol::buildControl(control, *transport->session, &message);
  _vexaObjectId_Unlock(transport);
  if (message == nullptr) return status;
  status = sendControl(transport, message);
  vexaMsg_Destroy(message);
  return status;
}

vexaStatus withLink(Session* session, vexaStatus missing, vexaStatus (*call)(vexaIpq*, uint32_t),
                    uint32_t value) {
  vexaIpq* link = takeLink(session);
  if (link == nullptr) return missing;
  vexaStatus status = call(link, value);
  _vexaIpq_Release(link);
  return status;
}

}  // namespace

const char* name(const Session* session) { return session->sessionName.c_str(); }

vexaStatus apply(TransportRecord* transport, Setting setting, const SettingValue& value) {
  Session* session = transport->session;
  if (session == nullptr) return VEXA_INVALID_TRANSPORT;
  switch (setting) {
    case Setting::kDescription:
    case Setting::kHttp:
    case Setting::kEcho:
    case Setting::kHidden:
    case Setting::kReliability:
      return keepAndSend(transport, setting, value);
    case Setting::kBatchMode:
      return _vexaTransport_SetLinkBatchMode(transport, static_cast<int32_t>(value.number));
    case Setting::kWaitLimit:
      return withLink(session, VEXA_NOT_PERMITTED, _vexaIpq_SetSenderLimit, value.number);
    case Setting::kBlocking:
      return withLink(
          session, VEXA_NOT_CONNECTED_TO_DAEMON,
          [](vexaIpq* link, uint32_t on) {
            return _vexaIpq_SetBlockingOnBacklog(link, static_cast<int32_t>(on));
          },
          value.flag ? 1u : 0u);
  }
  return VEXA_INVALID_ARGUMENT;
}

vexaStatus read(TransportRecord* transport, Fact fact, const char** text, uint32_t* number) {
  Session* session = transport->session;
  if (session == nullptr) return VEXA_INVALID_TRANSPORT;
  switch (fact) {
    case Fact::kService:
      *text = session->service.c_str();
      return VEXA_SUCCESS;
    case Fact::kNetwork:
      *text = session->network.c_str();
      return VEXA_SUCCESS;
    case Fact::kDaemon:
      *text = session->daemonSpec.c_str();
      return VEXA_SUCCESS;
    case Fact::kDescription: {
      // Setting the description reassigns it under the transport lock, so
      // the caller gets a copy that only a later read replaces.
      _vexaObjectId_Lock(transport);
      vexaStatus status = VEXA_SUCCESS;
      if (session->shownDescription == nullptr ||
          session->description != session->shownDescription.get()) {
        const size_t size = session->description.size() + 1;
        std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
        if (copy != nullptr) {
          std::memcpy(copy.get(), session->description.c_str(), size);
          session->shownDescription = std::move(copy);
        } else {
          status = VEXA_MEMORY_ALLOCATION_FAILED;
        }
      }
      if (status == VEXA_SUCCESS) *text = session->shownDescription.get();
      _vexaObjectId_Unlock(transport);
      return status;
    }
    case Fact::kDaemonAddress:
      // A reconnect's reply sets it under the transport lock.
      _vexaObjectId_Lock(transport);
      *number = session->daemonInterface;
      _vexaObjectId_Unlock(transport);
      return VEXA_SUCCESS;
    case Fact::kWaitLimit: {
      vexaIpq* link = takeLink(session);
      if (link == nullptr) return VEXA_NOT_PERMITTED;
      *number = _vexaIpq_GetSenderLimit(link);
      _vexaIpq_Release(link);
      return VEXA_SUCCESS;
    }
  }
  return VEXA_INVALID_ARGUMENT;
}

}  // namespace vexa::transport::session

using namespace vexa::transport;
using namespace vexa::transport::session;

extern "C" {

vexaStatus _vexaTransport_CreateSession(vexaTransportRecord* transport, const char* service,
                                        const char* network, const char* daemon) {
  if (transport == nullptr) return VEXA_INVALID_ARGUMENT;
  Session* session = nullptr;
  if (vexaStatus status = build(transport, service, network, daemon, &session);
      status != VEXA_SUCCESS)
    return status;
  transport->session = session;
  transport->autoStartDaemon = session->autoStart;
  if (internal::applies(transport)) session->autoStart = transport->autoStartDaemon = false;
  vexaStatus status = _vexaTransport_ConnectToDaemon(transport, session->autoStart ? 1 : 0);
  if (status != VEXA_SUCCESS) {
    direct::end(direct::detach(transport), false);
    // An internal session that the daemon still knows is freed with the
    // transport object, whose reference the daemon drops at its close.
    if (session->internalLink == nullptr) {
      transport->session = nullptr;
      _vexaTransport_DestroySession(session);
    }
    return status;
  }
  return VEXA_SUCCESS;
}

vexaStatus _vexaTransport_ConnectToDaemon(vexaTransportRecord* transport, int32_t autoStart) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  if (internal::applies(transport)) return internal::connect(transport);
  return connectToDaemon(transport, autoStart != 0);
}

vexaStatus _vexaTransport_InitDaemonSession(vexaTransportRecord* transport) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  Session* session = transport->session;
  if (session->internal) return internal::exchangeInit(transport);
  vexaIpq* link = session->opening;
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  // Inside a session's opening, its deadline bounds both inits; alone, the
  // exchange has a bound of its own.
  const bool alone = session->initDeadline == 0;
  const double deadline = alone ? vexa::clock::now() + kInitSeconds : session->initDeadline;
  int32_t before = _vexaIpq_SetSynchronous(link, 1);
  vexaStatus status = exchangeInit(transport, link, deadline);
  _vexaIpq_SetSynchronous(link, before);
  if (alone) _vexaTcpSocket_SetTimeLimit(_vexaIpq_GetSocket(link), 0);
  return status;
}

vexaStatus _vexaTransport_SendInit(vexaTransportRecord* transport) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  Session* session = transport->session;
  const bool named = !session->sessionName.empty();
  if (session->internal) return internal::sendInit(session, named);
  if (session->opening != nullptr) return sendInit(*session, session->opening, named);
  vexaIpq* link = takeLink(session);
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaStatus status = sendInit(*session, link, named);
  _vexaIpq_Release(link);
  return status;
}

vexaStatus _vexaTransport_HandleInitReply(vexaTransportRecord* transport, vexaMsg reply) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  return protocol::handleInitReply(*transport->session, reply);
}

vexaStatus _vexaTransport_SendToDaemon(vexaTransportRecord* transport, vexaMsg message) {
  if (message == nullptr) return VEXA_INVALID_MESSAGE;
  Session* session = transport != nullptr ? transport->session : nullptr;
  if (session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  if (session->internal) return internal::send(session, message);
  vexaIpq* link = takeLink(session);
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaStatus status = sendOnLink(link, message);
  if (status == VEXA_INVALID_IO_SOURCE || status == VEXA_MEMORY_ALLOCATION_FAILED)
    _vexaTransport_LinkLost(link, transport, status == VEXA_INVALID_IO_SOURCE ? 1 : 0);
  _vexaIpq_Release(link);
  return status;
}

vexaStatus _vexaTransport_SendVectorToDaemon(vexaTransportRecord* transport, vexaMsg* messages,
                                             uint32_t count) {
  if (messages == nullptr || count == 0) return VEXA_INVALID_MESSAGE;
  Session* session = transport != nullptr ? transport->session : nullptr;
  if (session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  if (session->internal) return internal::sendBatch(session, messages, count);
  vexaIpq* link = takeLink(session);
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaDpa* batch = _vexaDpa_Create(static_cast<int32_t>(count));
  vexaStatus status = VEXA_MEMORY_ALLOCATION_FAILED;
  if (batch != nullptr) {
    for (uint32_t i = 0; i < count; ++i) _vexaDpa_Add(batch, messages[i]);
    status = _vexaIpq_SendBatch(link, batch, 0);
    _vexaDpa_Destroy(batch);
  }
  if (status == VEXA_INVALID_IO_SOURCE || status == VEXA_MEMORY_ALLOCATION_FAILED)
    _vexaTransport_LinkLost(link, transport, status == VEXA_INVALID_IO_SOURCE ? 1 : 0);
  _vexaIpq_Release(link);
  return status;
}

vexaStatus _vexaTransport_SendInterest(vexaTransportRecord* transport, const void* subject,
                                       const char* mtype) {
  if (transport == nullptr || mtype == nullptr) return VEXA_INVALID_ARGUMENT;
  if ((mtype[0] != 'L' && mtype[0] != 'C') || mtype[1] != '\0') return VEXA_INVALID_ARGUMENT;
  char text[VEXA_SUBJECT_BUFFER_SIZE * 2];
  if (subject == nullptr || _vexaSubject_ToString(text, sizeof text, subject) == nullptr)
    return VEXA_INVALID_SUBJECT;
  vexaMsg interest = nullptr;
  vexaStatus status = protocol::buildInterest(mtype[0], text, &interest);
  if (status != VEXA_SUCCESS) return status;
  status = _vexaTransport_SendToDaemon(transport, interest);
  vexaMsg_Destroy(interest);
  return status;
}

void _vexaTransport_OnFastProducer(vexaIpq*, int32_t, int32_t waiting, int32_t, uint64_t,
                                   void* closure) {
  vexaMsg advisory = nullptr;
  if (vexaMsg_Create(&advisory) != VEXA_SUCCESS) return;
  if (_vexaTransport_BuildAdvisory(advisory, "WARN", "SYSTEM", "CLIENT.FASTPRODUCER", nullptr) ==
          VEXA_SUCCESS &&
      vexaMsg_AddU32Ex(advisory, "waiting", static_cast<uint32_t>(waiting), 0) == VEXA_SUCCESS) {
    vexaTransport_Distribute(idFrom(closure), advisory);
    return;
  }
  vexaMsg_Destroy(advisory);
}

// The link is gone: forget it, close it, tell the hooks and the
// listeners, and schedule a reconnect. The close waits for a read handler
// that is running, and that handler's delivery takes the transport lock:
// the link is closed with the lock let go.
void _vexaTransport_LinkLost(vexaIpq* lost, vexaTransportRecord* transport, int32_t advise) {
  if (transport == nullptr || transport->session == nullptr) return;
  Session* session = transport->session;
  _vexaObjectId_Lock(transport);
  vexaIpq* link = nullptr;
  {
    SessionLock hold(session);
    if (lost == nullptr || session->link == lost) {
      link = session->link;
      session->link = nullptr;
    }
  }
  _vexaObjectId_Unlock(transport);
  if (link == nullptr) return;  // an older link, or already handled
  _vexaTransport_CloseDaemonLink(session, link, 0);
  _vexaObjectId_Lock(transport);
  if (!transport->destroyed) {
    runHooks(transport, HookKind::kDisconnect, nullptr);
    if (!transport->destroyed && advise) raiseDisconnected(idOf(transport));
  }
  if (!transport->destroyed && session->reconnectTimer == 0 &&
      !scheduleReconnect(transport, nextReconnectDelay(transport)))
    _vexa_derror("unable to set reconnect timer: %s.",
                 vexaStatus_GetText(VEXA_MEMORY_ALLOCATION_FAILED));
  _vexaObjectId_Unlock(transport);
}

void _vexaTransport_OnLinkClosed(vexaIpq* link, void* closure) {
  TransportRecord* transport = lookup(idFrom(closure));
  if (transport == nullptr) return;
  _vexaTransport_LinkLost(link, transport, 1);
  release(transport);
}

void _vexaTransport_OnReconnectTimer(vexaTransportRecord* transport) {
  if (transport == nullptr) return;
  _vexaObjectId_Lock(transport);
  Session* session = transport->session;
  if (transport->destroyed || session == nullptr) {
    _vexaObjectId_Unlock(transport);
    return;
  }
  destroyTimer(session);
  _vexaObjectId_Unlock(transport);
  for (;;) {
    if (_vexaTransport_ConnectToDaemon(transport, session->autoStart ? 1 : 0) == VEXA_SUCCESS) {
      _vexaObjectId_Lock(transport);
      if (!transport->destroyed) runHooks(transport, HookKind::kReconnect, nullptr);
      _vexaObjectId_Unlock(transport);
      break;
    }
    _vexaObjectId_Lock(transport);
    bool retried = transport->destroyed || scheduleReconnect(transport, kRetrySeconds);
    _vexaObjectId_Unlock(transport);
    if (retried) break;
    _vexa_Sleep(kRetrySeconds);
  }
}

void _vexaTransport_CloseDaemonLink(TransportSession* session, vexaIpq* link, int32_t graceful) {
  if (session != nullptr && session->internal) {
    internal::close(session);
    return;
  }
  if (link != nullptr) _vexaIpq_Close(link, graceful);
}

void _vexaTransport_CloseSession(TransportSession* session) {
  if (session == nullptr) return;
  if (session->internal) {
    _vexaTransport_CloseDaemonLink(session, nullptr, 1);
    return;
  }
  TransportRecord* transport = session->owner;
  _vexaObjectId_Lock(transport);
  destroyTimer(session);
  vexaIpq* link = nullptr;
  {
    SessionLock hold(session);
    link = session->link;
    session->link = nullptr;
  }
  _vexaObjectId_Unlock(transport);
  _vexaTransport_CloseDaemonLink(session, link, 1);
}

void _vexaTransport_DestroySession(TransportSession* session) {
  if (session == nullptr) return;
  internal::destroy(session);
  __vexaMutex_Destroy(&session->lock);
  delete session;
}

vexaStatus _vexaTransport_SetLinkBatchMode(vexaTransportRecord* transport, int32_t mode) {
  if (transport == nullptr || transport->session == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaIpq* link = takeLink(transport->session);
  if (link == nullptr) return VEXA_NOT_CONNECTED_TO_DAEMON;
  vexaStatus status = _vexaIpq_SetBatchMode(link, mode);
  _vexaIpq_Release(link);
  return status;
}

}  // extern "C"
