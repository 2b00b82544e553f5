// CFTC answers: the public reporting service's three COT datasets (a SoQL subset: $select,
// $where with =, <, >, in(...) joined by AND, $order, $limit, $offset, plain field filters) and
// the website's headerless weekly disaggregated file.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/numbers.hpp"
#include "cftc_columns.hpp"
#include "sim_service.hpp"

namespace orvanta::sim {
namespace {

using date::days;

enum class Dataset { Disaggregated, Tff, Legacy };

// Ids are matched exactly. An unknown one gives nullopt, which cftc_resource turns into a 404
// before it looks at faults or the query.
std::optional<Dataset> dataset_of(std::string_view id) {
  if (id == "72hh-3qpy") return Dataset::Disaggregated;
  if (id == "gpe5-46if") return Dataset::Tff;
  if (id == "6dca-aqww") return Dataset::Legacy;
  return std::nullopt;
}

// Decides whether a market belongs to the disaggregated or the Tff dataset, and whether the weekly
// file lists it. The comparison is exact, so a category spelled differently falls on the Tff side.
bool is_physical(std::string_view category) {
  return category == "Energy" || category == "Metals" || category == "Agriculture" ||
         category == "Softs" || category == "Livestock/Dairy";
}

// Disaggregated and Tff divide the markets between them without overlap, while Legacy takes all of
// them. A market therefore appears in exactly two of the three datasets.
bool covers(Dataset ds, const market::MarketConfig& cfg) {
  switch (ds) {
    case Dataset::Disaggregated: return is_physical(cfg.category);
    case Dataset::Tff: return !is_physical(cfg.category);
    case Dataset::Legacy: return true;
  }
  return false;
}

struct ExchangeNames {
  std::string_view name;
  std::string_view code;
};

// A suffix not listed here falls through to the Chicago Mercantile Exchange. The views point at
// string literals, so the result may be kept for as long as needed.
ExchangeNames exchange_names(std::string_view suffix) {
  if (suffix == "NYM") return {"NEW YORK MERCANTILE EXCHANGE", "NYME"};
  if (suffix == "CMX") return {"COMMODITY EXCHANGE INC.", "CMX"};
  if (suffix == "CBT") return {"CHICAGO BOARD OF TRADE", "CBT"};
  if (suffix == "NYB") return {"ICE FUTURES U.S.", "ICUS"};
  return {"CHICAGO MERCANTILE EXCHANGE", "CME"};
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Code fields other than the contract market code come padded with blanks.
std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// One row: a value (or null) per field of its dataset, in the dataset's field order.
using Row = std::vector<std::optional<std::string>>;

// The comparison is case-sensitive, so a caller that accepts other spellings has to fold the name
// first, as parse_where does.
std::optional<std::size_t> index_of(const std::vector<std::string>& fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == name) return i;
  }
  return std::nullopt;
}

// Fills a row field by field in the dataset's order; fields never set stay null.
class RowBuilder {
 public:
  explicit RowBuilder(const std::vector<std::string>& fields) : fields_(fields), row_(fields.size()) {}
  // The cursor only moves forward and leaves the fields it passes null. Names must therefore
  // arrive in the order of dataset_fields. A name that is unknown or already passed runs the
  // cursor to the end, and that value and all later ones are dropped without an error.
  void emplace_back(std::string_view name, std::string value) {
    while (cursor_ < fields_.size() && fields_[cursor_] != name) ++cursor_;
    if (cursor_ < fields_.size()) row_[cursor_++] = std::move(value);
  }
  // Moves the row out, so the builder must not be used afterwards.
  Row take() { return std::move(row_); }

