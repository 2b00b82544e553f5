/*
 * Turns the COT group rows gathered for each market into archive rows and one JSON document. The
 * two outputs are built separately from the same read-only data set, so the JSON never depends on
 * what the archive holds. For the document, a market's rows are parsed into a typed detail and
 * then rendered with its CFTC code and category.
 */
#include "generator/cot_detail_phase.hpp"

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "generator/archive.hpp"
#include "market/catalogue.hpp"
#include "sources/cot_detail.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

json cot_detail_document(const DataSet& dataset) {
  json doc = json::object();
  doc["reports"] = sources::cot_detail_reports_json();
  doc["index_weeks"] = json::array({sources::COT_INDEX_SHORT_WEEKS, sources::COT_INDEX_LONG_WEEKS});
  doc["extreme"] = json{{"high", sources::COT_INDEX_EXTREME_HIGH}, {"low", sources::COT_INDEX_EXTREME_LOW}};
  // Starts as an object so that a data set without usable rows yields {} and not null.
  json markets = json::object();
  for (const auto& [key, entry] : dataset) {
    if (!entry.cot_detail.is_array() || entry.cot_detail.empty()) continue;
    const sources::CotDetail detail = sources::cot_detail_from_rows(entry.cot_detail);
    // A non-empty array can still parse to an empty detail, hence the second check.
    if (detail.empty()) continue;
    const json& cfg = entry.config;
    // value() throws on a non-object, so is_object() goes first; a missing, null or non-string
    // code falls back to the catalogue.
    const std::string code = cfg.is_object() && cfg.value("cftc_code", json(nullptr)).is_string()
                                 ? cfg["cftc_code"].get<std::string>()
                                 : std::string(market::market_config(key).cftc_code);
    const std::string category = cfg.is_object() && cfg.value("category", json(nullptr)).is_string()
                                     ? cfg["category"].get<std::string>()
                                     : std::string(market::market_config(key).category);
    markets[key] = sources::cot_detail_market_json(detail, code, category);
  }
  doc["markets"] = std::move(markets);
  return doc;
}

void write_cot_detail_phase(const DataSet& dataset, const fs::path& data_dir) {
  try {
    int64_t rows = 0;
    archive::connect(data_dir / "orvanta.db", [&](archive::Connection& c) {
      for (const auto& [key, entry] : dataset) archive::write_cot_detail(c, key, entry.cot_detail);
      // Counted after the loop on the same connection: the table's total, not just this run's
      // rows.
      rows = archive::count_cot_detail(c);
    });
    core::gen_ok(fmt::format("{}  (SQLite archive: {} COT group rows)", (data_dir / "orvanta.db").string(),
                             archive::with_thousands(rows)));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("COT groups not archived ({})", e.what()));
  }
  try {
    // Built before write_atomic is called, so an exception here leaves the existing file alone.
    const json doc = cot_detail_document(dataset);
    const fs::path path = data_dir / COT_DETAIL_FILE;
    core::write_atomic(path, [&](std::ostream& os) { core::write_json(os, doc); });
    core::gen_ok(fmt::format("{}  ({} markets · COT groups and index)", path.string(), doc["markets"].size()));
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{} not written ({})", COT_DETAIL_FILE, e.what()));
  }
}

}  // namespace orvanta::generator
