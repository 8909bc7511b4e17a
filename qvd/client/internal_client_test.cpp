// Transports made inside the daemon's process: they become internal
// sessions without a socket and exchange messages with TCP clients of the
// same daemon; the queue thread hands their sends over in batches bounded
// by the batch size, keeps order through suspend and resume, and answers
// flushes. TCP sessions are suspended through the IO thread.
#include "internal_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_messages.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_engine.h"
#include "daemon_network.h"
#include "daemon_service.h"
#include "session_record.h"
#include "support/failing_allocation.h"
#include "support/inprocess_daemon.h"
#include "transport_record.h"

namespace vexa::qvd {
namespace {

using vexa::test::eventually;

// Numbered messages as they arrived; probes (-1) only count.
struct Received {
  std::mutex lock;
  std::vector<int32_t> numbers;
  size_t probes = 0;
  size_t probeCount() {
    std::lock_guard hold(lock);
    return probes;
  }
  size_t count() {
    std::lock_guard hold(lock);
    return numbers.size();
  }
  std::vector<int32_t> all() {
    std::lock_guard hold(lock);
    return numbers;
  }
};

// An internal session's listeners receive envelopes: the number is read
// from the data.
void onMessage(vexaEvent, vexaMsg message, void* closure) {
  _vexaMsg_ConvertEnvelopeToData(message);
  int32_t number = -1;
  vexaMsg_GetI32Ex(message, "n", &number, 0);
  auto* received = static_cast<Received*>(closure);
  std::lock_guard hold(received->lock);
  if (number == -1)
    ++received->probes;
  else
    received->numbers.push_back(number);
}

// Batches the queue thread hands to the daemon, as message counts.
struct Batches {
  std::mutex lock;
  DaemonClient* watched = nullptr;
  std::vector<size_t> counts;
};
Batches batches;

void observeBatch(DaemonClient* client, const vexaDpa* batch) {
  std::lock_guard hold(batches.lock);
  if (client == batches.watched) batches.counts.push_back(static_cast<size_t>(batch->count));
}

// The current daemon link of a TCP session, with a reference; none between
// links.
vexaIpq* linkOf(vexaTransport id) {
  void* object = nullptr;
  if (_vexaObjectId_GetEx(id, VEXA_OBJECT_TRANSPORT, &object, 0, 0) != VEXA_SUCCESS) return nullptr;
  vexa::transport::Session* session =
      static_cast<vexa::transport::TransportRecord*>(object)->session;
  __vexaMutex_Lock(&session->lock);
  vexaIpq* link = session->link;
  if (link != nullptr) _vexaIpq_Retain(link);
  __vexaMutex_Unlock(&session->lock);
  _vexaObjectId_ReleaseEx(object, 0);
  return link;
}

std::vector<int32_t> sequence(int32_t from, int32_t count) {
  std::vector<int32_t> numbers;
  for (int32_t i = 0; i < count; ++i) numbers.push_back(from + i);
  return numbers;
}

class InternalClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(daemon_.start(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher_, queue_, -1), VEXA_SUCCESS);
    ASSERT_EQ(_vexaTransport_CreateInternal(&inside_, nullptr, nullptr,
                                            std::to_string(daemon_.port()).c_str()),
              VEXA_SUCCESS);
    ASSERT_EQ(vexaTransport_Create(&outside_, nullptr, nullptr, daemon_.daemonSpec().c_str()),
              VEXA_SUCCESS);
    client_ = findClientByTransport(inside_);
    ASSERT_NE(client_, nullptr);
    std::lock_guard hold(batches.lock);
    batches.watched = client_;
    batches.counts.clear();
    setClientBatchObserverForTest(observeBatch);
  }
  void TearDown() override {
    setClientBatchObserverForTest(nullptr);
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    if (client_ != nullptr) clientRelease(client_);
    vexaTransport_Destroy(outside_);
    vexaTransport_Destroy(inside_);
    vexaDispatcher_Destroy(dispatcher_);
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    daemon_.stop();
  }
  Received& listen(vexaTransport on, const char* subject) {
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, on, subject, &received_),
              VEXA_SUCCESS);
    events_.push_back(event);
    return received_;
  }
  // Numbered messages with `padding` bytes of text on the subject.
  void send(vexaTransport on, const char* subject, const std::vector<int32_t>& numbers,
            size_t padding = 0) {
    const std::string text(padding, 'x');
    for (int32_t number : numbers) {
      vexaMsg message = nullptr;
      ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
      ASSERT_EQ(vexaMsg_SetSendSubject(message, subject), VEXA_SUCCESS);
      ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", number, 0), VEXA_SUCCESS);
      if (padding > 0) {
        ASSERT_EQ(vexaMsg_AddStringEx(message, "p", text.c_str(), 0), VEXA_SUCCESS);
      }
      ASSERT_EQ(vexaTransport_Send(on, message), VEXA_SUCCESS);
      vexaMsg_Destroy(message);
    }
  }
  // Waits until the daemon knows the listener (its interest went through
  // the session): a probe on the subject arrives.
  void awaitInterest(vexaTransport from, const char* subject, Received& received) {
    for (int attempt = 0; attempt < 600 && received.probeCount() == 0; ++attempt) {
      send(from, subject, {-1});
      for (int wait = 0; wait < 100 && received.probeCount() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(received.probeCount(), 0u) << "the daemon never learnt of " << subject;
  }
  std::vector<size_t> batchCounts() {
    std::lock_guard hold(batches.lock);
    return batches.counts;
  }
  void clearBatches() {
    std::lock_guard hold(batches.lock);
    batches.counts.clear();
  }
  DaemonClient* tcpSession() {
    DaemonService* service = findService(client_->servicePort);
    DaemonClient* found = nullptr;
    if (service == nullptr) return nullptr;
    serviceLock(service);
    for (auto& [id, client] : service->clients) {
      if (!client->internal) found = client;
    }
    if (found != nullptr) clientRetain(found);
    serviceUnlock(service);
    serviceRelease(service);
    return found;
  }

  vexa::test::InProcessDaemon daemon_;
  vexaQueue queue_ = 0;
  vexaDispatcher dispatcher_ = 0;
  vexaTransport inside_ = 0, outside_ = 0;
  DaemonClient* client_ = nullptr;
  Received received_;
  std::deque<Received> kept_;  // the listeners' records, kept until their listeners go
  std::vector<vexaEvent> events_;
};

TEST_F(InternalClient, IsASessionWithoutASocketNamedBeforeTheCreateReturns) {
  EXPECT_TRUE(client_->internal);
  EXPECT_EQ(client_->link, nullptr);
  EXPECT_TRUE(client_->named) << "the init completed synchronously";
  EXPECT_EQ(client_->description, "internal");
  EXPECT_EQ(findClientByTransport(outside_), nullptr) << "a TCP client is no internal session";
  const char* id = nullptr;
  ASSERT_EQ(vexaTransport_GetDaemonId(inside_, &id), VEXA_SUCCESS);
  ASSERT_NE(id, nullptr);
  EXPECT_NE(std::string(id).find(".DAEMON."), std::string::npos) << id;
  std::free(const_cast<char*>(id));
  uint16_t port = 1;
  EXPECT_EQ(_vexaTransport_GetSrcPort(inside_, &port), VEXA_SUCCESS);
  EXPECT_EQ(port, 0) << "no -reuse-port";
  EXPECT_EQ(_vexaTransport_GetSrcPort(VEXA_PROCESS_TRANSPORT, &port), VEXA_NOT_PERMITTED);
  EXPECT_EQ(vexaTransport_GetDaemonId(99999, &id), VEXA_INVALID_TRANSPORT);
}

// A thread reads what the daemon told a TCP session (the daemon id, the
// source port, the daemon address) while the session loses its link twice
// and the reply of each reconnect sets those anew.
TEST_F(InternalClient, WhatTheDaemonToldIsReadWhileATcpSessionReconnects) {
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, wrong{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const char* id = nullptr;
      if (vexaTransport_GetDaemonId(outside_, &id) != VEXA_SUCCESS) wrong++;
      if (id != nullptr && std::strstr(id, ".DAEMON.") == nullptr) wrong++;
      std::free(const_cast<char*>(id));
      uint16_t port = 1;
      if (_vexaTransport_GetSrcPort(outside_, &port) != VEXA_SUCCESS) wrong++;
      uint32_t address = 0;
      if (_vexaTransport_GetDaemonAddress(outside_, &address) != VEXA_SUCCESS) wrong++;
      reads++;
    }
  });
  for (int loss = 0; loss < 2; ++loss) {
    vexaIpq* link = linkOf(outside_);
    EXPECT_NE(link, nullptr);
    if (link == nullptr) break;
    EXPECT_EQ(::shutdown(__vexaTcpSocket_GetSocket(_vexaIpq_GetSocket(link)), SHUT_RDWR), 0);
    EXPECT_TRUE(eventually([&] {
      vexaIpq* now = linkOf(outside_);
      if (now != nullptr) _vexaIpq_Release(now);
      return now != nullptr && now != link;
    })) << "reconnect "
        << loss + 1;
    _vexaIpq_Release(link);
  }
  EXPECT_TRUE(eventually([&] { return reads.load() > 0; }));
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(InternalClient, ARefusedInitFailsTheCreateAndClosesTheSession) {
  vexaTransport refused = 0;
  EXPECT_EQ(_vexaTransport_CreateInternal(&refused, "no-such-service-here", nullptr,
                                          std::to_string(daemon_.port()).c_str()),
            VEXA_SERVICE_NOT_RESOLVED);
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(eventually([] { return clientCount() == 2; })) << "only the fixture's sessions";
}

