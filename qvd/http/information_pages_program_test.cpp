// The information, subscription and subject map pages of real daemon
// processes, fetched with curl, with real client applications (transports
// of this process) holding the subscriptions: page arguments good and bad,
// paging with "First" and "Next", the client list's escaping and link
// rule, the general information of qvd and qvsd, and the daemon manager's
// maps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_manager.h"
#include "support/namespace_tools.h"
#include "support/pages_client.h"
#include "support/raw_session.h"
#include "support/test_certificates.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;

using vexa::test::Application;
using vexa::test::clientIdOf;
using vexa::test::PagesDaemon;
using vexa::test::parseSubs;
using vexa::test::SubsPage;
using vexa::test::valueOf;

// Writes a store file whose kit slot 0 holds a test certificate, so that
// qvsd generates none at its start.
bool writePreparedStore(const std::string& store) {
  // The writer program gets two quoted arguments, the store's path and the prepared slot, so
  // neither may hold a single quote.
  const std::string command = std::string(VEXA_STORE_WRITER_PATH) + " '" + store + "' '" +
                              vexa::test::preparedSlotZero() + "'";
  return std::system(command.c_str()) == 0;
}

constexpr const char kNotFound[] = "Error 404: File Not Found";
constexpr const char kServerError[] = "Server error";

class InformationPages : public ::testing::Test {
 protected:
  // Starts one daemon for the whole suite with two clients on service 7500 and one on 7501. The
  // tests rely on these numbers: 40 and 3 subjects plus one inbox each make 45 subscriptions on
  // 7500.
  static void SetUpTestSuite() {
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    daemon_ = new PagesDaemon();
    ASSERT_TRUE(daemon_->ready());
    many_ = new Application(daemon_->spec(), "7500");
    few_ = new Application(daemon_->spec(), "7500");
    idle_ = new Application(daemon_->spec(), "7501");
    ASSERT_TRUE(many_->ok() && few_->ok() && idle_->ok());
    // The description holds each character that the pages must escape, and the address below uses
    // a scheme that must not become a link.
    vexaTransport_SetDescription(many_->transport(), "many <subs> & \"quotes\"");
    _vexaTransport_SetHttp(many_->transport(), "javascript:alert(1)");
    vexaTransport_SetDescription(few_->transport(), "few subs");
    _vexaTransport_SetHttp(few_->transport(), "http://few.invalid/status");
    vexaTransport_SetDescription(idle_->transport(), std::string(4096, 'x').c_str());
    for (int i = 1; i <= 40; ++i) ASSERT_TRUE(many_->listen("many.subject." + std::to_string(i)));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(few_->listen("few.subject." + std::to_string(i)));
    // The daemon has them all (and each application's inbox) once the
    // count on service_detail says so.
    ASSERT_TRUE(vexa::test::eventually([] {
      // The leading "0" lets a value that is not a number yet parse as 0 instead of making stoi
      // throw, so the wait goes on; "45" becomes "045", still 45.
      return std::stoi("0" + valueOf(daemon_->get("service_detail?7500"), "subscriptions:</a>")) >=
             45;
    }));
    // The descriptions are awaited on their own, since a full subscription count does not show
    // that they have arrived.
    ASSERT_TRUE(vexa::test::eventually([] {
      const std::string clients = daemon_->get("clients");
      return clients.find("few&nbsp;subs") != std::string::npos &&
             clients.find("many&nbsp;&lt;subs&gt;") != std::string::npos;
    }));
  }
  static void TearDownTestSuite() {
    // The clients go before the daemon stops, and the library is closed last, after the last
    // transport is gone.
    delete many_;
    delete few_;
    delete idle_;
    if (daemon_ != nullptr && daemon_->ready()) {
      EXPECT_EQ(daemon_->process().stop(), 0) << "the daemon ends cleanly";
    }
    delete daemon_;
    vexa_Close();
  }
  static PagesDaemon* daemon_;
  static Application *many_, *few_, *idle_;
};

PagesDaemon* InformationPages::daemon_ = nullptr;
Application* InformationPages::many_ = nullptr;
Application* InformationPages::few_ = nullptr;
Application* InformationPages::idle_ = nullptr;

// Two kinds of fallback are told apart: most pages answer "Not Found" to an argument they can't
// use, while service_detail falls back to the list of services.
TEST_F(InformationPages, UnusableArgumentsGiveNotFoundOrTheServicesPage) {
  struct Case {
    // A string rather than a pointer, because one case builds its page name at run time from 4000
    // digits.
    std::string page;
    const char* expected;
  };
  // The cases cover ports out of range (0, 70000, negative), trailing characters, missing parts,
  // malformed group addresses, the largest 32-bit client id, and well-formed numbers such as 9999
  // that no service has.
  const Case cases[] = {
      {"subs?70000", kNotFound},
      {"subs?7500x", kNotFound},
      {"subs?7500:4294967295", kNotFound},
      {"subs?7500:1:255.255.255.255", kNotFound},
      {"subs?7500:1:300.1.1.1", kNotFound},
      {"subs?7500:", kNotFound},
      {"subs?0", kNotFound},
      {"subs?-7500", kNotFound},
      {"subs?9999", kNotFound},
      {"subs", kServerError},
      {"clients?0", kNotFound},
      {"clients?7500x", kNotFound},
      {"clients?9999", kNotFound},
      {"group_detail?7500", kNotFound},
      {"group_detail?7500:300.1.1.1", kNotFound},
      {"group_detail?7500:239.1.1.1x", kNotFound},
      {"client_detail?7500:abc", kNotFound},
      {"client_detail?7500", kNotFound},
      {"client_detail?7500:99999", kNotFound},
      {"hosts?9999", kNotFound},
      {"hosts?7500:1.2.3", kNotFound},
      {"subjectmap_detail?7500", kNotFound},
      {"subs?" + std::string(4000, '7'), kNotFound},
      {"service_detail?70000", "Service</b>"},
      {"service_detail?7500x", "Service</b>"},
      {"service_detail?9999", "Service</b>"},
      {"service_detail", "Service</b>"},
  };
  for (const Case& c : cases) {
    const std::string page = daemon_->get(c.page);
    EXPECT_NE(page.find(c.expected), std::string::npos) << c.page << "\n" << page.substr(0, 400);
    // A bad argument must not be read in part: "7500x" may not show the page of 7500.
    EXPECT_EQ(page.find("Service Information ["), std::string::npos) << c.page;
  }
  // The control for the check above: the heading does appear when the argument is good, so its
  // absence means something.
  EXPECT_NE(daemon_->get("service_detail?7500").find("Service Information [7500]"),
            std::string::npos);
}

