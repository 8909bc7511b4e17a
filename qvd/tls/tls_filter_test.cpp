// The TLS socket filter over real loopback sockets of the socket layer, in
// one process: role 3 serves, role 2 is a client that sends a credential
// block (its context made by the test), role 1 serves TLS 1.2 with DHE
// only. Hostile peers are plain OS sockets, or a TLS client driven by hand
// that writes exactly the credential bytes a case wants.
#include "tls_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_test_support.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "vexa_internal.h"

namespace vexa::tls {
namespace {

using ssl::sslSlots;
using test::CertificateFile;
using test::kLoopback;
using test::Listener;
using test::RawPeer;
using test::waitUntil;

constexpr vexaQueue kIoQueue = 5;
constexpr int32_t kClientType = kTlsRoleRouterLinks;

const test::TestCertificates& made() { return test::testCertificates(); }

// Role 2 as a client that sends credentials.
void createCredentialClient(tlsRoleContext* role, const char* ciphers, const char* suites,
                            int32_t minimum, int32_t maximum) {
  tlsCreateRoleContext(role, sslSlots.TLS_method(), ciphers, suites, minimum, maximum,
                       SSL_VERIFY_PEER);
  if (role->context != nullptr) role->credentialsExchange = 1;
}

// Role 3 serves one of two certificates: the leaf with its chain after the
// key, or the self-signed server certificate (a leaf whose issuer the
// client cannot find is refused; a certificate or an authority in the chain
// that signs itself is tolerated).
void configureServer(const CertificateFile& pem) {
  ASSERT_EQ(tlsConfigureClientLinks(pem.text.c_str(), 0, nullptr, nullptr, nullptr, 0x303, 0), 0);
}

bool sameCertificate(X509* certificate, const CertificateFile& file) {
  const std::string& pem = file.text;
  BIO* bio = sslSlots.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* known = sslSlots.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  sslSlots.BIO_free(bio);
  const bool same =
      certificate != nullptr && known != nullptr && sslSlots.X509_cmp(known, certificate) == 0;
  if (known != nullptr) sslSlots.X509_free(known);
  return same;
}

class TlsFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    tlsSetErrorLogging(true);
    ASSERT_TRUE(made().ok) << made().error;
    configureServer(made().chainAfterKey);
    ASSERT_EQ(tlsConfigureRole(kClientType, createCredentialClient, "alice", 0, "secret", 0,
                               "DEFAULT:@SECLEVEL=1", nullptr, 0x303, 0),
              0);
    // The library asks the callback for 1024 bits, which its security
    // level 2 (the system's default) refuses for DH, on both sides.
    const std::string& pem = made().serverPem.text;
    ASSERT_EQ(tlsConfigureHttps(pem.c_str(), 0, nullptr, "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=1",
                                nullptr, 0x303, 0x303),
              0);
  }
  static void TearDownTestSuite() { vexa_Close(); }
};

int32_t stateOf(vexaTcpSocket* socket) { return _vexaTcpSocket_GetState(socket); }

bool hasTlsState(vexaTcpSocket* socket) {
  __vexaTcpSocket_Lock(socket);
  const bool has = __vexaTcpSocket_GetGuildingPrivate(socket) != nullptr;
  __vexaTcpSocket_Unlock(socket);
  return has;
}

// A client of type 2 connected to a server of the given type, both
// handshakes finished.
struct Link {
  vexaTcpSocket* client = nullptr;
  vexaTcpSocket* server = nullptr;
  explicit Link(int32_t serverType) {
    Listener listener(serverType, kIoQueue);
    EXPECT_EQ(_vexaTcpSocket_CreateClient(&client, kClientType, kIoQueue, 0), VEXA_TCP_OK);
    const TcpSocketResult connected = _vexaTcpSocket_Connect(client, kLoopback, listener.port);
    EXPECT_TRUE(connected == VEXA_TCP_OK || connected == VEXA_TCP_PENDING) << connected;
    server = listener.accept(kIoQueue);
    EXPECT_NE(server, nullptr);
    EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(client, 30.0), VEXA_SUCCESS);
    if (server != nullptr) {
      EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(server, 30.0), VEXA_SUCCESS);
    }
  }
  ~Link() {
    if (client != nullptr) _vexaTcpSocket_Destroy(client);
    if (server != nullptr) _vexaTcpSocket_Destroy(server);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
};

