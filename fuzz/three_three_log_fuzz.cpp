// The stored 3/3 log (ff_data/three_three_log.json): read as the refresh reads it and merged
// into the next log for markets with and without an open alignment.
#include <exception>

#include "fuzz_support.hpp"
#include "generator/pipeline.hpp"
#include "screener/three_three.hpp"

using namespace orvanta;
using core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::scratch_dir() / "ff_data" / "three_three_log.json";
  fuzz::write_bytes(path, fuzz::as_text(data, size));
  const json previous = generator::read_three_three_log(path);

  // Every market the stored log names (a few), in one category, with an empty payload.
  json markets = json::object();
  json rows = json::array();
  int n = 0;
  for (const auto& [key, entry] : previous.items()) {
    if (++n > 4) break;
    markets[key] = json::object();
    rows.push_back({{"key", key}, {"score", n % 3 == 0 ? 0 : (n % 2 ? 3 : -3)}});
  }
  const json by_cat = {{"Energy", markets}};
  try {
    const json log = screener::build_three_three_log(by_cat, rows, previous, std::string("2026-12-15"));
    screener::write_three_three_log(path, log);
  } catch (const std::exception&) {
    // a malformed stored entry fails the 3/3 log alone
  }
  return 0;
}
