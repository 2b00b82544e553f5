// Atomic file replacement for everything under ff_data: write a temporary file in the target's
// folder, force it to disk, give it the target's permission bits and rename it over the target.
#pragma once
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvanta::core {

// Writes through `write_body` into a ".tmp_*.part" file beside `path`, fsyncs, copies the old
// file's permission bits (0644 when new) and renames it over `path`. On any failure the
// temporary file is removed, the previous target stays whole, and the error propagates.
void write_atomic(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& write_body);
void write_atomic(const std::filesystem::path& path, std::string_view content);

// Renames `tmp` over `path`. On Windows a sharing violation (error 5 or 32) is retried up to ten
// times, 0.25 s apart; everywhere else the first failure raises.
void replace_with_retry(const std::filesystem::path& tmp, const std::filesystem::path& path);

// Deletes ".tmp_*.part" files in `folder` older than `max_age_seconds`. Never fails.
void sweep_stale_temp_files(const std::filesystem::path& folder, double max_age_seconds = 3600);
// The same for the progress writer's ".progress_*.tmp" temporaries, which the sweep above leaves
// alone: a progress write lasts milliseconds, so one an hour old was left by a killed writer.
void sweep_stale_progress_temp_files(const std::filesystem::path& folder, double max_age_seconds = 3600);

// Reads a whole file; returns false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out);

// Merges `fields` into the JSON object stored at `path` (missing, unreadable or non-object
// content counts as {}), writing through a private temporary and a rename. Never fails.
// Calls within one process are serialised.
void merge_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& fields);

}  // namespace orvanta::core
