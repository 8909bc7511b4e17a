// The compression filter, in the client flavour (compressed from the first
// byte) and, built against the daemon library, in the daemon flavour
// (plain until the marker 0xCC): registration, the 25 ms flush through the
// clock seam, a large send finished at once, output an independent zlib
// inflate decodes, two streams in one read, framed streams exchanging
// messages over compressed sockets, garbage input, and the plain phase
// with its marker and a frame header split across reads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "event_manager.h"
#include "events_test_support.h"
#include "support/log_capture.h"
#include "tcp_test_support.h"
#include "util/clock.h"
#include "vexa_flavour.h"
#include "vexa_internal.h"

namespace {

using vexa::test::header;
using vexa::test::Inbox;
using vexa::test::numbered;
using vexa::test::numberOf;
using vexa::test::openLink;
using vexa::test::RawPeer;
using vexa::test::sendNumbered;
using vexa::test::SocketPair;
using vexa::test::waitUntil;
using vexa::test::wireOf;

// Each test drives one socket carrying the compression filter and compares its output or input
// with zlib called directly, so the filter is never checked against itself. Outgoing tests send a
// byte pattern, take the compressed size from the socket statistic, read that many bytes from the
// raw peer and inflate them. Incoming tests write bytes at the raw peer and gather what a read
// handler delivers. The fixture registers the filter before a test body opens a socket, and
// kDaemon adds the extra steps the daemon flavour needs: I/O threads, the outgoing flag and the
// one marker byte.
constexpr bool kDaemon = vexa::kHasDaemonEngine;

// Inflates a byte stream of back-to-back zlib streams with zlib itself.
std::vector<unsigned char> inflateAll(const std::vector<unsigned char>& compressed) {
  // Each pass of the outer loop decodes one zlib stream. A truncated or damaged stream ends the
  // loop, and what was decoded so far is returned, so the caller's comparison fails instead of the
  // helper hanging.
  std::vector<unsigned char> out;
  size_t at = 0;
  while (at < compressed.size()) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) break;
    stream.next_in = const_cast<Bytef*>(compressed.data() + at);
    stream.avail_in = static_cast<uInt>(compressed.size() - at);
    unsigned char chunk[65536];
    int result;
    do {
      stream.next_out = chunk;
      stream.avail_out = sizeof chunk;
      result = inflate(&stream, Z_NO_FLUSH);
      // avail_out is the unused tail of chunk, so the difference is what this call produced. When
      // the input runs out early, inflate stops returning Z_OK, which ends the inner loop.
      out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    } while (result == Z_OK);
    // avail_in counts the bytes left to the end of the whole input, not of this stream. With 100
    // bytes and a first stream of 40, 60 are left and the next stream starts at 40.
    at = compressed.size() - stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) break;
  }
  return out;
}

std::vector<unsigned char> compressed(const std::vector<unsigned char>& plain) {
  // size goes in as the worst-case capacity and comes back as the real length, so the vector has
  // to be trimmed afterwards.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::vector<unsigned char> out(size);
  compress(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()));
  out.resize(size);
  return out;
}

// Values run from 0 to 250 and repeat every 251 bytes, so the data compresses well. The seed
// shifts the start: seed 3 begins 3, 34, 65 and seed 4 begins 4, 35, 66, which makes swapped or
// mixed streams show up in a comparison.
std::vector<unsigned char> pattern(size_t size, unsigned seed) {
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>((i * 31 + seed) % 251);
  return bytes;
}

class Compression : public vexa::test::OpenLibrary {
 protected:
  void SetUp() override {
    OpenLibrary::SetUp();
    // The daemon flavour gets one I/O thread before the filter is registered and before a test
    // opens a socket.
    if (kDaemon) {
      int32_t threads = 1;
      ASSERT_EQ(_vexaEventManager_StartIOThreads(nullptr, 1, &threads), VEXA_SUCCESS);
    }
    ASSERT_EQ(zcompr_register(10), 1);
  }
};

using CompressionClock = vexa::test::WithFrozenClock<Compression>;

TEST_F(Compression, RegistrationChecksTheLevel) {
  vexa::test::LogCapture log;
  EXPECT_EQ(zcompr_register(11), 0);
  EXPECT_TRUE(log.contains("compression level must be between 1 and 10."));
  // Level 0 is accepted although the logged range starts at 1; only 11 is refused here. The flush
  // threshold follows the level registered last: 65536 after 0, 1024 after 4.
  EXPECT_EQ(zcompr_register(0), 1);
  EXPECT_EQ(zcompr_flushThreshold(), 65536u);
  EXPECT_EQ(zcompr_register(4), 1);
  EXPECT_EQ(zcompr_flushThreshold(), 1024u);
  // Leaves level 10 registered, the same one SetUp uses.
  EXPECT_EQ(zcompr_register(10), 1);
}

