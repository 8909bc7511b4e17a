// A RouterSuite whose tests drive the library clock and bring neighbours
// up on links of their own (NeighborLink): the far end of each link keeps
// what the router sends, and the helpers read those messages by "rtype".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "router.h"
#include "support/inprocess_router.h"
#include "support/ptp_hand_peer.h"
#include "support/raw_session.h"
#include "support/router_suite.h"
#include "util/clock.h"

namespace vexa::test {

class LinkedRouterSuite : public RouterSuite {
 public:
  using Arrival = NeighborLink::Arrival;

  void SetUp() override {
    RouterSuite::SetUp();
    clock::freezeAt(clock::now());
  }
  void TearDown() override {
    clock::release();
    RouterSuite::TearDown();
  }

  // A neighbour of the current version, up on a new link as its first
  // hello brings it up: its index, or -1. The link outlives the instance.
  int32_t upNeighbor(const std::string& name, NeighborLink*& out) {
    NeighborLink& link = links_.emplace_back();
    out = &link;
    const int32_t index = router_->addNeighbor(name_, name);
    if (index <= 0 || !router_->installLink(name_, index, link)) return -1;
    router_->entered(name_, [index](qvd::RouterInstance* at) {
      at->interfaces[index]->peerVmaj = qvd::kProtocolVersionMajor;
      at->interfaces[index]->peerVmin = qvd::kProtocolVersionMinor;
      qvd::routerOnNeighborUp(index);
    });
    return index;
  }
  // The messages of that kind that arrived on the link after the first
  // `from` of them.
  static std::vector<Arrival> kind(NeighborLink* link, const std::string& rtype, size_t from = 0) {
    std::vector<Arrival> found;
    for (const Arrival& arrival : link->arrivals())
      if (textField(arrival.message, "rtype") == rtype) found.push_back(arrival);
    found.erase(found.begin(), found.begin() + static_cast<long>(std::min(from, found.size())));
    return found;
  }
  static bool awaitKind(NeighborLink* link, const std::string& rtype, size_t count) {
    return eventually([&] { return kind(link, rtype).size() >= count; });
  }
  // How many messages of the kind the link has once what the router sent
  // so far has arrived (nothing new for 0.1 s; the router's clock is
  // driven, so only the socket is still moving).
  static size_t settledCount(NeighborLink* link, const std::string& rtype) {
    using std::chrono::steady_clock;
    size_t count = kind(link, rtype).size();
    for (auto quietSince = steady_clock::now();
         steady_clock::now() - quietSince < std::chrono::milliseconds(100);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (const size_t now = kind(link, rtype).size(); now != count) {
        count = now;
        quietSince = steady_clock::now();
      }
    }
    return count;
  }
  static int32_t id(const std::string& name) { return qvd::routerGetSourceId(name.c_str()); }
  // The neighbour's links to the sources and back, as it floods them, and
  // the routes and interest recomputed.
  void reachThrough(const std::string& neighbor, const std::vector<std::string>& sources,
                    uint32_t cost = 1, uint32_t seqno = 1) {
    router_->entered(name_, [&](qvd::RouterInstance*) {
      heard(neighbor, name_, 1, seqno);
      for (const std::string& source : sources) {
        heard(neighbor, source, cost, seqno);
        heard(source, neighbor, 1, seqno);
      }
      if (qvd::routerRecomputeRoutes()) qvd::routerScheduleRecompute(false);
    });
  }
  static void heard(const std::string& start, const std::string& end, uint32_t cost,
                    uint32_t seqno) {
    qvd::routerUpdateLink(id(start), id(end), qvd::LinkUpdate::kReceived, seqno, cost,
                          qvd::routerNow() - 1, -1);
  }
  // Advances the driven clock and runs the timers then due.
  static void advance(double seconds) { advanceClock(seconds); }

  std::list<NeighborLink> links_;
};

}  // namespace vexa::test
