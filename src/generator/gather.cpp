/*
 * Collects the data of one refresh and returns one entry per market, in the order of the market
 * list. gather_commodity_data loads the COT rows first, because each market's gathering takes them
 * as input, then runs the markets one after another or on a pool of threads, and attaches the
 * trader groups last. gather_one_market turns the Yahoo answers for a single market into long
 * series held as Rows plus a JSON record. The gateway and the reach policy are process-wide, so
 * install_generator_gateway belongs before any gathering. Progress is written to a file along the
 * way.
 */
#include "generator/gather.hpp"

#include "generator/data_files.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/reachability.hpp"
#include "core/upstream.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_client.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "generator/reconcile.hpp"
#include "series/board.hpp"
#include "series/continuous.hpp"
#include "series/contract_scan.hpp"
#include "series/spread.hpp"
#include "sources/cot.hpp"
#include "sources/cot_detail.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

namespace {

// Reads the stored COT rows from the archive of `data_dir`; nothing when there is no archive.
void open_cot_archive(const fs::path& data_dir, const std::function<void(const sources::CotRowsReader&)>& work) {
  const fs::path db = data_dir / "orvanta.db";
  std::error_code ec;
  if (!fs::exists(db, ec)) return;
  // The reader passed to `work` refers to this local connection, so it must not be kept after
  // `work` returns.
  archive::Connection c(db);
  work([&](std::string_view key) { return archive::read_cot(c, key); });
}

}  // namespace

std::pair<CotMap, CotMap> load_cot_and_groups(const fs::path& data_dir, const sources::CotRefreshStatus& status) {
  bool fetched = false;
  const sources::CotJsonMap map = sources::load_cot_for_refresh(
      status,
      [&] {
        // Set before the request, so it records the attempt: it is true even if the fetch throws
        // and stored rows are used instead.
        fetched = true;
        return sources::to_json(sources::fetch_cftc_cot());
      },
      [&] { return sources::stored_cot_series_by_code(data_dir, open_cot_archive); });
  auto open_detail = [](const fs::path& dir, const std::function<void(const sources::CotRowsReader&)>& work) {
    const fs::path db = dir / "orvanta.db";
    std::error_code ec;
    if (!fs::exists(db, ec)) return;
    archive::Connection c(db);
    work([&](std::string_view key) { return archive::read_cot_detail(c, key); });
  };
  // Has to follow the COT load, which is what sets `fetched`; called earlier, it would be told
  // that this run had not gone to the CFTC.
  const sources::CotDetailRowsMap detail = sources::load_cot_detail_for_refresh(
      fetched, [] { return sources::fetch_cot_detail_rows(); },
      [&] { return sources::stored_cot_detail_by_code(data_dir, open_detail); });
  return {CotMap(map.begin(), map.end()), CotMap(detail.begin(), detail.end())};
}

namespace {

// The fresh total volume: contract sums against the main chart's volume, the larger per day.
std::vector<series::TotalVolumeRow> merge_with_chart_volume(const std::vector<series::TotalVolumeRow>& fresh,
                                                            const core::Series& fallback_history) {
  const core::Rows history = core::Rows::from_json(core::series_to_json(fallback_history));
  // The empty first argument means that no stored volume takes part here, only this run's sums and
  // the chart. The typed rows pass through JSON because the merge works on Rows.
  const core::Rows merged = merge_volume_series(core::Rows(), core::Rows::from_json(series::total_volume_series_to_json(fresh)),
                                                &history);
  return series::total_volume_series_from_json(merged.to_json());
}

std::string display_name_of(const market::MarketConfig& cfg, const std::string& key) {
  return cfg.display_name.empty() ? key : std::string(cfg.display_name);
}

}  // namespace

// Called after the COT load and again after the markets, so that hosts lost in either phase are
// reported.
void report_unreachable_hosts() {
  for (const auto& h : core::process_reachability().newly_unreachable())
    core::gen_warn(fmt::format("{} could not be reached ({}): {} requests sent, {} more not sent", h.host,
                               h.last_error.empty() ? "no answer" : h.last_error, h.sent, h.not_sent));
}

