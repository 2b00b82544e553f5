// The write-phase step of the signal track record: every market's point-in-time signal history
// is computed from its written payload, its days go into the archive's track_record_day table,
// and the statistics into ff_data/track_record.json. Runs after the screener, the 3/3 log and
// the archive step, before config.js; the file and the archive part fail alone with one console
// line each, leaving the other files untouched.
#pragma once
#include <filesystem>
#include <vector>

#include "core/json.hpp"
#include "core/payload.hpp"
#include "screener/track_record.hpp"

namespace orvanta::generator {

inline constexpr const char* TRACK_RECORD_FILE = "track_record.json";

// Every market's track record, in `by_cat` order.
std::vector<screener::MarketTrackRecord> track_records(const core::PayloadsByCategory& by_cat);

// Computes, archives and writes the track record. `screener_rows` give each market's signals of
// today; the 3/3 periods are read from the log file in `data_dir`.
void write_track_record_phase(const std::filesystem::path& data_dir, const core::PayloadsByCategory& by_cat,
                              const core::json& screener_rows);

}  // namespace orvanta::generator
