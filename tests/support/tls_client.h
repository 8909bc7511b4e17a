// Test kit: the application side of client links (socket filter type 3)
// for processes outside the daemon. The system's programs only ever act
// as the server of type 3; a test's second process calls
// tlsClientConfigure once, after loadSslLibraries and vexa_Open, and from
// then on every TCP socket of type 3 that it connects runs TLS as a
// client: the socket layer's own "ssl:" daemon specifications included,
// so that a transport created with "ssl:127.0.0.1:PORT" reaches a daemon
// over TLS.
//
// The role-3 entry of the process gets a client context (TLS_method) from
// the creation operation of this kit, and then either
//  - a certificate and key (mode 1), which the connections present, or
//  - a credential block of a user name and password (mode 0), which the
//    connections send right after the handshake (an empty user name sends
//    the three bytes 2, 0, 0), or
//  - nothing, without the credentials exchange: the handshake ends with the
//    TLS handshake, and the owner writes whatever bytes it wants through
//    the socket (a block in pieces, a hostile one).
// The context's settings (verification, ciphers, suites, bounds) are made
// once per process; later calls change only the certificate or block.
#pragma once

#include <cstdint>
#include <string>

namespace vexa::test {

struct TlsClientSettings {
  enum class Mode { kCertificate, kCredentials, kNothing };
  Mode mode = Mode::kNothing;
  std::string certificate;  // kCertificate: PEM text (or PKCS#12 bytes)
  std::string passphrase;   // of the certificate's key
  std::string user;         // kCredentials: empty sends 2, 0, 0
  std::string password;
  bool verifyPeer = true;  // ask for and check the server's certificate
  std::string ciphers;     // empty: the library's default
  std::string suites;      // TLS 1.3 suites; empty: the default
  int32_t minimum = 0;     // version bounds (0x303 TLS 1.2 ...); 0: none
  int32_t maximum = 0;
};

// Configures role 3 of this process as a client: 0, or the status of the
// role configuration (a role status 2 or 4, a load status 4 to 8, or 3).
int32_t tlsClientConfigure(const TlsClientSettings& settings);

// The bytes of a credential block for a user name and password, as the
// library builds it.
inline std::string tlsCredentialBlock(const std::string& user, const std::string& password) {
  std::string block(1, static_cast<char>(user.size() + password.size() + 2));
  block += user;
  block += '\0';
  block += password;
  block += '\0';
  return block;
}

}  // namespace vexa::test