void install_generator_gateway() {
  // One refresh per process: a host that cannot be reached stays unreachable for its rest, so a
  // computer without network learns so in seconds instead of sending every request.
  core::set_process_reach_policy(core::refresh_reach_policy());
  // Against a loopback simulator the tests may ask for a faster pace (ORVANTA_UPSTREAM_RATE).
  const double refill = core::upstream_rate_override().value_or(market::YF_GATEWAY_REFILL_PER_SEC);
  // The override changes only the refill rate; the capacity stays at the market constant.
  gateway::configure(gateway::generator_profile(market::YF_GATEWAY_CAPACITY, refill,
                                                gateway::browser_session_factory(std::nullopt)));
}

MarketEntry gather_one_market(const std::string& key, const market::MarketConfig& cfg_in, const CotMap& cot,
                              int count) {
  // The chain builders find the market's contract specification by its key.
  market::MarketConfig cfg = cfg_in;
  cfg.key = key;
  MarketEntry entry;
  entry.config = market_config_json(cfg);
  const std::string name = display_name_of(cfg, key);
  core::line("→ " + name);

  auto& client = gateway::yf_client();
  const auto board = series::select_yfinance_contracts(client, cfg, count);
  // Fetched before the seasonal and the liquid history, since both take the chart as input.
  const auto [chart_symbol, chart] = series::fetch_price_chart_history(client, cfg);
  core::Series seasonal;
  // Stays empty when no refresh is due. history_looks_worse treats an empty fresh series as
  // missing, so stored seasonal rows win over it.
  if (series::should_refresh_seasonal(key)) seasonal = series::fetch_seasonal_price_history(client, cfg, chart);

  series::LiquidScanOptions scan_options;
  scan_options.merge = merge_with_chart_volume;
  auto contract_bars = std::make_shared<ContractBarSet>();
  // The hooks fill the set while the scan below runs, so it has to exist before the scan and is
  // handed to the entry only afterwards. Both calls name the same "5y" range.
  scan_options.hooks = capturing_scan_hooks(client, "5y", *contract_bars);
  const auto liquid = series::fetch_yfinance_liquid_continuous_history(
      client, cfg, chart, "5y", market::YF_LIQUID_CONTINUOUS_MAX_CONTRACTS, scan_options);

  series::ContinuousContract cc =
      series::build_continuous_contract(cfg, chart_symbol, liquid.history, liquid.total_volume);
  cc.seasonal_history = std::move(seasonal);
  std::optional<std::map<std::string, std::string>> settled;
  // Resolving the settled contracts is optional: a failure costs only the day-to-symbol map, and
  // the market keeps the series gathered so far.
  try {
    settled = series::resolve_settled_contracts(client, cfg, liquid.history, board);
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{}: settled contract not resolved ({})", name, e.what()));
  }

  entry.contracts = core::Rows::from_json(series::contract_rows_to_json(board));
  // The long series travel as Rows, made straight from the typed bars.
  entry.history = core::series_to_rows(cc.history);
  entry.total_volume = series::total_volume_series_to_rows(cc.total_volume_series);
  entry.seasonal = core::series_to_rows(cc.seasonal_history);
  // Cleared only once the Rows have been built from them, and before to_json, so the record does
  // not hold the long series a second time.
  cc.history.clear();
  cc.total_volume_series.clear();
  cc.seasonal_history.clear();
  entry.continuous_contract = series::to_json(cc);
  adopt_json_series(entry);  // drops the record's (now empty) series members
  // The member is absent when resolving failed, but present and possibly empty when it succeeded.
  if (settled) {
    json by_date = json::object();
    for (const auto& [day, symbol] : *settled) by_date[day] = symbol;
    entry.continuous_contract["_settled_by_date"] = std::move(by_date);
  }
  if (!cfg.cftc_code.empty()) entry.cot_series = core::Rows::from_json(sources::cot_series_for(cot, cfg.cftc_code));
  entry.calendar_spread_series = core::Rows::from_json(series::spread_series_to_json(liquid.spread));
  entry.contract_bars = std::move(contract_bars);
  return entry;
}

