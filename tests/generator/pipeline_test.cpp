#include "generator/pipeline.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "generator/gather.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using core::json;

std::string read_text(const std::filesystem::path& p) {
  std::string text;
  core::read_file(p, text);
  return text;
}

TEST(PreviousFxRates, ReadsTheMemberOfAnExistingConfig) {
  testing::TempDir dir;
  const auto path = dir / "config.js";
  struct Case {
    const char* text;
    std::optional<json> expected;
  };
  const Case cases[] = {
      {"window.__CONFIG__ = {\"index\": {}, \"fxRates\": {\"USD\": {\"rate\": 4.375}}};\n",
       json::parse(R"({"USD": {"rate": 4.375}})")},
      {"  window.__CONFIG__ = {\"index\": {}};\n", std::nullopt},
      {"window.__CONFIG__ = {\"index\": {}, \"fxRates\": {\"USD\": {\"rate\"", std::nullopt},  // truncated
      {"window.__CONFIG__ = {\"fxRates\": {}};", std::nullopt},
      {"window.__CONFIG__ = {\"fxRates\": null};", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    EXPECT_EQ(previous_fx_rates(path), c.expected) << c.text;
  }
  EXPECT_EQ(previous_fx_rates(dir / "missing.js"), std::nullopt);
}

TEST(ThreeThreeLog, OnlyAnObjectIsAStoredLog) {
  testing::TempDir dir;
  const auto path = dir / "three_three_log.json";
  EXPECT_EQ(read_three_three_log(path), json::object());
  const std::pair<const char*, json> cases[] = {
      {R"([{"gold": 1}])", json::object()},
      {R"({"gold": {"active": true, "periods": []}})", json::parse(R"({"gold": {"active": true, "periods": []}})")},
      {R"({"gold": )", json::object()},
      {"null", json::object()},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_three_three_log(path), expected) << text;
  }
}

MarketEntry with_last_bar(const char* date) {
  MarketEntry e;
  e.continuous_contract = {{"history", json::array({json{{"date", date}}})}};
  return e;
}