// Walks the whole list with "Next" and checks that the rows are numbered without a gap or a
// repeat, then that "First", a plain GET and an unknown button each start over.
TEST_F(InformationPages, SubsPagesThroughTheServiceWithFirstAndNext) {
  const int total = std::stoi(valueOf(daemon_->get("service_detail?7500"), "subscriptions:</a>"));
  SubsPage first = parseSubs(daemon_->get("subs?7500"));
  // A full page holds 37 rows. With the 45 subscriptions of the set-up the first page shows 1 to
  // 37 and one "Next" brings 38 to 45.
  ASSERT_EQ(first.numbers.size(), 37u) << first.box;
  for (int i = 0; i < 37; ++i) EXPECT_EQ(first.numbers[i], i + 1);
  std::vector<int> all = first.numbers;
  std::vector<std::string> subjects = first.subjects;
  // The limit of 10 pages makes a daemon that never reaches the total fail the test instead of
  // looping on.
  for (int pages = 0; pages < 10 && static_cast<int>(all.size()) < total; ++pages) {
    SubsPage next = parseSubs(daemon_->post("subs?7500", "Next"));
    ASSERT_FALSE(next.numbers.empty()) << next.box;
    all.insert(all.end(), next.numbers.begin(), next.numbers.end());
    subjects.insert(subjects.end(), next.subjects.begin(), next.subjects.end());
  }
  ASSERT_EQ(static_cast<int>(all.size()), total) << "the count on service_detail matches";
  for (int i = 0; i < total; ++i) EXPECT_EQ(all[i], i + 1);
  int many = 0, few = 0;
  for (const std::string& subject : subjects) {
    // The comparison adds 1 or 0: rfind with position 0 matches only at the start of the subject.
    many += subject.rfind("many.subject.", 0) == 0;
    few += subject.rfind("few.subject.", 0) == 0;
  }
  EXPECT_EQ(many, 40);
  EXPECT_EQ(few, 3);
  SubsPage again = parseSubs(daemon_->post("subs?7500", "First"));
  ASSERT_FALSE(again.numbers.empty());
  EXPECT_EQ(again.numbers.front(), 1) << "First starts again";
  EXPECT_EQ(again.subjects, first.subjects);
  // Moves the daemon's position off the first page, so that the GET below has something to reset.
  daemon_->post("subs?7500", "Next");
  EXPECT_EQ(parseSubs(daemon_->get("subs?7500")).numbers.front(), 1) << "a GET restarts too";
  // The GET before left the position after row 37, so a button taken for "Next" would show 38
  // here.
  EXPECT_EQ(parseSubs(daemon_->post("subs?7500", "Nexty")).numbers.front(), 1)
      << "only \"Next\" exactly continues";
}

// On a daemon without a manager, a client id does not filter the list: all rows of the service
// stay, the client's own are bold, and only those carry numbers.
TEST_F(InformationPages, ASelectedClientsEntriesAreBoldAndAloneNumbered) {
  const uint32_t id = clientIdOf(daemon_->get("clients?7500"), "few&nbsp;subs");
  // clientIdOf gives 0 when no row matches, so 0 must not go on into the page address.
  ASSERT_NE(id, 0u);
  const std::string page = daemon_->get("subs?7500:" + std::to_string(id));
  EXPECT_NE(page.find("Subscriptions by client "), std::string::npos);
  EXPECT_NE(page.find("(few&nbsp;subs) in <b>bold</b>."), std::string::npos) << page;
  SubsPage parsed = parseSubs(page);
  std::vector<std::string> boldSubjects;
  for (size_t i = 0; i < parsed.subjects.size(); ++i)
    if (parsed.bold[i]) boldSubjects.push_back(parsed.subjects[i]);
  std::vector<int> numbers = parsed.numbers;
  // The end is judged by the rows, not the numbers, since rows of other clients have no number. A
  // page of 37 may have a successor; with 45 rows the second page has 8 and ends the loop.
  for (int pages = 0; pages < 10 && parsed.subjects.size() == 37; ++pages) {
    parsed = parseSubs(daemon_->post("subs?7500:" + std::to_string(id), "Next"));
    for (size_t i = 0; i < parsed.subjects.size(); ++i)
      if (parsed.bold[i]) boldSubjects.push_back(parsed.subjects[i]);
    numbers.insert(numbers.end(), parsed.numbers.begin(), parsed.numbers.end());
  }
  // The client's three subjects and its inbox.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(boldSubjects.size(), 4u);
  int few = 0;
  for (const std::string& subject : boldSubjects) {
    few += subject.rfind("few.subject.", 0) == 0;
    // The one bold row that is not a subject of the client must be its inbox.
    if (subject.rfind("few.subject.", 0) != 0) {
      EXPECT_EQ(subject.rfind("_INBOX.", 0), 0u);
    }
  }
  EXPECT_EQ(few, 3);
  // The id is dropped and the page is the plain list of the service. A managed daemon answers the
  // same request with "Not Found".
  EXPECT_EQ(daemon_->get("subs?7500:99999").find("Subscriptions by client"), std::string::npos)
      << "an unknown client counts as none";
}

