// The moves of sessions when the daemon manager changes the port map or
// a service's subject map. Each session whose service or networks change
// gets an affected-session record: it is prepared (the new service and
// networks found or made, its subscriptions added there), suspended while
// the update runs, then bound to its new service and resumed; a failed
// update undoes the moves. A session whose network specification no
// longer fits becomes defunct and is closed once the update is applied.
//
// Everything here runs on the daemon-manager thread, with no lock held on
// entry; each step takes the service, network and session locks it needs
// in that order and never holds the daemon-manager lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "daemon_session.h"
#include "vexa_internal.h"

namespace vexa::qvd {

struct PortMap;
class SubjectMapTable;

// Every session's transition state back to none, and the records dropped.
void qvdmResetTransitions();
// The sessions the pending port map moves to another port: 0, or the
// failure that ends the preparation (the caller undoes it).
vexaStatus qvdmPortMapSessions(const PortMap& pending);
// The sessions of the service of the port, moved onto the new map (none:
// the map is deleted and the service becomes plain). `previous` is the
// port's current map, or none.
vexaStatus qvdmServiceSessions(uint16_t port, std::shared_ptr<SubjectMapTable> next,
                               std::shared_ptr<SubjectMapTable> previous);
// Suspends the affected sessions and prepares the sender switch of their
// ports.
void qvdmPrepareAffected();
// qvdmApplyTransitions (qvdm_internal.h) binds the prepared sessions to
// their new services and then finalizes.
// Undoes the moves by each session's state, resumes the sessions, drops
// the records and releases every held message: 0, or the first failure
// to subscribe a session again where it was (the undo goes on past it).
vexaStatus qvdmUndoTransitions();
// Defunct sessions get CLIENT.DEFUNCT and are closed; each service of the
// records recomputes its reliability.
vexaStatus qvdmFinalizeUpdate();

// Test seam: asked as a session is bound to its new service (the apply's
// second pass, before it changes anything) and after an undo subscribed a
// session again on its current service; a status other than 0 is that
// step's failure (none: no call). Neither step fails on its own while the
// update's sessions live, short of memory.
enum class SessionMoveStep { kBind, kUndo };
void setSessionMoveFailureForTest(vexaStatus (*failure)(SessionMoveStep step));

}  // namespace vexa::qvd
