/*
 * Runs generate_html on hand-built market data in a temporary directory and checks the data files,
 * the console text and the SQLite archive left there. The fixture's run() supplies a fake clock, a
 * canned rate fetch and captured stdout, and writes to one data directory, so a second run() in
 * the same test meets what the first one stored. first_run() builds the input, which tests then
 * alter by position to make it worse or larger. One test kills a forked writer and compares the
 * remains with two undisturbed runs, while sidebar_order is tested on plain JSON without files.
 */
#include "generator/data_files.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "generator/archive.hpp"
#include "generator/pipeline.hpp"
#include "market/catalogue.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using core::json;

// Monday 2026-09-14 12:00 UTC: 08:00 in New York, so Friday 2026-09-11 is the latest settled session.
constexpr double kMonday = 1'789'387'200.0;

// `n` weekday bars ending on `end` (a weekday), volume `volume`.
json weekday_bars(const char* end, int n, long long volume) {
  json rows = json::array();
  // The parse result is dereferenced unchecked, so `end` must be a valid ISO date.
  core::Days d = *core::parse_iso_date(end);
  std::vector<core::Days> days;
  // Days are collected newest first, stepping over weekends but not holidays, and then emitted in
  // reverse so the rows ascend by date. Thirty bars ending on Friday 2026-09-11 fill six whole
  // weeks and begin on Monday 2026-08-03.
  while (static_cast<int>(days.size()) < n) {
    if (core::weekday_index(d) < 5) days.push_back(d);
    d -= date::days{1};
  }
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    rows.push_back({{"date", core::iso(*it)}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.5},
                    {"volume", volume}});
  return rows;
}

// Only the price history is filled. The volume and seasonal series stay empty, which is why the
// seasonal data expected below comes from the price history or from the previous store.
json continuous(const char* symbol, json history) {
  return {{"format", "continuous_front_month"}, {"label", std::string(symbol) + " Continuous Contract"},
          {"yf_symbol", symbol}, {"source", "yfinance"}, {"roll_method", "exchange_front_month"},
          {"history", std::move(history)}, {"total_volume_series", json::array()},
          {"seasonal_history", json::array()}};
}

// The key must exist in the catalogue, because the lookup is dereferenced unchecked. Everything
// except the config keeps its default, so an entry used as it comes is a market without any data.
MarketEntry entry(const char* key) {
  MarketEntry e;
  e.config = market_config_json(*market::find_market(key));
  return e;
}

// An unavailable quote has null in last, volume and source whatever `last` is passed; the row
// itself stays, so the symbol can still be matched with a stored quote.
json contract(const char* symbol, bool available, double last) {
  return {{"yf_symbol", symbol}, {"last", available ? json(last) : json(nullptr)}, {"change", nullptr},
          {"change_pct", nullptr}, {"volume", available ? json(1000) : json(nullptr)}, {"open_interest", nullptr},
          {"available", available}, {"source", available ? json("yfinance") : json(nullptr)}};
}

// A failed read is recorded with the path but does not stop the helper; parsing the text that is
// left then decides whether it throws.
json read_json(const std::filesystem::path& p) {
  std::string text;
  EXPECT_TRUE(core::read_file(p, text)) << p;
  return json::parse(text);
}

// Unlike read_json, this does not report a failed read; callers notice it only when they compare
// the text.
std::string read_text(const std::filesystem::path& p) {
  std::string text;
  core::read_file(p, text);
  return text;
}

// Keys come out in the iteration order of core::json, and the tests compare them as vectors, so a
// reordered member fails just like a missing one.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

