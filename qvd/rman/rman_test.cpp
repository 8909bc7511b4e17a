// The routing manager on the routing build of the engine in the test
// process: the entry rules, the one batch per neighbour link that a leave
// sends and the neighbour a refused batch takes down, the drain of a local
// network's queue in the delivering thread, the advisory dispatch with its
// host keys, the answer to the client advisory of the router's own
// protocol transport, and the parsing of the dump commands.
#include "rman.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "build_services.h"
#include "daemon.h"
#include "daemon_client.h"
#include "daemon_log.h"
#include "daemon_service.h"
#include "dr_test_support.h"
#include "host_status.h"
#include "msg_internal.h"
#include "network_spec.h"
#include "options.h"
#include "os/mutex_hold.h"
#include "profiling.h"
#include "rman_advisories.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "rman_services.h"
#include "store_record.h"
#include "support/inprocess_router.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::InProcessRouter;
using test::NeighborLink;
using Strings = std::vector<std::string>;

// A session manager that notes the host keys and inbox messages it is
// given.
class NotingSessionManager final : public SessionManagerServices {
 public:
  struct Note {
    std::string what;
    uint64_t key = 0;
  };
  void removeHost(RouterInterface*, uint64_t key) override { note("removeHost", key); }
  void onHostStop(RouterInterface*, uint64_t key) override { note("hostStop", key); }
  void onResponse(RouterInterface*, const void* subject, vexaMsg) override {
    char text[VEXA_SUBJECT_BUFFER_SIZE];
    _vexaSubject_ToString(text, sizeof text, subject);
    note(std::string("response ") + text, rmanCurrentInstance() != nullptr ? 1 : 0);
  }
  std::vector<Note> notes() {
    std::lock_guard hold(lock_);
    return notes_;
  }

 private:
  void note(const std::string& what, uint64_t key) {
    std::lock_guard hold(lock_);
    notes_.push_back({what, key});
  }
  std::mutex lock_;
  std::vector<Note> notes_;
};

// Border services that note the dumps asked of them.
class NotingBorder final : public BorderServices {
 public:
  void dumpRoutingTables() override { noted.push_back("tables"); }
  void dumpSubscriptions(const void*) override { noted.push_back("subscriptions"); }
  void dumpNamePaths() override { noted.push_back("names"); }
  void dumpGuidPaths() override { noted.push_back("guids"); }
  Strings noted;
};

vexaMsg message(const std::string& subject) {
  vexaMsg made = nullptr;
  EXPECT_EQ(vexaMsg_Create(&made), VEXA_SUCCESS);
  EXPECT_EQ(vexaMsg_SetSendSubject(made, subject.c_str()), VEXA_SUCCESS);
  return made;
}

// A message for a neighbour: in its envelope view, as the router sends.
vexaMsg envelope(const std::string& subject) {
  vexaMsg made = message(subject);
  EXPECT_EQ(_vexaMsg_ConvertDataToEnvelope(made), VEXA_SUCCESS);
  return made;
}

uint32_t address(const char* dotted) {
  in_addr parsed{};
  inet_pton(AF_INET, dotted, &parsed);
  return parsed.s_addr;
}

std::string textOf(vexaMsg message) {
  const char* text = nullptr;
  return vexaMsg_ConvertToString(message, &text) == VEXA_SUCCESS && text != nullptr ? text : "";
}

// The lines of a log's text that hold `text`, each from what follows the
// program name on: "[tag]: text" or "text" (the daemon log writes
// "<stamp> <program>: ", the configuration log "<date> <time> <program> ").
Strings linesWith(const std::string& log, const std::string& text) {
  Strings found;
  const std::string program = " " + options().programName;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(program);
    if (line.find(text) == std::string::npos || at == std::string::npos) continue;
    std::string rest = line.substr(at + program.size());
    rest.erase(0, rest.starts_with(": ") ? 2 : rest.starts_with(" ") ? 1 : 0);
    found.push_back(rest);
  }
  return found;
}

class RoutingManagerOnTheEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = new test::TempDirectory;
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-log", "1", "-debug", "9", "-log-config", configLogPath()}),
              VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
    delete directory_;
    directory_ = nullptr;
  }
  static std::string configLogPath() { return directory_->path("config.log"); }
  void TearDown() override {
    for (const std::string& name : instances_) router_->removeInstance(name);
    setSessionManagerServices(nullptr);
    setBorderServices(nullptr);
  }
  vexaStatus addInstance(const std::string& name) {
    instances_.push_back(name);
    return router_->addInstance(name);
  }
  static std::string service() { return std::to_string(test::freePort()); }
  // A transport of the test inside the daemon that may publish advisories.
  vexaTransport hiddenTransport(const std::string& service) {
    vexaTransport made = 0;
    EXPECT_EQ(_vexaTransport_CreateInternal(&made, service.c_str(), nullptr,
                                            std::to_string(router_->daemon().port()).c_str()),
              VEXA_SUCCESS);
    EXPECT_EQ(vexaTransport_SetHidden(made, 1), VEXA_SUCCESS);
    return made;
  }

  static inline test::TempDirectory* directory_ = nullptr;
  static inline InProcessRouter* router_ = nullptr;
  Strings instances_;
  // Outlives the test body: a local network's queue may still hand it an
  // advisory until TearDown removes the instances.
  NotingSessionManager manager_;
};

