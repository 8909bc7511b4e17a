// The direct channel's records, shared by its units: the channel (socket,
// tables, callbacks), its peers (one connection each: state, send and
// receive sides, queues, timers) and the packets they queue and keep.
//
// Threads: datagrams are read and handled on the IO thread, peer timers
// run on the timer queue (id 2), sends in application threads.
//
// Locks, outermost first: a peer's lock, then the channel's table lock,
// then its send lock (held only around one recvfrom or sendto). The table
// lock is never held while a peer lock is taken: a lookup retains the
// peer under the table lock, releases it, then locks the peer and checks
// that it is still open. Whoever holds a peer's lock holds a reference to
// it. No lock is held while the owner's callbacks run: handlers collect
// what they deliver in an Outbox and hand it over once unlocked. The box
// claims its owner call while the peer lock is still held, so a destroy,
// which ends every peer under its lock before it shuts the owner out,
// waits for that call instead of shutting it out unmade.
//
// Lifetimes: the channel is counted (its owner, each peer, the read
// event); a peer is counted (the peer table, each timer until its destroy
// completes, every handler that looked it up). A closed peer is out of
// the tables, its timers are destroyed and its queues freed; its memory
// goes with the last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

#include "ptp_packet.h"
#include "vexa_internal.h"

namespace vexa::ptp {

// Queued bytes (packets x 1464) at which a client-flavour sender waits.
inline constexpr uint64_t kBlockingBytes = 4000000;
inline constexpr double kSendTimerSeconds = 0.2;
inline constexpr double kRetransmitSeconds = 0.5;
inline constexpr double kIdleSeconds = 300;
inline constexpr double kClosingIdleSeconds = 4;
inline constexpr double kTimeWaitSeconds = 0.5;
// A peer is given up when twice the retransmit interval reaches this.
inline constexpr double kGiveUpSeconds = 60;
inline constexpr double kClosingGiveUpSeconds = 5;

// A queued or kept packet: data (whole messages, or one fragment) or a
// close packet. Packets come from one pool.
struct Packet {
  uint64_t sequence;  // 0 until first sent
  uint32_t total;     // fragment: bytes of the whole message
  uint32_t offset;    // fragment: where this piece lies in it
  uint64_t first;     // received fragment: its message's first-fragment number
  uint16_t length;    // data bytes
  uint8_t flags;      // kClose for a close packet
  bool fragment;
  bool sealed;  // sent at least once: takes no more messages
  unsigned char data[kMaxData];
};
Packet* newPacket();
void freePacket(Packet* packet);

enum class State : int32_t {
  kClosed = 0,
  kListen = 1,
  kConnectSent = 2,
  kConnectReceived = 3,
  kEstablished = 4,
  kClosingSent = 5,
  kClosingAcknowledged = 6,
  kSimultaneousClose = 7,
  kCloseReceived = 8,
  kLastAcknowledgement = 9,
  kTimeWait = 10,
};

// What a handler hands to the owner once every lock is released. Adding
// never fails: what the box has no memory for is still told the owner
// (a message as inbound loss, a loss merged into one of its direction),
// and a loss of another peer that cannot be held is logged.
class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Takes the message (it is released if it cannot be held).
  void deliver(vexaMsg message);
  void lose(bool inbound, uint64_t bytes);
  // Inbound loss of another peer (of this channel or another one, which
  // the box retains until it is flushed).
  void loseFor(vexaPtpChannel* channel, uint32_t address, uint16_t port, uint64_t bytes);
  bool empty() const {
    return messages_.empty() && losses_.empty() && others_.empty() && unlisted_[0] == 0 &&
           unlisted_[1] == 0;
  }
  // Called with the peer's lock held, before it is released: when the box
  // holds something, the owner call that its flush makes counts as running
  // from now on, so that the channel's destroy waits for it. Nothing when
  // the owner is already shut out.
  void claim(vexaPtpChannel* channel);
  // Calls the owner (data, then losses) for the peer and empties the box.
  void flush(vexaPtpChannel* channel, uint32_t address, uint16_t port);

 private:
  struct Loss {
    bool inbound;
    uint32_t bytes;
  };
  struct OtherLoss {
    vexaPtpChannel* channel;  // one reference
    uint32_t address;
    uint16_t port;
    uint32_t bytes;
  };
  std::vector<vexaMsg> messages_;
  std::vector<Loss> losses_;
  std::vector<OtherLoss> others_;
  // Bytes lost that the lists had no room for: outbound, inbound.
  uint64_t unlisted_[2] = {0, 0};
  // The channel whose owner call the box claimed, until its flush.
  vexaPtpChannel* claimed_ = nullptr;
};

