/*
 * Chooses between downloading the weekly COT report and reusing rows already on disk, and hands
 * the result on as a map from CFTC code to JSON rows. The newest date found in the data files is
 * weighed against the release calendar to give a status, and load_cot_for_refresh follows that
 * status to either the fetch or the archive. The scanned date is kept for the life of the process
 * behind a mutex, so files written later do not change it until reset_cot_process_state runs.
 */
#include "sources/cot_archive.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/payload.hpp"
#include "core/text.hpp"
#include "sources/cot_calendar.hpp"
#include "sources/cot_client.hpp"

namespace orvanta::sources {
namespace fs = std::filesystem;

// ---- Refresh decision ------------------------------------------------------------------------

namespace {

std::mutex stored_date_mutex;
// An engaged outer value holding an empty inner one means the scan ran and found no date, so an
// empty directory is not scanned again.
std::optional<std::optional<std::string>> stored_date_memo;  // outer: scanned yet

}  // namespace

namespace detail {

// Takes the last row of each payload as its newest, so it depends on rows being stored in
// ascending date order. Files that cannot be read or parsed are skipped, and a directory that
// cannot be opened counts as having nothing stored.
std::optional<std::string> scan_stored_cot_date(const fs::path& data_dir) {
  std::optional<std::string> best;
  core::CategoryFileReader reader;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    auto name = entry.path().filename().string();
    // The prefix and suffix are five characters each, so the minimum of 10 keeps them from
    // overlapping in the name.
    if (name.size() < 10 || name.rfind("data_", 0) != 0 || !name.ends_with(".json")) continue;
    std::string text;
    if (!core::read_file(entry.path(), text)) continue;
    auto payloads = reader.parse(text);
    if (!payloads) continue;
    for (const auto& [key, payload] : *payloads) {
      const core::Rows& cot = payload.cot_rows();
      if (cot.empty()) continue;
      auto d = cot.text(cot.size() - 1, cot.key("date"));
      if (!d) continue;
      // Compared as text, not read as a date: an unreadable newest date must still reach the
      // decision, which answers it with a refresh ("stored CFTC date is invalid").
      std::string date(d->substr(0, 10));
      // Letters sort after digits, so a date such as "n/a" beats "2024-05-14" and is the one
      // returned.
      if (!best || date > *best) best = std::move(date);
    }
  }
  // Any non-empty text sorts above an empty one, so this holds only when every date found was
  // blank.
  if (best && best->empty()) return std::nullopt;
  return best;
}

// The order of the tests matters: the stored date must be present and parse before it is compared,
// and latest must be set before report_date is dereferenced.
CotRefreshStatus cot_refresh_decision(const std::optional<std::string>& stored,
                                      const core::ZonedTime& now_et) {
  CotRefreshStatus s;
  s.stored = stored;
  auto latest = latest_released_cot_report(now_et);
  if (latest) {
    s.release_date = core::iso(latest->release_date);
    s.report_date = core::iso(latest->report_date);
  }
  if (auto next = next_cot_release(now_et)) s.next_release = core::iso(*next);
  if (!stored) {
    s.should_refresh = true;
    s.reason = REASON_NO_STORED;
  } else if (!core::parse_iso_date(*stored)) {
    s.should_refresh = true;
    s.reason = REASON_INVALID_STORED;
  } else if (!latest) {
    s.should_refresh = false;
    s.reason = REASON_NO_WINDOW;
  } else if (*stored < *s.report_date) {
    // ISO dates sort as text in calendar order: stored 2024-05-07 against report 2024-05-14
    // refreshes, while an equal or later stored date is current.
    s.should_refresh = true;
    s.reason = REASON_NEW_REPORT;
  } else {
    s.should_refresh = false;
    s.reason = REASON_CURRENT;
  }
  return s;
}

void reset_cot_process_state() {
  {
    std::lock_guard lock(stored_date_mutex);
    stored_date_memo.reset();
  }
  forget_fetched_cot();
}

}  // namespace detail

