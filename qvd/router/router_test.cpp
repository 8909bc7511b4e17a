// Router instances and interfaces on the routing build of the engine in
// the test process: local networks attached through two hidden internal
// sessions with the listeners of the router, the status request the
// daemon answers, the names and ids of a local network, its configuration
// line, the refusals of a second local network of a name or service port,
// the index rules of interfaces, and idle mode.
#include "router.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_subscriptions.h"
#include "daemon_client.h"
#include "daemon_log.h"
#include "daemon_service.h"
#include "network_spec.h"
#include "os/mutex_hold.h"
#include "support/application.h"
#include "support/inprocess_router.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::Application;
using test::InProcessRouter;
using Strings = std::vector<std::string>;

// Runs a router inside the test process and compares what its interfaces, the daemon's sessions
// and the log show with fixed expectations. The helpers copy facts out while the owning lock is
// held, so the checks work on plain values afterwards. One group of tests shares a single router
// and gives its instances distinct names; the idle and reuse-port tests start their own because
// they need other start options. Effects that arrive asynchronously are polled with `eventually`
// or awaited in the log.
std::string hexOf(uint32_t address) {
  char text[9];
  _vexa_IPAddrToHexString(address, text, sizeof text);
  return text;
}

// The subjects the session of an internal transport listens to, sorted,
// without the inboxes of its own that the library listens to, and whether
// the session is hidden.
struct SessionFacts {
  // Stays false when no client has the transport, which is how the tests recognise a session that
  // has gone.
  bool found = false;
  bool hidden = false;
  Strings subjects;
};

SessionFacts sessionOf(vexaTransport transport) {
  SessionFacts facts;
  DaemonClient* client = findClientByTransport(transport);
  if (client == nullptr) return facts;
  facts.found = true;
  uint16_t port = 0;
  std::string ownInboxes;
  {
    // Everything needed from the client is copied in this block, so its lock is dropped before the
    // service lock is taken further down.
    MutexHold hold(&client->lock);
    facts.hidden = client->hideSubscriptions && client->hideDelivery;
    port = client->servicePort;
    // The closing dot makes the prefix end at an element boundary, so the inboxes of a session
    // whose name merely starts with this one are kept.
    ownInboxes = "_INBOX." + client->sessionName + ".";
  }
  std::vector<ClientInterest> interests;
  if (DaemonService* service = findService(port)) {
    serviceLock(service);
    // Either network may be absent on a service, hence the null test. Both are read under the
    // service lock.
    for (DaemonNetwork* network : {service->dataReceive, service->inbox})
      if (network != nullptr) collectClientInterests(client, network, interests);
    serviceUnlock(service);
    serviceRelease(service);
  }
  clientRelease(client);
  for (const ClientInterest& interest : interests) {
    char text[VEXA_SUBJECT_BUFFER_SIZE];
    if (_vexaSubject_ToString(text, sizeof text, interest.subject.data()) != nullptr &&
        !std::string(text).starts_with(ownInboxes))
      facts.subjects.emplace_back(text);
  }
  // Sorting makes the result comparable with an expected list whatever order the interests were
  // collected in.
  std::sort(facts.subjects.begin(), facts.subjects.end());
  return facts;
}

// The unnamed fields of a reply of one type, as texts.
Strings unnamedFields(vexaMsg message, int type) {
  Strings texts;
  uint32_t count = 0;
  // A missing answer gives an empty list, so a test that expects no fields has to check the
  // message itself for null as well.
  if (message == nullptr || vexaMsg_GetNumFields(message, &count) != VEXA_SUCCESS) return texts;
  for (uint32_t i = 0; i < count; ++i) {
    vexaMsgField field{};
    if (vexaMsg_GetFieldByIndex(message, &field, i) != VEXA_SUCCESS || field.type != type ||
        (field.name != nullptr && field.name[0] != '\0'))
      continue;
    // Meant for two types: strings are copied as they are, and for the other type data.buf is
    // taken as an encoded subject and turned into text.
    if (type == VEXAMSG_STRING) {
      texts.emplace_back(field.data.str);
    } else {
      char text[VEXA_SUBJECT_BUFFER_SIZE];
      if (_vexaSubject_ToString(text, sizeof text, field.data.buf) != nullptr)
        texts.emplace_back(text);
    }
  }
  return texts;
}

