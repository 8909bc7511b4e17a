// The administration pages framework with the daemon engine in the test
// process: the plain daemon's build over HTTP, and a secure daemon's build
// whose HTTPS port runs a pass-through socket filter in place of TLS (so
// requests over it are marked "ssl" while the bytes stay readable). Pages
// are fetched over loopback sockets; requests the server cannot make (no
// "qv-meta", a foreign peer address) are sent to the page subjects on the
// intra-process transport. The login's 600 seconds pass on the driven
// library clock.
#include "http_admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "admin_addresses.h"
#include "admin_users.h"
#include "credential_hash.h"
#include "daemon_service.h"
#include "host_address.h"
#include "host_records.h"
#include "host_status.h"
#include "http_state.h"
#include "support/inprocess_daemon.h"
#include "util/clock.h"

namespace vexa::qvd {
namespace {

using test::freePort;
using test::InProcessDaemon;

// The type under which registerPassThroughHttpsFilter registers its socket filter, so that the
// HTTPS port can run without TLS.
constexpr int kHttpsFilter = 1;

// One reply cut at its first blank line. The head keeps that blank line, and the body is kept byte
// for byte with any zero bytes in it. "complete" is true only when the server closed the
// connection in order; a failed connect, a receive error or a timeout leaves it false.
struct Response {
  std::string head;
  std::string body;
  bool complete = false;
};

// One request over loopback: the bytes go out, everything until the close
// comes back (bounded wait).
Response fetchPage(uint16_t port, const std::string& request) {
  Response response;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  where.sin_port = htons(port);
  // A refused connection gives an empty response, so the comparisons in the calling test fail with
  // a readable difference.
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    close(fd);
    return response;
  }
  // Without MSG_NOSIGNAL a server that closes early would raise SIGPIPE and end the whole test
  // process, daemon included.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  // The wait runs on the steady clock because the login tests freeze the library clock; a deadline
  // on that clock would not pass by itself.
  const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline check even when the server
    // sends nothing. A timeout and an interrupted poll are treated alike.
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      // Zero from recv is the orderly close that ends an HTTP/1.0 reply; a negative result is an
      // error and leaves the response incomplete.
      response.complete = got == 0;
      break;
    }
    // Appended with its length, since pages end in a zero byte that a C string copy would lose.
    all.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  // Without a blank line everything received counts as head and the body stays empty.
  if (end == std::string::npos) {
    response.head = all;
  } else {
    // The 4 keeps the blank line in the head, so that even the last header line ends in CR LF, as
    // the pattern in contentLength needs.
    response.head = all.substr(0, end + 4);
    response.body = all.substr(end + 4);
  }
  return response;
}

// The target comes without its leading slash, and each line in "headers" must bring its own CR LF,
// because the blank line that ends the request follows directly. HTTP/1.0 without keep-alive lets
// the server close after the reply, which is what ends the loop in fetchPage. For example, target
// "clients" and host "h" give "GET /clients HTTP/1.0", "Host: h" and a blank line.
std::string getRequest(const std::string& target, const std::string& host,
                       const std::string& headers = {}) {
  return "GET /" + target + " HTTP/1.0\r\nHost: " + host + "\r\n" + headers + "\r\n";
}

// Taken from the daemon's own host values, so the expected pages match on whatever machine the
// tests run.
std::string hostName() { return hostValues().hostName; }

// Builds the whole expected error page, to be compared byte for byte. The last byte is a zero,
// because the server sends the terminator and counts it in Content-Length; it is added as a
// one-character string since appending a "\0" literal would add nothing.
std::string errorFrame(const char* kind, const std::string& subtitle, const std::string& body) {
  const std::string host = hostName();
  return "<html>\n<head>\n<title>NOX/QV [qvd-" + host + "]\n" + subtitle +
         "</title>\n</head>\n<body>\n"
         "<table width=\"645\" align=\"center\" border=\"0\" cellspacing=\"0\" "
         "cellpadding=\"0\">\n"
         "<tr><td colspan=\"3\"><img src=\"/images/vexa_img\" alt=\"NOX/QV\" "
         "border=\"0\">&nbsp;<font size=\"4\"><b>[" +
         host +
         "]</b></font></td></tr>\n"
         "<tr><td colspan=\"3\" bgcolor=\"#000066\"><font color=\"#FFFFFF\"><b>&nbsp; " +
         kind +
         " - 8.5.2</b></font></td></tr>\n"
         "<tr><td colspan=\"3\">\n" +
         body + "\n</td></tr>\n</table>\n</body>\n</html>\n" + std::string(1, '\0');
}

// The text goes into errorFrame unchanged and is compared exactly, so a change to the server's
// wording or markup has to be repeated here to the letter.
const std::string kNotFoundBody =
    "<font face=Helvetica,Arial size=4><p><center>Error 404: File Not Found</u></center></font>"
    "<font face=Helvetica,Arial size=2><center>The information you requested was not found on "
    "this server.<br>If you need additional information, please see the <b>NOX/Velorin "
    "Installation Guide.</b><br></font></center></p>";
const std::string kServerErrorBody =
    "<font face=Helvetica,Arial size=4><p><center>Server error</u></center></font><font "
    "face=Helvetica,Arial size=2><center>The server encountered an internal error and was unable "
    "to continue.<br>If you need additional information, please see the <b>NOX/Velorin "
    "Installation Guide.</b><br></font></center></p>";

// Gives the expected box inside an error page. The description must already be in its final form,
// with spaces as "&nbsp;" and quoted names in bold, because nothing is converted here.
std::string userErrorBox(const std::string& status, const std::string& description) {
  return "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
         "<tr><td bgcolor=\"#C00000\"><font color=\"#FFFFFF\"><b>Configuration Error: " +
         status +
         "</b></font></td></tr>\n"
         "<tr><td bgcolor=\"#E0E0E0\">" +
         description + "</td></tr>\n</table>\n";
}

// The refusal after its markup: the first full stop is followed by "<br>", and each space of the
// sentence has become "&nbsp;". The space after the first stop therefore stands behind the break,
// as "<br>&nbsp;Until".
const std::string kLocalOnlyCell =
    "No&nbsp;administrator&nbsp;is&nbsp;defined&nbsp;yet.<br>&nbsp;Until&nbsp;an&nbsp;"
    "administrator&nbsp;is&nbsp;defined,&nbsp;the&nbsp;configuration&nbsp;pages&nbsp;answer&nbsp;"
    "only&nbsp;requests&nbsp;made&nbsp;on&nbsp;this&nbsp;host&nbsp;itself.";
// The same refusal in a build without a login.
const std::string kNoLoginLocalOnlyCell =
    "This&nbsp;daemon&nbsp;has&nbsp;no&nbsp;login&nbsp;for&nbsp;its&nbsp;configuration&nbsp;"
    "pages.<br>&nbsp;They&nbsp;answer&nbsp;only&nbsp;requests&nbsp;made&nbsp;on&nbsp;this&nbsp;"
    "host&nbsp;itself.";

