#include "generator/data_files.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/upstream.hpp"
#include "gateway/yahoo_api.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "generator/cot_detail_phase.hpp"
#include "generator/gates.hpp"
#include "generator/payload_members.hpp"
#include "generator/track_record_phase.hpp"
#include "market/catalogue.hpp"
#include "market/settled_rules.hpp"
#include "platform/system.hpp"
#include "screener/screener.hpp"
#include "screener/three_three.hpp"
#include "sources/policy_rates.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

using detail::array_at;
using detail::object_at;
using detail::object_with_room;
using detail::text_of;

namespace {

std::string local_format(double epoch_seconds, const char* fmt) {
  const std::tm tm = platform::local_tm(static_cast<std::time_t>(epoch_seconds));
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

namespace detail {

std::string local_iso_datetime(double epoch_seconds) { return local_format(epoch_seconds, "%Y-%m-%dT%H:%M:%S"); }
std::string local_compact_datetime(double epoch_seconds) { return local_format(epoch_seconds, "%Y%m%d%H%M%S"); }

bool has_fresh_yahoo_data(const DataSet& dataset) {
  for (const auto& [key, entry] : dataset) {
    if (!entry.history.empty() || !array_at(entry.continuous_contract, "history").empty()) return true;
    const core::Rows::Key available = entry.contracts.key("available");
    for (std::size_t i = 0; i < entry.contracts.size(); ++i)
      if (entry.contracts.flag(i, available)) return true;
  }
  return false;
}

std::optional<std::string> newest_session(const core::PayloadsByCategory& by_cat) {
  std::optional<core::Days> newest;
  for (const auto& [category, payloads] : by_cat)
    for (const auto& [key, payload] : payloads) {
      const core::Rows& history = payload.history_rows();
      for (std::size_t i = history.size(); i-- > 0;)
        if (auto d = history.date(i)) {
          if (!newest || *d > *newest) newest = d;
          break;
        }
    }
  if (!newest) return std::nullopt;
  return core::iso(*newest);
}

std::string outage_line(const std::string& cause, const std::optional<std::string>& stored_through) {
  if (stored_through)
    return fmt::format("✗ Data not refreshed: no fresh Yahoo data for any market — {}. The stored data stays "
                       "(newest session {}).",
                       cause, *stored_through);
  return fmt::format("✗ Data not refreshed: no fresh Yahoo data for any market — {}. There is no stored data "
                     "yet; refresh again once Yahoo can be reached.",
                     cause);
}

std::optional<core::Days> board_settled_session(const DataSet& dataset) {
  // The raw rows vote: a bar the typed reader would skip (an unreadable date) must not hand the
  // vote to the bar before it.
  std::vector<core::Rows> adopted;  // histories still in the JSON record (callers other than a refresh)
  adopted.reserve(dataset.size());
  std::vector<const core::Rows*> histories;
  histories.reserve(dataset.size());
  for (const auto& [key, entry] : dataset) {
    const json& in_record = array_at(entry.continuous_contract, "history");
    if (!entry.history.empty() || in_record.empty()) {
      histories.push_back(&entry.history);
    } else {
      adopted.push_back(core::Rows::from_json(in_record));
      histories.push_back(&adopted.back());
    }
  }
  return market::board_settled_eod_date(histories);
}

}  // namespace detail

std::vector<std::string> sidebar_order(const core::PayloadsByCategory& by_cat) {
  struct Rank {
    std::string name;
    size_t listed;
    long long with_oi = 0;
    double oi_sum = 0;
  };
  std::vector<Rank> ranks;
  for (const auto& [name, markets] : by_cat) {
    Rank r{name, market::CATEGORY_POPULARITY.size()};
    for (size_t i = 0; i < market::CATEGORY_POPULARITY.size(); ++i)
      if (market::CATEGORY_POPULARITY[i] == name) r.listed = i;
    for (const auto& [key, payload] : markets) {
      const core::Rows& oi = payload.daily_oi_rows();
      if (oi.empty()) continue;
      ++r.with_oi;
      r.oi_sum += oi.number(oi.size() - 1, oi.key("oi")).value_or(0.0);
    }
    ranks.push_back(std::move(r));
  }
  std::stable_sort(ranks.begin(), ranks.end(), [](const Rank& a, const Rank& b) {
    if (a.listed != b.listed) return a.listed < b.listed;
    if (a.with_oi != b.with_oi) return a.with_oi > b.with_oi;
    if (a.oi_sum != b.oi_sum) return a.oi_sum > b.oi_sum;
    return a.name < b.name;
  });
  std::vector<std::string> out;
  for (auto& r : ranks) out.push_back(std::move(r.name));
  return out;
}

std::string config_js_text(const json& config) { return "window.__CONFIG__ = " + core::dump_json(config) + ";\n"; }

namespace {

// The previous run's payloads, read one category file at a time as the markets of that category
// are assembled, and each handed out once: the whole previous store is never held at once.
class PreviousPayloads {
 public:
  explicit PreviousPayloads(fs::path data_dir) : dir_(std::move(data_dir)) {}

  // The stored payload of `key`, looked up in its category's file first and, when it is not
  // there (a market that moved category), in every other category file; an empty object when
  // none holds it.
  core::Payload take(const std::string& key, const std::string& category) {
    read(dir_ / ("data_" + market::category_slug(category) + ".json"));
    if (!pool_.count(key)) read_all();
    auto it = pool_.find(key);
    if (it == pool_.end()) return core::Payload{};
    core::Payload out = std::move(it->second);
    pool_.erase(it);
    return out;
  }

 private:
  void read(const fs::path& path) {
    if (!read_.insert(path.filename().string()).second) return;
    read_market_payloads_file(path, reader_, pool_);
  }
  void read_all() {
    if (all_read_) return;
    all_read_ = true;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec), end;
    if (ec) return;
    std::vector<fs::path> files;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_category_file_name(it->path().filename().string())) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) read(f);
  }