// Checks one client list for three things: text is escaped, only a web address becomes a link, and
// a long description is not cut. The page of a single client must then agree with the list.
TEST_F(InformationPages, ClientsAreListedEscapedAndLinkedOnlyToWebAddresses) {
  const std::string all = daemon_->get("clients");
  EXPECT_NE(all.find("Clients [All Services]"), std::string::npos);
  EXPECT_NE(all.find("many&nbsp;&lt;subs&gt;&nbsp;&amp;&nbsp;&quot;quotes&quot;"),
            std::string::npos);
  EXPECT_EQ(all.find("<subs>"), std::string::npos);
  EXPECT_EQ(all.find("javascript:"), std::string::npos) << "no link to a script address";
  EXPECT_NE(all.find("<a href=\"http://few.invalid/status\">few&nbsp;subs</a>"), std::string::npos);
  EXPECT_NE(all.find(std::string(4096, 'x')), std::string::npos) << "a long description whole";
  // The filter by service: 7501 has only the idle client, so the one from 7500 must be missing.
  const std::string one = daemon_->get("clients?7501");
  EXPECT_NE(one.find("Clients [service 7501]"), std::string::npos);
  EXPECT_EQ(one.find("few&nbsp;subs"), std::string::npos);
  const uint32_t id = clientIdOf(all, "many&nbsp;&lt;subs");
  ASSERT_NE(id, 0u);
  const std::string detail = daemon_->get("client_detail?7500:" + std::to_string(id));
  EXPECT_NE(detail.find("Client Information"), std::string::npos);
  EXPECT_EQ(valueOf(detail, "Description:"),
            "many&nbsp;&lt;subs&gt;&nbsp;&amp;&nbsp;&quot;quotes&quot;");
  // The applications are transports of this process, so the daemon must report the test's own
  // process id and the loopback address.
  EXPECT_EQ(valueOf(detail, "Pid:"), std::to_string(getpid()));
  EXPECT_EQ(valueOf(detail, "Host:"), "127.0.0.1");
  EXPECT_NE(valueOf(detail, "Port:"), "unknown");
  EXPECT_EQ(valueOf(detail, "Service:"), "7500");
  EXPECT_EQ(valueOf(detail, "Original Service:"), "7500");
  EXPECT_NE(valueOf(detail, "Version:").find('.'), std::string::npos);
  EXPECT_EQ(valueOf(detail, "Subscriptions:</a>"), "41") << "40 subjects and the inbox";
  EXPECT_NE(detail.find("<a href=/subs?7500:" + std::to_string(id) + ">"), std::string::npos);
}

// The value of a label in the named block of a statistics table.
std::string countIn(const std::string& page, const std::string& block, const std::string& label) {
  // The same labels occur in several tables, so the search starts at the block's heading and takes
  // the first match after it.
  const size_t at = page.find(block);
  return at == std::string::npos ? "<absent>" : valueOf(page.substr(at), label);
}

// A session that publishes to an inbox on a group address the service
// does not own: the messages count in the service's totals, and the group
// gets no record of its own (group_detail shows zeros).
TEST_F(InformationPages, TrafficToAGroupTheServiceDoesNotOwnMakesNoGroupRecord) {
  constexpr int kMessages = 5;
  // Reads the total anew at each call. The daemon is shared and other tests may have sent
  // messages, so the test compares against the count before its own five, not against a fixed
  // number.
  auto inbound = [] {
    return std::stoi(countIn(daemon_->get("service_detail?7500"), "Inbound Counts", "msgs"));
  };
  const int before = inbound();
  for (int i = 0; i < kMessages; ++i) {
    vexaMsg message = nullptr;
    ASSERT_EQ(vexaMsg_Create(&message), VEXA_SUCCESS);
    vexaMsg_SetSendSubject(message, "_INBOX.E0000001.FOREIGN");
    vexaMsg_AddI32Ex(message, "n", i, 0);
    EXPECT_EQ(vexaTransport_Send(few_->transport(), message), VEXA_SUCCESS);
    vexaMsg_Destroy(message);
  }
  // At least five more, not exactly five, so that other traffic on the service cannot break the
  // test.
  EXPECT_TRUE(vexa::test::eventually([&] { return inbound() >= before + kMessages; }))
      << "the service's totals count them";
  // Asked only after the totals have risen, when the messages are known to be counted; zeros
  // fetched earlier would prove nothing.
  const std::string group = daemon_->get("group_detail?7500:224.0.0.1");
  EXPECT_NE(group.find("Group Information [7500 MC 224.0.0.1]"), std::string::npos) << group;
  EXPECT_EQ(countIn(group, "Inbound Counts", "msgs"), "0") << group;
  EXPECT_EQ(countIn(group, "Inbound Counts", "bytes"), "0");
}

