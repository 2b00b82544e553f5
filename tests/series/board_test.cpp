/*
 * Checks how a board of futures contracts is picked from dated candidates, and how recent bars of
 * a continuous price history are traced to the contract that settled them. The board tests pass a
 * lambda as the quote source, then compare the chosen rows, the calls made and the line printed to
 * stdout. The resolution tests do the same with a fetcher that records its reads. The last test
 * runs both steps through a real client over in-memory tables; the board has to be built first
 * there, because it fills the cache that the resolution step reads.
 */
#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_client.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "series/board.hpp"

using namespace orvanta;
using namespace orvanta::series;

namespace {

core::Days day(const char* iso) { return core::parse_iso_date(iso).value(); }

// The fixed as-of date pins the list to GCJ26, GCM26, GCQ26, GCV26, GCZ26, GCG27, GCJ27. Tests
// below refer to these by position, so changing the date or the count shifts their expectations.
std::vector<market::ContractMonth> gold_candidates() {
  return market::build_contract_candidates(market::market_config("gold"), 7, day("2026-03-10"));
}

// Leaves open interest unset, which is why the JSON test expects null for it.
gateway::ContractQuote priced(double last) {
  gateway::ContractQuote q;
  q.last = last;
  q.change = 0;
  q.change_pct = 0.0;
  q.volume = 1000;
  q.available = true;
  q.source = "yfinance";
  return q;
}

struct BoardRun {
  std::vector<ContractRow> board;
  std::vector<std::string> quoted;
  std::string out;
};

// `unavailable` holds zero-based call numbers. They equal candidate positions as long as
// select_board asks for each candidate once and in order.
BoardRun run_board(const std::set<std::size_t>& unavailable) {
  BoardRun run;
  const auto candidates = gold_candidates();
  ::testing::internal::CaptureStdout();
  run.board = select_board(candidates, [&](const std::string& sym) {
    run.quoted.push_back(sym);
    std::size_t i = run.quoted.size() - 1;
    return unavailable.contains(i) ? gateway::BLANK : priced(2000.0 + static_cast<double>(i));
  }, 6);
  run.out = ::testing::internal::GetCapturedStdout();
  return run;
}

std::vector<std::string> symbols(const std::vector<ContractRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.contract.contract_symbol);
  return out;
}

}  // namespace

// A quote whose requests got no answer at all is "not fetched", for its cause; only quotes Yahoo
// answered without a price count as missing or expired.
TEST(ContractBoard, NamesWhyContractsWereNotFetched) {
  // `unavailable` lists the calls that return a blank quote; `unanswered` lists those that also
  // report a cause. A blank with a cause counts as not fetched, a blank without one as missing or
  // expired.
  struct Case {
    std::set<std::size_t> unavailable, unanswered;
    std::string line;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}, "   ⚠  Yahoo: 7 contracts not fetched: no connection to Yahoo\n"},
      {{0, 1}, {0}, "   ⚠  Yahoo: 6/7 contracts selected, 1 missing/expired skipped, 1 contract not fetched: no connection to Yahoo\n"},
      {{2}, {2}, "   ⚠  Yahoo: 6/7 contracts selected, 1 contract not fetched: no connection to Yahoo\n"},
      {{0}, {}, "   · Yahoo: 6/7 contracts selected, 1 missing/expired skipped\n"},
  };
  for (const auto& c : cases) {
    const auto candidates = gold_candidates();
    std::size_t asked = 0;
    std::string cause;
    ::testing::internal::CaptureStdout();
    const auto board = select_board(
        candidates,
        [&](const std::string&) {
          const std::size_t i = asked++;
          // Set on every call, so a cause from one contract cannot carry over to the next. In the
          // second case call 0 leaves a cause and call 1 clears it, giving one of each kind.
          cause = c.unanswered.contains(i) ? "no connection to Yahoo" : "";
          return c.unavailable.contains(i) ? gateway::BLANK : priced(2000.0 + static_cast<double>(i));
        },
        6, [&] { return cause; });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(board.size(), 6u);
  }
}