  fs::path dir_;
  std::map<std::string, core::Payload> pool_;
  core::CategoryFileReader reader_;
  std::set<std::string> read_;
  bool all_read_ = false;
};

// ---- The write phase's steps --------------------------------------------------------------------
// Each step writes one file (or one family of files) from what it is handed and returns what it
// wrote; write_data_files below runs them in their fixed order, config.js last.

// What the whole write phase reads of the run before any market is assembled.
struct RunFacts {
  std::optional<core::Days> board;  // the board settled session
  bool fresh_yahoo = false;         // whether any market got fresh Yahoo data
  std::string as_of;                // the "as of" label of config.js
  std::string generated_at;         // when the write phase began, local time
  core::Days today;                 // the machine's local date
  core::ZonedTime now_et;           // New York time for the unsettled-tail rule
};

// Folder and stale temporaries; the board settled session and what is read from the gathered
// series before assembly moves them.
RunFacts begin_write_phase(const DataSet& dataset, const fs::path& data_dir, const core::Clock& clock) {
  fs::create_directories(data_dir);
  core::sweep_stale_temp_files(data_dir);
  core::sweep_stale_progress_temp_files(data_dir);
  RunFacts run;
  run.board = detail::board_settled_session(dataset);
  if (run.board)
    core::gen_info(fmt::format("board-wide settled EoD: {} (illiquid markets capped to this)", core::iso(*run.board)));
  run.fresh_yahoo = detail::has_fresh_yahoo_data(dataset);
  run.as_of = detail::data_as_of_label(run.board ? std::optional<std::string>(core::iso(*run.board)) : std::nullopt,
                                       dataset, clock);
  run.generated_at = detail::local_iso_datetime(clock.now());
  run.now_et = market::eastern_now(clock);
  run.today = core::local_date(clock.now());
  return run;
}

// Every market assembled: the payloads by category (categories in order of first appearance),
// the index entries and the quality records, by market key in data-set order.
struct AssembledSet {
  core::PayloadsByCategory by_cat;
  json index;
  json quality_markets;
};