// In the daemon flavour the sender compresses once its flag says so.
void startCompressing(vexaTcpSocket* socket) {
  if (kDaemon) _vexaTcpSocket_SetFlags(socket, VEXA_TCP_FLAG_COMPRESS_OUT);
}

// Checks and strips the marker so that the rest can go straight to inflateAll. A function
// returning a value can't use the ASSERT macros, hence the explicit return on empty input before
// bytes[0] is read.
std::vector<unsigned char> afterMarker(std::vector<unsigned char> bytes) {
  if (!kDaemon) return bytes;
  EXPECT_FALSE(bytes.empty());
  if (bytes.empty()) return bytes;
  EXPECT_EQ(bytes[0], 0xCC);
  return std::vector<unsigned char>(bytes.begin() + 1, bytes.end());
}

// The clock is frozen, so the zero statistic right after the send doesn't depend on how fast the
// machine is. Only the explicit step of 0.025 seconds lets the flush come due.
TEST_F(CompressionClock, ASmallSendWaitsForTheFlushTimer) {
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  startCompressing(peer.socket);
  std::vector<unsigned char> plain = pattern(100, 1);
  int32_t count = 0;
  ASSERT_EQ(_vexaTcpSocket_Send(peer.socket, plain.data(), 100, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(_vexaTcpSocket_GetStatistic(peer.socket, VEXA_TCP_COMPRESSED_OUT), 0u);
  vexa::clock::advance(0.025);
  // The flush is awaited rather than expected at once after the clock moves. The statistic leaves
  // out the marker, so the daemon flavour reads one byte more than it says.
  ASSERT_TRUE(waitUntil(
      [&] { return _vexaTcpSocket_GetStatistic(peer.socket, VEXA_TCP_COMPRESSED_OUT) > 0; }));
  size_t sent = _vexaTcpSocket_GetStatistic(peer.socket, VEXA_TCP_COMPRESSED_OUT);
  EXPECT_EQ(inflateAll(afterMarker(peer.read(sent + (kDaemon ? 1 : 0)))), plain);
}

// No clock step and no wait: the statistic is read straight after the send returns. The 70000
// bytes exceed both thresholds seen in RegistrationChecksTheLevel, and blocking for the whole send
// makes count the full size.
TEST_F(Compression, ALargeSendIsFinishedAndWrittenInTheSameCall) {
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  startCompressing(peer.socket);
  std::vector<unsigned char> plain = pattern(70000, 2);
  int32_t count = 0;
  _vexaTcpSocket_SetBlockingMode(peer.socket, VEXA_TCP_BLOCKING_WHOLE);
  ASSERT_EQ(_vexaTcpSocket_Send(peer.socket, plain.data(), 70000, &count), VEXA_TCP_OK);
  EXPECT_EQ(count, 70000);
  uint64_t sent = _vexaTcpSocket_GetStatistic(peer.socket, VEXA_TCP_COMPRESSED_OUT);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(inflateAll(afterMarker(peer.read(sent + (kDaemon ? 1 : 0)))), plain);
}

// A read handler that collects what the compressed socket delivers.
struct Collector {
  std::mutex lock;
  std::vector<unsigned char> bytes;
  std::atomic<int> failures{0};
  // Takes at most 4096 bytes per call, so larger input arrives over several calls; 12000 bytes
  // need at least three.
  static void read(vexaTcpSocket* socket, void* closure) {
    auto* self = static_cast<Collector*>(closure);
    unsigned char buffer[4096];
    int32_t count = 0;
    TcpSocketResult result = _vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count);
    // Pending means there is nothing to deliver yet, and is not counted as a failure.
    if (result == VEXA_TCP_PENDING) return;
    std::lock_guard<std::mutex> hold(self->lock);
    if (result != VEXA_TCP_OK) {
      // The first failure removes the handler, so a broken socket doesn't keep calling back. The
      // counter makes sure this is done once.
      if (self->failures++ == 0) _vexaTcpSocket_ClearReadHandler(socket, nullptr);
      return;
    }
    self->bytes.insert(self->bytes.end(), buffer, buffer + count);
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(lock);
    return bytes.size();
  }
};

TEST_F(Compression, TwoStreamsInOneReadAreBothInflated) {
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  std::vector<unsigned char> first = pattern(3000, 3), second = pattern(9000, 4);
  // The peer plays the compressing sender here, so the daemon marker is written by hand and the
  // socket's own outgoing flag stays unset.
  std::vector<unsigned char> wire =
      kDaemon ? std::vector<unsigned char>{0xCC} : std::vector<unsigned char>{};
  for (const auto& part : {compressed(first), compressed(second)})
    wire.insert(wire.end(), part.begin(), part.end());
  Collector collector;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Collector::read, &collector), VEXA_SUCCESS);
  peer.write(wire);
  // The second stream starts inside the same write, so reaching 12000 bytes shows that decoding
  // went on past the end of the first, 3000-byte stream.
  ASSERT_TRUE(waitUntil([&] { return collector.size() == first.size() + second.size(); }));
  std::vector<unsigned char> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  std::lock_guard<std::mutex> hold(collector.lock);
  EXPECT_EQ(collector.bytes, expected);
  EXPECT_EQ(collector.failures.load(), 0);
}

