// Yahoo batch quote answers through the gateway: cookie, crumb and quote requests answered by a
// scripted client whose quote body (and status) come from the input.
#include "fuzz_support.hpp"
#include "gateway/gateway.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::upstream_answer(fuzz::as_text(data, size));
  auto client = std::make_shared<fuzz::ScriptedClient>([&](const std::string& url) {
    if (url.find("/getcrumb") != std::string::npos) return fuzz::http_answer(200, "crumb1");
    if (url.find("/v7/finance/quote") != std::string::npos) return answer;
    return fuzz::http_answer(200, "");
  });
  gateway::GatewayOptions options;
  options.capacity = 1000;
  options.refill_per_sec = 1000;
  options.clock = [] { return 0.0; };
  options.wall_clock = [] { return 1.8e9; };
  options.sleep = [](double) {};
  options.random = [] { return 0.5; };
  options.session_factory = [client] { return std::shared_ptr<core::HttpClient>(client); };
  gateway::YahooGateway gw(options);
  gateway::QuoteStatus status;
  const auto quotes = gw.quotes({"GC=F", "^GSPC", "EURUSD=X", "DX-Y.NYB", "CLZ26.NYM"}, gateway::PRIORITY_INTERACTIVE, &status);
  for (const auto& [symbol, row] : quotes) (void)gateway::to_json(row);
  return 0;
}
