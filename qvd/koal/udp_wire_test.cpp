// The socket side of KOAL inside the test process: the accumulator slots,
// the packet loss aids, group membership counting and the send socket on
// real sockets in a test host's namespace, sendUdpPacket's retries, the
// send socket repair, the inbound queue's ownership of buffers and the
// inbound batches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "daemon_network.h"
#include "daemon_start.h"
#include "inbound_processing.h"
#include "inbound_queue.h"
#include "koal.h"
#include "options.h"
#include "os/ipv4_address.h"
#include "packet_loss.h"
#include "priority_listener.h"
#include "profiling.h"
#include "receive_threads.h"
#include "support/log_capture.h"
#include "support/test_hosts.h"
#include "udp_listen_socket.h"
#include "udp_send.h"
#include "udp_send_socket.h"
#include "udp_socket.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

constexpr uint32_t kKiB = 1024;

uint32_t dottedAddress(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

class Wire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resetOptions();
    options().multicastOn = false;  // no priority listener in this process
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    connectEngineUnits();
    ASSERT_EQ(daemonPreInit(), VEXA_SUCCESS);
    ASSERT_EQ(createPacketBufferPools(), VEXA_SUCCESS);
    ASSERT_EQ(createInboundEntryPool(), VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    releaseAccumulatorSlots();
    closeAllSendSockets();
    vexa_Close();
  }
  void SetUp() override {
    resetOptions();
    options().multicastOn = false;
    resetPacketLoss();
  }
};

// A network record with its lock, as the tests need it.
struct TestNetwork : DaemonNetwork {
  TestNetwork() { __vexaMutex_Create(&lock); }
  ~TestNetwork() { __vexaMutex_Destroy(&lock); }
};

// Bytes of one message with a field of `size` bytes, in its wire form.
std::vector<unsigned char> messageBytes(uint32_t size) {
  vexaMsg message = nullptr;
  EXPECT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
  std::vector<unsigned char> payload(size, 0x5A);
  vexaMsg_AddOpaqueEx(message, "data", payload.data(), size, 0);
  const void* bytes = nullptr;
  uint32_t length = 0;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &length);
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(bytes),
                                  static_cast<const unsigned char*>(bytes) + length);
  vexaMsg_Destroy(message);
  return copy;
}

TEST_F(Wire, AccumulatorSlotsShareBuffersAndKeepLargeMessagesApart) {
  // Fill slot 0 to a given use, then ask for a message; the table says
  // whether it lands in the current buffer, a new one or a private one.
  struct Case {
    uint32_t used, length;
    bool sameBuffer, privateBuffer;
    uint32_t offset;
  } cases[] = {
      {900 * kKiB, 800 * kKiB, false, true, 0},            // large, no room: private
      {1000 * kKiB, 100 * kKiB, false, false, 0},          // small, mostly used: new buffer
      {1000 * kKiB, 24 * kKiB, true, false, 1000 * kKiB},  // exactly the room left
      {10 * kKiB, 100, true, false, 10 * kKiB},            // plenty of room
  };
  for (const Case& each : cases) {
    releaseAccumulatorSlots();
    vexaBuffer* filler = nullptr;
    uint32_t offset = 99;
    ASSERT_EQ(allocInboundBuffer(each.used, kClientSlot, &filler, &offset), VEXA_SUCCESS);
    ASSERT_EQ(offset, 0u);
    vexaBuffer* got = nullptr;
    ASSERT_EQ(allocInboundBuffer(each.length, kClientSlot, &got, &offset), VEXA_SUCCESS);
    EXPECT_EQ(got == filler, each.sameBuffer) << each.used << " " << each.length;
    EXPECT_EQ(got->size == each.length, each.privateBuffer) << each.used << " " << each.length;
    EXPECT_EQ(offset, each.offset);
    _vexaBuffer_Release(got);
    _vexaBuffer_Release(filler);
  }
  // A private buffer leaves the slot's buffer in place.
  releaseAccumulatorSlots();
  vexaBuffer *first = nullptr, *large = nullptr, *next = nullptr;
  uint32_t offset = 0;
  ASSERT_EQ(allocInboundBuffer(900 * kKiB, kKoalSlot, &first, &offset), VEXA_SUCCESS);
  ASSERT_EQ(allocInboundBuffer(800 * kKiB, kKoalSlot, &large, &offset), VEXA_SUCCESS);
  ASSERT_EQ(allocInboundBuffer(10, kKoalSlot, &next, &offset), VEXA_SUCCESS);
  EXPECT_EQ(next, first);
  EXPECT_EQ(offset, 900 * kKiB);
  for (vexaBuffer* each : {first, large, next}) _vexaBuffer_Release(each);
}

