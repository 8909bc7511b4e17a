// The daemon configuration pages of real daemon processes, with curl: the
// administrators of a qvsd that starts without any (the first is added
// from this host without a login, later ones by the chief administrator
// only), the profiling switches and the pool dump; the log, profiling
// and pool pages of a qvd over HTTP without a login, and its function
// profile report starting again once switched off; the XML configuration;
// and the pages of both while applications use the daemons. Tables of
// posts in order, each with the sentence its answer holds and the
// administrators that record 1003 holds afterwards. One qvsd and one qvd
// serve the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ssl_binding.h"
#include "support/admin_pages.h"
#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "support/pages_daemon.h"
#include "support/test_certificates.h"
#include "support/tls_client.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::FormField;
using vexa::test::freePort;
using vexa::test::PageClient;
using vexa::test::plainText;
using vexa::test::readFile;

constexpr int32_t kGeneralRecord = 1003, kUserRecord = 2001;
constexpr const char kUpdated[] = "Security Information Updated!";
constexpr const char kServerError[] = "The server encountered an internal error";
using Strings = std::vector<std::string>;

class ConfigurationPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = vexa::test::pagesDaemonUnavailable(false);
    if (!skip_.empty()) return;
    qvsd_ = new DaemonProcess(VEXA_QVSD_PATH);
    store_ = qvsd_->path("qvsd.store");
    ASSERT_EQ(vexa::test::writeTestStore(store_, {vexa::test::preparedSlotZero()}), 0);
    ASSERT_TRUE(vexa::test::startPagesDaemon(*qvsd_, store_, ports_));
    qvd_ = new DaemonProcess(VEXA_QVD_PATH);
    qvdListen_ = freePort();
    qvdHttp_ = freePort();
    qvd_->start({"-listen", std::to_string(qvdListen_), "-no-multicast", "-foreground", "-logfile",
                 qvd_->path("qvd.log"), "-http", "127.0.0.1:" + std::to_string(qvdHttp_)});
    ASSERT_TRUE(qvd_->waitListening(qvdHttp_)) << readFile(qvd_->path("qvd.log"));
  }
  static void TearDownTestSuite() {
    for (DaemonProcess* process : {qvsd_, qvd_}) {
      if (process != nullptr) {
        EXPECT_EQ(process->stop(), 0);
      }
      delete process;
    }
    qvsd_ = qvd_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static PageClient https(std::optional<std::string> credentials = std::nullopt) {
    return {"https://127.0.0.1:" + std::to_string(https_) + "/", std::move(credentials)};
  }
  static PageClient http() { return {"http://127.0.0.1:" + std::to_string(http_) + "/", {}}; }
  static PageClient plainDaemon() {
    return {"http://127.0.0.1:" + std::to_string(qvdHttp_) + "/", {}};
  }
  static Strings administrators() {
    Strings names;
    auto all = vexa::test::storeRecords(store_, qvsd_->path("copy.store"));
    for (const auto& record : all[kGeneralRecord]) {
      auto found = record.find("user");
      if (found != record.end()) names = found->second;
    }
    return names;
  }
  static std::vector<FormField> form(const char* type, std::optional<std::string> user,
                                     std::optional<std::string> pass1,
                                     std::optional<std::string> pass2) {
    return {{"type", type}, {"user", user}, {"pass1", pass1}, {"pass2", pass2}};
  }

  static inline std::string skip_;
  static inline DaemonProcess* qvsd_ = nullptr;
  static inline DaemonProcess* qvd_ = nullptr;
  static inline std::string store_;
  static inline vexa::test::PagesDaemonPorts ports_;
  static inline const uint16_t &http_ = ports_.http, &https_ = ports_.https;
  static inline uint16_t qvdHttp_ = 0, qvdListen_ = 0;
};

// The text area of a log page, as the daemon wrote it.
std::string logArea(const std::string& page) {
  const size_t open = page.find("<textarea");
  const size_t from = open == std::string::npos ? open : page.find('>', open);
  const size_t to = page.find("</textarea>");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return plainText(page.substr(from + 1, to - from - 1));
}

