/*
 * Runs password checks on one worker thread. start() queues a check under the mutex and wakes the
 * worker. The worker runs the check with the mutex released, stores the result in done_ and adds
 * one to the eventfd counter. takeResults() clears that counter and takes every stored result.
 */
#include "server/login_checks.h"

#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

LoginCheckResult runLoginCheck(LoginCheck& check) {
  const Account* account = check.accounts->verify(check.user, check.password);
  sodium_memzero(check.password.data(), check.password.size());
  return {check.id, check.ticket, account};
}

LoginCheckThread::LoginCheckThread() : ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!ready_) {
    throw std::runtime_error(std::string("Unable to start password checks: ") +
                             std::strerror(errno));
  }
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("Unable to start password checks: ") + e.what());
  }
}

LoginCheckThread::~LoginCheckThread() {
  {
    std::lock_guard lock(mutex_);
    // Checks still in waiting_ are dropped, because work() looks at stopping_ only between checks;
    // one already begun runs to its end first.
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LoginCheckThread::start(LoginCheck check) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(check));
  }
  wake_.notify_one();
}

std::vector<LoginCheckResult> LoginCheckThread::takeResults() {
  std::uint64_t count = 0;
  // Reset the descriptor first: a result finished after this read sets it again.
  [[maybe_unused]] const ssize_t n = ::read(ready_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  std::vector<LoginCheckResult> results;
  results.swap(done_);
  return results;
}

void LoginCheckThread::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    LoginCheck check = std::move(waiting_.front());
    waiting_.pop_front();
    // Unlocked during the slow check so that start() and takeResults() do not wait for it.
    lock.unlock();
    const LoginCheckResult result = runLoginCheck(check);
    lock.lock();
    done_.push_back(result);
    const std::uint64_t one = 1;
    // The counter cannot overflow with one addition a check; a failed write is harmless.
    [[maybe_unused]] const ssize_t n = ::write(ready_.get(), &one, sizeof one);
  }
}