void sendAll(vexaTcpSocket* socket, const std::string& bytes) {
  size_t sent = 0;
  ASSERT_TRUE(waitUntil([&] {
    int32_t count = 0;
    const TcpSocketResult result = _vexaTcpSocket_Send(
        socket, bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent), &count);
    if (result == VEXA_TCP_OK && count > 0) sent += static_cast<size_t>(count);
    return sent == bytes.size() || (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING);
  }));
  ASSERT_EQ(sent, bytes.size());
}

std::string receive(vexaTcpSocket* socket, size_t size) {
  std::string received;
  waitUntil([&] {
    char buffer[4096];
    int32_t count = 0;
    const TcpSocketResult result = _vexaTcpSocket_Recv(
        socket, buffer, static_cast<uint32_t>(std::min(sizeof buffer, size - received.size())),
        &count);
    if (result == VEXA_TCP_OK && count > 0) received.append(buffer, static_cast<size_t>(count));
    return received.size() >= size || (result != VEXA_TCP_OK && result != VEXA_TCP_PENDING);
  });
  return received;
}

TEST_F(TlsFilter, ACredentialBlockNamesAClientWithoutCertificate) {
  Link link(kTlsRoleClientLinks);
  const char* user = "x";
  const char* password = "x";
  ASSERT_EQ(tlsGetPeerCredentials(link.server, &user, &password), VEXA_SUCCESS);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "secret");
  X509* certificate = reinterpret_cast<X509*>(1);
  EXPECT_EQ(tlsGetPeerCertificate(link.server, &certificate), VEXA_SUCCESS);
  EXPECT_EQ(certificate, nullptr);
  ASSERT_EQ(tlsGetPeerCertificate(link.client, &certificate), VEXA_SUCCESS);
  EXPECT_TRUE(sameCertificate(certificate, made().leafCertificate));
  sslSlots.X509_free(certificate);

  sendAll(link.client, "ping from the client");
  EXPECT_EQ(receive(link.server, 20), "ping from the client");
  sendAll(link.server, "pong");
  EXPECT_EQ(receive(link.client, 4), "pong");
}

TEST_F(TlsFilter, ADheHandshakeTakesTheBuiltInParameters) {
  const uint32_t before = tlsDhParameterCalls();
  Link link(kTlsRoleHttps);
  EXPECT_EQ(stateOf(link.server), VEXA_TCP_STATE_CONNECTED);
  EXPECT_GT(tlsDhParameterCalls(), before);
  // The client's credential block reaches the HTTPS side as plain data.
  sendAll(link.client, "GET");
  const std::string received = receive(link.server, 14 + 3);  // "alice", "secret"
  EXPECT_EQ(received.substr(received.size() - 3), "GET");
}

TEST_F(TlsFilter, ANewCertificateServesNewConnectionsWhileARunningOneKeepsItsOwn) {
  Link first(kTlsRoleClientLinks);
  configureServer(made().serverPem);
  Link second(kTlsRoleClientLinks);
  X509* certificate = nullptr;
  ASSERT_EQ(tlsGetPeerCertificate(second.client, &certificate), VEXA_SUCCESS);
  EXPECT_TRUE(sameCertificate(certificate, made().serverCertificate));
  sslSlots.X509_free(certificate);
  ASSERT_EQ(tlsGetPeerCertificate(first.client, &certificate), VEXA_SUCCESS);
  EXPECT_TRUE(sameCertificate(certificate, made().leafCertificate));
  sslSlots.X509_free(certificate);
  // The first connection goes on over the certificate and key it began with.
  const std::string big(100000, 'z');
  sendAll(first.server, big);
  EXPECT_EQ(receive(first.client, big.size()), big);
  sendAll(first.client, "still here");
  EXPECT_EQ(receive(first.server, 10), "still here");
  configureServer(made().chainAfterKey);
}