// The message being put together from its fragments. Its buffer grows
// with the fragments taken (doubling, up to the message's length), and
// every buffer under reassembly in the process is held in one ledger with
// a ceiling (ptp_reassembly.cpp): the oldest message makes room for the
// others, reported as inbound loss of its peer. The buffer and the ledger
// fields are guarded by the ledger's lock (inside every other lock); the
// rest by the peer's lock.
struct Reassembly {
  bool active = false;  // a message is being put together
  uint64_t first = 0;
  uint32_t total = 0;
  uint32_t received = 0;
  double lastFragment = 0;  // when the last fragment was taken
  // Ledger's lock:
  vexaBuffer* buffer = nullptr;
  bool listed = false;
  bool dropped = false;  // given up by the ledger to make room
  // Set once before it is listed: whom a drop is reported to.
  vexaPtpChannel* channel = nullptr;
  uint32_t address = 0;
  uint16_t port = 0;
  std::list<Reassembly*>::iterator ledgerAt;  // its place in the ledger
};

// Bytes of the buffers under reassembly in the process, and their ceiling
// (two messages of the largest size); tests may lower the ceiling.
uint64_t reassemblyBytes();
uint64_t reassemblyCeiling();
void setReassemblyCeiling(uint64_t bytes);
// A message whose fragments stopped for this long is given up: by then
// its sender has given up as well (95 s after its last progress).
inline constexpr double kReassemblyIdleSeconds = 100;

struct Peer {
  std::atomic<int32_t> references{1};
  vexaPtpChannel* channel = nullptr;
  uint32_t address = 0;  // network order, as keyed
  uint16_t port = 0;
  uint32_t ownId = 0;
  uint32_t peerId = 0;
  uint32_t previousOwnId = 0;  // the own id of the connection before this one
  bool active = false;         // this side opened the connection
  State state = State::kClosed;

  // Send side.
  uint64_t nextSend = 1;
  uint64_t oldestUnacked = 2;
  uint64_t sendLimit = 0;
  uint64_t connectSequence = 0;  // of this side's connect packet
  uint64_t lastAck = 0;
  uint32_t duplicates = 0;
  uint32_t congestionWindow = 1;
  uint32_t avoidance = 0;
  uint32_t slowStartThreshold = UINT32_MAX;
  uint32_t peerWindow = kOfferedWindow;
  bool retransmitArmed = false;
  double retransmitInterval = kRetransmitSeconds;

  // Receive side.
  uint64_t nextExpected = 0;
  Packet* outOfOrder[kOfferedWindow] = {};  // by sequence % window
  uint32_t outOfOrderCount = 0;
  Reassembly reassembly;
  uint64_t givenUpFirst = 0;  // first-fragment number of the message given up last
  bool hasGivenUp = false;

  // Queues of unsent packets (the small-packet queue waits for the send
  // timer) and the packets sent and not yet released, in sequence order.
  vexaDpq* mainQueue = nullptr;
  vexaDpq* smallQueue = nullptr;
  vexaDpq* kept = nullptr;

  vexaEvent sendTimer = 0;
  vexaEvent retransmitTimer = 0;
  vexaEvent idleTimer = 0;
  vexaEvent timeWaitTimer = 0;

  vexaMutex lock;
  vexaCondition senderWait;  // room in the main queue, or the peer went
  vexaCondition closeWait;   // a graceful destroy may go on
  uint32_t sendersWaiting = 0;
  // Grows whenever queued data is dropped or the peer closes; a waiting
  // sender that sees it change reports the failure.
  uint32_t dropCount = 0;
  // Datagrams sent for this peer; a handler compares it to know whether
  // an acknowledgement already went out.
  uint64_t datagramsOut = 0;
  bool timersActive = false;
  bool idle = false;
  bool closed = false;
};

// Counters of a channel, for its owner and its tests.
struct Stats {
  uint64_t datagramsIn;
  uint64_t droppedShort;
  uint64_t droppedChecksum;
  uint64_t droppedOptions;
  uint64_t droppedOversize;
  uint64_t resetsSent;
  uint64_t packetsSent;
  uint64_t packetsResent;
  uint64_t fastResends;
  uint64_t acksSent;
  uint64_t messagesIn;
  uint64_t messagesRefused;  // bad size or encoding inside a unit
  uint64_t fragmentsRefused;
  uint64_t peersGivenUp;
};
Stats stats(const vexaPtpChannel* channel);
// Connections in the peer table.
uint32_t peerCount(vexaPtpChannel* channel);

}  // namespace vexa::ptp