class WritePhase : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps, such as 2026-09-14T12:00:00, are the fake clock's noon in UTC. tzset
    // makes the C library pick up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::filesystem::path data() const { return dir_ / "ff_data"; }

  // Runs the write phase once and returns the path of the config file. An empty `fx` plays the
  // part of a failed rate fetch, and `console` receives everything printed to stdout during the
  // run.
  std::filesystem::path run(const DataSet& ds, std::optional<json> fx, std::string* console = nullptr) {
    WriteOptions opts;
    opts.clock = &clock_;
    // The rates are captured by value, so the callback does not depend on the parameter of run().
    opts.fetch_fx_rates = [fx] { return fx; };
    opts.progress_file = data() / "refresh_progress.json";
    ::testing::internal::CaptureStdout();
    auto path = generate_html(ds, data(), opts);
    std::string out = ::testing::internal::GetCapturedStdout();
    if (console) *console = out;
    return path;
  }

  // wti_crude and gold with 30 liquid sessions, es_sp500 without any data.
  DataSet first_run() const {
    // Order matters here: tests reach WTI as element 0 and gold as element 1, and
    // data_quality.json is expected to list the markets in this same sequence.
    MarketEntry wti = entry("wti_crude");
    wti.continuous_contract = continuous("CL=F", weekday_bars("2026-09-11", 30, 200000));
    wti.contracts = core::Rows::from_json(
        json::array({contract("CLV26.NYM", true, 70.1), contract("CLX26.NYM", true, 69.8)}));
    wti.cot_series = core::Rows::from_json(json::parse(R"([{"date": "2026-09-01", "oi": 1500000, "cot_net": -1000},
                                     {"date": "2026-09-08", "oi": 1510000, "cot_net": -900}])"));
    // The last row lies on Monday, one session after the settled Friday, so three rows go in and
    // two are expected on disk.
    wti.calendar_spread_series = core::Rows::from_json(json::parse(R"([
        {"date": "2026-09-10", "spread": 0.3, "source": "yfinance"},
        {"date": "2026-09-11", "spread": 0.31, "source": "yfinance"},
        {"date": "2026-09-14", "spread": 0.5, "source": "yfinance"}])"));
    MarketEntry gold = entry("gold");
    // Gold gets 30 full sessions plus a Monday bar with volume 10 against the usual 150000. Its
    // price of 1.0 and its date make it easy to spot if it reaches the stored history.
    json gold_bars = weekday_bars("2026-09-11", 30, 150000);
    gold_bars.push_back({{"date", "2026-09-14"}, {"open", 1.0}, {"high", 1.0}, {"low", 1.0}, {"close", 1.0},
                         {"volume", 10}});
    gold.continuous_contract = continuous("GC=F", gold_bars);
    gold.cot_series = core::Rows::from_json(json::parse(R"([{"date": "2026-09-01", "oi": 400000, "cot_net": 10},
                                      {"date": "2026-09-08", "oi": 410000, "cot_net": 12}])"));
    return {{"wti_crude", wti}, {"gold", gold}, {"es_sp500", entry("es_sp500")}};
  }

  testing::TempDir dir_;
  core::FakeClock clock_{kMonday};
};