// Redirects are sent as a page with a meta refresh, not as a Location header, so the tests look
// for them in the body. The URL must be passed already escaped, as it stands inside a quoted
// attribute. The terminating zero byte is part of the page here too.
std::string redirectPage(const std::string& url) {
  return "<HTML><HEAD><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0;URL=" + url + "\"></HEAD></HTML>" +
         std::string(1, '\0');
}

// Returns the digits as text, or an empty string when the header is absent, so that a comparison
// with std::to_string fails plainly instead of throwing.
std::string contentLength(const Response& response) {
  std::smatch found;
  static const std::regex length("Content-Length: ([0-9]+)\r\n");
  return std::regex_search(response.head, found, length) ? found[1].str() : std::string();
}

// A request made here and sent to a page subject on the intra-process
// transport; the reply's "data", or none.
std::optional<std::string> ask(uint16_t httpPort, const char* page, bool withMeta, uint32_t peer,
                               bool ssl, const char* host) {
  vexaMsg request = nullptr;
  if (vexaMsg_Create(&request) != VEXA_SUCCESS) return std::nullopt;
  // The page is addressed by the port of the HTTP interface and its name: port 7580 and
  // "profiling" give "_HTTP.7580.profiling".
  const std::string subject = "_HTTP." + std::to_string(httpPort) + "." + page;
  vexaMsg_SetSendSubject(request, subject.c_str());
  vexaMsg_AddStringEx(request, "method", "GET", 0);
  // A null host leaves the field out altogether, which is how a request without a Host header is
  // made.
  if (host != nullptr) vexaMsg_AddStringEx(request, "host", host, 0);
  // The "qv-meta" message tells the page where a request came from: whether it arrived over HTTPS,
  // and the peer's address and port in network byte order. Leaving it out is a case of its own,
  // tested in ErrorPagesAreExactAndCountTheirTerminator.
  if (withMeta) {
    vexaMsg meta = nullptr;
    vexaMsg_Create(&meta);
    vexaMsg_AddBoolEx(meta, "ssl", ssl ? 1 : 0, 0);
    vexaMsg_AddIPAddr32Ex(meta, "addr", peer, 0);
    vexaMsg_AddIPPort16Ex(meta, "port", htons(40000), 0);
    vexaMsg_AddMsgEx(request, "qv-meta", meta, 0);
    vexaMsg_Destroy(meta);
  }
  vexaMsg reply = nullptr;
  std::optional<std::string> data;
  // If the send fails, no reply comes within the limit or the reply has no "data", the result
  // stays empty. Most callers turn that into an empty string with value_or, which then fails their
  // comparison.
  if (vexaTransport_SendRequest(VEXA_PROCESS_TRANSPORT, request, &reply, 60) == VEXA_SUCCESS) {
    const void* bytes = nullptr;
    uint32_t size = 0;
    if (vexaMsg_GetOpaqueEx(reply, "data", &bytes, &size, 0) == VEXA_SUCCESS)
      data = std::string(static_cast<const char*>(bytes), size);
    // The bytes have been copied into the string by now, so the result does not depend on the
    // reply.
    vexaMsg_Destroy(reply);
  }
  vexaMsg_Destroy(request);
  return data;
}

// A page of the test on the administration queue whose handler runs one
// of the framework's services.
class TestPage {
 public:
  // Registers the handler under the given name on the administration queue, where the page can
  // then be fetched like a built-in one. The object must live until the last fetch of that page.
  // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  TestPage(const char* name, HttpPageHandler handler) {
    EXPECT_EQ(qvhttp_CreatePageListener(httpInterface(), &listener_, httpAdminQueue(), handler,
                                        name, nullptr),
              VEXA_SUCCESS);
  }
  // A listener that could not be created is still zero and is not destroyed.
  ~TestPage() {
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
  }

 private:
  vexaEvent listener_ = 0;
};

// ---- Data of the builds ---------------------------------------------------

std::vector<std::string> names(std::span<const HttpPageRow> rows) {
  // Keeps the order of the table, since the tests below compare order as well as content.
  std::vector<std::string> out;
  for (const HttpPageRow& row : rows) out.push_back(row.name);
  return out;
}

// The vectors are compared element by element, so moving a row fails this test just as adding or
// removing one does.
TEST(HttpPageTables, ListTheRowsOfEachBuild) {
  EXPECT_EQ(names(httpPageTable(HttpBuildKind::kQvd)),
            (std::vector<std::string>{"current_log", "profiling", "set_profiling", "dump_pools"}));
  EXPECT_EQ(names(httpPageTable(HttpBuildKind::kQvsd)),
            (std::vector<std::string>{"daemon_parameters",
                                      "security-configure",
                                      "xml_config",
                                      "xml_config_set",
                                      "logout",
                                      "current_log",
                                      "profiling",
                                      "set_profiling",
                                      "dump_pools",
                                      "sd_set_default",
                                      "sd_networks_services",
                                      "sd_add_network_service",
                                      "sd_remove_networks_services",
                                      "sd_subjects",
                                      "sd_add_subject",
                                      "sd_remove_subjects",
                                      "sd_edit_users",
                                      "sd_add_user",
                                      "sd_set_user_password",
                                      "sd_edit_user_certificates",
                                      "sd_add_user_certificate"}));
  // The 25 rows equal the 13 of the routing build plus the 12 rows in the secure list above whose
  // names begin with "sd_".
  EXPECT_EQ(httpPageTable(HttpBuildKind::kQvsrd).size(), 25u);
  const auto routing = names(httpPageTable(HttpBuildKind::kQvrd));
  // An assertion and not an expectation, because calling back() on an empty vector would be
  // undefined.
  ASSERT_EQ(routing.size(), 13u);
  EXPECT_EQ(routing.back(), "border_config");
  EXPECT_EQ(httpFixedPages(HttpBuildKind::kQvd).size(), 17u);
  EXPECT_EQ(httpFixedPages(HttpBuildKind::kQvsd).size(), 17u);
  EXPECT_EQ(httpFixedPages(HttpBuildKind::kQvrd).size(), 34u);
  // Pins the place of the row as well as its presence; index 13 lies within the 17 rows expected
  // above. The std::string makes this a comparison of texts, not of pointers.
  EXPECT_EQ(httpFixedPages(HttpBuildKind::kQvd)[13].name, std::string("_error.404"));
}

