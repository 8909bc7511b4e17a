// Eight client applications listen and cancel in a loop, bounded in
// count and time, while a subscription list is paged through with "Next":
// their service's list, and on a managed daemon each client's own list
// (the page reads the session while the session subscribes, which takes a
// network's lock and then the session's). The daemon keeps serving, each
// page's numbers run on from the last page's (or start again at 1), and
// the daemon ends cleanly (a sanitizer's report, a lock-order inversion
// included, would fail its exit code).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_manager.h"
#include "support/namespace_tools.h"
#include "support/pages_client.h"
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

using Clock = std::chrono::steady_clock;

constexpr int kClients = 8, kRounds = 150;

// The applications of the service 7500, each with its base subjects and
// its description "stress <i>".
std::vector<std::unique_ptr<Application>> makeApplications(const PagesDaemon& daemon,
                                                           int subjects) {
  std::vector<std::unique_ptr<Application>> applications;
  for (int i = 0; i < kClients; ++i) {
    applications.push_back(std::make_unique<Application>(daemon.spec(), "7500"));
    Application& application = *applications.back();
    EXPECT_TRUE(application.ok());
    if (!application.ok()) break;
    vexaTransport_SetDescription(application.transport(), ("stress " + std::to_string(i)).c_str());
    for (int s = 0; s < subjects; ++s)
      EXPECT_TRUE(application.listen("stress." + std::to_string(i) + ".base." + std::to_string(s)));
  }
  return applications;
}

// Each application listens to five subjects and cancels them again, round
// after round, on a thread of its own until the rounds or the time are
// done or it is stopped.
class Churn {
 public:
  Churn(std::vector<std::unique_ptr<Application>>& applications, Clock::time_point deadline) {
    for (size_t i = 0; i < applications.size(); ++i) {
      threads_.emplace_back([this, &application = *applications[i], i, deadline] {
        for (int round = 0; round < kRounds && !stop_; ++round) {
          if (Clock::now() > deadline) break;
          for (int s = 0; s < 5; ++s) {
            if (!application.listen("stress." + std::to_string(i) + ".churn." +
                                    std::to_string(round) + "." + std::to_string(s)))
              ++failures_;
          }
          for (int s = 0; s < 5; ++s) application.cancelLast();
        }
        ++finished_;
      });
    }
  }
  ~Churn() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  bool done() const { return finished_ == static_cast<int>(threads_.size()); }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0}, finished_{0};
  std::vector<std::thread> threads_;
};

// The paging of one list: each page's numbers run on from the last page's
// when it continues, or start at 1; every few pages start again by GET.
class Pager {
 public:
  Pager(const PagesDaemon& daemon, std::string subs, std::string heading)
      : daemon_(daemon), subs_(std::move(subs)), heading_(std::move(heading)) {}
  void page() {
    const std::string page = continuing_ ? daemon_.post(subs_, "Next") : daemon_.get(subs_);
    ASSERT_NE(page.find(heading_), std::string::npos) << page;
    ASSERT_NE(page.find("</html>"), std::string::npos) << "the page is whole";
    const SubsPage parsed = parseSubs(page);
    ASSERT_FALSE(parsed.numbers.empty()) << parsed.box;
    ASSERT_LE(parsed.numbers.size(), 37u);
    const int first = parsed.numbers.front();
    EXPECT_TRUE(first == 1 || (continuing_ && first == previousLast_ + 1))
        << subs_ << " page " << pages_ << " starts at " << first << " after " << previousLast_;
    for (size_t n = 0; n < parsed.numbers.size(); ++n)
      ASSERT_EQ(parsed.numbers[n], first + static_cast<int>(n));
    previousLast_ = parsed.numbers.back();
    continuing_ = parsed.numbers.size() == 37 || pages_ % 7 != 6;
    ++pages_;
  }
  int pages() const { return pages_; }

