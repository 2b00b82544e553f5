/*
 * Fills an ApiServices with stand-alone answers, so the API routes can be called before real
 * backends are assigned over them. Every member is set, because calling an empty std::function
 * would throw std::bad_function_call. Reads answer with idle, null or zero values, while storing
 * an acknowledgement and fetching history throw.
 */
#include "app/services.hpp"

#include "app/identity.hpp"
#include "app/settled_eod.hpp"

#include <stdexcept>

namespace orvanta::app {

json empty_quote_view() {
  json q = json::object();
  for (const char* k : {"day", "price", "open", "high", "low", "state"}) q[k] = nullptr;
  return q;
}

ApiServices default_services() {
  ApiServices s;
  s.refresh_status = [] { return json{{"state", "idle"}, {"running", false}}; };
  s.start_refresh = [](const std::string&) { return json{{"running", false}, {"error", "unavailable"}}; };
  s.version = [] { return json{{"version", APP_VERSION}}; };
  s.settled_eod = [] { return json{{"settled_eod", nullptr}, {"settle_ready_et", settle_ready_text()}}; };
  s.risk_notice = [] { return json{{"accepted", false}, {"version", 1}, {"accepted_at", nullptr}}; };
  // Throws instead of returning a body, so an acknowledgement that was not stored cannot pass for
  // an accepted one.
  s.record_risk_notice_ack = []() -> json { throw std::runtime_error("risk notice acknowledgement unavailable"); };
  s.contract_history = [](const std::string&, const std::string&, const std::string&) -> json {
    throw std::runtime_error("contract history service unavailable");
  };
  s.live_quotes = [](const std::vector<std::string>& symbols, const std::string&) {
    json quotes = json::object();
    // Keyed by symbol: a symbol asked for twice gives one entry, and an empty list gives an empty
    // object.
    for (const auto& sym : symbols) quotes[sym] = empty_quote_view();
    return json{{"quotes", quotes}};
  };
  s.live_quote = [](const std::string& symbol) {
    json q = json::object();
    q["symbol"] = symbol;
    for (const char* k : {"price", "day", "open", "high", "low", "state"}) q[k] = nullptr;
    return q;
  };
  s.live_cooldown_retry_after = [] { return 0; };
  return s;
}

}  // namespace orvanta::app