// A query of the daemon's resync service ("op" "get") and its answer.
vexaMsg askDaemon(Application& application, const std::string& hex, const char* what,
                  const std::string& session = "") {
  vexaMsg request = nullptr;
  vexaMsg_Create(&request);
  vexaMsg_AddStringEx(request, "op", "get", 0);
  vexaMsg_AddStringEx(request, "what", what, 0);
  // An empty session name leaves the field out, which makes it a query without a session.
  if (!session.empty()) vexaMsg_AddStringEx(request, "session", session.c_str(), 0);
  return application.ask("_INBOX." + hex + ".DAEMON", request);
}

std::string sessionNameOf(vexaTransport transport) {
  std::string name;
  if (DaemonClient* client = findClientByTransport(transport)) {
    {
      // The inner block ends the hold before clientRelease, so the lock is not touched after the
      // reference to its owner has been given up.
      MutexHold hold(&client->lock);
      name = client->sessionName;
    }
    clientRelease(client);
  }
  return name;
}

// What a local network interface shows under the lock.
struct LanFacts {
  std::string name, sourceName, lanId, lanHostId;
  uint32_t address = 0;
  vexaTransport data = 0, protocol = 0;
  vexaQueue queue = 0;
};

LanFacts lanFacts(InProcessRouter& router, const std::string& instance, int32_t index) {
  LanFacts facts;
  // The strings are copied inside the callback, since the interface they belong to may change or
  // go once the instance is left. An index that holds no local network leaves the defaults: empty
  // names and zero handles.
  router.entered(instance, [&](RouterInstance* at) {
    if (!isLocalNetwork(at, index)) return;
    const RouterInterface* lan = at->interfaces[index];
    facts.name = lan->name;
    facts.sourceName = lan->sourceName;
    facts.lanId = lan->lanId;
    facts.lanHostId = lan->lanHostId;
    facts.address = lan->lanAddress;
    facts.data = lan->dataTransport;
    facts.protocol = lan->protocolTransport;
    facts.queue = lan->queue;
  });
  return facts;
}

// Holds one router for the whole suite, while each test adds its own instances and TearDown
// removes them, so ports and interfaces of one test do not stay behind for the next.
class RouterOnTheEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new InProcessRouter;
    ASSERT_EQ(router_->start({"-log", "1"}), VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void TearDown() override {
    for (const std::string& name : instances_) router_->removeInstance(name);
  }
  vexaStatus addInstance(const std::string& name) {
    // Noted before the add is tried, so TearDown also asks for the removal of an instance whose
    // add failed.
    instances_.push_back(name);
    return router_->addInstance(name);
  }
  // Asks for a free port on each call, so a test that needs the same service twice keeps the text
  // in a variable.
  static std::string service() { return std::to_string(test::freePort()); }

  static inline InProcessRouter* router_ = nullptr;
  Strings instances_;
};

