// The TLS roles: the role table, its lock and one-time initialisation, the
// configuration of a role (its context at the first configuration, then
// its certificate and key, or the credential block of a client role),
// certificate loading, the version names and bounds, error logging and the
// peer verification callback.
#include "tls_roles.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ssl_error.h"
#include "tls_filter.h"
#include "vantik_seed.h"
#include "vexa_internal.h"

namespace vexa::tls {
namespace {

using ssl::sslSlots;

// Valid role numbers run from 1 to this value. The table has one entry more, so a role number
// indexes it directly and entry 0 is never handed out.
constexpr int kRoles = 3;
constexpr int kErrorTextSize = 512;
constexpr int kModeCredentials = 0, kModeCertificate = 1;
// The whole block must fit the one-byte credentialLength, and its first byte must hold the size
// less one. With three bytes of framing, user name and password share at most 252 bytes.
constexpr uint32_t kMaxCredentialBlock = 255;
// SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
// SSL_MODE_AUTO_RETRY.
constexpr long kContextModes = 7;
// SSL_OP_ALL as the HTTPS role has always used it.
constexpr uint64_t kHttpsOptions = 0x80000854;
constexpr unsigned long kUnhandledCriticalExtension = 0x200;

// Static storage starts zeroed, and a zero status equals kTlsRoleReady. The entries therefore mean
// nothing until initialise has marked them not created. After that, tlsConfigureRole reads and
// changes them under the TLS lock.
tlsRoleContext roleTable[kRoles + 1];
vexaMutex* tlsMutex = nullptr;
// Written only by initialise. Read it after _vexaThread_Once has succeeded; the starting value
// already stands for failure.
int32_t initStatus = kTlsRoleNoContext;
vexaOnce initOnce = VEXA_ONCE_INIT;
// Relaxed order is enough because the flag guards no other data: a thread that sees a change late
// only logs, or omits, a few lines.
std::atomic<bool> errorLogging{false};

// Runs through initOnce, so a failure to make the mutex is not retried: initStatus stays at 4 and
// tlsConfigureRole refuses every later configuration with it.
void initialise() {
  if (_vexaMutex_Create(&tlsMutex) != VEXA_SUCCESS) {
    tlsMutex = nullptr;
    initStatus = kTlsRoleNoContext;
    return;
  }
  for (int32_t role = 1; role <= kRoles; ++role) {
    // Clears the pointers as well, which lets the first freeRoleCredentials on a role run over an
    // empty entry.
    roleTable[role] = tlsRoleContext{};
    roleTable[role].role = role;
    roleTable[role].status = kTlsRoleNotCreated;
  }
  initStatus = 0;
}

// Gives X509_free the void pointer signature that OPENSSL_sk_pop_free expects of its element
// callback.
void freeCertificate(void* certificate) { sslSlots.X509_free(static_cast<X509*>(certificate)); }

// The credential block holds a password: it is wiped before it is freed.
void freeRoleCredentials(tlsRoleContext* role) {
  // explicit_bzero is used because a plain memset just before free may be optimised away.
  // credentialLength covers the whole block, including the length byte and both terminators.
  if (role->credentialBlock != nullptr)
    explicit_bzero(role->credentialBlock, role->credentialLength);
  std::free(role->credentialBlock);
  role->credentialBlock = nullptr;
  role->credentialLength = 0;
  // Certificates and keys are reference counted, so this drops only the role's reference.
  // Connections made earlier by tlsNewRoleConnection hold their own and keep working. Each pointer
  // is then nulled, so a load that fails afterwards leaves an empty role and not a dangling one.
  if (role->certificate != nullptr) sslSlots.X509_free(role->certificate);
  role->certificate = nullptr;
  if (role->key != nullptr) sslSlots.EVP_PKEY_free(role->key);
  role->key = nullptr;
  if (role->chain != nullptr) sslSlots.OPENSSL_sk_pop_free(role->chain, freeCertificate);
  role->chain = nullptr;
}

// The block of a client role: N, the user name, 0, the password, 0.
int32_t buildCredentialBlock(tlsRoleContext* role, const char* user, uint32_t length,
                             const char* password) {
  // Only a role whose creation step set credentialsExchange takes a credential block.
  if (!role->credentialsExchange) return VEXA_INVALID_ARGUMENT;
  // A length of 0 means the name ends at its NUL; a null name counts as empty whatever the length
  // says.
  const size_t userLength = user == nullptr ? 0 : (length > 0 ? length : std::strlen(user));
  // Without a user name the password is ignored, which leaves the smallest block: three bytes
  // holding 2, 0, 0.
  const size_t passwordLength = userLength == 0 || password == nullptr ? 0 : std::strlen(password);
  // The three extra bytes are the length byte and two terminators. User "bob" with password "pw"
  // gives 3 + 2 + 3 = 8 bytes: 7, b, o, b, 0, p, w, 0.
  const size_t total = userLength + passwordLength + 3;
  if (total > kMaxCredentialBlock) return VEXA_INVALID_ARGUMENT;
  // The zeroed allocation supplies both terminators; the copies below never write them.
  auto* block = static_cast<uint8_t*>(std::calloc(total, 1));
  if (block == nullptr) return kTlsLoadNoMemory;
  // The first byte counts the bytes after itself, hence one less than the allocation.
  block[0] = static_cast<uint8_t>(total - 1);
  if (userLength > 0) std::memcpy(block + 1, user, userLength);
  if (passwordLength > 0) std::memcpy(block + 2 + userLength, password, passwordLength);
  role->credentialBlock = block;
  role->credentialLength = static_cast<uint8_t>(total);
  return 0;
}

// Where the chain certificates of a load go: the context's extra chain, or
// a stack of the caller's.
struct ChainTarget {
  // Used only when stack is null.
  SSL_CTX* context = nullptr;
  // Points at the caller's pointer because the stack is made when the first chain certificate
  // arrives. It stays null for a text without a chain.
  OPENSSL_STACK** stack = nullptr;
};

// Adds a chain certificate, which the target takes over.
bool addChainCertificate(const ChainTarget& target, X509* certificate) {
  // Ownership passes in either outcome: on success the target keeps the certificate, on failure it
  // is freed here. Callers must not touch or free it after the call.
  if (target.stack != nullptr) {
    if (*target.stack == nullptr) *target.stack = sslSlots.OPENSSL_sk_new_null();
    // The push returns the new element count, so anything not above zero is a failure.
    if (*target.stack != nullptr && sslSlots.OPENSSL_sk_push(*target.stack, certificate) > 0)
      return true;
  } else if (sslSlots.SSL_CTX_ctrl(target.context, SSL_CTRL_EXTRA_CHAIN_CERT, 0, certificate) ==
             1) {
    return true;
  }
  sslSlots.X509_free(certificate);
  return false;
}

// The PEM form: 0, or 5 without a key, 4 when a chain certificate is
// refused. A text without a certificate gives 5 and no key.
int32_t readPem(const ChainTarget& chainTarget, BIO* bio, const char* passphrase, X509** certificate,
                EVP_PKEY** key) {
  *certificate = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // The certificate left null is what tells loadCertificateKeyAndChain to try PKCS#12 next.
  if (*certificate == nullptr) return kTlsLoadUnreadable;
  // Rewinding lets the key stand before or after the certificate, since the PEM reader skips
  // blocks of other kinds. The chain loop then starts just behind the key, so chain certificates
  // placed between the certificate and the key are not picked up.
  sslSlots.BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
  *key = sslSlots.PEM_read_bio_PrivateKey(bio, nullptr, tlsPassphraseCallback,
                                          const_cast<char*>(passphrase));
  // The certificate is already set here; the caller frees it and, because it is set, does not try
  // PKCS#12.
  if (*key == nullptr) return kTlsLoadUnreadable;
  while (X509* chain = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (!addChainCertificate(chainTarget, chain)) return kTlsLoadNoMemory;
  }
  // The loop ends when a read finds no further certificate, which leaves an error in the queue. It
  // is dropped so that a normal end of text is not logged or taken for a failure later.
  sslSlots.ERR_clear_error();
  return 0;
}

// The PKCS#12 form (DER bytes): 0, 5 when not readable or the passphrase
// does not open it, 4 when a chain certificate is refused.
int32_t readPkcs12(const ChainTarget& chainTarget, BIO* bio, const char* passphrase, X509** certificate,
                   EVP_PKEY** key) {
  // The failed PEM attempt left its errors in the queue and moved the read position, so both are
  // reset before the same bytes are read as DER.
  sslSlots.ERR_clear_error();
  sslSlots.BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
  PKCS12* bundle = sslSlots.d2i_PKCS12_bio(bio, nullptr);
  if (bundle == nullptr) return kTlsLoadUnreadable;
  STACK_OF(X509)* authorities = nullptr;
  const int parsed = sslSlots.PKCS12_parse(bundle, passphrase == nullptr ? "" : passphrase, key,
                                           certificate, &authorities);
  sslSlots.PKCS12_free(bundle);
  if (parsed != 1) return kTlsLoadUnreadable;
  int32_t status = 0;
  auto* stack = reinterpret_cast<OPENSSL_STACK*>(authorities);
  const int count = authorities == nullptr ? 0 : sslSlots.OPENSSL_sk_num(stack);
  for (int i = 0; i < count && status == 0; ++i) {
    // The target takes over what it is given, while the authorities stack is freed below together
    // with its elements. Passing the originals on would free them twice.
    X509* copy = sslSlots.X509_dup(static_cast<X509*>(sslSlots.OPENSSL_sk_value(stack, i)));
    // A copy that is refused has already been freed by addChainCertificate. The loop stops there,
    // but the source stack is still released in full.
    if (copy == nullptr || !addChainCertificate(chainTarget, copy)) status = kTlsLoadNoMemory;
  }
  if (authorities != nullptr) sslSlots.OPENSSL_sk_pop_free(stack, freeCertificate);
  return status;
}

// Presents the certificate and key on a connection of the context and
// checks that they belong together.
int32_t checkPair(SSL_CTX* context, X509* certificate, EVP_PKEY* key) {
  // A scratch connection that never handshakes is used so that the context itself gets no
  // certificate or key. The connection takes its own references, and the caller still owns both
  // objects afterwards.
  SSL* connection = sslSlots.SSL_new(context);
  if (connection == nullptr) return kTlsLoadNoMemory;
  int32_t status = 0;
  // The certificate goes in first, because the key is compared with the certificate already
  // present.
  if (sslSlots.SSL_use_certificate(connection, certificate) != 1) {
    status = kTlsLoadCertificateRefused;
  } else if (sslSlots.SSL_use_PrivateKey(connection, key) != 1) {
    // The library of major version 3 refuses a key that does not match
    // the certificate already here, where it used to accept it and leave
    // the mismatch to the check.
    status = kTlsLoadKeyRefused;
    // Empties the whole queue, and one mismatch entry is enough to turn status 7 into 8. Library
    // and reason are tested together because reason numbers are only unique within a library.
    int library = 0, reason = 0;
    while (tlsLogError(&library, &reason) != 0) {
      if (library == ERR_LIB_X509 &&
          (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH))
        status = kTlsLoadKeyMismatch;
    }
  } else if (sslSlots.SSL_check_private_key(connection) != 1) {
    status = kTlsLoadKeyMismatch;
  }
  if (status != 0) tlsDrainErrors();
  sslSlots.SSL_free(connection);
  return status;
}

struct ProtocolName {
  const char* name;
  int32_t number;
};
constexpr ProtocolName kProtocols[] = {{"SSL3_VERSION", 0x300},
                                       {"TLS1_VERSION", 0x301},
                                       {"TLS1_1_VERSION", 0x302},
                                       {"TLS1_2_VERSION", 0x303},
                                       {"TLS1_3_VERSION", 0x304}};

}  // namespace

int32_t tlsInitOnce() {
  // A failure of the once call itself gives 2, which is distinct from the 4 that initialise stores
  // when the mutex cannot be made.
  if (_vexaThread_Once(&initOnce, initialise) != VEXA_SUCCESS) return kTlsRoleRefused;
  return initStatus;
}

// Neither initialises nor locks: a caller needs tlsInitOnce first, and the TLS lock while it uses
// the entry's fields.
tlsRoleContext* tlsRoleEntry(int32_t role) {
  if (role < 1 || role > kRoles) return nullptr;
  return &roleTable[role];
}

void tlsLock() {
  // Without a mutex, before initialisation or after it failed, the call returns without locking.
  if (tlsMutex != nullptr) _vexaMutex_Lock(tlsMutex);
}

void tlsUnlock() {
  if (tlsMutex != nullptr) _vexaMutex_Unlock(tlsMutex);
}

void tlsSetErrorLogging(bool on) { errorLogging.store(on, std::memory_order_relaxed); }

unsigned long tlsLogError(int* library, int* reason) {
  const char* file = nullptr;
  int line = 0;
  // Removes the oldest entry of the calling thread's queue. This happens with logging off too, so
  // a loop over this function drains the queue either way.
  const unsigned long code = sslSlots.ERR_get_error_line(&file, &line);
  // On an empty queue library and reason are left as the caller set them.
  if (code == 0) return 0;
  char text[kErrorTextSize];
  sslSlots.ERR_error_string_n(code, text, sizeof text);
  if (errorLogging.load(std::memory_order_relaxed))
    _vexa_derror("ssl error: %s:%d:%s", file == nullptr ? "" : file, line, text);
  const ssl::SslErrorCode decoded = ssl::sslDecodeErrorCode(code);
  if (library != nullptr) *library = decoded.library;
  if (reason != nullptr) *reason = decoded.reason;
  return code;
}

void tlsDrainErrors() {
  while (tlsLogError(nullptr, nullptr) != 0) {
  }
}

// The library calls this in place of its default callback, which would prompt on the terminal when
// given no passphrase.
int tlsPassphraseCallback(char* buffer, int size, int /*writing*/, void* passphrase) {
  const char* text = passphrase == nullptr ? "" : static_cast<const char*>(passphrase);
  if (buffer == nullptr || size <= 0) return 0;
  // A longer passphrase is cut to the buffer size. No NUL is written, because the library goes by
  // the returned length.
  const size_t length = std::min(std::strlen(text), static_cast<size_t>(size));
  std::memcpy(buffer, text, length);
  return static_cast<int>(length);
}

// Trust does not come from the peer's chain (the secure daemon and the
// routers compare the peer's certificate with configured ones), so chain
// faults are tolerated; time, revocation and other faults are not.
int tlsVerifyPeer(int accepted, X509_STORE_CTX* store) {
  // The library calls this during chain verification with its own verdict. Returning 1 lets the
  // handshake go on, 0 ends it.
  if (accepted) return 1;
  switch (sslSlots.X509_STORE_CTX_get_error(store)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case 24:  // invalid CA certificate, as numbered before the library of major version 3
    // Duplicate case labels do not compile, so this list needs library headers in which the
    // constant is no longer 24.
    case X509_V_ERR_INVALID_CA:
      // A tolerated fault may leave entries in the queue, and SSL_get_error consults that queue,
      // so a later successful operation could be reported as failed.
      sslSlots.ERR_clear_error();
      return 1;
    case X509_V_ERR_INVALID_PURPOSE: {
      X509* certificate = sslSlots.X509_STORE_CTX_get_current_cert(store);
      // A wrong purpose is tolerated unless the certificate at fault has this extension flag set.
      // Without a current certificate there is nothing to test and the fault is tolerated.
      if (certificate != nullptr &&
          (sslSlots.X509_get_extension_flags(certificate) & kUnhandledCriticalExtension) != 0)
        return 0;
      sslSlots.ERR_clear_error();
      return 1;
    }
    default:
      return 0;
  }
}

void tlsCreateRoleContext(tlsRoleContext* role, const SSL_METHOD* method, const char* ciphers,
                          const char* suites, int32_t minimum, int32_t maximum, int verifyMode) {
  const vexaTcpSocketGuilding record = tlsFilterRecord(role->role);
  // A failed registration does not stop the creation; it only makes the final status refused. If
  // the context cannot be made either, kTlsRoleNoContext takes precedence.
  const bool registered = __vexaTcpSocket_RegisterGuilding(&record) == 1;
  role->context = sslSlots.SSL_CTX_new(method);
  if (role->context == nullptr) {
    tlsDrainErrors();
    role->status = kTlsRoleNoContext;
    return;
  }
  // Reset here, so a creation operation that wants the exchange must set it after this function
  // returns, as tlsCreateClientLinksContext does.
  role->credentialsExchange = 0;
  int32_t status = registered ? kTlsRoleReady : kTlsRoleRefused;
  SSL_CTX* context = role->context;
  // The cipher list governs TLS 1.2 and below, the suites TLS 1.3. A null for either keeps the
  // library's default. A refusal is recorded and the remaining steps still run, so role->context
  // may be set although the status is 2.
  if (ciphers != nullptr && sslSlots.SSL_CTX_set_cipher_list(context, ciphers) != 1)
    status = kTlsRoleRefused;
  if (suites != nullptr && sslSlots.SSL_CTX_set_ciphersuites(context, suites) != 1)
    status = kTlsRoleRefused;
  // With quiet shutdown, closing a connection neither sends a close alert nor waits for the
  // peer's.
  sslSlots.SSL_CTX_set_quiet_shutdown(context, 1);
  sslSlots.SSL_CTX_ctrl(context, SSL_CTRL_MODE, kContextModes, nullptr);
  if (sslSlots.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, minimum, nullptr) != 1 ||
      sslSlots.SSL_CTX_ctrl(context, SSL_CTRL_SET_MAX_PROTO_VERSION, maximum, nullptr) != 1)
    status = kTlsRoleRefused;
  sslSlots.SSL_CTX_set_tmp_dh_callback(context, tlsDhParameters);
  // On the server side SSL_VERIFY_NONE requests no client certificate, so tlsVerifyPeer has
  // nothing to judge for the HTTPS role.
  sslSlots.SSL_CTX_set_verify(context, verifyMode, tlsVerifyPeer);
  tlsDrainErrors();
  role->status = status;
}

void tlsCreateHttpsContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                           int32_t minimum, int32_t maximum) {
  tlsCreateRoleContext(role, sslSlots.TLS_server_method(), ciphers, suites, minimum, maximum,
                       SSL_VERIFY_NONE);
  // Adds to the options already set on the context and does not replace them. The context is null
  // when its creation failed.
  if (role->context != nullptr) sslSlots.SSL_CTX_set_options(role->context, kHttpsOptions);
}

void tlsCreateRouterLinksContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                                 int32_t minimum, int32_t maximum) {
  // TLS_method fixes no side, so one context serves both accepted and opened links.
  tlsCreateRoleContext(role, sslSlots.TLS_method(), ciphers, suites, minimum, maximum,
                       SSL_VERIFY_PEER);
}

void tlsCreateClientLinksContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                                 int32_t minimum, int32_t maximum) {
  tlsCreateRoleContext(role, sslSlots.TLS_server_method(), ciphers, suites, minimum, maximum,
                       SSL_VERIFY_PEER);
  // Must follow the common step, which sets the field to 0. buildCredentialBlock accepts the role
  // only once this is set.
  if (role->context != nullptr) role->credentialsExchange = 1;
}

namespace {

// tlsLoadCertificateAndKey with the chain certificates going to `chain`
// when it is given, else to the context.
int32_t loadCertificateKeyAndChain(SSL_CTX* context, const char* text, uint32_t length,
                                   const char* passphrase, X509** certificate, EVP_PKEY** key,
                                   OPENSSL_STACK** chain) {
  // The library takes the length as an int: a larger one would turn
  // negative, which makes it read the text up to a NUL.
  if (text == nullptr || length > static_cast<uint32_t>(INT_MAX)) return kTlsLoadUnreadable;
  // Stays null when the caller brings a context, so the release at the end touches only a context
  // made here.
  SSL_CTX* temporary = nullptr;
  if (context == nullptr) {
    temporary = sslSlots.SSL_CTX_new(sslSlots.TLS_method());
    if (temporary == nullptr) {
      tlsDrainErrors();
      return kTlsLoadNoMemory;
    }
    context = temporary;
  }
  // With a temporary context and no stack, the chain certificates go to that context and are freed
  // with it.
  const ChainTarget chainTarget{context, chain};
  X509* loaded = nullptr;
  EVP_PKEY* loadedKey = nullptr;
  int32_t status = kTlsLoadNoMemory;
  // A length of -1 makes the library measure the text up to its NUL. The BIO reads the caller's
  // memory in place, so the text must stay valid until BIO_free.
  BIO* bio = sslSlots.BIO_new_mem_buf(text, length > 0 ? static_cast<int>(length) : -1);
  if (bio != nullptr) {
    status = readPem(chainTarget, bio, passphrase, &loaded, &loadedKey);
    // The test is on the certificate and not on the status: a PEM text with a certificate but no
    // key stays at 5 and is not read again as PKCS#12.
    if (loaded == nullptr) status = readPkcs12(chainTarget, bio, passphrase, &loaded, &loadedKey);
    sslSlots.BIO_free(bio);
  }
  if (status == 0) status = checkPair(context, loaded, loadedKey);
  tlsDrainErrors();
  // Outputs are written only on success. Clearing the local pointer marks the reference as handed
  // over; what is not handed over, after a failure or for a null output, is freed below. A chain
  // stack may be partly filled on failure and is left to the caller.
  if (status == 0 && certificate != nullptr) {
    *certificate = loaded;
    loaded = nullptr;
  }
  if (status == 0 && key != nullptr) {
    *key = loadedKey;
    loadedKey = nullptr;
  }
  if (loaded != nullptr) sslSlots.X509_free(loaded);
  if (loadedKey != nullptr) sslSlots.EVP_PKEY_free(loadedKey);
  if (temporary != nullptr) sslSlots.SSL_CTX_free(temporary);
  return status;
}

}  // namespace

