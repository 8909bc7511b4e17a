/*
 * Keeps numbered connections between the border routers of a zone and turns their messages into
 * peer state. An arriving message passes header parsing, zone lookup, sender lookup and the
 * sequence rules before it is dispatched by kind and acknowledged. Outgoing messages get a
 * connection id and sequence number in brAddHeader, which depends on whether the peer has a guid
 * yet. Taking a peer down retires its record and puts a fresh one under the same name, so callers
 * must go on with the returned pointer. The tap, the peer maps and the timers are shared state
 * under the routing lock.
 */
#include "border_protocol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "border_checks.h"
#include "border_flow_control.h"
#include "border_path_messages.h"
#include "border_path_queue.h"
#include "border_relay.h"
#include "border_zones.h"
#include "daemon.h"
#include "message_fields.h"
#include "rman.h"
#include "router.h"

namespace vexa::qvd {
namespace {

constexpr char kProtocolUnit[] = "qvd/br";
constexpr uint32_t kHelloSize = 612;
constexpr uint32_t kHelloMajor = 8, kHelloMinor = 5;
constexpr uint8_t kNoSlot = 255;

// A failed field add is logged and the caller carries on, so the message may leave without that
// field.
void logged(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS)
    rmanLog("%s:%d: %s.", kProtocolUnit, line, vexaStatus_GetText(status));
}

int64_t now() { return cachedClock(); }

// Set by tests only, under the routing lock.
BorderSendTap sendTap = nullptr;
void* sendTapClosure = nullptr;

// Gives 32 upper-case hex digits, zero-padded, so 0x0011223344556677 keeps its leading zeros. The
// fixed width matters: brOnPeerUp cuts the text at 16 to get the words back, and peersByGuid is
// keyed by it.
std::string guidTextOf(const uint64_t* words) {
  char text[2 * 16 + 1];
  std::snprintf(text, sizeof text, "%016" PRIX64 "%016" PRIX64, words[0], words[1]);
  return text;
}

// The header as read from the envelope.
struct BorderHeader {
  // Points into the message, as dname does, so both must be copied before the message changes
  // view.
  const uint64_t* guid = nullptr;
  uint64_t cid = 0;
  uint64_t seqno = 0;
  const char* dname = nullptr;
};

// Stops at the first field that is missing or unusable, leaving the header partly filled; use it
// only after true. A guid of one or three words is refused.
bool readHeader(vexaMsg message, BorderHeader* header) {
  uint32_t count = 0;
  return vexaMsg_GetU64ArrayEx(message, "guid", &header->guid, &count, 0) == VEXA_SUCCESS &&
         header->guid != nullptr && count == 2 &&
         vexaMsg_GetU64Ex(message, "cid", &header->cid, 0) == VEXA_SUCCESS &&
         vexaMsg_GetU64Ex(message, "seqno", &header->seqno, 0) == VEXA_SUCCESS &&
         (header->dname = fields::text(message, "dname")) != nullptr;
}

template <typename Value, typename Get>
Value read(vexaMsg message, const char* name, Value otherwise, Get get) {
  Value value{};
  return get(message, name, &value, 0) == VEXA_SUCCESS ? value : otherwise;
}

uint8_t u8(vexaMsg message, const char* name, uint8_t otherwise) {
  return read<uint8_t>(message, name, otherwise, vexaMsg_GetU8Ex);
}
uint32_t u32(vexaMsg message, const char* name, uint32_t otherwise) {
  return read<uint32_t>(message, name, otherwise, vexaMsg_GetU32Ex);
}
uint64_t u64(vexaMsg message, const char* name, uint64_t otherwise) {
  return read<uint64_t>(message, name, otherwise, vexaMsg_GetU64Ex);
}

void onPeerTimer(void* closure) {
  auto* peer = static_cast<BorderPeer*>(closure);
  timerglueCancel(&peer->peerTimer, kProtocolUnit, __LINE__);
  // A dead record already has a successor under its name. Taking it down again would put another
  // fresh record over the live one in peersByName.
  if (!peer->dead) brOnPeerDown(peer, kPeerSilent);
}

void armPeerTimer(BorderPeer* peer) {
  brArmTimer(&peer->peerTimer, kPeerTimeout, onPeerTimer, peer);
}

void onHelloTimer(void* closure) { brOnHelloTimer(static_cast<BorderZone*>(closure)); }

// Whether the intake may go on with this message from the peer (steps 5
// to 7): the connection rules, with `peer` replaced by the fresh record
// when they take the old one down.
bool acceptInSequence(BorderPeer*& peer, const BorderHeader& header, bool hello, vexaMsg data) {
  // Sequence number 1 opens a connection, and only a hello may do that.
  if (header.seqno == 1) {
    if (!hello) return false;
    // 0, or no "rcid", means the peer opens on its own; any other value names the connection of
    // ours that it answers.
    const uint64_t answered = u64(data, "rcid", 0);
    if (answered == 0) {
      // If nothing but hellos went either way there is no state to lose: the record stays and our
      // numbering restarts, so the answer sent by brOnPeerUp leaves as 1.
      if (peer->sentNonHello || peer->receivedNonHello)
        peer = brOnPeerDown(peer, kPeerReconnected);
      else
        peer->sendSeqno = 0;
    } else if (peer->sentNonHello) {
      peer = brOnPeerDown(peer, kPeerAnsweredLate);
    } else if (answered != peer->localCid) {
      // Answers an earlier hello of ours. If hellos went out on connections 5, 6 and 7, only an
      // answer naming 7 is taken.
      return false;
    }
    // Sends our hello back. When the peer's hello was itself an answer, ours goes out as number 2,
    // which the other side, by these same rules, takes as an ordinary message; that ends the
    // handshake.
    brOnPeerUp(peer, header.cid, guidTextOf(header.guid).c_str());
    peer->remoteCid = header.cid;
    // Lets the checks below accept this hello as number 0 + 1 and record it like any other
    // message.
    peer->recvSeqno = 0;
  }
  // A record found by name may not be up yet; without an opening hello there is no sequence to
  // check against.
  if (peer->guidText.empty()) return false;
  if (header.cid < peer->remoteCid) return false;
  if (header.cid > peer->remoteCid) {
    // A higher connection id without its opening hello means that its start was missed. The fresh
    // record then waits for a new hello.
    brOnPeerDown(peer, kPeerOutOfSequence);
    return false;
  }
  if (header.seqno <= peer->recvSeqno) return false;  // a duplicate
  // After 3 only 4 is next: 3 again is dropped above, while 5 shows a loss and takes the peer
  // down.
  if (header.seqno != peer->recvSeqno + 1) {
    brOnPeerDown(peer, kPeerOutOfSequence);
    return false;
  }
  peer->recvSeqno = header.seqno;
  return true;
}

BorderPeer* findSender(BorderZone* zone, const BorderHeader& header, bool hello, vexaMsg data) {
  if (auto found = zone->peersByGuid.find(guidTextOf(header.guid));
      found != zone->peersByGuid.end())
    return found->second;
  // A record without a guid can be reached by name only, and only through a hello. After a peer
  // goes down, its other messages are therefore dropped until it connects again.
  if (!hello) return nullptr;
  const char* name = fields::text(data, "name");
  if (name == nullptr) return nullptr;
  auto found = zone->peersByName.find(name);
  return found != zone->peersByName.end() ? found->second : nullptr;
}

void dispatch(BorderZone* zone, BorderPeer* peer, const char* kind, vexaMsg data) {
  if (std::strcmp(kind, "bhello") == 0) {
    brOnHello(peer, data);
    return;
  }
  // Set for whatever is not a hello, "fcack" and unknown kinds included. A later unprompted hello
  // numbered 1 then counts as a reconnect and takes the peer down.
  peer->receivedNonHello = 1;
  // "bsub" and "bcan" are taken by the subscription side of border
  // routing.
  if (std::strcmp(kind, "fcack") == 0) {
    brOnFlowControlAck(peer, data);
    return;
  }
  if (std::strcmp(kind, "npth") == 0)
    brOnNamePath(peer, data);
  else if (std::strcmp(kind, "gpth") == 0)
    brOnGuidPath(peer, data);
  else if (std::strncmp(kind, "f_", 2) == 0)
    brOnFlood(zone, data);
}

}  // namespace

