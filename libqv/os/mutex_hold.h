// Holds a vexaMutex for a scope, or lets go of a held one for a scope.
// Both restore the lock on every way out of the scope, an exception
// included.
#pragma once

#include "vexa_internal.h"

namespace vexa {

class MutexHold {
 public:
  explicit MutexHold(vexaMutex* mutex) : mutex_(mutex) { __vexaMutex_Lock(mutex_); }
  ~MutexHold() { __vexaMutex_Unlock(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  vexaMutex* mutex_;
};

// Lets go of one hold of a mutex the caller has taken, and takes it again
// at the end of the scope.
class MutexRelease {
 public:
  explicit MutexRelease(vexaMutex* mutex) : mutex_(mutex) { __vexaMutex_Unlock(mutex_); }
  ~MutexRelease() { __vexaMutex_Lock(mutex_); }
  MutexRelease(const MutexRelease&) = delete;
  MutexRelease& operator=(const MutexRelease&) = delete;

 private:
  vexaMutex* mutex_;
};

}  // namespace vexa
