// The sending side of a direct-channel connection: messages packed into
// packets, queued, sent within the send limit (the smaller of the
// congestion window past the next number and the peer's window past the
// oldest unacknowledged packet), kept until acknowledged, resent after two
// retransmit ticks without progress (1, 3, 7, 15, 31 and 63 seconds after
// the last progress) or at once after three duplicate acknowledgements,
// and given up 95 seconds after the last progress. Senders of the client
// flavour wait while about 4,000,000 bytes are queued for one peer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ptp_channel.h"
#include "util/alloc_guard.h"
#include "vexa_flavour.h"

namespace vexa::ptp {
namespace {

constexpr uint32_t kMaxCongestionWindow = 1u << 20;

struct Outgoing {
  const unsigned char* bytes;
  uint32_t size;
};

// The encoded bytes of every message (envelope included); 42 for a
// missing or damaged one.
vexaStatus encodedMessages(vexaMsg* messages, uint32_t count, std::vector<Outgoing>& out) {
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const void* bytes = nullptr;
    if (messages[i] == nullptr || vexaMsg_GetAsEnvelopeBytes(messages[i], &bytes) != VEXA_SUCCESS)
      return VEXA_INVALID_MESSAGE;
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint32_t size = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (size < kMessageHeaderSize) return VEXA_INVALID_MESSAGE;
    out.push_back({p, size});
  }
  return VEXA_SUCCESS;
}

Packet* lastOf(vexaDpq* queue) {
  if (queue->count == 0) return nullptr;
  return static_cast<Packet*>(queue->items[queue->tail]);  // the last item
}

Packet* at(vexaDpq* queue, uint32_t position) {
  return static_cast<Packet*>(queue->items[(queue->head + position) & queue->mask]);
}

// A send to a peer in these states opens a new connection first.
bool startsAfresh(State state) {
  return state == State::kClosed || state == State::kListen || state == State::kClosingSent ||
         state == State::kClosingAcknowledged || state == State::kSimultaneousClose ||
         state == State::kLastAcknowledgement || state == State::kTimeWait;
}

uint32_t fragmentsOf(uint32_t total) { return (total + kFragmentData - 1) / kFragmentData; }

// A message longer than one packet as fragments on the main queue, all or
// none.
bool queueFragments(Peer* peer, const Outgoing& message) {
  std::vector<Packet*> fragments;
  const uint32_t count = fragmentsOf(message.size);
  if (guardAllocation([&] { fragments.reserve(count); }) != VEXA_SUCCESS) return false;
  for (uint32_t i = 0; i < count; ++i) {
    Packet* packet = newPacket();
    if (packet == nullptr) break;
    packet->fragment = true;
    packet->sealed = true;
    packet->total = message.size;
    packet->offset = i * kFragmentData;
    packet->length = static_cast<uint16_t>(std::min(kFragmentData, message.size - packet->offset));
    std::memcpy(packet->data, message.bytes + packet->offset, packet->length);
    fragments.push_back(packet);
  }
  size_t pushed = 0;
  if (fragments.size() == count) {
    while (pushed < count && _vexaDpq_Push(peer->mainQueue, fragments[pushed])) ++pushed;
    if (pushed == count) return true;
  }
  for (size_t i = 0; i < pushed; ++i) _vexaDpq_PopLast(peer->mainQueue);
  for (Packet* packet : fragments) freePacket(packet);
  return false;
}

// Appends a message that fits one packet to the tail packet of the queue
// it goes to, or to a new packet.
bool queueWhole(Peer* peer, const Outgoing& message, int mode) {
  vexaDpq* target = mode == 1 ? peer->smallQueue : peer->mainQueue;
  Packet* tail = lastOf(target);
  if (tail == nullptr || tail->sealed || tail->length + message.size > kMaxData) {
    if (mode == 1 && tail != nullptr) moveSmallToMain(peer);
    tail = newPacket();
    if (tail == nullptr) return false;
    if (!_vexaDpq_Push(target, tail)) {
      freePacket(tail);
      return false;
    }
  }
  std::memcpy(tail->data + tail->length, message.bytes, message.size);
  tail->length = static_cast<uint16_t>(tail->length + message.size);
  return true;
}

void pack(Peer* peer, const std::vector<Outgoing>& messages, int mode, Outbox& outbox) {
  if (mode != 1) moveSmallToMain(peer);
  for (const Outgoing& message : messages) {
    bool queued;
    if (message.size <= kMaxData) {
      queued = queueWhole(peer, message, mode);
    } else {
      moveSmallToMain(peer);
      queued = message.size <= kMaxMessage && queueFragments(peer, message);
    }
    if (!queued) outbox.lose(false, message.size);
  }
}

void transmitPacket(Peer* peer, Packet* packet, const char* failure) {
  FragmentOption option;
  if (packet->fragment) {
    option.total = packet->total;
    option.offset = packet->offset;
    option.first = packet->sequence - packet->offset / kFragmentData;
  }
  const Header header = stamp(peer, packet->sequence, packet->flags);
  // Counted before the send, so that a reader who sees the packet arrive
  // also sees it counted.
  count(peer->channel->counters.packetsSent);
  if (!sendFrom(peer, header, packet->fragment ? &option : nullptr,
                {packet->data, packet->length})) {
    peer->channel->counters.packetsSent.fetch_sub(1);
    _vexa_derror("%s", failure);
  }
}

void growWindow(Peer* peer, uint64_t acknowledged) {
  if (peer->congestionWindow < peer->slowStartThreshold) {
    peer->congestionWindow +=
        static_cast<uint32_t>(std::min<uint64_t>(acknowledged, kMaxCongestionWindow));
  } else {
    peer->avoidance +=
        static_cast<uint32_t>(std::min<uint64_t>(acknowledged, kMaxCongestionWindow));
    while (peer->avoidance >= peer->congestionWindow) {
      peer->avoidance -= peer->congestionWindow;
      ++peer->congestionWindow;
    }
  }
  peer->congestionWindow = std::min(peer->congestionWindow, kMaxCongestionWindow);
}

void fastResend(Peer* peer, uint64_t sequence) {
  if (Packet* packet = keptAt(peer, sequence)) {
    count(peer->channel->counters.fastResends);
    resend(peer, packet);
  }
}

void onDuplicate(Peer* peer) {
  if (peer->duplicates < 3) {
    growWindow(peer, 1);
  } else if (peer->duplicates == 3) {
    fastResend(peer, peer->oldestUnacked);
    uint64_t room = peer->sendLimit - peer->nextSend;
    peer->slowStartThreshold = static_cast<uint32_t>(
        std::max<uint64_t>(1, std::min<uint64_t>(room / 2, kMaxCongestionWindow)));
    peer->congestionWindow = peer->slowStartThreshold + 3;
  } else if (peer->duplicates > 5) {
    peer->duplicates = 3;
    if (peer->oldestUnacked < peer->sendLimit) fastResend(peer, peer->oldestUnacked);
  }
  ++peer->duplicates;
}

// Kept packets below the acknowledgement go, a fragment only with the
// rest of its message.
void releaseAcked(Peer* peer, uint64_t ack) {
  vexaDpq* kept = peer->kept;
  while (kept->count > 0) {
    Packet* front = at(kept, 0);
    if (front->sequence >= ack) return;
    uint32_t span = 1;
    if (front->fragment) {
      span = fragmentsOf(front->total) - front->offset / kFragmentData;
      if (span > kept->count || at(kept, span - 1)->sequence >= ack) return;
    }
    for (uint32_t i = 0; i < span; ++i) freePacket(static_cast<Packet*>(_vexaDpq_Pop(kept)));
  }
}

// A peer that acknowledged nothing for the give-up time: what it never
// took is reported lost, and the connection is reset.
void giveUp(Peer* peer, Outbox& outbox) {
  count(peer->channel->counters.peersGivenUp);
  if (uint64_t bytes = unacknowledgedBytes(peer); bytes > 0) outbox.lose(false, bytes);
  // What it had begun to send this side goes with it.
  if (uint32_t pending = pendingUnits(peer); pending > 0)
    outbox.lose(true, uint64_t{pending} * kMaxData);
  if (channelClosing(peer->channel)) {
    stopPeer(peer);
    return;
  }
  if (peer->state != State::kConnectSent && peer->state != State::kLastAcknowledgement &&
      peer->state != State::kTimeWait)
    sendResetToPeer(peer);
  closePeer(peer);
}

void resendConnect(Peer* peer) {
  Header header;
  header.senderId = peer->ownId;
  header.sequence = peer->connectSequence;
  header.flags = kConnect;
  if (peer->state == State::kConnectReceived) {
    header = stamp(peer, peer->connectSequence, kConnect);
    header.flags = kConnect;
  } else {
    encodeWindow(kOfferedWindow, &header.windowShift, &header.window);
  }
  sendFrom(peer, header, nullptr, {});
  count(peer->channel->counters.packetsResent);
}

void retransmitTick(Peer* peer, Outbox& outbox) {
  dropIdleReassembly(peer, outbox);
  const double limit = channelClosing(peer->channel) ? kClosingGiveUpSeconds : kGiveUpSeconds;
  if (2 * peer->retransmitInterval >= limit) {
    giveUp(peer, outbox);
    return;
  }
  const bool connecting =
      peer->state == State::kConnectSent || peer->state == State::kConnectReceived;
  Packet* due = connecting ? nullptr : keptAt(peer, peer->oldestUnacked);
  if (!connecting && due == nullptr) return;
  if (!peer->retransmitArmed) {
    peer->retransmitArmed = true;
    return;
  }
  if (connecting)
    resendConnect(peer);
  else
    resend(peer, due);
  peer->retransmitArmed = false;
  peer->duplicates = 0;
  peer->retransmitInterval *= 2;
  vexaEvent_ResetTimerInterval(peer->retransmitTimer, peer->retransmitInterval);
}

// Client flavour: waits while the peer's main queue is over the blocking
// size; 101 when the peer closed or dropped its data meanwhile.
vexaStatus waitForRoom(Peer* peer) {
  const uint32_t drops = peer->dropCount;
  bool waited = false;
  while (!peer->closed && peer->dropCount == drops && queuedBytes(peer) >= kBlockingBytes) {
    waited = true;
    ++peer->sendersWaiting;
    __vexaCondition_Wait(&peer->senderWait, &peer->lock);
    --peer->sendersWaiting;
  }
  return waited && (peer->closed || peer->dropCount != drops) ? VEXA_DELIVERY_FAILED : VEXA_SUCCESS;
}

// The peer of the address with its lock held, made when there is none;
// none when the channel refuses new peers or memory fails.
Peer* lockedPeer(vexaPtpChannel* channel, uint32_t address, uint16_t port, vexaStatus* status) {
  for (;;) {
    Peer* peer = findPeer(channel, address, port);
    if (peer == nullptr) {
      peer = newPeer(channel, address, port, true);
      if (peer == nullptr) {
        *status = VEXA_MEMORY_ALLOCATION_FAILED;
        return nullptr;
      }
      if (!insertPeer(channel, peer)) {
        discardPeer(peer);
        if (!channelOpen(channel)) {
          *status = VEXA_INVALID_TRANSPORT;
          return nullptr;
        }
        continue;
      }
    }
    __vexaMutex_Lock(&peer->lock);
    if (!peer->closed) return peer;
    __vexaMutex_Unlock(&peer->lock);
    releasePeer(peer);
    if (!channelOpen(channel)) {
      *status = VEXA_INVALID_TRANSPORT;
      return nullptr;
    }
  }
}

}  // namespace

