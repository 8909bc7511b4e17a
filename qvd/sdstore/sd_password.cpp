// User passwords: MD5-crypt hashes ("$1$", salt, "$", 22 characters of the
// digest, 1000 rounds), setting and checking a user's password, and the
// rule for user names.
#include <cstring>
#include <new>
#include <string>

#include "sd_store.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

// Passwords are turned into salted hash texts here and compared with stored ones. sdHashPassword
// takes the salt from a given text or draws a random one, and md5Crypt appends the digest
// characters to the prefix that holds this salt. sdUserSetPasswordValue stores such a text in the
// user, and sdCheckPassword passes the stored text back as the salt source, so an equal password
// gives an equal text. An empty password is stored as empty and never matches. The digest and
// random functions are reached through sslSlots.
constexpr char kMagic[] = "$1$";
constexpr size_t kMagicLength = 3;
// This is both the length of a random salt and the point where a longer given salt is cut.
constexpr size_t kMaxSalt = 8;
constexpr int kRounds = 1000;
constexpr size_t kMaxNameLength = 128;
// The salt alphabet and the digest's characters.
constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A failure sticks: after one failed library call the later ones are skipped and finish returns
// false, so callers need to test finish alone. Nothing starts the context again, so an object
// yields one digest.
class Md5 {
 public:
  Md5() { ok_ = sslSlots.MD5_Init(&context_) == 1; }
  void add(const void* bytes, size_t length) {
    if (ok_ && length > 0) ok_ = sslSlots.MD5_Update(&context_, bytes, length) == 1;
  }
  void add(const std::string& text) { add(text.data(), text.size()); }
  bool finish(unsigned char digest[MD5_DIGEST_LENGTH]) {
    if (ok_) ok_ = sslSlots.MD5_Final(digest, &context_) == 1;
    return ok_;
  }

 private:
  MD5_CTX context_{};
  bool ok_ = false;
};

// The lowest six bits come out first. With value 66 and count 2, 66 & 63 is 2, which gives "0",
// and the remaining 1 gives "/", so "0/" is appended.
void appendDigits(std::string* out, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    out->push_back(kAlphabet[value & 0x3F]);
    value >>= 6;
  }
}

// The 22 characters of the MD5-crypt digest of the password and salt, or
// false when the library fails.
bool md5Crypt(const std::string& password, const std::string& salt, std::string* out) {
  unsigned char final[MD5_DIGEST_LENGTH];
  {
    Md5 alternate;
    alternate.add(password);
    alternate.add(salt);
    alternate.add(password);
    if (!alternate.finish(final)) return false;
  }
  Md5 context;
  context.add(password);
  context.add(kMagic, kMagicLength);
  context.add(salt);
  // One byte of the alternate digest goes in for each password byte, starting over after 16. A
  // password of 20 bytes adds 16 bytes and then the first 4 again.
  for (size_t left = password.size(); left > 0;) {
    const size_t part = left > MD5_DIGEST_LENGTH ? MD5_DIGEST_LENGTH : left;
    context.add(final, part);
    left -= part;
  }
  const unsigned char zero = 0;
  // The bits of the length are walked from the lowest up. Length 6 is binary 110, so the first
  // password character is added once and then a zero byte twice.
  for (size_t bits = password.size(); bits != 0; bits >>= 1) {
    if ((bits & 1) != 0)
      context.add(&zero, 1);
    else
      context.add(password.data(), 1);
  }
  if (!context.finish(final)) return false;
  // Even rounds begin with the previous digest and end with the password, odd rounds the other way
  // round. Round 1 hashes password, salt, password, digest, while round 0 leaves out the salt and
  // the middle password. Any change of this order would make stored hashes stop matching.
  for (int round = 0; round < kRounds; ++round) {
    Md5 step;
    if ((round & 1) != 0)
      step.add(password);
    else
      step.add(final, MD5_DIGEST_LENGTH);
    if (round % 3 != 0) step.add(salt);
    if (round % 7 != 0) step.add(password);
    if ((round & 1) != 0)
      step.add(final, MD5_DIGEST_LENGTH);
    else
      step.add(password);
    if (!step.finish(final)) return false;
  }
  // The digest bytes are taken in the format's own order. Five groups of three bytes give 4
  // characters each, and byte 11 gives the last 2, which makes 22.
  constexpr int kGroups[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto& group : kGroups)
    appendDigits(out,
                 static_cast<uint32_t>(final[group[0]]) << 16 |
                     static_cast<uint32_t>(final[group[1]]) << 8 | final[group[2]],
                 4);
  appendDigits(out, final[11], 2);
  explicit_bzero(final, sizeof final);
  return true;
}