TEST_F(WritePhase, WritesEveryFileInOrderWithConfigLast) {
  std::string console;
  const auto config_path = run(first_run(), std::nullopt, &console);
  EXPECT_EQ(config_path, data() / "config.js");

  // Category files in catalogue category order, each with its markets.
  const auto energy_line = console.find("data_energy.json  (1 markets)");
  const auto metals_line = console.find("data_metals.json  (1 markets)");
  const auto indices_line = console.find("data_indices.json  (1 markets)");
  ASSERT_NE(energy_line, std::string::npos) << console;
  EXPECT_LT(energy_line, metals_line);
  EXPECT_LT(metals_line, indices_line);
  EXPECT_NE(console.find("   · board-wide settled EoD: 2026-09-11 (illiquid markets capped to this)"),
            std::string::npos);
  EXPECT_LT(indices_line, console.find("data_quality.json  (data health report)"));
  EXPECT_NE(console.find("screener.json  (3 markets · screener signals)"), std::string::npos);
  EXPECT_NE(console.find("orvanta.db  (SQLite archive: "), std::string::npos) << console;
  // The fixed category list decides here, not open interest: Metals precedes Energy although
  // gold's latest figure is 410000 and crude's is 1510000.
  EXPECT_NE(console.find("   · sidebar order (popularity): Indices > Metals > Energy\n"), std::string::npos);

  const json energy = read_json(data() / "data_energy.json");
  const json& wti = energy["wti_crude"];
  EXPECT_EQ(keys_of(wti), (std::vector<std::string>{"display_name", "category", "currency", "unit", "tick_decimals",
                                                     "contracts", "continuous_contract", "daily_oi_series",
                                                     "calendar_spread_series", "cot_series", "specs", "roll_dates",
                                                     "first_notice_days"}));
  EXPECT_EQ(keys_of(wti["continuous_contract"]),
            (std::vector<std::string>{"format", "label", "yf_symbol", "source", "roll_method", "history",
                                      "total_volume_series", "seasonal_history", "data_quality"}));
  EXPECT_EQ(wti["calendar_spread_series"].size(), 2u);  // capped to the board session
  // No daily open interest is supplied, so the series is derived from the weekly COT rows; the
  // last one, 1510000 on 2026-09-08, becomes the last daily row and is labelled with its origin.
  EXPECT_EQ(wti["daily_oi_series"].back(),
            json::parse(R"({"date": "2026-09-08", "oi": 1510000, "source": "cftc_cot",
                            "method": "weekly_total_open_interest_from_cftc_cot"})"));
  EXPECT_FALSE(wti["specs"].contains("hours_session"));
  EXPECT_FALSE(wti["roll_dates"].empty());
  EXPECT_EQ(wti["first_notice_days"], json::array());  // crude: notices only after trading ends
  const json& wq = wti["continuous_contract"]["data_quality"];
  // With an empty directory there is nothing to compare against, so the fresh history is taken
  // even though 30 bars is a short series.
  EXPECT_EQ(wq["price"]["used"], "fresh_api");
  EXPECT_EQ(wq["price"]["reason"], "no_previous_history");
  // An empty seasonal series is replaced by the price history, hence the 30 seasonal rows expected
  // below.
  EXPECT_EQ(wq["seasonal"]["used"], "price_history_fallback");
  EXPECT_EQ(wq["seasonal"]["reason"], "no_dedicated_seasonal_history_available");
  EXPECT_EQ(wq["seasonal"]["previous"]["status"], "missing");
  EXPECT_EQ(wti["continuous_contract"]["seasonal_history"].size(), 30u);
  // The forming Monday bar of gold is cut off.
  EXPECT_EQ(read_json(data() / "data_metals.json")["gold"]["continuous_contract"]["history"].back()["date"],
            "2026-09-11");

  const json quality = read_json(data() / "data_quality.json");
  EXPECT_EQ(keys_of(quality), (std::vector<std::string>{"generated_at", "policy", "markets"}));
  EXPECT_EQ(quality["generated_at"], "2026-09-14T12:00:00");
  EXPECT_EQ(keys_of(quality["markets"]), (std::vector<std::string>{"wti_crude", "gold", "es_sp500"}));
  EXPECT_EQ(keys_of(quality["markets"]["gold"]),
            (std::vector<std::string>{"display_name", "category", "price", "seasonal", "volume", "open_interest",
                                      "cot"}));
  EXPECT_EQ(keys_of(quality["markets"]["gold"]["seasonal"]),
            (std::vector<std::string>{"used", "reason", "health", "fresh", "previous", "has_5y", "has_15y", "has_40y",
                                      "roll_adjusted_bars"}));
  EXPECT_EQ(quality["markets"]["gold"]["open_interest"]["latest_source"], "cftc_cot");
  // A market without any data still gets a complete report entry, with null where no source is
  // known.
  EXPECT_EQ(quality["markets"]["es_sp500"]["open_interest"]["latest_source"], nullptr);
  // Compares raw text, because parsing would hide a change in separators or member order. The
  // expected prefix is exactly 61 characters long.
  EXPECT_EQ(read_text(data() / "data_quality.json").substr(0, 61),
            R"({"generated_at": "2026-09-14T12:00:00", "policy": "Fresh API )");

  const std::string dir = data().generic_string();
  // The index follows the sidebar order, while firstKey is still wti_crude. genDate names the
  // settled Friday rather than the Monday of the run; dataVersion is the clock time as digits,
  // 12:00:00 becoming 120000. Without rates there is no fxRates member.
  EXPECT_EQ(read_text(config_path),
            "window.__CONFIG__ = {\"index\": {"
            "\"es_sp500\": {\"display_name\": \"E-mini S&P 500\", \"category\": \"Indices\", \"slug\": \"indices\"}, "
            "\"gold\": {\"display_name\": \"Gold\", \"category\": \"Metals\", \"slug\": \"metals\"}, "
            "\"wti_crude\": {\"display_name\": \"WTI Crude Oil\", \"category\": \"Energy\", \"slug\": \"energy\"}}, "
            "\"firstKey\": \"wti_crude\", \"dataDir\": \"" + dir + "\", \"genDate\": \"Sep 11, 2026\", "
            "\"dataVersion\": \"20260914120000\"};\n");
  // The finished progress record carries the same session and version as config.js.
  EXPECT_EQ(read_json(data() / "refresh_progress.json"),
            json::parse(R"({"state": "done", "done": 39, "current": null, "category": null,
                            "latest_eod": "Sep 11, 2026", "data_version": "20260914120000"})"));
  EXPECT_TRUE(std::filesystem::exists(data() / "screener.json"));
  EXPECT_TRUE(std::filesystem::exists(data() / "three_three_log.json"));
  EXPECT_TRUE(std::filesystem::exists(data() / "orvanta.db"));
}

