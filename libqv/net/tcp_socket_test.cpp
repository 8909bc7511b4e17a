// The TCP socket layer on loopback: creation and filter registration,
// bind with fallback and a second live listener, connect completion (also
// to a closed port), accepts a filter refuses, receive, peek and the bytes
// a receive must never lose, a whole-transfer send cut short, vectored
// sends cut at the transfer limit, the counters and their rate timer
// through the clock seam, the error tables and buffer vectors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "derror.h"
#include "events_test_support.h"
#include "support/log_capture.h"
#include "tcp_socket_record.h"
#include "tcp_test_support.h"
#include "util/clock.h"

namespace {

using vexa::test::kLoopback;
using vexa::test::Listener;
using vexa::test::RawPeer;
using vexa::test::SocketPair;
using vexa::test::waitUntil;

// Adds nothing to its base; it names the suite and is the fixture on which the frozen-clock one
// further down is built.
class TcpSocket : public vexa::test::OpenLibrary {};

// Waits until the socket's own buffer holds `size` bytes (peeked).
bool peekUntil(vexaTcpSocket* socket, char* buffer, uint32_t size) {
  int32_t count = 0;
  // A short peek leaves its bytes where they are, so the condition can ask again until exactly
  // `size` have come: for 3 bytes, a peek that returns 2 is followed by another. The buffer needs
  // room for `size` bytes.
  return waitUntil([&] {
    return _vexaTcpSocket_Peek(socket, buffer, size, &count) == VEXA_TCP_OK &&
           count == static_cast<int32_t>(size);
  });
}

// The terminating zero is left out, so "abc" gives 3 bytes and the counts in the tests equal the
// visible characters.
std::vector<unsigned char> bytesOf(const char* text) {
  return std::vector<unsigned char>(text, text + std::strlen(text));
}

TEST_F(TcpSocket, FilterTypesMustBeRegistered) {
  vexaTcpSocket* socket = nullptr;
  // This relies on type 3 staying unregistered in the whole test process; the refusing filter
  // further down takes type 2 and so does not disturb it.
  EXPECT_EQ(_vexaTcpSocket_CreateClient(&socket, 3, 5, 0), VEXA_TCP_WRONG_STATE);
  EXPECT_EQ(_vexaTcpSocket_CreateClient(&socket, 5, 5, 0), VEXA_TCP_WRONG_STATE);
  EXPECT_EQ(_vexaTcpSocket_CreateClient(&socket, -1, 5, 0), VEXA_TCP_WRONG_STATE);
  vexaTcpSocketGuilding outside{};
  // Type 0 cannot be registered, yet the client below is created with it: it needs no
  // registration.
  for (int32_t type : {0, 5, -2}) {
    outside.type = type;
    EXPECT_EQ(__vexaTcpSocket_RegisterGuilding(&outside), 0) << type;
  }
  EXPECT_EQ(__vexaTcpSocket_RegisterGuilding(nullptr), 0);
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&socket, 0, 5, 0), VEXA_TCP_OK);
  EXPECT_EQ(_vexaTcpSocket_GetState(socket), VEXA_TCP_STATE_OPEN);
  EXPECT_EQ(__vexaTcpSocket_GetGuildingType(socket), 0);
  _vexaTcpSocket_Destroy(socket);
}

TEST_F(TcpSocket, BindFallsBackToAFreePortAndASecondListenerFails) {
  Listener first;
  vexaTcpSocket* second = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateServer(&second, 0, 5, 0), VEXA_TCP_OK);
  // The last argument decides what a taken port means: with 0 the bind fails, with 1 the same
  // socket gets another port. The failed bind leaves the socket usable for the second try.
  EXPECT_NE(_vexaTcpSocket_Bind(second, kLoopback, first.port, 0), VEXA_TCP_OK);
  EXPECT_EQ(_vexaTcpSocket_Listen(second), VEXA_TCP_WRONG_STATE);  // not bound
  ASSERT_EQ(_vexaTcpSocket_Bind(second, kLoopback, first.port, 1), VEXA_TCP_OK);
  EXPECT_NE(_vexaTcpSocket_GetBoundPort(second), first.port);
  EXPECT_NE(_vexaTcpSocket_GetBoundPort(second), 0);
  // Port 0 with the fallback leaves no port to collide with, so the failure here can come only
  // from the earlier bind.
  EXPECT_EQ(_vexaTcpSocket_Bind(second, kLoopback, 0, 1), VEXA_TCP_FAILED);  // already bound
  _vexaTcpSocket_Destroy(second);
}