int32_t tlsLoadCertificateAndKey(SSL_CTX* context, const char* text, uint32_t length,
                                 const char* passphrase, X509** certificate, EVP_PKEY** key) {
  return loadCertificateKeyAndChain(context, text, length, passphrase, certificate, key, nullptr);
}

SSL* tlsNewRoleConnection(tlsRoleContext* role) {
  if (role->context == nullptr) return nullptr;
  SSL* connection = sslSlots.SSL_new(role->context);
  // A role without a certificate or key, such as one holding a credential block, gets a plain
  // connection and not a failure.
  if (connection == nullptr || role->certificate == nullptr || role->key == nullptr)
    return connection;
  // These calls take references, and the 1 in the chain call makes the connection hold its own
  // copy of the chain. The role can therefore be reconfigured while the connection lives.
  if (sslSlots.SSL_use_certificate(connection, role->certificate) == 1 &&
      sslSlots.SSL_use_PrivateKey(connection, role->key) == 1 &&
      (role->chain == nullptr ||
       sslSlots.SSL_ctrl(connection, SSL_CTRL_CHAIN, 1, role->chain) == 1))
    return connection;
  // A connection that took only part of the set is dropped, so none goes out with a certificate
  // but no key or chain.
  sslSlots.SSL_free(connection);
  return nullptr;
}

