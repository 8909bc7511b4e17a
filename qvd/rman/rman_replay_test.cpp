// The stored routing configuration: the records a sequence of operations
// leaves in the store (their fields in order), the same configuration
// rebuilt at the next start, and records that are replayed with their
// edge cases or damaged, which are logged and skipped while the daemon
// starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "dr_test_support.h"
#include "rman.h"
#include "rman_config.h"
#include "rman_entry.h"
#include "rman_services.h"
#include "router.h"
#include "store_record.h"
#include "support/inprocess_router.h"
#include "support/routing_records.h"

namespace vexa::qvd {
namespace {

using test::configurationLines;
using test::InProcessRouter;
using test::StoredRecord;
using Strings = std::vector<std::string>;

constexpr uint32_t kBufferSize = 512;
// Neither prefix contains the other, so occurrences() can count failed instance records and other
// failed configuration records separately in one log.
constexpr char kInstanceFailure[] = "Failure processing instance configuration record: ";
constexpr char kConfigFailure[] = "Failure processing configuration record: ";

// A store file written record by record, as a test wants it.
class StoreFile {
 public:
  // VEXA_DR_CREATE makes the file when it is missing. The check is an EXPECT because a fatal
  // assertion cannot be used in a constructor. The tests keep this object in a block of its own,
  // so the destructor has closed the file before a router opens the same path.
  explicit StoreFile(const std::string& path) {
    EXPECT_EQ(_vexaDr_Open(&store_, path.c_str(), VEXA_DR_CREATE), VEXA_SUCCESS);
  }
  ~StoreFile() { _vexaDr_Close(store_); }
  // Appends the message the fill builds; `keep` of its bytes (all: -1).
  uint64_t add(int32_t kind, const std::function<void(vexaMsg)>& fill, int32_t keep = -1) {
    vexaMsg message = nullptr;
    EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    fill(message);
    const void* bytes = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(vexaMsg_GetAsBytes(message, &bytes), VEXA_SUCCESS);
    EXPECT_EQ(vexaMsg_GetByteSize(message, &size), VEXA_SUCCESS);
    uint64_t id = 0;
    // A `keep` of zero or more stores just that many leading bytes: with 12, the record holds the
    // first 12 bytes of the message. The append itself still succeeds, so the store stays well
    // formed and the damage lies in the message inside the record.
    EXPECT_EQ(
        _vexaDr_Append(store_, &id, bytes, keep < 0 ? static_cast<int32_t>(size) : keep, kind),
        VEXA_SUCCESS);
    vexaMsg_Destroy(message);
    return id;
  }

