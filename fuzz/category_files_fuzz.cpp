// A previous run's category file (ff_data/data_<slug>.json): loaded as the refresh loads it,
// scanned for the stored seasonal years and COT date, and fed to the market assembly as the
// previous payload, once with no fresh data at all and once beside a small fresh history. The
// payload reader (series read straight into typed rows) must accept exactly what nlohmann's parser
// accepts and write back exactly the text the JSON value writes.
#include <cstdlib>
#include <exception>

#include "core/dates.hpp"
#include "core/payload.hpp"
#include "fuzz_support.hpp"
#include "generator/data_files.hpp"
#include "generator/gates.hpp"
#include "generator/pipeline.hpp"
#include "market/catalogue.hpp"
#include "series/continuous.hpp"
#include "sources/cot.hpp"

using namespace orvanta;
using core::json;

namespace {

generator::MarketEntry fresh_entry(const market::MarketConfig& cfg, bool with_history) {
  generator::MarketEntry entry;
  entry.config = generator::market_config_json(cfg);
  if (with_history) {
    json history = json::array();
    for (int d = 7; d <= 11; ++d)
      history.push_back({{"date", "2026-12-" + std::string(d < 10 ? "0" : "") + std::to_string(d)},
                         {"open", 70.0 + d}, {"high", 71.0 + d}, {"low", 69.0 + d}, {"close", 70.5 + d},
                         {"volume", 1000 * d}});
    entry.continuous_contract = {{"history", history}, {"seasonal_history", history}};
  }
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto dir = fuzz::scratch_dir() / "ff_data";
  const std::string text(fuzz::as_text(data, size));
  fuzz::write_bytes(dir / "data_energy.json", text);

  bool is_object = false;
  const auto payloads = core::parse_category_payloads(text, &is_object);
  const json reference = json::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded() != !payloads) std::abort();
  if (payloads && is_object != reference.is_object()) std::abort();
  if (payloads && is_object) {
    std::string written;
    core::append_category_payloads(written, *payloads);
    if (written != core::dump_json(reference)) std::abort();
  }

  (void)series::detail::scan_stored_seasonal_years(dir);
  (void)sources::detail::scan_stored_cot_date(dir);
  const auto previous = generator::load_existing_market_payloads(dir);

  generator::AssemblyContext ctx;
  ctx.data_dir = dir;
  ctx.board_settled = core::parse_iso_date("2026-12-11");
  ctx.now_et = core::ZonedTime{*core::parse_iso_date("2026-12-14"), 18, 0, 0};
  int assembled = 0;
  for (const auto& [key, payload] : previous) {
    const auto* cfg = market::find_market(key);
    if (!cfg || ++assembled > 2) continue;
    for (bool with_history : {false, true}) {
      try {
        (void)generator::assemble_market(key, fresh_entry(*cfg, with_history), payload, ctx);
      } catch (const std::exception&) {
        // the refresh fails the run with this market's error
      }
    }
  }
  return 0;
}
