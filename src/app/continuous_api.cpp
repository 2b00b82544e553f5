/*
 * Answers /api/continuous by checking the query, reading one market's bars from the archive, and
 * laying the joined series out as JSON. The rows are read inside a single ArchiveReader
 * transaction, then turned into an expiry-ordered contract chain with scheduled rolls, which
 * series::build_continuous_contract joins under the chosen options. Bad parameters give 400 before
 * the archive is touched, and SQLite failures travel as ReadFailure and become 500. A missing
 * archive file is no failure: the series is built from empty rows.
 */
#include "app/continuous_api.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/archive_reader.hpp"
#include "app/dashboard_handler.hpp"
#include "app/market_payload.hpp"
#include "core/dates.hpp"
#include "core/price.hpp"
#include "market/calendar.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"
#include "market/contracts.hpp"
#include "platform/system.hpp"
#include "screener/roll_marking.hpp"

namespace orvanta::app {
namespace {

using core::json;
using series::PriceBar;

ContinuousAnswer error(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// A type of its own lets continuous_answer turn just archive errors into a 500 answer, while other
// exceptions pass through.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A whole market's bars are read at once: pages mapped from the file cache instead of one read
// call and copy per page, and a cache large enough that none is read twice.
constexpr const char* READ_PRAGMAS = "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -65536";

using Reader = ArchiveReader;

// A prepared statement over one bound market key; a missing table reads as no rows.
class Rows {
 public:
  // On a missing table st_ stays null, which turns bind and step into no-ops, so callers need no
  // special case. Other prepare errors throw; the message is copied first because later SQLite
  // calls may replace it.
  Rows(sqlite3* db, const char* sql, const std::string& market) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      const std::string why = sqlite3_errmsg(db);
      sqlite3_finalize(st_);
      st_ = nullptr;
      if (!why.starts_with("no such table")) throw ReadFailure(why);
      return;
    }
    // Parameters count from 1, while the column readers below count from 0. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so the caller's string need not outlive the call.
    sqlite3_bind_text(st_, 1, market.data(), static_cast<int>(market.size()), SQLITE_TRANSIENT);
  }
  ~Rows() { sqlite3_finalize(st_); }
  void bind(int i, const std::string& text) {
    if (st_) sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // False means the rows ran out; an error in the middle of the read throws, so a partial result
  // is not mistaken for a complete one.
  bool step() {
    if (!st_) return false;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw ReadFailure(sqlite3_errmsg(db_));
  }
  // The view points into SQLite's memory and ends with the next step, so callers must copy what
  // they keep. sqlite3_column_text runs before sqlite3_column_bytes because the length has to be
  // that of the converted text. NULL reads as an empty view.
  std::string_view text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, i)))
             : std::string_view();
  }
  bool null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
  double real(int i) const { return sqlite3_column_double(st_, i); }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Dates are read once per distinct text: rows come in date order, so the previous one repeats.
struct DateReader {
  std::string last;
  std::optional<core::Days> value;
  std::optional<core::Days> operator()(std::string_view text) {
    // A text that fails to parse is remembered too: its nullopt is returned for the following rows
    // with the same text.
    if (text != last) {
      last.assign(text);
      value = core::parse_iso_date(text);
    }
    return value;
  }
};

// A bar with all four prices present; nullopt otherwise.
std::optional<PriceBar> read_bar(const Rows& r, int first_price, int volume, core::Days day) {
  for (int i = first_price; i < first_price + 4; ++i)
    if (r.null(i)) return std::nullopt;
  // The four prices must sit in consecutive columns in the order open, high, low, close. A NULL
  // volume keeps the bar and leaves its volume at 0.
  PriceBar b{day, r.real(first_price), r.real(first_price + 1), r.real(first_price + 2), r.real(first_price + 3), 0};
  if (!r.null(volume)) b.volume = static_cast<long long>(r.real(volume));
  return b;
}

