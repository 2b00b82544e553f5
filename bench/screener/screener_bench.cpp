// The seasonal engine, the screener and the 3/3 log over 39 markets with 40-year daily
// histories, the size of a full refresh, on the payloads the write phase holds (the long series
// as typed rows; converted from JSON once, outside the timed loops).
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "../../tests/screener/synthetic.hpp"
#include "core/payload.hpp"
#include "market/catalogue.hpp"
#include "screener/roll_marking.hpp"
#include "screener/screener.hpp"
#include "screener/seasonal.hpp"
#include "screener/three_three.hpp"
#include "screener/track_record.hpp"

namespace {

using orvanta::core::json;
using orvanta::core::PayloadsByCategory;
using orvanta::core::Rows;
namespace screener = orvanta::screener;
namespace market = orvanta::market;

const orvanta::core::Days TODAY = screener::testing::day("2026-03-20");

// Seasonal history with a market-specific season and daily noise; weekly COT rows over five
// years and daily spread rows over five years.
json market_payload(std::size_t index) {
  std::mt19937 rng(static_cast<unsigned>(index) + 1);
  std::normal_distribution<double> noise(0.0, 0.004);
  const int shift = static_cast<int>(index) * 9;
  double walk = 1.0;
  json seasonal = screener::testing::weekday_history("1986-01-02", "2025-12-31", [&](int doy, int year) {
    walk *= 1.0 + noise(rng);
    return screener::testing::strong_season((doy + shift) % 365, year) * walk;
  });
  json cot = json::array();
  json spread = json::array();
  for (auto d = screener::testing::day("2021-01-04"); d <= TODAY; d += date::days{1}) {
    if (orvanta::core::weekday_index(d) >= 5) continue;
    const std::string iso = orvanta::core::iso(d);
    if (orvanta::core::weekday_index(d) == 1) {
      cot.push_back({{"date", iso}, {"cot_net", noise(rng) * 1e6}, {"comm_net", nullptr}, {"cot_label", "Commercial Net"}});
    }
    spread.push_back({{"date", iso}, {"spread", noise(rng)}});
  }
  json history = json::array({{{"date", orvanta::core::iso(TODAY)}, {"close", 100.0}}});
  return {{"display_name", std::string(market::COMMODITIES[index].display_name)},
          {"contracts", json::parse(R"([{"last": 70.1, "change_pct": 0.5}, {"last": 69.8}])")},
          {"continuous_contract", {{"history", history}, {"seasonal_history", seasonal}}},
          {"calendar_spread_series", spread},
          {"cot_series", cot}};
}

const json& by_cat() {
  static const json data = [] {
    json out = json::object();
    for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i) {
      const auto& cfg = market::COMMODITIES[i];
      out[std::string(cfg.category)][std::string(cfg.key)] = market_payload(i);
    }
    return out;
  }();
  return data;
}

const PayloadsByCategory& payloads() {
  static const PayloadsByCategory data = orvanta::core::payloads_from_json(by_cat());
  return data;
}

