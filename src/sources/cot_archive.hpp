// The refresh's side of stored COT: the newest report date in the data files and the decision it
// feeds (fetch a new report or reuse what is stored), the stored series read back from the
// end-of-day archive, and the COT map a refresh hands to its markets.
// Thread safety: the stored date is scanned once per process under a lock; everything else keeps
// no state.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "sources/cot_rows.hpp"

namespace orvanta::sources {

// ---- Refresh decision ------------------------------------------------------------------------

struct CotRefreshStatus {
  bool should_refresh = false;
  std::optional<std::string> stored;
  std::optional<std::string> release_date;
  std::optional<std::string> report_date;
  std::optional<std::string> next_release;
  std::string reason;
};

inline constexpr std::string_view REASON_NO_STORED = "no stored CFTC COT data found";
inline constexpr std::string_view REASON_INVALID_STORED = "stored CFTC date is invalid";
inline constexpr std::string_view REASON_NO_WINDOW = "no CFTC release window has opened yet";
inline constexpr std::string_view REASON_NEW_REPORT = "new weekly CFTC report released";
inline constexpr std::string_view REASON_CURRENT = "stored CFTC COT is current";

// Decision against the newest stored report date (scanned once per process from the data
// files in `data_dir`) and the release calendar at the clock's time.
CotRefreshStatus cot_refresh_status(const std::filesystem::path& data_dir = "ff_data",
                                    const core::Clock& clock = core::system_clock());

// ---- Stored series ---------------------------------------------------------------------------

// Reads one market's stored COT rows (JSON array, ascending by date) from an open archive.
using CotRowsReader = std::function<json(std::string_view market_key)>;
// Opens the archive of a data folder, runs `work` with a reader, closes it. May throw.
using CotArchiveOpener =
    std::function<void(const std::filesystem::path& data_dir, const std::function<void(const CotRowsReader&)>& work)>;

// Code -> `shape(stored rows)` for each market whose code (trimmed) is not yet in the map and
// whose shaped rows are a non-empty array; the first market of a code decides. Without an
// opener, or when the archive fails, what was gathered so far (possibly nothing).
CotJsonMap stored_cot_rows_by_code(const std::filesystem::path& data_dir, const CotArchiveOpener& open_archive,
                                   const std::vector<CotMarket>& markets,
                                   const std::function<json(json rows)>& shape);

// Code -> stored series for each catalogue market with a code not yet in the map. Without an
// opener, or when the archive fails, what was gathered so far (possibly nothing).
CotJsonMap stored_cot_series_by_code(const std::filesystem::path& data_dir = "ff_data",
                                     const CotArchiveOpener& open_archive = {},
                                     const std::vector<CotMarket>& markets = catalogue_cot_markets());

// ---- The refresh's COT map -------------------------------------------------------------------

// Prints the decision line and fetches or reuses the stored series (fetching after all when
// nothing is stored). `fetch` and `stored` are called at most once.
CotJsonMap load_cot_for_refresh(const CotRefreshStatus& status,
                                const std::function<CotJsonMap()>& fetch,
                                const std::function<CotJsonMap()>& stored);
// The same with the real decision, fetch and archive reader.
CotJsonMap load_cot_for_refresh(const std::filesystem::path& data_dir,
                                const CotArchiveOpener& open_archive);

// The market's rows by its code (trimmed); an empty array when it has none.
json cot_series_for(const CotJsonMap& map, std::string_view cftc_code);

namespace detail {
// Newest cot_series date over the data_*.json files of `data_dir` (uncached).
std::optional<std::string> scan_stored_cot_date(const std::filesystem::path& data_dir);
// The decision for a given stored date and New York time.
CotRefreshStatus cot_refresh_decision(const std::optional<std::string>& stored,
                                      const core::ZonedTime& now_et);
// Forgets the per-process stored date and fetched map (tests).
void reset_cot_process_state();
}  // namespace detail

}  // namespace orvanta::sources
