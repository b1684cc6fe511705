// How often the client asks for the user list.
//
// Every message that says the list changed (refresh_chat = yes) calls for the whole list
// again. When many users log on at once, asking once per notice makes the server send the
// whole list again and again. One request is enough while another is unanswered: its
// answer, or the one request that follows it, is at least as new as every notice seen.
#pragma once

#include <cstdint>
#include <functional>

// Keeps at most one user-list request unanswered:
// - a notice while nothing is unanswered sends a request at once;
// - a notice while a request is unanswered is remembered, not sent;
// - when the list arrives, one more request goes out if any notice was remembered;
// - a request unanswered for kUnansweredLimitMs holds nothing back any more: the next
//   message of any kind sends the remembered request (a server that never answers must
//   not stop the list from refreshing);
// - a connection that ends leaves nothing unanswered on the next one.
// Network worker only.
class UserListRequests {
 public:
  static constexpr std::int64_t kUnansweredLimitMs = 5000;
  // Milliseconds on a clock that never goes back.
  using Clock = std::function<std::int64_t()>;

  // Reads the steady system clock.
  UserListRequests();
  explicit UserListRequests(Clock clock);

  // One received message: whether it asks for the list again, and whether it is the list.
  // True when a request for the list is to be sent now; it then counts as unanswered.
  bool onMessage(bool asksForList, bool isList);
  // The connection ended: an unanswered request will never be answered.
  void connectionEnded();

 private:
  Clock clock_;
  bool unanswered_ = false;
  std::int64_t sentAt_ = 0;
  bool remembered_ = false;
};
