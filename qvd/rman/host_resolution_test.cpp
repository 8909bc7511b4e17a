// A neighbour whose host name resolves only later: the test process runs
// in a mount namespace of its own with a private /etc/hosts bind-mounted
// over the system's (as root; skipped otherwise). The name is first
// logged as unresolved; once the hosts file names it, the neighbour's
// host lookups answer and its connection attempts reach the address.
//
// The namespace is made before the routing engine starts a thread, so
// every thread of the process (the daemon's lookup listener among them)
// sees the private file; the test is a program of its own for that.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rman.h"
#include "rman_config.h"
#include "rman_links.h"
#include "support/inprocess_router.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::InProcessRouter;

constexpr char kLaterHost[] = "later-host.vexa-test";

// Why the private hosts file cannot be put in place; empty once it is.
std::string privateHosts(const std::string& file) {
  if (geteuid() != 0) return "needs root";
  size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  if (threads != 1) return "the process runs threads already";
  std::ofstream(file) << "127.0.0.1 localhost\n";
  if (unshare(CLONE_NEWNS) != 0) return "no mount namespace";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "no private mounts";
  if (mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "no bind mount";
  return "";
}

// A listening socket on loopback that stands for the far router.
class FarEnd {
 public:
  FarEnd() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size);
    port_ = where.sin_port;
  }
  ~FarEnd() { close(fd_); }
  uint16_t port() const { return port_; }  // network order
  bool connectionWaiting() {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HostResolution, AHostThatResolvesLaterIsLoggedThenReached) {
  test::TempDirectory directory;
  const std::string hosts = directory.path("hosts");
  if (const std::string refused = privateHosts(hosts); !refused.empty()) GTEST_SKIP() << refused;
  InProcessRouter router;
  ASSERT_EQ(router.start(), VEXA_SUCCESS);
  FarEnd far;
  char buffer[512];
  ASSERT_EQ(rmanAddInstance("h1", 0, buffer, sizeof buffer), VEXA_SUCCESS) << buffer;
  NeighborRequest request;
  request.instance = "h1";
  request.name = "far";
  request.hostText = kLaterHost;
  request.remotePort = far.port();
  int32_t index = -1;
  ASSERT_EQ(rmanAddNeighbor(request, buffer, sizeof buffer, &index), VEXA_SUCCESS) << buffer;
  EXPECT_NE(router.daemon().logText().find(std::string("Unable to resolve host specification '") +
                                           kLaterHost + "'."),
            std::string::npos);
  auto address = [&] {
    uint32_t got = 0;
    router.entered("h1", [&](RouterInstance* at) { got = at->interfaces[index]->remoteAddress; });
    return got;
  };
  EXPECT_EQ(address(), kAllOnesAddress);
  std::ofstream(hosts, std::ios::app) << "127.0.0.1 " << kLaterHost << "\n";
  // Each send to the neighbour without a link counts an attempt: a host
  // lookup every fourth, a connection every second once it is resolved.
  vexaMsg message = nullptr;
  ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  ASSERT_EQ(vexaMsg_SetSendSubject(message, "_QVRD.P"), VEXA_SUCCESS);
  const bool reached = eventually([&] {
    router.entered("h1", [&](RouterInstance*) { rmanSend(index, false, false, message); });
    return far.connectionWaiting();
  });
  vexaMsg_Destroy(message);
  EXPECT_EQ(address(), htonl(INADDR_LOOPBACK));
  EXPECT_TRUE(reached) << router.daemon().logText();
}

}  // namespace
}  // namespace vexa::qvd