 private:
  // Held by reference: the field list must outlive the builder.
  const std::vector<std::string>& fields_;
  Row row_;
  std::size_t cursor_ = 0;
};

std::string n(long long v) { return std::to_string(v); }

// One trader group as the reporting service names its columns: positions, weekly changes,
// shares of open interest and trader counts (long, short, spreading), nullptr where the report
// has no such column. The spelling is the service's own (double "_", "postions", "spead",
// "_all" present or missing).
struct GroupColumns {
  const char* pos[3];
  const char* chg[3];
  const char* pct[3];
  const char* traders[3];
  // Member pointers let one table entry read either week: w.*value[0] is this week's long figure
  // and prev.*value[0] the one before. A slot must be set wherever pos, chg or pct names a column
  // in it, because make_row dereferences it without a check. Trader counts do not use it.
  long long CotWeek::*value[3];  // long, short, spreading figures (nullptr: none)
};

// The order of groups here sets the column order of the dataset. Both dataset_fields and make_row
// walk these tables, which keeps the field list and the row values aligned. The tables are static,
// so the returned reference stays valid.
const std::vector<GroupColumns>& groups_of(Dataset ds) {
  static const GroupColumns nonrept{
      {"nonrept_positions_long_all", "nonrept_positions_short_all", nullptr},
      {"change_in_nonrept_long_all", "change_in_nonrept_short_all", nullptr},
      {"pct_of_oi_nonrept_long_all", "pct_of_oi_nonrept_short_all", nullptr},
      {nullptr, nullptr, nullptr},
      {&CotWeek::nonrept_long, &CotWeek::nonrept_short, nullptr}};
  static const std::vector<GroupColumns> disagg{
      {{"prod_merc_positions_long", "prod_merc_positions_short", nullptr},
       {"change_in_prod_merc_long", "change_in_prod_merc_short", nullptr},
       {"pct_of_oi_prod_merc_long", "pct_of_oi_prod_merc_short", nullptr},
       {"traders_prod_merc_long_all", "traders_prod_merc_short_all", nullptr},
       {&CotWeek::prod_long, &CotWeek::prod_short, nullptr}},
      {{"swap_positions_long_all", "swap__positions_short_all", "swap__positions_spread_all"},
       {"change_in_swap_long_all", "change_in_swap_short_all", "change_in_swap_spread_all"},
       {"pct_of_oi_swap_long_all", "pct_of_oi_swap_short_all", "pct_of_oi_swap_spread_all"},
       {"traders_swap_long_all", "traders_swap_short_all", "traders_swap_spread_all"},
       {&CotWeek::swap_long, &CotWeek::swap_short, &CotWeek::swap_spread}},
      {{"m_money_positions_long_all", "m_money_positions_short_all", "m_money_positions_spread"},
       {"change_in_m_money_long_all", "change_in_m_money_short_all", "change_in_m_money_spread"},
       {"pct_of_oi_m_money_long_all", "pct_of_oi_m_money_short_all", "pct_of_oi_m_money_spread"},
       {"traders_m_money_long_all", "traders_m_money_short_all", "traders_m_money_spread_all"},
       {&CotWeek::mm_long, &CotWeek::mm_short, &CotWeek::mm_spread}},
      {{"other_rept_positions_long", "other_rept_positions_short", "other_rept_positions_spread"},
       {"change_in_other_rept_long", "change_in_other_rept_short", "change_in_other_rept_spread"},
       {"pct_of_oi_other_rept_long", "pct_of_oi_other_rept_short", "pct_of_oi_other_rept_spread"},
       {"traders_other_rept_long_all", "traders_other_rept_short", "traders_other_rept_spread"},
       {&CotWeek::other_long, &CotWeek::other_short, &CotWeek::other_spread}},
      nonrept};
  // The other_rept group has the same column names as in the disaggregated table but reads the
  // separate tff_other figures.
  static const std::vector<GroupColumns> tff{
      {{"dealer_positions_long_all", "dealer_positions_short_all", "dealer_positions_spread_all"},
       {"change_in_dealer_long_all", "change_in_dealer_short_all", "change_in_dealer_spread_all"},
       {"pct_of_oi_dealer_long_all", "pct_of_oi_dealer_short_all", "pct_of_oi_dealer_spread_all"},
       {"traders_dealer_long_all", "traders_dealer_short_all", "traders_dealer_spread_all"},
       {&CotWeek::dealer_long, &CotWeek::dealer_short, &CotWeek::dealer_spread}},
      {{"asset_mgr_positions_long", "asset_mgr_positions_short", "asset_mgr_positions_spread"},
       {"change_in_asset_mgr_long", "change_in_asset_mgr_short", "change_in_asset_mgr_spread"},
       {"pct_of_oi_asset_mgr_long", "pct_of_oi_asset_mgr_short", "pct_of_oi_asset_mgr_spread"},
       {"traders_asset_mgr_long_all", "traders_asset_mgr_short_all", "traders_asset_mgr_spread"},
       {&CotWeek::asset_long, &CotWeek::asset_short, &CotWeek::asset_spread}},
      {{"lev_money_positions_long", "lev_money_positions_short", "lev_money_positions_spread"},
       {"change_in_lev_money_long", "change_in_lev_money_short", "change_in_lev_money_spread"},
       {"pct_of_oi_lev_money_long", "pct_of_oi_lev_money_short", "pct_of_oi_lev_money_spread"},
       {"traders_lev_money_long_all", "traders_lev_money_short_all", "traders_lev_money_spread"},
       {&CotWeek::lev_long, &CotWeek::lev_short, &CotWeek::lev_spread}},
      {{"other_rept_positions_long", "other_rept_positions_short", "other_rept_positions_spread"},
       {"change_in_other_rept_long", "change_in_other_rept_short", "change_in_other_rept_spread"},
       {"pct_of_oi_other_rept_long", "pct_of_oi_other_rept_short", "pct_of_oi_other_rept_spread"},
       {"traders_other_rept_long_all", "traders_other_rept_short", "traders_other_rept_spread"},
       {&CotWeek::tff_other_long, &CotWeek::tff_other_short, &CotWeek::tff_other_spread}},
      nonrept};
  static const std::vector<GroupColumns> legacy{
      {{"noncomm_positions_long_all", "noncomm_positions_short_all", "noncomm_postions_spread_all"},
       {"change_in_noncomm_long_all", "change_in_noncomm_short_all", "change_in_noncomm_spead_all"},
       {"pct_of_oi_noncomm_long_all", "pct_of_oi_noncomm_short_all", "pct_of_oi_noncomm_spread"},
       {"traders_noncomm_long_all", "traders_noncomm_short_all", "traders_noncomm_spread_all"},
       {&CotWeek::noncomm_long, &CotWeek::noncomm_short, &CotWeek::noncomm_spread}},
      {{"comm_positions_long_all", "comm_positions_short_all", nullptr},
       {"change_in_comm_long_all", "change_in_comm_short_all", nullptr},
       {"pct_of_oi_comm_long_all", "pct_of_oi_comm_short_all", nullptr},
       {"traders_comm_long_all", "traders_comm_short_all", nullptr},
       {&CotWeek::comm_long, &CotWeek::comm_short, nullptr}},
      nonrept};
  switch (ds) {
    case Dataset::Disaggregated: return disagg;
    case Dataset::Tff: return tff;
    case Dataset::Legacy: break;
  }
  return legacy;
}

// Total reportable: the same keys in all three datasets.
constexpr const char* TOT_REPT_COLUMNS[] = {
    "tot_rept_positions_long_all", "tot_rept_positions_short",  "change_in_tot_rept_long_all",
    "change_in_tot_rept_short",    "pct_of_oi_tot_rept_long_all", "pct_of_oi_tot_rept_short",
    "traders_tot_rept_long_all",   "traders_tot_rept_short_all"};

// Builds the order that row indexes, conditions and RowBuilder rely on: the heading fields, then
// for each group its positions, changes, shares and trader counts, then the total reportable
// columns and three closing fields. A field added here needs its value at the same place in
// make_row, or it stays null.
std::vector<std::string> dataset_fields(Dataset ds) {
  std::vector<std::string> f{"id",
                             "market_and_exchange_names",
                             "report_date_as_yyyy_mm_dd",
                             "yyyy_report_week_ww",
                             "contract_market_name",
                             "commodity_name",
                             "cftc_contract_market_code",
                             "cftc_market_code",
                             "cftc_region_code",
                             "cftc_commodity_code",
                             "open_interest_all",
                             "change_in_open_interest_all",
                             "pct_of_open_interest_all"};
  for (const auto& g : groups_of(ds)) {
    for (const auto* list : {&g.pos, &g.chg, &g.pct, &g.traders}) {
      for (const char* key : *list) {
        if (key) f.emplace_back(key);
      }
    }
  }
  for (const char* x : TOT_REPT_COLUMNS) f.emplace_back(x);
  for (const char* x : {"traders_tot_all", "contract_units", "futonly_or_combined"}) {
    f.emplace_back(x);
  }
  return f;
}

// Builds one market's row for one report date. The figures of the week seven days earlier are
// fetched as well, since every change column is this week's figure minus that one.
Row make_row(Dataset ds, const std::vector<std::string>& fields, const MarketSim& m, Days report,
             std::uint64_t seed) {
  const auto& cfg = m.config();
  CotWeek w = cot_week(m, report);
  CotWeek prev = cot_week(m, report - days{7});
  ExchangeNames ex = exchange_names(cfg.yf_exchange);
  std::string name = upper(cfg.display_name);
  std::string date = core::iso(report);
  date::year_month_day ymd{report};
  // Takes the two-digit year, month and day out of the ISO text: 2024-03-05 becomes 240305.
  std::string yymmdd = date.substr(2, 2) + date.substr(5, 2) + date.substr(8, 2);
  // Counts blocks of seven days from 1 January, not calendar weeks: 1 to 7 January are week 1, and
  // 10 January gives 9 / 7 + 1 = 2. The last day of a year reaches week 53.
  unsigned week = static_cast<unsigned>(
      ((report - Days{ymd.year() / 1 / 1}).count()) / 7 + 1);
  // From here on the calls must keep the order of dataset_fields, because the builder cannot go
  // back to a field it has passed.
  RowBuilder r(fields);
  r.emplace_back("id", yymmdd + std::string(cfg.cftc_code) + "F");
  r.emplace_back("market_and_exchange_names", name + " - " + std::string(ex.name));
  r.emplace_back("report_date_as_yyyy_mm_dd", date + "T00:00:00.000");
  r.emplace_back("yyyy_report_week_ww",
                 fmt::format("{} Report Week {:02d}", static_cast<int>(ymd.year()), week));
  // Older rows of some markets lack the short market name: the field is simply left out.
  bool old_row = report < Days{date::year{2018} / 1 / 1};
  if (!(old_row && hash_text(cfg.cftc_code, seed) % 2 == 0)) {
    r.emplace_back("contract_market_name", name);
  }
  r.emplace_back("commodity_name", upper(cfg.category));
  r.emplace_back("cftc_contract_market_code", std::string(cfg.cftc_code));
  r.emplace_back("cftc_market_code", padded(ex.code, 4));
  r.emplace_back("cftc_region_code", "0");
  // The commodity code is the first three characters of the contract code plus one blank, so
  // 123456 gives "123 ".
  r.emplace_back("cftc_commodity_code", padded(std::string(cfg.cftc_code.substr(0, 3)), 4));
  r.emplace_back("open_interest_all", n(w.open_interest));
  r.emplace_back("change_in_open_interest_all", n(w.open_interest - prev.open_interest));
  r.emplace_back("pct_of_open_interest_all", "100");
  // A share of this week's open interest with one decimal: 250 of 2000 gives 12.5. An open
  // interest of zero gives 0.0 instead of a division by zero.
  auto pct = [&](long long v) {
    double p = w.open_interest ? 100.0 * static_cast<double>(v) / static_cast<double>(w.open_interest) : 0;
    return fmt::format("{:.1f}", p);
  };
  // The report date is part of this hash, so trader counts differ from week to week, yet the same
  // market, week and seed give the same counts in every reply.
  const std::uint64_t week_hash = hash_text(cfg.cftc_code, seed ^ static_cast<std::uint64_t>(report.time_since_epoch().count()));
  // Counts run from 3 to 62, drawn from a hash of the column name. A spreading column turns null
  // when its hash divides by three; long and short columns get a number in every row.
  auto traders = [&](const char* key) -> std::optional<std::string> {
    std::uint64_t t = mix64(week_hash ^ hash_text(key));
    // Counts below the reporting threshold are null, and a null value is left out of the row.
    if (std::string_view(key).find("spread") != std::string_view::npos && t % 3 == 0) return std::nullopt;
    return n(3 + static_cast<long long>(t % 60));
  };
  // Each kind of figure has its own loop over the sides because dataset_fields lists a group's
  // positions before its changes, shares and counts. A single merged loop would move the cursor
  // past the short position as soon as it wrote the long change, and the rest of the row would be
  // lost.
  for (const auto& g : groups_of(ds)) {
    for (int side = 0; side < 3; ++side) {
      if (g.pos[side]) r.emplace_back(g.pos[side], n(w.*g.value[side]));
    }
    for (int side = 0; side < 3; ++side) {
      if (g.chg[side]) r.emplace_back(g.chg[side], n(w.*g.value[side] - prev.*g.value[side]));
    }
    for (int side = 0; side < 3; ++side) {
      if (g.pct[side]) r.emplace_back(g.pct[side], pct(w.*g.value[side]));
    }
    for (int side = 0; side < 3; ++side) {
      if (!g.traders[side]) continue;
      // A null count is simply not added; the next call moves the cursor past its field and leaves
      // it null.
      if (auto t = traders(g.traders[side])) r.emplace_back(g.traders[side], *t);
    }
  }
  // Whatever is not held by nonreportable traders counts as reportable: an open interest of 1000
  // with 120 nonreportable longs leaves 880.
  const long long rept_long = w.open_interest - w.nonrept_long;
  const long long rept_short = w.open_interest - w.nonrept_short;
  r.emplace_back("tot_rept_positions_long_all", n(rept_long));
  r.emplace_back("tot_rept_positions_short", n(rept_short));
  r.emplace_back("change_in_tot_rept_long_all", n(rept_long - (prev.open_interest - prev.nonrept_long)));
  r.emplace_back("change_in_tot_rept_short", n(rept_short - (prev.open_interest - prev.nonrept_short)));
  r.emplace_back("pct_of_oi_tot_rept_long_all", pct(rept_long));
  r.emplace_back("pct_of_oi_tot_rept_short", pct(rept_short));
  // The long and short counts are set a fixed distance below the total, so a total of 50 gives 46
  // and 44.
  r.emplace_back("traders_tot_rept_long_all", n(w.traders_total - 4));
  r.emplace_back("traders_tot_rept_short_all", n(w.traders_total - 6));
  r.emplace_back("traders_tot_all", n(w.traders_total));
  r.emplace_back("contract_units", "(CONTRACTS OF " + upper(cfg.unit) + ")");
  r.emplace_back("futonly_or_combined", "FutOnly");
  return r.take();
}

// ---- SoQL subset ------------------------------------------------------------------------------

struct SoqlError {
  std::string code;
  std::string message;
};

// Every query error leaves as a status 400 with a JSON body, so callers return this result at
// once.
SimResponse soql_error(const SoqlError& e) {
  core::json j{{"code", e.code}, {"error", true}, {"message", e.message}};
  SimResponse r;
  r.status = 400;
  r.body = j.dump();
  return r;
}

// One parsed test on a column. The index is resolved while parsing, so checking a row needs no
// search by name. values holds exactly one entry for the symbol operators and at least one for
// "in"; matches relies on that when it reads values[0].
struct Condition {
  std::size_t index = 0;  // into the dataset's fields
  std::string field;
  std::string op;  // "=", "!=", "<", "<=", ">", ">=", "in"
  std::vector<std::string> values;
};

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// Reads a quoted text or a bare word at i and leaves i just behind it. Bare words take letters,
// digits, '.', '-' and '_', which covers 12.5 and 2024-03-05. An empty quoted text is a valid
// value, while a missing value or an unclosed quote gives nullopt.
std::optional<std::string> read_value(std::string_view s, std::size_t& i) {
  skip_blanks(s, i);
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '\'') {
    std::string v;
    ++i;
    while (i < s.size()) {
      if (s[i] == '\'') {
        // A doubled quote stands for one quote inside the text, so 'a''b' reads as a'b. This has
        // to be tested before the quote is taken as the end of the text.
        if (i + 1 < s.size() && s[i + 1] == '\'') {
          v.push_back('\'');
          i += 2;
          continue;
        }
        ++i;
        return v;
      }
      v.push_back(s[i++]);
    }
    return std::nullopt;  // unterminated text
  }
  std::size_t start = i;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                          s[i] == '-' || s[i] == '_')) {
    ++i;
  }
  if (i == start) return std::nullopt;
  return std::string(s.substr(start, i - start));
}

