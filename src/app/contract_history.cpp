/*
 * Answers a history request from its cached JSON file while that still counts as current,
 * otherwise through the injected fetcher, whose bars are then written back. The cache lock is
 * taken separately for the read and for the write, so two requests for one symbol can both fetch
 * and the later write stands. The settled cutoff date drives both the freshness test and the
 * trimming of fetched bars.
 */
#include "app/contract_history.hpp"

#include <cmath>
#include <mutex>

#include "app/contract_cache.hpp"
#include "app/settled_eod.hpp"
#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/price.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_api.hpp"
#include "generator/reconcile.hpp"
#include "market/calendar.hpp"
#include "market/settled_rules.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

using core::json;

std::string cutoff_at(double epoch) {
  return core::iso(latest_settled_eod_date(epoch, [](core::Days d) { return market::is_business_day(d); }));
}

// Best effort: the write is atomic (temporary file in the cache folder renamed over the target)
// and a failure leaves the previous file and no temporary file.
void write_cache_file(const fs::path& target, const std::string& body) {
  try {
    core::write_atomic(target, body);
  } catch (...) {
  }
}

bool non_empty_history(const std::optional<json>& obj) {
  if (!obj || !obj->is_object()) return false;
  auto it = obj->find("history");
  return it != obj->end() && it->is_array() && !it->empty();
}

}  // namespace

// Current means either that the last bar reaches the cutoff or that a fetch for this same cutoff
// was made recently.
bool contract_history_is_current(const json& cached, const std::string& cutoff, double now) {
  if (!cached.is_object()) return false;
  auto hist = cached.find("history");
  if (hist != cached.end() && hist->is_array() && !hist->empty()) {
    // ISO dates compare as text in date order: a last bar of 2024-05-03 satisfies a cutoff of
    // 2024-05-02. Only the last element is looked at, so the history must be ascending.
    auto last = core::row_iso_day(hist->back());
    if (last && *last >= cutoff) return true;
  }
  // The last bar falls short of the cutoff, so the object serves only until the retry interval
  // ends: fetched at 1000, it holds at 1599 and is refetched at 1600.
  auto settled = core::get_string(cached, "settled_through");
  if (!settled || *settled != cutoff) return false;
  double fetched = core::get_number(cached, "fetched_at").value_or(0.0);
  return now - fetched < CONTRACT_HISTORY_RETRY_SECONDS;
}

ContractHistoryService::ContractHistoryService(fs::path data_root, HistoryFetcher fetcher, core::Clock& clock)
    : data_root_(std::move(data_root)), fetcher_(std::move(fetcher)), clock_(clock) {}

fs::path ContractHistoryService::cache_file(const std::string& symbol, const std::string& period) const {
  return contract_history_dir(data_root_) /
         (generator::safe_cache_token(symbol) + "_" + generator::safe_cache_token(period) + ".json");
}

json ContractHistoryService::get(const std::string& symbol, const std::string& period, const std::string& priority) {
  const double now = clock_.now();
  const std::string cutoff = cutoff_at(now);
  const fs::path file = cache_file(symbol, period);

  std::optional<json> cached;
  {
    std::lock_guard lock(contract_cache_mutex());
    std::string text;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      std::optional<json> parsed;
      if (core::read_file(file, text)) parsed = core::parse_json(text);
      if (parsed) cached = std::move(parsed);
      else fs::remove(file, ec);  // corrupt: fetched anew
    }
  }
  if (cached && cached->is_object() && contract_history_is_current(*cached, cutoff, now)) return *cached;

  std::optional<core::Series> bars = fetcher_(symbol, period, priority);  // no lock held
  json obj = json::object();
  obj["symbol"] = symbol;
  obj["period"] = period;
  obj["source"] = "yfinance";
  obj["contract_type"] = "single_expiry_month";
  obj["history"] = bars ? core::series_to_json(*bars) : json::array();
  // This is the cutoff taken before the fetch, not the date of the last bar; the retry rule
  // compares it with later cutoffs.
  obj["settled_through"] = cutoff;
  obj["fetched_at"] = now;

  // An empty fetch is not written, so it cannot replace stored bars. The older history is returned
  // with its old stamps, and the next request tries again.
  if (obj["history"].empty()) {
    if (non_empty_history(cached)) return *cached;
    return obj;
  }
  {
    std::lock_guard lock(contract_cache_mutex());
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A failed write is swallowed, so the caller still gets the fetched object.
    write_cache_file(file, core::dump_json(obj));
  }
  return obj;
}

// The returned function holds the clock by reference, so the clock must outlive it.
HistoryFetcher gateway_history_fetcher(core::Clock& clock) {
  return [&clock](const std::string& symbol, const std::string& period,
                  const std::string& priority) -> std::optional<core::Series> {
    auto gw = gateway::gateway();
    auto table = gw->call(
        [&] {
          auto session = gw->session();
          return gateway::fetch_chart(session.get(), symbol, period, "1d");
        },
        priority);
    core::Series bars;
    if (!table) return bars;
    for (const auto& row : table->rows) {
      auto day = core::iso_day(row.date);
      // A row needs all four prices, each finite; a missing volume does not drop it.
      if (!day || !row.open || !row.high || !row.low || !row.close) continue;
      if (!std::isfinite(*row.open) || !std::isfinite(*row.high) || !std::isfinite(*row.low) ||
          !std::isfinite(*row.close))
        continue;
      core::DailyBar b;
      b.date = std::move(*day);
      b.open = core::round_price(*row.open);
      b.high = core::round_price(*row.high);
      b.low = core::round_price(*row.low);
      b.close = core::round_price(*row.close);
      if (row.volume) b.volume = core::truncated_int(*row.volume);
      bars.push_back(std::move(b));
    }
    // The loop after this removes bars from the tail only, which relies on ascending dates.
    bars = market::trim_leading_flat(bars);
    // Nothing after the settled session, with the cutoff taken again from the clock.
    const std::string cutoff = cutoff_at(clock.now());
    while (!bars.empty() && bars.back().date > cutoff) bars.pop_back();
    return bars;
  };
}

}  // namespace orvanta::app