TEST(ContractBoard, SkipsUnpricedAndFillsWithBlank) {
  ASSERT_EQ(gold_candidates().size(), 7u);
  {
    // Losing only GCJ26 still leaves six priced contracts, so the board needs no blank row.
    auto run = run_board({0});
    EXPECT_EQ(symbols(run.board),
              (std::vector<std::string>{"GCM26", "GCQ26", "GCV26", "GCZ26", "GCG27", "GCJ27"}));
    EXPECT_EQ(run.out, "   · Yahoo: 6/7 contracts selected, 1 missing/expired skipped\n");
  }
  {
    // GCM26 and GCV26 are blank, which leaves five priced rows for six places. GCM26 returns as a
    // blank row and GCV26 stays out, yet the printed line still counts both as skipped.
    auto run = run_board({1, 3});
    EXPECT_EQ(symbols(run.board),
              (std::vector<std::string>{"GCJ26", "GCM26", "GCQ26", "GCZ26", "GCG27", "GCJ27"}));
    EXPECT_FALSE(run.board[1].quote.available);  // GCM26, filled in its chronological place
    EXPECT_EQ(run.board[1].quote, gateway::BLANK);
    EXPECT_EQ(run.out, "   · Yahoo: 6/7 contracts selected, 2 missing/expired skipped\n");
  }
  {
    auto run = run_board({});
    EXPECT_EQ(run.quoted.size(), 6u);  // the seventh is never quoted
    EXPECT_EQ(run.out, "   ✓ Yahoo: 6/7 contracts available\n");
  }
  {
    // With no price anywhere the board still has six rows, all blank, while the skipped count
    // covers all seven candidates.
    auto run = run_board({0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(run.board.size(), 6u);
    for (const auto& r : run.board) EXPECT_FALSE(r.quote.available);
    EXPECT_EQ(run.out, "   · Yahoo: 6/7 contracts selected, 7 missing/expired skipped\n");
  }
}

TEST(ContractBoard, RowJsonIsContractThenQuote) {
  ContractRow row{gold_candidates()[2], priced(2412.5)};
  EXPECT_EQ(core::dump_json(to_json(row)),
            R"({"yf_symbol": "GCQ26.CMX", "contract_symbol": "GCQ26", "label": "Aug 2026", )"
            R"("month_code": "Q", "year": 2026, "month": 8, "delivery_month": "2026-08", )"
            R"("delivery_month_label": "Aug 2026", "contract_type": "single_expiry_month", )"
            R"("expiry_month": "2026-08", "expiry": "2026-08-27", "last": 2412.5, "change": 0.0, )"
            R"("change_pct": 0.0, "volume": 1000, "open_interest": null, "available": true, )"
            R"("source": "yfinance"})");
}

TEST(SameSettle, NoiseButNeverATick) {
  struct Case { double a, b; bool same; };
  // The tolerance scales with price: a difference of 0.0001 is about 4e-8 of 2345.6 and passes,
  // but 1e-6 of 100 and fails. Around zero an absolute limit applies, somewhere between 1e-10 and
  // 2e-9.
  const Case cases[] = {{2345.6, 2345.6001, true}, {100.0, 100.0001, false},
                        {0.0, 0.0, true},          {0.0, 1e-10, true},
                        {0.0, 2e-9, false},        {-50.0, -50.000001, true}};
  for (const auto& c : cases) EXPECT_EQ(same_settle(c.a, c.b), c.same) << c.a << " " << c.b;
}

namespace {

core::Series history_of(const std::vector<std::pair<std::string, double>>& bars) {
  core::Series s;
  for (const auto& [d, c] : bars) {
    core::DailyBar b;
    b.date = d;
    b.open = b.high = b.low = b.close = c;
    b.volume = 100;
    s.push_back(b);
  }
  return s;
}

ContractRow board_row(const market::MarketConfig& cfg, int y, int m) {
  return ContractRow{market::make_contract_month(cfg, y, m), priced(1)};
}

}  // namespace

TEST(SettledCandidates, BoardByExpiryThenNearbyCalendarMonths) {
  const auto& gold = market::market_config("gold");
  // October is put before August on purpose, so the expected order can only come from sorting by
  // expiry.
  std::vector<ContractRow> board = {board_row(gold, 2026, 10), board_row(gold, 2026, 8)};
  board.push_back(ContractRow{});  // a row without a symbol is left out
  auto got = settled_contract_candidates(gold, board, "2026-08-10");
  // Aug and Oct from the board; then Sep and Nov from the calendar; July expired before the
  // last day.
  EXPECT_EQ(got, (std::vector<std::string>{"GCQ26.CMX", "GCV26.CMX", "GCU26.CMX", "GCX26.CMX"}));
  // The predicate returns true for a contract to drop. GCU26 goes and no later month takes its
  // place, so three symbols remain.
  auto alive = settled_contract_candidates(gold, board, "2026-08-10",
                                           [](const std::string& s) { return s == "GCU26.CMX"; });
  EXPECT_EQ(alive, (std::vector<std::string>{"GCQ26.CMX", "GCV26.CMX", "GCX26.CMX"}));
}

TEST(SettledResolution, MatchesTrailingBarsContractByContract) {
  const auto& gold = market::market_config("gold");
  // Six bars, but only the last five are resolved: 2026-07-31 is absent from the expected map
  // although GCQ26 has the same close of 1 that day.
  auto history = history_of({{"2026-07-31", 1}, {"2026-08-03", 10}, {"2026-08-04", 11},
                             {"2026-08-05", 12}, {"2026-08-06", 13}, {"2026-08-07", 14}});
  std::vector<ContractRow> board = {board_row(gold, 2026, 8), board_row(gold, 2026, 10),
                                    board_row(gold, 2026, 12)};
  std::vector<std::string> reads;
  SettlementFetcher fetch = [&](const std::string& sym) -> std::optional<std::vector<SettlementRow>> {
    reads.push_back(sym);
    if (sym == "GCQ26.CMX")  // settles d1-d3 (its d4 is a tick away)
      return std::vector<SettlementRow>{{"2026-07-31", 1}, {"2026-08-03", 10}, {"2026-08-04", 11},
                                        {"2026-08-05", 12}, {"2026-08-06", 13.1}};
    // A failed read must not end the resolution; the next candidate is still tried.
    if (sym == "GCV26.CMX") throw std::runtime_error("HTTP 500");
    // The 99 on 2026-08-05 disagrees with the history, but GCQ26 already matched that day. This
    // contract supplies the two days still open.
    if (sym == "GCZ26.CMX")
      return std::vector<SettlementRow>{{"2026-08-05", 99}, {"2026-08-06", 13}, {"2026-08-07", 14}};
    return std::vector<SettlementRow>{};
  };
  auto none_dead = [](const std::string&) { return false; };
  auto map = resolve_settled_contracts(gold, history, board, fetch, none_dead);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"2026-08-03", "GCQ26.CMX"},
                                                     {"2026-08-04", "GCQ26.CMX"},
                                                     {"2026-08-05", "GCQ26.CMX"},
                                                     {"2026-08-06", "GCZ26.CMX"},
                                                     {"2026-08-07", "GCZ26.CMX"}}));
  // Reading stops once all five days are matched, so the calendar months after the board are not
  // fetched.
  EXPECT_EQ(reads, (std::vector<std::string>{"GCQ26.CMX", "GCV26.CMX", "GCZ26.CMX"}));

  // A short history: every bar is tried.
  auto short_map = resolve_settled_contracts(gold, history_of({{"2026-08-03", 10}}), board, fetch, none_dead);
  EXPECT_EQ(short_map.at("2026-08-03"), "GCQ26.CMX");

  // The cash dollar index has no settling contract: no read at all.
  reads.clear();
  EXPECT_TRUE(resolve_settled_contracts(market::market_config("usdx"), history, board, fetch,
                                        none_dead).empty());
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(resolve_settled_contracts(gold, {}, board, fetch, none_dead).empty());
}

