// The three TLS roles of the daemon programs: 1 HTTPS administration, 2
// router neighbour links (both ends), 3 links from applications. Each role
// has one TLS context, made at its first configuration and kept for the
// life of the process, the certificate and key that its connections
// present, and its protocol settings. A role's number is also the socket
// filter type under which the TLS socket filter (tls_filter.h) is
// registered with the socket layer when the role's context is made.
//
// The TLS libraries must be bound (ssl_binding.h) before any call here,
// and the client library open (seeding uses its queues and timers).
#pragma once

#include <cstdint>

#include "ssl_binding.h"
#include "vexa.h"

namespace vexa::tls {

inline constexpr int32_t kTlsRoleHttps = 1, kTlsRoleRouterLinks = 2, kTlsRoleClientLinks = 3;

// Role statuses: 0 ready, 1 not created yet, 2 refused by the library
// (cipher list, suites, protocol bounds, filter registration), 4 no
// context.
inline constexpr int32_t kTlsRoleReady = 0, kTlsRoleNotCreated = 1, kTlsRoleRefused = 2,
                         kTlsRoleNoContext = 4;

// Statuses of certificate loading.
inline constexpr int32_t kTlsLoadNoMemory = 4, kTlsLoadUnreadable = 5,
                         kTlsLoadCertificateRefused = 6, kTlsLoadKeyRefused = 7,
                         kTlsLoadKeyMismatch = 8;

struct tlsRoleContext {
  int32_t role;
  int32_t status;
  SSL_CTX* context;
  uint8_t* credentialBlock;  // tlsCredentialBlob, client roles in mode 0 only
  uint8_t credentialLength;
  X509* certificate;
  EVP_PKEY* key;
  // The chain certificates sent after the certificate (a STACK_OF(X509)):
  // each connection takes its own copy when it is made, so the context,
  // which running handshakes read without the TLS lock, never holds them.
  OPENSSL_STACK* chain;
  int32_t credentialsExchange;  // set for role 3 right after its context is made
};

// A context-creation operation: makes role->context and sets role->status.
using tlsContextCreation = void (*)(tlsRoleContext* role, const char* ciphers, const char* suites,
                                    int32_t minimum, int32_t maximum);

// Creates the TLS lock and marks roles 1 to 3 not created yet, once per
// process: 0, or 4 when the lock could not be made; later calls return the
// first result.
int32_t tlsInitOnce();

// Configure role 1, 2 or 3 with a certificate and key (PEM text of the
// certificate, the key and chain certificates, or PKCS#12 bytes; length 0:
// the text ends at its first NUL). Cipher list, TLS 1.3 suites (each may be
// none) and the version bounds (0: no bound) take effect at the role's
// first configuration only. 0, or a role status (2, 4), or a load status
// (4 to 8), or 3.
int32_t tlsConfigureHttps(const char* text, uint32_t length, const char* passphrase,
                          const char* ciphers, const char* suites, int32_t minimum,
                          int32_t maximum);
int32_t tlsConfigureRouterLinks(const char* text, uint32_t length, const char* passphrase,
                                const char* ciphers, const char* suites, int32_t minimum,
                                int32_t maximum);
int32_t tlsConfigureClientLinks(const char* text, uint32_t length, const char* passphrase,
                                const char* ciphers, const char* suites, int32_t minimum,
                                int32_t maximum);

// The common engine: mode 1 certificate and key, mode 0 the credential
// block of a client role made of the text (user name) and passphrase
// (password); any other mode does nothing.
int32_t tlsConfigureRole(int32_t role, tlsContextCreation create, const char* text, uint32_t length,
                         const char* passphrase, int32_t mode, const char* ciphers,
                         const char* suites, int32_t minimum, int32_t maximum);

// The common creation step (method, verify mode 0 or SSL_VERIFY_PEER): the
// filter registration under the role's number, the context, its ciphers,
// suites, quiet shutdown, modes, bounds, DH and verify callbacks. The
// role-specific operations call it; test kits call it with
// sslSlots.TLS_method() for a client context.
void tlsCreateRoleContext(tlsRoleContext* role, const SSL_METHOD* method, const char* ciphers,
                          const char* suites, int32_t minimum, int32_t maximum, int verifyMode);

// The creation operations of the three roles.
void tlsCreateHttpsContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                           int32_t minimum, int32_t maximum);
void tlsCreateRouterLinksContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                                 int32_t minimum, int32_t maximum);
void tlsCreateClientLinksContext(tlsRoleContext* role, const char* ciphers, const char* suites,
                                 int32_t minimum, int32_t maximum);

