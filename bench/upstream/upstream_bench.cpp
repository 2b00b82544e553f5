// Reads orvanta-sim's request statistics after one full refresh and prints, per market and in
// total, the chart requests sent against the distinct (symbol, period) pairs they asked for, and
// the refresh's wall time against the time the generator's Yahoo rate cap allows for that many
// requests. bench/upstream/run.sh runs the refresh and calls this with what it measured.
//
//   bench_upstream STATS.json WALL_SECONDS
//
// Output: one "BENCH|..." row per figure (the form scripts/bench collects) and "NOTE|..." lines.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "market/catalogue.hpp"

namespace {

using orvanta::core::json;
namespace market = orvanta::market;

bool is_month_code(char c) {
  for (std::size_t m = 1; m < market::MONTH_CODES.size(); ++m)
    if (market::MONTH_CODES[m] == c) return true;
  return false;
}

// The market a chart symbol belongs to: its continuous symbol, a dated contract
// ROOT + month letter + two-digit year + "." + exchange, or its risk symbol. Empty when none.
std::string market_of(std::string_view symbol) {
  for (const auto& cfg : market::COMMODITIES) {
    if (symbol == cfg.yf_continuous || (!cfg.risk_symbol.empty() && symbol == cfg.risk_symbol))
      return std::string(cfg.key);
    const std::string suffix = "." + std::string(cfg.yf_exchange);
    const std::size_t n = cfg.yf_root.size();
    if (symbol.size() == n + 3 + suffix.size() && symbol.starts_with(cfg.yf_root) && symbol.ends_with(suffix) &&
        is_month_code(symbol[n]) && std::isdigit(static_cast<unsigned char>(symbol[n + 1])) &&
        std::isdigit(static_cast<unsigned char>(symbol[n + 2])))
      return std::string(cfg.key);
  }
  return {};
}

void row(const std::string& figure, double ours, double reference, const std::string& unit,
         const std::string& reference_label, const std::string& better) {
  std::printf("BENCH|upstream|%s|%.6g|%.6g|%s|%s|%s\n", figure.c_str(), ours, reference, unit.c_str(),
              reference_label.c_str(), better.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_upstream STATS.json WALL_SECONDS\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const auto stats = orvanta::core::parse_json(text.str());
  if (!stats || !stats->is_object()) {
    std::cerr << "bench_upstream: cannot read " << argv[1] << "\n";
    return 1;
  }
  const double wall = std::stod(argv[2]);

  struct Count {
    long long requests = 0, pairs = 0;
  };
  std::map<std::string, Count> per_market;
  Count total, unmatched;
  const json charts = stats->value("charts", json::object());
  for (const auto& [symbol, ranges] : charts.items()) {
    const std::string key = market_of(symbol);
    Count& c = key.empty() ? unmatched : per_market[key];
    for (const auto& [range, n] : ranges.items()) {
      c.requests += n.get<long long>();
      c.pairs += 1;
    }
  }
  for (const auto& cfg : market::COMMODITIES) {
    const Count c = per_market[std::string(cfg.key)];
    total.requests += c.requests;
    total.pairs += c.pairs;
    row("chart requests / distinct (symbol, period): " + std::string(cfg.key), c.requests, c.pairs, "requests",
        "distinct pairs", "equal");
  }
  total.requests += unmatched.requests;
  total.pairs += unmatched.pairs;
  if (unmatched.pairs > 0)
    std::printf("NOTE|upstream|%lld chart requests (%lld pairs) for symbols of no catalogue market\n",
                unmatched.requests, unmatched.pairs);
  row("chart requests / distinct (symbol, period): all markets", total.requests, total.pairs, "requests",
      "distinct pairs", "equal");

  // Every Yahoo data request (charts and quote batches) passes the generator's token bucket.
  long long quote_requests = 0;
  const json paths = stats->value("paths", json::object());
  if (paths.contains("/v7/finance/quote")) quote_requests = paths["/v7/finance/quote"].get<long long>();
  const long long yahoo = total.requests + quote_requests;
  const double cap_seconds =
      yahoo > market::YF_GATEWAY_CAPACITY
          ? static_cast<double>(yahoo - market::YF_GATEWAY_CAPACITY) / market::YF_GATEWAY_REFILL_PER_SEC
          : 0.0;
  char label[160];
  std::snprintf(label, sizeof label, "rate cap: %lld Yahoo requests, %d burst + %.0f/s", yahoo,
                market::YF_GATEWAY_CAPACITY, market::YF_GATEWAY_REFILL_PER_SEC);
  row("full refresh wall time", wall, cap_seconds, "s", label, "lower");
  std::printf("NOTE|upstream|sim requests: %lld in total (%lld chart, %lld quote, CFTC %zu resources, BIS %lld), "
              "faults injected %lld\n",
              stats->value("total", 0LL), total.requests, quote_requests,
              stats->value("cftc", json::object()).size(), stats->value("bis", 0LL),
              stats->value("faults_injected", 0LL));
  return 0;
}
