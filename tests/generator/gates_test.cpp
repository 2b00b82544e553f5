/*
 * Checks the rules that decide, per series, contract quote or spread, whether freshly fetched data
 * replaces what an earlier run stored. Small generators build dated rows with exact lengths, ends
 * and gaps, so that the cases sit on either side of each threshold. The same rules are exercised
 * on plain JSON and on core::Rows, and the health record attached to each choice is compared with
 * a direct series_health call. Loading earlier payloads from a directory and naming the contract
 * behind the last settled bar are covered too.
 */
#include "generator/gates.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using core::json;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
core::Days day(const char* iso) { return *core::parse_iso_date(iso); }

// `n` rows on consecutive calendar days ending on `end`, skipping the days in [hole_from, hole_to].
json daily(const char* end, int n, std::optional<int> hole_at_days_before_end = std::nullopt, int hole_len = 0) {
  json rows = json::array();
  const core::Days last = day(end);
  for (int i = n - 1; i >= 0; --i) {
    if (hole_at_days_before_end && i < *hole_at_days_before_end && i >= *hole_at_days_before_end - hole_len) continue;
    rows.push_back({{"date", core::iso(last - date::days{i})}, {"close", 1.0}});
  }
  return rows;
}

// `per_year` rows in each of `years` years ending with `end_year`, 20 days apart from 1 January.
json yearly(int end_year, int years, int per_year) {
  json rows = json::array();
  for (int y = end_year - years + 1; y <= end_year; ++y)
    for (int k = 0; k < per_year; ++k)
      rows.push_back({{"date", core::iso(core::Days{date::year{y} / 1 / 1} + date::days{20 * k})}});
  return rows;
}

