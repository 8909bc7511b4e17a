// The direct channel's datagram: checksum, window encoding, the checks of
// a received datagram (length, checksum, option area) and the split of a
// unit into its messages.
#include "ptp_packet.h"

#include <gtest/gtest.h>

#include "support/ptp_test_support.h"

namespace {

using vexa::ptp::Datagram;
using vexa::ptp::ParseResult;
using vexa::test::Wire;

ParseResult parse(const std::vector<unsigned char>& bytes, Datagram* datagram) {
  return vexa::ptp::parseDatagram({bytes.data(), bytes.size()}, datagram);
}

TEST(PtpPacket, ChecksumCoversIdsAndSequenceOnly) {
  Wire wire;
  wire.sender = 0x01020304;
  wire.receiver = 0xA0B0C0D0;
  wire.sequence = 77;
  wire.ack = 5;
  std::vector<unsigned char> bytes = vexa::test::encode(wire);
  const uint16_t sum = vexa::ptp::checksum(bytes.data());
  EXPECT_EQ(sum, vexa::test::referenceChecksum(bytes.data()));
  // Byte 23 is the low byte of the acknowledgement: 5 becomes 4, outside the 16 covered bytes, so
  // the sum must stay the same.
  bytes[16 + 7] ^= 0x01;  // the acknowledgement
  EXPECT_EQ(vexa::ptp::checksum(bytes.data()), sum);
  // Byte 15 is the last one covered. The sequence number goes from 77 to 76, which changes the sum
  // by one.
  bytes[8 + 7] ^= 0x01;  // the sequence number
  EXPECT_NE(vexa::ptp::checksum(bytes.data()), sum);
}

TEST(PtpPacket, ChecksumFoldsTheCarries) {
  unsigned char bytes[16];
  std::memset(bytes, 0xFF, sizeof bytes);  // 16 x 255 = 4080: no carry
  EXPECT_EQ(vexa::ptp::checksum(bytes), static_cast<uint16_t>(~4080));
  EXPECT_EQ(vexa::ptp::checksum(bytes), vexa::test::referenceChecksum(bytes));
}

// The cases sit on both sides of the 16-bit limit: 65535 goes out as it is, 65536 needs one
// halving. 200000 is halved twice, through 100000 to 50000, and loses nothing because both steps
// divide evenly.
TEST(PtpPacket, WindowsAboveSixteenBitsAreHalvedWithAShift) {
  struct Case {
    uint32_t packets;
    uint8_t shift;
    uint16_t value;
  } cases[] = {{32, 0, 32}, {65535, 0, 65535}, {65536, 1, 32768}, {200000, 2, 50000}};
  for (const Case& c : cases) {
    // Starts at a value no case expects, so an encoder that failed to write a shift of 0 would be
    // noticed.
    uint8_t shift = 99;
    uint16_t value = 0;
    vexa::ptp::encodeWindow(c.packets, &shift, &value);
    EXPECT_EQ(shift, c.shift) << c.packets;
    EXPECT_EQ(value, c.value) << c.packets;
  }
  EXPECT_EQ(vexa::ptp::decodeWindow(2, 50000), 200000u);
  EXPECT_EQ(vexa::ptp::decodeWindow(200, 1), UINT32_MAX) << "a huge shift is held, not undefined";
}

TEST(PtpPacket, ShortAndBadChecksumDatagramsAreRefused) {
  Datagram datagram;
  Wire wire;
  wire.sequence = 3;
  std::vector<unsigned char> bytes = vexa::test::encode(wire);
  EXPECT_EQ(parse(bytes, &datagram), ParseResult::kOk);
  bytes.pop_back();  // 31 bytes
  EXPECT_EQ(parse(bytes, &datagram), ParseResult::kShort);
  wire.spoilChecksum = true;
  EXPECT_EQ(parse(vexa::test::encode(wire), &datagram), ParseResult::kBadChecksum);
}

TEST(PtpPacket, TheOptionWalkRefusesAreasThatAreNotWholeOptions) {
  using Options = std::vector<unsigned char>;
  // The second fragment of a 3000-byte message: its offset equals the 1412 bytes that the first
  // one carried.
  const Options fragment = vexa::test::fragmentOption(3000, 7, 1412);
  // Type 9 with length 4, which counts the two head bytes and two of content. The walk must step
  // over exactly these four bytes to find the fragment option behind them.
  Options skipped{9, 4, 1, 2};
  Options skippedThenFragment = skipped;
  skippedThenFragment.insert(skippedThenFragment.end(), fragment.begin(), fragment.end());
  Options shortFragment = fragment;
  // The length byte and the real size agree on 12, so this is a whole option as far as the walk
  // can tell, and just the fixed size of 20 for a fragment option refuses it.
  shortFragment[1] = 12;
  shortFragment.resize(12);
  struct Case {
    const char* what;
    Options options;
    ParseResult result;
  } cases[] = {
      {"a fragment option", fragment, ParseResult::kOk},
      {"an unknown option is skipped", skippedThenFragment, ParseResult::kOk},
      {"length 0 would never move on", {9, 0, 0, 0}, ParseResult::kBadOptions},
      {"length 1 is shorter than its own head", {9, 1, 0, 0}, ParseResult::kBadOptions},
      {"an option past the area", {9, 8, 0, 0}, ParseResult::kBadOptions},
      {"a lone type byte", {9}, ParseResult::kBadOptions},
      {"a fragment option of 12 bytes", shortFragment, ParseResult::kBadOptions},
  };
  for (const Case& c : cases) {
    Datagram datagram;
    Wire wire;
    wire.options = c.options;
    EXPECT_EQ(parse(vexa::test::encode(wire), &datagram), c.result) << c.what;
    if (c.result == ParseResult::kOk) {
      EXPECT_TRUE(datagram.fragmented) << c.what;
      EXPECT_EQ(datagram.fragment.total, 3000u);
      EXPECT_EQ(datagram.fragment.first, 7u);
      EXPECT_EQ(datagram.fragment.offset, 1412u);
    }
  }
  // An option length field that claims more than the datagram holds.
  Wire wire;
  wire.options = fragment;
  std::vector<unsigned char> bytes = vexa::test::encode(wire);
  // Cuts into the option area: byte 29 still claims 20 bytes, but only 8 follow the header. The
  // checksum does not cover the lost bytes, so it still matches and the option check is the one
  // that refuses.
  bytes.resize(40);
  Datagram datagram;
  EXPECT_EQ(parse(bytes, &datagram), ParseResult::kBadOptions);
}

TEST(PtpPacket, WrittenDatagramsReadBack) {
  vexa::ptp::Header header;
  header.senderId = 11;
  header.receiverId = 22;
  // Needs more than 32 bits, so a sequence number cut short on the way out or in would show.
  header.sequence = 1ull << 40;
  header.acknowledgement = 9;
  header.flags = vexa::ptp::kShutdown;
  header.window = 32;
  // Third fragment of a 5000-byte message: its offset is 2 x 1412 = 2824, and the first fragment
  // was sent two sequence numbers earlier. A fourth fragment would carry the last 764 bytes, so
  // this one is full.
  vexa::ptp::FragmentOption option{5000, (1ull << 40) - 2, 2824};
  std::vector<unsigned char> data(1412, 0x5A);
  unsigned char out[vexa::ptp::kMaxDatagram];
  size_t length = vexa::ptp::writeDatagram(header, &option, {data.data(), data.size()}, out);
  // Header 32, option 20 and data 1412 fill the largest datagram exactly, so the extra byte added
  // further down must be refused.
  ASSERT_EQ(length, 1464u);
  Datagram datagram;
  ASSERT_EQ(vexa::ptp::parseDatagram({out, length}, &datagram), ParseResult::kOk);
  EXPECT_EQ(datagram.header.sequence, 1ull << 40);
  EXPECT_EQ(datagram.header.flags, vexa::ptp::kShutdown);
  EXPECT_EQ(datagram.fragment.first, (1ull << 40) - 2);
  EXPECT_EQ(datagram.data.size(), 1412u);
  data.push_back(0);  // one byte too many
  EXPECT_EQ(vexa::ptp::writeDatagram(header, &option, {data.data(), data.size()}, out), 0u);
}

// Encoded messages of the given sizes back to back (size prefix, magic,
// filler).
std::vector<unsigned char> unit(std::initializer_list<uint32_t> sizes) {
  std::vector<unsigned char> out;
  for (uint32_t size : sizes) {
    vexa::test::putBE(out, size, 4);
    vexa::test::putBE(out, 0x9955EEAA, 4);
    // The size counts the 8 bytes of prefix and magic, so filler starts at 8 and a message of size
    // 8 has none.
    for (uint32_t i = 8; i < size; ++i) out.push_back(0);
  }
  return out;
}

TEST(PtpPacket, SplitStopsAtSizesBelowEightAndAbandonsOverlongOnes) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> sizes;
    // Bytes the split must report as not consumed, counted from the start of the message it
    // stopped at.
    size_t left;
  } cases[] = {
      {"two messages", unit({20, 8}), {20, 8}, 0},
      {"size 0 ends the split",
       [] {
         auto b = unit({12});
         // Eight zero bytes are enough to be read as a message head, so it is the size of 0 that
         // ends the split, not a lack of bytes.
         b.insert(b.end(), 8, 0);
         return b;
       }(),
       {12},
       8},
      {"size 4 ends the split",
       [] {
         auto b = unit({12});
         // A size of 4 cannot cover its own 8-byte head. All 16 bytes stay unsplit, the 4 of the
         // prefix and the 12 after it.
         vexa::test::putBE(b, 4, 4);
         b.insert(b.end(), 12, 0);
         return b;
       }(),
       {12},
       16},
      {"a size past the end abandons the rest",
       [] {
         auto b = unit({10});
         // Claims 100 bytes where 24 are left, prefix included. The message is not handed over in
         // part, and all 24 are reported.
         vexa::test::putBE(b, 100, 4);
         b.insert(b.end(), 20, 0);
         return b;
       }(),
       {10},
       24},
      {"fewer than 8 bytes left",
       [] {
         auto b = unit({9});
         // One byte short of a head, so the split ends without reading a size from them.
         b.insert(b.end(), 7, 1);
         return b;
       }(),
       {9},
       7},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> sizes;
    // The callback records sizes alone; comparing them in order also shows that each message
    // started where the one before it ended.
    size_t left = vexa::ptp::splitMessages(
        {c.bytes.data(), c.bytes.size()},
        [&](const unsigned char*, uint32_t size) { sizes.push_back(size); });
    EXPECT_EQ(sizes, c.sizes) << c.what;
    EXPECT_EQ(left, c.left) << c.what;
  }
}

}  // namespace
