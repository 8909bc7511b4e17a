// The acknowledgement windows of the border protocol. Every kind but
// "fcack" may ask to be acknowledged: by its "fcep" (echoed back) or its
// "fctk" (a token count); the answer is an "fcack" naming the kind in
// "fctp". Per peer, three counters of messages sent and not yet
// acknowledged ("bsub" and "bcan" together, "npth", "gpth") are held
// below limits all peers share; a kind sends only while its counter is
// below its limit, and an "fcack" lowers the counter and resumes it.
// Everything runs under the routing lock.
#pragma once

#include <cstdint>

#include "border_state.h"

namespace vexa::qvd {

inline constexpr uint32_t kFlowControlAckSize = 612;

bool brWindowOpen(const BorderPeer* peer, BorderWindow window);
void brCountSent(BorderPeer* peer, BorderWindow window);

// The answer to one received message of the kind (data view; the caller
// destroys it), and sending it.
vexaMsg brBuildFlowControlAck(const char* rtype, uint32_t fcep, uint32_t fctk);
void brSendFlowControlAck(BorderPeer* peer, const char* rtype, uint32_t fcep, uint32_t fctk);
// What the intake does after a message of any kind but "fcack": answers
// its "fcep", else its "fctk", else nothing.
void brAcknowledge(BorderPeer* peer, const char* rtype, vexaMsg message);
void brOnFlowControlAck(BorderPeer* peer, vexaMsg message);

}  // namespace vexa::qvd