struct vexaPtpChannel {
  std::atomic<int32_t> references{1};
  vexaSocketHandle socket = VEXA_INVALID_SOCKET;
  uint32_t address = 0;
  uint16_t port = 0;
  std::atomic<bool> open{false};
  // Set before `open` is cleared, so a timer never sees a graceful
  // destroy as neither open nor closing.
  std::atomic<bool> closing{false};
  std::atomic<bool> destroyed{false};  // taken once by the destroy
  vexaMutex tableLock;
  vexaMutex sendLock;
  vexaU64Hash* peers = nullptr;  // by key (address, port)
  vexaU32Hash* ids = nullptr;    // by own connection id
  vexaPtpDataCallback onData = nullptr;
  vexaPtpDataLossCallback onDataLoss = nullptr;
  std::atomic<void*> userData{nullptr};
  vexaEvent readEvent = 0;
  // The owner's callbacks now running, and whether they may still begin
  // (table lock).
  int32_t ownerCalls = 0;
  bool ownerGone = false;
  vexaCondition ownerIdle;
  bool readEventGone = false;
  vexaCondition readEventDone;
  struct Counters {
    std::atomic<uint64_t> datagramsIn{0}, droppedShort{0}, droppedChecksum{0}, droppedOptions{0},
        droppedOversize{0}, resetsSent{0}, packetsSent{0}, packetsResent{0}, fastResends{0},
        acksSent{0}, messagesIn{0}, messagesRefused{0}, fragmentsRefused{0}, peersGivenUp{0};
  } counters;
};

namespace vexa::ptp {

inline void count(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}

// A peer lock held for a scope.
class PeerHold {
 public:
  explicit PeerHold(Peer* peer) : peer_(peer) { __vexaMutex_Lock(&peer->lock); }
  ~PeerHold() { __vexaMutex_Unlock(&peer_->lock); }
  PeerHold(const PeerHold&) = delete;
  PeerHold& operator=(const PeerHold&) = delete;

