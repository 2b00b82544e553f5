// Three refreshes through the real launcher and generator against orvanta-sim, in one
// application folder:
//   1. a foreground refresh, after which the same launcher serves the folder (contract
//      histories are fetched once and then answered from the cache);
//   2. a refresh started through that launcher's API while every main chart fails: the stored
//      histories survive it, it empties the contract-history cache, and it asks the simulator
//      for no symbol the dead-symbol memo holds;
//   3. a refresh with the CFTC datasets down: every market's COT comes from the archive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/dates.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "gateway/yahoo_api.hpp"
#include "gateway/yahoo_client.hpp"
#include "integration/continuous_sim_checks.hpp"
#include "integration/launcher_process.hpp"
#include "integration/loopback_client.hpp"
#include "integration/sim_process.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "market/settled_rules.hpp"

namespace orvanta::testing {
namespace {

using core::json;
namespace fs = std::filesystem;

constexpr const char* kCategoryFiles[] = {
    "data_energy.json",    "data_metals.json",     "data_agriculture.json",
    "data_softs.json",     "data_livestock_dairy.json", "data_indices.json",
    "data_currencies.json", "data_bonds.json",     "data_crypto.json"};

json read_json(const std::filesystem::path& p) {
  auto parsed = core::parse_json(slurp(p));
  EXPECT_TRUE(parsed.has_value()) << p;
  return parsed.value_or(json());
}

// Every market payload of the category files, by market key.
std::map<std::string, json> read_payloads(const fs::path& data) {
  std::map<std::string, json> out;
  for (const char* name : kCategoryFiles) {
    const json file = read_json(data / name);
    if (!file.is_object()) continue;
    for (const auto& [key, payload] : file.items()) out[key] = payload;
  }
  return out;
}

bool have_sqlite3() { return std::system("command -v sqlite3 >/dev/null 2>&1") == 0; }

// Runs the sqlite3 command-line tool on the archive and returns what it printed.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

int refresh(const AppFolder& app, const SimProcess& sim, std::string* console) {
  Launcher run(app, {"--refresh", "--no-serve", "--no-browser"}, {{"ORVANTA_UPSTREAM", sim.url()}});
  const int rc = run.wait(1200);
  *console = run.stdout_text() + run.stderr_text();
  return rc;
}

json sim_stats(const SimProcess& sim) { return core::parse_json(sim.get("/__sim/stats").body).value_or(json()); }

// Chart requests the simulator has answered for `symbol`, over every range.
long long chart_requests(const json& stats, const std::string& symbol) {
  long long n = 0;
  if (stats.contains("charts") && stats["charts"].contains(symbol))
    for (const auto& [range, count] : stats["charts"][symbol].items()) n += count.get<long long>();
  return n;
}

json api_get(int port, const std::string& target) {
  const Reply r = http_get(port, target);
  EXPECT_EQ(r.status, 200) << target << "\n" << r.raw.substr(0, 400);
  return core::parse_json(r.body).value_or(json());
}

// Waits until the launcher's refresh has ended; its final status.
json wait_for_refresh(int port) {
  for (int i = 0; i < 1800; ++i) {
    json status = api_get(port, "/api/refresh-status");
    if (status.value("running", true) == false && status.value("state", "") != "running") return status;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return json();
}

// Volume and close of each session of a single contract as the simulator serves it.
struct SimSession {
  double volume = 0;
  double close = 0;
};
std::map<std::string, SimSession> sim_sessions(const SimProcess& sim, const std::string& yf_symbol) {
  std::map<std::string, SimSession> out;
  try {
    const auto table =
        gateway::parse_chart_response(sim.get("/v8/finance/chart/" + yf_symbol + "?range=3mo&interval=1d"), yf_symbol);
    for (const auto& row : table.rows) out[row.date] = {row.volume.value_or(0), row.close.value_or(0)};
  } catch (const std::exception&) {
    // A symbol the simulator does not serve has no sessions.
  }
  return out;
}

// A market's total volume is non-empty and its calendar spread is one contract pair whose
// front leads the simulator's volume over the pair's last sessions, with both closes as the
// simulator settled them.
void expect_volume_and_spread_follow_the_volume_leader(const SimProcess& sim, const market::MarketConfig& m,
                                                       const json& payload) {
  SCOPED_TRACE(std::string(m.key));
  EXPECT_FALSE(payload["continuous_contract"]["total_volume_series"].empty());
  const json& spread = payload["calendar_spread_series"];
  ASSERT_FALSE(spread.empty());
  const json& last = spread.back();
  const std::string front = last.value("front_contract", ""), next = last.value("next_contract", "");
  int other_rows = 0;
  for (const auto& row : spread)
    if (row["front_contract"] != front || row["next_contract"] != next || row["source"] != "yfinance_liquid_contracts")
      ++other_rows;
  EXPECT_EQ(other_rows, 0) << front << "/" << next;

  const auto chain = market::build_total_volume_contract_candidates(m);
  auto position = [&](const std::string& symbol) {
    for (size_t i = 0; i < chain.size(); ++i)
      if (chain[i].contract_symbol == symbol) return static_cast<int>(i);
    return -1;
  };
  const int front_pos = position(front), next_pos = position(next);
  ASSERT_GE(front_pos, 0) << front;
  ASSERT_GT(next_pos, front_pos) << next;

  std::vector<std::string> dates;
  for (size_t i = spread.size() > 5 ? spread.size() - 5 : 0; i < spread.size(); ++i)
    dates.push_back(spread[i]["date"].get<std::string>());
  const std::string last_date = dates.back();
  std::string leader;
  double best = -1;
  for (int pos = std::max(0, front_pos - 1); pos <= std::min<int>(static_cast<int>(chain.size()) - 1, front_pos + 2);
       ++pos) {
    const auto sessions = sim_sessions(sim, chain[pos].yf_symbol);
    double sum = 0;
    for (const auto& d : dates)
      if (auto it = sessions.find(d); it != sessions.end()) sum += it->second.volume;
    if (sum > best) best = sum, leader = chain[pos].contract_symbol;
    if (pos == front_pos) {
      ASSERT_TRUE(sessions.count(last_date)) << front << " " << last_date;
      EXPECT_NEAR(last["front_close"].get<double>(), sessions.at(last_date).close, 1e-4);
    }
  }
  EXPECT_EQ(leader, front) << "sessions " << dates.front() << ".." << last_date;
  const auto next_sessions = sim_sessions(sim, chain[next_pos].yf_symbol);
  ASSERT_TRUE(next_sessions.count(last_date)) << next << " " << last_date;
  EXPECT_NEAR(last["next_close"].get<double>(), next_sessions.at(last_date).close, 1e-4);
}

// The archive's schema, as the sqlite3 tool reports it: table, column, type, not-null flag and
// primary-key position, one line per column.
constexpr const char* kArchiveSchema =
    "archive_year_digest|series|TEXT|1|1\narchive_year_digest|market_key|TEXT|1|2\n"
    "archive_year_digest|year|TEXT|1|3\narchive_year_digest|rows|INTEGER|1|0\n"
    "archive_year_digest|digest|BLOB|1|0\n"
    "calendar_spread|market_key|TEXT|1|1\ncalendar_spread|date|TEXT|1|2\ncalendar_spread|spread|REAL|0|0\n"
    "calendar_spread|front_contract|TEXT|0|0\ncalendar_spread|next_contract|TEXT|0|0\n"
    "calendar_spread|front_close|REAL|0|0\ncalendar_spread|next_close|REAL|0|0\ncalendar_spread|source|TEXT|0|0\n"
    "contract_bars|market_key|TEXT|1|1\ncontract_bars|contract_symbol|TEXT|1|3\ncontract_bars|date|TEXT|1|2\n"
    "contract_bars|open|REAL|0|0\ncontract_bars|high|REAL|0|0\ncontract_bars|low|REAL|0|0\n"
    "contract_bars|close|REAL|0|0\ncontract_bars|volume|REAL|0|0\ncontract_bars|source|TEXT|0|0\n"
    "contract_bars|delivery_month|TEXT|0|0\ncontract_bars|expiry|TEXT|0|0\n"
    "cot|market_key|TEXT|1|1\ncot|date|TEXT|1|2\ncot|oi|REAL|0|0\ncot|cot_net|REAL|0|0\ncot|cot_long|REAL|0|0\n"
    "cot|cot_short|REAL|0|0\ncot|cot_label|TEXT|0|0\ncot|cot_report|TEXT|0|0\ncot|market|TEXT|0|0\n"
    "cot|comm_net|REAL|0|0\ncot|comm_long|REAL|0|0\ncot|comm_short|REAL|0|0\n"
    "cot_detail|market_key|TEXT|1|1\ncot_detail|report|TEXT|1|2\ncot_detail|grp|TEXT|1|3\ncot_detail|date|TEXT|1|4\n"
    "cot_detail|oi|REAL|0|0\ncot_detail|oi_change|REAL|0|0\ncot_detail|traders_total|REAL|0|0\n"
    "cot_detail|long|REAL|0|0\ncot_detail|short|REAL|0|0\ncot_detail|spread|REAL|0|0\n"
    "cot_detail|change_long|REAL|0|0\ncot_detail|change_short|REAL|0|0\ncot_detail|change_spread|REAL|0|0\n"
    "cot_detail|pct_long|REAL|0|0\ncot_detail|pct_short|REAL|0|0\ncot_detail|pct_spread|REAL|0|0\n"
    "cot_detail|traders_long|REAL|0|0\ncot_detail|traders_short|REAL|0|0\ncot_detail|traders_spread|REAL|0|0\n"
    "market_meta|market_key|TEXT|0|1\nmarket_meta|display_name|TEXT|0|0\nmarket_meta|category|TEXT|0|0\n"
    "market_meta|currency|TEXT|0|0\nmarket_meta|unit|TEXT|0|0\nmarket_meta|tick_decimals|INTEGER|0|0\n"
    "market_meta|cftc_code|TEXT|0|0\nmarket_meta|last_refresh|TEXT|0|0\nmarket_meta|quality_json|TEXT|0|0\n"
    "ohlcv_bars|market_key|TEXT|1|1\nohlcv_bars|date|TEXT|1|2\nohlcv_bars|open|REAL|0|0\nohlcv_bars|high|REAL|0|0\n"
    "ohlcv_bars|low|REAL|0|0\nohlcv_bars|close|REAL|0|0\nohlcv_bars|volume|REAL|0|0\nohlcv_bars|source|TEXT|0|0\n"
    "open_interest|market_key|TEXT|1|1\nopen_interest|date|TEXT|1|2\nopen_interest|oi|REAL|0|0\n"
    "open_interest|source|TEXT|0|0\nopen_interest|method|TEXT|0|0\n"
    "total_volume|market_key|TEXT|1|1\ntotal_volume|date|TEXT|1|2\ntotal_volume|volume|REAL|0|0\n"
    "total_volume|source|TEXT|0|0\ntotal_volume|method|TEXT|0|0\ntotal_volume|contract_count|INTEGER|0|0\n"
    "track_record_day|market_key|TEXT|1|1\ntrack_record_day|date|TEXT|1|2\ntrack_record_day|seasonal|TEXT|0|0\n"
    "track_record_day|cot_hedge|TEXT|0|0\ntrack_record_day|structure|TEXT|0|0\ntrack_record_day|score|INTEGER|0|0\n"
    "track_record_day|inputs|TEXT|1|0";

// The archive opens in the sqlite3 tool with a write-ahead journal and the schema above, and its
// spread snapshot holds exactly the spread rows of the category files.
void expect_archive_matches_files(const fs::path& data) {
  const auto db = data / "orvanta.db";
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(sqlite(db, "SELECT m.name, p.name, p.type, p.[notnull], p.pk FROM sqlite_master m, "
                       "pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY m.name, p.cid;"),
            kArchiveSchema);
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;"), "0");
  EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM market_meta;"), std::to_string(market::MARKET_COUNT));

  std::vector<std::pair<std::string, json>> file_rows;  // (market key, row), by key and date
  for (const auto& [key, payload] : read_payloads(data))
    for (const auto& row : payload["calendar_spread_series"]) file_rows.emplace_back(key, row);
  ASSERT_FALSE(file_rows.empty());
  const auto lines = split(sqlite(db, "SELECT market_key, date, front_contract, next_contract, source, spread, "
                                      "front_close, next_close FROM calendar_spread ORDER BY market_key, date;"),
                           '\n');
  ASSERT_EQ(lines.size(), file_rows.size()) << (lines.empty() ? "" : lines.front());
  int differing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto cells = split(lines[i], '|');
    const auto& [key, row] = file_rows[i];
    bool same = cells.size() == 8 && cells[0] == key && cells[1] == row["date"] && cells[2] == row["front_contract"] &&
                cells[3] == row["next_contract"] && cells[4] == row["source"];
    for (size_t c = 5; same && c < 8; ++c) {
      const char* field = c == 5 ? "spread" : c == 6 ? "front_close" : "next_close";
      same = std::abs(std::stod(cells[c]) - row[field].get<double>()) <= 1e-9 * std::max(1.0, std::abs(std::stod(cells[c])));
    }
    if (!same && differing++ < 3) ADD_FAILURE() << lines[i] << " vs " << key << " " << core::dump_json(row);
  }
  EXPECT_EQ(differing, 0);
}

// Every session of a single contract as the simulator serves its five-year history, without the
// leading placeholder bars (flat, no volume) that precede a contract's first real settlement.
// The simulator's settled closes of one contract, cut as every fetched chart is: leading
// placeholder bars off, and the unsettled tail off (a bar after the latest settled session, or a
// last bar on it whose volume marks it partial: a back month that traded on earlier days and
// shows no volume yet on the last one).
std::map<std::string, double> sim_closes(const SimProcess& sim, const std::string& yf_symbol) {
  std::map<std::string, double> out;
  try {
    const auto table =
        gateway::parse_chart_response(sim.get("/v8/finance/chart/" + yf_symbol + "?range=5y&interval=1d"), yf_symbol);
    const auto bars = market::drop_unsettled_tail(market::trim_leading_flat(gateway::bars_from_table(table)),
                                                  market::eastern_now());
    for (const auto& bar : bars)
      if (bar.close > 0) out[bar.date] = bar.close;
  } catch (const std::exception&) {
    // A symbol the simulator does not serve has no sessions.
  }
  return out;
}

// The launcher's forward curve of past sessions is the simulator's closes of exactly the
// contracts listed that day (a bar that session, not past expiry), in expiry order; a contract
// spread is the difference of the two contracts' simulator closes on every session both settled.
void expect_curve_and_spread_match_the_simulator(const SimProcess& sim, int port, const market::MarketConfig& m) {
  SCOPED_TRACE(std::string(m.key));
  const std::string key(m.key);
  const json latest = api_get(port, "/api/curve?market=" + key);
  const std::string last = latest.value("date", "");
  ASSERT_FALSE(last.empty()) << latest;
  std::map<std::string, std::map<std::string, double>> closes;  // contract -> date -> close
  std::map<std::string, std::string> expiry;
  for (const auto& c : market::build_total_volume_contract_candidates(m)) {
    closes[c.contract_symbol] = sim_closes(sim, c.yf_symbol);
    expiry[c.contract_symbol] = c.expiry.value_or("");
  }
  const auto last_day = *core::parse_iso_date(last);
  for (int back : {30, 95, 365}) {
    const std::string asked = core::iso(last_day - date::days{back});
    const json curve = api_get(port, "/api/curve?market=" + key + "&date=" + asked);
    const std::string session = curve.value("date", "");
    std::string newest;  // the simulator's latest session on or before the asked date
    for (const auto& [sym, by_date] : closes) {
      auto it = by_date.upper_bound(asked);
      if (it != by_date.begin()) newest = std::max(newest, std::prev(it)->first);
    }
    EXPECT_EQ(session, newest) << asked;
    std::map<std::string, double> expected;
    for (const auto& [sym, by_date] : closes)
      if (auto it = by_date.find(session); it != by_date.end() && expiry[sym] >= session) expected[sym] = it->second;
    ASSERT_FALSE(expected.empty()) << session;
    std::map<std::string, double> got;
    std::string previous_expiry;
    for (const auto& row : curve["contracts"]) {
      got[row["contract"].get<std::string>()] = row["close"].get<double>();
      EXPECT_LE(previous_expiry, row.value("expiry", "")) << "expiry order";
      previous_expiry = row.value("expiry", "");
    }
    ASSERT_EQ(got.size(), expected.size()) << asked << " " << curve;
    for (const auto& [sym, close] : expected) {
      ASSERT_TRUE(got.count(sym)) << sym << " missing on " << session;
      EXPECT_NEAR(got[sym], close, 1e-4 * std::max(1.0, std::abs(close))) << sym << " " << session;
    }
  }

  const json& today = latest["contracts"];
  ASSERT_GE(today.size(), 2u);
  const std::string front = today[0]["contract"], back = today[today.size() - 1]["contract"];
  const json spread = api_get(port, "/api/contract-spread?market=" + key + "&front=" + front + "&back=" + back);
  std::vector<std::string> both;
  for (const auto& [d, close] : closes[front])
    if (d <= last && closes[back].count(d)) both.push_back(d);
  ASSERT_EQ(spread["rows"].size(), both.size()) << front << "/" << back;
  for (size_t i = 0; i < both.size(); ++i) {
    const json& row = spread["rows"][i];
    ASSERT_EQ(row["date"], both[i]);
    EXPECT_NEAR(row["spread"].get<double>(), closes[front][both[i]] - closes[back][both[i]], 2e-4) << both[i];
  }
}

TEST(RefreshAgainstSimulator, WritesTheDashboardAndKeepsStoredHistoriesWhenChartsFail) {
  SimProcess sim;
  AppFolder app;
  app.add_real_generator();
  const auto data = app.dir() / "ff_data";

  // First run: a foreground refresh, then the same launcher serves the folder.
  auto server = std::make_unique<Launcher>(app, std::vector<std::string>{"--refresh", "--no-browser"},
                                           std::map<std::string, std::string>{{"ORVANTA_UPSTREAM", sim.url()}});
  const auto port = server->wait_for_port(1200);
  ASSERT_TRUE(port) << server->stdout_text() << server->stderr_text();

  for (const char* name : kCategoryFiles) EXPECT_TRUE(read_json(data / name).is_object()) << name;
  const json quality = read_json(data / "data_quality.json");
  EXPECT_EQ(quality["markets"].size(), market::MARKET_COUNT);
  const std::string config = slurp(data / "config.js");
  EXPECT_EQ(config.rfind("window.__CONFIG__ = {\"index\": {", 0), 0u) << config.substr(0, 80);
  EXPECT_EQ(config.substr(config.size() - 2), ";\n");
  const auto cfg = core::parse_json(std::string_view(config).substr(20, config.size() - 22));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["index"].size(), market::MARKET_COUNT);
  EXPECT_EQ((*cfg)["firstKey"], "wti_crude");
  EXPECT_EQ(read_json(data / "refresh_progress.json")["data_version"], (*cfg)["dataVersion"]);
  const json first_energy = read_json(data / "data_energy.json");
  const json& first_history = first_energy["wti_crude"]["continuous_contract"]["history"];
  ASSERT_GT(first_history.size(), 1000u);

