// The process-wide Yahoo request gateway. It fetches nothing itself: it wraps a fetch handed to
// it and decides whether and when it may run. One token bucket caps the outbound rate, a circuit
// breaker turns a Yahoo lock-out into a short self-healing pause, three priorities keep
// background work off the last tokens, background work is retried with jittered delays, and the
// launcher's gateway stands down to interactive requests while a refresh lock file is fresh.
// It also owns the batch quote request and the shared browser-like HTTP session.
//
// Locks: the bucket, the breaker, the session and the process-wide instance each have their own
// mutex, held only for bookkeeping. Fetches, token waits and retry sleeps run outside every lock.
#pragma once
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/dates.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/price.hpp"

namespace orvanta::gateway {

// ---- priorities and constants ------------------------------------------------------------

inline constexpr std::string_view PRIORITY_INTERACTIVE = "interactive";
inline constexpr std::string_view PRIORITY_PRELOAD = "preload";
inline constexpr std::string_view PRIORITY_BULK = "bulk";

// Share of capacity kept back from a priority, and its longest wait for a token (seconds).
// Unknown priorities count as floor 0 and wait 0.
double priority_floor(std::string_view priority);
double priority_max_wait(std::string_view priority);

inline constexpr std::array<double, 3> RETRY_DELAYS{2.0, 6.0, 18.0};
inline constexpr double RETRY_JITTER = 0.25;
// The pause after a request that never reached Yahoo is slept in steps of at most this long, so
// that it ends soon after the host is given up.
inline constexpr double RETRY_PAUSE_STEP = 0.1;
inline constexpr double MIN_WAIT_STEP = 0.02;
inline constexpr double LIVE_BREAKER_COOLDOWN_SECONDS = 90.0;
inline constexpr int LIVE_BREAKER_ERROR_THRESHOLD = 3;
inline constexpr double LOCK_MAX_AGE_SECONDS = 1800.0;
inline constexpr std::size_t QUOTE_BATCH_SIZE = 50;

// The launcher's live rate cap (also the live quote cache's own bucket) and its session timeout.
inline constexpr double LIVE_RATE_CAPACITY = 20.0;
inline constexpr double LIVE_RATE_REFILL_PER_SEC = 2.0;
inline constexpr double LIVE_FETCH_TIMEOUT_SECONDS = 8.0;

// Yahoo signalled rate limiting, or (raised by some callers) the gateway declined.
class RateLimitedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Yahoo request that failed for another reason (HTTP status, transport, malformed answer).
class YahooError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Yahoo request that failed before any answer (no address, no connection, no TLS session).
// `not_sent` when it was not even sent: Yahoo's host counted as unreachable for now.
class YahooUnreachedError : public YahooError {
 public:
  YahooUnreachedError(const std::string& message, bool not_sent) : YahooError(message), not_sent_(not_sent) {}
  bool not_sent() const { return not_sent_; }

 private:
  bool not_sent_;
};

// True when the error's kind name contains "ratelimit" (case-insensitive) or its message
// contains "429", "too many requests" or "rate limit".
bool is_rate_limit_error(const std::exception& error);
bool is_rate_limit_error(const std::exception_ptr& error);

namespace detail {
}  // namespace detail

// A symbol the batch quote endpoint may price: not empty and not a continuous "=F" symbol.
bool is_batchable(std::string_view symbol);

// ---- prices ----------------------------------------------------------------------------------

using core::round_price;
// open when any of the three is missing or low <= open <= high; none otherwise.
std::optional<double> consistent_open(std::optional<double> open, std::optional<double> high,
                                      std::optional<double> low);
// A JSON number rounded by round_price; anything else none.
std::optional<double> num(const core::json& value);
// Exchange-local trading day of a quote row: regularMarketTime + gmtOffSetMilliseconds / 1000.
std::optional<std::string> quote_day(const core::json& row);

// One quote as the page sees it: trading day, last price and the day's open/high/low (rounded),
// and Yahoo's market state. Any field may be null. JSON keys: day, price, open, high, low, state.
struct QuoteRow {
  std::optional<std::string> day;
  std::optional<double> price, open, high, low;
  std::optional<std::string> state;
  bool operator==(const QuoteRow&) const = default;
};
core::json to_json(const QuoteRow& row);

// ---- token bucket and circuit breaker ------------------------------------------------------

using MonotonicClock = std::function<double()>;
MonotonicClock default_monotonic_clock();

// Never blocking: a caller that gets no token does not queue.
class TokenBucket {
 public:
  TokenBucket(double capacity, double refill_per_sec, MonotonicClock clock = default_monotonic_clock());
  bool try_take(std::string_view priority);
  std::optional<double> seconds_until_token(std::string_view priority);
  double capacity() const { return capacity_; }
  double tokens();  // after a refill; for diagnostics and tests

