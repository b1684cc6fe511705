/*
 * One process-wide mutex, created on first call, shared by every caller.
 */
#include "frontend/front_end_lock.h"

std::mutex& frontEndMutex() {
  static std::mutex mutex;
  return mutex;
}
