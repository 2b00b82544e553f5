// The seasonal engine's results pinned on fixed noisy histories, and the two ways of reading a
// stored history (one walk while in date order, sorting otherwise) held to the same levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>

#include "screener/seasonal.hpp"
#include "screener/synthetic.hpp"

namespace orvanta::screener {
namespace {

using testing::day;

// Weekday rows from 1984 to `last` with a season, noise, a marked roll each year (its open at
// the new contract's level), a few outliers, holes, unusable rows and a leap-day row. Only
// integer draws of the generator and + - * / on doubles, so every platform builds the same rows.
core::json noisy_history(unsigned seed, const std::string& last) {
  std::mt19937 rng(seed);
  auto unit = [&rng] { return static_cast<double>(rng() % 1000000) / 1e6; };
  core::json rows = core::json::array();
  double level = 50.0 + 100.0 * unit();
  const int shift = static_cast<int>(rng() % 365);
  int roll_year = 0;
  for (core::Days d = day("1984-01-02"); d <= day(last); d += date::days{1}) {
    if (core::weekday_index(d) >= 5) continue;
    if (rng() % 1500 == 0) d += date::days{static_cast<int>(rng() % 40)};  // a hole, some too long
    const int doy = (doy_or_feb28(d) + shift) % 365;
    const double season = doy < 120 ? 0.0015 : (doy < 200 ? -0.001 : 0.0);
    level *= 1.0 + season + (unit() - 0.5) * 0.02;
    const int year = static_cast<int>(date::year_month_day{d}.year());
    core::json row{{"date", core::iso(d)}, {"open", level}, {"high", level}, {"low", level}};
    double close = level;
    if (rng() % 700 == 0) close = level * (rng() % 2 ? 3.0 : 0.3);  // an isolated outlier
    row["close"] = close;
    row["volume"] = static_cast<int>(rng() % 5000);
    if (doy_or_feb28(d) > 60 && year != roll_year) {
      roll_year = year;
      level *= 1.04;
      row["roll"] = true;
      row["open"] = level;
    }
    switch (rng() % 400) {
      case 0: row["close"] = nullptr; break;
      case 1: row["close"] = " " + core::json(close).dump() + " "; break;
      case 2: row["open"] = "x"; break;
      case 3: row["date"] = core::iso(d) + "T00:00:00"; break;
      case 4: row.erase("date"); break;
      default: break;
    }
    rows.push_back(std::move(row));
  }
  rows.push_back({{"date", "2021-02-29"}, {"close", 1.0}});  // not a date: left out
  rows.push_back(core::json::array({1, 2}));
  rows.push_back({{"date", 20240105}, {"close", 1.0}});
  return rows;
}

// FNV-1a over the exact bits of every curve value and over the gated votes.
std::uint64_t digest(const SeasonalModel& model) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(model.curves ? model.curves->size() : 99);
  for (const auto& curve : model.curves.value_or(SeasonalCurves{})) {
    for (double v : curve) {
      std::uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      mix(bits);
    }
  }
  if (model.gated) {
    for (int v : *model.gated) mix(static_cast<std::uint64_t>(v + 1));
  }
  return h;
}

TEST(SeasonalResults, PinnedOnFixedNoisyHistories) {
  // Digests taken from the engine as first written (per-window scans of every year); any
  // change to the curves' arithmetic or the voting shows here.
  struct Case {
    unsigned seed;
    const char* last;
    std::size_t curves;
    std::uint64_t digest;
  };
  const std::vector<Case> cases{
      {1, "2025-12-31", 4, 9453765455199168418ull},
      {2, "2025-12-12", 4, 2965958734392359273ull},
      {3, "1999-06-30", 3, 9498242488845324402ull},
  };
  for (const auto& c : cases) {
    const core::json rows = noisy_history(c.seed, c.last);
    const SeasonalModel model = seasonal_model(rows);
    ASSERT_TRUE(model.curves) << c.seed;
    EXPECT_EQ(model.curves->size(), c.curves) << c.seed;
    // The four-curve histories have seasons in both directions, so the votes count too.
    if (c.curves == 4) {
      ASSERT_TRUE(model.gated);
      EXPECT_NE(std::count(model.gated->begin(), model.gated->end(), 1), 0) << c.seed;
      EXPECT_NE(std::count(model.gated->begin(), model.gated->end(), -1), 0) << c.seed;
    }
    EXPECT_EQ(digest(model), c.digest) << c.seed;
    // Read through the parsed-bar form, the same model.
    EXPECT_EQ(digest(seasonal_model(seasonal_distinct_curves(seasonal_input_from_json(rows)))), c.digest) << c.seed;
  }
}

auto fields(const std::vector<LevelRow>& levels) {
  std::vector<std::tuple<double, int, int, int, int>> out;
  for (const auto& r : levels) out.emplace_back(r.level, r.year, r.month, r.day, r.day_number);
  return out;
}

TEST(SeasonalResults, RowsOutOfOrderGiveTheLevelsOfTheSortedRows) {
  const core::json sorted = noisy_history(7, "2003-12-31");
  const auto expected = fields(detail::seasonal_level_rows(sorted));
  ASSERT_GT(expected.size(), 4000u);
  EXPECT_EQ(fields(detail::seasonal_level_rows(seasonal_input_from_json(sorted))), expected);
  // Out of order at the very start, in the middle and as the last row.
  for (std::size_t from : {std::size_t{1}, sorted.size() / 2, sorted.size() - 4}) {
    core::json moved = sorted;
    std::swap(moved[from - 1], moved[from]);
    EXPECT_EQ(fields(detail::seasonal_level_rows(moved)), expected) << from;
  }
  core::json reversed = core::json::array();
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) reversed.push_back(*it);
  EXPECT_EQ(fields(detail::seasonal_level_rows(reversed)), expected);
}

}  // namespace
}  // namespace orvanta::screener