TEST_F(InternalClient, SendsReachTcpClientsInOrderAndTheirSendsReachIt) {
  Received& atTcp = listen(outside_, "to.tcp");
  awaitInterest(inside_, "to.tcp", atTcp);
  send(inside_, "to.tcp", sequence(0, 500));
  ASSERT_TRUE(eventually([&] { return atTcp.count() >= 500; }));
  EXPECT_EQ(atTcp.all(), sequence(0, 500));

  vexaEvent event = 0;
  Received atInside;
  ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, inside_, "to.inside", &atInside),
            VEXA_SUCCESS);
  events_.push_back(event);
  awaitInterest(outside_, "to.inside", atInside);
  send(outside_, "to.inside", sequence(1000, 500));
  ASSERT_TRUE(eventually([&] { return atInside.count() >= 500; }));
  EXPECT_EQ(atInside.all(), sequence(1000, 500));
}

// The daemon's own transports are not held to the inboxes of their own
// session name: an internal session listens to a routed inbox under the
// name of a TCP client's session (as the routing manager's transports do).
TEST_F(InternalClient, ListensToAnInboxUnderAnotherSessionsName) {
  char made[VEXA_SUBJECT_BUFFER_SIZE];
  ASSERT_EQ(vexaTransport_CreateInbox(outside_, made, sizeof made), VEXA_SUCCESS);
  std::string inbox = made;
  inbox = inbox.substr(0, inbox.rfind('.')) + ".ROUTED.1";
  Received& atInside = listen(inside_, inbox.c_str());
  awaitInterest(inside_, inbox.c_str(), atInside);
}