TEST_F(RouterOnTheEngine, ALocalNetworkAttachesThroughTwoHiddenSessionsWithTheRoutersListeners) {
  const std::string serviceA = service(), serviceB = service();
  // The watcher is connected and listening before the network is attached; otherwise the status
  // request sent during the attachment could pass before anyone hears it.
  Application watcher(serviceA, router_->daemon().daemonSpec());
  watcher.listen("_QV.INFO.SYSTEM.HOST.>");
  ASSERT_EQ(addInstance("r1"), VEXA_SUCCESS);
  int32_t first = 0, second = 0;
  ASSERT_EQ(router_->addLocalNetwork("r1", "L1", serviceA, nullptr, &first), VEXA_SUCCESS)
      << router_->lastError();
  ASSERT_EQ(router_->addLocalNetwork("r1", "L2", serviceB, nullptr, &second), VEXA_SUCCESS)
      << router_->lastError();
  // Local networks are numbered from 1 within an instance, in the order they were added.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  const Strings protocolSubjects = {
      "_INBOX.*.*.ROUTED.>", "_INBOX.*.ROUTED.>", "_QV.ERROR.SYSTEM.DATALOSS.>",
      "_QV.INFO.SYSTEM.>",   "_QV.QVRD.P",        "_QVRD.P"};
  for (int32_t index : {first, second}) {
    const LanFacts lan = lanFacts(*router_, "r1", index);
    const std::string hex = hexOf(lan.address);
    const std::string lanName = index == first ? "L1" : "L2";
    EXPECT_EQ(lan.name, hex + "/" + lanName);
    EXPECT_EQ(lan.sourceName, lan.name);
    EXPECT_EQ(lan.lanId, hex);
    EXPECT_EQ(lan.lanHostId, hex);
    EXPECT_NE(lan.queue, 3) << "a queue of its own";
    Strings expected = protocolSubjects;
    // The seventh subject depends on the address, so it is added at run time. The list is sorted
    // again because the new text belongs among the other inbox subjects, not at the end.
    expected.push_back("_INBOX." + hex + ".DAEMON.*.SM.*");
    std::sort(expected.begin(), expected.end());
    const Strings dataSubjects = {"_QV.QVRD.D.>", "_QVRD.D.>"};
    // The protocol transport was checked by a round trip; the data
    // transport's listens may still be on their way.
    EXPECT_TRUE(eventually([&] { return sessionOf(lan.data).subjects == dataSubjects; }));
    // Read again after the wait, so that a failing comparison prints the subjects actually found
    // and not just that the wait ran out.
    const SessionFacts data = sessionOf(lan.data);
    const SessionFacts protocol = sessionOf(lan.protocol);
    ASSERT_TRUE(data.found && protocol.found);
    EXPECT_TRUE(data.hidden);
    EXPECT_TRUE(protocol.hidden);
    EXPECT_EQ(data.subjects, dataSubjects);
    EXPECT_EQ(protocol.subjects, expected) << "seven listeners on the protocol transport";
  }
  // The status request of the attachment makes the daemon ask its peers.
  const LanFacts lan = lanFacts(*router_, "r1", first);
  const std::string status = "_QV.INFO.SYSTEM.HOST.STATUS." + hexOf(lan.address);
  // Other status messages may arrive on the same subject, so the whole received set is searched on
  // each poll for one with slct equal to 1.
  ASSERT_TRUE(eventually([&] {
    for (vexaMsg message : watcher.received(status)) {
      uint8_t select = 0;
      if (vexaMsg_GetU8Ex(message, "slct", &select, 0) == VEXA_SUCCESS && select == 1) return true;
    }
    return false;
  }));
  uint16_t port = 0;
  // The parsed port is in network byte order, while the log line shows it in decimal, which is why
  // ntohs is applied below.
  ASSERT_EQ(parseServiceSpec(serviceA.c_str(), &port), VEXA_SUCCESS);
  const std::string line =
      "[r1]: Local network L1 defined. Interface: " + std::string(ipAddressText(lan.address)) +
      ". Service UDP port: " + std::to_string(ntohs(port)) + ", Service spec: " + serviceA +
      ", Network spec: default. Link cost: 1.";
  EXPECT_TRUE(router_->daemon().waitForLog(line)) << line;
  // What the daemon's resync service tells other daemons of the service:
  // its own session only (the router's act under it), and of the
  // subscriptions none of the router's nine, whose first elements the
  // answer leaves out, beside what an application listens to.
  watcher.listen("app.watched.>");
  const std::string hex = hexOf(lan.address);
  const Strings sessions = unnamedFields(askDaemon(watcher, hex, "sessions"), VEXAMSG_STRING);
  // An assertion and not an expectation, because the next step indexes the first element.
  ASSERT_EQ(sessions.size(), 1u) << "the service's own session name";
  vexaMsg own = askDaemon(watcher, hex, "subscriptions", sessions[0]);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(unnamedFields(own, VEXAMSG_SUBJECT), Strings{"app.watched.>"});
  int32_t end = 0;
  EXPECT_EQ(vexaMsg_GetI32Ex(own, "end", &end, 0), VEXA_SUCCESS);
  EXPECT_EQ(end, 1);
  for (vexaTransport transport : {lan.data, lan.protocol}) {
    const std::string name = sessionNameOf(transport);
    // An empty name would drop the session field from the query below, and the answer would then
    // be about something else.
    ASSERT_FALSE(name.empty());
    vexaMsg answer = askDaemon(watcher, hex, "subscriptions", name);
    ASSERT_NE(answer, nullptr) << name;
    uint8_t notActive = 0;
    EXPECT_EQ(vexaMsg_GetU8Ex(answer, "not-active", &notActive, 0), VEXA_SUCCESS) << name;
    // The daemon does have these two sessions, as shown above, yet it answers for them as not
    // active and lists no subjects: hiding covers queries by exact name too.
    EXPECT_EQ(notActive, 1) << name;
    EXPECT_TRUE(unnamedFields(answer, VEXAMSG_SUBJECT).empty()) << name;
  }
}