TEST_F(WritePhase, SecondRunKeepsStoredDataWhereFreshIsWorse) {
  // Rates are given to the first run only, so their presence after the second run proves that they
  // were carried over from the stored config.
  const json fx = json::parse(R"({"USD": {"rate": 4.375, "display": "4.25-4.50%"}})");
  run(first_run(), fx);
  // A stored open-interest row from another source must not survive the next merge.
  json energy = read_json(data() / "data_energy.json");
  energy["wti_crude"]["daily_oi_series"].push_back({{"date", "2026-09-09"}, {"oi", 5}, {"source", "other"}});
  // The edited file replaces the stored one, so the next run loads it as its previous data.
  core::write_atomic(data() / "data_energy.json", core::dump_json(energy));

  DataSet second = first_run();
  MarketEntry& wti = second[0].second;
  // Symbol and label are altered together with the emptied history. When the stored history wins,
  // its descriptive members must come along, or the old bars would be labelled XX=F.
  wti.continuous_contract = continuous("XX=F", json::array());
  wti.continuous_contract["label"] = "changed";
  // One quote is fresh and one is unavailable, so the choice has to be made per contract and not
  // for the whole list.
  wti.contracts =
      core::Rows::from_json(json::array({contract("CLV26.NYM", true, 70.4), contract("CLX26.NYM", false, 0)}));
  wti.cot_series = core::Rows();
  wti.calendar_spread_series = core::Rows();
  // Gold's COT now ends a week before the archived one: the archive keeps its rows.
  second[1].second.cot_series =
      core::Rows::from_json(json::parse(R"([{"date": "2026-09-01", "oi": 400000, "cot_net": 10}])"));
  // One hour later the version stamp moves from 20260914120000 to 20260914130000, while the
  // settled session stays the same.
  clock_.advance(3600);
  std::string console;
  const auto config_path = run(second, std::nullopt, &console);

  const json stored = read_json(data() / "data_energy.json")["wti_crude"];
  const json& cc = stored["continuous_contract"];
  EXPECT_EQ(cc["yf_symbol"], "CL=F");
  EXPECT_EQ(cc["label"], "CL=F Continuous Contract");
  // The in-memory copy serves as the reference, since only its open-interest series was edited
  // after the first run.
  EXPECT_EQ(cc["history"], energy["wti_crude"]["continuous_contract"]["history"]);
  EXPECT_EQ(cc["data_quality"]["price"]["used"], "previous_local_store");
  EXPECT_EQ(cc["data_quality"]["price"]["reason"], "fresh_history_missing");
  // The seasonal series is kept for its own reason, not because the fresh one is missing, though
  // the health record still reports it as missing.
  EXPECT_EQ(cc["data_quality"]["seasonal"]["used"], "previous_local_store");
  EXPECT_EQ(cc["data_quality"]["seasonal"]["reason"], "yearly_refresh_not_due");
  EXPECT_EQ(cc["data_quality"]["seasonal"]["fresh"]["status"], "missing");
  EXPECT_EQ(stored["contracts"][1]["last"], 69.8);
  EXPECT_EQ(stored["contracts"][1]["source"], "previous_local_store");
  EXPECT_EQ(stored["cot_series"], energy["wti_crude"]["cot_series"]);
  // The store held three rows, two derived from COT and the added one; only the two derived rows
  // remain.
  EXPECT_EQ(stored["daily_oi_series"].size(), 2u);
  EXPECT_EQ(stored["calendar_spread_series"].size(), 2u);
  EXPECT_EQ(stored["calendar_spread_series"][0]["source"], "previous_local_store");
  EXPECT_NE(console.find("   · WTI Crude Oil: 1 contract quote reused from previous refresh "
                         "(fresh Yahoo quote unavailable)\n"),
            std::string::npos);
  EXPECT_NE(console.find("   · WTI Crude Oil: calendar spread reused from previous refresh (fresh scan reached no "
                         "further)\n"),
            std::string::npos);
  EXPECT_NE(console.find(" spread · 1 series kept local (fresh was worse))\n"), std::string::npos) << console;
  {
    // Both COT histories must still end on 2026-09-08: gold's fresh rows stop a week earlier and
    // crude supplied none, so neither case may delete archived rows.
    archive::Connection db(data() / "orvanta.db");
    EXPECT_EQ(archive::read_cot(db, "gold").back()["date"], "2026-09-08");
    EXPECT_EQ(archive::read_cot(db, "wti_crude").back()["date"], "2026-09-08");
  }

  // The failed rate fetch keeps the stored block; the new version is newer.
  const std::string config = read_text(config_path);
  EXPECT_NE(config.find(R"("dataVersion": "20260914130000", "fxRates": {"USD": {"rate": 4.375, )"), std::string::npos)
      << config;
}