vexaStatus send(vexaPtpChannel* channel, uint32_t address, uint16_t port, vexaMsg* messages,
                uint32_t count, int mode) {
  std::vector<Outgoing> outgoing;
  if (vexaStatus status =
          guardAllocation([&] { return encodedMessages(messages, count, outgoing); });
      status != VEXA_SUCCESS)
    return status;
  vexaStatus status = VEXA_SUCCESS;
  Peer* peer = lockedPeer(channel, address, port, &status);
  if (peer == nullptr) return status;
  Outbox outbox;
  if (startsAfresh(peer->state)) connect(peer, false, outbox);
  pack(peer, outgoing, mode, outbox);
  if (peer->state == State::kEstablished || peer->state == State::kCloseReceived) sendQueued(peer);
  outbox.claim(channel);  // before the wait first lets the peer lock go
  if (kFlavour == Flavour::kClient && !onChannelThread(channel)) status = waitForRoom(peer);
  const uint32_t peerAddress = peer->address;
  const uint16_t peerPort = peer->port;
  __vexaMutex_Unlock(&peer->lock);
  outbox.flush(channel, peerAddress, peerPort);
  releasePeer(peer);
  return status;
}

bool sendQueued(Peer* peer) {
  bool any = false;
  while (peer->mainQueue->count > 0 && peer->nextSend < peer->sendLimit) {
    auto* packet = static_cast<Packet*>(_vexaDpq_Pop(peer->mainQueue));
    packet->sequence = peer->nextSend++;
    packet->sealed = true;
    transmitPacket(peer, packet, "PacketSend");
    if (!_vexaDpq_Push(peer->kept, packet)) freePacket(packet);
    any = true;
  }
  return any;
}

