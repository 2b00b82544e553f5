/*
 * Checks the rules that decide which daily bars count as settled. The New York time gives a
 * cut-off date; bars after it are dropped, and a last bar on it goes too if its volume looks
 * partial. Other tests cover trimming flat starts, capping a series at a date, and the vote in
 * which the markets of a board agree on one settled date. The same rules are run on typed bars,
 * JSON rows and stored rows, because each form treats unreadable dates and volumes in its own way.
 */
#include "market/settled_rules.hpp"

#include <gtest/gtest.h>

using namespace orvanta;
using namespace orvanta::market;

namespace {

// Dereferences the parsed date unchecked, so it is meant for valid literals only.
core::Days day(const char* iso) { return *core::parse_iso_date(iso); }

// Builds a wall-clock time with seconds at zero; no time zone is converted here.
core::ZonedTime ny(const char* iso, int hour, int minute = 0) { return {day(iso), hour, minute, 0}; }

// Bars on consecutive calendar days ending on `last`, with the given volumes (nullopt = null).
core::Series bars_ending(const char* last, const std::vector<std::optional<long long>>& volumes) {
  core::Series out;
  const core::Days end = day(last);
  // An empty volume list skips the loop, so the subtraction of one from the size below cannot wrap
  // round.
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    core::DailyBar b;
    // Counts back from the end: three volumes ending on 2026-11-30 are dated 11-28, 11-29 and
    // 11-30. Weekends are not skipped.
    b.date = core::iso(end - date::days{static_cast<int>(volumes.size() - 1 - i)});
    // High is one above low on each bar, so these bars do not count as flat.
    b.open = b.high = 10 + static_cast<double>(i);
    b.low = b.close = 9 + static_cast<double>(i);
    b.volume = volumes[i];
    out.push_back(b);
  }
  return out;
}

// The parentheses matter: they mean n copies of v, while braces would make a list of the two
// numbers.
std::vector<std::optional<long long>> repeat(long long v, int n) { return std::vector<std::optional<long long>>(n, v); }

// Works on its own copy and returns it, so calls can be nested; the innermost value comes first in
// the result.
std::vector<std::optional<long long>> with_last(std::vector<std::optional<long long>> v,
                                                std::optional<long long> last) {
  v.push_back(last);
  return v;
}

}  // namespace

// A time after the date is ignored, whether a T or a space separates them. The date itself needs
// zero-padded parts and has to exist, so 30 February is rejected.
TEST(SettledRules, DateReading) {
  EXPECT_EQ(coerce_iso_date("2026-09-01T00:00:00.000"), day("2026-09-01"));
  EXPECT_EQ(coerce_iso_date("2026-09-01"), day("2026-09-01"));
  for (const char* bad : {"", "2026-9-1", "2026-13-01", "2026-02-30", "yesterday"})
    EXPECT_EQ(coerce_iso_date(bad), std::nullopt) << bad;
  // Null, false, zero and empty text all read as no date, so callers get one kind of failure for
  // any unusable value.
  for (const core::json& j : {core::json(nullptr), core::json(false), core::json(0), core::json("")})
    EXPECT_EQ(coerce_iso_date(j), std::nullopt) << j.dump();
  EXPECT_EQ(bar_date(core::json{{"date", "2026-01-02 00:00"}}), day("2026-01-02"));
  EXPECT_EQ(bar_date(core::json{{"close", 1}}), std::nullopt);
}

// The session of the day counts from 17:30 onwards; before that, and at weekends, the date steps
// back to the previous weekday. No holiday calendar is applied, so Thursday 26 November is
// accepted.
TEST(SettledRules, LatestSettledSession) {
  struct Case { core::ZonedTime now; const char* expected; };
  const Case cases[] = {
      {ny("2026-11-28", 12), "2026-11-27"},      // Saturday
      {ny("2026-11-29", 23, 59), "2026-11-27"},  // Sunday
      {ny("2026-11-30", 17, 29), "2026-11-27"},  // Monday before the settle time
      {ny("2026-11-30", 17, 30), "2026-11-30"},  // Monday at the settle time
      {ny("2026-11-30", 0, 0), "2026-11-27"},
      {ny("2026-11-26", 18), "2026-11-26"},      // a weekday exchange holiday counts
      {ny("2026-12-01", 16), "2026-11-30"},      // Tuesday afternoon
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::iso(latest_settled_eod_date(c.now)), c.expected) << core::iso(c.now.date);
}

