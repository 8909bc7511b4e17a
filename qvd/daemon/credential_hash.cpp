// yescrypt through libcrypt's crypt_gensalt_rn and crypt_r; the salt comes
// from getrandom, so nothing here depends on the TLS library that the
// secure builds bind at run time.
#include "credential_hash.h"

#include <crypt.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace vexa::qvd {
namespace {

// Turns credential tokens into salted yescrypt hashes, checks tokens against stored hashes and
// reads the user name out of a token. Making and checking meet in runCrypt: a new hash hands it a
// fresh setting, a check hands it the stored hash itself. The only state the calls share is an
// atomic counter, so they need no lock and no order.
constexpr const char* kScheme = "$y$";
constexpr size_t kSaltBytes = 16;
// A yescrypt hash of nothing anybody knows, for hashNothing.
constexpr const char* kDecoyHash =
    "$y$j9T$F5Jx5fExrKuPp53xLKQ..1$6foLM1JhGupouWKMU70wxK61Kw9ZnecbACjJwRadqM2";

std::atomic<uint64_t> hashesRun{0};

bool randomBytes(unsigned char* bytes, size_t count) {
  size_t filled = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where it stopped.
  while (filled < count) {
    ssize_t got = getrandom(bytes + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

// crypt_r of the token with the setting; none on failure (libcrypt answers
// a failure with a text that begins with '*').
std::optional<std::string> runCrypt(std::string_view token, const char* setting) {
  // crypt_r stops at the first NUL, so without this test "abc" and "abc" followed by NUL and more
  // text would hash alike.
  if (token.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string phrase(token);
  auto data = std::unique_ptr<crypt_data>(new (std::nothrow) crypt_data);
  if (data == nullptr) return std::nullopt;
  // crypt_r needs a cleared structure before its first use.
  std::memset(data.get(), 0, sizeof *data);
  hashesRun.fetch_add(1, std::memory_order_relaxed);
  const char* result = crypt_r(phrase.c_str(), setting, data.get());
  // The result can point into data, so it is copied before the wipe below.
  std::string hash = result != nullptr && result[0] == '$' ? result : "";
  explicit_bzero(data.get(), sizeof *data);
  if (hash.empty()) return std::nullopt;
  return hash;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> hashCredential(std::string_view token) {
  std::array<unsigned char, kSaltBytes> salt{};
  if (!randomBytes(salt.data(), salt.size())) return std::nullopt;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A count of 0 picks the library's default cost.
  const char* made = crypt_gensalt_rn(kScheme, 0, reinterpret_cast<const char*>(salt.data()),
                                      static_cast<int>(salt.size()), setting, sizeof setting);
  explicit_bzero(salt.data(), salt.size());
  if (made == nullptr) return std::nullopt;
  return runCrypt(token, setting);
}

bool credentialMatches(const std::string& hash, std::string_view token) {
  if (!isCredentialHash(hash)) return false;
  // The stored hash serves as the setting: libcrypt takes scheme, cost and salt from its front, so
  // the same token gives the same text.
  std::optional<std::string> again = runCrypt(token, hash.c_str());
  if (!again || again->size() != hash.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < hash.size(); ++i)
    difference |= static_cast<unsigned char>((*again)[i] ^ hash[i]);
  return difference == 0;
}

bool isCredentialHash(std::string_view stored) { return !stored.empty() && stored[0] == '$'; }

// Decodes six bits at a time and emits a byte once eight are pending: "YTpi" gives 24, 19, 41, 34,
// which become "a:b", and the result is "a".
std::optional<std::string> credentialUserName(std::string_view token) {
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  size_t at = 0;
  for (; at < token.size() && token[at] != '='; ++at) {
    const int value = base64Value(token[at]);
    if (value < 0) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  for (; at < token.size(); ++at) {
    if (token[at] != '=') return std::nullopt;
  }
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Cutting at the first ':' lets a password hold more of them; ":x" gives an empty name, not
  // none.
  decoded.resize(colon);
  return decoded;
}

// The decoy begins with '$', so it passes isCredentialHash and reaches runCrypt.
void hashNothing(std::string_view token) { (void)credentialMatches(kDecoyHash, token); }

uint64_t credentialHashCount() { return hashesRun.load(std::memory_order_relaxed); }

}  // namespace vexa::qvd