TEST_F(Wire, PacketLossRatesAndBursts) {
  options().loss = 100;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(simulatePacketLoss(), 1);
  resetPacketLoss();
  options().loss = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(simulatePacketLoss(), 0);
  // One random drop starts a burst that drops everything for 2 seconds.
  resetPacketLoss();
  options().loss = 1;
  options().lostSeconds = 2;
  int calls = 0;
  while (simulatePacketLoss() == 0 && calls < 1000000) ++calls;
  ASSERT_LT(calls, 1000000);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(simulatePacketLoss(), 1);
}

TEST_F(Wire, NoBlackoutWithoutTheOption) {
  options().startBlackout = 0;
  EXPECT_FALSE(blackoutActive());
  EXPECT_EQ(blackoutCheck(), 0);
}

TEST_F(Wire, TheStartBlackoutDropsUntilReliabilityPlusFifteenSeconds) {
  // The daemon's start clock is 0 here, so "elapsed" is the current time.
  double now = 0;
  _vexa_GetCurrentTimeAsDouble(&now);
  options().reliability = 60;
  options().startBlackout = now - 5;  // began 5 s ago: drops
  EXPECT_TRUE(blackoutActive());
  EXPECT_EQ(blackoutCheck(), 1);
  options().startBlackout = now + 30;  // not begun yet: keeps
  EXPECT_EQ(blackoutCheck(), 0);
  EXPECT_TRUE(blackoutActive());
  options().startBlackout = now - 76;  // 60 + 15 s are over: keeps, once logged
  EXPECT_EQ(blackoutCheck(), 0);
  EXPECT_FALSE(blackoutActive());
  options().startBlackout = now - 5;  // never asked again
  EXPECT_EQ(blackoutCheck(), 0);
}

TEST_F(Wire, UnicastDatagramsNameTheirServicePort) {
  struct Case {
    uint32_t length;
    uint16_t field;
    bool passes;
    uint16_t port;
  } cases[] = {
      {30, 0, false, 0},                     // a header naming no port: dropped
      {30, htons(7601), true, htons(7601)},  // the port of the header
      {24, htons(7602), true, htons(7602)},
      {20, 0, true, 99},  // shorter than a header: passes with the caller's port
  };
  for (const Case& each : cases) {
    unsigned char datagram[32] = {};
    std::memcpy(datagram + 18, &each.field, sizeof each.field);
    uint16_t port = 99;
    EXPECT_EQ(packetServicePort(datagram, &port, each.length), each.passes) << each.length;
    EXPECT_EQ(port, each.port) << each.length;
  }
}

TEST_F(Wire, QueueingWithoutAQueueReleasesTheBuffer) {
  TestNetwork network;
  vexaBuffer* buffer = _vexaBuffer_Create(64);
  _vexaBuffer_Retain(buffer);  // the test's own reference, and the one handed over
  queueInboundBuffer(&network, buffer, htons(7600), 1, 2, 10, 0, true, false, 0);
  EXPECT_EQ(__atomic_load_n(&buffer->references, __ATOMIC_SEQ_CST), 1);
  queueInboundBuffer(nullptr, buffer, htons(7600), 1, 2, 10, 0, true, false, 0);
  // The second call took over the last reference.
}

