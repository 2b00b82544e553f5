/*
 * Decides whether the CFTC COT report is due, fetches and parses it, and otherwise serves stored
 * rows. The release calendar and the newest stored date feed cot_refresh_decision, and
 * load_cot_for_refresh turns its answer into a fetch or an archive read. A fetch queries the
 * reporting datasets, picks one series per market code by category preference, and turns to the
 * weekly text file when that yields nothing. Both sources pass through finish_cot_result, which
 * orders, deduplicates and caps the rows. Two memos behind state_mutex, the stored date and the
 * fetched map, last until they are reset.
 */
#include "sources/cot.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/http.hpp"
#include "core/upstream.hpp"
#include "sources/csv.hpp"
#include "core/text.hpp"

namespace orvanta::sources {
namespace fs = std::filesystem;
using date::days;

// ---- Records ---------------------------------------------------------------------------------

json to_json(const CotRow& r) {
  json j = json::object();
  j["date"] = r.date;
  j["oi"] = r.oi ? json(*r.oi) : json(nullptr);
  j["cot_net"] = r.cot_net;
  j["cot_long"] = r.cot_long;
  j["cot_short"] = r.cot_short;
  j["cot_label"] = r.cot_label;
  j["cot_report"] = r.cot_report;
  j["market"] = r.market;
  // The comm_ keys repeat the cot_ values, so readers of either set of names see the same numbers.
  j["comm_net"] = r.cot_net;
  j["comm_long"] = r.cot_long;
  j["comm_short"] = r.cot_short;
  return j;
}

CotJsonMap to_json(const CotSeriesMap& map) {
  CotJsonMap out;
  for (const auto& [code, series] : map) {
    json rows = json::array();
    for (const auto& row : series) rows.push_back(to_json(row));
    out.emplace(code, std::move(rows));
  }
  return out;
}

// ---- Datasets and preference -----------------------------------------------------------------

std::vector<CftcDataset> dataset_order_for(std::string_view category) {
  // The result starts with the category's preferred datasets in their order and ends with the
  // remaining ones in table order, so a market missing from its preferred datasets can still be
  // found elsewhere. A category without an entry uses the default preference.
  std::vector<std::string_view> preferred(DEFAULT_CFTC_PREFERENCE.begin(), DEFAULT_CFTC_PREFERENCE.end());
  for (const auto& p : CFTC_CATEGORY_PREFERENCE) {
    if (p.category == category) {
      preferred.assign(p.datasets.begin(), p.datasets.end());
      break;
    }
  }
  std::vector<CftcDataset> order;
  for (auto name : preferred) {
    for (const auto& d : CFTC_DATASETS) {
      if (d.name == name) order.push_back(d);
    }
  }
  for (const auto& d : CFTC_DATASETS) {
    if (std::find(preferred.begin(), preferred.end(), d.name) == preferred.end()) order.push_back(d);
  }
  return order;
}

std::vector<std::string> wanted_cftc_codes(const std::vector<CotMarket>& markets) {
  std::set<std::string> codes;
  for (const auto& m : markets) {
    auto code = core::strip(m.cftc_code);
    if (!code.empty()) codes.emplace(code);
  }
  return {codes.begin(), codes.end()};
}

std::map<std::string, std::string> code_to_category(const std::vector<CotMarket>& markets) {
  std::map<std::string, std::string> out;
  for (const auto& m : markets) {
    auto code = core::strip(m.cftc_code);
    // emplace keeps the first entry, so when two markets share a code the category of the earlier
    // one decides.
    if (!code.empty()) out.emplace(std::string(code), m.category);
  }
  return out;
}

// ---- Parsing helpers -------------------------------------------------------------------------

std::optional<long long> to_int(std::string_view text) {
  // Thousands separators are dropped and fractions cut towards zero: "1,234.9" gives 1234.
  std::string s;
  for (char c : core::strip(text)) {
    if (c != ',') s.push_back(c);
  }
  auto v = parse_decimal(s);
  if (!v) return std::nullopt;
  double t = std::trunc(*v);
  // The bound lies just inside the long long range of about 9.22e18, because casting a double
  // beyond that range is undefined.
  if (t < -9.0e18 || t > 9.0e18) return std::nullopt;
  return static_cast<long long>(t);
}

std::optional<long long> to_int(const json& value) {
  if (value.is_string()) return to_int(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number_integer()) return core::json_whole_int(value);
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v) || std::abs(v) > 9.0e18) return std::nullopt;
    return static_cast<long long>(std::trunc(v));
  }
  // Null, booleans and containers are not counts. parse_cftc_dataset_rows drops a row whose long
  // or short position ends here.
  return std::nullopt;
}