TEST(SettledRules, EasternNowReadsTheClockInNewYork) {
  // The clock holds an instant, so the time is first converted from New York to epoch seconds and
  // eastern_now has to convert it back.
  core::FakeClock clock(core::zoned_to_epoch(day("2026-12-01"), 16, 5, "America/New_York"));
  auto now = eastern_now(clock);
  EXPECT_EQ(core::iso(now.date), "2026-12-01");
  EXPECT_EQ(now.hour, 16);
  EXPECT_EQ(now.minute, 5);
}

// Two steps run in turn: bars dated after the cut-off go first, then the last one left is judged
// by volume if it falls on the cut-off day. A zero or missing volume is removed given three
// earlier bars, and a low one if it is below 15 % of a reference of at least 10000.
TEST(SettledRules, DropUnsettledTail) {
  const auto tue_1600 = ny("2026-12-01", 16);
  const auto tue_1800 = ny("2026-12-01", 18);
  // Kept is the number of bars left, not the number removed: three references plus the bar in
  // question is four, and removal leaves 3.
  struct Case {
    const char* name;
    core::Series rows;
    core::ZonedTime now;
    std::size_t kept;
  };
  // In the third case 25 bars lose 12-02 and 12-01 by date, which leaves 23; Monday's 100 is then
  // far below 15 % of 50000, which leaves 22.
  const std::vector<Case> cases = {
      // Cut-off Monday: Tuesday and Wednesday go, Monday (full volume) stays.
      {"date step at 16:00", bars_ending("2026-12-02", repeat(50000, 25)), tue_1600, 23},
      {"date step at 18:00", bars_ending("2026-12-02", repeat(50000, 25)), tue_1800, 24},
      {"date step then Monday partial",
       bars_ending("2026-12-02", with_last(with_last(with_last(repeat(50000, 22), 100), 1), 1)),
       tue_1600, 22},
      {"zero volume, two references: kept", bars_ending("2026-11-30", with_last(repeat(500, 2), 0)),
       tue_1600, 3},
      {"zero volume, three references: removed",
       bars_ending("2026-11-30", with_last(repeat(500, 3), 0)), tue_1600, 3},
      {"null volume, three references: removed",
       bars_ending("2026-11-30", with_last(repeat(500, 3), std::nullopt)), tue_1600, 3},
      {"low volume against 10000: removed",
       bars_ending("2026-11-30", with_last(repeat(10000, 20), 1400)), tue_1600, 20},
      {"low volume against 9999: kept", bars_ending("2026-11-30", with_last(repeat(9999, 20), 1400)),
       tue_1600, 21},
      {"1500 against 10000 is not below 15 %",
       bars_ending("2026-11-30", with_last(repeat(10000, 20), 1500)), tue_1600, 21},
      {"day before the cut-off with volume 5: kept",
       bars_ending("2026-11-27", with_last(repeat(50000, 20), 5)), tue_1600, 21},
      {"empty", {}, tue_1600, 0},
  };
  for (const auto& c : cases) {
    // Copied before the call, so the check below can show that the function returns a new series
    // and leaves its argument alone.
    const auto before = c.rows;
    auto out = drop_unsettled_tail(c.rows, c.now);
    EXPECT_EQ(out.size(), c.kept) << c.name;
    EXPECT_EQ(c.rows.size(), before.size()) << c.name;  // input untouched
  }
}

TEST(SettledRules, ReferenceIsTheTwentyBarsBeforeTheLast) {
  // 30 bars: the oldest ten have huge volume but fall outside the reference window.
  auto vols = repeat(1'000'000, 10);
  for (int i = 0; i < 19; ++i) vols.push_back(20000);
  vols.push_back(2000);  // 10 % of 20000: a partial
  auto rows = bars_ending("2026-11-30", vols);
  // 15 % of 20000 is 3000. A volume of 2000 lies below that and the bar goes, while 3000 is not
  // below it and stays.
  EXPECT_EQ(drop_unsettled_tail(rows, ny("2026-11-30", 18)).size(), 29u);
  vols.back() = 3000;  // 15 % exactly: kept
  rows = bars_ending("2026-11-30", vols);
  EXPECT_EQ(drop_unsettled_tail(rows, ny("2026-11-30", 18)).size(), 30u);
}