TEST_F(TcpSocket, ConnectAcceptAndTransfer) {
  SocketPair pair;
  EXPECT_EQ(_vexaTcpSocket_GetState(pair.client), VEXA_TCP_STATE_CONNECTED);
  EXPECT_EQ(_vexaTcpSocket_GetState(pair.server), VEXA_TCP_STATE_CONNECTED);
  uint32_t address = 0;
  uint16_t port = 0;
  _vexaTcpSocket_GetPeer(pair.server, &address, &port);
  EXPECT_EQ(address, kLoopback);
  EXPECT_NE(port, 0);
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, "hello", 5, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 5);
  char got[16] = {};
  // The bytes may still be on their way when the receive starts; in whole-transfer mode it waits
  // for all 5 instead of returning pending or a part.
  _vexaTcpSocket_SetBlockingMode(pair.server, VEXA_TCP_BLOCKING_WHOLE);
  ASSERT_EQ(_vexaTcpSocket_Recv(pair.server, got, 5, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(got, "hello");
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.client, VEXA_TCP_BYTES_OUT), 5u);
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.server, VEXA_TCP_BYTES_IN), 5u);
  _vexaTcpSocket_ResetStatistics(pair.server);
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.server, VEXA_TCP_BYTES_IN), 0u);
}

TEST_F(TcpSocket, ConnectToAClosedPortFailsThroughTheCompletion) {
  uint16_t closedPort = vexa::test::closedPort();
  vexaTcpSocket* socket = nullptr;
  ASSERT_EQ(_vexaTcpSocket_CreateClient(&socket, 0, 5, 0), VEXA_TCP_OK);
  // The system may refuse a loopback connect at once or leave it pending, so both outcomes are
  // accepted and each has its own checks.
  TcpSocketResult connected = _vexaTcpSocket_Connect(socket, kLoopback, closedPort);
  if (connected == VEXA_TCP_PENDING) {
    char byte;
    int32_t count;
    {
      // Held, the completion cannot run in between.
      vexa::tcp::Hold hold(socket);
      // The completion may have run between the connect call and the hold, so the state is looked
      // at again under the lock. The receive can then take the lock once more on this thread,
      // because it is recursive.
      if (socket->state == VEXA_TCP_STATE_CONNECTING) {
        EXPECT_EQ(_vexaTcpSocket_Recv(socket, &byte, 1, &count), VEXA_TCP_PENDING);
      }
    }
    // The completion stores the socket error before it sets the failed state and wakes the
    // waiters, so the state and the last error can be read as soon as the wait returns.
    EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(socket, -1), VEXA_EOF);
    EXPECT_EQ(_vexaTcpSocket_GetState(socket), VEXA_TCP_STATE_FAILED);
    EXPECT_EQ(_vexaTcpSocket_GetLastError(socket), VEXA_WSAECONNREFUSED);
  } else {
    EXPECT_EQ(connected, VEXA_TCP_REFUSED);
  }
  _vexaTcpSocket_Destroy(socket);
}

// Reading the directory opens a descriptor of its own, which is counted too. Each call has the
// same surplus, so results are good for comparing with each other, not as exact numbers.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A filter whose server side refuses every connection, as a TLS handshake
// that fails at once would.
std::atomic<int> refusals{0};
// At namespace scope because the filter's lambdas capture nothing and can reach the counters only
// this way.
std::atomic<int> refusedCloses{0};

