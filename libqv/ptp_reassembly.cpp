// The receiving side of a direct-channel connection: packets are taken in
// sequence order (those that arrive early wait in a ring of one receive
// window), whole packets are split into their messages, and fragments are
// put back together into the message they came from.
//
// Fragments come from the peer: each is checked against the grid it must
// lie on (its offset a multiple of 1412 within a total of at most
// 64 MiB, its first-fragment number its own number less its index, its
// length the piece that belongs there) and against the message being put
// together. A fragment that fails gives its message up: the message is
// reported as inbound loss and its later fragments are ignored.
#include <cstring>

#include "ptp_channel.h"

namespace vexa::ptp {
namespace {

// One packet taken in order: from a datagram or from the ring.
struct Unit {
  uint64_t sequence;
  uint8_t flags;
  bool fragmented;
  FragmentOption fragment;
  std::span<const unsigned char> data;
};

Unit unitOf(const Datagram& datagram) {
  return {datagram.header.sequence, datagram.header.flags, datagram.fragmented, datagram.fragment,
          datagram.data};
}

Unit unitOf(const Packet* packet) {
  FragmentOption fragment;
  fragment.total = packet->total;
  fragment.offset = packet->offset;
  fragment.first = packet->first;
  return {
      packet->sequence, packet->flags, packet->fragment, fragment, {packet->data, packet->length}};
}

// Keeps a packet that arrived ahead of the next expected one (a repeat is
// ignored).
void keepEarly(Peer* peer, const Datagram& datagram) {
  Packet*& slot = peer->outOfOrder[datagram.header.sequence % kOfferedWindow];
  if (slot != nullptr) return;
  Packet* packet = newPacket();
  if (packet == nullptr) return;  // the peer sends it again
  packet->sequence = datagram.header.sequence;
  packet->flags = datagram.header.flags & kClose;
  packet->fragment = datagram.fragmented;
  packet->total = datagram.fragment.total;
  packet->offset = datagram.fragment.offset;
  packet->first = datagram.fragment.first;
  packet->length = static_cast<uint16_t>(datagram.data.size());
  if (!datagram.data.empty()) std::memcpy(packet->data, datagram.data.data(), packet->length);
  slot = packet;
  ++peer->outOfOrderCount;
}

Packet* takeEarly(Peer* peer, uint64_t sequence) {
  Packet*& slot = peer->outOfOrder[sequence % kOfferedWindow];
  if (slot == nullptr || slot->sequence != sequence) return nullptr;
  Packet* packet = slot;
  slot = nullptr;
  --peer->outOfOrderCount;
  return packet;
}

void releaseReassembly(Peer* peer) {
  if (peer->reassembly.buffer != nullptr) _vexaBuffer_Release(peer->reassembly.buffer);
  peer->reassembly = Reassembly{};
}

void giveUpMessage(Peer* peer, uint64_t first, uint64_t bytes, Outbox& outbox) {
  if (peer->reassembly.buffer != nullptr && peer->reassembly.first == first)
    releaseReassembly(peer);
  peer->hasGivenUp = true;
  peer->givenUpFirst = first;
  outbox.lose(true, bytes);
}

// The message being put together cannot be finished any more.
void abandonReassembly(Peer* peer, Outbox& outbox) {
  if (peer->reassembly.buffer == nullptr) return;
  giveUpMessage(peer, peer->reassembly.first, peer->reassembly.total, outbox);
}

void countRefused(Peer* peer, size_t left) {
  if (left > 0) count(peer->channel->counters.messagesRefused);
}

void splitPacket(Peer* peer, std::span<const unsigned char> data, bool deliver, Outbox& outbox) {
  size_t left = splitMessages(data, [&](const unsigned char* bytes, uint32_t size) {
    if (!deliver) return;
    vexaMsg message = nullptr;
    if (_vexaMsg_CreateFromBytesChecked(&message, bytes, size) == VEXA_SUCCESS)
      outbox.deliver(message);
    else
      count(peer->channel->counters.messagesRefused);
  });
  countRefused(peer, left);
}

void splitReassembled(Peer* peer, bool deliver, Outbox& outbox) {
  vexaBuffer* buffer = peer->reassembly.buffer;
  const uint32_t total = peer->reassembly.total;
  size_t left = splitMessages({buffer->data, total}, [&](const unsigned char* bytes, uint32_t) {
    if (!deliver) return;
    vexaMsg message = nullptr;
    const auto offset = static_cast<uint32_t>(bytes - buffer->data);
    if (_vexaMsg_CreateFromBuffer(&message, buffer, offset) == VEXA_SUCCESS)
      outbox.deliver(message);
    else
      count(peer->channel->counters.messagesRefused);
  });
  countRefused(peer, left);
  releaseReassembly(peer);
}

bool onGrid(const Unit& unit) {
  const FragmentOption& f = unit.fragment;
  if (f.total == 0 || f.total > kMaxMessage) return false;
  if (f.offset % kFragmentData != 0 || f.offset >= f.total) return false;
  if (f.first != unit.sequence - f.offset / kFragmentData) return false;
  return unit.data.size() == std::min(kFragmentData, f.total - f.offset);
}

void takeFragment(Peer* peer, const Unit& unit, bool deliver, Outbox& outbox) {
  const FragmentOption& f = unit.fragment;
  if (peer->hasGivenUp && f.first == peer->givenUpFirst) return;
  Reassembly& entry = peer->reassembly;
  if (entry.buffer != nullptr && entry.first != f.first) abandonReassembly(peer, outbox);
  const bool fits = onGrid(unit) && (entry.buffer == nullptr
                                         ? f.offset == 0
                                         : entry.total == f.total && f.offset == entry.received);
  if (fits && entry.buffer == nullptr) {
    entry.buffer = _vexaBuffer_Create(f.total);
    entry.first = f.first;
    entry.total = f.total;
    entry.received = 0;
  }
  if (!fits || entry.buffer == nullptr) {
    count(peer->channel->counters.fragmentsRefused);
    giveUpMessage(peer, f.first, unit.data.size(), outbox);
    return;
  }
  std::memcpy(entry.buffer->data + f.offset, unit.data.data(), unit.data.size());
  entry.received += static_cast<uint32_t>(unit.data.size());
  if (entry.received == entry.total) splitReassembled(peer, deliver, outbox);
}

// One unit in order; true when it was the peer's close packet.
bool consume(Peer* peer, const Unit& unit, bool deliver, Outbox& outbox) {
  if (!unit.data.empty()) {
    if (unit.fragmented) {
      takeFragment(peer, unit, deliver, outbox);
    } else {
      abandonReassembly(peer, outbox);
      splitPacket(peer, unit.data, deliver, outbox);
    }
  }
  return (unit.flags & kClose) != 0;
}

}  // namespace

bool receive(Peer* peer, const Datagram& datagram, bool deliver, Outbox& outbox) {
  if (datagram.header.sequence != peer->nextExpected) {
    keepEarly(peer, datagram);
    return false;
  }
  bool closeTaken = consume(peer, unitOf(datagram), deliver, outbox);
  ++peer->nextExpected;
  while (Packet* packet = takeEarly(peer, peer->nextExpected)) {
    closeTaken = consume(peer, unitOf(packet), deliver, outbox) || closeTaken;
    freePacket(packet);
    ++peer->nextExpected;
  }
  return closeTaken;
}

bool inReceiveWindow(const Peer* peer, uint64_t sequence) {
  return sequence - peer->nextExpected < kOfferedWindow;
}

uint32_t pendingUnits(const Peer* peer) {
  return peer->outOfOrderCount + (peer->reassembly.buffer != nullptr ? 1 : 0);
}

void clearReceiveState(Peer* peer) {
  for (Packet*& slot : peer->outOfOrder) {
    freePacket(slot);
    slot = nullptr;
  }
  peer->outOfOrderCount = 0;
  releaseReassembly(peer);
  peer->hasGivenUp = false;
}

void startReceiving(Peer* peer, uint64_t nextExpected) {
  clearReceiveState(peer);
  peer->nextExpected = nextExpected;
}

}  // namespace vexa::ptp
