// The refresh's archive step for 39 markets with full histories (twenty years of daily bars, five
// years of total volume, weekly open interest and COT, six weeks of calendar spread — the sizes
// of a full refresh), against the floor
// SQLite itself sets: the same rows inserted with one prepared statement per table in one
// transaction, nothing read back. Two cases each: into an empty archive (first refresh) and over
// an archive that already holds every row (every later refresh). The archive step reads the
// payloads as the write phase holds them (price history and total volume as Rows, converted
// before timing); the floor binds the same rows from their JSON.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "generator/archive.hpp"
#include "market/catalogue.hpp"

namespace {

using orvanta::core::json;
namespace archive = orvanta::generator::archive;
namespace market = orvanta::market;
namespace fs = std::filesystem;

// Weekday session dates from `first` to `last`, ascending.
std::vector<std::string> weekdays(const char* first, const char* last, int step_days = 1) {
  std::vector<std::string> out;
  auto d = *orvanta::core::parse_iso_date(first);
  const auto end = *orvanta::core::parse_iso_date(last);
  for (; d <= end; d += date::days{step_days}) {
    if (orvanta::core::weekday_index(d) < 5) out.push_back(orvanta::core::iso(d));
  }
  return out;
}

json market_payload(std::size_t index) {
  std::mt19937 rng(static_cast<unsigned>(index) + 7);
  std::normal_distribution<double> step(0.0, 0.01);
  json history = json::array();
  double px = 50.0 + static_cast<double>(index);
  for (const auto& d : weekdays("2006-01-02", "2025-12-31")) {
    const double open = px;
    px *= 1.0 + step(rng);
    history.push_back({{"date", d}, {"open", open}, {"high", std::max(open, px) * 1.004},
                       {"low", std::min(open, px) * 0.996}, {"close", px}, {"volume", 150000.0 + 1000.0 * step(rng)},
                       {"source", "yahoo"}});
  }
  json volume = json::array(), spread = json::array();
  for (const auto& d : weekdays("2021-01-04", "2025-12-31")) {
    volume.push_back({{"date", d}, {"volume", 300000.0}, {"source", "yahoo_contracts"}, {"method", "contract_sum"},
                      {"contract_count", 7}});
  }
  for (const auto& d : weekdays("2025-11-17", "2025-12-31")) {
    spread.push_back({{"date", d}, {"spread", step(rng)}, {"front_contract", "CLF26.NYM"},
                      {"next_contract", "CLG26.NYM"}, {"front_close", 70.1}, {"next_close", 70.3}, {"source", "yahoo"}});
  }
  json oi = json::array(), cot = json::array();
  for (const auto& d : weekdays("2021-01-05", "2025-12-30", 7)) {
    oi.push_back({{"date", d}, {"oi", 1.5e6}, {"source", "cftc_cot"}, {"method", "weekly_report"}});
    cot.push_back({{"date", d}, {"oi", 1.5e6}, {"cot_net", 1e5 * step(rng)}, {"cot_long", 4e5}, {"cot_short", 3e5},
                   {"cot_label", "Managed Money Net"}, {"cot_report", "disaggregated"}, {"market", "CRUDE OIL"},
                   {"comm_net", -2e5}, {"comm_long", 5e5}, {"comm_short", 7e5}});
  }
  return {{"continuous_contract", {{"history", history}, {"total_volume_series", volume}}},
          {"daily_oi_series", oi},
          {"cot_series", cot},
          {"calendar_spread_series", spread}};
}

struct DataSet {
  std::vector<json> payloads;                 // for the floor
  std::vector<orvanta::core::Payload> typed;  // the same payloads, for the archive step
  std::vector<archive::ArchiveMarket> markets;
  int64_t rows = 0;  // rows the step writes
};

const DataSet& data_set() {
  static const DataSet data = [] {
    DataSet d;
    d.payloads.reserve(market::COMMODITIES.size());
    d.typed.reserve(market::COMMODITIES.size());
    for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i) {
      d.payloads.push_back(market_payload(i));
      d.typed.push_back(orvanta::core::Payload::from_json(d.payloads.back()));
    }
    for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i) {
      const auto& cfg = market::COMMODITIES[i];
      const json& p = d.payloads[i];
      d.markets.push_back({std::string(cfg.key), &d.typed[i],
                           {{"display_name", std::string(cfg.display_name)}, {"category", std::string(cfg.category)},
                            {"currency", std::string(cfg.currency)}, {"unit", std::string(cfg.unit)},
                            {"tick_decimals", cfg.tick_decimals}, {"cftc_code", std::string(cfg.cftc_code)},
                            {"last_refresh", "2026-01-02T18:00:00"}, {"quality_json", "{}"}}});
      d.rows += static_cast<int64_t>(p["continuous_contract"]["history"].size() +
                                     p["continuous_contract"]["total_volume_series"].size() +
                                     p["daily_oi_series"].size() + p["cot_series"].size() +
                                     p["calendar_spread_series"].size() + 1);
    }
    return d;
  }();
  return data;
}