// The reference for the figures below: one pass over every market's seasonal history that reads
// each bar's date and close, the least any computation over these histories has to do. It walks
// the same typed rows as the engine (the engine also reads open and the roll mark), so the
// ratio shows what the engine adds to reading its input once.
void BM_OnePass39Markets(benchmark::State& state) {
  const PayloadsByCategory& data = payloads();
  for (auto _ : state) {
    double sum = 0;
    long days = 0;
    for (const auto& [cat, markets] : data) {
      for (const auto& [key, payload] : markets) {
        const Rows& rows = payload.seasonal_rows();
        const Rows::Key close = rows.key("close");
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const auto d = rows.date(i);
          days += d ? d->time_since_epoch().count() : 0;
          sum += rows.number(i, close).value_or(0.0);
        }
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(days);
  }
}
BENCHMARK(BM_OnePass39Markets)->Unit(benchmark::kMillisecond);

// Everything a refresh asks of the seasonal engine per market: the model (curves and gated
// sequence), today's signal and next event for the screener, the runway for the 3/3 log.
void BM_SeasonalEngine39Markets(benchmark::State& state) {
  const PayloadsByCategory& data = payloads();
  for (auto _ : state) {
    int bullish = 0;
    for (const auto& [cat, markets] : data) {
      for (const auto& [key, payload] : markets) {
        const auto model = screener::seasonal_model(payload.seasonal_rows());
        const auto signal = screener::seasonal_signal(model, TODAY);
        const auto event = screener::seasonal_event(model, TODAY);
        const auto runway = screener::detail::seasonal_runway_from(model.gated, TODAY);
        bullish += signal == "bullish";
        benchmark::DoNotOptimize(event);
        benchmark::DoNotOptimize(runway);
      }
    }
    benchmark::DoNotOptimize(bullish);
  }
}
BENCHMARK(BM_SeasonalEngine39Markets)->Unit(benchmark::kMillisecond);

// The screener and the 3/3 log as a refresh builds them: with the seasonal models built once
// and shared, or (the reference) with each of the two building its own.
void screener_and_log(benchmark::State& state, bool shared) {
  const PayloadsByCategory& data = payloads();
  for (auto _ : state) {
    std::optional<screener::SeasonalModels> models;
    if (shared) models = screener::build_seasonal_models(data);
    const auto* m = models ? &*models : nullptr;
    const json rows = screener::build_screener_summary(data, TODAY, m);
    benchmark::DoNotOptimize(screener::build_three_three_log(data, rows, json::object(), "2026-03-20", m));
  }
}
void BM_ScreenerAndLogShared39Markets(benchmark::State& state) { screener_and_log(state, true); }
void BM_ScreenerAndLogEach39Markets(benchmark::State& state) { screener_and_log(state, false); }
BENCHMARK(BM_ScreenerAndLogShared39Markets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenerAndLogEach39Markets)->Unit(benchmark::kMillisecond);

void BM_ScreenerSummary39Markets(benchmark::State& state) {
  const PayloadsByCategory& data = payloads();
  for (auto _ : state) benchmark::DoNotOptimize(screener::build_screener_summary(data, TODAY));
}
BENCHMARK(BM_ScreenerSummary39Markets)->Unit(benchmark::kMillisecond);

void BM_ThreeThreeLog39Markets(benchmark::State& state) {
  const PayloadsByCategory& data = payloads();
  const json rows = screener::build_screener_summary(data, TODAY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(screener::build_three_three_log(data, rows, json::object(), "2026-03-20"));
  }
}
BENCHMARK(BM_ThreeThreeLog39Markets)->Unit(benchmark::kMillisecond);

// Each market's seasonal rows with the jump of a contract roll (the open 3 % off the previous
// close) on the first session after every scheduled expiry, so that the marking finds its rolls.
std::vector<Rows> rolling_histories() {
  std::vector<Rows> out;
  for (const auto& cfg : market::COMMODITIES) {
    json rows = by_cat()[std::string(cfg.category)][std::string(cfg.key)]["continuous_contract"]["seasonal_history"];
    std::vector<std::string> dates;
    for (const auto& r : rows) dates.push_back(r["date"].get<std::string>());
    for (int a : screener::detail::seasonal_roll_anchors(cfg.key, cfg, dates)) {
      auto& bar = rows[static_cast<std::size_t>(a)];
      bar["open"] = bar["open"].get<double>() * 1.03;
    }
    out.push_back(Rows::from_json(rows));
  }
  return out;
}

// Roll marking as the write phase runs it: in place on each market's seasonal rows, which (after
// the first pass) carry the marks of the refresh before, as the stored rows do.
void BM_RollMarking39Markets(benchmark::State& state) {
  std::vector<Rows> histories = rolling_histories();
  for (auto _ : state) {
    for (std::size_t i = 0; i < histories.size(); ++i) {
      const auto& cfg = market::COMMODITIES[i];
      screener::mark_seasonal_roll_days_in_place(cfg.key, cfg, histories[i]);
      benchmark::DoNotOptimize(histories[i]);
    }
  }
  std::size_t marks = 0;
  for (const auto& rows : histories) {
    const Rows::Key roll = rows.key("roll");
    for (std::size_t i = 0; i < rows.size(); ++i) marks += rows.flag(i, roll);
  }
  state.counters["marks"] = static_cast<double>(marks);
}
BENCHMARK(BM_RollMarking39Markets)->Unit(benchmark::kMillisecond);

void BM_RollMarkingSeries39Markets(benchmark::State& state) {
  const json& data = by_cat();
  std::vector<orvanta::core::Series> histories;
  for (const auto& cfg : market::COMMODITIES) {
    histories.push_back(orvanta::core::series_from_json(
        data[std::string(cfg.category)][std::string(cfg.key)]["continuous_contract"]["seasonal_history"]));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < histories.size(); ++i) {
      const auto& cfg = market::COMMODITIES[i];
      benchmark::DoNotOptimize(screener::mark_seasonal_roll_days(cfg.key, cfg, histories[i]));
    }
  }
}
BENCHMARK(BM_RollMarkingSeries39Markets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A market's archived single contracts as a first refresh leaves them: 31 monthly contracts,
// each with weekday bars over the 760 days before its expiry (settlement-only until it is among
// the six nearest, then traded, the nearest with the most volume).
std::vector<screener::ArchivedContract> archived_contracts(std::size_t index) {
  std::mt19937 rng(static_cast<unsigned>(index) + 101);
  std::normal_distribution<double> noise(0.0, 0.01);
  std::vector<screener::ArchivedContract> out;
  const auto first_expiry = screener::testing::day("2025-12-19");
  for (int k = 0; k < 31; ++k) {
    screener::ArchivedContract c;
    const auto expiry = first_expiry + date::days{30 * k};
    c.contract_symbol = "X" + std::to_string(k);
    c.delivery_month = orvanta::core::iso(expiry).substr(0, 7);
    c.expiry = orvanta::core::iso(expiry);
    for (auto d = expiry - date::days{760}; d <= std::min(expiry, TODAY); d += date::days{1}) {
      if (orvanta::core::weekday_index(d) >= 5) continue;
      const long long rank = (expiry - d).count() / 30;
      const double close = 100.0 * (1 + noise(rng)) + static_cast<double>(k);
      screener::ArchivedContractBar b{static_cast<std::int32_t>(d.time_since_epoch().count()), close, close + 1,
                                      close - 1, close, rank < 6 ? 10000 / (rank + 1) : 0};
      if (b.volume == 0) b.open = b.high = b.low = close;
      c.bars.push_back(b);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The signal track record of every market as the write phase computes it: each session day's
// point-in-time signals (one set of seasonal curves per history year, built from the years
// before it; the structure history from the archived contract bars), the moves that followed,
// and the statistics document. Against the one pass above.
void BM_TrackRecord39Markets(benchmark::State& state) {
  const PayloadsByCategory& data = payloads();
  std::map<std::string, std::vector<screener::ArchivedContract>> contracts;
  std::size_t index = 0;
  for (const auto& [cat, markets] : data)
    for (const auto& [key, payload] : markets) contracts[key] = archived_contracts(index++);
  for (auto _ : state) {
    std::vector<screener::MarketTrackRecord> records;
    for (const auto& [cat, markets] : data)
      for (const auto& [key, payload] : markets)
        records.push_back(
            screener::market_track_record(screener::track_record_input(key, payload, contracts.at(key))));
    benchmark::DoNotOptimize(screener::track_record_document(records));
  }
}
BENCHMARK(BM_TrackRecord39Markets)->Unit(benchmark::kMillisecond);
