// Gathering: every market's fresh data fetched on a pool of worker threads, with the shared
// progress file kept current and the results collected in catalogue order.
//
// Owns: the order of one market's fetches and the pool. Reads the archive only for the stored
// COT (and its trader groups) before the pool starts; must not call any writer of the data
// files or the archive. Thread safety: each worker has its own Yahoo data client; the progress
// file is written under one lock.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "generator/pipeline.hpp"
#include "market/catalogue.hpp"
#include "sources/cot.hpp"

namespace orvanta::generator {

// What gathering takes from outside; the defaults are the real fetches.
struct GatherOptions {
  // The markets to gather, in order (default: the whole catalogue).
  std::vector<const market::MarketConfig*> markets;
  int workers = market::REFRESH_FETCH_WORKERS;
  std::filesystem::path data_dir = DATA_DIR;
  std::filesystem::path progress_file = PROGRESS_FILE;
  // CFTC code -> COT rows of this run (default: new report fetched, else the stored one).
  std::function<CotMap()> load_cot;
  // CFTC code -> COT trader-group rows of this run (default: decided with the COT map; none
  // when load_cot is given without this).
  std::function<CotMap()> load_cot_detail;
  // One market (default: gather_one_market).
  std::function<MarketEntry(const std::string& key, const market::MarketConfig& cfg, const CotMap& cot,
                            int count)>
      gather_one;
  bool use_dead_memo = true;  // load the dead-symbol memo before and save it after
};

DataSet gather_commodity_data(int count, const GatherOptions& options);

// The COT map and the COT trader-group rows (both CFTC code -> rows) from one weekly decision:
// the groups are fetched exactly when the COT series is fetched, else read back from the
// archive of `data_dir`.
std::pair<CotMap, CotMap> load_cot_and_groups(const std::filesystem::path& data_dir,
                                              const sources::CotRefreshStatus& status);

// Board, main chart, seasonal history when due, single-contract scan, continuous record,
// settled-contract resolution and COT rows of one market, through this thread's Yahoo client.
MarketEntry gather_one_market(const std::string& key, const market::MarketConfig& cfg, const CotMap& cot,
                              int count);

// Installs the generator's process-wide Yahoo gateway (30 tokens, 6 per second, a browser-like
// session without a time-out, no stand-down).
void install_generator_gateway();
// One warning line for each host that became unreachable since the last call.
void report_unreachable_hosts();

}  // namespace orvanta::generator
