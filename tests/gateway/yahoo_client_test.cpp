/*
 * Checks the Yahoo client and the memo of dead contract symbols without network or real time. For
 * the client, a harness supplies a fixed clock, a real gateway and a scripted fetcher that logs
 * each call, so the request log shows whether an answer came from the cache, a retry or a new
 * fetch. The memo tests first cover the functions that take a memo as an argument, then the
 * process-wide memo behind the contract calls. That memo outlives a single test, so the tests
 * using it load a file at the start and leave it empty at the end.
 */
#include "gateway/yahoo_client.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace orvanta;
using namespace orvanta::gateway;
using orvanta::testing::TempDir;

namespace {

// Dereferences the parse result unchecked, so the argument must be a valid ISO date.
core::Days day(const char* iso) { return *core::parse_iso_date(iso); }

// Wednesday 2026-12-02, 07:00 in New York: the latest settled session is Tuesday 12-01.
constexpr double kNow = 1'796'212'800.0;

BarRow bar(const std::string& date, double close, std::optional<double> volume = 1000.0) {
  // Midnight UTC plus 18000 seconds is 05:00 UTC, which is midnight in New York under winter time.
  const double ts = static_cast<double>(day(date.c_str()).time_since_epoch().count()) * 86400 + 18000;
  return BarRow{ts, date, close, close + 1, close - 1, close, volume};
}

// Daily bars on consecutive calendar days ending on `last`.
BarTable daily(const char* last, int n, double close = 100.0) {
  // Weekends get bars too, so a row count maps directly to a span of days: n rows cover n - 1 days
  // back from the last one.
  BarTable t;
  for (int i = n - 1; i >= 0; --i) t.rows.push_back(bar(core::iso(day(last) - date::days{i}), close));
  return t;
}

struct Harness {
  int count(const std::string& prefix) const {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // whose true result adds 1.
    for (const auto& r : requests) n += r.rfind(prefix, 0) == 0;
    return n;
  }
  core::FakeClock clock{kNow};
  std::shared_ptr<YahooGateway> gw;
  std::map<std::string, std::function<BarTable()>> answers;  // "symbol period" → answer
  std::vector<std::string> requests;

  Harness() {
    GatewayOptions o;
    // No refill leaves a fixed budget for the whole test, and the empty sleep lets the gateway
    // retry without real waiting.
    o.capacity = 1000;
    o.refill_per_sec = 0;
    o.sleep = [](double) {};
    gw = std::make_shared<YahooGateway>(o);
  }

  // The returned client holds pointers to this harness through the clock and the fetcher, so the
  // harness must outlive it and stay in place.
  YahooFinanceClient client() {
    YahooClientOptions o;
    o.gateway = gw;
    o.clock = &clock;
    o.fetcher = [this](const std::string& s, const std::string& p, const std::string& i) {
      EXPECT_EQ(i, "1d");
      // Logged before the lookup, so retries, failing answers and unscripted symbols are counted
      // as well.
      requests.push_back(s + " " + p);
      auto it = answers.find(s + " " + p);
      // An unscripted request gives an empty table, not an error, so tests that expect a failure
      // must script the throw.
      if (it == answers.end()) return BarTable{};
      return it->second();
    };
    return YahooFinanceClient(o);
  }
};

}  // namespace

TEST(YahooClient, WiderCachedAnswerServesNarrowerPeriods) {
  Harness h;
  h.answers["GCQ26.CMX max"] = [] { return daily("2026-12-01", 3000); };
  auto c = h.client();
  ASSERT_EQ(c.history("GCQ26.CMX", "max")->size(), 3000u);
  auto five = c.history("GCQ26.CMX", "5y");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 1828u);  // the last 1827 days plus the day they end on
  EXPECT_EQ(five->rows.front().date, core::iso(day("2026-12-01") - date::days{1827}));
  // 31 days back plus the last day gives 32 rows, cut from the stored "max" table.
  EXPECT_EQ(c.history("GCQ26.CMX", "1mo")->size(), 32u);
  EXPECT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(c.cached_tables(), 1u);  // slices are not stored
  // A word outside the table is served only by an exact hit.
  c.history("GCQ26.CMX", "ytd");
  EXPECT_EQ(h.requests.back(), "GCQ26.CMX ytd");
}

