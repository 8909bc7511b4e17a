// Replays the KOAL fuzz corpus (qvd/fuzz/koal) and a few made inputs
// through the receive path; none may crash or leak.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "koal_exercise.h"
#include "koal_packet.h"
#include "util/byte_order.h"

namespace vexa::qvd {
namespace {

// Builds KOAL datagrams, frames them as one fuzz input and runs it through the same harness as the
// fuzzer, as it does each corpus file. The frame is a big-endian two-byte length before each
// datagram, so 1464 bytes become 0x05 0xB8; a datagram above 65535 bytes would not fit.
std::vector<uint8_t> framed(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<uint8_t> input;
  for (const auto& d : datagrams) {
    input.push_back(static_cast<uint8_t>(d.size() >> 8));
    input.push_back(static_cast<uint8_t>(d.size()));
    input.insert(input.end(), d.begin(), d.end());
  }
  return input;
}

// The claimed fragment length and the real payload size are separate arguments, so a packet can
// lie about its size.
std::vector<uint8_t> dataPacket(uint32_t sequence, uint32_t total, uint16_t length,
                                uint16_t fragment, size_t bytes) {
  KoalPacketHeader h;
  h.sourceId = 0x0200090A;  // 10.9.0.2
  h.incarnation = 5;
  h.destinationId = 0x090909EF;  // 239.9.9.9
  h.type = 1;
  h.window = 0x4001;
  h.sequence = sequence;
  h.totalLength = total;
  h.fragmentLength = length;
  h.fragmentNumber = fragment;
  std::vector<uint8_t> d(32 + bytes, 0x33);
  encodeKoalHeader(h, true, d.data());
  return d;
}

TEST(KoalFuzzReplay, MadeInputsPassThroughTheReceivePath) {
  // The third input sends a 3000-byte message as fragments of 1432, 1432 and 136 bytes, with a
  // late packet claiming a total of 0xFFFFFFFF in between. The fourth jumps from sequence 5 to the
  // 32-bit maximum and then to 0.
  std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0, 1, 0x88},
      framed({dataPacket(1001, 100, 100, 0, 100), dataPacket(1003, 3000, 1432, 1, 1432),
              dataPacket(1002, 0xFFFFFFFF, 1432, 1, 1432), dataPacket(1004, 3000, 1432, 2, 1432),
              dataPacket(1005, 3000, 136, 3, 136)}),
      framed({dataPacket(5, 1, 1, 0, 1), dataPacket(0xFFFFFFFF, 1, 1, 0, 1),
              dataPacket(0, 1, 1, 0, 1)}),
  };
  for (const auto& input : inputs) fuzz::exerciseKoalDatagrams(input.data(), input.size());
}

TEST(KoalFuzzReplay, TheCorpusPassesThroughTheReceivePath) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXA_KOAL_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fuzz::exerciseKoalDatagrams(input.data(), input.size());
    ++replayed;
  }
  // Without this an empty corpus directory would pass unnoticed.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace vexa::qvd
