/*
 * Counts, per peer and window, the messages sent and not yet acknowledged, and exchanges the
 * acknowledgements that bring the counts down. On the sending side brWindowOpen is the test and
 * brCountSent the count; brOnFlowControlAck lowers the count and sends waiting paths. On the
 * receiving side brAcknowledge picks what to answer, and the ack is built, sent and destroyed in
 * one call.
 */
#include "border_flow_control.h"

#include <cstring>

#include "border_path_queue.h"
#include "border_protocol.h"
#include "message_fields.h"
#include "rman.h"

namespace vexa::qvd {
namespace {

constexpr char kFlowUnit[] = "qvd/br";

// A field that cannot be added is logged, and the ack still goes out without it.
void logged(vexaStatus status, int line) {
  if (status != VEXA_SUCCESS) rmanLog("%s:%d: %s.", kFlowUnit, line, vexaStatus_GetText(status));
}

// A peer that acknowledges more than it was sent gets a closed count, not
// a wrapped one that would shut the window for good.
void lower(BorderPeer* peer, BorderWindow window, uint32_t tokens) {
  uint32_t& outstanding = peer->outstanding[window];
  // With 5 outstanding, 3 tokens leave 2, while 7 tokens leave 0.
  outstanding = tokens < outstanding ? outstanding - tokens : 0;
}

}  // namespace

bool brWindowOpen(const BorderPeer* peer, BorderWindow window) {
  // Strictly below: a limit of 4 lets a fourth message out at a count of 3 and holds the fifth.
  return peer->outstanding[window] < brState()->windowLimits[window];
}

void brCountSent(BorderPeer* peer, BorderWindow window) { ++peer->outstanding[window]; }

vexaMsg brBuildFlowControlAck(const char* rtype, uint32_t fcep, uint32_t fctk) {
  vexaMsg ack = nullptr;
  if (vexaMsg_CreateEx(&ack, kFlowControlAckSize) != VEXA_SUCCESS)
    rmanAllocationFailed(kFlowUnit, __LINE__);
  logged(vexaMsg_AddStringEx(ack, "rtype", "fcack", 0), __LINE__);
  logged(vexaMsg_AddStringEx(ack, "fctp", rtype, 0), __LINE__);
  if (fcep != 0) logged(vexaMsg_AddU32Ex(ack, "fcep", fcep, 0), __LINE__);
  logged(vexaMsg_AddU32Ex(ack, "fctk", fctk, 0), __LINE__);
  return ack;
}

void brSendFlowControlAck(BorderPeer* peer, const char* rtype, uint32_t fcep, uint32_t fctk) {
  vexaMsg ack = brBuildFlowControlAck(rtype, fcep, fctk);
  brSendToPeer(peer, ack, false);
  vexaMsg_Destroy(ack);
}

void brAcknowledge(BorderPeer* peer, const char* rtype, vexaMsg message) {
  bool present = false;
  // Presence decides, not value: a token count of 0 is still answered. When both fields are there,
  // "fcep" wins and its ack carries an "fctk" of 0.
  const uint32_t fcep = fields::u32(message, "fcep", 0, &present);
  if (present) {
    brSendFlowControlAck(peer, rtype, fcep, 0);
    return;
  }
  const uint32_t fctk = fields::u32(message, "fctk", 0, &present);
  if (present) brSendFlowControlAck(peer, rtype, 0, fctk);
}

void brOnFlowControlAck(BorderPeer* peer, vexaMsg message) {
  const char* kind = nullptr;
  const vexaStatus read = vexaMsg_GetStringEx(message, "fctp", &kind, 0);
  if (read != VEXA_SUCCESS || kind == nullptr) {
    rmanLog("%s:%d: %s.", kFlowUnit, __LINE__,
            vexaStatus_GetText(read != VEXA_SUCCESS ? read : vexaStatus{VEXA_NOT_FOUND}));
    return;
  }
  const uint32_t tokens = fields::u32(message, "fctk", 0);
  if (std::strcmp(kind, "bsub") == 0 || std::strcmp(kind, "bcan") == 0) {
    // Pending subscriptions are sent by the subscription side once it
    // exists; the window reopens here.
    lower(peer, kSubscriptionWindow, tokens);
  } else if (std::strcmp(kind, "npth") == 0) {
    // Lowered first, so that the paths sent next can find the window open again.
    lower(peer, kNamePathWindow, tokens);
    brSendPaths(peer, PathKind::kName);
  } else if (std::strcmp(kind, "gpth") == 0) {
    lower(peer, kGuidPathWindow, tokens);
    brSendPaths(peer, PathKind::kGuid);
  }
}

}  // namespace vexa::qvd
