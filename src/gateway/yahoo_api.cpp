/*
 * Builds Yahoo request URLs, sends them through an HttpClient and turns the answers into bar
 * tables, JSON or one of three error types for a rate limit, an unreached host and other failures.
 * A chart request runs from fetch_chart through chart_url to parse_chart_response; a quote request
 * runs through YahooQuoteApi::get_json, which first obtains a crumb and tries once more when that
 * crumb is refused. Answers are noted before they are checked, because the checks throw. The tally
 * of answers is shared by the process behind a mutex, while the count of unanswered requests is
 * kept per thread.
 */
#include "gateway/yahoo_api.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>


#include "core/dates.hpp"
#include "core/time_zones.hpp"
#include "core/http_browser.hpp"
#include "core/reachability.hpp"
#include "core/upstream.hpp"
#include "gateway/gateway.hpp"
#include "core/text.hpp"

namespace orvanta::gateway {
namespace {


bool says_no_data(std::string_view text) { return core::ascii_lower(text).find("no data found") != std::string::npos; }

// Catches a rate limit told in words rather than by status 429. The status check, the JSON reader,
// the chart error object and the crumb check all rely on it to choose RateLimitedError over
// YahooError.
bool says_rate_limit(std::string_view text) {
  const std::string m = core::ascii_lower(text);
  return m.find("too many requests") != std::string::npos || m.find("rate limit") != std::string::npos;
}

// A short, single-line excerpt of a body for error messages.
std::string excerpt(std::string_view body) {
  std::string out;
  // substr stops at the end of a shorter body. Line breaks turn into spaces and trailing spaces
  // are then cut, so "Forbidden\r\n" gives "Forbidden".
  for (char c : body.substr(0, 160)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Path segment: unreserved characters and "=" stay (continuous symbols read "GC=F").
std::string encode_symbol(std::string_view symbol) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned because isalnum needs a non-negative value and the shift must not
  // bring in sign bits. "^X" becomes "%5EX".
  for (unsigned char c : symbol) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '=')
      out.push_back(static_cast<char>(c));
    else { out.push_back('%'); out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]); }
  }
  return out;
}

// Headers of a script request from a Yahoo page.
std::vector<std::pair<std::string, std::string>> api_headers() {
  return {{"Accept", "*/*"},
          {"Sec-Fetch-Site", "same-site"},
          {"Sec-Fetch-Mode", "cors"},
          {"Sec-Fetch-Dest", "empty"},
          {"Origin", "https://finance.yahoo.com"},
          {"Referer", "https://finance.yahoo.com/"}};
}

// Guarded by mu, since requests are noted from whichever thread made them. The key is the full
// cause with its detail, so one short cause with two different details makes two entries.
struct AnswerTally {
  std::mutex mu;
  long ok = 0;
  std::map<std::string, long> failures;  // cause text -> count
};

AnswerTally& answer_tally() {
  static AnswerTally tally;
  return tally;
}

// Plain words for a transport failure: the short form and its detail.
std::pair<std::string, std::string> transport_cause(const core::HttpResponse& res) {
  const std::string text = res.error.empty() ? "no answer" : res.error;
  // The first match wins, so the order matters: "connection timed out" contains "connect" and is
  // reported as no connection, not as a late answer.
  const std::string low = core::ascii_lower(text);
  if (low.find("resolve") != std::string::npos) return {"no address for Yahoo", "DNS lookup failed: " + text};
  if (low.find("connect") != std::string::npos) return {"no connection to Yahoo", text};
  if (low.find("timeout") != std::string::npos || low.find("timed out") != std::string::npos)
    return {"Yahoo did not answer in time", text};
  return {"network error", text};
}

// Plain words for one failed answer.
std::string failure_cause(const core::HttpResponse& res) {
  // Status 0 stands for no HTTP answer at all, and only then is the transport error text examined.
  if (res.status == 429) return "Yahoo is rate-limiting this computer (HTTP 429)";
  if (res.status != 0) return "Yahoo refused every request (HTTP " + std::to_string(res.status) + ")";
  const auto [cause, detail] = transport_cause(res);
  return cause + " (" + detail + ")";
}

// Kept as plain values (trivially destructible): a thread-local object with a destructor is
// destroyed as its thread exits, which the Windows (mingw-w64) runtime has been seen to get
// wrong, crashing the generator as its workers ended.
thread_local long this_thread_unanswered_count = 0;
// Holds a bare pointer, so it may only be given text with static lifetime. That is why
// note_yahoo_answer passes the cause through cause_literal instead of storing c_str() of a
// temporary string.
thread_local const char* this_thread_unanswered_cause = "";

