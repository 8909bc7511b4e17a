// KOAL packet format, window codes, fragment arithmetic, incarnation
// words, the error table and the packet ring.
#include "koal_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "koal.h"
#include "koal_error.h"
#include "koal_ring.h"
#include "koal_session.h"
#include "support/log_capture.h"

namespace vexa::qvd {
namespace {

// Pins the wire format to bytes written out by hand, so that an encoder and a decoder that change
// together still fail. The pure functions for windows, fragments, incarnations and addresses are
// checked with values on both sides of their limits. The ring tests run inside a fixture that sets
// up and ends the shell pool around each test, and they watch sequence order, ownership and
// capacity. Where a refusal is expected to be logged, a capture that lives only for that step
// checks the text.
TEST(KoalHeader, EncodesEveryKindInBothSizesBigEndian) {
  for (uint16_t type = 1; type <= 9; ++type) {
    KoalPacketHeader header;
    header.sourceId = inet_addr("10.1.2.3");
    header.incarnation = 0x11223344;
    header.destinationId = inet_addr("239.1.2.3");
    header.type = type;
    header.window = 0x4001;
    header.sequence = 0xA1B2C3D4;
    header.totalLength = 0x00010203;
    header.fragmentLength = 1432;
    header.fragmentNumber = 7;
    bool data = koalIsDataKind(type);
    std::array<unsigned char, 32> bytes{};
    encodeKoalHeader(header, data, bytes.data());
    // The type sits in the low byte at offset 17, the only byte of the common header that changes
    // from one round of the loop to the next.
    const std::array<unsigned char, 24> common = {
        0x88, 0xFA, 0x69, 0x23, 10,   1,   2, 3,    0x11,
        0x22, 0x33, 0x44, 239,  1,    2,   3, 0x00, static_cast<unsigned char>(type),
        0x40, 0x01, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(0, std::memcmp(bytes.data(), common.data(), common.size())) << type;
    if (data) {
      // The length 1432 is 5 * 256 + 152, so it travels as 0x05 0x98.
      const std::array<unsigned char, 8> fragment = {0, 1, 2, 3, 0x05, 0x98, 0, 7};
      EXPECT_EQ(0, std::memcmp(bytes.data() + 24, fragment.data(), 8)) << type;
    } else {
      // The array starts zeroed, so zeros here show that the encoder stopped after 24 bytes for a
      // kind without fragment fields.
      for (size_t i = 24; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << type;
    }
    KoalPacketHeader decoded;
    // The length passed decides whether the decoder reads the fragment fields. It does not look at
    // the type, so the test must pass 24 for the other kinds.
    ASSERT_TRUE(decodeKoalHeader({bytes.data(), data ? 32u : 24u}, decoded));
    EXPECT_EQ(decoded.magic, kKoalMagic);
    EXPECT_EQ(decoded.sourceId, header.sourceId);
    EXPECT_EQ(decoded.incarnation, header.incarnation);
    EXPECT_EQ(decoded.destinationId, header.destinationId);
    EXPECT_EQ(decoded.type, type);
    EXPECT_EQ(decoded.window, header.window);
    EXPECT_EQ(decoded.sequence, header.sequence);
    EXPECT_EQ(decoded.totalLength, data ? header.totalLength : 0u);
    EXPECT_EQ(decoded.fragmentLength, data ? 1432 : 0);
    EXPECT_EQ(decoded.fragmentNumber, data ? 7 : 0);
  }
}

TEST(KoalHeader, RefusesFewerThan24Bytes) {
  std::array<unsigned char, 32> bytes{};
  KoalPacketHeader header;
  EXPECT_FALSE(decodeKoalHeader({bytes.data(), 23}, header));
  EXPECT_TRUE(decodeKoalHeader({bytes.data(), 24}, header));
  // With exactly 24 bytes the fragment fields must come out as zero and not be read from the bytes
  // behind the span.
  EXPECT_EQ(header.fragmentLength, 0);
}

TEST(KoalWindow, CodesAndDecodes) {
  // The cases sit on each change of form: 0x3FFF packets are the last exact count, 0x4000 packets
  // become 16 blocks, and 0x3FFF blocks are the last that fit. An oldest number above the sequence
  // announces zero packets.
  struct Case {
    uint32_t oldest, sequence;
    uint16_t code;
  } cases[] = {
      {1001, 1001, 0x4001},          {1001, 1000, 0x4000},
      {1001, 1001 + 0x3FFE, 0x7FFF},  // n = 0x3FFF
      {1001, 1001 + 0x3FFF, 0x8010},  // n = 0x4000
      {1001, 1001 + 0x4000, 0x8011},  // n = 0x4001, rounded up
      {1, 0x3FFF * 1024, 0xBFFF},     // the largest block count
      {1, 0x3FFF * 1024 + 1, 0},      // beyond it
      {5000, 100, 0x4000},
  };
  for (const Case& c : cases) EXPECT_EQ(koalWindowCode(c.oldest, c.sequence), c.code) << c.sequence;
  struct Decoded {
    uint16_t code;
    bool known;
    uint32_t packets;
  } decoded[] = {{0x4000, true, 0},  {0x4001, true, 1},      {0x7FFF, true, 0x3FFF},
                 {0x8000, true, 0},  {0x8010, true, 0x4000}, {0xBFFF, true, 0x3FFF * 1024},
                 {0x0000, false, 0}, {0x3FFF, false, 0},     {0xC000, false, 0},
                 {0xFFFF, false, 0}};
  for (const Decoded& d : decoded) {
    uint32_t packets = 12345;
    EXPECT_EQ(koalDecodeWindow(d.code, packets), d.known) << d.code;
    if (d.known) {
      // The count is compared only for known codes, since the decoder leaves it untouched when it
      // returns false.
      EXPECT_EQ(packets, d.packets) << d.code;
    }
  }
}

TEST(KoalFragments, CountsAndLimits) {
  // An empty message still takes one packet. The largest message is 65535 * 1432 = 93846120 bytes,
  // and one byte more needs fragment 65536, which no longer fits the 16-bit fragment number.
  struct Case {
    uint64_t length, fragments;
  } cases[] = {{0, 1},    {1, 1},         {1432, 1},         {1433, 2},        {2864, 2},
               {2865, 3}, {1048576, 733}, {93846120, 65535}, {93846121, 65536}};
  for (const Case& c : cases) EXPECT_EQ(koalFragmentCount(c.length), c.fragments) << c.length;
  EXPECT_EQ(kKoalMaxMessageBytes, 93846120u);
  EXPECT_EQ(kKoalMaxDatagram, 1464u);
}

TEST(KoalIncarnation, WordsWithAndWithoutReusePort) {
  // Without a reuse port the top bit is cleared, so 0x91234567 loses its leading 8 and becomes
  // 0x11234567.
  EXPECT_EQ(koalBroadcastIncarnationWord(0x91234567, false, 0), 0x11234567u);
  uint32_t word = koalBroadcastIncarnationWord(0x00012345, true, 7501);
  // The value is cut to 0x2345 and gets the top bit of its half, which makes 0xA345. The port
  // fills the lower half unchanged.
  EXPECT_EQ(word, (uint32_t{0x2345 | 0x8000} << 16) | 7501);
  EXPECT_TRUE(koalIncarnationReusesPort(word));
  EXPECT_EQ(koalIncarnationReusePortNumber(word), 7501);
  EXPECT_FALSE(koalIncarnationReusesPort(0x7FFFFFFF));
  // Without the top bit the lower half is part of the value, so it must not be read as a port.
  EXPECT_EQ(koalIncarnationReusePortNumber(0x7FFFFFFF), 0);
}

TEST(KoalAddresses, MulticastRange) {
  // Both ends of the range are inside it, and the addresses tried next are just outside.
  EXPECT_TRUE(koalIsMulticast(inet_addr("224.0.0.0")));
  EXPECT_TRUE(koalIsMulticast(inet_addr("239.255.255.255")));
  EXPECT_FALSE(koalIsMulticast(inet_addr("223.255.255.255")));
  EXPECT_FALSE(koalIsMulticast(inet_addr("240.0.0.0")));
  EXPECT_FALSE(koalIsMulticast(0));
}

TEST(KoalErrors, CodesClassesNamesAndTexts) {
  // Code 17 is the first without an entry, and 0xFFFFFFFF checks that a huge code does not index
  // past the table.
  struct Case {
    uint32_t code;
    const char* advisoryClass;
    const char* name;
    const char* text;
  } cases[] = {
      {0, "ERROR", "DATALOSS.INBOUND", "dataloss: unable to interpret incoming packet"},
      {1, "ERROR", "DATALOSS.OUTBOUND.BCAST",
       "dataloss: remote daemon asking for retransmission after we timed out the data"},
      {2, "ERROR", "DATALOSS.INBOUND.BCAST", "dataloss: remote daemon already timed out the data"},
      {3, "ERROR", "DATALOSS.INBOUND.BCAST",
       "dataloss: remote daemon did not satisfy our retransmission request(s)"},
      {4, "ERROR", "DATALOSS.OUTBOUND.PTP",
       "dataloss: remote daemon did not acknowledge our transmission"},
      {5, "ERROR", "DATALOSS.INBOUND.PTP",
       "dataloss: remote daemon did not satisfy our retransmission requests"},
      {6, "INFO", "RETRANSMISSION.OUTBOUND.SENT", "satisfying packet retransmission request"},
      {7, "INFO", "RETRANSMISSION.INBOUND.EXPECTED",
       "gap in incoming sequence number stream: expecting retransmission"},
      {8, "INFO", "DAEMON.RESTARTED", "detected remote daemon restart"},
      {9, "INFO", "RETRANSMISSION.OUTBOUND.SUPPRESSED",
       "dataloss: ignored retransmission request due to excessive loss."},
      {10, "INFO", "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT",
       "suppressed: production of retransmission requests suppressed due to excessive loss."},
      {11, "ERROR", "DATALOSS.INBOUND.BCAST",
       "dataloss: multicast destination address missing from KOAL packet."},
      {12, "ERROR", "DATALOSS.INBOUND.BCAST",
       "dataloss: multicast destination unexpectedly present in KOAL packet."},
      {13, "ERROR", "DATALOSS.OUTBOUND.BCAST",
       "dataloss: multicast destination address missing from retransmission request packet."},
      {14, "ERROR", "DATALOSS.OUTBOUND.BCAST",
       "dataloss: multicast destination unexpectedly present in retransmission request packet."},
      {15, "ERROR", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
       "dataloss: message was too large for transmission."},
      {16, "ERROR", "DATALOSS.INBOUND.BCAST",
       "dataloss: discarding backlogged data older than the reliability."},
      {17, "ERROR", "UNKNOWN_KOAL_ERROR", "unknown koal error"},
      {0xFFFFFFFF, "ERROR", "UNKNOWN_KOAL_ERROR", "unknown koal error"},
  };
  for (const Case& c : cases) {
    const char *advisoryClass = nullptr, *name = nullptr, *text = nullptr;
    // The class comes back both as the result and through the first pointer, so both are compared.
    EXPECT_STREQ(koalErrorInfo(c.code, &advisoryClass, &name, &text), c.advisoryClass);
    EXPECT_STREQ(advisoryClass, c.advisoryClass) << c.code;
    EXPECT_STREQ(name, c.name) << c.code;
    EXPECT_STREQ(text, c.text) << c.code;
  }
  // A caller that wants only the class may pass null for all three outputs.
  EXPECT_STREQ(koalErrorInfo(8, nullptr, nullptr, nullptr), "INFO");
}

// The ring against the shell pool.
class KoalRing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(koalInit(), VEXA_SUCCESS); }
  void TearDown() override { koalTerm(); }
  // A length of zero makes a shell without a packet, as a hole would be. Other shells count as
  // holding one though no buffer is attached, which is enough for the byte count.
  static KoalShell* shell(uint32_t sequence, uint16_t length = 0) {
    KoalShell* made = koalShellGet();
    made->sequence = sequence;
    made->hasPacket = length > 0;
    made->header.fragmentLength = length;
    return made;
  }
};

TEST_F(KoalRing, FindsBySequenceAndRefusesOutOfOrderAppends) {
  KoalPacketRing ring;
  // A capacity of 6 is refused where 4 is accepted, so callers must start from a power of two such
  // as 4.
  EXPECT_FALSE(ring.create(6));
  ASSERT_TRUE(ring.create(4));
  for (uint32_t s = 1001; s <= 1003; ++s) ASSERT_TRUE(ring.append(shell(s, 100)));
  EXPECT_EQ(ring.bytes(), 300u);
  EXPECT_EQ(ring.find(1002)->sequence, 1002u);
  EXPECT_EQ(ring.indexOf(1000), -1);
  EXPECT_EQ(ring.indexOf(1004), -1);
  // The ring ends at 1003, so 1005 would leave a gap. Callers have to append a shell for 1004
  // first.
  KoalShell* late = shell(1005);
  {
    test::LogCapture log;
    EXPECT_FALSE(ring.append(late));
    EXPECT_TRUE(log.contains("koal: attempting insertion other than on end of queue."));
  }
  // A refused append leaves the shell with the caller, who must free it.
  koalShellFree(late);
  {
    test::LogCapture log;
    // 1002 lies between 1001 and 1003. Taking it out would break the run of numbers that lookup
    // depends on, so only the ends can be removed.
    EXPECT_EQ(ring.removeAt(ring.indexOf(1002)), nullptr);
    EXPECT_TRUE(log.contains("koal: removal inside queue refused!"));
  }
  EXPECT_EQ(ring.count(), 3u);
  KoalShell* tail = ring.removeAt(ring.indexOf(1003));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->sequence, 1003u);
  koalShellFree(tail);
  koalShellFree(ring.removeFirst());
  EXPECT_EQ(ring.first()->sequence, 1002u);
  // Removing 1003 and 1001 takes 200 of the 300 bytes away.
  EXPECT_EQ(ring.bytes(), 100u);
  // The ring still holds 1002 here, so it is destroyed before the fixture ends the pool.
  ring.destroy();
}

TEST_F(KoalRing, GrowsByDoublingAndShrinksOneHalvingAtATimeDownToTwiceItsStart) {
  KoalPacketRing ring;
  ASSERT_TRUE(ring.create(4));
  // Wrap the ring first so that growth and shrinking move wrapped shells.
  for (uint32_t s = 1; s <= 3; ++s) ASSERT_TRUE(ring.append(shell(s)));
  // Two removals leave only number 3, away from the start of the storage, so later appends run
  // past its end and wrap.
  koalShellFree(ring.removeFirst());
  koalShellFree(ring.removeFirst());
  uint32_t next = 4;
  while (ring.count() < 40) ASSERT_TRUE(ring.append(shell(next++)));
  // Forty shells do not fit in 32 places, so the capacity goes 4, 8, 16, 32, 64.
  EXPECT_EQ(ring.capacity(), 64u);
  for (uint32_t i = 0; i < ring.count(); ++i) EXPECT_EQ(ring.at(i)->sequence, 3 + i);
  std::vector<uint32_t> capacities;
  while (!ring.empty()) {
    koalShellFree(ring.removeFirst());
    uint32_t before = ring.capacity();
    // Shrinking happens only on request, so the test calls it after every removal and records each
    // change.
    ring.shrink();
    if (ring.capacity() != before) capacities.push_back(ring.capacity());
    for (uint32_t i = 0; i < ring.count(); ++i)
      ASSERT_EQ(ring.at(i)->sequence, ring.first()->sequence + i);
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{32, 16, 8}));
  ring.shrink();
  // Eight is twice the starting capacity of 4, and even an empty ring does not go below it.
  EXPECT_EQ(ring.capacity(), 8u);
  ring.destroy();
}

TEST(KoalTables, UnknownTypeIsRefused) {
  test::LogCapture log;
  KoalPortEntry* entry = nullptr;
  EXPECT_EQ(koalSessionTable(1, 0, 4, &entry), VEXA_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("unknown koal type."));
}

}  // namespace
}  // namespace vexa::qvd