AssembledSet assemble_markets(DataSet& dataset, const fs::path& data_dir, const RunFacts& run) {
  // The previous run's payloads, read one category file at a time as they are needed.
  PreviousPayloads previous(data_dir);
  const AssemblyContext ctx{data_dir, run.board, run.now_et};
  AssembledSet out;
  out.index = object_with_room(dataset.size());
  out.quality_markets = object_with_room(dataset.size());
  for (auto& item : dataset) {
    const std::string& key = item.first;
    MarketEntry& entry = item.second;
    const market::MarketConfig& catalogue = market::market_config(key);
    core::Payload stored = previous.take(key, text_of(entry.config, "category", catalogue.category));
    // The gathered series go into the payload; only the configuration, the COT trader groups
    // and the contract bars are read again by later steps.
    MarketEntry taken;
    taken.config = entry.config;  // read again by the COT trader-group step
    taken.contracts = std::move(entry.contracts);
    taken.continuous_contract = std::move(entry.continuous_contract);
    taken.history = std::move(entry.history);
    taken.total_volume = std::move(entry.total_volume);
    taken.seasonal = std::move(entry.seasonal);
    taken.cot_series = std::move(entry.cot_series);
    taken.calendar_spread_series = std::move(entry.calendar_spread_series);
    AssembledMarket m = assemble_market(key, std::move(taken), std::move(stored), ctx);
    const std::string category = m.index_entry["category"].get<std::string>();
    auto cat = std::find_if(out.by_cat.begin(), out.by_cat.end(), [&](const auto& c) { return c.first == category; });
    if (cat == out.by_cat.end()) cat = out.by_cat.insert(out.by_cat.end(), {category, {}});
    auto same = std::find_if(cat->second.begin(), cat->second.end(), [&](const auto& e) { return e.first == key; });
    if (same != cat->second.end()) same->second = std::move(m.payload);
    else cat->second.emplace_back(key, std::move(m.payload));
    out.quality_markets[key] = std::move(m.quality);
    out.index[key] = std::move(m.index_entry);
  }
  return out;
}

// Said plainly when Yahoo gave nothing at all (no network, DNS failure, every request refused):
// the files written are the stored data carried forward.
struct Outage {
  std::string cause;
  std::optional<std::string> stored_through;
};

std::optional<Outage> refresh_outage(const RunFacts& run, const core::PayloadsByCategory& by_cat,
                                     const WriteOptions& options) {
  if (run.fresh_yahoo) return std::nullopt;
  return Outage{options.outage_cause ? options.outage_cause() : gateway::yahoo_outage_cause(),
                detail::newest_session(by_cat)};
}

// data_<slug>.json, one per category.
std::vector<fs::path> write_category_files(const fs::path& data_dir, const core::PayloadsByCategory& by_cat) {
  std::vector<fs::path> written;
  for (const auto& [category, payloads] : by_cat) {
    const fs::path path = data_dir / ("data_" + market::category_slug(category) + ".json");
    std::string text;
    core::append_category_payloads(text, payloads);
    core::write_atomic(path, text);
    core::gen_ok(fmt::format("{}  ({} markets)", path.string(), payloads.size()));
    written.push_back(path);
  }
  return written;
}

// data_quality.json.
fs::path write_quality_report(const fs::path& data_dir, const RunFacts& run, json markets,
                              const std::optional<Outage>& outage, bool simulated) {
  json quality = json::object();
  quality["generated_at"] = run.generated_at;
  quality["policy"] = QUALITY_POLICY;
  quality["markets"] = std::move(markets);
  if (outage)
    quality["refresh_outage"] =
        json{{"cause", outage->cause},
             {"stored_through", outage->stored_through ? json(*outage->stored_through) : json(nullptr)}};
  if (simulated) quality["simulated"] = true;
  const fs::path path = data_dir / "data_quality.json";
  core::write_atomic(path, [&](std::ostream& os) { core::write_json(os, quality); });
  core::gen_ok(fmt::format("{}  (data health report)", path.string()));
  return path;
}

// screener.json; each market's seasonal curves are built once here and read again by the 3/3 log.
struct ScreenerWritten {
  screener::SeasonalModels models;
  json rows;
};

ScreenerWritten write_screener(const fs::path& data_dir, const core::PayloadsByCategory& by_cat, core::Days today) {
  ScreenerWritten out;
  out.models = screener::build_seasonal_models(by_cat);
  out.rows = screener::build_screener_summary(by_cat, today, &out.models);
  const fs::path path = data_dir / "screener.json";
  screener::write_screener_file(path, out.rows);
  core::gen_ok(fmt::format("{}  ({} markets · screener signals)", path.string(), out.rows.size()));
  return out;
}

