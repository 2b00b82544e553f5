// The simulator's request handling, independent of the socket layer: routing to the Yahoo,
// CFTC and BIS answers, fault injection, request statistics and the control endpoints under
// /__sim/.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_model.hpp"

namespace orvanta::sim {

struct SimRequest {
  std::string method = "GET";
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::string cookie;                                      // the Cookie header

  std::optional<std::string> param(std::string_view name) const;
  bool has_param(std::string_view name) const { return param(name).has_value(); }
};

struct SimResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double delay_seconds = 0;  // answer only after this long
  bool truncate = false;     // announce the full length, send half, close
};

// Parses "a=1&b=x%2Cy" (form encoding: '+' is a blank).
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::string percent_decode(std::string_view text, bool plus_is_space);

// Faults the simulator injects. Counted faults ("next N requests") and shares apply to the
// requests of `scope` ("yahoo", "cftc", "bis" or "all"); the control endpoints never fault.
struct Faults {
  int next_429 = 0;
  double share_429 = 0;
  int next_5xx = 0;
  double share_5xx = 0;
  int status_5xx = 503;
  int next_slow = 0;
  double slow_seconds = 15;
  int next_truncate = 0;
  int next_empty = 0;
  std::string scope = "all";
  bool crumb_check = true;
  std::set<std::string> purged;       // Yahoo symbols answered as unknown
  std::set<std::string> cftc_down;    // dataset ids (or "all", "legacy") that fail
  std::set<std::string> bis_missing;  // BIS reference areas without data
};

class Simulator {
 public:
  explicit Simulator(std::uint64_t seed = 1, std::optional<Days> diverge_after = std::nullopt);

  SimResponse handle(const SimRequest& request);

  // Applies one "key=value" fault setting; false (and a message) for an unknown key or value.
  bool apply_fault(std::string_view key, std::string_view value, std::string* error = nullptr);
  Faults faults() const;
  SimClock& clock() { return clock_; }
  const World& world() const { return world_; }
  double now() const { return clock_.now(); }
  Days today() const { return ny_time(clock_.now()).date; }

  // Statistics as JSON text; with `with_log` also "requests": every counted request in arrival
  // order as {"t": seconds since the simulator started (monotonic), "path", "status"}, the most
  // recent REQUEST_LOG_LIMIT of them.
  std::string stats_json(bool with_log = false) const;
  static constexpr std::size_t REQUEST_LOG_LIMIT = 200000;
  void reset();

  // The crumb that belongs to a session cookie value.
  static std::string crumb_for(std::string_view cookie_value);

 private:
  enum class Service { Yahoo, Cftc, Bis, Other };
  static Service service_of(std::string_view path);
  std::optional<SimResponse> injected_fault(Service service);
  SimResponse control(const SimRequest& request);
  void count(const SimRequest& request, int status);

  SimResponse yahoo_chart(const SimRequest& request, std::string_view symbol, bool empty);
  SimResponse yahoo_quote(const SimRequest& request, bool empty);
  SimResponse yahoo_crumb(const SimRequest& request);
  SimResponse yahoo_cookie_page();
  SimResponse cftc_resource(const SimRequest& request, std::string_view id, bool empty);
  SimResponse cftc_legacy_file(bool empty);
  SimResponse bis_data(const SimRequest& request, std::string_view flow, std::string_view key,
                       bool empty);

  World world_;
  SimClock clock_;
  mutable std::mutex mu_;  // guards everything below
  Faults faults_;
  std::uint64_t request_counter_ = 0;
  std::uint64_t cookie_counter_ = 0;
  long long total_ = 0;
  std::map<std::string, long long> by_path_;
  std::map<std::string, long long> by_status_;
  std::map<std::string, std::map<std::string, long long>> charts_;  // symbol -> range -> n
  std::map<std::string, long long> quoted_symbols_;
  std::map<std::string, long long> cftc_;
  long long bis_ = 0;
  long long faults_injected_ = 0;
  struct LoggedRequest {
    double t;
    std::string path;
    int status;
  };
  std::deque<LoggedRequest> log_;
};

}  // namespace orvanta::sim
