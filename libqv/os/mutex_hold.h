// Holds a vexaMutex for a scope.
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

}  // namespace vexa