// Whether the log file holds the pool dump and the page shows the end of
// the log as it was then (the dump is longer than the 4096 bytes the log
// page shows).
::testing::AssertionResult showsLogEnd(const std::string& page, const std::string& logFile) {
  const std::string file = readFile(logFile);
  if (file.find("Pool:") == std::string::npos)
    return ::testing::AssertionFailure() << "no pool dump in the log";
  const std::string area = logArea(page);
  if (area.size() < 1000 || area.size() > 4096)
    return ::testing::AssertionFailure() << "the log area holds " << area.size() << " bytes";
  const std::string end = area.substr(area.size() - 500);
  if (file.find(end) == std::string::npos)
    return ::testing::AssertionFailure() << "the page's log is not the log file's: " << end;
  return ::testing::AssertionSuccess();
}

// An application of this process on a daemon: one transport, a listener
// on its subject on a queue of its own, and the numbered messages it sends
// to that subject and gets back.
class Application {
 public:
  Application(const std::string& daemon, const char* service, const char* network,
              std::string subject)
      : subject_(std::move(subject)) {
    ok_ = vexaTransport_Create(&transport_, service, network, daemon.c_str()) == VEXA_SUCCESS &&
          vexaQueue_Create(&queue_) == VEXA_SUCCESS &&
          vexaEvent_CreateListener(&listener_, queue_, onMessage, transport_, subject_.c_str(),
                                   &received_) == VEXA_SUCCESS &&
          listening();
  }
  ~Application() {
    if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
    if (queue_ != 0) vexaQueue_DestroyEx(queue_, nullptr, nullptr);
    if (transport_ != 0) vexaTransport_Destroy(transport_);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Admitted, and the daemon has the listener.
  bool ok() const { return ok_; }
  // Sends `count` numbered messages; how many came back (bounded wait).
  int exchange(int count) {
    const int before = received_.numbered.load();
    for (int n = 0; n < count; ++n) send(n);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received_.numbered.load() - before < count &&
           std::chrono::steady_clock::now() < deadline)
      vexaQueue_TimedDispatch(queue_, 0.05);
    return received_.numbered.load() - before;
  }

 private:
  struct Received {
    std::atomic<int> probes{0}, numbered{0};
  };
  static void onMessage(vexaEvent, vexaMsg message, void* closure) {
    auto* received = static_cast<Received*>(closure);
    int32_t n = 0;
    if (vexaMsg_GetI32Ex(message, "n", &n, 0) == VEXA_SUCCESS)
      ++received->numbered;
    else
      ++received->probes;
  }
  void send(std::optional<int32_t> n) {
    vexaMsg message = nullptr;
    if (vexaMsg_Create(&message) != VEXA_SUCCESS) return;
    vexaMsg_SetSendSubject(message, subject_.c_str());
    if (n) vexaMsg_AddI32Ex(message, "n", *n, 0);
    vexaTransport_Send(transport_, message);
    vexaMsg_Destroy(message);
  }
  // Probes until one comes back: from then on the daemon delivers every
  // message sent to the subject.
  bool listening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (received_.probes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      send(std::nullopt);
      vexaQueue_TimedDispatch(queue_, 0.1);
    }
    return received_.probes.load() > 0;
  }

  std::string subject_;
  bool ok_ = false;
  vexaTransport transport_ = 0;
  vexaQueue queue_ = 0;
  vexaEvent listener_ = 0;
  Received received_;
};

// The complete function profile reports a log holds after `from`: each
// the count of every callback address (the highest of the threads that
// ran it). A report is a "Function:" heading per thread with its entries,
// closed by an empty line.
using Profile = std::map<std::string, long>;
std::vector<Profile> functionReports(const std::string& log, size_t from) {
  std::vector<Profile> reports;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  static const std::regex entry(R"(\s(\d+):\t\s*(\d+)\t)");
  std::optional<Profile> open;
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (line.find("Function:\t") != std::string::npos) {
      if (!open) open.emplace();
    } else if (open && std::regex_search(line, found, entry)) {
      long& count = (*open)[found[1].str()];
      count = std::max(count, std::stol(found[2].str()));
    } else if (open && line.size() >= 2 && line.compare(line.size() - 2, 2, ": ") == 0) {
      reports.push_back(std::move(*open));
      open.reset();
    }
  }
  return reports;
}

