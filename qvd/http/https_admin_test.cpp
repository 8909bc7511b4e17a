// The administration interface of a secure daemon's build over real TLS,
// with the daemon engine in the test process: TLS role 1 gets a test
// certificate through the HTTPS certificate callback, the pages are
// fetched with curl, and the callback's failure ends the process with its
// status.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "admin_addresses.h"
#include "admin_users.h"
#include "http_admin.h"
#include "https_certificate.h"
#include "options.h"
#include "ssl_binding.h"
#include "support/inprocess_daemon.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "tls_roles.h"

namespace vexa::qvd {
namespace {

// The whole response (head and body) of a curl fetch that accepts the
// test's certificate.
std::string curl(const std::string& url, const std::string& options = {}) {
  return test::commandOutput("curl -s -k -i --max-time 60 " + options + " '" + url + "'").output;
}

// Returns what follows the first blank line, where the + 4 steps over the "\r\n\r\n" itself. A
// response without a blank line, such as the empty output of a failed fetch, gives an empty
// string.
std::string bodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The expected page ends in a NUL byte that counts as part of the body. It is added as a counted
// string because a "\0" inside the literal would end it there, and the exact comparisons would
// then fail.
std::string redirectPage(const std::string& url) {
  return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + url + "\"></HEAD></HTML>" +
         std::string(1, '\0');
}

void noUse(const char*, bool) {}

class HttpsAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ssl::loadSslLibraries(nullptr);
    const test::TestCertificates& certificates = test::testCertificates();
    // The checks run left to right, so TLS is initialised only when the certificates and curl are
    // there.
    ready_ = certificates.ok && test::hasProgram("curl") && tls::tlsInitOnce() == 0;
    // Leaving here keeps ready_ false and daemon_ null: SetUp then skips each test, and the delete
    // in TearDownTestSuite does nothing.
    if (!ready_) return;
    const std::string& pair = certificates.serverPem.text;
    // Role 1 gets its certificate before the daemon starts its HTTPS interface. A failure would
    // not come back as a status: the callback ends the whole test process.
    httpRegisterHttpsCertificate(pair.c_str(), static_cast<uint32_t>(pair.size()), nullptr,
                                 nullptr);
    build_ = plainDaemonBuild();
    build_.administration = httpAdministration({HttpBuildKind::kQvsd, noUse, nullptr});
    // The daemon gets the address of build_, which is static and so outlives it.
    daemon_ = new test::InProcessDaemon(&build_);
    http_ = test::freePort();
    https_ = test::freePort();
    ASSERT_EQ(daemon_->start({"-http", "127.0.0.1:" + std::to_string(http_), "-https",
                              "127.0.0.1:" + std::to_string(https_)}),
              VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs the TLS libraries, the openssl program and curl";
  }
  static std::string secure(const std::string& page) {
    return "https://127.0.0.1:" + std::to_string(https_) + "/" + page;
  }
  static std::string plain(const std::string& page) {
    return "http://127.0.0.1:" + std::to_string(http_) + "/" + page;
  }

  static inline bool ready_ = false;
  static inline DaemonBuild build_;
  static inline test::InProcessDaemon* daemon_ = nullptr;
  static inline uint16_t http_ = 0, https_ = 0;
};

TEST_F(HttpsAdmin, PagesGoToTheirSideOfTheInterface) {
  const AdminAddresses published = publishedAdminAddresses();
  EXPECT_TRUE(daemon_->waitForLog("Https interface - " + published.httpsUrl + "\n"));
  EXPECT_EQ(bodyOf(curl(secure("index.html"))), redirectPage(published.httpUrl + "index.html"));
  // The redirect keeps the query: "?a=1" comes back in the HTTPS address.
  EXPECT_EQ(bodyOf(curl(plain("daemon_parameters?a=1"))),
            redirectPage(published.httpsUrl + "daemon_parameters?a=1"));
  const std::string configuration = bodyOf(curl(secure("daemon_parameters")));
  EXPECT_NE(configuration.find("] Daemon Parameters Configuration</title>"), std::string::npos)
      << configuration;
}

TEST_F(HttpsAdmin, AdministratorsLogInOverHttps) {
  char error[256] = {};
  char token[128];
  // The token is the Base64 form of "name:password", the same text that curl's -u sends in its
  // Basic header.
  ASSERT_EQ(qvhttp_Base64Encode("anne:pw-a", token, sizeof token), VEXA_SUCCESS);
  ASSERT_EQ(addAdminUser("anne", token, error, sizeof error), VEXA_SUCCESS) << error;
  const std::string refused = curl(secure("daemon_parameters"));
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"QV Daemon Administration\""),
            std::string::npos);
  EXPECT_NE(bodyOf(curl(secure("daemon_parameters"), "-u anne:pw-a")).find("Daemon Parameters"),
            std::string::npos);
  EXPECT_TRUE(daemon_->waitForLog("User [anne] logged in."));
  // The daemon is shared by the suite, so the user must go again: while one exists, pages such as
  // daemon_parameters answer 401 to a fetch without a login.
  ASSERT_EQ(deleteAdminUser("anne", error, sizeof error), VEXA_SUCCESS);
}

TEST(HttpsCertificate, AFailedRegistrationEndsTheProcessWithItsStatus) {
  // In this style the child runs the test binary afresh instead of going on from a fork, which
  // matters once libraries may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ssl::loadSslLibraries(nullptr);
  ASSERT_EQ(tls::tlsInitOnce(), 0);
  // The option changes only in the child, so the second case still sees the original minimum
  // version. Status 3 comes from resolving the bounds; the certificate is not looked at.
  EXPECT_EXIT(
      {
        options().tlsMinProtoVersion = "TLS9_VERSION";
        httpRegisterHttpsCertificate("", 0, nullptr, nullptr);
      },
      ::testing::ExitedWithCode(3), "Unable to register certificate for HTTPS \\[3\\]");
  // Here the version bounds resolve, and it is the configuration of the role that fails, with 5.
  EXPECT_EXIT(httpRegisterHttpsCertificate("not a certificate", 0, nullptr, nullptr),
              ::testing::ExitedWithCode(5), "Unable to register certificate for HTTPS \\[5\\]");
}

}  // namespace
}  // namespace vexa::qvd