TEST_F(RoutingManagerOnTheEngine, EntriesFindTheInstanceBySlotThenPortThenKeyAndNest) {
  const std::string serviceA = service(), serviceB = service();
  ASSERT_EQ(addInstance("e1"), VEXA_SUCCESS);
  ASSERT_EQ(addInstance("e2"), VEXA_SUCCESS);
  ASSERT_EQ(router_->addLocalNetwork("e1", "L1", serviceA), VEXA_SUCCESS);
  RouterInstance* e1 = nullptr;
  RouterInstance* e2 = nullptr;
  ASSERT_TRUE(router_->entered("e1", [&](RouterInstance* at) { e1 = at; }));
  ASSERT_TRUE(router_->entered("e2", [&](RouterInstance* at) { e2 = at; }));
  uint16_t portA = 0, portB = 0;
  ASSERT_EQ(parseServiceSpec(serviceA.c_str(), &portA), VEXA_SUCCESS);
  ASSERT_EQ(parseServiceSpec(serviceB.c_str(), &portB), VEXA_SUCCESS);
  struct Case {
    const char* what;
    RouterInstance* slot;
    uint16_t port;
    const char* key;
    RouterInstance* entered;  // none: refused
  };
  const Case cases[] = {
      {"the slot wins over the port", e2, portA, nullptr, e2},
      {"the slot wins over the key", e2, 0, "e1", e2},
      {"the port wins over the key", nullptr, portA, "e2", e1},
      {"the key", nullptr, 0, "e2", e2},
      {"an unknown port", nullptr, portB, "e1", nullptr},
      {"an unknown key", nullptr, 0, "nobody", nullptr},
      {"port 0 and an empty key", nullptr, 0, "", nullptr},
      {"port 0 and no key", nullptr, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    RouterInstance* slot = c.slot;
    const int entered = rmanEnter(&slot, c.port, c.key, "test", __LINE__);
    EXPECT_EQ(entered != 0, c.entered != nullptr) << c.what;
    if (!entered) continue;
    EXPECT_EQ(slot, c.entered) << c.what;
    EXPECT_EQ(rmanCurrentInstance(), c.entered) << c.what;
    rmanLeave("test", __LINE__);
  }
  // Refused without locking, by an empty key or a port no instance serves
  // (every delivery of the daemon drains by its port): another thread
  // holds the lock meanwhile.
  std::promise<void> held, done;
  std::thread holder([&] {
    RoutingLock hold;
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  auto refused = std::async(std::launch::async, [portB] {
    RouterInstance* none = nullptr;
    RouterInstance* other = nullptr;
    return rmanEnter(&none, 0, "", "test", __LINE__) +
           rmanEnter(&other, portB, "e1", "test", __LINE__);
  });
  EXPECT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.set_value();
  holder.join();
  EXPECT_EQ(refused.get(), 0);
  // Nested entries: the inner leave gives the outer instance back.
  RouterInstance* outer = nullptr;
  RouterInstance* inner = nullptr;
  ASSERT_TRUE(rmanEnter(&outer, 0, "e1", "test", __LINE__));
  const uint32_t references = e1->refCount;
  ASSERT_TRUE(rmanEnter(&inner, 0, "e2", "test", __LINE__));
  EXPECT_EQ(rmanCurrentInstance(), e2);
  rmanLeave("test", __LINE__);
  EXPECT_EQ(rmanCurrentInstance(), e1);
  EXPECT_EQ(e1->refCount, references);
  rmanLeave("test", __LINE__);
  EXPECT_EQ(rmanCurrentInstance(), e1) << "the last instance entered stays current";
}

TEST_F(RoutingManagerOnTheEngine, WhatAnEntryQueuesLeavesAsOneBatchPerNeighbourLink) {
  ASSERT_EQ(addInstance("f1"), VEXA_SUCCESS);
  const int32_t first = router_->addNeighbor("f1", "n1");
  const int32_t second = router_->addNeighbor("f1", "n2");
  NeighborLink one, two;
  ASSERT_TRUE(router_->installLink("f1", first, one));
  ASSERT_TRUE(router_->installLink("f1", second, two));
  const uint64_t writesBefore[] = {_vexaIpq_GetWriteCalls(one.near()),
                                   _vexaIpq_GetWriteCalls(two.near())};
  ASSERT_TRUE(router_->entered("f1", [&](RouterInstance* at) {
    for (int i = 0; i < 3; ++i)
      rmanQueueToNeighbor(at->interfaces[first], true, envelope("to.one." + std::to_string(i)));
    for (int i = 0; i < 2; ++i)
      rmanQueueToNeighbor(at->interfaces[second], true, envelope("to.two." + std::to_string(i)));
    EXPECT_EQ(_vexaIpq_GetWriteCalls(one.near()), writesBefore[0]) << "nothing before the leave";
  }));
  ASSERT_TRUE(eventually([&] { return one.arrived() == 3 && two.arrived() == 2; }));
  EXPECT_EQ(_vexaIpq_GetWriteCalls(one.near()), writesBefore[0] + 1);
  EXPECT_EQ(_vexaIpq_GetWriteCalls(two.near()), writesBefore[1] + 1);
  EXPECT_EQ(one.subjects(), (Strings{"to.one.0", "to.one.1", "to.one.2"}));
  // A link that refuses its batch: the next round of the same flush takes
  // its neighbour down with reason 6; the other link gets its batch.
  _vexaIpq_Close(one.near(), 0);
  ASSERT_TRUE(router_->entered("f1", [&](RouterInstance* at) {
    rmanQueueToNeighbor(at->interfaces[first], true, envelope("refused"));
    rmanQueueToNeighbor(at->interfaces[second], true, envelope("to.two.2"));
  }));
  ASSERT_TRUE(router_->entered("f1", [&](RouterInstance* at) {
    const RouterInterface* down = at->interfaces[first];
    EXPECT_EQ(down->disconnectReason, 6);
    EXPECT_EQ(down->state, kInterfaceDown);
    EXPECT_EQ(at->links[first], nullptr);
    EXPECT_FALSE(bitmapTest(at->flushFailedBitmap, first));
    EXPECT_EQ(at->links[second], two.near());
  }));
  // n1 going down also sends n2 the link state's update: count the data.
  EXPECT_TRUE(eventually([&] {
    const Strings subjects = two.subjects();
    return std::count_if(subjects.begin(), subjects.end(), [](const std::string& subject) {
             return subject.starts_with("to.two.");
           }) == 3;
  }));
  EXPECT_TRUE(router_->daemon().waitForLog("[f1]: Disconnected from n1 (6)."));
  router_->removeInstance("f1");
}

TEST_F(RoutingManagerOnTheEngine, ALocalNetworksQueueIsDrainedInTheDeliveringThread) {
  const std::string lanService = service();
  ASSERT_EQ(addInstance("d1"), VEXA_SUCCESS);
  // The network's session manager is the test's from the network's start.
  NotingSessionManager& manager = manager_;
  setSessionManagerServices(&manager);
  int32_t index = 0;
  ASSERT_EQ(router_->addLocalNetwork("d1", "L1", lanService, nullptr, &index), VEXA_SUCCESS);
  std::string lanName, hex;
  vexaQueue queue = 0;
  router_->entered("d1", [&](RouterInstance* at) {
    lanName = at->interfaces[index]->name;
    hex = at->interfaces[index]->lanHostId;
    queue = at->interfaces[index]->queue;
  });
  vexaTransport application = hiddenTransport(lanService);
  vexaMsg data = message("_QVRD.D.drained");
  vexaMsg_AddStringEx(data, "text", "routed data", 0);
  ASSERT_EQ(vexaTransport_Send(application, data), VEXA_SUCCESS);
  vexaMsg_Destroy(data);
  // An inbox message of the session manager's requests comes in the same
  // way, after the data.
  vexaMsg reply = message("_INBOX." + hex + ".DAEMON.1.SM.1");
  ASSERT_EQ(vexaTransport_Send(application, reply), VEXA_SUCCESS);
  vexaMsg_Destroy(reply);
  ASSERT_TRUE(eventually([&] { return !manager.notes().empty(); }));
  const auto notes = manager.notes();
  EXPECT_EQ(notes[0].what, "response _INBOX." + hex + ".DAEMON.1.SM.1");
  EXPECT_EQ(notes[0].key, 1u) << "under an entry of the instance";
  EXPECT_NE(router_->daemon().logText().find("[d1]: received from " + lanName + ": "),
            std::string::npos);
  uint32_t waiting = 1;
  EXPECT_EQ(vexaQueue_GetCount(queue, &waiting), VEXA_SUCCESS);
  EXPECT_EQ(waiting, 0u) << "the queue has no dispatcher of its own: the drain emptied it";
  vexaTransport_Destroy(application);
}

// The advisory dispatch, through the local network's advisory listeners:
// each case is followed by a marker with a key of its own, so that a case
// that starts nothing shows as the marker coming next.
TEST_F(RoutingManagerOnTheEngine, HostAdvisoriesGiveTheSessionManagerTheHostsKey) {
  const std::string lanService = service();
  ASSERT_EQ(addInstance("a1"), VEXA_SUCCESS);
  NotingSessionManager& manager = manager_;
  setSessionManagerServices(&manager);
  ASSERT_EQ(router_->addLocalNetwork("a1", "L1", lanService), VEXA_SUCCESS);
  vexaTransport publisher = hiddenTransport(lanService);
  constexpr char kRestarted[] = "_QV.INFO.SYSTEM.DAEMON.RESTARTED";
  constexpr char kLoss[] = "_QV.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
  struct Case {
    const char* what;
    const char* subject;
    std::function<void(vexaMsg)> fields;
    std::string noted;  // empty: nothing
    uint64_t key;
  };
  const Case cases[] = {
      {"restarted, dotted host and cid", kRestarted,
       [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "host", "10.1.2.3", 0);
         vexaMsg_AddU16Ex(m, "cid", 7, 0);
       },
       "removeHost", uint64_t{address("10.1.2.3")} << 32 | htons(7)},
      {"inbound loss, the host's address", kLoss,
       [](vexaMsg m) { vexaMsg_AddIPAddr32Ex(m, "hostaddr", address("10.1.2.4"), 0); }, "hostStop",
       uint64_t{address("10.1.2.4")} << 32},
      {"a host text that is no address, and an address", kLoss,
       [](vexaMsg m) {
         vexaMsg_AddStringEx(m, "host", "somewhere", 0);
         vexaMsg_AddIPAddr32Ex(m, "hostaddr", address("10.1.2.5"), 0);
       },
       "hostStop", uint64_t{address("10.1.2.5")} << 32},
      {"no host", kRestarted, [](vexaMsg m) { vexaMsg_AddU16Ex(m, "cid", 7, 0); }, "", 0},
      {"a host of another type", kRestarted, [](vexaMsg m) { vexaMsg_AddI32Ex(m, "host", 5, 0); },
       "", 0},
      {"an address of another type", kLoss,
       [](vexaMsg m) { vexaMsg_AddStringEx(m, "hostaddr", "x", 0); }, "", 0},
      {"a host stop without a router of that host", "_QV.INFO.SYSTEM.HOST.STOP.0A010206",
       [](vexaMsg m) { vexaMsg_AddIPAddr32Ex(m, "hostaddr", address("10.1.2.6"), 0); }, "", 0},
      {"an unknown kind", "_QV.INFO.SYSTEM.DAEMON.SOMETHING",
       [](vexaMsg m) { vexaMsg_AddStringEx(m, "host", "10.1.2.7", 0); }, "", 0},
  };
  size_t seen = 0;
  uint16_t marker = 100;
  for (const Case& c : cases) {
    vexaMsg advisory = message(c.subject);
    c.fields(advisory);
    ASSERT_EQ(vexaTransport_Send(publisher, advisory), VEXA_SUCCESS) << c.what;
    vexaMsg_Destroy(advisory);
    vexaMsg mark = message(kRestarted);
    vexaMsg_AddStringEx(mark, "host", "10.9.9.9", 0);
    vexaMsg_AddU16Ex(mark, "cid", ++marker, 0);
    ASSERT_EQ(vexaTransport_Send(publisher, mark), VEXA_SUCCESS);
    vexaMsg_Destroy(mark);
    const uint64_t markerKey = uint64_t{address("10.9.9.9")} << 32 | htons(marker);
    const size_t wanted = seen + (c.noted.empty() ? 1 : 2);
    ASSERT_TRUE(eventually([&] { return manager.notes().size() >= wanted; })) << c.what;
    const auto notes = manager.notes();
    ASSERT_EQ(notes.size(), wanted) << c.what;
    if (!c.noted.empty()) {
      EXPECT_EQ(notes[seen].what, c.noted) << c.what;
      EXPECT_EQ(notes[seen].key, c.key) << c.what;
    }
    EXPECT_EQ(notes.back().what, "removeHost") << c.what;
    EXPECT_EQ(notes.back().key, markerKey) << c.what;
    seen = wanted;
  }
  vexaTransport_Destroy(publisher);
}

// The answer goes out on the protocol transport, before a message the
// test sends on it afterwards: the application sees exactly one host
// status with "slct" before that message.
TEST_F(RoutingManagerOnTheEngine, TheClientAdvisoryOfTheProtocolTransportIsAnsweredWithSlct) {
  const std::string lanService = service();
  vexaTransport application = 0;
  ASSERT_EQ(vexaTransport_Create(&application, lanService.c_str(), nullptr,
                                 router_->daemon().daemonSpec().c_str()),
            VEXA_SUCCESS);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  struct Seen {
    std::mutex lock;
    Strings subjects;  // "status" for a host status with slct 1
  } seen;
  auto onMessage = [](vexaEvent, vexaMsg m, void* closure) {
    auto* into = static_cast<Seen*>(closure);
    const char* subject = nullptr;
    vexaMsg_GetSendSubject(m, &subject);
    uint8_t select = 0;
    std::string what = subject != nullptr ? subject : "";
    if (what.starts_with("_QV.INFO.SYSTEM.HOST.STATUS.") &&
        vexaMsg_GetU8Ex(m, "slct", &select, 0) == VEXA_SUCCESS && select == 1)
      what = "status";
    std::lock_guard hold(into->lock);
    into->subjects.push_back(what);
  };
  std::vector<vexaEvent> listeners(2);
  ASSERT_EQ(vexaEvent_CreateListener(&listeners[0], queue, onMessage, application,
                                     "_QV.INFO.SYSTEM.HOST.>", &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(
      vexaEvent_CreateListener(&listeners[1], queue, onMessage, application, "marker.>", &seen),
      VEXA_SUCCESS);
  vexaDispatcher dispatcher = 0;
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  ASSERT_EQ(syncTransportInit(application), VEXA_SUCCESS);
  ASSERT_EQ(addInstance("c1"), VEXA_SUCCESS);
  int32_t index = 0;
  ASSERT_EQ(router_->addLocalNetwork("c1", "L1", lanService, nullptr, &index), VEXA_SUCCESS);
  vexaTransport protocol = 0;
  router_->entered(
      "c1", [&](RouterInstance* at) { protocol = at->interfaces[index]->protocolTransport; });
  auto count = [&](const std::string& what) {
    std::lock_guard hold(seen.lock);
    return std::count(seen.subjects.begin(), seen.subjects.end(), what);
  };
  // The status request of the attachment is answered first.
  ASSERT_TRUE(eventually([&] { return count("status") == 1; }));
  std::string session;
  if (DaemonClient* client = findClientByTransport(protocol)) {
    {
      MutexHold hold(&client->lock);
      session = client->sessionName;
    }
    clientRelease(client);
  }
  ASSERT_FALSE(session.empty());
  for (const std::string& tport : {std::string("another.session"), session}) {
    vexaMsg advisory = message("_QV.INFO.SYSTEM.CLIENT.CONNECTED");
    vexaMsg_AddStringEx(advisory, "tport", tport.c_str(), 0);
    ASSERT_TRUE(
        router_->entered("c1", [&](RouterInstance*) { rmanOnClientAdvisory(index, advisory); }));
    vexaMsg_Destroy(advisory);
  }
  vexaMsg mark = message("marker.1");
  ASSERT_EQ(vexaTransport_Send(protocol, mark), VEXA_SUCCESS);
  vexaMsg_Destroy(mark);
  ASSERT_TRUE(eventually([&] { return count("marker.1") == 1; }));
  {
    std::lock_guard hold(seen.lock);
    Strings afterRequest;
    bool counting = false;
    for (const std::string& subject : seen.subjects) {
      if (subject == "status" && !counting) {
        counting = true;
        continue;
      }
      if (counting && (subject == "status" || subject == "marker.1"))
        afterRequest.push_back(subject);
    }
    EXPECT_EQ(afterRequest, (Strings{"status", "marker.1"}));
  }
  for (vexaEvent listener : listeners) vexaEvent_DestroyEx(listener, nullptr);
  vexaDispatcher_Destroy(dispatcher);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexaTransport_Destroy(application);
}

void onMarkedAdvisory(vexaEvent, vexaMsg message, void* closure) {
  _vexaMsg_ConvertDataToEnvelope(message);
  char text[VEXA_SUBJECT_BUFFER_SIZE] = "";
  if (const void* subject = _vexaMsg_FindSendSubject(message))
    _vexaSubject_ToString(text, sizeof text, subject);
  auto* seen =
      static_cast<std::pair<std::mutex, std::vector<std::pair<std::string, int>>>*>(closure);
  std::lock_guard hold(seen->first);
  seen->second.emplace_back(text, message->routing.ownAdvisory);
}

// What routers hear of the daemon's advisories: those it makes itself
// carry the own-advisory mark (so that no router forwards them), those an
// application publishes do not.
TEST_F(RoutingManagerOnTheEngine, TheDaemonsOwnAdvisoriesCarryTheirMark) {
  const std::string lanService = service();
  vexaTransport listener = hiddenTransport(lanService);
  vexaQueue queue = 0;
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  std::pair<std::mutex, std::vector<std::pair<std::string, int>>> seen;
  vexaEvent event = 0;
  ASSERT_EQ(vexaEvent_CreateListener(&event, queue, onMarkedAdvisory, listener, "_QV.INFO.SYSTEM.>",
                                     &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(syncTransportInit(listener), VEXA_SUCCESS);
  vexaTransport publisher = hiddenTransport(lanService);
  vexaMsg published = message("_QV.INFO.SYSTEM.APPLICATION.NOTE");
  ASSERT_EQ(vexaTransport_Send(publisher, published), VEXA_SUCCESS);
  vexaMsg_Destroy(published);
  // A status request makes the daemon publish its host status.
  uint32_t daemonAddress = 0;
  ASSERT_EQ(_vexaTransport_GetDaemonAddress(listener, &daemonAddress), VEXA_SUCCESS);
  char hex[9];
  _vexa_IPAddrToHexString(daemonAddress, hex, sizeof hex);
  vexaMsg request = message(std::string("_INBOX.") + hex + ".DAEMON");
  vexaMsg_AddStringEx(request, "op", "status", 0);
  ASSERT_EQ(vexaTransport_Send(publisher, request), VEXA_SUCCESS);
  vexaMsg_Destroy(request);
  auto marks = [&](const std::string& prefix) {
    std::vector<int> found;
    std::lock_guard hold(seen.first);
    for (const auto& [subject, mark] : seen.second)
      if (subject.starts_with(prefix)) found.push_back(mark);
    return found;
  };
  const std::string status = std::string("_QV.INFO.SYSTEM.HOST.STATUS.") + hex;
  EXPECT_TRUE(eventually([&] {
    vexaQueue_TimedDispatch(queue, 0.05);
    return !marks("_QV.INFO.SYSTEM.APPLICATION.NOTE").empty() && !marks(status).empty();
  }));
  EXPECT_EQ(marks("_QV.INFO.SYSTEM.APPLICATION.NOTE"), std::vector<int>{0});
  for (int mark : marks(status)) EXPECT_EQ(mark, 1);
  vexaEvent_DestroyEx(event, nullptr);
  vexaTransport_Destroy(publisher);
  vexaTransport_Destroy(listener);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
}

// What the send hooks of a local network's two transports saw: per
// message the transport, the subject and the routed mark. The hook of the
// refused transport refuses the send.
struct SentOn {
  std::mutex lock;
  std::vector<std::tuple<vexaTransport, std::string, int>> sent;
  std::atomic<vexaTransport> refused{0};
};

vexaStatus onSendHook(vexaTransport transport, vexaMsg* message, void* closure) {
  auto* seen = static_cast<SentOn*>(closure);
  char subject[VEXA_SUBJECT_BUFFER_SIZE] = "";
  if (const void* binary = _vexaMsg_FindSendSubject(*message))
    _vexaSubject_ToString(subject, sizeof subject, binary);
  {
    std::lock_guard hold(seen->lock);
    seen->sent.emplace_back(transport, subject, (*message)->routing.routed);
  }
  // Only the test's own messages are refused: the session manager's
  // requests to the network's daemons leave on the same transport.
  const bool ours = std::string_view(subject).substr(0, 7) != "_INBOX.";
  return ours && seen->refused.load() == transport ? VEXA_NOT_PERMITTED : VEXA_SUCCESS;
}

TEST_F(RoutingManagerOnTheEngine, WhatALocalNetworkIsSentLeavesOnItsProtocolTransport) {
  ASSERT_EQ(addInstance("t1"), VEXA_SUCCESS);
  int32_t index = 0;
  ASSERT_EQ(router_->addLocalNetwork("t1", "L1", service(), nullptr, &index), VEXA_SUCCESS);
  vexaTransport data = 0, protocol = 0;
  router_->entered("t1", [&](RouterInstance* at) {
    data = at->interfaces[index]->dataTransport;
    protocol = at->interfaces[index]->protocolTransport;
  });
  SentOn seen;
  vexaTransportHook hooks[2] = {};
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&hooks[0], data, onSendHook, nullptr, &seen),
            VEXA_SUCCESS);
  ASSERT_EQ(vexaTransportHook_CreateSendHook(&hooks[1], protocol, onSendHook, nullptr, &seen),
            VEXA_SUCCESS);
  struct Case {
    const char* what;
    bool data;
    const char* subject;
    vexaTransport on;
    bool refused;
  };
  const Case cases[] = {
      {"routed data", true, "routed.data", protocol, false},
      {"a protocol message", false, "_QVRD.P", protocol, false},
      {"routed data its transport refuses", true, "routed.refused", protocol, true},
  };
  const std::string failure = std::string("[t1]: Failure sending to local network 'L1': ") +
                              vexaStatus_GetText(VEXA_NOT_PERMITTED) + ".";
  for (const Case& c : cases) {
    seen.refused = c.refused ? c.on : 0;
    ASSERT_TRUE(router_->entered("t1", [&](RouterInstance* at) {
      rmanQueueToNeighbor(at->interfaces[index], c.data, envelope(c.subject));
    }));
    std::vector<std::tuple<vexaTransport, std::string, int>> sent;
    {
      std::lock_guard hold(seen.lock);
      for (const auto& one : seen.sent)
        if (std::get<1>(one) == c.subject) sent.push_back(one);
    }
    EXPECT_EQ(sent, (std::vector<std::tuple<vexaTransport, std::string, int>>{{c.on, c.subject, 1}}))
        << c.what << ": once, on its transport, marked as routed";
    const size_t failures = linesWith(router_->daemon().logText(), failure).size();
    EXPECT_EQ(failures, c.refused ? 1u : 0u) << c.what;
  }
  for (vexaTransportHook hook : hooks) vexaTransportHook_Destroy(hook);
}

// Each helper with the lines it writes to the daemon log and the
// configuration log, and what it leaves in a caller's buffer. The instance
// has a name and a key of its own, so that the tags show which is used.
TEST_F(RoutingManagerOnTheEngine, TheLogHelpersTagTheirLinesAndFillTheCallersBuffer) {
  instances_.push_back("hkey");
  router_->locked([] { ASSERT_EQ(routerCreateInstance("hname", "hkey", 0, false), VEXA_SUCCESS); });
  const int32_t neighbor = router_->addNeighbor("hkey", "hn1");
  ASSERT_GT(neighbor, 0);
  vexaMsg traced = message("helper.traced");
  vexaMsg_AddStringEx(traced, "helper", "traced message", 0);
  const std::string tracedText = textOf(traced);
  constexpr uint32_t kBuffer = 12;
  enum class Entry { kEntered, kCallerBuffer, kNoInstance };
  struct Case {
    const char* what;
    Entry entry;
    std::function<void(char*)> call;  // with the test's buffer
    std::string key;                  // the text the lines are found by
    Strings daemonLines, configLines;
    std::string buffer;
  };
  const Case cases[] = {
      {"rmanError with a buffer", Entry::kEntered,
       [](char* b) { rmanError(b, kBuffer, "helper one: an error"); }, "helper one",
       {"helper one: an error"}, {"helper one: an error"}, "helper one:"},
      {"rmanError without a buffer", Entry::kEntered,
       [](char*) { rmanError(nullptr, 0, "helper two"); }, "helper two", {"[hname]: helper two"},
       {"helper two"}, ""},
      {"rmanError without a current instance", Entry::kNoInstance,
       [](char*) { rmanError(nullptr, 0, "helper three"); }, "helper three",
       {"[Router Undefined]: helper three"}, {"helper three"}, ""},
      {"rmanLog", Entry::kEntered, [](char*) { rmanLog("helper four"); }, "helper four",
       {"[hkey]: helper four"}, {}, ""},
      {"rmanLog while a caller's buffer is set", Entry::kCallerBuffer,
       [](char*) { rmanLog("helper five: copied"); }, "helper five",
       {"[hkey]: helper five: copied"}, {}, "helper five"},
      {"rmanLog without a current instance", Entry::kNoInstance,
       [](char*) { rmanLog("helper six"); }, "helper six", {"helper six"}, {}, ""},
      {"rmanLogEvent", Entry::kEntered, [](char*) { rmanLogEvent("helper seven"); },
       "helper seven", {"[hname]: helper seven"}, {}, ""},
      {"rmanLogEvent without a current instance", Entry::kNoInstance,
       [](char*) { rmanLogEvent("helper eight"); }, "helper eight",
       {"[Router Undefined]: helper eight"}, {}, ""},
      {"rmanLogConfig", Entry::kEntered, [](char*) { rmanLogConfig("helper nine"); },
       "helper nine", {"[hname]: helper nine"}, {"[hname]: helper nine"}, ""},
      {"rmanLogConfig without a current instance", Entry::kNoInstance,
       [](char*) { rmanLogConfig("helper ten"); }, "helper ten",
       {"[Router Undefined]: helper ten"}, {"[Router Undefined]: helper ten"}, ""},
      {"a trace from index -1", Entry::kEntered,
       [&](char*) { rmanTraceMessage(true, -1, traced); }, "received from unknown: " + tracedText,
       {"[hkey]: received from unknown: " + tracedText}, {}, ""},
      {"a trace to a named interface", Entry::kEntered,
       [&](char*) { rmanTraceMessage(false, neighbor, traced); }, "sending to hn1: " + tracedText,
       {"[hkey]: sending to hn1: " + tracedText}, {}, ""},
      {"a trace to an index without an interface", Entry::kEntered,
       [&](char*) { rmanTraceMessage(false, 99, traced); }, "sending to unknown: " + tracedText,
       {"[hkey]: sending to unknown: " + tracedText}, {}, ""},
  };
  for (const Case& c : cases) {
    char buffer[kBuffer] = {};
    if (c.entry == Entry::kEntered) {
      ASSERT_TRUE(router_->entered("hkey", [&](RouterInstance*) { c.call(buffer); })) << c.what;
    } else if (c.entry == Entry::kCallerBuffer) {
      RouterInstance* slot = nullptr;
      ASSERT_TRUE(rmanEnterEx(&slot, 0, "hkey", buffer, sizeof buffer, "test", __LINE__));
      c.call(nullptr);
      rmanLeave("test", __LINE__);
    } else {
      router_->locked([&] {
        RoutingManager* rm = routingManager();
        RouterInstance* current = std::exchange(rm->currentInstance, nullptr);
        c.call(buffer);
        rm->currentInstance = current;
      });
    }
    EXPECT_EQ(linesWith(router_->daemon().logText(), c.key), c.daemonLines) << c.what;
    EXPECT_EQ(linesWith(test::readFile(configLogPath()), c.key), c.configLines) << c.what;
    EXPECT_EQ(std::string(buffer), c.buffer) << c.what;
  }
  vexaMsg_Destroy(traced);
}

// A HOST advisory of the service's inbox network is handed to routing
// from a zero-delay timer, never from the daemon's handler, which holds
// the service lock: the handler returns while another thread holds the
// routing lock, and routing sees the advisory once that lock is free.
TEST_F(RoutingManagerOnTheEngine, AHostAdvisoryOfTheInboxNetworkReachesRoutingFromATimer) {
  const std::string lanService = service();
  ASSERT_EQ(addInstance("o1"), VEXA_SUCCESS);
  int32_t index = 0;
  ASSERT_EQ(router_->addLocalNetwork("o1", "L1", lanService, nullptr, &index), VEXA_SUCCESS);
  std::string lanName;
  router_->entered("o1", [&](RouterInstance* at) { lanName = at->interfaces[index]->name; });
  uint16_t port = 0;
  ASSERT_EQ(parseServiceSpec(lanService.c_str(), &port), VEXA_SUCCESS);
  DaemonService* record = findService(port);
  ASSERT_NE(record, nullptr);
  vexaMsg advisory = message("_QV.INFO.SYSTEM.HOST.STATUS.0A090909");
  vexaMsg_AddIPAddr32Ex(advisory, "hostaddr", address("10.9.9.9"), 0);
  vexaMsg_AddStringEx(advisory, "mark", "handed over to routing", 0);
  std::promise<void> held, letGo;
  std::thread holder([&] {
    RoutingLock hold;
    held.set_value();
    letGo.get_future().wait();
  });
  held.get_future().wait();
  auto handled =
      std::async(std::launch::async, [&] { onHostMessage(record, advisory, true); });
  EXPECT_EQ(handled.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the handler does not wait for routing";
  EXPECT_TRUE(linesWith(router_->daemon().logText(), "handed over to routing").empty());
  letGo.set_value();
  holder.join();
  handled.get();
  const std::string received = "[o1]: received from " + lanName + ": ";
  EXPECT_TRUE(eventually([&] {
    const Strings lines = linesWith(router_->daemon().logText(), "handed over to routing");
    return lines.size() == 1 && lines[0].starts_with(received);
  })) << router_->daemon().logText();
  vexaMsg_Destroy(advisory);
  serviceRelease(record);
}

// The figures of the links' pending writes: queued write buffers, the
// size of those buffers, their unsent bytes.
struct LinkTotals {
  uint32_t buffers = 0, held = 0, unsent = 0;
  bool operator==(const LinkTotals&) const = default;
  bool anyZero() const { return buffers == 0 || held == 0 || unsent == 0; }
};

LinkTotals linkTotals() {
  LinkTotals totals;
  rmanGetLinkStatistics(&totals.buffers, &totals.held, &totals.unsent);
  return totals;
}

// The last "To neighbors:" line of the profile's memory report.
LinkTotals profiledTotals(const std::string& log) {
  LinkTotals totals;
  const size_t at = log.rfind("To neighbors:");
  if (at != std::string::npos)
    std::sscanf(log.c_str() + at + std::strlen("To neighbors:"), "%u%u%u", &totals.buffers,
                &totals.held, &totals.unsent);
  return totals;
}

// What waits in a neighbour link shows in the link statistics and in the
// "To neighbors:" line of the memory report, and is gone once the far end
// reads again.
TEST_F(RoutingManagerOnTheEngine, LinkStatisticsCountWhatWaitsInTheNeighbourLinks) {
  ASSERT_EQ(addInstance("s1"), VEXA_SUCCESS);
  const int32_t neighbor = router_->addNeighbor("s1", "n1");
  NeighborLink link;
  ASSERT_TRUE(router_->installLink("s1", neighbor, link));
  link.pause();
  // Rounds of 4 MiB until the socket buffers take no more: after each
  // round either the sockets took it all (the totals fall to 0) or bytes
  // wait in the link, the totals stand still and the report shows them.
  constexpr int kPerRound = 4, kMostRounds = 16;
  const std::vector<unsigned char> payload(1 << 20, 0x5A);
  int sent = 0;
  bool waiting = false;
  LinkTotals shown;
  for (int round = 0; round < kMostRounds && !waiting; ++round) {
    ASSERT_TRUE(router_->entered("s1", [&](RouterInstance* at) {
      for (int i = 0; i < kPerRound; ++i, ++sent) {
        vexaMsg big = message("to.n1." + std::to_string(sent));
        vexaMsg_AddOpaqueEx(big, "payload", payload.data(), static_cast<uint32_t>(payload.size()),
                            0);
        ASSERT_EQ(_vexaMsg_ConvertDataToEnvelope(big), VEXA_SUCCESS);
        rmanQueueToNeighbor(at->interfaces[neighbor], true, big);
      }
    }));
    ASSERT_TRUE(eventually([&] {
      const LinkTotals before = linkTotals();
      if (before == LinkTotals{}) return true;
      dumpPoolStatistics();
      shown = profiledTotals(router_->daemon().logText());
      waiting = !before.anyZero() && shown == before && linkTotals() == before;
      return waiting;
    }));
  }
  ASSERT_TRUE(waiting) << "the socket buffers took " << sent << " MiB";
  EXPECT_LE(shown.unsent, shown.held);
  link.resume();
  EXPECT_TRUE(eventually([&] { return link.arrived() == sent; }));
  EXPECT_TRUE(eventually([&] { return linkTotals() == LinkTotals{}; }));
  router_->removeInstance("s1");
}

TEST(RoutingDump, CommandsAreParsedIntoWhatAndWhichSide) {
  using What = DumpCommand::What;
  struct Case {
    const char* text;
    bool valid;
    What what;
    bool router, border;
    const char* subject;  // for subscriptions and all
  };
  const Case cases[] = {
      {"rt:", true, What::kRoutes, true, true, nullptr},
      {"rt:0", true, What::kRoutes, true, false, nullptr},
      {"rt:1", true, What::kRoutes, false, true, nullptr},
      {"rt:x", true, What::kRoutes, true, true, nullptr},
      {"sub:::A.b.%3E", true, What::kSubscriptions, true, true, "A.b.>"},
      {"sub::A.b", true, What::kSubscriptions, true, true, "A.b"},
      {"sub:0:", true, What::kSubscriptions, true, false, ">"},
      {"sub:1:A.*", true, What::kSubscriptions, false, true, "A.*"},
      {"sub:0:%2A", true, What::kSubscriptions, true, false, ">"},
      {"sub:0:A..b", false, What::kRoutes, false, false, nullptr},
      {"sub:", false, What::kRoutes, false, false, nullptr},
      {"sub:1", false, What::kRoutes, false, false, nullptr},
      {"link:", true, What::kLinks, true, false, nullptr},
      {"psrc:", true, What::kSources, true, false, nullptr},
      {"npth:", true, What::kNamePaths, false, true, nullptr},
      {"gpth:", true, What::kGuidPaths, false, true, nullptr},
      {"all:", true, What::kAll, true, true, ">"},
      {"all:0", true, What::kAll, true, false, ">"},
      {"", false, What::kRoutes, false, false, nullptr},
      {"route:", false, What::kRoutes, false, false, nullptr},
      {"RT:1", false, What::kRoutes, false, false, nullptr},
  };
  for (const Case& c : cases) {
    DumpCommand command;
    ASSERT_EQ(rmanParseDump(c.text, &command), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(command.what, c.what) << c.text;
    EXPECT_EQ(command.routerSide, c.router) << c.text;
    EXPECT_EQ(command.borderSide, c.border) << c.text;
    if (c.subject != nullptr) {
      char text[VEXA_SUBJECT_BUFFER_SIZE];
      ASSERT_NE(_vexaSubject_ToString(text, sizeof text, command.subject), nullptr) << c.text;
      EXPECT_STREQ(text, c.subject) << c.text;
    }
  }
  const std::string tooLong = "sub:0:" + std::string(260, 'a');
  DumpCommand command;
  EXPECT_FALSE(rmanParseDump(tooLong.c_str(), &command));
  EXPECT_FALSE(rmanParseDump(nullptr, &command));
}

TEST_F(RoutingManagerOnTheEngine, ADumpWritesTheSidesItsCommandNames) {
  ASSERT_EQ(addInstance("p1"), VEXA_SUCCESS);
  NotingBorder border;
  setBorderServices(&border);
  router_->entered("p1", [](RouterInstance*) {});
  for (const char* command : {"rt:1", "rt:0", "npth:", "sub:1:a.>", "bogus", "", "sub:1:a..b"})
    rmanDump(command);
  EXPECT_EQ(border.noted, (Strings{"tables", "names", "subscriptions"}));
}

int64_t onStoredRecord(vexaDr* store, uint64_t id, uint64_t length, uint64_t kind, void* closure) {
  if (kind != 1003) return 0;
  std::vector<unsigned char> bytes(length);
  vexaMsg record = nullptr;
  if (_vexaDr_Get(store, id, bytes.data(), static_cast<int32_t>(length)) == VEXA_SUCCESS &&
      _vexaMsg_CreateFromBytesChecked(&record, bytes.data(), static_cast<uint32_t>(length)) ==
          VEXA_SUCCESS) {
    uint32_t flags = 0;
    if (vexaMsg_GetU32Ex(record, "log", &flags, 0) == VEXA_SUCCESS)
      static_cast<std::vector<uint32_t>*>(closure)->push_back(flags);
    vexaMsg_Destroy(record);
  }
  return 0;
}

// A store without a general record gets one at the routing manager's
// start, with the routing log switches.
TEST(RoutingStore, TheGeneralRecordIsWrittenWithTheLogSwitchesWhenTheStoreHasNone) {
  test::TempDirectory directory;
  const std::string path = directory.path("routing.store");
  {
    InProcessRouter router;
    ASSERT_EQ(router.start({"-store", path, "-log", "5"}), VEXA_SUCCESS);
  }
  vexaDr* store = nullptr;
  ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), 0), VEXA_SUCCESS);
  std::vector<uint32_t> logs;
  ASSERT_EQ(_vexaDr_Scan(store, onStoredRecord, &logs), VEXA_SUCCESS);
  _vexaDr_Close(store);
  EXPECT_EQ(logs, std::vector<uint32_t>{5});
}

// What the replay's scans met: every record handed to the replay, whether
// the daemon's store was to be seen then, and whether anything reached
// the file meanwhile although deletes and a general record were asked for.
struct ScanWatch {
  test::TearingFiles* files = nullptr;
  std::vector<std::pair<int, uint64_t>> records;  // scan and kind
  bool storeSeen = false;
  bool written = false;
};
ScanWatch* scanWatch = nullptr;

void onReplayedRecord(int scan, uint64_t id, uint64_t kind) {
  ScanWatch& watch = *scanWatch;
  watch.records.emplace_back(scan, kind);
  {
    DaemonLock hold;
    watch.storeSeen = watch.storeSeen || storeFile() != nullptr;
  }
  const uint32_t writes = watch.files->writes();
  rmanDeleteStoreRecord(id);
  storeAdminRecord(nullptr, 0);
  watch.written = watch.written || watch.files->writes() != writes;
}

// The kinds of the records in a store file, by id.
std::map<uint64_t, uint64_t> storedKinds(const std::string& path) {
  std::map<uint64_t, uint64_t> kinds;
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), 0) != VEXA_SUCCESS) return kinds;
  _vexaDr_Scan(
      store,
      [](vexaDr*, uint64_t id, uint64_t, uint64_t kind, void* closure) -> int64_t {
        (*static_cast<std::map<uint64_t, uint64_t>*>(closure))[id] = kind;
        return 0;
      },
      &kinds);
  _vexaDr_Close(store);
  return kinds;
}

