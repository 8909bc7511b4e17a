// The self-signed certificate of a store without one in slot 0, and the
// host name it is made for. The key is an RSA key of 2048 bits (exponent
// 65537); the certificate is of version 3, valid from a day before to 365
// days after its making, with subject and issuer alike and the extensions
// of a server and certificate authority, signed with SHA-256. The slot's
// data is the certificate in PEM, the key in PEM under Triple-DES CBC and
// one NUL; the key's passphrase is 8 random characters from the kernel's
// random source, made for each certificate and kept only in the slot (and
// its store record), never built in, logged or shown.
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "qvhttp.h"
#include "ssl_binding.h"
#include "vantik.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr long kVersionField = 2;  // X.509 version 3
constexpr long kSerialModulus = 0x7fffffff;
constexpr long kValidBefore = 86400;
constexpr long kValidAfter = 31536000;
constexpr size_t kPassphraseLength = 8;
constexpr size_t kMaxHostName = 63;
constexpr char kPassphraseAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

struct NameEntry {
  const char* field;
  const char* value;  // none: the host name
};
constexpr NameEntry kSubject[] = {{"C", "NA"},        {"ST", "NA"},        {"L", "NA"},
                                  {"O", "Anonymous"}, {"OU", "Anonymous"}, {"CN", nullptr}};

struct Extension {
  int nid;
  const char* value;
};
constexpr Extension kExtensions[] = {
    {NID_netscape_cert_type, "server,sslCA"},
    {NID_key_usage, "digitalSignature,nonRepudiation,keyAgreement,keyCertSign,keyEncipherment"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid,issuer"},
    {NID_basic_constraints, "CA:TRUE"},
};

struct FreeKey {
  void operator()(EVP_PKEY* key) const { sslSlots.EVP_PKEY_free(key); }
};
struct FreeRsa {
  void operator()(RSA* rsa) const { sslSlots.RSA_free(rsa); }
};
struct FreeNumber {
  void operator()(BIGNUM* number) const { sslSlots.BN_free(number); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { sslSlots.X509_free(certificate); }
};
struct FreeBio {
  void operator()(BIO* bio) const { sslSlots.BIO_free(bio); }
};

// Characters from the kernel's random source, each drawn without bias
// from the alphabet. False when the source gives nothing.
bool randomPassphrase(std::string* passphrase) {
  constexpr unsigned kAlphabet = sizeof kPassphraseAlphabet - 1;
  constexpr unsigned kLimit = 256 - 256 % kAlphabet;
  passphrase->clear();
  while (passphrase->size() < kPassphraseLength) {
    unsigned char bytes[32];
    const ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t i = 0; i < got && passphrase->size() < kPassphraseLength; ++i)
      if (bytes[i] < kLimit) passphrase->push_back(kPassphraseAlphabet[bytes[i] % kAlphabet]);
    explicit_bzero(bytes, sizeof bytes);
  }
  return true;
}

std::unique_ptr<EVP_PKEY, FreeKey> makeKey() {
  std::unique_ptr<BIGNUM, FreeNumber> exponent(sslSlots.BN_new());
  std::unique_ptr<RSA, FreeRsa> rsa(sslSlots.RSA_new());
  std::unique_ptr<EVP_PKEY, FreeKey> key(sslSlots.EVP_PKEY_new());
  if (!exponent || !rsa || !key || sslSlots.BN_set_word(exponent.get(), kPublicExponent) != 1 ||
      sslSlots.RSA_generate_key_ex(rsa.get(), kKeyBits, exponent.get(), nullptr) != 1)
    return nullptr;
  if (sslSlots.EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa.get()) != 1) return nullptr;
  rsa.release();  // the key owns it now
  return key;
}

bool setSubject(X509* certificate, const char* hostName) {
  X509_NAME* name = sslSlots.X509_get_subject_name(certificate);
  if (name == nullptr) return false;
  for (const NameEntry& entry : kSubject) {
    const char* value = entry.value != nullptr ? entry.value : hostName;
    if (sslSlots.X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char*>(value), -1, -1,
                                            0) != 1)
      return false;
  }
  return sslSlots.X509_set_issuer_name(certificate, name) == 1;
}