// A list of entries, each holding the given messages.
InboundEntry* makeList(const std::vector<std::vector<unsigned char>>& entries) {
  InboundEntry* head = nullptr;
  InboundEntry** link = &head;
  for (const auto& bytes : entries) {
    DaemonNetwork scratch;
    scratch.inbound = createInboundQueue();
    vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(bytes.size()));
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    queueInboundBuffer(&scratch, buffer, htons(7600), dottedAddress("10.77.0.2"),
                       dottedAddress("239.77.0.1"), static_cast<uint32_t>(bytes.size()), 0, true,
                       false, 0);
    *link = scratch.inbound->head;
    scratch.inbound->head = scratch.inbound->tail = nullptr;
    link = &(*link)->next;
    destroyInboundQueue(scratch.inbound);
    scratch.inbound = nullptr;
  }
  return head;
}

TEST_F(Wire, AFullBatchIsProcessedAndTheNextEntryKept) {
  // More entries than one batch holds: every message is recreated.
  const std::vector<unsigned char> one = messageBytes(8);
  std::vector<std::vector<unsigned char>> entries(kBatchEntries + 904, one);
  TestNetwork network;  // no service: the messages are recreated, then let go
  std::vector<InboundEntry*> batch;
  vexaDpa* messages = _vexaDpa_Create(64);
  bool previousOld = false;
  const uint64_t before = recreatedInboundCount();
  EXPECT_EQ(processInboundList(&network, makeList(entries), batch, messages, &previousOld), 0u);
  EXPECT_EQ(recreatedInboundCount() - before, entries.size());
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(messages->count, 0);
  _vexaDpa_Destroy(messages);
}

TEST_F(Wire, CorruptBytesSkipOnlyTheRestOfTheirEntry) {
  const std::vector<unsigned char> good = messageBytes(16);
  std::vector<unsigned char> badMagic = good;
  storeU32BE(badMagic.data() + 4, 0x12345678);
  std::vector<unsigned char> lyingLength = good;
  storeU32BE(lyingLength.data(), 100000);
  std::vector<unsigned char> shortLength = good;
  storeU32BE(shortLength.data(), 3);
  auto joined = [](std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    std::vector<unsigned char> entry;
    uint64_t recreated, malformed;
  } cases[] = {
      {joined({good, badMagic, good}), 1, 1},   {joined({good, lyingLength}), 1, 1},
      {joined({shortLength, good}), 0, 1},      {joined({good, good, good}), 3, 0},
      {std::vector<unsigned char>(7, 0), 0, 0},  // less than a message header
  };
  for (const Case& each : cases) {
    TestNetwork network;
    std::vector<InboundEntry*> batch;
    vexaDpa* messages = _vexaDpa_Create(8);
    bool previousOld = false;
    const uint64_t recreated = recreatedInboundCount(), malformed = malformedInboundCount();
    // The entry after the corrupt one is processed normally.
    processInboundList(&network, makeList({each.entry, good}), batch, messages, &previousOld);
    EXPECT_EQ(recreatedInboundCount() - recreated, each.recreated + 1);
    EXPECT_EQ(malformedInboundCount() - malformed, each.malformed);
    _vexaDpa_Destroy(messages);
  }
}

TEST_F(Wire, RandomBytesInEntriesAreSkippedNeverACrash) {
  // Random entries, some starting like a message (magic in place, random
  // length), every one followed by a good message of its own.
  const std::vector<unsigned char> good = messageBytes(12);
  std::vector<std::vector<unsigned char>> entries;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  for (int i = 0; i < 2000; ++i) {
    std::vector<unsigned char> bytes(next() % 64 + 1);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(next() >> 16);
    if (bytes.size() >= 8 && i % 2 == 0) storeU32BE(bytes.data() + 4, 0x9955EEAA);
    entries.push_back(bytes);
  }
  TestNetwork network;
  std::vector<InboundEntry*> batch;
  vexaDpa* messages = _vexaDpa_Create(8);
  bool previousOld = false;
  for (const auto& bytes : entries) {
    const uint64_t recreated = recreatedInboundCount();
    processInboundList(&network, makeList({bytes, good}), batch, messages, &previousOld);
    EXPECT_GE(recreatedInboundCount() - recreated, 1u);  // the good one always
  }
  _vexaDpa_Destroy(messages);
}

