/*
 * Builds the signal track record in two guarded steps that share one list of records. The first
 * opens the archive, computes each market's record with its archived contracts and stored days,
 * and writes the day rows back. The second turns the records into a JSON document and writes it
 * atomically. If the first step throws, the second recomputes the records from the payloads alone,
 * so the document never mixes the two kinds.
 */
#include "generator/track_record_phase.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "generator/archive_track_record.hpp"
#include "generator/pipeline.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

std::vector<screener::MarketTrackRecord> track_records(const core::PayloadsByCategory& by_cat,
                                                       archive::Connection* archive) {
  std::vector<screener::MarketTrackRecord> out;
  for (const auto& [category, payloads] : by_cat)
    for (const auto& [key, payload] : payloads) {
      std::vector<screener::ArchivedContract> contracts;
      // Without an archive the list stays empty, and the record is computed from the payload only.
      if (archive) contracts = archive::read_archived_contracts(*archive, key);
      out.push_back(screener::market_track_record(screener::track_record_input(key, payload, std::move(contracts))));
      // Has to follow the push_back, because it adjusts the new record in place through
      // out.back().
      if (archive) screener::keep_stored_days(out.back(), archive::read_stored_track_days(*archive, key));
    }
  return out;
}

void write_track_record_phase(const fs::path& data_dir, const core::PayloadsByCategory& by_cat) {
  std::vector<screener::MarketTrackRecord> records;
  bool archived = false;
  int written = 0;
  const fs::path db = data_dir / "orvanta.db";
  try {
    // One transaction: the days are read, computed and written against one state of the table.
    archive::connect(db, [&](archive::Connection& c) {
      records = track_records(by_cat, &c);
      for (const auto& m : records) written += archive::write_track_record_days(c, m);
    });
    // Reached only when connect has returned, so a throw while reading, computing or writing
    // leaves the flag false and sends the second step to the payload-only path.
    archived = true;
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("signal history not archived ({})", e.what()));
    records.clear();
  }
  if (archived)
    core::gen_ok(fmt::format("{}  (SQLite archive: {} signal days written)", db.string(), archive::with_thousands(written)));
  try {
    // Sits inside the second try block, so a failure of the recomputation also ends as a warning.
    if (!archived) records = track_records(by_cat);
    const json doc = screener::track_record_document(records);
    const fs::path path = data_dir / TRACK_RECORD_FILE;
    core::write_atomic(path, [&](std::ostream& os) { core::write_json(os, doc); });
    core::gen_ok(fmt::format("{}  ({} markets · signal track record)", path.string(), doc["markets"].size()));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{} not written ({})", TRACK_RECORD_FILE, e.what()));
  }
}

}  // namespace orvanta::generator
