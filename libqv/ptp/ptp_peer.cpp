// PtpPeer: one direct-channel connection, opened by a connect packet and
// its acknowledgement, closed by close packets both ways (through the
// time-wait state), by a reset, by the idle timer, or when the channel
// goes. Handles every packet of a known peer: resets, the checks of the
// connection ids and the windows, the state machine, and the timers of the
// connection (idle 300 s, time-wait 0.5 s).
#include <new>

#include "event_manager.h"
#include "ptp_channel.h"

namespace vexa::ptp {
namespace {

// Gives back the reference makeTimer took once the timer is gone, so a callback still running does
// not lose its peer.
void onTimerGone(vexaEvent, void* closure) { releasePeer(static_cast<Peer*>(closure)); }

vexaEvent makeTimer(Peer* peer, vexaEventCallback callback, double interval) {
  retainPeer(peer);  // the timer's, until its destroy completes
  vexaEvent timer = 0;
  if (vexaEvent_CreateTimer(&timer, events::kTimerQueue, callback, interval, peer) !=
      VEXA_SUCCESS) {
    releasePeer(peer);
    return 0;
  }
  return timer;
}

void destroyTimer(Peer* peer, vexaEvent& timer) {
  if (timer == 0) return;
  // A refused destroy will not call onTimerGone, so the timer's reference is given back here. The
  // caller must hold one of its own, or the peer could be freed before the timer field is cleared.
  if (vexaEvent_DestroyEx(timer, onTimerGone) != VEXA_SUCCESS) releasePeer(peer);
  timer = 0;
}

// Compares unsigned distances from the oldest unacknowledged number. With oldestUnacked 10 and
// nextSend 14, 10 to 14 pass; 9 wraps to a huge distance and 15 gives 5 against 4, so both fail.
bool ackInRange(const Peer* peer, uint64_t ack) {
  return ack - peer->oldestUnacked <= peer->nextSend - peer->oldestUnacked;
}

bool everythingAcked(const Peer* peer) { return peer->oldestUnacked == peer->nextSend; }

void resetCongestion(Peer* peer) {
  peer->congestionWindow = 1;
  peer->avoidance = 0;
  peer->slowStartThreshold = UINT32_MAX;
  peer->duplicates = 0;
  peer->lastAck = 0;
  peer->retransmitArmed = false;
  peer->sendLimit = 0;
  resetRetransmitInterval(peer);
}

// Sends the kept packets again, before the queued ones: fresh numbers on
// the next connection. Close packets of the old connection are dropped.
void requeueKept(Peer* peer) {
  // Taking from the back and pushing to the front keeps the order: kept 5, 6, 7 and queued 8
  // become 5, 6, 7, 8.
  while (auto* packet = static_cast<Packet*>(_vexaDpq_PopLast(peer->kept))) {
    if (packet->flags & kClose || !_vexaDpq_PushFirst(peer->mainQueue, packet)) {
      freePacket(packet);
      continue;
    }
    packet->sequence = 0;
  }
  moveSmallToMain(peer);
}

void dropQueues(Peer* peer) {
  freeQueue(peer->mainQueue);
  freeQueue(peer->smallQueue);
  freeQueue(peer->kept);
}

// Receive state of a connection that ends or starts over: what was
// waiting in it is lost.
void loseReceiveState(Peer* peer, Outbox& outbox) {
  // Has to count before clearReceiveState wipes what is pending. The loss is given in whole
  // packets, not exact bytes: one pending 1412-byte fragment is reported as 1432.
  if (uint32_t pending = pendingUnits(peer); pending > 0)
    outbox.lose(true, uint64_t{pending} * kMaxData);
  clearReceiveState(peer);
}

// Does not use stamp, for the peer's id and the number to acknowledge are not known yet. A repeat
// carries the same connectSequence.
void sendSyn(Peer* peer) {
  Header header;
  header.senderId = peer->ownId;
  header.sequence = peer->connectSequence;
  header.flags = kConnect;
  encodeWindow(kOfferedWindow, &header.windowShift, &header.window);
  sendFrom(peer, header, nullptr, {});
}

void sendSynAck(Peer* peer) {
  Header header = stamp(peer, peer->connectSequence, kConnect);
  // Set again to remove the kShutdown that stamp adds while the channel is closing.
  header.flags = kConnect;
  sendFrom(peer, header, nullptr, {});
}

// A close packet: takes the next number and is kept until acknowledged.
void sendFin(Peer* peer) {
  // With nextSend and oldestUnacked both 5, the close packet is 5 and nextSend becomes 6, so
  // everythingAcked stays false until 6 is acknowledged.
  const uint64_t sequence = peer->nextSend++;
  sendFrom(peer, stamp(peer, sequence, kClose), nullptr, {});
  Packet* fin = newPacket();
  if (fin == nullptr) return;
  fin->sequence = sequence;
  fin->flags = kClose;
  fin->sealed = true;
  if (!_vexaDpq_Push(peer->kept, fin)) freePacket(fin);
}

void onTimeWaitTimer(vexaEvent, vexaMsg, void* closure) {
  runPeerTimer(closure, [](Peer* peer, Outbox&) {
    // A new connect packet may have restarted the connection before this callback got to run.
    if (peer->state != State::kTimeWait) return;
    destroyTimer(peer, peer->timeWaitTimer);
    if (channelClosing(peer->channel))
      signalCloseWait(peer);
    else
      closePeer(peer);
  });
}

void enterTimeWait(Peer* peer) {
  peer->state = State::kTimeWait;
  // A timer that already runs is left as it is; its interval does not start over.
  if (peer->timeWaitTimer == 0)
    peer->timeWaitTimer = makeTimer(peer, onTimeWaitTimer, kTimeWaitSeconds);
}

// A connection without traffic for a whole idle interval and with nothing
// to send closes itself.
void onIdleTimer(vexaEvent, vexaMsg, void* closure) {
  runPeerTimer(closure, [](Peer* peer, Outbox& outbox) {
    // Closing takes two ticks, since handlePacket clears the flag. With the last packet at 10 s,
    // the tick at 300 s sets it and the one at 600 s closes.
    if (!peer->idle) {
      peer->idle = true;
    } else if (nothingQueuedOrKept(peer)) {
      switch (peer->state) {
        case State::kEstablished:
          sendFin(peer);
          peer->state = State::kClosingSent;
          break;
        case State::kCloseReceived:
          sendFin(peer);
          peer->state = State::kLastAcknowledgement;
          break;
        // No connection stands in these states, so the peer is closed without a close packet.
        case State::kClosed:
        case State::kListen:
        case State::kConnectSent:
        case State::kConnectReceived:
          loseReceiveState(peer, outbox);
          closePeer(peer);
          break;
        default:
          break;
      }
    }
    if (channelClosing(peer->channel)) signalCloseWait(peer);
  });
}

void onReset(Peer* peer, const Datagram& datagram, Outbox& outbox) {
  const Header& header = datagram.header;
  // The sender's id is not compared, because a reset may carry 0 there. A late reset for an
  // earlier connection names an old id of this side and is dropped.
  if (header.receiverId != peer->ownId || !inReceiveWindow(peer, header.sequence)) return;
  vexaPtpChannel* channel = peer->channel;
  if (channelClosing(channel)) {
    stopPeer(peer);
    return;
  }
  if (!channelOpen(channel)) return;
  // Packets still waiting are worth a new connection: connect queues them again and sends them
  // under fresh numbers.
  if (!nothingQueuedOrKept(peer)) {
    connect(peer, true, outbox);
    return;
  }
  if (peer->state == State::kListen) return;
  if (peer->active)
    loseReceiveState(peer, outbox);
  else
    clearReceiveState(peer);
  closePeer(peer);
}

// The peer's channel is being destroyed: what this side still had for it
// is dropped, a close packet goes out if none did yet, and the connection
// waits only for the peer's close packet: its own close counts as
// acknowledged, for nobody may be left to acknowledge it.
void onPeerShutdown(Peer* peer) {
  if (peer->state == State::kConnectReceived || peer->state == State::kEstablished ||
      peer->state == State::kCloseReceived)
    sendFin(peer);
  dropQueues(peer);
  // Has to follow both steps above: sendFin advances nextSend and puts the close packet into kept.
  // Done earlier, its number would still count as unacknowledged.
  peer->oldestUnacked = peer->nextSend;
  ++peer->dropCount;
  wakeSenders(peer);
  peer->state = State::kClosingAcknowledged;
}

// The state machine for an accepted packet. False when the packet ended
// the peer's part in it (dropped, reset, or the peer closed).
bool onSegment(Peer* peer, const Datagram& datagram, Outbox& outbox) {
  const Header& header = datagram.header;
  const bool carries = !datagram.data.empty() || (header.flags & kClose);
  const bool closeTaken = carries && receive(peer, datagram, channelOpen(peer->channel), outbox);
  if (header.flags & kShutdown) {
    if (channelClosing(peer->channel)) {
      stopPeer(peer);
      return false;
    }
    if (peer->state != State::kClosingAcknowledged && peer->state != State::kTimeWait)
      onPeerShutdown(peer);
  }
  const uint64_t ack = header.acknowledgement;
  // Lets onAck tell a bare acknowledgement from one that rides on data, a close or a shutdown.
  const bool pureAck = datagram.data.empty() && !(header.flags & (kClose | kShutdown));
  switch (peer->state) {
    case State::kConnectSent:
    case State::kConnectReceived:
      // The connect packet took the number before oldestUnacked. After a fresh connect (1 sent,
      // oldestUnacked 2), 2 or more confirms it, while 1 does not and is answered with a reset.
      if (ack < peer->oldestUnacked) {
        sendReset(peer->channel, peer->address, peer->port, header.senderId, ack);
        return false;
      }
      peer->state = State::kEstablished;
      [[fallthrough]];
    case State::kEstablished:
      onAck(peer, ack, pureAck);
      if (closeTaken) {
        sendAck(peer);
        peer->state = State::kCloseReceived;
      }
      break;
    case State::kClosingSent:
      onAck(peer, ack, pureAck);
      // Two things are awaited, the acknowledgement of this side's close and the peer's own close.
      // Both at once lead to time-wait, either one alone to the state that waits for the other.
      if (everythingAcked(peer) && closeTaken) {
        sendAck(peer);
        enterTimeWait(peer);
      } else if (everythingAcked(peer)) {
        peer->state = State::kClosingAcknowledged;
      } else if (closeTaken) {
        sendAck(peer);
        peer->state = State::kSimultaneousClose;
      }
      break;
    case State::kClosingAcknowledged:
      onAck(peer, ack, pureAck);
      if (closeTaken) {
        sendAck(peer);
        enterTimeWait(peer);
      }
      break;
    case State::kSimultaneousClose:
      onAck(peer, ack, pureAck);
      if (everythingAcked(peer)) enterTimeWait(peer);
      break;
    case State::kLastAcknowledgement:
      onAck(peer, ack, pureAck);
      // Both directions are done. While the channel is open the peer leaves the table; otherwise
      // it is only stopped, and those waiting on closeWait are woken.
      if (everythingAcked(peer)) {
        if (channelOpen(peer->channel)) {
          closePeer(peer);
        } else {
          stopPeer(peer);
          peer->state = State::kClosed;
        }
        return false;
      }
      break;
    default:
      onAck(peer, ack, pureAck);
      break;
  }
  return true;
}

// A known peer's connect packet: a repeat only gets an acknowledgement;
// otherwise the connection (re)starts passively from it.
void acceptConnect(Peer* peer, const Datagram& datagram) {
  const Header& header = datagram.header;
  const State state = peer->state;
  // A connect with a new id in an open state also gets just an acknowledgement, carrying the old
  // ids. A restarted peer finds that they do not match and answers with a reset, and onReset then
  // ends or reopens the connection.
  if ((state != State::kClosed && peer->peerId == header.senderId) ||
      state == State::kEstablished || state == State::kClosingSent ||
      state == State::kClosingAcknowledged) {
    if (state == State::kConnectReceived)
      sendSynAck(peer);
    else
      sendAck(peer);
    return;
  }
  // Depends on the order of the values in State: moving or inserting one changes which connections
  // start over here. The others keep their numbers and own id.
  if (state >= State::kSimultaneousClose || state == State::kClosed) {
    destroyTimer(peer, peer->timeWaitTimer);
    // In this state the peer had closed only its own direction, so what was still to be sent to it
    // goes over to the new connection.
    if (state == State::kCloseReceived)
      requeueKept(peer);
    else
      dropQueues(peer);
    resetCongestion(peer);
    // Ends with connectSequence 1, nextSend 2 and oldestUnacked 2: the first data packet will be
    // 2, and nothing counts as outstanding.
    peer->nextSend = 1;
    peer->oldestUnacked = 2;
    peer->connectSequence = peer->nextSend++;
    peer->active = false;
    peer->peerWindow = decodeWindow(header.windowShift, header.window);
    if (state != State::kClosed) assignOwnId(peer->channel, peer);
  }
  peer->peerId = header.senderId;
  // The connect packet uses up one number: after a connect with 500, the first data expected is
  // 501.
  startReceiving(peer, header.sequence + 1);
  peer->idle = false;
  peer->state = State::kConnectReceived;
  sendSynAck(peer);
}

void establish(Peer* peer, const Datagram& datagram, uint32_t address, uint16_t port) {
  const Header& header = datagram.header;
  // The peer was found by its id, so the answer may come from another address than the one
  // connected to. The table's key has to follow, or later lookups by address would miss it.
  if (address != peer->address || port != peer->port) rekeyPeer(peer->channel, peer, address, port);
  peer->peerId = header.senderId;
  peer->state = State::kEstablished;
  startReceiving(peer, header.sequence + 1);
  peer->congestionWindow += 1;
  // Replaces the window that connect assumed, before sendQueued sends the first data.
  peer->peerWindow = decodeWindow(header.windowShift, header.window);
  onAck(peer, header.acknowledgement, true);
  resetRetransmitInterval(peer);
  peer->idle = false;
  // Data packets carry the acknowledgement too, so a separate one is needed only when nothing was
  // sent.
  if (!sendQueued(peer)) sendAck(peer);
  wakeSendersIfRoom(peer);
}

}  // namespace

Peer* newPeer(vexaPtpChannel* channel, uint32_t address, uint16_t port, bool active) {
  auto* peer = new (std::nothrow) Peer;
  if (peer == nullptr) return nullptr;
  retainChannel(channel);
  peer->channel = channel;
  peer->address = address;
  peer->port = port;
  peer->active = active;
  __vexaMutex_Create(&peer->lock);
  __vexaCondition_Create(&peer->senderWait);
  __vexaCondition_Create(&peer->closeWait);
  peer->mainQueue = _vexaDpq_Create(64);
  peer->smallQueue = _vexaDpq_Create(8);
  peer->kept = _vexaDpq_Create(64);
  peer->timersActive = true;
  // Timers come last, as their callbacks need the lock and the queues. If a queue is missing, no
  // timer is made, so the check for 0 below covers both kinds of failure.
  if (peer->mainQueue != nullptr && peer->smallQueue != nullptr && peer->kept != nullptr) {
    peer->sendTimer = makeTimer(peer, onSendTimer, kSendTimerSeconds);
    peer->retransmitTimer = makeTimer(peer, onRetransmitTimer, kRetransmitSeconds);
    peer->idleTimer = makeTimer(peer, onIdleTimer, kIdleSeconds);
  }
  if (peer->sendTimer == 0 || peer->retransmitTimer == 0 || peer->idleTimer == 0) {
    // Not a plain delete: timers already created hold references, and the memory goes only when
    // the last of them is given back.
    discardPeer(peer);
    return nullptr;
  }
  return peer;
}

void retainPeer(Peer* peer) { peer->references.fetch_add(1); }

// Must not be called with the peer's lock held if this may be the last reference, for the lock is
// destroyed here. Hence callers end their PeerHold first.
void releasePeer(Peer* peer) {
  if (peer->references.fetch_sub(1) != 1) return;
  // Read before the peer is deleted; the channel's reference is given back last, since the cleanup
  // still works on a peer of that channel.
  vexaPtpChannel* channel = peer->channel;
  dropQueues(peer);
  clearReceiveState(peer);
  if (peer->mainQueue != nullptr) _vexaDpq_Destroy(peer->mainQueue);
  if (peer->smallQueue != nullptr) _vexaDpq_Destroy(peer->smallQueue);
  if (peer->kept != nullptr) _vexaDpq_Destroy(peer->kept);
  __vexaCondition_Destroy(&peer->closeWait);
  __vexaCondition_Destroy(&peer->senderWait);
  __vexaMutex_Destroy(&peer->lock);
  delete peer;
  releaseChannel(channel);
}

void discardPeer(Peer* peer) {
  {
    PeerHold hold(peer);
    closePeer(peer);
  }
  releasePeer(peer);
}

// Also guards packet handling, not just timers. Once the channel is neither open nor closing, the
// flag goes false and stays so.
bool timersAct(Peer* peer) {
  if (!peer->timersActive) return false;
  if (!channelOpen(peer->channel) && !channelClosing(peer->channel)) {
    peer->timersActive = false;
    return false;
  }
  return true;
}

bool nothingQueuedOrKept(const Peer* peer) {
  return peer->mainQueue->count == 0 && peer->smallQueue->count == 0 && peer->kept->count == 0;
}

void connect(Peer* peer, bool keep, Outbox& outbox) {
  destroyTimer(peer, peer->timeWaitTimer);
  loseReceiveState(peer, outbox);
  if (keep) {
    requeueKept(peer);
    // The connect packet takes the number just below the oldest unacknowledged one. With 8, 9 and
    // 10 kept, it goes out as 7 and the requeued packets are numbered from 8 again.
    peer->connectSequence = peer->oldestUnacked - 1;
    peer->nextSend = peer->oldestUnacked;
  } else {
    if (!nothingQueuedOrKept(peer)) ++peer->dropCount;
    dropQueues(peer);
    peer->connectSequence = 1;
    peer->nextSend = 2;
    peer->oldestUnacked = 2;
  }
  resetCongestion(peer);
  // While this is 0, handlePacket accepts nothing but resets; establish or acceptConnect fills it
  // in.
  peer->peerId = 0;
  peer->peerWindow = kOfferedWindow;
  peer->active = true;
  peer->idle = false;
  assignOwnId(peer->channel, peer);
  peer->state = State::kConnectSent;
  sendSyn(peer);
}

// Needs the peer's lock and a reference held by the caller. Repeated calls do nothing, so the
// table's reference is given back only once.
void closePeer(Peer* peer) {
  if (peer->closed) return;
  peer->closed = true;
  peer->timersActive = false;
  peer->state = State::kClosed;
  const bool tabled = forgetPeer(peer->channel, peer);
  destroyTimer(peer, peer->sendTimer);
  destroyTimer(peer, peer->retransmitTimer);
  destroyTimer(peer, peer->idleTimer);
  destroyTimer(peer, peer->timeWaitTimer);
  dropQueues(peer);
  clearReceiveState(peer);
  ++peer->dropCount;
  wakeSenders(peer);
  signalCloseWait(peer);
  if (tabled) releasePeer(peer);  // the table's; the caller still holds one
}

// Unlike closePeer, leaves the peer in the table with its queues and timers; timersAct then turns
// away timers and packets alike.
void stopPeer(Peer* peer) {
  peer->timersActive = false;
  ++peer->dropCount;
  wakeSenders(peer);
  signalCloseWait(peer);
}

void signalCloseWait(Peer* peer) { __vexaCondition_Broadcast(&peer->closeWait); }

void wakeSenders(Peer* peer) {
  if (peer->sendersWaiting > 0) __vexaCondition_Broadcast(&peer->senderWait);
}

void wakeSendersIfRoom(Peer* peer) {
  if (queuedBytes(peer) < kBlockingBytes) wakeSenders(peer);
}

void onSyn(vexaPtpChannel* channel, const Datagram& datagram, uint32_t address, uint16_t port) {
  Peer* peer = findPeer(channel, address, port);
  if (peer == nullptr) {
    Peer* made = newPeer(channel, address, port, false);
    if (made == nullptr) return;
    made->peerWindow = decodeWindow(datagram.header.windowShift, datagram.header.window);
    if (insertPeer(channel, made)) {
      peer = made;
    } else {
      // Another thread may have entered a peer for this address since the lookup, so that one is
      // used. If there is none either, the packet is dropped.
      discardPeer(made);
      peer = findPeer(channel, address, port);
      if (peer == nullptr) return;
    }
  }
  {
    PeerHold hold(peer);
    // The peer may have been closed between the lookup and taking its lock.
    if (!peer->closed && timersAct(peer)) acceptConnect(peer, datagram);
  }
  releasePeer(peer);
}

void onSynAck(vexaPtpChannel* channel, const Datagram& datagram, uint32_t address, uint16_t port) {
  const Header& header = datagram.header;
  Peer* peer = findPeerById(channel, header.receiverId);
  if (peer == nullptr) {
    sendReset(channel, address, port, header.senderId, header.acknowledgement);
    return;
  }
  {
    PeerHold hold(peer);
    if (peer->closed || !timersAct(peer)) {
    } else if (peer->state != State::kConnectSent && peer->state != State::kConnectReceived) {
      if (header.senderId == peer->peerId) sendAck(peer);  // a repeat
    } else if (!ackInRange(peer, header.acknowledgement)) {
      // With nextSend 2, an acknowledgement of 3 names something never sent and gets a reset; 1 is
      // merely old and is ignored.
      if (header.acknowledgement > peer->nextSend)
        sendReset(channel, address, port, header.senderId, header.acknowledgement);
    } else {
      establish(peer, datagram, address, port);
    }
  }
  releasePeer(peer);
}

void handlePacket(Peer* peer, const Datagram& datagram, Outbox& outbox) {
  if (!timersAct(peer)) return;
  const Header& header = datagram.header;
  if (header.flags & kReset) {
    onReset(peer, datagram, outbox);
    return;
  }
  const bool idsMatch =
      header.receiverId == peer->ownId && header.senderId == peer->peerId && peer->peerId != 0;
  if (idsMatch) peer->idle = false;
  const bool carries = !datagram.data.empty() || (header.flags & (kClose | kShutdown));
  // Packets that carry something are judged by their own number, bare acknowledgements by the
  // number they acknowledge.
  const bool accepted = idsMatch && (carries ? inReceiveWindow(peer, header.sequence)
                                             : ackInRange(peer, header.acknowledgement));
  if (!accepted) {
    // A packet outside the window is usually a repeat, so the acknowledgement tells its sender
    // where this side stands. A bare acknowledgement out of range gets no answer, or two sides
    // could go on answering each other.
    if (!idsMatch ||
        (peer->state <= State::kConnectReceived && header.acknowledgement > peer->nextSend))
      sendReset(peer->channel, peer->address, peer->port, header.senderId, header.acknowledgement);
    else if (carries)
      sendAck(peer);
    return;
  }
  // Read before onSegment, so that the last line can tell whether anything went out since. If so,
  // it carried the acknowledgement already.
  const uint64_t sentBefore = peer->datagramsOut;
  if (!onSegment(peer, datagram, outbox) || peer->closed) return;
  if (peer->state == State::kEstablished || peer->state == State::kCloseReceived) sendQueued(peer);
  const bool closing = channelClosing(peer->channel);
  // The close packet waits until all data is sent and acknowledged. If the channel is closing,
  // stopPeer then wakes those waiting on closeWait without awaiting the answer.
  if (nothingQueuedOrKept(peer) &&
      (peer->state == State::kCloseReceived || (closing && peer->state == State::kEstablished))) {
    sendFin(peer);
    peer->state = State::kLastAcknowledgement;
    if (closing) stopPeer(peer);
  }
  if (carries && peer->datagramsOut == sentBefore) sendAck(peer);
}

Header stamp(Peer* peer, uint64_t sequence, uint8_t flags) {
  Header header;
  header.senderId = peer->ownId;
  header.receiverId = peer->peerId;
  header.sequence = sequence;
  // Taken at the time of the call, so received data must be processed before the packet that
  // acknowledges it is stamped.
  header.acknowledgement = peer->nextExpected;
  header.flags = flags;
  if (channelClosing(peer->channel)) header.flags |= kShutdown;
  encodeWindow(kOfferedWindow, &header.windowShift, &header.window);
  return header;
}

bool sendFrom(Peer* peer, const Header& header, const FragmentOption* fragment,
              std::span<const unsigned char> data) {
  unsigned char bytes[kMaxDatagram];
  const size_t length = writeDatagram(header, fragment, data, bytes);
  if (length == 0) return false;
  // Counts what is handed to transmit, whether or not that succeeds; handlePacket compares this
  // count.
  ++peer->datagramsOut;
  return transmit(peer->channel, bytes, length, peer->address, peer->port);
}

// Shows nextSend without advancing it: an acknowledgement uses no number and is not kept for
// resending.
void sendAck(Peer* peer) {
  if (sendFrom(peer, stamp(peer, peer->nextSend, 0), nullptr, {}))
    count(peer->channel->counters.acksSent);
}

void sendResetToPeer(Peer* peer) {
  sendReset(peer->channel, peer->address, peer->port, peer->peerId, peer->nextSend);
}

}  // namespace vexa::ptp
