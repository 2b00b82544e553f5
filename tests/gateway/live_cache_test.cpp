/*
 * Checks the cache that answers live quotes from memory and fetches what has gone stale in one
 * batch. Requests go through get or get_many, and a Harness supplies a scripted fetch, records the
 * symbols of each batch and controls the time. Most tests compare the number of recorded batches
 * with the time passed, since a request that may not fetch is still answered, with the last known
 * row or an empty one. Fetches are held back by fresh rows, symbols asked for recently, a batch
 * already running, an empty token bucket or an open breaker.
 */
#include "gateway/live_cache.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

using namespace orvanta;
using namespace orvanta::gateway;

namespace {

// A usable row around one price: for 100 the open is 99, the high 101 and the low 98.
QuoteRow row(double price, std::string day = "2026-12-01") {
  return QuoteRow{std::move(day), price, price - 1, price + 1, price - 2, "REGULAR"};
}

// A cache on fake time whose fetch answers from a script and records every call.
struct Harness {
  double now = 1000.0;
  double tick = 0;  // added to the time at every clock reading
  std::mutex clock_mu;  // pollers on several threads read the fake clock at once
  // Written without a lock, so the harness relies on the cache not running two fetches at once.
  // Tests with threads join them before reading it.
  std::vector<std::vector<std::string>> calls;
  std::function<std::map<std::string, QuoteRow>(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>& symbols) {
        std::map<std::string, QuoteRow> out;
        for (const auto& s : symbols) out[s] = row(100);
        return out;
      };
  // Declared last because its callbacks use the members above through this: they exist before the
  // cache is built and are destroyed after it. For the same reason a Harness must not change its
  // address.
  LiveQuoteCache cache{[this](const std::vector<std::string>& symbols, std::string_view) {
                         calls.push_back(symbols);
                         return answer(symbols);
                       },
                       LIVE_TTL_SECONDS, [this] {
                         std::lock_guard lock(clock_mu);
                         return now += tick;
                       }};
};

// The symbols in the order of the answer, which need not be the order asked.
std::vector<std::string> keys(const QuoteViews& views) {
  std::vector<std::string> out;
  for (const auto& [k, v] : views) out.push_back(k);
  return out;
}

}  // namespace

TEST(LiveQuoteCache, FreshForTenSeconds) {
  Harness h;
  EXPECT_EQ(h.cache.get("GCQ26.CMX").price, 100.0);
  h.now += 5;
  EXPECT_EQ(h.cache.get("GCQ26.CMX").price, 100.0);
  EXPECT_EQ(h.calls.size(), 1u);
  h.now += 5;  // exactly 10 s after the store: stale
  h.cache.get("GCQ26.CMX");
  EXPECT_EQ(h.calls.size(), 2u);
}

TEST(LiveQuoteCache, RepeatedSymbolsAnsweredOnceFetchedOnce) {
  Harness h;
  auto views = h.cache.get_many({"A", "B", "A"});
  EXPECT_EQ(keys(views), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.calls[0], (std::vector<std::string>{"A", "B"}));
}