// The inbound processing thread marks each batch it processes (the wait
// for entries is left out) while the function profile is on.
TEST_F(Wire, TheInboundThreadMarksItsBatchesInTheFunctionProfile) {
  char key[32];
  std::snprintf(key, sizeof key, " %.0f:\t",
                static_cast<double>(reinterpret_cast<uintptr_t>(&processInboundBuffers)));
  setProfilingMask(kProfileFunctions);
  TestNetwork network;
  ASSERT_EQ(startInboundProcessing(&network), VEXA_SUCCESS);
  const std::vector<unsigned char> one = messageBytes(8);
  vexaBuffer* buffer = _vexaBuffer_Create(static_cast<uint32_t>(one.size()));
  std::memcpy(buffer->data, one.data(), one.size());
  queueInboundBuffer(&network, buffer, htons(7600), dottedAddress("10.77.0.2"),
                     dottedAddress("239.77.0.1"), static_cast<uint32_t>(one.size()), 0, true, false,
                     0);
  // Its count is 1 once the batch is done.
  bool counted = false;
  auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (!counted && std::chrono::steady_clock::now() < deadline) {
    test::LogCapture log;
    dumpProfile(kProfileFunctions);
    for (const std::string& line : log.texts()) {
      const size_t at = line.find(key);
      if (at != std::string::npos && std::atoi(line.c_str() + at + std::strlen(key)) == 1)
        counted = true;
    }
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stopInboundProcessing(&network);
  freeInboundQueue(&network);
  setProfilingMask(0);
  EXPECT_TRUE(counted);
}

// The multicast receive thread marks its work on each datagram (the wait
// for one is left out) while the function profile is on: the datagram's
// line of the profile counts under the call that hands it to KOAL.
TEST_F(Wire, TheReceiveThreadMarksItsDatagramsInTheFunctionProfile) {
  char key[32];
  std::snprintf(key, sizeof key, " %.0f:\t",
                static_cast<double>(reinterpret_cast<uintptr_t>(&koalReceivePacket)));
  // The priority listener makes the receive thread.
  installReceiveThreadHandlers();
  ASSERT_EQ(startPriorityListener(), VEXA_SUCCESS);
  {
    DaemonLock hold;
    signalPriorityListenerGo();
    ASSERT_EQ(waitPriorityListenerReady(), VEXA_SUCCESS);
  }
  setProfilingMask(kProfileFunctions);
  const uint16_t port = htons(test::freePort());
  const uint32_t loopback = dottedAddress("127.0.0.1");
  {
    DaemonLock hold;
    ListenSocket* made = nullptr;
    ASSERT_EQ(startNetworkListen(&made, loopback, port), VEXA_SUCCESS);
  }
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sender, 0);
  const sockaddr_in where = vexa::os::ipv4(loopback, port);
  const unsigned char datagram[24] = {0x88, 0xFA, 0x69, 0x23};  // refused by the filter
  // Datagrams go until one is counted: the thread starts on its own time.
  int counted = 0;
  auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (counted == 0 && std::chrono::steady_clock::now() < deadline) {
    ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&where),
             sizeof where);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::LogCapture log;
    dumpProfile(kProfileFunctions);
    for (const std::string& line : log.texts()) {
      const size_t at = line.find(key);
      if (at != std::string::npos) counted = std::atoi(line.c_str() + at + std::strlen(key));
    }
  }
  ::close(sender);
  setProfilingMask(0);
  releaseListenSocket(port);
  stopPriorityListener();
  EXPECT_GE(counted, 1) << "no receive-thread line in the profile";
}

