// What the transports need of the daemon link of a network transport: the
// session that connects to the daemon, carries outbound messages and
// interest, and is closed with the transport.
#pragma once

#include <string>
#include <vector>

#include "transport_record.h"

namespace vexa::transport::session {

// Builds and connects the session of a new network transport; on success
// the transport's session is set and its name can be read.
vexaStatus create(TransportRecord* transport, const char* service, const char* network,
                  const char* daemon);
const char* name(const Session* session);
// Ends the session when the transport is destroyed: the reconnect timer
// goes and the link is closed gracefully.
void close(TransportRecord* transport);
// Frees the session with the transport object.
void destroy(TransportRecord* transport);
vexaStatus send(TransportRecord* transport, vexaMsg message);
vexaStatus sendBatch(TransportRecord* transport, vexaMsg* messages, uint32_t count);
// Announces ('L') or cancels ('C') interest in a subject.
void sendInterest(TransportRecord* transport, char kind, const char* subject);

// The listener subjects the daemon is told of when a session opens: every
// plain subject, and inboxes of other parties.
std::vector<std::string> listenerSubjects(TransportRecord* transport);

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