  // Screener: every market in category-file order (categories in order of first appearance,
  // catalogue order within), some with a seasonal direction and event.
  std::vector<std::string> file_order;
  for (const auto& cat : market::CATEGORIES)
    for (const auto& m : market::COMMODITIES)
      if (m.category == cat.name) file_order.emplace_back(m.key);
  const json screener = read_json(data / "screener.json");
  ASSERT_EQ(screener.size(), market::MARKET_COUNT);
  int seasonal_calls = 0, events = 0;
  for (size_t i = 0; i < screener.size(); ++i) {
    EXPECT_EQ(screener[i].value("key", ""), file_order[i]);
    if (screener[i].value("seasonal", "neutral") != "neutral") ++seasonal_calls;
    if (screener[i].contains("seasonal_event") && screener[i]["seasonal_event"].is_object()) ++events;
  }
  EXPECT_GT(seasonal_calls, 0);
  EXPECT_GT(events, 0);
  // The 3/3 log holds periods for at least one market.
  const json log = read_json(data / "three_three_log.json");
  std::set<std::string> with_periods;
  for (const auto& [key, entry] : log.items())
    if (entry.is_object() && entry.contains("periods") && !entry["periods"].empty()) with_periods.insert(key);
  EXPECT_FALSE(with_periods.empty());
  // The signal track record: every market, with statistics, and scored days for some.
  const std::string first_track = slurp(data / "track_record.json");
  const json track = read_json(data / "track_record.json");
  ASSERT_EQ(track["markets"].size(), market::MARKET_COUNT);
  int scored_markets = 0;
  for (const auto& key : file_order) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(track["markets"].contains(key));
    const json& m = track["markets"][key];
    EXPECT_TRUE(m["stats"]["score"].contains("3"));
    // Today is the record's own last day: scored when all three signals are there.
    if (!m["today"]["score"].is_null()) EXPECT_EQ(m["days"].back()[1], m["today"]["score"]);
    if (!m["days"].empty()) ++scored_markets;
  }
  EXPECT_GT(scored_markets, 0);