// Each case isolates one rule by keeping the others satisfied. The order of the rules shows as
// well: with both sides empty the answer is the missing previous history, not the missing fresh
// one.
TEST(SeriesGate, SevenRules) {
  struct Case {
    const char* name;
    json fresh, previous;
    std::string_view kind;
    bool previous_wins;
    const char* reason;
  };
  // Thresholds seen here: a fresh end may lag by 7 days but not 8, and price needs 750 of 1000
  // points. For 27 against 30 seasonal years the fresh side has 378 rows and the stored one 360,
  // so only the year rule can reject it. A price gap of 22 days loses to 14 but passes against 15,
  // so up to 7 extra days are tolerated; the generic kind ignores gaps.
  const Case cases[] = {
      {"both empty", json::array(), json::array(), KIND_PRICE, false, "no_previous_history"},
      {"no previous", daily("2026-09-11", 10), json::array(), KIND_PRICE, false, "no_previous_history"},
      {"fresh missing", json::array(), daily("2026-09-11", 10), KIND_PRICE, true, "fresh_history_missing"},
      {"fresh 8 days older", daily("2026-09-03", 1000), daily("2026-09-11", 1000), KIND_PRICE, true,
       "fresh_history_older_than_local_store"},
      {"fresh 7 days older", daily("2026-09-04", 1000), daily("2026-09-11", 1000), KIND_PRICE, false,
       "fresh_history_accepted"},
      {"749 of 1000", daily("2026-09-11", 749), daily("2026-09-11", 1000), KIND_PRICE, true,
       "fresh_history_materially_shorter"},
      {"750 of 1000", daily("2026-09-11", 750), daily("2026-09-11", 1000), KIND_PRICE, false,
       "fresh_history_accepted"},
      {"seasonal 899 of 1000", daily("2026-09-11", 899), daily("2026-09-11", 1000), KIND_SEASONAL, true,
       "fresh_history_materially_shorter"},
      {"seasonal 27 of 30 years", yearly(2026, 27, 14), yearly(2026, 30, 12), KIND_SEASONAL, true,
       "fresh_seasonal_years_materially_shorter"},
      {"seasonal 28 of 30 years", yearly(2026, 28, 14), yearly(2026, 30, 12), KIND_SEASONAL, false,
       "fresh_history_accepted"},
      // A 22-day gap (21 missing days) against a stored 14-day gap, then 15.
      {"price gap 22 vs 14", daily("2026-09-11", 1000, 100, 21), daily("2026-09-11", 1000, 100, 13), KIND_PRICE,
       true, "fresh_history_has_large_gaps"},
      {"price gap 22 vs 15", daily("2026-09-11", 1000, 100, 21), daily("2026-09-11", 1000, 100, 14), KIND_PRICE,
       false, "fresh_history_accepted"},
      {"volume gap 22 vs none", daily("2026-09-11", 1000, 100, 21), daily("2026-09-11", 1000), KIND_VOLUME, true,
       "fresh_history_has_large_gaps"},
      {"generic gap 22 vs 14", daily("2026-09-11", 1000, 100, 21), daily("2026-09-11", 1000, 100, 13),
       KIND_GENERIC, false, "fresh_history_accepted"},
      // A hole ten years back is outside the recent window and cannot trigger the gap rule.
      {"old hole", daily("2026-09-11", 4000, 3650, 29), daily("2026-09-11", 4000), KIND_PRICE, false,
       "fresh_history_accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare verdict and the full choice are checked on the same input, so the two functions
    // cannot drift apart in outcome or reason.
    const GateVerdict v = history_looks_worse(c.fresh, c.previous, c.kind);
    EXPECT_EQ(v.previous_wins, c.previous_wins);
    EXPECT_EQ(v.reason, c.reason);
    const SeriesChoice choice = choose_fresh_or_previous_series(c.fresh, c.previous, c.kind);
    // The winner is returned whole; rows of the two sides are never merged.
    EXPECT_EQ(choice.series, c.previous_wins ? c.previous : c.fresh);
    EXPECT_EQ(choice.used, c.previous_wins ? "previous_local_store" : "fresh_api");
    EXPECT_EQ(choice.reason, c.reason);
    // Both health records are filled whichever side wins, so a report can also show why the other
    // one lost.
    EXPECT_EQ(choice.fresh, series_health(c.fresh, c.kind));
    EXPECT_EQ(choice.previous, series_health(c.previous, c.kind));
  }
}

TEST(SeriesHealth, RecordForms) {
  // Comparing dumped text fixes member order too. An empty series has null for its gap and no
  // recent_gap_days member at all.
  EXPECT_EQ(core::dump_json(series_health(json::array(), KIND_PRICE)),
            R"({"status": "missing", "points": 0, "years": 0, "start": null, "end": null, "max_gap_days": null})");
  // Repeated dates count once, an unreadable date is ignored, four days across a year turn give 2 years.
  const json rows = json::parse(R"([{"date": "2025-12-30"}, {"date": "2025-12-31T00:00:00"},
      {"date": "2025-12-31"}, {"date": "bad"}, {"close": 1}, {"date": "2026-01-01"}, {"date": "2026-01-02"}])");
  EXPECT_EQ(core::dump_json(series_health(rows)),
            R"({"status": "ok", "points": 4, "years": 2, "start": "2025-12-30", "end": "2026-01-02", )"
            R"("max_gap_days": 1, "recent_gap_days": 1})");
  // The same four points are ok for the default kind above but too few for the kinds that demand a
  // minimum history.
  EXPECT_EQ(series_health(rows, KIND_PRICE)["status"], "limited_history");
  EXPECT_EQ(series_health(rows, KIND_SEASONAL)["status"], "limited_history");
  EXPECT_EQ(series_health(rows, KIND_VOLUME)["status"], "limited_history");
  // These lengths are enough for ok: 180 daily volume points, 1460 daily prices, or 15 seasonal
  // years. The seasonal rows leave roughly 345 days between one 21 January and the next 1 January,
  // so such distances do not make that kind gappy.
  EXPECT_EQ(series_health(daily("2026-09-11", 180), KIND_VOLUME)["status"], "ok");
  EXPECT_EQ(series_health(daily("2026-09-11", 1460), KIND_PRICE)["status"], "ok");
  EXPECT_EQ(series_health(yearly(2026, 15, 2), KIND_SEASONAL)["status"], "ok");
}

// Status looks at the largest gap of the whole series, whereas the gate compares only the recent
// one. That is why this series is reported as gappy and yet is accepted as fresh data in the gate
// cases. In the short series, days 49 to 25 before the end are missing, a distance of 26 days, and
// gappy takes precedence over limited_history.
TEST(SeriesHealth, OldHoleIsGappyButNotRecent) {
  const json rows = daily("2026-09-11", 4000, 3650, 29);  // a 30-day distance ten years back
  const json h = series_health(rows, KIND_PRICE);
  EXPECT_EQ(h["status"], "gappy");
  EXPECT_EQ(h["max_gap_days"], 30);
  EXPECT_EQ(h["recent_gap_days"], 1);
  // The generic kind does not turn a gap into a status, so the same 30 days leave it ok.
  EXPECT_EQ(series_health(rows, KIND_GENERIC)["status"], "ok");
  // A short series with a limited history is still gappy when it has a hole.
  EXPECT_EQ(series_health(daily("2026-09-11", 100, 50, 25), KIND_PRICE)["status"], "gappy");
}

