// The daemon link of network transports. Until the client/daemon session
// exists no daemon can be reached: creating a network transport answers
// "not connected to daemon" and nothing else is ever called.
#include "transport_session.h"

namespace vexa::transport::session {

vexaStatus create(TransportRecord*, const char*, const char*, const char*) {
  return VEXA_NOT_CONNECTED_TO_DAEMON;
}

const char* name(const Session*) { return ""; }

void close(TransportRecord*) {}

vexaStatus send(TransportRecord*, vexaMsg) { return VEXA_NOT_CONNECTED_TO_DAEMON; }

vexaStatus sendBatch(TransportRecord*, vexaMsg*, uint32_t) {
  return VEXA_NOT_CONNECTED_TO_DAEMON;
}

void sendInterest(TransportRecord*, char, const char*) {}

vexaStatus apply(TransportRecord*, Setting, const SettingValue&) {
  return VEXA_NOT_CONNECTED_TO_DAEMON;
}

vexaStatus read(TransportRecord*, Fact, const char**, uint32_t*) {
  return VEXA_NOT_CONNECTED_TO_DAEMON;
}

}  // namespace vexa::transport::session
