/*
 * Sends requests to Yahoo under shared limits. run() asks the refresh lock (background priorities
 * only), the host's reachability, the circuit breaker and the token bucket, in that order, before
 * it calls the request, and then reports the outcome to the breaker. quotes() splits symbols into
 * batches, sends each through call() and fetch_quote_json(), and turns the answer into QuoteRow
 * values. Bucket and breaker guard their own state with a mutex each, so threads can share one
 * gateway; gateway() hands out the process-wide one and configure() replaces it.
 */
#include "gateway/gateway.hpp"

#include "core/reachability.hpp"
#include "core/upstream.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "core/http_browser.hpp"
#include "gateway/yahoo_api.hpp"
#include "core/text.hpp"

namespace orvanta::gateway {

namespace {


bool message_says_rate_limit(std::string_view message) {
  const std::string m = core::ascii_lower(message);
  return m.find("429") != std::string::npos || m.find("too many requests") != std::string::npos ||
         m.find("rate limit") != std::string::npos;
}

double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Share of the bucket's capacity a priority must leave untouched. With a capacity of 20, preload
// needs more than 6 tokens and bulk more than 11, while other priorities need just 1.
double priority_floor(std::string_view priority) {
  if (priority == PRIORITY_PRELOAD) return 0.25;
  if (priority == PRIORITY_BULK) return 0.5;
  return 0.0;
}

// Longest total wait in acquire(), in seconds. Zero means a token at once or none at all.
double priority_max_wait(std::string_view priority) {
  if (priority == PRIORITY_PRELOAD) return 5.0;
  if (priority == PRIORITY_BULK) return 30.0;
  return 0.0;
}

// Goes from the strongest evidence to the weakest: the type, the class name, then the message
// text. Errors of other types that merely report a rate limit are thus recognised too.
bool is_rate_limit_error(const std::exception& error) {
  // The kind's name: the mangled type name holds the class name as it is written.
  if (dynamic_cast<const RateLimitedError*>(&error)) return true;
  if (core::ascii_lower(typeid(error).name()).find("ratelimit") != std::string::npos) return true;
  return message_says_rate_limit(error.what());
}

// An exception_ptr can be inspected only by rethrowing it. Null and exceptions not derived from
// std::exception count as no rate limit.
bool is_rate_limit_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_rate_limit_error(e);
  } catch (...) {
    return false;
  }
}

// Keeps empty symbols and those ending in "=F" out of the batched quote request: "GC=F" is
// refused, "EURUSD=X" passes.
bool is_batchable(std::string_view symbol) {
  return !symbol.empty() && !(symbol.size() >= 2 && symbol.substr(symbol.size() - 2) == "=F");
}

std::optional<double> consistent_open(std::optional<double> open, std::optional<double> high,
                                      std::optional<double> low) {
  // Without both bounds the open cannot be judged and passes unchanged. With low 11 and high 12,
  // an open of 10 is dropped.
  if (!open || !high || !low) return open;
  if (*low <= *open && *open <= *high) return open;
  return std::nullopt;
}

// Numbers sent as strings, null and non-finite values all give no value, so callers need only one
// test.
std::optional<double> num(const core::json& value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return round_price(v);
}

std::optional<std::string> quote_day(const core::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto t = row.find("regularMarketTime");
  if (t == row.end() || !t->is_number()) return std::nullopt;
  double offset_ms = 0;
  if (auto o = row.find("gmtOffSetMilliseconds"); o != row.end() && o->is_number())
    offset_ms = o->get<double>();
  // Adding the exchange's offset before cutting to whole days gives the exchange's own date:
  // 1700000000 is 22:13 UTC on 2023-11-14, but with an offset of 32400000 ms it is already the
  // 15th. Without an offset the UTC date is used.
  const auto secs = core::plausible_epoch_seconds(t->get<double>() + offset_ms / 1000.0);
  if (!secs) return std::nullopt;
  const auto day = date::floor<date::days>(date::sys_seconds{std::chrono::seconds{*secs}});
  return core::iso(core::Days{day});
}

