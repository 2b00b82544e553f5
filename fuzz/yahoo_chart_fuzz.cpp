// Yahoo daily chart answers: the chart reader, then the bar and live-row views built from it.
#include <exception>

#include "core/bar.hpp"
#include "fuzz_support.hpp"
#include "gateway/live_quotes.hpp"
#include "gateway/yahoo_api.hpp"
#include "gateway/yahoo_client.hpp"
#include "market/settled_rules.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = fuzz::upstream_answer(fuzz::as_text(data, size));
  gateway::BarTable table;
  try {
    table = gateway::parse_chart_response(response, "CL=F");
  } catch (const std::exception&) {
    return 0;  // rate limited or malformed: the callers' documented failure
  }
  const auto bars = gateway::bars_from_table(table);
  (void)core::series_to_json(market::trim_leading_flat(bars));
  if (auto row = gateway::live_row_from_table(table)) (void)gateway::to_json(*row);
  return 0;
}
