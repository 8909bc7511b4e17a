// The per-peer queues of path messages, one per kind. Queueing an
// announcement or a withdrawal for a zone's up peers cancels a pending
// opposite one instead, and skips what the peer already has (or never
// had); the sender sends withdrawals first while the kind's window is
// open, and holds every announcement back until 30 s after the last
// withdrawal this router sent to any peer. Everything runs under the
// routing lock.
#pragma once

#include "border_path_messages.h"

namespace vexa::qvd {

inline constexpr double kAnnounceHoldDown = 30;

enum class PathDirection { kWithdraw = 0, kAnnounce = 1 };

// For every up peer of the zone: whether any queue changed.
bool brQueuePath(BorderPath* path, BorderZone* zone, PathDirection direction, PathKind kind);
void brUnqueuePath(BorderPathQueue* queue, PathDirection direction, BorderPath* path);
// Sends what the window and the hold-down allow; the queue's timer runs
// it again when the hold-down ends.
void brSendPaths(BorderPeer* peer, PathKind kind);
void brSendNamePaths(BorderPeer* peer);
void brSendGuidPaths(BorderPeer* peer);
// A peer going down, or the state ending: its queue timers cancelled.
void brStopPathQueues(BorderPeer* peer);

}  // namespace vexa::qvd
