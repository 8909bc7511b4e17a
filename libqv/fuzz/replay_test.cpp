// Replays the kept inputs of the framed-stream, direct-channel and record
// store fuzz targets (the seeds and every input the fuzzers found, in
// libqv/fuzz/ipq, ptp and dr) and a few inputs made here; none may crash,
// hang or leak. With VEXA_WRITE_FUZZ_SEEDS set in the environment the made
// inputs are also written into the corpus directories as the seeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/dr_exercise.h"
#include "fuzz/ipq_exercise.h"
#include "fuzz/ptp_exercise.h"
#include "ptp_packet.h"
#include "util/byte_order.h"
#include "vexa_internal.h"

#ifndef VEXA_FUZZ_CORPUS_DIR
#error "the replay test needs the corpus directory"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes u32(uint32_t v) {
  Bytes b(4);
  vexa::storeU32BE(b.data(), v);
  return b;
}

// The wire bytes of a small message with a number, a text and a blob.
Bytes messageBytes(int32_t n, size_t blob = 0) {
  vexaMsg message = nullptr;
  vexaMsg_Create(&message);
  vexaMsg_AddI32Ex(message, "n", n, 0);
  vexaMsg_AddStringEx(message, "text", "seed", 0);
  // Each blob byte is the low byte of n. With a blob of 0 the field is left out altogether rather
  // than added empty.
  Bytes data(blob, static_cast<uint8_t>(n));
  if (blob > 0) vexaMsg_AddOpaqueEx(message, "blob", data.data(), static_cast<uint32_t>(blob), 0);
  const void* bytes = nullptr;
  uint32_t size = 0;
  vexaMsg_GetAsBytes(message, &bytes);
  vexaMsg_GetByteSize(message, &size);
  // The bytes handed out by vexaMsg_GetAsBytes belong to the message, so they have to be copied
  // before it is destroyed.
  Bytes out(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  vexaMsg_Destroy(message);
  return out;
}

// ---- framed stream ---------------------------------------------------------

Bytes linkBlock(uint32_t type, uint32_t first, uint32_t second) {
  // The block is 64 bytes, zero except for the big-endian fields set below; first lies at offset
  // 20 and second at 24. Its size must stay fixed, since streamInput puts nothing between the
  // block and what follows.
  Bytes b(64, 0);
  vexa::storeU32BE(b.data(), type);
  vexa::storeU32BE(b.data() + 4, 2);
  vexa::storeU16BE(b.data() + 14, 1);
  vexa::storeU32BE(b.data() + 20, first);
  vexa::storeU32BE(b.data() + 24, second);
  return b;
}

// The mode byte lands right behind the 64-byte block, at index 64, and the frames follow with no
// separators. A frame has to tell its own length: the first four bytes of keepAlive hold 8, which
// counts those four bytes too.
Bytes streamInput(const Bytes& block, uint8_t mode, const std::vector<Bytes>& frames) {
  Bytes input = block;
  input.push_back(mode);
  for (const Bytes& frame : frames) append(input, frame);
  return input;
}

std::vector<Bytes> streamSeeds() {
  const Bytes final = linkBlock(1, VEXA_IPQ_MAX_FRAME, VEXA_IPQ_MAX_FRAME);
  const Bytes keepAlive = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
  const std::vector<Bytes> good = {messageBytes(1), keepAlive, messageBytes(2, 3000),
                                   messageBytes(3)};
  Bytes half = messageBytes(4, 500);
  // Half of an encoded message makes a frame whose input ends before the frame does.
  half.resize(half.size() / 2);
  // The first four inputs hold whole frames under different modes and blocks. The others stress
  // lengths: a 200-byte blob against a block value of 100, a length of 16 with only 10 bytes
  // present, a length of 4 that is less than the 8 bytes given, a zero length, and 0x7FFFFFF0 with
  // 11 bytes behind it. The last input, 10 bytes, is shorter than the block itself.
  return {
      streamInput(final, 0, good),
      streamInput(final, 1, good),
      streamInput(final, 2, good),
      streamInput(linkBlock(2, 0, 0), 0, good),
      streamInput(linkBlock(1, VEXA_IPQ_MAX_FRAME, 100), 0, {messageBytes(5, 200)}),
      streamInput(final, 0, {messageBytes(6), {0, 0, 0, 16, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2}}),
      streamInput(final, 1, {{0, 0, 0, 4, 0x99, 0x55, 0xEE, 0xAA}}),
      streamInput(final, 0, {messageBytes(7), Bytes(8, 0)}),
      streamInput(final, 2, {{0x7F, 0xFF, 0xFF, 0xF0, 0x99, 0x55, 0xEE, 0xAA, 1, 2, 3}}),
      streamInput(final, 0, {half}),
      Bytes(10, 0),
  };
}

// ---- direct channel -------------------------------------------------------

// One datagram of a direct-channel input: its length, the control byte,
// then a header (ids, sequence and acknowledgement to be patched by the
// control bits), the option and the data.
Bytes datagram(uint8_t control, uint8_t flags, const Bytes& data, const Bytes& option = {},
               uint8_t sequence = 2, uint8_t ack = 0) {
  Bytes d(vexa::ptp::kHeaderSize, 0);
  d[15] = sequence;
  d[23] = ack;
  d[24] = flags;
  vexa::storeU16BE(d.data() + 26, 32);
  // The option length is a single byte, so an option can have at most 255 bytes; fragmentOption
  // makes 20.
  d[29] = static_cast<uint8_t>(option.size());
  append(d, option);
  append(d, data);
  // The checksum is computed before it is stored, while bytes 30 and 31 are still zero, and after
  // the other header fields, the option and the data are in place. A later change to d would need
  // it computed again.
  vexa::storeU16BE(d.data() + 30, vexa::ptp::checksum(d.data()));
  Bytes out(2);
  // The prefix counts header, option and data, but neither itself nor the control byte. It has 16
  // bits, so a datagram must stay below 65536 bytes.
  vexa::storeU16BE(out.data(), static_cast<uint16_t>(d.size()));
  out.push_back(control);
  append(out, d);
  return out;
}

Bytes fragmentOption(uint32_t total, uint32_t offset) {
  // The second byte is the option's own size: 4 bytes here, 4 of total, 8 zero bytes and 4 of
  // offset make 20. The total thus starts at byte 4 and the offset at byte 16.
  Bytes o = {4, 20, 0, 0};
  append(o, u32(total));
  append(o, Bytes(8, 0));
  append(o, u32(offset));
  return o;
}

Bytes channelInput(const std::vector<Bytes>& datagrams) {
  Bytes input;
  for (const Bytes& d : datagrams) append(input, d);
  return input;
}

std::vector<Bytes> channelSeeds() {
  Bytes two = messageBytes(1);
  append(two, messageBytes(2));
  const Bytes big = messageBytes(3, 2000);
  const uint32_t total = static_cast<uint32_t>(big.size());
  // Splitting needs big to be longer than kFragmentData, or the iterators would run past its end;
  // the 2000-byte blob is there for that.
  const Bytes first(big.begin(), big.begin() + vexa::ptp::kFragmentData);
  const Bytes rest(big.begin() + vexa::ptp::kFragmentData, big.end());
  // Control 7 patches ids, sequence and acknowledgement, so those datagrams get past the first
  // checks. 15 and 13 also have the channel send a message first, which gives the peer something
  // to acknowledge; 5 and 13 leave the sequence number as written. The two fragments come once in
  // order and once reversed. 16 sends from an unknown port and 0 patches nothing.
  return {
      channelInput({datagram(7, 0, two, {}, 2, 0)}),
      channelInput({datagram(7, 0, first, fragmentOption(total, 0), 2),
                    datagram(7, 0, rest, fragmentOption(total, vexa::ptp::kFragmentData), 3)}),
      channelInput({datagram(7, 0, rest, fragmentOption(total, vexa::ptp::kFragmentData), 3),
                    datagram(7, 0, first, fragmentOption(total, 0), 2)}),
      channelInput({datagram(15, 0, {}, {}, 2, 0), datagram(5, 0, {}, {}, 2, 0),
                    datagram(13, 0, {}, {}, 2, 1), datagram(5, 0, {}, {}, 2, 2)}),
      channelInput({datagram(7, 1, {}, {}, 2, 0), datagram(7, 0, two, {}, 3, 0)}),
      channelInput({datagram(7, 8, {}, {}, 2, 0)}),
      channelInput({datagram(3, 4, {}, {}, 2, 0), datagram(7, 0, two, {}, 2, 0)}),
      channelInput({datagram(1, 2, {}, {}, 2, 0), datagram(7, 0, two, {}, 2, 0)}),
      channelInput({datagram(16, 0, two), datagram(0, 0, two)}),
      channelInput({datagram(7, 0, Bytes(40, 0xFF), {}, 2, 0)}),
  };
}

// ---- record store ---------------------------------------------------------

Bytes fileOf(const std::string& path) {
  // A file that cannot be opened reads as empty; no error is raised.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<Bytes> storeSeeds() {
  char pattern[] = "/tmp/vexa-dr-seed-XXXXXX";
  const std::string dir = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  const std::string path = dir + "/seed.store";
  vexaDr* store = nullptr;
  std::vector<Bytes> seeds;
  if (_vexaDr_Open(&store, path.c_str(), VEXA_DR_CREATE) == VEXA_SUCCESS) {
    uint64_t ids[4] = {};
    for (uint64_t i = 0; i < 4; ++i) {
      // The four records have 100, 400, 700 and 1000 bytes, each filled with its own index, so
      // they differ in both size and content.
      Bytes data(100 + i * 300, static_cast<uint8_t>(i));
      _vexaDr_Append(store, &ids[i], data.data(), static_cast<int32_t>(data.size()),
                     static_cast<int32_t>(i));
    }
    // Record 1 grows from 400 to 700 bytes, so the new data cannot simply fit in the old length.
    Bytes changed(700, 0x77);
    _vexaDr_Update(store, ids[1], changed.data(), static_cast<int32_t>(changed.size()));
    _vexaDr_Delete(store, ids[2]);
    // The file is read only after the store is closed, so the seeds start from the bytes a
    // finished store leaves behind.
    _vexaDr_Close(store);
    const Bytes whole = fileOf(path);
    seeds.push_back(whole);
    Bytes damaged = whole;
    // Flips bits in one byte out of 997, starting at offset 552, then 1549, 2546 and so on. XOR
    // with a nonzero value always changes the byte.
    for (size_t at = 512 + 40; at < damaged.size(); at += 997) damaged[at] ^= 0x5A;
    seeds.push_back(damaged);
    Bytes header = whole;
    header[600] ^= 1;  // a record header's CRC no longer matches
    seeds.push_back(header);
    seeds.push_back(Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    seeds.push_back(Bytes(whole.begin(), whole.begin() + 36));
  }
  std::filesystem::remove_all(dir);
  // These two are added even when the store could not be created, so the list is never empty. For
  // the empty one, data() may be null, with size 0.
  seeds.push_back({});
  seeds.push_back(Bytes(10, 0));
  return seeds;
}

// ---- replay ----------------------------------------------------------------

struct Target {
  // Serves as corpus subdirectory, printed name and test name suffix, so it must be unique and
  // hold only letters, digits and underscores, as googletest demands.
  const char* directory;
  void (*exercise)(const uint8_t*, size_t);
  // A function rather than a ready list, because building seeds calls the library: the test body
  // runs it after SetUp has opened vexa, whereas kTargets is read when the tests are registered.
  std::vector<Bytes> (*seeds)();
};

const Target kTargets[] = {
    {"ipq", vexa::fuzz::exerciseFramedStream, streamSeeds},
    {"ptp", vexa::fuzz::exerciseDirectChannel, channelSeeds},
    {"dr", vexa::fuzz::exerciseStoreFile, storeSeeds},
};

// Googletest finds this by argument lookup; without it a Target in a failure message would be
// shown as raw bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.directory; }

class FuzzReplay : public ::testing::TestWithParam<Target> {
 protected:
  // When the assertion fails, googletest skips the test body but still runs TearDown.
  void SetUp() override { ASSERT_EQ(vexa_Open(), VEXA_SUCCESS); }
  void TearDown() override { vexa_Close(); }
  std::string directory() const {
    return std::string(VEXA_FUZZ_CORPUS_DIR) + "/" + GetParam().directory;
  }
};

TEST_P(FuzzReplay, MadeInputsPassThrough) {
  // Only the variable's presence counts; set to an empty value it still turns writing on.
  const bool write = std::getenv("VEXA_WRITE_FUZZ_SEEDS") != nullptr;
  int n = 0;
  for (const Bytes& input : GetParam().seeds()) {
    GetParam().exercise(input.data(), input.size());
    if (!write) continue;
    // The number is the seed's place in the list, so inserting a seed in the middle renames the
    // later ones. Existing files are overwritten, and the directory must already exist, since
    // ofstream creates none.
    std::ofstream out(directory() + "/seed-" + std::to_string(++n), std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()), static_cast<long>(input.size()));
  }
}

TEST_P(FuzzReplay, EveryKeptInputPassesThrough) {
  size_t replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory())) {
    // Puts the file name into any googletest failure reported during this round.
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes input = fileOf(entry.path());
    GetParam().exercise(input.data(), input.size());
    ++replayed;
  }
  // Without this check an empty corpus directory would pass with nothing replayed.
  EXPECT_GT(replayed, 0u) << "the corpus holds at least the seeds";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.directory); });

}  // namespace