TEST(SeriesHealth, RecentGapIsMeasuredAgainstTheSeriesOwnEnd) {
  // With fewer than two dates there is no distance to measure, and the result is 0 rather than
  // null, so callers can compare it as a number.
  EXPECT_EQ(recent_max_gap_days(json::array()), 0);
  EXPECT_EQ(recent_max_gap_days(json::parse(R"([{"date": "2020-01-01"}])")), 0);
  // The stale series ends in 2020; its 40-day gap lies inside its own window.
  EXPECT_EQ(recent_max_gap_days(json::parse(R"([{"date": "2019-11-01"}, {"date": "2019-12-11"},
      {"date": "2020-01-01"}])")), 40);
  // Only one date inside the window: 0.
  EXPECT_EQ(recent_max_gap_days(json::parse(R"([{"date": "2010-01-01"}, {"date": "2020-01-01"}])")), 0);
  // A window of 15 days reaches back to 2019-12-17, leaving one date inside. The 21 days since
  // 2019-12-11 cross the window's edge and are not counted.
  EXPECT_EQ(recent_max_gap_days(json::parse(R"([{"date": "2019-12-01"}, {"date": "2019-12-11"},
      {"date": "2020-01-01"}])"), 15), 0);
}

TEST(PreviousPayloads, ReadsDataFilesOnly) {
  testing::TempDir dir;
  // The temporary stream is closed at the end of the statement, so each file is complete before
  // the loader reads the directory.
  auto write = [&](const char* name, const char* text) { std::ofstream(dir / name) << text; };
  write("data_energy.json", R"({"wti_crude": {"display_name": "WTI"}, "gold": {"display_name": "old"}})");
  write("data_metals.json", R"({"gold": {"display_name": "Gold"}})");
  // This name fits the data_ pattern but holds the health report; reading it would add a market
  // called markets.
  write("data_quality.json", R"({"markets": {"display_name": "no"}})");
  // Truncated JSON here and an array in the next file must be skipped without losing the markets
  // of the readable files.
  write("data_broken.json", R"({"copper": )");
  write("data_list.json", R"([1, 2])");
  write("screener.json", R"({"silver": {}})");
  // Two markets remain: wti_crude, and gold once although two files contain it.
  const auto payloads = load_existing_market_payloads(dir.path());
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads.at("wti_crude")["display_name"], "WTI");
  // Directory iteration has no fixed order, so either file may supply gold and both answers are
  // accepted.
  EXPECT_TRUE(payloads.at("gold")["display_name"] == "Gold" || payloads.at("gold")["display_name"] == "old");
  // A missing directory, as on a first run, yields an empty result instead of an error.
  EXPECT_TRUE(load_existing_market_payloads(dir / "absent").empty());
}

TEST(ContractQuotes, UnavailableQuoteReusesPreviousAvailableOne) {
  // Only CLX26 qualifies for reuse: its fresh quote is unavailable and the stored one with the
  // same symbol was available. The remaining rows each miss one condition: a usable fresh quote,
  // an unavailable stored one, no stored row, or no symbol to match.
  const json fresh = json::parse(R"([
    {"yf_symbol": "CLV26.NYM", "last": 70.1, "change": null, "change_pct": null, "volume": 5, "open_interest": null, "available": true, "source": "yfinance"},
    {"yf_symbol": "CLX26.NYM", "last": null, "change": null, "change_pct": null, "volume": null, "open_interest": null, "available": false, "source": null},
    {"yf_symbol": "CLZ26.NYM", "last": null, "available": false, "source": null},
    {"yf_symbol": "CLF27.NYM", "last": null, "available": false, "source": null},
    {"last": null, "available": false}])");
  const json previous = json::parse(R"([
    {"yf_symbol": "CLV26.NYM", "last": 1.0, "available": true},
    {"yf_symbol": "CLX26.NYM", "last": 69.5, "change": -0.5, "change_pct": -0.71, "volume": 1200, "open_interest": 800, "available": true, "source": "yfinance"},
    {"yf_symbol": "CLZ26.NYM", "last": 68.0, "available": false},
    {"yf_symbol": "CLH27.NYM", "last": 67.0, "available": true}])");
  using core::Rows;
  const json out = choose_fresh_or_previous_contracts(Rows::from_json(fresh), Rows::from_json(previous)).to_json();
  // Fresh rows fix the length and order of the result; CLH27, which exists only in the store, is
  // not added.
  ASSERT_EQ(out.size(), fresh.size());
  EXPECT_EQ(out[0], fresh[0]);
  // All quote members move over together, so price, change and volume stay from one moment, and
  // only the source is rewritten to mark the reuse.
  EXPECT_EQ(core::dump_json(out[1]),
            R"({"yf_symbol": "CLX26.NYM", "last": 69.5, "change": -0.5, "change_pct": -0.71, "volume": 1200, )"
            R"("open_interest": 800, "available": true, "source": "previous_local_store"})");
  EXPECT_EQ(out[2], fresh[2]);  // previous quote unavailable too
  EXPECT_EQ(out[3], fresh[3]);  // no previous row for the symbol
  EXPECT_EQ(out[4], fresh[4]);  // no symbol
  EXPECT_EQ(choose_fresh_or_previous_contracts(Rows::from_json(fresh), Rows()).to_json(), fresh);
}

