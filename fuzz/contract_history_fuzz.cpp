// A cached single-contract history (ff_data/contract_history/<symbol>_<period>.json): the API
// service deciding whether it is current (with the upstream failing or answering), and the
// generator summing volume from it.
#include <exception>

#include "app/contract_cache.hpp"
#include "app/contract_history.hpp"
#include "core/dates.hpp"
#include "fuzz_support.hpp"
#include "generator/reconcile.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzz::scratch_dir();
  const std::string symbol = "CLZ26.NYM";
  const auto text = fuzz::as_text(data, size);
  core::FakeClock clock(1.8e9);
  const bool upstream_answers = size % 2 == 1;
  app::ContractHistoryService service(
      root,
      [&](const std::string&, const std::string&, const std::string&) -> std::optional<core::Series> {
        if (!upstream_answers) return std::nullopt;
        core::DailyBar bar;
        bar.date = "2027-01-14";
        bar.open = bar.high = bar.low = bar.close = 70.0;
        bar.volume = 10;
        return core::Series{bar};
      },
      clock);
  const auto file = service.cache_file(symbol, "5y");
  fuzz::write_bytes(file, text);
  (void)generator::cached_contract_volume_from_symbols(root / "ff_data", {symbol, "CLF27.NYM"}, "5y");
  try {
    (void)service.get(symbol, "5y", "interactive");
  } catch (const std::exception&) {
    // the API answers 502 with the error text
  }
  return 0;
}
