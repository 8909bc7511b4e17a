// Outside messages from a daemon manager into a managed daemon (started
// with "-qvdm 7601:127.0.0.1" in the daemon world, daemon_world.h): the
// input is a series of control messages (each a two-byte length and the
// wire bytes of the envelope the manager would send), taken as the control
// listener takes them and handed one by one to the daemon-manager state
// machine in this thread (the daemon-manager thread is stopped while the
// target runs). Each input starts with the daemon asking for a status from
// a manager it does not know yet, and ends with the daemon's own end of an
// update in progress (its cancel, or the done of a move). Shared by the
// fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

// False when the world could not be made (see startDaemonWorld).
bool exerciseManagerMessages(const uint8_t* data, size_t size);
// Starts the daemon-manager thread again and stops the daemon.
void endManagerWorld();

}  // namespace vexa::qvd::fuzz