// The zone's part of every hello.
vexaMsg brBuildHello(BorderZone* zone, uint64_t answerCid) {
  BorderRouterState* border = brState();
  vexaMsg hello = nullptr;
  if (vexaMsg_CreateEx(&hello, kHelloSize) != VEXA_SUCCESS)
    rmanAllocationFailed(kProtocolUnit, __LINE__);
  const BorderPeer* self = zone->self;
  logged(vexaMsg_AddStringEx(hello, "rtype", "bhello", 0), __LINE__);
  logged(vexaMsg_AddStringEx(hello, "name", self->name.c_str(), 0), __LINE__);
  logged(vexaMsg_AddU32Ex(hello, "vmaj", kHelloMajor, 0), __LINE__);
  logged(vexaMsg_AddU32Ex(hello, "vmin", kHelloMinor, 0), __LINE__);
  logged(vexaMsg_AddU32Ex(hello, "prio", self->priority, 0), __LINE__);
  logged(vexaMsg_AddStringEx(hello, "zone", zone->id.c_str(), 0), __LINE__);
  // Clamped at 0 because a negative difference would turn into a huge unsigned uptime.
  const int64_t up = now() - border->startTime;
  logged(vexaMsg_AddU32Ex(hello, "up", static_cast<uint32_t>(up > 0 ? up : 0), 0), __LINE__);
  if (zone->dr != nullptr)
    logged(vexaMsg_AddStringEx(hello, "dr", zone->dr->name.c_str(), 0), __LINE__);
  // Left out when there is no slot; the receiver reads the missing field as 255 again.
  if (self->slot != kNoSlot) logged(vexaMsg_AddU8Ex(hello, "slt", self->slot, 0), __LINE__);
  if (zone->down) logged(vexaMsg_AddU32Ex(hello, "flgs", 1, 0), __LINE__);
  if (answerCid != 0) logged(vexaMsg_AddU64Ex(hello, "rcid", answerCid, 0), __LINE__);
  return hello;
}