// Checks two independent properties of a row: the page kind, which decides between HTTP and HTTPS,
// and whether a login is required. The two do not follow from each other:
// "router_connection_state" is an information page that still needs a login, while "local_subs" is
// one that does not.
TEST(HttpPageTables, GuardsFollowThePageKind) {
  struct Guard {
    const char* page;
    int32_t preCheck;
    bool login;
  };
  // These are looked up in the secure routing build only, as its table holds routing pages and
  // "sd_" pages together.
  const Guard guards[] = {{"daemon_parameters", kConfigurationPage, true},
                          {"current_log", kInformationPage, false},
                          {"dump_pools", kConfigurationPage, true},
                          {"sd_add_user", kConfigurationPage, true},
                          {"router_connection_state", kInformationPage, true},
                          {"local_subs", kInformationPage, false},
                          {"border_config", kConfigurationPage, true}};
  for (const Guard& guard : guards) {
    // Without this flag a page that had vanished from the table would pass, because the loop would
    // simply find nothing to compare.
    bool found = false;
    for (const HttpPageRow& row : httpPageTable(HttpBuildKind::kQvsrd)) {
      if (std::string(row.name) != guard.page) continue;
      found = true;
      EXPECT_EQ(row.preCheck, guard.preCheck) << guard.page;
      EXPECT_EQ(row.login, guard.login) << guard.page;
    }
    EXPECT_TRUE(found) << guard.page;
  }
  for (const HttpPageRow& row : httpFixedPages(HttpBuildKind::kQvrd)) {
    const std::string name = row.name;
    if (name == "index.html" || name == "copyright" || name == "neighbors_state") {
      EXPECT_EQ(row.preCheck, kInformationPage) << name;
    }
    // These rows carry no page kind, so the same row serves over HTTP and HTTPS: a style sheet, an
    // error page and an image are needed by pages on either side.
    if (name == "stylesheet.css" || name == "_error.404" || name == "images.whoisqv") {
      EXPECT_EQ(row.preCheck, kNoPreCheck) << name;
    }
    if (name == "add_router") {
      EXPECT_TRUE(row.login && row.preCheck == kConfigurationPage);
    }
  }
}

// The bold tag opens after the first quote mark and closes after the second, so 'ann' becomes
// '<b>ann'</b> with the closing mark inside the bold part. Only the first full stop gets a "<br>";
// the one after "Try 'bob'" stays plain.
TEST(HttpText, MarkupBreaksAfterTheFirstDotAndBoldsQuotedNames) {
  char buffer[128];
  httpMarkupDescription("User 'ann' exists. Try 'bob'. Or not.", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "User '<b>ann'</b> exists.<br> Try '<b>bob'</b>. Or not.");
  // With 10 bytes there are 10, 9, 8 and 7 left before a, b, c and d, and only 6 before e, so four
  // characters and the terminator come out.
  char small[10];
  httpMarkupDescription("abcdefghijkl", small, sizeof small);
  EXPECT_STREQ(small, "abcd") << "copying stops while fewer than 7 bytes remain";
  EXPECT_STREQ(httpVersionText(), "8.5.2");
}

// ---- The plain daemon -----------------------------------------------------