// three_three_log.json, extending the stored log; it fails alone (the stored log stays).
std::optional<json> write_three_three_log(const fs::path& data_dir, const core::PayloadsByCategory& by_cat,
                                          const ScreenerWritten& screener, core::Days today) {
  const fs::path path = data_dir / "three_three_log.json";
  try {
    json log = screener::build_three_three_log(by_cat, screener.rows, read_three_three_log(path), core::iso(today),
                                               &screener.models);
    screener::write_three_three_log(path, log);
    long long active = 0;
    // `active` holds the open period's direction ("bullish"/"bearish") or null.
    for (const auto& [k, v] : log.items())
      if (auto dir = core::get_string(v, "active"); dir && !dir->empty()) ++active;
    core::gen_ok(fmt::format("{}  ({} markets · {} active 3/3)", path.string(), log.size(), active));
    return log;
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("3/3 period log skipped ({}) — the stored log is kept; the Weekly Outlook band may "
                               "lag until the next refresh",
                               e.what()));
    return std::nullopt;
  }
}

// The SQLite archive (orvanta.db): every market's series and metadata, then the single-contract
// bars, in one transaction; it fails alone.
std::optional<archive::ArchiveResult> write_archive(const fs::path& data_dir, const core::PayloadsByCategory& by_cat,
                                                    const std::string& today, const DataSet& dataset,
                                                    const std::optional<core::Days>& board) {
  try {
    std::vector<archive::ArchiveMarket> markets;
    for (const auto& [category, payloads] : by_cat)
      for (const auto& [key, payload] : payloads) {
        const market::MarketConfig& cfg = market::market_config(key);
        archive::ArchiveMarket m;
        m.key = key;
        m.payload = &payload;
        m.meta = json::object();
        for (const char* field : {"display_name", "category", "currency", "unit", "tick_decimals"})
          m.meta[field] = payload.fields.value(field, json(nullptr));
        m.meta["cftc_code"] = cfg.cftc_code.empty() ? json(nullptr) : json(std::string(cfg.cftc_code));
        m.meta["last_refresh"] = today;
        m.meta["quality_json"] = core::dump_json(object_at(payload.continuous_contract(), "data_quality"));
        markets.push_back(std::move(m));
      }
    const fs::path db = data_dir / "orvanta.db";
    std::int64_t contract_rows = 0;
    const archive::ArchiveResult r = archive::archive_step(db, markets, [&](archive::Connection& c) {
      write_dataset_contract_bars(c, dataset, board);
      contract_rows = count_contract_bars(c);
    });
    core::gen_ok(fmt::format("{}  (SQLite archive: {} bars · {} OI · {} COT · {} spread{})", db.string(),
                             archive::with_thousands(r.stats.ohlcv_bars), archive::with_thousands(r.stats.open_interest),
                             archive::with_thousands(r.stats.cot), archive::with_thousands(r.stats.calendar_spread),
                             r.kept_local > 0 ? fmt::format(" · {} series kept local (fresh was worse)", r.kept_local)
                                              : std::string()));
    core::gen_info(fmt::format("SQLite archive: {} single-contract bars", archive::with_thousands(contract_rows)));
    if (r.dropped_undated > 0)
      core::gen_warn(fmt::format("SQLite archive: {} row{} without a readable date dropped", r.dropped_undated,
                                 r.dropped_undated == 1 ? "" : "s"));
    return r;
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("SQLite archive skipped ({}) — JSON dashboard data is unaffected", e.what()));
    return std::nullopt;
  }
}

// The market index in sidebar order: categories by popularity, markets in data-set order within.
json sidebar_ordered_index(const core::PayloadsByCategory& by_cat, const json& index) {
  const auto order = sidebar_order(by_cat);
  std::string joined;
  for (const auto& name : order) joined += (joined.empty() ? "" : " > ") + name;
  core::gen_info("sidebar order (popularity): " + joined);
  json ordered = json::object();
  for (const auto& name : order)
    for (const auto& [key, item] : index.items())
      if (item["category"] == name) ordered[key] = item;
  return ordered;
}

