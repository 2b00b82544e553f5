/*
 * Picks the single contracts a market shows and works out which of them priced its latest
 * continuous bars. select_board quotes candidates in order until enough have a price, then fills
 * leftover places with blank rows. That board feeds resolve_settled_contracts, which compares
 * recent continuous closes with each candidate's own settlements, day by day. Both take quotes and
 * settlements through callbacks, and the functions given a client supply callbacks that read
 * Yahoo.
 */
#include "series/board.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/price.hpp"
#include "market/calendar.hpp"
#include "series/scan_records.hpp"

namespace orvanta::series {

core::json to_json(const ContractRow& row) {
  core::json j = market::to_json(row.contract);
  // Held in a named object because items() only refers to it; looping over a temporary would read
  // a destroyed value. Quote fields are written second, so they win on a shared key.
  const core::json quote = gateway::to_json(row.quote);
  for (const auto& [k, v] : quote.items()) j[k] = v;
  return j;
}

core::json contract_rows_to_json(const std::vector<ContractRow>& rows) {
  return detail::rows_to_json(rows);
}

// With count 2 and candidates A (priced), B (no quote), C (priced), D, the board is A and C: B is
// set aside and D is never quoted. With count 3 and only A, B and C, B returns as a blank row.
std::vector<ContractRow> select_board(const std::vector<market::ContractMonth>& candidates,
                                      const QuoteFn& quote, int count, const NoAnswerFn& no_answer) {
  // A negative count becomes 0 before the cast, which would otherwise wrap it to a huge size.
  const std::size_t want = static_cast<std::size_t>(std::max(count, 0));
  std::vector<ContractRow> board;
  std::vector<const market::ContractMonth*> set_aside;
  std::size_t missing = 0;
  std::map<std::string, std::size_t> not_fetched;  // cause -> contracts
  for (const auto& c : candidates) {
    if (board.size() >= want) break;
    auto q = quote(c.yf_symbol);
    if (q.available) {
      board.push_back(ContractRow{c, std::move(q)});
      continue;
    }
    set_aside.push_back(&c);
    // Must be asked before the next quote, since the answer describes only the latest one.
    const std::string cause = no_answer ? no_answer() : std::string();
    if (cause.empty()) ++missing;
    else ++not_fetched[cause];
  }
  // Taken before blank rows are added, so 0 really means that no candidate had a price.
  const std::size_t priced = board.size();
  for (const auto* c : set_aside) {
    if (board.size() >= want) break;
    board.push_back(ContractRow{*c, gateway::BLANK});
  }
  // The line names what happened: contracts Yahoo had no quote for are missing or expired;
  // contracts whose requests got no answer were not fetched, for the cause given.
  std::string unfetched;
  for (const auto& [cause, n] : not_fetched)
    unfetched += fmt::format("{}{} contract{} not fetched: {}", unfetched.empty() ? "" : ", ", n, n == 1 ? "" : "s", cause);
  if (!not_fetched.empty() && priced == 0 && missing == 0)
    core::gen_warn("Yahoo: " + unfetched);
  else if (!not_fetched.empty())
    core::gen_warn(fmt::format("Yahoo: {}/{} contracts selected, {}{}", board.size(), candidates.size(),
                               missing ? fmt::format("{} missing/expired skipped, ", missing) : std::string(), unfetched));
  else if (!set_aside.empty())
    core::gen_info(fmt::format("Yahoo: {}/{} contracts selected, {} missing/expired skipped",
                               board.size(), candidates.size(), set_aside.size()));
  else
    core::gen_ok(fmt::format("Yahoo: {}/{} contracts available", board.size(), candidates.size()));
  // Blank rows were appended after the priced ones; sorting puts them back in delivery order.
  std::stable_sort(board.begin(), board.end(), [](const ContractRow& a, const ContractRow& b) {
    return std::tie(a.contract.year, a.contract.month) < std::tie(b.contract.year, b.contract.month);
  });
  return board;
}

std::vector<ContractRow> select_yfinance_contracts(gateway::YahooFinanceClient& client,
                                                   const market::MarketConfig& cfg, int count,
                                                   std::optional<core::Days> today) {
  auto candidates = market::build_contract_candidates(
      cfg, std::max(market::YF_CONTRACT_LOOKAHEAD, count), today);
  // Requests of this thread that got no answer, counted around each quote, tell an unreachable
  // Yahoo from a contract it has no data for.
  std::string cause;
  // The two callbacks share `cause`: the quote callback sets it and the second returns it, which
  // relies on select_board calling them in that order. If the thread's unanswered count goes from
  // 3 to 4 during a quote, the cause is passed on; if it stays at 3, the contract counts as
  // missing.
  return select_board(
      candidates,
      [&](const std::string& sym) {
        const long before = gateway::unanswered_on_this_thread().count;
        auto q = client.quote(sym, /*quiet=*/true);
        const auto after = gateway::unanswered_on_this_thread();
        cause = after.count > before ? after.cause : std::string();
        return q;
      },
      count, [&] { return cause; });
}

std::vector<SettlementRow> settlement_rows(const gateway::BarTable& table) {
  std::vector<SettlementRow> rows;
  rows.reserve(table.rows.size());
  for (const auto& r : table.rows)
    if (r.close && std::isfinite(*r.close) && !r.date.empty())
      rows.push_back(SettlementRow{r.date, core::round_price(*r.close)});
  return rows;
}

// The tolerance scales with the price: 0.0002 at a close of 2000. Below 0.01 the fixed floor of
// 1e-9 takes over.
bool same_settle(double a, double b) {
  return std::fabs(a - b) <= std::max(1e-9, std::fabs(b) * 1e-7);
}

std::vector<std::string> settled_contract_candidates(const market::MarketConfig& cfg,
                                                     const std::vector<ContractRow>& board,
                                                     const std::string& last_day,
                                                     const DeadSymbolTest& is_dead) {
  std::vector<const ContractRow*> quoted;
  for (const auto& row : board)
    if (!row.contract.yf_symbol.empty()) quoted.push_back(&row);
  // ISO dates sort correctly as text, and a contract without an expiry goes last. The expiries are
  // copied to named strings because std::tie needs objects it can refer to.
  std::stable_sort(quoted.begin(), quoted.end(), [](const ContractRow* a, const ContractRow* b) {
    const std::string ea = a->contract.expiry.value_or("9999-12-31");
    const std::string eb = b->contract.expiry.value_or("9999-12-31");
    return std::tie(ea, a->contract.yf_symbol) < std::tie(eb, b->contract.yf_symbol);
  });
  std::vector<std::string> out;
  for (const auto* row : quoted) out.push_back(row->contract.yf_symbol);

  // Yahoo may settle the continuous symbol on a month the exchange lists but the market's own
  // chain skips, so every calendar month near the last day is a candidate.
  const auto last = core::coerce_iso_date(last_day);
  if (!cfg.yf_root.empty() && !cfg.yf_exchange.empty() && last) {
    const std::string last_text = core::iso(*last);
    const date::year_month_day ymd{*last};
    // For a last day in January 2026 this tries January to April 2026, then December 2025; the
    // year_month arithmetic carries the year.
    for (int offset : {0, 1, 2, 3, -1}) {
      const auto ym = date::year_month{ymd.year(), ymd.month()} + date::months{offset};
      const int y = static_cast<int>(ym.year());
      const int m = static_cast<int>(static_cast<unsigned>(ym.month()));
      const auto month = market::make_contract_month(cfg, y, m);
      // A contract expiring on the last day itself stays, as does one with no known expiry.
      if (month.expiry && *month.expiry < last_text) continue;
      const auto sym = market::build_yf_symbol(cfg.yf_root, cfg.yf_exchange, y, m);
      if (std::find(out.begin(), out.end(), sym) == out.end()) out.push_back(sym);
    }
  }
  if (is_dead)
    std::erase_if(out, [&](const std::string& sym) { return is_dead(sym); });
  return out;
}

// Candidate order decides ties: the first contract that matches a day keeps it. Days without a
// match are left out of the map, so a caller must expect gaps.
std::map<std::string, std::string> resolve_settled_contracts(
    const market::MarketConfig& cfg, const core::Series& history,
    const std::vector<ContractRow>& board, const SettlementFetcher& fetcher,
    const DeadSymbolTest& is_dead) {
  std::map<std::string, std::string> settled;
  if (!std::string_view(cfg.yf_continuous).ends_with("=F")) return settled;

  const std::size_t trailing = market::YF_SETTLED_CONTRACT_TRAILING_BARS;
  std::vector<std::pair<std::string, double>> bars;  // (date, close)
  // The size test keeps the unsigned subtraction from wrapping when the history is shorter than
  // the window.
  const std::size_t from = history.size() > trailing ? history.size() - trailing : 0;
  for (std::size_t i = from; i < history.size(); ++i) {
    const auto& b = history[i];
    auto day = core::iso_day(b.date);
    // Unusable bars are dropped after the window is cut, so fewer bars may remain and last_day is
    // the newest usable one.
    if (!day || !std::isfinite(b.close)) continue;
    bars.emplace_back(std::move(*day), b.close);
  }
  if (bars.empty()) return settled;
  const std::string last_day = bars.back().first;

  for (const auto& sym : settled_contract_candidates(
           cfg, board, last_day, is_dead ? is_dead : [](const std::string& s) {
             return gateway::is_dead_symbol(s);
           })) {
    // Stops fetching once the newest bar is matched, even if older days are still open; those are
    // filled only from contracts already tried.
    if (settled.contains(last_day)) break;
    std::optional<std::vector<SettlementRow>> rows;
    try {
      rows = fetcher(sym);
    } catch (...) {
      // One contract's failed read counts as no rows, so the remaining candidates are still tried.
      rows.reset();
    }
    if (!rows) continue;
    std::map<std::string, double> by_date;
    for (const auto& r : *rows)
      if (auto day = core::iso_day(r.date)) by_date[*day] = r.close;
    for (const auto& [day, close] : bars) {
      if (settled.contains(day)) continue;
      auto it = by_date.find(day);
      if (it != by_date.end() && same_settle(it->second, close)) settled[day] = sym;
    }
  }
  return settled;
}

std::map<std::string, std::string> resolve_settled_contracts(
    gateway::YahooFinanceClient& client, const market::MarketConfig& cfg,
    const core::Series& history, const std::vector<ContractRow>& board,
    const SettlementFetcher& fetcher) {
  if (fetcher) return resolve_settled_contracts(cfg, history, board, fetcher);
  // The callback holds the client by reference, which is enough because it is used only during
  // this call.
  return resolve_settled_contracts(
      cfg, history, board,
      [&client](const std::string& sym) -> std::optional<std::vector<SettlementRow>> {
        auto table = client.history(sym, "1mo");
        if (!table) return std::nullopt;  // declined
        return settlement_rows(*table);
      });
}

}  // namespace orvanta::series