 private:
  vexaDr* store_ = nullptr;
};

// The filler holds its own copy of the list, so it can be handed to add() several times, as the
// duplicate "lanA" record does. The copy holds pointers and not the texts, so the strings must
// outlive every use of the filler; the callers pass literals.
std::function<void(vexaMsg)> strings(std::vector<std::pair<const char*, const char*>> fields) {
  return [fields](vexaMsg message) {
    for (const auto& [name, value] : fields) vexaMsg_AddStringEx(message, name, value, 0);
  };
}

// A socket that holds a local TCP port for its life.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    socklen_t size = sizeof where;
    // The port in `where` is still 0, so the system picks a free one, and getsockname below reads
    // back which. It is kept as sockaddr_in holds it, in network order, and goes into an "lprt"
    // field without htons.
    bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = where.sin_port;
  }
  ~HeldPort() { close(fd_); }
  uint16_t port() const { return port_; }  // network order

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// What an instance holds, as the configuration sees it.
struct Held {
  uint64_t recordId = 0;
  uint32_t limit = 0;
  bool acceptAny = false;
  uint16_t acceptPort = 0;
  std::map<std::string, uint64_t> lans;            // name -> record id
  // A multimap, because neighbours defined without a name from the same host share one made-up
  // name and would overwrite each other in a plain map.
  std::multimap<std::string, uint64_t> neighbors;  // name -> record id
  std::map<uint16_t, uint64_t> byRemotePort;       // neighbours' remote port (host order) -> id
};

// Copies the values out while the instance is entered, so the result stays usable after the entry
// ends and even after the router is gone. When no instance has that key the callback does not run
// and the result keeps its defaults: record id 0 and empty maps.
Held held(InProcessRouter& router, const std::string& instance) {
  Held got;
  router.entered(instance, [&](RouterInstance* at) {
    got.recordId = at->configRecordId;
    got.limit = at->backlogLimitKb;
    got.acceptAny = at->acceptAny != 0;
    got.acceptPort = at->acceptAnyPort;
    // Interfaces are numbered from 1, so the loop includes interfaceCount itself. An interface can
    // go into the local networks, the neighbours or neither.
    for (int32_t i = 1; i <= at->interfaceCount; ++i) {
      const RouterInterface* one = at->interfaces[i];
      if (isLocalNetwork(at, i)) got.lans[one->lanName] = one->configRecordId;
      if (!one->isNeighbor) continue;
      got.neighbors.emplace(one->name, one->configRecordId);
      got.byRemotePort[ntohs(one->remotePort)] = one->configRecordId;
    }
  });
  return got;
}

// Record ids take part in the comparison, so a restart that rebuilt the same settings under new
// records would not compare equal. byRemotePort is left out; the test that needs it compares it
// directly.
bool operator==(const Held& a, const Held& b) {
  return a.recordId == b.recordId && a.limit == b.limit && a.acceptAny == b.acceptAny &&
         a.acceptPort == b.acceptPort && a.lans == b.lans && a.neighbors == b.neighbors;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa". An empty `part` would match at each position and at the end, giving the length
  // plus one.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The test framework makes a new fixture for each test, so each one starts with its own directory
// and no store file. Routers started one after another within a test share the path from store(),
// which is what makes the second a restart of the first.
class RoutingReplay : public ::testing::Test {
 protected:
  std::string store() const { return directory_.path("routing.store"); }
  vexaStatus start(InProcessRouter& router) { return router.start({"-store", store()}); }
  // The instance "r1" with its local network "lan1" (on the service when
  // one is given), as the configuration makes them.
  static void addInstanceWithNetwork(const std::string& service, uint32_t cost) {
    char buffer[kBufferSize];
    // A failed ASSERT returns from this helper and not from the test that called it, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop there as well.
    ASSERT_EQ(rmanAddInstance("r1", 0, buffer, sizeof buffer), VEXA_SUCCESS) << buffer;
    LocalNetworkRequest lan;
    lan.instance = "r1";
    lan.lanName = "lan1";
    // The request holds a pointer into the caller's string, which lives until the add below has
    // returned. An empty service leaves the request's own default in place.
    if (!service.empty()) lan.serviceText = service.c_str();
    lan.cost = cost;
    ASSERT_EQ(rmanAddLocalNetwork(lan, buffer, sizeof buffer), VEXA_SUCCESS) << buffer;
  }

  test::TempDirectory directory_;
};

TEST_F(RoutingReplay, RecordsHoldTheirFieldsInOrderAndARestartRebuildsTheConfiguration) {
  const uint16_t localPort = test::freePort(), acceptPort = test::freePort();
  const std::string service = std::to_string(test::freePort());
  Strings before;
  Held first;
  {
    // The router lives in this block so that it is shut down before the records are read from the
    // file and before the second router opens it. Whatever the later checks need is copied into
    // `first` and `before` while it still runs.
    InProcessRouter router;
    ASSERT_EQ(start(router), VEXA_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(addInstanceWithNetwork(service, 3));
    char buffer[kBufferSize];
    NeighborRequest neighbor;
    neighbor.instance = "r1";
    neighbor.name = "n1";
    neighbor.hostText = "127.0.0.1";
    neighbor.remotePort = htons(test::freePort());
    neighbor.localInterfaceText = "127.0.0.1";
    neighbor.localPort = htons(localPort);
    neighbor.cost = 4;
    neighbor.compression = true;
    ASSERT_EQ(rmanAddNeighbor(neighbor, buffer, sizeof buffer), VEXA_SUCCESS) << buffer;
    ASSERT_EQ(
        rmanEnableAnyNeighbor("r1", nullptr, htons(acceptPort), 6, true, buffer, sizeof buffer),
        VEXA_SUCCESS)
        << buffer;
    ASSERT_EQ(rmanSetNeighborBacklogLimit("r1", "2048", buffer, sizeof buffer), VEXA_SUCCESS);
    first = held(router, "r1");
    before = configurationLines(router.daemon().logText());
  }
  const std::vector<StoredRecord> records = test::routingRecordsOf(store());
  // Five operations ran and five configuration lines are expected, but there are three records:
  // the accept-any setting and the backlog limit are written into the instance's record, which is
  // why kind 1000 carries "lprt", "cost", "compr" and "lim" after "inst".
  ASSERT_EQ(records.size(), 3u);
  std::map<uint64_t, Strings> fields;
  // Keying by kind loses nothing here, since the instance, the local network and the neighbour
  // have one record each. The vectors compared below are ordered, so a field that moved within its
  // record fails the test just like a missing one.
  for (const StoredRecord& record : records) fields[record.kind] = record.fields;
  EXPECT_EQ(fields[1000], (Strings{"inst:8", "lprt:26", "cost:19", "compr:19", "lim:19"}));
  EXPECT_EQ(fields[1001], (Strings{"inst:8", "lan:8", "serv:8", "cost:19"}));
  EXPECT_EQ(fields[1002], (Strings{"inst:8", "nnam:8", "nadr:8", "rprt:26", "ladr:8", "lprt:26",
                                   "cost:19", "ssl:9", "compr:19"}));
  EXPECT_EQ(first.limit, 2048u);
  EXPECT_EQ(before.size(), 5u) << ::testing::PrintToString(before);
  InProcessRouter again;
  ASSERT_EQ(start(again), VEXA_SUCCESS);
  const Held second = held(again, "r1");
  EXPECT_TRUE(second == first) << "the same instance, local network and neighbour, each with "
                                  "the id of its record";
  for (const StoredRecord& record : records) {
    const uint64_t replayed = record.kind == 1000   ? second.recordId
                              : record.kind == 1001 ? second.lans.at("lan1")
                                                    : second.neighbors.find("n1")->second;
    EXPECT_EQ(replayed, record.id) << record.kind;
  }
  // Replaying the records logs the same configuration lines, in the same order, as the operations
  // that first made them.
  EXPECT_EQ(configurationLines(again.daemon().logText()), before);
}

TEST_F(RoutingReplay, EdgeCasesAndDamagedRecordsAreReplayedOrSkippedWithTheirLines) {
  // Declared at the top of the test so that the port is still occupied when the router starts and
  // replays the record of "d2", which asks to accept neighbours on it.
  HeldPort taken;
  uint64_t takenRecord = 0, duplicate = 0;
  {
    StoreFile file(store());
    file.add(1000, [](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddU32Ex(m, "lim", 2048, 0);
    });
    takenRecord = file.add(1000, [&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "d2", 0);
      vexaMsg_AddIPPort16Ex(m, "lprt", taken.port(), 0);
    });
    // "inst" is a number here where the replay needs a string. Together with "d2" this makes the
    // two instance failures counted below.
    file.add(1000, [](vexaMsg m) { vexaMsg_AddU32Ex(m, "inst", 7, 0); });  // wrong type
    const auto lan = strings({{"inst", "d1"}, {"lan", "lanA"}});
    file.add(1001, lan);
    duplicate = file.add(1001, lan);
    // A neighbour that was defined without a name: the record carries the made-up name and the
    // "anyn" mark. The replay must take the name as it stands and not make up another.
    file.add(1002, [](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddStringEx(m, "nnam", "Any-name at 127.0.0.1", 0);
      vexaMsg_AddU32Ex(m, "anyn", 1, 0);
      vexaMsg_AddStringEx(m, "nadr", "127.0.0.1", 0);
      vexaMsg_AddIPPort16Ex(m, "rprt", htons(7001), 0);
      vexaMsg_AddIPPort16Ex(m, "lprt", 0, 0);
    });
    file.add(1002, [](vexaMsg m) {  // names no neighbour
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddIPPort16Ex(m, "lprt", 0, 0);
    });
    file.add(1002, [](vexaMsg m) {  // "lprt" of the wrong type
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddStringEx(m, "nnam", "n9", 0);
      vexaMsg_AddU32Ex(m, "lprt", 0, 0);
    });
    file.add(1001, strings({{"inst", "d1"}, {"lan", "lanB"}, {"serv", "7500"}}), 12);  // cut
    file.add(1002, strings({{"inst", "nowhere"}, {"nnam", "n8"}}), 3);                 // cut
    // A record of a kind the replay does not handle. It is passed over without a log line, so it
    // adds nothing to the failure counts.
    file.add(1005, strings({{"inst", "d1"}}));
    // This record is whole and well typed; it fails because no instance record defines "nowhere".
    file.add(1001, strings({{"inst", "nowhere"}, {"lan", "lanC"}}));
  }
  InProcessRouter router;
  ASSERT_EQ(start(router), VEXA_SUCCESS) << "the daemon always starts";
  const Held d1 = held(router, "d1");
  EXPECT_EQ(d1.limit, 2048u) << "\"lim\" applied as its decimal text";
  EXPECT_EQ(d1.lans.size(), 1u) << "one local network of the two records";
  EXPECT_EQ(d1.neighbors.count("Any-name at 127.0.0.1"), 1u) << "the same made-up name";
  EXPECT_EQ(d1.neighbors.size(), 1u);
  EXPECT_FALSE(router.entered("d2", [](RouterInstance*) {})) << "its accept-any port is taken";
  const std::string log = router.daemon().logText();
  EXPECT_NE(log.find("Local network lanA is already defined. While the presence of duplicate lan "
                     "records will not cause errors"),
            std::string::npos);
  EXPECT_EQ(occurrences(log, kInstanceFailure), 2u) << log;
  EXPECT_EQ(occurrences(log, kConfigFailure), 6u)
      << "the duplicate, no name, a wrong type, two cut records, an unknown instance\n"
      << log;
  // The sum of the two counts above, 2 + 6: each record that failed to replay ends in this
  // sentence once.
  EXPECT_EQ(occurrences(log, "Ignoring record."), 8u) << "nothing for the other kind";
  // The router is stopped before the file is read, so the ids show what a whole run, shutdown
  // included, leaves behind. Skipping a record must not delete it.
  router.stop();
  std::set<uint64_t> ids;
  for (const StoredRecord& record : test::routingRecordsOf(store())) ids.insert(record.id);
  EXPECT_EQ(ids.count(takenRecord), 1u) << "a record that fails to replay stays";
  EXPECT_EQ(ids.count(duplicate), 1u);
}

// Border services that note the forwarding policies they are asked for.
class NotingPolicies final : public BorderServices {
 public:
  vexaStatus allowForwarding(const char* from, const char* to, const char* subject,
                             bool firstBorderOnly, uint64_t recordId) override {
    noted.push_back(std::string(from) + ">" + to + " " + subject +
                    (firstBorderOnly ? " first" : "") + " #" + std::to_string(recordId));
    return VEXA_SUCCESS;
  }
  Strings noted;
};

// A forwarding-policy record allows its subject from its interface to
// each destination in order, with the record's id; one that lacks a
// destination's name stops there.
TEST_F(RoutingReplay, PolicyRecordsAllowTheirSubjectToEachDestination) {
  uint64_t policy = 0;
  {
    StoreFile file(store());
    file.add(1000, strings({{"inst", "b1"}}));
    // Adds one destination as a nested message: the name in a field without a name of its own,
    // then "locl" as the first-border flag. A null `to` leaves the name out, which is the broken
    // destination the test needs.
    auto destination = [](vexaMsg into, const char* to, uint32_t first) {
      vexaMsg one = nullptr;
      vexaMsg_Create(&one);
      if (to != nullptr) vexaMsg_AddStringEx(one, "", to, 0);
      vexaMsg_AddU32Ex(one, "locl", first, 0);
      vexaMsg_AddMsgEx(into, "", one, 0);
      vexaMsg_Destroy(one);
    };
    policy = file.add(1004, [&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "b1", 0);
      vexaMsg_AddStringEx(m, "esubj", "_INBOX.>", 0);
      vexaMsg_AddStringEx(m, "nnam", "lanA", 0);
      destination(m, "n1", 0);
      destination(m, "n2", 1);
      // The walk over the destinations ends here. "n1" and "n2" were already allowed and stay so,
      // while the well-formed "n3" behind it is not reached.
      destination(m, nullptr, 0);
      destination(m, "n3", 0);
    });
  }
  NotingPolicies policies;
  // Set before the start, because policy records are replayed while the router starts. `policies`
  // is declared before the router and so outlives it.
  setBorderServices(&policies);
  InProcessRouter router;
  ASSERT_EQ(start(router), VEXA_SUCCESS);
  setBorderServices(nullptr);
  const std::string id = " #" + std::to_string(policy);
  EXPECT_EQ(policies.noted, (Strings{"lanA>n1 _INBOX.>" + id, "lanA>n2 _INBOX.> first" + id}));
  // The record is logged as failed once, although two of its destinations took effect.
  EXPECT_EQ(occurrences(router.daemon().logText(), kConfigFailure), 1u);
}

// Two neighbours defined without a name from one host share their
// made-up name; each keeps the id of its own record across a restart,
// and removing one deletes its record only.
TEST_F(RoutingReplay, NeighboursWithoutANameKeepTheirOwnRecords) {
  // No name is given, so both calls get the same made-up name from the host text. The remote port
  // is then what tells the two neighbours apart.
  auto seekAny = [](uint16_t remotePort) {
    NeighborRequest request;
    request.instance = "s1";
    request.hostText = "127.0.0.1";
    request.remotePort = htons(remotePort);
    char buffer[kBufferSize];
    EXPECT_EQ(rmanAddNeighbor(request, buffer, sizeof buffer), VEXA_SUCCESS) << buffer;
  };
  auto neighborRecords = [&] {
    std::map<uint16_t, uint64_t> byPort;
    // The key is a running number, 0 and then 1, and not a port: the size is taken before the new
    // entry goes in. Callers use just the number of entries and the record ids.
    for (const StoredRecord& record : test::routingRecordsOf(store()))
      if (record.kind == 1002) byPort[static_cast<uint16_t>(byPort.size())] = record.id;
    return byPort;
  };
  std::map<uint16_t, uint64_t> made;
  {
    InProcessRouter router;
    ASSERT_EQ(start(router), VEXA_SUCCESS);
    ASSERT_EQ(rmanAddInstance("s1", 0, nullptr, 0), VEXA_SUCCESS);
    seekAny(7001);
    seekAny(7002);
    made = held(router, "s1").byRemotePort;
  }
  ASSERT_EQ(made.size(), 2u);
  ASSERT_NE(made[7001], made[7002]);
  uint64_t kept = 0;
  {
    InProcessRouter router;
    ASSERT_EQ(start(router), VEXA_SUCCESS);
    EXPECT_EQ(held(router, "s1").byRemotePort, made) << "each its own record after the restart";
    // The name fits both neighbours, and the test does not assume which one is removed. It notes
    // the record id of the one that is left, then requires the same id in the file and after
    // another restart.
    ASSERT_EQ(rmanRemoveNeighbor("s1", "Any-name at 127.0.0.1"), VEXA_SUCCESS);
    const std::map<uint16_t, uint64_t> left = held(router, "s1").byRemotePort;
    ASSERT_EQ(left.size(), 1u);
    kept = left.begin()->second;
  }
  const std::map<uint16_t, uint64_t> stored = neighborRecords();
  ASSERT_EQ(stored.size(), 1u) << "the removed neighbour's record only is gone";
  EXPECT_EQ(stored.begin()->second, kept);
  InProcessRouter last;
  ASSERT_EQ(start(last), VEXA_SUCCESS);
  const std::map<uint16_t, uint64_t> after = held(last, "s1").byRemotePort;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after.begin()->second, kept);
}

