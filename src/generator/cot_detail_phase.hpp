// The write-phase step of the COT trader groups: the gathered group rows go into the archive's
// cot_detail table and, with the COT index of every group, into ff_data/cot_detail.json. Runs
// before config.js; both parts fail alone with one console line, leaving the dashboard's other
// files untouched.
#pragma once
#include <filesystem>

#include "core/json.hpp"
#include "generator/pipeline.hpp"

namespace orvanta::generator {

inline constexpr const char* COT_DETAIL_FILE = "cot_detail.json";

// The cot_detail.json document of a data set: {"reports", "index_weeks", "extreme", "markets"},
// markets in data set order, only those with group rows.
json cot_detail_document(const DataSet& dataset);

// Archives every market's group rows (one transaction) and writes cot_detail.json through the
// atomic write.
void write_cot_detail_phase(const DataSet& dataset, const std::filesystem::path& data_dir);

}  // namespace orvanta::generator
