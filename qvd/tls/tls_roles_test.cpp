// The TLS roles against the system's TLS library, bound through the links
// beside the test program: version names and bounds, role creation and
// its sticky refusal, the credential block of a client role, certificate
// loading in every form and status, chain certificates across a
// certificate change, the DH primes and the certificate-use-3 callback.
// The certificates are made once by the openssl command.
#include "tls_roles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "client_link_certificate.h"
#include "options.h"
#include "support/log_capture.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace vexa::tls {
namespace {

using ssl::SslSlots;
using ssl::sslSlots;

const test::TestCertificates& made() { return test::testCertificates(); }

class TlsRoles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ssl::loadSslLibraries(nullptr); }
  void SetUp() override {
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_TRUE(made().ok) << made().error;
    ASSERT_EQ(tlsInitOnce(), 0);
  }
  void TearDown() override { vexa_Close(); }
};

X509* readCertificate(const std::string& pem) {
  BIO* bio = sslSlots.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  sslSlots.BIO_free(bio);
  return certificate;
}

// Chain certificates (a STACK_OF(X509)), as the names of the test
// certificates they equal.
std::vector<std::string> namesOf(OPENSSL_STACK* stack) {
  const test::TestCertificates& c = made();
  const std::pair<const char*, const test::CertificateFile*> known[] = {
      {"ca", &c.caCertificate},         {"intermediate", &c.intermediateCertificate},
      {"leaf", &c.leafCertificate},     {"server", &c.serverCertificate},
      {"client", &c.clientCertificate},
  };
  std::vector<std::string> names;
  const int count = stack == nullptr ? 0 : sslSlots.OPENSSL_sk_num(stack);
  for (int i = 0; i < count; ++i) {
    auto* certificate = static_cast<X509*>(sslSlots.OPENSSL_sk_value(stack, i));
    std::string name = "other";
    for (const auto& [candidate, file] : known) {
      X509* same = readCertificate(file->text);
      if (sslSlots.X509_cmp(same, certificate) == 0) name = candidate;
      sslSlots.X509_free(same);
    }
    names.push_back(name);
  }
  return names;
}

// The extra chain certificates of a context.
std::vector<std::string> chainOf(SSL_CTX* context) {
  STACK_OF(X509)* chain = nullptr;
  sslSlots.SSL_CTX_ctrl(context, SSL_CTRL_GET_EXTRA_CHAIN_CERTS, 0, &chain);
  return namesOf(reinterpret_cast<OPENSSL_STACK*>(chain));
}

// The chain certificates a connection sends after its certificate.
std::vector<std::string> chainOf(SSL* connection) {
  STACK_OF(X509)* chain = nullptr;
  sslSlots.SSL_ctrl(connection, SSL_CTRL_GET_CHAIN_CERTS, 0, &chain);
  return namesOf(reinterpret_cast<OPENSSL_STACK*>(chain));
}

TEST_F(TlsRoles, ProtocolNamesMapWithoutRegardToCase) {
  struct Case {
    const char* name;
    vexaStatus status;
    int32_t number;
  };
  const Case cases[] = {{nullptr, VEXA_SUCCESS, 0},
                        {"", VEXA_SUCCESS, 0},
                        {"SSL3_VERSION", VEXA_SUCCESS, 0x300},
                        {"TLS1_VERSION", VEXA_SUCCESS, 0x301},
                        {"TLS1_1_VERSION", VEXA_SUCCESS, 0x302},
                        {"TLS1_2_VERSION", VEXA_SUCCESS, 0x303},
                        {"TLS1_3_VERSION", VEXA_SUCCESS, 0x304},
                        {"tls1_3_version", VEXA_SUCCESS, 0x304},
                        {"Tls1_1_Version", VEXA_SUCCESS, 0x302},
                        {"TLS1_4_VERSION", VEXA_INVALID_ARGUMENT, -7},
                        {"TLS1_2", VEXA_INVALID_ARGUMENT, -7},
                        {" TLS1_2_VERSION", VEXA_INVALID_ARGUMENT, -7}};
  for (const Case& c : cases) {
    int32_t number = -7;
    EXPECT_EQ(tlsProtocolFromName(c.name, &number), c.status) << (c.name ? c.name : "(none)");
    EXPECT_EQ(number, c.number) << (c.name ? c.name : "(none)");
  }
}