void brAddPeerHelloFields(BorderZone* zone, BorderPeer* peer, vexaMsg hello) {
  // Only the designated router hands out slots. The receiver stores "aslt" as its own assigned
  // slot and "brcnt" as the zone's slot count.
  if (zone->dr == zone->self && peer->assignedSlot != kNoSlot) {
    logged(vexaMsg_AddU8Ex(hello, "brcnt", static_cast<uint8_t>(zone->patternWidth), 0), __LINE__);
    logged(vexaMsg_AddU8Ex(hello, "aslt", peer->assignedSlot, 0), __LINE__);
  }
  // Said only by the side whose name sorts higher, when it does not hold the peer senior. The
  // receiver reads a missing "pref" as 0.
  if (!peer->nameAbove && !peer->senior) logged(vexaMsg_AddU8Ex(hello, "pref", 1, 0), __LINE__);
}

void brSendHelloToPeer(BorderZone* zone, BorderPeer* peer, vexaMsg hello) {
  vexaMsg copy = nullptr;
  // The peer's own fields and the header go into a copy, so the same hello can serve the next peer
  // and stays the caller's to destroy.
  if (vexaMsg_CreateCopy(hello, &copy) != VEXA_SUCCESS)
    rmanAllocationFailed(kProtocolUnit, __LINE__);
  brAddPeerHelloFields(zone, peer, copy);
  brSendToPeer(peer, copy, true);
  vexaMsg_Destroy(copy);
}

void brAddHeader(BorderPeer* peer, vexaMsg message) {
  BorderZone* zone = peer->zone;
  // Until the peer is up, each message opens a new connection: three unanswered hellos leave on
  // n+1, n+2 and n+3, each numbered 1. Once the guid is known, the id stays and the numbers run
  // on.
  if (peer->guidText.empty()) {
    ++peer->localCid;
    peer->sendSeqno = 0;
  }
  logged(vexaMsg_SetSendSubject(message, peer->inbox.c_str()), __LINE__);
  // Must come after the data fields are complete and before the header, which belongs in the
  // envelope.
  logged(_vexaMsg_ConvertDataToEnvelope(message), __LINE__);
  logged(vexaMsg_AddU64ArrayEx(message, "guid", zone->self->guid, 2, 0), __LINE__);
  logged(vexaMsg_AddU64Ex(message, "cid", peer->localCid, 0), __LINE__);
  logged(vexaMsg_AddU64Ex(message, "seqno", ++peer->sendSeqno, 0), __LINE__);
  logged(vexaMsg_AddStringEx(message, "dname", peer->name.c_str(), 0), __LINE__);
  logged(vexaMsg_AddU8Ex(message, "hop", 1, 0), __LINE__);
}

void brSetSendTap(BorderSendTap tap, void* closure) {
  sendTap = tap;
  sendTapClosure = closure;
}