// With a readable date the last bar would go by date alone, as 12-02 is after the cut-off. An
// unreadable one gives nothing to compare, so all six bars stay, including 12-01.
TEST(SettledRules, UnreadableLastDateStopsBothSteps) {
  auto rows = bars_ending("2026-12-02", with_last(repeat(50000, 5), 0));
  rows.back().date = "n/a";
  EXPECT_EQ(drop_unsettled_tail(rows, ny("2026-12-01", 16)).size(), rows.size());
}

// Rows given as JSON may hold volumes as floats or as integers; both are read as numbers.
TEST(SettledRules, DropUnsettledTailOnJsonRows) {
  std::vector<core::json> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back({{"date", core::iso(day("2026-11-26") + date::days{i})}, {"volume", 20000.0}});
  // An integer zero among float volumes, on the row dated 2026-11-30.
  rows.back()["volume"] = 0;
  // Cut-off Monday 11-30 (the last row): zero volume against four references goes.
  auto out = drop_unsettled_tail(rows, ny("2026-12-01", 10));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.back()["date"], "2026-11-29");
}

// Trimming stops at the first bar that moved or traded. The first two bars have four equal prices
// and no volume, so they go; the third has equal prices but a volume of 7, which ends the trimming
// and leaves three bars.
TEST(SettledRules, TrimLeadingFlat) {
  core::Series rows;
  auto add = [&](double o, double h, double l, double c, std::optional<long long> v) {
    // The day is a single digit after a fixed zero, which gives real dates for up to nine bars.
    rows.push_back({"2026-01-0" + std::to_string(rows.size() + 1), o, h, l, c, v, {}, {}});
  };
  add(5, 5, 5, 5, 0);
  add(5, 5, 5, 5, std::nullopt);
  add(5, 5, 5, 5, 7);   // flat but traded: first kept
  add(5, 5, 5, 5, 0);   // later flat bars stay
  add(5, 6, 4, 5, 10);
  auto out = trim_leading_flat(rows);
  // Stops before front() is read if the trimming returned the wrong number of bars.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().volume, 7);
  EXPECT_EQ(trim_leading_flat({}).size(), 0u);
}

// An even count gives the mean of the two middle values, an odd one the middle value after
// sorting. An empty list has no median, which is reported as no value, not as zero.
TEST(SettledRules, Median) {
  EXPECT_EQ(median({1, 2, 3, 4}), 2.5);
  EXPECT_EQ(median({5, 1, 3}), 3.0);
  EXPECT_EQ(median({}), std::nullopt);
  EXPECT_EQ(median({7}), 7.0);
}

TEST(SettledRules, CapSeriesToDate) {
  // The four bars are dated 11-29 to 12-02.
  auto rows = bars_ending("2026-12-02", repeat(1, 4));
  rows[1].date = "bad";
  // No cap date means no limit, not an empty result.
  EXPECT_EQ(cap_series_to_date(rows, std::nullopt).size(), 4u);
  auto capped = cap_series_to_date(rows, day("2026-11-30"));
  ASSERT_EQ(capped.size(), 2u);  // 11-29, the unreadable row; 12-01 and 12-02 dropped
  EXPECT_EQ(capped[1].date, "bad");
  // The later date comes first here, so each row has to be judged by itself; cutting at the first
  // late row would lose the November one too.
  std::vector<core::json> j{{{"date", "2026-12-01"}}, {{"date", "2026-11-01"}}};
  EXPECT_EQ(cap_series_to_date(j, day("2026-11-30")).size(), 1u);
}