DataSet gather_commodity_data(int count, const GatherOptions& options) {
  std::vector<const market::MarketConfig*> markets = options.markets;
  // An empty list stands for all markets. The loop must bind by reference, because pointers to a
  // loop copy would dangle.
  if (markets.empty())
    for (const auto& cfg : market::COMMODITIES) markets.push_back(&cfg);
  const fs::path memo_path = options.data_dir / "yf_dead_symbols.json";
  if (options.use_dead_memo) gateway::load_dead_memo(memo_path);
  core::gen_info("Data sources: Yahoo Finance (OHLCV, prices, charts, contracts) · CFTC (weekly open interest, COT)");

  CotMap cot, cot_detail;
  // A supplied load_cot replaces both loads: without load_cot_detail the trader groups stay empty,
  // and nothing is read from the archive here.
  if (options.load_cot) {
    cot = options.load_cot();
    if (options.load_cot_detail) cot_detail = options.load_cot_detail();
  } else {
    std::tie(cot, cot_detail) = load_cot_and_groups(options.data_dir, sources::cot_refresh_status(options.data_dir));
  }
  report_unreachable_hosts();
  core::line("");

  const long long total = static_cast<long long>(markets.size());
  // Errors are swallowed so that a progress file that cannot be written does not stop the refresh.
  // It takes no lock itself; the pool's workers call it while holding progress_mu, as they all
  // update the same file.
  auto progress = [&](json fields) {
    try {
      core::merge_json_file(options.progress_file, fields);
    } catch (...) {
    }
  };
  progress({{"state", "running"}, {"total", total}, {"done", 0}, {"current", nullptr}, {"category", nullptr}});

  // Builds the per-run cache of stored seasonal years on this thread, before any worker runs.
  if (!markets.empty()) (void)series::should_refresh_seasonal(std::string(markets.front()->key), options.data_dir);

  auto gather_one = options.gather_one ? options.gather_one : gather_one_market;
  auto starting = [&](const market::MarketConfig& cfg, long long done) {
    progress({{"done", done},
              {"current", display_name_of(cfg, std::string(cfg.key))},
              {"category", std::string(cfg.category)}});
  };

  // One slot per market, sized up front. Each worker writes only the slot of the index it drew, so
  // no lock is needed and the order does not depend on which market finishes first.
  std::vector<std::optional<MarketEntry>> results(markets.size());
  const int workers = std::max(1, options.workers);
  if (workers == 1) {
    // Here an exception leaves at once and the remaining markets are not tried, unlike in the
    // pool, which works through the whole list before it rethrows.
    for (size_t i = 0; i < markets.size(); ++i) {
      starting(*markets[i], static_cast<long long>(i));
      const std::string key(markets[i]->key);
      results[i] = gather_one(key, *markets[i], cot, count);
    }
  } else {
    std::vector<std::exception_ptr> errors(markets.size());
    std::mutex progress_mu;
    std::atomic<size_t> next{0};
    long long finished = 0;
    auto work = [&] {
      // Each draw of the atomic counter gives an index to one worker only. With three markets and
      // two workers, 0, 1 and 2 are handed out, then the workers draw 3 and 4 and stop.
      for (size_t i = next++; i < markets.size(); i = next++) {
        const market::MarketConfig& cfg = *markets[i];
        {
          std::lock_guard lock(progress_mu);
          starting(cfg, finished);
        }
        try {
          results[i] = gather_one(std::string(cfg.key), cfg, cot, count);
        } catch (...) {
          // An exception that escaped a thread's function would end the process through
          // std::terminate, so it is kept for the main thread.
          errors[i] = std::current_exception();
        }
        std::lock_guard lock(progress_mu);
        // Failed markets count as well, so the number reaches the total either way. It is a plain
        // integer, touched by the workers only under progress_mu.
        ++finished;
        progress({{"done", finished}, {"current", nullptr}, {"category", nullptr}});
      }
      gateway::release_yf_client();  // before the thread ends (see yf_client)
    };
    std::vector<std::thread> pool;
    // Each thread gets its own copy of the lambda, but the captures are references, so all share
    // the same counter, slots and mutex. These must outlive the join below.
    for (int w = 0; w < workers; ++w) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    // Read only after all joins. The first error in market order is rethrown, whichever happened
    // first, and the others are dropped.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
  }

  progress({{"done", total}, {"current", nullptr}, {"category", nullptr}});
  report_unreachable_hosts();
  // Reached only if no market threw, so a failed run leaves the memo file as it was.
  if (options.use_dead_memo) gateway::save_dead_memo(memo_path);

  DataSet out;
  out.reserve(markets.size());
  for (size_t i = 0; i < markets.size(); ++i) {
    // Every slot holds a value by now, since a failure would have left the function above. The
    // groups are added here because gather_one receives only the COT rows.
    if (!markets[i]->cftc_code.empty()) results[i]->cot_detail = sources::cot_series_for(cot_detail, markets[i]->cftc_code);
    out.emplace_back(std::string(markets[i]->key), std::move(*results[i]));
  }
  return out;
}

}  // namespace orvanta::generator