// The start-up reads the routing records in two scans, instances first,
// with the store withheld from the rest of the daemon: nothing sees it
// and nothing is written, not even a delete or the general record asked
// for meanwhile; the general record follows once the scans are over.
TEST(RoutingStore, TheReplayScansTheStoreWhileTheDaemonCannotWriteIt) {
  test::TempDirectory directory;
  const std::string path = directory.path("routing.store");
  const uint64_t kinds[] = {1001, 1000, 1002, 1004};
  {
    vexaDr* store = nullptr;
    ASSERT_EQ(_vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
    for (uint64_t kind : kinds) {
      uint64_t id = 0;
      ASSERT_EQ(_vexaDr_Append(store, &id, "r", 1, static_cast<int32_t>(kind)), VEXA_SUCCESS);
    }
    _vexaDr_Close(store);
  }
  test::TearingFiles files(UINT64_MAX, test::TearingFiles::Mode::kFail);
  ScanWatch watch;
  watch.files = &files;
  scanWatch = &watch;
  setStoreFileSystem(&files);
  setReplayObserverForTest(onReplayedRecord);
  {
    InProcessRouter router;
    ASSERT_EQ(router.start({"-store", path}), VEXA_SUCCESS);
    setReplayObserverForTest(nullptr);
  }
  setStoreFileSystem(nullptr);
  scanWatch = nullptr;
  std::vector<std::pair<int, uint64_t>> expected;
  for (int scan : {1, 2})
    for (uint64_t kind : kinds) expected.emplace_back(scan, kind);
  EXPECT_EQ(watch.records, expected) << "every record in each scan, the scans one after the other";
  EXPECT_FALSE(watch.storeSeen);
  EXPECT_FALSE(watch.written);
  std::vector<uint64_t> stored;
  for (const auto& [id, kind] : storedKinds(path)) stored.push_back(kind);
  EXPECT_EQ(stored, (std::vector<uint64_t>{1001, 1000, 1002, 1004, 1003}))
      << "no record deleted, and the general record written after the scans";
}

// The routing manager's shutdown closes the store, then removes every
// instance: the instances and the sessions of their local networks go,
// and their records stay for the next start. An instance removed while
// the store is open takes its record with it.
TEST(RoutingShutdown, RemovesEveryInstanceAndLeavesTheirRecordsInTheStore) {
  test::TempDirectory directory;
  const std::string path = directory.path("routing.store");
  InProcessRouter router;
  ASSERT_EQ(router.start({"-store", path}), VEXA_SUCCESS);
  std::map<std::string, uint64_t> records;
  for (const char* name : {"k1", "k2", "k3"}) {
    uint64_t id = 0;
    {
      DaemonLock hold;
      ASSERT_EQ(_vexaDr_Append(storeFile(), &id, name, 2, 1000), VEXA_SUCCESS);
    }
    records[name] = id;
    router.locked([&] { ASSERT_EQ(routerCreateInstance(name, name, id, false), VEXA_SUCCESS); });
  }
  int32_t index = 0;
  ASSERT_EQ(
      router.addLocalNetwork("k3", "L1", std::to_string(test::freePort()), nullptr, &index),
      VEXA_SUCCESS);
  vexaTransport transports[2] = {};
  router.entered("k3", [&](RouterInstance* at) {
    transports[0] = at->interfaces[index]->dataTransport;
    transports[1] = at->interfaces[index]->protocolTransport;
  });
  ASSERT_EQ(router.removeInstance("k2"), VEXA_SUCCESS);
  rmanShutdown();
  for (const char* name : {"k1", "k2", "k3"})
    EXPECT_FALSE(router.entered(name, [](RouterInstance*) {})) << name;
  for (vexaTransport transport : transports) {
    EXPECT_TRUE(eventually([&] {
      DaemonClient* client = findClientByTransport(transport);
      if (client != nullptr) clientRelease(client);
      return client == nullptr;
    })) << "the local network's sessions are gone";
  }
  {
    DaemonLock hold;
    EXPECT_EQ(storeFile(), nullptr);
  }
  const std::string log = router.daemon().logText();
  EXPECT_NE(log.find("[k2]: Removed."), std::string::npos);
  EXPECT_EQ(log.find("[k1]: Removed."), std::string::npos) << "nothing written once it closed";
  router.stop();
  const std::map<uint64_t, uint64_t> stored = storedKinds(path);
  EXPECT_EQ(stored.count(records["k1"]), 1u);
  EXPECT_EQ(stored.count(records["k2"]), 0u);
  EXPECT_EQ(stored.count(records["k3"]), 1u);
}

// Configuration-change lines of routing are written only while the
// daemon log is open; its other lines are not held back.
TEST(RoutingLog, ConfigurationLinesAreWrittenOnlyWhileTheDaemonLogIsOpen) {
  test::TempDirectory directory;
  const std::string configLog = directory.path("config.log");
  InProcessRouter router;
  ASSERT_EQ(router.start({"-log-config", configLog}), VEXA_SUCCESS);
  ASSERT_EQ(router.addInstance("g1"), VEXA_SUCCESS);
  closeDaemonLogs();
  std::string whileClosed;
  {
    test::LogCapture capture;
    router.entered("g1", [](RouterInstance*) {
      rmanLogConfig("A change while the log is closed.");
      rmanLogEvent("An event while the log is closed.");
    });
    for (const std::string& text : capture.texts()) whileClosed += text + "\n";
  }
  EXPECT_EQ(whileClosed.find("A change while the log is closed."), std::string::npos);
  EXPECT_NE(whileClosed.find("[g1]: An event while the log is closed."), std::string::npos);
  ASSERT_EQ(initDaemonLog(), VEXA_SUCCESS);
  router.entered("g1", [](RouterInstance*) { rmanLogConfig("A change while the log is open."); });
  EXPECT_NE(router.daemon().logText().find("[g1]: A change while the log is open."),
            std::string::npos);
  const std::string configured = test::readFile(configLog);
  EXPECT_NE(configured.find("[g1]: A change while the log is open."), std::string::npos);
  EXPECT_EQ(configured.find("while the log is closed"), std::string::npos);
}

}  // namespace
}  // namespace vexa::qvd