// The chain goes to the role, not to its context: the library reads a
// context's extra chain while it sends a connection's certificate, on an
// IO thread that does not hold the TLS lock, so changing it there could
// free what a running handshake reads and would give that handshake the
// new chain with its old certificate.
int32_t tlsSetRoleCertificate(tlsRoleContext* role, const char* text, uint32_t length,
                              const char* passphrase) {
  if (role->context == nullptr) return kTlsLoadNoMemory;
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  OPENSSL_STACK* chain = nullptr;
  const int32_t status = loadCertificateKeyAndChain(role->context, text, length, passphrase,
                                                    &certificate, &key, &chain);
  if (status != 0) {
    // The load may have pushed some chain certificates before it failed, and this function owns
    // that stack.
    if (chain != nullptr) sslSlots.OPENSSL_sk_pop_free(chain, freeCertificate);
    return status;
  }
  // Plain assignment frees nothing, so the three fields must be empty on entry; tlsConfigureRole
  // sees to that with freeRoleCredentials.
  role->certificate = certificate;
  role->key = key;
  role->chain = chain;
  return 0;
}

int32_t tlsConfigureRole(int32_t number, tlsContextCreation create, const char* text,
                         uint32_t length, const char* passphrase, int32_t mode, const char* ciphers,
                         const char* suites, int32_t minimum, int32_t maximum) {
  if (_vexaThread_Once(&initOnce, initialise) != VEXA_SUCCESS) return kTlsRoleRefused;
  if (initStatus != 0) return initStatus;
  tlsRoleContext* role = tlsRoleEntry(number);
  if (role == nullptr || create == nullptr) return VEXA_INVALID_ARGUMENT;
  // Done before the lock is taken, so other users of the role table do not wait for the seeding.
  qvd::vantikSeedRandom(nullptr, 0);
  tlsLock();
  // Creation moves the status away from not created whether it succeeds or not. It is therefore
  // tried once per role, and a failed role keeps returning its status 2 or 4.
  if (role->status == kTlsRoleNotCreated) create(role, ciphers, suites, minimum, maximum);
  if (role->status != kTlsRoleReady) {
    // Copied while the lock is held, since the entry may not be read after the unlock.
    const int32_t status = role->status;
    tlsUnlock();
    return status;
  }
  // The old credentials go before the new ones are read, so after a failed load the role has
  // neither. role->status still says ready, as it describes the context; the load failure is only
  // returned.
  freeRoleCredentials(role);
  int32_t status = 0;
  // Any other mode passes both branches and returns 0, with the old credentials already freed.
  if (mode == kModeCertificate) {
    status = tlsSetRoleCertificate(role, text, length, passphrase);
  } else if (mode == kModeCredentials) {
    status = buildCredentialBlock(role, text, length, passphrase);
  }
  tlsUnlock();
  return status;
}

