// The routing programs qvrd and qvsrd as processes: both keep their
// certificate kit in the "-store" file and refuse to start without one;
// with one they start, register the certificate use of router links with
// the kit (its page lists it), print the neighbour links' line in the
// memory report of the profile, and stop on SIGTERM with exit code 0.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/admin_pages.h"
#include "support/daemon_process.h"
#include "support/namespace_tools.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;
using vexa::test::PageClient;
using vexa::test::plainText;
using vexa::test::readFile;

constexpr char kRouterLinks[] =
    "Routers to Routers (between the routers defined in this daemon and their neighbors)";

class RoutingProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(RoutingProgram, RefusesToStartWithoutAStoreFile) {
  DaemonProcess daemon(GetParam());
  daemon.start({"-listen", std::to_string(freePort()), "-foreground", "-no-multicast"});
  EXPECT_EQ(daemon.waitExit(), 1);
  EXPECT_NE(daemon.standardError().find("Valid -store option must be specified."),
            std::string::npos)
      << daemon.standardError();
}

TEST_P(RoutingProgram, StartsWithAStoreRegistersRouterLinksAndStopsOnSigterm) {
  if (!vexa::test::hasProgram("curl")) GTEST_SKIP() << "needs curl";
  DaemonProcess daemon(GetParam());
  const uint16_t listen = freePort(), https = freePort();
  const std::string log = daemon.path("daemon.log");
  daemon.start({"-listen", std::to_string(listen), "-foreground", "-no-multicast", "-logfile", log,
                "-store", daemon.path("daemon.store"), "-http",
                "127.0.0.1:" + std::to_string(freePort()), "-https",
                "127.0.0.1:" + std::to_string(https)});
  ASSERT_TRUE(daemon.waitListening(listen)) << readFile(log);
  ASSERT_TRUE(daemon.waitListening(https)) << readFile(log);
  const PageClient pages{"https://127.0.0.1:" + std::to_string(https) + "/", {}};
  EXPECT_NE(plainText(pages.get("certificates")).find(kRouterLinks), std::string::npos)
      << "certificate use 2 is registered";
  // The memory report of the profile, written every 5 seconds.
  pages.post("set_profiling", {{"mem", "on"}});
  const std::regex neighbors("\tTo neighbors: {5}( {14}0){3}\\.\n");
  EXPECT_TRUE(vexa::test::eventually([&] { return std::regex_search(readFile(log), neighbors); }))
      << readFile(log);
  EXPECT_EQ(readFile(log).find("Unable to register certificate"), std::string::npos)
      << "the role of router links took the kit's certificate";
  EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Builds, RoutingProgram, ::testing::Values(VEXA_QVRD_PATH, VEXA_QVSRD_PATH),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).ends_with("qvsrd") ? std::string("qvsrd")
                                                                             : std::string("qvrd");
                         });

}  // namespace
