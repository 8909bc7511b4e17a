// User certificates: parsing PEM or PKCS#12 into a certificate with its
// DER and PEM encodings and one-line names, and the certificate view of
// the pages.
#include <climits>
#include <memory>
#include <new>

#include "sd_store_state.h"
#include "ssl_error.h"

namespace vexa::qvd {
namespace {

using ssl::sslSlots;

constexpr char kInvalidId[] = "This request contained an invalid certificate id.";
constexpr char kNoMemory[] = "This request could not be processed: Out-of-memory condition.";

// Lets BioHolder release a BIO on each return path. unique_ptr doesn't call the deleter for null,
// so a failed BIO_new needs only a test.
struct BioFree {
  void operator()(BIO* bio) const { sslSlots.BIO_free(bio); }
};
using BioHolder = std::unique_ptr<BIO, BioFree>;

// The stack's free callback receives untyped elements, so the cast back to X509 happens here.
void freeChainCertificate(void* certificate) {
  sslSlots.X509_free(static_cast<X509*>(certificate));
}

// Whether a failed call of the TLS library ran out of memory by its error
// queue: the queue holds a malloc failure, or nothing, since the library
// also fails some allocations without a word while a refusal of the bytes
// always says why. The queue is empty afterwards.
bool libraryRanOutOfMemory() {
  // The loop runs on after a match so that no entry is left for the next call to misread. One
  // parse error alone gives told true and ranOut false, so the answer is false; an empty queue
  // gives true.
  bool told = false, ranOut = false;
  while (unsigned long code = sslSlots.ERR_get_error()) {
    told = true;
    if (ssl::sslDecodeErrorCode(code).meaning == ssl::SslErrorMeaning::kMallocFailure)
      ranOut = true;
  }
  return ranOut || !told;
}

// The certificate of a PKCS#12 bundle in the BIO, or none.
X509* readPkcs12(BIO* bio, const char* passphrase) {
  PKCS12* bundle = sslSlots.d2i_PKCS12_bio(bio, nullptr);
  if (bundle == nullptr) return nullptr;
  // The three outputs start as null so that the cleanup below can tell which of them the parse
  // filled in.
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = sslSlots.PKCS12_parse(bundle, passphrase == nullptr ? "" : passphrase, &key,
                                           &certificate, &chain);
  sslSlots.PKCS12_free(bundle);
  // Only the certificate is kept. The private key and the extra chain are released whether or not
  // the parse succeeded.
  if (key != nullptr) sslSlots.EVP_PKEY_free(key);
  if (chain != nullptr)
    sslSlots.OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(chain), freeChainCertificate);
  if (parsed != 1 && certificate != nullptr) {
    sslSlots.X509_free(certificate);
    certificate = nullptr;
  }
  return certificate;
}

// The bytes a memory BIO holds.
std::string memoryText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text must be copied before the BIO is
  // freed.
  const long length = sslSlots.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  if (length <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<size_t>(length));
}

// The library's text is freed also when the copy runs out of memory.
bool oneLine(X509_NAME* name, std::string* out) {
  // A missing name counts as success and leaves the output as it was, so false can only mean that
  // the library returned no text.
  if (name == nullptr) return true;
  struct LibraryText {
    // Given a null buffer, X509_NAME_oneline allocates the text itself, and the caller has to free
    // it.
    char* text;
    ~LibraryText() { sslSlots.CRYPTO_free(text, __FILE__, __LINE__); }
  } line{sslSlots.X509_NAME_oneline(name, nullptr, 0)};
  if (line.text == nullptr) return false;
  *out = line.text;
  return true;
}

