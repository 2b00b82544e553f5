/*
 * Answers simulator requests without touching a socket: a decoded request goes in, a filled
 * response comes out. Requests under /__sim/ go straight to the control endpoints. Others are
 * classed by service, may be replaced by an injected 429 or 5xx, and otherwise reach the Yahoo,
 * CFTC or BIS handler, possibly marked empty, truncated or slow, before being counted. Fault
 * settings, counters and the request log share one non-recursive mutex, so a method holding it
 * must not call another that takes it. Delay and truncation are only recorded in the response;
 * nothing here sleeps or cuts the body.
 */
#include "sim_service.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include "core/json.hpp"
#include "core/numbers.hpp"

namespace orvanta::sim {
namespace {

// Returns -1 for a character that is not a hex digit, which percent_decode takes as a sign to keep
// the text literal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops empty items, so "a,,b" and "a,b," both give two entries or fewer empty surprises: only a
// and b. Blanks around an item are kept as part of it.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string item(text.substr(start, end - start));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// The number must fill the whole text: "1.5s" and an empty string give nullopt, and so do
// infinities and NaN, which would slip past range checks such as `*v < 0 || *v > 1`.
std::optional<double> to_double(std::string_view s) {
  double v = 0;
  auto r = core::parse_double(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// As strict as to_double: trailing characters, a leading '+' or a value too large for int give
// nullopt instead of a partial number.
std::optional<int> to_int(std::string_view s) {
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Monotonic seconds since the simulator process started.
double uptime_seconds() {
  // The start is fixed by the first call, not by process launch, which is why the constructor
  // calls this once.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

SimResponse text_response(int status, std::string body, std::string type = "text/plain") {
  SimResponse r;
  r.status = status;
  r.content_type = std::move(type);
  r.body = std::move(body);
  return r;
}

}  // namespace

// A '%' without two hex digits after it stays as it is, so "50%" and "%zz" pass through unchanged.
// An escaped plus, "%2B", is pushed before the '+' rule is reached and therefore remains a plus
// even in form encoding.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits on '&' and the first '=' before decoding, so escaped separators stay inside their value:
// "a=x%26y" gives one pair with value "x&y", and "a=b=c" gives "b=c". A name without '=' gets an
// empty value, and repeated names are all kept in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      out.emplace_back(percent_decode(k, true), percent_decode(v, true));
    }
    start = end + 1;
  }
  return out;
}

// The first of several equal names wins. A parameter that is present but empty returns an empty
// string, which differs from nullopt.
std::optional<std::string> SimRequest::param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Simulator::Simulator(std::uint64_t seed, std::optional<Days> diverge_after) : world_(seed, diverge_after) {
  // Starts the uptime clock now, so that logged times count from construction and not from the
  // first request.
  uptime_seconds();
}

// The crumb is a pure function of the cookie value, so the crumb endpoint and the quote check
// agree without any stored session. The alphabet has 64 characters, and each of the 11 steps picks
// one by `h % 64` and then rehashes.
std::string Simulator::crumb_for(std::string_view cookie_value) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";
  std::uint64_t h = hash_text(cookie_value, 0x5eed);
  std::string crumb;
  for (int i = 0; i < 11; ++i) {
    crumb.push_back(ALPHABET[h % ALPHABET.size()]);
    h = mix64(h + static_cast<std::uint64_t>(i));
  }
  return crumb;
}

// Decides which `scope` a request falls under. The root page counts as Yahoo, so Yahoo faults also
// hit it; paths classed as Other are never faulted.
Simulator::Service Simulator::service_of(std::string_view path) {
  if (path.starts_with("/v8/finance/chart/") || path == "/v7/finance/quote" ||
      path == "/v1/test/getcrumb" || path == "/") {
    return Service::Yahoo;
  }
  if (path.starts_with("/resource/") || path.starts_with("/dea/")) return Service::Cftc;
  if (path.starts_with("/api/v1/data/")) return Service::Bis;
  return Service::Other;
}

// Holds the mutex for the whole call while the helpers below write directly into `faults_`. Each
// value is checked before it is stored, so a refused setting leaves the old one in place.
bool Simulator::apply_fault(std::string_view key, std::string_view value, std::string* error) {
  auto fail = [&](std::string msg) {
    if (error) *error = std::move(msg);
    return false;
  };
  std::lock_guard lock(mu_);
  Faults& f = faults_;
  auto set_int = [&](int& field) {
    auto v = to_int(value);
    if (!v || *v < 0) return fail("expected a count for " + std::string(key));
    field = *v;
    return true;
  };
  auto set_share = [&](double& field) {
    auto v = to_double(value);
    if (!v || *v < 0 || *v > 1) return fail("expected a share 0..1 for " + std::string(key));
    field = *v;
    return true;
  };
  // Adds to what is already in the set; an empty list succeeds and changes nothing.
  auto add_all = [&](std::set<std::string>& s) {
    for (auto& item : split_list(value)) s.insert(item);
    return true;
  };
  auto remove_all = [&](std::set<std::string>& s) {
    for (auto& item : split_list(value)) s.erase(item);
    return true;
  };
  if (key == "429") return set_int(f.next_429);
  if (key == "429_share") return set_share(f.share_429);
  if (key == "5xx") return set_int(f.next_5xx);
  if (key == "5xx_share") return set_share(f.share_5xx);
  if (key == "5xx_status") {
    auto v = to_int(value);
    if (!v || *v < 500 || *v > 599) return fail("expected a 5xx status");
    f.status_5xx = *v;
    return true;
  }
  if (key == "slow") return set_int(f.next_slow);
  if (key == "slow_seconds") {
    auto v = to_double(value);
    if (!v || *v < 0 || *v > 600) return fail("expected seconds 0..600");
    f.slow_seconds = *v;
    return true;
  }
  if (key == "truncate") return set_int(f.next_truncate);
  if (key == "empty") return set_int(f.next_empty);
  if (key == "scope") {
    if (value != "yahoo" && value != "cftc" && value != "bis" && value != "all") {
      return fail("scope is one of yahoo, cftc, bis, all");
    }
    f.scope = std::string(value);
    return true;
  }
  if (key == "crumb") {
    if (value != "on" && value != "off") return fail("crumb is on or off");
    f.crumb_check = value == "on";
    return true;
  }
  if (key == "purge") return add_all(f.purged);
  if (key == "unpurge") return remove_all(f.purged);
  if (key == "cftc_down") return add_all(f.cftc_down);
  if (key == "cftc_up") return remove_all(f.cftc_down);
  if (key == "bis_missing") return add_all(f.bis_missing);
  if (key == "bis_present") return remove_all(f.bis_missing);
  // Restores every default, not just the counters: the scope returns to "all", the crumb check
  // comes back on, and the three sets are emptied. The value given with the key is ignored.
  if (key == "clear") {
    f = Faults{};
    return true;
  }
  return fail("unknown fault " + std::string(key));
}

// Returns a copy, so a caller can read a consistent set of faults without holding the mutex.
Faults Simulator::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

std::optional<SimResponse> Simulator::injected_fault(Service service) {
  std::lock_guard lock(mu_);
  Faults& f = faults_;
  // Counts requests outside the scope too. Since the draws below depend only on the seed and this
  // number, the same sequence of requests meets the same share faults.
  std::uint64_t n = ++request_counter_;
  bool in_scope = f.scope == "all" || (f.scope == "yahoo" && service == Service::Yahoo) ||
                  (f.scope == "cftc" && service == Service::Cftc) ||
                  (f.scope == "bis" && service == Service::Bis);
  if (!in_scope || service == Service::Other) return std::nullopt;
  // Shifting by 11 leaves 53 bits, and scaling by 2^-53 gives a value in [0, 1). A share of 0
  // therefore never fires and a share of 1 fires on every request in scope.
  double r = static_cast<double>(mix64(world_.seed() ^ n * 0x2545f4914f6cdd1dULL) >> 11) *
             0x1.0p-53;
  // A 429 is settled before a 5xx. With `next_429` = 1 and `next_5xx` = 1, the first request gets
  // the 429 and the second the 5xx, because the early return leaves the other counter alone.
  if (f.next_429 > 0 || r < f.share_429) {
    if (f.next_429 > 0) --f.next_429;
    ++faults_injected_;
    // Yahoo's edge answers in two plain-text spellings, sometimes with CRLF.
    return text_response(429, n % 2 ? "Too Many Requests\r\n" : "Edge: Too Many Requests");
  }
  // Another multiplier gives the 5xx share its own draw, so it does not fire on just the same
  // requests as the 429 share.
  double r2 = static_cast<double>(mix64(world_.seed() ^ n * 0x9e3779b97f4a7c15ULL) >> 11) *
              0x1.0p-53;
  if (f.next_5xx > 0 || r2 < f.share_5xx) {
    if (f.next_5xx > 0) --f.next_5xx;
    ++faults_injected_;
    return text_response(f.status_5xx,
                         "<html><head><title>Service Unavailable</title></head><body><h1>" +
                             std::to_string(f.status_5xx) +
                             " Service Unavailable</h1></body></html>",
                         "text/html");
  }
  return std::nullopt;
}

// Runs after the response is known, so injected errors are counted with the status they were
// given.
void Simulator::count(const SimRequest& request, int status) {
  std::lock_guard lock(mu_);
  ++total_;
  ++by_path_[request.path];
  ++by_status_[std::to_string(status)];
  log_.push_back({uptime_seconds(), request.path, status});
  if (log_.size() > REQUEST_LOG_LIMIT) log_.pop_front();
  if (request.path.starts_with("/v8/finance/chart/")) {
    std::string symbol = request.path.substr(std::string_view("/v8/finance/chart/").size());
    // Charts are filed per symbol under the range word, or under "period1..period2" when no range
    // was sent: period1=100 and period2=200 give "100..200".
    std::string key;
    if (auto range = request.param("range")) {
      key = *range;
    } else {
      key = request.param("period1").value_or("") + ".." + request.param("period2").value_or("");
    }
    ++charts_[symbol][key];
  } else if (request.path == "/v7/finance/quote") {
    // A batch counts once for each symbol listed, whereas `total_` rises by one for the request.
    for (auto& s : split_list(request.param("symbols").value_or(""))) ++quoted_symbols_[s];
  } else if (request.path.starts_with("/resource/")) {
    ++cftc_[request.path.substr(10)];
  } else if (request.path.starts_with("/dea/")) {
    ++cftc_[request.path];
  } else if (request.path.starts_with("/api/v1/data/")) {
    ++bis_;
  }
}

std::string Simulator::stats_json(bool with_log) const {
  std::lock_guard lock(mu_);
  core::json j;
  j["total"] = total_;
  j["faults_injected"] = faults_injected_;
  // Each group is created as an empty object first, so a reader finds `{}` rather than a missing
  // key when nothing was counted.
  j["paths"] = core::json::object();
  for (const auto& [k, v] : by_path_) j["paths"][k] = v;
  j["status"] = core::json::object();
  for (const auto& [k, v] : by_status_) j["status"][k] = v;
  j["charts"] = core::json::object();
  for (const auto& [sym, ranges] : charts_) {
    for (const auto& [r, v] : ranges) j["charts"][sym][r] = v;
  }
  j["quotes"] = core::json::object();
  for (const auto& [k, v] : quoted_symbols_) j["quotes"][k] = v;
  j["cftc"] = core::json::object();
  for (const auto& [k, v] : cftc_) j["cftc"][k] = v;
  j["bis"] = bis_;
  if (with_log) {
    j["requests"] = core::json::array();
    for (const auto& r : log_) j["requests"].push_back({{"t", r.t}, {"path", r.path}, {"status", r.status}});
  }
  return j.dump();
}

// Clears faults, statistics and log together. The request and cookie counters and the clock carry
// on, so later share draws and cookies do not repeat from the beginning.
void Simulator::reset() {
  std::lock_guard lock(mu_);
  faults_ = Faults{};
  total_ = 0;
  faults_injected_ = 0;
  by_path_.clear();
  by_status_.clear();
  charts_.clear();
  quoted_symbols_.clear();
  cftc_.clear();
  bis_ = 0;
  log_.clear();
}

SimResponse Simulator::control(const SimRequest& request) {
  const std::string& p = request.path;
  if (p == "/__sim/stats") {
    return text_response(200, stats_json(request.param("log") == "1"), "application/json");
  }
  if (p == "/__sim/reset") {
    reset();
    return text_response(200, R"({"ok": true})", "application/json");
  }
  if (p == "/__sim/faults") {
    // Settings apply one by one in query order, and the first bad one stops the loop while earlier
    // ones stay in force: "429=3&slow=-1" answers 400 but leaves `next_429` at 3. "clear=1&429=2"
    // thus resets and then sets. Without parameters the endpoint only reports.
    for (const auto& [k, v] : request.query) {
      std::string err;
      if (!apply_fault(k, v, &err)) {
        core::json e{{"error", err}};
        return text_response(400, e.dump(), "application/json");
      }
    }
    Faults f = faults();
    core::json j{{"429", f.next_429},           {"429_share", f.share_429},
                 {"5xx", f.next_5xx},           {"5xx_share", f.share_5xx},
                 {"5xx_status", f.status_5xx},  {"slow", f.next_slow},
                 {"slow_seconds", f.slow_seconds}, {"truncate", f.next_truncate},
                 {"empty", f.next_empty},       {"scope", f.scope},
                 {"crumb", f.crumb_check ? "on" : "off"}};
    j["purged"] = core::json::array();
    for (const auto& s : f.purged) j["purged"].push_back(s);
    j["cftc_down"] = core::json::array();
    for (const auto& s : f.cftc_down) j["cftc_down"].push_back(s);
    j["bis_missing"] = core::json::array();
    for (const auto& s : f.bis_missing) j["bis_missing"].push_back(s);
    return text_response(200, j.dump(), "application/json");
  }
  if (p == "/__sim/clock") {
    // Accepts "system", an epoch number, or a 16-character New York local time such as
    // "2025-03-04T09:30". The number is tried first, which is unambiguous because to_double
    // refuses text it cannot consume completely. With neither `now` nor `today`, the clock is only
    // reported.
    if (auto now = request.param("now")) {
      if (*now == "system") {
        clock_.set_fixed(std::nullopt);
      } else if (auto v = to_double(*now)) {
        clock_.set_fixed(*v);
      } else if (now->size() == 16 && (*now)[10] == 'T') {
        auto d = core::parse_iso_date(now->substr(0, 10));
        auto hh = to_int(now->substr(11, 2));
        auto mm = to_int(now->substr(14, 2));
        if (!d || !hh || !mm) return text_response(400, R"({"error": "bad now"})");
        clock_.set_fixed(core::zoned_to_epoch(*d, *hh, *mm, "America/New_York"));
      } else {
        return text_response(400, R"({"error": "bad now"})", "application/json");
      }
    } else if (auto today = request.param("today")) {
      auto d = core::parse_iso_date(*today);
      if (!d) return text_response(400, R"({"error": "bad today"})", "application/json");
      // 18:00 lies after the 17:30 cutoff of session_forming, so the chosen day counts as settled.
      clock_.set_fixed(core::zoned_to_epoch(*d, 18, 0, "America/New_York"));
    }
    core::json j{{"now", clock_.now()}, {"today", core::iso(today())},
                 {"fixed", clock_.fixed().has_value()}};
    return text_response(200, j.dump(), "application/json");
  }
  return text_response(404, R"({"error": "unknown control endpoint"})", "application/json");
}

SimResponse Simulator::handle(const SimRequest& request) {
  // Control requests leave before fault injection and counting, so faults can be cleared even
  // while every other request fails.
  if (request.path.starts_with("/__sim/")) return control(request);
  Service service = service_of(request.path);
  SimResponse response;
  bool empty = false;
  bool truncate = false;
  double delay = 0;
  if (auto fault = injected_fault(service)) {
    response = std::move(*fault);
  } else {
    if (service != Service::Other) {
      // The lock must end with this block, because handlers called below take the same mutex
      // themselves.
      std::lock_guard lock(mu_);
      Faults& f = faults_;
      bool in_scope = f.scope == "all" || (f.scope == "yahoo" && service == Service::Yahoo) ||
                      (f.scope == "cftc" && service == Service::Cftc) ||
                      (f.scope == "bis" && service == Service::Bis);
      // The three counters are independent, so one request can be empty, truncated and slow at
      // once, adding three to the injected total. A request already replaced by a 429 or 5xx uses
      // none of them up.
      if (in_scope && f.next_empty > 0) {
        --f.next_empty;
        empty = true;
        ++faults_injected_;
      }
      if (in_scope && f.next_truncate > 0) {
        --f.next_truncate;
        truncate = true;
        ++faults_injected_;
      }
      if (in_scope && f.next_slow > 0) {
        --f.next_slow;
        delay = f.slow_seconds;
        ++faults_injected_;
      }
    }
    const std::string& p = request.path;
    if (p.starts_with("/v8/finance/chart/")) {
      response = yahoo_chart(request, std::string_view(p).substr(18), empty);
    } else if (p == "/v7/finance/quote") {
      response = yahoo_quote(request, empty);
    } else if (p == "/v1/test/getcrumb") {
      response = yahoo_crumb(request);
    } else if (p.starts_with("/resource/") && p.ends_with(".json")) {
      // 15 is the length of "/resource/" (10) plus ".json" (5): "/resource/abcd.json" has 19
      // characters, leaving the 4 of "abcd".
      response = cftc_resource(request, std::string_view(p).substr(10, p.size() - 15), empty);
    } else if (p == "/dea/newcot/f_disagg.txt") {
      response = cftc_legacy_file(empty);
    } else if (p.starts_with("/api/v1/data/")) {
      std::string_view rest = std::string_view(p).substr(13);
      // The rest is read as flow, then key, split at the first slash. Without a slash the whole
      // rest is the flow and the key is empty.
      auto slash = rest.find('/');
      std::string_view flow = rest.substr(0, slash);
      std::string_view key = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
      response = bis_data(request, flow, key, empty);
    } else {
      // The page that hands out Yahoo's session cookies answers 404 as well.
      response = yahoo_cookie_page();
    }
  }
  // A body of one byte or none has no half to send, so it goes out whole.
  response.truncate = truncate && response.body.size() > 1;
  response.delay_seconds = delay;
  count(request, response.status);
  return response;
}

}  // namespace orvanta::sim