TEST(AsOfLabel, BoardSessionThenLatestBarThenToday) {
  core::FakeClock clock(1'789'387'200.0);  // 2026-09-14 12:00 UTC
  const DataSet ds{{"a", with_last_bar("2026-09-05")},
                   {"b", with_last_bar("2026-09-10T00:00:00")},
                   {"c", with_last_bar("garbage")},
                   {"d", MarketEntry{}}};
  EXPECT_EQ(detail::data_as_of_label(std::string("2026-09-12"), ds, clock), "Sep 12, 2026");
  EXPECT_EQ(detail::data_as_of_label(std::nullopt, ds, clock), "Sep 10, 2026");
  EXPECT_EQ(detail::data_as_of_label(std::nullopt, DataSet{{"a", with_last_bar("2026-09-05")}}, clock),
            "Sep 05, 2026");
  // No board session and no usable history: today's local date.
  const DataSet empty{{"d", MarketEntry{}}, {"c", with_last_bar("garbage")}};
  const auto today = date::year_month_day{core::local_date(clock.now())};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char expected[32];
  std::snprintf(expected, sizeof expected, "%s %02u, %d", kMonths[static_cast<unsigned>(today.month()) - 1],
                static_cast<unsigned>(today.day()), static_cast<int>(today.year()));
  EXPECT_EQ(detail::data_as_of_label(std::nullopt, empty, clock), expected);
}

TEST(AtomicWrite, FailingBodyKeepsTheOldFileAndItsModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir / "data_energy.json";
  core::write_atomic(path, std::string_view("{\"old\": 1}"));
#ifndef _WIN32  // the mode is kept where files have POSIX permission bits
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
#endif
  EXPECT_THROW(core::write_atomic(path,
                                  [](std::ostream& os) {
                                    os << "{\"new\": ";
                                    throw std::runtime_error("body failed");
                                  }),
               std::runtime_error);
  EXPECT_EQ(read_text(path), "{\"old\": 1}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(e.path().filename(), "data_energy.json");
  }
  EXPECT_EQ(files, 1);
}

class Gathering : public ::testing::Test {
 protected:
  GatherOptions options(int workers) {
    GatherOptions o;
    for (size_t i = 0; i < 6; ++i) o.markets.push_back(&market::COMMODITIES[i]);
    o.workers = workers;
    o.data_dir = dir_.path();
    o.progress_file = dir_ / "refresh_progress.json";
    o.use_dead_memo = false;
    o.load_cot = [] { return CotMap{{"067651", json::array({json{{"date", "2026-09-08"}}})}}; };
    return o;
  }
  json progress() { return json::parse(read_text(dir_ / "refresh_progress.json")); }
  testing::TempDir dir_;
};

TEST_F(Gathering, PoolKeepsCatalogueOrderWhenLaterMarketsFinishFirst) {
  GatherOptions o = options(4);
  std::mutex mu;
  std::condition_variable cv;
  bool fourth_done = false;
  std::vector<std::string> finished;
  o.gather_one = [&](const std::string& key, const market::MarketConfig& cfg, const CotMap& cot, int count) {
    std::unique_lock lock(mu);
    // The first market waits until the fourth has finished.
    if (key == market::COMMODITIES[0].key) cv.wait(lock, [&] { return fourth_done; });
    if (key == market::COMMODITIES[3].key) fourth_done = true;
    finished.push_back(key);
    cv.notify_all();
    MarketEntry e;
    e.config = {{"_key", key}, {"count", count}};
    if (cot.count(std::string(cfg.cftc_code))) e.cot_series = core::Rows::from_json(cot.at(std::string(cfg.cftc_code)));
    return e;
  };
  const DataSet ds = gather_commodity_data(6, o);
  ASSERT_EQ(ds.size(), 6u);
  for (size_t i = 0; i < ds.size(); ++i) EXPECT_EQ(ds[i].first, market::COMMODITIES[i].key);
  EXPECT_NE(finished.front(), std::string(market::COMMODITIES[0].key));
  EXPECT_EQ(ds[0].second.config["count"], 6);
  EXPECT_EQ(ds[0].second.cot_series.size(), 1u);  // wti_crude's code
  EXPECT_EQ(progress(), json::parse(R"({"state": "running", "total": 6, "done": 6, "current": null,
                                        "category": null})"));
}

TEST_F(Gathering, ErrorPropagatesAfterEveryOtherMarketRan) {
  for (int workers : {4, 0}) {
    GatherOptions o = options(workers);
    std::atomic<int> calls{0};
    o.gather_one = [&](const std::string& key, const market::MarketConfig&, const CotMap&, int) {
      ++calls;
      if (key == market::COMMODITIES[1].key) throw std::runtime_error("market failed");
      return MarketEntry{};
    };
    EXPECT_THROW(gather_commodity_data(6, o), std::runtime_error);
    // The pool runs every market before the error surfaces; one worker stops at the failure.
    EXPECT_EQ(calls.load(), workers > 1 ? 6 : 2) << workers;
  }
}

TEST_F(Gathering, OneWorkerRecordsEachMarketBeforeItRuns) {
  GatherOptions o = options(1);
  std::vector<json> seen;
  o.gather_one = [&](const std::string&, const market::MarketConfig&, const CotMap&, int) {
    seen.push_back(progress());
    return MarketEntry{};
  };
  gather_commodity_data(6, o);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2]["done"], 2);
  EXPECT_EQ(seen[2]["current"], std::string(market::COMMODITIES[2].display_name));
  EXPECT_EQ(seen[2]["category"], std::string(market::COMMODITIES[2].category));
  EXPECT_EQ(progress()["done"], 6);
  EXPECT_EQ(progress()["current"], nullptr);
}

}  // namespace
}  // namespace orvanta::generator
