// The routing configuration operations on the routing build of the engine
// in the test process, with a store file: each case's status, the text in
// the caller's buffer and the line in the daemon log; the records the
// operations write (their fields in order) and delete again; and the
// replay of those records at the next start.
#include "rman_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon.h"
#include "options.h"
#include "rman.h"
#include "rman_entry.h"
#include "ssl_binding.h"
#include "store_record.h"
#include "support/inprocess_router.h"
#include "support/routing_records.h"

namespace vexa::qvd {
namespace {

using test::InProcessRouter;
using test::StoredRecord;
using Strings = std::vector<std::string>;

// Drives the configuration operations through tables of calls against a live router and compares
// everything a caller or an operator can see. Each test gets a fresh router with its own store and
// log; inside a test the cases share that router, so their order matters. After a table has run,
// the tests read the store's records and the instance's live state to show that refused calls left
// nothing behind. The log is searched only in the part that a single call added.
constexpr uint32_t kBufferSize = 512;
// A buffer the call does not take keeps what the test filled it with.
const std::string untouched(kBufferSize - 1, 'x');

// The routing records (1000 to 1002) of the daemon's open store.
std::vector<StoredRecord> routingRecords() {
  // The daemon lock is held while the store file is read, and the records are returned as copies
  // that stay valid after it is released.
  DaemonLock hold;
  return test::routingRecordsOf(storeFile());
}

std::string text63(char fill) { return std::string(63, fill); }

// Every test starts and stops its own router, so no instance, record or log line passes from one
// test to the next.
class RoutingConfiguration : public ::testing::Test {
 protected:
  // Done once for the whole suite, before the first router starts; the certificate case below
  // needs the libraries.
  static void SetUpTestSuite() { ssl::loadSslLibraries(nullptr); }
  void SetUp() override {
    // With a store open the operations write their records, which the tests read back. A failed
    // start ends the test here, before its body runs.
    ASSERT_EQ(router_.start({"-store", directory_.path("routing.store"), "-log-config",
                             directory_.path("config.log")}),
              VEXA_SUCCESS);
  }
  void TearDown() override { router_.stop(); }

  // One configuration call with its expected result: the status, the
  // exact text left in the caller's buffer, and a text the daemon log
  // gains from the call (none: nothing is checked) or must not gain.
  struct Case {
    std::string what;
    std::function<vexaStatus(char*, uint32_t)> call;
    vexaStatus status;
    // Compared in full, while the two log texts below are only searched for as parts of what was
    // added.
    std::string buffer;
    std::string logged;
    std::string notLogged;
  };
  // The cases run from top to bottom on one router, so a later case can build on what an earlier
  // one made. A failed expectation does not stop the table; `what` names the case in the message.
  void run(const std::vector<Case>& cases) {
    for (const Case& one : cases) {
      char buffer[kBufferSize];
      // 511 times 'x' and a closing null, the same text as `untouched`. A call that empties the
      // buffer leaves "", so the two outcomes can be told apart.
      std::memset(buffer, 'x', sizeof buffer);
      buffer[sizeof buffer - 1] = '\0';
      // The length of the log before the call marks where its new text begins, so a line from an
      // earlier case cannot satisfy this one.
      const size_t before = router_.daemon().logText().size();
      EXPECT_EQ(one.call(buffer, sizeof buffer), one.status) << one.what;
      EXPECT_EQ(std::string(buffer), one.buffer) << one.what;
      const std::string added = router_.daemon().logText().substr(before);
      if (!one.logged.empty()) {
        EXPECT_NE(added.find(one.logged), std::string::npos) << one.what << "\n" << added;
      }
      if (!one.notLogged.empty()) {
        EXPECT_EQ(added.find(one.notLogged), std::string::npos) << one.what << "\n" << added;
      }
    }
  }
  // Runs `what` with the instance entered and hands its result back by value. Take copies inside
  // the callback: a pointer into the instance must not be used after it has been left.
  template <typename Read>
  auto read(const std::string& instance, Read what) {
    // The type comes from the callback's return type without calling it, and it must be
    // default-constructible.
    decltype(what(static_cast<RouterInstance*>(nullptr))) value{};
    router_.entered(instance, [&](RouterInstance* at) { value = what(at); });
    return value;
  }
  // The operations take ports in network order, while test::freePort and the log lines use host
  // order.
  static uint16_t port(uint16_t hostOrder) { return htons(hostOrder); }