// Waits (bounded, a few report periods) for a report after `from` that
// satisfies the test; that report, or none.
template <typename Wanted>
std::optional<Profile> awaitReport(const std::string& logFile, size_t from, Wanted wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    for (const Profile& report : functionReports(readFile(logFile), from))
      if (wanted(report)) return report;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

struct Case {
  const char* what;
  std::optional<std::string> credentials;  // none: without a login
  std::vector<FormField> fields;
  std::string answer;
  Strings administrators;  // afterwards
};

TEST_F(ConfigurationPages, AdministratorsAndTheirRights) {
  const std::string sixteen(16, 'n'), seventeen(17, 'n');
  const std::string chief = "chief:pw-c";
  const std::vector<Case> first = {
      {"Delete while no administrator is set",
       std::nullopt,
       form("Delete", "chief", "", ""),
       "No administrator and password is set.",
       {}},
      {"the first administrator without a login",
       std::nullopt,
       form("Add/Update", "chief", "pw-c", "pw-c"),
       kUpdated,
       {"chief"}},
  };
  const std::vector<Case> checks = {
      {"an empty name",
       chief,
       form("Add/Update", "", "p", "p"),
       "User field can not be empty.",
       {"chief"}},
      {"17 characters",
       chief,
       form("Add/Update", seventeen, "p", "p"),
       "User field can not be longer than 16 characters.",
       {"chief"}},
      {"a name with '/'",
       chief,
       form("Add/Update", "a/b", "p", "p"),
       "User field can only contain letters, digits, '.', '-', '_', ':' or spaces.",
       {"chief"}},
      {"a name with ':'",
       chief,
       form("Add/Update", "a:b", "p", "p"),
       "User field can not contain ':'.",
       {"chief"}},
      {"a password of 17",
       chief,
       form("Add/Update", "x", seventeen, seventeen),
       "Password can not be longer than 16 characters.",
       {"chief"}},
      {"a mismatch",
       chief,
       form("Add/Update", "x", "p1", "p2"),
       "Passwords do not match",
       {"chief"}},
      {"an empty password",
       chief,
       form("Add/Update", "x", "", ""),
       "Password field can not be empty.",
       {"chief"}},
      {"a missing field",
       chief,
       form("Add/Update", "x", "p", std::nullopt),
       kServerError,
       {"chief"}},
      {"16 characters each",
       chief,
       form("Add/Update", sixteen, sixteen, sixteen),
       kUpdated,
       {"chief", sixteen}},
      {"a second administrator",
       chief,
       form("Add/Update", "bob", "pw-b", "pw-b"),
       kUpdated,
       {"chief", sixteen, "bob"}},
      {"an existing name again changes its password",
       chief,
       form("Add/Update", sixteen, "other", "other"),
       kUpdated,
       {"chief", sixteen, "bob"}},
      {"Delete with empty password fields",
       chief,
       form("Delete", sixteen, "", ""),
       kUpdated,
       {"chief", "bob"}},
      {"Delete of an unknown name",
       chief,
       form("Delete", "nobody", "", ""),
       "user 'nobody' not found in record",
       {"chief", "bob"}},
  };
  const std::string bob = "bob:pw-b", bobAgain = "bob:pw-b2";
  const std::vector<Case> rights = {
      {"bob changes his own password",
       bob,
       form("Add/Update", "bob", "pw-b2", "pw-b2"),
       kUpdated,
       {"chief", "bob"}},
      {"bob cannot change the chief's",
       bobAgain,
       form("Add/Update", "chief", "x", "x"),
       "You are not allowed to change password for 'chief'.",
       {"chief", "bob"}},
      {"bob cannot add",
       bobAgain,
       form("Add/Update", "carl", "x", "x"),
       "'bob' is not allowed to add a user.",
       {"chief", "bob"}},
      {"bob cannot delete",
       bobAgain,
       form("Delete", "chief", "", ""),
       "'bob' is not allowed to delete a user.",
       {"chief", "bob"}},
  };
  auto run = [](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string answer =
          plainText(https(c.credentials).post("security-configure", c.fields));
      EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
      EXPECT_EQ(administrators(), c.administrators) << c.what;
    }
  };
  run(first);
  const std::string refused = https().fetch("daemon_parameters");
  EXPECT_EQ(refused.rfind("HTTP/1.0 401 ", 0), 0u) << "a login is asked for now: " << refused;
  EXPECT_NE(plainText(https(chief).get("daemon_parameters")).find("Daemon Parameters"),
            std::string::npos);
  run(checks);
  https(chief).get("logout");
  run(rights);
  https(bobAgain).get("logout");

  // The chief deletes the list; the pages are open to this host again.
  const std::string deleted =
      plainText(https(chief).post("security-configure", form("Delete", "chief", "", "")));
  EXPECT_NE(deleted.find(kUpdated), std::string::npos) << deleted;
  EXPECT_EQ(administrators(), Strings{});
  const std::string open = https().get("daemon_parameters");
  EXPECT_NE(open.find("value=\"Administrator\""), std::string::npos) << open;
  const std::string log = readFile(qvsd_->path("qvsd.log"));
  EXPECT_NE(log.find("User [chief] logged out."), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-c"), std::string::npos) << "no password is logged";
}

TEST_F(ConfigurationPages, PoolDumpGoesToTheLogPage) {
  const std::string redirected = http().get("dump_pools");
  EXPECT_NE(redirected.find("URL=https://localhost:" + std::to_string(https_) + "/dump_pools"),
            std::string::npos)
      << redirected;
  const std::string dumped = https().get("dump_pools");
  EXPECT_NE(dumped.find("URL=http://localhost:" + std::to_string(http_) + "/current_log"),
            std::string::npos)
      << "the log page is an information page: " << dumped;
  EXPECT_TRUE(showsLogEnd(http().get("current_log"), qvsd_->path("qvsd.log")));
}

TEST_F(ConfigurationPages, ProfilingSwitches) {
  struct Switch {
    std::vector<FormField> fields;
    int checked;
  };
  const Switch switches[] = {
      {{{"funcs", "1"}, {"mem", "1"}, {"io", "1"}}, 3},
      {{{"mem", "1"}}, 1},
      {{{"submit", " Submit "}}, 0},
  };
  for (const Switch& s : switches) {
    for (const PageClient& client : {https(), plainDaemon()}) {
      const std::string page = client.post("set_profiling", s.fields);
      int checked = 0;
      for (size_t at = page.find("checked>"); at != std::string::npos;
           at = page.find("checked>", at + 1))
        ++checked;
      EXPECT_EQ(checked, s.checked) << client.base << ": " << page;
      EXPECT_NE(page.find("Profiling Configuration"), std::string::npos);
    }
  }
  EXPECT_NE(plainText(https().get("set_profiling")).find(kServerError), std::string::npos)
      << "a request without a form";

  // The function profile of the plain daemon counts the page handlers its
  // administration queue dispatches (the set_profiling handler apart);
  // switched off and on again it starts from zero.
  const std::string logFile = qvd_->path("qvd.log");
  plainDaemon().post("set_profiling", {{"funcs", "1"}});
  constexpr long kBusy = 40, kQuiet = 3;
  for (long i = 0; i < kBusy; ++i) plainDaemon().get("services");
  // Each page is served before its request returns: a report made after
  // the last one counts the handler's final kBusy. One made while the
  // pages were served could show another callback passing kBusy.
  size_t from = readFile(logFile).size();
  std::vector<std::string> handlers;
  const std::optional<Profile> busy = awaitReport(logFile, from, [&](const Profile& report) {
    for (const auto& [address, count] : report)
      if (count == kBusy) handlers.push_back(address);
    return !handlers.empty();
  });
  ASSERT_TRUE(busy) << "no callback ran " << kBusy << " times: " << readFile(logFile);
  // Off (the memory report alone), on again, and a few pages.
  plainDaemon().post("set_profiling", {{"mem", "1"}});
  plainDaemon().post("set_profiling", {{"funcs", "1"}});
  from = readFile(logFile).size();
  for (long i = 0; i < kQuiet; ++i) plainDaemon().get("services");
  std::string handler;
  const std::optional<Profile> again = awaitReport(logFile, from, [&](const Profile& report) {
    for (const std::string& each : handlers)
      if (report.count(each) != 0 && report.at(each) >= kQuiet) handler = each;
    return !handler.empty();
  });
  ASSERT_TRUE(again) << readFile(logFile);
  // Started again from zero rather than going on from kBusy; a request
  // that meets the switch while it is answered may count as well.
  EXPECT_LT(again->at(handler), kBusy) << "the count of " << handler << " started again";
  plainDaemon().post("set_profiling", {{"submit", " Submit "}});
}

TEST_F(ConfigurationPages, PlainDaemonLogAndPoolPagesWithoutLogin) {
  // The page shows the newest 4 KiB of the log, which the other tests'
  // profile reports may have filled: any stamped line shows the blanks.
  const std::string log = plainDaemon().get("current_log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\d{4}-\\d{2}-\\d{2}&nbsp;\\d{2}:\\d{2}:\\d{2}&nbsp;[^ <]*qvd:&nbsp;")))
      << "the log with blanks as &nbsp;: " << log;
  EXPECT_NE(log.find("rows=\"36\" cols=\"73\""), std::string::npos);
  EXPECT_TRUE(showsLogEnd(plainDaemon().get("dump_pools"), qvd_->path("qvd.log")));
  EXPECT_NE(plainText(plainDaemon().get("profiling")).find("Function Invocations"),
            std::string::npos);
  const std::string notServed = plainText(plainDaemon().get("daemon_parameters"));
  EXPECT_NE(notServed.find("Error 404"), std::string::npos) << notServed;
}