// Messages queued while the session is suspended come out in batches by
// the bound once it resumes.
struct BatchCase {
  const char* name;
  uint32_t bound;
  size_t padding;
  int32_t messages;
  std::vector<size_t> expected;
};

TEST_F(InternalClient, QueuedMessagesAreHandedOverInBatchesByTheBound) {
  Received& atTcp = listen(outside_, "batch.>");
  awaitInterest(inside_, "batch.probe", atTcp);
  const BatchCase cases[] = {
      // Three messages of about 80 bytes against 100: one each.
      {"small bound", 100, 20, 3, {1, 1, 1}},
      // 0 stands for 57280 bytes: all of them at once.
      {"zero bound", 0, 20, 3, {3}},
      // About 9 KiB each: six fit in 57280 bytes, fourteen in 131072.
      {"zero bound, large messages", 0, 9000, 10, {6, 4}},
      {"default bound", kDefaultBatchSize, 9000, 20, {14, 6}},
  };
  int32_t next = 0;
  for (const BatchCase& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_EQ(setClientBatchSize(inside_, each.bound), VEXA_SUCCESS);
    suspendClient(client_);
    clearBatches();
    send(inside_, "batch.data", sequence(next, each.messages), each.padding);
    EXPECT_TRUE(batchCounts().empty()) << "nothing handed over while suspended";
    resumeClient(client_);
    flushInternalClient(client_);
    EXPECT_EQ(batchCounts(), each.expected);
    ASSERT_TRUE(
        eventually([&] { return atTcp.count() >= static_cast<size_t>(next + each.messages); }));
    next += each.messages;
  }
  EXPECT_EQ(atTcp.all(), sequence(0, next)) << "order kept across every batch";
}

