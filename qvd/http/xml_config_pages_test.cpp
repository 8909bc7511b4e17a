// The XML configuration import of a real qvsd process: documents posted to
// its xml_config_set page with curl over HTTPS, with the login each case
// names (none while the daemon has no administrator), each answer read as
// plain text and the store file's records read back from a copy. A table
// of imports in order walks the administrator cases, a slot of the
// certificate kit and its uses, and the secure daemon's pairs, default,
// subjects and users. An unchanged export posted back changes nothing, and
// what the imports set holds after the daemon restarts on the same store.
// One qvsd serves the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/admin_pages.h"
#include "support/daemon_process.h"
#include "support/namespace_tools.h"
#include "support/pages_daemon.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;
using vexa::test::PageClient;
using vexa::test::plainText;
using vexa::test::readFile;
using vexa::test::StoreRecord;
using Strings = std::vector<std::string>;

constexpr int32_t kGeneral = 1003, kDefault = 2000, kUser = 2001, kPairs = 2003, kSubjects = 2004,
                  kSlots = 4001, kUses = 4002;
constexpr char kUpdated[] = "Security Information Updated!";
constexpr char kView[] = "Velorin Daemon XML Configuration";
constexpr char kHeader[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE velorin SYSTEM \"http://vexa.invalid/velorin.dtd\">\n";

std::string document(const std::string& configuration) {
  return std::string(kHeader) + "<velorin><configuration>" + configuration +
         "</configuration></velorin>\n";
}

std::string administrator(const std::string& name, std::optional<std::string> password) {
  return "<administrator username=\"" + name + "\"" +
         (password ? " password=\"" + *password + "\"" : "") + "/>";
}

// The text of a page's text area, as the daemon escaped it.
std::string rawArea(const std::string& page) {
  const size_t open = page.find("<textarea");
  const size_t from = open == std::string::npos ? open : page.find('>', open);
  const size_t to = page.find("</textarea>");
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return page.substr(from + 1, to - from - 1);
}

Strings sorted(Strings values) {
  std::sort(values.begin(), values.end());
  return values;
}

class XmlConfigPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = vexa::test::pagesDaemonUnavailable(true);
    if (!skip_.empty()) return;
    qvsd_ = new DaemonProcess(VEXA_QVSD_PATH);
    store_ = qvsd_->path("qvsd.store");
    ASSERT_EQ(vexa::test::writeTestStore(store_, {vexa::test::preparedSlotZero()}), 0);
    start();
  }
  static void start() {
    ASSERT_TRUE(vexa::test::startPagesDaemon(*qvsd_, store_, ports_,
                                             {"-log-config", qvsd_->path("config.log")}));
  }
  static void restart() {
    ASSERT_EQ(qvsd_->stop(), 0);
    start();
  }
  static void TearDownTestSuite() {
    if (qvsd_ != nullptr) {
      EXPECT_EQ(qvsd_->stop(), 0);
    }
    delete qvsd_;
    qvsd_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static PageClient https(std::optional<std::string> login) {
    return {"https://127.0.0.1:" + std::to_string(https_) + "/", std::move(login)};
  }
  // The answer to the document posted with the login, as plain text.
  static std::string import(const std::optional<std::string>& login, const std::string& text) {
    return plainText(https(login).post("xml_config_set", {{"xml_config", text}}));
  }
  // The exported document that the xml_config page shows to the login.
  static std::string exported(const std::optional<std::string>& login) {
    return plainText(rawArea(https(login).get("xml_config")));
  }

  // The store file's records, read from a copy.
  static std::vector<StoreRecord> records(int32_t kind) {
    return vexa::test::storeRecords(store_, qvsd_->path("copy.store"))[kind];
  }
  // The values of a field over every record of the kind, in order.
  static Strings field(int32_t kind, const std::string& name) {
    Strings values;
    for (const StoreRecord& record : records(kind)) {
      auto found = record.find(name);
      if (found != record.end())
        values.insert(values.end(), found->second.begin(), found->second.end());
    }
    return values;
  }
  static std::string storeBytes() { return readFile(store_); }
  static std::string configLog() { return readFile(qvsd_->path("config.log")); }

  // What the store holds, as the cases compare it.
  static Strings administrators() { return field(kGeneral, "user"); }
  static Strings users() { return sorted(field(kUser, "un")); }
  // Each user with the start of its stored password ("" when empty, "$1$"
  // for a hash).
  static Strings userPasswords() {
    Strings made;
    for (const StoreRecord& record : records(kUser)) {
      auto name = record.find("un"), password = record.find("pw");
      if (name == record.end()) continue;
      const std::string stored = password != record.end() ? password->second.front() : "<none>";
      made.push_back(name->second.front() + ":" + stored.substr(0, 3));
    }
    return sorted(made);
  }
  static Strings pairs() { return sorted(field(kPairs, "network_service")); }
  static Strings defaultPair() {
    Strings made;
    for (const StoreRecord& record : records(kDefault)) {
      auto network = record.find("network"), service = record.find("service");
      made.push_back((network != record.end() ? network->second.front() : "") + "/" +
                     (service != record.end() ? service->second.front() : ""));
    }
    return made;
  }
  static Strings subjects() {
    Strings both;
    for (const std::string& s : field(kSubjects, "pub_subject")) both.push_back("pub " + s);
    for (const std::string& s : field(kSubjects, "sub_subject")) both.push_back("sub " + s);
    return sorted(both);
  }
  static Strings slots() { return sorted(field(kSlots, "ci")); }
  static Strings useSlots() { return field(kUses, "ccl"); }

  static inline std::string skip_;
  static inline DaemonProcess* qvsd_ = nullptr;
  static inline std::string store_;
  static inline vexa::test::PagesDaemonPorts ports_;
  static inline const uint16_t& https_ = ports_.https;
};

