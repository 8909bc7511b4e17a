// Daemons on test hosts: real qvd processes in network namespaces on one
// bridge, with applications of this process (on threads that entered the
// hosts' namespaces) publishing and listening through them. Raw datagrams
// from another host, hostile ones among them; transfers between two and
// three daemons of 10 B to 1 MiB messages, in order; loss from the
// daemon's "-loss" and from nftables rules; blackouts longer than the
// reliability; a capture of the KOAL packets on the wire; a daemon
// restart; shutdown under traffic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/host_transport.h"
#include "support/packet_capture.h"
#include "support/test_hosts.h"
#include "util/byte_order.h"
#include "vexa.h"

namespace {

using vexa::test::TestHosts;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7601";
constexpr uint16_t kServicePort = 7601;
constexpr const char* kGroup = "239.77.0.1";
constexpr uint32_t kKoalMagic = 0x88FA6923;
constexpr uint32_t kMessageMagic = 0x9955EEAA;
constexpr uint32_t kMiB = 1048576;

std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }

// What one application has received: the numbers of the test messages in
// arrival order, broken ones, and the advisories by subject with their
// "lost" counts.
struct Received {
  std::mutex lock;
  std::map<uint32_t, std::vector<uint32_t>> numbers;  // sender -> numbers
  size_t broken = 0;
  size_t probes = 0;
  std::vector<std::pair<std::string, uint32_t>> advisories;
  size_t count(uint32_t sender) {
    std::lock_guard hold(lock);
    return numbers[sender].size();
  }
  size_t advisoriesWith(const std::string& part) {
    std::lock_guard hold(lock);
    size_t found = 0;
    for (auto& [subject, lost] : advisories) found += subject.find(part) != std::string::npos;
    return found;
  }
  uint64_t lostWith(const std::string& part) {
    std::lock_guard hold(lock);
    uint64_t sum = 0;
    for (auto& [subject, lost] : advisories)
      if (subject.find(part) != std::string::npos) sum += lost;
    return sum;
  }
};

// The size of test message n: mostly small, some of 64 KiB, every
// thousandth of 1 MiB; the last byte carries n.
uint32_t sizeOf(uint32_t n) {
  if (n % 1000 == 999) return kMiB;
  if (n % 100 == 50) return 65536;
  return 10 + (n * 37) % 1500;
}

void onData(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  uint32_t n = 0, sender = 0;
  const void* data = nullptr;
  uint32_t size = 0;
  bool ok = vexaMsg_GetU32Ex(message, "n", &n, 0) == VEXA_SUCCESS &&
            vexaMsg_GetU32Ex(message, "from", &sender, 0) == VEXA_SUCCESS &&
            vexaMsg_GetOpaqueEx(message, "data", &data, &size, 0) == VEXA_SUCCESS;
  ok = ok && size == sizeOf(n) && static_cast<const unsigned char*>(data)[size - 1] == (n & 0xFF);
  std::lock_guard hold(received->lock);
  if (ok)
    received->numbers[sender].push_back(n);
  else
    ++received->broken;
}

void onProbe(vexaEvent, vexaMsg, void* closure) {
  auto* received = static_cast<Received*>(closure);
  std::lock_guard hold(received->lock);
  ++received->probes;
}

void onAdvisory(vexaEvent, vexaMsg message, void* closure) {
  auto* received = static_cast<Received*>(closure);
  const char* subject = nullptr;
  vexaMsg_GetSendSubject(message, &subject);
  uint32_t lost = 0;
  vexaMsg_GetU32Ex(message, "lost", &lost, 0);
  std::lock_guard hold(received->lock);
  received->advisories.emplace_back(subject != nullptr ? subject : "", lost);
}