  // Volume and spread: every market but the dollar index (a cash index without contracts of
  // its own volume) has a total volume and a spread led by the simulator's volume leader.
  const auto first_payloads = read_payloads(data);
  ASSERT_EQ(first_payloads.size(), market::MARKET_COUNT);
  for (const auto& m : market::COMMODITIES) {
    const json& payload = first_payloads.at(std::string(m.key));
    if (m.chart_format == "dxy_index_proxy") {
      EXPECT_TRUE(payload["continuous_contract"]["total_volume_series"].empty()) << m.key;
    } else {
      expect_volume_and_spread_follow_the_volume_leader(sim, m, payload);
    }
  }

  // Forward curves and contract spreads from the archive's single-contract bars.
  for (const char* key : {"gold", "corn"}) expect_curve_and_spread_match_the_simulator(sim, *port, market::market_config(key));
  // Continuous contracts from the same bars: every market, its exact rolls the simulator's closes.
  expect_continuous_contracts_match_the_simulator(sim, *port);

  // Contract history: the first request goes upstream, the second is answered from the cache.
  const std::string wti_front = first_payloads.at("wti_crude")["calendar_spread_series"].back()["front_contract"];
  const std::string symbol = wti_front + ".NYM";
  const std::string history_target = "/api/contract-history?symbol=" + symbol + "&period=5y";
  const fs::path cache_file = data / "contract_history" / (symbol + "_5y.json");
  const long long before_history = chart_requests(sim_stats(sim), symbol);
  const json fetched = api_get(*port, history_target);
  EXPECT_EQ(chart_requests(sim_stats(sim), symbol), before_history + 1);
  ASSERT_FALSE(fetched["history"].empty());
  EXPECT_TRUE(fs::exists(cache_file));
  const json cached = api_get(*port, history_target);
  EXPECT_EQ(chart_requests(sim_stats(sim), symbol), before_history + 1);
  EXPECT_EQ(cached, fetched);

