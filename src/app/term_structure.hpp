// Read side of the archive's single-contract bars (table contract_bars, written by each
// refresh): the forward curve of a market as of any session, the daily spread between any two of
// its contracts, the contracts held, and one delivery month's closes year by year.
//
// Every answer opens its own read-only SQLite connection and reads inside one read transaction,
// so a refresh writing the archive at the same moment (write-ahead journal) is neither blocked
// nor seen half-done. Request parameters reach SQL only as bound parameters. Safe to call from
// any number of connection threads at once; nothing is shared.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace orvanta::app {

class QueryParams;

struct TermStructureAnswer {
  int status = 200;
  core::json body;  // the payload, or {"error": ...} (with "first_date" for a date before the archive)
};

// GET paths answered here.
bool is_term_structure_path(std::string_view path);

// The answer for one of those paths, read from the archive file `db`:
//   /api/curve?market=KEY[&date=YYYY-MM-DD]        the curve as of that session (the nearest
//       earlier session when the date has none; default the latest): every contract not expired
//       on it at its last settled close on or before it (`bar_date`), in expiry order, with
//       volume and days to expiry;
//   /api/contract-spread?market=KEY&front=SYM&back=SYM   front close - back close per session
//       both settled, up to the earlier expiry;
//   /api/market-contracts?market=KEY               every contract held, in expiry order;
//   /api/delivery-seasonal?market=KEY&month=LETTER each year's daily closes of that delivery
//       month's contract up to its expiry.
// Prices are answered as stored, zero and negative settles included.
// Bad input (unknown market or contract, malformed date or month) answers 400; a date before the
// archive 404 naming the first date held. A market without archived bars yet (or no archive
// file) is not an error: 200 with empty data (no contracts, null dates).
// An archive that exists but cannot be read (busy for longer than `busy_timeout_ms`, an I/O
// error, not a database) answers 500 with the reason.
TermStructureAnswer term_structure_answer(std::string_view path, const QueryParams& query,
                                          const std::filesystem::path& db, int busy_timeout_ms = 5000);

}  // namespace orvanta::app
