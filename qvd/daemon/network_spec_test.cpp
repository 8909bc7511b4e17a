// Interface lookups and service/network specifications against a fixed
// interface table, so that the cases do not depend on the test host. Names
// that must not resolve contain a blank, which the resolver refuses
// without asking a name server.
#include "network_spec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "host_address.h"
#include "netif.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

InterfaceEntry entry(const char* name, const char* address, const char* mask) {
  InterfaceEntry made{};
  _vexa_strncpy(made.name, name, sizeof made.name);
  made.address = ip(address);
  made.mask = ip(mask);
  made.network = made.address & made.mask;
  made.broadcast = made.network | ~made.mask;
  return made;
}

class Specs : public ::testing::Test {
 protected:
  // The default address belongs to the second entry, so a lookup that simply took the first one
  // would fail the tests of the default interface. The table is passed as a span over a member,
  // which lives as long as the test.
  void SetUp() override {
    netifUseTableForTest(table_);
    HostValues host;
    host.defaultAddress = ip("192.168.7.20");
    host.defaultServicePort = htons(7500);
    setHostValuesForTest(host);
  }
  void TearDown() override { releaseHostAddress(); }

  const InterfaceEntry table_[3] = {entry("eth0", "10.0.0.5", "255.255.255.0"),
                                    entry("wlan0", "192.168.7.20", "255.255.0.0"),
                                    entry("loopback", "127.0.0.1", "255.0.0.0")};
};

TEST_F(Specs, ResolveByAddressNameAndNetwork) {
  struct Case {
    const char* text;
    vexaStatus status;
    const char* address;
  };
  const Case cases[] = {
      {"10.0.0.5", VEXA_SUCCESS, "10.0.0.5"},
      {"eth0", VEXA_SUCCESS, "10.0.0.5"},
      {"10", VEXA_SUCCESS, "10.0.0.5"},
      {"10.0.0", VEXA_SUCCESS, "10.0.0.5"},
      {"0xc0.0250", VEXA_SUCCESS, "192.168.7.20"},  // hex and octal parts
      {"loopback", VEXA_SUCCESS, "127.0.0.1"},
      {"127", VEXA_SUCCESS, "127.0.0.1"},
      {"11", kNoSuchInterface, nullptr},
      {"bad name", kNameNotResolved, nullptr},
  };
  for (const Case& c : cases) {
    InterfaceMatch found;
    ASSERT_EQ(netifResolve(c.text, &found), c.status) << c.text;
    // Failing cases carry no address, so there is nothing to convert or compare.
    if (c.address != nullptr) {
      EXPECT_EQ(found.address, ip(c.address)) << c.text;
    }
  }
  std::string tooLong(300, 'a');
  // With 300 characters the name is past the limit of 255, and the call must fail before it
  // touches the null result.
  EXPECT_EQ(netifResolve(tooLong.c_str(), nullptr), kNameNotResolved);
}

TEST_F(Specs, FindByNetworkWithAndWithoutMask) {
  InterfaceMatch found;
  ASSERT_EQ(netifFindByNetwork(ip("192.168.0.0"), 0, &found), VEXA_SUCCESS);
  EXPECT_EQ(found.address, ip("192.168.7.20"));
  EXPECT_EQ(found.broadcast, ip("192.168.255.255"));
  ASSERT_EQ(netifFindByNetwork(ip("10.0.0.77"), ip("255.255.255.0"), &found), VEXA_SUCCESS);
  EXPECT_EQ(found.address, ip("10.0.0.5"));
  EXPECT_EQ(netifFindByNetwork(ip("10.0.1.0"), ip("255.255.255.0"), &found), kNoSuchInterface);
}

TEST(NetworkNumber, Forms) {
  struct Case {
    const char* text;
    bool valid;
    const char* network;
  };
  // "012" is octal for 10, and "08" fails because 8 is no octal digit. "10.1.2.3.4" has one part
  // too many.
  const Case cases[] = {
      {"10", true, "10.0.0.0"},  {"172.16", true, "172.16.0.0"}, {"0x0a", true, "10.0.0.0"},
      {"012", true, "10.0.0.0"}, {"10.1.2.3", true, "10.1.2.3"}, {"10  ", true, "10.0.0.0"},
      {"0", false, nullptr},     {"10.1.2.3.4", false, nullptr}, {"256", false, nullptr},
      {"10x", false, nullptr},   {"08", false, nullptr},         {"", false, nullptr}};
  for (const Case& c : cases) {
    uint32_t network = 0;
    ASSERT_EQ(parseNetworkNumber(c.text, &network), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(network, ip(c.network)) << c.text;
    }
  }
}

// Runs on the real interfaces, so it checks only what must hold on any host.
TEST(InterfaceTable, HostTableEndsWithLoopback) {
  InterfaceEntry* table = nullptr;
  int count = 0;
  ASSERT_EQ(netifGetInterfaceTable(&table, &count), 0);
  // Makes the index count - 1 below valid; ASSERT ends the test here otherwise.
  ASSERT_GE(count, 1);
  ASSERT_LE(count, static_cast<int>(kInterfaceTableSize));
  const InterfaceEntry& last = table[count - 1];
  EXPECT_STREQ(last.name, "loopback");
  EXPECT_EQ(last.address, ip("127.0.0.1"));
  EXPECT_EQ(last.broadcast, ip("127.0.0.1")) << "loopback sends stay on this host";
  EXPECT_EQ(last.mask, ip("255.0.0.0"));
  EXPECT_EQ(last.network, ip("127.0.0.0"));
  for (int i = 0; i + 1 < count; ++i) EXPECT_NE(table[i].address, ip("127.0.0.1"));
  netifFreeInterfaceTable(table);
}

