// Error codes of the TLS library as its version 3 packs them, taken apart
// into library, reason and meaning.
#include "ssl_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace vexa::ssl {
namespace {

struct ErrorCase {
  unsigned long code;
  int library;
  int reason;
  SslErrorMeaning meaning;
};

TEST(SslErrorCode, PackedCodesGiveLibraryReasonAndMeaning) {
  using enum SslErrorMeaning;
  const ErrorCase cases[] = {
      {0x80000002ul, 2, 2, kSystem},               // a system error: ENOENT
      {0x80000068ul, 2, 104, kSystem},             // ECONNRESET
      {0x0A000418ul, 20, 1048, kOther},            // SSL: an alert of an unknown CA
      {0x0A000086ul, 20, 134, kOther},             // SSL: certificate verify failed
      {0x008C0102ul, 1, 0xC0102, kNullParameter},  // under no library
      {0x048C0102ul, 9, 0xC0102, kNullParameter},  // PEM
      {0x0A0C0102ul, 20, 0xC0102, kNullParameter},
      {0x080C0100ul, 16, 0xC0100, kMallocFailure},  // EC
      {0x030C0100ul, 6, 0xC0100, kMallocFailure},   // EVP
      {0x058C0100ul, 11, 0xC0100, kMallocFailure},  // X509
      {0x120C0100ul, 36, 0xC0100, kMallocFailure},  // RAND
      {0x10080102ul, 32, 0x80102, kNullParameter},  // BIO, without the fatal flag
      {0x11080106ul, 34, 0x80106, kOther},          // X509V3: another common reason
      {0x10000102ul, 32, 0x102, kOther},            // reason 258 of the library's own
      {0x00000000ul, 0, 0, kOther},
  };
  for (const ErrorCase& c : cases) {
    const SslErrorCode decoded = sslDecodeErrorCode(c.code);
    EXPECT_EQ(decoded.library, c.library) << std::hex << c.code;
    EXPECT_EQ(decoded.reason, c.reason) << std::hex << c.code;
    EXPECT_EQ(decoded.meaning, c.meaning) << std::hex << c.code;
    // The same arithmetic as the library's own (inline) decoding.
    EXPECT_EQ(decoded.library, ERR_GET_LIB(c.code)) << std::hex << c.code;
    EXPECT_EQ(decoded.reason, ERR_GET_REASON(c.code)) << std::hex << c.code;
  }
}

}  // namespace
}  // namespace vexa::ssl
