/*
 * Serves contract quotes and daily bars from chart tables, and keeps a memo of expired contracts
 * that returned nothing. Quotes and chart histories both go through history, which answers from
 * cached tables where it can and otherwise sends a bulk-priority call through the gateway. The
 * client's caches have no lock, so yf_client gives each thread its own client, to be deleted by
 * release_yf_client on that same thread. The memo is shared by the process behind a mutex: it is
 * loaded from a file, consulted before a request, updated with the result and saved from a
 * snapshot.
 */
#include "gateway/yahoo_client.hpp"

#include <utility>

#include <cmath>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "market/settled_rules.hpp"

namespace orvanta::gateway {

using core::coerce_iso_date;
using market::bar_date;
using market::drop_unsettled_tail;
using market::eastern_now;
using market::trim_leading_flat;

// Missing values are written as null, so every key is present whatever the quote holds.
core::json to_json(const ContractQuote& q) {
  auto opt = [](const auto& v) { return v ? core::json(*v) : core::json(nullptr); };
  core::json j = core::json::object();
  j["last"] = opt(q.last);
  j["change"] = opt(q.change);
  j["change_pct"] = opt(q.change_pct);
  j["volume"] = opt(q.volume);
  j["open_interest"] = opt(q.open_interest);
  j["available"] = q.available;
  j["source"] = opt(q.source);
  return j;
}

core::Series bars_from_table(const BarTable& table) {
  core::Series out;
  out.reserve(table.rows.size());
  for (const auto& r : table.rows) {
    // A row lacking any of the four prices is dropped whole, while a missing volume only leaves
    // the bar's volume unset.
    if (!r.open || !r.high || !r.low || !r.close) continue;
    core::DailyBar b;
    b.date = r.date;
    b.open = core::round_price(*r.open);
    b.high = core::round_price(*r.high);
    b.low = core::round_price(*r.low);
    b.close = core::round_price(*r.close);
    if (r.volume) b.volume = core::truncated_int(*r.volume);
    out.push_back(std::move(b));
  }
  return out;
}

// ---- the client -------------------------------------------------------------------------------

YahooFinanceClient::YahooFinanceClient(YahooClientOptions options) : opt_(std::move(options)) {
  // The clock is held by pointer, so one supplied by the caller must outlive the client.
  if (!opt_.clock) opt_.clock = &core::system_clock();
}

std::shared_ptr<YahooGateway> YahooFinanceClient::gw() const {
  return opt_.gateway ? opt_.gateway : gateway();
}

// An empty table is an answer and is cached. Nullopt means the gateway declined the call; neither
// that nor an exception is cached, so the next call asks again.
std::optional<BarTable> YahooFinanceClient::history(const std::string& symbol,
                                                    const std::string& period,
                                                    const std::string& interval) {
  const auto key = std::make_tuple(symbol, period, interval);
  if (auto it = frames_.find(key); it != frames_.end()) return it->second;

  // A wider cached answer of the same symbol and interval stands in for a narrower one.
  if (const auto want = period_days(period)) {
    // Picks the narrowest span that still covers the request: for "5d", with "1y" (366 days) and
    // "1mo" (31) cached, it takes "1mo". Words unknown to period_days, such as "ytd", take no part
    // on either side.
    const BarTable* wider = nullptr;
    long long wider_days = 0;
    for (const auto& [k, table] : frames_) {
      if (std::get<0>(k) != symbol || std::get<2>(k) != interval) continue;
      const auto span = period_days(std::get<1>(k));
      if (!span || *span < *want) continue;
      if (!wider || *span < wider_days) {
        wider = &table;
        wider_days = *span;
      }
    }
    if (wider) {
      // Without bars in the longer span there are none in the shorter, and back() below needs at
      // least one row.
      if (wider->empty()) return *wider;
      // Counts calendar days back from the last bar, not from now. For "5d" that is 432000
      // seconds: a last bar on Monday reaches back to Wednesday, which can leave four trading
      // days.
      const double from = wider->rows.back().ts - static_cast<double>(*want) * 86400.0;
      BarTable slice;
      for (const auto& r : wider->rows)
        if (r.ts >= from) slice.rows.push_back(r);
      return slice;
    }
  }

  auto fetcher = opt_.fetcher;
  auto g = gw();
  if (!fetcher) {
    // The gateway is captured by value and the session kept in a local, so both live until the
    // fetch is done.
    fetcher = [g](const std::string& s, const std::string& p, const std::string& i) {
      auto session = g->session();
      return fetch_chart(session.get(), s, p, i);
    };
  }
  auto table = g->call([&] { return fetcher(symbol, period, interval); }, PRIORITY_BULK);
  if (!table) return std::nullopt;
  frames_[key] = *table;
  return table;
}

ContractQuote YahooFinanceClient::quote(const std::string& yf_symbol, bool quiet) {
  if (auto it = quotes_.find(yf_symbol); it != quotes_.end()) return it->second;
  // Stores the quote for the client's lifetime, blanks included, so a symbol without usable data
  // is not requested again. A declined call and a rate limit return BLANK without passing through
  // here, because they say nothing about the symbol.
  auto remember = [&](const ContractQuote& q) {
    quotes_[yf_symbol] = q;
    return q;
  };
  try {
    auto table = history(yf_symbol, std::string(market::YF_QUOTE_PERIOD), "1d");
    if (!table) return BLANK;
    if (table->empty()) return remember(BLANK);

    BarTable tail;
    const std::size_t keep = static_cast<std::size_t>(market::YF_QUOTE_TAIL_BARS);
    // The comparison comes first because the sizes are unsigned: 3 rows minus a keep of 10 would
    // wrap to a huge index.
    const std::size_t from = table->rows.size() > keep ? table->rows.size() - keep : 0;
    tail.rows.assign(table->rows.begin() + static_cast<std::ptrdiff_t>(from), table->rows.end());
    auto bars = drop_unsettled_tail(bars_from_table(tail), eastern_now(*opt_.clock));
    if (bars.empty()) return remember(BLANK);

    const auto last_day = bar_date(bars.back());
    const Days today = core::local_date(opt_.clock->now());
    // A last bar exactly YF_QUOTE_MAX_STALE_DAYS old still counts; one day more gives a blank
    // quote.
    if (!last_day || (today - *last_day).count() > market::YF_QUOTE_MAX_STALE_DAYS)
      return remember(BLANK);

    const double last = bars.back().close;
    // With a single bar the previous close is taken as the last one, so the change is 0. With
    // closes of 80 and 82 the change is 2 and the percentage 2 / 80 * 100 = 2.5; a previous close
    // of 0 gives 0.0 instead of a division by zero.
    const double prev = bars.size() >= 2 ? bars[bars.size() - 2].close : last;
    ContractQuote q;
    q.last = last;
    q.change = core::round_price(last - prev);
    q.change_pct = prev == 0 ? 0.0 : core::round_half_even(*q.change / prev * 100.0, 2);
    q.volume = bars.back().volume;
    q.available = true;
    q.source = "yfinance";
    return remember(q);
  } catch (const RateLimitedError& e) {
    if (!quiet) core::gen_warn(opt_.source_label + " " + yf_symbol + ": " + e.what());
    return BLANK;
  } catch (const std::exception& e) {
    if (!quiet) core::gen_warn(opt_.source_label + " " + yf_symbol + ": " + e.what());
    return remember(BLANK);
  }
}

core::Series YahooFinanceClient::chart_history(const std::string& symbol, const std::string& period,
                                               bool quiet, bool raise_errors) {
  // A declined call is turned into a RateLimitedError, so callers meet one type for both cases.
  // That type is thrown even when raise_errors is false; other errors then give an empty series.
  try {
    auto table = history(symbol, period, "1d");
    if (!table)
      throw RateLimitedError(symbol +
                             ": gateway declined the request (bucket exhausted or breaker open)");
    if (table->empty()) return {};
    return drop_unsettled_tail(trim_leading_flat(bars_from_table(*table)),
                               eastern_now(*opt_.clock));
  } catch (const RateLimitedError&) {
    throw;
  } catch (const std::exception& e) {
    if (raise_errors) throw;
    if (!quiet) core::gen_warn("chart history " + symbol + ": " + e.what());
    return {};
  }
}

namespace {
// A plain pointer, not a thread-local object: an object's destructor would run as the thread
// exits, which the Windows (mingw-w64) runtime has been seen to get wrong (the generator crashed
// as its workers ended). The client is destroyed by release_yf_client, as ordinary code.
thread_local YahooFinanceClient* this_thread_client = nullptr;
}  // namespace

// The reference is valid until release_yf_client runs on the same thread. A later call builds a
// new client with empty caches.
YahooFinanceClient& yf_client() {
  if (!this_thread_client) this_thread_client = new YahooFinanceClient();
  return *this_thread_client;
}

// The pointer is cleared as it is taken, so a second release deletes null, which does nothing.
void release_yf_client() { delete std::exchange(this_thread_client, nullptr); }

// ---- dead-symbol memo -----------------------------------------------------------------------

namespace dead_symbols {

// A missing file, malformed JSON or a root that is not an object all give an empty memo, at the
// price of asking for dead symbols again.
DeadMemo load(const std::filesystem::path& path) {
  try {
    std::string text;
    if (!core::read_file(path, text)) return DeadMemo::object();
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) return DeadMemo::object();
    return std::move(*parsed);
  } catch (...) {
    return DeadMemo::object();
  }
}

void save(const std::filesystem::path& path, const DeadMemo& memo) {
  try {
    // Keys sorted at every level: nlohmann::json keeps objects in a sorted map.
    const nlohmann::json sorted = memo.is_object() ? nlohmann::json::parse(memo.dump())
                                                   : nlohmann::json::object();
    const DeadMemo out = DeadMemo::parse(sorted.dump());
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    core::write_atomic(path, core::dump_json(out));
  } catch (...) {
    // A failed save costs the memo, never the refresh.
  }
}

// Any doubt about an entry returns false, so a damaged memo leads to a request and not to a
// skipped contract. The symbol is asked for again once REPROBE_DAYS have passed since the
// confirmation.
bool is_dead(const DeadMemo& memo, const std::string& symbol, Days today) {
  if (!memo.is_object()) return false;
  auto it = memo.find(symbol);
  if (it == memo.end() || !it->is_object()) return false;
  auto c = it->find("confirmed");
  if (c == it->end()) return false;
  const auto confirmed = coerce_iso_date(*c);
  if (!confirmed) return false;
  return (today - *confirmed).count() < REPROBE_DAYS;
}

bool record_empty(DeadMemo& memo, const std::string& symbol, const std::optional<std::string>& expiry,
                  Days today) {
  if (!expiry) return false;
  const auto exp = coerce_iso_date(std::string_view(*expiry));
  // Only a contract whose expiry lies before today is recorded; on the expiry day itself, or
  // without a readable expiry, an empty answer proves nothing. Recording again replaces the old
  // date and restarts the wait.
  if (!exp || *exp >= today) return false;
  if (!memo.is_object()) memo = DeadMemo::object();
  DeadMemo entry = DeadMemo::object();
  entry["confirmed"] = core::iso(today);
  memo[symbol] = std::move(entry);
  return true;
}

}  // namespace dead_symbols