// Reads conditions joined by AND from left to right and stops at the first error. Either the full
// list or one SoqlError comes back, never a partial list. Other constructs, such as OR or grouping
// in parentheses, end in the malformed error.
std::variant<std::vector<Condition>, SoqlError> parse_where(std::string_view s,
                                                            const std::vector<std::string>& fields) {
  std::vector<Condition> out;
  std::size_t i = 0;
  auto malformed = [&](std::string what) {
    // The reported position counts from 1 and is where the parser stood when it gave up, since i
    // is captured by reference.
    return SoqlError{"query.compiler.malformed",
                     "Could not parse SoQL query \"" + std::string(s) + "\" at position " +
                         std::to_string(i + 1) + ": " + what};
  };
  while (true) {
    skip_blanks(s, i);
    std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == start) return malformed("expected a column name");
    Condition c;
    c.field = std::string(s.substr(start, i - start));
    // Folding to lower case lets REPORT_DATE_AS_YYYY_MM_DD find its field, as the dataset's names
    // are all lower case.
    for (char& ch : c.field) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto at = index_of(fields, c.field);
    if (!at) return SoqlError{"query.soql.no-such-column", "No such column: " + c.field};
    c.index = *at;
    skip_blanks(s, i);
    // The column name has been consumed in full by now, so an "in" found here is the operator and
    // not the start of a name. Blanks before the parenthesis are optional: in(1,2) and IN (1, 2)
    // read the same.
    if (i + 1 < s.size() && (s[i] == 'i' || s[i] == 'I') && (s[i + 1] == 'n' || s[i + 1] == 'N')) {
      i += 2;
      skip_blanks(s, i);
      if (i >= s.size() || s[i] != '(') return malformed("expected (");
      ++i;
      c.op = "in";
      // A value is required before each comma or closing parenthesis, so both an empty list and a
      // trailing comma are malformed.
      while (true) {
        auto v = read_value(s, i);
        if (!v) return malformed("expected a value");
        c.values.push_back(*v);
        skip_blanks(s, i);
        if (i < s.size() && s[i] == ',') {
          ++i;
          continue;
        }
        if (i < s.size() && s[i] == ')') {
          ++i;
          break;
        }
        return malformed("expected , or )");
      }
    } else {
      // The two-character operators must come first. If "<" were tried before "<=", the text "<=5"
      // would leave "=5" where a value is expected.
      for (const char* op : {"!=", "<=", ">=", "=", "<", ">"}) {
        if (s.substr(i).starts_with(op)) {
          c.op = op;
          i += std::string_view(op).size();
          break;
        }
      }
      if (c.op.empty()) return malformed("expected an operator");
      auto v = read_value(s, i);
      if (!v) return malformed("expected a value");
      c.values.push_back(*v);
    }
    out.push_back(std::move(c));
    skip_blanks(s, i);
    // The text may end only after a complete condition. A trailing AND returns to the top of the
    // loop and fails there for want of a column name.
    if (i >= s.size()) break;
    // The length test comes first because the next two lines read s[i + 1] and s[i + 2].
    if (s.size() - i >= 3 && std::tolower(static_cast<unsigned char>(s[i])) == 'a' &&
        std::tolower(static_cast<unsigned char>(s[i + 1])) == 'n' &&
        std::tolower(static_cast<unsigned char>(s[i + 2])) == 'd') {
      i += 3;
      continue;
    }
    return malformed("unexpected text");
  }
  return out;
}