// Length plays no part in this gate. A single fresh row ending on 2026-09-10 beats two stored rows
// with the same end, while two fresh rows ending a day earlier lose.
TEST(SpreadGate, ByLastDateOnly) {
  const json stored = json::parse(R"([{"date": "2026-09-09", "spread": 1.0, "source": "yfinance"},
      {"date": "2026-09-10", "spread": 1.1, "source": "yfinance"}])");
  const json short_same_end = json::parse(R"([{"date": "2026-09-10", "spread": 0.4}])");
  const json older = json::parse(R"([{"date": "2026-08-01", "spread": 0.4}, {"date": "2026-09-09", "spread": 0.4}])");
  json tagged = stored;
  // Stored rows that win have their source replaced on every row, so the expected value is the
  // stored series with that one member changed.
  for (auto& r : tagged) r["source"] = "previous_local_store";
  // The wrapper hides the tested function behind the same name to take and return JSON, hence the
  // generator:: qualifier inside; without it the name would refer to the lambda being defined.
  auto choose_fresh_or_previous_spread = [](const json& fresh, const json& previous) {
    return generator::choose_fresh_or_previous_spread(core::Rows::from_json(fresh), core::Rows::from_json(previous))
        .to_json();
  };
  EXPECT_EQ(choose_fresh_or_previous_spread(short_same_end, stored), short_same_end);
  EXPECT_EQ(choose_fresh_or_previous_spread(older, stored), tagged);
  EXPECT_EQ(choose_fresh_or_previous_spread(json::array(), stored), tagged);
  EXPECT_EQ(choose_fresh_or_previous_spread(json::array(), json::array()), json::array());
  // A stored series whose last date cannot be read offers nothing to compare with, so even an old
  // fresh series is kept.
  EXPECT_EQ(choose_fresh_or_previous_spread(older, json::parse(R"([{"date": "?"}])")), older);
  // Null on both sides is treated like two empty series and gives an empty array, not null.
  EXPECT_EQ(choose_fresh_or_previous_spread(nullptr, nullptr), json::array());
}

// The stamp is looked up by the date of the last bar. If the map has no entry, the previous stamp
// is reused, but only when it carries that same date; otherwise there is none, since a stamp from
// 2026-09-10 would name the wrong contract for the bar of 2026-09-11.
TEST(SettledContractStamp, DescribesTheWrittenLastBar) {
  const json history = json::parse(R"([{"date": "2026-09-10"}, {"date": "2026-09-11"}])");
  const json by_date = json::parse(R"({"2026-09-11": "CLV26.NYM", "2026-09-10": "CLU26.NYM"})");
  const json prev_same = json::parse(R"({"yf_symbol": "CLX26.NYM", "date": "2026-09-11"})");
  const json prev_older = json::parse(R"({"yf_symbol": "CLX26.NYM", "date": "2026-09-10"})");
  // The map takes precedence over a previous stamp that also fits: CLV26 is returned, not CLX26.
  EXPECT_EQ(settled_contract_for_history(history, by_date, prev_same),
            json::parse(R"({"yf_symbol": "CLV26.NYM", "date": "2026-09-11"})"));
  EXPECT_EQ(settled_contract_for_history(history, json::object(), prev_same), prev_same);
  EXPECT_EQ(settled_contract_for_history(history, nullptr, prev_older), std::nullopt);
  // Without a last bar there is nothing to describe, even though both sources could supply a
  // contract.
  EXPECT_EQ(settled_contract_for_history(json::array(), by_date, prev_same), std::nullopt);
  EXPECT_EQ(core::dump_json(*settled_contract_for_history(history, by_date, nullptr)),
            R"({"yf_symbol": "CLV26.NYM", "date": "2026-09-11"})");
}

