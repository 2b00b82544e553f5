#include "market/catalogue.hpp"
#include "sources/cot.hpp"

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

}  // namespace orvanta::sources