// Every key is written even when its value is absent, as null, so readers can rely on a fixed set
// of keys.
core::json to_json(const QuoteRow& r) {
  core::json j = core::json::object();
  j["day"] = r.day ? core::json(*r.day) : core::json(nullptr);
  j["price"] = r.price ? core::json(*r.price) : core::json(nullptr);
  j["open"] = r.open ? core::json(*r.open) : core::json(nullptr);
  j["high"] = r.high ? core::json(*r.high) : core::json(nullptr);
  j["low"] = r.low ? core::json(*r.low) : core::json(nullptr);
  j["state"] = r.state ? core::json(*r.state) : core::json(nullptr);
  return j;
}

// ---- token bucket ----------------------------------------------------------------------------

MonotonicClock default_monotonic_clock() {
  return [] { return core::system_clock().monotonic(); };
}

// The bucket starts full. Members initialise in the order the class declares them, so clock_ has
// to be declared before last_, which calls it.
TokenBucket::TokenBucket(double capacity, double refill_per_sec, MonotonicClock clock)
    : capacity_(capacity), refill_(refill_per_sec),
      clock_(clock ? std::move(clock) : default_monotonic_clock()), tokens_(capacity),
      last_(clock_()) {}

// The caller must hold mu_. Credits the time since the last call and caps it at the capacity: 2
// tokens after 4 seconds at 0.5 per second become 4.
void TokenBucket::refill_locked() {
  const double now = clock_();
  tokens_ = std::min(capacity_, tokens_ + (now - last_) * refill_);
  last_ = now;
}

bool TokenBucket::try_take(std::string_view priority) {
  std::lock_guard lock(mu_);
  refill_locked();
  const double floor = priority_floor(priority) * capacity_;
  // Strictly more than floor + 1 is needed, so that after the take the level still lies above the
  // reserve kept for more urgent requests.
  const bool ok = floor > 0 ? tokens_ > floor + 1.0 : tokens_ >= 1.0;
  if (!ok) return false;
  tokens_ -= 1.0;
  return true;
}

// An estimate that reserves nothing: another thread may take the token first, so the caller has to
// try again after waiting. No value means that waiting cannot help.
std::optional<double> TokenBucket::seconds_until_token(std::string_view priority) {
  if (refill_ <= 0) return std::nullopt;
  const double floor = priority_floor(priority) * capacity_;
  // The tiny surplus matches the strict comparison in try_take(); without it a wait could end
  // exactly on the limit and be refused.
  const double required = floor > 0 ? floor + 1.0 + 1e-9 : 1.0;
  // Even a full bucket would not do: with a capacity of 2, bulk needs just over 2 tokens.
  if (required > capacity_) return std::nullopt;
  std::lock_guard lock(mu_);
  refill_locked();
  return std::max(0.0, required - tokens_) / refill_;
}

double TokenBucket::tokens() {
  std::lock_guard lock(mu_);
  refill_locked();
  return tokens_;
}

// ---- circuit breaker ---------------------------------------------------------------------------

CircuitBreaker::CircuitBreaker(double cooldown, int threshold, MonotonicClock clock)
    : cooldown_(cooldown), threshold_(threshold),
      clock_(clock ? std::move(clock) : default_monotonic_clock()) {}

// The caller must hold mu_. Stamping the time anew starts a full cooldown, also when the breaker
// was open before.
void CircuitBreaker::open_locked() {
  state_ = State::open;
  opened_at_ = clock_();
}

// Admits everything while closed and nothing during the cooldown; afterwards one probe at a time.
// Whoever is admitted must report back through a record method or release_probe(), or a half-open
// breaker would refuse all later callers.
bool CircuitBreaker::allow() {
  std::lock_guard lock(mu_);
  if (state_ == State::closed) return true;
  if (state_ == State::open) {
    if (clock_() - opened_at_ >= cooldown_) {
      state_ = State::half_open;
      probe_in_flight_ = true;
      return true;
    }
    return false;
  }
  // Half-open with no probe under way, as release_probe() leaves it: this caller becomes the new
  // probe.
  if (!probe_in_flight_) {
    probe_in_flight_ = true;
    return true;
  }
  return false;
}

// One success closes the breaker from whichever state it is in and clears the count, so errors_
// counts failures without a success in between.
void CircuitBreaker::record_success() {
  std::lock_guard lock(mu_);
  state_ = State::closed;
  errors_ = 0;
  probe_in_flight_ = false;
}