  // Declared before the router and so destroyed after it: the directory outlives the router that
  // keeps its files there.
  test::TempDirectory directory_;
  InProcessRouter router_;
};

TEST_F(RoutingConfiguration, InstancesAreCheckedInTheirOrder) {
  // These strings must live until the table has run, since the lambdas below hold only their
  // character pointers.
  const std::string longest = text63('a'), tooLong = text63('b') + "b";
  const char* const invalid =
      " supplied. Name must be non-empty and contain only alphanumeric characters, dashes, or "
      "dots.";
  // Binds the name and level and leaves the buffer to run, so that each row of the table is a
  // single call.
  auto add = [](const char* name, uint32_t level) {
    return [name, level](char* buffer, uint32_t size) {
      return rmanAddInstance(name, level, buffer, size);
    };
  };
  // Level 2 has to come first: while no instance exists it reaches the level check, but later it
  // would be refused as a second instance. The 63-character name then makes the one instance that
  // the border and duplicate cases run into.
  run({
      {"border level 2 is refused", add("b2", 2), VEXA_NOT_PERMITTED,
       "Only one level of border routing is currently supported.",
       "Only one level of border routing is currently supported.", ""},
      {"a name of 63 characters", add(longest.c_str(), 0), VEXA_SUCCESS, "",
       "[" + longest + "]: Defined.", ""},
      {"a name of 64 characters", add(tooLong.c_str(), 0), VEXA_INVALID_ARGUMENT,
       "Invalid name supplied. Name must not exceed 63 characters.",
       "Invalid name supplied. Name must not exceed 63 characters.", ""},
      {"an empty name", add("", 0), VEXA_INVALID_ARGUMENT, std::string("Invalid name ''") + invalid,
       "Invalid name ''", ""},
      {"a name with _", add("a_b", 0), VEXA_INVALID_ARGUMENT,
       std::string("Invalid name 'a_b'") + invalid, "Invalid name 'a_b'", ""},
      {"no name", add(nullptr, 0), VEXA_INVALID_ARGUMENT, "Must supply a name for operation.",
       "Must supply a name for operation.", ""},
      {"a border router while an instance exists", add("b1", 1), VEXA_ALREADY_EXISTS,
       "Border router must be the only instance within a process.",
       "Border router must be the only instance within a process.", ""},
      {"a router name twice", add(longest.c_str(), 0), VEXA_ALREADY_EXISTS,
       "Router name '" + longest +
           "' could not be added because router names must be globally unique.",
       "could not be added because router names must be globally unique.", ""},
      {"removing an unknown instance",
       [](char*, uint32_t) { return rmanRemoveInstance("nowhere"); }, VEXA_NOT_FOUND, untouched, "",
       "Removed."},
  });
  const std::vector<StoredRecord> records = routingRecords();
  // An assertion that ends the test, because the next line reads element 0.
  ASSERT_EQ(records.size(), 1u) << "only the instance that was made";
  // "blvl" is there although the level is 0, since the add writes it in every case.
  EXPECT_EQ(records[0].fields, (Strings{"inst:8", "blvl:19"}));
  EXPECT_EQ(rmanRemoveInstance(longest.c_str()), VEXA_SUCCESS);
  EXPECT_TRUE(routingRecords().empty()) << "its removal deletes its record";
}

TEST_F(RoutingConfiguration, InterfacesAcceptAnyAndLimitsAreCheckedInTheirOrder) {
  ASSERT_EQ(rmanAddInstance("cfg", 0, nullptr, 0), VEXA_SUCCESS);
  // The port `shared` is given to three neighbours in turn to provoke both port conflicts; `other`
  // goes to calls that must not end up using it.
  const uint16_t shared = test::freePort(), other = test::freePort();
  const uint16_t acceptPort = test::freePort();
  const std::string lanService = std::to_string(test::freePort());
  // The request is copied into the lambda, and the instance is set to "cfg" here. Cases about
  // other instances therefore cannot use this helper.
  auto neighbor = [](NeighborRequest request) {
    request.instance = "cfg";
    return
        [request](char* buffer, uint32_t size) { return rmanAddNeighbor(request, buffer, size); };
  };
  auto named = [](const char* name, uint32_t cost) {
    NeighborRequest request;
    request.name = name;
    request.cost = cost;
    return request;
  };
  auto listening = [&](const char* name, uint16_t localPort, bool compression,
                       const char* localInterface) {
    NeighborRequest request = named(name, 1);
    request.localPort = port(localPort);
    request.compression = compression;
    request.localInterfaceText = localInterface;
    return request;
  };
  // Neither a name nor a host: there is nothing to derive a name from, so the call must be
  // refused.
  NeighborRequest seekNoHost;
  seekNoHost.remotePort = port(7001);
  NeighborRequest seekDotted = seekNoHost;
  seekDotted.hostText = "127.0.0.1";
  // A local port is given on purpose; the check on anyLocalPort below expects it to be dropped.
  seekDotted.localPort = port(other);
  // Both addresses appear in the line, each its own.
  const uint16_t hostedPort = test::freePort();
  NeighborRequest hosted = named("h1", 1);
  hosted.hostText = "127.0.0.3";
  hosted.remotePort = port(7001);
  hosted.localInterfaceText = "127.0.0.2";
  hosted.localPort = port(hostedPort);
  // The text has proper begin and end lines around a body that is no certificate, so a mere look
  // at the frame would not refuse it.
  NeighborRequest badPem = named("pem1", 1);
  badPem.tls = true;
  badPem.peerPem = "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  auto limit = [](const char* text) {
    return [text](char* buffer, uint32_t size) {
      return rmanSetNeighborBacklogLimit("cfg", text, buffer, size);
    };
  };
  auto acceptAny = [](uint16_t localPort, uint32_t cost) {
    return [localPort, cost](char* buffer, uint32_t size) {
      return rmanEnableAnyNeighbor("cfg", nullptr, localPort, cost, false, buffer, size);
    };
  };
  const std::string costRange = " specified. Link cost must be in 1 to 100 range.";
  // The double space after "of" is in the operation's own sentence, and the buffer is compared
  // exactly.
  const std::string specialized =
      "The local port you specified is already specialized to handle a different type of  "
      "connections. Please select another local port.";
  const std::string bound =
      "The local port you specified is already bound to a different interface.";
  run({
      {"cost 0", neighbor(named("c0", 0)), VEXA_INVALID_ARGUMENT,
       "Invalid link cost of 0" + costRange, "Invalid link cost of 0", ""},
      {"cost 1", neighbor(named("c1", 1)), VEXA_SUCCESS, "",
       "[cfg]: Neighbor c1 defined. Local port: 0. Link cost: 1. Passive connect.", ""},
      {"cost 100", neighbor(named("c100", 100)), VEXA_SUCCESS, "", "Link cost: 100.", ""},
      {"cost 101", neighbor(named("c101", 101)), VEXA_INVALID_ARGUMENT,
       "Invalid link cost of 101" + costRange, "Invalid link cost of 101", ""},
      {"a named neighbour twice", neighbor(named("c1", 1)), VEXA_ALREADY_EXISTS, "", "", ""},
      {"a compressed listener", neighbor(listening("l1", shared, true, nullptr)), VEXA_SUCCESS, "",
       " Data compression enabled.", ""},
      {"a plain neighbour on the compressed port",
       neighbor(listening("l2", shared, false, nullptr)), VEXA_ARGUMENTS_CONFLICT, specialized,
       specialized, ""},
      {"the port on another interface", neighbor(listening("l3", shared, true, "127.0.0.1")),
       VEXA_ARGUMENTS_CONFLICT, bound, bound, ""},
      {"Seek Any without a host", neighbor(seekNoHost), VEXA_INVALID_ARGUMENT, "", "", "defined"},
      {"Seek Any with a dotted host", neighbor(seekDotted), VEXA_SUCCESS, "",
       "Neighbor Any-name at 127.0.0.1 defined. Neighbor address: 127.0.0.1. Neighbor port: "
       "7001. Link cost: 1. ",
       ""},
      {"a host and a local interface", neighbor(hosted), VEXA_SUCCESS, "",
       "Neighbor h1 defined. Neighbor address: 127.0.0.3. Neighbor port: 7001. Local interface: "
       "127.0.0.2. Local port: " +
           std::to_string(hostedPort) + ". Link cost: 1.",
       ""},
      {"an invalid PEM text", neighbor(badPem), VEXA_INVALID_ARGUMENT,
       "Could not add neighbor 'pem1' to instance 'cfg': Neighbor's PEM data is not valid.",
       "Neighbor's PEM data is not valid.", ""},
      {"a backlog text without digits", limit("many"), VEXA_INVALID_ARGUMENT,
       "Per-neighbor buffer limit must a number.", "Per-neighbor buffer limit must a number.", ""},
      {"the largest backlog limit", limit("4194303"), VEXA_SUCCESS, "",
       "[cfg]: Per-neighbor backlog that causes disconnect is 4194303 Kbytes.", ""},
      {"a backlog limit too large", limit("4194304"), VEXA_INVALID_ARGUMENT,
       "Per-neighbor buffer limit cannot exceed 4194303 Kbytes.",
       "Per-neighbor buffer limit cannot exceed 4194303 Kbytes.", ""},
      {"the current backlog limit again", limit("4194303"), VEXA_SUCCESS, "", "", "Per-neighbor"},
      {"accept-any on port 0", acceptAny(0, 5), VEXA_INVALID_ARGUMENT,
       "Invalid local port 0 specified. ", "Invalid local port 0 specified. ", ""},
      {"accept-any", acceptAny(port(acceptPort), 5), VEXA_SUCCESS, "",
       "[cfg]: Any neighbor is allowed to connect to local port " + std::to_string(acceptPort) +
           ". Link cost: 5.",
       ""},
      {"accept-any again", acceptAny(port(other), 9), VEXA_SUCCESS, "", "", "Any neighbor"},
      {"removing a neighbour that does not exist",
       [](char*, uint32_t) { return rmanRemoveNeighbor("cfg", "nobody"); }, VEXA_SUCCESS, untouched,
       "", "removed."},
      {"removing a local network that does not exist",
       [](char*, uint32_t) { return rmanRemoveLocalNetwork("cfg", "nolan"); }, VEXA_SUCCESS,
       untouched, "", "removed."},
      {"a policy from an interface to itself",
       [](char* buffer, uint32_t size) {
         // "cfg" is a plain instance, yet the answer is about the two names, so they are compared
         // before border mode could matter.
         return rmanConfigureBorderPolicy("cfg", "a", "a", "x.>", true, false, 0, buffer, size);
       },
       VEXA_INVALID_ARGUMENT, "'From' and 'To' must be different.",
       "'From' and 'To' must be different.", ""},
      {"a limit for an unknown instance",
       [](char* buffer, uint32_t size) {
         // The buffer comes back empty, not untouched: the operation cleared it, but an unknown
         // instance has no sentence.
         return rmanSetNeighborBacklogLimit("nowhere", "5", buffer, size);
       },
       VEXA_NOT_FOUND, "", "", ""},
      {"a neighbour of an unknown instance",
       [&](char* buffer, uint32_t size) {
         // Built by hand because the neighbor helper would replace the instance with "cfg".
         NeighborRequest request = named("u1", 1);
         request.instance = "nowhere";
         return rmanAddNeighbor(request, buffer, size);
       },
       VEXA_NOT_FOUND, "", "", "defined"},
      {"a neighbour of no instance",
       [&](char* buffer, uint32_t size) { return rmanAddNeighbor(named("u2", 1), buffer, size); },
       VEXA_NOT_FOUND, "", "", "defined"},
      {"a local network of an unknown instance",
       [&](char* buffer, uint32_t size) {
         LocalNetworkRequest request;
         request.instance = "nowhere";
         request.lanName = "u3";
         // A free port as the service, so that the unknown instance is what the call fails on.
         request.serviceText = lanService.c_str();
         return rmanAddLocalNetwork(request, buffer, size);
       },
       VEXA_NOT_FOUND, "", "", "defined"},
  });
  struct Seen {
    uint32_t limit, acceptCost, listeners;
    uint16_t acceptPort;
    std::string anyName;
    bool anyHost;
    uint16_t anyLocalPort;
  };
  // Everything is gathered in one visit and copied out, so the checks below run without the
  // instance entered.
  const Seen seen = read("cfg", [](RouterInstance* at) {
    // The local port of Seek Any starts at 1, so the expected 0 can only come from a neighbour
    // that was really found.
    Seen got{at->backlogLimitKb,
             at->acceptAnyCost,
             _vexaU32Hash_Count(at->listenSockets),
             at->acceptAnyPort,
             "",
             false,
             1};
    // Interfaces count from 1. anyName marks the neighbour that was defined without a name, and
    // the table makes just one of those.
    for (int32_t i = 1; i <= at->interfaceCount; ++i) {
      const RouterInterface* n = at->interfaces[i];
      if (n->isNeighbor && n->anyName) {
        got.anyName = n->name;
        got.anyHost = n->hostText != nullptr;
        got.anyLocalPort = n->localPort;
      }
    }
    return got;
  });
  // The limit set first has survived the refused 4194304 and the repeated call.
  EXPECT_EQ(seen.limit, 4194303u);
  EXPECT_EQ(seen.acceptCost, 5u) << "the first accept-any settings are kept";
  // Still the first port: the second call, with `other` and cost 9, succeeded but changed nothing.
  EXPECT_EQ(seen.acceptPort, port(acceptPort));
  EXPECT_EQ(seen.listeners, 3u)
      << "the compressed port, h1's and accept-any's, not Seek Any's";
  EXPECT_EQ(seen.anyName, "Any-name at 127.0.0.1");
  EXPECT_FALSE(seen.anyHost) << "a dotted host equal to its lookup is not kept as text";
  EXPECT_EQ(seen.anyLocalPort, 0);
  Strings neighbors;
  for (const StoredRecord& record : routingRecords())
    if (record.kind == 1002) neighbors.push_back(record.text);
  // The unknown-instance case is the only one that adds a local network, so any record of this
  // kind would be its leftover.
  for (const StoredRecord& record : routingRecords())
    EXPECT_NE(record.kind, 1001u) << "the local network's record deleted again";
  // The second c1 was refused as a duplicate and must not add a sixth.
  EXPECT_EQ(neighbors.size(), 5u)
      << "c1, c100, l1, h1 and Seek Any; the refused ones deleted again";
  // The quotes around each name make the search match a whole text value, not a part of a longer
  // one.
  for (const std::string& record : neighbors)
    for (const char* refused :
         {"\"pem1\"", "\"l2\"", "\"l3\"", "\"c0\"", "\"c101\"", "\"u1\"", "\"u2\""})
      EXPECT_EQ(record.find(refused), std::string::npos) << record;
}

// The log switches: changed and kept in the daemon's general record;
// the same switches again change nothing.
TEST_F(RoutingConfiguration, LoggingSwitchesAreStoredAndLogged) {
  // Filled beforehand, so that the empty text expected below proves the call cleared it.
  char buffer[kBufferSize] = "x";
  // 5 is 1 + 4: connections and subject data on, subject interest off, as the expected line shows.
  EXPECT_EQ(rmanSetLogging(5, buffer, sizeof buffer), VEXA_SUCCESS);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(options().log, 5);
  EXPECT_NE(router_.daemon().logText().find(
                "Logging: [Connections - On], [Subject Interest - Off], [Subject Data - On]."),
            std::string::npos);
  // The second search begins where the log ended before the repeated call; from the start it would
  // find the first call's line.
  const size_t before = router_.daemon().logText().size();
  EXPECT_EQ(rmanSetLogging(5, buffer, sizeof buffer), VEXA_SUCCESS);
  EXPECT_EQ(router_.daemon().logText().find("Logging:", before), std::string::npos);
}

}  // namespace
}  // namespace vexa::qvd