TEST_F(Wire, OldBacklogIsDroppedOnlyInTheSecondBatchInARow) {
  const std::vector<unsigned char> one = messageBytes(8);
  TestNetwork network;
  std::vector<InboundEntry*> batch;
  vexaDpa* messages = _vexaDpa_Create(8);
  options().reliability = 1;
  auto aged = [&](int count) {
    InboundEntry* list = makeList(std::vector<std::vector<unsigned char>>(count, one));
    for (InboundEntry* each = list; each != nullptr; each = each->next)
      each->receiveTime = cachedClock() - 100;
    return list;
  };
  bool previousOld = false;
  EXPECT_EQ(processInboundList(&network, aged(3), batch, messages, &previousOld), 0u);
  EXPECT_TRUE(previousOld);
  EXPECT_EQ(processInboundList(&network, aged(2), batch, messages, &previousOld), 2u);
  EXPECT_EQ(processInboundList(&network, makeList({one}), batch, messages, &previousOld), 0u);
  EXPECT_FALSE(previousOld);
  _vexaDpa_Destroy(messages);
}

// Inside a test host: real sockets in a namespace of their own.
class WireHost : public Wire {
 protected:
  void SetUp() override {
    Wire::SetUp();
    if (!hosts_.ready()) GTEST_SKIP() << hosts_.skipReason();
  }
  static std::string igmpGroups(const std::string& hexGroup) {
    std::ifstream in("/proc/thread-self/net/igmp");
    std::string line;
    int count = 0;
    while (std::getline(in, line))
      if (line.find(hexGroup) != std::string::npos) ++count;
    return std::to_string(count);
  }
  test::TestHosts hosts_{1};
};

TEST_F(WireHost, AGroupJoinedTwiceIsOneKernelMembership) {
  hosts_.within(0, [] {
    const uint32_t interface = dottedAddress(test::TestHosts::address(0).c_str());
    const uint32_t group = dottedAddress("239.77.0.9");
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", group);  // /proc shows the stored word
    uint16_t port = htons(7609);
    vexaSocketHandle socket = createUdpSocket(VEXA_INVALID_SOCKET, &port, true);
    ASSERT_NE(socket, VEXA_INVALID_SOCKET);
    vexaI32Map* memberships = _vexaI32Map_Create(8);
    EXPECT_EQ(joinMulticastGroup(memberships, socket, interface, group), 1);
    EXPECT_EQ(joinMulticastGroup(memberships, socket, interface, group), 1);
    EXPECT_EQ(igmpGroups(hex), "1");
    int32_t count = 0;
    _vexaI32Map_Get(memberships, group, &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(leaveMulticastGroup(memberships, socket, interface, group), 1);
    EXPECT_EQ(igmpGroups(hex), "1");
    EXPECT_EQ(leaveMulticastGroup(memberships, socket, interface, group), 1);
    EXPECT_EQ(igmpGroups(hex), "0");
    EXPECT_EQ(leaveMulticastGroup(memberships, socket, interface, group), 1);  // not joined
    _vexaI32Map_Destroy(memberships);
    closeUdpSocket(socket);
  });
}

TEST_F(WireHost, ARecreatedListenSocketJoinsItsGroupsAgainWithTheSameCounts) {
  hosts_.within(0, [] {
    ListenSocket record;
    __vexaMutex_Create(&record.lock);
    record.port = htons(7617);
    record.interfaceAddress = dottedAddress(test::TestHosts::address(0).c_str());
    record.memberships = _vexaI32Map_Create(8);
    uint16_t port = record.port;
    record.socket = createUdpSocket(VEXA_INVALID_SOCKET, &port, true);
    const uint32_t groups[] = {dottedAddress("239.77.0.11"), dottedAddress("239.77.0.12")};
    for (uint32_t group : groups) {
      joinMulticastGroup(record.memberships, record.socket, record.interfaceAddress, group);
      joinMulticastGroup(record.memberships, record.socket, record.interfaceAddress, group);
    }
    const vexaSocketHandle before = record.socket;
    ASSERT_TRUE(recreateListenSocket(&record));
    EXPECT_NE(record.socket, VEXA_INVALID_SOCKET);
    (void)before;
    for (uint32_t group : groups) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08X", group);
      EXPECT_EQ(igmpGroups(hex), "1");
      int32_t count = 0;
      _vexaI32Map_Get(record.memberships, group, &count);
      EXPECT_EQ(count, 2);
    }
    // The stopping record gives up at once.
    record.stopping.store(true);
    EXPECT_FALSE(recreateListenSocket(&record));
    _vexaI32Map_Destroy(record.memberships);
    record.memberships = nullptr;
    __vexaMutex_Destroy(&record.lock);
  });
}

