// The routing lock under load, on the routing build of the engine in the
// test process: an application publishes routed data, advisories and
// session-manager replies on an attached local network (drained in the
// daemon's delivering threads), while a thread of the test enters the
// instance to queue messages for two neighbour links, adds and removes a
// neighbour, attaches and removes a local network, reads the link
// statistics, dumps, and makes and cancels instance timers whose handlers
// queue messages too. Bounded in count and time; everything queued
// arrives, every advisory reaches the session manager, and the instance
// goes when it is removed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rman.h"
#include "rman_entry.h"
#include "rman_links.h"
#include "rman_services.h"
#include "router.h"
#include "support/inprocess_router.h"
#include "timerglue.h"

namespace vexa::qvd {
namespace {

using test::eventually;
using test::InProcessRouter;
using test::NeighborLink;

constexpr int kPublished = 1500;
constexpr int kRounds = 300;
constexpr int kTimers = 8;

class CountingSessionManager final : public SessionManagerServices {
 public:
  void removeHost(RouterInterface*, uint64_t) override { hosts.fetch_add(1); }
  void onResponse(RouterInterface*, const void*, vexaMsg) override { responses.fetch_add(1); }
  std::atomic<int> hosts{0}, responses{0};
};

vexaMsg envelope(const std::string& subject) {
  vexaMsg made = nullptr;
  vexaMsg_Create(&made);
  vexaMsg_SetSendSubject(made, subject.c_str());
  _vexaMsg_ConvertDataToEnvelope(made);
  return made;
}

struct StressTimer {
  InstanceTimer* timer = nullptr;
  int32_t neighbor = 0;
  std::atomic<int>* fired = nullptr;
  std::atomic<int>* queued = nullptr;
};

void onStressTimer(void* closure) {
  auto* own = static_cast<StressTimer*>(closure);
  RouterInstance* instance = rmanCurrentInstance();
  own->fired->fetch_add(1);
  if (!isNeighbor(instance, own->neighbor) || instance->links[own->neighbor] == nullptr) return;
  rmanQueueToNeighbor(instance->interfaces[own->neighbor], true, envelope("stress.timer"));
  own->queued->fetch_add(1);
}

TEST(RoutingStress, TrafficTimersAndCallsFromTwoThreadsMeetUnderTheRoutingLock) {
  InProcessRouter router;
  ASSERT_EQ(router.start({"-log", "1"}), VEXA_SUCCESS);
  CountingSessionManager manager;
  setSessionManagerServices(&manager);
  const std::string lanService = std::to_string(test::freePort());
  const std::string extraService = std::to_string(test::freePort());
  ASSERT_EQ(router.addInstance("s1"), VEXA_SUCCESS);
  int32_t lan = 0;
  ASSERT_EQ(router.addLocalNetwork("s1", "L1", lanService, nullptr, &lan), VEXA_SUCCESS);
  std::string hex;
  router.entered("s1", [&](RouterInstance* at) { hex = at->interfaces[lan]->lanHostId; });
  const int32_t neighbors[] = {router.addNeighbor("s1", "n1"), router.addNeighbor("s1", "n2")};
  NeighborLink links[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(router.installLink("s1", neighbors[i], links[i]));

  std::atomic<int> queued[2] = {0, 0};
  std::atomic<int> timerFired{0}, timerQueued{0};
  std::thread traffic([&] {
    vexaTransport publisher = 0;
    ASSERT_EQ(_vexaTransport_CreateInternal(&publisher, lanService.c_str(), nullptr,
                                            std::to_string(router.daemon().port()).c_str()),
              VEXA_SUCCESS);
    vexaTransport_SetHidden(publisher, 1);
    for (int i = 0; i < kPublished; ++i) {
      vexaMsg message = nullptr;
      vexaMsg_Create(&message);
      switch (i % 3) {
        case 0:
          vexaMsg_SetSendSubject(message, "_QVRD.D.stress");
          vexaMsg_AddI32Ex(message, "n", i, 0);
          break;
        case 1:
          vexaMsg_SetSendSubject(message, "_QV.INFO.SYSTEM.DAEMON.RESTARTED");
          vexaMsg_AddStringEx(message, "host", "10.3.3.3", 0);
          break;
        default:
          vexaMsg_SetSendSubject(message, ("_INBOX." + hex + ".DAEMON.1.SM.1").c_str());
          break;
      }
      vexaTransport_Send(publisher, message);
      vexaMsg_Destroy(message);
    }
    EXPECT_EQ(syncTransportInit(publisher), VEXA_SUCCESS);
    vexaTransport_Destroy(publisher);
  });
  std::thread calls([&] {
    std::vector<StressTimer> timers(kTimers);
    for (int round = 0; round < kRounds; ++round) {
      router.entered("s1", [&](RouterInstance* at) {
        for (int i = 0; i < 2; ++i) {
          rmanQueueToNeighbor(at->interfaces[neighbors[i]], true, envelope("stress.call"));
          queued[i].fetch_add(1);
        }
        StressTimer& slot = timers[static_cast<size_t>(round % kTimers)];
        if (slot.timer != nullptr) {
          timerglueCancel(&slot.timer, "test", __LINE__);
        } else {
          slot.neighbor = neighbors[round % 2];
          slot.fired = &timerFired;
          slot.queued = &timerQueued;
          timerglueCreate(&slot.timer, 0.001 * (1 + round % 5), onStressTimer, &slot, "test",
                          __LINE__);
        }
      });
      if (round % 10 == 0) {
        router.addNeighbor("s1", "passing");
        uint32_t count = 0, messages = 0, bytes = 0;
        rmanGetLinkStatistics(&count, &messages, &bytes);
        rmanDump("all:");
        router.removeNeighbor("s1", "passing");
      }
      if (round % 100 == 50) {
        // A removed network stays until its pending work has run (its
        // session manager's, its interest's): the name is free again then.
        EXPECT_TRUE(vexa::test::eventually([&] {
          return router.addLocalNetwork("s1", "L2", extraService) == VEXA_SUCCESS;
        }));
        router.removeLocalNetwork("s1", "L2");
      }
    }
    // Half the slots end with a timer running: on a loaded machine the
    // rounds can all pass before any timer is due, so they run until one
    // has fired.
    EXPECT_TRUE(eventually([&] { return timerFired.load() > 0; }));
    router.entered("s1", [&](RouterInstance*) {
      for (StressTimer& slot : timers) timerglueCancel(&slot.timer, "test", __LINE__);
    });
  });
  traffic.join();
  calls.join();

  constexpr int kAdvisories = kPublished / 3;
  EXPECT_TRUE(eventually([&] { return manager.hosts.load() == kAdvisories; }))
      << manager.hosts.load();
  EXPECT_TRUE(eventually([&] { return manager.responses.load() == kAdvisories; }))
      << manager.responses.load();
  EXPECT_GT(timerFired.load(), 0);
  const int timerShare = timerQueued.load();
  // The test's own messages: hellos and link-state updates share the links
  // once the instance's timers have run, which a slow build can reach.
  auto ours = [](vexa::test::NeighborLink& link) {
    int count = 0;
    for (const std::string& subject : link.subjects()) count += subject.rfind("stress.", 0) == 0;
    return count;
  };
  EXPECT_TRUE(eventually([&] {
    return ours(links[0]) + ours(links[1]) == queued[0] + queued[1] + timerShare;
  })) << ours(links[0]) + ours(links[1]);
  EXPECT_GE(ours(links[0]), kRounds);
  EXPECT_GE(ours(links[1]), kRounds);
  ASSERT_EQ(router.removeInstance("s1"), VEXA_SUCCESS);
  EXPECT_FALSE(router.entered("s1", [](RouterInstance*) {}));
  setSessionManagerServices(nullptr);
}

}  // namespace
}  // namespace vexa::qvd