TEST_F(TcpSocket, ARefusedAcceptClosesTheNewSocket) {
  constexpr int32_t kRefusingType = 2;
  // The slots are filled by position, so their order must follow the struct's. The first callback
  // refuses the connection and the second counts the closes that must follow.
  vexaTcpSocketGuilding refusing{kRefusingType,
                                 nullptr,
                                 [](vexaTcpSocket*) -> TcpSocketResult {
                                   refusals++;
                                   return VEXA_TCP_FAILED;
                                 },
                                 [](vexaTcpSocket*) -> TcpSocketResult {
                                   refusedCloses++;
                                   return VEXA_TCP_OK;
                                 },
                                 nullptr,
                                 nullptr,
                                 nullptr};
  ASSERT_EQ(__vexaTcpSocket_RegisterGuilding(&refusing), 1);
  Listener listener(kRefusingType);
  refusals = 0;
  refusedCloses = 0;
  // One descriptor lost per refused connection would raise the count by 64, too much to be taken
  // for chance.
  constexpr int kConnections = 64;
  // Taken once the listener exists, so that its own descriptors are in both counts.
  const size_t before = openDescriptors();
  for (int i = 0; i < kConnections; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The address and the port go in unconverted, so both must already be in network byte order.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = kLoopback;
    where.sin_port = listener.port;
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    vexaTcpSocket* accepted = nullptr;
    TcpSocketResult result = VEXA_TCP_PENDING;
    ASSERT_TRUE(waitUntil([&] {
      result = _vexaTcpSocket_Accept(listener.socket, &accepted, 5);
      return result != VEXA_TCP_PENDING;
    }));
    EXPECT_EQ(result, VEXA_TCP_FAILED);
    EXPECT_EQ(accepted, nullptr);
    // The test's own end must be closed in each round, or the descriptor count at the end would be
    // 64 too high without any leak in the library.
    close(fd);
  }
  EXPECT_EQ(refusals.load(), kConnections);
  EXPECT_EQ(refusedCloses.load(), kConnections) << "the filter frees what it made";
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(_vexaTcpSocket_GetState(listener.socket), VEXA_TCP_STATE_LISTENING);
}

TEST_F(TcpSocket, ABindAddressThatIsNotDottedIsIgnored) {
  setenv("VEXA_BINDADDR", "not-an-address", 1);
  SocketPair pair;
  EXPECT_EQ(_vexaTcpSocket_GetState(pair.client), VEXA_TCP_STATE_CONNECTED);
  setenv("VEXA_BINDADDR", "127.0.0.1", 1);
  SocketPair bound;
  EXPECT_EQ(_vexaTcpSocket_GetState(bound.client), VEXA_TCP_STATE_CONNECTED);
  // The environment belongs to the whole process; left set, the variable would reach the tests
  // that run later.
  unsetenv("VEXA_BINDADDR");
}

TEST_F(TcpSocket, ReceiveAfterThePeerClosedIsClosedWithTheDebugLine) {
  vexa::test::LogCapture log;
  _vexa_EnableSocketDebugLog();
  RawPeer peer;
  peer.closeNow();
  char byte;
  int32_t count = 0;
  // The peer's close may not have arrived at the first call, so pending is polled away. The result
  // that ends the loop is dropped; the call after it shows that the closed result repeats.
  ASSERT_TRUE(waitUntil(
      [&] { return _vexaTcpSocket_Recv(peer.socket, &byte, 1, &count) != VEXA_TCP_PENDING; }));
  EXPECT_EQ(_vexaTcpSocket_Recv(peer.socket, &byte, 1, &count), VEXA_TCP_CLOSED);
  EXPECT_TRUE(log.contains("disconnect due to 0 read."));
  vexa::log::clearFlags(VEXA_LOG_SOCKET_DEBUG);
}