TEST(LiveQuoteCache, FreshSymbolsFirstAndOnlyStaleOnesFetched) {
  Harness h;
  h.cache.get("B");
  auto views = h.cache.get_many({"A", "B", "C"});
  // B is still fresh and comes first. The stale A and C follow in the order asked, so callers must
  // match rows by symbol and not by position.
  EXPECT_EQ(keys(views), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(h.calls.back(), (std::vector<std::string>{"A", "C"}));
}

TEST(LiveQuoteCache, NeverFetchedSymbolIsAllNull) {
  Harness h;
  h.answer = [](const std::vector<std::string>&) { return std::map<std::string, QuoteRow>{}; };
  // The caller gets a row with empty fields, not an error, for a symbol that has no stored data.
  EXPECT_EQ(h.cache.get("ZZ=F"), QuoteRow{});
  EXPECT_EQ(core::dump_json(to_json(h.cache.get("ZZ=F"))),
            "{\"day\": null, \"price\": null, \"open\": null, \"high\": null, \"low\": null, "
            "\"state\": null}");
}

TEST(LiveQuoteCache, StoreRules) {
  Harness h;
  h.cache.get("A");  // A = 100
  // Past the 10 s window, so A is asked for again and the script below can try to overwrite it.
  h.now += 11;
  h.answer = [](const std::vector<std::string>&) {
    std::map<std::string, QuoteRow> out;
    out["A"] = QuoteRow{std::nullopt, 5.0, {}, {}, {}, {}};  // no day: not stored
    out["B"] = QuoteRow{"", 6.0, {}, {}, {}, {}};            // empty day: not stored
    out["X"] = row(7);                                        // not asked for: stored
    return out;
  };
  auto views = h.cache.get_many({"A", "B"});
  EXPECT_EQ(views[0].second.price, 100.0);  // last known
  EXPECT_EQ(views[1].second, QuoteRow{});
  EXPECT_EQ(h.cache.get("X").price, 7.0);
  // One fetch for A at the start and one for A and B. Reading X adds none, because its row was
  // stored with the second batch.
  EXPECT_EQ(h.calls.size(), 1u + 1u);  // X was fresh
}

TEST(LiveQuoteCache, RateLimitOpensTheCooldown) {
  Harness h;
  h.cache.get("A");
  h.now += 11;
  h.answer = [](const std::vector<std::string>&) -> std::map<std::string, QuoteRow> {
    throw RateLimitedError("Yahoo rate limit (batch quote)");
  };
  // The error does not reach the caller. It opens the breaker, and the stale row from before is
  // returned.
  EXPECT_EQ(h.cache.get("A").price, 100.0);  // the tripping request answers last known
  EXPECT_TRUE(h.cache.cooldown_active());
  EXPECT_EQ(h.cache.retry_after(), 90);
  const std::size_t calls = h.calls.size();
  // Steps of 11 s keep A stale at every turn, so the open breaker alone prevents a fetch. elapsed
  // runs from 11 to 88 and the remaining time from 79 down to 2.
  for (int elapsed = 11; elapsed < 90; elapsed += 11) {
    h.now += 11;
    EXPECT_EQ(h.cache.get_many({"A", "B"})[0].second.price, 100.0);
    EXPECT_EQ(h.cache.retry_after(), 90 - elapsed);
  }
  EXPECT_EQ(h.calls.size(), calls);  // no fetch during the cooldown
}

TEST(LiveQuoteCache, HalfOpenProbe) {
  // state is what the breaker shows after the one fetch admitted at the end of the cooldown. An
  // answer without rows proves nothing and reopens it. A row that has a day is enough to close it,
  // even without a price.
  struct Case { const char* name; std::map<std::string, QuoteRow> probe; const char* state; };
  const std::vector<Case> cases = {
      {"empty probe reopens", {}, "open"},
      {"one usable row closes", {{"A", row(101)}}, "closed"},
      {"a row without price still closes", {{"A", QuoteRow{"2026-12-01", {}, {}, {}, {}, {}}}}, "closed"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.answer = [](const std::vector<std::string>&) -> std::map<std::string, QuoteRow> {
      throw RateLimitedError("429");
    };
    h.cache.get("A");
    // Exactly the cooldown, so the next get is admitted as the probe.
    h.now += 90;
    h.answer = [&](const std::vector<std::string>&) { return c.probe; };
    h.cache.get("A");
    EXPECT_EQ(h.cache.breaker().state(), c.state) << c.name;
    if (std::string(c.state) == "open") {
      EXPECT_EQ(h.cache.retry_after(), 90) << c.name;  // the cooldown starts again
    }
  }
}

TEST(LiveQuoteCache, OtherFailuresCountTowardsTheThreshold) {
  Harness h;
  h.answer = [](const std::vector<std::string>&) -> std::map<std::string, QuoteRow> {
    throw std::runtime_error("HTTP 500");
  };
  // Time stands still here. A failed fetch does not hold the symbol back as an unanswered one
  // does, otherwise the third get would not reach the breaker and open it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(h.cache.cooldown_active());
    h.cache.get("A");
  }
  EXPECT_TRUE(h.cache.cooldown_active());
}

TEST(LiveQuoteCache, EmptyBucketAnswersFromMemory) {
  Harness h;
  h.answer = [](const std::vector<std::string>&) { return std::map<std::string, QuoteRow>{}; };
  // A different symbol each time, because one that was just asked for without an answer would not
  // be fetched again in this window. The 20 fetches use up the bucket.
  for (int i = 0; i < 20; ++i) h.cache.get("S" + std::to_string(i));
  EXPECT_EQ(h.calls.size(), 20u);
  h.cache.get("LAST");
  EXPECT_EQ(h.calls.size(), 20u);
  // Finding no token is not a failure, so the breaker stays untouched.
  EXPECT_EQ(h.cache.breaker().state(), "closed");
  EXPECT_EQ(h.cache.breaker().error_count(), 0);
  // One token pays for a whole batch.
  h.now += 0.5;
  h.cache.get_many({"X1", "X2", "X3"});
  EXPECT_EQ(h.calls.size(), 21u);
  EXPECT_EQ(h.calls.back().size(), 3u);
}

TEST(LiveQuoteCache, ConcurrentCallerDoesNotWaitForTheRunningBatch) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  h.answer = [&](const std::vector<std::string>& symbols) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting releases mu, which lets the main thread see inside and later set release while the
    // fetch is still running.
    cv.wait(lock, [&] { return release; });
    std::map<std::string, QuoteRow> out;
    for (const auto& s : symbols) out[s] = row(100);
    return out;
  };
  std::thread first([&] { h.cache.get("A"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  // The batch is running: this caller answers at once with what is in memory.
  auto views = h.cache.get_many({"A", "B"});
  // A is being fetched and B is not known yet, so both rows are empty. The caller neither waits
  // nor starts a second batch for B.
  EXPECT_EQ(views[0].second, QuoteRow{});
  EXPECT_EQ(views[1].second, QuoteRow{});
  {
    std::lock_guard lock(mu);
    // Set under the mutex so the change cannot fall between the fetch's check of release and its
    // going to sleep, which would lose the wake-up.
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.cache.get("A").price, 100.0);
  EXPECT_EQ(h.calls.size(), 1u);
}

TEST(LiveQuoteCache, ManyPollersShareOneBatchPerWindow) {
  // Fake time stands still: all pollers ask within one 10 s window.
  Harness h;
  std::atomic<int> answered{0};
  std::vector<std::thread> pollers;
  std::vector<std::string> symbols;
  for (int i = 0; i < 40; ++i) symbols.push_back("S" + std::to_string(i) + ".CME");
  for (int t = 0; t < 8; ++t)
    pollers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (h.cache.get_many(symbols).size() == symbols.size()) ++answered;
    });
  for (auto& p : pollers) p.join();
  // 8 pollers with 50 requests each. Those that arrive during the batch also get one entry per
  // symbol, even if it is still empty.
  EXPECT_EQ(answered, 400);
  EXPECT_EQ(h.calls.size(), 1u);
}

