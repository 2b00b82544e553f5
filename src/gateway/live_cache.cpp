#include "gateway/live_cache.hpp"

#include <set>

namespace orvanta::gateway {

LiveQuoteCache::LiveQuoteCache(LiveFetch fetch, double ttl, MonotonicClock clock,
                               std::shared_ptr<TokenBucket> bucket,
                               std::shared_ptr<CircuitBreaker> breaker)
    : fetch_(std::move(fetch)), ttl_(ttl),
      clock_(clock ? std::move(clock) : default_monotonic_clock()),
      bucket_(bucket ? std::move(bucket)
                     : std::make_shared<TokenBucket>(LIVE_RATE_CAPACITY, LIVE_RATE_REFILL_PER_SEC, clock_)),
      breaker_(breaker ? std::move(breaker)
                       : std::make_shared<CircuitBreaker>(LIVE_BREAKER_COOLDOWN_SECONDS,
                                                          LIVE_BREAKER_ERROR_THRESHOLD, clock_)) {}

std::optional<QuoteRow> LiveQuoteCache::fresh(const std::string& symbol) {
  std::lock_guard lock(map_mu_);
  auto it = entries_.find(symbol);
  if (it == entries_.end() || clock_() - it->second.ts >= ttl_) return std::nullopt;
  return it->second.view;
}

QuoteRow LiveQuoteCache::last_known(const std::string& symbol) {
  std::lock_guard lock(map_mu_);
  auto it = entries_.find(symbol);
  return it == entries_.end() ? QuoteRow{} : it->second.view;
}

void LiveQuoteCache::store(const std::string& symbol, const QuoteRow& row) {
  const double now = clock_();
  std::lock_guard lock(map_mu_);
  entries_[symbol] = Entry{row, now};
}

QuoteViews LiveQuoteCache::get_many(const std::vector<std::string>& symbols, std::string_view priority) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& s : symbols)
    if (seen.insert(s).second) unique.push_back(s);

  QuoteViews answer;
  std::vector<std::string> stale;
  for (const auto& s : unique) {
    if (auto view = fresh(s)) answer.emplace_back(s, *view);
    else stale.push_back(s);
  }
  if (stale.empty()) return answer;

  std::unique_lock batch(batch_mu_, std::try_to_lock);
  if (batch.owns_lock()) {
    std::vector<std::string> remaining;
    for (const auto& s : stale)
      if (!fresh(s)) remaining.push_back(s);
    if (!remaining.empty() && breaker_->allow()) {
      if (!bucket_->try_take(priority)) {
        breaker_->release_probe();  // nothing ran: the next request may probe
      } else {
        std::map<std::string, QuoteRow> rows;
        bool failed = false;
        try {
          rows = fetch_(remaining, priority);
        } catch (const RateLimitedError&) {
          breaker_->record_failure(true);
          failed = true;
        } catch (...) {
          breaker_->record_failure(false);
          failed = true;
        }
        if (!failed) {
          if (rows.empty()) breaker_->record_inconclusive();
          else breaker_->record_success();
          for (const auto& [symbol, row] : rows)
            if (row.price && row.day && !row.day->empty()) store(symbol, row);
        }
      }
    }
    batch.unlock();
  }

  for (const auto& s : stale) {
    auto view = fresh(s);
    answer.emplace_back(s, view ? *view : last_known(s));
  }
  return answer;
}

QuoteRow LiveQuoteCache::get(const std::string& symbol, std::string_view priority) {
  auto views = get_many({symbol}, priority);
  return views.empty() ? QuoteRow{} : views.front().second;
}

bool LiveQuoteCache::cooldown_active() { return breaker_->is_open(); }
int LiveQuoteCache::retry_after() { return breaker_->retry_after(); }

}  // namespace orvanta::gateway