// A reader whose handler takes 64 bytes a call: the rest of a record that
// TLS has decrypted is not reported by the OS again, yet must reach it.
struct SmallReader {
  std::mutex lock;
  std::string text;
  std::atomic<bool> closed{false};
  static void onRead(vexaTcpSocket* socket, void* closure) {
    auto* self = static_cast<SmallReader*>(closure);
    char buffer[64];
    int32_t count = 0;
    const TcpSocketResult result = _vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count);
    if (result == VEXA_TCP_OK && count > 0) {
      std::lock_guard hold(self->lock);
      self->text.append(buffer, static_cast<size_t>(count));
    } else if (result != VEXA_TCP_PENDING && result != VEXA_TCP_OK) {
      self->closed = true;
    }
  }
  size_t size() {
    std::lock_guard hold(lock);
    return text.size();
  }
};

TEST_F(TlsFilter, BytesHeldInsideTlsReachAReaderThatTakesLittleAtATime) {
  Link link(kTlsRoleClientLinks);
  SmallReader reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(link.server, SmallReader::onRead, &reader), VEXA_SUCCESS);
  std::string record(16000, ' ');
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>('a' + i % 26);
  sendAll(link.client, record);
  EXPECT_TRUE(waitUntil([&] { return reader.size() >= record.size(); }));
  ASSERT_EQ(_vexaTcpSocket_ClearReadHandler(link.server, nullptr), VEXA_SUCCESS);
  std::lock_guard hold(reader.lock);
  EXPECT_EQ(reader.text, record);
}