void onAck(Peer* peer, uint64_t ack, bool pureAck) {
  if (ack - peer->oldestUnacked > peer->nextSend - peer->oldestUnacked) return;
  const bool outstanding = peer->nextSend > peer->oldestUnacked;
  if (ack == peer->lastAck) {
    if (pureAck && outstanding) onDuplicate(peer);
  } else {
    if (peer->duplicates >= 4) {
      peer->congestionWindow = peer->slowStartThreshold;
      peer->slowStartThreshold = UINT32_MAX;
    } else {
      growWindow(peer, ack - peer->oldestUnacked);
    }
    peer->oldestUnacked = ack;
    releaseAcked(peer, ack);
    peer->duplicates = peer->nextSend > ack ? 1 : 0;
    peer->retransmitArmed = false;
    peer->lastAck = ack;
    resetRetransmitInterval(peer);
  }
  const uint64_t byWindows =
      std::min(peer->nextSend + peer->congestionWindow, peer->oldestUnacked + peer->peerWindow);
  peer->sendLimit = std::max(peer->nextSend, byWindows);
}

void resend(Peer* peer, Packet* packet) {
  if (packet->sequence == 0) packet->sequence = peer->nextSend++;
  count(peer->channel->counters.packetsResent);
  transmitPacket(peer, packet, "PacketResend");
}