// How far before its expiry a contract's bars can matter: the second month is held from two
// listed months before its expiry (the widest gap between listed months, counted twice), plus
// two months for a first notice day and the sessions before it. Older bars of deferred months
// are left in the archive unread.
int bar_window_days(const market::MarketConfig& cfg) {
  // Relies on contract_months being in ascending order. For months 3, 6, 9 and 12 the step over
  // the year end is 3 + 12 - 12 = 3, the others are 3 as well, and the window is (2 * 3 + 2) * 31
  // = 248 days. A single listed month gives a gap of 12 and 806 days.
  std::vector<int> months(cfg.contract_months.begin(), cfg.contract_months.end());
  int gap = 12;
  if (!months.empty()) {
    gap = months.front() + 12 - months.back();
    for (std::size_t i = 1; i < months.size(); ++i) gap = std::max(gap, months[i] - months[i - 1]);
  }
  return (2 * gap + 2) * 31;
}

// Rows with an unreadable date or a missing price are skipped one by one rather than failing the
// market. Both queries order by date, which continuous_input depends on when it searches the
// continuous history.
ContinuousRows read_rows(const Reader& reader, const std::string& market, bool with_continuous) {
  ContinuousRows out;
  DateReader dates;
  {
    // The table's own key order (market, date, contract): one range read, no sort.
    Rows r(reader.handle(),
           "SELECT date, contract_symbol, open, high, low, close, volume, expiry FROM contract_bars "
           "WHERE market_key = ? AND (expiry IS NULL OR date >= date(expiry, ?)) ORDER BY date, contract_symbol",
           market);
    // Becomes a SQLite date modifier such as "-248 days", applied to each row's stored expiry.
    // Rows without an expiry are read whatever their age, as no window can be worked out for them.
    r.bind(2, fmt::format("-{} days", bar_window_days(market::market_config(market))));
    while (r.step()) {
      auto day = dates(r.text(0));
      if (!day) continue;
      // Columns 2 to 5 hold the prices, 6 the volume and 7 the expiry, so a change to the SELECT
      // list has to be carried into these indexes.
      auto bar = read_bar(r, 2, 6, *day);
      if (!bar) continue;
      ContinuousRows::ContractRow row{std::string(r.text(1)), std::nullopt, *bar};
      if (!r.null(7)) row.expiry = std::string(r.text(7));
      out.contract_bars.push_back(std::move(row));
    }
  }
  if (!with_continuous) return out;  // the second month has no `=F` history
  Rows r(reader.handle(), "SELECT date, open, high, low, close, volume FROM ohlcv_bars WHERE market_key = ? ORDER BY date",
         market);
  while (r.step()) {
    auto day = dates(r.text(0));
    if (!day) continue;
    if (auto bar = read_bar(r, 1, 5, *day)) out.continuous.push_back(*bar);
  }
  return out;
}

double served(double v) { return core::round_price(v); }

// Keeps "no value" apart from zero: an absent figure is served as null.
json number_or_null(const std::optional<double>& v, int decimals) {
  return v ? json(core::round_half_even(*v, decimals)) : json(nullptr);
}

}  // namespace

