// The one lock of the front ends. Whichever front end runs, what its workers share (the
// console's typed line and the terminal it writes to, the full screen's model of what is
// shown) is guarded by this mutex; the session driver's lock is the only other one.
//
// Never held while calling the driver: the driver calls the view under its own lock, so
// the order is always driver lock, then this one. Any thread.
#pragma once

#include <mutex>

std::mutex& frontEndMutex();