// One import of the table: the login it is posted with, the children of
// `configuration`, text that only the expected answer holds (the refusal's
// message, the "updated" page's title, the view's title or a part of the
// export it shows), and what the store holds afterwards (no checks: the
// store file is unchanged).
struct Check {
  Strings (*read)();
  Strings values;
};
struct Case {
  const char* what;
  std::optional<std::string> login;
  std::string configuration;
  std::string answer;
  std::vector<Check> checks;
};

// The secure daemon's section that the table's cases state in full (an
// import reconciles the store with it): two pairs, the second the default,
// two subjects, a user without a password and one with. A first pair that
// says it is the default too is set as the default at once, before the
// second replaces it.
std::string secureDaemonSection(const std::string& firstPair, const char* passwordForm) {
  return "<secure-daemon-parameters><network-service-pair " + firstPair +
         "/><network-service-pair network-specification=\"b\" "
         "service-port=\"2\" default=\"yes\"/>"
         "<subject-authorization subject=\"X.>\" publish=\"yes\" subscribe=\"yes\"/>"
         "<subject-authorization subject=\"Y\" publish=\"no\" subscribe=\"yes\"/>"
         "<user username=\"nopw\"/><user username=\"kept\"" +
         passwordForm + "/></secure-daemon-parameters>";
}

