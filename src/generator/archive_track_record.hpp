// The archive's daily signal history (table track_record_day): per market and session day the
// screener signals as they were knowable that day, with a digest of what they were computed
// from. Local-first: a stored day is written again only when its inputs changed, and days the
// in-memory series no longer reach stay as they are.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "generator/archive.hpp"
#include "screener/track_record.hpp"

namespace orvanta::generator::archive {

// Creates the table when missing.
void ensure_track_record_table(Connection& c);

// Stores the days of `market` that carry at least one signal: new days, and stored days whose
// inputs digest differs. Returns the number of rows written.
int write_track_record_days(Connection& c, const screener::MarketTrackRecord& market);

// A market's stored days in date order, each {date, seasonal, cot_hedge, structure, score, inputs}
// with the signals as words ("bullish", "premium", ...) or null.
json read_track_record_days(Connection& c, std::string_view market_key);
std::int64_t count_track_record_days(Connection& c);

// A market's stored days with their signals as values and their digest, for keep_stored_days.
std::vector<screener::StoredTrackDay> read_stored_track_days(Connection& c, std::string_view market_key);

// A market's archived single-contract bars as the structure history reads them: every contract
// with a bar, and of its bars the traded ones (volume of at least 1) and the first one, whatever
// it is (it dates the contract's listing).
std::vector<screener::ArchivedContract> read_archived_contracts(Connection& c, std::string_view market_key);

}  // namespace orvanta::generator::archive
