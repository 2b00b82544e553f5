/*
 * Turns the commodity catalogue into the market list, the code list and the code-to-category map
 * that the COT fetches work from, trimming codes and skipping blank ones in the last two.
 */
#include <set>

#include "core/text.hpp"
#include "market/catalogue.hpp"
#include "sources/cot_rows.hpp"

namespace orvanta::sources {

const std::vector<CotMarket>& catalogue_cot_markets() {
  static const std::vector<CotMarket> markets = [] {
    std::vector<CotMarket> out;
    for (const auto& m : market::COMMODITIES) {
      out.push_back({std::string(m.key), std::string(m.category), std::string(m.cftc_code)});
    }
    return out;
  }();
  return markets;
}

// The set removes codes shared by several markets and leaves them sorted.
std::vector<std::string> wanted_cftc_codes(const std::vector<CotMarket>& markets) {
  std::set<std::string> codes;
  for (const auto& m : markets) {
    auto code = core::strip(m.cftc_code);
    if (!code.empty()) codes.emplace(code);
  }
  return {codes.begin(), codes.end()};
}

// emplace keeps the first entry, so the first market of a shared code sets its category.
std::map<std::string, std::string> code_to_category(const std::vector<CotMarket>& markets) {
  std::map<std::string, std::string> out;
  for (const auto& m : markets) {
    auto code = core::strip(m.cftc_code);
    if (!code.empty()) out.emplace(std::string(code), m.category);
  }
  return out;
}

}  // namespace orvanta::sources