TEST(SidebarOrder, ListedCategoriesFirstThenByOpenInterest) {
  const json by_cat = json::parse(R"({
    "Energy": {"a": {}},
    "Zeta": {"z1": {"daily_oi_series": [{"oi": 10}]}},
    "Alpha": {"a1": {"daily_oi_series": [{"oi": 5}]}, "a2": {"daily_oi_series": []}},
    "Beta": {"b1": {"daily_oi_series": [{"oi": 50}]}},
    "Gamma": {"g1": {"daily_oi_series": [{"oi": 1}]}, "g2": {"daily_oi_series": [{"date": "x"}]}},
    "Delta": {"d1": {"daily_oi_series": [{"oi": 10}]}},
    "Indices": {"i": {}}})");
  // Indices and Energy come from the fixed list. Among the others Beta has 50, Delta and Zeta tie
  // at 10 and come out by name rather than input order, and Alpha has 5, its empty series adding
  // nothing. Gamma is expected ahead of Beta although its only figure is 1, because g2 has a row
  // without oi.
  EXPECT_EQ(sidebar_order(core::payloads_from_json(by_cat)),
            (std::vector<std::string>{"Indices", "Energy", "Gamma", "Beta", "Delta", "Zeta", "Alpha"}));
}

// SIGKILL at spread-out moments of the write phase: every data file is afterwards either the old
// or the new version and parses, config.js is complete, the archive opens, and the next run
// succeeds.
TEST_F(WritePhase, KilledMidWriteLeavesEveryFileOldOrNew) {
  namespace fs = std::filesystem;
  // The first run produces the old version of each file; its snapshot is the starting point of
  // every attempt.
  run(first_run(), std::nullopt);
  const fs::path snapshot = dir_ / "snapshot";
  fs::copy(data(), snapshot, fs::copy_options::recursive);

  DataSet second = first_run();
  // With 5000 bars instead of 30 the write phase takes longer, giving the kills time to land
  // inside it, and the changed volumes make new files differ from old ones.
  second[0].second.continuous_contract = continuous("CL=F", weekday_bars("2026-09-11", 5000, 210000));
  second[1].second.continuous_contract = continuous("GC=F", weekday_bars("2026-09-11", 5000, 160000));
  auto restore = [&] {
    fs::remove_all(data());
    fs::copy(snapshot, data(), fs::copy_options::recursive);
  };
  // Collects the files that are compared byte for byte. The archive is left out and checked by
  // opening it, and the progress file is not compared.
  auto contents = [&](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("data_", 0) == 0 || name == "config.js" || name == "screener.json" ||
          name == "three_three_log.json")
        out[name] = read_text(e.path());
    }
    return out;
  };
  const auto old_files = contents(snapshot);
  // Must happen before the reference run and not again later: the children write with the same
  // clock reading, and a different stamp would make their finished files match neither version.
  clock_.advance(60);
  const auto started = std::chrono::steady_clock::now();
  // This undisturbed run starts from the same stored state as each child and yields both the new
  // file contents and the duration used to place the kills.
  run(second, std::nullopt);
  const double full_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto new_files = contents(data());

  // The delay grows by 0.15 of a full run per attempt, from 0.5 at attempt 0 to 1.85 at attempt 9.
  constexpr int kAttempts = 10;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    restore();
    // Text still buffered at the fork would exist in both processes and could be printed twice, so
    // it is flushed first.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child calls generate_html directly with stdout sent to /dev/null, as run() would start a
    // capture. It leaves through _exit, so it neither continues the test loop nor runs the
    // fixture's destructors.
    if (pid == 0) {
      WriteOptions opts;
      opts.clock = &clock_;
      opts.fetch_fx_rates = [] { return std::optional<json>(); };
      opts.progress_file = data() / "refresh_progress.json";
      std::freopen("/dev/null", "w", stdout);
      generate_html(second, data(), opts);
      ::_exit(0);
    }
    // Kill moments spread from halfway through a full run to well past its usual end.
    std::this_thread::sleep_for(std::chrono::duration<double>(full_run * (0.5 + 1.5 * attempt / kAttempts)));
    ::kill(pid, SIGKILL);
    // Waiting ensures that the child is gone before its files are read. The status is not
    // examined, since a late kill may find the child already finished.
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (const auto& [name, text] : contents(data())) {
      SCOPED_TRACE(name);
      // A name found in neither reference run fails both conditions, so a stray file with a data_
      // name is reported too.
      const bool is_old = old_files.count(name) && old_files.at(name) == text;
      const bool is_new = new_files.count(name) && new_files.at(name) == text;
      EXPECT_TRUE(is_old || is_new);
    }
    // Checking both the opening assignment and the closing semicolon with its newline rules out a
    // file cut off at either end.
    const std::string config = read_text(data() / "config.js");
    EXPECT_EQ(config.rfind("window.__CONFIG__", 0), 0u);
    EXPECT_EQ(config.substr(config.size() - 2), ";\n");
    // Opening the archive and reading its statistics has to work even when a transaction was
    // interrupted.
    EXPECT_NO_THROW(archive::connect(data() / "orvanta.db", [](archive::Connection& c) { archive::store_stats(c); }));
  }
  // There is no restore before this run, so it has to cope with whatever the last attempt left
  // behind.
  EXPECT_NO_THROW(run(second, std::nullopt));
}

}  // namespace
}  // namespace orvanta::generator