// The cause words of transport_cause as a literal (they are a fixed set).
const char* cause_literal(const std::string& cause) {
  // Returns the literal and not the argument's buffer, which dies with the caller's string. A new
  // cause added to transport_cause must be added here too, or it is reported as "network error".
  for (const char* known : {"no address for Yahoo", "no connection to Yahoo", "Yahoo did not answer in time"})
    if (cause == known) return known;
  return "network error";
}

// Throws for a transport failure, HTTP 429 or any other status outside 2xx.
void check_status(const std::string& what, const core::HttpResponse& res) {
  // The caller's symbol or path heads the message. An unreached host gets its own type, which also
  // carries whether the request was left unsent.
  if (res.status == 0) {
    const std::string text = what + ": request failed (" + (res.error.empty() ? "no answer" : res.error) + ")";
    if (res.unreached) throw YahooUnreachedError(text, res.not_sent);
    throw YahooError(text);
  }
  if (res.status == 429) throw RateLimitedError(what + ": HTTP 429 Too Many Requests");
  if (!res.ok()) {
    const std::string text = what + ": HTTP " + std::to_string(res.status) + " " + excerpt(res.body);
    // A status such as 403 can still carry a rate-limit text. The distinction matters to
    // YahooFinanceClient::quote, which remembers a blank quote after other errors but not after a
    // rate limit.
    if (says_rate_limit(res.body)) throw RateLimitedError(text);
    throw YahooError(text);
  }
}