// A socket whose OS socket cannot be made (no descriptor left) fails with
// 6; its "failed to open" line is a socket debug line like the others.
TEST(TcpSocketOpen, AFailedOpenIsLoggedOnlyWithTheSocketDebugLog) {
  const struct {
    bool debug;
    bool logged;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& c : cases) {
    vexa::test::LogCapture log;
    if (c.debug) _vexa_EnableSocketDebugLog();
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    // The system hands out the lowest free descriptor, so this probe finds the first gap. If 0 to
    // 9 are in use it gets 10, and a limit of 10 then allows only numbers that are already taken.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    // Only the soft limit changes; with the hard limit kept, the process may raise it again
    // without privileges.
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);  // no descriptor is free below it
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    vexaTcpSocket* socket = nullptr;
    const TcpSocketResult made = _vexaTcpSocket_CreateClient(&socket, 0, 5, 0);
    // Restored before the result is checked, so that a failing check does not leave the rest of
    // the process without descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    vexa::log::clearFlags(VEXA_LOG_SOCKET_DEBUG);
    EXPECT_EQ(made, VEXA_TCP_TOO_MANY) << c.debug;
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(log.contains("failed to open tcp socket "), c.logged) << c.debug;
    if (c.logged) {
      EXPECT_TRUE(log.contains(": 6.")) << "the result code ends the line";
    }
  }
}