  // The dead-symbol memo of the first run: expired contracts the simulator no longer serves.
  const json memo = read_json(data / "yf_dead_symbols.json");
  ASSERT_TRUE(memo.is_object());
  EXPECT_FALSE(memo.empty());
  const json stats_before_second = sim_stats(sim);

  // Second run, started through the serving launcher: every market's main chart answers
  // "no data".
  std::string purge;
  for (const auto& m : market::COMMODITIES) purge += (purge.empty() ? "" : ",") + std::string(m.yf_continuous);
  ASSERT_EQ(sim.get("/__sim/faults?purge=" + core::url_encode(purge)).status, 200);
  const Reply started = http_post(*port, "/api/refresh");
  ASSERT_EQ(started.status, 200) << started.raw;
  EXPECT_EQ(core::parse_json(started.body).value_or(json())["started"], true) << started.body;
  const json second_status = wait_for_refresh(*port);
  ASSERT_EQ(second_status["state"], "done") << second_status << server->stdout_text() << server->stderr_text();

  // It asked the simulator for no symbol of the memo.
  const json stats_after_second = sim_stats(sim);
  for (const auto& [dead, entry] : memo.items())
    EXPECT_EQ(chart_requests(stats_after_second, dead), chart_requests(stats_before_second, dead)) << dead;
  // It emptied the contract-history cache; the next request goes upstream again.
  EXPECT_FALSE(fs::exists(cache_file));
  const long long before_refetch = chart_requests(stats_after_second, symbol);
  const json refetched = api_get(*port, history_target);
  EXPECT_EQ(chart_requests(sim_stats(sim), symbol), before_refetch + 1);
  EXPECT_FALSE(refetched["history"].empty());
  EXPECT_TRUE(fs::exists(cache_file));
  server->interrupt();
  EXPECT_EQ(server->wait(), 0);
  server.reset();