// Attaches and adds in two separate steps, because the attachment succeeds and it is the add that
// refuses. This lets the test see the two sessions exist first and then disappear.
TEST_F(RouterOnTheEngine, ASecondLocalNetworkOfANameOrServicePortIsRefusedAndItsSessionsGo) {
  const std::string serviceA = service(), serviceB = service();
  ASSERT_EQ(addInstance("r2"), VEXA_SUCCESS);
  ASSERT_EQ(addInstance("r3"), VEXA_SUCCESS);
  ASSERT_EQ(router_->addLocalNetwork("r2", "L1", serviceA), VEXA_SUCCESS);
  struct Case {
    const char* what;
    const char* instance;
    const char* lan;
    std::string service;
  };
  // The first case uses a fresh port, so only the name collides. The second uses another instance
  // and name, so only the port does. The third shows that a new name does not help within the same
  // instance either.
  const Case cases[] = {
      {"the same name in the instance", "r2", "L1", serviceB},
      {"the same service port in another instance", "r3", "L9", serviceA},
      {"the same service port in the instance", "r2", "L2", serviceA},
  };
  for (const Case& c : cases) {
    qvd::LocalNetworkConfig config;
    config.lanName = c.lan;
    config.serviceText = c.service.c_str();
    LocalNetworkAttachment attachment;
    char error[512] = {};
    ASSERT_EQ(rmanAttachLocalNetwork(c.instance, config, 0, &attachment, error, sizeof error),
              VEXA_SUCCESS)
        << c.what;
    // The handles are copied before the add, which gets the attachment by pointer and may change
    // it; the checks afterwards need the original values.
    const vexaTransport data = attachment.dataTransport, protocol = attachment.protocolTransport;
    ASSERT_TRUE(sessionOf(data).found && sessionOf(protocol).found) << c.what;
    // Starts as success, so the expectation below cannot pass unless the add has really written a
    // refusal.
    vexaStatus status = VEXA_SUCCESS;
    int32_t index = 0;
    ASSERT_TRUE(router_->entered(c.instance, [&](RouterInstance*) {
      status = routerAddLocalNetwork(config, &attachment, 0, false, &index);
    }));
    EXPECT_EQ(status, 91) << c.what;
    EXPECT_TRUE(eventually([&] { return !sessionOf(data).found && !sessionOf(protocol).found; }))
        << c.what << ": its two sessions are gone";
  }
  // The refused network was the only one tried in r3, so its instance must still have no
  // interface.
  int32_t count = 0;
  router_->entered("r3", [&](RouterInstance* at) { count = at->interfaceCount; });
  EXPECT_EQ(count, 0);
}

