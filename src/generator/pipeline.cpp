#include "generator/pipeline.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/console.hpp"
#include "gateway/gateway.hpp"
#include "generator/data_files.hpp"
#include "generator/gather.hpp"
#include "market/catalogue.hpp"
#include "platform/files.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

json market_config_json(const market::MarketConfig& cfg) {
  auto text = [](std::string_view v) { return v.empty() ? json(nullptr) : json(std::string(v)); };
  json months = json::array();
  for (int m : cfg.contract_months) months.push_back(m);
  json j = json::object();
  j["_key"] = std::string(cfg.key);
  j["display_name"] = std::string(cfg.display_name);
  j["category"] = std::string(cfg.category);
  j["tv_symbol"] = text(cfg.tv_symbol);
  j["yf_root"] = text(cfg.yf_root);
  j["yf_exchange"] = text(cfg.yf_exchange);
  j["currency"] = std::string(cfg.currency);
  j["unit"] = std::string(cfg.unit);
  j["tick_decimals"] = cfg.tick_decimals;
  j["contract_months"] = std::move(months);
  j["cftc_code"] = text(cfg.cftc_code);
  j["yf_continuous"] = text(cfg.yf_continuous);
  for (const auto& [key, value] : {std::pair{"chart_format", cfg.chart_format}, {"chart_label", cfg.chart_label},
                                   {"chart_method", cfg.chart_method}, {"risk_symbol", cfg.risk_symbol},
                                   {"risk_role", cfg.risk_role}})
    if (!value.empty()) j[key] = std::string(value);
  return j;
}

void write_refresh_progress(const json& fields) {
  try {
    core::merge_json_file(PROGRESS_FILE, fields);
  } catch (...) {
    // Progress is best effort; the previous progress file stays.
  }
}

json read_three_three_log(const fs::path& path) {
  std::string text;
  if (!core::read_file(path, text)) return json::object();
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

std::optional<json> previous_fx_rates(const fs::path& config_path) {
  std::string text;
  if (!core::read_file(config_path, text)) return std::nullopt;
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
  auto parsed = core::parse_json(std::string_view(text).substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("fxRates");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  if ((it->is_object() || it->is_array() || it->is_string()) && it->empty()) return std::nullopt;
  return *it;
}

namespace detail {

std::string as_of_label_for(core::Days day) {
  const date::year_month_day ymd{day};
  const std::string month(market::month_name(static_cast<int>(static_cast<unsigned>(ymd.month()))));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u, %04d", month.c_str(),
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
  return buf;
}

std::string data_as_of_label(const std::optional<std::string>& board_settled, const DataSet& dataset,
                             const core::Clock& clock) {
  if (board_settled) {
    if (auto d = core::coerce_iso_date(*board_settled)) return as_of_label_for(*d);
  }
  std::optional<core::Days> latest;
  for (const auto& [key, entry] : dataset) {
    const json& cc = entry.continuous_contract;
    if (!cc.is_object()) continue;
    auto it = cc.find("history");
    if (it == cc.end() || !it->is_array() || it->empty()) continue;
    auto d = core::row_date(it->back());
    if (d && (!latest || *d > *latest)) latest = d;
  }
  if (latest) return as_of_label_for(*latest);
  return as_of_label_for(core::local_date(clock.now()));
}

}  // namespace detail

std::string data_as_of_label(const std::optional<std::string>& board_settled, const DataSet& dataset) {
  return detail::data_as_of_label(board_settled, dataset, core::system_clock());
}

DataSet gather_commodity_data(int count) { return gather_commodity_data(count, GatherOptions{}); }

fs::path generate_html(const DataSet& dataset, const fs::path& data_dir) {
  return generate_html(dataset, data_dir, WriteOptions{});
}

namespace {

// `outage` receives the line of a refresh that got no fresh Yahoo data, for the caller to print
// last.
int run_refresh(std::string& outage) {
  try {
    WriteOptions options;
    options.outage_line = &outage;
    generate_html(gather_commodity_data(FRONT_CONTRACT_COUNT), DATA_DIR, options);
    report_unreachable_hosts();
    return 0;
  } catch (const std::exception& e) {
    core::fatal(std::string("Refresh failed: ") + e.what());
  } catch (...) {
    core::fatal("Refresh failed");
  }
  return 1;
}

// Takes the generator lock of the data folder; `busy` tells that another generator holds it. A
// file system that cannot lock at all does not stop the refresh (invalid File, not busy). A lock
// held for a moment by a launcher asking whether a generator runs (Windows) is waited out.
platform::File hold_generator_lock(bool& busy) {
  std::error_code ec;
  fs::create_directories(DATA_DIR, ec);
  const fs::path path = fs::path(DATA_DIR) / GENERATOR_LOCK_FILE;
  for (int attempt = 0;; ++attempt) {
    platform::File lock = platform::lock_exclusive(path, &busy);
    if (lock.valid() || !busy || attempt >= 20) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Takes the data folder for this process, or says that another generator has it (false). The lock
// is kept until the process itself has ended, never closed by this code: a process whose work is
// done can still take a while to go (static destructors, a sanitizer's exit checks), and a
// launcher must not start the next generator while this one is still there.
bool take_data_folder() {
  bool busy = false;
  platform::File lock = hold_generator_lock(busy);
  if (busy) {
    core::warn("Another refresh is already running — skipped.");
    return false;
  }
  (void)lock.release();
  return true;
}

}  // namespace

int run_generator_role() {
  if (!take_data_folder()) return GENERATOR_BUSY_STATUS;
  install_generator_gateway();
  std::string outage;
  const int rc = run_refresh(outage);
  if (!outage.empty()) core::line(outage);
  return rc;
}

int commodity_dashboard_main() {
  if (!take_data_folder()) return GENERATOR_BUSY_STATUS;
  core::line(core::rule60());
  core::line("  COMMODITY DASHBOARD GENERATOR");
  core::line(core::rule60());
  core::line("  Sources: Yahoo Finance (OHLCV, charts, contracts) · CFTC (open interest, COT)");
  install_generator_gateway();
  if (!gateway::gateway()->session())
    core::line("  ⚠ Browser-like Yahoo session unavailable — the plain HTTP client is used instead");
  core::line("");
  std::string outage;
  const int rc = run_refresh(outage);
  if (rc != 0) return rc;
  core::line("");
  core::line("Done!");
  core::line("  The dashboard loads its category data with fetch(), so the page must be served");
  core::line("  by a web server; opened as a local file it cannot read ff_data/.");
  core::line("  The Orvanta launcher serves it on 127.0.0.1 for you.");
  if (!outage.empty()) {
    core::line("");
    core::line(outage);
  }
  return 0;
}

}  // namespace orvanta::generator