TEST_F(TlsRoles, AMaximumBelowTheMinimumBecomesTheMinimumWithAResetLine) {
  test::LogCapture log;
  int32_t minimum = -1, maximum = -1;
  ASSERT_EQ(tlsResolveVersionBounds("TLS1_2_VERSION", "TLS1_1_VERSION", &minimum, &maximum),
            VEXA_SUCCESS);
  EXPECT_EQ(minimum, 0x302);
  EXPECT_EQ(maximum, 0x302);
  EXPECT_TRUE(log.contains(
      "Resetting minimum TLS protocol to support maximum specified (TLS1_1_VERSION)."));

  test::LogCapture quiet;
  ASSERT_EQ(tlsResolveVersionBounds("tls1_3_version", nullptr, &minimum, &maximum), VEXA_SUCCESS);
  EXPECT_EQ(minimum, 0x304);
  EXPECT_EQ(maximum, 0);
  ASSERT_EQ(tlsResolveVersionBounds("TLS1_VERSION", "TLS1_3_VERSION", &minimum, &maximum),
            VEXA_SUCCESS);
  EXPECT_EQ(minimum, 0x301);
  EXPECT_EQ(maximum, 0x304);
  EXPECT_FALSE(quiet.contains("Resetting"));
  EXPECT_EQ(tlsResolveVersionBounds("TLS9", nullptr, &minimum, &maximum), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(tlsResolveVersionBounds(nullptr, "TLS9", &minimum, &maximum), VEXA_INVALID_ARGUMENT);
}

// Role 1 of this program is only ever created with an invalid cipher list.
TEST_F(TlsRoles, AnInvalidCipherListRefusesTheRoleForGood) {
  const std::string& pem = made().serverPem.text;
  EXPECT_EQ(tlsConfigureHttps(pem.c_str(), 0, nullptr, "NO-SUCH-CIPHER", nullptr, 0x303, 0),
            kTlsRoleRefused);
  EXPECT_EQ(tlsRoleEntry(kTlsRoleHttps)->status, kTlsRoleRefused);
  // Later configurations, valid ones too, meet the same status.
  EXPECT_EQ(tlsConfigureHttps(pem.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0),
            kTlsRoleRefused);
  EXPECT_EQ(tlsConfigureHttps(pem.c_str(), 0, nullptr, "DEFAULT", nullptr, 0, 0), kTlsRoleRefused);
  EXPECT_EQ(tlsRoleEntry(kTlsRoleHttps)->certificate, nullptr);
}

// Role 3 of this program: its context, then credential blocks (mode 0).
TEST_F(TlsRoles, ACredentialBlockHoldsAtMost255Bytes) {
  const std::string& pem = made().serverPem.text;
  ASSERT_EQ(tlsConfigureClientLinks(pem.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0), 0);
  tlsRoleContext* role = tlsRoleEntry(kTlsRoleClientLinks);
  ASSERT_EQ(role->credentialsExchange, 1);
  ASSERT_NE(role->certificate, nullptr);

  const std::string user(126, 'u'), password(126, 'p');
  ASSERT_EQ(tlsConfigureRole(kTlsRoleClientLinks, tlsCreateClientLinksContext, user.c_str(), 0,
                             password.c_str(), 0, nullptr, nullptr, 0, 0),
            0);
  ASSERT_NE(role->credentialBlock, nullptr);
  EXPECT_EQ(role->credentialLength, 255);
  EXPECT_EQ(role->credentialBlock[0], 254);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(role->credentialBlock) + 1), user);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(role->credentialBlock) + 128), password);
  EXPECT_EQ(role->certificate, nullptr);  // the block replaced the certificate

  const std::string longer(127, 'u');
  EXPECT_EQ(tlsConfigureRole(kTlsRoleClientLinks, tlsCreateClientLinksContext, longer.c_str(), 0,
                             password.c_str(), 0, nullptr, nullptr, 0, 0),
            VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(role->credentialBlock, nullptr);

  ASSERT_EQ(tlsConfigureRole(kTlsRoleClientLinks, tlsCreateClientLinksContext, nullptr, 0,
                             "ignored", 0, nullptr, nullptr, 0, 0),
            0);
  ASSERT_EQ(role->credentialLength, 3);
  EXPECT_EQ(std::vector<uint8_t>(role->credentialBlock, role->credentialBlock + 3),
            (std::vector<uint8_t>{2, 0, 0}));
}

// The test's own context for each load, so that its chain can be read.
struct LoadCase {
  const char* what;
  std::string text;
  const char* passphrase;
  int32_t status;
  std::vector<std::string> chain;
};

