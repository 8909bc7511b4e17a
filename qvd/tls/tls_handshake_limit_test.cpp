// The daemon's hand-shake time limit over client links of filter type 3:
// the daemon engine runs in this process (its daemon flavour, its IO
// threads, its timers on the driven library clock), role 3 is configured
// as the secure daemon configures it, and an accepted TLS socket is handed
// to the daemon's connection hand-shake as its client listener hands over
// every accepted socket. The limit starts with the hand-over, so it covers
// the TLS handshake that is still running underneath. The test kit's
// application process is the client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_handshake.h"
#include "daemon_start.h"
#include "net/tcp_test_support.h"
#include "options.h"
#include "ssl_binding.h"
#include "stop_signal.h"
#include "support/child_program.h"
#include "support/daemon_process.h"
#include "support/test_certificates.h"
#include "tls_roles.h"
#include "util/clock.h"

namespace vexa::tls {
namespace {

using qvd::handshakesInProgress;
using qvd::kHandshakeSeconds;

class TlsHandshakeLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ssl::loadSslLibraries(nullptr); }

  void SetUp() override {
    const auto& made = test::testCertificates();
    ASSERT_TRUE(made.ok) << made.error;
    qvd::sigtermResetForTest();
    qvd::installDaemonEngine();
    vexa::clock::freezeAt(vexa::clock::now());
    qvd::resetOptions();
    qvd::options().programName = "qvsd";
    const std::string port = std::to_string(test::freePort());
    const std::string log = directory_.path("qvsd.log");
    std::vector<const char*> argv{"-listen",  port.c_str(), "-no-multicast",
                                  "-logfile", log.c_str(),  "-foreground"};
    qvd::prescanNoMulticast(static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(qvd::parseDaemonOptions(static_cast<int>(argv.size()), argv.data(), false),
              VEXA_SUCCESS);
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    open_ = true;
    ASSERT_EQ(tlsConfigureClientLinks(made.serverPem.text.c_str(), 0, nullptr, nullptr, nullptr,
                                      TLS1_2_VERSION, 0),
              0);
  }
  void TearDown() override {
    if (open_) vexa_Close();
    qvd::sigtermResetForTest();
    vexa::clock::release();
  }

  // Accepts the connection waiting on the listener and hands it to the
  // daemon's hand-shake; false when none came.
  static bool acceptAndHandOver(test::Listener& listener) {
    vexaTcpSocket* accepted = listener.accept();
    if (accepted == nullptr) return false;
    qvd::startHandshake(accepted);
    return true;
  }

  test::TempDirectory directory_;
  bool open_ = false;
};

TEST_F(TlsHandshakeLimit, SilentPeerInTheTlsHandshakeIsDroppedAfterThirtySeconds) {
  test::Listener listener(kTlsRoleClientLinks);
  const uint16_t port = ntohs(listener.port);
  test::RawClient silent, later;
  ASSERT_TRUE(silent.connectTo(port));
  vexaTcpSocket* accepted = listener.accept();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(_vexaTcpSocket_GetState(accepted), VEXA_TCP_STATE_CONNECTING)
      << "the TLS handshake waits for the peer's hello";
  qvd::startHandshake(accepted);
  vexa::clock::advance(kHandshakeSeconds - 1);
  ASSERT_TRUE(later.connectTo(port));
  ASSERT_TRUE(acceptAndHandOver(listener));
  EXPECT_EQ(handshakesInProgress(), 2u);
  vexa::clock::advance(2);
  EXPECT_TRUE(silent.closedByPeer());
  EXPECT_TRUE(test::waitUntil([] { return handshakesInProgress() == 1; }))
      << "the later connection has time left";
  vexa::clock::advance(kHandshakeSeconds);
  EXPECT_TRUE(later.closedByPeer());
  EXPECT_TRUE(test::waitUntil([] { return handshakesInProgress() == 0; }));
}

TEST_F(TlsHandshakeLimit, GreetingFollowsTheTlsHandshake) {
  test::Listener listener(kTlsRoleClientLinks);
  test::ChildProgram client;
  client.start(VEXA_TLS_CLIENT_PATH, {"--port", std::to_string(ntohs(listener.port)), "--user",
                                      "bob", "--password", "pw", "--read"});
  ASSERT_TRUE(acceptAndHandOver(listener)) << client.outputs();
  EXPECT_EQ(client.waitExit(), 0) << client.outputs();
  EXPECT_NE(client.standardOutput().find("read 0 1"), std::string::npos)
      << "the first byte of the greeting, through TLS: " << client.outputs();
}

// An application's transport with the daemon specification
// "ssl:127.0.0.1:PORT" runs its whole session set-up over the link.
TEST_F(TlsHandshakeLimit, TransportReachesTheDaemonOverAClientLink) {
  test::Listener listener(kTlsRoleClientLinks);
  test::ChildProgram application;
  application.start(VEXA_TLS_CLIENT_PATH,
                    {"--transport", "ssl:127.0.0.1:" + std::to_string(ntohs(listener.port)),
                     "--user", "bob", "--password", "pw"});
  ASSERT_TRUE(acceptAndHandOver(listener)) << application.outputs();
  EXPECT_TRUE(application.waitForOutput("transport ")) << application.outputs();
  EXPECT_NE(application.standardOutput().find("transport 0"), std::string::npos)
      << application.outputs();
  application.stop();
  EXPECT_EQ(application.waitExit(), 0) << application.outputs();
}

}  // namespace
}  // namespace vexa::tls
