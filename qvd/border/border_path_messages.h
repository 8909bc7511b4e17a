// Name and guid path messages ("npth", "gpth") and the learned path
// entries they make. Each message announces or withdraws one path; the
// intake interns it and keeps one entry per (peer, path), on its kind's
// path list in hop-count order, and hands new and withdrawn entries to
// their specific check. Everything runs under the routing lock.
#pragma once

#include <string>
#include <vector>

#include "border_paths.h"

namespace vexa::qvd {

enum class PathKind { kName = 1, kGuid = 2 };

// Builds and sends one path message to the peer: an announcement, or with
// `announce` false a withdrawal.
void brSendPath(PathKind kind, const BorderPath* path, bool announce, BorderPeer* peer);
// The message alone (data view; the caller destroys it).
vexaMsg brBuildPathMessage(PathKind kind, const BorderPath* path, bool announce);
// The intake (data view).
void brOnNamePath(BorderPeer* peer, vexaMsg message);
void brOnGuidPath(BorderPeer* peer, vexaMsg message);

// One announcement (`up`) or withdrawal applied to the entries; the check
// number names the caller in the traces.
void brUpdatePath(bool up, PathKind kind, BorderPeer* peer, const PathFields& fields, int check);
BorderPathEntry* brFindPathEntry(PathKind kind, const BorderPeer* peer, const BorderPath* path);
// The hop-ordered list and the (peer, path) lists; removing lowers the
// entry's uses and destroys it once unused.
void brInsertPathEntry(PathKind kind, BorderPathEntry* entry);
void brRemovePathEntry(PathKind kind, BorderPathEntry* entry);
void brDestroyPathEntry(BorderPathEntry* entry);

}  // namespace vexa::qvd