// An application's messages keep flowing through the plain daemon while
// the pages switch every profiling flag on and off, dump the pools and
// show the log.
TEST_F(ConfigurationPages, PagesWhileAnApplicationUsesTheDaemon) {
  vexaTransport application = 0;
  vexaQueue queue = 0;
  vexaDispatcher dispatcher = 0;
  vexaEvent listener = 0;
  std::atomic<int> received{0};
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  ASSERT_EQ(vexaQueue_Create(&queue), VEXA_SUCCESS);
  ASSERT_EQ(vexaDispatcher_CreateEx(&dispatcher, queue, -1), VEXA_SUCCESS);
  ASSERT_EQ(vexaTransport_Create(&application, nullptr, nullptr,
                                 ("tcp:" + std::to_string(qvdListen_)).c_str()),
            VEXA_SUCCESS);
  ASSERT_EQ(
      vexaEvent_CreateListener(
          &listener, queue,
          [](vexaEvent, vexaMsg, void* closure) { ++*static_cast<std::atomic<int>*>(closure); },
          application, "APP.PAGES", &received),
      VEXA_SUCCESS);
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending) {
      vexaMsg message = nullptr;
      if (vexaMsg_Create(&message) != VEXA_SUCCESS) break;
      vexaMsg_SetSendSubject(message, "APP.PAGES");
      vexaMsg_AddI32Ex(message, "n", 1, 0);
      vexaTransport_Send(application, message);
      vexaMsg_Destroy(message);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const PageClient pages = plainDaemon();
  for (int round = 0; round < 4; ++round) {
    EXPECT_NE(pages.post("set_profiling", {{"funcs", "1"}, {"mem", "1"}, {"io", "1"}})
                  .find("Profiling Configuration"),
              std::string::npos);
    EXPECT_NE(pages.get("dump_pools").find("Current Log"), std::string::npos);
    EXPECT_NE(pages.post("set_profiling", {{"submit", " Submit "}}).find("Profiling Configuration"),
              std::string::npos);
    EXPECT_NE(pages.get("current_log").find("Current Log"), std::string::npos);
  }
  const int before = received;
  EXPECT_TRUE(vexa::test::eventually([&] { return received > before; }))
      << "messages still flow after the pages";
  sending = false;
  sender.join();
  vexaEvent_DestroyEx(listener, nullptr);
  vexaTransport_Destroy(application);
  vexaDispatcher_Destroy(dispatcher);
  vexaQueue_DestroyEx(queue, nullptr, nullptr);
  vexa_Close();
}