TEST(YahooClient, NarrowerCachedAnswerDoesNotServeWiderPeriods) {
  Harness h;
  h.answers["CL=F 5y"] = [] { return daily("2026-12-01", 100); };
  auto c = h.client();
  c.history("CL=F", "5y");
  // What counts is the period asked for, not the rows received: the 5y answer has only 100 rows,
  // yet 20y needs its own request. That answer is empty and still gets cached, so the repeat below
  // adds no request.
  c.history("CL=F", "20y");
  EXPECT_EQ(h.requests, (std::vector<std::string>{"CL=F 5y", "CL=F 20y"}));
  c.history("CL=F", "20y");
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST(YahooClient, CachedEmptyWiderAnswerMeansEmpty) {
  Harness h;
  auto c = h.client();
  EXPECT_TRUE(c.history("GCZ19.CMX", "5y")->empty());
  EXPECT_TRUE(c.history("GCZ19.CMX", "1mo")->empty());
  EXPECT_EQ(h.requests.size(), 1u);
}

TEST(YahooClient, QuoteFromTheLastSettledBars) {
  struct Case { const char* name; BarTable table; ContractQuote expected; };
  ContractQuote single{101.5, 0.0, 0.0, 1000, std::nullopt, true, "yfinance"};
  // A previous close of 0 gives no base for a percentage, so the change is 2 and the percentage
  // stays 0.
  ContractQuote from_zero{2.0, 2.0, 0.0, 1000, std::nullopt, true, "yfinance"};
  // The bar of 12-02 is still forming at the fixed clock, so 130 is ignored: 110 - 100 = 10, which
  // is 10 % of 100.
  ContractQuote moved{110.0, 10.0, 10.0, 1000, std::nullopt, true, "yfinance"};
  // The age limit is inclusive, counted to the clock's date: 11-22 is 10 days before 12-02 and is
  // quoted, 11-21 is 11 days before and gives BLANK.
  ContractQuote ten_days{100.0, 0.0, 0.0, 1000, std::nullopt, true, "yfinance"};
  const std::vector<Case> cases = {
      {"one settled bar", {{bar("2026-12-01", 101.5)}}, single},
      {"closes 0 then 2", {{bar("2026-11-30", 0), bar("2026-12-01", 2)}}, from_zero},
      {"forming bar dropped", {{bar("2026-11-30", 100), bar("2026-12-01", 110), bar("2026-12-02", 130)}},
       moved},
      {"ten days old is a quote", daily("2026-11-22", 3), ten_days},
      {"eleven days old is blank", daily("2026-11-21", 3), BLANK},
      {"only unsettled bars", {{bar("2026-12-02", 1)}}, BLANK},
      {"empty", {}, BLANK},
  };
  for (const auto& c : cases) {
    Harness h;
    h.answers["X.CME 5y"] = [&] { return c.table; };
    auto client = h.client();
    EXPECT_EQ(client.quote("X.CME", true), c.expected) << c.name;
    // The second call must add no request even where the result was BLANK, so blank outcomes from
    // stale or empty tables are cached too.
    client.quote("X.CME", true);
    EXPECT_EQ(h.requests.size(), 1u) << c.name;  // cached
  }
}

TEST(YahooClient, QuoteCutsTheLast24RowsBeforeDroppingIncompleteOnes) {
  Harness h;
  h.answers["X.CME 5y"] = [] {
    auto t = daily("2026-12-01", 25);
    t.rows.front().close = 50.0;  // outside the last 24 rows
    // Clears rows 1 to 23 and keeps row 24. Cutting first leaves one complete bar at 100; dropping
    // first would bring the 50 of row 0 back in and give a change of 50.
    for (std::size_t i = 1; i + 1 < t.rows.size(); ++i) t.rows[i].close.reset();
    return t;
  };
  auto c = h.client();
  const auto q = c.quote("X.CME", true);
  EXPECT_EQ(q.last, 100.0);
  EXPECT_EQ(q.change, 0.0);  // the only bar left is its own previous close
}

TEST(YahooClient, QuoteFailuresAndCaching) {
  // Declined: BLANK, asked again later. Rate limited: BLANK, asked again. Other error: cached.
  Harness h;
  auto c = h.client();
  // Makes the gateway decline before the fetcher runs, which the empty request log confirms.
  h.gw->breaker().record_failure(true);
  EXPECT_EQ(c.quote("A.CME", true), BLANK);
  EXPECT_TRUE(h.requests.empty());
  h.gw->breaker().record_success();
  h.answers["A.CME 5y"] = [] { return daily("2026-12-01", 2); };
  // A quote now proves that the earlier BLANK was not stored.
  EXPECT_TRUE(c.quote("A.CME", true).available);
  EXPECT_EQ(h.requests.size(), 1u);

  // Bulk requests are tried four times by the gateway before the error reaches the client.
  h.answers["B.CME 5y"] = []() -> BarTable { throw RateLimitedError("HTTP 429"); };
  EXPECT_EQ(c.quote("B.CME", true), BLANK);
  EXPECT_EQ(h.count("B.CME"), 4);
  // Resets the breaker so that the rate-limit failures cannot get the next quote declined, which
  // would leave the count at 4.
  h.gw->breaker().record_success();
  c.quote("B.CME", true);
  // Two rounds of four tries: the rate-limited BLANK was not cached.
  EXPECT_EQ(h.count("B.CME"), 8);
  h.gw->breaker().record_success();

  h.answers["C.CME 5y"] = []() -> BarTable { throw YahooError("C.CME: malformed chart answer"); };
  EXPECT_EQ(c.quote("C.CME", true), BLANK);
  EXPECT_EQ(c.quote("C.CME", true), BLANK);
  // One round of four tries for two quotes, because the second was answered from the cached
  // failure.
  EXPECT_EQ(h.count("C.CME"), 4);

  // The caller gets a copy it may change.
  auto q = c.quote("A.CME", true);
  q.source = "previous_local_store";
  EXPECT_EQ(c.quote("A.CME", true).source, "yfinance");
  EXPECT_EQ(core::dump_json(to_json(BLANK)),
            "{\"last\": null, \"change\": null, \"change_pct\": null, \"volume\": null, "
            "\"open_interest\": null, \"available\": false, \"source\": null}");
}

TEST(YahooClient, ChartHistoryOutcomes) {
  Harness h;
  auto c = h.client();
  // Two of the six rows survive. Flat prices with zero or no volume mark a placeholder, one
  // missing price makes a row incomplete, and 12-02 is not settled yet.
  h.answers["OK=F 20y"] = [] {
    BarTable t;
    t.rows.push_back({0, "2026-11-26", 5.0, 5.0, 5.0, 5.0, 0.0});           // placeholder
    t.rows.push_back({0, "2026-11-27", 5.0, 5.0, 5.0, 5.0, std::nullopt});  // placeholder
    t.rows.push_back(bar("2026-11-28", 1.234567891));
    t.rows.push_back({0, "2026-11-29", std::nullopt, 1.0, 1.0, 1.0, 5.0});  // incomplete
    t.rows.push_back(bar("2026-11-30", 2.0, 1234.9));
    t.rows.push_back(bar("2026-12-02", 3.0));  // unsettled
    return t;
  };
  auto bars = c.chart_history("OK=F", "20y", true);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].date, "2026-11-28");
  EXPECT_EQ(bars[0].close, 1.2346);
  // The fraction is cut off, not rounded: 1234.9 becomes 1234, while prices are rounded to four
  // decimals.
  EXPECT_EQ(bars[1].volume, 1234);

  EXPECT_TRUE(c.chart_history("EMPTY=F", "20y", true, true).empty());  // Yahoo had no rows

  h.answers["BAD=F 5y"] = []() -> BarTable { throw YahooError("BAD=F: HTTP 500"); };
  EXPECT_TRUE(c.chart_history("BAD=F", "5y", true).empty());
  // A separate symbol, so nothing remembered about BAD=F can stand in for this fetch.
  h.answers["BAD2=F 5y"] = []() -> BarTable { throw YahooError("BAD2=F: HTTP 500"); };
  EXPECT_THROW(c.chart_history("BAD2=F", "5y", true, true), YahooError);

  // The exception type says nothing about rate limits; the message text alone turns it into a
  // RateLimitedError, which is raised even though raise_errors was not requested.
  h.answers["RL=F 5y"] = []() -> BarTable { throw std::runtime_error("Too Many Requests"); };
  EXPECT_THROW(c.chart_history("RL=F", "5y", true), RateLimitedError);

  // A declined request raises even with raise_errors false.
  try {
    // Relies on the step before: the breaker is not reset after the RL=F failures. If the request
    // got through, the unscripted symbol would give an empty result and the test would reach FAIL.
    c.chart_history("DECLINED=F", "5y", true, false);
    FAIL() << "expected RateLimitedError";
  } catch (const RateLimitedError& e) {
    // The text tells a declined request apart from a rate limit reported by the fetch, since both
    // use the same type.
    EXPECT_STREQ(e.what(),
                 "DECLINED=F: gateway declined the request (bucket exhausted or breaker open)");
  }
}

