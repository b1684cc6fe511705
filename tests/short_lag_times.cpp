// Linked into a copy of the client for the tests (kq7com-short-lag): a line waits 1 s for
// its echo before it shows as lag, and a silent server counts as gone after 5 s instead of
// a minute, so that a test sees lag count and turn into a loss within seconds.
#include "core/link_watch.h"

namespace {

// Before main() runs, so before the session and its watch are made.
[[maybe_unused]] const bool installed = [] {
  setDefaultLagTimes(LagTimes{1000, 5000});
  return true;
}();

}  // namespace
