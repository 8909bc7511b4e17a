// The TLS socket filter on loopback, with the library's IO thread driving
// real sockets. The server side of client links (role 3) runs in this
// process; the application side is the test kit's second process
// (tls_client), and `openssl s_server` / `s_client` stand in for foreign
// peers. Role 2 runs both ends here where a test needs to write through
// the filter directly.
//
// The roles of this process are configured once: role 3 and role 2 with
// the self-signed server certificate and TLS 1.2 as the minimum, role 1
// with the bounds that "-tls-max-proto-version" TLS1_1_VERSION gives
// (exactly TLS 1.1). Every role takes the cipher list
// "DEFAULT:@SECLEVEL=0", which TLS 1.1 needs in this library.
//
// A handshake that must end with a result code of the filter runs on a
// blocking socket, where the filter's start operation finishes it and the
// accept or connect returns its code; the other handshakes run on
// non-blocking sockets and finish through the pre-emption handlers.
#include <malloc.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_socket_record.h"
#include "net/tcp_test_support.h"
#include "ssl_binding.h"
#include "support/child_program.h"
#include "support/heap_in_use.h"
#include "support/log_capture.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"
#include "tls_filter.h"
#include "tls_roles.h"

namespace vexa::tls {
namespace {

using ssl::sslSlots;
using test::ChildProgram;
using test::Listener;
using test::testCertificates;
using test::waitUntil;

constexpr vexaQueue kIoQueue = 5;
constexpr double kPatience = 60.0;
constexpr char kLowSecurity[] = "DEFAULT:@SECLEVEL=0";

const test::TestCertificates& made() { return testCertificates(); }

// Binds the TLS libraries, opens the library and configures the roles,
// once for the program.
class TlsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ssl::loadSslLibraries(nullptr);
    ASSERT_TRUE(made().ok) << made().error;
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    const char* pem = made().serverPem.text.c_str();
    ASSERT_EQ(tlsConfigureClientLinks(pem, 0, nullptr, kLowSecurity, nullptr, TLS1_2_VERSION, 0),
              0);
    ASSERT_EQ(tlsConfigureRouterLinks(pem, 0, nullptr, kLowSecurity, nullptr, TLS1_2_VERSION, 0),
              0);
    int32_t minimum = 0, maximum = 0;
    ASSERT_EQ(tlsResolveVersionBounds("TLS1_2_VERSION", "TLS1_1_VERSION", &minimum, &maximum),
              VEXA_SUCCESS);
    ASSERT_EQ(tlsConfigureHttps(pem, 0, nullptr, kLowSecurity, nullptr, minimum, maximum), 0);
  }
  void TearDown() override { vexa_Close(); }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TlsEnvironment);

std::string portText(const Listener& listener) { return std::to_string(ntohs(listener.port)); }

// Accepts one connection once it has arrived; a blocking accept runs the
// whole handshake and returns its result.
TcpSocketResult acceptOne(Listener& listener, vexaTcpSocket** accepted, bool blocking) {
  *accepted = nullptr;
  pollfd ready{__vexaTcpSocket_GetSocket(listener.socket), POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(kPatience * 1000)) != 1) return -1;
  _vexaTcpSocket_SetBlockingMode(listener.socket,
                                 blocking ? VEXA_TCP_BLOCKING : VEXA_TCP_NONBLOCKING);
  TcpSocketResult result = _vexaTcpSocket_Accept(listener.socket, accepted, kIoQueue);
  _vexaTcpSocket_SetBlockingMode(listener.socket, VEXA_TCP_NONBLOCKING);
  return result;
}

// True when the IO thread of queue 5 serves another socket's readiness
// within the wait: a plain pair on loopback passes one byte.
bool ioThreadAnswers() {
  test::SocketPair pair;
  std::atomic<bool> seen{false};
  auto onReadable = [](vexaTcpSocket* socket, void* closure) {
    char byte = 0;
    int32_t count = 0;
    _vexaTcpSocket_Recv(socket, &byte, 1, &count);
    static_cast<std::atomic<bool>*>(closure)->store(true);
  };
  if (_vexaTcpSocket_SetReadHandler(pair.server, onReadable, &seen) != VEXA_SUCCESS) return false;
  int32_t count = 0;
  _vexaTcpSocket_Send(pair.client, "x", 1, &count);
  const bool answered = waitUntil([&] { return seen.load(); }, 10.0);
  _vexaTcpSocket_ClearReadHandler(pair.server, nullptr);
  return answered;
}

// The filter left nothing on the socket: no TLS state, no pre-emption
// handler, no shunt.
void expectNoFilterState(vexaTcpSocket* socket) {
  __vexaTcpSocket_Lock(socket);
  EXPECT_EQ(__vexaTcpSocket_GetGuildingPrivate(socket), nullptr);
  EXPECT_EQ(socket->readPreempt, nullptr);
  EXPECT_EQ(socket->writePreempt, nullptr);
  EXPECT_EQ(socket->shunt, vexa::tcp::kShuntNone);
  __vexaTcpSocket_Unlock(socket);
}

