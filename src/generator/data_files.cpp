#include "generator/data_files.hpp"

#include <algorithm>
#include <set>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/upstream.hpp"
#include "gateway/settled_rules.hpp"
#include "gateway/yahoo_api.hpp"
#include "generator/archive.hpp"
#include "generator/track_record_phase.hpp"
#include "generator/contract_bars.hpp"
#include "generator/cot_detail_phase.hpp"
#include "generator/gates.hpp"
#include "generator/reconcile.hpp"
#include "market/calendar.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"
#include "platform/system.hpp"
#include "screener/roll_marking.hpp"
#include "screener/screener.hpp"
#include "screener/three_three.hpp"
#include "sources/policy_rates.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

namespace {

const core::Rows kNoRows;

const json kEmptyArray = json::array();
const json kEmptyObject = json::object();

// The member `key` of `obj` when it has the wanted kind, else an empty value of that kind.
const json& array_at(const json& obj, const char* key) {
  if (!obj.is_object()) return kEmptyArray;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmptyArray;
}
const json& object_at(const json& obj, const char* key) {
  if (!obj.is_object()) return kEmptyObject;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmptyObject;
}

// The member `key` of `obj` when it is an object, else `fallback`.
json& object_member(json& obj, const char* key, json& fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_object()) return *it;
  return fallback;
}

// The member `key` of `obj`, moved out, when it is an array; else an empty array.
json take_array(json& obj, const char* key) {
  if (!obj.is_object()) return json::array();
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? std::move(*it) : json::array();
}

std::string text_of(const json& cfg, const char* key, std::string_view fallback) {
  if (auto v = core::get_string(cfg, key)) return *v;
  return std::string(fallback);
}

// An empty object with room for `members` members. An ordered object is a vector of
// (const key, value) pairs, which the vector copies, not moves, when it grows: without room,
// adding a member deep-copies every member before it.
json object_with_room(std::size_t members) {
  json out = json::object();
  out.get_ref<json::object_t&>().reserve(members);
  return out;
}

// The rows dated on or before `cutoff` (or undated); the rows themselves when none is later.
core::Rows cap_rows(core::Rows rows, std::optional<core::Days> cutoff) {
  return gateway::cap_series_to_date(std::move(rows), cutoff);
}
json cap_rows(json rows, std::optional<core::Days> cutoff) {
  if (!rows.is_array()) return json::array();
  if (!cutoff) return rows;
  const auto& items = rows.get_ref<const json::array_t&>();
  const bool any_later = std::any_of(items.begin(), items.end(), [&](const json& r) {
    auto d = gateway::bar_date(r);
    return d && *d > *cutoff;
  });
  if (!any_later) return rows;
  return json(gateway::cap_series_to_date(items, cutoff));
}

// The rows without the unsettled tail.
core::Rows drop_unsettled_tail(core::Rows rows, const core::ZonedTime& now_et) {
  gateway::drop_unsettled_tail(rows, now_et);
  return rows;
}

bool truthy(const json& row, const char* key) {
  if (!row.is_object()) return false;
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

long long count_rows(const core::Rows& rows, const std::function<bool(std::size_t)>& pred) {
  long long n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (pred(i)) ++n;
  return n;
}

template <class Choice>
json quality_of_choice(const Choice& c) {
  json q = json::object();
  q["used"] = c.used;
  q["reason"] = c.reason;
  q["health"] = nullptr;  // set once the written series is final
  q["fresh"] = c.fresh;
  q["previous"] = c.previous;
  return q;
}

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
    if (entry.contracts.is_array())
      for (const auto& row : entry.contracts)
        if (truthy(row, "available")) return true;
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
  return gateway::board_settled_eod_date(histories);
}

}  // namespace detail

