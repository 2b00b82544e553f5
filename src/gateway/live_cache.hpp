// The launcher's read-through cache of live quotes. Every open page polls for display-only live
// prices; this cache serves any quote younger than LIVE_TTL_SECONDS from memory, lets at most one
// upstream batch run at a time (the batch lock is only ever tried, never waited for), and answers
// with the last known values whenever it does not fetch. It has its own token bucket (one token
// per batch) and circuit breaker, whose cooldown tells the page to back off. Nothing is ever
// written to disk.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/gateway.hpp"

namespace orvanta::gateway {

inline constexpr double LIVE_TTL_SECONDS = 10.0;

// Fetches quotes for the symbols at the priority; answers what it could serve (possibly
// nothing); throws RateLimitedError for a rate limit and may throw anything else.
using LiveFetch = std::function<std::map<std::string, QuoteRow>(const std::vector<std::string>& symbols,
                                                                std::string_view priority)>;

// Symbol → quote view, in answer order.
using QuoteViews = std::vector<std::pair<std::string, QuoteRow>>;

class LiveQuoteCache {
 public:
  explicit LiveQuoteCache(LiveFetch fetch, double ttl = LIVE_TTL_SECONDS, MonotonicClock clock = {},
                          std::shared_ptr<TokenBucket> bucket = {},
                          std::shared_ptr<CircuitBreaker> breaker = {});

  // One view for every distinct symbol asked for: the fresh ones first, then the stale ones
  // (each group in the order asked). Never waits for another request's fetch.
  QuoteViews get_many(const std::vector<std::string>& symbols,
                      std::string_view priority = PRIORITY_INTERACTIVE);
  QuoteRow get(const std::string& symbol, std::string_view priority = PRIORITY_INTERACTIVE);

  bool cooldown_active();
  int retry_after();

  TokenBucket& bucket() { return *bucket_; }
  CircuitBreaker& breaker() { return *breaker_; }

 private:
  struct Entry {
    QuoteRow view;
    double ts = 0;
  };
  // A symbol that a fetch was asked for and did not answer usably (unknown, expired, left out).
  struct Miss {
    double ts = 0;
    bool interactive = false;
  };
  // Every test and store of one request reads the clock once, so that the symbols of one batch
  // share their time and go stale together instead of splitting into several batches.
  std::optional<QuoteRow> fresh(const std::string& symbol, double now);
  QuoteRow last_known(const std::string& symbol);
  // True while a recent miss holds the symbol back from another fetch. A miss left by a
  // preload fetch (which the gateway may have declined) never holds back an interactive one.
  bool held_back(const std::string& symbol, double now, std::string_view priority);
  void store(const std::string& symbol, const QuoteRow& row, double now);

  LiveFetch fetch_;
  double ttl_;
  MonotonicClock clock_;
  std::shared_ptr<TokenBucket> bucket_;
  std::shared_ptr<CircuitBreaker> breaker_;
  std::mutex map_mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, Miss> misses_;
  std::mutex batch_mu_;  // single-flight guard; only try_lock is used
};

}  // namespace orvanta::gateway