bool addExtensions(X509* certificate) {
  X509V3_CTX context;
  std::memset(&context, 0, sizeof context);
  sslSlots.X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  for (const Extension& wanted : kExtensions) {
    X509_EXTENSION* extension =
        sslSlots.X509V3_EXT_conf_nid(nullptr, &context, wanted.nid, wanted.value);
    if (extension == nullptr) return false;
    const int added = sslSlots.X509_add_ext(certificate, extension, -1);
    sslSlots.X509_EXTENSION_free(extension);
    if (added != 1) return false;
  }
  return true;
}

std::unique_ptr<X509, FreeCertificate> makeCertificate(EVP_PKEY* key, const char* hostName) {
  std::unique_ptr<X509, FreeCertificate> certificate(sslSlots.X509_new());
  if (!certificate) return nullptr;
  X509* made = certificate.get();
  const long serial = static_cast<long>(std::time(nullptr) % kSerialModulus);
  if (sslSlots.X509_set_version(made, kVersionField) != 1 ||
      sslSlots.ASN1_INTEGER_set(sslSlots.X509_get_serialNumber(made), serial) != 1 ||
      sslSlots.X509_gmtime_adj(sslSlots.X509_getm_notBefore(made), -kValidBefore) == nullptr ||
      sslSlots.X509_gmtime_adj(sslSlots.X509_getm_notAfter(made), kValidAfter) == nullptr ||
      sslSlots.X509_set_pubkey(made, key) != 1 || !setSubject(made, hostName) ||
      !addExtensions(made) || sslSlots.X509_sign(made, key, sslSlots.EVP_sha256()) <= 0)
    return nullptr;
  return certificate;
}

// Certificate PEM, key PEM under the passphrase, one NUL.
bool writeData(X509* certificate, EVP_PKEY* key, const std::string& passphrase, std::string* data) {
  std::unique_ptr<BIO, FreeBio> bio(sslSlots.BIO_new(sslSlots.BIO_s_mem()));
  if (!bio || sslSlots.PEM_write_bio_X509(bio.get(), certificate) != 1) return false;
  auto* phrase = reinterpret_cast<const unsigned char*>(passphrase.data());
  if (sslSlots.PEM_write_bio_PrivateKey(bio.get(), key, sslSlots.EVP_des_ede3_cbc(), phrase,
                                        static_cast<int>(passphrase.size()), nullptr, nullptr) != 1)
    return false;
  char* bytes = nullptr;
  const long length = sslSlots.BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &bytes);
  if (length <= 0 || bytes == nullptr) return false;
  data->assign(bytes, static_cast<size_t>(length));
  data->push_back('\0');
  return true;
}

}  // namespace

vexaStatus vantikGenerateCertificate(const char* hostName, std::string* data,
                                     std::string* passphrase) {
  if (hostName == nullptr || data == nullptr || passphrase == nullptr) return VEXA_INVALID_ARGUMENT;
  try {
    std::string phrase;
    if (!randomPassphrase(&phrase)) return VEXA_MEMORY_ALLOCATION_FAILED;
    std::unique_ptr<EVP_PKEY, FreeKey> key = makeKey();
    if (!key) return VEXA_MEMORY_ALLOCATION_FAILED;
    std::unique_ptr<X509, FreeCertificate> certificate = makeCertificate(key.get(), hostName);
    std::string made;
    if (!certificate || !writeData(certificate.get(), key.get(), phrase, &made)) {
      explicit_bzero(phrase.data(), phrase.size());
      sslSlots.ERR_clear_error();
      return VEXA_MEMORY_ALLOCATION_FAILED;
    }
    *data = std::move(made);
    *passphrase = std::move(phrase);
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

std::string vantikHostName(const char* httpsSpecification) {
  char name[256] = {};
  const char* https = httpsSpecification != nullptr ? httpsSpecification : "";
  if (qvhttp_ResolveHostNames(nullptr, nullptr, 0, https, name, sizeof name) != VEXA_SUCCESS ||
      name[0] == '\0') {
    if (!_vexa_GetHostName(name, sizeof name) || name[0] == '\0')
      _vexa_snprintf(name, sizeof name, "%s", "localhost");
  }
  name[kMaxHostName] = '\0';
  return name;
}

}  // namespace vexa::qvd
