// At most one request for the user list unanswered, driven through the dispatcher as the
// server's messages arrive, on a clock the test moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

enum class Arrives {
  notice,          // a server text with refresh_chat = yes
  list,            // the USER_LIST answer
  listAndNotice,   // a USER_LIST that itself says the list changed
  chat,            // anything else
  connectionLost,  // the connection ends
};

struct Step {
  std::int64_t afterMs;  // clock advance before the step
  Arrives what;
  int requestsSoFar;  // CHAT_SEND_USER_LIST messages sent once the step is done
};

message fromServer(Arrives what) {
  message m(-1, "server", "x", msgInfo);
  m.isComplete = true;
  if (what == Arrives::list || what == Arrives::listAndNotice) {
    m = message(-1, "server", "USER_LIST", msgData);
    m.setValue("user_count", "1");
    m.setValue("0", "alice");
  } else if (what == Arrives::chat) {
    m = message(-1, "bob", "hi", msgChat);
  }
  if (what == Arrives::notice || what == Arrives::listAndNotice) m.setValue("refresh_chat", "yes");
  return m;
}

int requestsSent(const FakeLink& link) {
  int count = 0;
  for (const message& m : link.sentMessages()) count += m.getMsg() == "CHAT_SEND_USER_LIST";
  return count;
}

void run(const std::string& name, const std::vector<Step>& steps) {
  ClientFixture f;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // The session times the requests by the steady clock each feed brings.
    f.now.steadyMs += step.afterMs;
    if (step.what == Arrives::connectionLost) {
      const std::vector<std::string> sent = f.link->sent;
      f.end(LinkEnd::lost);
      f.type("@connect");
      f.type("localhost");
      f.link->sent = sent;
    } else {
      f.dispatch(fromServer(step.what));
    }
    EXPECT_EQ(requestsSent(*f.link), step.requestsSoFar) << name << ", step " << i;
  }
}

TEST(UserListRequests, OneUnansweredAtATimeAndOneMoreWhenNoticesWaited) {
  using enum Arrives;
  run("a burst of logons",
      {{0, notice, 1}, {10, notice, 1}, {10, notice, 1}, {10, list, 2}, {10, list, 2}});
  run("answered before the next notice", {{0, notice, 1}, {10, list, 1}, {10, notice, 2}});
  run("a list nobody asked for", {{0, list, 0}, {10, notice, 1}});
  run("an answer that is also a notice", {{0, notice, 1}, {10, listAndNotice, 2}});
  run("other messages send nothing", {{0, chat, 0}, {10, notice, 1}, {10, chat, 1}});
  run("notices during the follow-up request wait for its answer",
      {{0, notice, 1}, {10, notice, 1}, {10, list, 2}, {10, notice, 2}, {10, list, 3}});
}

TEST(UserListRequests, AnUnansweredRequestHoldsOthersBackForFiveSecondsOnly) {
  using enum Arrives;
  run("a notice just before and at the limit", {{0, notice, 1}, {4999, notice, 1}, {1, notice, 2}});
  run("a remembered notice goes with the next message after the limit",
      {{0, notice, 1}, {100, notice, 1}, {4899, chat, 1}, {1, chat, 2}, {10, chat, 2}});
  run("nothing remembered, nothing sent after the limit", {{0, notice, 1}, {60000, chat, 1}});
  run("the late answer ends the wait of the newer request",
      {{0, notice, 1}, {5000, notice, 2}, {10, list, 2}, {10, notice, 3}});
}

TEST(UserListRequests, AnEndedConnectionLeavesNothingUnanswered) {
  using enum Arrives;
  run("the welcome of the next connection asks at once",
      {{0, notice, 1}, {10, notice, 1}, {10, connectionLost, 1}, {10, list, 1}, {10, notice, 2}});
  // No list comes between: the request of the dropped connection must not hold back the
  // first notice of the next one for the 5 s limit.
  run("a request left unanswered by the dropped connection",
      {{0, notice, 1}, {10, connectionLost, 1}, {10, notice, 2}});
  run("a notice remembered on the dropped connection",
      {{0, notice, 1}, {10, notice, 1}, {10, connectionLost, 1}, {10, chat, 1}, {10, notice, 2}});
}

}  // namespace