// Returns a negative, zero or positive result. Two values that are numbers from end to end compare
// as numbers, so "9" is below "10" and "100" equals "100.0"; everything else compares as text. The
// row's value belongs in a and the query's in b, since only b is extended from a date to a
// timestamp.
int compare_values(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  double x = 0, y = 0;
  auto ra = core::parse_double(a.data(), a.data() + a.size(), x);
  auto rb = core::parse_double(b.data(), b.data() + b.size(), y);
  // Requiring the whole text to be consumed keeps a date such as 2024-03-05 from being compared as
  // the number 2024.
  if (ra.ec == std::errc() && ra.ptr == a.data() + a.size() && rb.ec == std::errc() &&
      rb.ptr == b.data() + b.size()) {
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Floating timestamps compare by their text; a bare date stands for midnight.
  std::string bb = b;
  // Without the added midnight, a bare date would sort before the timestamp of its own day: "="
  // would miss that day's report and ">" would include it.
  if (a.size() == 23 && a[10] == 'T' && b.size() == 10) bb += "T00:00:00.000";
  return a < bb ? -1 : (a > bb ? 1 : 0);
}

// A null fails every operator, "!=" included, so a row without the field drops out of any filter
// on it. For "in" a single equal value is enough.
bool matches(const std::string* v, const Condition& c) {
  if (!v) return false;  // null never matches
  if (c.op == "in") {
    for (const auto& x : c.values) {
      if (compare_values(*v, x) == 0) return true;
    }
    return false;
  }
  int cmp = compare_values(*v, c.values[0]);
  if (c.op == "=") return cmp == 0;
  if (c.op == "!=") return cmp != 0;
  if (c.op == "<") return cmp < 0;
  if (c.op == "<=") return cmp <= 0;
  if (c.op == ">") return cmp > 0;
  // Only ">=" is left here, since parse_where and the plain field filters produce no other
  // operator.
  return cmp >= 0;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Empty pieces are kept: "a,,b" gives three entries and an empty text gives one. In $select and
// $order such a piece is then reported as an unknown column.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(trim(s.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Quoted JSON text; plain ASCII (every value the simulator makes) is copied as it is.
void put_text(std::string& out, std::string_view v) {
  // The scan finishes before anything is written, so handing over to the escaping routine midway
  // cannot leave half a value in out.
  for (unsigned char c : v) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      core::append_json_string(out, v);
      return;
    }
  }
  out += '"';
  out += v;
  out += '"';
}