namespace {
// Must be held for every use of process_memo, which returns a bare reference.
std::mutex& memo_mutex() {
  static std::mutex mu;
  return mu;
}
DeadMemo& process_memo() {
  static DeadMemo memo = DeadMemo::object();
  return memo;
}
Days today_or(std::optional<Days> today) {
  return today ? *today : core::local_date(core::system_clock().now());
}
}  // namespace

void load_dead_memo(const std::filesystem::path& path) {
  // The file is read before the lock is taken, so other threads do not wait on the disk. The
  // loaded memo replaces the current one whole, dropping results noted earlier.
  DeadMemo fresh = dead_symbols::load(path);
  std::lock_guard lock(memo_mutex());
  process_memo() = std::move(fresh);
}

void save_dead_memo(const std::filesystem::path& path) {
  // Writes from a copy, so the lock is free during the disk work; results noted meanwhile wait for
  // the next save.
  dead_symbols::save(path, dead_memo_snapshot());
}

DeadMemo dead_memo_snapshot() {
  std::lock_guard lock(memo_mutex());
  return process_memo();
}

bool is_dead_symbol(const std::string& symbol, std::optional<Days> today) {
  const Days day = today_or(today);
  std::lock_guard lock(memo_mutex());
  return dead_symbols::is_dead(process_memo(), symbol, day);
}