fs::path bench_dir() { return fs::temp_directory_path() / ("orvanta-archive-bench-" + std::to_string(::getpid())); }

fs::path fresh_db_path() {
  const fs::path dir = bench_dir();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "orvanta.db";
}

// The floor: one prepared INSERT ... ON CONFLICT per table, the same rows bound straight from
// the same JSON, one transaction.
void raw_insert(const fs::path& path, const DataSet& d) {
  archive::Connection c(path);
  c.exec("BEGIN");
  struct Spec {
    const char* table;
    std::vector<const char*> cols;
  };
  const Spec specs[] = {
      {"ohlcv_bars", {"date", "open", "high", "low", "close", "volume", "source"}},
      {"total_volume", {"date", "volume", "source", "method", "contract_count"}},
      {"open_interest", {"date", "oi", "source", "method"}},
      {"cot", {"date", "oi", "cot_net", "cot_long", "cot_short", "cot_label", "cot_report", "market", "comm_net",
               "comm_long", "comm_short"}},
      {"calendar_spread", {"date", "spread", "front_contract", "next_contract", "front_close", "next_close", "source"}},
  };
  auto rows_of = [](const json& p, int which) -> const json& {
    switch (which) {
      case 0: return p["continuous_contract"]["history"];
      case 1: return p["continuous_contract"]["total_volume_series"];
      case 2: return p["daily_oi_series"];
      case 3: return p["cot_series"];
      default: return p["calendar_spread_series"];
    }
  };
  for (int which = 0; which < 5; ++which) {
    const Spec& s = specs[which];
    std::string cols = "market_key", marks = "?", sets;
    for (const char* col : s.cols) {
      cols += std::string(", ") + col;
      marks += ", ?";
      if (std::string_view(col) != "date") sets += (sets.empty() ? "" : ", ") + std::string(col) + " = excluded." + col;
    }
    const std::string sql = std::string("INSERT INTO ") + s.table + " (" + cols + ") VALUES (" + marks +
                            ") ON CONFLICT(market_key, date) DO UPDATE SET " + sets;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c.handle(), sql.c_str(), -1, &st, nullptr);
    for (std::size_t mi = 0; mi < d.markets.size(); ++mi) {
      const std::string& key = d.markets[mi].key;
      for (const auto& row : rows_of(d.payloads[mi], which)) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        int i = 2;
        for (const char* col : s.cols) {
          const json& v = row[col];
          if (v.is_string()) {
            const auto& str = v.get_ref<const std::string&>();
            sqlite3_bind_text(st, i, str.data(), static_cast<int>(str.size()), SQLITE_STATIC);
          } else if (v.is_number_integer()) {
            sqlite3_bind_int64(st, i, v.get<int64_t>());
          } else {
            sqlite3_bind_double(st, i, v.get<double>());
          }
          ++i;
        }
        sqlite3_step(st);
      }
    }
    sqlite3_finalize(st);
  }
  c.exec("COMMIT");
}

// Runs `write` into a new archive on every iteration (`empty`) or again and again over one that
// already holds every row; rows per second over all rows written.
void measure(benchmark::State& state, bool empty, void (*write)(const fs::path&, const DataSet&)) {
  const DataSet& d = data_set();
  fs::path db = fresh_db_path();
  if (!empty) write(db, d);
  for (auto _ : state) {
    if (empty) {
      state.PauseTiming();
      db = fresh_db_path();
      state.ResumeTiming();
    }
    write(db, d);
  }
  state.SetItemsProcessed(state.iterations() * d.rows);
}

void step(const fs::path& db, const DataSet& d) { benchmark::DoNotOptimize(archive::archive_step(db, d.markets)); }

void BM_ArchiveStepEmpty(benchmark::State& state) { measure(state, true, step); }
void BM_RawInsertEmpty(benchmark::State& state) { measure(state, true, raw_insert); }
void BM_ArchiveStepFull(benchmark::State& state) { measure(state, false, step); }
void BM_RawInsertFull(benchmark::State& state) { measure(state, false, raw_insert); }
BENCHMARK(BM_ArchiveStepEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawInsertEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ArchiveStepFull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawInsertFull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