// The gate over stored rows: rows that are no object or carry no readable date are not counted,
// a day with a time after it is read, and the chosen rows come back whole (every member kept).
TEST(SeriesGate, StoredRowsChoice) {
  // This series has 1002 rows but only 1000 readable dates. The time suffix, the extra member, the
  // bare number and the undated object must all survive in the returned rows.
  json fresh = daily("2026-09-11", 1000);
  fresh.back()["date"] = "2026-09-11T00:00:00";
  fresh.back()["estimated"] = true;
  fresh.push_back(7);
  fresh.push_back({{"close", 2.0}});
  // The hole leaves 1179 stored rows, and 1000 against 1179 is about 85 percent, above the 75
  // percent limit. The stored gap is the larger one, so the gap rule does not reject the fresh
  // side either.
  const json previous = daily("2026-09-11", 1200, 100, 21);
  struct Case {
    const char* name;
    json fresh, previous;
    bool previous_wins;
    const char* reason;
  };
  // In the second case the roles are swapped and 700 of 1000 points falls short. In the third,
  // 2026-09-110 begins like a date but the extra digit makes it unreadable, so three rows count as
  // an empty series.
  const Case cases[] = {
      {"fresh rows accepted", fresh, previous, false, "fresh_history_accepted"},
      {"stored rows win over a shorter series", daily("2026-09-11", 700), fresh, true,
       "fresh_history_materially_shorter"},
      {"no readable date counts as missing", json::parse(R"([5, {"date": "2026-09-110"}, {"date": null}])"), fresh,
       true, "fresh_history_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SeriesRowsChoice choice = choose_fresh_or_previous_series(core::Rows::from_json(c.fresh),
                                                                    core::Rows::from_json(c.previous), KIND_PRICE);
    // Comparing with the full JSON input shows that rows ignored for counting are still handed
    // back.
    EXPECT_EQ(choice.series.to_json(), c.previous_wins ? c.previous : c.fresh);
    EXPECT_EQ(choice.used, c.previous_wins ? "previous_local_store" : "fresh_api");
    EXPECT_EQ(choice.reason, c.reason);
    // The health computed from stored rows has to equal the one computed from the JSON they were
    // built from.
    EXPECT_EQ(choice.fresh, series_health(c.fresh, KIND_PRICE));
    EXPECT_EQ(choice.previous, series_health(c.previous, KIND_PRICE));
  }
  const json h = series_health(core::Rows::from_json(fresh), KIND_PRICE);
  EXPECT_EQ(h["points"], 1000);
  // The time suffix of the last row is dropped, so the end is reported as a plain day.
  EXPECT_EQ(h["end"], "2026-09-11");
  EXPECT_EQ(recent_max_gap_days(core::Rows::from_json(previous)), 22);
}

// Repeats the lookup on core::Rows, where the last row's time must be stripped first:
// 2026-09-11T16:00:00 has to find the key 2026-09-11, and the stamp carries only the day.
TEST(SettledContractStamp, StoredRowsReadTheLastRowsDay) {
  const json by_date = json::parse(R"({"2026-09-11": "CLV26.NYM"})");
  const json previous = json::parse(R"({"yf_symbol": "CLX26.NYM", "date": "2026-09-11"})");
  const auto history = core::Rows::from_json(json::parse(R"([{"date": "2026-09-10"}, {"date": "2026-09-11T16:00:00"}])"));
  EXPECT_EQ(settled_contract_for_history(history, by_date, nullptr),
            json::parse(R"({"yf_symbol": "CLV26.NYM", "date": "2026-09-11"})"));
  // With no map the previous stamp is accepted, because its date equals the day of the last row
  // despite the time written there.
  EXPECT_EQ(settled_contract_for_history(history, nullptr, previous), previous);
  // The last row decides: no object or no readable day gives no stamp.
  for (const char* rows : {R"([{"date": "2026-09-11"}, 5])", R"([{"date": "2026-09-11"}, {"close": 1}])", "[]"})
    EXPECT_EQ(settled_contract_for_history(core::Rows::from_json(json::parse(rows)), by_date, previous), std::nullopt)
        << rows;
}

}  // namespace
}  // namespace orvanta::generator
