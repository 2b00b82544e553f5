// Yahoo Finance over HTTP: the daily chart request and its reader, and the batch quote request
// with its cookie and crumb handshake. These are the raw requests; callers send them through the
// gateway (gateway.hpp), which decides whether and when they run.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"

namespace orvanta::gateway {

// One row of a daily chart answer. `ts` is the bar's stamp (epoch seconds); `date` is the
// calendar date of that stamp in the exchange's own time zone (the session date). Any price or
// the volume may be missing.
struct BarRow {
  double ts = 0;
  std::string date;
  std::optional<double> open, high, low, close, volume;
};

// A daily chart answer, oldest row first, one row per session date. May be empty.
struct BarTable {
  std::vector<BarRow> rows;
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
};

// Reads a chart answer. A 404 (or error object) saying that no data was found is an empty
// table. HTTP 429 or a rate-limit text raises RateLimitedError; any other failure (transport,
// status, malformed JSON) raises YahooError. Null cells stay missing; rows with the same session
// date keep the later one (Yahoo can append the forming bar beside a stamped one).
BarTable parse_chart_response(const core::HttpResponse& response, const std::string& symbol);

// Span in days of the period words "1d" "5d" "10d" "1mo" "3mo" "6mo" "1y" "2y" "5y" "10y"
// "20y" "max": the words whose answers can stand in for a narrower request.
std::optional<long long> period_days(std::string_view period);

// Query part of a chart request for a period word: "range=5y" for words Yahoo accepts as
// ranges, else "period1=...&period2=..." spanning the word's days up to `now_epoch`.
std::string chart_query(const std::string& period, double now_epoch);
// Full chart URL (Yahoo base, honouring ORVANTA_UPSTREAM), interval "1d" unless given.
std::string chart_url(const std::string& symbol, const std::string& period, double now_epoch,
                      const std::string& interval = "1d");

// The HTTP client used when no shared session exists: a plain cookie-keeping client, created
// once per process.
std::shared_ptr<core::HttpClient> default_yahoo_client();

// Daily chart history of one symbol for one period word, through `session` (or the default
// client when null). Throws as parse_chart_response does.
BarTable fetch_chart(core::HttpClient* session, const std::string& symbol,
                     const std::string& period, const std::string& interval = "1d");

// What this process's Yahoo requests came back with (every chart, cookie, crumb and quote
// request is noted), so a refresh that got no data from Yahoo can say why in plain words.
void note_yahoo_answer(const core::HttpResponse& response);
// The most frequent failure of the noted requests: "no address for Yahoo (DNS lookup failed: …)",
// "no connection to Yahoo (…)", "Yahoo did not answer in time (…)", "Yahoo refused every request
// (HTTP 403)", "Yahoo is rate-limiting this computer (HTTP 429)", "network error (…)"; "Yahoo
// answered without usable data" when some request succeeded, "no request reached Yahoo" when
// none was sent.
std::string yahoo_outage_cause();
void reset_yahoo_answers();

// Requests noted on the calling thread that got no answer at all (failed before any answer, or
// not sent because Yahoo's host counted as unreachable), and the short cause of the last one:
// "no address for Yahoo", "no connection to Yahoo", "Yahoo did not answer in time" or "network
// error". Callers compare counts around a request to learn why it brought nothing.
struct UnansweredTally {
  long count = 0;
  std::string cause;
};
UnansweredTally unanswered_on_this_thread();

// Yahoo's JSON API behind the cookie and crumb handshake: first the cookie page, then the crumb
// text, then the request with `crumb` added. The crumb is kept for the client's life and renewed
// once when a request is refused with 401. Thread-safe; no lock is held during a request.
class YahooQuoteApi {
 public:
  explicit YahooQuoteApi(std::shared_ptr<core::HttpClient> client);
  // GET base(query1) + path with the parameters (+ crumb); the decoded JSON answer.
  core::json get_json(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& params);
  void forget_crumb();

 private:
  std::string crumb(std::uint64_t& generation);
  std::shared_ptr<core::HttpClient> client_;
  std::mutex mu_;
  std::string crumb_;
  std::uint64_t generation_ = 0;
};

}  // namespace orvanta::gateway