void CircuitBreaker::record_failure(bool rate_limited) {
  std::lock_guard lock(mu_);
  probe_in_flight_ = false;
  // A failed probe reopens for a whole cooldown, whatever the kind of failure.
  if (state_ == State::half_open) {
    open_locked();
    return;
  }
  // A rate limit opens at once, without waiting for the threshold.
  if (rate_limited) {
    open_locked();
    errors_ = 0;
    return;
  }
  // Other failures add up: with a threshold of 3, the third one opens the breaker and the count
  // starts over.
  if (++errors_ >= threshold_) {
    open_locked();
    errors_ = 0;
  }
}

// For an attempt that showed nothing about the service. A closed breaker stays closed with its
// count unchanged; a probe sends it back to open for another cooldown.
void CircuitBreaker::record_inconclusive() {
  std::lock_guard lock(mu_);
  probe_in_flight_ = false;
  if (state_ == State::half_open) open_locked();
}

// For a probe that never ran. The state stays half-open, so the next allow() may probe
// immediately, unlike after record_inconclusive().
void CircuitBreaker::release_probe() {
  std::lock_guard lock(mu_);
  if (state_ == State::half_open) probe_in_flight_ = false;
}

// Reads without changing the state. Once the cooldown is over this is false, although state()
// still says "open" until allow() admits a probe.
bool CircuitBreaker::is_open() {
  std::lock_guard lock(mu_);
  return state_ == State::open && clock_() - opened_at_ < cooldown_;
}

int CircuitBreaker::retry_after() {
  std::lock_guard lock(mu_);
  if (state_ != State::open) return 0;
  const double remaining = cooldown_ - (clock_() - opened_at_);
  // Rounds up to whole seconds, so 12.3 left gives 13 and exactly 12 gives 12. A cooldown already
  // over gives 0.
  return std::max(0, static_cast<int>(std::floor(remaining + 0.999)));
}

std::string CircuitBreaker::state() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::open: return "open";
    case State::half_open: return "half_open";
    case State::closed: break;
  }
  return "closed";
}

int CircuitBreaker::error_count() {
  std::lock_guard lock(mu_);
  return errors_;
}

// ---- profiles ------------------------------------------------------------------------------

GatewayOptions default_profile() { return GatewayOptions{}; }

GatewayOptions live_profile(std::filesystem::path lock_path, SessionFactory factory) {
  GatewayOptions o;
  o.capacity = LIVE_RATE_CAPACITY;
  o.refill_per_sec = LIVE_RATE_REFILL_PER_SEC;
  o.lock_path = std::move(lock_path);
  o.session_factory = std::move(factory);
  return o;
}

GatewayOptions generator_profile(double capacity, double refill_per_sec, SessionFactory factory) {
  GatewayOptions o;
  o.capacity = capacity;
  o.refill_per_sec = refill_per_sec;
  o.session_factory = std::move(factory);
  return o;
}

// Returns a factory that tries the wanted timeout first and then the options without one. If both
// fail it yields null instead of throwing, and fetch_quote_json() then uses the default client.
SessionFactory browser_session_factory(std::optional<double> timeout_seconds) {
  return [timeout_seconds]() -> std::shared_ptr<core::HttpClient> {
    core::BrowserSessionOptions opt;
    opt.timeout_seconds = timeout_seconds;
    // Requests to a host that cannot be reached fail fast (core/reachability.hpp).
    try {
      return core::reach_checked(core::make_browser_session(opt));
    } catch (const std::exception&) {
    }
    if (timeout_seconds) {
      opt.timeout_seconds.reset();
      try {
        return core::reach_checked(core::make_browser_session(opt));
      } catch (const std::exception&) {
      }
    }
    return nullptr;
  };
}

// ---- the gateway -----------------------------------------------------------------------------

// The quote API bound to the session it was built for (rebuilt if the session changes).
struct YahooGateway::QuoteApiSlot {
  // Guards client and api as a pair, so an api is not handed out for another client's session.
  std::mutex mu;
  std::shared_ptr<core::HttpClient> client;
  std::shared_ptr<YahooQuoteApi> api;
};