// Neighbours without sockets stand for any interface here.
TEST_F(RouterOnTheEngine, InterfaceIndexesFollowTheIndexRules) {
  // The steps run in order on one instance, each starting from the state the last one left.
  ASSERT_EQ(addInstance("r4"), VEXA_SUCCESS);
  struct Step {
    const char* what;
    bool add;
    const char* name;
    int32_t index;  // the new interface's, for an add
    int32_t count;  // interfaceCount afterwards
    int32_t capacity;
    Strings freeStack;  // bottom first
  };
  // interfaceCount is the highest index in use, not the number of interfaces: with 2 removed and 1
  // and 3 in place it stays 3. Growth from 4 to 8 stacks 7, 6, 5 and 4 and takes 4 from the top,
  // leaving 7, 6, 5. When 4 is removed at the end, 3 and 1 are already free, so the count falls to
  // 2, while the freed 4 still goes on top of the stack.
  const Step steps[] = {
      {"the first", true, "n1", 1, 1, 2, {}},
      {"growth from 2 to 4 puts 2 on top", true, "n2", 2, 2, 4, {"3"}},
      {"then 3", true, "n3", 3, 3, 4, {}},
      {"removing 2 leaves a hole", false, "n2", 0, 3, 4, {"2"}},
      {"a freed index is reused first", true, "n4", 2, 3, 4, {}},
      {"growth from 4 to 8", true, "n5", 4, 4, 8, {"7", "6", "5"}},
      {"removing 1 and 3", false, "n1", 0, 4, 8, {"7", "6", "5", "1"}},
      {"", false, "n3", 0, 4, 8, {"7", "6", "5", "1", "3"}},
      {"removing the highest lowers past the holes below",
       false,
       "n5",
       0,
       2,
       8,
       {"7", "6", "5", "1", "3", "4"}},
  };
  for (const Step& step : steps) {
    if (step.add)
      EXPECT_EQ(router_->addNeighbor("r4", step.name), step.index) << step.what;
    else
      router_->removeNeighbor("r4", step.name);
    router_->entered("r4", [&](RouterInstance* at) {
      EXPECT_EQ(at->interfaceCount, step.count) << step.what;
      EXPECT_EQ(at->interfaceCapacity, step.capacity) << step.what;
      Strings stack;
      // The array is read from the bottom, so the last element is the index handed out next.
      for (int32_t i = 0; i < at->freeIndexCount; ++i)
        stack.push_back(std::to_string(at->freeIndexes[i]));
      EXPECT_EQ(stack, step.freeStack) << step.what;
    });
  }
}

// An attachment without transports, holding only its names; port 0
// keeps it out of the port tables.
LocalNetworkAttachment namesOnly(const std::string& lan, uint16_t port = 0) {
  LocalNetworkAttachment attachment;
  attachment.servicePort = port;
  // Same form as the name of a network in idle mode, with the zero address in front of the slash,
  // since no address was attached.
  attachment.name = routerCopyText(("00000000/" + lan).c_str());
  attachment.lanId = routerCopyText("00000000");
  return attachment;
}

// A local network takes a given index only when it is free, off the free
// stack, so that no index is handed out twice or given back twice; the
// index parameter is only written, so a stale value in it means nothing.
TEST_F(RouterOnTheEngine, AGivenIndexIsTakenOnlyWhenFreeAndTheIndexParameterIsOnlyWritten) {
  ASSERT_EQ(addInstance("r5"), VEXA_SUCCESS);
  uint16_t unusedPort = 0;
  // A real, nonzero port is needed for the failing step, as port 0 would skip the port tables and
  // the add would succeed.
  ASSERT_EQ(parseServiceSpec(service().c_str(), &unusedPort), VEXA_SUCCESS);
  struct Step {
    const char* what;
    bool lan;  // else a neighbour
    const char* name;
    int32_t given;
    uint16_t port;    // with no daemon id: the add fails
    int32_t stale;    // the index parameter's value before the call
    vexaStatus status;
    int32_t index;    // the new interface's, when added
    int32_t count;    // interfaceCount afterwards
    Strings freeStack;  // bottom first
  };
  // A given index of 0 asks for the next free one. Index 3 is refused while the arrays hold 2
  // slots, then accepted once n2 has grown them to 4. Taking it empties the stack, so n3 forces
  // growth to 8 and gets 4. Ld takes 5, fails and puts it back, leaving 7, 6, 5 as before; Le then
  // gets that same 5.
  const Step steps[] = {
      {"a neighbour takes 1", false, "n1", 0, 0, 0, VEXA_SUCCESS, 1, 1, {}},
      {"an index outside the arrays", true, "La", 3, 0, 0, VEXA_INVALID_ARGUMENT, 0, 1, {}},
      {"a neighbour grows the arrays and takes 2", false, "n2", 0, 0, 0, VEXA_SUCCESS, 2, 2, {"3"}},
      {"an index in use", true, "Lb", 2, 0, 0, VEXA_INVALID_ARGUMENT, 0, 2, {"3"}},
      {"a free index comes off the stack", true, "Lc", 3, 0, 0, VEXA_SUCCESS, 3, 3, {}},
      {"the next interface does not get it again", false, "n3", 0, 0, 0, VEXA_SUCCESS, 4, 4,
       {"7", "6", "5"}},
      {"a failed add gives its index back once", true, "Ld", 5, unusedPort, 0,
       VEXA_MEMORY_ALLOCATION_FAILED, 0, 4, {"7", "6", "5"}},
      {"a stale index in the parameter is not read", true, "Le", 0, 0, 2, VEXA_SUCCESS, 5, 5,
       {"7", "6"}},
  };
  for (const Step& step : steps) {
    if (!step.lan) {
      EXPECT_EQ(router_->addNeighbor("r5", step.name), step.index) << step.what;
    } else {
      ASSERT_TRUE(router_->entered("r5", [&](RouterInstance*) {
        LocalNetworkConfig config;
        config.lanName = step.name;
        config.givenIndex = step.given;
        LocalNetworkAttachment attachment = namesOnly(step.name, step.port);
        int32_t index = step.stale;
        EXPECT_EQ(routerAddLocalNetwork(config, &attachment, 0, false, &index), step.status)
            << step.what;
        // A failed add must leave the caller's variable as it was, so the expected value is then
        // the one put in beforehand.
        EXPECT_EQ(index, step.status == VEXA_SUCCESS ? step.index : step.stale) << step.what;
      }));
    }
    router_->entered("r5", [&](RouterInstance* at) {
      EXPECT_EQ(at->interfaceCount, step.count) << step.what;
      Strings stack;
      for (int32_t i = 0; i < at->freeIndexCount; ++i)
        stack.push_back(std::to_string(at->freeIndexes[i]));
      EXPECT_EQ(stack, step.freeStack) << step.what;
      // The first two steps run before n2 exists. Steps with an expected index below 2 are let
      // through here, so the failing ones are covered by the check after the loop.
      EXPECT_TRUE(isNeighbor(at, 2) || step.index < 2) << step.what << ": n2 stays in place";
    });
  }
  // Confirms the kind of each slot as well as its number: neighbours at 1, 2 and 4, local networks
  // at 3 and 5, with none replaced by a refused add.
  router_->entered("r5", [&](RouterInstance* at) {
    EXPECT_TRUE(isNeighbor(at, 1) && isNeighbor(at, 2) && isNeighbor(at, 4));
    EXPECT_TRUE(isLocalNetwork(at, 3) && isLocalNetwork(at, 5));
    EXPECT_STREQ(at->interfaces[3]->lanName, "Lc");
    EXPECT_STREQ(at->interfaces[5]->lanName, "Le");
  });
}