namespace {

gateway::BarTable table_of(const std::vector<std::pair<std::string, double>>& bars) {
  gateway::BarTable t;
  for (const auto& [d, c] : bars) {
    gateway::BarRow r;
    r.date = d;
    // 05:00 UTC is midnight in New York in winter and 01:00 in summer time. The stamp therefore
    // keeps the same New York date on both sides of the March clock change, which these dates
    // straddle.
    r.ts = static_cast<double>(day(d.c_str()).time_since_epoch().count()) * 86400.0 + 5 * 3600;
    r.open = c - 1;
    r.high = c + 2;
    r.low = c - 2;
    r.close = c;
    r.volume = 25000;
    t.rows.push_back(r);
  }
  return t;
}

}  // namespace

TEST(BoardAndResolution, ThroughTheClientOnCachedTables) {
  // 2026-03-10 18:00 New York: the 10th is settled.
  core::FakeClock clock(core::zoned_to_epoch(day("2026-03-10"), 18, 0, "America/New_York"));
  gateway::GatewayOptions go;
  // A large allowance and a sleep that does nothing keep the gateway from slowing the test. Bars
  // come from the fetcher below, so the session factory can return null.
  go.capacity = 1000;
  go.refill_per_sec = 1000;
  go.sleep = [](double) {};
  go.session_factory = [] { return std::shared_ptr<core::HttpClient>(); };
  auto gw = std::make_shared<gateway::YahooGateway>(go);

  std::vector<std::string> dates = {"2026-03-04", "2026-03-05", "2026-03-06", "2026-03-09", "2026-03-10"};
  std::map<std::string, gateway::BarTable> tables;
  double base = 2000;
  for (const auto& c : gold_candidates()) {
    std::vector<std::pair<std::string, double>> bars;
    // `base` keeps rising across contracts, so no two bars share a close: GCJ26 runs from 2001.25
    // to 2006.25 and GCM26 from 2007.50 to 2012.50. A chart built from one contract can match no
    // other.
    for (const auto& d : dates) bars.emplace_back(d, base += 1.25);
    tables[c.yf_symbol] = table_of(bars);
  }
  std::vector<std::string> requests;
  gateway::YahooClientOptions co;
  co.gateway = gw;
  // The client gets a pointer to the clock, and its fetcher captures `tables` and `requests` by
  // reference, so all three must be declared before it and outlive it.
  co.clock = &clock;
  co.fetcher = [&](const std::string& sym, const std::string& period, const std::string&) {
    requests.push_back(sym + " " + period);
    auto it = tables.find(sym);
    return it == tables.end() ? gateway::BarTable{} : it->second;
  };
  gateway::YahooFinanceClient client(co);

  ::testing::internal::CaptureStdout();
  auto board = select_yfinance_contracts(client, market::market_config("gold"), 6, day("2026-03-10"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   ✓ Yahoo: 6/7 contracts available\n");
  ASSERT_EQ(board.size(), 6u);
  // One request per board row; the seventh candidate is never fetched because the first six all
  // have prices.
  EXPECT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests.front(), "GCJ26.CMX 5y");

  // The continuous chart settled on June gold (the second board row).
  core::Series chart;
  // Built from the second row, so the resolver has to pass over GCJ26, whose closes all differ,
  // before it finds the match.
  for (const auto& row : tables["GCM26.CMX"].rows) {
    core::DailyBar b;
    b.date = row.date;
    b.open = b.high = b.low = b.close = *row.close;
    chart.push_back(b);
  }
  auto map = resolve_settled_contracts(client, market::market_config("gold"), chart, board);
  ASSERT_EQ(map.size(), 5u);
  for (const auto& [d, sym] : map) EXPECT_EQ(sym, "GCM26.CMX") << d;
  EXPECT_EQ(requests.size(), 6u);  // board contracts answer from the client's cache
}
