// The session of a transport made inside the daemon's own process (the
// in-process flag of _vexaTransport_CreateInternal, in a daemon flavour
// with a registered engine). Such a session opens no socket: it becomes an
// internal client session of the daemon, its sends are handed to that
// session as batches of envelopes, the daemon answers the init in the
// record's reply slot, and delivers by handing batches straight to the
// transport. There is no link to lose, so no reconnect.
#pragma once

#include "session_record.h"

namespace vexa::transport::internal {

// Whether the transport's session is to be an internal one.
bool applies(const TransportRecord* transport);
// Creates the internal session and runs the init exchange and the first
// interest; called without the transport lock. On failure the session is
// closed and nothing is left in the transport.
vexaStatus connect(TransportRecord* transport);
// The init handed to the session, and the first init exchange (the reply
// taken from the slot and applied): the internal bodies of
// _vexaTransport_SendInit and _vexaTransport_InitDaemonSession.
vexaStatus sendInit(Session* session, bool withSessionName);
vexaStatus exchangeInit(TransportRecord* transport);
vexaStatus send(Session* session, vexaMsg message);
vexaStatus sendBatch(Session* session, vexaMsg* messages, uint32_t count);
// Asks the daemon to close the session; later sends fail with 21.
void close(Session* session);
// Frees the meeting record with the session.
void destroy(Session* session);
// The daemon's id text for a session's service port, in network order
// (caller frees it).
vexaStatus copyDaemonId(uint16_t servicePort, char** text);

}  // namespace vexa::transport::internal