TEST_F(InternalClient, SuspendedSessionKeepsItsMessagesAndHandlesThemInOrderAfterResume) {
  Received& atTcp = listen(outside_, "kept");
  awaitInterest(inside_, "kept", atTcp);
  for (int round = 0; round < 5; ++round) {
    suspendClient(client_);
    send(inside_, "kept", sequence(round * 100, 50));
    EXPECT_EQ(atTcp.count(), static_cast<size_t>(round * 100)) << "held while suspended";
    resumeClient(client_);
    // Sends that race with the resume queue behind the kept ones.
    send(inside_, "kept", sequence(round * 100 + 50, 50));
    ASSERT_TRUE(
        eventually([&] { return atTcp.count() >= static_cast<size_t>(round * 100 + 100); }));
  }
  std::vector<int32_t> expected = sequence(0, 500);
  EXPECT_EQ(atTcp.all(), expected);
}

TEST_F(InternalClient, AMessageChangedAfterItsSendIsHandedOverAsItWasSent) {
  Received& atTcp = listen(outside_, "changed");
  awaitInterest(inside_, "changed", atTcp);
  suspendClient(client_);
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "changed"), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddI32Ex(message, "n", 1, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_Send(inside_, message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_UpdateI32Ex(message, "n", 2, 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_AddStringEx(message, "more", "a field added after the send", 0), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_Send(inside_, message), VEXA_SUCCESS);
  vexaMsg_Destroy(message);
  resumeClient(client_);
  ASSERT_TRUE(eventually([&] { return atTcp.count() >= 2; }));
  EXPECT_EQ(atTcp.all(), (std::vector<int32_t>{1, 2}));
}

TEST_F(InternalClient, ClosingASuspendedSessionDropsWhatIsQueued) {
  suspendClient(client_);
  send(inside_, "nobody", sequence(0, 100), 100);
  ASSERT_EQ(vexaTransport_Destroy(inside_), VEXA_SUCCESS);
  inside_ = 0;
  EXPECT_TRUE(eventually([&] {
    MutexHold hold(&client_->lock);
    return !client_->alive && client_->internalLink == nullptr;
  })) << "closed and detached from its transport";
}

TEST_F(InternalClient, FlushReturnsOnAnIdleSessionAndAfterEverythingQueuedWasHandled) {
  flushInternalClient(client_);
  flushInternalClient(client_);
  Received& atTcp = listen(outside_, "flushed");
  awaitInterest(inside_, "flushed", atTcp);
  clearBatches();
  send(inside_, "flushed", sequence(0, 200));
  flushInternalClient(client_);
  size_t handed = 0;
  for (size_t count : batchCounts()) handed += count;
  EXPECT_EQ(handed, 200u) << "the flush waited for the queue thread";
}

TEST_F(InternalClient, SuspendedTcpSessionStopsReadingUntilResumed) {
  vexaEvent event = 0;
  Received atInside;
  ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, inside_, "from.tcp", &atInside),
            VEXA_SUCCESS);
  events_.push_back(event);
  awaitInterest(outside_, "from.tcp", atInside);
  DaemonClient* tcp = tcpSession();
  ASSERT_NE(tcp, nullptr);
  suspendClient(tcp);
  EXPECT_EQ(tcp->suspendResult.load(), 1);
  send(outside_, "from.tcp", sequence(0, 100));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(atInside.count(), 0u) << "the link is not read while suspended";
  resumeClient(tcp);
  EXPECT_EQ(tcp->suspendResult.load(), 0);
  ASSERT_TRUE(eventually([&] { return atInside.count() >= 100; }));
  EXPECT_EQ(atInside.all(), sequence(0, 100));
  clientRelease(tcp);
}

TEST_F(InternalClient, DestroyingTheTransportClosesItsSession) {
  ASSERT_EQ(vexaTransport_Destroy(inside_), VEXA_SUCCESS);
  inside_ = 0;
  EXPECT_TRUE(eventually([&] {
    MutexHold hold(&client_->lock);
    return !client_->alive && client_->internalLink == nullptr;
  })) << "closed and detached from its transport";
}

