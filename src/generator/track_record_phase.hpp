// The write-phase step of the signal track record: every market's point-in-time signal history
// is computed from its written payload and its archived single-contract bars (the structure
// history), its days go into the archive's track_record_day table, and the statistics into
// ff_data/track_record.json. Local first: a stored day whose inputs the payload no longer reaches
// keeps its stored signals, in the table and in the statistics. Runs after the screener and the
// archive step, before config.js; the file and the archive part fail alone with one console line
// each, leaving the other files untouched. Without a readable archive the record is computed
// from the payloads alone (no structure history) and nothing is archived.
#pragma once
#include <filesystem>
#include <vector>

#include "core/json.hpp"
#include "core/payload.hpp"
#include "screener/track_record.hpp"

namespace orvanta::generator {
namespace archive {
class Connection;
}

inline constexpr const char* TRACK_RECORD_FILE = "track_record.json";

// Every market's track record, in `by_cat` order, from its payload and, when given, the archive
// (its contract bars and its stored days).
std::vector<screener::MarketTrackRecord> track_records(const core::PayloadsByCategory& by_cat,
                                                       archive::Connection* archive = nullptr);

// Computes, archives and writes the track record.
void write_track_record_phase(const std::filesystem::path& data_dir, const core::PayloadsByCategory& by_cat);

}  // namespace orvanta::generator