namespace {

std::optional<int> digits(std::string_view t) {
  // Four digits at most keep the int far from overflow, and the digit test below also refuses
  // signs and blanks.
  if (t.empty() || t.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Accepts month/day/year and ISO text and returns plain ISO: "1/6/2026" and "2026-01-06T00:00:00"
// both give "2026-01-06". Later code compares these results as text, which matches date order only
// in this form.
std::optional<std::string> parse_cftc_date(std::string_view value) {
  std::string s;
  for (char c : core::strip(value)) {
    if (c != '"') s.push_back(c);
  }
  // Removing the quotes can uncover blanks that stood inside them, so the text is stripped a
  // second time.
  s = std::string(core::strip(s));
  if (auto t = s.find('T'); t != std::string::npos) s.resize(t);
  if (s.empty()) return std::nullopt;
  if (std::count(s.begin(), s.end(), '/') == 2) {
    auto a = s.find('/');
    auto b = s.find('/', a + 1);
    auto m = digits(std::string_view(s).substr(0, a));
    auto d = digits(std::string_view(s).substr(a + 1, b - a - 1));
    auto y = std::string_view(s).substr(b + 1);
    // The year is copied into the result as text, so it must have exactly four digits. Month and
    // day are only known to be numbers here, and their range is left to parse_iso_date.
    if (!m || !d || y.size() != 4 || !digits(y)) return std::nullopt;
    auto text = fmt::format("{}-{:02d}-{:02d}", y, *m, *d);
    if (!core::parse_iso_date(text)) return std::nullopt;
    return text;
  }
  // The length test comes first so that positions 4 and 7 exist.
  if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
    auto text = s.substr(0, 10);
    if (!core::parse_iso_date(text)) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// ---- Release calendar ------------------------------------------------------------------------

namespace {

std::vector<core::Days> known_release_dates() {
  // Month -> release days of the 2026 calendar.
  static constexpr std::array<std::array<int, 6>, 12> days_2026{{
      {5, 9, 16, 23, 30},
      {6, 13, 20, 27},
      {6, 13, 20, 27},
      {3, 10, 17, 24},
      {1, 8, 15, 22, 29},
      {5, 12, 22, 26},
      {6, 10, 17, 24, 31},
      {7, 14, 21, 28},
      {4, 11, 18, 25},
      {2, 9, 16, 23, 30},
      {6, 16, 20, 30},
      {4, 11, 18, 28},
  }};
  std::vector<core::Days> out;
  for (unsigned m = 1; m <= 12; ++m) {
    for (int d : days_2026[m - 1]) {
      // Unfilled slots of a month are zero-initialised, so a 0 ends its list: January has five
      // days and one empty slot.
      if (d == 0) break;
      out.emplace_back(date::year{2026} / date::month{m} / date::day{static_cast<unsigned>(d)});
    }
  }
  return out;
}

// The release minute itself counts as released. The latest and next lookups share this test, so a
// release dated today is in exactly one of them.
bool at_or_after_release_time(const core::ZonedTime& now) {
  return now.hour > CFTC_COT_RELEASE_TIME_ET.hour ||
         (now.hour == CFTC_COT_RELEASE_TIME_ET.hour && now.minute >= CFTC_COT_RELEASE_TIME_ET.minute);
}

int year_of(core::Days d) { return static_cast<int>(date::year_month_day{d}.year()); }

}  // namespace

// Filled during static initialisation, so initialisers in other source files must not depend on
// it.
const std::vector<core::Days> CFTC_KNOWN_RELEASE_DATES = known_release_dates();

core::ZonedTime cot_now_et(const core::Clock& clock) {
  double now = clock.now();
  try {
    return core::in_zone(now, "America/New_York");
  } catch (const std::exception&) {
    // No time-zone database: Eastern Standard Time all year.
    auto secs = static_cast<long long>(std::floor(now)) - 5 * 3600;
    // Rounds down also before 1970, which keeps rest between 0 and 86399. For secs = -1 this gives
    // day -1 and 23:59:59, where plain division would give day 0 and a negative time.
    long long day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rest = secs - day * 86400;
    return core::ZonedTime{core::Days{days{day}}, static_cast<int>(rest / 3600),
                           static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
  }
}

std::vector<core::Days> cot_release_dates_for_year(int year) {
  std::vector<core::Days> out;
  for (auto d : CFTC_KNOWN_RELEASE_DATES) {
    if (year_of(d) == year) out.push_back(d);
  }
  // One known date makes the list count as the whole year, so a year must be entered completely.
  // Other years assume a release every Friday: 2027 starts with 1 January, then 8 January.
  if (!out.empty()) return out;
  core::Days d{date::year{year} / date::January / date::Friday[1]};
  for (; year_of(d) == year; d += days{7}) out.push_back(d);
  return out;
}

core::Days cot_report_date_for_release(core::Days release) {
  // Steps back 0 to 6 days to the latest day with weekday index 1. The second modulo is needed
  // because (0 - 1) % 7 is -1 in C++; adding 7 turns it into 6.
  int back = ((core::weekday_index(release) - 1) % 7 + 7) % 7;
  return release - days{back};
}

std::vector<CotRelease> released_cot_reports(const core::ZonedTime& now) {
  int year = year_of(now.date);
  std::vector<CotRelease> out;
  // The neighbouring year matters around New Year: on 2 January 2026 no 2026 release is out yet,
  // and the latest one is Friday 26 December 2025.
  for (int y = year - 1; y <= year + 1; ++y) {
    for (auto d : cot_release_dates_for_year(y)) {
      if (d < now.date || (d == now.date && at_or_after_release_time(now)))
        out.push_back({d, cot_report_date_for_release(d)});
    }
  }
  // latest_released_cot_report takes the last element, so the order is part of the result.
  std::sort(out.begin(), out.end(),
            [](const CotRelease& a, const CotRelease& b) { return a.release_date < b.release_date; });
  return out;
}

std::optional<CotRelease> latest_released_cot_report(const core::ZonedTime& now) {
  auto all = released_cot_reports(now);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::optional<core::Days> next_cot_release(const core::ZonedTime& now) {
  int year = year_of(now.date);
  std::optional<core::Days> best;
  // After the release of 28 December 2026, the next one comes from the following year's list, 1
  // January 2027.
  for (int y = year - 1; y <= year + 1; ++y) {
    for (auto d : cot_release_dates_for_year(y)) {
      bool upcoming = d > now.date || (d == now.date && !at_or_after_release_time(now));
      if (upcoming && (!best || d < *best)) best = d;
    }
  }
  return best;
}

// ---- Refresh decision ------------------------------------------------------------------------

namespace {

std::mutex state_mutex;
// A set outer value around an empty inner one means the scan ran and found nothing, so the
// directory is not read again.
std::optional<std::optional<std::string>> stored_date_memo;  // outer: scanned yet
// fetch_cftc_cot hands out references to this map. Once set it is not replaced, only cleared by
// reset_cot_process_state.
std::optional<CotSeriesMap> fetched_memo;

}  // namespace

namespace detail {

std::optional<std::string> scan_stored_cot_date(const fs::path& data_dir) {
  std::optional<std::string> best;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  // A directory that cannot be opened counts as holding no data, which later leads to a refresh
  // and not to an error.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    auto name = entry.path().filename().string();
    // "data_" and ".json" have five characters each, so a shorter name cannot contain both without
    // overlap.
    if (name.size() < 10 || name.rfind("data_", 0) != 0 || !name.ends_with(".json")) continue;
    std::string text;
    if (!core::read_file(entry.path(), text)) continue;
    auto doc = core::parse_json(text);
    if (!doc || !doc->is_object()) continue;
    for (const auto& [key, payload] : doc->items()) {
      if (!payload.is_object()) continue;
      auto it_cot = payload.find("cot_series");
      if (it_cot == payload.end() || !it_cot->is_array() || it_cot->empty()) continue;
      // Only the last row is looked at, so a stored series has to run from oldest to newest.
      const auto& last = it_cot->back();
      if (!last.is_object()) continue;
      auto d = core::get_string(last, "date");
      if (!d) continue;
      auto date = d->substr(0, 10);
      // The newest date over the files wins, compared as text. Malformed text can win as well, and
      // cot_refresh_decision then reports it as invalid and asks for a refresh.
      if (!best || date > *best) best = date;
    }
  }
  if (best && best->empty()) return std::nullopt;
  return best;
}

// Stored data is checked before the calendar, so missing or unreadable data asks for a refresh
// even when no release is known. After that, a stored "2026-01-06" against a report date of
// "2026-01-13" means a new report, and an equal or later stored date is current. The report date
// is read only after the test for a missing release, since it is set just when one exists.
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
    s.should_refresh = true;
    s.reason = REASON_NEW_REPORT;
  } else {
    s.should_refresh = false;
    s.reason = REASON_CURRENT;
  }
  return s;
}

// Clearing fetched_memo ends the life of the map that fetch_cftc_cot returned by reference, so no
// caller may still be using one.
void reset_cot_process_state() {
  std::lock_guard lock(state_mutex);
  stored_date_memo.reset();
  fetched_memo.reset();
}

}  // namespace detail

CotRefreshStatus cot_refresh_status(const fs::path& data_dir, const core::Clock& clock) {
  std::optional<std::string> stored;
  {
    // The scan runs under the lock so that simultaneous callers share one pass over the files. The
    // first call's directory and date then hold for the process, even if files change later.
    std::lock_guard lock(state_mutex);
    if (!stored_date_memo) stored_date_memo = detail::scan_stored_cot_date(data_dir);
    stored = *stored_date_memo;
  }
  return detail::cot_refresh_decision(stored, cot_now_et(clock));
}

// ---- Fetching --------------------------------------------------------------------------------

core::HttpClient& https_context() {
  // The plain client reads the program's CA bundle (ORVANTA_CA_BUNDLE) when one is provided
  // and the system trust store otherwise; every request names its own User-Agent.
  static std::unique_ptr<core::HttpClient> client = core::make_plain_client(std::string(CFTC_USER_AGENT));
  return *client;
}

namespace {

// Query component in form encoding (blanks as "+").
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') out.push_back('+');
    else out += core::url_encode(std::string_view(&c, 1));
  }
  return out;
}

// A server can answer with a web page and a success status. Neither JSON rows nor the report file
// starts with "<", so the first character that is not blank tells them apart.
bool looks_like_html(std::string_view body) {
  auto t = core::strip(body);
  return !t.empty() && t.front() == '<';
}

std::optional<std::string> text_field(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  auto t = core::strip(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

CotRow make_row(std::string date, std::optional<long long> oi, long long lng, long long sht,
                std::string_view label, std::string_view report, std::string market) {
  CotRow r;
  r.date = std::move(date);
  r.oi = oi;
  r.cot_long = lng;
  r.cot_short = sht;
  // Net is derived here for both sources, so it agrees with the two positions: 1200 long and 1500
  // short give -300.
  r.cot_net = lng - sht;
  r.cot_label = label;
  r.cot_report = report;
  r.market = std::move(market);
  return r;
}

}  // namespace

namespace detail {

std::string get_public_text(core::HttpClient& client, const std::string& url, std::string_view user_agent,
                            double timeout_seconds) {
  core::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(user_agent));
  req.timeout_seconds = timeout_seconds;
  auto res = client.get(req);
  // Status 0 means that no HTTP answer came, so the transport's own message is reported. Throwing
  // lets the callers log the failure and go on to another dataset or source.
  if (res.status == 0) throw std::runtime_error(res.error.empty() ? "no answer" : res.error);
  if (!res.ok()) throw std::runtime_error(fmt::format("HTTP {}", res.status));
  return drop_invalid_utf8(res.body);
}

CotSeriesMap parse_cftc_dataset_rows(const CftcDataset& dataset, const json& rows) {
  CotSeriesMap out;
  if (!rows.is_array()) return out;
  const std::string long_field(dataset.long_field), short_field(dataset.short_field);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto code = text_field(row, "cftc_contract_market_code");
    auto date_text = text_field(row, "report_date_as_yyyy_mm_dd");
    auto date = date_text ? parse_cftc_date(*date_text) : std::nullopt;
    auto field = [&](const std::string& key) -> std::optional<long long> {
      auto it = row.find(key);
      return it == row.end() ? std::nullopt : to_int(*it);
    };
    auto lng = field(long_field);
    auto sht = field(short_field);
    // Code, date and both positions are required, while open interest may be missing and then
    // stays unset.
    if (!code || !date || !lng || !sht) continue;
    // The name falls back from the contract name to the market and exchange name and finally to
    // the code, so it is filled either way.
    auto market = text_field(row, "contract_market_name");
    if (!market) market = text_field(row, "market_and_exchange_names");
    out[*code].push_back(make_row(*date, field("open_interest_all"), *lng, *sht, dataset.label,
                                  dataset.name, market ? *market : *code));
  }
  return out;
}

namespace {

// Leading columns of the weekly disaggregated futures-only file, which has no header line (the
// yearly files carry the same columns with a header).
constexpr std::array<std::string_view, 10> LEGACY_FILE_COLUMNS{
    "Market_and_Exchange_Names", "As_of_Date_In_Form_YYMMDD", "Report_Date_as_YYYY-MM-DD",
    "CFTC_Contract_Market_Code", "CFTC_Market_Code", "CFTC_Region_Code", "CFTC_Commodity_Code",
    "Open_Interest_All", "Prod_Merc_Positions_Long_All", "Prod_Merc_Positions_Short_All"};

struct LegacyColumns {
  size_t code, date, oi, lng, sht;
};
// The largest size_t lies beyond the end of a row, so the cell helper reads such a column as empty
// text and needs no special case.
constexpr size_t NO_COLUMN = static_cast<size_t>(-1);

std::optional<size_t> column_index(const CsvRow& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (core::strip(header[i]) == name) return i;
  }
  return std::nullopt;
}

}  // namespace

CotSeriesMap parse_cftc_legacy_txt(std::string_view text, const std::vector<CotMarket>& markets,
                                   LegacyLayout* layout) {
  auto rows = parse_csv(text);
  CotSeriesMap out;
  if (rows.empty()) return out;
  LegacyColumns cols{};
  size_t first = 0;
  // The code column's name in the first row is what marks a header. Without it the first row is
  // data already, and first stays 0.
  if (column_index(rows[0], "CFTC_Contract_Market_Code")) {
    const auto& h = rows[0];
    auto code = column_index(h, "CFTC_Contract_Market_Code");
    auto date = column_index(h, "Report_Date_as_YYYY-MM-DD");
    // The report date appears under either of two column names, and parse_cftc_date reads both
    // formats.
    if (!date) date = column_index(h, "Report_Date_as_MM_DD_YYYY");
    auto oi = column_index(h, "Open_Interest_All");
    auto lng = column_index(h, "Prod_Merc_Positions_Long_All");
    auto sht = column_index(h, "Prod_Merc_Positions_Short_All");
    if (!date || !lng || !sht)
      throw std::runtime_error("legacy file header lacks a report date or position column");
    // Open interest is optional: without its column the rows still carry the positions.
    cols = {*code, *date, oi ? *oi : NO_COLUMN, *lng, *sht};
    first = 1;
    if (layout) *layout = oi ? LegacyLayout::Header : LegacyLayout::HeaderWithoutOpenInterest;
  } else {
    if (layout) *layout = LegacyLayout::ColumnOrder;
    // Positions are looked up by name in LEGACY_FILE_COLUMNS, so that table alone defines the
    // order: date 2, code 3, open interest 7, long 8, short 9.
    auto at = [](std::string_view name) {
      return static_cast<size_t>(std::find(LEGACY_FILE_COLUMNS.begin(), LEGACY_FILE_COLUMNS.end(), name) -
                                 LEGACY_FILE_COLUMNS.begin());
    };
    cols = {at("CFTC_Contract_Market_Code"), at("Report_Date_as_YYYY-MM-DD"), at("Open_Interest_All"),
            at("Prod_Merc_Positions_Long_All"), at("Prod_Merc_Positions_Short_All")};
  }
  // The file carries the producer/merchant cohort only, the commercial side of physical
  // commodities alone: catalogue markets of other categories (financials and crypto, whose
  // preference does not name the disaggregated dataset explicitly first) get nothing here.
  auto physical = [](std::string_view category) {
    for (const auto& p : CFTC_CATEGORY_PREFERENCE) {
      if (p.category == category) return p.datasets.front() == DISAGGREGATED;
    }
    // A category without its own preference counts as not physical here, although
    // dataset_order_for would give it the default order.
    return false;
  };
  // Only codes of listed markets can be skipped. A code that is not in the list passes, and its
  // rows are returned too.
  std::set<std::string> skipped;
  for (const auto& [code, category] : code_to_category(markets)) {
    if (!physical(category)) skipped.insert(code);
  }
  // A row can be shorter than the column layout. The missing cell reads as empty, and the row is
  // then judged by the same checks as one with blank cells.
  auto cell = [](const CsvRow& row, size_t i) { return i < row.size() ? std::string_view(row[i]) : std::string_view(); };
  for (size_t r = first; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::string code(core::strip(cell(row, cols.code)));
    if (code.empty() || skipped.count(code)) continue;
    auto date = parse_cftc_date(cell(row, cols.date));
    auto lng = to_int(cell(row, cols.lng));
    auto sht = to_int(cell(row, cols.sht));
    if (!date || !lng || !sht) continue;
    // The file's name column is not read, so the code stands in as the market name.
    out[code].push_back(make_row(*date, to_int(cell(row, cols.oi)), *lng, *sht, "Producer/Merchant Net",
                                 LEGACY_TXT, code));
  }
  return out;
}

std::string_view legacy_layout_text(LegacyLayout layout) {
  switch (layout) {
    case LegacyLayout::Header: return "header line";
    case LegacyLayout::HeaderWithoutOpenInterest: return "header line without open interest";
    case LegacyLayout::ColumnOrder: break;
  }
  return "column order, no header";
}

}  // namespace detail