namespace {
// Fills each empty function, so the rest of the gateway can call them unchecked. It has to run
// before the bucket and breaker are built, because both take opt_.clock.
GatewayOptions with_defaults(GatewayOptions o) {
  if (!o.clock) o.clock = default_monotonic_clock();
  if (!o.wall_clock) o.wall_clock = system_wall_clock;
  if (!o.sleep) o.sleep = [](double s) { core::system_clock().sleep(s); };
  if (!o.random) {
    // Held by shared_ptr so that copies of the function draw from one sequence. The generator has
    // no lock of its own; jittered() provides it.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    o.random = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
  return o;
}
}  // namespace

YahooGateway::YahooGateway(GatewayOptions options)
    : opt_(with_defaults(std::move(options))),
      bucket_(opt_.capacity, opt_.refill_per_sec, opt_.clock),
      breaker_(LIVE_BREAKER_COOLDOWN_SECONDS, LIVE_BREAKER_ERROR_THRESHOLD, opt_.clock),
      quote_api_(std::make_unique<QuoteApiSlot>()) {}

// Defined here because destroying the unique_ptr needs the complete QuoteApiSlot type.
YahooGateway::~YahooGateway() = default;

// Judges the lock by its age, not its mere existence: a file left behind stops counting once it is
// older than lock_max_age. A missing or unreadable file means no refresh.
bool YahooGateway::refresh_running() const {
  if (!opt_.lock_path) return false;
  std::error_code ec;
  const auto mtime = std::filesystem::last_write_time(*opt_.lock_path, ec);
  if (ec) return false;
  // The file clock may have another epoch than the wall clock, so convert before subtracting.
  const auto sys = std::chrono::file_clock::to_sys(mtime);
  const double modified = std::chrono::duration<double>(sys.time_since_epoch()).count();
  return opt_.wall_clock() - modified <= opt_.lock_max_age;
}

bool YahooGateway::acquire(std::string_view priority) {
  if (bucket_.try_take(priority)) return true;
  const double budget = priority_max_wait(priority);
  double waited = 0.0;
  while (waited < budget) {
    auto wait = bucket_.seconds_until_token(priority);
    if (!wait) return false;
    // The minimum step keeps the loop advancing when the estimate is almost zero.
    const double step = std::max(*wait, MIN_WAIT_STEP);
    // Gives up before a sleep that would overrun the budget: with 25 of 30 seconds used, a step of
    // 6 is not begun.
    if (waited + step > budget) return false;
    opt_.sleep(step);
    waited += step;
    // May still fail when another thread took the token during the sleep; the loop then waits
    // again.
    if (bucket_.try_take(priority)) return true;
  }
  return false;
}

double YahooGateway::jittered(double delay) {
  double r;
  {
    std::lock_guard lock(random_mu_);
    r = opt_.random();
  }
  // Maps r from 0..1 onto a factor of 1 - RETRY_JITTER to 1 + RETRY_JITTER; 0.5 leaves the delay
  // unchanged. This spreads out retries that failed together.
  const double v = delay * (1.0 + (2.0 * r - 1.0) * RETRY_JITTER);
  return std::round(v * 1e6) / 1e6;
}

// Returns whether a retry is still worthwhile.
bool YahooGateway::retry_pause(double seconds, bool unreached) {
  if (!unreached) {
    opt_.sleep(seconds);
    return true;
  }
  // After a request that never reached Yahoo, the pause ends as soon as the host is given up
  // (by this request or another thread's): no retry would be sent then.
  const std::string host = core::reach_key(core::upstream_base(core::Upstream::YahooQuery1));
  auto& reach = core::process_reachability();
  // Sleeps in short steps, because another thread can give the host up at any moment.
  for (double left = seconds; left > 0;) {
    if (reach.given_up(host)) return false;
    const double step = std::min(left, RETRY_PAUSE_STEP);
    opt_.sleep(step);
    left -= step;
  }
  return !reach.given_up(host);
}

// True when fn succeeded, false when the request was declined before fn ran; otherwise the last
// attempt's error is thrown. Interactive requests get a single attempt, so a person does not wait
// through retries.
bool YahooGateway::run(const std::function<void()>& fn, std::string_view priority) {
  const bool interactive = priority == PRIORITY_INTERACTIVE;
  const std::size_t attempts = interactive ? 1 : RETRY_DELAYS.size() + 1;
  if (!interactive && refresh_running()) return false;
  // Yahoo's host given up as unreachable: the request fails at once, without a token or a
  // breaker probe, as it would have failed unsent.
  {
    std::string error;
    if (core::process_reachability().refusing(core::reach_key(core::upstream_base(core::Upstream::YahooQuery1)), &error)) {
      core::HttpResponse unsent;
      unsent.error = error;
      unsent.unreached = unsent.not_sent = true;
      note_yahoo_answer(unsent);
      throw YahooUnreachedError("Yahoo request not sent (" + error + ")", true);
    }
  }
  // Once admitted, this call may hold the half-open probe, so the returns and rethrows below first
  // report to the breaker.
  if (!breaker_.allow()) return false;

  std::exception_ptr last;
  bool last_rate_limited = false;
  bool last_is_rle = false;
  // A request that never reached Yahoo says nothing about a lock-out: the breaker is left to
  // answers, and the host's reachability decides whether more requests go out.
  bool last_unreached = false;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    if (!acquire(priority)) {
      if (attempt == 0) {
        // Nothing ran: hand an admitted half-open probe back instead of wedging the breaker.
        breaker_.release_probe();
        return false;
      }
      // No token for a retry: the earlier failure stays in last and is reported below.
      break;
    }
    try {
      fn();
      breaker_.record_success();
      return true;
    } catch (const RateLimitedError&) {
      // The specific types are caught ahead of std::exception, whose handler would otherwise take
      // them and lose the distinction.
      last = std::current_exception();
      last_rate_limited = true;
      last_is_rle = true;
      last_unreached = false;
    } catch (const YahooUnreachedError& e) {
      last = std::current_exception();
      last_rate_limited = false;
      last_is_rle = false;
      last_unreached = true;
      if (e.not_sent()) break;  // the host counts as unreachable: no retry would be sent either
    } catch (const std::exception& e) {
      last = std::current_exception();
      last_rate_limited = is_rate_limit_error(e);
      last_is_rle = false;
      last_unreached = false;
    } catch (...) {
      last = std::current_exception();
      last_rate_limited = false;
      last_is_rle = false;
      last_unreached = false;
    }
    // The first test also keeps the index in range, as there is one delay fewer than attempts, and
    // avoids a pause after the final attempt.
    if (attempt < attempts - 1 && !retry_pause(jittered(RETRY_DELAYS[attempt]), last_unreached)) break;
  }
  if (last_unreached) {
    breaker_.record_inconclusive();
    std::rethrow_exception(last);
  }
  // Counts once per run, not per attempt: a request that failed on every retry adds 1 to the
  // breaker's count.
  breaker_.record_failure(last_rate_limited);
  // A rate limit recognised only by name or message is wrapped, so callers can catch one type.
  // Rethrowing first makes the original the current exception, which throw_with_nested attaches.
  if (last_rate_limited && !last_is_rle) {
    try {
      std::rethrow_exception(last);
    } catch (const std::exception& e) {
      std::throw_with_nested(RateLimitedError(e.what()));
    }
  }
  std::rethrow_exception(last);
}

