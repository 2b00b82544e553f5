/*
 * Fetches live quotes through the gateway and shapes cached ones into JSON. live_fetch_many tries
 * the batch request first, then passes unanswered and unbatchable symbols one by one to a row
 * fetch; live_quote_row is such a fetch, built on the last daily chart bar. The process-wide cache
 * calls live_fetch_many on a refresh, and the payload functions read that cache or one passed in.
 * A rate limit reaches the caller, while another error in a row fetch costs only that symbol.
 */
#include "gateway/live_quotes.hpp"

#include <cmath>
#include <mutex>
#include <set>

namespace orvanta::gateway {
namespace {

// NaN and infinity count as missing, so they reach neither the rounding nor the JSON.
std::optional<double> rounded(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return round_price(*v);
}

core::json opt_json(const std::optional<std::string>& v) { return v ? core::json(*v) : core::json(nullptr); }
core::json opt_json(const std::optional<double>& v) { return v ? core::json(*v) : core::json(nullptr); }

}  // namespace

// Relies on rows in ascending date order, as the last one is taken as current. Only the close is
// required; the other prices may be missing.
std::optional<QuoteRow> live_row_from_table(const BarTable& table) {
  if (table.empty()) return std::nullopt;
  const BarRow& last = table.rows.back();
  auto close = rounded(last.close);
  if (!close) return std::nullopt;
  QuoteRow row;
  row.day = last.date;
  row.price = close;
  row.high = rounded(last.high);
  row.low = rounded(last.low);
  // Needs high and low set first. An open of 9.5 against a low of 10 and a high of 12 is dropped,
  // but the row is kept.
  row.open = consistent_open(rounded(last.open), row.high, row.low);
  return row;
}

std::optional<QuoteRow> live_quote_row(const std::string& symbol, core::HttpClient* session) {
  return live_row_from_table(fetch_chart(session, symbol, "5d", "1d"));
}

std::map<std::string, QuoteRow> live_fetch_many(YahooGateway& gw, const std::vector<std::string>& symbols,
                                                std::string_view priority,
                                                const LiveRowFetch& row_fetch) {
  std::vector<std::string> batchable, per_symbol;
  for (const auto& s : symbols) (is_batchable(s) ? batchable : per_symbol).push_back(s);

  std::map<std::string, QuoteRow> out;
  if (!batchable.empty()) {
    QuoteStatus status;
    out = gw.quotes(batchable, priority, &status);
    // Thrown even when some batches answered: their rows are given up so that the cache's breaker
    // learns of the rate limit.
    if (status.rate_limited || gw.cooldown_active())
      throw RateLimitedError("Yahoo rate limit (batch quote)");
    // After a batch that ran, what it did not answer goes the chart path; after a declined
    // batch nothing is tried one by one.
    if (status.ran)
      for (const auto& s : batchable)
        if (!out.count(s)) per_symbol.push_back(s);
  }

  auto session = per_symbol.empty() ? nullptr : gw.session();
  for (const auto& s : per_symbol) {
    // The outer optional is empty when the gateway declined, the inner one when the fetch ran
    // without a usable row. Either way the symbol is left out, which the cache records as a miss.
    std::optional<std::optional<QuoteRow>> row;
    try {
      row = gw.call([&] { return row_fetch(s, session.get()); }, priority);
    } catch (const RateLimitedError&) {
      throw;
    } catch (...) {
      continue;
    }
    if (!row || !*row) continue;
    QuoteRow r = **row;
    // Rows from this path never carry a market state, whatever row_fetch set.
    r.state.reset();
    out[s] = std::move(r);
  }
  return out;
}

std::map<std::string, QuoteRow> live_fetch_many(const std::vector<std::string>& symbols,
                                                std::string_view priority) {
  // Holding the pointer keeps this gateway alive if configure() replaces it during the fetch.
  auto gw = gateway();
  return live_fetch_many(*gw, symbols, priority);
}

std::shared_ptr<core::HttpClient> build_live_session() {
  return browser_session_factory(LIVE_FETCH_TIMEOUT_SECONDS)();
}

core::json live_quote_payload(LiveQuoteCache& cache, const std::string& symbol) {
  const QuoteRow v = cache.get(symbol, PRIORITY_INTERACTIVE);
  core::json j = core::json::object();
  j["symbol"] = symbol;
  j["price"] = opt_json(v.price);
  j["day"] = opt_json(v.day);
  j["open"] = opt_json(v.open);
  j["high"] = opt_json(v.high);
  j["low"] = opt_json(v.low);
  j["state"] = opt_json(v.state);
  return j;
}

core::json live_quotes_payload(LiveQuoteCache& cache, const std::vector<std::string>& symbols,
                               std::string_view priority) {
  core::json quotes = core::json::object();
  for (const auto& [symbol, view] : cache.get_many(symbols, priority)) quotes[symbol] = to_json(view);
  core::json j = core::json::object();
  j["quotes"] = std::move(quotes);
  return j;
}

int live_cooldown_retry_after(LiveQuoteCache& cache) {
  return cache.cooldown_active() ? cache.retry_after() : 0;
}

namespace {
std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<LiveQuoteCache>& cache_slot() {
  static std::shared_ptr<LiveQuoteCache> cache;
  return cache;
}
}  // namespace

// The lock ensures that concurrent first callers share one cache. The lambda looks up the gateway
// on each fetch, so a later configure() takes effect without a new cache.
std::shared_ptr<LiveQuoteCache> live_cache() {
  std::lock_guard lock(cache_mutex());
  auto& c = cache_slot();
  if (!c)
    c = std::make_shared<LiveQuoteCache>(
        [](const std::vector<std::string>& symbols, std::string_view priority) {
          return live_fetch_many(symbols, priority);
        });
  return c;
}

// Callers holding the earlier cache keep it alive. After a null pointer, the next live_cache()
// builds a default one.
void install_live_cache(std::shared_ptr<LiveQuoteCache> cache) {
  std::lock_guard lock(cache_mutex());
  cache_slot() = std::move(cache);
}

// The temporary shared_ptr lasts until the call returns, so a concurrent install cannot destroy
// the cache in use.
core::json live_quote_payload(const std::string& symbol) { return live_quote_payload(*live_cache(), symbol); }

core::json live_quotes_payload(const std::vector<std::string>& symbols, std::string_view priority) {
  return live_quotes_payload(*live_cache(), symbols, priority);
}

int live_cooldown_retry_after() { return live_cooldown_retry_after(*live_cache()); }

}  // namespace orvanta::gateway
