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
//
// Any datagram source can begin a message of the largest size, so what a
// message holds grows with the fragments that arrive, and all messages
// under reassembly in the process share one ceiling: a message that needs
// more room takes it from the oldest messages of other peers, which are
// given up and reported as inbound loss of their peers. A message whose
// fragments stop for longer than a sender retries is given up too.
#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <utility>

#include "ptp_channel.h"
#include "util/alloc_guard.h"
#include "util/clock.h"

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

// Every buffer under reassembly in the process, the oldest first, with
// the bytes they hold.
struct Ledger {
  std::mutex lock;
  std::list<Reassembly*> entries;
  uint64_t bytes = 0;
  uint64_t ceiling = 2 * uint64_t{kMaxMessage};
};

// Made in place and never destroyed (handlers may run during exit);
// making it allocates nothing.
Ledger& ledger() {
  alignas(Ledger) static unsigned char storage[sizeof(Ledger)];
  static Ledger* made = new (storage) Ledger;
  return *made;
}

// The room a message's buffer starts with, unless the message is smaller.
constexpr uint32_t kFirstRoom = 64 * 1024;

// Takes an entry out of the ledger with its buffer (ledger lock held).
vexaBuffer* unlist(Ledger& book, Reassembly& entry) {
  if (entry.listed) {
    book.entries.erase(entry.ledgerAt);
    entry.listed = false;
    book.bytes -= entry.buffer->size;
  }
  return std::exchange(entry.buffer, nullptr);
}

// Gives up the oldest messages of other peers until `need` more bytes
// fit; each is reported to its peer's owner as inbound loss (ledger lock
// held). False when they do not fit even so.
bool makeRoom(Ledger& book, uint64_t need, const Reassembly* keep, Outbox& outbox) {
  for (auto at = book.entries.begin();
       book.bytes + need > book.ceiling && at != book.entries.end();) {
    Reassembly* oldest = *at;
    ++at;
    if (oldest == keep) continue;
    _vexaBuffer_Release(unlist(book, *oldest));
    oldest->dropped = true;
    outbox.loseFor(oldest->channel, oldest->address, oldest->port, oldest->total);
  }
  return book.bytes + need <= book.ceiling;
}

enum class Stored { kStored, kDropped, kRefused };

// Copies the next piece of the peer's message in, growing its buffer
// (doubling, up to the message's length) within the ledger's ceiling.
Stored store(Peer* peer, std::span<const unsigned char> data, Outbox& outbox) {
  Ledger& book = ledger();
  std::lock_guard<std::mutex> hold(book.lock);
  Reassembly& entry = peer->reassembly;
  if (entry.dropped) return Stored::kDropped;
  const uint32_t room = entry.buffer != nullptr ? entry.buffer->size : 0;
  const auto needed = static_cast<uint32_t>(entry.received + data.size());
  if (needed > room) {
    const uint32_t grown = std::min(entry.total, std::max(kFirstRoom, 2 * room));
    if (!makeRoom(book, grown - room, &entry, outbox)) return Stored::kRefused;
    if (entry.buffer == nullptr) {
      vexaBuffer* buffer = _vexaBuffer_Create(grown);
      if (buffer == nullptr) return Stored::kRefused;
      if (guardAllocation([&] {
            entry.ledgerAt = book.entries.insert(book.entries.end(), &entry);
          }) != VEXA_SUCCESS) {
        _vexaBuffer_Release(buffer);
        return Stored::kRefused;
      }
      entry.buffer = buffer;
      entry.listed = true;
      book.bytes += entry.buffer->size;
    } else {
      if (_vexaBuffer_Expand(entry.buffer, grown - room) != VEXA_SUCCESS) return Stored::kRefused;
      book.bytes += entry.buffer->size - room;
    }
  }
  std::memcpy(entry.buffer->data + entry.received, data.data(), data.size());
  return Stored::kStored;
}

bool droppedByLedger(const Peer* peer) {
  std::lock_guard<std::mutex> hold(ledger().lock);
  return peer->reassembly.dropped;
}

void releaseReassembly(Peer* peer) {
  Ledger& book = ledger();
  vexaBuffer* buffer = nullptr;
  {
    std::lock_guard<std::mutex> hold(book.lock);
    buffer = unlist(book, peer->reassembly);
    peer->reassembly = Reassembly{};
  }
  if (buffer != nullptr) _vexaBuffer_Release(buffer);
}

void giveUpMessage(Peer* peer, uint64_t first, uint64_t bytes, Outbox& outbox) {
  if (peer->reassembly.active && peer->reassembly.first == first) {
    if (droppedByLedger(peer)) bytes = 0;  // reported when it was dropped
    releaseReassembly(peer);
  }
  peer->hasGivenUp = true;
  peer->givenUpFirst = first;
  if (bytes > 0) outbox.lose(true, bytes);
}

// The message being put together cannot be finished any more.
void abandonReassembly(Peer* peer, Outbox& outbox) {
  if (!peer->reassembly.active) return;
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
  vexaBuffer* buffer = nullptr;
  const uint32_t total = peer->reassembly.total;
  {
    Ledger& book = ledger();
    std::lock_guard<std::mutex> hold(book.lock);
    buffer = unlist(book, peer->reassembly);
    peer->reassembly = Reassembly{};
  }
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
  _vexaBuffer_Release(buffer);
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
  if (entry.active && entry.first != f.first) abandonReassembly(peer, outbox);
  const bool fits =
      onGrid(unit) &&
      (!entry.active ? f.offset == 0 : entry.total == f.total && f.offset == entry.received);
  if (!fits) {
    count(peer->channel->counters.fragmentsRefused);
    giveUpMessage(peer, f.first, unit.data.size(), outbox);
    return;
  }
  if (!entry.active) {
    entry.active = true;
    entry.first = f.first;
    entry.total = f.total;
    entry.received = 0;
    entry.channel = peer->channel;
    entry.address = peer->address;
    entry.port = peer->port;
  }
  switch (store(peer, unit.data, outbox)) {
    case Stored::kStored:
      break;
    case Stored::kDropped:
      giveUpMessage(peer, f.first, 0, outbox);
      return;
    case Stored::kRefused:
      count(peer->channel->counters.fragmentsRefused);
      giveUpMessage(peer, f.first, entry.total, outbox);
      return;
  }
  entry.received += static_cast<uint32_t>(unit.data.size());
  entry.lastFragment = clock::now();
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
  const bool assembling = peer->reassembly.active && !droppedByLedger(peer);
  return peer->outOfOrderCount + (assembling ? 1 : 0);
}

void dropIdleReassembly(Peer* peer, Outbox& outbox) {
  if (peer->reassembly.active &&
      clock::now() - peer->reassembly.lastFragment >= kReassemblyIdleSeconds)
    abandonReassembly(peer, outbox);
}

uint64_t reassemblyBytes() {
  std::lock_guard<std::mutex> hold(ledger().lock);
  return ledger().bytes;
}

uint64_t reassemblyCeiling() {
  std::lock_guard<std::mutex> hold(ledger().lock);
  return ledger().ceiling;
}

void setReassemblyCeiling(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(ledger().lock);
  ledger().ceiling = bytes;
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