// Creates the session on first use, under the lock so that threads share one. A failed attempt
// leaves it null and the next call tries again.
std::shared_ptr<core::HttpClient> YahooGateway::session() {
  {
    std::lock_guard lock(session_mu_);
    if (session_ || !opt_.session_factory) return session_;
    try {
      session_ = opt_.session_factory();
    } catch (...) {
      session_.reset();
    }
    return session_;
  }
}

core::json YahooGateway::fetch_quote_json(
    const std::vector<std::pair<std::string, std::string>>& params) {
  const std::string path = "/v7/finance/quote";
  // A supplied fetcher replaces the whole transport: no session is created for it.
  if (opt_.json_fetcher) return opt_.json_fetcher(path, params);
  auto client = session();
  if (!client) client = default_yahoo_client();
  std::shared_ptr<YahooQuoteApi> api;
  {
    std::lock_guard lock(quote_api_->mu);
    if (!quote_api_->api || quote_api_->client != client) {
      quote_api_->client = client;
      quote_api_->api = std::make_shared<YahooQuoteApi>(client);
    }
    // The copy keeps the api alive and lets the request run outside the lock, so slow answers do
    // not block other threads.
    api = quote_api_->api;
  }
  try {
    return api->get_json(path, params);
  } catch (const RateLimitedError&) {
    throw;
  } catch (const std::exception& e) {
    // Gives the error the type that run() and quotes() test for.
    if (is_rate_limit_error(e)) throw RateLimitedError(e.what());
    throw;
  }
}

