// Every batch a client session sends: each message's envelope is checked
// once, its "mtype" picks the handler (a table by kind), and the handlers
// change the session's settings or subscriptions or queue its published
// messages on the session's two outbound lists, which go to the
// service's networks after the batch.
#pragma once

#include "vexa_internal.h"

namespace vexa::qvd {

struct DaemonClient;

// The message callback of a session's link; the closure is the session.
void onClientData(vexaIpq* link, vexaDpa* messages, void* closure);
// Handles one batch; its messages are released and the vector emptied.
// Memory that runs out ends the message it happens in (the session's lock
// and references are as before it) and the batch goes on; the result is
// then 19, else 0.
vexaStatus dispatchClientMessages(vexaDpa* messages, DaemonClient* client);
// 0, or 45 for a corrupt send or reply subject.
vexaStatus scanClientEnvelope(vexaMsg message);

}  // namespace vexa::qvd
