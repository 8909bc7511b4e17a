// The statistics, alert and host pages of two daemons on test hosts
// (network namespaces joined by a bridge, loss from the receiving
// daemon's "-loss" and from nftables): one pair of hosts for the program,
// real traffic on a multicast service between an application on each.
// Needs root (the test hosts); skips otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/host_transport.h"
#include "support/namespace_tools.h"
#include "support/pages_client.h"
#include "support/test_hosts.h"
#include "vexa_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::test::TestHosts;
using vexa::test::valueOf;

constexpr uint16_t kListenPort = 7500;
constexpr const char* kService = "7611";
constexpr const char* kGroup = "239.77.0.11";

std::string networkOf(int host) { return TestHosts::address(host) + ";" + kGroup; }

void onData(vexaEvent, vexaMsg, void* closure) {
  auto* count = static_cast<std::atomic<uint64_t>*>(closure);
  ++*count;
}

class InformationPagesHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hosts_ = new TestHosts(2);
    if (!hosts_->ready()) return;
    for (int host = 0; host < 2; ++host) {
      std::vector<std::string> arguments{"-reliability", "2", "-http",
                                         TestHosts::address(host) + ":7580"};
      if (host == 1) arguments.insert(arguments.end(), {"-loss", "5"});
      ASSERT_TRUE(hosts_->startDaemon(host, VEXA_QVD_PATH, kListenPort, arguments))
          << hosts_->daemonLog(host);
    }
    ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
    ASSERT_EQ(vexaQueue_Create(&queue_), VEXA_SUCCESS);
    vexaStatus status = VEXA_SUCCESS;
    sender_ = vexa::test::connectOnHost(*hosts_, 0, kService, networkOf(0), kListenPort, &status);
    ASSERT_EQ(status, VEXA_SUCCESS);
    receiver_ =
        vexa::test::connectOnHost(*hosts_, 1, kService, networkOf(1), kListenPort, &status);
    ASSERT_EQ(status, VEXA_SUCCESS);
    ASSERT_EQ(vexaEvent_CreateListener(&listener_, queue_, onData, receiver_, "pages.data",
                                       &received_),
              VEXA_SUCCESS);
    // The loss cases raise error advisories; the applications take them.
    for (vexaTransport each : {sender_, receiver_}) {
      vexaEvent errors = 0;
      ASSERT_EQ(vexaEvent_CreateListener(&errors, queue_, onData, each, "_QV.ERROR.>", &advisories_),
                VEXA_SUCCESS);
      errorListeners_.push_back(errors);
    }
    dispatcher_ = std::thread([] {
      while (!stopping_) vexaQueue_TimedDispatch(queue_, 0.02);
    });
  }
  static void TearDownTestSuite() {
    if (hosts_->ready() && queue_ != 0) {
      stopping_ = true;
      if (dispatcher_.joinable()) dispatcher_.join();
      if (listener_ != 0) vexaEvent_DestroyEx(listener_, nullptr);
      for (vexaEvent each : errorListeners_) vexaEvent_DestroyEx(each, nullptr);
      if (sender_ != 0) vexaTransport_Destroy(sender_);
      if (receiver_ != 0) vexaTransport_Destroy(receiver_);
      vexaQueue_DestroyEx(queue_, nullptr, nullptr);
      vexa_Close();
      for (int host = 0; host < 2; ++host) {
        vexa::test::DaemonProcess* daemon = hosts_->daemon(host);
        if (daemon == nullptr) continue;
        EXPECT_EQ(hosts_->stopDaemon(host), 0) << hosts_->daemonLog(host);
        EXPECT_EQ(daemon->standardError().find("Sanitizer"), std::string::npos);
      }
    }
    delete hosts_;
  }
  void SetUp() override {
    if (!hosts_->ready()) GTEST_SKIP() << hosts_->skipReason();
    if (!vexa::test::hasProgram("curl")) GTEST_SKIP() << "needs curl";
  }
  static std::string page(int host, const std::string& name) {
    return hosts_->output(host, "curl -s --max-time 30 'http://" + TestHosts::address(host) +
                                    ":7580/" + name + "' | tr -d '\\000'");
  }
  static void publishFor(std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      vexaMsg message = nullptr;
      vexaMsg_Create(&message);
      vexaMsg_SetSendSubject(message, "pages.data");
      vexaMsg_AddU32Ex(message, "n", sent_++, 0);
      std::vector<unsigned char> data(600, 7);
      vexaMsg_AddOpaqueEx(message, "data", data.data(), static_cast<uint32_t>(data.size()), 0);
      vexaTransport_Send(sender_, message);
      vexaMsg_Destroy(message);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Publishes until the page of the host satisfies the test (bounded).
  template <typename Wanted>
  static bool publishUntil(int host, const std::string& name, Wanted wanted,
                           std::chrono::seconds patience = std::chrono::seconds(90)) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      if (wanted(page(host, name))) return true;
      publishFor(std::chrono::milliseconds(500));
    }
    return wanted(page(host, name));
  }
  static double number(const std::string& text) { return std::atof(text.c_str()); }

  static TestHosts* hosts_;
  static vexaQueue queue_;
  static vexaTransport sender_, receiver_;
  static vexaEvent listener_;
  static std::atomic<uint64_t> received_, advisories_;
  static std::vector<vexaEvent> errorListeners_;
  static std::atomic<bool> stopping_;
  static std::thread dispatcher_;
  static uint32_t sent_;
};

