// Helpers of the tests that run routing daemons (qvrd) on test hosts: the
// names their local networks' sources get, and the store a daemon starts
// on. The test program defines VEXA_STORE_WRITER_PATH.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/pages_daemon.h"
#include "support/test_certificates.h"
#include "support/test_hosts.h"
#include "vexa.h"

namespace vexa::test {

// A dotted IPv4 address as its eight hexadecimal digits.
inline std::string hexAddress(const std::string& dotted) {
  in_addr parsed{};
  inet_pton(AF_INET, dotted.c_str(), &parsed);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", ntohl(parsed.s_addr));
  return hex;
}

// The source name of a router's local network: its address in
// hexadecimal, '/' and the network's name.
inline std::string lanSourceName(const std::string& dotted, const std::string& lan) {
  return hexAddress(dotted) + "/" + lan;
}

// Writes a routing daemon's store anew: the prepared certificate slot,
// the router record of `name` and the records (the store writer's
// descriptions); 0 when it wrote them all.
inline int writeRouterStore(const std::string& store, const std::string& name,
                            const std::vector<std::string>& records) {
  std::remove(store.c_str());
  std::vector<std::string> all = {preparedSlotZero(), "router:" + name};
  all.insert(all.end(), records.begin(), records.end());
  return writeTestStore(store, all);
}

// A test of daemons on test hosts (skipped without root): the library is
// open while it runs, and every host's daemon stops at its end. A test
// that holds transports of its own lets them go before calling TearDown.
class RoutingHostsTest : public ::testing::Test {
 protected:
  explicit RoutingHostsTest(int hosts) : hosts_(hosts) {}
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    opened_ = true;
  }
  void TearDown() override {
    if (!opened_) return;
    for (int host = 0; host < hosts_.count(); ++host) hosts_.stopDaemon(host);
    vexa_Close();
  }
  bool logged(int host, const std::string& text) {
    return eventually([&] { return hosts_.daemonLog(host).find(text) != std::string::npos; });
  }

  TestHosts hosts_;
  TempDirectory directory_;
  bool opened_ = false;
};

}  // namespace vexa::test