int32_t tlsConfigureHttps(const char* text, uint32_t length, const char* passphrase,
                          const char* ciphers, const char* suites, int32_t minimum,
                          int32_t maximum) {
  return tlsConfigureRole(kTlsRoleHttps, tlsCreateHttpsContext, text, length, passphrase,
                          kModeCertificate, ciphers, suites, minimum, maximum);
}

int32_t tlsConfigureRouterLinks(const char* text, uint32_t length, const char* passphrase,
                                const char* ciphers, const char* suites, int32_t minimum,
                                int32_t maximum) {
  return tlsConfigureRole(kTlsRoleRouterLinks, tlsCreateRouterLinksContext, text, length,
                          passphrase, kModeCertificate, ciphers, suites, minimum, maximum);
}

int32_t tlsConfigureClientLinks(const char* text, uint32_t length, const char* passphrase,
                                const char* ciphers, const char* suites, int32_t minimum,
                                int32_t maximum) {
  // Uses certificate mode although the role supports the credential exchange; a credential block
  // is made only by calling tlsConfigureRole with mode 0.
  return tlsConfigureRole(kTlsRoleClientLinks, tlsCreateClientLinksContext, text, length,
                          passphrase, kModeCertificate, ciphers, suites, minimum, maximum);
}

vexaStatus tlsValidateCertificateText(const char* text, uint32_t length, const char* passphrase) {
  tlsInitOnce();
  // With no context and no outputs, everything that is loaded is released again before the call
  // returns. The role table is not involved.
  switch (tlsLoadCertificateAndKey(nullptr, text, length, passphrase, nullptr, nullptr)) {
    case 0:
      return VEXA_SUCCESS;
    case kTlsLoadNoMemory:
      return VEXA_MEMORY_ALLOCATION_FAILED;
    // Statuses 5 to 8 all become the same invalid argument, so a caller cannot tell an unreadable
    // text from a mismatched key.
    default:
      return VEXA_INVALID_ARGUMENT;
  }
}