// Start of the range cftc_resource requests for report dates; the first week's changes still
// compare with the week before it.
const Days COT_FIRST_REPORT = Days{date::year{2019} / 1 / 1};

}  // namespace

// Checks go from the outside in: unknown dataset 404, outage 503, bad query 400. Only then are
// rows built, filtered, sorted, cut to the page and written as a JSON array. With empty set the
// query is still checked in full, and a valid one gets [].
SimResponse Simulator::cftc_resource(const SimRequest& request, std::string_view id, bool empty) {
  auto ds = dataset_of(id);
  if (!ds) {
    core::json j{{"code", "not_found"},
                 {"error", true},
                 {"message", "Cannot find view with id " + std::string(id)}};
    SimResponse r;
    r.status = 404;
    r.body = j.dump();
    return r;
  }
  {
    Faults f = faults();
    // An outage can name a single dataset id or "all". The reply is an HTML page rather than JSON,
    // so a client meets a body it cannot parse as data.
    if (f.cftc_down.count(std::string(id)) || f.cftc_down.count("all")) {
      SimResponse r;
      r.status = 503;
      r.content_type = "text/html";
      r.body = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";
      return r;
    }
  }
  const auto fields = dataset_fields(*ds);
  // The dereference needs no check because dataset_fields lists this column for every dataset.
  const std::size_t code_index = *index_of(fields, "cftc_contract_market_code");
  std::vector<Condition> conditions;
  std::vector<std::size_t> select;
  std::vector<std::pair<std::size_t, bool>> order;  // field, descending
  // A query without $limit gets at most 1000 rows, so longer results have to be fetched in pages.
  long long limit = 1000, offset = 0;
  // Parameters are taken in the order of the query, and the first bad one ends the request.
  // Conditions from $where and from plain field filters collect in one list and must all hold.
  for (const auto& [k, v] : request.query) {
    if (k == "$where") {
      auto parsed = parse_where(v, fields);
      if (auto* e = std::get_if<SoqlError>(&parsed)) return soql_error(*e);
      auto& cs = std::get<std::vector<Condition>>(parsed);
      conditions.insert(conditions.end(), cs.begin(), cs.end());
    } else if (k == "$select") {
      for (auto& f : split_commas(v)) {
        if (f == "*") {
          for (std::size_t x = 0; x < fields.size(); ++x) select.push_back(x);
        } else if (auto at = index_of(fields, f)) {
          select.push_back(*at);
        } else {
          return soql_error({"query.soql.no-such-column", "No such column: " + f});
        }
      }
    } else if (k == "$order") {
      for (auto& part : split_commas(v)) {
        // Splits a part such as "report_date_as_yyyy_mm_dd desc" at its first blank. The rest is
        // trimmed and upper-cased, so any letter case works for the direction; without a blank the
        // order is ascending.
        auto blank = part.find(' ');
        std::string f = part.substr(0, blank);
        std::string dir = blank == std::string::npos ? "ASC" : upper(trim(part.substr(blank)));
        auto at = index_of(fields, f);
        if (!at) return soql_error({"query.soql.no-such-column", "No such column: " + f});
        if (dir != "ASC" && dir != "DESC") {
          return soql_error({"query.compiler.malformed", "Bad $order direction: " + dir});
        }
        order.emplace_back(*at, dir == "DESC");
      }
    } else if (k == "$limit" || k == "$offset") {
      long long x = -1;
      auto r = std::from_chars(v.data(), v.data() + v.size(), x);
      // The whole value must be a number of zero or more: "10x", "-1" and an empty text are all
      // rejected.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || x < 0) {
        return soql_error({"query.compiler.malformed", "Bad " + k + " value: " + v});
      }
      (k == "$limit" ? limit : offset) = x;
    } else if (!k.empty() && k[0] == '$') {
      // This stands after the supported $ arguments and before the field filters, so an
      // unsupported one is reported as an argument and not as a missing column.
      return soql_error({"query.compiler.malformed", "Unrecognized arguments [" + k + "]"});
    } else if (auto at = index_of(fields, k)) {
      // A plain parameter is shorthand for equality: cftc_commodity_name-style names aside,
      // commodity_name=ENERGY acts like $where=commodity_name='ENERGY'.
      conditions.push_back({*at, k, "=", {v}});
    } else {
      return soql_error({"query.soql.no-such-column", "No such column: " + k});
    }
  }
  if (select.empty()) {
    for (std::size_t x = 0; x < fields.size(); ++x) select.push_back(x);
  }

  double now = clock_.now();
  std::vector<Row> rows;
  if (!empty) {
    auto weeks = released_report_dates(COT_FIRST_REPORT, now);
    for (const auto& m : world_.markets()) {
      if (!covers(*ds, m->config())) continue;
      // Decide the code conditions once per market, before any row is built.
      std::string code(m->config().cftc_code);
      bool possible = true;
      for (const auto& c : conditions) {
        // A market's code is the same in all its rows, so one failed code condition rules out its
        // whole history and saves two cot_week calls per report.
        if (c.index == code_index && !matches(&code, c)) possible = false;
      }
      if (!possible) continue;
      for (Days d : weeks) {
        Row row = make_row(*ds, fields, *m, d, world_.seed());
        bool ok = true;
        for (const auto& c : conditions) {
          // Already decided for the whole market above.
          if (c.index == code_index) continue;
          const auto& v = row[c.index];
          if (!matches(v ? &*v : nullptr, c)) {
            ok = false;
            break;
          }
        }
        if (ok) rows.push_back(std::move(row));
      }
    }
  }
  // Sorting positions instead of rows moves plain integers around and leaves the rows in place;
  // index[i] is the row at place i of the result.
  std::vector<std::size_t> index(rows.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
  if (!order.empty()) {
    // The sort is stable, so rows equal in all order columns keep the order they were built in: by
    // market, then by report date as listed in weeks. Later order columns count only when the
    // earlier ones tie.
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
      for (const auto& [at, desc] : order) {
        const auto& x = rows[a][at];
        const auto& y = rows[b][at];
        // Two nulls tie, so the next order column decides. A null against a value comes first when
        // ascending and last when descending.
        if (!x && !y) continue;
        if (!x) return !desc;  // nulls first ascending
        if (!y) return desc;
        int cmp = compare_values(*x, *y);
        if (cmp != 0) return desc ? cmp > 0 : cmp < 0;
      }
      return false;
    });
  }
  // Clamps the page to the rows at hand. With 1200 rows, offset 500 and limit 1000 give rows 500
  // to 1199, while offset 5000 gives first = last = 1200 and thus an empty array.
  std::size_t first = static_cast<std::size_t>(std::min<long long>(offset, static_cast<long long>(rows.size())));
  std::size_t last = static_cast<std::size_t>(
      std::min<long long>(static_cast<long long>(rows.size()), static_cast<long long>(first) + limit));
  std::string out = "[";
  // The 40 characters per field are only an estimate to avoid repeated growth; longer content
  // still fits, as the string grows when needed.
  out.reserve((last - first) * 40 * select.size() + 2);
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += ',';
    out += '{';
    // Tracks whether a field has been written, because the first selected one may be null and
    // skipped; a comma based on position would then open the object.
    bool any = false;
    const Row& row = rows[index[i]];
    for (std::size_t at : select) {
      if (!row[at]) continue;  // nulls are left out of the object
      if (any) out += ',';
      any = true;
      put_text(out, fields[at]);
      out += ':';
      put_text(out, *row[at]);
    }
    out += '}';
  }
  out += ']';
  SimResponse r;
  r.body = std::move(out);
  return r;
}

