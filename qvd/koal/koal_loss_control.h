// Excessive-loss control ("-rxc-max-loss"): samples of what a session sent
// or received over the last reliability interval, taken every 0.5 s, and
// the two decisions made from them. An outbound broadcast session refuses
// to resend to a requester whose requests are mostly repeats and who asks
// for a large share of what is sent while the session sends fast (error
// 9); an inbound session stops asking a sender while its own requests are
// mostly repeats, it asks for a large share of what it receives and it
// receives fast (error 10).
//
// Plain state guarded by the owning session's lock; the decisions are
// pure functions of it, so tests drive them with made samples.
#pragma once

#include <cstdint>
#include <deque>
#include <unordered_map>

namespace vexa::qvd {

struct RxcSample {
  uint64_t count = 0;  // packets, or requests
  uint64_t other = 0;  // bytes, or repeats
  double time = 0;
};

// A queue of samples sized to 2 x reliability; each tick replaces the
// oldest.
class RxcSampleQueue {
 public:
  // Drops the oldest samples, or adds copies of the oldest (`start` when
  // the queue is empty), until the queue holds n. Copies keep the span
  // that the samples cover, so a rate over them stays a rate over the
  // time actually sampled.
  void resize(uint32_t n, const RxcSample& start = {});
  void replaceOldest(const RxcSample& sample);
  const RxcSample& oldest() const { return samples_.front(); }
  const RxcSample& newest() const { return samples_.back(); }
  uint32_t size() const { return static_cast<uint32_t>(samples_.size()); }
  bool empty() const { return samples_.empty(); }

 private:
  std::deque<RxcSample> samples_;
};

// The settings the decisions use: tolerated loss fraction f, tolerated
// ratio r of repeated to first requests (r = f / (1 - f), so r is reached
// exactly when repeats make up the share f of all requests), and the rate
// thresholds in bits/s.
struct RxcSettings {
  double fraction = 0;
  double ratio = 0;
  double sendThreshold = 0;
  double receiveThreshold = 0;
  bool on() const { return fraction > 0 && fraction < 1; }
};
// From the daemon's options.
RxcSettings rxcSettings();
// The number of samples for a reliability interval.
uint32_t rxcSampleCount(double reliability);

// One requesting daemon of an outbound session.
struct RxcRequester {
  uint64_t requests = 0;
  uint64_t repeats = 0;
  uint32_t highest = 0;
  uint32_t countdown = 0;
  double reliability = 0;
  uint32_t incarnation = 0;
  RxcSampleQueue samples;  // (requests, repeats)
};

struct RxcOutbound {
  uint64_t packets = 0;  // first sends and resends
  uint64_t bytes = 0;
  RxcSampleQueue samples;  // (packets, bytes, time)
  std::unordered_map<uint32_t, RxcRequester> requesters;
};

struct RxcInbound {
  RxcSampleQueue samples;  // (packets received, bytes received, time)
};

// A sender's request counters as an inbound session keeps them.
struct RxcAsked {
  uint64_t requests = 0;
  uint64_t reRequests = 0;
  uint32_t highest = 0;
};

// The requester record of (address, incarnation), fresh when the
// incarnation changed; none when memory fails.
RxcRequester* rxcRequester(RxcOutbound& state, uint32_t address, uint32_t incarnation,
                           double reliability);
// Whether the session must not resend `number` to this requester.
bool rxcSuppress(const RxcSettings& settings, RxcOutbound& state, RxcRequester& requester,
                 uint32_t number, double reliability);
// The 0.5 s tick of an outbound session.
void rxcOutboundTick(RxcOutbound& state, double reliability, double now);

// The 0.5 s tick of an inbound session.
void rxcInboundTick(RxcInbound& state, double reliability, double now, uint64_t packets,
                    uint64_t bytes);
// Whether the session must not ask for `number`; `received` is the
// session's count of accepted data packets.
bool rxcWithhold(const RxcSettings& settings, const RxcInbound& state, RxcAsked& asked,
                 uint32_t number, uint64_t received);

inline constexpr double kRxcSampleInterval = 0.5;

}  // namespace vexa::qvd
