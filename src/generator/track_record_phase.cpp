#include "generator/track_record_phase.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "generator/archive_track_record.hpp"
#include "generator/pipeline.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

std::vector<screener::MarketTrackRecord> track_records(const core::PayloadsByCategory& by_cat) {
  std::vector<screener::MarketTrackRecord> out;
  for (const auto& [category, payloads] : by_cat)
    for (const auto& [key, payload] : payloads)
      out.push_back(screener::market_track_record(screener::track_record_input(key, payload)));
  return out;
}

void write_track_record_phase(const fs::path& data_dir, const core::PayloadsByCategory& by_cat,
                              const json& screener_rows) {
  std::vector<screener::MarketTrackRecord> records;
  try {
    records = track_records(by_cat);
    const json log = read_three_three_log(data_dir / "three_three_log.json");
    const json doc = screener::track_record_document(records, screener_rows, log);
    const fs::path path = data_dir / TRACK_RECORD_FILE;
    core::write_atomic(path, [&](std::ostream& os) { core::write_json(os, doc); });
    core::gen_ok(fmt::format("{}  ({} markets · signal track record)", path.string(), doc["markets"].size()));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{} not written ({})", TRACK_RECORD_FILE, e.what()));
    return;
  }
  try {
    int written = 0;
    archive::connect(data_dir / "orvanta.db", [&](archive::Connection& c) {
      for (const auto& m : records) written += archive::write_track_record_days(c, m);
    });
    core::gen_ok(fmt::format("{}  (SQLite archive: {} signal days written)", (data_dir / "orvanta.db").string(),
                             archive::with_thousands(written)));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("signal history not archived ({})", e.what()));
  }
}

}  // namespace orvanta::generator