// Writes one line per physical market for the newest released report only, without a header line.
// Each column's text is worked out from its name in CFTC_DISAGG_COLUMNS, so that list alone sets
// the number and order of columns.
SimResponse Simulator::cftc_legacy_file(bool empty) {
  {
    Faults f = faults();
    // Here the outage name is "legacy" or "all", and the answer is a 403 page in HTML instead of
    // the text file.
    if (f.cftc_down.count("legacy") || f.cftc_down.count("all")) {
      SimResponse r;
      r.status = 403;
      r.content_type = "text/html";
      r.body =
          "<!DOCTYPE html><html><head><title>Access Denied</title></head><body>Please enable "
          "JavaScript and cookies to continue</body></html>";
      return r;
    }
  }
  const auto& columns = CFTC_DISAGG_COLUMNS;
  SimResponse r;
  r.content_type = "text/plain";
  if (empty) return r;
  // A window of three weeks is searched, and its last entry is taken as the newest report, which
  // relies on ascending dates. If nothing was released in it, the body stays empty.
  auto weeks = released_report_dates(ny_time(clock_.now()).date - days{21}, clock_.now());
  if (weeks.empty()) return r;
  Days report = weeks.back();
  std::string date = core::iso(report);
  std::string out;
  for (const auto& m : world_.markets()) {
    const auto& cfg = m->config();
    if (!is_physical(cfg.category)) continue;
    CotWeek w = cot_week(*m, report);
    CotWeek prev = cot_week(*m, report - days{7});
    ExchangeNames ex = exchange_names(cfg.yf_exchange);
    // The report date is left out of this hash, unlike week_hash in make_row, so the figures drawn
    // from it stay the same for a market from week to week.
    std::uint64_t h = hash_text(cfg.cftc_code, world_.seed());
    // Exact names are tried first, then the suffix is split off and the prefix decides the kind of
    // figure. A name that fits nothing gives a numeric zero, so no line ends up short of a column.
    auto value_of = [&](const std::string& col) -> std::string {
      auto quoted = [](std::string s) { return "\"" + s + "\""; };
      // Numbers are right-aligned with blanks to nine characters, and shares to six, so a reader
      // has to trim a field before parsing it.
      auto num = [](long long v) { return fmt::format("{:>9}", v); };
      auto pct = [&](long long v) {
        double p = w.open_interest ? 100.0 * static_cast<double>(v) / static_cast<double>(w.open_interest) : 0;
        return fmt::format("{:>6.1f}", p);
      };
      if (col == "Market_and_Exchange_Names") {
        return quoted(upper(cfg.display_name) + " - " + std::string(ex.name));
      }
      if (col == "As_of_Date_In_Form_YYMMDD") return date.substr(2, 2) + date.substr(5, 2) + date.substr(8, 2);
      if (col == "Report_Date_as_YYYY-MM-DD") return date;
      if (col == "CFTC_Contract_Market_Code" || col == "CFTC_Contract_Market_Code_Quotes") {
        return quoted(std::string(cfg.cftc_code));
      }
      if (col == "CFTC_Market_Code" || col == "CFTC_Market_Code_Quotes") return quoted(padded(ex.code, 4));
      if (col == "CFTC_Region_Code") return quoted("00");
      if (col == "CFTC_Commodity_Code" || col == "CFTC_Commodity_Code_Quotes") {
        return quoted(std::string(cfg.cftc_code.substr(0, 3)));
      }
      if (col == "Contract_Units") return quoted("(CONTRACTS OF " + upper(cfg.unit) + ")");
      if (col == "CFTC_SubGroup_Code") return quoted("N10");
      if (col == "FutOnly_or_Combined") return quoted("FutOnly");
      // Numeric columns: the "_All" figure, split into "_Old" and "_Other" crop years.
      auto base_of = [&](std::string_view c) -> std::optional<std::pair<long long, long long>> {
        // One entry of the lookup: a column stem with this week's figure and the one from the week
        // before. Changes need both, the other columns only now.
        struct P {
          std::string_view key;
          long long now, before;
        };
        // Most figures are listed under two spellings, with and without "Positions", so both a
        // position column and the remainder of a change or share column find them.
        // Change_in_M_Money_Long_All, for example, is reduced to M_Money_Long.
        const P table[] = {
            {"Open_Interest", w.open_interest, prev.open_interest},
            {"Prod_Merc_Positions_Long", w.prod_long, prev.prod_long},
            {"Prod_Merc_Positions_Short", w.prod_short, prev.prod_short},
            {"Prod_Merc_Long", w.prod_long, prev.prod_long},
            {"Prod_Merc_Short", w.prod_short, prev.prod_short},
            {"Swap_Positions_Long", w.swap_long, prev.swap_long},
            {"Swap__Positions_Short", w.swap_short, prev.swap_short},
            {"Swap__Positions_Spread", w.swap_spread, prev.swap_spread},
            {"Swap_Long", w.swap_long, prev.swap_long},
            {"Swap_Short", w.swap_short, prev.swap_short},
            {"Swap_Spread", w.swap_spread, prev.swap_spread},
            {"M_Money_Positions_Long", w.mm_long, prev.mm_long},
            {"M_Money_Positions_Short", w.mm_short, prev.mm_short},
            {"M_Money_Positions_Spread", w.mm_spread, prev.mm_spread},
            {"M_Money_Long", w.mm_long, prev.mm_long},
            {"M_Money_Short", w.mm_short, prev.mm_short},
            {"M_Money_Spread", w.mm_spread, prev.mm_spread},
            {"Other_Rept_Positions_Long", w.other_long, prev.other_long},
            {"Other_Rept_Positions_Short", w.other_short, prev.other_short},
            {"Other_Rept_Positions_Spread", w.other_spread, prev.other_spread},
            {"Other_Rept_Long", w.other_long, prev.other_long},
            {"Other_Rept_Short", w.other_short, prev.other_short},
            {"Other_Rept_Spread", w.other_spread, prev.other_spread},
            {"Tot_Rept_Positions_Long", w.open_interest - w.nonrept_long, prev.open_interest - prev.nonrept_long},
            {"Tot_Rept_Positions_Short", w.open_interest - w.nonrept_short, prev.open_interest - prev.nonrept_short},
            {"Tot_Rept_Long", w.open_interest - w.nonrept_long, prev.open_interest - prev.nonrept_long},
            {"Tot_Rept_Short", w.open_interest - w.nonrept_short, prev.open_interest - prev.nonrept_short},
            {"NonRept_Positions_Long", w.nonrept_long, prev.nonrept_long},
            {"NonRept_Positions_Short", w.nonrept_short, prev.nonrept_short},
            {"NonRept_Long", w.nonrept_long, prev.nonrept_long},
            {"NonRept_Short", w.nonrept_short, prev.nonrept_short},
        };
        for (const auto& p : table) {
          if (c == p.key) return std::make_pair(p.now, p.before);
        }
        return std::nullopt;
      };
      auto split_suffix = [&](std::string_view c, std::string_view& stem) -> int {
        // Cuts the suffix and reports it as 0, 1 or 2: Open_Interest_Old gives the stem
        // Open_Interest and kind 1. A name without a suffix counts as "_All". The stem is a view
        // into the column name and is valid only while that lives.
        for (auto [suffix, kind] : {std::pair<std::string_view, int>{"_All", 0}, {"_Old", 1}, {"_Other", 2}}) {
          if (c.ends_with(suffix)) {
            stem = c.substr(0, c.size() - suffix.size());
            return kind;
          }
        }
        stem = c;
        return 0;
      };
      auto crop = [](long long v, int kind) {
        // The old part is 85 percent rounded down, and the other part is the remainder, so the two
        // add up to the total: 99 splits into 84 and 15. Rounding 15 percent down on its own would
        // give 14 and lose one.
        long long old = v * 85 / 100;
        return kind == 0 ? v : (kind == 1 ? old : v - old);
      };
      std::string_view stem;
      std::string_view c = col;
      int kind = split_suffix(c, stem);
      if (stem.starts_with("Change_in_")) {
        // Both this prefix and "Pct_of_OI_" are ten characters long, hence substr(10).
        if (auto b = base_of(stem.substr(10))) return num(b->first - b->second);
        return num(0);
      }
      if (stem.starts_with("Pct_of_OI_")) {
        // Each crop part is divided by the whole open interest, so the old and other shares add up
        // to the "_All" share apart from rounding.
        if (auto b = base_of(stem.substr(10))) return pct(crop(b->first, kind));
        return pct(0);
      }
      // Uses the same 85 to 15 split as crop.
      if (stem == "Pct_of_Open_Interest") return fmt::format("{:>6.1f}", kind == 0 ? 100.0 : (kind == 1 ? 85.0 : 15.0));
      if (stem.starts_with("Traders_")) {
        // Trader counts below the reporting threshold are published as ".".
        std::uint64_t t = mix64(h ^ hash_text(col));
        // The hash covers the full column name with its suffix, so the "_All", "_Old" and "_Other"
        // columns of a group each decide on their own whether to show ".".
        if (stem.ends_with("Spread") && t % 3 == 0) return ".";
        long long base = stem == "Traders_Tot" ? w.traders_total : 3 + static_cast<long long>(t % 60);
        // The parts get one extra trader each: a total of 100 shows 86 old and 16 other, which
        // together exceed the total by two.
        return num(crop(base, kind) + (kind ? 1 : 0));
      }
      if (stem.starts_with("Conc_")) {
        // Gives a figure from 10.0 to 59.9, as the remainder runs from 0 to 499 tenths.
        return fmt::format("{:>6.1f}", 10.0 + static_cast<double>(mix64(h ^ hash_text(col)) % 500) / 10.0);
      }
      // What is left are the plain position and open interest columns.
      if (auto b = base_of(stem)) return num(crop(b->first, kind));
      return num(0);
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      out += value_of(std::string(columns[i]));
    }
    out += "\r\n";
  }
  r.body = std::move(out);
  return r;
}

}  // namespace orvanta::sim
