// The messages a network transport exchanges with its daemon, and the
// parsing of the daemon specification: pure functions over the session
// record, used by the daemon link.
#pragma once

#include <string>

#include "session_record.h"

namespace vexa::transport::protocol {

// The daemon specification is parsed by _vexaTransport_ParseDaemonSpec and
// _vexaLink_ParseAddress (vexa/transport.h).

// Whether the specification names a host (the greeting's flag is set when
// it does not).
bool namesHost(const std::string& spec);

// The session init ("I"): fields in the daemon's order; the second init of
// a connection carries "session".
vexaStatus buildInit(const Session& session, bool withSessionName, vexaMsg* init);

// Applies the daemon's reply to the session: the refusal's status, 17 or
// 16 without the daemon's address or port, 19 when memory runs out, 1 for
// anything else amiss.
vexaStatus handleInitReply(Session& session, vexaMsg reply);

// Forms the session name once the first reply is in; `directPort` is the
// direct channel's port number (host order), or 0 without one. Ports and
// cids are printed as numbers, so that peers parse them back alike. 19,
// with the session as it was, when memory runs out.
vexaStatus nameSession(Session& session, uint16_t directPort);

// A setting ("S"): the control letter and the session's current value for
// it ("C" hide, "D" description, "E" echo, "H" HTTP text, "R" reliability).
vexaStatus buildControl(char control, const Session& session, vexaMsg* message);

// An interest message: "L" (listen) or "C" (cancel) on the subject. Each
// interest gets a message of its own, so that one still waiting in the
// link's write queue is never rewritten by the next.
vexaStatus buildInterest(char kind, const char* subject, vexaMsg* message);

}  // namespace vexa::transport::protocol
