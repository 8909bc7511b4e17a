// Clients that announce frames of the largest size and send only part of
// each, against the daemon engine in the test process: what the daemon
// holds for frames still arriving stays under its ceiling however many
// connections do it, the connection that would pass it is closed with the
// invalid-size line, and a message of the largest size still goes
// through once they are gone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/inprocess_daemon.h"
#include "support/log_capture.h"
#include "support/raw_session.h"
#include "vexa_internal.h"

namespace {

using vexa::test::eventually;
using vexa::test::RawSession;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kLargest = 64 * kMiB;

// The first `part` bytes of a frame that announces the largest size.
std::vector<unsigned char> partOfLargestFrame(size_t part) {
  std::vector<unsigned char> bytes(part, 0x5A);
  const unsigned char header[8] = {0x04, 0x00, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA};
  std::copy(header, header + 8, bytes.begin());
  return bytes;
}

TEST(PartialFrames, TheDaemonHoldsNoMoreThanItsCeilingAndALargestMessagePasses) {
  vexa::test::InProcessDaemon daemon;
  ASSERT_EQ(daemon.start(), VEXA_SUCCESS);
  const uint64_t ceiling = _vexaIpq_GetPartialFrameCeiling();
  ASSERT_EQ(ceiling, 4 * uint64_t{kLargest});
  // Each sends 40 MiB: its buffer grows to the whole 64 MiB frame, so the
  // ceiling holds four of them and refuses the fifth and sixth.
  const std::vector<unsigned char> part = partOfLargestFrame(40 * kMiB);
  std::vector<std::unique_ptr<RawSession>> held;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    vexa::test::LogCapture log;
    auto session = std::make_unique<RawSession>();
    ASSERT_TRUE(session->open(daemon.port()));
    const bool sent = session->sendBytes(part);
    if (i < 4) {
      ASSERT_TRUE(sent);
      EXPECT_TRUE(eventually(
          [&] { return _vexaIpq_GetPartialFrameBytes() == uint64_t{kLargest} * (i + 1); }));
      held.push_back(std::move(session));
    } else {
      EXPECT_TRUE(session->socket().closedByPeer());
      EXPECT_TRUE(log.contains("message with invalid size from 127.0.0.1:"));
      EXPECT_LE(_vexaIpq_GetPartialFrameBytes(), ceiling);
    }
  }
  held.clear();
  ASSERT_TRUE(eventually([] { return _vexaIpq_GetPartialFrameBytes() == 0; }));

  // A message of the largest size, to a subject the session listens to.
  RawSession session;
  ASSERT_TRUE(session.open(daemon.port()));
  ASSERT_TRUE(session.sendMessage(session.envelope("L", "big.one")));
  vexaMsg data = session.make();
  std::vector<unsigned char> blob(kLargest - 4096, 0xA5);
  ASSERT_EQ(vexaMsg_AddOpaqueEx(data, "blob", blob.data(), static_cast<uint32_t>(blob.size()), 0),
            VEXA_SUCCESS);
  vexaMsg envelope = session.envelope("D", "big.one", data);
  ASSERT_LE(RawSession::bytesOf(envelope).size(), kLargest);
  ASSERT_TRUE(session.sendMessage(envelope));
  vexaMsg back = nullptr;
  while ((back = session.readMessage()) != nullptr && vexa::test::sendSubject(back) != "big.one") {
  }
  ASSERT_NE(back, nullptr);
  vexaMsg got = nullptr;
  ASSERT_EQ(vexaMsg_GetMsgEx(back, "data", &got, 0), VEXA_SUCCESS);
  const void* bytes = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(vexaMsg_GetOpaqueEx(got, "blob", &bytes, &size, 0), VEXA_SUCCESS);
  EXPECT_EQ(size, blob.size());
  EXPECT_EQ(std::memcmp(bytes, blob.data(), size), 0);
}

}  // namespace