bool skip_dead_contract(const std::string& yf_symbol, std::optional<Days> today) {
  // An empty symbol is never dead, and note_contract_result ignores it likewise, so it cannot
  // become a key.
  if (yf_symbol.empty()) return false;
  return is_dead_symbol(yf_symbol, today);
}

void note_contract_result(const std::string& yf_symbol, const std::optional<std::string>& expiry,
                          bool has_rows, std::optional<Days> today) {
  if (yf_symbol.empty()) return;
  const Days day = today_or(today);
  std::lock_guard lock(memo_mutex());
  auto& memo = process_memo();
  // Rows clear an entry at once, whatever the expiry; a result without rows still has to pass
  // record_empty's expiry test.
  if (has_rows) {
    if (memo.is_object()) memo.erase(yf_symbol);
  } else {
    dead_symbols::record_empty(memo, yf_symbol, expiry, day);
  }
}

bool skip_dead_contract(const market::ContractMonth& contract, std::optional<Days> today) {
  return skip_dead_contract(contract.yf_symbol, today);
}

void note_contract_result(const market::ContractMonth& contract, const core::Series& rows,
                          std::optional<Days> today) {
  note_contract_result(contract.yf_symbol, contract.expiry, !rows.empty(), today);
}

}  // namespace orvanta::gateway
