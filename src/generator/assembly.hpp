// One market's assembly in the write phase: its gathered entry and its previous payload (the
// stored local copy) become the payload written to its category file, its index entry and its
// data_quality.json record. Each payload part (contracts, continuous contract with its price,
// seasonal and volume series, open interest, spread, COT, specs, roll dates) is chosen
// local-first by its own function, next to the reading of its stored side.
//
// Owns: the per-part choices and the market's quality record. Reads the catalogue, the contract
// specifications and calendar, the local-first gates, the reconciliation and the single-contract
// volume cache in the data folder. Must not call: any fetcher, the archive, or a writer of
// ff_data (writing is data_files.cpp's). Thread safety: no shared state; callers assemble one
// market at a time on the write phase's thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "generator/pipeline.hpp"

namespace orvanta::generator {

// One market as the write phase assembles it.
struct AssembledMarket {
  json index_entry;       // display_name, category, slug
  core::Payload payload;  // the MarketPayload written to the category file
  json quality;           // the market's entry of data_quality.json
};

// Inputs of one market's assembly besides its gathered entry.
struct AssemblyContext {
  std::filesystem::path data_dir;
  std::optional<core::Days> board_settled;  // cut-off of every written series
  core::ZonedTime now_et;                   // New York time for the unsettled-tail rule
};

AssembledMarket assemble_market(const std::string& key, const MarketEntry& entry, const json& previous,
                                const AssemblyContext& ctx);
// The same, taking the gathered entry and the stored payload: their series are moved into the
// result.
AssembledMarket assemble_market(const std::string& key, MarketEntry&& entry, core::Payload&& previous,
                                const AssemblyContext& ctx);

// Moves "history", "total_volume_series" and "seasonal_history" arrays found in the entry's
// continuous_contract JSON into its Rows (where those are still empty).
void adopt_json_series(MarketEntry& entry);

}  // namespace orvanta::generator
