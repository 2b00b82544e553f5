#include "generator/contract_bars.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "core/dates.hpp"
#include "gateway/yahoo_client.hpp"
#include "generator/archive.hpp"

namespace orvanta::generator {
namespace {

// Keyed market, date, contract and clustered on that key (no rowid): a curve is one contiguous
// range of the table, and the archive keeps its rule of no secondary indexes.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS contract_bars (
  market_key TEXT NOT NULL, contract_symbol TEXT NOT NULL, date TEXT NOT NULL,
  open REAL, high REAL, low REAL, close REAL, volume REAL, source TEXT,
  delivery_month TEXT, expiry TEXT,
  PRIMARY KEY (market_key, date, contract_symbol)) WITHOUT ROWID;
)sql";

}  // namespace

ContractBars contract_bars_from_history(const market::ContractMonth& contract, const core::Series& history) {
  ContractBars out;
  out.contract_symbol = contract.contract_symbol;
  out.delivery_month = contract.delivery_month;
  out.expiry = contract.expiry;
  out.bars.reserve(history.size());
  for (const auto& raw : history) {
    auto bar = series::clean_contract_history_row(raw);
    if (!bar || !(bar->close > 0)) continue;
    const auto day = core::coerce_iso_date(bar->date);
    if (!day) continue;
    out.bars.push_back(ContractBar{static_cast<std::int32_t>(day->time_since_epoch().count()), bar->open, bar->high, bar->low,
                                   bar->close, bar->volume.value_or(0)});
  }
  // One bar per date, the last one received winning, ascending.
  std::stable_sort(out.bars.begin(), out.bars.end(),
                   [](const ContractBar& a, const ContractBar& b) { return a.day < b.day; });
  std::vector<ContractBar> unique;
  unique.reserve(out.bars.size());
  for (const auto& b : out.bars) {
    if (!unique.empty() && unique.back().day == b.day) unique.back() = b;
    else unique.push_back(b);
  }
  out.bars = std::move(unique);
  return out;
}

series::ContractScanHooks capturing_scan_hooks(gateway::YahooFinanceClient& client, const std::string& period,
                                               ContractBarSet& sink) {
  series::ContractScanHooks hooks;
  hooks.fetch_history = [&client, period, &sink](const market::ContractMonth& c) {
    core::Series rows = client.chart_history(c.yf_symbol, period, /*quiet=*/true, /*raise_errors=*/true);
    ContractBars bars = contract_bars_from_history(c, rows);
    if (!bars.bars.empty()) sink.push_back(std::move(bars));
    return rows;
  };
  return hooks;
}

void ensure_contract_bars_table(archive::Connection& c) { c.exec(kSchema); }

std::int64_t write_contract_bars(archive::Connection& c, const std::string& market_key, const ContractBarSet& set,
                                 std::optional<std::int32_t> last_day) {
  ensure_contract_bars_table(c);
  if (set.empty()) return 0;
  archive::Statement st(c.handle(),
          "INSERT INTO contract_bars (market_key, contract_symbol, date, open, high, low, close, volume, source, "
          "delivery_month, expiry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(market_key, date, contract_symbol) DO UPDATE SET open = excluded.open, "
          "high = excluded.high, low = excluded.low, close = excluded.close, volume = excluded.volume, "
          "source = excluded.source, delivery_month = excluded.delivery_month, expiry = excluded.expiry "
          // A bar stored already as it is (every later refresh re-reads years of the same bars)
          // is left alone: no page of the table is rewritten for it.
          "WHERE open IS NOT excluded.open OR high IS NOT excluded.high OR low IS NOT excluded.low OR "
          "close IS NOT excluded.close OR volume IS NOT excluded.volume OR source IS NOT excluded.source OR "
          "delivery_month IS NOT excluded.delivery_month OR expiry IS NOT excluded.expiry");
  std::int64_t written = 0;
  for (const auto& contract : set) {
    for (const auto& b : contract.bars) {
      if (last_day && b.day > *last_day) continue;
      st.reset();
      st.bind_text(1, market_key);
      st.bind_text(2, contract.contract_symbol);
      st.bind_text(3, core::iso(core::Days{date::days{b.day}}));
      sqlite3_bind_double(st.get(), 4, b.open);
      sqlite3_bind_double(st.get(), 5, b.high);
      sqlite3_bind_double(st.get(), 6, b.low);
      sqlite3_bind_double(st.get(), 7, b.close);
      sqlite3_bind_int64(st.get(), 8, b.volume);
      st.bind_text(9, CONTRACT_BAR_SOURCE);
      if (contract.delivery_month.empty()) sqlite3_bind_null(st.get(), 10);
      else st.bind_text(10, contract.delivery_month);
      if (contract.expiry) st.bind_text(11, *contract.expiry);
      else sqlite3_bind_null(st.get(), 11);
      st.step();
      ++written;
    }
  }
  return written;
}

std::int64_t count_contract_bars(archive::Connection& c) {
  ensure_contract_bars_table(c);
  archive::Statement st(c.handle(), "SELECT COUNT(*) FROM contract_bars");
  return st.step() ? sqlite3_column_int64(st.get(), 0) : 0;
}

std::int64_t write_dataset_contract_bars(archive::Connection& c, const DataSet& dataset,
                                         const std::optional<core::Days>& board_settled) {
  ensure_contract_bars_table(c);
  std::optional<std::int32_t> last_day;
  if (board_settled) last_day = static_cast<std::int32_t>(board_settled->time_since_epoch().count());
  std::int64_t written = 0;
  for (const auto& [key, entry] : dataset)
    if (entry.contract_bars) written += write_contract_bars(c, key, *entry.contract_bars, last_day);
  return written;
}

}  // namespace orvanta::generator