Packet* keptAt(Peer* peer, uint64_t sequence) {
  vexaDpq* kept = peer->kept;
  if (kept->count == 0) return nullptr;
  const uint64_t position = sequence - at(kept, 0)->sequence;
  if (position >= kept->count) return nullptr;
  return at(kept, static_cast<uint32_t>(position));
}

void moveSmallToMain(Peer* peer) {
  while (void* packet = _vexaDpq_Pop(peer->smallQueue)) {
    if (!_vexaDpq_Push(peer->mainQueue, packet)) freePacket(static_cast<Packet*>(packet));
  }
}

void freeQueue(vexaDpq* queue) {
  if (queue == nullptr) return;
  while (void* packet = _vexaDpq_Pop(queue)) freePacket(static_cast<Packet*>(packet));
}

uint64_t queuedBytes(const Peer* peer) { return uint64_t{peer->mainQueue->count} * kMaxDatagram; }

uint64_t unacknowledgedBytes(const Peer* peer) {
  uint64_t packets = uint64_t{peer->mainQueue->count} + peer->smallQueue->count;
  vexaDpq* kept = peer->kept;
  for (uint32_t i = 0; i < kept->count; ++i) {
    const Packet* packet = at(kept, i);
    if (packet->sequence >= peer->oldestUnacked && !(packet->flags & kClose)) ++packets;
  }
  return packets * kMaxData;
}

void resetRetransmitInterval(Peer* peer) {
  if (peer->retransmitInterval == kRetransmitSeconds) return;
  peer->retransmitInterval = kRetransmitSeconds;
  vexaEvent_ResetTimerInterval(peer->retransmitTimer, kRetransmitSeconds);
}

void onSendTimer(vexaEvent, vexaMsg, void* closure) {
  runPeerTimer(closure, [](Peer* peer, Outbox&) {
    if (peer->smallQueue->count == 0) return;
    moveSmallToMain(peer);
    if (peer->state == State::kEstablished || peer->state == State::kCloseReceived)
      sendQueued(peer);
  });
}

void onRetransmitTimer(vexaEvent, vexaMsg, void* closure) { runPeerTimer(closure, retransmitTick); }

}  // namespace vexa::ptp