// A session whose init declares a user id and a session name holding
// markup and 4 KiB of text: both are escaped whole on the client list and
// on the client's page.
TEST_F(InformationPages, ClientUsersAndIdentifiersAreEscaped) {
  // Both texts put markup, an ampersand, quotes and a space before the 4096 letters. A buffer of
  // fixed size would cut the tail, and a missed escape would show at the front.
  const std::string user = "<user> & \"u\" " + std::string(4096, 'u');
  const std::string suffix = ".<id&\"q\"> " + std::string(4096, 'i');
  // The expected forms are spelled out rather than computed, so the test does not depend on a
  // second escaping routine. A space becomes "&nbsp;".
  const std::string escapedUser =
      "&lt;user&gt;&nbsp;&amp;&nbsp;&quot;u&quot;&nbsp;" + std::string(4096, 'u');
  const std::string escapedSuffix = ".&lt;id&amp;&quot;q&quot;&gt;&nbsp;" + std::string(4096, 'i');
  vexa::test::RawSession session;
  session.requestPair("", "7501");
  session.declareUser(user);
  session.addToName(suffix);
  ASSERT_TRUE(session.open(daemon_->port()));
  const std::string& name = session.sessionName();
  // Only the suffix was chosen here. The part of the name before it is generated and is expected
  // on the page unchanged, so it is taken from the session and joined to the escaped suffix.
  const std::string escapedName = name.substr(0, name.size() - suffix.size()) + escapedSuffix;
  std::string clients;
  // The page is kept outside the lambda, so the checks below look at the same text that ended the
  // wait.
  ASSERT_TRUE(vexa::test::eventually([&] {
    clients = daemon_->get("clients?7501");
    return clients.find(escapedUser) != std::string::npos;
  })) << clients.substr(0, 2000);
  const uint32_t id = clientIdOf(clients, escapedUser);
  ASSERT_NE(id, 0u);
  // The whole row is compared: a session without a description shows "none" and no link, while its
  // identifier links to its detail page.
  EXPECT_NE(clients.find("<tr><td><i>none</i></td><td>" + escapedUser +
                         "</td><td>7501</td><td><a href=/client_detail?7501:" + std::to_string(id) +
                         ">" + escapedName + "</a></td></tr>"),
            std::string::npos)
      << clients.substr(0, 2000);
  const std::string detail = daemon_->get("client_detail?7501:" + std::to_string(id));
  EXPECT_EQ(valueOf(detail, "Description:"), "<i>none</i>");
  EXPECT_EQ(valueOf(detail, "User:"), escapedUser);
  EXPECT_EQ(valueOf(detail, "Identifier:"), escapedName);
  // The raw forms must be missing from both pages, since one unescaped copy would be enough to
  // inject markup.
  for (const std::string& page : {clients, detail}) {
    EXPECT_EQ(page.find("<user>"), std::string::npos);
    EXPECT_EQ(page.find("<id&"), std::string::npos);
  }
}

TEST_F(InformationPages, ServicesAndServiceDetailShowTheirRows) {
  const std::string services = daemon_->get("services");
  EXPECT_NE(services.find("<a href=/service_detail?7500>7500</a>"), std::string::npos);
  EXPECT_NE(services.find("<a href=/service_detail?7501>7501</a>"), std::string::npos);
  const std::string detail = daemon_->get("service_detail?7500");
  EXPECT_NE(detail.find("content=\"10\" http-equiv=\"refresh\""), std::string::npos);
  EXPECT_EQ(valueOf(detail, "service:"), "7500");
  // Two clients, the ones with many and few subjects; the idle one is on 7501. Tests that open
  // more sessions on this daemon must keep off 7500 or this count changes.
  EXPECT_EQ(valueOf(detail, "clients:</a>"), "2");
  EXPECT_NE(detail.find("<a href=/clients?7500>clients:</a>"), std::string::npos);
  EXPECT_NE(detail.find("<a href=/hosts?7500>hosts:</a>"), std::string::npos);
  EXPECT_NE(detail.find("<a href=/subs?7500>subscriptions:</a>"), std::string::npos);
  EXPECT_NE(valueOf(detail, "reliability:").find(" seconds"), std::string::npos);
  static const std::regex creation(R"(\d{4}-\d\d-\d\d  \(\d\d:\d\d:\d\d\))");
  EXPECT_TRUE(std::regex_search(valueOf(detail, "creation:"), creation))
      << valueOf(detail, "creation:");
  EXPECT_NE(detail.find("Information Alerts"), std::string::npos);
  EXPECT_NE(detail.find("<center>none</center>"), std::string::npos);
  EXPECT_NE(detail.find("Inbound Rates (per second)"), std::string::npos);
  // The daemon is alone, so its host list is empty and must say so.
  const std::string hosts = daemon_->get("hosts?7500");
  EXPECT_NE(hosts.find("Host List [service 7500]"), std::string::npos);
  EXPECT_NE(hosts.find("No information available"), std::string::npos);
  const std::string group = daemon_->get("group_detail?7500:239.9.9.9");
  EXPECT_NE(group.find("Group Information [7500 MC 239.9.9.9]"), std::string::npos);
  // A well-formed group that nobody uses still gets its page, with zeros, unlike a malformed
  // address, which is "Not Found".
  EXPECT_EQ(valueOf(group, "subscribers:"), "0");
  EXPECT_EQ(valueOf(group, "msgs"), "0.0") << "a group without traffic shows zeros";
  EXPECT_NE(group.find("content=\"10\" http-equiv=\"refresh\""), std::string::npos);
}

TEST_F(InformationPages, IndexShowsTheDaemonsRows) {
  const std::string page = daemon_->get("index.html");
  EXPECT_EQ(valueOf(page, "component:"), "qvd");
  EXPECT_EQ(valueOf(page, "version:"), "8.5.2");
  EXPECT_EQ(valueOf(page, "IPC pathname:"), "<!-- pathname -->N/A<!-- /pathname -->");
  // At least two, for 7500 and 7501.
  EXPECT_GE(std::stoi(valueOf(page, "network services:")), 2);
  EXPECT_EQ(valueOf(page, "managed:"), "<!-- managed -->no<!-- /managed -->");
  EXPECT_EQ(valueOf(page, "control channel:"), "disabled");
  EXPECT_EQ(page.find("store file:"), std::string::npos) << "qvd has no store";
  EXPECT_NE(valueOf(page, "client port:"), "N/A");
  EXPECT_NE(valueOf(page, "process ID:"), "<absent>");
  // An empty page name gives the same page as index.html.
  EXPECT_EQ(daemon_->get("").find("General Information") != std::string::npos, true);
  // Both pages exist without a manager too, but only to say that there is none.
  for (const char* name : {"subjectmaps", "portmap"}) {
    EXPECT_NE(daemon_->get(name).find("This Daemon Is Not Managed"), std::string::npos) << name;
  }
  EXPECT_EQ(page.find("href=\"subjectmaps\""), std::string::npos) << "no manager's links";
}