void adopt_json_series(MarketEntry& entry) {
  json& cc = entry.continuous_contract;
  if (!cc.is_object()) return;
  struct Member {
    const char* name;
    core::Rows* rows;
  };
  for (const Member m : {Member{"history", &entry.history}, Member{"total_volume_series", &entry.total_volume},
                         Member{"seasonal_history", &entry.seasonal}}) {
    auto it = cc.find(m.name);
    if (it == cc.end()) continue;
    if (it->is_array() && m.rows->empty()) *m.rows = core::Rows::from_json(*it);
    cc.erase(it);
  }
}

AssembledMarket assemble_market(const std::string& key, const MarketEntry& entry, const json& previous,
                                const AssemblyContext& ctx) {
  MarketEntry copy(entry);
  adopt_json_series(copy);
  return assemble_market(key, std::move(copy), core::Payload::from_json(previous), ctx);
}

AssembledMarket assemble_market(const std::string& key, MarketEntry&& entry, core::Payload&& stored,
                                const AssemblyContext& ctx) {
  adopt_json_series(entry);
  const market::MarketConfig& catalogue = market::market_config(key);
  const json& cfg = entry.config;
  const std::string display_name = text_of(cfg, "display_name", catalogue.known() ? catalogue.display_name : key);
  const std::string category = text_of(cfg, "category", catalogue.category);
  json& previous = stored.fields;
  AssembledMarket out;

  // 1. Index entry.
  out.index_entry = json::object();
  out.index_entry["display_name"] = display_name;
  out.index_entry["category"] = category;
  out.index_entry["slug"] = market::category_slug(category);

  // 2. Public contract specification.
  json specs = market::public_spec_json(key);

  // 3. Contract board with quote reuse.
  json contracts = choose_fresh_or_previous_contracts(entry.contracts, array_at(previous, "contracts"));
  long long reused = 0;
  for (size_t i = 0; i < contracts.size() && i < entry.contracts.size(); ++i)
    if (contracts[i] != entry.contracts[i]) ++reused;
  if (reused > 0)
    core::gen_info(fmt::format("{}: {} contract quote{} reused from previous refresh (fresh Yahoo quote unavailable)",
                               display_name, reused, reused == 1 ? "" : "s"));

  // 4. Open interest: the stored CFTC rows revised by this run's COT.
  json stored_oi = json::array();
  for (const auto& row : array_at(previous, "daily_oi_series"))
    if (core::get_string(row, "source") == std::optional<std::string>("cftc_cot")) stored_oi.push_back(row);
  json daily_oi = merge_oi_series(stored_oi, entry.cot_series);

  // 5. Calendar spread, gated by its last date.
  json spread = choose_fresh_or_previous_spread(cap_rows(entry.calendar_spread_series, ctx.board_settled),
                                                      array_at(previous, "calendar_spread_series"));
  if (!spread.empty() && core::get_string(spread.front(), "source") == std::optional<std::string>("previous_local_store"))
    core::gen_info(fmt::format("{}: calendar spread reused from previous refresh (fresh scan reached no further)",
                               display_name));

  // 6. COT rows of this run, else the stored ones.
  json cot = entry.cot_series.is_array() && !entry.cot_series.empty() ? std::move(entry.cot_series)
                                                                             : take_array(previous, "cot_series");

  // 7. Price history.
  // The gathered and stored series are moved, not copied: each is written or dropped here.
  json no_cc = json::object(), no_prev_cc = json::object();
  json& fresh_cc = entry.continuous_contract.is_object() ? entry.continuous_contract : no_cc;
  json& prev_cc = object_member(previous, "continuous_contract", no_prev_cc);
  core::Rows prev_history = stored.history ? std::move(*stored.history) : core::Rows();
  auto price = choose_fresh_or_previous_series(std::move(entry.history), std::move(prev_history), KIND_PRICE);
  static constexpr const char* kDescriptive[] = {"format", "label", "yf_symbol", "tv_symbol",
                                                 "risk_symbol", "risk_role", "source", "roll_method"};
  json descriptive = object_with_room(std::size(kDescriptive) + 5);
  for (const char* field : kDescriptive) {
    if (price.used == "previous_local_store" && prev_cc.contains(field)) descriptive[field] = prev_cc[field];
    else if (fresh_cc.contains(field)) descriptive[field] = fresh_cc[field];
  }
  core::Rows history = cap_rows(drop_unsettled_tail(std::move(price.series), ctx.now_et), ctx.board_settled);

  // 8. The contract the written history ends on.
  const json& by_date = object_at(fresh_cc, "_settled_by_date");
  const auto stamp = settled_contract_for_history(history, by_date, object_at(prev_cc, "settled_contract"));

  // 9. Seasonal history: fresh when gathered, else stored, else the price history.
  core::Rows fresh_seasonal = std::move(entry.seasonal);
  core::Rows prev_seasonal = stored.seasonal ? std::move(*stored.seasonal) : core::Rows();
  json seasonal_quality;
  core::Rows seasonal;
  if (!fresh_seasonal.empty()) {
    auto c = choose_fresh_or_previous_series(std::move(fresh_seasonal), std::move(prev_seasonal), KIND_SEASONAL);
    seasonal_quality = quality_of_choice(c);
    seasonal = std::move(c.series);
  } else if (!prev_seasonal.empty()) {
    seasonal_quality = quality_of_choice(SeriesChoice{json::array(), "previous_local_store", "yearly_refresh_not_due",
                                                      series_health(kNoRows, KIND_SEASONAL),
                                                      series_health(prev_seasonal, KIND_SEASONAL)});
    seasonal = std::move(prev_seasonal);
  } else {
    seasonal = history;
    seasonal_quality = quality_of_choice(SeriesChoice{json::array(), "price_history_fallback",
                                                      "no_dedicated_seasonal_history_available",
                                                      series_health(history, KIND_SEASONAL),
                                                      series_health(kNoRows, KIND_SEASONAL)});
  }
  try {
    screener::mark_seasonal_roll_days_in_place(key, catalogue, seasonal);
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{}: seasonal roll days not marked ({})", display_name, e.what()));
  }
  const json seasonal_health = series_health(seasonal, KIND_SEASONAL);
  const long long seasonal_years = core::get_int(seasonal_health, "years").value_or(0);
  seasonal_quality["health"] = seasonal_health;
  seasonal_quality["has_5y"] = seasonal_years >= 5;
  seasonal_quality["has_15y"] = seasonal_years >= 15;
  seasonal_quality["has_40y"] = seasonal_years >= 40;
  const core::Rows::Key roll = seasonal.key("roll");
  seasonal_quality["roll_adjusted_bars"] = count_rows(seasonal, [&](std::size_t i) { return seasonal.flag(i, roll); });

  // 10. Total volume: stored rows, this run's rows and the cached single-contract sums.
  core::Rows fresh_volume = std::move(entry.total_volume);
  for (const auto& row : cached_contract_volume_series(ctx.data_dir, catalogue)) fresh_volume.push_json(row);
  core::Rows volume =
      cap_rows(merge_volume_series(stored.total_volume_rows(), fresh_volume, &history), ctx.board_settled);

  // 11. Quality report.
  json price_quality = quality_of_choice(price);
  price_quality["health"] = series_health(history, KIND_PRICE);
  json volume_quality = json::object();
  volume_quality["health"] = series_health(volume, KIND_VOLUME);
  const core::Rows::Key estimated = volume.key("estimated"), suspect = volume.key("suspect"),
                        source = volume.key("source");
  volume_quality["estimated_points"] = count_rows(volume, [&](std::size_t i) { return volume.flag(i, estimated); });
  volume_quality["suspect_points"] = count_rows(volume, [&](std::size_t i) {
    return volume.flag(i, suspect) || volume.text(i, source) == std::optional<std::string_view>("yfinance_volume_suspect_low");
  });
  json oi_quality = json::object();
  oi_quality["health"] = series_health(daily_oi, KIND_GENERIC);
  oi_quality["latest_source"] = daily_oi.empty() ? json(nullptr) : daily_oi.back().value("source", json(nullptr));
  json cot_quality = json::object();
  cot_quality["health"] = series_health(cot, KIND_GENERIC);

  out.quality = object_with_room(7);
  out.quality["display_name"] = display_name;
  out.quality["category"] = category;
  out.quality["price"] = price_quality;
  out.quality["seasonal"] = seasonal_quality;
  out.quality["volume"] = volume_quality;
  out.quality["open_interest"] = std::move(oi_quality);
  out.quality["cot"] = std::move(cot_quality);

  json roll_dates = market::roll_dates_to_json(market::build_roll_dates(key, catalogue, history));
  // First notice day of every board contract, for the market view's contract calendar; empty
  // for markets without notices before the last trading day.
  json first_notice = json::array();
  for (const json& c : contracts) {
    const auto year = core::get_int(c, "year"), month = core::get_int(c, "month");
    const auto symbol = core::get_string(c, "contract_symbol");
    if (!year || !month || !symbol) continue;
    if (auto d = market::first_notice_day(key, static_cast<int>(*year), static_cast<int>(*month)))
      first_notice.push_back(json{{"contract", *symbol}, {"first_notice_day", core::iso(*d)}});
  }
  // The three series keep their places in the continuous contract as null members; the payload
  // holds their rows.
  json cc = std::move(descriptive);
  cc["history"] = nullptr;
  cc["total_volume_series"] = nullptr;
  cc["seasonal_history"] = nullptr;
  if (stamp) cc["settled_contract"] = *stamp;
  cc["data_quality"] = json{{"price", std::move(price_quality)},
                            {"seasonal", std::move(seasonal_quality)},
                            {"volume", std::move(volume_quality)}};

  // 12. The payload.
  json& p = out.payload.fields = object_with_room(13);
  p["display_name"] = display_name;
  p["category"] = category;
  p["currency"] = text_of(cfg, "currency", catalogue.currency);
  p["unit"] = text_of(cfg, "unit", catalogue.unit);
  p["tick_decimals"] = core::get_int(cfg, "tick_decimals").value_or(catalogue.tick_decimals);
  p["contracts"] = std::move(contracts);
  p["continuous_contract"] = std::move(cc);
  p["daily_oi_series"] = std::move(daily_oi);
  p["calendar_spread_series"] = std::move(spread);
  p["cot_series"] = std::move(cot);
  p["specs"] = std::move(specs);
  p["roll_dates"] = std::move(roll_dates);
  p["first_notice_days"] = std::move(first_notice);
  out.payload.history = std::move(history);
  out.payload.total_volume = std::move(volume);
  out.payload.seasonal = std::move(seasonal);
  return out;
}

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
      const json& oi = array_at(payload.fields, "daily_oi_series");
      if (oi.empty()) continue;
      ++r.with_oi;
      r.oi_sum += core::get_number(oi.back(), "oi").value_or(0.0);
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