// ---- The XML configuration ----------------------------------------------------------------

constexpr char kXmlHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"http://vexa.invalid/velorin.dtd\">\n";

std::string xmlDocument(const std::string& configuration) {
  return std::string(kXmlHeader) + "<velorin><configuration>" + configuration +
         "</configuration></velorin>\n";
}

// The raw text of the page's text area (as the daemon escaped it).
std::string rawArea(const std::string& page) {
  const size_t open = page.find("<textarea");
  const size_t from = open == std::string::npos ? open : page.find('>', open);
  const size_t to = page.find("</textarea>");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return page.substr(from + 1, to - from - 1);
}

// The users of the authorization store.
Strings storeUsers(const std::string& store, const std::string& copy) {
  Strings names;
  auto all = vexa::test::storeRecords(store, copy);
  for (const auto& record : all[kUserRecord]) {
    auto found = record.find("un");
    if (found != record.end())
      names.insert(names.end(), found->second.begin(), found->second.end());
  }
  return names;
}

TEST_F(ConfigurationPages, XmlConfigurationViewAndImport) {
  ASSERT_EQ(administrators(), Strings{}) << "the pages are open to this host";
  const std::string copy = qvsd_->path("users.store");
  // A user with blanks and '<' in the name, so the view has something
  // to escape.
  const std::string seeded =
      https().post("xml_config_set",
                   {{"xml_config", xmlDocument("<security-parameters/><secure-daemon-parameters>"
                                               "<user username=\"xml <u> one\"/>"
                                               "</secure-daemon-parameters>")}});
  EXPECT_NE(seeded.find("Velorin Daemon XML Configuration"), std::string::npos)
      << "a successful import answers with the view: " << plainText(seeded);
  EXPECT_EQ(storeUsers(store_, copy), Strings{"xml <u> one"});

  const std::string view = https().get("xml_config");
  EXPECT_NE(view.find("Velorin Daemon XML Configuration"), std::string::npos) << view;
  EXPECT_NE(plainText(view).find("You may configure Velorin daemon by modifying existing XML "
                                 "content or copying and pasting XML text into the text field ."),
            std::string::npos);
  EXPECT_NE(view.find("name=\"xml_config\" rows=\"34\" cols=\"72\" wrap=\"off\""),
            std::string::npos);
  const std::string area = rawArea(view);
  EXPECT_EQ(area.find_first_of(" <>\""), std::string::npos) << "escaped, blanks as &#32;: " << area;
  EXPECT_NE(area.find("&lt;user&#32;username=&quot;xml&#32;&lt;u&gt;&#32;one&quot;"),
            std::string::npos)
      << area;
  const std::string exported = plainText(area);
  EXPECT_EQ(exported.rfind("<?xml", 0), 0u) << exported;

  // The unchanged text posted back answers with the view and changes
  // nothing in the store.
  const std::string textFile = qvsd_->path("export.xml");
  std::ofstream(textFile, std::ios::binary) << exported;
  const std::string storeBefore = readFile(store_);
  const std::string again = https().post(
      "xml_config_set", {{"xml_config", textFile, true}, {"setconfig", " XML Configure "}});
  EXPECT_NE(again.find("Velorin Daemon XML Configuration"), std::string::npos) << plainText(again);
  EXPECT_EQ(plainText(rawArea(again)), exported);
  EXPECT_EQ(readFile(store_), storeBefore);

  struct Refused {
    const char* what;
    std::vector<FormField> fields;
    std::string answer;
  };
  const Refused refused[] = {
      {"no form", {}, kServerError},
      {"the button without the text", {{"setconfig", " XML Configure "}}, kServerError},
      {"an element the DTD does not declare",
       {{"xml_config", xmlDocument("<security-parameters/><secure-daemon-parameters>"
                                   "<user username=\"other\"/></secure-daemon-parameters>"
                                   "<other/>")}},
       "No declaration for element other"},
      {"a section twice",
       {{"xml_config", xmlDocument("<security-parameters/><security-parameters/>"
                                   "<secure-daemon-parameters/>")}},
       "Element configuration content does not follow the DTD"},
      {"not XML", {{"xml_config", "<velorin><configuration>"}}, "XML document parse failed."},
  };
  for (const Refused& c : refused) {
    const std::string answer = plainText(https().post("xml_config_set", c.fields));
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.what << ": " << answer;
    if (c.answer != kServerError) {
      EXPECT_NE(answer.find("User Error"), std::string::npos) << c.what << ": " << answer;
    }
    EXPECT_EQ(readFile(store_), storeBefore) << c.what;
  }

  // An import that adds the first administrator: the security information
  // was updated, and from now on the pages ask for credentials.
  const std::string updated = plainText(https().post(
      "xml_config_set",
      {{"xml_config", xmlDocument("<security-parameters><administrator username=\"xmlchief\" "
                                  "password=\"pw-x\"/></security-parameters>"
                                  "<secure-daemon-parameters/>")}}));
  EXPECT_NE(updated.find(kUpdated), std::string::npos) << updated;
  EXPECT_EQ(administrators(), Strings{"xmlchief"});
  EXPECT_EQ(https().fetch("xml_config").rfind("HTTP/1.0 401 ", 0), 0u);
  const std::string asChief = https("xmlchief:pw-x").get("xml_config");
  EXPECT_NE(plainText(rawArea(asChief)).find("<administrator username=\"xmlchief\""),
            std::string::npos)
      << asChief;

  // Back to a daemon without administrators for the other tests.
  https("xmlchief:pw-x").post("security-configure", form("Delete", "xmlchief", "", ""));
  EXPECT_EQ(administrators(), Strings{});
  EXPECT_EQ(readFile(qvsd_->path("qvsd.log")).find("pw-x"), std::string::npos);
}

