// BIS policy-rate CSV answers: parsed, turned into the fxRates block, merged with nothing stored.
#include <exception>

#include "fuzz_support.hpp"
#include "sources/policy_rates.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::upstream_answer(fuzz::as_text(data, size));
  fuzz::ScriptedClient client([&](const std::string&) { return answer; });
  const auto today = core::parse_iso_date("2026-12-15");
  const auto fetched = sources::fetch_fx_rates(client, 30.0, today);
  (void)sources::fx_rates_for_config(fetched, std::nullopt);
  // The parser straight on the text too (the fetch may stop early on a status).
  try {
    (void)sources::to_json(sources::build_rates(sources::parse_bis_csv(answer.body)));
  } catch (const std::exception&) {
    // fetch_fx_rates turns this into "no fxRates"
  }
  return 0;
}
