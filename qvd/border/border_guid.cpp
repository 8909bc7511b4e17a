/*
 * Turns bytes into guid text by way of an MD5 digest, and builds the bytes for new guids.
 * brNewGuid fills a zeroed GuidBlock with facts of the host, process and moment, and hands it to
 * brMakeGuid. The last time used is kept for the whole process, so that guidTime can step past it.
 */
#include "border_guid.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "host_address.h"
#include "options.h"
#include "rman.h"
#include "ssl_binding.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

// The block a new guid digests, in host byte order: 84 bytes.
struct GuidBlock {
  char hostName[64];
  uint32_t address;
  uint32_t processId;
  uint32_t seconds;
  uint32_t nanoseconds;
  uint32_t random;
};
// The struct is digested as raw memory, so padding would become part of the guid's input: 64 + 5 *
// 4 = 84 leaves none.
static_assert(sizeof(GuidBlock) == 84);

// The time of the last guid, which later guids never go below.
uint32_t lastSeconds = 0;
uint32_t lastNanoseconds = 0;

bool md5(const void* data, size_t length, unsigned char digest[16]) {
  EVP_MD_CTX* context = sslSlots.EVP_MD_CTX_new();
  if (context == nullptr) return false;
  unsigned int digestLength = 0;
  // The chain stops at the first step that fails, and the context is freed on either outcome.
  const bool made = sslSlots.EVP_DigestInit_ex(context, sslSlots.EVP_md5(), nullptr) == 1 &&
                    sslSlots.EVP_DigestUpdate(context, data, length) == 1 &&
                    sslSlots.EVP_DigestFinal_ex(context, digest, &digestLength) == 1 &&
                    digestLength == 16;
  sslSlots.EVP_MD_CTX_free(context);
  return made;
}

uint32_t littleEndianWord(const unsigned char* bytes) {
  // Bytes 01 02 03 04 give 0x04030201, on a host of either byte order.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// Now, or just after the last guid's time when the clock went back.
void guidTime(uint32_t& seconds, uint32_t& nanoseconds) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  seconds = static_cast<uint32_t>(now.tv_sec);
  nanoseconds = static_cast<uint32_t>(now.tv_nsec);
  // An equal time moves on too: with 100 s and 500 ns used last, a clock still at 500 gives 501.
  if (lastSeconds > seconds || (lastSeconds == seconds && lastNanoseconds >= nanoseconds)) {
    seconds = lastSeconds;
    nanoseconds = lastNanoseconds + 1;
  }
  lastSeconds = seconds;
  lastNanoseconds = nanoseconds;
}

}  // namespace

bool brMakeGuid(const void* data, size_t length, char* out, size_t size) {
  unsigned char digest[16];
  if (out == nullptr || size < kGuidTextSize || !md5(data, length, digest)) return false;
  std::snprintf(out, size, "%08X%08X%08X%08X", littleEndianWord(digest),
                littleEndianWord(digest + 4), littleEndianWord(digest + 8),
                littleEndianWord(digest + 12));
  return true;
}

bool brNewGuid(char* out, size_t size) {
  GuidBlock block;
  // Clears the bytes behind the host name's end, which are digested as well.
  std::memset(&block, 0, sizeof block);
  gethostname(block.hostName, sizeof block.hostName);
  block.hostName[sizeof block.hostName - 1] = 0;
  block.address = hostValues().defaultAddress;
  block.processId = static_cast<uint32_t>(getpid());
  guidTime(block.seconds, block.nanoseconds);
  block.random = static_cast<uint32_t>(_vexa_Rand());
  if (!brMakeGuid(&block, sizeof block, out, size)) return false;
  if (rmanTracing(kDebugRoutingProtocol)) rmanLog("new guid: %s.", out);
  return true;
}

}  // namespace vexa::qvd
