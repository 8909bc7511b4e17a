// The samples and decisions of the excessive-loss control.
#include "koal_loss_control.h"

#include <cmath>
#include <new>

#include "options.h"
#include "vexa_internal.h"

namespace vexa::qvd {
namespace {

// Whether `repeats` out of `requests` reach the tolerated ratio of
// repeated to first requests. The first requests are those that were not
// repeats; when every request was a repeat the ratio is unbounded. (A
// repeat share of all requests never reaches 1, so comparing it with the
// ratio would make a tolerance of 50 % or more unreachable.)
bool tooManyRepeats(double repeats, double requests, double ratio) {
  // Without repeats the answer is no even for a ratio of 0, which 0 / first would otherwise reach.
  if (!(repeats > 0)) return false;
  double first = requests > repeats ? requests - repeats : 0;
  // For example, 30 repeats in 100 requests give 30 / 70, about 0.43, below a ratio of 0.5; 40 in
  // 100 give 40 / 60, about 0.67, and reach it.
  return first == 0 || repeats / first >= ratio;
}

}  // namespace

// The front is the oldest end. Shrinking drops the oldest samples; growing pads the front with
// copies of the oldest, so the growth from oldest to newest stays as it was.
void RxcSampleQueue::resize(uint32_t n, const RxcSample& start) {
  while (samples_.size() > n) samples_.pop_front();
  try {
    while (samples_.size() < n) samples_.push_front(samples_.empty() ? start : samples_.front());
  } catch (const std::bad_alloc&) {
    // The queue then stays shorter than asked, perhaps empty, which is why readers test for empty
    // first.
    _vexa_derror("out of memory re-sizing RXC sample queue.");
  }
}

void RxcSampleQueue::replaceOldest(const RxcSample& sample) {
  if (samples_.empty()) return;
  samples_.pop_front();
  samples_.push_back(sample);
}

RxcSettings rxcSettings() {
  const DaemonOptions& given = options();
  RxcSettings settings;
  if (given.rxcMaxLoss <= 0) return settings;
  settings.fraction = given.lossFraction;
  settings.ratio = given.lossFactor;
  settings.sendThreshold = given.rxcSendThreshold;
  settings.receiveThreshold = given.rxcRecvThreshold;
  return settings;
}

// The cap comes before the cast because converting a double too large for uint32_t is undefined.
uint32_t rxcSampleCount(double reliability) {
  if (!(reliability > 0)) return 0;
  double count = std::ceil(reliability / kRxcSampleInterval);
  return count > 1e6 ? 1000000u : static_cast<uint32_t>(count);
}

// The pointer leads into state.requesters, where rxcOutboundTick may erase the entry, so it must
// not be kept across a tick. A new incarnation starts again from zero counts.
RxcRequester* rxcRequester(RxcOutbound& state, uint32_t address, uint32_t incarnation,
                           double reliability) {
  try {
    auto [entry, fresh] = state.requesters.try_emplace(address);
    RxcRequester& requester = entry->second;
    if (fresh || requester.incarnation != incarnation) {
      requester = RxcRequester{};
      requester.incarnation = incarnation;
      requester.reliability = reliability;
      requester.countdown = rxcSampleCount(reliability);
      requester.samples.resize(rxcSampleCount(reliability));
    }
    return &requester;
  } catch (const std::bad_alloc&) {
    _vexa_derror("out of memory allocating host.");
    return nullptr;
  }
}

// Counts one requested number, then judges by the samples, which only rxcOutboundTick moves on;
// requests since the last tick do not weigh yet.
bool rxcSuppress(const RxcSettings& settings, RxcOutbound& state, RxcRequester& requester,
                 uint32_t number, double reliability) {
  if (!settings.on()) return false;
  ++requester.requests;
  // A number not above the highest so far counts as a repeat: 5, 7, 6, 7 makes four requests and
  // two repeats.
  if (number > requester.highest)
    requester.highest = number;
  else
    ++requester.repeats;
  if (requester.repeats > requester.requests) requester.requests = requester.repeats = 0;
  if (requester.samples.empty() || state.samples.empty()) return false;
  // Growth over the interval; a shrinking count (a reset) is no growth.
  const RxcSample& first = requester.samples.oldest();
  const RxcSample& last = requester.samples.newest();
  double dQ = last.count > first.count ? double(last.count - first.count) : 0;
  double dR = last.other > first.other ? double(last.other - first.other) : 0;
  if (!tooManyRepeats(dR, dQ, settings.ratio)) return false;
  const RxcSample& from = state.samples.oldest();
  const RxcSample& to = state.samples.newest();
  double span = to.time - from.time;
  // Padded copies share one time, so a fresh window has no span to divide by.
  if (!(span > 0)) return false;
  double bytes = to.other > from.other ? double(to.other - from.other) : 0;
  if (bytes * 8 / span < settings.sendThreshold) return false;
  double dP = to.count > from.count ? double(to.count - from.count) : 0;
  // With 50 requests against 1000 packets the share is 0.05; requests while no packets went out
  // suppress outright.
  bool suppress = dP == 0 || dQ / dP >= settings.fraction;
  // Suppressing renews the record for a full window of ticks; other requests do not.
  if (suppress) requester.countdown = rxcSampleCount(reliability);
  return suppress;
}

void rxcOutboundTick(RxcOutbound& state, double reliability, double now) {
  uint32_t count = rxcSampleCount(reliability);
  const RxcSample sample{state.packets, state.bytes, now};
  // Resizing first fills an empty queue with the present totals, so growth starts at zero rather
  // than at the session's whole past.
  state.samples.resize(count, sample);
  state.samples.replaceOldest(sample);
  for (auto it = state.requesters.begin(); it != state.requesters.end();) {
    RxcRequester& requester = it->second;
    // A countdown of 3 is erased on the third tick unless renewed. A changed reliability also ends
    // the record, whose queue was sized for the old one.
    if (requester.reliability != reliability || requester.countdown <= 1) {
      it = state.requesters.erase(it);
      continue;
    }
    --requester.countdown;
    requester.samples.replaceOldest({requester.requests, requester.repeats, now});
    ++it;
  }
}

void rxcInboundTick(RxcInbound& state, double reliability, double now, uint64_t packets,
                    uint64_t bytes) {
  const RxcSample sample{packets, bytes, now};
  state.samples.resize(rxcSampleCount(reliability), sample);
  if (reliability > 0) state.samples.replaceOldest(sample);
}

// Unlike rxcSuppress, the repeat test here uses running counts; only the data rate comes from the
// sampled window.
bool rxcWithhold(const RxcSettings& settings, const RxcInbound& state, RxcAsked& asked,
                 uint32_t number, uint64_t received) {
  if (!settings.on()) return false;
  // Both counts restart together, keeping repeats within requests; the highest number stays.
  if (received < asked.requests) asked.requests = asked.reRequests = 0;
  ++asked.requests;
  if (number > asked.highest)
    asked.highest = number;
  else
    ++asked.reRequests;
  if (!tooManyRepeats(double(asked.reRequests), double(asked.requests), settings.ratio))
    return false;
  if (state.samples.empty()) return false;
  const RxcSample& from = state.samples.oldest();
  const RxcSample& to = state.samples.newest();
  double span = to.time - from.time;
  if (!(span > 0)) return false;
  double bytes = to.other > from.other ? double(to.other - from.other) : 0;
  if (bytes * 8 / span < settings.receiveThreshold) return false;
  // Testing for zero first avoids the division; 30 requests against 200 received give 0.15.
  return received == 0 || double(asked.requests) / double(received) >= settings.fraction;
}

}  // namespace vexa::qvd