CotSeriesMap finish_cot_result(const CotSeriesMap& map, std::string_view source_name) {
  CotSeriesMap out;
  for (const auto& [code, rows] : map) {
    std::map<std::string, CotRow> by_date;
    // The map sorts rows by date, which the newest-first API answer needs, and a later row
    // replaces an earlier one of the same date.
    for (const auto& row : rows) by_date.insert_or_assign(row.date, row);
    if (by_date.empty()) continue;
    CotSeries series;
    // Skips the oldest surplus: with a cap of 260, 300 dates give start 40, and the rows from
    // index 40 on are kept.
    auto start = by_date.size() > static_cast<size_t>(CFTC_MAX_ROWS_PER_CODE)
                     ? by_date.size() - CFTC_MAX_ROWS_PER_CODE
                     : 0;
    size_t i = 0;
    for (auto& [d, row] : by_date) {
      if (i++ >= start) series.push_back(std::move(row));
    }
    out.emplace(code, std::move(series));
  }
  core::gen_ok(fmt::format("CFTC COT ({}): {} markets loaded", source_name, out.size()));
  return out;
}

CotSeriesMap fetch_cftc_dataset(core::HttpClient& client, const CftcDataset& dataset,
                                const std::vector<std::string>& codes) {
  // Without codes the filter would be an empty list, so no request is made.
  if (codes.empty()) return {};
  std::string where = "cftc_contract_market_code in(";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i) where += ",";
    where += "'" + codes[i] + "'";
  }
  where += ")";
  // Codes share one row limit. Newest-first order means that a cut by the limit costs the oldest
  // weeks, and finish_cot_result restores ascending order.
  const std::vector<std::pair<std::string, std::string>> params{
      {"$limit", std::to_string(CFTC_ROW_LIMIT)},
      {"$select", fmt::format("report_date_as_yyyy_mm_dd,cftc_contract_market_code,contract_market_name,"
                              "market_and_exchange_names,open_interest_all,{},{}",
                              dataset.long_field, dataset.short_field)},
      {"$where", where},
      {"$order", "report_date_as_yyyy_mm_dd DESC"},
  };
  std::string url = fmt::format("{}/resource/{}.json", core::upstream_base(core::Upstream::CftcReporting), dataset.id);
  for (size_t i = 0; i < params.size(); ++i) {
    url += i ? "&" : "?";
    url += form_encode(params[i].first) + "=" + form_encode(params[i].second);
  }
  auto body = detail::get_public_text(client, url, CFTC_USER_AGENT, CFTC_TIMEOUT_SECONDS);
  auto doc = core::parse_json(body);
  // The exception text ends up in the console warning, so it tells a web page apart from JSON of
  // another shape.
  if (!doc || !doc->is_array()) {
    throw std::runtime_error(looks_like_html(body) ? "answer is an HTML page, not JSON rows"
                                                   : "answer is not a JSON array of rows");
  }
  return finish_cot_result(detail::parse_cftc_dataset_rows(dataset, *doc), dataset.name);
}