// Works from the rows alone, without touching the archive. The early returns hand back what has
// been filled in so far, so a market with no bars has no chain, and one with too little history
// has a chain but no scheduled rolls.
series::ContinuousInput continuous_input(std::string_view key, const ContinuousRows& rows) {
  series::ContinuousInput in;
  const market::MarketConfig& cfg = market::market_config(key);
  in.continuous = rows.continuous;
  in.continuous_contract = std::string(cfg.yf_continuous);

  std::optional<core::Days> first, last;
  auto widen = [&](core::Days d) {
    if (!first || d < *first) first = d;
    if (!last || d > *last) last = d;
  };
  // The history is in date order, so its two ends give its whole range.
  if (!rows.continuous.empty()) {
    widen(rows.continuous.front().day);
    widen(rows.continuous.back().day);
  }
  for (const auto& r : rows.contract_bars) widen(r.bar.day);
  if (!first) return in;

  // The listed chain over the span (and a year beyond, for the contracts held at its end), from
  // the calendar; archived contracts the calendar does not list join by their stored expiry.
  std::map<std::pair<core::Days, std::string>, series::ChainContract> chain;
  std::unordered_map<std::string, series::ChainContract*> by_symbol;  // map nodes stay put
  const auto rule = market::expiry_rule_for(key);
  const int y0 = int(date::year_month_day{*first}.year()), y1 = int(date::year_month_day{*last}.year()) + 1;
  if (rule && !cfg.yf_root.empty())
    for (int y = y0; y <= y1; ++y)
      for (int m : cfg.contract_months) {
        auto expiry = market::compute_expiry(rule, y, m);
        if (!expiry) continue;
        series::ChainContract c;
        c.symbol = market::build_contract_symbol(cfg.yf_root, y, m);
        c.last_trade = *expiry;
        c.first_notice = market::first_notice_day(key, y, m);
        // Copies the symbol before c is moved into the map, since the lookup entry below still
        // needs it. Keying by expiry and then symbol orders the chain by last trade and keeps two
        // contracts that expire on the same day apart.
        auto k = std::make_pair(*expiry, c.symbol);
        auto placed = chain.emplace(k, std::move(c));
        by_symbol.emplace(k.second, &placed.first->second);
      }
  for (const auto& r : rows.contract_bars) {
    // A contract the calendar already lists keeps its computed last trade day; the stored expiry
    // matters just for symbols not found here.
    auto it = by_symbol.find(r.symbol);
    if (it == by_symbol.end()) {
      // Without a readable expiry the contract has no place in the chain, so this bar is dropped.
      // A later row of the same symbol that does carry one can still add the contract.
      if (!r.expiry) continue;
      auto expiry = core::parse_iso_date(*r.expiry);
      if (!expiry) continue;
      series::ChainContract c;
      c.symbol = r.symbol;
      c.last_trade = *expiry;
      auto placed = chain.emplace(std::make_pair(*expiry, r.symbol), std::move(c));
      it = by_symbol.emplace(r.symbol, &placed.first->second).first;
    }
    it->second->bars.push_back(r.bar);
  }
  in.chain.reserve(chain.size());
  for (auto& [k, c] : chain) {
    // Leaves each contract with one bar per day in ascending order. std::unique removes just
    // neighbouring duplicates, so the sort has to come first.
    std::sort(c.bars.begin(), c.bars.end(), [](const PriceBar& a, const PriceBar& b) { return a.day < b.day; });
    c.bars.erase(std::unique(c.bars.begin(), c.bars.end(), [](const PriceBar& a, const PriceBar& b) { return a.day == b.day; }),
                 c.bars.end());
    in.chain.push_back(std::move(c));
  }

  // The `=F` history's rolls: the first session after each expiry (within a week, as the
  // seasonal roll marking reads them), moved by the offset that marking finds for the market.
  const auto& fb = in.continuous;
  // A roll needs a previous close to measure a gap from and a next contract to move into.
  if (fb.size() < 2 || in.chain.size() < 2) return in;
  std::vector<std::pair<int, std::size_t>> anchors;  // (bar index, chain index of the expiring contract)
  // Stops one short of the end because the last contract has no successor, and chain[c + 1] is
  // read when the rolls are written.
  for (std::size_t c = 0; c + 1 < in.chain.size(); ++c) {
    const core::Days e = in.chain[c].last_trade;
    // Finds the first bar strictly after the expiry; a bar on the expiry day itself still belongs
    // to the old contract.
    auto it = std::upper_bound(fb.begin(), fb.end(), e, [](core::Days d, const PriceBar& b) { return d < b.day; });
    const auto i = static_cast<int>(it - fb.begin());
    // Drops expiries before the first bar, after the last one, or followed by a hole in the
    // history. With an expiry on 20 March, a next bar on the 23rd is 3 days away and kept, while
    // one on the 30th is 10 days away and skipped.
    if (i <= 0 || i >= static_cast<int>(fb.size()) || (fb[static_cast<std::size_t>(i)].day - e).count() > 7) continue;
    // Two expiries with the same next session give one anchor, and the earlier contract keeps it.
    if (!anchors.empty() && anchors.back().first == i) continue;
    anchors.emplace_back(i, c);
  }
  std::vector<std::optional<double>> gaps(fb.size());
  // The overnight move as a fraction: a close of 50 followed by an open of 51 gives 0.02. The
  // first bar has no predecessor, and a price at or below zero makes the ratio meaningless, so
  // those entries stay empty.
  for (std::size_t i = 1; i < fb.size(); ++i)
    if (fb[i].open > 0 && fb[i - 1].close > 0) gaps[i] = std::fabs(fb[i].open / fb[i - 1].close - 1.0);
  std::vector<int> anchor_index;
  for (const auto& a : anchors) anchor_index.push_back(a.first);
  // Stays 0 when the marking finds nothing or its ratio is below the threshold, which leaves the
  // rolls on the first session after each expiry.
  int offset = 0;
  if (auto found = screener::detail::seasonal_roll_offset(gaps, anchor_index);
      found && found->ratio >= screener::SEASONAL_ROLL_MIN_GAP_RATIO)
    offset = found->offset;
  for (const auto& [i, c] : anchors) {
    // One offset moves all anchors alike: with -5, an anchor at bar 100 rolls at bar 95. Those
    // pushed off either end, or onto bar 0 with no session before it, are dropped.
    const int j = i + offset;
    if (j <= 0 || j >= static_cast<int>(fb.size())) continue;
    const auto session = fb[static_cast<std::size_t>(j)].day;
    // Keeps the scheduled sessions strictly increasing, even if the history holds two bars for one
    // date.
    if (!in.scheduled.empty() && in.scheduled.back().session >= session) continue;
    in.scheduled.push_back(series::ScheduledRoll{session, in.chain[c].symbol, in.chain[c + 1].symbol});
  }
  return in;
}

