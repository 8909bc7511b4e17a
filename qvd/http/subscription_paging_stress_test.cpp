// Eight client applications listen and cancel in a loop, bounded in
// count and time, while the subscription list of their service is paged
// through with "Next": the daemon keeps serving, each page's numbers run
// on from the last page's (or start again at 1), and the daemon ends
// cleanly (a sanitizer's report would fail its exit code).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/pages_client.h"
#include "support/namespace_tools.h"
#include "vexa_internal.h"

namespace {

using vexa::test::DaemonProcess;
using vexa::test::freePort;

using vexa::test::Application;
using vexa::test::PagesDaemon;
using vexa::test::parseSubs;
using vexa::test::SubsPage;
using vexa::test::valueOf;

TEST(SubscriptionPagingStress, SubscribingAndCancellingWhilePagingKeepsNumbersConsistent) {
  ASSERT_EQ(vexa_Open(), VEXA_SUCCESS);
  {
    PagesDaemon daemon;
    ASSERT_TRUE(daemon.ready());
    constexpr int kClients = 8, kRounds = 150, kSubjects = 30;
    std::vector<std::unique_ptr<Application>> applications;
    for (int i = 0; i < kClients; ++i) {
      applications.push_back(std::make_unique<Application>(daemon.spec(), "7500"));
      ASSERT_TRUE(applications.back()->ok());
      for (int s = 0; s < kSubjects; ++s)
        ASSERT_TRUE(applications.back()->listen("stress." + std::to_string(i) + ".base." +
                                                std::to_string(s)));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, finished{0};
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        Application& application = *applications[i];
        for (int round = 0; round < kRounds && !stop; ++round) {
          if (std::chrono::steady_clock::now() > deadline) break;
          for (int s = 0; s < 5; ++s) {
            if (!application.listen("stress." + std::to_string(i) + ".churn." +
                                    std::to_string(round) + "." + std::to_string(s)))
              ++failures;
          }
          for (int s = 0; s < 5; ++s) application.cancelLast();
        }
        ++finished;
      });
    }
    int pages = 0, previousLast = 0;
    bool continuing = false;
    while (pages < 400 && std::chrono::steady_clock::now() < deadline) {
      const std::string page =
          continuing ? daemon.post("subs?7500", "Next") : daemon.get("subs?7500");
      ASSERT_NE(page.find("Subscription List [service 7500]"), std::string::npos) << page;
      ASSERT_NE(page.find("</html>"), std::string::npos) << "the page is whole";
      const SubsPage parsed = parseSubs(page);
      ASSERT_FALSE(parsed.numbers.empty()) << parsed.box;
      ASSERT_LE(parsed.numbers.size(), 37u);
      const int first = parsed.numbers.front();
      EXPECT_TRUE(first == 1 || (continuing && first == previousLast + 1))
          << "page " << pages << " starts at " << first << " after " << previousLast;
      for (size_t n = 0; n < parsed.numbers.size(); ++n)
        ASSERT_EQ(parsed.numbers[n], first + static_cast<int>(n));
      previousLast = parsed.numbers.back();
      continuing = parsed.numbers.size() == 37 || pages % 7 != 6;
      ++pages;
      if (finished == kClients && pages > 10) break;
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(pages, 10);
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

}  // namespace