CotSeriesMap fetch_cftc_cot_api(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  auto codes = wanted_cftc_codes(markets);
  auto categories = code_to_category(markets);
  std::map<std::string, CotSeriesMap, std::less<>> by_dataset;
  for (const auto& dataset : CFTC_DATASETS) {
    CotSeriesMap result;
    try {
      result = fetch_cftc_dataset(client, dataset, codes);
    } catch (const std::exception& e) {
      core::gen_warn(fmt::format("CFTC {} failed: {}", dataset.name, e.what()));
    }
    // Stored even after a failure, with an empty map, so that the lookup below finds an entry for
    // every dataset and can use it unchecked.
    by_dataset.emplace(std::string(dataset.name), std::move(result));
  }
  CotSeriesMap combined;
  std::vector<std::string> missing;
  for (const auto& code : codes) {
    bool found = false;
    for (const auto& dataset : dataset_order_for(categories[code])) {
      const auto& map = by_dataset.find(dataset.name)->second;
      auto it = map.find(code);
      // The first dataset with rows supplies the whole series. Weeks from different datasets are
      // not mixed within a code, as each dataset has its own position columns and label.
      if (it != map.end() && !it->second.empty()) {
        combined.emplace(code, it->second);
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(code);
  }
  if (!missing.empty()) core::gen_warn(fmt::format("No CFTC series for: {}", fmt::join(missing, ", ")));
  core::gen_ok(fmt::format("CFTC COT (Public Reporting API combined): {} markets loaded", combined.size()));
  return combined;
}

CotSeriesMap fetch_cftc_cot_legacy_txt(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  auto url = core::upstream_base(core::Upstream::CftcWebsite) + "/dea/newcot/f_disagg.txt";
  auto body = detail::get_public_text(client, url, CFTC_USER_AGENT, CFTC_TIMEOUT_SECONDS);
  if (looks_like_html(body)) throw std::runtime_error("answer is an HTML page, not the report file");
  detail::LegacyLayout layout = detail::LegacyLayout::ColumnOrder;
  auto parsed = detail::parse_cftc_legacy_txt(body, markets, &layout);
  // The detected layout goes into the log line, which shows how the columns were located.
  return finish_cot_result(parsed, fmt::format("{}, {}", LEGACY_TXT, detail::legacy_layout_text(layout)));
}

const CotSeriesMap& fetch_cftc_cot() { return fetch_cftc_cot(https_context()); }

const CotSeriesMap& fetch_cftc_cot(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  {
    std::lock_guard lock(state_mutex);
    if (fetched_memo) return *fetched_memo;
  }
  // No lock is held while fetching; the map is fetched on the main thread before any reader.
  CotSeriesMap result;
  try {
    result = fetch_cftc_cot_api(client, markets);
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("CFTC Public Reporting API failed: {}", e.what()));
  }
  // Tests the result and not just the exception, because fetch_cftc_cot_api handles the failure of
  // a dataset itself and can return an empty map without throwing.
  if (result.empty()) {
    try {
      result = fetch_cftc_cot_legacy_txt(client, markets);
    } catch (const std::exception& e) {
      core::gen_warn(fmt::format("CFTC Legacy-TXT failed: {}", e.what()));
      result.clear();
    }
  }
  std::lock_guard lock(state_mutex);
  // If another thread stored a map in the meantime, that one stays, because references to it may
  // be in use. An empty result is stored as well, so later calls do not try again.
  if (!fetched_memo) fetched_memo = std::move(result);
  return *fetched_memo;
}

// ---- Stored series ---------------------------------------------------------------------------

CotJsonMap stored_cot_rows_by_code(const fs::path& data_dir, const CotArchiveOpener& open_archive,
                                   const std::vector<CotMarket>& markets,
                                   const std::function<json(json rows)>& shape) {
  CotJsonMap out;
  // Without an archive the map is empty, which load_cot_for_refresh answers with a fetch.
  if (!open_archive) return out;
  try {
    open_archive(data_dir, [&](const CotRowsReader& read) {
      for (const auto& m : markets) {
        std::string code(core::strip(m.cftc_code));
        // A code enters the map only with rows, so when markets share a code, the next one is
        // tried if the first has none.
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
  // Cutting from the front keeps the newest weeks only if the archive returns its rows oldest
  // first.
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
  // An empty archive overrides the decision: the report is fetched although it was not due, so
  // that the charts are not left without COT data.
  auto map = stored();
  if (!map.empty()) return map;
  core::gen_info("no stored COT found, fetching instead");
  return fetch();
}

CotJsonMap load_cot_for_refresh(const fs::path& data_dir, const CotArchiveOpener& open_archive) {
  // The fetch and the archive read are passed as functions, so only the one that is needed runs.
  // The lambda's references hold because it is called before this function returns.
  return load_cot_for_refresh(
      cot_refresh_status(data_dir), [] { return to_json(fetch_cftc_cot()); },
      [&] { return stored_cot_series_by_code(data_dir, open_archive); });
}

json cot_series_for(const CotJsonMap& map, std::string_view cftc_code) {
  // The code is stripped as in the functions that build the map, or a padded catalogue code would
  // miss its entry. A missing series comes back as an empty array, so callers can iterate without
  // a check.
  auto code = core::strip(cftc_code);
  if (code.empty()) return json::array();
  auto it = map.find(std::string(code));
  if (it == map.end() || !it->second.is_array()) return json::array();
  return it->second;
}

}  // namespace orvanta::sources
