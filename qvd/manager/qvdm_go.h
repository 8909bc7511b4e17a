// The sender switch of a managed update: each daemon that recently sent on
// an affected port announces the end of its old stream with a "_GO"
// message, and receiving daemons hold back the messages of the senders
// they expect one from until it arrives or the GO timer fires.
#pragma once

#include <cstdint>
#include <span>

#include "go_map.h"
#include "vexa_internal.h"

namespace vexa::qvd {

// Builds this daemon's GO messages for the port (network order): one per
// send network whose KOAL session still holds packets for retransmission.
void qvdmBuildOutGoList(uint16_t port);
// Every receive network of the port starts holding messages.
void startBufferingPort(uint16_t port);
// Delivers every held message and stops buffering everywhere.
void flushAllBuffers();
// The manager's move message: builds the GO map and sends this daemon's
// own GO messages; returns the next state of the update protocol.
int qvdmStartMove(vexaMsg move);
// A "_GO" message held by delivery.
void qvdmOnGoMessage(vexaMsg message);
// The last awaited GO message arrived or the GO timer fired.
void qvdmMoveSenderDone();
// What the GO timer releases before everything else: each awaited stream
// on its receive network up to its GO message, which may have arrived and
// been ignored (another aggregate version), or whole where none is held.
// A sender's new stream follows its GO messages, on the same network or
// on the one of the port or group it moved to; it stays held until all
// buffers are flushed, so that it goes after every old stream of the
// sender whatever the order of the streams.
void qvdmReleaseAwaitedStreams(std::span<const GoMap::Stream> streams);

// Forgets the GO state of an update (prepare, status, cancel, shutdown):
// the out and early GO lists, the GO map, the affected ports and the GO
// timer. Held messages are released by flushAllBuffers.
void qvdmResetGoState();
// Adds this daemon's out GO list to the "gl" message of the update-ready
// answer (grouped by port, see go_map.h).
vexaStatus qvdmAddOutGoList(vexaMsg list);

}  // namespace vexa::qvd