TEST_F(WireHost, SendSocketIsEphemeralWithTheMulticastInterface) {
  hosts_.within(0, [] {
    const uint32_t interface = dottedAddress(test::TestHosts::address(0).c_str());
    const uint16_t port = htons(7611);
    ASSERT_EQ(addSendSocket(interface, port), VEXA_SUCCESS);
    SendSocketRef record = sendSocketFor(interface, port);
    ASSERT_NE(record, nullptr);
    EXPECT_NE(record->localPort, 0);
    EXPECT_NE(record->localPort, port);
    in_addr chosen{};
    socklen_t size = sizeof chosen;
    ASSERT_EQ(getsockopt(record->socket, IPPROTO_IP, IP_MULTICAST_IF, &chosen, &size), 0);
    EXPECT_EQ(chosen.s_addr, interface);
    // A second network of the same pair shares the socket.
    ASSERT_EQ(addSendSocket(interface, port), VEXA_SUCCESS);
    EXPECT_EQ(sendSocketFor(interface, port), record);
    // 127.0.0.1 gets none.
    DaemonNetwork loopback;
    loopback.interfaceAddress = dottedAddress("127.0.0.1");
    loopback.port = port;
    EXPECT_EQ(openSendSocket(&loopback), VEXA_SUCCESS);
    EXPECT_EQ(sendSocketFor(loopback.interfaceAddress, port), nullptr);
  });
}

TEST_F(WireHost, UnreachableIsNotRetriedOtherFailuresAre) {
  const uint32_t interface = dottedAddress(test::TestHosts::address(0).c_str());
  const uint16_t port = htons(7613);
  hosts_.within(0, [&] { ASSERT_EQ(addSendSocket(interface, port), VEXA_SUCCESS); });
  const unsigned char header[24] = {0x88, 0xFA, 0x69, 0x23};
  struct Case {
    const char* destination;
    bool refused;  // an nftables drop in the output hook fails sendto
    uint64_t attempts;
  } cases[] = {
      {"10.99.0.1", false, 1},   // no route: network unreachable, once
      {"10.77.0.2", true, 101},  // refused by the filter: retried 100 times
      {"10.77.0.2", false, 1},   // delivered at once
  };
  for (const Case& each : cases) {
    ASSERT_TRUE(hosts_.refuseSends(0, each.refused));
    sockaddr_in where = vexa::os::ipv4(dottedAddress(each.destination), htons(7614));
    const uint64_t before = udpSendAttempts();
    sendUdpPacket(interface, port, header, sizeof header, nullptr, 0, &where, true);
    EXPECT_EQ(udpSendAttempts() - before, each.attempts) << each.destination;
    EXPECT_FALSE(sendSocketFor(interface, port)->broken.load());
  }
  hosts_.refuseSends(0, false);
  // Header and payload beyond one datagram are refused before any send.
  std::vector<unsigned char> payload(1500, 0);
  sockaddr_in where = vexa::os::ipv4(dottedAddress("10.77.0.2"), htons(7614));
  const uint64_t before = udpSendAttempts();
  sendUdpPacket(interface, port, header, sizeof header, payload.data(),
                static_cast<uint32_t>(payload.size()), &where, true);
  EXPECT_EQ(udpSendAttempts(), before);
}

