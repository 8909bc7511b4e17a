// Routing daemons (qvrd processes) configured through their "-store" file,
// written by the test kit's store writer: a restart on the same file
// rebuilds the same configuration and leaves the records in place, and
// two daemons on loopback listen on their neighbours' ports, connect and
// assign their link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/routing_records.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace {

using vexa::test::configurationLines;
using vexa::test::DaemonProcess;
using vexa::test::eventually;
using vexa::test::freePort;
using vexa::test::readFile;
using Strings = std::vector<std::string>;

// Writes the store with the descriptions and the prepared kit slot.
bool writeStore(const std::string& store, const Strings& descriptions) {
  // Each argument stands in single quotes so that the shell hands a whole description to the
  // writer as one word; a path or description must therefore contain no single quote of its own.
  std::string command = std::string(VEXA_STORE_WRITER_PATH) + " '" + store + "' '" +
                        vexa::test::preparedSlotZero() + "'";
  for (const std::string& description : descriptions) command += " '" + description + "'";
  // std::system gives back the wait status, which is 0 only when the shell ran and the writer
  // exited with 0.
  return std::system(command.c_str()) == 0;
}

// A qvrd on its own client port with its log, on the store.
class Router {
 public:
  explicit Router(const std::string& store) : store_(store) {}
  void start(const Strings& more = {}) {
    Strings arguments{"-listen",     std::to_string(listen_),
                      "-foreground", "-no-multicast",
                      "-no-http",    "-logfile",
                      log(),         "-store",
                      store_};
    // The extra arguments follow the fixed ones, so the value of -store is complete before they
    // begin.
    arguments.insert(arguments.end(), more.begin(), more.end());
    process_.start(arguments);
  }
  bool waitListening(uint16_t port) { return process_.waitListening(port); }
  bool waitForLog(const std::string& text) {
    return eventually([&] { return readFile(log()).find(text) != std::string::npos; });
  }
  int stop() { return process_.stop(); }
  // The name follows the start counter: the first start logs to qvrd-0.log and, after one
  // nextLog(), the next to qvrd-1.log. Call nextLog() between stop() and start(), because the log
  // readers switch to the new name at once.
  std::string log() const { return process_.path("qvrd-" + std::to_string(starts_) + ".log"); }
  std::string logText() const { return readFile(log()); }
  uint16_t listenPort() const { return listen_; }
  // The next start writes a log of its own.
  void nextLog() { ++starts_; }

 private:
  DaemonProcess process_{VEXA_QVRD_PATH};
  std::string store_;
  // Drawn once for each Router, so a restart of the same object uses the same client port.
  uint16_t listen_ = freePort();
  int starts_ = 0;
};

// Scan callback that counts the record kinds 1000 to 1002 through the closure. Returning 0 lets
// the scan go on to the next record.
int64_t countKind(vexaDr*, uint64_t, uint64_t, uint64_t kind, void* closure) {
  if (kind >= 1000 && kind <= 1002) ++(*static_cast<int*>(closure));
  return 0;
}

// A store that cannot be opened gives -1, so it is not mistaken for a store with no routing
// records, which gives 0.
int routingRecords(const std::string& path) {
  int count = 0;
  vexaDr* store = nullptr;
  if (_vexaDr_Open(&store, path.c_str(), 0) != VEXA_SUCCESS) return -1;
  _vexaDr_Scan(store, countKind, &count);
  _vexaDr_Close(store);
  return count;
}

TEST(RoutingStoreProgram, ARestartOnTheStoreRebuildsTheSameConfiguration) {
  vexa::test::TempDirectory directory;
  const std::string store = directory.path("qvrd.store");
  const std::string acceptPort = std::to_string(freePort()), localPort = std::to_string(freePort());
  ASSERT_TRUE(
      writeStore(store, {"router:r1/lprt=" + acceptPort + "/cost=6/lim=2048",
                         "lan:r1/lan1/serv=" + std::to_string(freePort()) + "/cost=3",
                         "neighbor:r1/n1/nadr=127.0.0.1/rprt=" + std::to_string(freePort()) +
                             "/lprt=" + localPort + "/cost=4/compr"}));
  Router router(store);
  router.start();
  ASSERT_TRUE(router.waitListening(static_cast<uint16_t>(std::stoi(acceptPort))))
      << router.logText();
  ASSERT_TRUE(router.waitListening(static_cast<uint16_t>(std::stoi(localPort))));
  // The wait comes before the lines are copied: a log read too early could give an incomplete
  // reference for the second start.
  ASSERT_TRUE(router.waitForLog("Neighbor n1 defined.")) << router.logText();
  const Strings first = configurationLines(router.logText());
  EXPECT_EQ(first.size(), 5u) << ::testing::PrintToString(first);
  // The value comes from lim=2048 in the router's description, so this shows that the stored limit
  // reached the running router.
  EXPECT_NE(
      router.logText().find("[r1]: Per-neighbor backlog that causes disconnect is 2048 Kbytes."),
      std::string::npos);
  // The daemon has to be gone before the records are counted, as the count is meant to show what
  // its shutdown left behind.
  ASSERT_EQ(router.stop(), 0);
  EXPECT_EQ(routingRecords(store), 3) << "the shutdown removes the instances, not their records";
  // With the old log name, the next wait could be met by the first run's text and the comparison
  // would prove nothing.
  router.nextLog();
  router.start();
  ASSERT_TRUE(router.waitForLog("Neighbor n1 defined.")) << router.logText();
  EXPECT_EQ(configurationLines(router.logText()), first);
  EXPECT_EQ(router.stop(), 0);
}

TEST(RoutingStoreProgram, TwoRoutersOnLoopbackListenConnectAndAssignTheirLink) {
  vexa::test::TempDirectory directory;
  const uint16_t portA = freePort(), portB = freePort();
  auto neighbor = [](const char* router, const char* name, uint16_t remote, uint16_t local) {
    return std::string("neighbor:") + router + "/" + name +
           "/nadr=127.0.0.1/rprt=" + std::to_string(remote) + "/lprt=" + std::to_string(local);
  };
  const std::string storeA = directory.path("a.store"), storeB = directory.path("b.store");
  // The ports are crossed: ra listens on portA and dials portB, while rb listens on portB and
  // dials portA.
  ASSERT_TRUE(writeStore(storeA, {"router:ra", neighbor("ra", "rb", portB, portA)}));
  ASSERT_TRUE(writeStore(storeB, {"router:rb", neighbor("rb", "ra", portA, portB)}));
  Router b(storeB), a(storeA);
  b.start({"-debug", "6"});
  // Router b listens before a starts, so a's first attempt to connect already finds an open port.
  ASSERT_TRUE(b.waitListening(portB)) << b.logText();
  a.start({"-debug", "6"});
  ASSERT_TRUE(a.waitListening(portA)) << a.logText();
  ASSERT_TRUE(a.waitForLog("Assigned ipq ")) << a.logText();
  const std::string log = a.logText();
  const size_t assigned = log.find("Assigned ipq ");
  // The search is cut at the end of the line, so " to rb." must belong to the assignment itself
  // and not to some later message.
  EXPECT_NE(log.substr(assigned, log.find('\n', assigned) - assigned).find(" to rb."),
            std::string::npos)
      << log;
  EXPECT_TRUE(b.waitForLog("onNeighborConnect.")) << "the accepted link\n" << b.logText();
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

}  // namespace