TEST_F(TlsRoles, LoadingGivesItsStatusAndAddsOnlyTheChainAfterTheKey) {
  const test::TestCertificates& c = made();
  const std::string& a = c.serverCertificate.text;
  const std::string& key = c.serverKey.text;
  const char* passphrase = c.passphrase.c_str();
  const std::vector<LoadCase> cases = {
      {"pem pair", a + key, nullptr, 0, {}},
      {"chains before and after the key",
       a + c.intermediateCertificate.text + key + c.leafCertificate.text + c.caCertificate.text,
       nullptr,
       0,
       {"leaf", "ca"}},
      {"key first: the certificate after it is a chain certificate too",
       key + a,
       nullptr,
       0,
       {"server"}},
      {"encrypted key", a + c.serverKeyEncrypted.text, passphrase, 0, {}},
      {"encrypted key, wrong passphrase", a + c.serverKeyEncrypted.text, "wrong", 5, {}},
      {"encrypted key, no passphrase", a + c.serverKeyEncrypted.text, nullptr, 5, {}},
      {"pkcs12", c.pkcs12.text, passphrase, 0, {"intermediate", "ca"}},
      {"pkcs12, wrong passphrase", c.pkcs12.text, "wrong", 5, {}},
      {"certificate without key", a, nullptr, 5, {}},
      {"garbage", "not a certificate at all", nullptr, 5, {}},
      {"refused certificate", c.smallPem.text, nullptr, 6, {}},
      {"refused key", a + c.x25519Key.text, nullptr, 7, {}},
      {"key of another certificate", c.mismatchedPem.text, nullptr, 8, {}},
  };
  for (const LoadCase& load : cases) {
    SSL_CTX* context = sslSlots.SSL_CTX_new(sslSlots.TLS_method());
    ASSERT_NE(context, nullptr);
    X509* certificate = nullptr;
    EVP_PKEY* loadedKey = nullptr;
    EXPECT_EQ(
        tlsLoadCertificateAndKey(context, load.text.data(), static_cast<uint32_t>(load.text.size()),
                                 load.passphrase, &certificate, &loadedKey),
        load.status)
        << load.what;
    EXPECT_EQ(certificate != nullptr, load.status == 0) << load.what;
    EXPECT_EQ(loadedKey != nullptr, load.status == 0) << load.what;
    if (load.status == 0) {
      EXPECT_EQ(chainOf(context), load.chain) << load.what;
    }
    if (certificate != nullptr) sslSlots.X509_free(certificate);
    if (loadedKey != nullptr) sslSlots.EVP_PKEY_free(loadedKey);
    sslSlots.SSL_CTX_free(context);
  }
}