  const json second_quality = read_json(data / "data_quality.json");
  for (const char* key : {"wti_crude", "gold", "corn", "es_sp500"}) {
    SCOPED_TRACE(key);
    const json& price = second_quality["markets"][key]["price"];
    EXPECT_EQ(price["used"], "previous_local_store");
    EXPECT_EQ(price["reason"], "fresh_history_missing");
    EXPECT_EQ(price["fresh"]["status"], "missing");
    EXPECT_GT(price["health"]["points"].get<long long>(), 1000);
  }
  const json second_energy = read_json(data / "data_energy.json");
  const json& history = second_energy["wti_crude"]["continuous_contract"]["history"];
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["date"], first_history.back()["date"]);
  EXPECT_EQ(history.size(), first_history.size());
  // No new data for the track record: the same bytes.
  EXPECT_EQ(slurp(data / "track_record.json"), first_track);
  // The stored 3/3 periods survive the second run.
  const json second_log = read_json(data / "three_three_log.json");
  for (const auto& key : with_periods) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(second_log.contains(key) && second_log[key].contains("periods"));
    EXPECT_FALSE(second_log[key]["periods"].empty());
  }

  // Archive after two runs.
  const bool sqlite3_tool = have_sqlite3();
  if (sqlite3_tool) {
    expect_archive_matches_files(data);
    EXPECT_EQ(sqlite(data / "orvanta.db", "PRAGMA integrity_check;"), "ok");
  }

  // Third run with the CFTC datasets down, after corn's COT has gone from its category file:
  // the weekly report is not due, so every market's COT comes back from the archive.
  std::string archived_corn;
  if (sqlite3_tool) archived_corn = sqlite(data / "orvanta.db", "SELECT COUNT(*), MAX(date) FROM cot WHERE market_key = 'corn';");
  json agriculture = read_json(data / "data_agriculture.json");
  ASSERT_FALSE(agriculture["corn"]["cot_series"].empty());
  agriculture["corn"]["cot_series"] = json::array();
  write_text(data / "data_agriculture.json", core::dump_json(agriculture));
  ASSERT_EQ(sim.get("/__sim/faults?clear=1").status, 200);
  ASSERT_EQ(sim.get("/__sim/faults?cftc_down=all").status, 200);
  std::string console;
  ASSERT_EQ(refresh(app, sim, &console), 0) << console;
  EXPECT_NE(console.find("-> CFTC COT report: reusing stored data"), std::string::npos) << console;
  const auto third_payloads = read_payloads(data);
  for (const auto& m : market::COMMODITIES) {
    if (m.cftc_code.empty()) continue;
    EXPECT_FALSE(third_payloads.at(std::string(m.key))["cot_series"].empty()) << m.key;
  }
  const json& corn_cot = third_payloads.at("corn")["cot_series"];
  ASSERT_FALSE(corn_cot.empty());
  if (sqlite3_tool) {
    const auto cells = split(archived_corn, '|');
    ASSERT_EQ(cells.size(), 2u) << archived_corn;
    EXPECT_EQ(corn_cot.size(), std::min<size_t>(std::stoul(cells[0]), 260));
    EXPECT_EQ(corn_cot.back()["date"], cells[1]);
  }
}

}  // namespace
}  // namespace orvanta::testing