TEST_F(TcpSocket, PeekKeepsTheBytesForTheNextReceive) {
  RawPeer peer;
  peer.write(bytesOf("abc"));
  char got[8] = {};
  int32_t count = 0;
  ASSERT_TRUE(peekUntil(peer.socket, got, 3));
  ASSERT_EQ(_vexaTcpSocket_Peek(peer.socket, got, 8, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(got, "abc");
  // A fresh buffer, since the peeked "abc" in the first one would hide a receive that wrote
  // nothing.
  char again[8] = {};
  ASSERT_EQ(_vexaTcpSocket_Recv(peer.socket, again, 8, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(again, "abc");
}

// Bytes moved from the socket's own buffer are returned even when the read
// that follows would block or fails; the failure comes with the next call.
TEST_F(TcpSocket, AReceiveNeverLosesBufferedBytes) {
  RawPeer peer;
  peer.write(bytesOf("xyz"));
  char got[16] = {};
  int32_t count = 0;
  ASSERT_TRUE(peekUntil(peer.socket, got, 3));
  ASSERT_EQ(_vexaTcpSocket_Recv(peer.socket, got, sizeof got, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 3);  // the follow-up read would block

  peer.write(bytesOf("end"));
  // The bytes must be in the socket's own buffer before the peer closes, so that the receive meets
  // the close only after it has taken them.
  ASSERT_TRUE(peekUntil(peer.socket, got, 3));
  peer.closeNow();
  _vexaTcpSocket_SetBlockingMode(peer.socket, VEXA_TCP_BLOCKING_WHOLE);
  // The peek has already put "end" here; clearing it makes the comparison depend on the receive.
  std::memset(got, 0, sizeof got);
  // The call wants 16 bytes, moves the 3 buffered ones and then meets the close. It returns the 3
  // with success and keeps the closed result in the record for the next receive.
  ASSERT_EQ(_vexaTcpSocket_Recv(peer.socket, got, sizeof got, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(got, "end");
  EXPECT_EQ(_vexaTcpSocket_Recv(peer.socket, got, sizeof got, &count), VEXA_TCP_CLOSED);
}

// A whole-transfer send cut short by the peer's reset reports the bytes
// that went out; the failure comes with the next call.
TEST_F(TcpSocket, AWholeTransferSendThatFailsMidwayReportsWhatWentOut) {
  RawPeer peer;
  peer.shrinkBuffers();
  _vexaTcpSocket_SetBlockingMode(peer.socket, VEXA_TCP_BLOCKING_WHOLE);
  // This is 67,108,864 bytes, which still fits the int32_t in which the sent count comes back.
  constexpr uint32_t kLength = 64u << 20;  // far beyond what the buffers hold
  std::vector<unsigned char> data(kLength, 5);
  TcpSocketResult result = VEXA_TCP_WRONG_STATE;
  int32_t count = 0;
  // A whole-transfer send blocks until the peer reads, so it needs its own thread. The result and
  // the count are read only after the join.
  std::thread sender(
      [&] { result = _vexaTcpSocket_Send(peer.socket, data.data(), kLength, &count); });
  // Having read 1000 bytes proves that at least as many were sent before the reset, which gives
  // the lower bound checked below.
  EXPECT_EQ(peer.read(1000).size(), 1000u);
  // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
  // end, and that breaks the blocked send.
  linger reset{1, 0};
  setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  peer.closeNow();
  sender.join();
  EXPECT_EQ(result, VEXA_TCP_OK);
  EXPECT_GE(count, 1000);
  EXPECT_LT(count, static_cast<int32_t>(kLength));
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(peer.socket, VEXA_TCP_BYTES_OUT),
            static_cast<uint64_t>(count));
  int32_t again = 0;
  EXPECT_EQ(_vexaTcpSocket_Send(peer.socket, data.data(), 10, &again), VEXA_TCP_FAILED);
  EXPECT_EQ(again, -1);
}

TEST_F(TcpSocket, VectoredSendsStopAtTheTransferLimit) {
  RawPeer peer;
  std::vector<unsigned char> data(200000, 7);
  // The limit is 131072 bytes. Two pieces of 65536 fill it and the third stays behind; after
  // 100000 only 31072 of the next 50000 fit; 10 and 20 go out whole.
  struct Case {
    std::vector<uint32_t> lengths;
    int32_t sent;
  } cases[] = {{{65536, 65536, 65536}, 131072}, {{100000, 50000}, 131072}, {{10, 20}, 30}};
  for (const Case& c : cases) {
    vexaIoVector* vector = _vexaIoVector_Create(4);
    for (uint32_t length : c.lengths) _vexaIoVector_Push(vector, data.data(), length);
    int32_t count = 0;
    ASSERT_EQ(_vexaTcpSocket_Sendv(peer.socket, vector, &count), VEXA_TCP_OK);
    EXPECT_EQ(count, c.sent);
    for (size_t i = 0; i < c.lengths.size(); ++i)
      EXPECT_EQ(vector->entries[i].length, c.lengths[i]) << "restored after the call";
    // Draining the peer keeps the bytes of one case from filling the buffers and shortening the
    // next send.
    EXPECT_EQ(peer.read(static_cast<size_t>(count)).size(), static_cast<size_t>(count));
    _vexaIoVector_Destroy(vector);
  }
  _vexaTcpSocket_SetBlockingMode(peer.socket, VEXA_TCP_BLOCKING_WHOLE);
  vexaIoVector* vector = _vexaIoVector_Create(1);
  int32_t count = 0;
  EXPECT_EQ(_vexaTcpSocket_Sendv(peer.socket, vector, &count), VEXA_TCP_WRONG_STATE);
  _vexaIoVector_Destroy(vector);
}

TEST_F(TcpSocket, DestroyWhileAWriteHandlerRunsKeepsTheRecord) {
  SocketPair pair;
  // The stages order the two threads: 1 when the handler has started, 2 when the destroy has
  // returned, 3 when the handler has used the record after that.
  std::atomic<int> stage{0};
  struct Closure {
    std::atomic<int>* stage;
  } closure{&stage};
  vexaTcpSocket* socket = pair.takeClient();
  ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(
                socket,
                [](vexaTcpSocket* s, void* c) {
                  auto* stage = static_cast<Closure*>(c)->stage;
                  int expected = 0;
                  // A connected socket stays writable, so the handler can be called again; only
                  // the first call gets past this exchange.
                  if (!stage->compare_exchange_strong(expected, 1)) return;
                  waitUntil([&] { return stage->load() == 2; });
                  __vexaTcpSocket_GetGuildingType(s);  // the record is still there
                  _vexaTcpSocket_GetState(s);
                  stage->store(3);
                },
                &closure),
            VEXA_SUCCESS);
  ASSERT_TRUE(waitUntil([&] { return stage.load() == 1; }));
  // This gives up the test's reference while the handler still runs; the one taken by the running
  // handler keeps the record until it returns.
  _vexaTcpSocket_Destroy(socket);
  stage.store(2);
  // The closure and the stage live on this stack frame, so the test must not return before the
  // handler is done with them.
  ASSERT_TRUE(waitUntil([&] { return stage.load() == 3; }));
}

using TcpSocketClock = vexa::test::WithFrozenClock<TcpSocket>;

TEST_F(TcpSocketClock, RatesAreTakenEveryTenSeconds) {
  SocketPair pair;
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.client, VEXA_TCP_RATE_OUT), 0u);  // starts the timer
  std::vector<unsigned char> data(5000, 1);
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Send(pair.client, data.data(), 5000, &count), VEXA_TCP_OK);
  // The clock moves only here, so the rate is exact: 5000 bytes over 10 seconds make 500. The
  // timer's callback may run a little later, hence the polling.
  vexa::clock::advance(10.0);
  ASSERT_TRUE(
      waitUntil([&] { return _vexaTcpSocket_GetStatistic(pair.client, VEXA_TCP_RATE_OUT) > 0; }));
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.client, VEXA_TCP_RATE_OUT), 500u);
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(pair.client, 7), 5000u);  // counter 1 at the tick
}