std::string commonName(X509* certificate) {
  char name[256] = {};
  sslSlots.X509_NAME_get_text_by_NID(sslSlots.X509_get_subject_name(certificate), NID_commonName,
                                     name, sizeof name);
  return name;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The test kit's client process against a listener of this process.
struct KitClient {
  ChildProgram program;
  void start(const Listener& listener, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--port", portText(listener)});
    program.start(VEXA_TLS_CLIENT_PATH, arguments);
  }
};

// ---- role 3: the ways an application presents itself ----

TEST(TlsClientLinks, HandshakesCompleteForEveryWayOfPresentingTheApplication) {
  const std::string longUser(126, 'u'), longPassword(126, 'p');
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    const char* user;  // none when no credentials are expected
    const char* password;
    const char* certificateName;  // none when no certificate is expected
  };
  const Case cases[] = {
      {"a client certificate",
       {"--certificate", made().clientChainPem.path},
       nullptr,
       nullptr,
       "vexa-client"},
      {"the block of bob and pw", {"--user", "bob", "--password", "pw"}, "bob", "pw", nullptr},
      {"an empty user name (2, 0, 0)", {"--user", ""}, nullptr, nullptr, nullptr},
      {"a block with N = 0", {"--write", "00"}, nullptr, nullptr, nullptr},
      {"a block of 255 bytes",
       {"--user", longUser, "--password", longPassword},
       longUser.c_str(),
       longPassword.c_str(),
       nullptr},
      {"a block in three pieces 200 ms apart",
       {"--write",
        "0762"
        "6f62"
        "0070"
        "7700",
        "--pieces", "3", "--delay", "200"},
       "bob",
       "pw",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(kTlsRoleClientLinks);
    KitClient kit;
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--hold");
    kit.start(listener, arguments);
    vexaTcpSocket* accepted = nullptr;
    ASSERT_EQ(acceptOne(listener, &accepted, false), VEXA_TCP_OK) << kit.program.outputs();
    // With the block in pieces the accept returns with the handshake still
    // running; the IO thread finishes it through the pre-emption handlers
    // and serves others meanwhile.
    if (std::string(c.what).find("pieces") != std::string::npos) {
      EXPECT_EQ(_vexaTcpSocket_GetState(accepted), VEXA_TCP_STATE_CONNECTING);
      EXPECT_TRUE(ioThreadAnswers());
      EXPECT_EQ(_vexaTcpSocket_GetState(accepted), VEXA_TCP_STATE_CONNECTING)
          << "the handshake ended before the last piece";
    }
    ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(accepted, kPatience), VEXA_SUCCESS)
        << kit.program.outputs();
    const char* user = "unset";
    const char* password = "unset";
    EXPECT_EQ(tlsGetPeerCredentials(accepted, &user, &password), VEXA_SUCCESS);
    if (c.user == nullptr) {
      EXPECT_EQ(user, nullptr);
      EXPECT_EQ(password, nullptr);
    } else {
      EXPECT_STREQ(user, c.user);
      EXPECT_STREQ(password, c.password);
    }
    X509* certificate = nullptr;
    EXPECT_EQ(tlsGetPeerCertificate(accepted, &certificate), VEXA_SUCCESS);
    if (c.certificateName == nullptr) {
      EXPECT_EQ(certificate, nullptr);
    } else if (certificate == nullptr) {
      ADD_FAILURE() << "no peer certificate";
    } else {
      EXPECT_EQ(commonName(certificate), c.certificateName);
    }
    if (certificate != nullptr) sslSlots.X509_free(certificate);
    __vexaTcpSocket_Lock(accepted);
    EXPECT_EQ(accepted->readPreempt, nullptr);
    EXPECT_EQ(accepted->writePreempt, nullptr);
    __vexaTcpSocket_Unlock(accepted);
    _vexaTcpSocket_Destroy(accepted);
    EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
    EXPECT_NE(kit.program.standardOutput().find("handshake 0"), std::string::npos);
  }
}