// The DER and PEM encodings and both names: 0 or a status.
vexaStatus encode(sdUserCertificate& made) {
  X509* certificate = made.certificate;
  // With a null output this call only measures. If it returns 900, der becomes 900 bytes and the
  // second call must write exactly 900.
  const int size = sslSlots.i2d_X509(certificate, nullptr);
  if (size <= 0) return sdStatusFromSslError(kSdInvalidCertificateData);
  made.der.resize(static_cast<size_t>(size));
  // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate cursor.
  unsigned char* cursor = made.der.data();
  if (sslSlots.i2d_X509(certificate, &cursor) != size)
    return sdStatusFromSslError(kSdInvalidCertificateData);
  BioHolder pem(sslSlots.BIO_new(sslSlots.BIO_s_mem()));
  if (!pem) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (sslSlots.PEM_write_bio_X509(pem.get(), certificate) != 1)
    return sdStatusFromSslError(kSdInvalidCertificateData);
  made.pem = memoryText(pem.get());
  if (made.pem.empty()) return VEXA_MEMORY_ALLOCATION_FAILED;
  if (!oneLine(sslSlots.X509_get_subject_name(certificate), &made.subject) ||
      !oneLine(sslSlots.X509_get_issuer_name(certificate), &made.issuer))
    return VEXA_MEMORY_ALLOCATION_FAILED;
  return VEXA_SUCCESS;
}

// A time that can't be printed becomes a question mark instead of failing the whole view, and its
// errors are dropped from the queue.
std::string printedTime(const ASN1_TIME* time) {
  BioHolder out(sslSlots.BIO_new(sslSlots.BIO_s_mem()));
  if (!out || time == nullptr || sslSlots.ASN1_TIME_print(out.get(), time) != 1) {
    sslSlots.ERR_clear_error();
    return "?";
  }
  std::string text = memoryText(out.get());
  return text.empty() ? "?" : text;
}

std::string keyTypeOf(X509* certificate) {
  // This returns a reference of its own, which is released at the end, unlike the name and time
  // getters, whose results belong to the certificate.
  EVP_PKEY* key = sslSlots.X509_get_pubkey(certificate);
  if (key == nullptr) {
    sslSlots.ERR_clear_error();
    return {};
  }
  const int type = sslSlots.EVP_PKEY_get_base_id(key);
  const int bits = sslSlots.EVP_PKEY_get_bits(key);
  std::string text;
  if (type == EVP_PKEY_RSA) {
    // Sizes round up to the next listed step: 1023 bits gives RSA-1024 and 2048 gives RSA-2048,
    // while 3072 is past the last step and gives plain RSA. Key types other than RSA and DSA leave
    // the text empty.
    text = bits <= 0      ? "RSA"
           : bits <= 512  ? "RSA-512"
           : bits <= 768  ? "RSA-768"
           : bits <= 1024 ? "RSA-1024"
           : bits <= 2048 ? "RSA-2048"
                          : "RSA";
  } else if (type == EVP_PKEY_DSA) {
    // A DSA key may lack its domain parameters, and then there is no size to name.
    text = sslSlots.EVP_PKEY_missing_parameters(key) != 0 || bits <= 0 ? "DSA"
           : bits <= 512                                               ? "DSA-512"
           : bits <= 768                                               ? "DSA-768"
           : bits <= 1024                                              ? "DSA-1024"
                                                                       : "DSA";
  }
  sslSlots.EVP_PKEY_free(key);
  return text;
}

void fillSerial(X509* certificate, sdCertificateInfo* info) {
  const ASN1_INTEGER* serial = sslSlots.X509_get_serialNumber(certificate);
  if (serial == nullptr) return;
  // ASN1_INTEGER_get yields -1 for a serial too large for a long and may queue an error, hence the
  // clearing at the end. The hex text carries all the bytes: 01 A3 gives 419 here and "01A3"
  // there.
  info->serial = static_cast<int64_t>(sslSlots.ASN1_INTEGER_get(serial));
  auto* text = const_cast<ASN1_STRING*>(static_cast<const ASN1_STRING*>(serial));
  const int length = sslSlots.ASN1_STRING_length(text);
  const unsigned char* bytes = sslSlots.ASN1_STRING_data(text);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; bytes != nullptr && i < length; ++i) {
    info->serialHex.push_back(kDigits[bytes[i] >> 4]);
    info->serialHex.push_back(kDigits[bytes[i] & 0xF]);
  }
  sslSlots.ERR_clear_error();
}

}  // namespace