// The process keeps SIGPIPE at its default: a write through TLS to a peer
// that has gone must fail with a result, not end the process.
TEST_F(TlsFilter, AWriteToAPeerThatHasGoneFailsWithoutASignal) {
  Link link(kTlsRoleClientLinks);
  // The sending side shut, so that the next write meets EPIPE.
  shutdown(__vexaTcpSocket_GetSocket(link.server), SHUT_WR);
  const std::string bytes(1000, 'w');
  TcpSocketResult result = VEXA_TCP_OK;
  EXPECT_TRUE(waitUntil([&] {
    int32_t count = 0;
    result =
        _vexaTcpSocket_Send(link.server, bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
    return result != VEXA_TCP_OK && result != VEXA_TCP_PENDING;
  }));
  EXPECT_TRUE(result == VEXA_TCP_CLOSED || result == VEXA_TCP_FAILED) << result;
}

TEST_F(TlsFilter, AccessorsAnswer3OffTlsAnd35MidHandshake) {
  // A plain socket.
  {
    vexaTcpSocket* plain = nullptr;
    ASSERT_EQ(_vexaTcpSocket_CreateClient(&plain, VEXA_TCP_FILTER_PLAIN, kIoQueue, 0), VEXA_TCP_OK);
    const char* user = "x";
    const char* password = "x";
    EXPECT_EQ(tlsGetPeerCredentials(plain, &user, &password), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
    X509* certificate = reinterpret_cast<X509*>(1);
    EXPECT_EQ(tlsGetPeerCertificate(plain, &certificate), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(certificate, nullptr);
    _vexaTcpSocket_Destroy(plain);
  }
  // A server whose client says nothing.
  RawPeer peer(kTlsRoleClientLinks, kIoQueue);
  vexaTcpSocket* server = peer.socket;
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(stateOf(server), VEXA_TCP_STATE_CONNECTING);
  X509* certificate = nullptr;
  EXPECT_EQ(tlsGetPeerCertificate(server, &certificate), VEXA_NOT_FOUND);
  const char* user = nullptr;
  const char* password = nullptr;
  EXPECT_EQ(tlsGetPeerCredentials(server, &user, &password), VEXA_NOT_FOUND);
  peer.closeNow();
  EXPECT_TRUE(waitUntil([&] { return stateOf(server) == VEXA_TCP_STATE_FAILED; }));
  EXPECT_FALSE(hasTlsState(server));
}

// Bytes a plain peer writes instead of a proper handshake, then closes.
TEST_F(TlsFilter, AHostilePeerFailsTheAcceptAndFreesItsState) {
  const std::vector<std::string> cases = {
      "GET / HTTP/1.0\r\n\r\n",
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a hello cut short
      std::string(300, '\0'),
      "",
  };
  for (const std::string& bytes : cases) {
    RawPeer peer(kTlsRoleClientLinks, kIoQueue);
    vexaTcpSocket* server = peer.socket;
    ASSERT_NE(server, nullptr);
    peer.write(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    shutdown(peer.fd, SHUT_WR);
    EXPECT_TRUE(waitUntil([&] { return stateOf(server) == VEXA_TCP_STATE_FAILED; }))
        << bytes.size();
    EXPECT_FALSE(hasTlsState(server));
  }
}

// A TLS client on a plain blocking OS socket, with role 2's context,
// writing credential bytes of its own.
struct HandDrivenClient {
  int fd = -1;
  SSL* connection = nullptr;
  SSL_CTX* context = tlsRoleEntry(kClientType)->context;
  explicit HandDrivenClient(uint16_t port, SSL_CTX* own = nullptr) {
    if (own != nullptr) context = own;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = kLoopback;
    where.sin_port = port;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  }
  // Runs the client handshake (in a thread of its own: the server side
  // moves on the IO thread meanwhile).
  bool handshake() {
    connection = sslSlots.SSL_new(context);
    BIO* bio = sslSlots.BIO_new_socket(fd, BIO_NOCLOSE);
    sslSlots.SSL_set_bio(connection, bio, bio);
    return sslSlots.SSL_connect(connection) == 1;
  }
  bool write(const std::string& bytes) {
    return sslSlots.SSL_write(connection, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  ~HandDrivenClient() {
    if (connection != nullptr) sslSlots.SSL_free(connection);
    if (fd >= 0) close(fd);
  }
};

TEST_F(TlsFilter, ReceivedCredentialsAreTakenWithinTheirBytes) {
  struct Case {
    std::string block;  // what the client writes after the handshake
    bool closes;        // the client closes right after it
    int32_t state;      // the server socket's state at the end
    const char* user;
    const char* password;
    std::string data;  // what the server then reads as data
  };
  const std::vector<Case> cases = {
      {std::string("\x0b"
                   "bob\0"
                   "secret\0",
                   12),
       false, VEXA_TCP_STATE_CONNECTED, "bob", "secret", ""},
      {std::string("\x05"
                   "bobxy",
                   6),
       false, VEXA_TCP_STATE_CONNECTED, nullptr, nullptr, ""},
      {std::string("\x06"
                   "bob\0pw",
                   7),
       false, VEXA_TCP_STATE_CONNECTED, "bob", "pw", ""},
      {std::string("\x04"
                   "bob\0",
                   5),
       false, VEXA_TCP_STATE_CONNECTED, "bob", "", ""},
      {std::string("\x02\0\0", 3), false, VEXA_TCP_STATE_CONNECTED, nullptr, nullptr, ""},
      {std::string("\0", 1), false, VEXA_TCP_STATE_CONNECTED, nullptr, nullptr, ""},
      {std::string("\x03"
                   "a\0b"
                   "XY",
                   6),
       false, VEXA_TCP_STATE_CONNECTED, "a", "b", "XY"},
      {std::string("\x0a"
                   "abc",
                   4),
       true, VEXA_TCP_STATE_FAILED, nullptr, nullptr, ""},
      {std::string(), true, VEXA_TCP_STATE_FAILED, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block of " << c.block.size() << " bytes");
    Listener listener(kTlsRoleClientLinks, kIoQueue);
    HandDrivenClient client(listener.port);
    vexaTcpSocket* server = listener.accept(kIoQueue);
    ASSERT_NE(server, nullptr);
    bool shaken = false;
    std::thread driver([&] {
      shaken = client.handshake();
      if (shaken && !c.block.empty()) client.write(c.block);
      if (c.closes) shutdown(client.fd, SHUT_RDWR);
    });
    driver.join();
    ASSERT_TRUE(shaken);
    EXPECT_TRUE(waitUntil([&] { return stateOf(server) == c.state; })) << stateOf(server);
    const char* user = "x";
    const char* password = "x";
    const vexaStatus status = tlsGetPeerCredentials(server, &user, &password);
    if (c.state == VEXA_TCP_STATE_CONNECTED) {
      EXPECT_EQ(status, VEXA_SUCCESS);
      EXPECT_STREQ(user, c.user);
      EXPECT_STREQ(password, c.password);
      if (!c.data.empty()) {
        EXPECT_EQ(receive(server, c.data.size()), c.data);
      }
    } else {
      EXPECT_EQ(status, VEXA_INVALID_ARGUMENT);
      EXPECT_FALSE(hasTlsState(server));
    }
    _vexaTcpSocket_Destroy(server);
  }
}

TEST_F(TlsFilter, AClientThatPresentsACertificateSendsNoCredentials) {
  SSL_CTX* context = sslSlots.SSL_CTX_new(sslSlots.TLS_method());
  ASSERT_NE(context, nullptr);
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  const std::string& pem = made().clientChainPem.text;  // with its authority as the chain
  ASSERT_EQ(tlsLoadCertificateAndKey(context, pem.c_str(), 0, nullptr, &certificate, &key), 0);
  ASSERT_EQ(sslSlots.SSL_CTX_use_certificate(context, certificate), 1);
  ASSERT_EQ(sslSlots.SSL_CTX_use_PrivateKey(context, key), 1);
  {
    Listener listener(kTlsRoleClientLinks, kIoQueue);
    HandDrivenClient client(listener.port, context);
    vexaTcpSocket* server = listener.accept(kIoQueue);
    ASSERT_NE(server, nullptr);
    bool shaken = false;
    std::thread driver([&] { shaken = client.handshake(); });
    driver.join();
    ASSERT_TRUE(shaken);
    EXPECT_TRUE(waitUntil([&] { return stateOf(server) == VEXA_TCP_STATE_CONNECTED; }));
    X509* presented = nullptr;
    ASSERT_EQ(tlsGetPeerCertificate(server, &presented), VEXA_SUCCESS);
    EXPECT_TRUE(sameCertificate(presented, made().clientCertificate));
    if (presented != nullptr) sslSlots.X509_free(presented);
    const char* user = "x";
    const char* password = "x";
    EXPECT_EQ(tlsGetPeerCredentials(server, &user, &password), VEXA_SUCCESS);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
    // What the client writes next is data.
    ASSERT_TRUE(client.write(std::string("\x05hello", 6)));
    EXPECT_EQ(receive(server, 6), std::string("\x05hello", 6));
    _vexaTcpSocket_Destroy(server);
  }
  sslSlots.X509_free(certificate);
  sslSlots.EVP_PKEY_free(key);
  sslSlots.SSL_CTX_free(context);
}

TEST(TlsCredentials, ParsingStaysWithinTheReceivedBytes) {
  struct Case {
    std::string bytes;  // the received bytes; the buffer adds one 0 byte
    const char* user;
    const char* password;
  };
  const std::vector<Case> cases = {
      {std::string("bob\0secret\0", 11), "bob", "secret"},
      {std::string("bob\0secret", 10), "bob", "secret"},
      {std::string("bob\0", 4), "bob", ""},
      {std::string("bob", 3), nullptr, nullptr},
      {std::string("\0secret\0", 8), nullptr, nullptr},
      {std::string("\0\0", 2), nullptr, nullptr},
      {std::string(), nullptr, nullptr},
      {std::string("a\0b\0c\0", 6), "a", "b"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.bytes.begin(), c.bytes.end());
    buffer.push_back(0);
    const char* user = "x";
    const char* password = "x";
    tlsParseCredentials(buffer.data(), static_cast<uint32_t>(c.bytes.size()), &user, &password);
    EXPECT_STREQ(user, c.user) << c.bytes.size();
    EXPECT_STREQ(password, c.password) << c.bytes.size();
    if (user != nullptr) {
      EXPECT_LT(password, reinterpret_cast<const char*>(buffer.data() + buffer.size()));
    }
  }
}

}  // namespace
}  // namespace vexa::tls