TEST(LiveQuoteCache, SymbolsTheFetchDoesNotAnswerAreAskedOncePerWindow) {
  Harness h;
  h.answer = [](const std::vector<std::string>& symbols) {
    std::map<std::string, QuoteRow> out;
    for (const auto& s : symbols)
      if (s != "DEAD") out[s] = row(100);
    return out;
  };
  for (int second = 0; second < 60; ++second, h.now += 1) {
    auto views = h.cache.get_many({"A", "DEAD"});
    EXPECT_EQ(views.size(), 2u);
    EXPECT_EQ(views.back().second, QuoteRow{});
  }
  // Batches go out at seconds 0, 10, 20, 30, 40 and 50. If DEAD counted as stale whenever it has
  // no row, it would cause a fetch every second.
  EXPECT_EQ(h.calls.size(), 6u);
  for (auto call : h.calls) {
    // Sorted on a copy because the order within a batch may change: symbols left unanswered move
    // to the front.
    std::sort(call.begin(), call.end());
    EXPECT_EQ(call, (std::vector<std::string>{"A", "DEAD"}));
  }

  // A miss of a preload fetch, which the gateway may have declined, holds back only preload.
  h.answer = [](const std::vector<std::string>&) { return std::map<std::string, QuoteRow>{}; };
  h.cache.get_many({"NEW"}, PRIORITY_PRELOAD);
  h.cache.get_many({"NEW"}, PRIORITY_PRELOAD);
  EXPECT_EQ(h.calls.size(), 7u);
  // get without a priority is not bound by the preload miss and fetches again.
  h.cache.get("NEW");
  EXPECT_EQ(h.calls.size(), 8u);
}

TEST(LiveQuoteCache, OneBatchGoesStaleAsAWholeWhateverTheOrderAsked) {
  // The clock moves at every reading and the pollers ask in two orders: the symbols of one
  // batch must still go stale together, so every fetch asks for all of them.
  Harness h;
  // If each symbol got its own time of storing, their ages would differ by small steps, and a poll
  // at the edge of the window would fetch just some of them.
  h.tick = 0.001;
  std::vector<std::string> symbols;
  for (int i = 0; i < 40; ++i) symbols.push_back("S" + std::to_string(i) + ".CME");
  const std::vector<std::string> reversed(symbols.rbegin(), symbols.rend());
  for (int poll = 0; poll < 6000; ++poll, h.now += 0.01)
    h.cache.get_many(poll % 2 ? reversed : symbols);
  // The loop adds 60 s, and each clock reading adds another 0.001 s, so the number of 10 s windows
  // is given as a range.
  ASSERT_GE(h.calls.size(), 5u);
  EXPECT_LE(h.calls.size(), 7u);
  for (const auto& call : h.calls) EXPECT_EQ(call.size(), 40u);
}

TEST(LiveQuoteCache, WhatTheRateCapLeftOutGoesFirstNextTime) {
  // The fetch serves only the first two symbols it is asked for, as a rate cap would.
  Harness h;
  h.answer = [](const std::vector<std::string>& symbols) {
    std::map<std::string, QuoteRow> out;
    for (std::size_t i = 0; i < symbols.size() && i < 2; ++i) out[symbols[i]] = row(100);
    return out;
  };
  for (int second = 0; second < 30; ++second, h.now += 1) h.cache.get_many({"A", "B", "C", "D"});
  for (const auto& [symbol, view] : h.cache.get_many({"A", "B", "C", "D"}))
    EXPECT_EQ(view.price, 100.0) << symbol;
  ASSERT_GE(h.calls.size(), 2u);
  // The first batch asked for A, B, C, D and got A and B. Ten seconds later C and D lead, so the
  // cap of two now serves them. With an unchanged order they would never get a price.
  EXPECT_EQ(h.calls[1], (std::vector<std::string>{"C", "D", "A", "B"}));
}