TEST_F(Compression, GarbageInputFailsTheReceiveCleanly) {
  vexa::test::LogCapture log;
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  Collector collector;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Collector::read, &collector), VEXA_SUCCESS);
  // Two bytes 0x77 can't open a zlib stream: the header must be a multiple of 31, and 0x7777 is
  // 30583, which leaves 17. In the daemon flavour the first byte becomes the marker, so that the
  // rest reaches the inflater at all.
  std::vector<unsigned char> garbage(5000, 0x77);
  if (kDaemon) garbage[0] = 0xCC;
  peer.write(garbage);
  ASSERT_TRUE(waitUntil([&] { return collector.failures.load() >= 1; }));
  EXPECT_TRUE(log.contains("Inflate stream error"));
}

// ---- framed streams over compressed sockets ------------------------------------

// In the daemon flavour each side first sends a plain hello, then switches
// with the post-write value.
void switchOver(vexaIpq* link) {
  if (!kDaemon) return;
  // The hello is numbered -1 so that it can't be mistaken for the messages counted from 0. The
  // flag is set after it is sent, which keeps the hello itself plain.
  sendNumbered(link, -1, 1, 0);
  _vexaIpq_SetPostWriteFlag(link, VEXA_TCP_FLAG_COMPRESS_OUT);
}

TEST_F(Compression, FramedStreamsExchangeMessagesInOrder) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    SocketPair pair(VEXA_TCP_FILTER_COMPRESSION);
    Inbox clientInbox, serverInbox;
    vexaIpq* client = openLink(pair.takeClient(), clientInbox);
    vexaIpq* server = openLink(pair.takeServer(), serverInbox);
    if (batch) _vexaIpq_SetBatchMode(client, 1);
    switchOver(client);
    switchOver(server);
    // The server sends from its own thread so that both directions carry compressed traffic at the
    // same time.
    std::thread other([&] { sendNumbered(server, 0, 300, 2000); });
    // Sizes sweep from empty to just under 30000: message 229 has 29999 bytes, and message 230
    // wraps to 130.
    for (int32_t n = 0; n < 1000; ++n) sendNumbered(client, n, 1, (n * 131) % 30000);
    other.join();
    size_t hello = kDaemon ? 1 : 0;
    ASSERT_TRUE(waitUntil(
        [&] { return serverInbox.count() == 1000 + hello && clientInbox.count() == 300 + hello; }));
    std::lock_guard<std::mutex> hold(serverInbox.lock);
    // The daemon hello sits at index 0 of the inbox, which shifts message n to n + 1.
    for (int32_t n = 0; n < 1000; ++n) ASSERT_EQ(serverInbox.numbers[n + hello], n);
    EXPECT_EQ(serverInbox.failures.load(), 0);
    EXPECT_GT(_vexaIpq_GetSocketStatistic(client, VEXA_TCP_COMPRESSED_OUT), 0u);
    _vexaIpq_Close(client, 0);
    _vexaIpq_Close(server, 0);
  }
}

// ---- the daemon flavour's plain phase ------------------------------------------------

#if defined(VEXA_FLAVOUR_DAEMON)
using DaemonCompression = Compression;