std::vector<std::string> sidebar_order(const json& by_cat) {
  // Markets that are no object count as payloads without open interest, as before.
  core::PayloadsByCategory payloads;
  if (by_cat.is_object())
    for (const auto& [name, markets] : by_cat.items()) {
      core::CategoryPayloads list;
      if (markets.is_object())
        for (const auto& [key, payload] : markets.items()) list.emplace_back(key, core::Payload{payload, {}, {}, {}});
      payloads.emplace_back(name, std::move(list));
    }
  return sidebar_order(payloads);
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

void write_json_file(const fs::path& path, const json& value) {
  core::write_atomic(path, [&](std::ostream& os) { core::write_json(os, value); });
}

void archive_phase(const fs::path& data_dir, const core::PayloadsByCategory& by_cat, const std::string& today,
                   const DataSet& dataset, const std::optional<core::Days>& board) {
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
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("SQLite archive skipped ({}) — JSON dashboard data is unaffected", e.what()));
  }
}

}  // namespace

namespace {

// The write phase, giving up the data set: each market's gathered series are moved into its
// payload as it is assembled, so the gathered data set and the written payloads are not both
// held whole.
fs::path write_data_files(DataSet& dataset, const fs::path& data_dir, const WriteOptions& options) {
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  for (auto& [key, entry] : dataset) adopt_json_series(entry);

  // 1-2. Folder, stale temporaries, the previous run's payloads (read as they are needed).
  fs::create_directories(data_dir);
  core::sweep_stale_temp_files(data_dir);
  core::sweep_stale_progress_temp_files(data_dir);
  PreviousPayloads previous(data_dir);

  // 3. Board settled session, and what is read from the gathered series after assembly.
  const auto board = detail::board_settled_session(dataset);
  if (board) core::gen_info(fmt::format("board-wide settled EoD: {} (illiquid markets capped to this)", core::iso(*board)));
  const bool fresh_yahoo = detail::has_fresh_yahoo_data(dataset);
  const std::string as_of = detail::data_as_of_label(
      board ? std::optional<std::string>(core::iso(*board)) : std::nullopt, dataset, clock);

  // 4. Quality index.
  json quality = json::object();
  quality["generated_at"] = detail::local_iso_datetime(clock.now());
  quality["policy"] = QUALITY_POLICY;
  quality["markets"] = object_with_room(dataset.size());

  // 5. Every market.
  const AssemblyContext ctx{data_dir, board, gateway::eastern_now(clock)};
  core::PayloadsByCategory by_cat;
  json index = object_with_room(dataset.size());
  for (auto& item : dataset) {
    const std::string& key = item.first;
    MarketEntry& entry = item.second;
    const market::MarketConfig& catalogue = market::market_config(key);
    core::Payload stored = previous.take(key, text_of(entry.config, "category", catalogue.category));
    // The gathered series go into the payload; only the configuration, the COT trader groups
    // and the contract bars are read again below.
    MarketEntry taken;
    taken.config = entry.config;  // read again by the COT trader-group phase
    taken.contracts = std::move(entry.contracts);
    taken.continuous_contract = std::move(entry.continuous_contract);
    taken.history = std::move(entry.history);
    taken.total_volume = std::move(entry.total_volume);
    taken.seasonal = std::move(entry.seasonal);
    taken.cot_series = std::move(entry.cot_series);
    taken.calendar_spread_series = std::move(entry.calendar_spread_series);
    AssembledMarket m = assemble_market(key, std::move(taken), std::move(stored), ctx);
    const std::string category = m.index_entry["category"].get<std::string>();
    auto cat = std::find_if(by_cat.begin(), by_cat.end(), [&](const auto& c) { return c.first == category; });
    if (cat == by_cat.end()) cat = by_cat.insert(by_cat.end(), {category, {}});
    auto same = std::find_if(cat->second.begin(), cat->second.end(), [&](const auto& e) { return e.first == key; });
    if (same != cat->second.end()) same->second = std::move(m.payload);
    else cat->second.emplace_back(key, std::move(m.payload));
    quality["markets"][key] = std::move(m.quality);
    index[key] = std::move(m.index_entry);
  }

  // Said plainly when Yahoo gave nothing at all (no network, DNS failure, every request refused):
  // the files above are the stored data carried forward.
  std::optional<std::string> outage;
  if (!fresh_yahoo) {
    const std::string cause = options.outage_cause ? options.outage_cause() : gateway::yahoo_outage_cause();
    const auto stored_through = detail::newest_session(by_cat);
    quality["refresh_outage"] = json{{"cause", cause},
                                     {"stored_through", stored_through ? json(*stored_through) : json(nullptr)}};
    outage = detail::outage_line(cause, stored_through);
  }
  const bool simulated = options.simulated.value_or(core::upstream_overridden());
  if (simulated) quality["simulated"] = true;

  // 6-7. Category files, quality report.
  for (const auto& [category, payloads] : by_cat) {
    const fs::path path = data_dir / ("data_" + market::category_slug(category) + ".json");
    std::string text;
    core::append_category_payloads(text, payloads);
    core::write_atomic(path, text);
    core::gen_ok(fmt::format("{}  ({} markets)", path.string(), payloads.size()));
  }
  const fs::path quality_path = data_dir / "data_quality.json";
  write_json_file(quality_path, quality);
  core::gen_ok(fmt::format("{}  (data health report)", quality_path.string()));

  // 8. Screener.
  const auto today_days = core::local_date(clock.now());
  // Each market's seasonal curves are built once here and read by the screener and the 3/3 log.
  const auto seasonal_models = screener::build_seasonal_models(by_cat);
  const json screener_rows = screener::build_screener_summary(by_cat, today_days, &seasonal_models);
  const fs::path screener_path = data_dir / "screener.json";
  screener::write_screener_file(screener_path, screener_rows);
  core::gen_ok(fmt::format("{}  ({} markets · screener signals)", screener_path.string(), screener_rows.size()));

  // 9. The 3/3 log fails alone.
  const fs::path log_path = data_dir / "three_three_log.json";
  try {
    const json log = screener::build_three_three_log(by_cat, screener_rows, read_three_three_log(log_path),
                                                     core::iso(today_days), &seasonal_models);
    screener::write_three_three_log(log_path, log);
    long long active = 0;
    // `active` holds the open period's direction ("bullish"/"bearish") or null.
    for (const auto& [k, v] : log.items())
      if (auto dir = core::get_string(v, "active"); dir && !dir->empty()) ++active;
    core::gen_ok(fmt::format("{}  ({} markets · {} active 3/3)", log_path.string(), log.size(), active));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("3/3 period log skipped ({}) — the stored log is kept; the Weekly Outlook band may "
                               "lag until the next refresh",
                               e.what()));
  }

