// Query strings of the API: the parameter reader and its helpers, then the real endpoints with
// services that check what reaches them (valid symbols only, within the batch cap).
#include <cstdlib>

#include "app/dashboard_handler.hpp"
#include "app/services.hpp"
#include "fuzz_support.hpp"

using namespace orvanta;
using core::json;

namespace {

// Aborts in every build type, unlike assert, which disappears under NDEBUG; the fuzzer sees the
// abort as a crash and keeps the input.
void require(bool condition) {
  if (!condition) std::abort();
}

// Built on the first call and then reused for the whole process, so every input meets the same
// handler. The services below stand in for the network ones and abort as soon as an argument
// breaks the rule the handler has to enforce before calling them.
const app::DashboardHandler& handler() {
  static const app::DashboardHandler h = [] {
    auto services = app::default_services();
    services.contract_history = [](const std::string& symbol, const std::string& period, const std::string& priority) {
      require(app::is_valid_symbol(symbol));
      // Normalising twice must change nothing, so equality here shows that the handler passed on
      // the normalised period and not the raw text.
      require(app::normalise_period(period) == period);
      require(priority == "interactive" || priority == "preload");
      return json{{"symbol", symbol}, {"period", period}, {"history", json::array()}};
    };
    services.live_quotes = [](const std::vector<std::string>& symbols, const std::string&) {
      require(symbols.size() <= app::LIVE_QUOTE_BATCH_CAP);
      json quotes = json::object();
      // The answer carries an entry for each requested symbol, so the handler gets a complete
      // batch to work with.
      for (const auto& s : symbols) {
        require(app::is_valid_symbol(s));
        quotes[s] = app::empty_quote_view();
      }
      return json{{"quotes", quotes}};
    };
    services.live_quote = [](const std::string& symbol) {
      require(app::is_valid_symbol(symbol));
      return json{{"symbol", symbol}};
    };
    const auto root = fuzz::scratch_dir();
    app::DashboardHandler d(app::ServerRoots{root / "app", root}, services, 8765);
    d.set_log_sink([](const std::string&) {});
    return d;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto query = fuzz::as_text(data, size);
  const app::QueryParams params(query);
  for (const char* name : {"symbol", "symbols", "period", "priority"}) {
    if (auto v = params.get(name)) {
      (void)app::is_valid_symbol(*v);
      // A parameter without a value has to read as absent: get may return nullopt but not an
      // engaged empty string.
      require(!v->empty());
    }
  }
  (void)app::normalise_period(params.get("period").value_or(""));
  (void)app::priority_param(params.get("priority").value_or(""));
  (void)app::percent_decode(query, false);

  const std::string q(query);
  for (const char* path : {"/api/contract-history?", "/api/live-quote?", "/api/refresh-status?", "/index.html?"}) {
    app::Request req;
    req.method = "GET";
    // The input goes in raw after the question mark, so broken percent escapes and control bytes
    // reach the handler's own decoding.
    req.target = path + q;
    // Names the same port the handler was constructed with.
    req.headers["host"] = "127.0.0.1:8765";
    const auto resp = handler().handle(req);
    require(resp.status >= 200 && resp.status < 600);
  }
  return 0;
}