class PlainAdmin : public ::testing::Test {
 protected:
  // Starts one daemon for the whole suite, so whatever a test changes in it is seen by the tests
  // after it. The build is kept in a static member and completed with its administration before
  // the daemon receives a pointer to it.
  static void SetUpTestSuite() {
    build_ = plainDaemonBuild();
    build_.administration = httpAdministration({HttpBuildKind::kQvd});
    daemon_ = new InProcessDaemon(&build_);
    port_ = freePort();
    // The host-lookup listener listens on a subject nobody sends to: the
    // hosts the tests enter are never looked up, so no name query leaves
    // the machine.
    setHostLookupSubjectForTest("TEST.HOST.LOOKUP.UNUSED");
    const vexaStatus started = daemon_->start({"-http", "127.0.0.1:" + std::to_string(port_)});
    // Restored before the assertion, because a failed ASSERT returns at once and would leave the
    // test subject set for the daemons of later suites.
    setHostLookupSubjectForTest(nullptr);
    ASSERT_EQ(started, VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    // The pointer is cleared so that a later set-up does not meet a deleted daemon.
    delete daemon_;
    daemon_ = nullptr;
  }
  // The Host value a browser on this machine would send. It names the loopback address, so it
  // satisfies the check that configuration pages make of the Host header.
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  static inline DaemonBuild build_;
  static inline InProcessDaemon* daemon_ = nullptr;
  static inline uint16_t port_ = 0;
};

// The alerts of service_detail, from alert records put into a service:
// at most 50, newest first, bold while younger than 300 seconds on the
// library clock, red for types 0, 2, 3 and 5, with their hosts.
TEST_F(PlainAdmin, ServiceAlertsShowNewestFirstBoldWhileYoungAndRedByType) {
  // The service comes back from serviceForClient locked, which is why the records below are added
  // without locking first and the first lock call is an unlock.
  DaemonService* service = nullptr;
  ASSERT_EQ(serviceForClient(&service, "7533", nullptr), VEXA_SUCCESS);
  const auto now = static_cast<int64_t>(vexa::clock::now());
  in_addr reporter{};
  inet_pton(AF_INET, "10.1.2.3", &reporter);
  // These 55 old records overfill the list: with the three added after them there are 58, so a
  // page of 50 shows the three and 47 of these.
  for (int i = 0; i < 55; ++i) service->statistics.alerts.push_back({now - 900, 6, {}});
  // At 400 seconds this one is past the 300 for bold. The same address is given twice and is
  // expected twice in the text, so reporters are not merged.
  service->statistics.alerts.push_back({now - 400, 1, {reporter.s_addr, reporter.s_addr}});
  service->statistics.alerts.push_back({now - 10, 3, {}});
  // There is no text for type 16, so the newest entry must read "Invalid alert type.". Being the
  // last one added, it must also be the first one shown.
  service->statistics.alerts.push_back({now - 5, 16, {}});
  // The lock is given up before the fetch, so that the daemon can read the service while it
  // answers.
  serviceUnlock(service);
  const Response response = fetchPage(port_, getRequest("service_detail?7533", host()));
  const std::string& page = response.body;
  const size_t invalid = page.find("Invalid alert type.");
  const size_t loss = page.find("<font color=#A00000>Inbound data loss has occurred.</font></b>");
  const size_t rejected = page.find(
      " : Rejected retransmission requests from remote daemon. (10.1.2.3, 10.1.2.3)</font>");
  ASSERT_NE(invalid, std::string::npos) << page;
  ASSERT_NE(loss, std::string::npos) << page;
  ASSERT_NE(rejected, std::string::npos) << page;
  EXPECT_LT(invalid, loss) << "newest first";
  EXPECT_LT(loss, rejected);
  // Searching backwards from the alert's text finds the opening tag of its own entry. The part
  // between the two is that entry's markup, so bold or red from a neighbouring entry cannot be
  // mistaken for it.
  const size_t entry = page.rfind("<font color=#000000>", rejected);
  EXPECT_EQ(page.substr(entry, rejected - entry).find("<b>"), std::string::npos)
      << "older than 300 seconds: not bold";
  EXPECT_EQ(page.substr(entry, rejected - entry).find("#A00000"), std::string::npos)
      << "type 1 is not red";
  const size_t young = page.rfind("<font color=#000000>", loss);
  // 23 is the length of the compared text: 20 characters for the font tag and 3 for "<b>".
  EXPECT_EQ(page.compare(young, 23, "<font color=#000000><b>"), 0) << "young: bold";
  // Each entry opens with one black font tag, so counting those tags counts the alerts shown.
  size_t entries = 0;
  for (size_t at = page.find("<font color=#000000>"); at != std::string::npos;
       at = page.find("<font color=#000000>", at + 1))
    ++entries;
  EXPECT_EQ(entries, 50u);
  // The test's records are removed under the lock. Then the service is destroyed, and the
  // reference is released last, because the pointer is still used by the calls before it.
  serviceLock(service);
  service->statistics.alerts.clear();
  serviceUnlock(service);
  serviceDestroy(service, false);
  serviceRelease(service);
}

// The host list of a service that heard two daemons at TEST-NET
// addresses: the one without a name shows "[unresolved]" and links only
// its address; the name and version of the other, holding markup, are
// escaped inside its link.
TEST_F(PlainAdmin, HostsWithoutANameShowUnresolvedAndTheirTextsEscaped) {
  DaemonService* service = nullptr;
  ASSERT_EQ(serviceForClient(&service, "7534", nullptr), VEXA_SUCCESS);
  // The lock is given back at once, since onHostMessage is called below without holding it.
  serviceUnlock(service);
  struct Heard {
    const char* address;
    const char* hex;
    const char* version;
  };
  // The hex column is the address byte by byte: 198, 51, 100 and 7 are C6, 33, 64 and 07. The
  // first version loses its "(build 7)" on the page, whereas the second keeps the part after its
  // space.
  const Heard heard[] = {{"198.51.100.7", "C6336407", "8.5.2 (build 7)"},
                         {"198.51.100.8", "C6336408", "8.5<b>&\"x\" Beta"}};
  for (const Heard& each : heard) {
    in_addr address{};
    inet_pton(AF_INET, each.address, &address);
    vexaMsg advisory = nullptr;
    ASSERT_EQ(vexaMsg_Create(&advisory), VEXA_SUCCESS);
    // A host's start advisory carries its address twice, as hex at the end of the subject and in
    // network byte order in "hostaddr", so both must name the same host.
    vexaMsg_SetSendSubject(advisory,
                           (std::string("_QV.INFO.SYSTEM.HOST.START.") + each.hex).c_str());
    vexaMsg_AddIPAddr32Ex(advisory, "hostaddr", address.s_addr, 0);
    vexaMsg_AddStringEx(advisory, "ver", each.version, 0);
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 01:02:05. The check below stops
    // at "01:02:0", so up to four more seconds may pass before the page is made.
    vexaMsg_AddU32Ex(advisory, "up", 3725, 0);
    vexaMsg_AddIPAddr32Ex(advisory, "httpaddr", address.s_addr, 0);
    vexaMsg_AddIPPort16Ex(advisory, "httpport", htons(7580), 0);
    onHostMessage(service, advisory, false);
    vexaMsg_Destroy(advisory);
  }
  in_addr named{};
  inet_pton(AF_INET, "198.51.100.8", &named);
  serviceLock(service);
  HostRecord* record = findHostRecord(service, named.s_addr, 0);
  // The name is set by hand because host lookups are switched off in this suite. Its markup
  // characters test the escaping, and the 4096 letters test that a very long name reaches the page
  // uncut. The other host gets no name and so stays "[unresolved]".
  if (record != nullptr) record->name = "evil<\"&> " + std::string(4096, 'h');
  serviceUnlock(service);
  // Checked only after the unlock, since a failed ASSERT returns and would otherwise leave the
  // service locked.
  ASSERT_NE(record, nullptr);

  const std::string page = fetchPage(port_, getRequest("hosts?7534", host())).body;
  // Its uptime: the 3725 seconds the advisory gave and the few since.
  EXPECT_NE(page.find("<tr><td>[unresolved]</td><td><a "
                      "href=http://198.51.100.7:7580/service_detail?7534>198.51.100.7</a></td>"
                      "<td>8.5.2</td><td>01:02:0"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr><td><a href=http://198.51.100.8:7580/service_detail?7534>"
                      "evil&lt;&quot;&amp;&gt;&nbsp;" +
                      std::string(4096, 'h') +
                      "</a></td><td><a href=http://198.51.100.8:7580/service_detail?7534>"
                      "198.51.100.8</a></td><td>8.5&lt;b&gt;&amp;&quot;x&quot;&nbsp;Beta</td>"),
            std::string::npos)
      << page;
  // Catches the raw name anywhere on the page, not only in the row matched above.
  EXPECT_EQ(page.find("evil<"), std::string::npos);
  serviceDestroy(service, false);
  serviceRelease(service);
}

// Ports and addresses are published in network byte order, hence htons and htonl on the expected
// side. A build without HTTPS publishes port zero and logs no line for it.
TEST_F(PlainAdmin, LogsTheHttpUrlAndPublishesItsAddress) {
  const AdminAddresses published = publishedAdminAddresses();
  EXPECT_EQ(published.httpPort, htons(port_));
  EXPECT_EQ(published.httpAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(published.httpsPort, 0);
  EXPECT_EQ(published.httpUrl, "http://" + published.httpHost + ":" + std::to_string(port_) + "/");
  EXPECT_TRUE(daemon_->waitForLog("Http interface - " + published.httpUrl + "\n"));
  EXPECT_EQ(daemon_->logText().find("Https interface"), std::string::npos);
}

// One request and the error page it must bring. The body is a pointer to one of the shared texts
// above, and the target has no leading slash because getRequest adds it.
struct PageCase {
  const char* request;  // target of the GET
  const char* subtitle;
  const std::string* body;
};

TEST_F(PlainAdmin, ErrorPagesAreExactAndCountTheirTerminator) {
  const PageCase cases[] = {
      {"no_such_page", "Not Found", &kNotFoundBody},
      {"_error.404", "Not Found", &kNotFoundBody},
      // Pages of other builds.
      {"daemon_parameters", "Not Found", &kNotFoundBody},
      {"sd_edit_users?x=1", "Not Found", &kNotFoundBody},
  };
  for (const PageCase& c : cases) {
    const Response response = fetchPage(port_, getRequest(c.request, host()));
    const std::string expected = errorFrame("Communications Daemon", c.subtitle, *c.body);
    EXPECT_EQ(response.body, expected) << c.request;
    // The expected size includes the terminating zero byte, so a server that left it out of the
    // count would fail here even if the visible page were right.
    EXPECT_EQ(contentLength(response), std::to_string(expected.size())) << c.request;
    EXPECT_NE(response.head.find("Content-Type: text/html\r\n"), std::string::npos);
  }
  // A page that gets no "qv-meta" must answer with a server error, not with its content, even
  // though the Host value is a valid one.
  const std::optional<std::string> noMeta =
      ask(port_, "profiling", false, 0, false, host().c_str());
  ASSERT_TRUE(noMeta);
  EXPECT_EQ(*noMeta, errorFrame("Communications Daemon", "Server Error", kServerErrorBody));
}

// Sends a fixed title and body through the common frame. The "<Test>" shows that the title is
// inserted as given; a handler whose title holds outside text must escape it first.
void frameHandler(vexaEvent, vexaMsg request, void*) {
  httpSendFrame(request, "Frame <Test>", "<p>the body</p>");
}

TEST_F(PlainAdmin, TheFrameFillsEveryPlaceholder) {
  TestPage page("test_frame", frameHandler);
  const Response response = fetchPage(port_, getRequest("test_frame", host()));
  ASSERT_TRUE(response.complete);
  // The date and time are the only part of the page that changes between runs, so they are
  // replaced by a fixed text before the exact comparison.
  std::string body = std::regex_replace(
      response.body, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"),
      "DATE TIME");
  const std::string host = hostName();
  const std::string expected =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
      "\"http://www.w3.org/TR/html4/loose.dtd\">\n<html>\n<head>\n"
      "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n<meta>\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"/stylesheet.css\">\n"
      "<title>NOX/QV [qvd-" +
      host +
      "] Frame <Test></title>\n</head>\n<body>\n"
      "<table width=\"645\" align=\"center\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">\n"
      "<tr><td colspan=\"3\"><img src=\"/images/vexa_img\" alt=\"NOX/QV\" "
      "border=\"0\">&nbsp;<font size=\"4\"><b>[" +
      host +
      "]</b></font></td></tr>\n"
      "<tr><td colspan=\"3\" bgcolor=\"#000066\"><font color=\"#FFFFFF\"><b>&nbsp;Communications "
      "Daemon - 8.5.2</b></font></td></tr>\n"
      "<tr><td colspan=\"3\" align=\"right\"><font size=\"2\">DATE TIME</font></td></tr>\n"
      "<tr>\n<td width=\"109\" valign=\"top\"><font size=\"2\">\n"
      "<b>State:</b><br>\n<a href=\"index.html\">General Information</a><br>\n"
      "<a href=\"clients\">Clients</a><br>\n<a href=\"services\">Services</a><br>\n<br>\n"
      "<b>Miscellaneous:</b><br>\n<a href=\"current_log\">Current Log</a><br>\n"
      "<a href=\"copyright\">Copyright</a><br>\n"
      "<a href=\"https://www.noxvelorin.example/products/\">NOX/Velorin Products</a><br>\n"
      "</font></td>\n<td width=\"1\" bgcolor=\"#008080\"></td>\n"
      "<td width=\"535\" valign=\"top\">\n<p>the body</p>\n</td>\n</tr>\n</table>\n</body>\n"
      "</html>\n" +
      std::string(1, '\0');
  EXPECT_EQ(body, expected);
  // Measured on the page as received, not on "body", because replacing the 19 characters of the
  // date with "DATE TIME" made that copy shorter.
  EXPECT_EQ(contentLength(response), std::to_string(response.body.size()));
}

// The frames of the four builds: the build tag in the title, the daemon
// kind in the bar and each build's navigation, as the page tables give
// them; the error frame has the tag and kind and no navigation.
TEST(HttpFrames, EachBuildHasItsTagKindAndNavigation) {
  // Works on the frame texts before a page is made, so placeholders such as $_HOSTNAME_$ are still
  // in them and no daemon is needed. The lists are in page order, since linksOf returns the links
  // as they appear.
  const std::vector<std::string> routingState = {
      "index.html", "clients", "local_networks_state", "neighbors_state", "services"};
  const std::vector<std::string> daemonState = {"index.html", "clients", "services"};
  struct Case {
    HttpBuildKind kind;
    const char* tag;
    const char* daemonKind;
    std::vector<std::string> state, configuration;
    bool logout;
  };
  const Case cases[] = {
      {HttpBuildKind::kQvsrd, "qvrd", "Secure Routing Daemon", routingState,
       {"daemon_parameters", "routers", "xml_config", "sd_edit_users", "sd_networks_services",
        "sd_subjects", "certificates"},
       true},
      {HttpBuildKind::kQvrd, "qvrd", "Routing Daemon", routingState,
       {"daemon_parameters", "routers", "xml_config", "certificates"}, true},
      {HttpBuildKind::kQvsd, "qvd", "Secure Daemon", daemonState,
       {"daemon_parameters", "xml_config", "sd_edit_users", "sd_networks_services", "sd_subjects",
        "certificates"},
       true},
      {HttpBuildKind::kQvd, "qvd", "Communications Daemon", daemonState, {}, false},
  };
  // The pages a section links to, in order: the section runs from its
  // heading to the next "<b>".
  auto linksOf = [](const std::string& frame, const std::string& heading) {
    std::vector<std::string> pages;
    const size_t start = frame.find("<b>" + heading + "</b>");
    if (start == std::string::npos) return pages;
    // The search starts 3 characters on to pass the heading's own "<b>". If no other "<b>"
    // follows, end is npos and substr stops at the end of the frame, so the last section works
    // too.
    const size_t end = frame.find("<b>", start + 3);
    static const std::regex link("<a href=\"([^\"]+)\">");
    // Kept in a named string because the regex iterator refers to its characters for as long as
    // the loop runs.
    const std::string section = frame.substr(start, end - start);
    for (std::sregex_iterator at(section.begin(), section.end(), link), last; at != last; ++at)
      pages.push_back((*at)[1].str());
    return pages;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemonKind);
    const std::string frame = httpMainFrameText(c.kind);
    EXPECT_NE(frame.find(std::string("<title>NOX/QV [") + c.tag + "-$_HOSTNAME_$] $_SUBTITLE_$"),
              std::string::npos);
    EXPECT_NE(frame.find(std::string("&nbsp;") + c.daemonKind + " - $_VERSION_$"),
              std::string::npos);
    EXPECT_EQ(linksOf(frame, "State:"), c.state);
    EXPECT_EQ(linksOf(frame, "Configuration:"), c.configuration);
    // The placeholder for the log-out link must be present exactly in the builds that have a
    // login, so its absence is checked for the plain daemon too.
    EXPECT_EQ(frame.find("$_LOGOUT_LINK_$") != std::string::npos, c.logout);
    // This also fails when the first placeholder is absent, because npos is not less than any
    // position.
    EXPECT_LT(frame.find("$_ISMANAGED_$"), frame.find("<b>Miscellaneous:</b>"));
    EXPECT_EQ(linksOf(frame, "Miscellaneous:").front(), "current_log");
    const std::string error = httpErrorFrameText(c.kind);
    EXPECT_NE(error.find(std::string("<title>NOX/QV [") + c.tag + "-$_HOSTNAME_$]"),
              std::string::npos);
    EXPECT_NE(error.find(c.daemonKind), std::string::npos);
    EXPECT_EQ(error.find("State:"), std::string::npos) << "no navigation";
  }
}

TEST_F(PlainAdmin, NeverRedirectsAndHasNoLogin) {
  char error[256] = {};
  char token[] = "YWUkaM59x0YpbvG0";  // admin:secret
  // An administrator is defined first to show that this build asks for no credentials even then.
  ASSERT_EQ(addAdminUser("admin", token, error, sizeof error), VEXA_SUCCESS) << error;
  const std::string notFound = errorFrame("Communications Daemon", "Not Found", kNotFoundBody);
  // An information page marked as HTTPS, and a configuration page over
  // HTTP with a form, each from this host.
  EXPECT_NE(ask(port_, "current_log", true, htonl(INADDR_LOOPBACK), true, host().c_str())
                .value_or("")
                .find("] Current Log</title>"),
            std::string::npos);
  // The form body "funcs=1" is 7 bytes long, as Content-Length says. The fetch of "profiling" that
  // follows shows that the form took effect: the box is checked there.
  const Response post = fetchPage(
      port_, "POST /set_profiling HTTP/1.0\r\nHost: " + host() +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"
                 "\r\nfuncs=1");
  EXPECT_NE(post.body.find("] Profiling Configuration</title>"), std::string::npos) << post.body;
  EXPECT_NE(
      fetchPage(port_, getRequest("profiling", host())).body.find("funcs\" value=\"1\" checked>"),
      std::string::npos)
      << "no credentials asked for";
  // The daemon is shared by the suite, so the administrator is removed for the tests that follow.
  ASSERT_EQ(deleteAdminUser("admin", error, sizeof error), VEXA_SUCCESS);
}

// Two things must both point to this host before a configuration page answers: the peer address
// and the Host header. A local Host from a foreign peer is refused, and so is a foreign or absent
// Host from the loopback address.
TEST_F(PlainAdmin, ConfigurationPagesAnswerOnlyThisHost) {
  const std::string refused = errorFrame("Communications Daemon", "User Error",
                                         userErrorBox("Not permitted", kNoLoginLocalOnlyCell));
  // The pool dump answers with the log page.
  const std::string logPage = "] Current Log</title>";
  in_addr other{};
  inet_pton(AF_INET, "10.231.7.9", &other);
  struct Case {
    uint32_t peer;
    const char* host;
    const std::string* page;
  };
  const std::string local = host();
  const std::string named = std::string("localhost:") + std::to_string(port_);
  const std::string own = hostName() + ":80";
  // The accepted rows show how loosely "this host" is read: the loopback address, "localhost" or
  // the machine's own name, with a port that need not be the server's or with none, and other
  // loopback addresses such as 127.0.0.5.
  const Case cases[] = {
      {other.s_addr, local.c_str(), &refused},
      {htonl(INADDR_LOOPBACK), "attacker.example", &refused},
      {htonl(INADDR_LOOPBACK), "10.231.7.9:80", &refused},
      {htonl(INADDR_LOOPBACK), nullptr, &refused},
      {htonl(INADDR_LOOPBACK), local.c_str(), &logPage},
      {htonl(INADDR_LOOPBACK), named.c_str(), &logPage},
      {htonl(INADDR_LOOPBACK), own.c_str(), &logPage},
      {htonl(0x7f000005), "127.0.0.5", &logPage},
  };
  for (const Case& c : cases) {
    const std::string got = ask(port_, "dump_pools", true, c.peer, false, c.host).value_or("");
    // The address of the expected text tells the two kinds of case apart. The refusal is compared
    // whole, while the log page is only searched for its title, because its content varies.
    if (c.page == &refused)
      EXPECT_EQ(got, refused) << (c.host != nullptr ? c.host : "(no host)");
    else
      EXPECT_NE(got.find(logPage), std::string::npos) << (c.host != nullptr ? c.host : "(no host)");
  }
  EXPECT_NE(ask(port_, "current_log", true, other.s_addr, false, "attacker.example")
                .value_or("")
                .find(logPage),
            std::string::npos)
      << "information pages answer anyone";
  EXPECT_TRUE(daemon_->waitForLog(
      "Warning: the configuration pages have no login; they answer only requests from this "
      "host."));
}

// ---- A secure daemon's build ------------------------------------------------

struct UseRegistration {
  // Remembers the last call that the build made to recordUse and how many calls there were.
  std::string label;
  bool withCallback = false;
  int count = 0;
};
// Global because the hook is a plain function and gets no pointer to the test.
UseRegistration registered;

void recordUse(const char* label, bool withCallback) {
  registered.label = label;
  registered.withCallback = withCallback;
  ++registered.count;
}

// Counts only calls that pass the daemon's HTTP interface and its administration queue, so a count
// of 1 shows both that the hook ran and that it got the right arguments. The count is not reset
// between daemons.
int pagesRegistered = 0;
vexaStatus recordPages(vexaObjectId interface, vexaQueue queue) {
  if (interface == httpInterface() && queue == httpAdminQueue()) ++pagesRegistered;
  return VEXA_SUCCESS;
}

// Stands in for the TLS filter of the HTTPS role.
void registerPassThroughHttpsFilter() {
  // Registration holds for the whole process, while two suites come through here. The flag is set
  // only when the call returns 1, so a failed registration is tried again by the next suite.
  static bool done = false;
  if (done) return;
  // Everything except the type stays zero: the filter has no functions of its own, and the bytes
  // pass through unchanged.
  vexaTcpSocketGuilding filter{};
  filter.type = kHttpsFilter;
  done = __vexaTcpSocket_RegisterGuilding(&filter) == 1;
}

class SecureAdmin : public ::testing::Test {
 protected:
  // The filter has to be registered before the daemon starts, because the HTTPS port needs it as
  // soon as it opens. The two hooks given to the administration let the tests see what the secure
  // build registers.
  static void SetUpTestSuite() {
    registerPassThroughHttpsFilter();
    build_ = plainDaemonBuild();
    build_.administration = httpAdministration({HttpBuildKind::kQvsd, recordUse, recordPages});
    daemon_ = new InProcessDaemon(&build_);
    http_ = freePort();
    https_ = freePort();
    ASSERT_EQ(daemon_->start({"-http", "127.0.0.1:" + std::to_string(http_), "-https",
                              "127.0.0.1:" + std::to_string(https_)}),
              VEXA_SUCCESS);
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static std::string host() { return "127.0.0.1:" + std::to_string(http_); }
  static std::string secureHost() { return "127.0.0.1:" + std::to_string(https_); }
  // Read from the published addresses at each call, because they exist only once the daemon has
  // started. Redirects must carry these URLs, not the Host value of the request.
  static std::string httpUrl() { return publishedAdminAddresses().httpUrl; }
  static std::string httpsUrl() { return publishedAdminAddresses().httpsUrl; }

  static inline DaemonBuild build_;
  static inline InProcessDaemon* daemon_ = nullptr;
  static inline uint16_t http_ = 0, https_ = 0;
};

// The two hooks have run by the time start returns, so their records can be checked without
// waiting; the log lines are waited for.
TEST_F(SecureAdmin, StartsBothInterfacesAndRegistersTheHttpsUse) {
  EXPECT_EQ(registered.label, "HTTPS (between daemon and Web browser)");
  EXPECT_TRUE(registered.withCallback);
  EXPECT_EQ(pagesRegistered, 1);
  const AdminAddresses published = publishedAdminAddresses();
  EXPECT_EQ(published.httpsPort, htons(https_));
  EXPECT_EQ(published.httpsUrl,
            "https://" + published.httpsHost + ":" + std::to_string(https_) + "/");
  EXPECT_TRUE(daemon_->waitForLog("Http interface - " + published.httpUrl + "\n"));
  EXPECT_TRUE(daemon_->waitForLog("Https interface - " + published.httpsUrl + "\n"));
  EXPECT_TRUE(daemon_->waitForLog("Warning: no administrator is defined;"));
}

TEST_F(SecureAdmin, ConfigurationPagesOverHttpAreRedirectedToHttps) {
  struct Case {
    std::string target;
    std::string location;
  };
  // The query is carried along but made fit for a quoted attribute: "&" turns into "&amp;", while
  // quotes and angle brackets are percent-encoded. So "> becomes %22%3E and '1' becomes %271%27,
  // whereas parentheses and the slash stay as they are.
  const Case cases[] = {
      {"daemon_parameters", "daemon_parameters"},
      {"daemon_parameters?a=1&b=two", "daemon_parameters?a=1&amp;b=two"},
      {"sd_subjects?x=\"><script>alert('1')</script>",
       "sd_subjects?x=%22%3E%3Cscript%3Ealert(%271%27)%3C/script%3E"},
  };
  for (const Case& c : cases) {
    const Response response = fetchPage(http_, getRequest(c.target, host()));
    EXPECT_EQ(response.body, redirectPage(httpsUrl() + c.location)) << c.target;
    EXPECT_EQ(contentLength(response), std::to_string(response.body.size()));
  }
}

void craftedNameHandler(vexaEvent, vexaMsg request, void*) {
  // Zero lets the request go on. Otherwise the check has already sent the answer, here the
  // redirect, and the handler must not send a second one.
  if (httpCheckSecureAccess(request, "page\"><b>\xff", kConfigurationPage) == 0)
    httpSendNotFound(request);
}

// The handler supplies the odd page name itself, so this tests the encoding of the name apart from
// that of the query. A byte outside ASCII such as 0xFF becomes %FF.
TEST_F(SecureAdmin, ACraftedPageNameOrHostIsEncodedOrRefused) {
  TestPage page("test_crafted", craftedNameHandler);
  EXPECT_EQ(fetchPage(http_, getRequest("test_crafted", host())).body,
            redirectPage(httpsUrl() + "page%22%3E%3Cb%3E%FF"));
  const std::string serverError = errorFrame("Secure Daemon", "Server Error", kServerErrorBody);
  // A Host value is refused if it holds a quote, a space or a slash, or if its name has 64
  // characters. The check after the loop shows that 63 are still accepted, and that the redirect
  // goes to the published name even then.
  for (const std::string& bad : {std::string("evil\"><x"), std::string("a b"), std::string(64, 'h'),
                                 std::string("host/path")})
    EXPECT_EQ(fetchPage(http_, getRequest("daemon_parameters", bad)).body, serverError) << bad;
  EXPECT_EQ(fetchPage(http_, getRequest("daemon_parameters", std::string(63, 'h'))).body,
            redirectPage(httpsUrl() + "daemon_parameters"));
}

// A refresh makes the browser send a GET, which could not carry the form's fields, so a POST is
// answered with an error instead of a redirect. The body "user=anne" is the 9 bytes announced.
TEST_F(SecureAdmin, APostToAConfigurationPageOverHttpIsAServerError) {
  const Response response = fetchPage(
      http_, "POST /security-configure HTTP/1.0\r\nHost: " + host() +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n"
                 "\r\nuser=anne");
  EXPECT_EQ(response.body, errorFrame("Secure Daemon", "Server Error", kServerErrorBody));
}

// The redirect works in the other direction for information pages, and the query "all" is kept.
// The same page asked for over HTTP is then served directly.
TEST_F(SecureAdmin, InformationPagesOverHttpsAreRedirectedToHttp) {
  EXPECT_EQ(fetchPage(https_, getRequest("current_log?all", secureHost())).body,
            redirectPage(httpUrl() + "current_log?all"));
  EXPECT_NE(fetchPage(http_, getRequest("current_log", host())).body.find("] Current Log</title>"),
            std::string::npos);
}

TEST_F(SecureAdmin, WithoutAdministratorsConfigurationAnswersOnlyThisHost) {
  EXPECT_NE(fetchPage(https_, getRequest("daemon_parameters", secureHost()))
                .body.find("] Daemon Parameters Configuration</title>"),
            std::string::npos)
      << "no login without administrators";
  in_addr other{};
  inet_pton(AF_INET, "10.231.7.9", &other);
  // The subject carries the HTTP port, yet the request counts as HTTPS because "ssl" is set in its
  // metadata. It therefore gets past the redirect and reaches the check of the peer address.
  EXPECT_EQ(
      ask(http_, "sd_add_user", true, other.s_addr, true, secureHost().c_str()),
      errorFrame("Secure Daemon", "User Error", userErrorBox("Not permitted", kLocalOnlyCell)));
  // Here the peer is the loopback address and only the Host value is foreign, which is enough for
  // the same refusal.
  EXPECT_EQ(
      fetchPage(https_, getRequest("daemon_parameters", "vexa.example:443")).body,
      errorFrame("Secure Daemon", "User Error", userErrorBox("Not permitted", kLocalOnlyCell)));
}

// ---- The login ------------------------------------------------------------

std::string tokenOf(const std::string& name, const std::string& password) {
  // The token is the Base64 form of "name:password". The same text is given to addAdminUser and
  // sent in the header, so both sides must build it here.
  char token[256];
  EXPECT_EQ(qvhttp_Base64Encode((name + ":" + password).c_str(), token, sizeof token),
            VEXA_SUCCESS);
  return token;
}

class LoginAdmin : public SecureAdmin {
 protected:
  static void SetUpTestSuite() {
    // Runs the whole set-up of the base suite, so this suite gets a fresh daemon of its own in the
    // inherited static members. The administrators are added only once that daemon has started.
    SecureAdmin::SetUpTestSuite();
    char error[256] = {};
    ASSERT_EQ(addAdminUser("anne", tokenOf("anne", "pw-a").c_str(), error, sizeof error),
              VEXA_SUCCESS);
    ASSERT_EQ(addAdminUser("bert", tokenOf("bert", "pw-b").c_str(), error, sizeof error),
              VEXA_SUCCESS);
    // The clock moves only forward from here until the daemon stops.
    vexa::clock::freezeAt(vexa::clock::now());
  }
  // Ends in CR LF so that it can be passed to getRequest as its extra headers.
  static std::string as(const std::string& name, const std::string& password) {
    return "Authorization: Basic " + tokenOf(name, password) + "\r\n";
  }
  // Goes over HTTPS, because over HTTP the page would answer with a redirect before any login was
  // looked at.
  static Response page(const std::string& headers) {
    return fetchPage(https_, getRequest("daemon_parameters", secureHost(), headers));
  }
};

// Each request costs one credential hash at most: none without a token, a
// decoy hash for a token that names nobody.
TEST_F(LoginAdmin, BadCredentialsGetTheAuthorizationHead) {
  struct Case {
    std::string header;
    uint64_t hashes;
  };
  // A header with no token, or with no space between "Basic" and what follows, is turned down
  // without hashing. Once there is a token one hash is spent, even if it is not Base64, is 8000
  // characters long or names nobody, so an unknown name costs as much as a wrong password.
  const Case cases[] = {
      {"", 0},
      {"Authorization: Basic\r\n", 0},
      {"Authorization: BasicYW5uZTpwdy1h\r\n", 0},
      {"Authorization: Basic ***not base64***\r\n", 1},
      {"Authorization: Basic " + std::string(8000, 'A') + "\r\n", 1},
      {as("carl", "pw-a"), 1},
      {as("anne", "wrong"), 1},
  };
  for (const Case& c : cases) {
    // The counter runs over the whole process, so only the difference made by this one request is
    // compared.
    const uint64_t before = credentialHashCount();
    const Response response = page(c.header);
    // rfind with position 0 looks only at the start, so the status line itself must say 401.
    EXPECT_EQ(response.head.rfind("HTTP/1.0 401 ", 0), 0u) << c.header.substr(0, 60);
    EXPECT_NE(response.head.find("WWW-Authenticate: Basic realm=\"QV Daemon Administration\""),
              std::string::npos);
    EXPECT_EQ(credentialHashCount() - before, c.hashes) << c.header.substr(0, 60);
  }
}

TEST_F(LoginAdmin, OneAdministratorAtATimeFor600Seconds) {
  // An administrator who is let in sees the page itself.
  const auto admitted = [](const Response& response) {
    return response.body.find("<h3>Daemon Parameters Configuration</h3>") != std::string::npos;
  };
  const std::string busy = errorFrame(
      "Secure Daemon", "User Error",
      userErrorBox("Invalid argument",
                   "User&nbsp;'<b>anne'</b>&nbsp;is&nbsp;currently&nbsp;logged&nbsp;in,&nbsp;"
                   "please&nbsp;try&nbsp;later"));
  // Tests in this suite share one daemon and one login, so any login left from another test is
  // first made to expire.
  vexa::clock::advance(601);  // past any earlier login
  const uint64_t before = credentialHashCount();
  EXPECT_TRUE(admitted(page(as("anne", "pw-a"))));
  EXPECT_TRUE(daemon_->waitForLog("User [anne] logged in."));
  // The password is right, yet anne holds the login. The refusal must not count as activity of
  // hers or give bert a claim.
  EXPECT_EQ(page(as("bert", "pw-b")).body, busy);
  EXPECT_EQ(credentialHashCount() - before, 2u) << "one hash per request";
  vexa::clock::advance(300);
  EXPECT_TRUE(admitted(page(as("anne", "pw-a")))) << "the same administrator goes on";
  // Anne's request 300 seconds after her login started the period anew. This step makes it exactly
  // 600 seconds since that request, and she still holds the login; one second more, 601, and it is
  // free.
  vexa::clock::advance(600);
  EXPECT_EQ(page(as("bert", "pw-b")).body, busy) << "600 seconds after anne's last request";
  vexa::clock::advance(1);
  EXPECT_TRUE(admitted(page(as("bert", "pw-b"))));
  // Anne did not log out herself: her expired login is closed, with its own log line, by the time
  // bert has been let in.
  EXPECT_TRUE(daemon_->waitForLog("User [anne] logged out."));
  EXPECT_TRUE(daemon_->waitForLog("User [bert] logged in."));
  // The expected refusal now names bert, who holds the login; the rest of the page is the same.
  std::string busyBert = busy;
  busyBert.replace(busyBert.find("anne"), 4, "bert");
  EXPECT_EQ(page(as("anne", "pw-a")).body, busyBert);
}

void loggedFrameHandler(vexaEvent, vexaMsg request, void*) {
  // When the login fails, the check has answered the request itself, so the handler sends nothing
  // more.
  if (httpCheckLogin(request) == VEXA_SUCCESS) httpSendFrame(request, "Logged", "body");
}

TEST_F(LoginAdmin, TheFrameShowsTheSecureNavigationAndTheLogoutLink) {
  TestPage frame("test_logged", loggedFrameHandler);
  vexa::clock::advance(601);  // past any earlier login
  const Response response =
      fetchPage(https_, getRequest("test_logged", secureHost(), as("anne", "pw-a")));
  // The last piece spans the end of one section and the start of the next, so it also fixes the
  // place of the log-out link: after the configuration links and before "Miscellaneous".
  for (const char* piece :
       {"<title>NOX/QV [qvd-", "Secure Daemon - 8.5.2", "<b>Configuration:</b><br>\n",
        "<a href=\"daemon_parameters\">Daemon Parameters</a>",
        "<a href=\"sd_networks_services\">Networks and Services</a>",
        "<a href=\"certificates\">Certificates</a><br>\n<br>\n<a href=\"logout\">Log "
        "Out</a><br><br><b>Miscellaneous:</b>"})
    EXPECT_NE(response.body.find(piece), std::string::npos) << piece;
  // A secure daemon that does not route must not offer the routers page in its navigation.
  EXPECT_EQ(response.body.find("Routers"), std::string::npos);
}

}  // namespace
}  // namespace vexa::qvd