// On success the caller owns the result and releases it with sdFreeCertificate. On failure *made
// is null, provided made itself wasn't.
vexaStatus sdParseCertificate(const void* bytes, size_t length, const char* passphrase,
                              sdUserCertificate** made) {
  if (made == nullptr) return VEXA_INVALID_ARGUMENT;
  *made = nullptr;
  // BIO_new_mem_buf takes an int length and reads a negative one as a request to measure a C
  // string, so larger sizes are refused before the cast.
  if (bytes == nullptr || length == 0 || length > INT_MAX) return VEXA_INVALID_ARGUMENT;
  // An error left from earlier work would make a silent allocation failure look like a refusal of
  // the bytes.
  sslSlots.ERR_clear_error();
  BioHolder bio(sslSlots.BIO_new_mem_buf(bytes, static_cast<int>(length)));
  if (!bio) return VEXA_MEMORY_ALLOCATION_FAILED;
  X509* certificate = sslSlots.PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (certificate == nullptr) {
    // A PEM read that ran out of memory has not judged the bytes: they are
    // not taken for a PKCS#12 bundle that then fails as invalid.
    if (libraryRanOutOfMemory()) return VEXA_MEMORY_ALLOCATION_FAILED;
    // The PEM attempt has consumed the input; the reset rewinds the BIO so that the PKCS#12 reader
    // starts at the first byte.
    sslSlots.BIO_ctrl(bio.get(), BIO_CTRL_RESET, 0, nullptr);
    certificate = readPkcs12(bio.get(), passphrase);
  }
  if (certificate == nullptr) return sdStatusFromSslError(kSdInvalidCertificateData);
  sslSlots.ERR_clear_error();
  // Nothing owns the certificate yet, so a throwing new would leak it.
  auto* holder = new (std::nothrow) sdUserCertificate;
  if (holder == nullptr) {
    sslSlots.X509_free(certificate);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
  // From here the holder owns the certificate, and sdFreeCertificate releases both.
  holder->certificate = certificate;
  vexaStatus status;
  // Growing the vector and the strings can throw; catching it here lets the holder be freed and a
  // status returned.
  try {
    status = encode(*holder);
  } catch (const std::bad_alloc&) {
    status = VEXA_MEMORY_ALLOCATION_FAILED;
  }
  if (status != VEXA_SUCCESS) {
    sdFreeCertificate(holder);
    return status;
  }
  *made = holder;
  return VEXA_SUCCESS;
}

// Accepts null and a holder without a certificate. It doesn't touch the store's index.
void sdFreeCertificate(sdUserCertificate* certificate) {
  if (certificate == nullptr) return;
  if (certificate->certificate != nullptr) sslSlots.X509_free(certificate->certificate);
  delete certificate;
}

vexaStatus sdGetCertificateInfo(sdCertificateInfo* info, uint64_t id, char* message, size_t size) {
  sdStore* store = currentStore();
  if (info == nullptr || store == nullptr) {
    say(message, size, kInvalidId);
    return VEXA_INVALID_ARGUMENT;
  }
  try {
    // The record found belongs to the store, so the lock is held until everything has been read
    // from it.
    StoreLock hold(*store);
    void* found = nullptr;
    if (_vexaU64Hash_Get(store->byId, id, &found) != VEXA_SUCCESS || found == nullptr) {
      say(message, size, kInvalidId);
      return VEXA_INVALID_ARGUMENT;
    }
    const auto& certificate = *static_cast<const sdUserCertificate*>(found);
    // Built aside and moved out last, so running out of memory halfway leaves the caller's info
    // unchanged.
    sdCertificateInfo view;
    view.position = certificate.position;
    view.id = certificate.id;
    view.added = certificate.added;
    view.source = certificate.source;
    // X.509 stores versions counted from zero: a v3 certificate holds 2 and is shown as 3.
    view.version = static_cast<int64_t>(sslSlots.X509_get_version(certificate.certificate)) + 1;
    fillSerial(certificate.certificate, &view);
    view.issuer = certificate.issuer;
    view.subject = certificate.subject;
    view.notBefore = printedTime(sslSlots.X509_getm_notBefore(certificate.certificate));
    view.notAfter = printedTime(sslSlots.X509_getm_notAfter(certificate.certificate));
    view.keyType = keyTypeOf(certificate.certificate);
    *info = std::move(view);
    return VEXA_SUCCESS;
  } catch (const std::bad_alloc&) {
    say(message, size, kNoMemory);
    return VEXA_MEMORY_ALLOCATION_FAILED;
  }
}

}  // namespace vexa::qvd
