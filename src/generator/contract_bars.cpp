#include "generator/contract_bars.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "core/dates.hpp"
#include "market/settled_rules.hpp"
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
    if (!bar) continue;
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

namespace {

// The upsert of single-contract bars, prepared once for every market of a step.
class ContractBarWriter {
 public:
  explicit ContractBarWriter(archive::Connection& c)
      : upsert_(c.handle(),
                "INSERT INTO contract_bars (market_key, contract_symbol, date, open, high, low, close, volume, source, "
                "delivery_month, expiry) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(market_key, date, contract_symbol) DO UPDATE SET open = excluded.open, "
                "high = excluded.high, low = excluded.low, close = excluded.close, volume = excluded.volume, "
                "source = excluded.source, delivery_month = excluded.delivery_month, expiry = excluded.expiry "
                "WHERE open IS NOT excluded.open OR high IS NOT excluded.high OR low IS NOT excluded.low OR "
                "close IS NOT excluded.close OR volume IS NOT excluded.volume OR source IS NOT excluded.source OR "
                "delivery_month IS NOT excluded.delivery_month OR expiry IS NOT excluded.expiry"),
        stored_(c.handle(),
                "SELECT date, contract_symbol, open, high, low, close, volume, source, delivery_month, expiry "
                "FROM contract_bars WHERE market_key = ? AND date >= ? AND date <= ? ORDER BY date, contract_symbol") {}

  std::int64_t write(const std::string& market_key, const ContractBarSet& set, std::optional<std::int32_t> last_day) {
    // The bars in the table's key order (date, contract): each insert lands next to the previous
    // one instead of jumping across the market's whole range once per contract.
    std::vector<Ref> order;
    for (const auto& contract : set)
      for (const auto& b : contract.bars)
        if (!last_day || b.day <= *last_day) order.push_back(Ref{b.day, {}, &contract, &b});
    const auto written = static_cast<std::int64_t>(order.size());
    if (order.empty()) return 0;
    std::stable_sort(order.begin(), order.end(), [](const Ref& a, const Ref& b) {
      if (a.day != b.day) return a.day < b.day;
      return a.contract->contract_symbol < b.contract->contract_symbol;
    });
    // Of bars offered twice for one contract and date the last one wins, as its upsert would.
    std::vector<Ref> unique;
    unique.reserve(order.size());
    for (const Ref& r : order) {
      if (!unique.empty() && unique.back().day == r.day &&
          unique.back().contract->contract_symbol == r.contract->contract_symbol)
        unique.back() = r;
      else
        unique.push_back(r);
    }
    std::string date;
    for (std::size_t i = 0; i < unique.size(); ++i) {
      if (i == 0 || unique[i].day != unique[i - 1].day) date = core::iso(core::Days{date::days{unique[i].day}});
      unique[i].date = date;
    }
    mark_stored(market_key, unique);
    for (const Ref& r : unique)
      if (!r.stored) upsert(market_key, r);
    upsert_.reset();
    return written;
  }

 private:
  struct Ref {
    std::int32_t day;
    std::string date;
    const ContractBars* contract;
    const ContractBar* bar;
    bool stored = false;  // the archive holds this bar exactly as it is
  };

  // Every later refresh re-reads years of the same bars. One ordered read of the market's stored
  // bars over the span finds those already stored exactly as they are; they are not written
  // again (no index search, no page rewritten for them). Only bars whose every column compares
  // equal to what writing them would store are marked; anything else goes through the upsert.
  void mark_stored(const std::string& market_key, std::vector<Ref>& refs) {
    stored_.reset();
    stored_.bind_text_ref(1, market_key);
    stored_.bind_text_ref(2, refs.front().date);
    stored_.bind_text_ref(3, refs.back().date);
    sqlite3_stmt* st = stored_.get();
    std::size_t i = 0;
    while (i < refs.size() && stored_.step()) {
      const std::string_view date = text(st, 0), symbol = text(st, 1);
      auto before_row = [&](const Ref& r) {
        const std::string_view d = r.date, s = r.contract->contract_symbol;
        return d < date || (d == date && s < symbol);
      };
      while (i < refs.size() && before_row(refs[i])) ++i;
      if (i < refs.size() && refs[i].date == date && refs[i].contract->contract_symbol == symbol)
        refs[i].stored = same(st, *refs[i].contract, *refs[i].bar);
    }
    stored_.reset();  // the read is finished before any write to the table
  }