// Failures of a request do not throw; its symbols are simply missing from the result. The status
// flags gather over all batches, so ran and declined can both be true.
std::map<std::string, QuoteRow> YahooGateway::quotes(const std::vector<std::string>& symbols,
                                                     std::string_view priority,
                                                     QuoteStatus* status) {
  if (status) *status = QuoteStatus{};
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const auto& s : symbols)
    if (is_batchable(s) && seen.insert(s).second) unique.push_back(s);

  std::map<std::string, QuoteRow> out;
  for (std::size_t from = 0; from < unique.size(); from += QUOTE_BATCH_SIZE) {
    // With a batch size of 50, 120 symbols go out as 0-49, 50-99 and 100-119.
    const std::size_t to = std::min(unique.size(), from + QUOTE_BATCH_SIZE);
    std::string joined;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) joined += ",";
      joined += unique[i];
    }
    std::optional<core::json> answer;
    try {
      answer = call([&] { return fetch_quote_json({{"symbols", joined}}); }, priority);
    } catch (const RateLimitedError&) {
      if (status) status->rate_limited = true;
      answer.reset();
    } catch (...) {
      answer.reset();
    }
    if (!answer) {
      // Covers a request held back as well as one that failed; later batches are still tried.
      if (status) status->declined = true;
      continue;
    }
    if (status) status->ran = true;

    const core::json* result = nullptr;
    if (answer->is_object()) {
      auto qr = answer->find("quoteResponse");
      if (qr != answer->end() && qr->is_object()) {
        auto r = qr->find("result");
        if (r != qr->end() && r->is_array()) result = &*r;
      }
    }
    // The request ran but its answer has no result array, so this batch adds nothing.
    if (!result) continue;
    for (const auto& row : *result) {
      if (!row.is_object()) continue;
      auto sym = row.find("symbol");
      if (sym == row.end() || !sym->is_string() || sym->get<std::string>().empty()) continue;
      auto price = num(row.value("regularMarketPrice", core::json()));
      auto day = quote_day(row);
      // Price and day are required; the remaining fields may stay empty.
      if (!price || !day) continue;
      QuoteRow q;
      q.day = day;
      q.price = price;
      q.high = num(row.value("regularMarketDayHigh", core::json()));
      q.low = num(row.value("regularMarketDayLow", core::json()));
      q.open = consistent_open(num(row.value("regularMarketOpen", core::json())), q.high, q.low);
      if (auto st = row.find("marketState"); st != row.end() && st->is_string())
        q.state = st->get<std::string>();
      // Keyed by the symbol as the answer spells it; a later row for the same symbol replaces the
      // earlier one.
      out[sym->get<std::string>()] = std::move(q);
    }
  }
  return out;
}

bool YahooGateway::cooldown_active() { return breaker_.is_open(); }
int YahooGateway::retry_after() { return breaker_.retry_after(); }

// ---- the process-wide instance ----------------------------------------------------------------

namespace {
// Function-local statics are built on first use, so the order of static initialisation across the
// program does not matter.
std::mutex& instance_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<YahooGateway>& instance() {
  static std::shared_ptr<YahooGateway> gw;
  return gw;
}
}  // namespace

std::shared_ptr<YahooGateway> gateway() {
  std::lock_guard lock(instance_mutex());
  auto& gw = instance();
  if (!gw) gw = std::make_shared<YahooGateway>(default_profile());
  return gw;
}

// Replaces the shared instance without disturbing its users: those holding the old pointer keep
// that gateway, with its own bucket and breaker, until they let go. Construction happens before
// the lock, so gateway() is not held up by it.
std::shared_ptr<YahooGateway> configure(GatewayOptions options) {
  auto fresh = std::make_shared<YahooGateway>(std::move(options));
  std::lock_guard lock(instance_mutex());
  instance() = fresh;
  return fresh;
}

}  // namespace orvanta::gateway