// Each market votes for one date and the most frequent date wins: 20 votes for Friday beat three
// for Monday, although Monday is later and was cast first. Only a tie is settled by order.
TEST(SettledRules, BoardVote) {
  const auto friday = bars_ending("2026-11-27", repeat(50000, 12));
  const auto monday = bars_ending("2026-11-30", repeat(50000, 12));
  // Takes whole series so that the calls below can list them in braces; the pointer form is tried
  // separately further down.
  auto vote = [](std::vector<core::Series> markets) { return board_settled_eod_date(markets); };

  std::vector<core::Series> many;
  for (int i = 0; i < 3; ++i) many.push_back(monday);
  for (int i = 0; i < 20; ++i) many.push_back(friday);
  EXPECT_EQ(vote(many), day("2026-11-27"));
  EXPECT_EQ(vote({monday, friday, friday, monday}), day("2026-11-30"));  // tie: first vote wins
  EXPECT_EQ(vote({friday, monday, monday, friday}), day("2026-11-27"));

  // Not voting: fewer than 10 bars, a reference below 10000, no volume.
  const auto short_history = bars_ending("2026-11-30", repeat(50000, 9));
  const auto thin = bars_ending("2026-11-30", repeat(9999, 30));
  // Fifteen default values, each a missing volume, so the length is sufficient and only the lack
  // of volume prevents a vote.
  const auto empty_volume = bars_ending("2026-11-30", std::vector<std::optional<long long>>(15));
  EXPECT_EQ(vote({short_history, thin, empty_volume, {}}), std::nullopt);
  // A null pointer stands for a market without data and is skipped. With no votes at all the
  // result is no date.
  EXPECT_EQ(board_settled_eod_date(std::vector<const core::Series*>{nullptr, &thin}), std::nullopt);

  // The last two bars are partial: the vote goes to the latest bar with half the reference.
  auto partial = with_last(with_last(repeat(50000, 20), 100), 200);
  EXPECT_EQ(board_vote(bars_ending("2026-11-30", partial)), day("2026-11-28"));
  // An unreadable date on that bar casts no vote.
  auto broken = bars_ending("2026-11-30", partial);
  // Third from the end is the 11-28 bar that carried the vote above. The search does not move on
  // to 11-27 when its date fails.
  broken[broken.size() - 3].date = "?";
  EXPECT_EQ(board_vote(broken), std::nullopt);
}

// The vote over the raw rows: a qualifying row whose date cannot be read (or is missing) casts
// no vote, where a typed read would have skipped it and voted the bar before it.
TEST(SettledRules, BoardVoteReadsRawRows) {
  const core::json monday = core::series_to_json(bars_ending("2026-11-30", repeat(50000, 12)));
  EXPECT_EQ(board_vote(monday), day("2026-11-30"));
  // Three ways to be unreadable: text in another layout, null, and a bare number.
  for (const core::json& bad : {core::json("30.11.2026"), core::json(nullptr), core::json(20261130)}) {
    core::json rows = monday;
    rows.back()["date"] = bad;
    EXPECT_EQ(board_vote(rows), std::nullopt) << bad.dump();
    // Reading into typed bars first drops the bad row, which makes 11-29 the newest bar and
    // changes the vote. The raw form has to be used where such a row should silence the market.
    EXPECT_EQ(board_vote(core::series_from_json(rows)), day("2026-11-29")) << "the typed read skips the row";
    // Among the board, that market's vote is simply missing.
    const core::json friday = core::series_to_json(bars_ending("2026-11-27", repeat(50000, 12)));
    // Monday and Friday have one vote each and Monday comes first. Had the first market voted for
    // 11-29, that date would have led the tie.
    EXPECT_EQ(board_settled_eod_date(std::vector<const core::json*>{&rows, &monday, &friday}), day("2026-11-30"));
  }
  // An object is not a list of rows, so it casts no vote.
  EXPECT_EQ(board_vote(core::json::object()), std::nullopt);
}