// A length the library's int cannot hold is refused as not readable,
// rather than taken as "up to the NUL" once it turns negative: the text
// before it (a whole certificate and key with their NUL) is never read.
TEST_F(TlsRoles, ALengthAboveIntMaxIsNotReadable) {
  const std::string& text = made().serverPem.text;
  for (uint32_t length : {uint32_t{1} << 31, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(length);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(tlsLoadCertificateAndKey(nullptr, text.c_str(), length, nullptr, &certificate, &key),
              kTlsLoadUnreadable);
    EXPECT_EQ(certificate, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(tlsValidateCertificateText(text.c_str(), length, nullptr), VEXA_INVALID_ARGUMENT);
  }
  EXPECT_EQ(tlsValidateCertificateText(text.c_str(), 0, nullptr), VEXA_SUCCESS);
}

BIO* noMemoryBuffer(const void*, int) { return nullptr; }

TEST_F(TlsRoles, ValidationMapsLoadStatuses) {
  const std::string& good = made().serverPem.text;
  EXPECT_EQ(tlsValidateCertificateText(good.c_str(), 0, nullptr), VEXA_SUCCESS);
  EXPECT_EQ(tlsValidateCertificateText(good.c_str(), static_cast<uint32_t>(good.size()), "x"),
            VEXA_SUCCESS);
  const std::string& mismatch = made().mismatchedPem.text;
  EXPECT_EQ(tlsValidateCertificateText(mismatch.c_str(), 0, nullptr), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(tlsValidateCertificateText("junk", 0, nullptr), VEXA_INVALID_ARGUMENT);

  // Without memory for the text's buffer: 4, which validation reports as 19.
  const auto library = sslSlots.BIO_new_mem_buf;
  sslSlots.BIO_new_mem_buf = noMemoryBuffer;
  EXPECT_EQ(tlsLoadCertificateAndKey(nullptr, good.c_str(), 0, nullptr, nullptr, nullptr),
            kTlsLoadNoMemory);
  EXPECT_EQ(tlsValidateCertificateText(good.c_str(), 0, nullptr), VEXA_MEMORY_ALLOCATION_FAILED);
  sslSlots.BIO_new_mem_buf = library;
}

// Role 2 of this program: a certificate with chain certificates, then one
// without; the second sends no chain of the first, while a connection made
// before the change keeps the chain it had. The context itself never holds
// a chain (running handshakes read it without the TLS lock).
TEST_F(TlsRoles, ACertificateChangeDropsTheOldChain) {
  const test::TestCertificates& c = made();
  const std::string withChain = c.serverPem.text + c.caCertificate.text;
  ASSERT_EQ(tlsConfigureRouterLinks(withChain.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0), 0);
  tlsRoleContext* role = tlsRoleEntry(kTlsRoleRouterLinks);
  EXPECT_EQ(namesOf(role->chain), (std::vector<std::string>{"ca"}));
  EXPECT_EQ(chainOf(role->context), std::vector<std::string>{});
  tlsLock();
  SSL* before = tlsNewRoleConnection(role);
  tlsUnlock();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(chainOf(before), (std::vector<std::string>{"ca"}));

  const std::string& alone = c.clientPem.text;
  ASSERT_EQ(tlsConfigureRouterLinks(alone.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0), 0);
  EXPECT_EQ(namesOf(role->chain), std::vector<std::string>{});
  X509* b = readCertificate(c.clientCertificate.text);
  EXPECT_EQ(sslSlots.X509_cmp(role->certificate, b), 0);
  sslSlots.X509_free(b);
  EXPECT_EQ(chainOf(before), (std::vector<std::string>{"ca"}));
  tlsLock();
  SSL* after = tlsNewRoleConnection(role);
  tlsUnlock();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(chainOf(after), std::vector<std::string>{});
  sslSlots.SSL_free(before);
  sslSlots.SSL_free(after);

  const std::string chains = c.clientPem.text + c.intermediateCertificate.text;
  ASSERT_EQ(tlsConfigureRouterLinks(chains.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0), 0);
  EXPECT_EQ(namesOf(role->chain), (std::vector<std::string>{"intermediate"}));
  EXPECT_EQ(chainOf(role->context), std::vector<std::string>{});

  // A failed load leaves the role with neither certificate, key nor chain.
  const std::string& mismatch = c.mismatchedPem.text;
  EXPECT_EQ(tlsConfigureRouterLinks(mismatch.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0),
            kTlsLoadKeyMismatch);
  EXPECT_EQ(role->certificate, nullptr);
  EXPECT_EQ(role->key, nullptr);
  EXPECT_EQ(role->chain, nullptr);
}

// Each built-in prime must be a safe prime: p and (p - 1) / 2 prime. The
// openssl command checks the ten numbers side by side (those of 4096 bits
// take seconds each).
TEST_F(TlsRoles, TheDhPrimesAreSafePrimesWithGenerator2) {
  auto hex = [](const unsigned char* bytes, int size) {
    std::string text;
    char digits[3];
    for (int i = 0; i < size; ++i) {
      std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
      text += digits;
    }
    return text;
  };
  auto isPrime = [](const std::string& number) {
    const std::string command = "openssl prime -hex " + number + " 2>/dev/null";
    return test::commandOutput(command).output.find(" is prime") != std::string::npos;
  };
  struct Check {
    int bits;
    std::future<bool> prime, half;
  };
  std::vector<Check> checks;
  for (int bits : {512, 768, 1024, 2048, 4096}) {
    int size = 0;
    const unsigned char* prime = tlsDhPrime(bits, &size);
    ASSERT_NE(prime, nullptr) << bits;
    ASSERT_EQ(size, bits / 8);
    ASSERT_GE(prime[0], 0x80) << bits;  // exactly `bits` bits long
    // (p - 1) / 2: p is odd, so one bit to the right.
    std::vector<unsigned char> half(prime, prime + size);
    unsigned carry = 0;
    for (unsigned char& byte : half) {
      const unsigned next = byte & 1u;
      byte = static_cast<unsigned char>((byte >> 1) | (carry << 7));
      carry = next;
    }
    checks.push_back({bits, std::async(std::launch::async, isPrime, hex(prime, size)),
                      std::async(std::launch::async, isPrime, hex(half.data(), size))});
  }
  for (Check& check : checks) {
    EXPECT_TRUE(check.prime.get()) << check.bits;
    EXPECT_TRUE(check.half.get()) << check.bits;
    DH* parameters = tlsDhParameters(nullptr, 0, check.bits);
    ASSERT_NE(parameters, nullptr) << check.bits;
    EXPECT_EQ(sslSlots.DH_size(parameters), check.bits / 8);
    EXPECT_EQ(tlsDhParameters(nullptr, 0, check.bits), parameters);  // kept, not made again
  }
  EXPECT_EQ(tlsDhPrime(1536, nullptr), nullptr);
  EXPECT_EQ(tlsDhParameters(nullptr, 0, 1536), nullptr);
}

TEST_F(TlsRoles, TheClientLinkCallbackReportsAnInvalidVersionName) {
  qvd::DaemonOptions& options = qvd::options();
  const std::string saved = options.tlsMinProtoVersion;
  options.tlsMinProtoVersion = "TLS1_9_VERSION";
  test::LogCapture log;
  const std::string& pem = made().clientPem.text;
  sdRegisterClientLinkCertificate(pem.c_str(), 0, nullptr, nullptr);
  options.tlsMinProtoVersion = saved;
  EXPECT_TRUE(log.contains("Unable to register certificate [3]."));
}

}  // namespace
}  // namespace vexa::tls