// ---- The pages while applications use the secure daemon -----------------------------------

// The configuration and XML pages of qvsd, posted while applications are
// admitted by its store and exchange messages: every page answers as it
// should, every application gets all its messages, and (in the
// ThreadSanitizer build of the daemon) the pages' use of the daemon and
// store locks does not race with the sessions'.
TEST_F(ConfigurationPages, PagesWhileApplicationsUseTheSecureDaemon) {
  ASSERT_EQ(administrators(), Strings{}) << "the pages are open to this host";
  const PageClient pages = https();
  const std::string user = "app user", password = "app-pw", network = ";239.1.9.9";
  const std::string service = std::to_string(freePort());
  pages.post("sd_add_user", {{"username", user}, {"Add_button", " Add User "}});
  pages.post("sd_set_user_password",
             {{"hidden_name", user}, {"password", password}, {"confirmed_password", password}});
  pages.post("sd_add_network_service",
             {{"network", network}, {"service", service}, {"type", "Add"}});
  pages.post("sd_add_subject", {{"subject", "app.>"}, {"both", "x"}});
  vexa::ssl::loadSslLibraries(nullptr);
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  vexa::test::TlsClientSettings settings;
  settings.mode = vexa::test::TlsClientSettings::Mode::kCredentials;
  settings.user = user;
  settings.password = password;
  settings.verifyPeer = false;
  ASSERT_EQ(vexa::test::tlsClientConfigure(settings), 0);

  const std::string spec = "ssl:127.0.0.1:" + std::to_string(ports_.listen);
  constexpr int kMessages = 50;
  std::atomic<bool> changing{true};
  std::atomic<int> rounds{0}, failures{0};
  std::vector<std::thread> applications;
  for (int i = 0; i < 3; ++i) {
    applications.emplace_back([&, i] {
      for (int round = 0; changing.load() || round == 0; ++round) {
        Application application(spec, service.c_str(), network.c_str(),
                                "app.pages." + std::to_string(i));
        if (application.ok() && application.exchange(kMessages) == kMessages)
          rounds.fetch_add(1);
        else
          failures.fetch_add(1);
      }
    });
  }
  const std::string textFile = qvsd_->path("while.xml");
  const std::string chief = "pages:pw-p";
  for (int round = 0; round < 3; ++round) {
    EXPECT_NE(plainText(pages.get("daemon_parameters")).find("Daemon Parameters Configuration"),
              std::string::npos);
    const std::string exported = plainText(rawArea(pages.get("xml_config")));
    EXPECT_EQ(exported.rfind("<?xml", 0), 0u) << exported;
    std::ofstream(textFile, std::ios::binary) << exported;
    EXPECT_NE(pages.post("xml_config_set", {{"xml_config", textFile, true}})
                  .find("Velorin Daemon XML Configuration"),
              std::string::npos)
        << "the export posted back changes nothing";
    EXPECT_NE(
        plainText(pages.post("security-configure", form("Add/Update", "pages", "pw-p", "pw-p")))
            .find(kUpdated),
        std::string::npos);
    EXPECT_NE(https(chief).get("daemon_parameters").find("value=\"pages\""), std::string::npos)
        << "the administrator's form names the administrator";
    EXPECT_NE(plainText(https(chief).post("security-configure", form("Delete", "pages", "", "")))
                  .find(kUpdated),
              std::string::npos);
    EXPECT_EQ(administrators(), Strings{});
  }
  changing = false;
  for (std::thread& application : applications) application.join();
  vexa_Close();
  EXPECT_GE(rounds.load(), 3);
  EXPECT_EQ(failures.load(), 0) << "every application got all its messages";

  pages.post("sd_remove_subjects", {{"publishable", "app.>"}, {"subscribable", "app.>"}});
  pages.post("sd_remove_networks_services", {{"remove_list", network + "/" + service}});
  pages.post("sd_edit_users", {{"users", user}, {"Remove_button", "x"}});
  const Strings left = storeUsers(store_, qvsd_->path("users.store"));
  EXPECT_EQ(std::count(left.begin(), left.end(), user), 0);
}

}  // namespace
