// What the transports need of the daemon link of a network transport
// beyond its C operations: the session's name, the subjects announced when
// it opens, the reconnect back-off, and its settings and facts.
#pragma once

#include <string>
#include <vector>

#include "transport_record.h"

namespace vexa::transport::session {

// The session's own steps (creation, connect, init, sends, interest, the
// link's loss and the reconnect, close and free) are the C operations of
// vexa/transport.h (_vexaTransport_CreateSession and the others).
const char* name(const Session* session);

// The subjects the daemon is told of when a session opens: the session's
// own inboxes ("_INBOX.<session name>.>"), then of the listener subjects
// every plain subject and the inboxes of other parties; 19 when memory
// for them runs out.
vexaStatus announcedSubjects(TransportRecord* transport, std::vector<std::string>& subjects);

// The delay before the next reconnect after a link loss now: a random
// part below 100 ms, plus 1 s doubling from the third loss in a row (losses
// less than a minute apart count as a row). Updates the transport's count.
double nextReconnectDelay(TransportRecord* transport);

// The per-transport settings that the session keeps, repeats at every init
// and, on daemons that know them, sends as control messages.
enum class Setting {
  kDescription,  // text
  kHttp,         // text
  kEcho,         // flag
  kHidden,       // flag
  kReliability,  // seconds
  kBatchMode,    // number
  kWaitLimit,    // number
  kBlocking,     // flag
};
struct SettingValue {
  const char* text = nullptr;
  double seconds = 0;
  uint32_t number = 0;
  bool flag = false;
};
vexaStatus apply(TransportRecord* transport, Setting setting, const SettingValue& value);

// What the session can tell about itself.
enum class Fact { kService, kNetwork, kDaemon, kDescription, kDaemonAddress, kWaitLimit };
vexaStatus read(TransportRecord* transport, Fact fact, const char** text, uint32_t* number);

}  // namespace vexa::transport::session