TestHosts* InformationPagesHosts::hosts_ = nullptr;
vexaQueue InformationPagesHosts::queue_ = 0;
vexaTransport InformationPagesHosts::sender_ = 0;
vexaTransport InformationPagesHosts::receiver_ = 0;
vexaEvent InformationPagesHosts::listener_ = 0;
std::atomic<uint64_t> InformationPagesHosts::received_{0};
std::atomic<uint64_t> InformationPagesHosts::advisories_{0};
std::vector<vexaEvent> InformationPagesHosts::errorListeners_;
std::atomic<bool> InformationPagesHosts::stopping_{false};
std::thread InformationPagesHosts::dispatcher_;
uint32_t InformationPagesHosts::sent_ = 0;

// The value of the row after a section heading ("Inbound Counts" ...).
std::string sectionValue(const std::string& page, const std::string& section,
                         const std::string& label) {
  const size_t at = page.find(section);
  if (at == std::string::npos) return "<absent>";
  return valueOf(page.substr(at), "<b>" + label + "</b>");
}

TEST_F(InformationPagesHosts, RatesCountersAndAlertsFollowRealTraffic) {
  const std::string detail = std::string("service_detail?") + kService + ":" + kGroup;
  // Counts and rates of the sender's daemon.
  EXPECT_TRUE(publishUntil(0, detail, [](const std::string& text) {
    return number(sectionValue(text, "Outbound Counts", "msgs")) > 0 &&
           number(sectionValue(text, "Outbound Rates (per second)", "msgs")) > 0 &&
           number(sectionValue(text, "Outbound Packet Totals", "pkts")) > 0;
  })) << page(0, detail);
  // The receiver's: counts, and the "-loss" of its daemon as missed packets
  // and retransmissions of the sender.
  EXPECT_TRUE(publishUntil(1, detail, [](const std::string& text) {
    return number(sectionValue(text, "Inbound Counts", "msgs")) > 0 &&
           number(sectionValue(text, "Inbound Rates (per second)", "msgs")) > 0 &&
           text.find("Inbound data packets missed.") != std::string::npos;
  })) << page(1, detail);
  EXPECT_TRUE(publishUntil(0, detail, [](const std::string& text) {
    return number(sectionValue(text, "Outbound Packet Totals", "retrans")) > 0 &&
           text.find("Outbound retransmission sent.") != std::string::npos;
  })) << page(0, detail);
  const std::string receiving = page(1, detail);
  EXPECT_NE(receiving.find("content=\"10\" http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(receiving.find(std::string("<a href=/hosts?") + kService + ":" + kGroup + ">"),
            std::string::npos);
  EXPECT_NE(receiving.find(std::string("<a href=/subs?") + kService + ":0:" + kGroup + ">"),
            std::string::npos);
  // Alerts are bold while younger than 300 seconds; type 7 is not red.
  static const std::regex missed(R"(<font color=#000000><b>\d\d:\d\d:\d\d : Inbound data packets missed\.)");
  EXPECT_TRUE(std::regex_search(receiving, missed)) << receiving;

  // The group's page: counters of the group's traffic.
  const std::string group = std::string("group_detail?") + kService + ":" + kGroup;
  EXPECT_TRUE(publishUntil(1, group, [](const std::string& text) {
    return number(sectionValue(text, "Inbound Counts", "msgs")) > 0;
  })) << page(1, group);
  const std::string groupPage = page(1, group);
  EXPECT_NE(groupPage.find(std::string("Group Information [") + kService + " MC " + kGroup + "]"),
            std::string::npos);
  EXPECT_EQ(valueOf(groupPage, "subscribers:"), "1");
  EXPECT_NE(groupPage.find("content=\"10\" http-equiv=\"refresh\""), std::string::npos);

  // A blackout longer than the reliability: red data loss, bold. The
  // receiver gives up the repairs it had asked for ("has occurred"), or its
  // first packet after the blackout shows the sender no longer holds what
  // it missed ("outside window"), whichever comes first.
  ASSERT_TRUE(hosts_->setLoss(1, 100, true));
  publishFor(std::chrono::milliseconds(5000));
  ASSERT_TRUE(hosts_->setLoss(1, 0, true));
  static const std::regex loss(
      R"(<font color=#000000><b>\d\d:\d\d:\d\d : <font color=#A00000>Inbound data loss(, sequence falls outside window| has occurred)\.)");
  EXPECT_TRUE(publishUntil(1, detail, [](const std::string& text) {
    return std::regex_search(text, loss);
  })) << page(1, detail);
}

TEST_F(InformationPagesHosts, TheHostListLinksToTheOtherDaemonsPages) {
  const std::string hosts = std::string("hosts?") + kService + ":" + kGroup;
  const std::string link = "<a href=http://" + TestHosts::address(0) + ":7580/service_detail?" +
                           kService + ":" + kGroup + ">";
  // The other daemon's HOST.START went out before this daemon served the
  // service, and the receiving host drops 5 % of what arrives: the list may
  // have to wait for a HOST.STATUS, which comes every 90 s.
  EXPECT_TRUE(publishUntil(
      1, hosts,
      [&](const std::string& text) {
        return text.find(link + TestHosts::address(0) + "</a>") != std::string::npos;
      },
      std::chrono::seconds(200)))
      << page(1, hosts);
  const std::string text = page(1, hosts);
  EXPECT_NE(text.find(std::string("Host List [service ") + kService + " MC " + kGroup + "]"),
            std::string::npos);
  EXPECT_NE(text.find("<td>8.5.2</td>"), std::string::npos) << text;
  static const std::regex uptime(R"(<td>\d\d:\d\d:\d\d</td></tr>)");
  EXPECT_TRUE(std::regex_search(text, uptime)) << text;
  // The hosts have no names that resolve: the name cell says so.
  const bool unresolved = text.find("<td>[unresolved]</td>") != std::string::npos;
  const bool named = text.find("<td>" + link) != std::string::npos;
  EXPECT_TRUE(unresolved || named) << text;
}

}  // namespace