CotRefreshStatus cot_refresh_status(const fs::path& data_dir, const core::Clock& clock) {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(stored_date_mutex);
    // The lock is held during the scan, so concurrent first callers wait for one result. The memo
    // is not keyed by directory: the first data_dir scanned answers for later calls too.
    if (!stored_date_memo) stored_date_memo = detail::scan_stored_cot_date(data_dir);
    stored = *stored_date_memo;
  }
  return detail::cot_refresh_decision(stored, cot_now_et(clock));
}

// ---- Stored series ---------------------------------------------------------------------------

CotJsonMap stored_cot_rows_by_code(const fs::path& data_dir, const CotArchiveOpener& open_archive,
                                   const std::vector<CotMarket>& markets,
                                   const std::function<json(json rows)>& shape) {
  CotJsonMap out;
  if (!open_archive) return out;
  try {
    open_archive(data_dir, [&](const CotRowsReader& read) {
      for (const auto& m : markets) {
        std::string code(core::strip(m.cftc_code));
        // The first market that yields rows claims a code; one that yielded none leaves it open
        // for a later market with the same code.
        if (code.empty() || out.count(code)) continue;
        json rows = shape(read(m.key));
        if (rows.is_array() && !rows.empty()) out.emplace(code, std::move(rows));
      }
    });
  } catch (...) {
    // Reading stops at the first failure; what was read so far still serves.
  }
  return out;
}

CotJsonMap stored_cot_series_by_code(const fs::path& data_dir, const CotArchiveOpener& open_archive,
                                     const std::vector<CotMarket>& markets) {
  // With 300 stored rows the oldest 40 are erased from the front. The size check also keeps the
  // subtraction from reaching before the first row.
  return stored_cot_rows_by_code(data_dir, open_archive, markets, [](json rows) {
    // The archive keeps every week it ever received; the series keeps the last 260, as a
    // fetched one does, so the chart's span does not change between refreshes.
    if (rows.is_array() && rows.size() > static_cast<size_t>(CFTC_MAX_ROWS_PER_CODE))
      rows.erase(rows.begin(), rows.end() - CFTC_MAX_ROWS_PER_CODE);
    return rows;
  });
}

// ---- The refresh's COT map -------------------------------------------------------------------

CotJsonMap load_cot_for_refresh(const CotRefreshStatus& status, const std::function<CotJsonMap()>& fetch,
                                const std::function<CotJsonMap()>& stored) {
  if (status.should_refresh) {
    std::string suffix = status.release_date && status.report_date
                             ? fmt::format(" (release {}, report date {})", *status.release_date, *status.report_date)
                             : fmt::format(" ({})", status.reason);
    core::line(fmt::format("-> Loading CFTC COT report{}...", suffix));
    return fetch();
  }
  std::string next = status.next_release
                         ? fmt::format("; next release {} after {:02d}:{:02d} ET", *status.next_release,
                                       CFTC_COT_RELEASE_TIME_ET.hour, CFTC_COT_RELEASE_TIME_ET.minute)
                         : std::string();
  core::line(fmt::format("-> CFTC COT report: reusing stored data ({}{})", status.reason, next));
  auto map = stored();
  // An empty map means the archive gave no rows despite the stored date, so the fetch runs even
  // though the status advised against it.
  if (!map.empty()) return map;
  core::gen_info("no stored COT found, fetching instead");
  return fetch();
}

CotJsonMap load_cot_for_refresh(const fs::path& data_dir, const CotArchiveOpener& open_archive) {
  // Both sources are passed as callables, so the archive is not opened when a refresh is due and
  // nothing is downloaded when stored rows suffice.
  return load_cot_for_refresh(
      cot_refresh_status(data_dir), [] { return to_json(fetch_cftc_cot()); },
      [&] { return stored_cot_series_by_code(data_dir, open_archive); });
}

// A blank or unknown code, or a value that is not an array, gives an empty array, so callers can
// iterate without checking.
json cot_series_for(const CotJsonMap& map, std::string_view cftc_code) {
  auto code = core::strip(cftc_code);
  if (code.empty()) return json::array();
  auto it = map.find(std::string(code));
  if (it == map.end() || !it->second.is_array()) return json::array();
  return it->second;
}

}  // namespace orvanta::sources
