// RetryWait: the retrier's first answer counts, and the wait ends once, by a
// cancel of the request (which runs the cancel action) or by end() (which
// drops it).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "http/retry_wait.h"
#include "http/session_manager.h"
#include "platform/testing/reset.h"

namespace {

using namespace Duvarel;
namespace net = platform::net;

class RetryWaitTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager.reset();
    platform::testing::reset();
  }
  // A request that is never sent: its task stays idle.
  std::shared_ptr<Request> idleRequest() {
    manager->setStartRequestsImmediately(false);
    return manager->makeDataRequest("http://127.0.0.1:9/retry-wait");
  }
  std::shared_ptr<SessionManager> manager = SessionManager::init(net::Configuration::ephemeral());
};

TEST_F(RetryWaitTest, TheFirstOfCancelAndEndEndsTheWait) {
  struct Case {
    const char* name;
    bool cancelFirst;
  };
  for (const Case c : {Case{"cancel, then end", true}, Case{"end, then cancel", false}}) {
    SCOPED_TRACE(c.name);
    auto request = idleRequest();
    std::atomic<int> cancelled{0};
    auto wait = RetryWait::begin(request, [&cancelled] { ++cancelled; });
    ASSERT_TRUE(wait);
    if (c.cancelFirst) {
      request->cancel();
      EXPECT_EQ(cancelled.load(), 1);
      EXPECT_FALSE(wait->end());  // the retry does not start after the cancel
    } else {
      EXPECT_TRUE(wait->end());
      EXPECT_FALSE(wait->end());
      request->cancel();
      EXPECT_EQ(cancelled.load(), 0);  // the cancel action went with the end
    }
    request->cancel();
    EXPECT_EQ(cancelled.load(), c.cancelFirst ? 1 : 0);
  }
}

TEST_F(RetryWaitTest, OnlyTheRetriersFirstAnswerCounts) {
  auto wait = RetryWait::begin(idleRequest(), [] {});
  ASSERT_TRUE(wait);
  EXPECT_TRUE(wait->answer());
  EXPECT_FALSE(wait->answer());
  EXPECT_TRUE(wait->end());  // answering does not end the wait
}

TEST_F(RetryWaitTest, ACancelledRequestDoesNotWait) {
  auto request = idleRequest();
  request->cancel();
  bool ran = false;
  EXPECT_FALSE(RetryWait::begin(request, [&ran] { ran = true; }));
  request->cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
