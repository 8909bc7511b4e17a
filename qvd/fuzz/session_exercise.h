// Outside messages from a client session into the daemon (the daemon world
// of daemon_world.h): each input is one session on a real framed stream
// (its peer on loopback takes what the daemon sends), whose messages
// arrive as they would from the link: the input's first byte is the batch
// size (1 to 8), the rest a series of messages, each a two-byte length and
// the wire bytes of the envelope. The init fields and the service and
// network texts of the first init are the target's main road; a "session"
// field of "@" in a second init is replaced by the session name that the
// init reply gave (as a client would do), so that the messages after it
// reach their handlers. The session closes at the end of the input.
// Shared by the fuzz target and its replay test.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexa::qvd::fuzz {

// False when the world could not be made (see startDaemonWorld).
bool exerciseClientSession(const uint8_t* data, size_t size);

}  // namespace vexa::qvd::fuzz