class KoalHosts : public ::testing::Test {
 protected:
  explicit KoalHosts(int hosts = 2) : hosts_(hosts) {}
  void SetUp() override {
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    opened_ = true;
  }
  void TearDown() override {
    if (!opened_) return;
    for (vexaEvent event : events_) vexaEvent_DestroyEx(event, nullptr);
    for (vexaTransport transport : transports_) vexaTransport_Destroy(transport);
    // Every daemon stops cleanly, without a sanitizer report.
    for (int host = 0; host < hosts_.count(); ++host) {
      vexa::test::DaemonProcess* daemon = hosts_.daemon(host);
      if (daemon == nullptr) continue;
      EXPECT_EQ(hosts_.stopDaemon(host), 0) << hosts_.daemonLog(host);
      EXPECT_EQ(daemon->standardError().find("Sanitizer"), std::string::npos)
          << daemon->standardError();
    }
    vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    vexa_Close();
    for (auto* received : received_) delete received;
  }

  void startDaemon(int host, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"-reliability", std::to_string(reliability_)});
    ASSERT_TRUE(hosts_.startDaemon(host, VEXA_QVD_PATH, kListenPort, arguments))
        << hosts_.daemonLog(host);
  }
  // An application on the host, connected to the host's daemon.
  vexaTransport connect(int host, std::string network = {}) {
    if (network.empty()) network = networkOf(host);
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport made =
        vexa::test::connectOnHost(hosts_, host, kService, network, kListenPort, &status);
    EXPECT_EQ(status, VEXA_SUCCESS);
    transports_.push_back(made);
    return made;
  }
  // Closes the application's transport (before its daemon goes, so that
  // it does not try to reconnect from outside the host).
  void disconnect(vexaTransport transport) {
    std::erase(transports_, transport);
    vexaTransport_Destroy(transport);
  }
  Received* listen(vexaTransport on, vexaEventCallback callback, const char* subject,
                   Received* into = nullptr) {
    if (into == nullptr) received_.push_back(into = new Received);
    vexaEvent event = 0;
    EXPECT_EQ(vexaEvent_CreateListener(&event, queue_, callback, on, subject, into), VEXA_SUCCESS);
    events_.push_back(event);
    return into;
  }
  template <typename Condition>
  bool dispatchUntil(Condition condition, std::chrono::seconds patience = vexa::test::kPatience) {
    auto deadline = Clock::now() + patience;
    while (!condition() && Clock::now() < deadline) vexaQueue_TimedDispatch(queue_, 0.02);
    return condition();
  }
  void dispatchFor(std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) vexaQueue_TimedDispatch(queue_, 0.02);
  }
  static void publish(vexaTransport from, const char* subject, uint32_t sender, uint32_t n) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, subject);
    vexaMsg_AddU32Ex(message, "n", n, 0);
    vexaMsg_AddU32Ex(message, "from", sender, 0);
    std::vector<unsigned char> data(sizeOf(n), static_cast<unsigned char>(n * 7));
    data.back() = static_cast<unsigned char>(n & 0xFF);
    vexaMsg_AddOpaqueEx(message, "data", data.data(), static_cast<uint32_t>(data.size()), 0);
    EXPECT_EQ(vexaTransport_Send(from, message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // Probes from the sender until every listener has seen one, so that
  // the numbered messages find every path open.
  void settle(vexaTransport from, const std::vector<Received*>& probes) {
    ASSERT_TRUE(dispatchUntil([&] {
      publish(from, "koal.probe", 0, 0);
      dispatchFor(std::chrono::milliseconds(50));
      for (Received* each : probes) {
        std::lock_guard hold(each->lock);
        if (each->probes == 0) return false;
      }
      return true;
    }));
  }
  // Every number from 0 to count - 1 of the sender, once and in order.
  static void expectInOrder(Received* received, uint32_t sender, uint32_t count) {
    std::lock_guard hold(received->lock);
    const std::vector<uint32_t>& got = received->numbers[sender];
    ASSERT_EQ(got.size(), count);
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(got[i], i) << "at " << i;
    EXPECT_EQ(received->broken, 0u);
  }
  // Waits until the host's daemon has joined the group.
  bool joined(int host) {
    auto deadline = Clock::now() + vexa::test::kPatience;
    while (Clock::now() < deadline) {
      if (hosts_.output(host, "cat /proc/net/igmp").find(groupHex()) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static std::string groupHex() {
    in_addr group{};
    inet_pton(AF_INET, kGroup, &group);
    char text[16];
    std::snprintf(text, sizeof text, "%08X", group.s_addr);
    return text;
  }

  // Sends `count` numbered messages from one sender to the listeners and
  // checks that each listener gets all of them in order.
  void transfer(vexaTransport from, uint32_t sender, const std::vector<Received*>& to,
                uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) publish(from, "koal.data", sender, n);
    EXPECT_TRUE(dispatchUntil([&] {
      for (Received* each : to)
        if (each->count(sender) < count) return false;
      return true;
    })) << "daemon logs: "
        << hosts_.daemonLog(0) << "\n---\n"
        << hosts_.daemonLog(1);
    for (Received* each : to) expectInOrder(each, sender, count);
  }

  int reliability_ = 60;
  TestHosts hosts_;
  vexaQueue queue_ = 0;
  bool opened_ = false;
  std::vector<vexaEvent> events_;
  std::vector<vexaTransport> transports_;
  std::vector<Received*> received_;
};

// A datagram sender inside a host's namespace.
struct RawSender {
  RawSender(const TestHosts& hosts, int host) {
    hosts.within(host, [&] {
      socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      in_addr interface {};
      inet_pton(AF_INET, TestHosts::address(host).c_str(), &interface);
      setsockopt(socket_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    });
  }
  ~RawSender() { ::close(socket_); }
  void send(const std::vector<unsigned char>& bytes) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(kServicePort);
    inet_pton(AF_INET, kGroup, &where.sin_addr);
    sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&where),
           sizeof where);
  }
  int socket_ = -1;
};

// A KOAL header of `size` bytes (at least 24) with the given fields.
std::vector<unsigned char> koalPacket(size_t size, uint32_t magic, uint16_t type, uint32_t sequence,
                                      const char* source) {
  std::vector<unsigned char> bytes(size, 0);
  if (size >= 4) vexa::storeU32BE(bytes.data(), magic);
  if (size >= 8) {
    in_addr address{};
    inet_pton(AF_INET, source, &address);
    std::memcpy(bytes.data() + 4, &address.s_addr, 4);
  }
  if (size >= 12) vexa::storeU32BE(bytes.data() + 8, 12345);
  if (size >= 16) {
    in_addr group{};
    inet_pton(AF_INET, kGroup, &group);
    std::memcpy(bytes.data() + 12, &group.s_addr, 4);
  }
  if (size >= 18) vexa::storeU16BE(bytes.data() + 16, type);
  if (size >= 20) vexa::storeU16BE(bytes.data() + 18, 0x4001);
  if (size >= 24) vexa::storeU32BE(bytes.data() + 20, sequence);
  return bytes;
}

TEST_F(KoalHosts, RawDatagramsFromAnotherHostAreCheckedCountedAndDropped) {
  startDaemon(0);
  vexaTransport local = connect(0);
  Received* advisories = listen(local, onAdvisory, "_QV.>");
  ASSERT_TRUE(joined(0));
  // The group joined by the receive network is one kernel membership,
  // and the send socket is on a port the system chose.
  const std::string igmp = hosts_.output(0, "cat /proc/net/igmp");
  size_t memberships = 0;
  for (size_t at = igmp.find(groupHex()); at != std::string::npos;
       at = igmp.find(groupHex(), at + 1))
    ++memberships;
  EXPECT_EQ(memberships, 1u) << igmp;
  const std::string sockets = hosts_.output(0, "ss -uanH");
  EXPECT_NE(sockets.find(":" + std::string(kService)), std::string::npos) << sockets;

  RawSender raw(hosts_, 1);
  const char* peer = "10.77.0.2";
  std::vector<std::vector<unsigned char>> hostile = {
      std::vector<unsigned char>(10, 0xFF),                    // short
      koalPacket(19, 0xDEADBEEF, 1, 1001, peer),               // too short to read
      koalPacket(20, 0xDEADBEEF, 1, 1001, peer),               // wrong magic: logged
      koalPacket(23, kKoalMagic, 3, 1001, peer),               // request shorter than 24
      koalPacket(24, kKoalMagic, 2, 1001, peer),               // kind 2: ignored
      koalPacket(24, kKoalMagic, 200, 1001, peer),             // unknown kind
      koalPacket(31, kKoalMagic, 1, 1001, peer),               // data without fragment fields
      koalPacket(24, kKoalMagic, 4, 1010, peer),               // keep-alive from a stranger
      koalPacket(24, kKoalMagic, 5, 1010, peer),               // reject from a stranger
      koalPacket(24, kKoalMagic, 1, 1001, "0.0.0.0"),          // source id 0
      koalPacket(24, kKoalMagic, 1, 1001, "255.255.255.255"),  // source id all ones
  };
  std::vector<unsigned char> lying = koalPacket(42, kKoalMagic, 1, 1001, peer);
  vexa::storeU32BE(lying.data() + 24, 100000);  // total
  vexa::storeU16BE(lying.data() + 28, 1000);    // fragment longer than the datagram
  hostile.push_back(lying);
  std::vector<unsigned char> hugeTotal = koalPacket(32 + 16, kKoalMagic, 1, 1001, peer);
  vexa::storeU32BE(hugeTotal.data() + 24, 0xFFFFFFF0);
  vexa::storeU16BE(hugeTotal.data() + 28, 16);
  vexa::storeU16BE(hugeTotal.data() + 30, 1);
  hostile.push_back(hugeTotal);
  std::vector<unsigned char> longList = koalPacket(24 + 8, kKoalMagic, 3, 5000, peer);
  hostile.push_back(longList);  // a list length far beyond the datagram
  for (int round = 0; round < 20; ++round)
    for (const auto& datagram : hostile) raw.send(datagram);

  EXPECT_TRUE(dispatchUntil([&] { return advisories->advisoriesWith("DATALOSS.INBOUND") > 0; }))
      << hosts_.daemonLog(0);
  // The advisory may come before the daemon has logged the later datagrams.
  auto logged = [&](const char* line) {
    return dispatchUntil([&] { return hosts_.daemonLog(0).find(line) != std::string::npos; });
  };
  EXPECT_TRUE(logged("malformed incoming packet from host 10.77.0.2")) << hosts_.daemonLog(0);
  EXPECT_TRUE(logged("bad packet from host 10.77.0.2 with source id 0.")) << hosts_.daemonLog(0);
  // Still serving: a message published here comes back to a listener.
  Received* data = listen(local, onData, "koal.data");
  Received* probes = listen(local, onProbe, "koal.probe");
  settle(local, {probes});
  transfer(local, 7, {data}, 10);
  disconnect(local);
  EXPECT_EQ(hosts_.stopDaemon(0), 0);
}

TEST_F(KoalHosts, AGroupNamedTwiceIsOneKernelMembershipUntilTheNetworkCloses) {
  reliability_ = 1;  // the network closes reliability + 5 s after its last user
  startDaemon(0);
  vexaTransport twice = connect(0, "10.77.0.1;239.77.0.1,239.77.0.1");
  ASSERT_TRUE(joined(0));
  auto memberships = [&] {
    const std::string igmp = hosts_.output(0, "cat /proc/net/igmp");
    size_t count = 0;
    for (size_t at = igmp.find(groupHex()); at != std::string::npos;
         at = igmp.find(groupHex(), at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(memberships(), 1u);
  disconnect(twice);
  auto deadline = Clock::now() + vexa::test::kPatience;
  while (memberships() != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(memberships(), 0u) << hosts_.daemonLog(0);
  EXPECT_EQ(hosts_.daemonLog(0).find("IP_DROP_MEMBERSHIP"), std::string::npos);
  // The receive and inbox networks shared the port's listen socket; it
  // closed with the last of them.
  const std::string sockets = hosts_.output(0, "ss -uanH");
  EXPECT_EQ(sockets.find(":" + std::string(kService) + " "), std::string::npos) << sockets;
}

TEST_F(KoalHosts, ASecondNetworkOnThePortMustAgreeWithTheFirst) {
  startDaemon(0);
  connect(0);
  ASSERT_TRUE(joined(0));
  struct Case {
    const char* network;
    bool accepted;
    const char* logged;
  } cases[] = {
      {"127.0.0.1", false,
       "Unable to create transport on UDP port 7601. The transport creation call which failed "
       "specified '7601' for the service parameter and '127.0.0.1' for the network parameter, "
       "which requests the port to be bound to interface with IP address 127.0.0.1. Meanwhile, "
       "a previously created transport specified '7601' for the service parameter and "
       "'10.77.0.1;239.77.0.1' for the network parameter which caused  UDP port 7601 to be "
       "bound to the interface with IP address 10.77.0.1."},
      {"10.77.0.1;239.77.0.1;239.77.0.5", false,
       "caused the send address for the port to be bound to 239.77.0.1, while current transport "
       "specifies network as '10.77.0.1;239.77.0.1;239.77.0.5' which requests the send address "
       "to be bound to 239.77.0.5."},
      {"10.77.0.1;239.77.0.2;239.77.0.1", false,
       "Current transport by specifying network as '10.77.0.1;239.77.0.2;239.77.0.1' requests "
       "daemon to join multicast group 239.77.0.2, while transport previously created on this port "
       "by "
       "specifying network as '10.77.0.1;239.77.0.1' did not express an interest"},
      {"10.77.0.1;239.77.0.1,239.77.0.3", false,
       "meaning that it wishes to listen to 1 multicast groups, while current transport "
       "specifies network as '10.77.0.1;239.77.0.1,239.77.0.3', which requests daemon to join 2 "
       "multicast group(s)."},
      {"10.77.0.1;239.77.0.1", true, nullptr},
  };
  for (const Case& each : cases) {
    vexaStatus status = VEXA_SUCCESS;
    vexaTransport made =
        vexa::test::connectOnHost(hosts_, 0, kService, each.network, kListenPort, &status);
    if (status == VEXA_SUCCESS) transports_.push_back(made);
    EXPECT_EQ(status == VEXA_SUCCESS, each.accepted) << each.network;
    if (each.logged != nullptr) {
      EXPECT_NE(hosts_.daemonLog(0).find(each.logged), std::string::npos) << each.network << "\n"
                                                                          << hosts_.daemonLog(0);
    }
  }
}

TEST_F(KoalHosts, TwoDaemonsCarryTenThousandMessagesInOrder) {
  startDaemon(0);
  startDaemon(1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* data = listen(receiver, onData, "koal.data");
  Received* probes = listen(receiver, onProbe, "koal.probe");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  transfer(sender, 1, {data}, 10000);
}

TEST_F(KoalHosts, ReusePortDaemonsCarryMessagesInOrder) {
  startDaemon(0, {"-reuse-port", "7650"});
  startDaemon(1, {"-reuse-port", "7650"});
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* data = listen(receiver, onData, "koal.data");
  Received* probes = listen(receiver, onProbe, "koal.probe");
  // The sender's own application gets each message once: the daemon
  // drops its own multicast when it loops back.
  Received* own = listen(sender, onData, "koal.data");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  ASSERT_TRUE(hosts_.setLoss(1, 5, true));  // repairs go through the send socket's thread
  transfer(sender, 1, {data, own}, 2000);
  hosts_.setLoss(1, 0, true);
  // The unicast socket is bound to the reuse-port number.
  EXPECT_NE(hosts_.output(0, "ss -uanH").find(":7650"), std::string::npos);
  for (int host = 0; host < 2; ++host) {
    const std::string log = hosts_.daemonLog(host);
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("unable"), std::string::npos) << log;
  }
}

class KoalThreeHosts : public KoalHosts {
 protected:
  KoalThreeHosts() : KoalHosts(3) {}
};

TEST_F(KoalThreeHosts, ThreeDaemonsCarryTwoSendersToEveryListener) {
  for (int host = 0; host < 3; ++host) startDaemon(host);
  vexaTransport first = connect(0), second = connect(1), third = connect(2);
  Received* atSecond = listen(second, onData, "koal.data");
  Received* atThird = listen(third, onData, "koal.data");
  Received* probesSecond = listen(second, onProbe, "koal.probe");
  Received* probesThird = listen(third, onProbe, "koal.probe");
  Received* probesFirst = listen(first, onProbe, "koal.probe");
  Received* atFirst = listen(first, onData, "koal.data");
  for (int host = 0; host < 3; ++host) ASSERT_TRUE(joined(host));
  settle(first, {probesSecond, probesThird});
  settle(second, {probesFirst, probesThird});
  // Two senders interleaved; every listener elsewhere gets each in order.
  const uint32_t count = 3000;
  for (uint32_t n = 0; n < count; ++n) {
    publish(first, "koal.data", 1, n);
    publish(second, "koal.data", 2, n);
  }
  EXPECT_TRUE(dispatchUntil([&] {
    return atSecond->count(1) == count && atThird->count(1) == count &&
           atThird->count(2) == count && atFirst->count(2) == count;
  }));
  expectInOrder(atSecond, 1, count);
  expectInOrder(atThird, 1, count);
  expectInOrder(atThird, 2, count);
  expectInOrder(atFirst, 2, count);
}

// Loss on the way, from the daemon's own aid or from nftables rules in
// the namespaces; every message still arrives in order and the receiver
// hears of the repairs through summed RETRANSMISSION advisories.
struct LossCase {
  const char* name;
  std::vector<std::string> senderArguments;
  int receiverDropIn, senderDropOut;
};

void PrintTo(const LossCase& loss, std::ostream* out) { *out << loss.name; }

class KoalLoss : public KoalHosts, public ::testing::WithParamInterface<LossCase> {};

TEST_P(KoalLoss, EveryMessageArrivesInOrder) {
  const LossCase& loss = GetParam();
  startDaemon(0, loss.senderArguments);
  startDaemon(1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* data = listen(receiver, onData, "koal.data");
  Received* probes = listen(receiver, onProbe, "koal.probe");
  Received* advisories = listen(receiver, onAdvisory, "_QV.>");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  ASSERT_TRUE(hosts_.setLoss(1, loss.receiverDropIn, true));
  ASSERT_TRUE(hosts_.setLoss(0, loss.senderDropOut, false));
  transfer(sender, 1, {data}, 3000);
  hosts_.setLoss(1, 0, true);
  hosts_.setLoss(0, 0, false);
  const size_t expected = advisories->advisoriesWith("RETRANSMISSION.INBOUND.EXPECTED");
  const uint64_t gaps = advisories->lostWith("RETRANSMISSION.INBOUND.EXPECTED");
  if (loss.receiverDropIn + loss.senderDropOut > 0) {
    EXPECT_GT(expected, 0u);
    EXPECT_GT(gaps, expected) << "later gaps are summed per second";
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, KoalLoss,
                         ::testing::Values(LossCase{"DaemonLossTenPercent", {"-loss", "10"}, 0, 0},
                                           LossCase{"ReceiverDropsFivePercent", {}, 5, 0},
                                           LossCase{"SenderDropsFivePercent", {}, 0, 5}),
                         [](const auto& info) { return info.param.name; });

TEST_F(KoalHosts, ABlackoutLongerThanTheReliabilityIsDataLossAndDeliveryResumes) {
  reliability_ = 2;
  startDaemon(0);
  startDaemon(1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* data = listen(receiver, onData, "koal.data");
  Received* probes = listen(receiver, onProbe, "koal.probe");
  Received* advisories = listen(receiver, onAdvisory, "_QV.>");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  uint32_t n = 0;
  auto sendFor = [&](std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) {
      publish(sender, "koal.data", 1, n++ % 900);  // sizes stay small
      dispatchFor(std::chrono::milliseconds(10));
    }
  };
  sendFor(std::chrono::milliseconds(300));
  ASSERT_TRUE(hosts_.setLoss(1, 100, true));
  sendFor(std::chrono::milliseconds(5000));  // more than twice the reliability
  ASSERT_TRUE(hosts_.setLoss(1, 0, true));
  const size_t before = data->count(1);
  sendFor(std::chrono::milliseconds(500));
  EXPECT_TRUE(dispatchUntil([&] { return advisories->advisoriesWith("DATALOSS.INBOUND") > 0; }))
      << hosts_.daemonLog(1);
  EXPECT_TRUE(dispatchUntil([&] { return data->count(1) > before; }));
  std::lock_guard hold(data->lock);
  EXPECT_EQ(data->broken, 0u);
}

TEST_F(KoalHosts, AStartBlackoutDropsEverythingThenLogsItsEnd) {
  reliability_ = 1;
  startDaemon(0);
  startDaemon(1, {"-start-blackout", "0.01"});
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* probes = listen(receiver, onProbe, "koal.probe");
  Received* advisories = listen(receiver, onAdvisory, "_QV.>");
  ASSERT_TRUE(joined(0) && joined(1));
  // The blackout lasts reliability + 15 seconds from its start; the
  // probes get through once it is over.
  settle(sender, {probes});
  EXPECT_NE(hosts_.daemonLog(1).find("WARNING: Blackout over."), std::string::npos);
  (void)advisories;
}

TEST_F(KoalHosts, ADaemonRestartIsOneDaemonRestartedAdvisory) {
  startDaemon(0);
  startDaemon(1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* probes = listen(receiver, onProbe, "koal.probe");
  Received* advisories = listen(receiver, onAdvisory, "_QV.>");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  disconnect(sender);
  ASSERT_EQ(hosts_.stopDaemon(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new incarnation second
  startDaemon(0);
  {
    std::lock_guard hold(probes->lock);
    probes->probes = 0;
  }
  sender = connect(0);
  settle(sender, {probes});
  dispatchFor(std::chrono::milliseconds(500));
  EXPECT_EQ(advisories->advisoriesWith("DAEMON.RESTARTED"), 1u);
}

TEST_F(KoalHosts, ShutdownUnderTrafficJoinsEveryReceiveThread) {
  startDaemon(0);
  startDaemon(1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* probes = listen(receiver, onProbe, "koal.probe");
  listen(receiver, onData, "koal.data");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  RawSender raw(hosts_, 0);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<unsigned char> junk = koalPacket(24, kKoalMagic, 200, 1, "10.77.0.1");
    while (flooding.load()) raw.send(junk);
  });
  for (uint32_t n = 0; n < 500; ++n) publish(sender, "koal.data", 1, n % 900);
  disconnect(receiver);
  EXPECT_EQ(hosts_.stopDaemon(1), 0) << hosts_.daemonLog(1);
  flooding.store(false);
  flood.join();
}

using Capture = vexa::test::PacketCapture;

// The number of messages packed in a data packet's payload.
int packedMessages(const std::vector<unsigned char>& koal) {
  if (koal.size() < 32 || vexa::loadU16BE(koal.data() + 30) != 0) return 0;
  size_t at = 32;
  int count = 0;
  while (koal.size() - at >= 8 && vexa::loadU32BE(koal.data() + at + 4) == kMessageMagic) {
    const uint32_t length = vexa::loadU32BE(koal.data() + at);
    if (length < 8 || length > koal.size() - at) break;
    at += length;
    ++count;
  }
  return count;
}

TEST_F(KoalHosts, TheWireShowsNumberingPackingRequestsAndKeepAlives) {
  startDaemon(0);
  startDaemon(1);
  Capture capture(hosts_, 1);
  vexaTransport sender = connect(0);
  vexaTransport receiver = connect(1);
  Received* data = listen(receiver, onData, "koal.data");
  Received* probes = listen(receiver, onProbe, "koal.probe");
  ASSERT_TRUE(joined(0) && joined(1));
  settle(sender, {probes});
  ASSERT_TRUE(hosts_.setLoss(1, 20, true));
  // Small messages in a burst share packets.
  const uint32_t count = 2000;
  for (uint32_t n = 0; n < count; ++n) publish(sender, "koal.data", 1, n);
  EXPECT_TRUE(dispatchUntil([&] { return data->count(1) == count; }));
  hosts_.setLoss(1, 0, true);
  // The sender's keep-alives for its highest number, after its last new
  // data packet.
  Clock::time_point lastData{};
  auto keepAlivesAfterBurst = [&](const std::vector<Capture::Packet>& packets) {
    std::vector<Clock::time_point> found;
    uint32_t highest = 0;
    for (const Capture::Packet& packet : packets) {
      const uint16_t type = vexa::loadU16BE(packet.koal.data() + 16);
      const uint32_t sequence = vexa::loadU32BE(packet.koal.data() + 20);
      if (packet.outgoing) continue;
      if (type == 1 && sequence > highest) {
        highest = sequence;
        lastData = packet.at;
        found.clear();
      } else if (type == 4 && sequence >= highest) {
        if (sequence > highest) found.clear();  // the capture missed the last data
        highest = sequence;
        found.push_back(packet.at);
      }
    }
    return found;
  };
  std::vector<Clock::time_point> keepAlives;
  EXPECT_TRUE(dispatchUntil([&] {
    dispatchFor(std::chrono::milliseconds(100));
    keepAlives = keepAlivesAfterBurst(capture.packets());
    return keepAlives.size() >= 2;
  }));
  std::vector<Capture::Packet> packets = capture.packets();
  const Capture::Packet* firstData = nullptr;
  int packed = 0;
  size_t requests = 0;
  for (const Capture::Packet& packet : packets) {
    const uint16_t type = vexa::loadU16BE(packet.koal.data() + 16);
    const uint32_t sequence = vexa::loadU32BE(packet.koal.data() + 20);
    if (type == 1 && !packet.outgoing) {
      if (firstData == nullptr) firstData = &packet;
      packed = std::max(packed, packedMessages(packet.koal));
    } else if (type == 3 && packet.outgoing) {
      ++requests;
      EXPECT_LE(sequence, 800u);  // list bytes: at most 200 numbers
      EXPECT_EQ(sequence % 4, 0u);
      EXPECT_EQ(packet.koal.size(), 24 + sequence);
    }
  }
  ASSERT_NE(firstData, nullptr);
  EXPECT_EQ(vexa::loadU32BE(firstData->koal.data() + 20), 1001u);
  EXPECT_GT(packed, 1);
  EXPECT_GT(requests, 0u);
  // Keep-alives follow the burst with growing gaps.
  ASSERT_GE(keepAlives.size(), 2u);
  EXPECT_GT(keepAlives[1] - keepAlives[0], keepAlives[0] - lastData);
}

// "-rxc-max-loss 50" on three daemons: one receiver loses most of what
// reaches it and keeps asking for the same packets. The sender stops
// serving it (RETRANSMISSION.OUTBOUND.SUPPRESSED on the sender's host),
// the receiver may also stop asking (RETRANSMISSION.INBOUND.REQUEST_NOT_SENT
// on its own host), and the other receiver still gets every message in
// order.
TEST_F(KoalThreeHosts, ExcessiveLossControlSparesTheOthers) {
  reliability_ = 3;
  for (int host = 0; host < 3; ++host) startDaemon(host, {"-rxc-max-loss", "50"});
  vexaTransport sender = connect(0), good = connect(1), lossy = connect(2);
  Received* atGood = listen(good, onData, "koal.data");
  Received* probesGood = listen(good, onProbe, "koal.probe");
  Received* probesLossy = listen(lossy, onProbe, "koal.probe");
  Received* atSender = listen(sender, onAdvisory, "_QV.>");
  Received* atLossy = listen(lossy, onAdvisory, "_QV.>");
  for (int host = 0; host < 3; ++host) ASSERT_TRUE(joined(host));
  settle(sender, {probesGood, probesLossy});
  ASSERT_TRUE(hosts_.setLoss(2, 85, true));
  auto suppressed = [&] { return atSender->advisoriesWith("RETRANSMISSION.OUTBOUND.SUPPRESSED"); };
  // A steady stream of small messages until the sender has refused the
  // lossy receiver and the stream has gone on past it.
  uint32_t sent = 0;
  const auto until = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < until && sent < 8000 && !(suppressed() > 0 && sent >= 1500)) {
    publish(sender, "koal.data", 1, sent++ % 900);
    if (sent % 10 == 0) dispatchFor(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(dispatchUntil([&] { return atGood->count(1) == sent; }))
      << atGood->count(1) << " of " << sent;
  hosts_.setLoss(2, 0, true);
  EXPECT_GT(suppressed(), 0u) << "requests withheld: "
                              << atLossy->advisoriesWith("RETRANSMISSION.INBOUND.REQUEST_NOT_SENT")
                              << "\n"
                              << hosts_.daemonLog(0);
  std::lock_guard hold(atGood->lock);
  const std::vector<uint32_t>& got = atGood->numbers[1];
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i % 900) << "at " << i;
  EXPECT_EQ(atGood->broken, 0u);
}

}  // namespace