TEST(DeadMemo, ReprobeWindow) {
  DeadMemo memo = {{"GCQ26.CMX", {{"confirmed", "2026-09-01T10:00"}}},
                   {"BAD.CMX", {{"confirmed", "soon"}}},
                   {"LIST.CMX", core::json::array({"2026-09-01"})}};
  struct Case { const char* symbol; const char* today; bool dead; };
  // An entry holds for 29 days and lapses on the 30th: confirmed 09-01, it is dead on 09-30 and
  // probed again from 10-01. Entries without a readable date do not block a symbol.
  const Case cases[] = {
      {"GCQ26.CMX", "2026-09-01", true},  {"GCQ26.CMX", "2026-09-30", true},
      {"GCQ26.CMX", "2026-10-01", false}, {"GCQ26.CMX", "2026-08-01", true},  // future date
      {"BAD.CMX", "2026-09-02", false},   {"LIST.CMX", "2026-09-02", false},
      {"NONE.CMX", "2026-09-02", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dead_symbols::is_dead(memo, c.symbol, day(c.today)), c.dead) << c.symbol << " " << c.today;
}

TEST(DeadMemo, RecordOnlyExpiredContracts) {
  DeadMemo memo = DeadMemo::object();
  const auto today = day("2026-12-02");
  // Expiry must lie strictly before today; a contract expiring today may still trade. A missing or
  // unreadable expiry is refused as well.
  EXPECT_FALSE(dead_symbols::record_empty(memo, "A.CME", "2026-12-02", today));
  EXPECT_FALSE(dead_symbols::record_empty(memo, "A.CME", std::nullopt, today));
  EXPECT_FALSE(dead_symbols::record_empty(memo, "A.CME", "next week", today));
  EXPECT_EQ(memo, DeadMemo::object());
  memo["B.CME"] = {{"confirmed", "2026-01-01"}, {"note", "old"}};
  EXPECT_TRUE(dead_symbols::record_empty(memo, "B.CME", "2026-12-01T00:00:00", today));
  // The old entry is replaced whole, so "note" is gone, and the date stored is the day of the
  // check, not the expiry.
  EXPECT_EQ(memo["B.CME"], (DeadMemo{{"confirmed", "2026-12-02"}}));
}

TEST(DeadMemo, LoadAndSaveNeverFail) {
  TempDir dir;
  const auto path = dir / "ff_data" / "yf_dead_symbols.json";
  EXPECT_EQ(dead_symbols::load(path), DeadMemo::object());  // missing
  std::filesystem::create_directories(path.parent_path());
  for (const char* text : {"[\"GCQ26.CMX\"]", "{broken", "", "42"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream(path) << text;
    EXPECT_EQ(dead_symbols::load(path), DeadMemo::object()) << text;
  }
  // A list on disk is replaced by an object; keys sorted, one line, malformed entries kept.
  DeadMemo memo = {{"ZC.CBT", {{"confirmed", "2026-11-30"}}}, {"Ä.X", 7},
                   {"AB.CME", {{"z", 1}, {"confirmed", "2026-11-29"}}}};
  dead_symbols::save(path, memo);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Keys sort by their UTF-8 bytes, which puts "Ä.X" after "ZC.CBT".
  EXPECT_EQ(text,
            "{\"AB.CME\": {\"confirmed\": \"2026-11-29\", \"z\": 1}, \"ZC.CBT\": {\"confirmed\": "
            "\"2026-11-30\"}, \"Ä.X\": 7}");
  EXPECT_EQ(dead_symbols::load(path).size(), 3u);
  // Unwritable target: nothing raised, the previous file stays.
  const auto blocked = dir / "file_not_folder";
  std::ofstream(blocked) << "x";
  // The parent is a regular file, so neither the folder nor the memo can be created there.
  EXPECT_NO_THROW(dead_symbols::save(blocked / "memo.json", memo));
}

TEST(DeadMemo, ProcessWideMemoFollowsContractResults) {
  TempDir dir;
  const auto path = dir / "memo.json";
  std::ofstream(path) << R"({"GCQ25.CMX": {"confirmed": "2026-11-20"}})";
  load_dead_memo(path);
  const auto today = day("2026-12-02");
  market::ContractMonth dead;
  dead.yf_symbol = "GCQ25.CMX";
  dead.expiry = "2025-08-27";
  // Confirmed 12 days before today, so still inside the window.
  EXPECT_TRUE(skip_dead_contract(dead, today));
  EXPECT_FALSE(skip_dead_contract(market::ContractMonth{}, today));  // no symbol

  // Rows for a memo symbol remove it in the same run; no rows record an expired contract.
  note_contract_result(dead, core::Series{core::DailyBar{"2025-08-01", 1, 1, 1, 1, 5, {}, {}}}, today);
  EXPECT_FALSE(is_dead_symbol("GCQ25.CMX", today));
  market::ContractMonth purged;
  purged.yf_symbol = "GCZ24.CMX";
  purged.expiry = "2024-12-27";
  note_contract_result(purged, {}, today);
  market::ContractMonth live;
  live.yf_symbol = "GCZ27.CMX";
  live.expiry = "2027-12-29";
  note_contract_result(live, {}, today);
  EXPECT_TRUE(is_dead_symbol("GCZ24.CMX", today));
  EXPECT_FALSE(is_dead_symbol("GCZ27.CMX", today));
  save_dead_memo(path);
  // The file mirrors memory: the revived symbol is gone, the expired one without rows was added,
  // and the unexpired one was not.
  EXPECT_EQ(dead_symbols::load(path), (DeadMemo{{"GCZ24.CMX", {{"confirmed", "2026-12-02"}}}}));
  // Loading a missing file empties the shared memo, so no entries carry over to later tests.
  load_dead_memo(dir / "missing.json");
  EXPECT_EQ(dead_memo_snapshot(), DeadMemo::object());
}

TEST(DeadMemo, ConcurrentWorkersShareOneMemo) {
  load_dead_memo("/nonexistent/memo.json");
  const auto today = day("2026-12-02");
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w, today] {
      for (int i = 0; i < 200; ++i) {
        // Workers use separate names, so they contend for the container, not for entries. Each
        // name recurs every 20 rounds, and as 20 is not a multiple of 3 it meets both values of
        // the flag.
        const std::string sym = "S" + std::to_string(w) + "_" + std::to_string(i % 20) + ".CME";
        note_contract_result(sym, "2026-01-01", i % 3 == 0, today);
        (void)skip_dead_contract(sym, today);
      }
    });
  }
  for (auto& t : workers) t.join();
  // 4 workers with 20 names each allow at most 80 entries, however the 800 calls interleave.
  EXPECT_LE(dead_memo_snapshot().size(), 80u);
  load_dead_memo("/nonexistent/memo.json");
}