 private:
  void refill_locked();
  const double capacity_, refill_;
  MonotonicClock clock_;
  std::mutex mu_;
  double tokens_;
  double last_;
};

class CircuitBreaker {
 public:
  CircuitBreaker(double cooldown = LIVE_BREAKER_COOLDOWN_SECONDS,
                 int threshold = LIVE_BREAKER_ERROR_THRESHOLD,
                 MonotonicClock clock = default_monotonic_clock());
  bool allow();
  void record_success();
  void record_failure(bool rate_limited);
  void record_inconclusive();  // a fetch that ran and brought nothing back
  // Hands back a half-open probe that was admitted but never ran (no token), so the next
  // caller may probe; no effect in other states.
  void release_probe();
  bool is_open();
  int retry_after();           // whole seconds until a probe may pass; 0 unless open
  std::string state();         // "closed", "open" or "half_open"
  int error_count();

 private:
  void open_locked();
  const double cooldown_;
  const int threshold_;
  MonotonicClock clock_;
  std::mutex mu_;
  enum class State { closed, open, half_open };
  State state_ = State::closed;
  int errors_ = 0;
  double opened_at_ = 0.0;
  bool probe_in_flight_ = false;
};

// ---- the gateway -----------------------------------------------------------------------------

using SessionFactory = std::function<std::shared_ptr<core::HttpClient>()>;
// Fetches a Yahoo JSON endpoint: path (e.g. "/v7/finance/quote") and query parameters.
using JsonFetcher = std::function<core::json(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& params)>;

struct GatewayOptions {
  double capacity = 20.0;
  double refill_per_sec = 2.0;
  MonotonicClock clock;                    // default: steady clock
  std::function<double()> wall_clock;      // epoch seconds for the lock file age; default: system
  std::function<void(double)> sleep;       // default: real sleep
  std::function<double()> random;          // uniform [0, 1); default: a seeded generator
  std::optional<std::filesystem::path> lock_path;
  SessionFactory session_factory;
  JsonFetcher json_fetcher;                // default: the quote API over the shared session
  double lock_max_age = LOCK_MAX_AGE_SECONDS;
};

// The three profiles.
GatewayOptions default_profile();
// Launcher: 20 tokens, 2.0 per second, stand-down on `lock_path` (ff_data/refresh.lock).
GatewayOptions live_profile(std::filesystem::path lock_path, SessionFactory factory);
// Generator: `capacity` tokens, `refill_per_sec` per second, no stand-down.
GatewayOptions generator_profile(double capacity, double refill_per_sec, SessionFactory factory);

// Session factories: a browser-like session with the given timeout (falling back to none when
// it cannot be built with one); nullptr when no session can be built at all.
SessionFactory browser_session_factory(std::optional<double> timeout_seconds);

struct QuoteStatus {
  bool ran = false;           // at least one batch request answered
  bool declined = false;      // at least one batch got no answer (declined or failed)
  bool rate_limited = false;  // at least one batch was rate limited
};

class YahooGateway {
 public:
  explicit YahooGateway(GatewayOptions options = default_profile());
  ~YahooGateway();
  YahooGateway(const YahooGateway&) = delete;
  YahooGateway& operator=(const YahooGateway&) = delete;

  // Runs `fn` under the gateway's rules. Returns false (fn never ran) when the gateway declined;
  // throws RateLimitedError or the fetch's own error after the last failed attempt.
  bool run(const std::function<void()>& fn, std::string_view priority = PRIORITY_INTERACTIVE);

  // The result of fn(), or nullopt when the gateway declined (the caller's default).
  template <class F>
  auto call(F&& fn, std::string_view priority = PRIORITY_INTERACTIVE)
      -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    if (!run([&] { out.emplace(fn()); }, priority)) return std::nullopt;
    return out;
  }

  // The shared browser-like session, created on first use; nullptr when there is none.
  std::shared_ptr<core::HttpClient> session();

  // Batch quotes, 50 symbols per request; never throws. Missing symbols were not batchable,
  // failed, or came back without a usable price.
  std::map<std::string, QuoteRow> quotes(const std::vector<std::string>& symbols,
                                         std::string_view priority = PRIORITY_INTERACTIVE,
                                         QuoteStatus* status = nullptr);

  bool cooldown_active();
  int retry_after();

  TokenBucket& bucket() { return bucket_; }
  CircuitBreaker& breaker() { return breaker_; }
  bool refresh_running() const;  // stand-down test on the lock file's age

 private:
  bool acquire(std::string_view priority);
  double jittered(double delay);
  // The pause before a retry; false when it ended early because Yahoo's host was given up (after
  // an unreached request): the caller stops retrying.
  bool retry_pause(double seconds, bool unreached);
  core::json fetch_quote_json(const std::vector<std::pair<std::string, std::string>>& params);

  GatewayOptions opt_;
  TokenBucket bucket_;
  CircuitBreaker breaker_;
  std::mutex session_mu_;
  std::shared_ptr<core::HttpClient> session_;
  std::mutex random_mu_;
  struct QuoteApiSlot;
  std::unique_ptr<QuoteApiSlot> quote_api_;
};

// The process-wide gateway: built with the default profile on first use when configure() was
// never called. Holders of an earlier instance keep it alive after a configure().
std::shared_ptr<YahooGateway> gateway();
// Installs a new process-wide gateway built from `options` and returns it.
std::shared_ptr<YahooGateway> configure(GatewayOptions options);

}  // namespace orvanta::gateway
