// The answers retry decision: eleven retries per file on the back-off
// schedule, the base fixed by the file's first "Retry-After", and the
// answers that end an upload at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "kits/answers/retry_handler.h"
#include "kits/network/response_handler.h"
#include "platform/dispatch/queue.h"
#include "platform/testing/manual_clock.h"
#include "testing/harness/harness.h"

namespace kits::test {
namespace {

namespace fd = platform::foundation;
namespace net = platform::net;
namespace dispatch = platform::dispatch;

// Captures the completion: whether to retry and the optional error.
struct AnswersRetryAnswer {
  bool retry = false;
  std::optional<fd::Error> error;
};

// Sets the Retry-After header only when given, so an absent header differs from an empty one.
net::Response answers_retry_response(int status, std::optional<std::string> retry_after = std::nullopt) {
  net::Response r;
  r.url = *fd::Url::parse("https://answers.example.net/spi/v2/events");
  r.status = status;
  if (retry_after) r.header_fields.set("Retry-After", *retry_after);
  return r;
}

class AnswersRetryTest : public ::testing::Test {
 protected:
  // harness_ is declared before clock_, so the harness is built first and the manual clock is
  // installed after it.
  AnswersRetryTest() : clock_(platform::testing::ManualClock::install()) {}

  // One decision: answered now, or after the back-off (then the clock is
  // advanced by `wait` and the main queue drained).
  std::optional<AnswersRetryAnswer> decide(const net::Response& response, const std::string& name, double wait = 0) {
    // The answer lives in a shared_ptr that the callback copies, so a completion firing after
    // decide returns still writes to live storage.
    auto answer = std::make_shared<std::optional<AnswersRetryAnswer>>();
    handler_.handleCompletedRequest(&request_, &response, name, std::nullopt,
                                    [answer](bool retry, std::optional<fd::Error> error) {
                                      *answer = AnswersRetryAnswer{retry, std::move(error)};
                                    });
    // After advancing the clock, a marker queued on the main queue and awaited gives that queue a
    // pass, so work made due by the advance can run before the answer is read.
    if (wait > 0) {
      EXPECT_FALSE(answer->has_value());
      clock_->advance(dispatch::Duration(wait));
      auto marker = std::make_shared<std::atomic<bool>>(false);
      dispatch::Queue::main().async([marker] { *marker = true; });
      EXPECT_TRUE(harness_.run_until([&] { return marker->load(); }));
    }
    // Returns nullopt when no answer arrived within the wait.
    return *answer;
  }

  testing::Harness harness_;
  std::shared_ptr<platform::testing::ManualClock> clock_;
  net::Request request_{*fd::Url::parse("https://answers.example.net/spi/v2/events")};
  ANSNetworkRetryHandler handler_;
};

TEST_F(AnswersRetryTest, ElevenRetriesOnTheBackoffThenTheResponseError) {
  const auto busy = answers_retry_response(503);
  double nominal = 1;
  for (int i = 1; i <= 11; ++i) {
    nominal *= 2;
    // Just before the shortest jittered delay nothing is answered; by the longest it is.
    auto early = std::make_shared<std::optional<AnswersRetryAnswer>>();
    handler_.handleCompletedRequest(&request_, &busy, "F1", std::nullopt, [early](bool retry, std::optional<fd::Error> e) {
      *early = AnswersRetryAnswer{retry, std::move(e)};
    });
    clock_->advance(dispatch::Duration(nominal * 0.89));
    auto marker = std::make_shared<std::atomic<bool>>(false);
    dispatch::Queue::main().async([marker] { *marker = true; });
    ASSERT_TRUE(harness_.run_until([&] { return marker->load(); }));
    EXPECT_FALSE(early->has_value()) << "retry " << i;
    clock_->advance(dispatch::Duration(nominal * 0.22));
    ASSERT_TRUE(harness_.run_until([&] { return early->has_value(); })) << "retry " << i;
    EXPECT_TRUE((*early)->retry);
    ASSERT_TRUE((*early)->error);
    EXPECT_EQ((*early)->error->code, kFABNetworkErrorRetryable);
  }
  auto last = decide(busy, "F1");
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->retry);
  ASSERT_TRUE(last->error);
  EXPECT_EQ(last->error->domain, "FABNetworkError");
  EXPECT_EQ(last->error->code, kFABNetworkErrorRetryable);
  // The count stays at 11 because the final refusal does not count as a retry.
  EXPECT_EQ(handler_.timerForIdentifier("F1", 0)->retryCount(), 11u);
}

TEST_F(AnswersRetryTest, TheFirstRetryAfterFixesTheBase) {
  // The first Retry-After, 30, becomes the base: the delays are base^n, 30 then 900, just as base
  // 2 gave 2 then 4.
  auto first = decide(answers_retry_response(503, "30"), "F2", 30 * 1.11);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->retry);
  EXPECT_EQ(handler_.timerForIdentifier("F2", 0)->initialValue(), 30);
  // A later "Retry-After: 5" changes nothing: the second delay is about 900 s.
  auto second = decide(answers_retry_response(503, "5"), "F2", 900 * 0.89);
  // Nothing may arrive by 801 s, which is 0.89 × 900.
  EXPECT_FALSE(second);
  clock_->advance(dispatch::Duration(900 * 0.22));
  auto marker = std::make_shared<std::atomic<bool>>(false);
  dispatch::Queue::main().async([marker] { *marker = true; });
  ASSERT_TRUE(harness_.run_until([&] { return marker->load(); }));
  EXPECT_EQ(handler_.timerForIdentifier("F2", 0)->retryCount(), 2u);
}

// 400 ends with a client error and 202 ends with no error. An empty identifier gets no timer, so
// it ends at once.
TEST_F(AnswersRetryTest, AnswersThatEndAtOnce) {
  auto client = decide(answers_retry_response(400), "F3");
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->retry);
  ASSERT_TRUE(client->error);
  EXPECT_EQ(client->error->code, kFABNetworkErrorClient);

  auto ok = decide(answers_retry_response(202), "F3");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->retry);
  EXPECT_FALSE(ok->error);

  // No name, no timer: the handler's own error is reported.
  auto unnamed = decide(answers_retry_response(503), "");
  ASSERT_TRUE(unnamed);
  EXPECT_FALSE(unnamed->retry);
  ASSERT_TRUE(unnamed->error);
  EXPECT_EQ(unnamed->error->code, kFABNetworkErrorRetryable);
  EXPECT_EQ(handler_.timerForIdentifier("", 2), nullptr);

  // The no-timer code is -7. An empty identifier appears as "(null)" in user info, and the failing
  // URL is added only when a request is passed.
  const fd::Error noTimer = ANSNetworkRetryHandler::errorWithCode(kANSNetworkErrorNoTimer, "", &request_);
  EXPECT_EQ(noTimer.code, -7);
  EXPECT_EQ(noTimer.user_info.get("ANSNetworkRetryHandlerIdentifier"), fd::Value("(null)"));
  EXPECT_EQ(noTimer.user_info.get(fd::key_failing_url), fd::Value("https://answers.example.net/spi/v2/events"));
  EXPECT_FALSE(ANSNetworkRetryHandler::errorWithCode(-6, "F", nullptr).user_info.contains(fd::key_failing_url));
}

}  // namespace
}  // namespace kits::test