// A session that listens to nothing (not even an inbox): its service's
// list page says that it has no subscriptions.
TEST(InformationPagesEmpty, AServiceWithoutSubscriptionsSaysSo) {
  // A daemon of its own, since the suite's services already have subscriptions.
  PagesDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  vexa::test::RawSession session;
  ASSERT_TRUE(session.open(daemon.port()));
  // The session asks for no particular service, so the test reads the number from the link on the
  // services page instead of assuming one.
  static const std::regex link(R"(service_detail\?(\d+)>)");
  std::smatch found;
  std::string services;
  // The match holds iterators into services, so that string must outlive it and stay unchanged
  // after the successful search. It is therefore declared outside the lambda, and the number is
  // copied out next.
  ASSERT_TRUE(vexa::test::eventually([&] {
    services = daemon.get("services");
    return std::regex_search(services, found, link);
  }));
  const std::string port = found[1].str();
  const std::string page = daemon.get("subs?" + port);
  EXPECT_NE(page.find("No subscriptions."), std::string::npos) << page;
  EXPECT_NE(page.find("Subscription List [service " + port + "]"), std::string::npos);
  EXPECT_NE(page.find("action=\"/subs?" + port + "\""), std::string::npos);
  EXPECT_EQ(valueOf(daemon.get("service_detail?" + port), "subscriptions:</a>"), "0");
  EXPECT_EQ(daemon.process().stop(), 0);
}

// A page that ends exactly at the end of the inbox network's list goes on
// with the data-receive network's.
TEST(InformationPagesPaging, APageEndingWithTheInboxListContinuesWithTheReceiveList) {
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    // The inner block makes sure that the daemon object and all applications are gone before the
    // library is closed.
    PagesDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    // 37 applications: 37 inbox entries; the last one's five subjects on
    // the data-receive list.
    std::vector<std::unique_ptr<Application>> applications;
    // Each application brings one inbox entry, so 37 of them fill the first page exactly and the
    // list changes at the page boundary.
    for (int i = 0; i < 37; ++i) {
      applications.push_back(std::make_unique<Application>(daemon.spec(), "7500"));
      ASSERT_TRUE(applications.back()->ok());
    }
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(applications.back()->listen("data.subject." + std::to_string(i)));
    // 37 inboxes and 5 subjects make 42. Fetching earlier could show a list that is still growing
    // and move the boundary.
    ASSERT_TRUE(vexa::test::eventually(
        [&] { return valueOf(daemon.get("service_detail?7500"), "subscriptions:</a>") == "42"; }));
    SubsPage first = parseSubs(daemon.get("subs?7500"));
    ASSERT_EQ(first.numbers.size(), 37u);
    for (const std::string& subject : first.subjects) EXPECT_EQ(subject.rfind("_INBOX.", 0), 0u);
    SubsPage second = parseSubs(daemon.post("subs?7500", "Next"));
    ASSERT_EQ(second.numbers.size(), 5u) << second.box;
    // The numbering runs on across the two lists: the first data subject is 38, not 1.
    EXPECT_EQ(second.numbers.front(), 38);
    for (const std::string& subject : second.subjects)
      EXPECT_EQ(subject.rfind("data.subject.", 0), 0u);
    EXPECT_EQ(parseSubs(daemon.post("subs?7500", "Next")).numbers.front(), 1)
        << "after the last page Next starts again";
    // The clients leave before the daemon is stopped, so it ends without open sessions.
    applications.clear();
    EXPECT_EQ(daemon.process().stop(), 0);
  }
  vexa_Close();
}

TEST(InformationPagesSecure, QvsdShowsItsStoreFileCutToItsLastSixtyCharacters) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char directory[] = "/tmp/vexa-pages-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string base = std::string(directory) + "/";
  // Pads the path to exactly 70 characters: the directory and its slash take 23, so 47 letters
  // follow. The page should then drop the first 10 and show the other 60 after "...".
  const std::string store = base + std::string(70 - base.size(), 'q');
  ASSERT_EQ(store.size(), 70u);
  ASSERT_TRUE(writePreparedStore(store));
  {
    PagesDaemon qvsd(VEXA_QVSD_PATH, {"-store", store, "-http-only"});
    ASSERT_TRUE(qvsd.ready()) << qvsd.log();
    const std::string page = qvsd.get("index.html");
    EXPECT_EQ(valueOf(page, "component:"), "qvsd");
    EXPECT_EQ(valueOf(page, "store file:"), "..." + store.substr(10)) << page;
    // No client has connected, so no service exists yet.
    EXPECT_EQ(valueOf(page, "network services:"), "0");
  }
  // The directory is removed only after the block above has ended the daemon that uses the store.
  vexa::test::commandOutput("rm -rf '" + std::string(directory) + "'");
}

