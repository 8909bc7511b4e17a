// Password hashes against the openssl command's MD5-crypt, the rules for
// setting and checking a user's password, the user-name rule, the status
// texts and the mapping of the TLS library's error queue.
#include <cstdio>

#include "sd_test_support.h"

namespace vexa::qvd {
namespace {

using sdtest::prepareProcess;

// Hash texts are compared with fixed values and with the output of the openssl command, which
// opensslHash runs in a shell. hashOf wraps sdHashPassword for the tests that expect success, and
// its salt argument may be a plain text, a stored hash or null for a random salt. The later tests
// set passwords on a local sdUser and check them, try names at the limits of the rule, and place
// entries in the TLS library's error queue to see which status comes out.
std::string hashOf(const char* salt, const char* password) {
  char out[kSdPasswordHashSize];
  EXPECT_EQ(sdHashPassword(salt, password, out, sizeof out), VEXA_SUCCESS);
  return out;
}

// Salt and password stand in single quotes in the shell command, so neither may contain one. Error
// output is joined to the normal output, so a failing command shows its message in the failed
// comparison. If the pipe cannot be opened or nothing is read, the result is empty and matches no
// hash.
std::string opensslHash(const std::string& salt, const std::string& password) {
  const std::string command = "openssl passwd -1 -salt '" + salt + "' '" + password + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[256] = {};
  std::string output = fgets(line, sizeof line, pipe) != nullptr ? line : "";
  pclose(pipe);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

class Passwords : public ::testing::Test {
 protected:
  // This runs once before the first test of the suite, since every test here needs the process
  // prepared but none needs a fresh state.
  static void SetUpTestSuite() { prepareProcess(); }
};

TEST_F(Passwords, HashesMatchMd5CryptOfTheOpensslCommand) {
  // These two values are fixed, so they check the algorithm even where the openssl command cannot
  // be run.
  EXPECT_EQ(hashOf("abcdefgh", "secret"), "$1$abcdefgh$cHJi5PXp/ki/ktXzqlk6I1");
  EXPECT_EQ(hashOf("12345678", "pass word"), "$1$12345678$xx9cdw2Cm1K0kRdom2zqj/");
  // Passwords around the digest's length of 16 and salts shorter than 8.
  const std::pair<const char*, const char*> cases[] = {
      {"x", "a"},
      {"./09AZaz", "sixteen-chars-pw"},
      {"Qq", "seventeen-chars-p"},
      {"salt", "a password that runs well past thirty-three characters"},
  };
  // The password of 16 characters uses the alternate digest exactly once, and the one of 17 takes
  // a single byte from a second pass. The longest password needs several passes.
  for (const auto& [salt, password] : cases)
    EXPECT_EQ(hashOf(salt, password), opensslHash(salt, password)) << salt << " " << password;
}

TEST_F(Passwords, SaltSourceIsAStoredHashOrAText) {
  const std::string stored = hashOf("abcdefgh", "secret");
  // This is how a check works: hashing the right password with the stored text as salt source must
  // give back the whole stored text.
  EXPECT_EQ(hashOf(stored.c_str(), "secret"), stored);
  // At most 8 characters, up to the next "$".
  EXPECT_EQ(hashOf("abcdefghijk", "secret"), stored);
  // The leading "$1$" is skipped and the salt ends at the next "$", so whatever follows has no
  // influence on the result.
  EXPECT_EQ(hashOf("$1$abc$rest", "secret"), opensslHash("abc", "secret"));
}

TEST_F(Passwords, FreshSaltsAreEightCharactersOfTheAlphabet) {
  const std::string alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string first = hashOf(nullptr, "secret");
  const std::string second = hashOf(nullptr, "secret");
  // The parts are the "$1$" prefix, the salt at positions 3 to 10, the "$" at position 11 and the
  // digest characters.
  ASSERT_EQ(first.size(), 3u + 8 + 1 + 22);
  EXPECT_EQ(first.substr(0, 3), "$1$");
  EXPECT_EQ(first[11], '$');
  for (char c : first.substr(3, 8)) EXPECT_NE(alphabet.find(c), std::string::npos);
  // Two random salts of 8 characters out of 64 could only be equal by a chance of one in 2 to the
  // 48th, so equal hashes mean that the salt is not fresh.
  EXPECT_NE(first, second);
  EXPECT_EQ(hashOf(first.c_str(), "secret"), first);
}

TEST_F(Passwords, HashRefusesEmptyPasswordMissingBufferAndShortBuffer) {
  char out[kSdPasswordHashSize];
  EXPECT_EQ(sdHashPassword("abcdefgh", "", out, sizeof out), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(sdHashPassword("abcdefgh", nullptr, out, sizeof out), VEXA_INVALID_ARGUMENT);
  EXPECT_EQ(sdHashPassword("abcdefgh", "secret", nullptr, 0), VEXA_INVALID_ARGUMENT);
  char small[34];  // one short of the hash and its NUL
  EXPECT_EQ(sdHashPassword("abcdefgh", "secret", small, sizeof small), VEXA_INSUFFICIENT_BUFFER);
  // The 34 characters and the NUL fill this buffer exactly, which pins the limit from the other
  // side.
  char exact[35];
  EXPECT_EQ(sdHashPassword("abcdefgh", "secret", exact, sizeof exact), VEXA_SUCCESS);
}

TEST_F(Passwords, SettingHashesAnyPasswordButAnEmptyOne) {
  sdUser user;
  // With 0 the text is a plain password, so it is hashed with a random salt. That is why the test
  // looks at the prefix only and leaves the rest to the check.
  ASSERT_EQ(sdUserSetPasswordValue(&user, "secret", 0), VEXA_SUCCESS);
  EXPECT_EQ(user.hashed, 1u);
  EXPECT_EQ(user.password.substr(0, 3), "$1$");
  EXPECT_EQ(sdCheckPassword(&user, "secret"), 1);
  EXPECT_EQ(sdCheckPassword(&user, "Secret"), 0);
  EXPECT_EQ(sdCheckPassword(&user, ""), 0);
  EXPECT_EQ(sdCheckPassword(&user, nullptr), 0);

  // Setting an empty password removes the old hash and resets the mark. The user then has no
  // usable password, and even the empty one is refused.
  ASSERT_EQ(sdUserSetPasswordValue(&user, "", 0), VEXA_SUCCESS);
  EXPECT_EQ(user.hashed, 0u);
  EXPECT_EQ(user.password, "");
  EXPECT_EQ(sdCheckPassword(&user, ""), 0);

  const std::string stored = hashOf("abcdefgh", "secret");
  // With 1 the text is taken as a finished hash and kept character by character. Hashing it again
  // would make the check of "secret" fail.
  ASSERT_EQ(sdUserSetPasswordValue(&user, stored.c_str(), 1), VEXA_SUCCESS);
  EXPECT_EQ(user.password, stored);
  EXPECT_EQ(sdCheckPassword(&user, "secret"), 1);
  // The flag accepts 0 and 1 only.
  EXPECT_EQ(sdUserSetPasswordValue(&user, "secret", 2), VEXA_INVALID_ARGUMENT);

  // A plain password kept as it is compares exactly.
  user.password = "plain";
  user.hashed = 0;
  // With the mark at 0 the texts are compared directly, so a trailing space is a difference.
  EXPECT_EQ(sdCheckPassword(&user, "plain"), 1);
  EXPECT_EQ(sdCheckPassword(&user, "plain "), 0);
}

TEST_F(Passwords, UserNameRule) {
  // The parts add up to 1 + 63 + 1 + 61 + 2 = 128 characters, the longest name allowed. The single
  // spaces inside show that only leading, trailing and doubled ones are refused.
  const std::string longest = "a" + std::string(63, 'b') + " " + std::string(61, 'c') + " d";
  ASSERT_EQ(longest.size(), 128u);
  const std::pair<std::string, bool> cases[] = {
      {longest, true},
      {longest + "e", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {" alice", false},
      {"alice ", false},
      {"al  ice", false},
      {"al ice", true},
      {"al\nice", false},
      {"", false},
      {"a", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(sdIsValidUserName(name.c_str()), valid) << name;
  EXPECT_FALSE(sdIsValidUserName(nullptr));
}

TEST_F(Passwords, StatusTexts) {
  EXPECT_STREQ(sdStatusText(1000), "Initialization failed!");
  EXPECT_STREQ(sdStatusText(1031), "Entity already exists!");
  EXPECT_STREQ(sdStatusText(1073), "Invalid certificate data!");
  EXPECT_STREQ(sdStatusText(1091), "Plaintext data!");
  EXPECT_STREQ(sdStatusText(2000), "A SSL error occurred!");
  EXPECT_STREQ(sdStatusText(2001), "An algorithm error occurred!");
  // Codes without a text of their own, 0 included, get the general answer.
  EXPECT_STREQ(sdStatusText(1003), "Unknown error");
  EXPECT_STREQ(sdStatusText(0), "Unknown error");
  // sdAnyStatusText also serves codes outside this table, for which it must return the same text
  // as vexaStatus_GetText.
  EXPECT_STREQ(sdAnyStatusText(19), vexaStatus_GetText(19));
}

TEST_F(Passwords, TlsErrorQueueMapsToStatuses) {
  struct Case {
    int library;
    int reason;
    vexaStatus expected;
  };
  // The reason decides within some libraries, as the X509 rows show, while others map to one
  // status. The BIO row expects 1234, the caller's fallback. In the last two rows a common reason
  // takes precedence over the library's usual status.
  const Case cases[] = {
      {ERR_LIB_NONE, 0x43, VEXA_INVALID_ARGUMENT},
      {ERR_LIB_NONE, 0x41, VEXA_MEMORY_ALLOCATION_FAILED},
      {ERR_LIB_EVP, 100, kSdAlgorithmError},
      {ERR_LIB_PEM, 108, kSdInvalidCertificateData},
      {ERR_LIB_X509, 9, kSdCertificateNotYetValid},
      {ERR_LIB_X509, 11, kSdCertificateNotYetValid},
      {ERR_LIB_X509, 10, kSdCertificateExpired},
      {ERR_LIB_X509, 12, kSdCertificateExpired},
      {ERR_LIB_X509, 17, VEXA_MEMORY_ALLOCATION_FAILED},
      {ERR_LIB_X509, 101, kSdNotPermitted},
      {ERR_LIB_X509, 5, kSdInvalidCertificate},
      {ERR_LIB_SSL, 200, kSdSslError},
      {ERR_LIB_RAND, 100, kSdSslError},
      {ERR_LIB_BIO, 100, 1234},
      {ERR_LIB_X509V3, 100, kSdInvalidCertificate},
      // Common reasons under any library.
      {ERR_LIB_X509, ERR_R_MALLOC_FAILURE, VEXA_MEMORY_ALLOCATION_FAILED},
      {ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER, VEXA_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // The queue belongs to the thread and keeps its entries, so one left from earlier could decide
    // this case.
    ssl::sslSlots.ERR_clear_error();
    ssl::sslSlots.ERR_put_error(c.library, 0, c.reason, __FILE__, __LINE__);
    EXPECT_EQ(sdStatusFromSslError(1234), c.expected) << c.library << "/" << c.reason;
    // The mapping must leave the queue empty, or the next failure would be reported with an old
    // cause.
    EXPECT_EQ(ssl::sslSlots.ERR_peek_error(), 0u);
  }
  // Errors of other libraries are skipped; the first listed one decides.
  ssl::sslSlots.ERR_put_error(ERR_LIB_ASN1, 0, 100, __FILE__, __LINE__);
  ssl::sslSlots.ERR_put_error(ERR_LIB_PEM, 0, 108, __FILE__, __LINE__);
  // This entry comes after the PEM one and must not decide. It must also be dropped by the next
  // call, otherwise the fallback expected further down would turn into the algorithm error.
  ssl::sslSlots.ERR_put_error(ERR_LIB_EVP, 0, 100, __FILE__, __LINE__);
  EXPECT_EQ(sdStatusFromSslError(1234), kSdInvalidCertificateData);
  ssl::sslSlots.ERR_put_error(ERR_LIB_ASN1, 0, 100, __FILE__, __LINE__);
  EXPECT_EQ(sdStatusFromSslError(1234), 1234u);
  // The queue is empty by now, so the given status comes back unchanged.
  EXPECT_EQ(sdStatusFromSslError(kSdInvalidCertificateData), kSdInvalidCertificateData);
}

}  // namespace
}  // namespace vexa::qvd
