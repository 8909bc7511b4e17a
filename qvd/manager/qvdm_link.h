// The daemon-manager link: a daemon run with "-qvdm service:network" is
// managed by a daemon manager, a separate program that talks to it in
// plain messages on the control channel (an internal transport of the
// daemon on that service and network). The manager tells the daemon which
// ports to remap and which subjects of a service travel on which groups;
// the daemon reports its host, its active transports, host status and
// incidents, and answers updates. All of the manager's messages are
// handled, one at a time, by the daemon-manager thread (qvdm_state.cpp).
//
// The control network must be trusted: whoever can publish on it can
// steer the daemon. The daemon accepts a new manager identity only while
// it knows none or after the watchdog has fired (the known manager was
// silent for 180 seconds); messages of any other sender are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "vexa_internal.h"

namespace vexa::qvd {

// Start-up with "-qvdm": the thread, the control transport, its
// listeners, the first status and the timers. Logs and returns the
// failure; 3 for a text that is not service:network.
vexaStatus qvdmCreateControlChannel();
// Shutdown: tells the manager the daemon stops, ends the thread and the
// timers and destroys the control transport.
void qvdmDestroyControlChannel();
// Clean-up: frees the rest.
void qvdmFree();

// Kind 8 with the HOST.STATUS advisory, to the manager when known.
void qvdmSendHostStatus(vexaMsg hostStatus);
// Counts an incident of the type on the port (network order) for the next
// report; nothing on a daemon that is not managed.
void qvdmRecordIncident(uint16_t port, uint8_t type, uint32_t count);
// An exception report (kind 7, "ut" 4) to the subject.
void qvdmReportError(uint8_t code, const char* subject, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Takes the parameters of an "ro" message (milliseconds).
void qvdmSetParameters(vexaMsg parameters);

// What tests and the administration pages read.
struct QvdmParameters {
  double activeTransportInterval, updateTimeout, updateBackoff, incidentInterval,
      incidentBackoff;  // seconds
};
QvdmParameters qvdmParameters();
int qvdmState();  // 0 to 12
const char* qvdmStateName(int state);
std::string qvdmManagerIdentity();
std::string qvdmRemoteInbox();
std::string qvdmControlInbox();
uint32_t qvdmPortMapVersion();
// The port's subject-map version, 0 when it has none.
uint32_t qvdmSubjectMapVersion(uint16_t port);
// Where the port map sends a requested port (network order), or 0.
uint16_t qvdmMappedPort(uint16_t port);
// Answers to the manager alive in the process: scheduled and not yet sent
// or dropped.
int qvdmAnswersHeld();

}  // namespace vexa::qvd
