/*
 * Decides, per received message, whether a user-list request goes out now: a notice is remembered
 * while one request waits, and the list's arrival ends the wait first.
 */
#include "core/user_list_requests.h"

#include <utility>

#include "platform/clock.h"

UserListRequests::UserListRequests() : UserListRequests(nowSteadyMillis) {}

UserListRequests::UserListRequests(Clock clock) : clock_(std::move(clock)) {}

bool UserListRequests::onMessage(bool asksForList, bool isList) {
  if (isList) unanswered_ = false;
  if (asksForList) remembered_ = true;
  if (!remembered_) return false;
  const std::int64_t now = clock_();
  // A request sent at 1000 ms holds the next one back until 6000 ms.
  if (unanswered_ && now - sentAt_ < kUnansweredLimitMs) return false;
  remembered_ = false;
  unanswered_ = true;
  sentAt_ = now;
  return true;
}

void UserListRequests::connectionEnded() {
  unanswered_ = false;
  remembered_ = false;
}
