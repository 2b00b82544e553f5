/*
 * Exercises the token bucket, the circuit breaker and the Yahoo gateway that combines them,
 * without network access and mostly on fake time. The bucket and breaker tests drive one object
 * from a FakeClock. The gateway tests build their options from a FakeTime, whose sleep callback
 * records the wait and moves both clocks, so refills, retry delays and cooldowns pass at once. A
 * call has to get past the breaker and the bucket before its function runs, and the outcome then
 * goes to the breaker, which is why several tests first drain the bucket or open the breaker by
 * hand. The quote tests replace the JSON fetcher.
 */
#include "gateway/gateway.hpp"

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace orvanta;
using namespace orvanta::gateway;
using orvanta::testing::TempDir;

namespace {

// Fake time for a gateway: monotonic and wall clock advance only by the sleeps asked for. The
// monotonic clock starts near zero, as a real one does, so sub-microsecond steps survive.
struct FakeTime {
  core::FakeClock clock{1'790'000'000.0};  // wall
  // Doubles near 1.79e9 lie about 2.4e-7 apart, those near 1000 about 1.1e-13. A wait that
  // contains a 0.5e-9 s remainder therefore still moves this clock but would be rounded away on
  // the wall clock.
  double mono = 1000.0;
  void advance(double s) { mono += s; clock.advance(s); }
  std::vector<double> sleeps;
  // Used in rotation by the random callback through a modulo on the size, so the list must not be
  // empty.
  std::vector<double> randoms{0.5};
  std::size_t next_random = 0;

  // The callbacks capture this, so the FakeTime must stay in place and outlive the gateway built
  // from them. The tests declare it before the gateway, which destroys it afterwards.
  GatewayOptions options(double capacity = 20, double refill = 2.0) {
    GatewayOptions o;
    o.capacity = capacity;
    o.refill_per_sec = refill;
    o.clock = [this] { return mono; };
    o.wall_clock = [this] { return clock.now(); };
    // Sleeping advances the monotonic clock too, so the bucket has really refilled when the
    // gateway looks again after a wait. Without that, a waiting call would find the same empty
    // bucket each time.
    o.sleep = [this](double s) { sleeps.push_back(s); advance(s); };
    o.random = [this] { return randoms[next_random++ % randoms.size()]; };
    return o;
  }
};

// Drains the bucket at one priority and returns how many tokens it gave. The bound of 1000 ends
// the loop if a bucket never refuses. Time must stand still meanwhile, or refills would be counted
// as well.
int grants(TokenBucket& bucket, std::string_view priority) {
  int n = 0;
  while (bucket.try_take(priority) && n < 1000) ++n;
  return n;
}

}  // namespace

TEST(TokenBucket, FloorsKeepCapacityForInteractiveRequests) {
  // granted is what a full bucket hands out in a row before it refuses. With capacity 20, preload
  // stops after 14 with 6 tokens left and bulk after 9 with 11 left. With capacity 30 they stop
  // with 8 and 16 left. An unrecognised priority is served like an interactive one, down to zero.
  struct Case { double capacity; std::string_view priority; int granted; };
  const Case cases[] = {
      {20, PRIORITY_INTERACTIVE, 20}, {20, PRIORITY_PRELOAD, 14}, {20, PRIORITY_BULK, 9},
      {30, PRIORITY_PRELOAD, 22},     {30, PRIORITY_BULK, 14},    {20, "unknown", 20},
  };
  for (const auto& c : cases) {
    // Each case gets its own clock and bucket, since a bucket drained by one case would falsify
    // the next count.
    core::FakeClock clock;
    TokenBucket bucket(c.capacity, 2.0, [&] { return clock.monotonic(); });
    EXPECT_EQ(grants(bucket, c.priority), c.granted) << c.capacity << " " << c.priority;
    // What is left still serves interactive requests down to the last token.
    if (c.priority != PRIORITY_INTERACTIVE && c.priority != "unknown") {
      EXPECT_GT(grants(bucket, PRIORITY_INTERACTIVE), 0);
    }
  }
}

TEST(TokenBucket, RefillsWithTimeUpToCapacity) {
  core::FakeClock clock;
  TokenBucket bucket(20, 2.0, [&] { return clock.monotonic(); });
  EXPECT_EQ(grants(bucket, PRIORITY_INTERACTIVE), 20);
  // The bucket is empty, and one token at 2 per second takes 0.5 s.
  EXPECT_DOUBLE_EQ(*bucket.seconds_until_token(PRIORITY_INTERACTIVE), 0.5);
  clock.advance(0.5);
  EXPECT_TRUE(bucket.try_take(PRIORITY_INTERACTIVE));
  EXPECT_FALSE(bucket.try_take(PRIORITY_INTERACTIVE));
  // An hour at 2 per second would add 7200 tokens, but the level stops at the capacity of 20. That
  // is above what bulk needs, so its wait is zero.
  clock.advance(3600);
  EXPECT_DOUBLE_EQ(bucket.tokens(), 20.0);
  EXPECT_DOUBLE_EQ(*bucket.seconds_until_token(PRIORITY_BULK), 0.0);
}

// An empty result means that waiting cannot help: either the priority needs more than the bucket
// can ever hold, or nothing refills it. A caller must tell this apart from a wait of 0.
TEST(TokenBucket, SecondsUntilTokenNoneWhenUnreachable) {
  core::FakeClock clock;
  auto c = [&] { return clock.monotonic(); };
  TokenBucket small(1.5, 2.0, c);
  EXPECT_FALSE(small.seconds_until_token(PRIORITY_BULK));  // 1.5 + 1e-9 exceeds the capacity
  EXPECT_TRUE(small.seconds_until_token(PRIORITY_INTERACTIVE));
  TokenBucket frozen(20, 0.0, c);
  // This bucket is untouched and full, yet there is no answer at a refill rate of zero. Whether a
  // token is available now has to be asked with try_take.
  EXPECT_FALSE(frozen.seconds_until_token(PRIORITY_INTERACTIVE));
  TokenBucket bulk(20, 2.0, c);
  grants(bulk, PRIORITY_BULK);  // 11 tokens left: bulk needs 11 + 1e-9
  // The shortfall is 1e-9 tokens, which at 2 per second takes 0.5e-9 s. The tolerance is 1e-12
  // because the usual 1e-9 would also accept zero.
  EXPECT_NEAR(*bulk.seconds_until_token(PRIORITY_BULK), 0.5e-9, 1e-12);
}

// Runs event scripts against a breaker with a 90 s cooldown and a threshold of three failures,
// checking state, error count and admission after every step.
TEST(CircuitBreaker, TransitionTable) {
  // Each step: event, then the expected state and error count.
  enum Ev { Ok, Fail, FailRL, Inconclusive, Allow, Wait90, Wait89 };
  // allowed matters for Allow steps. The other events leave the local flag true, which matches
  // this default, so one check serves all steps.
  struct Step { Ev ev; const char* state; int errors; bool allowed = true; };
  struct Case { const char* name; std::vector<Step> steps; };
  // Opening resets the error count, so the third failure shows "open" with 0 rather than 3. A
  // failure reported while already open is still counted, and the third of those resets the count
  // again. A failed half-open probe reopens without touching the count.
  const std::vector<Case> cases = {
      {"rate limit opens at once", {{FailRL, "open", 0}, {Allow, "open", 0, false}}},
      {"two failures then success", {{Fail, "closed", 1}, {Fail, "closed", 2}, {Ok, "closed", 0}}},
      {"three failures open", {{Fail, "closed", 1}, {Fail, "closed", 2}, {Fail, "open", 0}}},
      {"inconclusive while closed changes nothing",
       {{Fail, "closed", 1}, {Inconclusive, "closed", 1}, {Fail, "closed", 2}}},
      {"cooldown then half-open probe, second caller refused",
       {{FailRL, "open", 0}, {Wait89, "open", 0}, {Allow, "open", 0, false}, {Wait90, "open", 0},
        {Allow, "half_open", 0}, {Allow, "half_open", 0, false}, {Ok, "closed", 0}}},
      {"half-open failure reopens without counting",
       {{FailRL, "open", 0}, {Wait90, "open", 0}, {Allow, "half_open", 0}, {Fail, "open", 0},
        {Allow, "open", 0, false}}},
      {"late failures of calls admitted before opening",
       {{FailRL, "open", 0}, {Fail, "open", 1}, {Fail, "open", 2}, {Fail, "open", 0}}},
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    CircuitBreaker breaker(90.0, 3, [&] { return clock.monotonic(); });
    int i = 0;
    for (const auto& s : c.steps) {
      bool allowed = true;
      switch (s.ev) {
        case Ok: breaker.record_success(); break;
        case Fail: breaker.record_failure(false); break;
        case FailRL: breaker.record_failure(true); break;
        case Inconclusive: breaker.record_inconclusive(); break;
        // The one event that moves an expired breaker from open to half-open. Passing time alone
        // does not change state(), which is why the Wait90 steps still expect "open".
        case Allow: allowed = breaker.allow(); break;
        case Wait90: clock.advance(90); break;
        case Wait89: clock.advance(89); break;
      }
      EXPECT_EQ(breaker.state(), s.state) << c.name << " step " << i;
      EXPECT_EQ(breaker.error_count(), s.errors) << c.name << " step " << i;
      EXPECT_EQ(allowed, s.allowed) << c.name << " step " << i;
      ++i;
    }
  }
}

TEST(CircuitBreaker, RetryAfterCountsDownInWholeSeconds) {
  core::FakeClock clock;
  CircuitBreaker breaker(90.0, 3, [&] { return clock.monotonic(); });
  EXPECT_EQ(breaker.retry_after(), 0);
  // A rate limit opens the breaker on the first report, whatever the error count, and the 90 s
  // start here.
  breaker.record_failure(true);
  EXPECT_EQ(breaker.retry_after(), 90);
  EXPECT_TRUE(breaker.is_open());
  clock.advance(0.5);
  // Part seconds are rounded up: 89.5 s left reads 90, and below 0.6 s left reads 1. A caller that
  // waits the reported time therefore does not come back too early.
  EXPECT_EQ(breaker.retry_after(), 90);
  clock.advance(88.9);
  EXPECT_EQ(breaker.retry_after(), 1);
  // 0.5 + 88.9 + 0.6 makes 90 s, so the cooldown is over. is_open() already answers false although
  // no caller has been admitted as a probe yet.
  clock.advance(0.6);
  EXPECT_FALSE(breaker.is_open());
  EXPECT_EQ(breaker.retry_after(), 0);
  EXPECT_TRUE(breaker.allow());
  EXPECT_EQ(breaker.retry_after(), 0);  // half-open is not open
}

// A probe that ends without a verdict must not leave the breaker half-open, because that state
// refuses further callers. It goes back to open with a full cooldown counted from the probe, not
// from the first opening.
TEST(CircuitBreaker, InconclusiveProbeReopensAndRestartsCooldown) {
  core::FakeClock clock;
  CircuitBreaker breaker(90.0, 3, [&] { return clock.monotonic(); });
  breaker.record_failure(true);
  clock.advance(90);
  ASSERT_TRUE(breaker.allow());
  breaker.record_inconclusive();
  EXPECT_EQ(breaker.state(), "open");
  EXPECT_EQ(breaker.retry_after(), 90);
  // 60 s after the probe the breaker still refuses, and at 60 + 30 = 90 s it admits the next
  // probe.
  clock.advance(60);
  EXPECT_FALSE(breaker.allow());
  clock.advance(30);
  EXPECT_TRUE(breaker.allow());  // not refused for good
  breaker.record_success();
  EXPECT_EQ(breaker.state(), "closed");
}

TEST(Gateway, RateLimitRecognition) {
  // Neither its base class nor its message "blocked" hints at a rate limit, so the type name is
  // the one thing left to recognise it by.
  struct TooManyRateLimitProblem : std::runtime_error {
    TooManyRateLimitProblem() : std::runtime_error("blocked") {}
  };
  // The message is matched without regard to case and anywhere in the text. Being a YahooError is
  // not enough, as "HTTP 500" shows. A thrown value that is no std::exception and a null pointer
  // both have to answer false instead of failing.
  struct Case { std::exception_ptr error; bool expected; };
  const Case cases[] = {
      {std::make_exception_ptr(RateLimitedError("x")), true},
      {std::make_exception_ptr(TooManyRateLimitProblem()), true},  // by the kind's name
      {std::make_exception_ptr(std::runtime_error("HTTP 429")), true},
      {std::make_exception_ptr(std::runtime_error("Edge: TOO MANY REQUESTS\r\n")), true},
      {std::make_exception_ptr(std::runtime_error("Rate Limit exceeded")), true},
      {std::make_exception_ptr(std::runtime_error("timeout after 8 s")), false},
      {std::make_exception_ptr(YahooError("HTTP 500")), false},
      {std::make_exception_ptr(42), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rate_limit_error(c.error), c.expected);
}

TEST(Gateway, PriceHelpers) {
  EXPECT_DOUBLE_EQ(round_price(1234.567891), 1234.5679);
  EXPECT_DOUBLE_EQ(round_price(0.5), 0.5);
  // Four fixed decimals would turn this price into 0.0065, so small prices keep more digits than
  // large ones.
  EXPECT_DOUBLE_EQ(round_price(0.006512345678), 0.00651235);
  // The arguments are open, high and low. An open of 18.37 lies below the low of 19.30 and is
  // dropped, while a missing bound, as in the next case, is not held against the open.
  EXPECT_EQ(consistent_open(18.37, 19.64, 19.30), std::nullopt);
  EXPECT_EQ(consistent_open(19.5, std::nullopt, 19.3), 19.5);
  EXPECT_EQ(consistent_open(19.3, 19.64, 19.3), 19.3);  // bounds included
  EXPECT_EQ(consistent_open(std::nullopt, 2.0, 1.0), std::nullopt);
  EXPECT_EQ(num(core::json(2.123456)), 2.1235);
  // Text is not converted, even when it reads as a number.
  EXPECT_EQ(num(core::json("2.5")), std::nullopt);
  EXPECT_EQ(num(core::json(nullptr)), std::nullopt);
  EXPECT_TRUE(is_batchable("GCQ26.CMX"));
  EXPECT_FALSE(is_batchable("GC=F"));
  EXPECT_FALSE(is_batchable(""));
}

TEST(Gateway, QuoteDayIsTheExchangeLocalDate) {
  // 2026-12-02 03:00 UTC is 2026-12-01 22:00 in New York.
  struct Case { core::json row; std::optional<std::string> day; };
  // The offset is in milliseconds: -18000000 is five hours back, which moves 03:00 UTC to the
  // previous day. Without an offset the UTC date is used. A missing time, or one given as text,
  // yields no day.
  const Case cases[] = {
      {{{"regularMarketTime", 1796180400}, {"gmtOffSetMilliseconds", -18000000}}, "2026-12-01"},
      {{{"regularMarketTime", 1796180400}}, "2026-12-02"},
      {{{"regularMarketTime", "1796180400"}}, std::nullopt},
      {{{"gmtOffSetMilliseconds", 0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_day(c.row), c.day) << c.row.dump();
}

TEST(Gateway, InteractiveCallsNeverWaitAndDeclineWithoutToken) {
  FakeTime t;
  YahooGateway gw(t.options());
  int ran = 0;
  // EXPECT_EQ takes its arguments by reference, so ran is read for the comparison after the call
  // has incremented it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gw.call([&] { return ++ran; }), ran);
  // The 21st call finds the bucket empty and returns nothing. The function is not run, and the
  // breaker does not count the refusal as a failure.
  EXPECT_EQ(gw.call([&] { return ++ran; }), std::nullopt);
  EXPECT_EQ(ran, 20);
  EXPECT_TRUE(t.sleeps.empty());
  EXPECT_EQ(gw.breaker().state(), "closed");
}

// An empty bucket makes a non-interactive call either sleep until its token is due or decline at
// once when that would exceed the budget of its priority.
TEST(Gateway, BulkWaitsForTheRefillWithinItsBudget) {
  FakeTime t;
  YahooGateway gw(t.options());
  while (gw.bucket().try_take(PRIORITY_INTERACTIVE)) {
  }
  // Bulk needs more than 11 tokens: 11 + 1e-9 at 2 per second is about 5.5 s of waiting.
  EXPECT_EQ(gw.call([] { return 1; }, PRIORITY_BULK), 1);
  // A single sleep shows that the computed wait is enough, with no second round for a tiny
  // remainder.
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_NEAR(t.sleeps[0], 5.5, 1e-6);
  // Preload waits 5 s at most: refilling 6 + 1e-9 tokens at 1 per second takes longer, so it
  // declines without sleeping.
  FakeTime slow;
  YahooGateway slow_gw(slow.options(20, 1.0));
  while (slow_gw.bucket().try_take(PRIORITY_INTERACTIVE)) {
  }
  EXPECT_EQ(slow_gw.call([] { return 1; }, PRIORITY_PRELOAD), std::nullopt);
  EXPECT_TRUE(slow.sleeps.empty());
}

// At 1000 tokens per second the 11 tokens bulk needs are back after about 0.011 s. The gateway
// sleeps MIN_WAIT_STEP instead, so it does not spin through tiny waits.
TEST(Gateway, MinimumWaitStep) {
  FakeTime t;
  YahooGateway gw(t.options(20, 1000.0));
  while (gw.bucket().try_take(PRIORITY_INTERACTIVE)) {
  }
  EXPECT_EQ(gw.call([] { return 1; }, PRIORITY_BULK), 1);
  ASSERT_FALSE(t.sleeps.empty());
  EXPECT_DOUBLE_EQ(t.sleeps[0], MIN_WAIT_STEP);
}

TEST(Gateway, RetriedRateLimitSleepsJitteredDelaysThenRaises) {
  FakeTime t;
  // One value per retry: the lowest jitter, the highest and the middle.
  t.randoms = {0.0, 1.0, 0.5};
  // Capacity 30 leaves bulk enough tokens for all four attempts, so no token wait mixes with the
  // retry delays in t.sleeps.
  YahooGateway gw(t.options(30, 6.0));
  int attempts = 0;
  try {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // as returning void. The same holds for the throwing lambdas further down.
    gw.call([&]() -> int {
      ++attempts;
      throw std::runtime_error("Edge: too MANY requests");
    }, PRIORITY_BULK);
    FAIL() << "expected RateLimitedError";
  } catch (const RateLimitedError& e) {
    EXPECT_STREQ(e.what(), "Edge: too MANY requests");
    // The original error is chained.
    try {
      std::rethrow_if_nested(e);
      FAIL() << "expected a nested error";
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(), "Edge: too MANY requests");
    }
  }
  // One first attempt plus one for each of the three retry delays.
  EXPECT_EQ(attempts, 4);
  ASSERT_EQ(t.sleeps.size(), 3u);
  // The factor runs from 0.75 to 1.25 as the random value runs from 0 to 1. Base delays of 2, 6
  // and 18 s give 2 * 0.75 = 1.5, 6 * 1.25 = 7.5 and 18 * 1.0 = 18.
  const double expected[] = {1.5, 7.5, 18.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(t.sleeps[i], expected[i], 1e-9);
    EXPECT_GE(t.sleeps[i], RETRY_DELAYS[i] * 0.75);
    EXPECT_LE(t.sleeps[i], RETRY_DELAYS[i] * 1.25);
  }
  EXPECT_TRUE(gw.cooldown_active());
  // Still the full 90 s although 27 s were slept between the attempts: the breaker is told once,
  // after the last attempt, and not at the first rate limit.
  EXPECT_EQ(gw.retry_after(), 90);
  // While open, calls decline without running.
  EXPECT_EQ(gw.call([&] { return ++attempts; }, PRIORITY_INTERACTIVE), std::nullopt);
  EXPECT_EQ(attempts, 4);
}

TEST(Gateway, InteractiveRateLimitRaisesAtOnce) {
  FakeTime t;
  YahooGateway gw(t.options());
  int attempts = 0;
  // The YahooError is recognised by its text and raised as RateLimitedError. Interactive calls get
  // one attempt and no retry delay.
  EXPECT_THROW(gw.call([&]() -> int { ++attempts; throw YahooError("HTTP 429"); }),
               RateLimitedError);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(t.sleeps.empty());
  EXPECT_EQ(gw.breaker().state(), "open");
}

TEST(Gateway, OtherErrorsPropagateUnchangedAndCountOnce) {
  FakeTime t;
  YahooGateway gw(t.options(30, 6.0));
  int attempts = 0;
  EXPECT_THROW(gw.call([&]() -> int { ++attempts; throw YahooError("HTTP 500"); }, PRIORITY_PRELOAD),
               YahooError);
  EXPECT_EQ(attempts, 4);
  // Four failed attempts of one call count as one error. Counting each attempt would reach the
  // threshold of three within a single call.
  EXPECT_EQ(gw.breaker().error_count(), 1);
  // A later success within the retries counts as a success.
  attempts = 0;
  // Fails twice and returns 7 on the third attempt. The success also clears the error left by the
  // call above.
  EXPECT_EQ(gw.call([&] {
    if (++attempts < 3) throw YahooError("HTTP 502");
    return 7;
  }, PRIORITY_BULK), 7);
  EXPECT_EQ(gw.breaker().error_count(), 0);
}

TEST(Gateway, RetryStopsWhenNoTokenComesOnALaterAttempt) {
  FakeTime t;
  YahooGateway gw(t.options(20, 0.0));  // never refills
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(gw.bucket().try_take(PRIORITY_INTERACTIVE));
  // 12 tokens: bulk gets exactly one (needs more than 11), then no token for the retry.
  int attempts = 0;
  // When the retry gets no token, the caller receives the error of the first attempt rather than
  // an empty result, because the function did run.
  EXPECT_THROW(gw.call([&]() -> int { ++attempts; throw YahooError("HTTP 503"); }, PRIORITY_BULK),
               YahooError);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(gw.breaker().error_count(), 1);
}

TEST(Gateway, DeclinedHalfOpenProbeIsHandedBack) {
  FakeTime t;
  // Without refill the drained bucket stays empty while the 90 s cooldown passes. At 2 tokens per
  // second it would be full again and the probe would not be declined.
  YahooGateway gw(t.options(20, 0.0));
  gw.breaker().record_failure(true);
  while (gw.bucket().try_take(PRIORITY_INTERACTIVE)) {
  }
  t.advance(90);
  EXPECT_EQ(gw.call([] { return 1; }), std::nullopt);  // admitted as probe, but no token
  // Had the declined call kept the probe place, the breaker would stay half-open and refuse here.
  EXPECT_TRUE(gw.breaker().allow());                    // the next caller may probe
}

TEST(Gateway, StandsDownWhileTheRefreshLockIsFresh) {
  TempDir dir;
  const auto lock = dir / "refresh.lock";
  // The temporary stream is closed at the end of this statement, before the modification time is
  // set below. A later write would replace that time.
  std::ofstream(lock) << "{\"pid\": 1}";
  // A whole-second modification time keeps the age arithmetic exact.
  const double mtime = 1'790'000'000.0;
  std::error_code ec;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // instead of passed as a bare number.
  std::filesystem::last_write_time(
      lock, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1'790'000'000}}), ec);
  ASSERT_FALSE(ec) << ec.message();

  struct Case { double age; std::string_view priority; bool runs; };
  // A lock is fresh up to and including 1800 s of age and ignored from 1801 s. Interactive calls
  // run even beside a lock 10 s old.
  const Case cases[] = {
      {10, PRIORITY_PRELOAD, false},    {1800, PRIORITY_BULK, false},
      {1801, PRIORITY_PRELOAD, true},   {1801, PRIORITY_BULK, true},
      {10, PRIORITY_INTERACTIVE, true},
  };
  for (const auto& c : cases) {
    FakeTime t;
    // The lock's age is taken from the wall clock, so only that one is set. The monotonic clock
    // stands still, and no refill can hide a token that was taken.
    t.clock.set(mtime + c.age);
    auto o = t.options();
    o.lock_path = lock;
    YahooGateway gw(o);
    const double before = gw.bucket().tokens();
    auto r = gw.call([] { return 1; }, c.priority);
    EXPECT_EQ(r.has_value(), c.runs) << c.age << " " << c.priority;
    if (!c.runs) {
      EXPECT_DOUBLE_EQ(gw.bucket().tokens(), before);  // no token taken
    }
  }
  // Without the file nothing stands down.
  FakeTime t;
  auto o = t.options();
  o.lock_path = dir / "missing.lock";
  YahooGateway gw(o);
  EXPECT_TRUE(gw.call([] { return 1; }, PRIORITY_BULK));
}

TEST(Gateway, BatchQuotesInChunksOfFifty) {
  FakeTime t;
  std::vector<std::vector<std::string>> batches;
  auto o = t.options();
  // Stands in for the quote endpoint: it records which symbols came in each request and answers
  // every one of them with the same price and time.
  o.json_fetcher = [&](const std::string& path, const auto& params) {
    EXPECT_EQ(path, "/v7/finance/quote");
    EXPECT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].first, "symbols");
    std::vector<std::string> syms;
    std::string s = params[0].second;
    // Splits at commas. For "A,B" p goes 0, 2, 4 and the loop ends past size 3. Allowing p == size
    // keeps an empty last piece, so a trailing comma would show up as an extra symbol.
    for (std::size_t p = 0; p <= s.size();) {
      auto e = s.find(',', p);
      if (e == std::string::npos) e = s.size();
      syms.push_back(s.substr(p, e - p));
      p = e + 1;
    }
    batches.push_back(syms);
    core::json rows = core::json::array();
    for (const auto& sym : syms)
      rows.push_back({{"symbol", sym}, {"regularMarketPrice", 10.123456},
                      {"regularMarketTime", 1796152980}, {"gmtOffSetMilliseconds", -18000000}});
    return core::json{{"quoteResponse", {{"result", rows}, {"error", nullptr}}}};
  };
  YahooGateway gw(o);
  std::vector<std::string> symbols;
  for (int i = 0; i < 120; ++i) symbols.push_back("S" + std::to_string(i) + ".CME");
  symbols.push_back("S0.CME");   // repeated
  symbols.push_back("GC=F");     // never batched
  QuoteStatus status;
  auto rows = gw.quotes(symbols, PRIORITY_INTERACTIVE, &status);
  // 122 names go in. The repeat and "GC=F" drop out, and the remaining 120 are sent as 50 + 50 +
  // 20.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 50u);
  EXPECT_EQ(batches[1].size(), 50u);
  EXPECT_EQ(batches[2].size(), 20u);
  EXPECT_EQ(batches[0][0], "S0.CME");
  EXPECT_EQ(rows.size(), 120u);
  EXPECT_EQ(rows.at("S7.CME").price, 10.1235);
  EXPECT_EQ(rows.at("S7.CME").day, "2026-12-01");
  EXPECT_TRUE(status.ran);
  EXPECT_FALSE(status.declined);
  EXPECT_FALSE(status.rate_limited);

  batches.clear();
  // All flags start true to show that quotes() resets them even when no symbol can be batched and
  // no request is made.
  QuoteStatus none{true, true, true};
  EXPECT_TRUE(gw.quotes({"GC=F", "CL=F", ""}, PRIORITY_INTERACTIVE, &none).empty());
  EXPECT_TRUE(batches.empty());
  EXPECT_FALSE(none.ran || none.declined || none.rate_limited);
}

TEST(Gateway, BatchQuoteStatusFlags) {
  // quotes() does not let fetch errors out: it returns no rows and reports the reason through the
  // flags. A rate limit sets declined as well as rate_limited, while an empty or oddly shaped
  // answer still counts as having run.
  struct Case { const char* name; std::function<core::json()> answer; QuoteStatus expected; };
  const std::vector<Case> cases = {
      {"ran, nothing usable", [] { return core::json{{"quoteResponse", {{"result", core::json::array()}}}}; },
       {true, false, false}},
      {"odd envelope counts as empty", [] { return core::json::array(); }, {true, false, false}},
      {"rate limited", []() -> core::json { throw RateLimitedError("HTTP 429"); }, {false, true, true}},
      {"other failure", []() -> core::json { throw YahooError("HTTP 500"); }, {false, true, false}},
  };
  for (const auto& c : cases) {
    // A new gateway per case, because the rate limit case leaves its breaker open and would make
    // the next case decline.
    FakeTime t;
    auto o = t.options();
    o.json_fetcher = [&](const std::string&, const auto&) { return c.answer(); };
    YahooGateway gw(o);
    QuoteStatus s;
    EXPECT_TRUE(gw.quotes({"GCQ26.CMX"}, PRIORITY_INTERACTIVE, &s).empty()) << c.name;
    EXPECT_EQ(s.ran, c.expected.ran) << c.name;
    EXPECT_EQ(s.declined, c.expected.declined) << c.name;
    EXPECT_EQ(s.rate_limited, c.expected.rate_limited) << c.name;
  }
  // Declined by the gateway (breaker open): declined only.
  FakeTime t;
  auto o = t.options();
  int fetched = 0;
  o.json_fetcher = [&](const std::string&, const auto&) { ++fetched; return core::json::object(); };
  YahooGateway gw(o);
  gw.breaker().record_failure(true);
  QuoteStatus s;
  gw.quotes({"GCQ26.CMX"}, PRIORITY_INTERACTIVE, &s);
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(s.declined);
  // rate_limited describes the answer to this request, so a call held back by an already open
  // breaker leaves it false.
  EXPECT_FALSE(s.ran || s.rate_limited);
}

TEST(Gateway, BatchQuoteRowsFromARealisticAnswer) {
  std::string text;
  std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) + "/gateway/quote_batch.json");
  text.assign(std::istreambuf_iterator<char>(in), {});
  FakeTime t;
  auto o = t.options();
  o.json_fetcher = [&](const std::string&, const auto&) { return *core::parse_json(text); };
  YahooGateway gw(o);
  auto rows = gw.quotes({"GCG27.CMX", "SIH27.CMX", "HGH27.CMX", "CLF27.NYM", "6JZ26.CME"});
  ASSERT_EQ(rows.size(), 4u);  // HGH27 has no price
  EXPECT_EQ(rows.at("GCG27.CMX"),
            (QuoteRow{"2026-12-01", 2816.7, 2812.0, 2820.0, 2808.5, "REGULAR"}));
  EXPECT_EQ(rows.at("SIH27.CMX"),
            (QuoteRow{"2026-12-01", 33.123, std::nullopt, std::nullopt, std::nullopt, "CLOSED"}));
  EXPECT_EQ(rows.at("CLF27.NYM").open, std::nullopt);  // open outside the day's range
  EXPECT_EQ(rows.at("6JZ26.CME").price, 0.00651235);
  EXPECT_EQ(rows.at("6JZ26.CME").day, "2026-12-01");
  EXPECT_EQ(rows.at("6JZ26.CME").state, std::nullopt);
  // Missing values are written as null and not left out, and the key order is part of the
  // comparison.
  EXPECT_EQ(core::dump_json(to_json(rows.at("SIH27.CMX"))),
            "{\"day\": \"2026-12-01\", \"price\": 33.123, \"open\": null, \"high\": null, "
            "\"low\": null, \"state\": \"CLOSED\"}");
}

// A factory that throws must not settle the matter: session() returns null once and tries again at
// the next request. After a success the client is kept and shared.
TEST(Gateway, SessionFactoryRetriedUntilItSucceedsThenShared) {
  std::atomic<int> calls{0};
  GatewayOptions o;
  o.session_factory = [&]() -> std::shared_ptr<core::HttpClient> {
    if (++calls == 1) throw std::runtime_error("no TLS");
    return core::make_plain_client("test");
  };
  YahooGateway gw(o);
  EXPECT_EQ(gw.session(), nullptr);
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<core::HttpClient>> got(8);
  // Each thread writes its own slot, so the vector needs no lock. i is captured by value because
  // the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = gw.session(); });
  for (auto& th : threads) th.join();
  // One failed and one successful call: the eight threads together cause a single creation.
  EXPECT_EQ(calls, 2);
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(got[0], nullptr);
  YahooGateway without(GatewayOptions{});
  EXPECT_EQ(without.session(), nullptr);
}

TEST(Gateway, ProcessWideInstanceIsReplacedByConfigure) {
  // The qualified name is needed because both using directives are in effect, which makes a bare
  // gateway ambiguous between the namespace and the function.
  auto first = gateway::gateway();
  EXPECT_EQ(first, gateway::gateway());
  EXPECT_DOUBLE_EQ(first->bucket().capacity(), 20.0);
  auto gen = configure(generator_profile(30, 6.0, nullptr));
  EXPECT_EQ(gateway::gateway(), gen);
  EXPECT_DOUBLE_EQ(gateway::gateway()->bucket().capacity(), 30.0);
  EXPECT_DOUBLE_EQ(first->bucket().capacity(), 20.0);  // earlier holders keep theirs
  auto live = live_profile("ff_data/refresh.lock", nullptr);
  EXPECT_DOUBLE_EQ(live.capacity, LIVE_RATE_CAPACITY);
  EXPECT_EQ(live.lock_path, std::filesystem::path("ff_data/refresh.lock"));
  // The instance is shared by the whole process, so the default is put back for tests that run
  // later.
  configure(default_profile());
}

// Many threads through one gateway: every fetch must be able to run at the same moment as all
// the others (a lock held around the fetch would deadlock the latch), and the bookkeeping adds
// up afterwards. Run under ThreadSanitizer with -DORVANTA_TSAN=ON.
TEST(Gateway, ThreadsShareOneGatewayWithoutHoldingLocksWhileFetching) {
  constexpr int kThreads = 6;
  GatewayOptions o;
  o.capacity = 1000;
  // With no refill the tokens left at the end depend on the number of calls alone and not on how
  // long the threads took.
  o.refill_per_sec = 0;
  o.sleep = [](double) {};
  o.json_fetcher = [](const std::string&, const auto& params) {
    return core::json{{"quoteResponse",
                       {{"result", core::json::array({{{"symbol", params[0].second},
                                                       {"regularMarketPrice", 1.0},
                                                       {"regularMarketTime", 1796152980}}})}}}};
  };
  YahooGateway gw(o);
  std::latch together(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // First: all threads inside a fetch at once.
      gw.call([&] {
        together.count_down();
        // Polls the latch instead of blocking on it: 20000 rounds of 0.5 ms limit the wait to
        // roughly ten seconds if the other threads do not arrive.
        for (int spin = 0; spin < 20000 && !together.try_wait(); ++spin)
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        return 0;
      }, i % 2 ? PRIORITY_BULK : PRIORITY_INTERACTIVE);
      // Then a mix of calls, quotes and breaker reads.
      for (int k = 0; k < 40; ++k) {
        gw.call([&] { return k; }, PRIORITY_PRELOAD);
        gw.quotes({"S" + std::to_string(i) + ".CME"});
        (void)gw.cooldown_active();
        (void)gw.retry_after();
        (void)gw.session();
      }
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(together.try_wait());
  EXPECT_EQ(done, kThreads);
  EXPECT_EQ(gw.breaker().state(), "closed");
  // Each thread takes 1 + 40 + 40 = 81 tokens, for the first call, the preload calls and the
  // quotes. Six threads take 486 and leave 514.
  EXPECT_NEAR(gw.bucket().tokens(), 1000 - kThreads * 81, 1e-9);
}