bool is_continuous_path(std::string_view path) { return path == "/api/continuous"; }

// Parameters that are absent keep the defaults of ContinuousOptions; those present must match
// exactly or the request ends with 400 and the reason.
ContinuousAnswer continuous_answer(const QueryParams& query, const std::filesystem::path& db, int busy_timeout_ms) {
  auto market = query.get("market");
  if (!market) return error(400, "missing market");
  // The form of the key is checked first, so a malformed one does not reach the catalogue lookup.
  // Past this line the market is known, which read_rows and continuous_input assume when they ask
  // for its configuration.
  if (!is_valid_market_key(*market) || !market::find_market(*market)) return error(400, "unknown market: " + *market);
  series::ContinuousOptions options;
  if (auto v = query.get("rule")) {
    auto r = series::parse_roll_rule(*v);
    if (!r) return error(400, "rule must be calendar or volume: " + *v);
    options.rule = *r;
  }
  if (auto v = query.get("adjust")) {
    auto a = series::parse_adjustment(*v);
    if (!a) return error(400, "adjust must be ratio, difference or none: " + *v);
    options.adjust = *a;
  }
  if (auto v = query.get("depth")) {
    if (*v != "1" && *v != "2") return error(400, "depth must be 1 or 2: " + *v);
    options.depth = *v == "2" ? 2 : 1;
  }

  ContinuousRows rows;
  try {
    // The reader lives just inside this block, so the transaction and connection are closed before
    // the series is computed.
    Reader reader(db, busy_timeout_ms, READ_PRAGMAS);
    // Has to come before the handle test: a failed BEGIN leaves the handle set, and reading would
    // go on without the transaction.
    if (!reader.problem().empty()) return error(500, "archive cannot be read: " + reader.problem());
    // A null handle without a problem means there is no archive file, and the rows stay empty.
    if (reader.handle()) rows = read_rows(reader, *market, options.depth == 1);
  } catch (const ReadFailure& e) {
    return error(500, std::string("archive cannot be read: ") + e.what());
  }
  const auto in = continuous_input(*market, rows);
  const auto s = series::build_continuous_contract(in, options);

  // Bars as columns: one array per field, a row per index.
  json date = json::array(), open = json::array(), high = json::array(), low = json::array(), close = json::array(),
       held_close = json::array(), held_volume = json::array(), contract = json::array(), source = json::array();
  // Each pass appends once to every column, which keeps index i the same bar in all of them; a new
  // field needs its push here as well.
  for (const auto& b : s.bars) {
    date.push_back(core::iso(b.day));
    open.push_back(served(b.open));
    high.push_back(served(b.high));
    low.push_back(served(b.low));
    close.push_back(served(b.close));
    held_close.push_back(served(b.held_close));
    held_volume.push_back(b.held_volume);
    contract.push_back(b.contract);
    source.push_back(std::string(series::name(b.source)));
  }
  json rolls = json::array();
  // Prices go through the shared rounding, while the two percentages are rounded to 4 decimals and
  // become null when the series has none.
  for (const auto& r : s.rolls)
    rolls.push_back(json{{"date", core::iso(r.day)},
                         {"from", r.from},
                         {"to", r.to},
                         {"from_close", served(r.from_close)},
                         {"to_close", served(r.to_close)},
                         {"gap_points", served(r.gap_points)},
                         {"gap_percent", number_or_null(r.gap_percent, 4)},
                         {"rule", r.rule},
                         {"detail", r.detail},
                         {"basis", r.estimated ? "estimated" : "exact"},
                         {"band_percent", number_or_null(r.band_percent, 4)},
                         {"adjustment", std::string(series::name(r.adjustment))}});
  json segments = json::array();
  // Factor and offset are sent unrounded, so a client can apply them without adding rounding
  // error. An empty fallback turns into null.
  for (const auto& g : s.segments)
    segments.push_back(json{{"contract", g.contract},
                            {"source", std::string(series::name(g.source))},
                            {"first", core::iso(g.first)},
                            {"last", core::iso(g.last)},
                            {"adjustment", std::string(series::name(g.method))},
                            {"factor", g.factor},
                            {"offset", g.offset},
                            {"fallback", g.fallback.empty() ? json(nullptr) : json(g.fallback)}});
  // Used in both the calendar rule's sentence and the counts_from field, so the two cannot
  // disagree.
  const std::string counts_from = s.first_notice ? "first notice" : "last trade";
  // The arrays are moved into the answer and are empty afterwards, so nothing may read them past
  // this point.
  return {200,
          json{{"market", *market},
               {"rule", std::string(series::name(options.rule))},
               {"adjust", std::string(series::name(options.adjust))},
               {"depth", options.depth},
               {"rules",
                {{"calendar", fmt::format("leave the held contract at the close {} sessions before its {}",
                                          s.sessions_before, counts_from)},
                 {"volume", fmt::format("take the next contract once it out-trades the held one on {} consecutive "
                                        "sessions (decided at the close, held from the next session; never back; "
                                        "the calendar rule is the backstop)",
                                        series::CONTINUOUS_VOLUME_SESSIONS)},
                 {"open_interest", "no open-interest rule: the archive holds no open interest per contract"}}},
               {"sessions_before", s.sessions_before},
               {"counts_from", counts_from},
               {"contract_start", s.contract_start ? json(core::iso(*s.contract_start)) : json(nullptr)},
               {"bars",
                {{"date", std::move(date)},
                 {"open", std::move(open)},
                 {"high", std::move(high)},
                 {"low", std::move(low)},
                 {"close", std::move(close)},
                 {"contract_close", std::move(held_close)},
                 {"contract_volume", std::move(held_volume)},
                 {"contract", std::move(contract)},
                 {"source", std::move(source)}}},
               {"rolls", std::move(rolls)},
               {"segments", std::move(segments)}}};
}

}  // namespace orvanta::app
