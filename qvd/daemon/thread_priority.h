// Thread priorities of the daemon's threads. Each call acts on the calling
// thread and is best effort: a refused change (raising needs privilege)
// leaves the thread as it is and never fails the start. Levels are nice
// values around the process's own level as first seen. A thread inherits
// its creator's level, so "below normal" is the process's own level: the
// threads that the opening thread starts afterwards run at that level,
// not beneath it, and the raised threads run above it.
#pragma once

namespace vexa::qvd {

int raiseThreadPriority();  // always 0
void lowerThreadPriority();
void setThreadPriorityAboveNormal();
void saveThreadPriority();
void restoreThreadPriority();

}  // namespace vexa::qvd