// Over HTTPS the information pages go to HTTP, unless the daemon serves
// HTTPS only: then they come over HTTPS.
TEST(InformationPagesSecure, QvsdServesItsPagesOverHttpsOnlyWithHttpsOnly) {
  char directory[] = "/tmp/vexa-pages-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  {
    DaemonProcess qvsd(VEXA_QVSD_PATH);
    const uint16_t listen = freePort(), https = freePort();
    const std::string store = std::string(directory) + "/qvsd.store";
    ASSERT_TRUE(writePreparedStore(store));
    qvsd.start({"-listen", std::to_string(listen), "-no-multicast", "-foreground", "-logfile",
                qvsd.path("qvsd.log"), "-store", store, "-https-only", "-https",
                "127.0.0.1:" + std::to_string(https)});
    // This covers the port for clients only; the HTTPS port is polled separately below until it
    // gives a page.
    ASSERT_TRUE(qvsd.waitListening(listen));
    const std::string base = "https://127.0.0.1:" + std::to_string(https) + "/";
    std::string page;
    ASSERT_TRUE(vexa::test::eventually([&] {
      // -k makes curl accept the test certificate, which no authority vouches for.
      page = vexa::test::fetch(base + "index.html", "-k");
      return !page.empty();
    }));
    EXPECT_EQ(valueOf(page, "component:"), "qvsd") << page;
    // The word in capitals belongs to the redirect page, so its absence shows that the page itself
    // was served here.
    for (const char* name : {"services", "clients", "subs?7500", "subjectmaps", "portmap"})
      EXPECT_EQ(vexa::test::fetch(base + name, "-k").find("REFRESH"), std::string::npos) << name;
    EXPECT_NE(vexa::test::fetch(base + "subjectmaps", "-k").find("This Daemon Is Not Managed"),
              std::string::npos);
    EXPECT_EQ(qvsd.stop(), 0);
  }
  vexa::test::commandOutput("rm -rf '" + std::string(directory) + "'");
}

// The daemon manager's maps: a subject map of port 7700 (entries of ranks
// 5 and 1, one with equal groups, one with two) and a port map.
vexaMsg managedMap() {
  vexaMsg map = nullptr;
  vexaMsg_Create(&map);
  vexaMsg_AddU16Ex(map, "pn", 7700, 0);
  // The version of the map. The digest that a test sends later names the same one, as "7700:3".
  vexaMsg_AddU32Ex(map, "v", 3, 0);
  vexaMsg_AddStringEx(map, "dulg", "239.1.1.1", 0);
  vexaMsg_AddStringEx(map, "dslg", "239.1.1.2", 0);
  // The ranks are given in falling order, so that a page that merely repeats the order received
  // would show it wrongly. The second subject also holds markup to be escaped.
  struct {
    const char* subject;
    const char* listen;
    const char* send;
    int32_t rank;
  } entries[] = {{"A.>", "239.1.2.5", "239.1.2.6", 5}, {"A.<B>", "239.1.2.1", "239.1.2.1", 1}};
  std::vector<vexaMsg> elements;
  for (auto& each : entries) {
    vexaMsg element = nullptr;
    vexaMsg_Create(&element);
    vexaMsg_AddStringEx(element, "s", each.subject, 0);
    vexaMsg_AddStringEx(element, "lg", each.listen, 0);
    vexaMsg_AddStringEx(element, "sg", each.send, 0);
    vexaMsg_AddI32Ex(element, "r", each.rank, 0);
    elements.push_back(element);
  }
  vexaMsg_AddMsgArrayEx(map, "sm", elements.data(), static_cast<uint32_t>(elements.size()), 0);
  // The elements are needed until the array has been added, and are released here by their
  // creator.
  for (vexaMsg element : elements) vexaMsg_Destroy(element);
  return map;
}

// A qvd under the scripted daemon manager, which has sent its full status
// with the subject map of 7700 and the port map.
class InformationPagesManaged : public ::testing::Test {
 protected:
  // The order matters: the daemon must run before the manager can connect to it through the
  // control service, and the status can go out only when the daemon's inbox is known. Each test
  // gets a new daemon, manager and control port.
  void SetUp() override {
    const std::vector<std::string> managed{"-qvdm", control_ + ":127.0.0.1"};
    qvd_ = std::make_unique<PagesDaemon>(VEXA_QVD_PATH, managed);
    ASSERT_TRUE(qvd_->ready());
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    // TearDown runs even when an assertion stops SetUp half way, so it needs to know whether the
    // library was opened.
    opened_ = true;
    manager_ = std::make_unique<vexa::test::FakeManager>(qvd_->spec(), control_, "127.0.0.1",
                                                         "MGR-PAGES");
    ASSERT_TRUE(manager_->ok());
    const std::string inbox = manager_->daemonInbox();
    ASSERT_FALSE(inbox.empty());
    vexaMsg map = managedMap();
    vexaMsg ports = vexa::test::FakeManager::portMap(2, {"7800:7700", "7801:7802"});
    // The result is kept and checked after both messages are destroyed, because a failing
    // assertion returns at once and would leak them.
    const vexaStatus sent = manager_->sendStatus(inbox, {map}, ports);
    vexaMsg_Destroy(map);
    vexaMsg_Destroy(ports);
    ASSERT_EQ(sent, VEXA_SUCCESS);
  }
  void TearDown() override {
    // The manager uses the library, so it goes before the library is closed. The daemon stops
    // last.
    manager_.reset();
    if (opened_) vexa_Close();
    if (qvd_ != nullptr && qvd_->ready()) {
      EXPECT_EQ(qvd_->process().stop(), 0) << "the daemon ends cleanly";
    }
  }
  // The session name of a client, as its page shows it.
  std::string identifierOf(uint32_t id) {
    return valueOf(qvd_->get("client_detail?7500:" + std::to_string(id)), "Identifier:");
  }

  const std::string control_ = std::to_string(freePort());
  std::unique_ptr<PagesDaemon> qvd_;
  std::unique_ptr<vexa::test::FakeManager> manager_;
  bool opened_ = false;
};