TEST_F(XmlConfigPages, ImportEdgeCases) {
  ASSERT_EQ(administrators(), Strings{}) << "the pages are open to this host";
  const vexa::test::TestCertificates& made = vexa::test::testCertificates();
  const std::string slot = "<certificate index=\"2\"><use for=\"HTTPS\"/><PEM-data>\n  " +
                           made.serverPem.text + "</PEM-data><use for=\"DAEMON_TO_CLIENTS\"/>";
  const std::string firstPair = "network-specification=\"a\" service-port=\"1\"";
  const Case cases[] = {
      {"a daemon without administrators takes two, the first as the chief",
       std::nullopt,
       "<security-parameters>" + administrator("zoe", "pw-z") + administrator("anne", "pw-a") +
           "</security-parameters><secure-daemon-parameters><user username=\"late\"/>"
           "</secure-daemon-parameters>",
       kUpdated,
       {{administrators, {"zoe", "anne"}}, {users, {}}}},
      {"the chief adds an administrator",
       "zoe:pw-z",
       "<security-parameters>" + administrator("zoe", "") + administrator("anne", std::nullopt) +
           administrator("carl", "pw-c") + "</security-parameters><secure-daemon-parameters/>",
       kUpdated,
       {{administrators, {"zoe", "anne", "carl"}}}},
      {"another administrator whose document starts with someone else",
       "carl:pw-c",
       "<security-parameters>" + administrator("anne", "pw-x") +
           "</security-parameters><secure-daemon-parameters/>",
       "'anne' is not currently logged in.",
       {}},
      {"another administrator changes the own password",
       "carl:pw-c",
       "<security-parameters>" + administrator("carl", "pw-c2") +
           "</security-parameters><secure-daemon-parameters/>",
       kUpdated,
       {{administrators, {"zoe", "anne", "carl"}}}},
      // Carl, with his new password and no administrators in the document,
      // changes no administrator: the other sections apply.
      {"a slot set from PEM-data and both uses moved to it",
       "carl:pw-c2",
       "<security-parameters>" + slot + "</certificate></security-parameters>" +
           "<secure-daemon-parameters/>",
       kView,
       {{slots, {"0", "1"}}, {useSlots, {"1", "1"}}}},
      {"a use this daemon never registered",
       "carl:pw-c2",
       "<security-parameters>" + slot +
           "<use for=\"ROUTERS_TO_ROUTERS\"/></certificate></security-parameters>"
           "<secure-daemon-parameters/>",
       vexaStatus_GetText(VEXA_NOT_FOUND),
       {}},
      {"a certificate index outside the slots",
       "carl:pw-c2",
       "<security-parameters><certificate index=\"5\"/></security-parameters>"
       "<secure-daemon-parameters/>",
       "Invalid certificate index",
       {}},
      {"pairs with two defaults, subjects, a user without a password",
       "carl:pw-c2",
       "<security-parameters/>" +
           secureDaemonSection(firstPair + " default=\"yes\"", " password=\"pw-k\""),
       "network-specification=\"b\" service-port=\"2\" default=\"yes\"/>",
       {{pairs, {"a/1", "b/2"}},
        {defaultPair, {"b/2"}},
        {subjects, {"pub X.>", "sub X.>", "sub Y"}},
        {userPasswords, {"kept:$1$", "nopw:"}}}},
      {"a pair with '/' in the network",
       "carl:pw-c2",
       "<security-parameters/>" +
           secureDaemonSection("network-specification=\"a/b\" service-port=\"1\"", ""),
       "'/' is not allowed as part of a network or service specification.",
       {}},
      {"a pair that is too long",
       "carl:pw-c2",
       "<security-parameters/>" +
           secureDaemonSection(
               "network-specification=\"" + std::string(1020, 'n') + "\" service-port=\"12345\"",
               ""),
       "Your network/service pair is too long.",
       {}},
      {"no password leaves the user's own",
       "carl:pw-c2",
       "<security-parameters/>" + secureDaemonSection(firstPair, ""),
       kView,
       {}},
      {"an empty password leaves the user's own",
       "carl:pw-c2",
       "<security-parameters/>" + secureDaemonSection(firstPair, " password=\"\""),
       kView,
       {}},
      {"an empty configuration", "carl:pw-c2", "", "Nothing to configure.", {}},
      // The chief's list without the chief empties the list; the later
      // sections are not applied (an empty one would remove the users).
      {"the chief's list without the chief",
       "zoe:pw-z",
       "<security-parameters>" + administrator("anne", "") +
           "</security-parameters><secure-daemon-parameters/>",
       kUpdated,
       {{administrators, {}}, {users, {"kept", "nopw"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = storeBytes();
    const std::string answer = import(c.login, document(c.configuration));
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
    for (const Check& check : c.checks) EXPECT_EQ(check.read(), check.values);
    if (c.checks.empty()) {
      EXPECT_TRUE(storeBytes() == before) << "the store file changed";
    }
    // One administrator is logged in at a time: the next case's may be
    // another.
    if (c.login) https(c.login).get("logout");
  }
  // The login is off again: the pages are open to this host.
  EXPECT_EQ(https(std::nullopt).fetch("xml_config").rfind("HTTP/1.0 200 ", 0), 0u);
  EXPECT_EQ(readFile(qvsd_->path("qvsd.log")).find("pw-"), std::string::npos)
      << "no password reaches the log";
}

// The MD5-crypt hash of the password with the salt of `hash`, made by
// openssl.
std::string md5CryptLike(const std::string& hash, const std::string& password) {
  const size_t end = hash.find('$', 3);
  if (hash.rfind("$1$", 0) != 0 || end == std::string::npos) return "<no hash>";
  std::string made = vexa::test::commandOutput("openssl passwd -1 -salt " +
                                               vexa::test::shellQuoted(hash.substr(3, end - 3)) +
                                               " " + vexa::test::shellQuoted(password))
                         .output;
  while (!made.empty() && made.back() == '\n') made.pop_back();
  return made;
}

TEST_F(XmlConfigPages, AnUnchangedExportChangesNothingAndImportsOutliveARestart) {
  ASSERT_EQ(administrators(), Strings{}) << "the pages are open to this host";
  const vexa::test::TestCertificates& made = vexa::test::testCertificates();
  const std::string admins = administrator("rita", "") + administrator("sam", "");
  ASSERT_NE(import(std::nullopt, document("<security-parameters>" + administrator("rita", "pw-r") +
                                          administrator("sam", "pw-s") +
                                          "</security-parameters><secure-daemon-parameters/>"))
                .find(kUpdated),
            std::string::npos);
  const std::string login = "rita:pw-r";
  auto state = [&](const char* alicePassword) {
    return document("<security-parameters>" + admins + "<certificate index=\"4\"><PEM-data>" +
                    made.chainAfterKey.text +
                    "</PEM-data></certificate></security-parameters><secure-daemon-parameters>"
                    "<network-service-pair network-specification=\"lan0\" service-port=\"7600\" "
                    "default=\"yes\"/><subject-authorization subject=\"A.>\" publish=\"yes\" "
                    "subscribe=\"yes\"/><user username=\"alice\" password=\"" +
                    alicePassword + "\"><certificate><PEM-data>" + made.clientCertificate.text +
                    "</PEM-data></certificate></user></secure-daemon-parameters>");
  };
  ASSERT_NE(import(login, state("pw-alice")).find(kView), std::string::npos);
  auto alicesHash = [] {
    for (const StoreRecord& record : records(kUser))
      if (record.count("un") && record.at("un").front() == "alice" && record.count("pw"))
        return record.at("pw").front();
    return std::string("<no user>");
  };
  const std::string firstHash = alicesHash();
  EXPECT_EQ(md5CryptLike(firstHash, "pw-alice"), firstHash);
  ASSERT_NE(import(login, state("pw-new")).find(kView), std::string::npos);
  const std::string changedHash = alicesHash();
  EXPECT_NE(changedHash, firstHash);

  // The export posted back as it is: the view again, and no record
  // rewritten, no slot changed, no configuration-log line.
  const std::string text = exported(login);
  ASSERT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_NE(text.find("<administrator username=\"sam\" password=\"\"/>"), std::string::npos);
  EXPECT_NE(text.find("<certificate index=\"4\""), std::string::npos) << text;
  const std::string storeBefore = storeBytes();
  const std::string logBefore = configLog();
  EXPECT_NE(import(login, text).find(kView), std::string::npos);
  EXPECT_TRUE(storeBytes() == storeBefore) << "a record was rewritten";
  EXPECT_EQ(configLog(), logBefore);

  // After a restart on the same store: the same export to the imported
  // administrator's login, alice's imported password.
  restart();
  EXPECT_EQ(https(std::nullopt).fetch("xml_config").rfind("HTTP/1.0 401 ", 0), 0u);
  EXPECT_EQ(exported(login), text);
  EXPECT_EQ(alicesHash(), changedHash);
  EXPECT_EQ(md5CryptLike(changedHash, "pw-new"), changedHash);

  // Back to a daemon without administrators.
  EXPECT_NE(import(login, document("<security-parameters>" + administrator("sam", "") +
                                   "</security-parameters><secure-daemon-parameters/>"))
                .find(kUpdated),
            std::string::npos);
  EXPECT_EQ(administrators(), Strings{});
}

}  // namespace
