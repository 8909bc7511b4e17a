// The administration pages of real daemon processes, fetched with curl:
// qvd's HTTP interface and its log line, the option cases that keep qvd
// from starting, the addresses the daemon manager hears in "gi", the
// host-only rule of configuration pages across network namespaces, and
// the login of qvsd against administrators a store file holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/fake_manager.h"
#include "support/namespace_tools.h"
#include "support/test_certificates.h"
#include "support/test_hosts.h"
#include "support/tls_client.h"
#include "vexa.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;
using vexa::test::readFile;

// The message kind that addressesHeardByTheManager waits for.
constexpr uint8_t kStatus = 4;

// curl's response: head, then body.
std::string fetch(const std::string& url, const std::string& options = {}) {
  // With -i the head precedes the body in the output, which bodyOf and headOf rely on. The URL
  // stands in single quotes so that characters such as &, < and the backtick reach curl instead of
  // the shell; the options are unquoted, so one string can hold several, as in "-k -u anne:pw-a".
  return vexa::test::commandOutput("curl -s -i --max-time 60 " + options + " '" + url + "'").output;
}

std::string bodyOf(const std::string& response) {
  // The first blank line ends the head, so "A\r\n\r\nB" gives "B". A response without one, such as
  // the empty output of a failed fetch, gives an empty body.
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A daemon program with its log; started with the arguments after
// "-listen <port> -no-multicast -foreground -logfile <log>".
class Daemon {
 public:
  // The port is chosen here, before the start, so that start, waitListening and the manager's link
  // all use the same one.
  explicit Daemon(const char* program) : process_(program), port_(freePort()) {}
  void start(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{
        "-listen", std::to_string(port_), "-no-multicast", "-foreground", "-logfile", log()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    process_.start(all);
  }
  bool waitListening() { return process_.waitListening(port_); }
  bool waitForLog(const std::string& text) {
    // The log is read anew every 10 ms until the text appears or kPatience has passed. Tests wait
    // this way because a listening client port does not mean that the line has been written yet.
    const auto deadline = std::chrono::steady_clock::now() + vexa::test::kPatience;
    while (readFile(log()).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string log() { return process_.path("qvd.log"); }
  std::string logText() { return readFile(log()); }
  DaemonProcess& process() { return process_; }
  uint16_t port() const { return port_; }
  std::string path(const std::string& name) { return process_.path(name); }

 private:
  DaemonProcess process_;
  uint16_t port_;
};

std::string urlOf(uint16_t port, const std::string& page) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + page;
}

TEST(QvdAdministration, ServesItsPagesOverHttpAndLogsTheUrl) {
  Daemon qvd(VEXA_QVD_PATH);
  const uint16_t http = freePort();
  qvd.start({"-http", "127.0.0.1:" + std::to_string(http)});
  ASSERT_TRUE(qvd.waitListening());
  // The "/\n" after the port makes the match exact: a longer number that merely begins with the
  // same digits would not pass.
  EXPECT_TRUE(qvd.waitForLog("Http interface - http://localhost:" + std::to_string(http) + "/\n"))
      << qvd.logText();
  const std::string response = fetch(urlOf(http, "profiling"));
  const std::string body = bodyOf(response);
  ASSERT_FALSE(body.empty()) << response;
  EXPECT_NE(body.find("] Profiling Configuration</title>"), std::string::npos);
  EXPECT_EQ(body.back(), '\0') << "the page is sent with its terminator";
  // The body still holds its terminator here, so the announced length has to count that byte too.
  EXPECT_NE(response.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(qvd.process().stop(), 0);
}

TEST(QvdAdministration, WithoutHttpOptionsItListensOnSomePort) {
  Daemon qvd(VEXA_QVD_PATH);
  qvd.start({});
  ASSERT_TRUE(qvd.waitListening());
  // Without -http the default port is requested with the retry flag, so the port is not known
  // beforehand and the URL is taken from the log.
  ASSERT_TRUE(qvd.waitForLog("Http interface - http://"));
  const std::string log = qvd.logText();
  const size_t start = log.find("Http interface - ") + 17;
  const std::string url = log.substr(start, log.find('\n', start) - start);
  // A name that no page has still needs a running server to answer it, so the 404 page proves that
  // the logged URL works.
  EXPECT_NE(bodyOf(fetch(url + "nothing_here")).find("Error 404"), std::string::npos) << url;
  EXPECT_EQ(qvd.process().stop(), 0);
}

TEST(QvdAdministration, DoesNotStartWithoutAnHttpInterface) {
  struct Case {
    std::vector<std::string> arguments;
    const char* logged;
  };
  // The two cases fail at different points. qvd has no HTTPS, so -https-only alone leaves no
  // specification and creating the interface fails; both options together are refused by
  // httpAdminStart before it creates anything.
  const Case cases[] = {
      {{"-https-only"}, "Unable to create http/https admin interface: 3 (Invalid argument)"},
      {{"-http-only", "-https-only"},
       "Conflict: -http-only and -https-only are mutually exclusive."},
  };
  for (const Case& c : cases) {
    // A new Daemon for each case gives it its own process and port.
    Daemon qvd(VEXA_QVD_PATH);
    qvd.start(c.arguments);
    // The daemon has to end by itself with exit code 1; nothing here stops it.
    EXPECT_EQ(qvd.process().waitExit(), 1) << c.logged;
    EXPECT_NE(qvd.logText().find(c.logged), std::string::npos) << qvd.logText();
    // httpAdminStart logs the URLs only after the pages have started, so a refused start must not
    // show one.
    EXPECT_EQ(qvd.logText().find("Http interface"), std::string::npos);
  }
}

// The administration addresses in the "gi" of a managed daemon's status
// requests, in network order; none for a field "gi" does not hold.
struct HeardAddresses {
  // The optional keeps a missing field apart from one sent as zero: the qvd test expects an HTTPS
  // port that is present and 0.
  std::optional<uint32_t> httpAddress, httpsAddress;
  std::optional<uint16_t> httpPort, httpsPort;
};

template <typename Value, typename Get>
std::optional<Value> fieldOf(vexaMsg info, const char* name, Get get) {
  // The caller names Value and it must fit the pointer the getter writes through: 32 bits for
  // addresses, 16 for ports. Any status but success counts as a missing field.
  Value value = 0;
  if (get(info, name, &value, 0) != VEXA_SUCCESS) return std::nullopt;
  return value;
}

// The login of the scripted manager to a secure daemon.
constexpr const char* kManagerUser = "manager";
// The secure test writes this pair into the daemon's store from the same constants, so the login
// and the store entry cannot drift apart.
constexpr const char* kManagerPassword = "pw-manager";

// Starts the daemon with the arguments as a managed daemon on the control
// service, lets a scripted manager listen (over a TLS client link with its
// login when `secure`) and returns the "gi" of the first status request
// that carries a published HTTP port (none when no such request came);
// stops the daemon.
std::optional<HeardAddresses> addressesHeardByTheManager(Daemon& daemon,
                                                         std::vector<std::string> arguments,
                                                         const std::string& control,
                                                         bool secure = false) {
  // The vector is taken by value, so adding the option leaves the caller's arguments alone.
  arguments.insert(arguments.end(), {"-qvdm", control + ":127.0.0.1"});
  daemon.start(arguments);
  EXPECT_TRUE(daemon.waitListening()) << daemon.logText();
  EXPECT_EQ(vexa_Open(), VEXA_SUCCESS);
  if (secure) {
    // The login is configured before the manager exists, because its link is made with the "ssl:"
    // specification below. The daemon's certificate is not verified.
    vexa::test::TlsClientSettings login;
    login.mode = vexa::test::TlsClientSettings::Mode::kCredentials;
    login.user = kManagerUser;
    login.password = kManagerPassword;
    login.verifyPeer = false;
    EXPECT_EQ(vexa::test::tlsClientConfigure(login), 0);
  }
  const std::string spec = (secure ? "ssl:127.0.0.1:" : "tcp:") + std::to_string(daemon.port());
  std::optional<HeardAddresses> heard;
  {
    // The inner block ends the manager, and with it its link, before vexa_Close runs.
    vexa::test::FakeManager manager(spec, control, "127.0.0.1", "MGR-H");
    EXPECT_TRUE(manager.ok()) << daemon.logText();
    // The first requests may precede the interface; the later ones carry it.
    for (int i = 0; i < 100 && manager.ok() && !heard; ++i) {
      // Each pass takes one status message, so at most 100 are examined.
      std::optional<vexa::test::ControlMessage> status = manager.waitForKind(kStatus);
      // Without a further status message the search ends; the result stays empty and the caller's
      // ASSERT_TRUE reports it.
      if (!status) break;
      vexaMsg info = nullptr;
      // A status message without "gi" is passed over but still counts as one of the 100.
      if (vexaMsg_GetMsgEx(status->message, "gi", &info, 0) != VEXA_SUCCESS) continue;
      // The initializers are positional and must follow the member order of HeardAddresses: both
      // addresses first, then both ports. Swapping the two values of a pair would compile
      // unnoticed.
      const HeardAddresses found{fieldOf<uint32_t>(info, "httpaddr", vexaMsg_GetIPAddr32Ex),
                                 fieldOf<uint32_t>(info, "hsaddr", vexaMsg_GetIPAddr32Ex),
                                 fieldOf<uint16_t>(info, "httpport", vexaMsg_GetIPPort16Ex),
                                 fieldOf<uint16_t>(info, "hsport", vexaMsg_GetIPPort16Ex)};
      // A missing port and a port of 0 both mean that nothing is published yet. Waiting for the
      // HTTP port is enough for HTTPS too, since publish hands over both in one call.
      if (found.httpPort.value_or(0) != 0) heard = found;
    }
  }
  vexa_Close();
  EXPECT_EQ(daemon.process().stop(), 0);
  return heard;
}

TEST(QvdAdministration, TheManagerHearsThePublishedAddresses) {
  Daemon qvd(VEXA_QVD_PATH);
  const uint16_t http = freePort();
  const std::optional<HeardAddresses> heard = addressesHeardByTheManager(
      qvd, {"-http", "127.0.0.1:" + std::to_string(http)}, std::to_string(freePort()));
  ASSERT_TRUE(heard);
  // The fields stay in network order, so the expected value is converted instead. Port 7580 is
  // 0x1D9C and reads as 0x9C1D on a little-endian host.
  EXPECT_EQ(heard->httpPort, htons(http));
  EXPECT_EQ(heard->httpAddress, htonl(INADDR_LOOPBACK));
  // An optional equals a plain value only when it holds one, so this also requires the field to be
  // present.
  EXPECT_EQ(heard->httpsPort, uint16_t{0}) << "qvd has no HTTPS";
  EXPECT_EQ(heard->httpsAddress, 0u);
}

// The manager is an application of the secure daemon: its store admits it
// and lets it use the control service and listen to the status requests.
TEST(QvsdManagedAdministration, TheManagerHearsBothPublishedInterfaces) {
  // The test process is itself a TLS client here, so it needs the SSL libraries loaded before the
  // manager connects.
  vexa::ssl::loadSslLibraries(nullptr);
  Daemon qvsd(VEXA_QVSD_PATH);
  // The control port is fixed before the store is written, because the store's "pairs" entry has
  // to name the same port that the daemon gets with -qvdm.
  const std::string store = qvsd.path("qvsd.store"), control = std::to_string(freePort());
  // The single quotes matter: without them the shell would take the ">" of "/_QVDM.>" as a
  // redirection.
  const std::string written = std::string(VEXA_STORE_WRITER_PATH) + " '" + store +
                              "' 'user:" + kManagerUser + "=" + kManagerPassword +
                              "' 'pairs:127.0.0.1/" + control + "' 'subjects:/_QVDM.>' '" +
                              vexa::test::preparedSlotZero() + "'";
  ASSERT_EQ(std::system(written.c_str()), 0);
  // Two different ports let the checks below tell the interfaces apart and notice swapped fields.
  const uint16_t http = freePort(), https = freePort();
  const std::optional<HeardAddresses> heard =
      addressesHeardByTheManager(qvsd,
                                 {"-store", store, "-http", "127.0.0.1:" + std::to_string(http),
                                  "-https", "127.0.0.1:" + std::to_string(https)},
                                 control, true);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->httpPort, htons(http));
  EXPECT_EQ(heard->httpAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(heard->httpsPort, htons(https));
  EXPECT_EQ(heard->httpsAddress, htonl(INADDR_LOOPBACK));
}

TEST(QvdAdministration, ConfigurationPagesAnswerOnlyRequestsFromThisHost) {
  vexa::test::TestHosts hosts(2);
  // Needs two hosts in separate network namespaces; where these cannot be set up the test is
  // skipped, not failed.
  if (!hosts.ready()) GTEST_SKIP() << hosts.skipReason();
  if (!vexa::test::hasProgram("curl")) GTEST_SKIP() << "needs curl";
  const uint16_t listen = freePort(), http = freePort();
  ASSERT_TRUE(hosts.startDaemon(0, VEXA_QVD_PATH, listen,
                                {"-no-multicast", "-http", std::to_string(http)}));
  const std::string base =
      "http://" + vexa::test::TestHosts::address(0) + ":" + std::to_string(http) + "/";
  const std::string curl = "curl -s --max-time 60 ";
  // Runs curl on host 1 against host 0, so the daemon sees a peer that is not its own host.
  const std::string remote = hosts.output(1, curl + base + "dump_pools");
  EXPECT_NE(remote.find("Configuration Error: Not permitted"), std::string::npos) << remote;
  EXPECT_NE(remote.find("This&nbsp;daemon&nbsp;has&nbsp;no&nbsp;login&nbsp;for&nbsp;its&nbsp;"
                        "configuration&nbsp;pages."),
            std::string::npos)
      << remote;
  EXPECT_EQ(remote.find("administrator"), std::string::npos) << "qvd has none to define";
  EXPECT_NE(hosts.output(1, curl + base + "current_log").find("] Current Log</title>"),
            std::string::npos)
      << "information pages answer every host";
  // The same URL as before, now requested on host 0 itself. It uses the host's network address,
  // not loopback, so a local request must be recognized by that address too. The answer to
  // dump_pools carries the title of the current log page.
  const std::string local = hosts.output(0, curl + base + "dump_pools");
  EXPECT_NE(local.find("] Current Log</title>"), std::string::npos) << local;
  // Host 1 claims the loopback address in its Host header, but the connection still comes from
  // host 1.
  const std::string spoofed = hosts.output(
      1, curl + "-H 'Host: 127.0.0.1:" + std::to_string(http) + "' " + base + "dump_pools");
  EXPECT_NE(spoofed.find("Not permitted"), std::string::npos) << "the peer decides, not Host";
}

TEST(QvsdHttpOnly, WarnsThatCredentialsTravelInClear) {
  Daemon qvsd(VEXA_QVSD_PATH);
  const uint16_t http = freePort();
  const std::string store = qvsd.path("qvsd.store");
  // The store gets slot 0 but no administrators, which matters for the page fetched at the end.
  ASSERT_EQ(std::system((std::string(VEXA_STORE_WRITER_PATH) + " '" + store + "' '" +
                         vexa::test::preparedSlotZero() + "'")
                            .c_str()),
            0);
  qvsd.start({"-store", store, "-http-only", "-http", "127.0.0.1:" + std::to_string(http)});
  ASSERT_TRUE(qvsd.waitListening()) << qvsd.logText();
  // The warning is logged after the URL lines, so once it is there the missing "Https interface"
  // line below is final and not just late.
  EXPECT_TRUE(qvsd.waitForLog(
      "Warning: with -http-only the administrators' passwords and pages travel unencrypted."));
  EXPECT_EQ(qvsd.logText().find("Https interface"), std::string::npos);
  // No administrator is defined, so the page opens without a login only because the request comes
  // from this host.
  EXPECT_NE(bodyOf(fetch(urlOf(http, "daemon_parameters"))).find("Daemon Parameters"),
            std::string::npos)
      << "configuration pages stay on HTTP";
  EXPECT_EQ(qvsd.process().stop(), 0);
}

// ---- qvsd ------------------------------------------------------------------

// A qvsd with administrators anne and bert and the kit's slot 0 in its
// store file, written by the test kit's store writer before the start.
class QvsdAdministration : public ::testing::Test {
 protected:
  // One daemon serves the whole suite, so its login state carries over from test to test: once
  // anne has logged in, later tests meet a daemon where she may still be the administrator.
  static void SetUpTestSuite() {
    qvsd_ = new Daemon(VEXA_QVSD_PATH);
    const std::string store = qvsd_->path("qvsd.store");
    ASSERT_EQ(
        std::system((std::string(VEXA_STORE_WRITER_PATH) + " " + store +
                     " admins:anne=pw-a,bert=pw-b/log=0 '" + vexa::test::preparedSlotZero() + "'")
                        .c_str()),
        0);
    http_ = freePort();
    https_ = freePort();
    qvsd_->start({"-store", store, "-http", "127.0.0.1:" + std::to_string(http_), "-https",
                  "127.0.0.1:" + std::to_string(https_)});
    ASSERT_TRUE(qvsd_->waitListening()) << qvsd_->logText();
    // The HTTPS line is logged after the HTTP line, so waiting for it means that LogsBothUrls
    // finds both.
    ASSERT_TRUE(qvsd_->waitForLog("Https interface - ")) << qvsd_->logText();
  }
  static void TearDownTestSuite() {
    if (qvsd_ != nullptr) {
      EXPECT_EQ(qvsd_->process().stop(), 0);
    }
    delete qvsd_;
    qvsd_ = nullptr;
  }
  static std::string plain(const std::string& page) { return urlOf(http_, page); }
  static std::string secure(const std::string& page) {
    return "https://127.0.0.1:" + std::to_string(https_) + "/" + page;
  }
  // The complete expected body of a redirect. The terminator is added as a one-character string
  // because a "\0" inside the literal would end it and be lost in the concatenation.
  static std::string redirect(const std::string& url) {
    return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + url + "\"></HEAD></HTML>" +
           std::string(1, '\0');
  }

  // Static because the suite's set-up and tear-down run without a fixture object, and each test
  // gets a new one.
  static inline Daemon* qvsd_ = nullptr;
  static inline uint16_t http_ = 0, https_ = 0;
};

TEST_F(QvsdAdministration, LogsBothUrls) {
  EXPECT_NE(
      qvsd_->logText().find("Http interface - http://localhost:" + std::to_string(http_) + "/\n"),
      std::string::npos);
  EXPECT_NE(qvsd_->logText().find("Https interface - https://localhost:" + std::to_string(https_) +
                                  "/\n"),
            std::string::npos);
  // The store holds anne and bert, so warnAboutAccess has no reason for this warning.
  EXPECT_EQ(qvsd_->logText().find("no administrator is defined"), std::string::npos);
}

TEST_F(QvsdAdministration, PagesAreSentToTheirSide) {
  const std::string https = "https://localhost:" + std::to_string(https_) + "/";
  const std::string http = "http://localhost:" + std::to_string(http_) + "/";
  // The query survives the redirect: "&" turns into "&amp;" because the URL stands in an HTML
  // attribute, while "%41" is passed on without being decoded to "A".
  EXPECT_EQ(bodyOf(fetch(plain("daemon_parameters?page=2&x=%41"))),
            redirect(https + "daemon_parameters?page=2&amp;x=%41"));
  // Characters that could end the attribute or open a tag come back percent-encoded: < as %3C, >
  // as %3E, the quote as %22 and the backtick as %60.
  EXPECT_EQ(bodyOf(fetch(plain("sd_subjects?a=<b>\"`"))),
            redirect(https + "sd_subjects?a=%3Cb%3E%22%60"));
  // With -d curl sends a POST. A redirect page would lose the submitted form, so an error page is
  // expected instead.
  EXPECT_NE(bodyOf(fetch(plain("security-configure"), "-d user=eve")).find("Server error"),
            std::string::npos)
      << "a form over HTTP";
  // The opposite direction: an information page asked for over HTTPS is sent to HTTP. The -k
  // option lets curl accept the test certificate.
  EXPECT_EQ(bodyOf(fetch(secure("index.html"), "-k")), redirect(http + "index.html"));
}

TEST_F(QvsdAdministration, ConfigurationPagesNeedAnAdministratorsLogin) {
  const std::string refused = fetch(secure("daemon_parameters"), "-k");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"QV Daemon Administration\"\r\n"),
            std::string::npos);
  EXPECT_EQ(fetch(secure("daemon_parameters"), "-k -u anne:wrong").rfind("HTTP/1.0 401 ", 0), 0u);
  EXPECT_NE(bodyOf(fetch(secure("daemon_parameters"), "-k -u anne:pw-a")).find("Daemon Parameters"),
            std::string::npos);
  EXPECT_TRUE(qvsd_->waitForLog("User [anne] logged in."));
  // This must follow anne's successful login. Bert's password is right, yet he is refused while
  // she is logged in, and with an error page instead of another 401.
  const std::string other = bodyOf(fetch(secure("daemon_parameters"), "-k -u bert:pw-b"));
  EXPECT_NE(other.find("Configuration Error: Invalid argument"), std::string::npos) << other;
  // The page marks up the message: spaces become "&nbsp;", "<b>" follows the first apostrophe and
  // "</b>" the second. So 'anne' turns into '<b>anne'</b>, with the closing apostrophe inside the
  // bold text.
  EXPECT_NE(other.find("User&nbsp;'<b>anne'</b>&nbsp;is&nbsp;currently&nbsp;logged&nbsp;in,&nbsp;"
                       "please&nbsp;try&nbsp;later"),
            std::string::npos)
      << other;
}

}  // namespace

namespace {

std::string headOf(const std::string& response) {
  // Keeps the line end of the last header, so a search for "name: value\r\n" also finds that one:
  // "A\r\n\r\nB" gives "A\r\n". Without a blank line the whole response is returned, which keeps
  // failure messages useful.
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(0, end + 2);
}

TEST_F(QvsdAdministration, FixedPagesAreSentAsTheyAre) {
  const std::string modified = "Last-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n";
  for (const char* image : {"vexa_logo", "whoisqv"}) {
    const std::string bytes = readFile(std::string(VEXA_HTTP_IMAGES_DIR) + "/" + image + ".jpg");
    // Guards the comparison below: an unreadable image file would give no bytes and could match an
    // empty body.
    ASSERT_GT(bytes.size(), 100u) << image;
    // The page name differs from the file name for one image: vexa_logo.jpg is served as
    // images/vexa_img, whoisqv.jpg as images/whoisqv.
    const std::string page =
        std::string("images/") + (image == std::string("vexa_logo") ? "vexa_img" : "whoisqv");
    // Both interfaces must return the image itself; a redirect from either side would fail the
    // comparison of the bytes.
    for (const std::string& response : {fetch(plain(page)), fetch(secure(page), "-k")}) {
      EXPECT_EQ(bodyOf(response), bytes) << page;
      const std::string head = headOf(response);
      EXPECT_NE(head.find("Content-Type: image/jpeg\r\n"), std::string::npos) << head;
      EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
                std::string::npos)
          << head;
      EXPECT_NE(head.find(modified), std::string::npos) << head;
    }
  }

  const std::string style = fetch(plain("stylesheet.css"));
  EXPECT_NE(headOf(style).find("Content-Type: text/css\r\n"), std::string::npos) << style;
  EXPECT_EQ(headOf(style).find("Last-Modified"), std::string::npos);
  const std::string sheet = bodyOf(style);
  EXPECT_EQ(sheet.find('\0'), std::string::npos) << "a style sheet has no terminator";
  // Each rule is looked for with its line end, so text added after the closing brace would be
  // noticed; the order of the rules is not checked.
  for (const char* rule : {
           ".readonly { background-color: #e0e0e0; }",
           "a:link, a:visited { color: #0000ff; }",
           "a:active { color: #00ff00; }",
           "body { font-family: Helvetica, Arial, sans-serif; font-size: 80%; }",
           "span.font_1 { color: #000006; font-size: 80%; }",
           "span.font_2 { color: #ffffff; font-size: 80%; }",
           "span.font_3 { color: #000006; font-size: 70%; }",
           "span.font_4 { color: #000000; font-size: 80%; }",
           "span.font_5 { color: #ffffff; font-size: 80%; }",
           "span.font_6 { color: #242424; font-size: 80%; }",
           "td.title_background { background-color: #000077; }",
           "td.gutter_background { background-color: #008080; }",
           "td.header_background { background-color: #008080; }",
           "td.tab_base { background-color: #008080; empty-cells: show; height: 2px; padding: 0px; "
           "}",
           "td.table_background { background-color: #e0e0e0; }",
           "tr.table_background { background-color: #e0e0e0; }",
       })
    EXPECT_NE(sheet.find(std::string(rule) + "\n"), std::string::npos) << rule;
  EXPECT_EQ(bodyOf(fetch(secure("stylesheet.css"), "-k")), sheet) << "no pre-check";

  // This page is the HTML fragment that shows the image; the image itself is the separate page
  // images/whoisqv.
  const std::string hidden = fetch(plain("whoisqv"));
  EXPECT_NE(headOf(hidden).find("Content-Type: text/html\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(hidden),
            "<center><img src=\"/images/whoisqv\" border=\"5\" alt=\"vexa\"><br>\n"
            "<b>vexa: messages find their subscribers by subject</b><br>\n"
            "<font size=\"2\">2020</font></center>\n" +
                std::string(1, '\0'))
      << "a fragment without a frame";
  EXPECT_EQ(bodyOf(fetch(secure("whoisqv"), "-k")), bodyOf(hidden)) << "no pre-check";

  const std::string copyright = bodyOf(fetch(plain("copyright")));
  EXPECT_NE(copyright.find("] Copyright Information</title>"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("<h3>Copyright Information</h3>\n<p>Copyright &copy; 2020 "),
            std::string::npos)
      << copyright;
  // Placeholders are written like "$_COLSPAN_$", so no "$_" in the page means that every one was
  // filled.
  EXPECT_EQ(copyright.find("$_"), std::string::npos);
  EXPECT_EQ(copyright.back(), '\0');
  // Unlike the image, style sheet and whoisqv pages, this one has a pre-check, so HTTPS answers
  // with a redirect to the HTTP side.
  EXPECT_EQ(bodyOf(fetch(secure("copyright"), "-k")),
            redirect("http://localhost:" + std::to_string(http_) + "/copyright"))
      << "an information page";
}

}  // namespace
