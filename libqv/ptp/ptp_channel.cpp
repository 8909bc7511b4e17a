// vexaPtpChannel: the direct channel's UDP socket, its peer tables, the
// read path that takes datagrams apart and hands them to their peers, the
// owner's callbacks, and the channel's creation and destruction.
//
// Every datagram is checked before anything else looks at it: short ones,
// bad checksums, malformed option areas and datagrams longer than the
// largest the channel sends are dropped without an answer and counted.
// Connect packets open connections (or acknowledge them); everything else
// goes to the peer of its source address and port, and a datagram from an
// unknown source that is not itself a reset is answered with a reset.
#include "ptp_channel.h"

#include <new>
#include <vector>

#include "event_manager.h"
#include "library_internal.h"
#include "os/datagram.h"
#include "util/alloc_guard.h"
#include "util/clock.h"

namespace vexa::ptp {
namespace {

constexpr int kSocketBuffer = 128 * 1024;
constexpr int kSmallestSocketBuffer = 16 * 1024;
// Datagrams read per readiness event before the IO thread looks again.
constexpr int kReadsPerEvent = 64;
constexpr int32_t kPacketsPerBlock = 64;

// Set by HandlerScope and read by onChannelThread, so that a destroy called from inside a handler
// does not wait for that same handler.
thread_local const vexaPtpChannel* handlerChannel = nullptr;
// The channel whose owner callback the thread runs, and how deep.
thread_local const vexaPtpChannel* ownerChannel = nullptr;
// closeOwnerGate subtracts this depth: callbacks further down the calling thread's own stack
// cannot end until the destroy returns.
thread_local int32_t ownerDepth = 0;

// One pool serves all channels. It is set once and not replaced, so freePacket can load it again
// and reach the pool the packet came from.
std::atomic<vexaPool*> packetPool{nullptr};

// The pool's link lies behind the packet, at the offset given to _vexaPool_Create, and so takes up
// none of the packet's own fields.
struct PacketChunk {
  Packet packet;
  void* poolLink;
};

bool ensurePacketPool() {
  if (packetPool.load() != nullptr) return true;
  vexaPool* pool = _vexaPool_Create(kPacketsPerBlock, sizeof(PacketChunk),
                                    offsetof(PacketChunk, poolLink), nullptr, nullptr, 1, 16);
  if (pool == nullptr) return false;
  // Two threads creating their first channels may both get here with a new pool. The exchange
  // keeps the first, and the loser destroys its own, from which nothing has been taken yet.
  vexaPool* none = nullptr;
  if (!packetPool.compare_exchange_strong(none, pool)) _vexaPool_Destroy(pool);
  return true;
}

// The address is widened before the shift, or its upper 16 bits would be lost. Address 0x0100007F
// with port 0x1234 gives 0x0100007F1234, so different pairs never share a key.
uint64_t keyOf(uint32_t address, uint16_t port) { return uint64_t{address} << 16 | port; }

// The table lock held for a scope. insertPeer calls assignOwnId while holding it, so one thread
// takes the lock twice and depends on it being recursive.
class TableHold {
 public:
  explicit TableHold(vexaPtpChannel* channel) : channel_(channel) {
    __vexaMutex_Lock(&channel->tableLock);
  }
  ~TableHold() { __vexaMutex_Unlock(&channel_->tableLock); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;

 private:
  vexaPtpChannel* channel_;
};

// Runs when the last reference goes, which may be after openChannel failed halfway or after the
// destroy closed the socket. The tables may then be null and the socket VEXA_INVALID_SOCKET.
void freeChannel(vexaPtpChannel* channel) {
  _vexaU64Hash_Destroy(channel->peers);
  _vexaU32Hash_Destroy(channel->ids);
  __vexaCondition_Destroy(&channel->ownerIdle);
  __vexaCondition_Destroy(&channel->readEventDone);
  __vexaMutex_Destroy(&channel->sendLock);
  __vexaMutex_Destroy(&channel->tableLock);
  os::closeDatagramSocket(channel->socket);
  delete channel;
}

// A connection id from the clock: seconds in the upper 12 bits, a
// sub-second count in the lower 20.
uint32_t clockId() {
  double now = clock::now();
  auto seconds = static_cast<uint64_t>(now);
  auto nanoseconds = static_cast<uint64_t>((now - static_cast<double>(seconds)) * 1e9);
  // At 4097.5 seconds the upper part is 4097 & 0xFFF = 1 and the lower part 500000000000 & 0xFFFFF
  // = 0x28800, giving 0x00128800. The seconds repeat after 4096, and the result may be 0 or an id
  // in use, which assignOwnId steps past.
  return static_cast<uint32_t>((seconds & 0xFFF) << 20 | ((nanoseconds * 1000) & 0xFFFFF));
}

// The gate is tested and the call counted under the one lock closeOwnerGate uses, so a call is
// either counted before the gate shuts or refused. Each true needs one ownerLeave.
bool ownerEnter(vexaPtpChannel* channel) {
  TableHold hold(channel);
  if (channel->ownerGone) return false;
  ++channel->ownerCalls;
  return true;
}

void ownerLeave(vexaPtpChannel* channel) {
  TableHold hold(channel);
  --channel->ownerCalls;
  // Wakes the waiter at every departure, not just at zero, because closeOwnerGate may be waiting
  // for a count above zero.
  __vexaCondition_Broadcast(&channel->ownerIdle);
}

// Lets no owner callback begin any more and waits for those running or
// claimed (Outbox::claim) on other threads.
void closeOwnerGate(vexaPtpChannel* channel) {
  TableHold hold(channel);
  channel->ownerGone = true;
  // A destroy called from within one callback has mine = 1: with ownerCalls at 2 it waits for the
  // other thread's call, and at 1 it goes on at once.
  const int32_t mine = ownerChannel == channel ? ownerDepth : 0;
  while (channel->ownerCalls > mine) __vexaCondition_Wait(&channel->ownerIdle, &channel->tableLock);
}

void releaseMessages(std::vector<vexaMsg>& messages) {
  for (vexaMsg message : messages) _vexaMsg_Release(message);
  // Emptying the list keeps the Outbox destructor from releasing the same messages again.
  messages.clear();
}

}  // namespace

void handleDatagram(vexaPtpChannel* channel, std::span<const unsigned char> bytes, uint32_t address,
                    uint16_t port, Outbox& outbox) {
  Datagram datagram;
  switch (parseDatagram(bytes, &datagram)) {
    case ParseResult::kOk:
      break;
    case ParseResult::kShort:
      count(channel->counters.droppedShort);
      return;
    case ParseResult::kBadChecksum:
      count(channel->counters.droppedChecksum);
      return;
    case ParseResult::kBadOptions:
      count(channel->counters.droppedOptions);
      return;
  }
  const Header& header = datagram.header;
  if (header.flags & kConnect) {
    // A nonzero acknowledgement marks the answer to a connect packet, which is still taken during
    // a graceful destroy. New connections are then ignored without an answer.
    if (header.acknowledgement != 0)
      onSynAck(channel, datagram, address, port);
    else if (!channelClosing(channel))
      onSyn(channel, datagram, address, port);
    return;
  }
  Peer* peer = findPeer(channel, address, port);
  if (peer == nullptr) {
    // Answering a reset with a reset could keep two sides replying to each other without end. The
    // reset carries the datagram's own sender id and acknowledgement back, so the other side can
    // match it to its connection.
    if (!(header.flags & kReset))
      sendReset(channel, address, port, header.senderId, header.acknowledgement);
    return;
  }
  {
    PeerHold hold(peer);
    // Another thread may have closed the peer between the lookup and the lock. The reference from
    // findPeer keeps its memory, but its queues and timers are gone.
    if (!peer->closed) {
      handlePacket(peer, datagram, outbox);
      // The packet may have acknowledged data and so made room in the main queue for senders that
      // wait.
      wakeSendersIfRoom(peer);
    }
    outbox.claim(channel);
  }
  // Uses the datagram's source instead of the peer's fields, which rekeyPeer may change once the
  // peer lock is released.
  outbox.flush(channel, address, port);
  releasePeer(peer);
}

namespace {

// The closure is the channel, kept alive by the read event's own reference until onReadEventGone
// runs, even when a callback destroys the channel during this loop.
void onReadable(vexaEvent, vexaMsg, void* closure) {
  auto* channel = static_cast<vexaPtpChannel*>(closure);
  HandlerScope scope(channel);
  // The extra byte exposes oversize datagrams: one that is too long fills the buffer and reads as
  // kMaxDatagram + 1, where an exact buffer would pass its cut-off start as a full datagram.
  unsigned char buffer[kMaxDatagram + 1];
  Outbox outbox;
  for (int i = 0; i < kReadsPerEvent; ++i) {
    // Tested for each datagram because a callback may have destroyed the channel meanwhile. A
    // closing channel reads on, since its draining peers need their acknowledgements.
    if (!channelOpen(channel) && !channelClosing(channel)) return;
    uint32_t address = 0;
    uint16_t port = 0;
    // The destroy closes and replaces the socket handle under this lock, so a read never uses a
    // handle that was closed and perhaps given out again.
    __vexaMutex_Lock(&channel->sendLock);
    long got = os::receiveDatagram(channel->socket, buffer, sizeof buffer, &address, &port);
    __vexaMutex_Unlock(&channel->sendLock);
    if (got < 0) return;
    // An empty datagram is skipped uncounted but uses up one of the 64 turns.
    if (got == 0) continue;
    count(channel->counters.datagramsIn);
    if (got > static_cast<long>(kMaxDatagram)) {
      count(channel->counters.droppedOversize);
      continue;
    }
    handleDatagram(channel, {buffer, static_cast<size_t>(got)}, address, port, outbox);
  }
}

void onReadEventGone(vexaEvent, void* closure) {
  auto* channel = static_cast<vexaPtpChannel*>(closure);
  {
    // The table lock is let go before the reference is, because releasing the last one destroys
    // that lock along with the channel.
    TableHold hold(channel);
    channel->readEventGone = true;
    __vexaCondition_Broadcast(&channel->readEventDone);
  }
  releaseChannel(channel);
}

// Ends the read event; waits for a read in progress unless that could be
// the caller's own.
void stopReading(vexaPtpChannel* channel, bool mayWait) {
  // When the event cannot be destroyed this way its completion is run by hand, so that the flag is
  // set and the event's reference is still dropped.
  if (vexaEvent_DestroyEx(channel->readEvent, onReadEventGone) != VEXA_SUCCESS) {
    onReadEventGone(0, channel);
    return;
  }
  if (!mayWait) return;
  TableHold hold(channel);
  while (!channel->readEventGone)
    __vexaCondition_Wait(&channel->readEventDone, &channel->tableLock);
}

// Every peer, each with a reference; false, with none taken, when memory
// for the list runs out.
bool snapshotPeers(vexaPtpChannel* channel, std::vector<Peer*>& peers) {
  TableHold hold(channel);
  // The room is reserved under the table lock, so the count stays right while the list is filled.
  // No push_back below then allocates, and none can fail with a reference already taken.
  if (guardAllocation([&] { peers.reserve(_vexaU64Hash_Count(channel->peers)); }) != VEXA_SUCCESS)
    return false;
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(channel->peers, &iterator);
  uint64_t key;
  void* value;
  while (_vexaU64Hash_Next(&iterator, &key, &value) && peers.size() < peers.capacity()) {
    auto* peer = static_cast<Peer*>(value);
    retainPeer(peer);
    peers.push_back(peer);  // within the room reserved
  }
  return true;
}

// Some peer still in the table, with a reference, or none.
Peer* anyPeer(vexaPtpChannel* channel) {
  // The reference is taken before the table lock goes, or a peer closed on another thread could be
  // freed before the caller gets it.
  TableHold hold(channel);
  vexaU64HashIterator iterator;
  _vexaU64Hash_IteratorInit(channel->peers, &iterator);
  uint64_t key;
  void* value;
  if (!_vexaU64Hash_Next(&iterator, &key, &value)) return nullptr;
  auto* peer = static_cast<Peer*>(value);
  retainPeer(peer);
  return peer;
}

// A graceful destroy lets a peer with data take it: its idle timer is cut
// to 4 seconds, and the caller waits until the peer stops or its
// retransmission backs off to 5 seconds.
void drainGracefully(Peer* peer) {
  // Called with the peer's lock held. The wait below gives it up, so the IO and timer threads can
  // go on taking acknowledgements and resending.
  if (nothingQueuedOrKept(peer) || !peer->timersActive) return;
  vexaEvent_ResetTimerInterval(peer->idleTimer, kClosingIdleSeconds);
  while (peer->timersActive && peer->retransmitInterval < kClosingGiveUpSeconds)
    __vexaCondition_Wait(&peer->closeWait, &peer->lock);
}

void endPeer(Peer* peer) {
  PeerHold hold(peer);
  if (peer->closed) return;
  // Relies on the numeric order of State: 3 to 8 send a reset, while a connection still being
  // opened (2) and those at their end (9 and 10) close silently. A peer already closed is left
  // alone, so calling this twice does no more.
  if (peer->state >= State::kConnectReceived && peer->state <= State::kCloseReceived)
    sendResetToPeer(peer);
  closePeer(peer);
}

// Failure leaves a half-built channel that the caller must release. The locks and conditions are
// made before the first return because freeChannel destroys them unconditionally.
vexaStatus openChannel(vexaPtpChannel* channel, uint32_t address, uint16_t port) {
  __vexaMutex_Create(&channel->tableLock);
  __vexaMutex_Create(&channel->sendLock);
  __vexaCondition_Create(&channel->ownerIdle);
  __vexaCondition_Create(&channel->readEventDone);
  channel->peers = _vexaU64Hash_Create(16);
  channel->ids = _vexaU32Hash_Create(16);
  if (channel->peers == nullptr || channel->ids == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  channel->address = address;
  channel->port = port;
  // The port goes in by pointer, so the opener can write back the one it bound, and
  // _vexaPtp_GetPort reports whatever the field then holds.
  switch (os::openDatagramSocket(address, &channel->port, kSocketBuffer, kSmallestSocketBuffer,
                                 &channel->socket)) {
    case os::DatagramOpen::kOpened:
      return VEXA_SUCCESS;
    case os::DatagramOpen::kNoSocket:
      return VEXA_SOCKET_LIMIT;
    case os::DatagramOpen::kBindFailed:
      return VEXA_PORT_BUSY;
  }
  return VEXA_SOCKET_LIMIT;
}

}  // namespace

Packet* newPacket() {
  vexaPool* pool = packetPool.load();
  auto* packet = pool != nullptr ? static_cast<Packet*>(_vexaPool_Get(pool)) : nullptr;
  if (packet == nullptr) return nullptr;
  // A chunk may carry values from earlier use, so the fields are set here. first and data are not
  // touched: whoever queues a received fragment writes them.
  packet->sequence = 0;
  packet->total = 0;
  packet->offset = 0;
  packet->length = 0;
  packet->flags = 0;
  packet->fragment = false;
  packet->sealed = false;
  return packet;
}

void freePacket(Packet* packet) {
  if (packet != nullptr) _vexaPool_Return(packetPool.load(), packet);
}

// Runs `call` as an owner callback of the channel: false (nothing run)
// when owner callbacks may no longer begin. `entered`: the call was
// counted as running beforehand (a claim).
template <typename Call>
bool asOwner(vexaPtpChannel* channel, bool entered, Call call) {
  if (!entered && !ownerEnter(channel)) return false;
  // Saved so that callbacks can nest. Inside a callback of one channel at depth 1, a callback of
  // another starts again at depth 1, and the first channel and its depth come back afterwards.
  const vexaPtpChannel* savedChannel = ownerChannel;
  const int32_t savedDepth = ownerDepth;
  if (ownerChannel != channel) ownerDepth = 0;
  ownerChannel = channel;
  ++ownerDepth;
  // Read at each call, so a change through _vexaPtp_SetUserData takes effect with the next
  // callback.
  call(channel->userData.load());
  ownerChannel = savedChannel;
  ownerDepth = savedDepth;
  ownerLeave(channel);
  return true;
}

// Covers a box that was never flushed: a claim left standing would keep closeOwnerGate waiting
// forever, and the references held for messages and other channels would leak.
Outbox::~Outbox() {
  if (claimed_ != nullptr) ownerLeave(claimed_);
  releaseMessages(messages_);
  for (const OtherLoss& loss : others_) releaseChannel(loss.channel);
}

namespace {

uint32_t clampedBytes(uint64_t bytes) {
  // Saturates instead of wrapping: 5000000000 bytes are reported as 4294967295, not as 705032704.
  return static_cast<uint32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
}

}  // namespace

void Outbox::deliver(vexaMsg message) {
  if (guardAllocation([&] { messages_.push_back(message); }) == VEXA_SUCCESS) return;
  uint32_t length = 0;
  // The size is read before the release, which may free the message. It is then added to the
  // inbound sum, so the owner still hears of the loss.
  vexaMsg_GetByteSize(message, &length);
  _vexaMsg_Release(message);
  unlisted_[1] += length;
}

void Outbox::lose(bool inbound, uint64_t bytes) {
  if (guardAllocation([&] { losses_.push_back({inbound, clampedBytes(bytes)}); }) != VEXA_SUCCESS)
    unlisted_[inbound ? 1 : 0] += bytes;
}

void Outbox::loseFor(vexaPtpChannel* channel, uint32_t address, uint16_t port, uint64_t bytes) {
  guardOrLog("holding a direct-channel loss of another peer", [&] {
    // The entry is added first and the reference taken after it, so a failed allocation leaves no
    // reference behind.
    others_.push_back({channel, address, port, clampedBytes(bytes)});
    retainChannel(channel);
  });
}

void Outbox::claim(vexaPtpChannel* channel) {
  // A box makes at most one claim until its flush. An empty box makes none, since no owner call
  // would follow to give it back.
  if (claimed_ != nullptr || empty()) return;
  if (ownerEnter(channel)) claimed_ = channel;
}

void Outbox::flush(vexaPtpChannel* channel, uint32_t address, uint16_t port) {
  if (claimed_ != nullptr && claimed_ != channel) ownerLeave(claimed_);
  const bool entered = claimed_ == channel;
  // The claim passes to the local flag before any callback runs, so that the destructor cannot
  // give it back a second time.
  claimed_ = nullptr;
  if (empty()) {
    if (entered) ownerLeave(channel);
    return;
  }
  const bool called = asOwner(channel, entered, [&](void* userData) {
    if (!messages_.empty()) {
      channel->counters.messagesIn.fetch_add(messages_.size(), std::memory_order_relaxed);
      if (channel->onData != nullptr) {
        channel->onData(address, port, messages_.data(), static_cast<uint32_t>(messages_.size()),
                        userData);
        // The callback has taken over the messages, so they are dropped from the list without a
        // release. Without a callback they are released here instead, though still counted as
        // received.
        messages_.clear();
      } else {
        releaseMessages(messages_);
      }
    }
    for (const Loss& loss : losses_)
      if (channel->onDataLoss != nullptr)
        channel->onDataLoss(loss.inbound ? 1 : 0, address, port, loss.bytes, userData);
    // Losses that found no room in the list follow the listed ones, as one sum for each direction:
    // 0 outbound, 1 inbound.
    for (int inbound = 0; inbound < 2; ++inbound)
      if (unlisted_[inbound] > 0 && channel->onDataLoss != nullptr)
        channel->onDataLoss(inbound, address, port, clampedBytes(unlisted_[inbound]), userData);
  });
  // The owner was already shut out: the messages are released unseen and the losses go unreported.
  if (!called) releaseMessages(messages_);
  losses_.clear();
  unlisted_[0] = unlisted_[1] = 0;
  // Moved out first, so each reference is dropped once, by the loop below, and the destructor
  // finds nothing. A moved-from vector has no guaranteed content, hence the clear.
  std::vector<OtherLoss> others = std::move(others_);
  others_.clear();
  for (const OtherLoss& loss : others) {
    // Each of these channels passes its own gate here, because the claim covered only the channel
    // being flushed. If its owner has gone, the loss is dropped.
    asOwner(loss.channel, false, [&](void* userData) {
      if (loss.channel->onDataLoss != nullptr)
        loss.channel->onDataLoss(1, loss.address, loss.port, loss.bytes, userData);
    });
    releaseChannel(loss.channel);
  }
}

HandlerScope::HandlerScope(const vexaPtpChannel* channel) : previous_(handlerChannel) {
  handlerChannel = channel;
}
HandlerScope::~HandlerScope() { handlerChannel = previous_; }

bool onChannelThread(const vexaPtpChannel* channel) {
  // The ownerChannel test covers callbacks running outside any HandlerScope. The destroy uses the
  // result to decide whether it may wait for peers and the read event.
  return handlerChannel == channel || ownerChannel == channel || events::onEventManagerThread();
}

void retainChannel(vexaPtpChannel* channel) { channel->references.fetch_add(1); }

void releaseChannel(vexaPtpChannel* channel) {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference. No
  // lock of the channel may be held here, as they are destroyed with it.
  if (channel->references.fetch_sub(1) == 1) freeChannel(channel);
}

bool transmit(vexaPtpChannel* channel, const unsigned char* bytes, size_t length, uint32_t address,
              uint16_t port) {
  __vexaMutex_Lock(&channel->sendLock);
  // A peer timer may still send after the destroy closed the socket. It then finds the invalid
  // handle here and gets false.
  bool sent = channel->socket != VEXA_INVALID_SOCKET &&
              os::sendDatagram(channel->socket, bytes, length, address, port);
  __vexaMutex_Unlock(&channel->sendLock);
  return sent;
}

void sendReset(vexaPtpChannel* channel, uint32_t address, uint16_t port, uint32_t receiverId,
               uint64_t sequence) {
  Header header;
  header.receiverId = receiverId;
  header.sequence = sequence;
  header.flags = kReset;
  unsigned char bytes[kHeaderSize];
  size_t length = writeDatagram(header, nullptr, {}, bytes);
  if (transmit(channel, bytes, length, address, port)) count(channel->counters.resetsSent);
}

Peer* findPeer(vexaPtpChannel* channel, uint32_t address, uint16_t port) {
  TableHold hold(channel);
  void* value = nullptr;
  if (_vexaU64Hash_Get(channel->peers, keyOf(address, port), &value) != VEXA_SUCCESS)
    return nullptr;
  auto* peer = static_cast<Peer*>(value);
  retainPeer(peer);
  return peer;
}

Peer* findPeerById(vexaPtpChannel* channel, uint32_t id) {
  TableHold hold(channel);
  void* value = nullptr;
  // Id 0 stands for no id: assignOwnId leaves it on a peer it could not register.
  if (id == 0 || _vexaU32Hash_Get(channel->ids, id, &value) != VEXA_SUCCESS) return nullptr;
  auto* peer = static_cast<Peer*>(value);
  retainPeer(peer);
  return peer;
}

bool insertPeer(vexaPtpChannel* channel, Peer* peer) {
  TableHold hold(channel);
  // Tested under the table lock. The destroy clears open before it lists the peers under the same
  // lock, so a new peer is either on that list or refused here.
  if (!channelOpen(channel)) return false;
  const uint64_t key = keyOf(peer->address, peer->port);
  void* existing = nullptr;
  if (_vexaU64Hash_Get(channel->peers, key, &existing) == VEXA_SUCCESS) return false;
  if (_vexaU64Hash_Set(channel->peers, key, peer) != VEXA_SUCCESS) return false;
  retainPeer(peer);  // the table's
  // Running out of memory for the id does not undo the insertion: the peer then has own id 0 and
  // is found by address and port alone.
  assignOwnId(channel, peer);
  return true;
}

void assignOwnId(vexaPtpChannel* channel, Peer* peer) {
  TableHold hold(channel);
  void* value = nullptr;
  // An entry is removed only if it still points to this peer. The id table holds no reference of
  // its own, so no entry may outlast its peer.
  if (peer->ownId != 0 && _vexaU32Hash_Get(channel->ids, peer->ownId, &value) == VEXA_SUCCESS &&
      value == peer)
    _vexaU32Hash_Remove(channel->ids, peer->ownId, nullptr);
  peer->previousOwnId = peer->ownId;
  uint32_t id = clockId();
  // Steps past 0, the id of the previous connection and ids in use. If 0xFFFFFFFF is taken, the
  // increment wraps to 0, which is skipped too, and 1 is tried next.
  while (id == 0 || id == peer->previousOwnId ||
         _vexaU32Hash_Get(channel->ids, id, &value) == VEXA_SUCCESS)
    ++id;
  peer->ownId = id;
  if (_vexaU32Hash_Set(channel->ids, id, peer) != VEXA_SUCCESS) peer->ownId = 0;
}

void rekeyPeer(vexaPtpChannel* channel, Peer* peer, uint32_t address, uint16_t port) {
  TableHold hold(channel);
  void* value = nullptr;
  const uint64_t to = keyOf(address, port);
  if (_vexaU64Hash_Get(channel->peers, to, &value) == VEXA_SUCCESS) return;  // taken
  // The new entry goes in before the old one is removed, so a failure leaves the peer reachable
  // under its old key. The table's single reference moves along with it.
  if (_vexaU64Hash_Set(channel->peers, to, peer) != VEXA_SUCCESS) return;
  const uint64_t from = keyOf(peer->address, peer->port);
  if (_vexaU64Hash_Get(channel->peers, from, &value) == VEXA_SUCCESS && value == peer)
    _vexaU64Hash_Remove(channel->peers, from);
  peer->address = address;
  peer->port = port;
}

// Does not release the table's reference: true tells the caller that it is now the one to drop it.
// A second call finds no entry and returns false, so it is dropped once.
bool forgetPeer(vexaPtpChannel* channel, Peer* peer) {
  TableHold hold(channel);
  void* value = nullptr;
  if (peer->ownId != 0 && _vexaU32Hash_Get(channel->ids, peer->ownId, &value) == VEXA_SUCCESS &&
      value == peer)
    _vexaU32Hash_Remove(channel->ids, peer->ownId, nullptr);
  const uint64_t key = keyOf(peer->address, peer->port);
  if (_vexaU64Hash_Get(channel->peers, key, &value) != VEXA_SUCCESS || value != peer) return false;
  _vexaU64Hash_Remove(channel->peers, key);
  return true;
}

Stats stats(const vexaPtpChannel* channel) {
  const auto& c = channel->counters;
  // Filled by position, so the order must match the declaration of Stats. Each counter is loaded
  // separately, and the set is no snapshot of a single moment.
  return Stats{c.datagramsIn.load(),      c.droppedShort.load(),    c.droppedChecksum.load(),
               c.droppedOptions.load(),   c.droppedOversize.load(), c.resetsSent.load(),
               c.packetsSent.load(),      c.packetsResent.load(),   c.fastResends.load(),
               c.acksSent.load(),         c.messagesIn.load(),      c.messagesRefused.load(),
               c.fragmentsRefused.load(), c.peersGivenUp.load()};
}

uint32_t peerCount(vexaPtpChannel* channel) {
  TableHold hold(channel);
  return _vexaU64Hash_Count(channel->peers);
}

}  // namespace vexa::ptp

using namespace vexa::ptp;

extern "C" {

vexaStatus _vexaPtp_Create(vexaPtpChannel** out, uint32_t address, uint16_t port,
                           vexaPtpDataCallback onData, vexaPtpDataLossCallback onDataLoss,
                           void* userData) {
  if (out == nullptr) return VEXA_INVALID_ARGUMENT;
  if (!vexa::library::isOpen()) return VEXA_NOT_INITIALIZED;
  if (!ensurePacketPool()) return VEXA_MEMORY_ALLOCATION_FAILED;
  auto* channel = new (std::nothrow) vexaPtpChannel;
  if (channel == nullptr) return VEXA_MEMORY_ALLOCATION_FAILED;
  channel->onData = onData;
  channel->onDataLoss = onDataLoss;
  channel->userData.store(userData);
  // Only the owner's reference exists so far, and releasing it frees whatever openChannel had
  // built.
  if (vexaStatus status = openChannel(channel, address, port); status != VEXA_SUCCESS) {
    releaseChannel(channel);
    return status;
  }
  // Set before the event exists, since onReadable returns at once on a channel that is neither
  // open nor closing. Callbacks may begin before the caller receives its pointer.
  channel->open.store(true);
  retainChannel(channel);  // the read event's
  vexaStatus status = vexaEvent_CreateIO(&channel->readEvent, vexa::events::kFirstIOQueue,
                                         onReadable, channel->socket, VEXA_IO_READ, channel);
  if (status != VEXA_SUCCESS) {
    // Two references go: the one taken for the read event, which never came to be, and the
    // owner's.
    releaseChannel(channel);
    releaseChannel(channel);
    return status;
  }
  *out = channel;
  return VEXA_SUCCESS;
}

uint16_t _vexaPtp_GetPort(vexaPtpChannel* channel) {
  return channel != nullptr ? channel->port : 0;
}

void _vexaPtp_SetUserData(vexaPtpChannel* channel, void* userData) {
  if (channel != nullptr) channel->userData.store(userData);
}

vexaStatus _vexaPtp_Send(vexaPtpChannel* channel, uint32_t address, uint16_t port,
                         vexaMsg* messages, uint32_t count, int mode) {
  if (channel == nullptr || !channelOpen(channel)) return VEXA_INVALID_TRANSPORT;
  if (messages == nullptr && count > 0) return VEXA_INVALID_ARGUMENT;
  // Keeps the channel's memory in place while a sender waits for room and another thread destroys
  // the channel.
  retainChannel(channel);
  vexaStatus status = send(channel, address, port, messages, count, mode);
  releaseChannel(channel);
  return status;
}

int _vexaPtp_Destroy(vexaPtpChannel* channel, int graceful) {
  if (channel == nullptr) return 1;
  // The exchange lets just one of several concurrent callers go on; the others get 1, meaning
  // nothing was done.
  if (!channelOpen(channel) || channel->destroyed.exchange(true)) return 1;
  if (graceful) channel->closing.store(true);
  channel->open.store(false);
  const bool mayWait = !onChannelThread(channel);
  std::vector<Peer*> peers;
  const bool listed = snapshotPeers(channel, peers);
  for (Peer* peer : peers) {
    PeerHold hold(peer);
    // Senders waiting for room would otherwise sleep on while the channel goes away.
    wakeSenders(peer);
    if (graceful && mayWait) drainGracefully(peer);
  }
  // Comes after the drain, which needs incoming acknowledgements, and before the peers end, so a
  // destroy that may wait has no read running beside it from here on.
  stopReading(channel, mayWait);
  for (Peer* peer : peers) {
    endPeer(peer);
    releasePeer(peer);
  }
  if (!listed) {
    // Without memory for the list the peers end one at a time, with no
    // time to drain; an ended peer leaves the table.
    _vexa_derror("out of memory listing direct-channel peers; they end at once.");
    while (Peer* peer = anyPeer(channel)) {
      endPeer(peer);
      Peer* found = findPeer(channel, peer->address, peer->port);
      // A peer still in the table after being ended would be returned by anyPeer again and again,
      // so the loop stops there.
      const bool stayed = found == peer;
      if (found != nullptr) releasePeer(found);
      releasePeer(peer);
      if (stayed) break;  // not to be ended: no walk around it
    }
  }
  // Comes after each listed peer was ended under its lock, so claims made under those locks are
  // already counted and waited for.
  closeOwnerGate(channel);
  __vexaMutex_Lock(&channel->sendLock);
  vexa::os::closeDatagramSocket(channel->socket);
  channel->socket = VEXA_INVALID_SOCKET;
  __vexaMutex_Unlock(&channel->sendLock);
  // Drops the owner's reference. Peers, timers or a read event not yet finished may keep the
  // memory for a while longer.
  releaseChannel(channel);
  return 0;
}

}  // extern "C"