TEST_F(InformationPagesManaged, SubjectMapsAndPortMapShowTheManagersMaps) {
  const std::string& control = control_;
  PagesDaemon& qvd = *qvd_;
  vexa::test::FakeManager& manager = *manager_;
  // The status names the manager and its page (a digest names neither).
  std::string index;
  // Waits for the link and not just for "yes", because the daemon can count as managed before it
  // knows the manager's name and page.
  EXPECT_TRUE(vexa::test::eventually([&] {
    index = qvd.get("index.html");
    return valueOf(index, "managed:").find("<a ") != std::string::npos;
  })) << index;
  EXPECT_EQ(valueOf(index, "managed:"),
            "<!-- managed -->yes<!-- /managed --> (<a "
            "href=\"http://manager.invalid/\">fake&#32;manager</a>)");
  EXPECT_NE(valueOf(index, "control channel:"), "disabled");
  EXPECT_NE(valueOf(index, "control channel:"), "unavailable");
  EXPECT_NE(index.find("href=\"subjectmaps\""), std::string::npos);
  // The digest names the versions already sent, 3 for the map of 7700 and 2 for the port map.
  ASSERT_EQ(manager.sendDigest("_QVDM.DIGEST", {"7700:3"}, 2u), VEXA_SUCCESS);
  ASSERT_TRUE(manager.waitForKind(6)) << qvd.log();
  // The map must be in place before a session opens on 7700, since the rows checked below are
  // those of a mapped service.
  ASSERT_TRUE(vexa::test::eventually([&] {
    return qvd.get("subjectmaps").find("subjectmap_detail?7700") != std::string::npos;
  })) << qvd.log();
  // A session on the mapped port: its service row links to the subject
  // map in place of its networks, and its number to nothing.
  Application mapped(qvd.spec(), "7700");
  ASSERT_TRUE(mapped.ok()) << qvd.log();
  std::string services;
  EXPECT_TRUE(vexa::test::eventually([&] {
    services = qvd.get("services");
    return services.find("<tr><td>7700</td>") != std::string::npos;
  })) << services;
  EXPECT_NE(
      services.find(
          "<tr><td>7700</td><td><a href=/subjectmap_detail?7700><i>Subject Map</i></a></td>"),
      std::string::npos)
      << services;
  EXPECT_EQ(services.find("service_detail?7700"), std::string::npos);
  EXPECT_NE(services.find("<a href=/service_detail?" + control + ">" + control + "</a>"),
            std::string::npos)
      << "the manager's service is not mapped";
  const std::string maps = qvd.get("subjectmaps");
  // The ">" in front and the closing cell tag tie the pattern to a whole cell, so the time must be
  // the cell's entire content.
  static const std::regex updated(R"(>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td>)");
  EXPECT_TRUE(std::regex_search(maps, updated)) << maps;
  const std::string detail = qvd.get("subjectmap_detail?7700");
  EXPECT_NE(detail.find("Subject Map for Service 7700"), std::string::npos);
  // The two searches cannot hit the same place: after "A." the first subject goes on with "&lt;"
  // and the second with "&gt;".
  const size_t ranked1 = detail.find("A.&lt;B&gt;"), ranked5 = detail.find("A.&gt;");
  const size_t user = detail.find("<i>Default User Groups</i>");
  const size_t system = detail.find("<i>Default System Groups</i>");
  ASSERT_NE(ranked1, std::string::npos) << detail;
  // Rank 1 comes first although the manager sent rank 5 first; the default groups follow the
  // ranked subjects.
  EXPECT_LT(ranked1, ranked5) << "rank order";
  EXPECT_LT(ranked5, user);
  EXPECT_LT(user, system);
  EXPECT_NE(detail.find("<a href=/group_detail?7700:239.1.2.1>239.1.2.1</a></td>"),
            std::string::npos)
      << "equal groups show one link";
  // Different groups show two links, the listen group and then the send group, joined by a
  // semicolon.
  EXPECT_NE(detail.find("<a href=/group_detail?7700:239.1.2.5>239.1.2.5</a>;<a "
                        "href=/group_detail?7700:239.1.2.6>239.1.2.6</a>"),
            std::string::npos);
  const std::string portmap = qvd.get("portmap");
  EXPECT_TRUE(std::regex_search(portmap, updated)) << portmap;
  // The target 7700 has a subject map and is linked to it. The target 7802 in the next check has
  // none and stays a bare number.
  EXPECT_NE(portmap.find("<td>7800</td><td><a href=/subjectmap_detail?7700>7700</a></td>"),
            std::string::npos)
      << portmap;
  EXPECT_NE(portmap.find("<td>7801</td><td>7802</td>"), std::string::npos);
}

