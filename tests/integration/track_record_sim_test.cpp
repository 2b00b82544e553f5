// The signal track record point in time, end to end: two refreshes through the real launcher and
// generator, each into a folder of its own, against two simulator worlds that agree up to a day D
// about 200 days back and differ after it (later prices, later COT reports). Every stored daily
// signal of a day on or before D (seasonal, COT hedge, structure, score, inputs digest) is the
// same in both archives, and every market with a score today has scored days on or before D.
// Cost: two first refreshes, run side by side (about the time of one on an idle machine).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "generator/archive.hpp"
#include "generator/archive_track_record.hpp"
#include "integration/launcher_process.hpp"
#include "integration/sim_process.hpp"
#include "market/catalogue.hpp"

namespace orvanta::testing {
namespace {

using core::json;
namespace fs = std::filesystem;

// Every market's stored days, by market and date.
std::map<std::string, std::map<std::string, json>> stored_days(const fs::path& db) {
  std::map<std::string, std::map<std::string, json>> out;
  generator::archive::connect(db, [&](generator::archive::Connection& c) {
    for (const auto& cfg : market::COMMODITIES) {
      const std::string key(cfg.key);
      for (const auto& row : generator::archive::read_track_record_days(c, key))
        out[key][row["date"].get<std::string>()] = row;
    }
  });
  return out;
}

TEST(TrackRecordSim, TwoWorldsAgreeOnEveryStoredSignalUpToTheDayTheyPart) {
  const core::Days today = core::local_date(core::system_clock().now());
  const std::string parting = core::iso(today - date::days{200});
  SimProcess first;
  SimProcess second({"--diverge-after", parting});
  AppFolder a, b;
  a.add_real_generator();
  b.add_real_generator();
  {
    Launcher run_a(a, {"--refresh", "--no-serve", "--no-browser"}, {{"ORVANTA_UPSTREAM", first.url()}});
    Launcher run_b(b, {"--refresh", "--no-serve", "--no-browser"}, {{"ORVANTA_UPSTREAM", second.url()}});
    ASSERT_EQ(run_a.wait(1800), 0) << run_a.stdout_text() << run_a.stderr_text();
    ASSERT_EQ(run_b.wait(1800), 0) << run_b.stdout_text() << run_b.stderr_text();
  }
  const auto days_a = stored_days(a.dir() / "ff_data" / "orvanta.db");
  const auto days_b = stored_days(b.dir() / "ff_data" / "orvanta.db");
  ASSERT_EQ(days_a.size(), market::MARKET_COUNT);

  long long compared = 0, later_differ = 0;
  for (const auto& [key, by_date] : days_a) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(days_b.count(key));
    const auto& other = days_b.at(key);
    for (const auto& [date, row] : by_date) {
      if (date > parting) {
        if (auto it = other.find(date); it == other.end() || it->second != row) ++later_differ;
        continue;
      }
      auto it = other.find(date);
      ASSERT_NE(it, other.end()) << date;
      ASSERT_EQ(it->second, row) << date;
      ++compared;
    }
    for (const auto& [date, row] : other)
      if (date <= parting) ASSERT_TRUE(by_date.count(date)) << date;
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(later_differ, 0);  // the worlds do differ after the day they part

  // Every market with a score today has scored days on or before the parting day; the share of
  // markets whose Screener "history" column shows a share after this one refresh.
  const json track = core::parse_json(slurp(a.dir() / "ff_data" / "track_record.json")).value_or(json());
  ASSERT_EQ(track["markets"].size(), market::MARKET_COUNT);
  int scored_today = 0, with_share = 0;
  for (const auto& [key, m] : track["markets"].items()) {
    SCOPED_TRACE(key);
    const json& score = m["today"]["score"];
    if (score.is_null()) {
      EXPECT_FALSE(m["today"]["missing"].empty());
      continue;
    }
    ++scored_today;
    ASSERT_FALSE(m["days"].empty());
    EXPECT_EQ(m["days"].back()[0], m["today"]["date"]);
    EXPECT_EQ(m["days"].back()[1], score);
    EXPECT_LE(m["days"][0][0].get<std::string>(), parting);
    const std::string value = std::to_string(score.get<int>());
    if (m["stats"]["score"][value]["share"].is_number()) ++with_share;
  }
  std::printf("track record after one refresh: %d of %zu markets scored today, %d with a share in the history column\n",
              scored_today, market::MARKET_COUNT, with_share);
  EXPECT_GT(scored_today, 0);
}

}  // namespace
}  // namespace orvanta::testing