  static std::string_view text(sqlite3_stmt* st, int i) {
    const auto* p = sqlite3_column_text(st, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string_view();
  }

  // Whether the stored row already holds what the upsert would store: REAL columns keep the
  // bound double exactly (the volume as the double of its integer); text columns byte for byte;
  // an empty delivery month and a missing expiry are NULL.
  static bool same(sqlite3_stmt* st, const ContractBars& contract, const ContractBar& b) {
    const auto real = [st](int i, double v) {
      return sqlite3_column_type(st, i) == SQLITE_FLOAT && sqlite3_column_double(st, i) == v;
    };
    const auto opt_text = [st](int i, const std::string* v) {
      if (!v) return sqlite3_column_type(st, i) == SQLITE_NULL;
      return sqlite3_column_type(st, i) == SQLITE_TEXT && text(st, i) == *v;
    };
    static const std::string kSource = CONTRACT_BAR_SOURCE;
    return real(2, b.open) && real(3, b.high) && real(4, b.low) && real(5, b.close) &&
           real(6, static_cast<double>(b.volume)) && opt_text(7, &kSource) &&
           opt_text(8, contract.delivery_month.empty() ? nullptr : &contract.delivery_month) &&
           opt_text(9, contract.expiry ? &*contract.expiry : nullptr);
  }

  void upsert(const std::string& market_key, const Ref& r) {
    const ContractBars& contract = *r.contract;
    const ContractBar& b = *r.bar;
    upsert_.reset();
    upsert_.bind_text_ref(1, market_key);
    upsert_.bind_text_ref(2, contract.contract_symbol);
    upsert_.bind_text_ref(3, r.date);
    sqlite3_bind_double(upsert_.get(), 4, b.open);
    sqlite3_bind_double(upsert_.get(), 5, b.high);
    sqlite3_bind_double(upsert_.get(), 6, b.low);
    sqlite3_bind_double(upsert_.get(), 7, b.close);
    sqlite3_bind_int64(upsert_.get(), 8, b.volume);
    upsert_.bind_text_ref(9, CONTRACT_BAR_SOURCE);
    // Unbound columns (reset clears them) are NULL: an unknown delivery month or expiry.
    if (!contract.delivery_month.empty()) upsert_.bind_text_ref(10, contract.delivery_month);
    if (contract.expiry) upsert_.bind_text_ref(11, *contract.expiry);
    upsert_.step();
  }

  archive::Statement upsert_, stored_;
};

}  // namespace

std::int64_t write_contract_bars(archive::Connection& c, const std::string& market_key, const ContractBarSet& set,
                                 std::optional<std::int32_t> last_day) {
  ensure_contract_bars_table(c);
  if (set.empty()) return 0;
  return ContractBarWriter(c).write(market_key, set, last_day);
}

std::int64_t count_contract_bars(archive::Connection& c) {
  ensure_contract_bars_table(c);
  archive::Statement st(c.handle(), "SELECT COUNT(*) FROM contract_bars");
  return st.step() ? sqlite3_column_int64(st.get(), 0) : 0;
}

core::Days settled_contract_bar_day(const std::optional<core::Days>& board_settled, const core::ZonedTime& now_et) {
  const core::Days by_clock = market::latest_settled_eod_date(now_et);
  return board_settled && *board_settled < by_clock ? *board_settled : by_clock;
}

std::int64_t write_dataset_contract_bars(archive::Connection& c, const DataSet& dataset,
                                         const std::optional<core::Days>& last) {
  ensure_contract_bars_table(c);
  std::optional<std::int32_t> last_day;
  if (last) last_day = static_cast<std::int32_t>(last->time_since_epoch().count());
  ContractBarWriter writer(c);
  std::int64_t written = 0;
  for (const auto& [key, entry] : dataset)
    if (entry.contract_bars && !entry.contract_bars->empty())
      written += writer.write(key, *entry.contract_bars, last_day);
  return written;
}

}  // namespace orvanta::generator