// The sessions the daemon has on a service port.
size_t sessionsOnPort(uint16_t port) {
  // Takes the port in network byte order, as parseServiceSpec gives it. A port without a service
  // counts as having no sessions.
  DaemonService* service = findService(port);
  if (service == nullptr) return 0;
  size_t count = 0;
  {
    // The lock is let go before the service reference is released, since the lock is part of the
    // service.
    MutexHold hold(&service->lock);
    count = service->clients.size();
  }
  serviceRelease(service);
  return count;
}

// An attachment that fails reports it into the caller's buffer and the
// log, and leaves the daemon no session of the refused network.
TEST_F(RouterOnTheEngine, AFailedAttachmentIsReportedAndLeavesNoSession) {
  ASSERT_EQ(addInstance("r6"), VEXA_SUCCESS);
  struct Case {
    const char* what;
    const char* lan;
    std::string service;
    const char* network;
    vexaStatus status;
  };
  // The three cases fail for different reasons: the service text, the missing name and the network
  // text. The last two have a usable port, so leftover sessions can be looked for there.
  const Case cases[] = {
      {"a service text that names no service", "L1", "no-such-service-here", nullptr,
       VEXA_SERVICE_NOT_RESOLVED},
      {"no local network name", nullptr, service(), nullptr, VEXA_INVALID_ARGUMENT},
      {"a network text that names no network", "L2", service(), "no-such-network-here;",
       VEXA_NETWORK_NOT_RESOLVED},
  };
  for (const Case& c : cases) {
    uint16_t port = 0;
    // Without a parsed port there is nowhere to count sessions, so that check is skipped for the
    // first case.
    const bool named = parseServiceSpec(c.service.c_str(), &port) == VEXA_SUCCESS;
    LocalNetworkConfig config;
    config.lanName = c.lan;
    config.serviceText = c.service.c_str();
    config.networkText = c.network;
    LocalNetworkAttachment attachment;
    char error[512] = {};
    EXPECT_EQ(rmanAttachLocalNetwork("r6", config, 0, &attachment, error, sizeof error), c.status)
        << c.what;
    // A null name appears as empty quotes, so the second case expects: Failure adding local '' to
    // instance 'r6'.
    const std::string text = std::string("Failure adding local '") + (c.lan ? c.lan : "") +
                             "' to instance 'r6': " + vexaStatus_GetText(c.status) + ".";
    EXPECT_EQ(error, text) << c.what;
    // The log puts a prefix before the message, so the search starts at the colon that ends the
    // prefix.
    EXPECT_TRUE(router_->daemon().waitForLog(": " + text)) << c.what;
    EXPECT_EQ(attachment.dataTransport, 0) << c.what;
    EXPECT_EQ(attachment.protocolTransport, 0) << c.what;
    if (named) {
      EXPECT_TRUE(eventually([&] { return sessionsOnPort(port) == 0; })) << c.what;
    }
  }
  // Starts at a value that no instance has, so the check fails if the callback did not run.
  int32_t count = -1;
  router_->entered("r6", [&](RouterInstance* at) { count = at->interfaceCount; });
  EXPECT_EQ(count, 0);
}