// The names of a message's fields as its view shows them.
std::vector<std::string> viewedFieldNames(vexaMsg message) {
  std::vector<std::string> names;
  uint32_t count = 0;
  vexaMsg_GetNumFields(message, &count);
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field;
    if (vexaMsg_GetFieldByIndex(message, &field, i) == VEXA_SUCCESS) names.push_back(field.name);
  }
  return names;
}

struct Viewed {
  std::mutex lock;
  std::vector<std::vector<std::string>> names;
  size_t count() {
    std::lock_guard hold(lock);
    return names.size();
  }
};

// What the daemon distributes reaches an internal session as the
// envelope it distributed, found by the envelope's "sub".
TEST_F(InternalClient, ListenersOfAnInternalSessionReceiveTheEnvelope) {
  Viewed viewed;
  vexaEvent event = 0;
  ASSERT_EQ(vexaEvent_CreateListener(
                &event, queue_,
                [](vexaEvent, vexaMsg message, void* closure) {
                  auto* seen = static_cast<Viewed*>(closure);
                  std::lock_guard hold(seen->lock);
                  seen->names.push_back(viewedFieldNames(message));
                },
                inside_, "as.envelope", &viewed),
            VEXA_SUCCESS);
  events_.push_back(event);
  // Sent until the daemon knows the listener, as awaitInterest does.
  for (int attempt = 0; attempt < 600 && viewed.count() == 0; ++attempt) {
    send(outside_, "as.envelope", {1});
    for (int wait = 0; wait < 100 && viewed.count() == 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard hold(viewed.lock);
  ASSERT_FALSE(viewed.names.empty());
  const std::vector<std::string>& names = viewed.names.front();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "sub") << "the envelope, not its data";
  EXPECT_EQ(names.back(), "data");
}

// An advisory no listener takes is logged in the daemon's short form when
// it arrives on a network transport, and in the long form when it is
// delivered locally on the intra-process transport.
TEST_F(InternalClient, UnhandledAdvisoriesAreLoggedInTheFormOfTheirDelivery) {
  const struct {
    const char* what;
    vexaTransport on;
    const char* name;
    const char* logged;
  } cases[] = {
      {"inbound on a network transport", outside_, "LOST.INBOUND",
       "NOX/Velorin Error: {sub=[_QV.WARN.SYSTEM.LOST.INBOUND]"},
      {"local on the intra-process transport", VEXA_PROCESS_TRANSPORT, "LOST.LOCAL",
       "NOX/Velorin Error Not Handled by Process:\n{sub=[_QV.WARN.SYSTEM.LOST.LOCAL]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(vexaTransport_SendAdvisory(c.on, "WARN", "SYSTEM", c.name, nullptr), VEXA_SUCCESS)
        << c.what;
    EXPECT_TRUE(daemon_.waitForLog(c.logged)) << c.what;
  }
  const std::string log = daemon_.logText();
  EXPECT_EQ(log.find("Not Handled by Process:\n{sub=[_QV.WARN.SYSTEM.LOST.INBOUND]"),
            std::string::npos);
  EXPECT_EQ(log.find("NOX/Velorin Error: {sub=[_QV.WARN.SYSTEM.LOST.LOCAL]"), std::string::npos);
}

// Whether another thread gets through the work (which takes locks) in
// time. The locks are recursive: holds the calling thread kept would not
// show on its own thread.
bool anotherThreadGetsThrough(std::function<void()> work) {
  auto through = std::make_shared<std::promise<void>>();
  std::future<void> done = through->get_future();
  std::thread([work = std::move(work), through] {
    work();
    through->set_value();
  }).detach();
  return done.wait_for(vexa::test::kPatience) == std::future_status::ready;
}

// Takes and lets go of the daemon lock, the sessions lock, the session's
// lock, and the lock of the service of its port and of its networks.
void takeEveryLock(DaemonClient* client) {
  { MutexHold hold(daemonLock()); }
  clientCount();
  { MutexHold hold(&client->lock); }
  DaemonService* service = findService(client->servicePort);
  if (service == nullptr) return;
  {
    MutexHold hold(&service->lock);
    for (DaemonNetwork* network : {service->dataSend, service->dataReceive, service->inbox}) {
      if (network != nullptr) MutexHold networkHold(&network->lock);
    }
  }
  serviceRelease(service);
}

// The daemon's engine with its session entry points run under an
// allocation countdown of the calling thread: while `engineSkip` is not
// negative, the engine lets that many allocations of its calls through
// and fails the next; the library's own allocations go through.
thread_local int engineSkip = -1;
thread_local bool engineFailed = false;
const vexa::library::DaemonEngine* realEngine = nullptr;

template <typename Call>
auto underCountdown(Call call) {
  if (engineSkip < 0) return call();
  vexa::test::FailAllocation fail(engineSkip);
  auto result = call();
  engineFailed = engineFailed || fail.failed();
  engineSkip = fail.left();
  return result;
}

void* countedCreateInternalClient(vexa::library::InternalLink* link) {
  return underCountdown([&] { return realEngine->createInternalClient(link); });
}

vexaStatus countedInternalClientSend(void* client, vexaDpa* messages) {
  return underCountdown([&] { return realEngine->internalClientSend(client, messages); });
}

class InternalClientOutOfMemory : public InternalClient {
 protected:
  void SetUp() override {
    realEngine = vexa::library::registeredEngine();
    ASSERT_NE(realEngine, nullptr);
    counted_ = *realEngine;
    counted_.createInternalClient = countedCreateInternalClient;
    counted_.internalClientSend = countedInternalClientSend;
    vexa::library::setDaemonEngine(&counted_);
    InternalClient::SetUp();
  }

  vexa::library::DaemonEngine counted_{};
};

// Memory that runs out in the daemon while an internal transport is
// made: its session creation and the init batches it handles on the
// creating thread fail at each of their allocations in turn. Every run
// gives 0, 19 or 21 (no init reply), leaves no lock held and no session
// behind, and a transport made is served; the fixture's internal session
// is served throughout.
TEST_F(InternalClientOutOfMemory, MemoryRunningOutWhileATransportIsMadeLeavesNoLockHeld) {
  const std::string daemon = std::to_string(daemon_.port());
  bool ranThrough = false;
  for (int skip = 0; skip < 5000 && !ranThrough; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip));
    vexaTransport made = 0;
    vexaStatus status = VEXA_SUCCESS;
    bool thrown = false;
    engineSkip = skip;
    engineFailed = false;
    try {
      status = _vexaTransport_CreateInternal(&made, nullptr, nullptr, daemon.c_str());
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    engineSkip = -1;
    ranThrough = !engineFailed;
    ASSERT_FALSE(thrown) << "the failure left the engine";
    // 21: the daemon could not make its init reply (only logged).
    EXPECT_TRUE(status == VEXA_SUCCESS || status == VEXA_MEMORY_ALLOCATION_FAILED ||
                status == VEXA_NOT_CONNECTED_TO_DAEMON)
        << status;
    ASSERT_TRUE(anotherThreadGetsThrough([this] { takeEveryLock(client_); }));
    if (made != 0) {
      DaemonClient* client = findClientByTransport(made);
      ASSERT_NE(client, nullptr);
      ASSERT_TRUE(anotherThreadGetsThrough([client] { takeEveryLock(client); }));
      clientRelease(client);
      const std::string subject = "made." + std::to_string(skip);
      Received& atMade = kept_.emplace_back();
      vexaEvent event = 0;
      ASSERT_EQ(vexaEvent_CreateListener(&event, queue_, onMessage, made, subject.c_str(), &atMade),
                VEXA_SUCCESS);
      events_.push_back(event);
      awaitInterest(outside_, subject.c_str(), atMade);
      EXPECT_EQ(vexaTransport_Destroy(made), VEXA_SUCCESS);
    }
    ASSERT_TRUE(eventually([] { return clientCount() == 2; })) << "only the fixture's sessions";
  }
  EXPECT_TRUE(ranThrough);
  Received& atInside = listen(inside_, "inside.after");
  awaitInterest(outside_, "inside.after", atInside);
}

// A message of a session's batch as its link hands it over: decoded from
// the bytes of an envelope with "sub" (when given), "mtype", the fields
// that `more` adds and, for a send, "data" with "n".
vexaMsg fromSession(const char* mtype, const char* subject, int32_t number = -1,
                    const std::function<void(vexaMsg)>& more = {}) {
  vexaMsg built = nullptr;
  vexaMsg_Create(&built);
  if (subject != nullptr) vexaMsg_AddStringAsSubjectEx(built, "sub", subject, 0);
  vexaMsg_AddStringEx(built, "mtype", mtype, 0);
  if (more) more(built);
  if (mtype[0] == 'D') {
    vexaMsg body = nullptr;
    vexaMsg_Create(&body);
    vexaMsg_AddI32Ex(body, "n", number, 0);
    vexaMsg_AddMsgEx(built, "data", body, 0);
    vexaMsg_Destroy(body);
  }
  const void* bytes = nullptr;
  uint32_t size = 0;
  vexaMsg decoded = nullptr;
  if (vexaMsg_GetAsBytes(built, &bytes) == VEXA_SUCCESS &&
      vexaMsg_GetByteSize(built, &size) == VEXA_SUCCESS)
    _vexaMsg_CreateFromBytesChecked(&decoded, bytes, size);
  vexaMsg_Destroy(built);
  return decoded;
}

vexaDpa* batchOf(const std::vector<vexaMsg>& messages) {
  vexaDpa* batch = _vexaDpa_Create(static_cast<int32_t>(messages.size()));
  for (vexaMsg message : messages) _vexaDpa_Add(batch, message);
  return batch;
}

// Memory that runs out while a session's batch is handled: listens on a
// subject and on its inbox, sends to both, configuration and cancels,
// handled on the test's thread (the session's only handler here) with
// each allocation failing in turn, each time in a new session. Every run
// leaves no lock held, and the session's next send reaches a TCP client.
TEST_F(InternalClient, MemoryRunningOutWhileABatchIsHandledLeavesNoLockHeld) {
  Received& atTcp = listen(outside_, "served.>");
  awaitInterest(inside_, "served.probe", atTcp);
  const std::string daemon = std::to_string(daemon_.port());
  const std::string description(64, 'd');  // more than a string keeps in place
  bool ranThrough = false;
  for (int skip = 0; skip < 5000 && !ranThrough; ++skip) {
    SCOPED_TRACE("allocation " + std::to_string(skip));
    vexaTransport made = 0;
    ASSERT_EQ(_vexaTransport_CreateInternal(&made, nullptr, nullptr, daemon.c_str()), VEXA_SUCCESS);
    DaemonClient* session = findClientByTransport(made);
    ASSERT_NE(session, nullptr);
    flushInternalClient(session);  // from here on the test alone hands it batches
    std::string inbox;
    {
      MutexHold hold(&session->lock);
      inbox = "_INBOX." + session->sessionName + ".oom";
    }
    vexaDpa* batch = batchOf({
        fromSession("L", "oom.data"),
        fromSession("L", inbox.c_str()),
        fromSession("D", "oom.data", skip),
        fromSession("D", inbox.c_str(), skip),
        fromSession("S", nullptr, -1,
                    [&](vexaMsg m) {
                      vexaMsg_AddStringEx(m, "control", "D", 0);
                      vexaMsg_AddStringEx(m, "data", description.c_str(), 0);
                    }),
        fromSession("S", nullptr, -1,
                    [](vexaMsg m) {
                      vexaMsg_AddStringEx(m, "control", "R", 0);
                      vexaMsg_AddF64Ex(m, "data", 1.0, 0);
                    }),
        fromSession("C", "oom.data"),
        fromSession("C", inbox.c_str()),
    });
    bool thrown = false;
    {
      vexa::test::FailAllocation fail(skip);
      try {
        dispatchClientMessages(batch, session);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
      ranThrough = !fail.failed();
    }
    _vexaDpa_Destroy(batch);
    ASSERT_FALSE(thrown) << "the failure left the batch";
    ASSERT_TRUE(anotherThreadGetsThrough([session] { takeEveryLock(session); }));
    vexaDpa* send = batchOf({fromSession("D", "served.after", skip)});
    dispatchClientMessages(send, session);
    _vexaDpa_Destroy(send);
    EXPECT_TRUE(eventually([&] {
      std::vector<int32_t> got = atTcp.all();
      return std::find(got.begin(), got.end(), skip) != got.end();
    })) << "the session's send after the batch";
    clientRelease(session);
    EXPECT_EQ(vexaTransport_Destroy(made), VEXA_SUCCESS);
    ASSERT_TRUE(eventually([] { return clientCount() == 2; })) << "only the fixture's sessions";
  }
  EXPECT_TRUE(ranThrough);
}

}  // namespace
}  // namespace vexa::qvd