// The configured subjects of a local network, "E:" an export and "I:" an
// import with "/" its weight, each kind in list order.
Strings subjectsOf(InProcessRouter& router, const char* instance, const char* lanName) {
  Strings texts;
  router.entered(instance, [&](RouterInstance* at) {
    // The lookup takes only the network's name and searches the current instance, so it must run
    // inside the entry. A network that is not found gives an index of 0 or less, and the result
    // stays empty.
    const int32_t index = routerFindLocalNetwork(lanName);
    if (index <= 0) return;
    const RouterInterface* lan = at->interfaces[index];
    for (int32_t i = 0; i < lan->exportSubjects->count; ++i)
      texts.push_back(std::string("E:") + static_cast<const char*>(lan->exportSubjects->items[i]));
    for (int32_t i = 0; i < lan->importSubjects->count; ++i) {
      const auto* subject = static_cast<const char*>(lan->importSubjects->items[i]);
      texts.push_back(std::string("I:") + subject + "/" +
                      std::to_string(routerImportWeight(lan, subject)));
    }
  });
  return texts;
}

// Every subject change rewrites the local network's record in place with
// the subject-list fields before the network's own; the next start
// replays the same subjects with their weights.
TEST_F(RoutingReplay, SubjectChangesRewriteTheLocalNetworkRecordThatARestartReplays) {
  const std::string service = std::to_string(test::freePort());
  Strings configured;
  uint64_t lanRecord = 0;
  {
    InProcessRouter router;
    ASSERT_EQ(start(router), VEXA_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(addInstanceWithNetwork(service, 3));
    char buffer[kBufferSize];
    // The id is taken before the first subject change, so that the later comparison shows all five
    // changes went into this one record.
    lanRecord = held(router, "r1").lans.at("lan1");
    ASSERT_EQ(rmanAddExportSubject("r1", "lan1", "E.1", buffer, sizeof buffer), VEXA_SUCCESS);
    ASSERT_EQ(rmanAddImportSubject("r1", "lan1", "I.1", 20, buffer, sizeof buffer), VEXA_SUCCESS);
    ASSERT_EQ(rmanAddImportSubject("r1", "lan1", "I.2", 5, buffer, sizeof buffer), VEXA_SUCCESS);
    ASSERT_EQ(rmanAddExportSubject("r1", "lan1", "E.2", buffer, sizeof buffer), VEXA_SUCCESS);
    ASSERT_EQ(rmanRemoveExportSubject("r1", "lan1", "E.1"), VEXA_SUCCESS);
    configured = subjectsOf(router, "r1", "lan1");
  }
  // E.1 was added and removed again, which leaves E.2. Exports are listed first, then the imports
  // in the order they were added, each with its own weight.
  EXPECT_EQ(configured, (Strings{"E:E.2", "I:I.1/20", "I:I.2/5"}));
  std::vector<StoredRecord> lans;
  for (const StoredRecord& record : test::routingRecordsOf(store()))
    if (record.kind == 1001) lans.push_back(record);
  ASSERT_EQ(lans.size(), 1u);
  EXPECT_EQ(lans[0].id, lanRecord) << "rewritten in place";
  // After "stype" come one "esubj" for E.2 and two pairs of "isubj" and "iw8" for I.1 and I.2.
  // Each weight directly follows its subject, which is how the replay finds it.
  EXPECT_EQ(lans[0].fields, (Strings{"stype:15", "esubj:2", "isubj:2", "iw8:19", "isubj:2",
                                     "iw8:19", "inst:8", "lan:8", "serv:8", "cost:19"}));
  InProcessRouter again;
  ASSERT_EQ(start(again), VEXA_SUCCESS);
  EXPECT_EQ(subjectsOf(again, "r1", "lan1"), configured);
  EXPECT_EQ(held(again, "r1").lans.at("lan1"), lanRecord);
  EXPECT_EQ(occurrences(again.daemon().logText(), kConfigFailure), 0u);
}

// Replayed subject fields: an "isubj" takes the weight of a directly
// following "iw8", else 10; the first subject that fails stops the walk
// with the generic line, and the local network keeps what came before.
TEST_F(RoutingReplay, ALocalNetworkRecordsSubjectsAreReplayedUntilOneFails) {
  const std::string services[] = {std::to_string(test::freePort()),
                                  std::to_string(test::freePort())};
  {
    StoreFile file(store());
    file.add(1000, strings({{"inst", "d1"}}));
    file.add(1001, [&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddStringEx(m, "lan", "lanA", 0);
      vexaMsg_AddStringEx(m, "serv", services[0].c_str(), 0);
      // The next field is an "esubj" and not an "iw8", so I.1 gets the default weight and is
      // expected as "I:I.1/10".
      vexaMsg_AddStringAsSubjectEx(m, "isubj", "I.1", 0);
      vexaMsg_AddStringAsSubjectEx(m, "esubj", "E.1", 0);
      unsigned char invalid[VEXA_SUBJECT_BUFFER_SIZE];  // ">" before the last element
      _vexaSubject_Init(invalid, sizeof invalid);
      // The subject "A.>.B" is put together element by element and added in binary form, so the
      // record really holds an invalid subject for the replay to meet.
      for (const char* element : {"A", ">", "B"})
        _vexaSubject_AppendString(invalid, sizeof invalid, element);
      vexaMsg_AddSubjectEx(m, "isubj", invalid, 0);
      vexaMsg_AddU32Ex(m, "iw8", 3, 0);
      // Valid, but it stands behind the subject that fails, so it must not show up in the
      // network's subjects.
      vexaMsg_AddStringAsSubjectEx(m, "isubj", "I.3", 0);
    });
    file.add(1001, [&](vexaMsg m) {
      vexaMsg_AddStringEx(m, "inst", "d1", 0);
      vexaMsg_AddStringEx(m, "lan", "lanB", 0);
      vexaMsg_AddStringEx(m, "serv", services[1].c_str(), 0);
      vexaMsg_AddStringAsSubjectEx(m, "isubj", "I.2", 0);
      vexaMsg_AddU32Ex(m, "iw8", 7, 0);
      vexaMsg_AddStringAsSubjectEx(m, "esubj", "E.2", 0);
    });
  }
  InProcessRouter router;
  ASSERT_EQ(start(router), VEXA_SUCCESS);
  EXPECT_EQ(subjectsOf(router, "d1", "lanA"), (Strings{"E:E.1", "I:I.1/10"}));
  // The failure inside the record of "lanA" does not affect the next record: "lanB" is replayed in
  // full, and its "iw8" of 7 replaces the default weight.
  EXPECT_EQ(subjectsOf(router, "d1", "lanB"), (Strings{"E:E.2", "I:I.2/7"}));
  const std::string log = router.daemon().logText();
  EXPECT_EQ(occurrences(log, std::string(kConfigFailure) +
                                 vexaStatus_GetText(VEXA_INVALID_SUBJECT) + ". Ignoring record."),
            1u)
      << log;
}

// A store that refuses the rewrite of the record: the change is refused
// with its sentence, and the configured subjects, the network's lists and
// the record stay as they were.
TEST_F(RoutingReplay, AStoreThatRefusesASubjectChangeLeavesTheSubjectsAsTheyWere) {
  test::SwitchedFiles files;
  // Installed before the router starts, so that the store is opened through it. `files` is
  // declared outside the block and outlives the router that writes through it.
  setStoreFileSystem(&files);
  {
    InProcessRouter router;
    ASSERT_EQ(start(router), VEXA_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(addInstanceWithNetwork("", 1));
    char buffer[kBufferSize];
    ASSERT_EQ(rmanAddExportSubject("r1", "lan1", "E.1", buffer, sizeof buffer), VEXA_SUCCESS);
    // Switched on only now, when the instance, the network and E.1 are already stored, so that the
    // two changes that follow are the first to meet the failure.
    files.failing = true;
    EXPECT_EQ(rmanAddImportSubject("r1", "lan1", "I.1", 20, buffer, sizeof buffer), VEXA_IO_FAILED)
        << "the store's status";
    EXPECT_STREQ(buffer, "Could not add lan subject 'I.1'.");
    EXPECT_EQ(rmanRemoveExportSubject("r1", "lan1", "E.1"), VEXA_IO_FAILED);
    // The remove call takes no buffer, so its sentence is looked for in the daemon log.
    EXPECT_NE(router.daemon().logText().find("Could not remove lan subject 'E.1'."),
              std::string::npos);
    EXPECT_EQ(subjectsOf(router, "r1", "lan1"), Strings{"E:E.1"});
    router.entered("r1", [](RouterInstance* at) {
      const RouterInterface* one = at->interfaces[routerFindLocalNetwork("lan1")];
      // These lists are kept apart from the configured subjects that subjectsOf() reads, so both
      // are checked: no trace of I.1 in either, and E.1 still in both.
      EXPECT_EQ(_vexaSublist_Count(one->importSubjectList), 0);
      EXPECT_EQ(_vexaSublist_Count(one->exportSubjectList), 1);
    });
    // Writing works again before the router shuts down at the end of the block. The normal file
    // system is then put back, so the restart reads the file without the switch, and its subjects
    // show what the record really holds.
    files.failing = false;
  }
  setStoreFileSystem(nullptr);
  InProcessRouter again;
  ASSERT_EQ(start(again), VEXA_SUCCESS);
  EXPECT_EQ(subjectsOf(again, "r1", "lan1"), Strings{"E:E.1"});
}

}  // namespace
}  // namespace vexa::qvd