TEST_F(DaemonCompression, PlainHelloThenMarkerThenAZlibStream) {
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  vexaMsg hello = numbered(1);
  std::vector<unsigned char> helloWire = wireOf(hello);
  ASSERT_EQ(_vexaIpq_SendMessage(link, hello, 0), VEXA_SUCCESS);
  vexaMsg_Destroy(hello);
  _vexaIpq_SetPostWriteFlag(link, VEXA_TCP_FLAG_COMPRESS_OUT);
  EXPECT_EQ(peer.read(helloWire.size()), helloWire);
  // The flag reaches the socket only after the hello is written. Sending the next message before
  // that could let it go out plain.
  ASSERT_TRUE(waitUntil([&] {
    return _vexaTcpSocket_GetFlags(_vexaIpq_GetSocket(link)) & VEXA_TCP_FLAG_COMPRESS_OUT;
  }));
  vexaMsg next = numbered(2, 70000);  // finished at once
  std::vector<unsigned char> nextWire = wireOf(next);
  ASSERT_EQ(_vexaIpq_SendMessage(link, next, 0), VEXA_SUCCESS);
  vexaMsg_Destroy(next);
  // An empty backlog as well as a nonzero count is needed, so that the size read next covers the
  // whole message.
  ASSERT_TRUE(waitUntil([&] {
    return _vexaIpq_GetSocketStatistic(link, VEXA_TCP_COMPRESSED_OUT) > 0 &&
           _vexaIpq_GetBacklog(link) == 0;
  }));
  size_t sent = _vexaIpq_GetSocketStatistic(link, VEXA_TCP_COMPRESSED_OUT);
  std::vector<unsigned char> rest = peer.read(1 + sent);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0], 0xCC);
  EXPECT_EQ(inflateAll(std::vector<unsigned char>(rest.begin() + 1, rest.end())), nextWire);
  _vexaIpq_Close(link, 0);
}

// The plain bytes before a marker that ends a read are delivered; the
// next read inflates. A frame header split across two plain reads is
// carried over.
TEST_F(DaemonCompression, ReceivingAcrossTheMarkerAndSplitHeaders) {
  RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
  Inbox inbox;
  vexaIpq* link = openLink(peer.take(), inbox);
  vexaMsg one = numbered(1, 100), two = numbered(2), three = numbered(3, 5000);
  std::vector<unsigned char> first = wireOf(one), second = wireOf(two);
  std::vector<unsigned char> third = compressed(wireOf(three));
  vexaMsg_Destroy(one);
  vexaMsg_Destroy(two);
  vexaMsg_Destroy(three);
  // Read 1: the first frame and 3 bytes of the second header.
  std::vector<unsigned char> part(first);
  part.insert(part.end(), second.begin(), second.begin() + 3);
  peer.write(part);
  // Waiting for the byte count forces the split: without it both writes could merge into one read
  // and the header would arrive whole.
  ASSERT_TRUE(waitUntil([&] {
    return _vexaTcpSocket_GetStatistic(_vexaIpq_GetSocket(link), VEXA_TCP_BYTES_IN) == part.size();
  }));
  // Read 2: the rest of the second frame and the marker as the last byte.
  std::vector<unsigned char> rest(second.begin() + 3, second.end());
  rest.push_back(0xCC);
  peer.write(rest);
  // Both plain frames must be in before the compressed bytes are written, so that the marker
  // really is the last byte of its read.
  ASSERT_TRUE(waitUntil([&] { return inbox.count() == 2; }));
  // Read 3: compressed.
  peer.write(third);
  ASSERT_TRUE(waitUntil([&] { return inbox.count() == 3; }));
  std::lock_guard<std::mutex> hold(inbox.lock);
  EXPECT_EQ(inbox.numbers, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(inbox.failures.load(), 0);
  _vexaIpq_Close(link, 0);
}

TEST_F(DaemonCompression, BadFramesInThePlainPhaseFail) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* logged;
  } cases[] = {{header(4), "bad size in zcompr_recv."},
               {header(64, 0x11111111), "bad magic in zcompr_recv."}};
  // The collector reads the socket without any framing above it, so the refusal has to come from
  // the filter. A fresh log capture per case keeps one case's message from satisfying the next.
  for (const Case& c : cases) {
    vexa::test::LogCapture log;
    RawPeer peer(VEXA_TCP_FILTER_COMPRESSION, 5);
    Collector collector;
    ASSERT_EQ(_vexaTcpSocket_SetReadHandler(peer.socket, Collector::read, &collector),
              VEXA_SUCCESS);
    peer.write(c.bytes);
    ASSERT_TRUE(waitUntil([&] { return collector.failures.load() >= 1; }));
    EXPECT_TRUE(log.contains(c.logged));
  }
}
#endif

}  // namespace