  // 10. Archive, failing alone.
  archive_phase(data_dir, by_cat, core::iso(today_days), dataset, board);

  // 11-12. Sidebar order and the reordered index.
  const auto order = sidebar_order(by_cat);
  std::string joined;
  for (const auto& name : order) joined += (joined.empty() ? "" : " > ") + name;
  core::gen_info("sidebar order (popularity): " + joined);
  json ordered_index = json::object();
  for (const auto& name : order)
    for (const auto& [key, item] : index.items())
      if (item["category"] == name) ordered_index[key] = item;

  // 13-14. Configuration.
  json config = json::object();
  config["index"] = ordered_index;
  if (ordered_index.contains("wti_crude")) config["firstKey"] = "wti_crude";
  else config["firstKey"] = ordered_index.empty() ? json(nullptr) : json(ordered_index.begin().key());
  config["dataDir"] = data_dir.generic_string();
  config["genDate"] = as_of;
  config["dataVersion"] = detail::local_compact_datetime(clock.now());
  if (simulated) config["simulated"] = true;
  const fs::path config_path = data_dir / "config.js";
  std::optional<json> fetched =
      options.fetch_fx_rates ? options.fetch_fx_rates() : sources::fetch_fx_rates();
  if (auto fx = sources::fx_rates_for_config(fetched, previous_fx_rates(config_path))) config["fxRates"] = *fx;

  // The COT trader groups, before config.js.
  write_cot_detail_phase(dataset, data_dir);
  // The signal track record, before config.js.
  write_track_record_phase(data_dir, by_cat, screener_rows);

  // 15-16. config.js last.
  core::write_atomic(config_path, config_js_text(config));
  core::line("");
  core::line("✓ Frontend config written: " + config_path.string());
  core::line("   (Static frontend: app/index.html + app/web/; data in ./" + data_dir.generic_string() + "/)");

  // 17. Progress.
  try {
    core::merge_json_file(options.progress_file,
                          json{{"state", "done"},
                               {"done", static_cast<long long>(market::MARKET_COUNT)},
                               {"current", nullptr},
                               {"category", nullptr},
                               {"latest_eod", config["genDate"]},
                               {"data_version", config["dataVersion"]}});
  } catch (...) {
  }
  if (outage) {
    if (options.outage_line) *options.outage_line = *outage;
    else core::line(*outage);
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