void brSendToPeer(BorderPeer* peer, vexaMsg message, bool hello) {
  if (peer->dead) return;
  BorderZone* zone = peer->zone;
  // Remembered for acceptInSequence: an answer to an old hello that arrives after this takes the
  // peer down.
  if (!hello) peer->sentNonHello = 1;
  brAddHeader(peer, message);
  // Runs before the checks below, so it also sees messages that a zone without instances does not
  // forward.
  if (sendTap != nullptr) sendTap(peer, message, sendTapClosure);
  const void* found = _vexaMsg_FindSendSubject(message);
  if (found == nullptr || zone->instances.empty()) return;
  unsigned char subject[VEXA_SUBJECT_BUFFER_SIZE];
  std::memcpy(subject, found, _vexaSubject_TotalLength(found));
  CurrentInstance sender(zone->instances.front());
  routerForwardInbox(1, subject, message, true);
}

void brOnProtocolMessage(vexaMsg message) {
  BorderRouterState* border = brState();
  BorderHeader header;
  if (border == nullptr || !readHeader(message, &header)) return;
  const std::string dname = header.dname;  // the view switch below moves the bytes
  auto instance = border->instanceOfSelfName.find(dname);
  if (instance == border->instanceOfSelfName.end()) return;
  BorderZone* zone = brZoneOf(instance->second);
  if (zone == nullptr || zone->self == nullptr || zone->self->name != dname) return;
  // Copied for the same reason as dname: findSender and acceptInSequence use the guid after the
  // view switch.
  const uint64_t guid[2] = {header.guid[0], header.guid[1]};
  header.guid = guid;
  if (_vexaMsg_ConvertEnvelopeToData(message) != VEXA_SUCCESS) return;
  const char* rtype = fields::text(message, "rtype");
  if (rtype == nullptr) return;
  // Copied because it is needed after dispatch, and a handler may change the message, as the flood
  // handler does with "hop".
  const std::string kind = rtype;
  const bool hello = kind == "bhello";
  BorderPeer* peer = findSender(zone, header, hello, message);
  // May replace the peer with its fresh record, which dispatch and the acknowledgement must then
  // use.
  if (peer == nullptr || !acceptInSequence(peer, header, hello, message)) return;
  dispatch(zone, peer, kind.c_str(), message);
  // Acknowledging an "fcack" would have two routers answering each other without end.
  if (kind != "fcack") brAcknowledge(peer, kind.c_str(), message);
}

void brSendHello(BorderZone* zone, BorderPeer* peer, uint64_t answerCid) {
  if (zone->self == nullptr) return;
  vexaMsg hello = brBuildHello(zone, answerCid);
  if (peer != nullptr) {
    brSendHelloToPeer(zone, peer, hello);
  } else {
    // The peers are gathered first so that the loop does not depend on peersByName staying
    // unchanged while hellos are sent.
    std::vector<BorderPeer*> peers;
    for (const auto& [name, each] : zone->peersByName) peers.push_back(each);
    for (BorderPeer* each : peers) brSendHelloToPeer(zone, each, hello);
  }
  vexaMsg_Destroy(hello);
}

void brOnHello(BorderPeer* peer, vexaMsg message) {
  if (peer->dead) return;
  BorderZone* zone = peer->zone;
  // Tested before anything else is applied: the record is retired, so the other claims of this
  // hello no longer matter.
  if ((u32(message, "flgs", 0) & 1) != 0) {
    brOnPeerDown(peer, kPeerZoneGoingDown);
    return;
  }
  // Each hello starts the 75 s anew, which leaves room for five intervals of 15 s.
  armPeerTimer(peer);
  const char* dr = fields::text(message, "dr");
  const char* reported = fields::text(message, "zone");
  const uint32_t priority = u32(message, "prio", 0);
  const uint32_t up = u32(message, "up", 0);
  const uint8_t slot = u8(message, "slt", kNoSlot);
  const uint8_t count = u8(message, "brcnt", 0);
  const uint8_t assigned = u8(message, "aslt", kNoSlot);
  const uint8_t preferred = u8(message, "pref", 0);
  bool changed = false;

  // Counts only as a claim by the peer itself; a hello naming some third router as "dr" gives 0.
  const uint8_t isDr = dr != nullptr && peer->name == dr ? 1 : 0;
  changed |= isDr != peer->isDr;
  peer->isDr = isDr;
  if (priority != peer->priority) {
    peer->priority = priority;
    changed = true;
  }
  const std::string zoneText = reported != nullptr ? reported : "";
  if (zoneText != peer->reportedZone) {
    peer->reportedZone = zoneText;
    // The reported zone matters to the election only from a designated router. This relies on isDr
    // having been updated above.
    changed |= peer->isDr != 0;
  }
  peer->slot = slot;
  if (assigned != kNoSlot && assigned != zone->self->assignedSlot) {
    zone->self->assignedSlot = assigned;
    changed = true;
  }
  if (count != 0 && count != zone->slotCount) {
    zone->slotCount = count;
    changed = true;
  }
  // Seniority is judged on the side whose name sorts higher, from "up";
  // the other side takes that side's "pref".
  const uint8_t wasSenior = peer->senior;
  // Judged once, as a start time other than 0 marks it done. At clock 5000000 an "up" of 1000000
  // gives a start of 4000000, and the peer is senior if we started later.
  if (!peer->nameAbove && peer->startTime == 0) {
    const int64_t started = now() - up;
    peer->startTime = static_cast<uint32_t>(started > 0 ? started : 0);
    peer->senior = peer->startTime < brState()->startTime ? 1 : 0;
  } else if (peer->nameAbove) {
    peer->senior = preferred;
  }
  changed |= peer->senior != wasSenior;
  // One check covers all the changes, and a hello that repeats known claims schedules none.
  if (changed) brScheduleDrCheck(zone, 2);
}