// Reads the certificate and key of a text (PEM: the first certificate, the
// first key, then the chain certificates that follow the key; else DER
// PKCS#12) and checks that they match. Without a context a temporary one is
// used. Chain certificates are added to the context. The text is `length`
// bytes, or up to its NUL when `length` is 0; a length above INT_MAX,
// which the library cannot take, is not readable. 0, 4 no memory or no
// context, 5 certificate or key not readable, 6 certificate refused, 7 key
// refused, 8 key does not match. The outputs (each may be none) get
// references of their own.
int32_t tlsLoadCertificateAndKey(SSL_CTX* context, const char* text, uint32_t length,
                                 const char* passphrase, X509** certificate, EVP_PKEY** key);

// A connection of the role's context (TLS lock held) with its own copies
// of the role's certificate, key and chain; none when one cannot be made.
SSL* tlsNewRoleConnection(tlsRoleContext* role);

// Loads a certificate, key and chain into a role (TLS lock held, the old
// ones freed): a certificate change sends no chain of the old one, and a
// connection made before it keeps the certificate, key and chain it had.
int32_t tlsSetRoleCertificate(tlsRoleContext* role, const char* text, uint32_t length,
                              const char* passphrase);

// 0 valid, 19 when loading ran out of memory, 3 otherwise.
vexaStatus tlsValidateCertificateText(const char* text, uint32_t length, const char* passphrase);

// A protocol version by name, without regard to case: none or "" gives 0
// (no bound), "SSL3_VERSION" 0x300, "TLS1_VERSION" 0x301, "TLS1_1_VERSION"
// 0x302, "TLS1_2_VERSION" 0x303, "TLS1_3_VERSION" 0x304; 3 for any other
// text (the number is then left unchanged).
vexaStatus tlsProtocolFromName(const char* name, int32_t* number);

// Switches the "ssl error" log lines (off at start).
void tlsSetErrorLogging(bool on);

// The version bounds rule of the three certificate-use callbacks: 0 with
// both bounds, or 3 for an invalid name; a maximum below the minimum
// becomes the minimum too, with the line "Resetting minimum TLS protocol to
// support maximum specified (%s)." naming the maximum.
vexaStatus tlsResolveVersionBounds(const char* minimumName, const char* maximumName,
                                   int32_t* minimum, int32_t* maximum);

// The role table entry (1 to 3), for the filter and tests; none otherwise.
tlsRoleContext* tlsRoleEntry(int32_t role);

// The TLS lock over the role table (recursive).
void tlsLock();
void tlsUnlock();

// Takes the next error of the library's queue and logs it as "ssl error:
// %s:%d:%s" when error logging is on; gives its library and reason where
// asked. The error code, 0 when the queue is empty.
unsigned long tlsLogError(int* library, int* reason);
// Logs and drops every error of the queue.
void tlsDrainErrors();

// The library's callbacks: peer verification, temporary DH parameters for
// 512, 768, 1024, 2048 and 4096 bits (generator 2; none for other
// lengths; made once per length and kept, never freed by the caller), and
// the key passphrase.
int tlsVerifyPeer(int accepted, X509_STORE_CTX* store);
DH* tlsDhParameters(SSL* connection, int exported, int keyLength);
int tlsPassphraseCallback(char* buffer, int size, int writing, void* passphrase);

// The built-in prime of a key length (big-endian, length/8 bytes), for the
// DH callback and its tests; none for other lengths.
const unsigned char* tlsDhPrime(int keyLength, int* bytes);

// Counts the calls of tlsDhParameters that gave parameters (for tests).
uint32_t tlsDhParameterCalls();

}  // namespace vexa::tls