TEST(TlsClientLinks, AccessorsRefuseOtherFiltersAndWaitOnBlockingSockets) {
  ASSERT_EQ(zcompr_register(0), 1);
  {
    test::SocketPair compressed(VEXA_TCP_FILTER_COMPRESSION);
    const char* user = "unset";
    const char* password = "unset";
    EXPECT_EQ(tlsGetPeerCredentials(compressed.server, &user, &password), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
    X509* certificate = reinterpret_cast<X509*>(1);
    EXPECT_EQ(tlsGetPeerCertificate(compressed.server, &certificate), VEXA_INVALID_ARGUMENT);
    EXPECT_EQ(certificate, nullptr);
  }
  // The block comes in two pieces half a second apart: in between the
  // handshake is running.
  Listener listener(kTlsRoleClientLinks);
  KitClient kit;
  kit.start(listener, {"--write", hex(test::tlsCredentialBlock("carol", "secret")), "--pieces", "2",
                       "--delay", "500", "--hold"});
  vexaTcpSocket* accepted = nullptr;
  ASSERT_EQ(acceptOne(listener, &accepted, false), VEXA_TCP_OK) << kit.program.outputs();
  const char* user = "unset";
  const char* password = "unset";
  EXPECT_EQ(tlsGetPeerCredentials(accepted, &user, &password), VEXA_NOT_FOUND);
  X509* certificate = nullptr;
  EXPECT_EQ(tlsGetPeerCertificate(accepted, &certificate), VEXA_NOT_FOUND);
  // A blocking socket waits for the end of the handshake.
  ASSERT_EQ(_vexaTcpSocket_SetBlockingMode(accepted, VEXA_TCP_BLOCKING), VEXA_TCP_OK);
  EXPECT_EQ(tlsGetPeerCredentials(accepted, &user, &password), VEXA_SUCCESS);
  EXPECT_STREQ(user, "carol");
  EXPECT_STREQ(password, "secret");
  EXPECT_EQ(_vexaTcpSocket_GetState(accepted), VEXA_TCP_STATE_CONNECTED);
  _vexaTcpSocket_Destroy(accepted);
  EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
}

// Sizes from 10 bytes to 1 MiB: mostly small (several frames to a TLS
// record), every 100th 64 KiB and every 1000th 1 MiB (frames split over
// records).
uint32_t paddingOf(int32_t n) {
  if (n % 1000 == 999) return (1u << 20) - 64;
  if (n % 100 == 50) return 65536;
  if (n % 7 == 0) return 0;
  return 1 + static_cast<uint32_t>(n) * 7919u % 2000u;
}

TEST(TlsClientLinks, FramedStreamCarriesMessagesBothWaysInOrder) {
  constexpr int32_t kMessages = 10000;
  Listener listener(kTlsRoleClientLinks);
  KitClient kit;
  kit.start(listener, {"--user", "bob", "--password", "pw", "--echo"});
  vexaTcpSocket* accepted = nullptr;
  ASSERT_EQ(acceptOne(listener, &accepted, false), VEXA_TCP_OK) << kit.program.outputs();
  ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(accepted, kPatience), VEXA_SUCCESS);
  test::Inbox inbox;
  vexaIpq* link = test::openLink(accepted, inbox);
  ASSERT_NE(link, nullptr);
  for (int32_t n = 0; n < kMessages; ++n) {
    vexaMsg message = test::numbered(n, paddingOf(n));
    ASSERT_EQ(_vexaIpq_SendMessage(link, message, 0), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  EXPECT_TRUE(waitUntil([&] { return inbox.count() >= kMessages || inbox.failures > 0; }, 120.0));
  std::vector<int32_t> received = inbox.received();
  ASSERT_EQ(received.size(), static_cast<size_t>(kMessages)) << kit.program.outputs();
  for (int32_t n = 0; n < kMessages; ++n) ASSERT_EQ(received[n], n);
  EXPECT_EQ(inbox.failures, 0);
  _vexaIpq_Close(link, 0);
  EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
  EXPECT_NE(kit.program.standardOutput().find("echoed 10000"), std::string::npos)
      << kit.program.outputs();
}

// ---- peers' certificates ----

std::vector<std::string> serverArguments(uint16_t port, const test::CertificateFile& pem,
                                         std::vector<std::string> more = {}) {
  std::vector<std::string> arguments{"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert",    pem.path,  "-naccept",
                                     "1"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// A client socket of role 2 connected to 127.0.0.1:port: the connect's
// result (on a blocking socket, the handshake's).
TcpSocketResult connectRouterLink(uint16_t port, vexaTcpSocket** socket, bool blocking) {
  EXPECT_EQ(_vexaTcpSocket_CreateClient(socket, kTlsRoleRouterLinks, kIoQueue, 0), VEXA_TCP_OK);
  if (blocking) _vexaTcpSocket_SetBlockingMode(*socket, VEXA_TCP_BLOCKING);
  TcpSocketResult result = _vexaTcpSocket_Connect(*socket, test::kLoopback, htons(port));
  if (result == VEXA_TCP_PENDING)
    result = _vexaTcpSocket_WaitForConnectionComplete(*socket, kPatience) == VEXA_SUCCESS
                 ? VEXA_TCP_OK
                 : VEXA_TCP_FAILED;
  return result;
}

TEST(TlsPeers, SelfSignedPeersPassOnRolesTwoAndThree) {
  {
    SCOPED_TRACE("role 3 accepts a self-signed client certificate");
    Listener listener(kTlsRoleClientLinks);
    KitClient kit;
    kit.start(listener, {"--certificate", made().selfClientPem.path, "--hold"});
    vexaTcpSocket* accepted = nullptr;
    ASSERT_EQ(acceptOne(listener, &accepted, true), VEXA_TCP_OK) << kit.program.outputs();
    X509* certificate = nullptr;
    ASSERT_EQ(tlsGetPeerCertificate(accepted, &certificate), VEXA_SUCCESS);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(commonName(certificate), "self-client");
    sslSlots.X509_free(certificate);
    _vexaTcpSocket_Destroy(accepted);
    EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
  }
  {
    SCOPED_TRACE("role 2 accepts a self-signed server");
    const uint16_t port = test::freePort();
    ChildProgram server;
    server.start("openssl", serverArguments(port, made().serverPem, {"-Verify", "1"}));
    ASSERT_TRUE(server.waitForOutput("ACCEPT")) << server.outputs();
    vexaTcpSocket* socket = nullptr;
    EXPECT_EQ(connectRouterLink(port, &socket, true), VEXA_TCP_OK) << server.outputs();
    X509* certificate = nullptr;
    ASSERT_EQ(tlsGetPeerCertificate(socket, &certificate), VEXA_SUCCESS);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(commonName(certificate), "localhost");
    sslSlots.X509_free(certificate);
    _vexaTcpSocket_Destroy(socket);
  }
}

TEST(TlsPeers, ExpiredOrUncheckablePeersAreRefusedOnTheRefusingSide) {
  // With TLS 1.3 the client's handshake ends before the server has checked
  // its certificate: the refusal shows on the client only at its first
  // read. A certificate sent without the chain of its issuer cannot have
  // its signature checked, which is refused as well.
  const std::string* refused[] = {&made().expiredPem.path, &made().clientPem.path};
  for (const std::string* pem : refused) {
    SCOPED_TRACE("role 3 refuses " + *pem);
    Listener listener(kTlsRoleClientLinks);
    KitClient kit;
    kit.start(listener, {"--certificate", *pem, "--read"});
    vexaTcpSocket* accepted = nullptr;
    EXPECT_EQ(acceptOne(listener, &accepted, true), VEXA_TCP_REFUSED) << kit.program.outputs();
    EXPECT_EQ(accepted, nullptr);
    EXPECT_EQ(kit.program.waitExit(), 1) << kit.program.outputs();
    const std::string out = kit.program.standardOutput();
    EXPECT_NE(out.find("handshake 0"), std::string::npos) << out;
    EXPECT_NE(out.find("read "), std::string::npos) << out;
    EXPECT_EQ(out.find("read 0"), std::string::npos) << out;
  }
  {
    SCOPED_TRACE("role 2 refuses an expired server");
    const uint16_t port = test::freePort();
    ChildProgram server;
    server.start("openssl", serverArguments(port, made().expiredPem));
    ASSERT_TRUE(server.waitForOutput("ACCEPT")) << server.outputs();
    vexaTcpSocket* socket = nullptr;
    EXPECT_EQ(connectRouterLink(port, &socket, true), VEXA_TCP_REFUSED) << server.outputs();
    _vexaTcpSocket_Destroy(socket);
  }
}

// ---- foreign peers ----

// An s_client against a listener of this process; `input` goes to its
// standard input, which stays open.
struct ForeignClient {
  ChildProgram program;
  void start(const Listener& listener, std::vector<std::string> more, const std::string& input) {
    std::vector<std::string> arguments{"s_client", "-connect", "127.0.0.1:" + portText(listener),
                                       "-quiet", "-nocommands"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    program.start("openssl", arguments);
    program.writeInput(input);
  }
};

// Reads exactly `size` bytes from a blocking socket.
std::string readExactly(vexaTcpSocket* socket, size_t size) {
  _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING_WHOLE);
  _vexaTcpSocket_SetTimeLimit(socket, kPatience);
  std::string bytes(size, '\0');
  int32_t count = 0;
  if (_vexaTcpSocket_Recv(socket, bytes.data(), static_cast<uint32_t>(size), &count) != VEXA_TCP_OK)
    return {};
  bytes.resize(static_cast<size_t>(count));
  return bytes;
}

TEST(TlsInterop, OpensslClientsReachEveryServerRole) {
  struct Case {
    const char* what;
    int32_t role;
    std::vector<std::string> arguments;
    std::string input;
    const char* user;  // expected credentials on role 3
  };
  const Case cases[] = {
      {"role 1 with TLS 1.1",
       kTlsRoleHttps,
       {"-tls1_1", "-cipher", kLowSecurity},
       "GET /\n",
       nullptr},
      {"role 2 with a client certificate",
       kTlsRoleRouterLinks,
       {"-cert", made().clientCertificate.path, "-key", made().clientKey.path, "-cert_chain",
        made().caCertificate.path},
       "hello\n",
       nullptr},
      {"role 3 with the credential block piped in",
       kTlsRoleClientLinks,
       {},
       test::tlsCredentialBlock("bob", "pw") + "hello\n",
       "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(c.role);
    ForeignClient client;
    client.start(listener, c.arguments, c.input);
    vexaTcpSocket* accepted = nullptr;
    ASSERT_EQ(acceptOne(listener, &accepted, true), VEXA_TCP_OK) << client.program.outputs();
    const std::string line = c.role == kTlsRoleHttps ? "GET /\n" : "hello\n";
    EXPECT_EQ(readExactly(accepted, line.size()), line);
    if (c.user != nullptr) {
      const char* user = nullptr;
      const char* password = nullptr;
      EXPECT_EQ(tlsGetPeerCredentials(accepted, &user, &password), VEXA_SUCCESS);
      EXPECT_STREQ(user, c.user);
      EXPECT_STREQ(password, "pw");
    }
    int32_t count = 0;
    EXPECT_EQ(_vexaTcpSocket_Send(accepted, "bye\n", 4, &count), VEXA_TCP_OK);
    EXPECT_TRUE(client.program.waitForOutput("bye")) << client.program.outputs();
    _vexaTcpSocket_Destroy(accepted);
  }
}

TEST(TlsInterop, RouterLinkClientReachesOpensslServer) {
  const uint16_t port = test::freePort();
  ChildProgram server;
  server.start("openssl", serverArguments(port, made().serverPem, {"-Verify", "1"}));
  ASSERT_TRUE(server.waitForOutput("ACCEPT")) << server.outputs();
  vexaTcpSocket* socket = nullptr;
  ASSERT_EQ(connectRouterLink(port, &socket, false), VEXA_TCP_OK) << server.outputs();
  _vexaTcpSocket_SetBlockingMode(socket, VEXA_TCP_BLOCKING_WHOLE);
  int32_t count = 0;
  EXPECT_EQ(_vexaTcpSocket_Send(socket, "ping\n", 5, &count), VEXA_TCP_OK);
  EXPECT_TRUE(server.waitForOutput("ping")) << server.outputs();
  // The server asked for a certificate: role 2 sent its own.
  EXPECT_NE(server.outputs().find("CN = localhost"), std::string::npos) << server.outputs();
  server.writeInput("pong\n");
  EXPECT_EQ(readExactly(socket, 5), "pong\n");
  _vexaTcpSocket_Destroy(socket);
}

TEST(TlsInterop, KitClientReachesOpensslServer) {
  const uint16_t port = test::freePort();
  ChildProgram server;
  server.start("openssl", serverArguments(port, made().serverPem, {"-Verify", "1"}));
  ASSERT_TRUE(server.waitForOutput("ACCEPT")) << server.outputs();
  ChildProgram kit;
  kit.start(VEXA_TLS_CLIENT_PATH, {"--port", std::to_string(port), "--certificate",
                                   made().clientChainPem.path, "--read"});
  EXPECT_TRUE(kit.waitForOutput("handshake 0")) << kit.outputs() << server.outputs();
  server.writeInput("x\n");
  EXPECT_EQ(kit.waitExit(), 0) << kit.outputs();
  EXPECT_NE(kit.standardOutput().find("read 0 1"), std::string::npos) << kit.outputs();
  EXPECT_NE(server.outputs().find("CN = vexa-client"), std::string::npos) << server.outputs();
}

TEST(TlsVersions, TlsOneOneOnlyWhenTheMaximumResetsTheMinimum) {
  {
    test::LogCapture log;
    int32_t minimum = 0, maximum = 0;
    EXPECT_EQ(tlsResolveVersionBounds("TLS1_2_VERSION", "TLS1_1_VERSION", &minimum, &maximum),
              VEXA_SUCCESS);
    EXPECT_EQ(minimum, TLS1_1_VERSION);
    EXPECT_EQ(maximum, TLS1_1_VERSION);
    bool logged = false;
    for (const std::string& text : log.texts())
      logged |= text.find(
                    "Resetting minimum TLS protocol to support maximum specified "
                    "(TLS1_1_VERSION).") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  struct Case {
    const char* what;
    int32_t role;
    const char* version;
    TcpSocketResult result;
  };
  // Role 1 was configured with the reset bounds, role 3 with TLS 1.2 as
  // the minimum; both with the low security level.
  const Case cases[] = {
      {"TLS 1.1 on the reset role", kTlsRoleHttps, "-tls1_1", VEXA_TCP_OK},
      {"TLS 1.2 on the reset role", kTlsRoleHttps, "-tls1_2", VEXA_TCP_FAILED},
      {"TLS 1.1 on the default minimum", kTlsRoleClientLinks, "-tls1_1", VEXA_TCP_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listener listener(c.role);
    ForeignClient client;
    client.start(listener, {c.version, "-cipher", kLowSecurity},
                 c.role == kTlsRoleClientLinks ? std::string(1, '\0') : std::string());
    vexaTcpSocket* accepted = nullptr;
    EXPECT_EQ(acceptOne(listener, &accepted, true), c.result) << client.program.outputs();
    if (accepted != nullptr) _vexaTcpSocket_Destroy(accepted);
  }
}

// ---- writes ----

// Two role-2 sockets of this process connected to each other, both
// handshakes done.
struct RouterPair {
  vexaTcpSocket* client = nullptr;
  vexaTcpSocket* server = nullptr;
  RouterPair() {
    Listener listener(kTlsRoleRouterLinks);
    EXPECT_EQ(_vexaTcpSocket_CreateClient(&client, kTlsRoleRouterLinks, kIoQueue, 0), VEXA_TCP_OK);
    TcpSocketResult connecting = _vexaTcpSocket_Connect(client, test::kLoopback, listener.port);
    EXPECT_TRUE(connecting == VEXA_TCP_OK || connecting == VEXA_TCP_PENDING);
    EXPECT_EQ(acceptOne(listener, &server, false), VEXA_TCP_OK);
    EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(client, kPatience), VEXA_SUCCESS);
    EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(server, kPatience), VEXA_SUCCESS);
  }
  ~RouterPair() {
    _vexaTcpSocket_Destroy(client);
    _vexaTcpSocket_Destroy(server);
  }
};

// The library's write fails once, at the given call from now on (0 the
// next), as a system-call error of the socket would.
std::atomic<int> writesBeforeFailure{-1};
decltype(ssl::SslSlots::SSL_write) libraryWrite = nullptr;
int writeThatFails(SSL* connection, const void* bytes, int length) {
  if (writesBeforeFailure.fetch_sub(1) == 0) {
    errno = ECONNRESET;
    return -1;
  }
  return libraryWrite(connection, bytes, length);
}

TEST(TlsWrites, VectorWritesStopAtEmptyEntriesShortWritesAndErrors) {
  RouterPair pair;
  ASSERT_NE(pair.server, nullptr);
  const std::string hello = "hello", world = "world";
  auto vectorOf = [](std::initializer_list<const std::string*> texts) {
    vexaIoVector* vector = _vexaIoVector_Create(4);
    for (const std::string* text : texts) {
      if (text == nullptr) {
        vector->entries[vector->count++] = {nullptr, 0};
      } else {
        _vexaIoVector_Push(vector, text->data(), static_cast<uint32_t>(text->size()));
      }
    }
    return vector;
  };
  {
    SCOPED_TRACE("an entry of length 0 ends the vector");
    vexaIoVector* vector = vectorOf({&hello, nullptr, &world});
    int32_t count = -1;
    EXPECT_EQ(tlsWriteVector(pair.client, vector, &count), VEXA_TCP_OK);
    EXPECT_EQ(count, 5);
    _vexaIoVector_Destroy(vector);
    EXPECT_EQ(readExactly(pair.server, 5), "hello");
  }
  libraryWrite = sslSlots.SSL_write;
  sslSlots.SSL_write = writeThatFails;
  {
    SCOPED_TRACE("an error after some bytes ends with success and their count");
    vexaIoVector* vector = vectorOf({&world, &hello});
    writesBeforeFailure = 1;
    int32_t count = -1;
    EXPECT_EQ(tlsWriteVector(pair.client, vector, &count), VEXA_TCP_OK);
    EXPECT_EQ(count, 5);
    _vexaIoVector_Destroy(vector);
    EXPECT_EQ(readExactly(pair.server, 5), "world");
  }
  {
    SCOPED_TRACE("an error before any byte is returned");
    vexaIoVector* vector = vectorOf({&world, &hello});
    writesBeforeFailure = 0;
    int32_t count = 0;
    EXPECT_EQ(tlsWriteVector(pair.client, vector, &count), VEXA_TCP_FAILED);
    EXPECT_LT(count, 0);
    _vexaIoVector_Destroy(vector);
  }
  writesBeforeFailure = -1;
  sslSlots.SSL_write = libraryWrite;
  {
    SCOPED_TRACE("a socket without TLS state");
    vexaTcpSocket* unconnected = nullptr;
    ASSERT_EQ(_vexaTcpSocket_CreateClient(&unconnected, kTlsRoleRouterLinks, kIoQueue, 0),
              VEXA_TCP_OK);
    vexaIoVector* vector = vectorOf({&hello});
    int32_t count = -1;
    EXPECT_EQ(tlsWriteVector(unconnected, vector, &count), VEXA_TCP_CLOSED);
    _vexaIoVector_Destroy(vector);
    _vexaTcpSocket_Destroy(unconnected);
  }
  {
    SCOPED_TRACE("a short write ends the vector");
    int small = 4096;
    setsockopt(__vexaTcpSocket_GetSocket(pair.client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(__vexaTcpSocket_GetSocket(pair.server), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string big(8u << 20, 'b');
    vexaIoVector* vector = vectorOf({&big, &world});
    int32_t count = -1;
    EXPECT_EQ(tlsWriteVector(pair.client, vector, &count), VEXA_TCP_OK);
    EXPECT_GT(count, 0);
    EXPECT_LT(count, static_cast<int32_t>(big.size()));
    _vexaIoVector_Destroy(vector);
    if (count > 0) {
      EXPECT_EQ(readExactly(pair.server, static_cast<size_t>(count)),
                std::string(static_cast<size_t>(count), 'b'));
    }
  }
}

// A TCP relay on loopback between one client and a server port that can
// hold back what the server sends, so that a test decides when the
// client's socket becomes readable.
class HeldRelay {
 public:
  explicit HeldRelay(uint16_t serverPort) : serverPort_(serverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = test::kLoopback;
    bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where);
    listen(listener_, 1);
    socklen_t length = sizeof where;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~HeldRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : {listener_, client_, server_})
      if (fd >= 0) close(fd);
  }
  uint16_t port() const { return port_; }
  void hold(bool on) { held_ = on; }

 private:
  static bool forward(int from, int to) {
    char buffer[16384];
    ssize_t got = recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    return send(to, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == got;
  }
  void run() {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && poll(&waiting, 1, 5) == 0) {
    }
    if (stop_) return;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = test::kLoopback;
    where.sin_port = htons(serverPort_);
    if (connect(server_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) return;
    while (!stop_) {
      pollfd ends[2] = {{client_, POLLIN, 0}, {server_, static_cast<short>(held_ ? 0 : POLLIN), 0}};
      if (poll(ends, 2, 5) <= 0) continue;
      // The hold is checked after the wait, so that bytes that arrive once
      // it is on stay with the relay.
      if ((ends[0].revents & (POLLIN | POLLHUP)) && !forward(client_, server_)) return;
      if (!held_ && (ends[1].revents & (POLLIN | POLLHUP)) && !forward(server_, client_)) return;
    }
  }

  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listener_ = -1, client_ = -1, server_ = -1;
  std::atomic<bool> held_{false}, stop_{false};
  std::thread thread_;
};

// A TLS 1.2 server that renegotiates: while the client's new handshake is
// running, a write of the client needs the socket readable; the filter
// routes read readiness to the write handler, which finishes the write.
TEST(TlsWrites, WriteDuringRenegotiationCompletesOnReadReadiness) {
  const uint16_t port = test::freePort();
  ChildProgram server;
  // A full handshake each time (no resumption), so that the client's new
  // handshake ends only with the server's last flight.
  server.start("openssl",
               serverArguments(port, made().serverPem, {"-tls1_2", "-no_ticket", "-no_cache"}));
  ASSERT_TRUE(server.waitForOutput("ACCEPT")) << server.outputs();
  HeldRelay relay(port);
  vexaTcpSocket* socket = nullptr;
  ASSERT_EQ(connectRouterLink(relay.port(), &socket, false), VEXA_TCP_OK) << server.outputs();
  // The server's hello request arrives; from then on the server's answers
  // stay in the relay. The client's read answers the request with a new
  // client hello and waits for the server.
  ASSERT_TRUE(server.writeInput("r\n"));
  pollfd readable{__vexaTcpSocket_GetSocket(socket), POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, static_cast<int>(kPatience * 1000)), 1);
  relay.hold(true);
  char buffer[64];
  int32_t count = 0;
  EXPECT_EQ(tlsRead(socket, buffer, sizeof buffer, &count), VEXA_TCP_PENDING);
  struct Writer {
    std::atomic<int> calls{0};
    std::atomic<bool> written{false};
    const char* text = "after renegotiation\n";
  } writer;
  auto onWritable = [](vexaTcpSocket* s, void* closure) {
    auto* w = static_cast<Writer*>(closure);
    w->calls++;
    if (w->written) return;
    int32_t n = 0;
    if (tlsWrite(s, w->text, static_cast<uint32_t>(std::strlen(w->text)), &n) == VEXA_TCP_OK &&
        n > 0)
      w->written = true;
  };
  int32_t written = 0;
  TcpSocketResult first =
      tlsWrite(socket, writer.text, static_cast<uint32_t>(std::strlen(writer.text)), &written);
  if (first == VEXA_TCP_PENDING) {
    __vexaTcpSocket_Lock(socket);
    EXPECT_EQ(socket->shunt, vexa::tcp::kShuntReadToWrite);
    __vexaTcpSocket_Unlock(socket);
    ASSERT_EQ(_vexaTcpSocket_SetWriteHandler(socket, onWritable, &writer), VEXA_SUCCESS);
    // The write handler waits for read readiness, not write readiness.
    __vexaTcpSocket_Lock(socket);
    EXPECT_EQ(socket->writeEvent, 0);
    EXPECT_NE(socket->readEvent, 0);
    __vexaTcpSocket_Unlock(socket);
    relay.hold(false);
    EXPECT_TRUE(waitUntil([&] { return writer.written.load(); }, kPatience));
    _vexaTcpSocket_ClearWriteHandler(socket, nullptr);
  } else {
    ADD_FAILURE() << "the write did not wait for the renegotiation: " << first;
  }
  EXPECT_TRUE(server.waitForOutput("after renegotiation")) << server.outputs();
  __vexaTcpSocket_Lock(socket);
  EXPECT_EQ(socket->shunt, vexa::tcp::kShuntNone);
  __vexaTcpSocket_Unlock(socket);
  _vexaTcpSocket_Destroy(socket);
  server.closeInput();
  server.waitExit();
  EXPECT_NE(server.outputs().find("renegotiates"), std::string::npos) << server.outputs();
}

// ---- hostile peers ----

// A raw TCP connection to a listener of this process.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(const Listener& listener) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = test::kLoopback;
    where.sin_port = listener.port;
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) closeNow();
  }
  ~RawConnection() { closeNow(); }
  void write(const std::string& bytes) const {
    if (fd >= 0) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void closeNow() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The first part of a TLS client hello that announces 512 bytes.
std::string halfHello() {
  std::string bytes = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, static_cast<char>(0xfc),
                       0x03, 0x03};
  bytes.append(100, '\x5a');
  return bytes;
}

TEST(TlsHostilePeers, FailuresAreMappedAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string raw;  // raw bytes, or none for the kit's client
    std::vector<std::string> kit;
    TcpSocketResult result;  // of a blocking handshake
  };
  const Case cases[] = {
      {"garbage instead of a hello", "GET / HTTP/1.0\r\n\r\n", {}, VEXA_TCP_FAILED},
      {"half a hello, then close", halfHello(), {}, VEXA_TCP_CLOSED},
      {"a credential length announced, less sent, then close",
       "",
       {"--write", "05616263", "--close"},
       VEXA_TCP_CLOSED},
  };
  for (const Case& c : cases) {
    for (bool blocking : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (blocking ? ", blocking" : ", through the IO thread"));
      Listener listener(kTlsRoleClientLinks);
      std::unique_ptr<RawConnection> raw;
      KitClient kit;
      if (c.kit.empty()) {
        raw = std::make_unique<RawConnection>(listener);
        if (blocking) {
          raw->write(c.raw);
          if (c.result == VEXA_TCP_CLOSED) raw->closeNow();
        }
      } else {
        kit.start(listener, c.kit);
      }
      vexaTcpSocket* accepted = nullptr;
      TcpSocketResult result = acceptOne(listener, &accepted, blocking);
      if (blocking) {
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(accepted, nullptr);
      } else {
        ASSERT_EQ(result, VEXA_TCP_OK);
        if (raw) {
          raw->write(c.raw);
          if (c.result == VEXA_TCP_CLOSED) raw->closeNow();
        }
        EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(accepted, kPatience), VEXA_EOF);
        expectNoFilterState(accepted);
        EXPECT_TRUE(ioThreadAnswers());
        _vexaTcpSocket_Destroy(accepted);
      }
      if (!c.kit.empty()) kit.program.waitExit();
    }
  }
}

TEST(TlsHostilePeers, SilentPeerHoldsNothingButItsOwnSocket) {
  Listener listener(kTlsRoleClientLinks);
  RawConnection raw(listener);
  raw.write(halfHello());
  vexaTcpSocket* accepted = nullptr;
  ASSERT_EQ(acceptOne(listener, &accepted, false), VEXA_TCP_OK);
  EXPECT_EQ(_vexaTcpSocket_WaitForConnectionComplete(accepted, 0.2), VEXA_TIMEOUT);
  EXPECT_EQ(_vexaTcpSocket_GetState(accepted), VEXA_TCP_STATE_CONNECTING);
  EXPECT_TRUE(ioThreadAnswers());
  _vexaTcpSocket_Destroy(accepted);
}

TEST(TlsHostilePeers, BytesBeyondTheAnnouncedBlockAreApplicationData) {
  Listener listener(kTlsRoleClientLinks);
  KitClient kit;
  kit.start(listener, {"--write",
                       hex(std::string("\x03"
                                       "a\0b"
                                       "extra",
                                       9)),
                       "--hold"});
  vexaTcpSocket* accepted = nullptr;
  ASSERT_EQ(acceptOne(listener, &accepted, true), VEXA_TCP_OK) << kit.program.outputs();
  const char* user = nullptr;
  const char* password = nullptr;
  EXPECT_EQ(tlsGetPeerCredentials(accepted, &user, &password), VEXA_SUCCESS);
  EXPECT_STREQ(user, "a");
  EXPECT_STREQ(password, "b");
  EXPECT_EQ(readExactly(accepted, 5), "extra");
  _vexaTcpSocket_Destroy(accepted);
  EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
}

// The same record carries the block and the first data: once the
// handshake ends the data is inside TLS, where the operating system no
// longer reports it, and a reader on the IO thread must still be woken.
TEST(TlsHostilePeers, DataInTheCredentialsRecordReachesANonBlockingReader) {
  Listener listener(kTlsRoleClientLinks);
  KitClient kit;
  kit.start(listener, {"--write",
                       hex(std::string("\x03"
                                       "a\0b"
                                       "extra",
                                       9)),
                       "--hold"});
  vexaTcpSocket* accepted = nullptr;
  ASSERT_EQ(acceptOne(listener, &accepted, false), VEXA_TCP_OK) << kit.program.outputs();
  struct Reader {
    std::mutex lock;
    std::string bytes;
    static void onRead(vexaTcpSocket* socket, void* closure) {
      auto* reader = static_cast<Reader*>(closure);
      char buffer[64];
      int32_t count = 0;
      while (_vexaTcpSocket_Recv(socket, buffer, sizeof buffer, &count) == VEXA_TCP_OK &&
             count > 0) {
        std::lock_guard<std::mutex> hold(reader->lock);
        reader->bytes.append(buffer, static_cast<size_t>(count));
      }
    }
    std::string seen() {
      std::lock_guard<std::mutex> hold(lock);
      return bytes;
    }
  } reader;
  ASSERT_EQ(_vexaTcpSocket_SetReadHandler(accepted, Reader::onRead, &reader), VEXA_SUCCESS);
  ASSERT_EQ(_vexaTcpSocket_WaitForConnectionComplete(accepted, kPatience), VEXA_SUCCESS)
      << kit.program.outputs();
  EXPECT_TRUE(waitUntil([&] { return reader.seen() == "extra"; }, kPatience))
      << "read: \"" << reader.seen() << "\"";
  _vexaTcpSocket_ClearReadHandler(accepted, nullptr);
  _vexaTcpSocket_Destroy(accepted);
  EXPECT_EQ(kit.program.waitExit(), 0) << kit.program.outputs();
}

TEST(TlsHostilePeers, TenThousandFailedHandshakesLeaveMemoryFlat) {
  constexpr int kRounds = 10000;
  Listener listener(kTlsRoleClientLinks);
  auto failOnce = [&] {
    RawConnection raw(listener);
    vexaTcpSocket* accepted = nullptr;
    if (acceptOne(listener, &accepted, false) != VEXA_TCP_OK) return false;
    raw.write("not a hello at all");
    bool failed = _vexaTcpSocket_WaitForConnectionComplete(accepted, kPatience) == VEXA_EOF;
    failed = failed && __vexaTcpSocket_GetGuildingPrivate(accepted) == nullptr;
    _vexaTcpSocket_Destroy(accepted);
    return failed;
  };
  for (int round = 0; round < 200; ++round) ASSERT_TRUE(failOnce());
  const size_t before = test::heapInUse();
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) failures += failOnce() ? 0 : 1;
  const size_t after = test::heapInUse();
  EXPECT_EQ(failures, 0);
  // Generous: 10,000 leaked states of a few kilobytes each would be tens of
  // megabytes.
  EXPECT_LT(after, before + (4u << 20)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace vexa::tls
