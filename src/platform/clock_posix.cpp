/*
 * Reads the wall clock and the steady clock, truncating each one's time since its epoch to whole
 * milliseconds.
 */
#include <chrono>

#include "platform/clock.h"

std::int64_t nowUnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t nowSteadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