TEST_F(WireHost, ABatchSendsItsDatagramsInOrderAndRetriesARefusedOneAsASingleSendWould) {
  const uint32_t interface = dottedAddress(test::TestHosts::address(0).c_str());
  const uint16_t port = htons(7617);
  int receiver = -1;
  hosts_.within(0, [&] {
    ASSERT_EQ(addSendSocket(interface, port), VEXA_SUCCESS);
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = vexa::os::ipv4(interface, htons(7618));
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  });
  ASSERT_GE(receiver, 0);
  // The datagrams queued for the receiver now, in the order they came.
  auto queued = [&] {
    std::vector<std::vector<unsigned char>> got;
    unsigned char bytes[2048];
    for (ssize_t size; (size = recv(receiver, bytes, sizeof bytes, MSG_DONTWAIT)) > 0;)
      got.emplace_back(bytes, bytes + size);
    return got;
  };
  sockaddr_in where = vexa::os::ipv4(interface, htons(7618));
  std::vector<unsigned char> payload(100, 0x5A);
  constexpr uint32_t kDatagrams = 70;
  {
    UdpSendBatch batch;
    for (uint32_t i = 0; i < kDatagrams; ++i) {
      unsigned char header[24] = {0x88, 0xFA, 0x69, 0x23};
      storeU32BE(header + 20, i);
      payload[0] = static_cast<unsigned char>(i);
      sendUdpPacket(interface, port, header, sizeof header, payload.data(),
                    static_cast<uint32_t>(payload.size()), &where, true);
    }
    EXPECT_EQ(queued().size(), 64u) << "two batches of 32 went; six wait";
  }
  std::vector<std::vector<unsigned char>> got = queued();
  ASSERT_EQ(got.size(), kDatagrams - 64);
  for (uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 24u + payload.size());
    EXPECT_EQ(loadU32BE(got[i].data() + 20), 64 + i);
    EXPECT_EQ(got[i][24], static_cast<unsigned char>(64 + i));  // its own payload, copied
  }
  // Refused by the filter: each datagram of the batch is tried 101 times,
  // as a single send is.
  ASSERT_TRUE(hosts_.refuseSends(0, true));
  const sockaddr_in away = vexa::os::ipv4(dottedAddress("10.77.0.2"), htons(7614));
  const uint64_t before = udpSendAttempts();
  {
    UdpSendBatch batch;
    const unsigned char header[24] = {0x88, 0xFA, 0x69, 0x23};
    sendUdpPacket(interface, port, header, sizeof header, nullptr, 0, &away, true);
    sendUdpPacket(interface, port, header, sizeof header, nullptr, 0, &away, true);
  }
  EXPECT_EQ(udpSendAttempts() - before, 2u * 101);
  hosts_.refuseSends(0, false);
  EXPECT_FALSE(sendSocketFor(interface, port)->broken.load());
  ::close(receiver);
}

TEST_F(WireHost, ABrokenSendSocketIsSkippedUntilTheTimerRepairsIt) {
  const uint32_t interface = dottedAddress(test::TestHosts::address(0).c_str());
  const uint16_t port = htons(7615);
  // The repair runs on the timer thread, which lives in the machine's own
  // namespace; a socket made there is enough to see the repair.
  hosts_.within(0, [&] { ASSERT_EQ(addSendSocket(interface, port), VEXA_SUCCESS); });
  SendSocketRef broken = sendSocketFor(interface, port);
  ASSERT_NE(broken, nullptr);
  markSendSocketBroken(broken);
  const unsigned char header[24] = {0x88, 0xFA, 0x69, 0x23};
  sockaddr_in where = vexa::os::ipv4(dottedAddress("10.77.0.2"), htons(7616));
  const uint64_t before = udpSendAttempts();
  sendUdpPacket(interface, port, header, sizeof header, nullptr, 0, &where, true);
  EXPECT_EQ(udpSendAttempts(), before);  // skipped while broken
  auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (sendSocketFor(interface, port) == broken && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SendSocketRef repaired = sendSocketFor(interface, port);
  ASSERT_NE(repaired, broken);
  EXPECT_FALSE(repaired->broken.load());
  EXPECT_NE(repaired->localPort, 0);
}

}  // namespace
}  // namespace vexa::qvd