TEST(TcpSocketTables, ErrorsMapToResultsAndResultsToStatuses) {
  // Results and statuses are written as plain numbers, so a renumbered constant makes the test
  // fail. Error 0 maps to 4 as well: a failure without an error code does not turn into success.
  struct Map {
    int32_t error;
    TcpSocketResult result;
  } errors[] = {{VEXA_WSAEWOULDBLOCK, 2},
                {VEXA_WSAEINPROGRESS, 2},
                {12, 5},
                {124, 5},
                {VEXA_WSAENOBUFS, 5},
                {24, 6},
                {VEXA_WSAEMFILE, 6},
                {VEXA_WSAENOTSOCK, 7},
                {VEXA_WSAENETDOWN, 7},
                {VEXA_WSAECONNREFUSED, 8},
                {VEXA_WSAECONNRESET, 4},
                {0, 4}};
  for (const Map& m : errors) EXPECT_EQ(_vexaTcpSocket_MapError(m.error), m.result) << m.error;
  struct Status {
    TcpSocketResult result;
    vexaStatus status;
  } statuses[] = {{0, 0},  {1, 3},  {2, 74}, {3, 74}, {4, 74}, {5, 19},
                  {6, 67}, {7, 74}, {8, 68}, {9, 68}, {-1, 68}};
  for (const Status& s : statuses)
    EXPECT_EQ(_vexaTcpSocket_ToStatus(s.result), s.status) << s.result;
}

TEST(IoVector, PushConsumeAndRemove) {
  // Never filled, because the vector's calls here work on addresses and lengths alone.
  char data[100];
  // Room for one entry at first, so the three pushes also make the vector grow.
  vexaIoVector* vector = _vexaIoVector_Create(1);
  for (uint32_t length : {10u, 20u, 30u}) ASSERT_EQ(_vexaIoVector_Push(vector, data, length), 1);
  EXPECT_EQ(vector->count, 3u);
  EXPECT_EQ(vector->bytes, 60u);
  EXPECT_GT(vector->capacity, vector->count);        // one entry is always kept free
  EXPECT_EQ(_vexaIoVector_Consume(vector, 15), 1u);  // drops 10, shortens 20 to 15
  EXPECT_EQ(vector->count, 2u);
  EXPECT_EQ(vector->entries[0].length, 15u);
  EXPECT_EQ(vector->entries[0].pointer, data + 5);
  EXPECT_EQ(vector->bytes, 45u);
  // Entries leave from the front: the shortened one of 15 goes, and 45 less 15 leaves 30 bytes.
  _vexaIoVector_RemoveEntries(vector, 1);
  EXPECT_EQ(vector->count, 1u);
  EXPECT_EQ(vector->bytes, 30u);
  EXPECT_EQ(_vexaIoVector_Consume(vector, 30), 1u);  // everything: the old count
  EXPECT_EQ(vector->count, 0u);
  _vexaIoVector_Push(vector, data, 5);
  // Asking for 9 entries when one is left empties the vector; the byte total stops at 0 and does
  // not wrap around.
  _vexaIoVector_RemoveEntries(vector, 9);
  EXPECT_EQ(vector->bytes, 0u);
  _vexaIoVector_Destroy(vector);
}

}  // namespace
