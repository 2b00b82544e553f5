// The dead-symbol memo (ff_data/yf_dead_symbols.json): loaded, asked about every symbol it
// names, updated and saved, then loaded again as the next refresh would.
#include "core/dates.hpp"
#include "fuzz_support.hpp"
#include "gateway/yahoo_client.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = fuzz::scratch_dir() / "ff_data" / "yf_dead_symbols.json";
  fuzz::write_bytes(path, fuzz::as_text(data, size));
  // A fixed date instead of the clock makes a saved input replay the same way.
  const auto today = *core::parse_iso_date("2026-12-15");

  // Nothing here catches, so an exception thrown over a malformed memo ends the run as a crash.
  gateway::load_dead_memo(path);
  auto memo = gateway::dead_symbols::load(path);
  int asked = 0;
  for (const auto& [symbol, entry] : memo.items()) {
    // Entries 1 to 16 are asked about and the 17th breaks, which bounds the work on a huge memo.
    if (++asked > 16) break;
    (void)gateway::dead_symbols::is_dead(memo, symbol, today);
    (void)gateway::is_dead_symbol(symbol, today);
    (void)gateway::skip_dead_contract(symbol, today);
  }
  (void)gateway::dead_symbols::record_empty(memo, "CLZ25.NYM", std::string("2025-11-20"), today);
  gateway::note_contract_result("NGF26.NYM", std::string("2025-12-29"), false, today);
  gateway::note_contract_result("GCZ25.CMX", std::string("2025-12-29"), true, today);
  // The local memo is saved and read back before save_dead_memo gets the same path.
  gateway::dead_symbols::save(path, memo);
  (void)gateway::dead_symbols::load(path);
  gateway::save_dead_memo(path);
  return 0;
}
