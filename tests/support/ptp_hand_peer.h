// A direct-channel peer driven by hand from a test over a raw UDP socket:
// it answers or opens connections with datagrams it builds itself, so
// that tests can send the channel exactly what they want.
#pragma once

#include <condition_variable>
#include <mutex>

#include "event_manager.h"
#include "support/ptp_test_support.h"

namespace vexa::test {

class HandPeer {
 public:
  static constexpr uint32_t kId = 0x00C0FFEE;

  RawPeer raw;
  uint32_t channelId = 0;  // the channel's connection id, once known
  uint64_t nextSend = 0;   // this side's next sequence number
  uint64_t nextExpected = 0;

  // Waits for the channel's connect packet (after it was made to send to
  // this peer) and acknowledges it; the connect packet, or false.
  bool acceptConnect(uint64_t firstSequence = 100, Seen* connect = nullptr) {
    Seen syn;
    if (!raw.receiveMatching(&syn, [](const Seen& s) { return s.flags & 2; })) return false;
    channelId = syn.sender;
    nextExpected = syn.sequence + 1;
    nextSend = firstSequence;
    Wire wire = header(2);
    wire.sequence = nextSend++;
    raw.sendTo(channelPort, wire);
    if (connect != nullptr) *connect = syn;
    return true;
  }

  // Opens a connection to the channel: connect packet, its
  // acknowledgement, the final acknowledgement.
  bool connect(uint64_t firstSequence = 50) {
    Wire syn;
    syn.sender = kId;
    syn.sequence = firstSequence;
    syn.flags = 2;
    raw.sendTo(channelPort, syn);
    nextSend = firstSequence + 1;
    Seen answer;
    if (!raw.receiveMatching(&answer, [](const Seen& s) { return (s.flags & 2) && s.ack != 0; }))
      return false;
    channelId = answer.sender;
    nextExpected = answer.sequence + 1;
    sendAck();
    return true;
  }

  Wire header(uint8_t flags = 0) const {
    Wire wire;
    wire.sender = kId;
    wire.receiver = channelId;
    wire.sequence = nextSend;
    wire.ack = nextExpected;
    wire.flags = flags;
    return wire;
  }
  void sendAck() { raw.sendTo(channelPort, header()); }
  void sendAck(uint64_t ack) {
    Wire wire = header();
    wire.ack = ack;
    raw.sendTo(channelPort, wire);
  }
  // A data packet with the next number.
  void sendData(const std::vector<unsigned char>& data, std::vector<unsigned char> options = {}) {
    Wire wire = header();
    wire.sequence = nextSend++;
    wire.data = data;
    wire.options = std::move(options);
    raw.sendTo(channelPort, wire);
  }
  // A reset the channel accepts: its own id and a number in its receive
  // window (the next one this side would send).
  void sendReset() {
    Wire wire;
    wire.receiver = channelId;
    wire.sequence = nextSend;
    wire.flags = 4;
    raw.sendTo(channelPort, wire);
  }
  // Receives the channel's next data packet (skipping acknowledgements).
  bool receiveData(Seen* seen, double seconds = 10) {
    return raw.receiveMatching(
        seen, [](const Seen& s) { return !s.data.empty() && !(s.flags & 6); }, seconds);
  }

  uint16_t channelPort = 0;
};

// The encoded bytes of message n as its fragments would carry them.
inline std::vector<std::vector<unsigned char>> fragmentsOf(
    const std::vector<unsigned char>& bytes) {
  std::vector<std::vector<unsigned char>> pieces;
  for (size_t at = 0; at < bytes.size(); at += 1412)
    pieces.emplace_back(bytes.begin() + static_cast<long>(at),
                        bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1412)));
  return pieces;
}

// Runs the timers that are due on the driven clock to their end, with
// barrier timers on the timer queue. A pass of the timer thread takes at
// most 32 timers and orders those due at one time by identity, so a
// barrier can run before timers due with it, in its own pass or in one
// after it. Barriers follow one another until one is made while no listed
// timer is due: the passes that took the due timers have then posted them
// ahead of it. There are at least two (the first may run before the
// channel's own timers of the same pass, the second runs after them).
inline void settleTimers() {
  constexpr int kMostRounds = 1000;  // a timer due again at each dispatch
  for (int round = 0; round < kMostRounds; ++round) {
    const bool due = events::timerDue();
    struct Barrier {
      std::mutex lock;
      std::condition_variable done;
      bool fired = false;
    } barrier;
    vexaEvent timer = 0;
    vexaEvent_CreateTimer(
        &timer, 2,
        [](vexaEvent event, vexaMsg, void* closure) {
          vexaEvent_DestroyEx(event, nullptr);
          auto* b = static_cast<Barrier*>(closure);
          std::lock_guard<std::mutex> hold(b->lock);
          b->fired = true;
          b->done.notify_all();
        },
        0.0, &barrier);
    std::unique_lock<std::mutex> hold(barrier.lock);
    barrier.done.wait(hold, [&] { return barrier.fired; });
    if (round >= 1 && !due) return;
  }
}

inline void advanceClock(double seconds) {
  clock::advance(seconds);
  settleTimers();
}

}  // namespace vexa::test
