// The direct channel of a network transport: point-to-point inbox traffic
// that travels over UDP to the transport that owns the inbox instead of
// through the daemon. An inbox of such a transport names its address and
// channel port ("_INBOX.<hex address>.P<hex port>..."), so a sender knows
// where to go from the subject alone.
//
// The channel pointer lives in the transport record; it is read under the
// transport lock and retained by every sender, so that a destroy running
// at the same time never frees it under a send.
#pragma once

#include "transport_record.h"

namespace vexa::transport::direct {

// The channel is opened on the first init reply by
// _vexaTransport_OpenDirectChannel; its callbacks are
// _vexaTransport_OnDirectData and _vexaTransport_OnDirectDataLoss.
// The channel's port in host order, 0 without a channel.
uint16_t port(const TransportRecord* transport);

// The address and port (network order) of a direct-channel inbox subject:
// "_INBOX", a hex IPv4 address, then 'P' and a hex port other than 0 and
// 0xFFFF.
bool inboxAddress(const void* subject, uint32_t* address, uint16_t* port);
// The channel, retained, when the message goes over it (a network
// transport with a channel, a direct-channel inbox subject), and where;
// none otherwise.
vexaPtpChannel* channelFor(TransportRecord* transport, vexaMsg message, uint32_t* address,
                           uint16_t* port);
// Sends the message over the channel to the inbox's owner and releases
// the channel (transport lock not held).
vexaStatus send(vexaPtpChannel* channel, vexaMsg message, uint32_t address, uint16_t port);

// Takes the channel out of the transport (destroy), and ends it: a
// graceful end first lets every peer take what is queued for it.
vexaPtpChannel* detach(TransportRecord* transport);
void end(vexaPtpChannel* channel, bool graceful);

// Messages that came over the channel on subjects outside the transport's
// own inboxes, dropped.
uint64_t refusedCount(TransportRecord* transport);

}  // namespace vexa::transport::direct
