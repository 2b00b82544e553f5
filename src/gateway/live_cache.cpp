/*
 * Answers quote requests from memory and refreshes stale symbols with one upstream batch at a
 * time. get_many splits the symbols into fresh and stale; when a stale one is due it tries the
 * batch lock, then the breaker, then the bucket, and only then fetches. The outcome is reported to
 * the breaker and updates the entries and misses, after which the stale symbols are answered from
 * whatever the entries hold. map_mu_ guards both maps and is free during the fetch, while
 * batch_mu_ stays held.
 */
#include "gateway/live_cache.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace orvanta::gateway {

// The defaults copy clock_, not the moved-from parameter, so clock_ must stay declared before
// bucket_ and breaker_.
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

// The age limit is exclusive: with a ttl of 10, an entry stored at 100 is served at 109.9 and
// stale at 110.
std::optional<QuoteRow> LiveQuoteCache::fresh(const std::string& symbol, double now) {
  std::lock_guard lock(map_mu_);
  auto it = entries_.find(symbol);
  if (it == entries_.end() || now - it->second.ts >= ttl_) return std::nullopt;
  return it->second.view;
}

QuoteRow LiveQuoteCache::last_known(const std::string& symbol) {
  std::lock_guard lock(map_mu_);
  auto it = entries_.find(symbol);
  return it == entries_.end() ? QuoteRow{} : it->second.view;
}

bool LiveQuoteCache::held_back(const std::string& symbol, double now, std::string_view priority) {
  std::lock_guard lock(map_mu_);
  auto it = misses_.find(symbol);
  if (it == misses_.end() || now - it->second.ts >= ttl_) return false;
  return it->second.interactive || priority != PRIORITY_INTERACTIVE;
}

void LiveQuoteCache::store(const std::string& symbol, const QuoteRow& row, double now) {
  std::lock_guard lock(map_mu_);
  entries_[symbol] = Entry{row, now};
  misses_.erase(symbol);
}

QuoteViews LiveQuoteCache::get_many(const std::vector<std::string>& symbols, std::string_view priority) {
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& s : symbols)
    if (seen.insert(s).second) unique.push_back(s);

  QuoteViews answer;
  std::vector<std::string> stale;
  bool any_due = false;
  const double now = clock_();
  for (const auto& s : unique) {
    if (auto view = fresh(s, now)) {
      answer.emplace_back(s, *view);
    } else {
      stale.push_back(s);
      // One due symbol is enough to try a batch; held-back ones still join stale so that they get
      // an answer.
      any_due = any_due || !held_back(s, now, priority);
    }
  }
  if (stale.empty()) return answer;

  // Symbols that a fetch recently asked for and did not get are answered from memory like the
  // others, but not asked for again before the time to live has passed: a dead or unknown
  // symbol on the page must not cost a batch on every poll.
  std::unique_lock batch(batch_mu_, std::defer_lock);
  if (any_due && batch.try_lock()) {
    std::vector<std::string> remaining;
    // Another request may have finished its batch since the first check, so time and freshness are
    // read again; otherwise the same symbols would be fetched twice.
    const double again = clock_();
    for (const auto& s : stale)
      if (!fresh(s, again) && !held_back(s, again, priority)) remaining.push_back(s);
    // Longest-unserved first (never served before all): when the rate cap lets only part of a
    // batch through, the part left out goes first next time instead of starving behind the rest.
    {
      std::lock_guard lock(map_mu_);
      // Reads entries_ directly because map_mu_ is already held; calling fresh() here would lock
      // it twice. Times of 40, none and 30 sort as none, 30, 40.
      auto served_at = [&](const std::string& s) {
        auto it = entries_.find(s);
        return it == entries_.end() ? -std::numeric_limits<double>::infinity() : it->second.ts;
      };
      std::stable_sort(remaining.begin(), remaining.end(),
                       [&](const std::string& a, const std::string& b) { return served_at(a) < served_at(b); });
    }
    // Emptiness is tested first because allow() may admit a half-open probe, and each path after
    // it must report an outcome or release the probe.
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
          // The error stops here and the caller gets last known values. No misses are recorded, so
          // the symbols stay due and the breaker limits further attempts.
          breaker_->record_failure(false);
          failed = true;
        }
        if (!failed) {
          if (rows.empty()) breaker_->record_inconclusive();
          else breaker_->record_success();
          // Read after the fetch, so a slow answer does not shorten the time to live.
          const double stored_at = clock_();
          std::set<std::string> stored;
          // A row without a price or day becomes a miss and leaves the earlier entry untouched.
          for (const auto& [symbol, row] : rows)
            if (row.price && row.day && !row.day->empty()) {
              store(symbol, row, stored_at);
              stored.insert(symbol);
            }
          // Locked only after the loop, since store() takes map_mu_ itself.
          std::lock_guard lock(map_mu_);
          for (const auto& s : remaining)
            if (!stored.count(s)) misses_[s] = Miss{stored_at, priority == PRIORITY_INTERACTIVE};
        }
      }
    }
    batch.unlock();
  }

  const double later = clock_();
  for (const auto& s : stale) {
    auto view = fresh(s, later);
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