// The policy rates of config.js: this run's BIS fetch, else the block the stored config.js holds.
std::optional<json> policy_rates(const fs::path& config_path, const WriteOptions& options) {
  std::optional<json> fetched = options.fetch_fx_rates ? options.fetch_fx_rates() : sources::fetch_fx_rates();
  return sources::fx_rates_for_config(fetched, previous_fx_rates(config_path));
}

// config.js, the last file of a refresh: the index, the first market, the data folder, the "as of"
// label, the data version and the policy rates.
json write_config_js(const fs::path& config_path, const fs::path& data_dir, json index, const RunFacts& run,
                     const std::optional<json>& fx_rates, bool simulated, const core::Clock& clock) {
  json config = json::object();
  const bool has_wti = index.contains("wti_crude");
  const json first_key = has_wti ? json("wti_crude") : index.empty() ? json(nullptr) : json(index.begin().key());
  config["index"] = std::move(index);
  config["firstKey"] = first_key;
  config["dataDir"] = data_dir.generic_string();
  config["genDate"] = run.as_of;
  config["dataVersion"] = detail::local_compact_datetime(clock.now());
  if (simulated) config["simulated"] = true;
  if (fx_rates) config["fxRates"] = *fx_rates;
  core::write_atomic(config_path, config_js_text(config));
  core::line("");
  core::line("✓ Frontend config written: " + config_path.string());
  core::line("   (Static frontend: app/index.html + app/web/; data in ./" + data_dir.generic_string() + "/)");
  return config;
}

// The progress file's "done" with the new data version; best effort.
void report_done(const fs::path& progress_file, const json& config) {
  try {
    core::merge_json_file(progress_file, json{{"state", "done"},
                                              {"done", static_cast<long long>(market::MARKET_COUNT)},
                                              {"current", nullptr},
                                              {"category", nullptr},
                                              {"latest_eod", config["genDate"]},
                                              {"data_version", config["dataVersion"]}});
  } catch (...) {
  }
}

}  // namespace

namespace {

// The write phase, giving up the data set: each market's gathered series are moved into its
// payload as it is assembled, so the gathered data set and the written payloads are not both
// held whole. The steps run in this order; config.js is always last.
fs::path write_data_files(DataSet& dataset, const fs::path& data_dir, const WriteOptions& options) {
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  for (auto& [key, entry] : dataset) adopt_json_series(entry);

  const RunFacts run = begin_write_phase(dataset, data_dir, clock);
  AssembledSet set = assemble_markets(dataset, data_dir, run);
  const std::optional<Outage> outage = refresh_outage(run, set.by_cat, options);
  const bool simulated = options.simulated.value_or(core::upstream_overridden());

  write_category_files(data_dir, set.by_cat);
  write_quality_report(data_dir, run, std::move(set.quality_markets), outage, simulated);
  const ScreenerWritten screener = write_screener(data_dir, set.by_cat, run.today);
  write_three_three_log(data_dir, set.by_cat, screener, run.today);
  write_archive(data_dir, set.by_cat, core::iso(run.today), dataset, settled_contract_bar_day(run.board, run.now_et));
  json index = sidebar_ordered_index(set.by_cat, set.index);
  const fs::path config_path = data_dir / "config.js";
  const std::optional<json> fx_rates = policy_rates(config_path, options);
  write_cot_detail_phase(dataset, data_dir);  // the COT trader groups
  write_track_record_phase(data_dir, set.by_cat);  // the signal track record
  const json config = write_config_js(config_path, data_dir, std::move(index), run, fx_rates, simulated, clock);
  report_done(options.progress_file, config);

  if (outage) {
    const std::string line = detail::outage_line(outage->cause, outage->stored_through);
    if (options.outage_line) *options.outage_line = line;
    else core::line(line);
  }
  return config_path;
}

}  // namespace

fs::path generate_html(const DataSet& dataset, const fs::path& data_dir, const WriteOptions& options) {
  DataSet copy = dataset;
  return write_data_files(copy, data_dir, options);
}

fs::path generate_html(DataSet&& dataset, const fs::path& data_dir, const WriteOptions& options) {
  DataSet owned = std::move(dataset);
  return write_data_files(owned, data_dir, options);
}

}  // namespace orvanta::generator