// On a managed daemon subs with a client id lists that session's own
// subscriptions (its inbox, then its subjects), every one numbered and
// none bold, paged with "Next" and "First", under the note that they are
// all the client's; the title names the client by its description. An
// unknown client id is "Not Found".
TEST_F(InformationPagesManaged, ASubsPageOfAClientListsItsOwnSubscriptions) {
  Application described(qvd_->spec(), "7500"), bare(qvd_->spec(), "7500");
  ASSERT_TRUE(described.ok() && bare.ok()) << qvd_->log();
  vexaTransport_SetDescription(described.transport(), "own <subs>");
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(described.listen("own.subject." + std::to_string(i)));
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(bare.listen("bare.subject." + std::to_string(i)));
  uint32_t describedId = 0, bareId = 0;
  // Waiting for the exact counts also settles which client is which. Until its description
  // arrives, the described client shows "none" too and could be taken for the bare one, but it
  // cannot then satisfy both counts: 40 + 1 = 41 for one, 2 + 1 = 3 for the other.
  ASSERT_TRUE(vexa::test::eventually([&] {
    const std::string clients = qvd_->get("clients?7500");
    describedId = clientIdOf(clients, "own&nbsp;&lt;subs&gt;");
    bareId = clientIdOf(clients, "<tr><td><i>none</i>");
    auto subscriptions = [&](uint32_t id) {
      return valueOf(qvd_->get("client_detail?7500:" + std::to_string(id)), "Subscriptions:</a>");
    };
    return describedId != 0 && bareId != 0 && subscriptions(describedId) == "41" &&
           subscriptions(bareId) == "3";
  })) << qvd_->log();
  // What differs between a client with a description and one without: the note has the description
  // in brackets or leaves it out, and the title replaces a missing one with a fixed text.
  struct Case {
    uint32_t id;
    std::string note, title, prefix;
    int subjects;
  };
  const Case cases[] = {
      {describedId,
       "<b>All</b> subcriptions are for client " + identifierOf(describedId) +
           " (own&nbsp;&lt;subs&gt;).",
       "Subscription List [client own&nbsp;&lt;subs&gt;]", "own.subject.", 40},
      {bareId, "<b>All</b> subcriptions are for client " + identifierOf(bareId) + ".",
       "Subscription List [client <i>no description</i>]", "bare.subject.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The same address serves the GET and the "Next" and "First" posts, so paging stays within
    // this client's list.
    const std::string subs = "subs?7500:" + std::to_string(c.id);
    const std::string page = qvd_->get(subs);
    EXPECT_NE(page.find(c.note), std::string::npos) << page;
    EXPECT_NE(page.find(c.title), std::string::npos);
    SubsPage parsed = parseSubs(page);
    SubsPage all = parsed;
    // The described client has 41 rows, a page of 37 and one of 4. The bare one has 3, so its
    // first page is already the last and no "Next" is sent.
    for (int pages = 0; pages < 5 && parsed.subjects.size() == 37; ++pages) {
      parsed = parseSubs(qvd_->post(subs, "Next"));
      all.numbers.insert(all.numbers.end(), parsed.numbers.begin(), parsed.numbers.end());
      all.subjects.insert(all.subjects.end(), parsed.subjects.begin(), parsed.subjects.end());
      all.bold.insert(all.bold.end(), parsed.bold.begin(), parsed.bold.end());
    }
    // One more than the subjects, for the inbox.
    ASSERT_EQ(all.subjects.size(), static_cast<size_t>(c.subjects + 1)) << all.box;
    for (size_t i = 0; i < all.subjects.size(); ++i) {
      EXPECT_EQ(all.numbers[i], static_cast<int>(i + 1));
      EXPECT_FALSE(all.bold[i]) << all.subjects[i];
    }
    EXPECT_EQ(all.subjects.front().rfind("_INBOX.", 0), 0u) << "the inbox list comes first";
    for (size_t i = 1; i < all.subjects.size(); ++i)
      EXPECT_EQ(all.subjects[i].rfind(c.prefix, 0), 0u) << all.subjects[i];
    EXPECT_EQ(parseSubs(qvd_->post(subs, "First")).numbers.front(), 1) << "First starts again";
  }
  // Unlike a daemon without a manager, which ignores an id it does not know and lists the service.
  EXPECT_NE(qvd_->get("subs?7500:99999").find(kNotFound), std::string::npos)
      << "an unknown client";
}

// On a mapped port a session's subjects sit on the networks of the groups
// its subject map gives them ("A.x" on 239.1.2.5, the rest on the default
// user group 239.1.1.1): its subs page lists them all, after its inbox.
TEST_F(InformationPagesManaged, ASubsPageOfAClientOnAMappedPortListsTheSubjectsOfEveryGroup) {
  // The session must open after the map has arrived, or its subjects would not be spread over the
  // map's groups.
  ASSERT_TRUE(vexa::test::eventually([&] {
    return qvd_->get("subjectmaps").find("subjectmap_detail?7700") != std::string::npos;
  })) << qvd_->log();
  Application mapped(qvd_->spec(), "7700");
  ASSERT_TRUE(mapped.ok()) << qvd_->log();
  vexaTransport_SetDescription(mapped.transport(), "mapped");
  // "A.x" matches the map's "A.>", while the two plain subjects match no entry and go to the
  // default group, so the list has to be gathered from more than one network.
  for (const char* subject : {"A.x", "plain.one", "plain.two"}) ASSERT_TRUE(mapped.listen(subject));
  uint32_t id = 0;
  ASSERT_TRUE(vexa::test::eventually([&] {
    id = clientIdOf(qvd_->get("clients?7700"), "mapped");
    // The count is asked for only when the client was found. It must reach 4, the three subjects
    // and the inbox, before the list is fetched.
    return id != 0 &&
           valueOf(qvd_->get("client_detail?7700:" + std::to_string(id)), "Subscriptions:</a>") ==
               "4";
  })) << qvd_->log();
  const SubsPage page = parseSubs(qvd_->get("subs?7700:" + std::to_string(id)));
  ASSERT_EQ(page.subjects.size(), 4u) << page.box;
  EXPECT_EQ(page.subjects[0].rfind("_INBOX.", 0), 0u) << "the inbox list comes first";
  // Compared as a set, because the test fixes only the place of the inbox and not the order in
  // which the groups' subjects follow.
  const std::set<std::string> subjects(page.subjects.begin() + 1, page.subjects.end());
  EXPECT_EQ(subjects, (std::set<std::string>{"A.x", "plain.one", "plain.two"}));
  // One numbering runs over all the networks, without starting again for each group.
  EXPECT_EQ(page.numbers, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