 private:
  const PagesDaemon& daemon_;
  std::string subs_, heading_;
  int pages_ = 0, previousLast_ = 0;
  bool continuing_ = false;
};

TEST(SubscriptionPagingStress, SubscribingAndCancellingWhilePagingKeepsNumbersConsistent) {
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    PagesDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    constexpr int kSubjects = 30;
    std::vector<std::unique_ptr<Application>> applications = makeApplications(daemon, kSubjects);
    ASSERT_EQ(applications.size(), static_cast<size_t>(kClients));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Churn churn(applications, deadline);
    Pager pager(daemon, "subs?7500", "Subscription List [service 7500]");
    while (pager.pages() < 400 && Clock::now() < deadline) {
      ASSERT_NO_FATAL_FAILURE(pager.page());
      if (churn.done() && pager.pages() > 10) break;
    }
    churn.stop();
    EXPECT_EQ(churn.failures(), 0);
    EXPECT_GT(pager.pages(), 10);
    // After the churn: every client's base subjects and inbox, nothing else.
    ASSERT_TRUE(vexa::test::eventually([&] {
      return valueOf(daemon.get("service_detail?7500"), "subscriptions:</a>") ==
             std::to_string(kClients * (kSubjects + 1));
    }));
    applications.clear();
    EXPECT_EQ(daemon.process().stop(), 0) << "the daemon ends cleanly";
  }
  vexa_Close();
}

TEST(SubscriptionPagingStress, PagingClientsOwnListsWhileTheyListenKeepsNumbersConsistent) {
  const std::string control = std::to_string(freePort());
  PagesDaemon daemon(VEXA_QVD_PATH, {"-qvdm", control + ":127.0.0.1"});
  ASSERT_TRUE(daemon.ready());
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    vexa::test::FakeManager manager(daemon.spec(), control, "127.0.0.1", "MGR-STRESS");
    ASSERT_TRUE(manager.ok());
    const std::string inbox = manager.daemonInbox();
    ASSERT_FALSE(inbox.empty());
    ASSERT_EQ(manager.sendStatus(inbox, {}, nullptr), VEXA_SUCCESS);
    // More than a page each: the paging goes on with "Next".
    constexpr int kSubjects = 40;
    std::vector<std::unique_ptr<Application>> applications = makeApplications(daemon, kSubjects);
    ASSERT_EQ(applications.size(), static_cast<size_t>(kClients));
    std::vector<uint32_t> ids(kClients, 0);
    ASSERT_TRUE(vexa::test::eventually([&] {
      const std::string clients = daemon.get("clients?7500");
      for (int i = 0; i < kClients; ++i)
        ids[i] = clientIdOf(clients, "stress&nbsp;" + std::to_string(i) + "<");
      return std::find(ids.begin(), ids.end(), 0u) == ids.end();
    })) << daemon.log();
    std::vector<Pager> pagers;
    for (int i = 0; i < kClients; ++i)
      pagers.emplace_back(daemon, "subs?7500:" + std::to_string(ids[i]),
                          "Subscription List [client stress&nbsp;" + std::to_string(i) + "]");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Churn churn(applications, deadline);
    int pages = 0;
    while (pages < 400 && Clock::now() < deadline) {
      ASSERT_NO_FATAL_FAILURE(pagers[pages % kClients].page());
      ++pages;
      if (churn.done() && pages > 10 * kClients) break;
    }
    churn.stop();
    EXPECT_EQ(churn.failures(), 0);
    EXPECT_GT(pages, 10);
    // After the churn: each client's base subjects and its inbox.
    for (uint32_t id : ids) {
      EXPECT_TRUE(vexa::test::eventually([&] {
        return valueOf(daemon.get("client_detail?7500:" + std::to_string(id)),
                       "Subscriptions:</a>") == std::to_string(kSubjects + 1);
      })) << id;
    }
    applications.clear();
  }
  vexa_Close();
  EXPECT_EQ(daemon.process().stop(), 0) << "the daemon ends cleanly";
}

}  // namespace