void brOnPeerUp(BorderPeer* peer, uint64_t remoteCid, const char* guidText) {
  BorderZone* zone = peer->zone;
  if (brLoggingZones()) rmanLog("Zone %s: BR up: %s.", zone->id.c_str(), peer->name.c_str());
  // A peer that reconnects on the same record keeps its guid and its map entry.
  if (peer->guidText.empty()) {
    peer->guidText = guidText;
    peer->guid[0] = std::strtoull(peer->guidText.substr(0, 16).c_str(), nullptr, 16);
    peer->guid[1] = std::strtoull(peer->guidText.substr(16, 16).c_str(), nullptr, 16);
    zone->peersByGuid[peer->guidText] = peer;
  }
  // The guid must be set by now; with an empty one brAddHeader would open yet another connection
  // for the answer. The remote id is passed in because the caller stores it only afterwards.
  brSendHello(zone, peer, remoteCid);
  if (peer->peerTimer == nullptr) armPeerTimer(peer);
  brScheduleDrCheck(zone, 3);
}

BorderPeer* brOnPeerDown(BorderPeer* peer, int reason) {
  BorderZone* zone = peer->zone;
  if (brLoggingZones())
    rmanLog("Zone %s: BR down: %s: %d.", zone->id.c_str(), peer->name.c_str(), reason);
  timerglueCancel(&peer->peerTimer, kProtocolUnit, __LINE__);
  brStopPathQueues(peer);
  // The record is not freed here, so pointers still held can test this flag; brSendToPeer and
  // brOnHello do nothing for it.
  peer->dead = 1;
  // Erased only if the entry is still this record, since another one may hold the name by now.
  if (auto byName = zone->peersByName.find(peer->name);
      byName != zone->peersByName.end() && byName->second == peer)
    zone->peersByName.erase(byName);
  if (!peer->guidText.empty()) {
    if (auto byGuid = zone->peersByGuid.find(peer->guidText);
        byGuid != zone->peersByGuid.end() && byGuid->second == peer)
      zone->peersByGuid.erase(byGuid);
  }
  brScheduleDrCheck(zone, 1);
  // Made without a guid, so the peer is not up and the next hello to it opens a new connection.
  BorderPeer* fresh = brCreatePeer(zone, peer->name, nullptr);
  zone->peersByName[fresh->name] = fresh;
  return fresh;
}

void brArmFirstHello(BorderZone* zone) {
  // Whole seconds from 20 to 34: a random value of 37000 gives 37 mod 15 = 7, so 27 s.
  const double first = 20 + (_vexa_Rand() / 1000) % 15;
  brArmTimer(&zone->helloTimer, first, onHelloTimer, zone);
}

void brOnHelloTimer(BorderZone* zone) {
  // Replaces the random first interval with the regular one. The timer keeps running while the
  // zone is down, but sends nothing.
  timerglueReset(zone->helloTimer, kBorderHelloInterval);
  if (!zone->down) brSendHello(zone, nullptr, 0);
}

void brTakePeersDown(BorderZone* zone) {
  // Carries "flgs" 1 only if the caller has already set zone->down.
  brSendHello(zone, nullptr, 0);
  // Copied first because brOnPeerDown erases from peersByGuid, which would break a loop over the
  // map itself.
  std::vector<BorderPeer*> up;
  for (const auto& [guid, peer] : zone->peersByGuid) up.push_back(peer);
  for (BorderPeer* peer : up) brOnPeerDown(peer, kOwnZoneDown);
  for (const auto& [name, peer] : zone->peersByName)
    timerglueCancel(&peer->peerTimer, kProtocolUnit, __LINE__);
}

}  // namespace vexa::qvd
