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
//   /api/curve?market=KEY[&date=YYYY-MM-DD]        settled closes of the contracts listed that
//       session (the nearest earlier session when the date has none; default the latest), in
//       expiry order, with volume and days to expiry;
//   /api/contract-spread?market=KEY&front=SYM&back=SYM   front close - back close per session
//       both settled;
//   /api/market-contracts?market=KEY               every contract held, in expiry order;
//   /api/delivery-seasonal?market=KEY&month=LETTER each year's daily closes of that delivery
//       month's contract.
// Bad input (unknown market or contract, malformed date or month) answers 400; a date before the
// archive 404 naming the first date held. A market without archived bars yet (or no archive
// file) is not an error: 200 with empty data (no contracts, null dates).
TermStructureAnswer term_structure_answer(std::string_view path, const QueryParams& query,
                                          const std::filesystem::path& db);

}  // namespace orvanta::app