vexaStatus tlsProtocolFromName(const char* name, int32_t* number) {
  if (number == nullptr) return VEXA_INVALID_ARGUMENT;
  if (name == nullptr || name[0] == '\0') {
    *number = 0;
    return VEXA_SUCCESS;
  }
  for (const ProtocolName& protocol : kProtocols) {
    if (strcasecmp(name, protocol.name) == 0) {
      *number = protocol.number;
      return VEXA_SUCCESS;
    }
  }
  return VEXA_INVALID_ARGUMENT;
}

vexaStatus tlsResolveVersionBounds(const char* minimumName, const char* maximumName,
                                   int32_t* minimum, int32_t* maximum) {
  int32_t low = 0, high = 0;
  // Both names are resolved into locals first, so an invalid one leaves the caller's bounds
  // untouched.
  if (tlsProtocolFromName(minimumName, &low) != VEXA_SUCCESS ||
      tlsProtocolFromName(maximumName, &high) != VEXA_SUCCESS)
    return VEXA_INVALID_ARGUMENT;
  // A maximum of 0 means no bound and must not count as lower. With TLS1_3_VERSION as minimum and
  // TLS1_2_VERSION as maximum, 0x303 is below 0x304, so the minimum drops to 0x303 and only TLS
  // 1.2 remains.
  if (high != 0 && high < low) {
    _vexa_derror("Resetting minimum TLS protocol to support maximum specified (%s).", maximumName);
    low = high;
  }
  *minimum = low;
  *maximum = high;
  return VEXA_SUCCESS;
}

}  // namespace vexa::tls
