// Messages that clients send over their links, against the daemon engine
// in the test process: the daemon gathers what it reads into its shared
// accumulator of client-link messages (the client slot), and subscribers
// get every message whole and in the order its link sent them, with two
// links served by two IO threads at once, and also when the slot's buffer
// fills up mid-stream and the next one is taken.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "inbound_queue.h"
#include "support/inprocess_daemon.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

using vexa::test::RawSession;
using Bytes = std::vector<unsigned char>;

constexpr const char* kSubject = "gather.order";
constexpr int32_t kSenders = 2;
constexpr int32_t kMessages = 100;  // per sender

std::string textOf(int32_t from, int32_t n) {
  return "sender " + std::to_string(from) + " message " + std::to_string(n);
}

// A data envelope on the subject carrying the sender, its number and a text.
vexaMsg numbered(RawSession& session, int32_t from, int32_t n) {
  vexaMsg data = session.make();
  vexaMsg_AddI32Ex(data, "from", from, 0);
  vexaMsg_AddI32Ex(data, "n", n, 0);
  vexaMsg_AddStringEx(data, "text", textOf(from, n).c_str(), 0);
  return session.envelope("D", kSubject, data);
}

struct Numbered {
  int32_t from = -1, n = -1;
  std::string text;
};

// The next message on the subject, read from the envelope's data; from -1
// when the link closed or the wait ran out.
Numbered nextNumbered(RawSession& session) {
  Numbered got;
  for (vexaMsg envelope = session.readMessage(); envelope != nullptr;
       envelope = session.readMessage()) {
    if (vexa::test::sendSubject(envelope) != kSubject) continue;
    vexaMsg data = nullptr;
    if (vexaMsg_GetMsgEx(envelope, "data", &data, 0) != VEXA_SUCCESS) return got;
    vexaMsg_GetI32Ex(data, "from", &got.from, 0);
    vexaMsg_GetI32Ex(data, "n", &got.n, 0);
    got.text = vexa::test::textField(data, "text");
    return got;
  }
  return got;
}

TEST(ClientAccumulator, ClientLinkMessagesPassThroughTheClientSlotInLinkOrder) {
  vexa::test::InProcessDaemon daemon;
  // A test of the plain flavour that opened the library earlier in this
  // process left its globals built without the daemon's buffer pools,
  // and the accumulator takes its buffers from one of them.
  ASSERT_EQ(createPacketBufferPools(), VEXA_SUCCESS);
  ASSERT_EQ(daemon.start({"-network-threads", "2"}), VEXA_SUCCESS);
  // The subscriber's listen is in effect once its own message comes back.
  RawSession subscriber;
  ASSERT_TRUE(subscriber.open(daemon.port()));
  ASSERT_TRUE(subscriber.sendMessage(subscriber.envelope("L", kSubject)));
  ASSERT_TRUE(subscriber.sendMessage(numbered(subscriber, 0, 0)));
  ASSERT_EQ(nextNumbered(subscriber).from, 0);

  // Whether the slot's buffer is left nearly full before the senders
  // start, so that their messages go partly into it and partly into the
  // next accumulator buffer.
  for (const bool nearlyFull : {false, true}) {
    SCOPED_TRACE(nearlyFull ? "slot nearly full" : "slot as the daemon left it");
    std::vector<RawSession> senders(kSenders);
    std::vector<std::vector<Bytes>> frames(kSenders);
    uint64_t bytesSent = 0;
    for (int32_t s = 0; s < kSenders; ++s) {
      ASSERT_TRUE(senders[s].open(daemon.port()));
      for (int32_t n = 0; n < kMessages; ++n) {
        frames[s].push_back(RawSession::bytesOf(numbered(senders[s], s + 1, n)));
        bytesSent += frames[s].back().size();
      }
    }
    constexpr uint32_t kRoomLeft = 1500;
    vexaBuffer* filler = nullptr;
    if (nearlyFull) {
      releaseAccumulatorSlots();
      uint32_t offset = 0;
      ASSERT_EQ(allocInboundBuffer(kAccumulatorSize - kRoomLeft, kClientSlot, &filler, &offset),
                VEXA_SUCCESS);
      ASSERT_EQ(offset, 0u);
    }
    const AccumulatorSlotUse before = accumulatorSlotUse(kClientSlot);
    if (nearlyFull) {
      ASSERT_EQ(before.buffer, filler);
    }

    // Each message in a send of its own, both links at once.
    std::vector<std::thread> sending;
    for (int32_t s = 0; s < kSenders; ++s)
      sending.emplace_back([&, s] {
        for (const Bytes& frame : frames[s]) EXPECT_TRUE(senders[s].sendBytes(frame));
      });
    std::map<int32_t, int32_t> next;
    for (int32_t i = 0; i < kSenders * kMessages; ++i) {
      const Numbered got = nextNumbered(subscriber);
      ASSERT_GE(got.from, 1) << "message " << i << " did not arrive";
      ASSERT_LE(got.from, kSenders);
      ASSERT_EQ(got.n, next[got.from]) << "sender " << got.from;
      EXPECT_EQ(got.text, textOf(got.from, got.n));
      ++next[got.from];
    }
    for (std::thread& each : sending) each.join();

    // Every byte read went into the slot; small reads are never kept in
    // their own buffers.
    const AccumulatorSlotUse after = accumulatorSlotUse(kClientSlot);
    ASSERT_NE(after.buffer, nullptr);
    if (nearlyFull) {
      EXPECT_NE(after.buffer, filler) << "the full buffer was not followed by the next";
      EXPECT_GE(uint64_t{after.used} + kRoomLeft, bytesSent);
      _vexaBuffer_Release(filler);
    } else {
      EXPECT_EQ(after.buffer, before.buffer);
      EXPECT_GE(uint64_t{after.used} - before.used, bytesSent);
    }
  }
}

}  // namespace
}  // namespace vexa::qvd
