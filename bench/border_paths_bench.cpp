// How long a zone of three border routers takes to settle once its
// designated border router gives the role up, seen from one of them: this
// process's border router "BR1" in zone P, with the other two ("BR2" and
// "BR3") played here. The designated one announces its zone's 100
// exported subjects and "_INBOX.>"; a forwarding policy copies what BR1
// learns into zone Q, whose one peer hears of it. Then the designated one
// withdraws its 101 name paths and the other announces its own. The zone
// has settled when BR1 has checked every entry (one per 0.02 s), its
// withdrawals have reached Q's peer and, 30 s after the last of them, the
// new announcements too; Q's peer acknowledges at once.
//
// Reported: the settling time on the driven clock (settle_s), and the
// wall time this process spent getting there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "border_flow_control.h"
#include "border_path_messages.h"
#include "border_path_queue.h"
#include "border_zones.h"
#include "rman.h"
#include "rman_config.h"
#include "ssl_binding.h"
#include "support/daemon_process.h"
#include "support/inprocess_router.h"
#include "support/ptp_hand_peer.h"
#include "util/clock.h"

namespace {

using namespace vexa::qvd;

constexpr char kBorder[] = "BR1";
constexpr char kZoneP[] = "f:P:BR1";
constexpr int kSubjects = 100;
constexpr double kStep = 0.01;
constexpr double kMostSeconds = 600;

vexa::test::InProcessRouter* router = nullptr;
BorderPeer* routers[2] = {};     // BR2 and BR3 in zone P
BorderPeer* listener = nullptr;  // zone Q's peer
std::vector<std::vector<unsigned char>> subjects;
int designated = 0;  // which of the two holds the role

template <typename Call>
void inZone(Call call) {
  router->entered(kZoneP, [&](RouterInstance* at) { call(brZoneOf(at)); });
}

BorderPeer* upPeer(BorderZone* zone, const std::string& key, const std::string& guid) {
  BorderPeer* peer = brCreatePeer(zone, "i:/br:" + key, guid.c_str());
  zone->peersByName[peer->name] = peer;
  zone->peersByGuid[peer->guidText] = peer;
  return peer;
}

// The designated router's own name paths, announced or withdrawn as the
// intake would take them.
void ownPaths(BorderPeer* from, bool up) {
  PathFields fields;
  fields.guidText = from->guidText.c_str();
  fields.hops = {from->zone->id};
  for (const auto& subject : subjects) {
    fields.subject = subject.data();
    brUpdatePath(up, PathKind::kName, from, fields, 4);
  }
}

// Q's peer has been told of the new designated router's paths only (the
// zone paths of BR1's own zones aside) and nothing waits to be sent.
bool settled(const BorderPeer* now) {
  bool done = false;
  inZone([&](BorderZone* zone) {
    if (listener->outstanding[kNamePathWindow] != 0) {
      vexaMsg ack = brBuildFlowControlAck("npth", 0, listener->outstanding[kNamePathWindow]);
      brOnFlowControlAck(listener, ack);
      vexaMsg_Destroy(ack);
    }
    if (!listener->nameQueue.empty()) return;
    size_t fromNow = 0;
    for (const BorderPath* path : listener->nameQueue.announcedSet) {
      if (path->hops.front() != zone->id) continue;
      if (path->guidText != now->guidText) return;
      ++fromNow;
    }
    done = fromNow == subjects.size();
  });
  return done;
}

// Moves the driven clock on until the zone has settled: the seconds it
// took.
double runUntilSettled(const BorderPeer* now) {
  double gone = 0;
  while (!settled(now) && gone < kMostSeconds) {
    vexa::test::advanceClock(kStep);
    gone += kStep;
  }
  return gone;
}

bool setUp() {
  router = new vexa::test::InProcessRouter;
  char error[512] = {};
  if (router->start() != VEXA_SUCCESS ||
      rmanAddInstance(kBorder, 1, error, sizeof error) != VEXA_SUCCESS)
    return false;
  for (const char* name : {"P", "Q"}) {
    const std::string service = std::to_string(vexa::test::freePort());
    LocalNetworkRequest request;
    request.instance = kBorder;
    request.lanName = name;
    request.serviceText = service.c_str();
    request.networkText = "127.0.0.1";
    if (rmanAddLocalNetwork(request, error, sizeof error) != VEXA_SUCCESS) return false;
  }
  vexa::clock::freezeAt(vexa::clock::now());
  for (int i = 0; i < kSubjects; ++i) {
    std::vector<unsigned char> subject(VEXA_SUBJECT_BUFFER_SIZE);
    subject.resize(static_cast<size_t>(_vexaSubject_InitFromString(
        subject.data(), VEXA_SUBJECT_BUFFER_SIZE, ("quotes.s" + std::to_string(i)).c_str())));
    subjects.push_back(std::move(subject));
  }
  std::vector<unsigned char> inboxes(VEXA_SUBJECT_BUFFER_SIZE);
  inboxes.resize(static_cast<size_t>(
      _vexaSubject_InitFromString(inboxes.data(), VEXA_SUBJECT_BUFFER_SIZE, "_INBOX.>")));
  subjects.push_back(std::move(inboxes));
  inZone([](BorderZone* zone) {
    BorderRouterState* border = brState();
    BorderZone* q = brZoneOf(border->instanceOfInterface.at("Q"));
    BorderPolicy policy;
    policy.subject = subjects.front();
    policy.subject.resize(static_cast<size_t>(
        _vexaSubject_InitFromString(policy.subject.data(), VEXA_SUBJECT_BUFFER_SIZE, ">")));
    policy.destinations = {"Q"};
    border->policies["P"] = {policy};
    routers[0] = upPeer(zone, "BR2", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFB02");
    routers[1] = upPeer(zone, "BR3", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFB03");
    listener = upPeer(q, "QPEER", "00000000000000000000000000000C01");
    ownPaths(routers[designated], true);
  });
  return runUntilSettled(routers[designated]) < kMostSeconds;
}

void BM_ZoneSettlesAfterADesignatedRouterWithdraws(benchmark::State& state) {
  double settle = 0;
  for (auto _ : state) {
    const int next = 1 - designated;
    inZone([&](BorderZone*) {
      ownPaths(routers[designated], false);
      ownPaths(routers[next], true);
    });
    designated = next;
    const double took = runUntilSettled(routers[designated]);
    std::fprintf(stderr, "iteration: %.2f s\n", took);
    settle += took;
  }
  state.counters["settle_s"] = benchmark::Counter(settle, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ZoneSettlesAfterADesignatedRouterWithdraws)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vexa::ssl::loadSslLibraries(nullptr);
  if (!setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete router;
  benchmark::Shutdown();
  return 0;
}
