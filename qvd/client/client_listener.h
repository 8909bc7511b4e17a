// The client connection listener: the TCP socket on the "-listen" port,
// accepting connections and handing each to the hand-shake, pausing for
// 0.25 seconds when the process runs out of descriptors, and re-opening
// every 0.25 seconds after the socket failed. The first listener up also
// starts the HTTP administration interface.
//
// Two listen records exist; only the first (TCP) is ever started. The
// listener lock guards both records: the IO thread of queue 5 (accepts),
// the timer thread (pause and re-listen timers) and the main thread
// (start and close) take it.
#pragma once

#include <cstdint>
#include <string>

#include "vexa_internal.h"

namespace vexa::qvd {

struct ListenRecord;

inline constexpr double kListenerRetrySeconds = 0.25;

// Fills both records with the listen specification; the first starts and
// stops the administration interface when `startHttp`.
void initListenRecords(const std::string& spec, bool startHttp);
void releaseListenRecords();
ListenRecord* listenRecord(int index);

// 0, 3 (the specification does not parse), 1 (the socket failed) or the
// status of the read handler or of the administration start.
vexaStatus startClientListener(ListenRecord* record, bool retry);
void closeClientListener(ListenRecord* record);
// The bound port of a listening record (network order), 0 when none.
uint16_t listenerPort(ListenRecord* record);

// The IO thread for a new link: queue 5 with one network thread, else the
// thread with the fewest clients (lowest index among equals).
struct IoThreadChoice {
  vexaQueue queue;
  int index;
};
void setIoThreadCount(int count);
IoThreadChoice pickIoThread();
void releaseIoThread(int index);

}  // namespace vexa::qvd
