// Checking a game login's password, which is slow on purpose, away from the event loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "server/accounts.h"

using ConnectionId = std::uint64_t;

// One password to check for a connection; the ticket tells a result from an older one.
struct LoginCheck {
  ConnectionId id = 0;
  std::uint64_t ticket = 0;
  // Must outlive the check; read-only, so any thread may use it.
  const Accounts* accounts = nullptr;
  std::string user;
  std::string password;
};

struct LoginCheckResult {
  ConnectionId id = 0;
  std::uint64_t ticket = 0;
  const Account* account = nullptr;  // null when the login failed
};

// Runs the check where it is called. Wipes the password afterwards.
LoginCheckResult runLoginCheck(LoginCheck& check);

// One thread that runs checks in the order they come and hands the results back through
// a descriptor that the event loop watches. The room hands it one check at a time, the
// next once the last result is back (login_queue.h), so nothing piles up here and a
// closed connection's login is dropped before it reaches the thread.
//
// Threads: start() and takeResults() may be called from any thread; the destructor waits
// for the check in progress, drops those not begun, and must not run while another call
// is in progress.
class LoginCheckThread {
 public:
  // Starts the thread. Raises std::runtime_error "Unable to start password checks: " +
  // reason when the descriptor or the thread cannot be made.
  LoginCheckThread();
  ~LoginCheckThread();
  LoginCheckThread(const LoginCheckThread&) = delete;
  LoginCheckThread& operator=(const LoginCheckThread&) = delete;

  // Readable while results wait to be taken.
  int readyFd() const { return ready_.get(); }
  void start(LoginCheck check);
  // Every result finished since the last call, in the order finished.
  std::vector<LoginCheckResult> takeResults();

 private:
  void work();

  UniqueFd ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<LoginCheck> waiting_;
  std::vector<LoginCheckResult> done_;
  bool stopping_ = false;
  std::thread thread_;
};