 private:
  Peer* peer_;
};

// ---- channel (ptp_channel.cpp) -------------------------------------------
void retainChannel(vexaPtpChannel* channel);
void releaseChannel(vexaPtpChannel* channel);
inline bool channelOpen(const vexaPtpChannel* channel) { return channel->open.load(); }
inline bool channelClosing(const vexaPtpChannel* channel) { return channel->closing.load(); }
// Marks the calling thread as running a handler of the channel for the
// scope.
class HandlerScope {
 public:
  explicit HandlerScope(const vexaPtpChannel* channel);
  ~HandlerScope();
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  const vexaPtpChannel* previous_;
};
// Whether the calling thread runs one of the channel's handlers (or is an
// event-manager thread), so that it must not wait for them.
bool onChannelThread(const vexaPtpChannel* channel);
// One datagram read from the socket (at most kMaxDatagram bytes) from the
// peer at address and port: checked, then handled by the connection it
// belongs to, or answered. The read event's work; the fuzz target drives it
// directly.
void handleDatagram(vexaPtpChannel* channel, std::span<const unsigned char> bytes, uint32_t address,
                    uint16_t port, Outbox& outbox);
// Sends a datagram under the send lock; false when sendto failed.
bool transmit(vexaPtpChannel* channel, const unsigned char* bytes, size_t length, uint32_t address,
              uint16_t port);
// A reset: sender id 0, the given receiver id and sequence number.
void sendReset(vexaPtpChannel* channel, uint32_t address, uint16_t port, uint32_t receiverId,
               uint64_t sequence);

// Tables (each takes the table lock).
Peer* findPeer(vexaPtpChannel* channel, uint32_t address,
               uint16_t port);                             // retained
Peer* findPeerById(vexaPtpChannel* channel, uint32_t id);  // retained
// Inserts a new peer under its key and gives it its own connection id;
// false when the key is taken or the channel is not open.
bool insertPeer(vexaPtpChannel* channel, Peer* peer);
// Gives the peer a fresh own connection id and registers it.
void assignOwnId(vexaPtpChannel* channel, Peer* peer);
// Moves the peer to another key (a connect acknowledgement from elsewhere).
void rekeyPeer(vexaPtpChannel* channel, Peer* peer, uint32_t address, uint16_t port);
// Takes the peer out of the tables; true when its table entry was there.
bool forgetPeer(vexaPtpChannel* channel, Peer* peer);

// ---- peers and connections (ptp_peer.cpp) --------------------------------
// A new peer with its timers running (one reference for the caller).
Peer* newPeer(vexaPtpChannel* channel, uint32_t address, uint16_t port, bool active);
void retainPeer(Peer* peer);
void releasePeer(Peer* peer);
// Discards a peer that never made it into the tables.
void discardPeer(Peer* peer);
// Whether the peer's timers still act; clears them when the channel is
// neither open nor closing.
bool timersAct(Peer* peer);
// (Re)opens the connection actively: new own id, connect packet. Keeping
// sends the kept and queued packets again on the new connection; else
// they are dropped.
void connect(Peer* peer, bool keep, Outbox& outbox);
// Closes the peer: tables, timers, queues, receive state; wakes waiters.
void closePeer(Peer* peer);
// Stops the peer's timers (a closing channel) and wakes its waiters.
void stopPeer(Peer* peer);
void signalCloseWait(Peer* peer);
void wakeSenders(Peer* peer);
// Wakes waiting senders once the main queue is below the blocking size.
void wakeSendersIfRoom(Peer* peer);
void onSyn(vexaPtpChannel* channel, const Datagram& datagram, uint32_t address, uint16_t port);
void onSynAck(vexaPtpChannel* channel, const Datagram& datagram, uint32_t address, uint16_t port);
void handlePacket(Peer* peer, const Datagram& datagram, Outbox& outbox);
// Header of a packet from this side: ids, acknowledgement, window, and
// the shutdown flag while the channel is being destroyed.
Header stamp(Peer* peer, uint64_t sequence, uint8_t flags);
void sendAck(Peer* peer);
void sendResetToPeer(Peer* peer);
// Writes and sends a datagram of the peer; false when sendto failed.
bool sendFrom(Peer* peer, const Header& header, const FragmentOption* fragment,
              std::span<const unsigned char> data);
bool nothingQueuedOrKept(const Peer* peer);

// Runs a timer's work on its peer (under the peer lock, while its timers
// act), then hands the outbox to the owner.
template <typename Work>
void runPeerTimer(void* closure, Work work) {
  auto* peer = static_cast<Peer*>(closure);
  HandlerScope scope(peer->channel);
  Outbox outbox;
  uint32_t address = 0;
  uint16_t port = 0;
  {
    PeerHold hold(peer);
    if (peer->closed || !timersAct(peer)) return;
    work(peer, outbox);
    address = peer->address;
    port = peer->port;
    outbox.claim(peer->channel);
  }
  outbox.flush(peer->channel, address, port);
}

// ---- sending (ptp_send.cpp) -----------------------------------------------
vexaStatus send(vexaPtpChannel* channel, uint32_t address, uint16_t port, vexaMsg* messages,
                uint32_t count, int mode);
// Sends queued packets while the send limit allows; true when any went.
bool sendQueued(Peer* peer);
// Takes an acknowledgement: windows, duplicates, fast resend, release.
void onAck(Peer* peer, uint64_t ack, bool pureAck);
// Sends a kept packet again (fresh ids, acknowledgement and checksum).
void resend(Peer* peer, Packet* packet);
// The kept packet with this sequence number, or none.
Packet* keptAt(Peer* peer, uint64_t sequence);
void moveSmallToMain(Peer* peer);
void freeQueue(vexaDpq* queue);
uint64_t queuedBytes(const Peer* peer);
// Data packets queued or sent and unacknowledged, in bytes of 1432.
uint64_t unacknowledgedBytes(const Peer* peer);
void resetRetransmitInterval(Peer* peer);
void onSendTimer(vexaEvent event, vexaMsg message, void* closure);
void onRetransmitTimer(vexaEvent event, vexaMsg message, void* closure);

// ---- receiving (ptp_reassembly.cpp) ----------------------------------------
// Takes an accepted packet that carries data or a close flag: in order
// it is consumed together with the packets it makes consecutive (their
// messages go to the outbox when `deliver`); out of order it is kept.
// True when this consumed the peer's close packet.
bool receive(Peer* peer, const Datagram& datagram, bool deliver, Outbox& outbox);
bool inReceiveWindow(const Peer* peer, uint64_t sequence);
// Units waiting in the receive state: packets out of order and a message
// being reassembled.
uint32_t pendingUnits(const Peer* peer);
void clearReceiveState(Peer* peer);
// Gives up a message whose fragments stopped for kReassemblyIdleSeconds,
// as inbound loss (peer lock held).
void dropIdleReassembly(Peer* peer, Outbox& outbox);
void startReceiving(Peer* peer, uint64_t nextExpected);

}  // namespace vexa::ptp
