/*
 * Answers four read-only API paths about futures contracts from the contract_bars table of a
 * SQLite archive. term_structure_answer picks a handler by path; each handler checks its market
 * and other parameters first, then opens its own ArchiveReader, asks open_market for the dates
 * held, and builds JSON from Query rows. Bad parameters and an archive that holds nothing come
 * back as ordinary answers, while a failing SQL statement throws ReadFailure, which
 * term_structure_answer turns into a 500. Nothing is kept between requests.
 */
#include "app/term_structure.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <map>
#include <stdexcept>
#include <variant>
#include <string>
#include <vector>

#include "app/archive_reader.hpp"
#include "app/dashboard_handler.hpp"
#include "app/market_payload.hpp"
#include "core/dates.hpp"
#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "platform/system.hpp"

namespace orvanta::app {
namespace {

using core::json;

TermStructureAnswer error(int status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

using Reader = ArchiveReader;

// An archive that exists but cannot be read now (busy past the timeout, I/O error, not a
// database): answered as 500 with SQLite's reason, never as empty data or an unknown contract.
struct ReadFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns one prepared statement and finalizes it on destruction; copying is deleted because two
// owners would finalize it twice. It borrows the connection, so the Reader must outlive it, which
// the handlers ensure by declaring the Reader first. Parameters count from 1, result columns from
// 0.
class Query {
 public:
  // `ok()` is false when the statement cannot be prepared because its table does not exist yet;
  // any other failure raises ReadFailure.
  Query(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK) return;
    // The message is copied before the finalize call, since later calls on the connection may
    // overwrite SQLite's error text.
    const std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(st_);
    st_ = nullptr;
    // With no table yet, st_ stays null: binding has no effect and step() reports the end at once,
    // so callers see an empty result.
    if (!why.starts_with("no such table")) throw ReadFailure(why);
  }
  ~Query() { sqlite3_finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return st_ != nullptr; }
  Query& bind(int i, std::string_view s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
    // formatted month in delivery_seasonal() may be gone before the first step().
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True for a row, false at the end; a failed step raises ReadFailure.
  bool step() {
    if (!st_) return false;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw ReadFailure(sqlite3_errmsg(db_));
  }
  // SQL NULL becomes nullopt, distinct from an empty string. The text is copied because SQLite's
  // pointer is valid only until the next step or finalize, and the length is read after the text
  // because that call may convert the value.
  std::optional<std::string> text(int i) const {
    const auto* p = sqlite3_column_text(st_, i);
    if (!p) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
  }
  json text_or_null(int i) const {
    auto t = text(i);
    return t ? json(*t) : json(nullptr);
  }
  // SQLite reads NULL as 0.0 here, so the queries whose closes go through this filter on close IS
  // NOT NULL; otherwise an absent price would look like a real zero.
  double real(int i) const { return sqlite3_column_double(st_, i); }
  // Goes by the type stored in the row, not by a declared column type. Text, blobs and NULL all
  // give JSON null.
  json number_or_null(int i) const {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_INTEGER: return json(static_cast<long long>(sqlite3_column_int64(st_, i)));
      case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(st_, i);
        // A whole number stored as a float is sent as an integer: 1200.0 becomes 1200, while
        // 1200.5 stays a float.
        if (v == static_cast<double>(static_cast<long long>(v))) return json(static_cast<long long>(v));
        return json(v);
      }
      default: return json(nullptr);
    }
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Both ends are inclusive and kept as ISO text, whose string order is date order, so they can be
// compared directly with request dates and with the date column.
struct Span {
  std::string first, last;
};

// First and last date held for the market; nullopt when it has none (or no table yet).
// Two statements: SQLite answers a lone MIN or MAX over the key with one index seek, but both
// in one statement with a scan of the market's every row.
std::optional<Span> span_of(const Reader& r, const std::string& market) {
  std::optional<std::string> ends[2];
  const char* sql[2] = {"SELECT MIN(date) FROM contract_bars WHERE market_key = ?",
                        "SELECT MAX(date) FROM contract_bars WHERE market_key = ?"};
  for (int i = 0; i < 2; ++i) {
    Query q(r.handle(), sql[i]);
    if (!q.ok()) return std::nullopt;
    q.bind(1, market);
    if (!q.step()) return std::nullopt;
    ends[i] = q.text(0);
    // MIN and MAX over no rows still return one row holding NULL, so a market without bars is
    // recognised here and not by step().
    if (!ends[i]) return std::nullopt;
  }
  return Span{*ends[0], *ends[1]};
}

// Calendar days, not sessions: from 2024-01-30 to 2024-02-20 gives 21. An absent or unparsable
// date gives nullopt, which curve() reports as null.
std::optional<long long> days_between(const std::string& from, const std::optional<std::string>& to) {
  if (!to) return std::nullopt;
  auto a = core::parse_iso_date(from), b = core::parse_iso_date(*to);
  if (!a || !b) return std::nullopt;
  return (*b - *a).count();
}

// The validated market key, or the 400 answer.
std::variant<std::string, TermStructureAnswer> market_param(const QueryParams& q) {
  // The first of two steps shared by the handlers. They test the returned variant for an answer
  // and pass it on unchanged, so bad input is reported without exceptions.
  auto key = q.get("market");
  if (!key) return error(400, "missing market");
  if (!is_valid_market_key(*key) || !market::find_market(*key)) return error(400, "unknown market: " + *key);
  return *key;
}

// The market's span in the archive: nullopt when nothing is held for it yet (no archive file,
// no table, no rows), which answers as empty data rather than an error; 500 when the archive
// exists but cannot be read.
std::variant<std::optional<Span>, TermStructureAnswer> open_market(const Reader& r, const std::string& market) {
  // The order matters: a null handle means there is no archive and counts as nothing held, while a
  // handle that is not open is a real failure and becomes the 500.
  if (!r.handle()) return std::optional<Span>{};
  if (!r.open()) return error(500, "archive cannot be read: " + r.problem());
  return span_of(r, market);
}

// Builds the forward curve of one market as of a session: settles which session the request means,
// takes each live contract's last close up to it, and names the shape.
TermStructureAnswer curve(const QueryParams& q, const std::filesystem::path& db, int busy_ms) {
  auto m = market_param(q);
  if (auto* e = std::get_if<TermStructureAnswer>(&m)) return *e;
  const std::string& market = std::get<std::string>(m);
  auto requested = q.get("date");
  if (requested && !core::parse_iso_date(*requested)) return error(400, "date must be YYYY-MM-DD: " + *requested);

  Reader r(db, busy_ms);
  auto s = open_market(r, market);
  if (auto* e = std::get_if<TermStructureAnswer>(&s)) return *e;
  // Nothing held is still a 200 with the same keys as a full answer, so the caller needs no
  // separate case; the requested date is echoed back.
  if (!std::get<std::optional<Span>>(s))
    return {200, json{{"market", market},
                      {"date", nullptr},
                      {"requested_date", requested ? json(*requested) : json(nullptr)},
                      {"first_date", nullptr},
                      {"last_date", nullptr},
                      {"shape", nullptr},
                      {"contracts", json::array()}}};
  const Span& span = *std::get<std::optional<Span>>(s);
  // A date before the first bar can have no curve, so it is a 404; first_date goes into the body
  // to tell the caller where the data begins.
  if (requested && *requested < span.first) {
    TermStructureAnswer a = error(404, fmt::format("no curve before {}, the first date held for {}", span.first, market));
    a.body["first_date"] = span.first;
    return a;
  }
  // Without a date, or with one on or after the last bar, the last session is used. An earlier
  // date falls back to the nearest date held: asking for Saturday 2024-02-10 gives 2024-02-09 when
  // that Friday has bars. The answer carries both dates, so the shift is visible.
  std::string session = span.last;
  if (requested && *requested < span.last) {
    Query sq(r.handle(), "SELECT MAX(date) FROM contract_bars WHERE market_key = ? AND date <= ?");
    sq.bind(1, market).bind(2, *requested);
    if (sq.step())
      if (auto d = sq.text(0)) session = *d;
  }

  // The curve as of the session: every contract not expired on it, each at its own last bar on
  // or before it (a back month that did not trade that day keeps its earlier settle, dated).
  // Prices are kept as printed, zero and negative ones too.
  Query rows(r.handle(),
             "SELECT c.contract_symbol, c.delivery_month, c.expiry, c.close, c.volume, c.date FROM contract_bars c "
             "JOIN (SELECT contract_symbol, MAX(date) AS last FROM contract_bars "
             "      WHERE market_key = ?1 AND date <= ?2 AND close IS NOT NULL GROUP BY contract_symbol) l "
             "ON c.market_key = ?1 AND c.date = l.last AND c.contract_symbol = l.contract_symbol "
             "WHERE c.expiry IS NULL OR c.expiry >= ?2 "
             "ORDER BY c.expiry IS NULL, c.expiry, c.delivery_month, c.contract_symbol");
  // The numbered parameters ?1 and ?2 each occur several times in the statement, so two binds fill
  // them all. A contract expiring on the session itself is kept, with 0 days to expiry, and
  // contracts without an expiry sort last.
  rows.bind(1, market).bind(2, session);
  json contracts = json::array();
  while (rows.step()) {
    auto expiry = rows.text(2);
    auto days = days_between(session, expiry);
    contracts.push_back(json{{"contract", rows.text_or_null(0)},
                             {"delivery_month", rows.text_or_null(1)},
                             {"expiry", rows.text_or_null(2)},
                             {"days_to_expiry", days ? json(*days) : json(nullptr)},
                             {"close", core::round_price(rows.real(3))},
                             {"volume", rows.number_or_null(4)},
                             {"bar_date", rows.text_or_null(5)}});
  }
  json shape = nullptr;
  // Compares only the first and last contract in expiry order, using the rounded closes shown in
  // the answer: 70.10 in front and 72.40 at the back is contango, whatever lies between. With
  // fewer than two contracts there is no shape and it stays null.
  if (contracts.size() >= 2) {
    const double front = contracts.front()["close"].get<double>(), back = contracts.back()["close"].get<double>();
    shape = back > front ? "contango" : back < front ? "backwardation" : "flat";
  }
  return {200, json{{"market", market},
                    {"date", session},
                    {"requested_date", requested ? json(*requested) : json(nullptr)},
                    {"first_date", span.first},
                    {"last_date", span.last},
                    {"shape", shape},
                    {"contracts", std::move(contracts)}}};
}

// The contract's expiry, or the 400 answer when the market holds no such contract.
std::variant<json, TermStructureAnswer> held_contract(const Reader& r, const std::string& market,
                                                      const std::optional<std::string>& symbol, const char* name) {
  if (!symbol) return error(400, fmt::format("missing {} contract", name));
  if (!is_valid_symbol(*symbol)) return error(400, fmt::format("invalid {} contract: {}", name, *symbol));
  Query q(r.handle(), "SELECT expiry FROM contract_bars WHERE market_key = ? AND contract_symbol = ? LIMIT 1");
  q.bind(1, market).bind(2, *symbol);
  // One bar is enough to prove that the market holds the contract. A null expiry on that bar is a
  // valid result and reaches the answer as JSON null, so it is not confused with an unknown
  // contract.
  if (!q.step()) return error(400, fmt::format("unknown contract for {}: {}", market, *symbol));
  return q.text_or_null(0);
}

// Pairs two contracts of one market by date and reports front minus back for each session they
// share. Both symbols are checked before the archive is opened, so malformed requests cost no file
// access.
TermStructureAnswer spread(const QueryParams& q, const std::filesystem::path& db, int busy_ms) {
  auto m = market_param(q);
  if (auto* e = std::get_if<TermStructureAnswer>(&m)) return *e;
  const std::string& market = std::get<std::string>(m);
  const auto front = q.get("front"), back = q.get("back");
  // The pairs hold pointers to the optionals, so the first dereference reaches the optional and
  // the second its text; the presence test must therefore come before the symbol test.
  for (const auto& [sym, name] : {std::pair{&front, "front"}, std::pair{&back, "back"}}) {
    if (!*sym) return error(400, fmt::format("missing {} contract", name));
    if (!is_valid_symbol(**sym)) return error(400, fmt::format("invalid {} contract: {}", name, **sym));
  }
  if (*front == *back) return error(400, "front and back must be two different contracts");

  Reader r(db, busy_ms);
  auto s = open_market(r, market);
  if (auto* e = std::get_if<TermStructureAnswer>(&s)) return *e;
  // With no bars for the market no contract can be known, so this is a 400 naming the front
  // contract, unlike the empty 200 of the other handlers.
  if (!std::get<std::optional<Span>>(s)) return error(400, fmt::format("unknown contract for {}: {}", market, *front));
  auto front_expiry = held_contract(r, market, front, "front");
  if (auto* e = std::get_if<TermStructureAnswer>(&front_expiry)) return *e;
  auto back_expiry = held_contract(r, market, back, "back");
  if (auto* e = std::get_if<TermStructureAnswer>(&back_expiry)) return *e;

  // Only sessions on which both contracts were alive: a bar after either one's expiry is a
  // stale price, not a spread.
  Query rows(r.handle(),
             "SELECT f.date, f.close, b.close FROM contract_bars f JOIN contract_bars b "
             "ON b.market_key = f.market_key AND b.contract_symbol = ? AND b.date = f.date "
             "WHERE f.market_key = ? AND f.contract_symbol = ? AND f.close IS NOT NULL AND b.close IS NOT NULL "
             "AND (f.expiry IS NULL OR f.date <= f.expiry) AND (b.expiry IS NULL OR b.date <= b.expiry) "
             "ORDER BY f.date");
  // Plain placeholders are numbered by their place in the SQL text, and the join condition comes
  // first: back is 1, market 2, front 3. Changing the order of the conditions means changing these
  // binds.
  rows.bind(1, *back).bind(2, market).bind(3, *front);
  json out = json::array();
  while (rows.step()) {
    const double fc = rows.real(1), bc = rows.real(2);
    // The spread is taken from the stored closes and rounded once, not from the two rounded
    // values. It is negative when the back is dearer: 70.25 against 71.75 gives -1.50. The inner
    // join drops dates on which only one contract has a bar.
    out.push_back(json{{"date", rows.text_or_null(0)},
                       {"front_close", core::round_price(fc)},
                       {"back_close", core::round_price(bc)},
                       {"spread", core::round_price(fc - bc)}});
  }
  return {200, json{{"market", market},
                    {"front", *front},
                    {"back", *back},
                    {"front_expiry", std::get<json>(front_expiry)},
                    {"back_expiry", std::get<json>(back_expiry)},
                    {"rows", std::move(out)}}};
}

// Lists each contract of the market with the range of its bars, one row per symbol.
TermStructureAnswer contracts_held(const QueryParams& q, const std::filesystem::path& db, int busy_ms) {
  auto m = market_param(q);
  if (auto* e = std::get_if<TermStructureAnswer>(&m)) return *e;
  const std::string& market = std::get<std::string>(m);
  Reader r(db, busy_ms);
  auto s = open_market(r, market);
  if (auto* e = std::get_if<TermStructureAnswer>(&s)) return *e;
  const auto& span = std::get<std::optional<Span>>(s);
  if (!span)
    return {200, json{{"market", market}, {"first_date", nullptr}, {"last_date", nullptr}, {"contracts", json::array()}}};
  Query rows(r.handle(),
             "SELECT contract_symbol, MAX(delivery_month), MAX(expiry), MIN(date), MAX(date), COUNT(*) "
             "FROM contract_bars WHERE market_key = ? GROUP BY contract_symbol "
             "ORDER BY MAX(expiry) IS NULL, MAX(expiry), MAX(delivery_month), contract_symbol");
  // Grouping folds all bars of a symbol together. MAX skips NULLs, so an expiry is null only when
  // none of the contract's bars has one, and such contracts sort last. Bars without a close count
  // towards the sessions and the date range here, although the price queries leave them out.
  rows.bind(1, market);
  json out = json::array();
  while (rows.step())
    out.push_back(json{{"contract", rows.text_or_null(0)},
                       {"delivery_month", rows.text_or_null(1)},
                       {"expiry", rows.text_or_null(2)},
                       {"first_date", rows.text_or_null(3)},
                       {"last_date", rows.text_or_null(4)},
                       {"sessions", rows.number_or_null(5)}});
  return {200, json{{"market", market}, {"first_date", span->first}, {"last_date", span->last}, {"contracts", std::move(out)}}};
}

// Returns the price history of every contract that delivers in one calendar month, as a separate
// series per contract, so that years can be laid over each other.
TermStructureAnswer delivery_seasonal(const QueryParams& q, const std::filesystem::path& db, int busy_ms) {
  auto m = market_param(q);
  if (auto* e = std::get_if<TermStructureAnswer>(&m)) return *e;
  const std::string& market = std::get<std::string>(m);
  auto letter = q.get("month");
  if (!letter) return error(400, "missing month");
  int month = 0;
  // Turns the letter into a month number by trying all twelve codes, for example H into 3. The
  // length is tested before the first character is read, so empty or longer text matches nothing
  // and month stays 0, which is refused below.
  for (int i = 1; i <= 12; ++i)
    if (letter->size() == 1 && market::month_code(i) == (*letter)[0]) month = i;
  if (month == 0) return error(400, "month must be one delivery-month letter (F G H J K M N Q U V X Z): " + *letter);

  Reader r(db, busy_ms);
  auto s = open_market(r, market);
  if (auto* e = std::get_if<TermStructureAnswer>(&s)) return *e;
  if (!std::get<std::optional<Span>>(s)) return {200, json{{"market", market}, {"month", *letter}, {"years", json::array()}}};
  Query rows(r.handle(),
             "SELECT contract_symbol, delivery_month, date, close FROM contract_bars "
             "WHERE market_key = ? AND substr(delivery_month, 6, 2) = ? AND close IS NOT NULL "
             "AND (expiry IS NULL OR date <= expiry) "
             "ORDER BY delivery_month, contract_symbol, date");
  // The month is padded to two digits because it is compared as text with characters 6 and 7 of
  // delivery_month: month 3 becomes "03" and matches "2024-03".
  rows.bind(1, market).bind(2, fmt::format("{:02d}", month));
  json years = json::array();
  while (rows.step()) {
    auto symbol = rows.text(0).value_or("");
    auto delivery = rows.text(1).value_or("");
    // The rows are sorted by delivery month, then contract, then date, so a change of symbol marks
    // the start of the next series and comparing with the last one is enough. The sort order must
    // stay as it is for this to work.
    if (years.empty() || years.back()["contract"] != symbol) {
      int year = 0;
      if (delivery.size() >= 4) year = std::atoi(delivery.substr(0, 4).c_str());
      years.push_back(json{{"year", year},
                           {"contract", symbol},
                           {"delivery_month", delivery},
                           {"dates", json::array()},
                           {"closes", json::array()}});
    }
    // The two arrays run in parallel: each row adds one entry to both, so the same index gives a
    // date and its close.
    years.back()["dates"].push_back(rows.text_or_null(2));
    years.back()["closes"].push_back(core::round_price(rows.real(3)));
  }
  return {200, json{{"market", market}, {"month", *letter}, {"years", std::move(years)}}};
}

}  // namespace

// These paths must match the branches in term_structure_answer; one added only here would be
// answered there with a 404.
bool is_term_structure_path(std::string_view path) {
  return path == "/api/curve" || path == "/api/contract-spread" || path == "/api/market-contracts" ||
         path == "/api/delivery-seasonal";
}

TermStructureAnswer term_structure_answer(std::string_view path, const QueryParams& query,
                                          const std::filesystem::path& db, int busy_timeout_ms) {
  try {
    if (path == "/api/curve") return curve(query, db, busy_timeout_ms);
    if (path == "/api/contract-spread") return spread(query, db, busy_timeout_ms);
    if (path == "/api/market-contracts") return contracts_held(query, db, busy_timeout_ms);
    if (path == "/api/delivery-seasonal") return delivery_seasonal(query, db, busy_timeout_ms);
  } catch (const ReadFailure& e) {
    return error(500, std::string("archive cannot be read: ") + e.what());
  }
  return error(404, "not found");
}

}  // namespace orvanta::app