// The salt a stored hash (or any salt text) holds.
std::string saltOf(const char* source) {
  // Both "$1$abc$rest" and "abc" yield "abc". The source must not be null, and an empty one yields
  // an empty salt.
  if (std::strncmp(source, kMagic, kMagicLength) == 0) source += kMagicLength;
  size_t length = 0;
  while (length < kMaxSalt && source[length] != '\0' && source[length] != '$') ++length;
  return std::string(source, length);
}

bool randomSalt(std::string* salt) {
  unsigned char bytes[kMaxSalt];
  if (sslSlots.RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // The alphabet has 64 characters, so keeping six bits of a random byte makes each character
  // equally likely.
  for (unsigned char byte : bytes) salt->push_back(kAlphabet[byte & 0x3F]);
  return true;
}

}  // namespace

vexaStatus sdHashPassword(const char* saltSource, const char* password, char* out, size_t size) {
  if (password == nullptr || password[0] == '\0' || out == nullptr || size == 0)
    return VEXA_INVALID_ARGUMENT;
  try {
    std::string salt;
    if (saltSource != nullptr)
      salt = saltOf(saltSource);
    else if (!randomSalt(&salt))
      return sdStatusFromSslError(kSdSslError);
    std::string hash = kMagic + salt + "$";
    std::string secret(password);
    const bool made = md5Crypt(secret, salt, &hash);
    // The copy is wiped before the result is looked at, so this happens after a library failure
    // too.
    explicit_bzero(secret.data(), secret.size());
    if (!made) return sdStatusFromSslError(kSdAlgorithmError);
    // The extra byte is the closing NUL. A salt of 8 characters gives 3 + 8 + 1 + 22 = 34
    // characters and needs a buffer of 35. A smaller buffer is left untouched.
    if (hash.size() + 1 > size) return VEXA_INSUFFICIENT_BUFFER;
    std::memcpy(out, hash.c_str(), hash.size() + 1);
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

vexaStatus sdUserSetPasswordValue(sdUser* user, const char* password, uint32_t hashed) {
  if (user == nullptr || hashed > 1) return VEXA_INVALID_ARGUMENT;
  if (password == nullptr) password = "";
  try {
    if (hashed == 1 || password[0] == '\0') {
      // The copy is made before the old password is wiped, because it may throw, and the user then
      // keeps the old value.
      std::string kept(password);
      explicit_bzero(user->password.data(), user->password.size());
      user->password = std::move(kept);
      // An empty password is marked as not hashed even when the caller said it was a hash.
      user->hashed = password[0] == '\0' ? 0 : hashed;
      return VEXA_SUCCESS;
    }
    char hash[kSdPasswordHashSize];
    // A failure returns before the user is touched, so the old password stays in force.
    if (vexaStatus status = sdHashPassword(nullptr, password, hash, sizeof hash);
        status != VEXA_SUCCESS)
      return status;
    std::string kept(hash);
    explicit_bzero(user->password.data(), user->password.size());
    user->password = std::move(kept);
    user->hashed = 1;
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

// A hash that cannot be made counts as a mismatch, so the caller cannot tell a library failure
// from a wrong password.
int sdCheckPassword(const sdUser* user, const char* password) {
  if (user == nullptr || password == nullptr || password[0] == '\0' || user->password.empty())
    return 0;
  if (user->hashed == 0) return user->password == password ? 1 : 0;
  char hash[kSdPasswordHashSize];
  if (sdHashPassword(user->password.c_str(), password, hash, sizeof hash) != VEXA_SUCCESS) return 0;
  const int match = user->password == hash ? 1 : 0;
  explicit_bzero(hash, sizeof hash);
  return match;
}

bool sdIsValidUserName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const size_t length = std::strlen(name);
  if (length > kMaxNameLength) return false;
  // The empty name was refused above, so the index of the last character is valid.
  if (name[0] == ' ' || name[length - 1] == ' ') return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\n') return false;
    // At the last character the second index reads the closing NUL, which is still within the
    // text.
    if (name[i] == ' ' && name[i + 1] == ' ') return false;
  }
  return true;
}

}  // namespace vexa::qvd
