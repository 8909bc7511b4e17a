// The packet loss aids of the receive threads.
#include "packet_loss.h"

#include <atomic>

#include "daemon.h"
#include "options.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

constexpr double kBlackoutGrace = 15.0;

std::atomic<bool> thresholdMade{false};
std::atomic<int> threshold{0};
std::atomic<double> burstStart{0};
std::atomic<bool> blackoutOver{false};

double now() {
  double seconds = 0;
  _vexa_GetCurrentTimeAsDouble(&seconds);
  return seconds;
}

void makeThreshold(double rate) {
  // The first caller fixes the threshold and logs it; later calls return here until
  // resetPacketLoss.
  if (thresholdMade.exchange(true)) return;
  threshold.store(static_cast<int>(rate * 100000));
  if (threshold.load() != 0) _vexa_derror("WARNING: packet-loss rate of %.3f%%", rate);
}

}  // namespace

bool packetLossActive() { return options().loss != 0; }

bool blackoutActive() { return options().startBlackout != 0 && !blackoutOver.load(); }

int simulatePacketLoss() {
  const DaemonOptions& given = options();
  if (given.loss == 0) return 0;
  makeThreshold(given.loss);
  // Within a burst every datagram drops. The first one after it ends the burst and always passes,
  // without a draw.
  if (double start = burstStart.load(); start > 0) {
    if (given.lostSeconds > now() - start) return 1;
    burstStart.store(0);
    return 0;
  }
  const int limit = threshold.load();
  if (limit == 0) return 0;
  const int draw = _vexa_Rand();
  // Threshold and draw share a scale on which 10000000 is 100 percent. A rate of 2.5 gives 250000:
  // a draw of 819 scales to 249938 and drops, 820 scales to 250244 and passes.
  if (static_cast<int>(draw * (1.0 / 32768) * 10000000) >= limit) return 0;
  if (given.lostSeconds != 0) burstStart.store(now());
  return 1;
}

int blackoutCheck() {
  const DaemonOptions& given = options();
  if (given.startBlackout == 0 || blackoutOver.load()) return 0;
  vexaTimeSpec start = daemonStartTime();
  const double elapsed = now() - (start.seconds + start.nanoseconds * 1e-9);
  const double from = given.startBlackout;
  // With a start of 10 and a reliability of 60, datagrams drop from second 10 until just before
  // second 85. The exchange lets only one thread log the end.
  if (elapsed >= given.reliability + from + kBlackoutGrace) {
    if (!blackoutOver.exchange(true)) _vexa_derror("WARNING: Blackout over.");
    return 0;
  }
  return elapsed >= from ? 1 : 0;
}

void resetPacketLoss() {
  thresholdMade.store(false);
  threshold.store(0);
  burstStart.store(0);
  blackoutOver.store(false);
}

}  // namespace vexa::qvd