// The configuration that idle mode keeps, with nothing of it running.
TEST(RouterIdle, ALocalNetworkInIdleModeHasNoSessionAndTheZeroAddress) {
  InProcessRouter router;
  ASSERT_EQ(router.start({"-idle", "-debug", "12"}), VEXA_SUCCESS);
  ASSERT_EQ(router.addInstance("idle"), VEXA_SUCCESS);
  int32_t index = 0;
  ASSERT_EQ(router.addLocalNetwork("idle", "L1", std::to_string(test::freePort()), nullptr, &index),
            VEXA_SUCCESS);
  const LanFacts lan = lanFacts(router, "idle", index);
  EXPECT_EQ(lan.name, "00000000/L1");
  EXPECT_EQ(lan.lanId, "00000000");
  EXPECT_EQ(lan.data, 0);
  EXPECT_EQ(lan.protocol, 0);
  EXPECT_EQ(lan.queue, 0);
  // Starts as true for the same reason: only a callback that ran and found both timers null can
  // make it false.
  bool timers = true;
  router.entered("idle", [&](RouterInstance* at) {
    timers = at->helloTimer != nullptr || at->interfaces[index]->drSettleTimer != nullptr;
  });
  EXPECT_FALSE(timers);
  router.removeLocalNetwork("idle", "L1");
  // The count is read straight after the removal without polling, because with no sessions to
  // close the interface has to be gone by then.
  int32_t count = -1;
  router.entered("idle", [&](RouterInstance* at) { count = at->interfaceCount; });
  EXPECT_EQ(count, 0) << "destroyed at once";
  EXPECT_EQ(router.removeInstance("idle"), VEXA_SUCCESS);
  // Searched after the instance has been removed, so the log of its whole life, removal included,
  // is covered.
  EXPECT_EQ(router.daemon().logText().find("About to dispatch timer"), std::string::npos);
}

// The port is appended to the network id in hexadecimal: 8000 is 1F40, giving the suffix .U1F40.
// The host id and the network's name keep the bare address, so the suffix must not leak into
// either.
TEST(RouterReusePort, TheLocalNetworkIdCarriesTheProtocolTransportsSourcePort) {
  InProcessRouter router;
  ASSERT_EQ(router.start({"-reuse-port", "8000"}), VEXA_SUCCESS);
  ASSERT_EQ(router.addInstance("reuse"), VEXA_SUCCESS);
  int32_t index = 0;
  ASSERT_EQ(
      router.addLocalNetwork("reuse", "L1", std::to_string(test::freePort()), nullptr, &index),
      VEXA_SUCCESS)
      << router.lastError();
  const LanFacts lan = lanFacts(router, "reuse", index);
  const std::string hex = hexOf(lan.address);
  EXPECT_EQ(lan.lanId, hex + ".U1F40");
  EXPECT_EQ(lan.lanHostId, hex);
  EXPECT_EQ(lan.name, hex + "/L1");
  EXPECT_EQ(router.removeInstance("reuse"), VEXA_SUCCESS);
}

}  // namespace
}  // namespace vexa::qvd