TEST_F(Specs, ServiceTexts) {
  uint16_t port = 0;
  ASSERT_EQ(parseServiceSpec("7500", &port), VEXA_SUCCESS);
  EXPECT_EQ(port, htons(7500));
  ASSERT_EQ(parseServiceSpec("", &port), VEXA_SUCCESS);
  EXPECT_EQ(port, htons(7500));
  ASSERT_EQ(parseServiceSpec(nullptr, &port), VEXA_SUCCESS);
  // Needs the host's service database to list this name for UDP.
  ASSERT_EQ(parseServiceSpec("domain", &port), VEXA_SUCCESS) << "a UDP service name";
  EXPECT_EQ(port, htons(53));
  // The first two are digits outside 1 to 65535, the third mixes in a letter; each is then tried
  // as a service name and must fail there too.
  for (const char* text : {"0", "65536", "75x", "no-such-service"})
    EXPECT_EQ(parseServiceSpec(text, &port), VEXA_SERVICE_NOT_RESOLVED) << text;
}

// The text begins with ";", so the interface part is present but empty, which selects the default
// as an absent one does.
TEST_F(Specs, DefaultInterfaceWithTwoGroups) {
  NetworkSpec spec;
  ASSERT_EQ(parseNetworkSpec("7500", ";224.1.1.1,224.1.1.2", &spec), VEXA_SUCCESS);
  EXPECT_TRUE(spec.defaultInterface);
  EXPECT_EQ(spec.interfaceAddress, ip("192.168.7.20"));
  ASSERT_EQ(spec.groupCount, 2u);
  EXPECT_EQ(spec.groups[0], ip("224.1.1.1"));
  EXPECT_EQ(spec.groups[1], ip("224.1.1.2"));
  EXPECT_EQ(spec.sendAddress, ip("224.1.1.1"));
  EXPECT_EQ(spec.port, htons(7500));
}

// The empty middle part leaves no groups, so the broadcast address of eth0 becomes the single
// group.
TEST_F(Specs, NamedInterfaceWithSendAddressAndNoGroups) {
  NetworkSpec spec;
  ASSERT_EQ(parseNetworkSpec("", "eth0;;10.0.0.255", &spec), VEXA_SUCCESS);
  EXPECT_FALSE(spec.defaultInterface);
  EXPECT_EQ(spec.interfaceAddress, ip("10.0.0.5"));
  ASSERT_EQ(spec.groupCount, 1u);
  EXPECT_EQ(spec.groups[0], ip("10.0.0.255"));
  EXPECT_EQ(spec.sendAddress, ip("10.0.0.255"));
}

TEST_F(Specs, NoNetworkTextUsesTheDefaultInterfaceBroadcast) {
  NetworkSpec spec;
  ASSERT_EQ(parseNetworkSpec(nullptr, nullptr, &spec), VEXA_SUCCESS);
  EXPECT_TRUE(spec.defaultInterface);
  EXPECT_EQ(spec.groupCount, 1u);
  EXPECT_EQ(spec.sendAddress, ip("192.168.255.255"));
}

TEST_F(Specs, RefusedSpecificationsLogTheirReason) {
  struct Case {
    const char* service;
    const char* network;
    vexaStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"", "eth0;10.1.1.1", VEXA_NETWORK_NOT_RESOLVED,
       "illegal multicast address 10.1.1.1 in network specification 'eth0;10.1.1.1'"},
      {"", "10.9.9.9", VEXA_NETWORK_NOT_RESOLVED,
       "unable to resolve network specification ('10.9.9.9')"},
      {"", "eth0;;bad name", VEXA_NETWORK_NOT_RESOLVED,
       "illegal send address bad name in network specification 'eth0;;bad name'"},
      {"", "eth0;localhost", VEXA_NETWORK_NOT_RESOLVED,
       "illegal multicast address localhost in network specification 'eth0;localhost'"},
      {"75x", "eth0", VEXA_SERVICE_NOT_RESOLVED, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps a message of an earlier case from satisfying a later one.
    test::LogCapture log;
    NetworkSpec spec;
    EXPECT_EQ(parseNetworkSpec(c.service, c.network, &spec), c.status) << c.network;
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
  }
}

TEST_F(Specs, TheBroadcastAddressCountsAsAGroup) {
  NetworkSpec spec;
  ASSERT_EQ(parseNetworkSpec("", "eth0;10.0.0.255 224.9.9.9", &spec), VEXA_SUCCESS);
  ASSERT_EQ(spec.groupCount, 2u);
  EXPECT_EQ(spec.sendAddress, ip("10.0.0.255"));
}

TEST_F(Specs, AtMostSixtyThreeGroupsAreRead) {
  std::string network = "eth0;";
  for (int i = 1; i <= 64; ++i) network += "224.2.0." + std::to_string(i) + ",";
  NetworkSpec spec;
  ASSERT_EQ(parseNetworkSpec("", network.c_str(), &spec), VEXA_SUCCESS);
  EXPECT_EQ(spec.groupCount, 63u);
  EXPECT_EQ(spec.groups[62], ip("224.2.0.63"));
}

// The group part has 5009 characters, of which the first 1023, all commas, are kept. No group is
// found, and the count of 1 is the broadcast address put in instead.
TEST_F(Specs, LongPartsAreCutNotOverrun) {
  std::string network = "eth0;" + std::string(5000, ',') + "224.3.3.3";
  NetworkSpec spec;
  EXPECT_EQ(parseNetworkSpec("", network.c_str(), &spec), VEXA_SUCCESS);
  EXPECT_EQ(spec.groupCount, 1u) << "the group past the cut is not read";
}

}  // namespace
}  // namespace vexa::qvd