// Stored rows follow the rules of the JSON rows: the tail is cut in place and every member of a
// kept row stays; a row that is no object or has no readable date stops the cut; a volume that is
// no number counts as none.
TEST(SettledRules, StoredRowsFollowTheRowRules) {
  const auto now = ny("2026-12-01", 16);  // cut-off Monday 2026-11-30
  // Builds full bars from the volumes and appends hand-written rows, which allows shapes a typed
  // bar cannot hold.
  auto rows_ending = [](const char* last, const std::vector<std::optional<long long>>& volumes,
                        std::vector<core::json> tail) {
    core::json rows = core::series_to_json(bars_ending(last, volumes));
    // An extra member that is no part of a typed bar; the comparison at the end fails if it is
    // lost.
    rows.front()["estimated"] = true;
    for (auto& r : tail) rows.push_back(std::move(r));
    return rows;
  };
  struct Case {
    const char* name;
    core::json rows;
    std::size_t kept;
  };
  // The cases that keep 23 rows include a Monday volume of 100, which would be removed if the
  // unreadable row behind it did not stop the cut. In the float case 1400.5 is below 1500, which
  // is 15 % of 10000.
  const Case cases[] = {
      {"a later day with a time after it goes",
       rows_ending("2026-11-30", repeat(50000, 22), {{{"date", "2026-12-01T09:30:00"}, {"volume", 900000}}}), 22},
      {"a trailing row that is no object stops both steps",
       rows_ending("2026-11-30", with_last(repeat(50000, 21), 100), {core::json(7)}), 23},
      {"an undated trailing row stops both steps",
       rows_ending("2026-11-30", with_last(repeat(50000, 21), 100), {{{"volume", 5}}}), 23},
      {"a float volume is read: a partial",
       rows_ending("2026-11-29", repeat(10000, 20), {{{"date", "2026-11-30"}, {"volume", 1400.5}}}), 20},
      {"a volume given as text counts as none",
       rows_ending("2026-11-29", repeat(10000, 20), {{{"date", "2026-11-30"}, {"volume", "50000"}}}), 20},
      {"a row before the cut-off stays", rows_ending("2026-11-27", with_last(repeat(50000, 20), 0), {}), 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = core::Rows::from_json(c.rows);
    // Changes rows directly, unlike the forms above that return a new list.
    drop_unsettled_tail(rows, now);
    EXPECT_EQ(rows.size(), c.kept);
    // The JSON row form serves as the reference, so both forms have to agree on content and not
    // only on the number of rows.
    const auto expected = drop_unsettled_tail(c.rows.get<std::vector<core::json>>(), now);
    EXPECT_EQ(rows.to_json(), core::json(expected));
  }
}

TEST(SettledRules, StoredRowsCapAndVote) {
  // Mixes dated rows with an undated one and a bare number. A cap removes only rows known to be
  // later, so the last two kinds stay in their places.
  const auto rows = core::Rows::from_json(core::json::parse(
      R"([{"date": "2026-11-29", "roll": true}, {"close": 1}, 5, {"date": "2026-12-01"}, {"date": "2026-11-30T23:59"}])"));
  EXPECT_EQ(cap_series_to_date(rows, day("2026-11-30")).to_json(),
            core::json::parse(R"([{"date": "2026-11-29", "roll": true}, {"close": 1}, 5, {"date": "2026-11-30T23:59"}])"));
  // The cap date itself is included, so a cap on the latest date in the list removes nothing.
  EXPECT_EQ(cap_series_to_date(rows, day("2026-12-01")).to_json(), rows.to_json());
  EXPECT_EQ(cap_series_to_date(rows, std::nullopt).to_json(), rows.to_json());

  const auto monday = core::Rows::from_json(core::series_to_json(bars_ending("2026-11-30", repeat(50000, 12))));
  const auto friday = core::Rows::from_json(core::series_to_json(bars_ending("2026-11-27", repeat(50000, 12))));
  core::json unreadable = core::series_to_json(bars_ending("2026-11-30", repeat(50000, 12)));
  // The last bar has full volume, so it is the one that would vote; only its date is spoiled.
  unreadable.back()["date"] = "30.11.2026";
  const auto broken = core::Rows::from_json(unreadable);
  EXPECT_EQ(board_vote(monday), day("2026-11-30"));
  EXPECT_EQ(board_vote(broken), std::nullopt);  // the qualifying row's date is unreadable: no vote
  // The broken and null entries add nothing, which leaves two votes for Friday against one for
  // Monday.
  EXPECT_EQ(board_settled_eod_date(std::vector<const core::Rows*>{&broken, nullptr, &friday, &monday, &friday}),
            day("2026-11-27"));
  // When no entry can vote the result is no date, and callers have to handle that case.
  EXPECT_EQ(board_settled_eod_date(std::vector<const core::Rows*>{&broken, nullptr}), std::nullopt);
}
