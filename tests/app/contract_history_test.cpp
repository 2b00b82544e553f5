#include <gtest/gtest.h>

#include <fstream>

#include "app/contract_history.hpp"
#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta;
using core::json;

namespace {

// The parsed date is dereferenced unchecked, so `day` must be a valid ISO date.
double ny(const char* day, int hour, int minute) {
  return core::zoned_to_epoch(*core::parse_iso_date(day), hour, minute, "America/New_York");
}

core::DailyBar bar(const std::string& date, double close, long long volume = 100) {
  return core::DailyBar{date, close, close, close, close, volume, std::nullopt, std::nullopt};
}

// Members are built in declaration order, so `dir` and `clock` must stay above `service`, which is
// constructed from them. The fetch lambda holds `this`; a copied or moved Fixture would still call
// into the old one.
struct Fixture {
  orvanta::testing::TempDir dir;
  core::FakeClock clock{ny("2026-09-10", 17, 26)};  // a Thursday, before the settle
  int fetches = 0;
  // Must be set before the first `get` that fetches: calling an empty std::function throws
  // std::bad_function_call.
  std::function<std::optional<core::Series>()> answer;
  app::ContractHistoryService service{dir.path(),
                                      [this](const std::string&, const std::string&, const std::string&) {
                                        ++fetches;
                                        return answer();
                                      },
                                      clock};
};

}  // namespace

TEST(ContractHistory, CachedUntilTheNextSettledSessionAndRetriedAfter600s) {
  Fixture f;
  f.answer = [] { return core::Series{bar("2026-09-08", 1), bar("2026-09-09", 2)}; };
  json first = f.service.get("GCQ26.CMX");
  EXPECT_EQ(first["settled_through"], "2026-09-09");
  EXPECT_EQ(first["source"], "yfinance");
  EXPECT_EQ(first["history"].size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "ff_data" / "contract_history" / "GCQ26.CMX_5y.json"));
  f.service.get("GCQ26.CMX");
  EXPECT_EQ(f.fetches, 1);  // current: served from the cache

  // 17:31: today's session settled; the cached history ends a day short and is fetched again,
  // but Yahoo has not published the bar yet.
  f.clock.set(ny("2026-09-10", 17, 31));
  json refetched = f.service.get("GCQ26.CMX");
  EXPECT_EQ(f.fetches, 2);
  EXPECT_EQ(refetched["settled_through"], "2026-09-10");
  f.clock.advance(599);
  f.service.get("GCQ26.CMX");
  EXPECT_EQ(f.fetches, 2);  // fetched for this cutoff 599 s ago
  f.clock.advance(1);
  f.service.get("GCQ26.CMX");
  EXPECT_EQ(f.fetches, 3);
}

TEST(ContractHistory, DeclinedOrFailingFetchKeepsTheCacheAndCorruptFilesAreReplaced) {
  Fixture f;
  f.answer = [] { return core::Series{bar("2026-09-08", 1)}; };
  f.service.get("CLZ26.NYM", "1y");
  const auto file = f.service.cache_file("CLZ26.NYM", "1y");
  // Moves the clock from Thursday to Sunday, so Friday's session has settled while the cache still
  // ends on 2026-09-08.
  f.clock.advance(86400 * 3);  // stale now
  f.answer = [] { return std::optional<core::Series>{}; };  // the gateway declined (preload)
  json answered = f.service.get("CLZ26.NYM", "1y", "preload");
  EXPECT_EQ(answered["history"].size(), 1u);
  f.answer = []() -> std::optional<core::Series> { throw std::runtime_error("Too Many Requests"); };
  // A declined fetch falls back to the cached bar, but an exception reaches the caller; in both
  // cases the file stays.
  EXPECT_THROW(f.service.get("CLZ26.NYM", "1y"), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(file));

  core::write_atomic(file, std::string_view("{truncated"));
  f.answer = [] { return core::Series{bar("2026-09-11", 3)}; };
  json fresh = f.service.get("CLZ26.NYM", "1y");
  EXPECT_EQ(fresh["history"][0]["date"], "2026-09-11");
  std::string text;
  ASSERT_TRUE(core::read_file(file, text));
  EXPECT_TRUE(core::parse_json(text).has_value());

  // No bars and no cache: an empty history, nothing written.
  f.answer = [] { return core::Series{}; };
  json empty = f.service.get("ZZZ99.CME");
  EXPECT_TRUE(empty["history"].empty());
  EXPECT_FALSE(std::filesystem::exists(f.service.cache_file("ZZZ99.CME", "5y")));
}

TEST(ContractHistory, CurrencyTest) {
  json cached = {{"history", json::array({json{{"date", "2026-09-09"}}})}};
  EXPECT_TRUE(app::contract_history_is_current(cached, "2026-09-09", 0));
  EXPECT_FALSE(app::contract_history_is_current(cached, "2026-09-10", 0));
  cached["settled_through"] = "2026-09-10";
  cached["fetched_at"] = 1000.0;
  // The last bar is a day short, but the entry was already fetched for this cutoff, so only its
  // age counts: 1599 - 1000 = 599 s is still current, 600 s is not.
  EXPECT_TRUE(app::contract_history_is_current(cached, "2026-09-10", 1599));
  EXPECT_FALSE(app::contract_history_is_current(cached, "2026-09-10", 1600));
  cached.erase("fetched_at");  // counts as fetched at 0
  EXPECT_FALSE(app::contract_history_is_current(cached, "2026-09-10", 1599));
  // The last bar's day decides only when it is a readable date; a time after it is ignored.
  const std::pair<json, bool> last_dates[] = {
      {"2026-09-10T00:00:00", true}, {"n/a", false}, {"2026-99-99", false}, {20260910, false}};
  // These entries have no `settled_through`, so nothing but the last bar can make them current.
  // The number 20260910 fails because the date must be a string.
  for (const auto& [date, current] : last_dates)
    EXPECT_EQ(app::contract_history_is_current({{"history", json::array({json{{"date", date}}})}}, "2026-09-10", 0),
              current)
        << date.dump();
}
