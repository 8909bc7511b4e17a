// The test hosts with more than one network: a host on two networks
// reaches each over its own interface and address, hosts on different
// networks do not reach each other, and a host's interface on one network
// can be cut off without touching the other. Needs root.
#include "support/test_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using vexa::test::TestHosts;

constexpr uint16_t kPort = 7591;

sockaddr_in endpoint(const std::string& address) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(kPort);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  return where;
}

// Whether a TCP connection from the host to the address is made within a
// second.
bool reaches(const TestHosts& hosts, int host, const std::string& address) {
  bool connected = false;
  hosts.within(host, [&] {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in where = endpoint(address);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd wait{socket, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::poll(&wait, 1, 1000) == 1 &&
                  getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(socket);
  });
  return connected;
}

// A listening socket on every address of the host.
int listenOn(const TestHosts& hosts, int host) {
  int listening = -1;
  hosts.within(host, [&] {
    listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in any = endpoint("0.0.0.0");
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listening, 16) != 0) {
      ::close(listening);
      listening = -1;
    }
  });
  return listening;
}

TEST(TestHostNetworks, AHostOnTwoNetworksReachesEachOverItsOwnInterface) {
  TestHosts hosts(2);  // hosts 0 and 1 on network 0
  if (!hosts.ready()) GTEST_SKIP() << hosts.skipReason();
  const int second = hosts.addNetwork();
  ASSERT_EQ(second, 1);
  const int far = hosts.addHost();
  ASSERT_EQ(far, 2);
  ASSERT_TRUE(hosts.join(0, second));
  ASSERT_TRUE(hosts.join(far, second));
  EXPECT_EQ(hosts.interfaceOn(0, 0), "eth0");
  EXPECT_EQ(hosts.interfaceOn(0, second), "eth1");
  EXPECT_EQ(hosts.interfaceOn(far, second), "eth0");
  EXPECT_EQ(hosts.interfaceOn(1, second), "");
  EXPECT_EQ(TestHosts::address(far, second), "10.77.1.3");

  const int listening = listenOn(hosts, 0);
  ASSERT_GE(listening, 0);
  EXPECT_TRUE(reaches(hosts, 1, TestHosts::address(0, 0)));
  EXPECT_TRUE(reaches(hosts, far, TestHosts::address(0, second)));
  // No host routes between the networks.
  EXPECT_FALSE(reaches(hosts, 1, TestHosts::address(0, second)));
  EXPECT_FALSE(reaches(hosts, far, TestHosts::address(0, 0)));

  // Cut off on the second network only, then back.
  ASSERT_TRUE(hosts.isolate(0, second, true));
  EXPECT_FALSE(reaches(hosts, far, TestHosts::address(0, second)));
  EXPECT_TRUE(reaches(hosts, 1, TestHosts::address(0, 0)));
  ASSERT_TRUE(hosts.isolate(0, second, false));
  EXPECT_TRUE(reaches(hosts, far, TestHosts::address(0, second)));
  ::close(listening);
}

}  // namespace