// The JSON body; a plain-text rate-limit body raises RateLimitedError, other text YahooError.
core::json parse_body(const std::string& what, const core::HttpResponse& res) {
  auto parsed = core::parse_json(res.body);
  // The text is searched only once parsing has failed, so valid JSON that happens to contain "rate
  // limit" is returned as data.
  if (!parsed) {
    if (says_rate_limit(res.body)) throw RateLimitedError(what + ": " + excerpt(res.body));
    throw YahooError(what + ": malformed answer");
  }
  return std::move(*parsed);
}

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing column, a column shorter than the stamps, a null and a non-finite number all read as
// missing, so the caller can index every column by row without checking lengths.
std::optional<double> cell(const core::json* arr, std::size_t i) {
  if (!arr || !arr->is_array() || i >= arr->size()) return std::nullopt;
  const auto& v = (*arr)[i];
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The pointer leads into obj and is valid only while that document lives; parse_chart_response
// keeps its parsed answer in a local until the table is built.
const core::json* member(const core::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// Months count as 31 days and years as 365.25, rounded up: "3mo" is 93 and "5y" is 1826.25, so
// 1827. "ytd" is left out because its length depends on the date.
std::optional<long long> period_days(std::string_view period) {
  static constexpr std::array<std::pair<std::string_view, long long>, 12> table{{
      {"1d", 1}, {"5d", 5}, {"10d", 10}, {"1mo", 31}, {"3mo", 93}, {"6mo", 186},
      {"1y", 366}, {"2y", 731}, {"5y", 1827}, {"10y", 3653}, {"20y", 7305}, {"max", 10000000}}};
  for (const auto& [word, days] : table)
    if (word == period) return days;
  return std::nullopt;
}

namespace {
// Days spanned by a period word outside the range words Yahoo accepts: the table, else "<n>d",
// "<n>wk", "<n>mo" or "<n>y".
std::optional<long long> span_days(std::string_view period) {
  if (auto d = period_days(period)) return d;
  std::size_t i = 0;
  long long n = 0;
  // The bound prevents overflow: the last digit is taken while n is at most 99999, so n ends at
  // 999999 or less. Digits beyond that stay in the unit, which then matches nothing and gives
  // nullopt.
  while (i < period.size() && std::isdigit(static_cast<unsigned char>(period[i])) && n < 100000)
    n = n * 10 + (period[i++] - '0');
  if (i == 0 || n <= 0) return std::nullopt;
  const std::string_view unit = period.substr(i);
  if (unit == "d") return n;
  if (unit == "wk") return n * 7;
  if (unit == "mo") return n * 31;
  // "3y" is 1095.75 days, rounded up to 1096 so the span is not cut short.
  if (unit == "y") return static_cast<long long>(std::ceil(365.25 * static_cast<double>(n)));
  return std::nullopt;
}
}  // namespace

std::string chart_query(const std::string& period, double now_epoch) {
  // Range words every futures symbol accepts ("10y" is missing for single contracts).
  static constexpr std::array<std::string_view, 10> ranges{"1d", "5d",  "1mo", "3mo", "6mo",
                                                           "1y", "2y",  "5y",  "ytd", "max"};
  if (std::find(ranges.begin(), ranges.end(), period) != ranges.end()) return "range=" + period;
  auto days = span_days(period);
  if (!days) throw YahooError("unknown period word \"" + period + "\"");
  const auto end = static_cast<long long>(std::floor(now_epoch));
  // For "10y" at 1700000000 the span is 3653 * 86400 = 315619200 seconds, so period1 is
  // 1384380800. A span reaching back before 1970 starts at 0 instead of a negative stamp.
  const long long start = std::max(0LL, end - *days * 86400LL);
  return "period1=" + std::to_string(start) + "&period2=" + std::to_string(end);
}

std::string chart_url(const std::string& symbol, const std::string& period, double now_epoch,
                      const std::string& interval) {
  return core::upstream_base(core::Upstream::YahooQuery1) + "/v8/finance/chart/" +
         encode_symbol(symbol) + "?" + chart_query(period, now_epoch) +
         "&interval=" + core::url_encode(interval);
}

BarTable parse_chart_response(const core::HttpResponse& res, const std::string& symbol) {
  // Must come before check_status, which would throw on the 404. The empty table tells callers
  // that there are no bars, as opposed to a request that failed.
  if (res.status == 404 && says_no_data(res.body)) return {};
  check_status(symbol, res);
  const core::json parsed = parse_body(symbol, res);
  const core::json* chart = member(parsed, "chart");
  if (!chart || !chart->is_object()) throw YahooError(symbol + ": chart answer without \"chart\"");
  // The status was 2xx to get this far, so an error object is searched for the same phrases as a
  // failed body, "no data" first.
  if (const auto* err = member(*chart, "error"); err && !err->is_null()) {
    const std::string text = err->is_object() ? core::dump_json(*err) : err->dump();
    if (says_no_data(text)) return {};
    if (says_rate_limit(text)) throw RateLimitedError(symbol + ": " + text);
    throw YahooError(symbol + ": " + text);
  }
  const core::json* results = member(*chart, "result");
  if (!results || !results->is_array() || results->empty()) return {};
  const core::json& result = (*results)[0];
  const core::json* stamps = member(result, "timestamp");
  if (!stamps || !stamps->is_array() || stamps->empty()) return {};

  const core::json* meta = member(result, "meta");
  const core::TimeZone* zone = nullptr;
  long long gmtoffset = 0;
  if (meta) {
    if (const auto* tzname = member(*meta, "exchangeTimezoneName"); tzname && tzname->is_string()) {
      zone = core::find_zone(tzname->get_ref<const std::string&>());
    }
    // A zone offset beyond a day is not an offset; the stamps are then read as UTC.
    if (const auto* off = member(*meta, "gmtoffset"); off && off->is_number()) {
      const double seconds = off->get<double>();
      if (std::isfinite(seconds) && std::fabs(seconds) <= 86'400.0) gmtoffset = static_cast<long long>(seconds);
    }
  }

  // If a level is absent, the column pointers stay null and each cell reads as missing; the rows
  // still get their stamps and dates.
  const core::json* quote = nullptr;
  if (const auto* ind = member(result, "indicators")) {
    if (const auto* q = member(*ind, "quote"); q && q->is_array() && !q->empty()) quote = &(*q)[0];
  }
  const core::json* o = quote ? member(*quote, "open") : nullptr;
  const core::json* h = quote ? member(*quote, "high") : nullptr;
  const core::json* l = quote ? member(*quote, "low") : nullptr;
  const core::json* c = quote ? member(*quote, "close") : nullptr;
  const core::json* v = quote ? member(*quote, "volume") : nullptr;

  BarTable table;
  table.rows.reserve(stamps->size());
  for (std::size_t i = 0; i < stamps->size(); ++i) {
    const auto& t = (*stamps)[i];
    // A bad stamp drops just its own row. The columns are read by i and not by the number of rows
    // kept, so later rows stay aligned.
    if (!t.is_number()) continue;
    const double ts = t.get<double>();
    const auto whole = core::plausible_epoch_seconds(ts);
    if (!whole) continue;
    // The zone is asked at each bar's own instant, so a history that crosses a clock change uses
    // both offsets; gmtoffset is one fixed value and serves only without a zone. With an offset of
    // -18000, a stamp at 02:00 UTC falls at 21:00 the day before, and the row takes that earlier
    // date.
    const long long offset = zone ? core::zone_offset(*zone, *whole).seconds : gmtoffset;
    const date::sys_seconds local{std::chrono::seconds{*whole + offset}};
    BarRow row;
    row.ts = ts;
    row.date = core::iso(date::floor<date::days>(local));
    row.open = cell(o, i);
    row.high = cell(h, i);
    row.low = cell(l, i);
    row.close = cell(c, i);
    row.volume = cell(v, i);
    table.rows.push_back(std::move(row));
  }
  // The merge below compares neighbours only, so it needs this order. The sort is stable so that,
  // of two rows with equal stamps, the one later in the answer stays later and wins.
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const BarRow& a, const BarRow& b) { return a.ts < b.ts; });
  // One row per session date: a later stamp on the same date (the forming bar) replaces it.
  std::vector<BarRow> unique;
  unique.reserve(table.rows.size());
  for (auto& r : table.rows) {
    if (!unique.empty() && unique.back().date == r.date) unique.back() = std::move(r);
    else unique.push_back(std::move(r));
  }
  table.rows = std::move(unique);
  return table;
}

std::shared_ptr<core::HttpClient> default_yahoo_client() {
  static std::once_flag once;
  static std::shared_ptr<core::HttpClient> client;
  // Concurrent first callers wait here for one client. A browser session that cannot be built is
  // replaced by a plain client; if that throws too, call_once leaves the flag unset and the next
  // call tries again.
  std::call_once(once, [] {
    try {
      core::BrowserSessionOptions opt;
      opt.impersonate_chrome = false;
      opt.user_agent = core::CHROME_USER_AGENT;
      opt.timeout_seconds = 30.0;
      client = core::reach_checked(core::make_browser_session(opt));
    } catch (const std::exception&) {
      client = core::reach_checked(core::make_plain_client(core::CHROME_USER_AGENT));
    }
  });
  return client;
}

BarTable fetch_chart(core::HttpClient* session, const std::string& symbol,
                     const std::string& period, const std::string& interval) {
  // Holds a share of the default client until the function returns, since session is only a raw
  // pointer to it.
  std::shared_ptr<core::HttpClient> fallback;
  if (!session) {
    fallback = default_yahoo_client();
    session = fallback.get();
  }
  core::HttpRequest req;
  req.url = chart_url(symbol, period, wall_now(), interval);
  req.headers = api_headers();
  const core::HttpResponse res = session->get(req);
  note_yahoo_answer(res);
  return parse_chart_response(res, symbol);
}

void note_yahoo_answer(const core::HttpResponse& res) {
  // A 404 saying "no data" is an answer: Yahoo was reached.
  const bool answered = res.ok() || res.status == 404;
  const std::string cause = answered ? std::string() : failure_cause(res);
  // Only failures flagged as unreached raise the thread's count. Other transport failures go into
  // the process tally alone.
  if (res.status == 0 && res.unreached) {
    ++this_thread_unanswered_count;
    this_thread_unanswered_cause = cause_literal(transport_cause(res).first);
  }
  auto& t = answer_tally();
  std::lock_guard lock(t.mu);
  if (answered) ++t.ok;
  else ++t.failures[cause];
}

// A single success outweighs any number of failures. Among failures the highest count wins, and on
// a tie the cause that sorts first, because the map is ordered and the comparison is strict.
std::string yahoo_outage_cause() {
  auto& t = answer_tally();
  std::lock_guard lock(t.mu);
  if (t.ok > 0) return "Yahoo answered without usable data";
  if (t.failures.empty()) return "no request reached Yahoo";
  auto most = t.failures.begin();
  for (auto it = t.failures.begin(); it != t.failures.end(); ++it)
    if (it->second > most->second) most = it;
  return most->first;
}

// The count only grows: reset_yahoo_answers clears the process tally and leaves the thread's
// values alone.
UnansweredTally unanswered_on_this_thread() { return {this_thread_unanswered_count, this_thread_unanswered_cause}; }

void reset_yahoo_answers() {
  auto& t = answer_tally();
  std::lock_guard lock(t.mu);
  t.ok = 0;
  t.failures.clear();
}

// ---- batch quote API -------------------------------------------------------------------------

YahooQuoteApi::YahooQuoteApi(std::shared_ptr<core::HttpClient> client) : client_(std::move(client)) {
  if (!client_) client_ = default_yahoo_client();
}

// Returns the kept crumb or performs the handshake, and sets generation to the number of the
// handshake the crumb came from, which get_json needs when the crumb is refused.
std::string YahooQuoteApi::crumb(std::uint64_t& generation) {
  {
    std::lock_guard lock(mu_);
    if (!crumb_.empty()) {
      generation = generation_;
      return crumb_;
    }
  }
  // Handshake outside the lock; two threads may both do it, the later crumb wins.
  core::HttpRequest page;
  page.url = core::upstream_base(core::Upstream::YahooCookie) + "/";
  const auto first = client_->get(page);
  note_yahoo_answer(first);
  // The page is requested for the cookies it leaves in the client, so its body and a status such
  // as 404 do not matter. Only a missing answer or a 429 ends the handshake.
  if (first.status == 0) check_status("Yahoo cookie request", first);
  if (first.status == 429) throw RateLimitedError("Yahoo cookie request: HTTP 429 Too Many Requests");

  core::HttpRequest ask;
  ask.url = core::upstream_base(core::Upstream::YahooQuery2) + "/v1/test/getcrumb";
  ask.headers = api_headers();
  const auto res = client_->get(ask);
  note_yahoo_answer(res);
  check_status("Yahoo crumb request", res);
  std::string text = res.body;
  auto b = text.find_first_not_of(" \t\r\n");
  auto e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  // Rejects HTML, JSON and sentences that come in place of a crumb. "Too Many Requests" fails on
  // its spaces and then becomes a RateLimitedError.
  const bool plausible =
      !text.empty() && text.size() <= 64 &&
      std::none_of(text.begin(), text.end(), [](char ch) {
        return std::isspace(static_cast<unsigned char>(ch)) || ch == '<' || ch == '{' || ch == '"';
      });
  if (!plausible) {
    if (says_rate_limit(text)) throw RateLimitedError("Yahoo crumb request: " + excerpt(text));
    throw YahooError("Yahoo crumb request: unusable answer \"" + excerpt(text) + "\"");
  }
  std::lock_guard lock(mu_);
  crumb_ = text;
  // Changed under the same lock as the crumb, so a reader always gets a matching pair. The first
  // crumb has generation 1.
  generation = ++generation_;
  return crumb_;
}

// The generation stays as it is until the next handshake raises it. A request under way continues
// with its own copy of the crumb.
void YahooQuoteApi::forget_crumb() {
  std::lock_guard lock(mu_);
  crumb_.clear();
}

core::json YahooQuoteApi::get_json(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& params) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint64_t generation = 0;
    const std::string c = crumb(generation);
    core::HttpRequest req;
    req.url = core::upstream_base(core::Upstream::YahooQuery1) + path;
    char sep = '?';
    for (const auto& [k, v] : params) {
      req.url += sep + core::url_encode(k) + "=" + core::url_encode(v);
      sep = '&';
    }
    // The literal is made a std::string because a char plus a literal would be pointer arithmetic.
    // Without parameters sep is still '?', so the crumb opens the query.
    req.url += sep + std::string("crumb=") + core::url_encode(c);
    req.headers = api_headers();
    const auto res = client_->get(req);
    note_yahoo_answer(res);
    // The body is searched as well, so a refusal under a status other than 401 also leads to a
    // renewal.
    const bool refused = res.status == 401 || core::ascii_lower(res.body).find("invalid crumb") != std::string::npos;
    if (refused) {
      if (attempt == 0) {
        std::lock_guard lock(mu_);
        // Suppose two threads are refused with generation 3. The first clears the crumb and renews
        // it as 4; the second then sees 4 instead of 3 and keeps the new crumb rather than
        // discarding it.
        if (generation_ == generation) crumb_.clear();  // renew once, unless already renewed
        continue;
      }
      throw YahooError(path + ": HTTP " + std::to_string(res.status) + " Invalid Crumb");
    }
    check_status(path, res);
    return parse_body(path, res);
  }
  throw YahooError(path + ": Invalid Crumb");  // not reached
}

}  // namespace orvanta::gateway
