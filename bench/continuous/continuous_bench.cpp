// The continuous contract of one market over its whole history: 26 years of `=F` bars and five
// years of single-contract bars (every monthly contract with three years of daily bars before
// its expiry) in an archive file, answered as GET /api/continuous does it (its own read-only
// connection, read, build, JSON body), warm (file in the page cache, after a first answer).
// Also the build alone on the rows in memory, and the body serialised.
// Prints figure rows "BENCH|section|figure|ours|reference|unit|reference is|better".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/continuous_api.hpp"
#include "app/dashboard_handler.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "market/calendar.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"

namespace {

using orvanta::core::json;
namespace archive = orvanta::generator::archive;
namespace gen = orvanta::generator;
namespace market = orvanta::market;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvanta::core::Days;

// A fixed day keeps the fixture the same on every run. It ends the `=F` bars, cuts the bars of
// contracts still running and centres the window of expiries.
const Days kToday = *orvanta::core::parse_iso_date("2026-11-30");
const Days kFirst = *orvanta::core::parse_iso_date("2000-11-30");
// The queries in main spell this key out themselves, so another market here needs the same change
// there.
constexpr const char* kMarket = "wti_crude";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Fills the archive and returns the number of rows of both kinds. One generator with a fixed seed
// feeds the `=F` bars first and the contracts after them, so an extra draw in the first loop
// shifts every contract price too.
long long write_fixture(const fs::path& db) {
  long long rows = 0;
  std::mt19937 rng(7);
  std::normal_distribution<double> step(0.0, 0.012);
  const auto& cfg = market::market_config(kMarket);
  const auto rule = market::expiry_rule_for(kMarket);
  archive::connect(db, [&](archive::Connection& c) {
    json bars = json::array();
    double px = 30;
    for (Days d = kFirst; d <= kToday; d += date::days{1}) {
      if (!market::is_business_day(d)) continue;
      // The overnight gap is a quarter of a session's move (deviation 0.003 against 0.012). px
      // then becomes the close and the base of the next open, which chains the days into one walk.
      const double open = px * (1 + step(rng) / 4);
      px = open * (1 + step(rng));
      bars.push_back({{"date", orvanta::core::iso(d)}, {"open", open}, {"high", std::max(open, px) * 1.01},
                      {"low", std::min(open, px) * 0.99}, {"close", px}, {"volume", 300000}, {"source", "yahoo"}});
    }
    rows += static_cast<long long>(bars.size());
    archive::write_ohlcv(c, kMarket, bars);

    gen::ensure_contract_bars_table(c);
    gen::ContractBarSet set;
    for (int y = 2021; y <= 2028; ++y)
      for (int m : cfg.contract_months) {
        const auto expiry = market::compute_expiry(rule, y, m);
        // A contract without a computed expiry is left out. The upper limit equals the 1095 days
        // of bars each contract gets: one expiring later would start after kToday and have no
        // bars.
        if (!expiry || *expiry < kToday - date::days{5 * 365} || *expiry > kToday + date::days{3 * 365}) continue;
        gen::ContractBars cb;
        cb.contract_symbol = market::build_contract_symbol(cfg.yf_root, y, m);
        cb.delivery_month = orvanta::core::iso(date::sys_days{date::year{y} / m / 1}).substr(0, 7);
        cb.expiry = orvanta::core::iso(*expiry);
        double p = 60 + 0.3 * m;
        const long long base = 200000;
        for (Days d = *expiry - date::days{3 * 365}; d <= std::min(*expiry, kToday); d += date::days{1}) {
          if (!market::is_business_day(d)) continue;
          p *= 1 + step(rng);
          const auto to_expiry = (*expiry - d).count();
          // Volume never falls as expiry nears: 200000/37 = 5405 at 1095 days, 100000 at 40,
          // 161000 at 39 and 200000 on the last day. On a given day a nearer contract therefore
          // trades at least as much as a later one.
          const long long vol = to_expiry < 40 ? base - to_expiry * 1000 : base / (1 + to_expiry / 30);
          cb.bars.push_back(gen::ContractBar{static_cast<std::int32_t>(d.time_since_epoch().count()), p, p * 1.01, p * 0.99,
                                             p, vol});
        }
        // Counted before the move below, which leaves cb.bars without its rows.
        rows += static_cast<long long>(cb.bars.size());
        set.push_back(std::move(cb));
      }
    gen::write_contract_bars(c, kMarket, set);
  });
  return rows;
}

// Takes a copy, so the caller's samples keep their order. The list must not be empty; with an even
// count the upper middle value is taken, 3 for 1, 2, 3, 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void row(const std::string& figure, double ours, double reference, const char* unit, const std::string& ref_is,
         const char* better) {
  std::printf("BENCH|continuous contract|%s|%.3f|%.3f|%s|%s|%s\n", figure.c_str(), ours, reference, unit, ref_is.c_str(),
              better);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 3, so median always has samples.
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path dir = fs::temp_directory_path() / ("orvanta-continuous-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "orvanta.db";
  const long long rows = write_fixture(db);
  std::printf("NOTE|continuous contract|%s: %lld archived rows (26 years of =F, 5 years of contracts)\n", kMarket, rows);

  for (const char* query : {"market=wti_crude&rule=calendar&adjust=ratio&depth=1",
                            "market=wti_crude&rule=volume&adjust=difference&depth=1",
                            "market=wti_crude&rule=calendar&adjust=ratio&depth=2"}) {
    const orvanta::app::QueryParams q(query);
    // Kept for the roll count printed after the loop. A status other than 200 is only reported;
    // the query is still timed.
    auto first = orvanta::app::continuous_answer(q, db);  // warm-up: file in the page cache
    if (first.status != 200) std::fprintf(stderr, "%s answered %d\n", query, first.status);
    std::vector<double> answer, dump, cpu;
    std::size_t bars = 0, bytes = 0;
    for (int i = 0; i < reps; ++i) {
      auto t0 = Clock::now();
      // Processor time covers the whole process, wall time also the waiting. The processor clock
      // starts last and is read first, so its span lies inside the wall span.
      const std::clock_t c0 = std::clock();
      auto a = orvanta::app::continuous_answer(q, db);
      cpu.push_back(1000.0 * static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
      answer.push_back(ms_since(t0));
      t0 = Clock::now();
      // The clock was restarted just above, so serialising is timed apart from building the
      // answer. Storing the text also gives the body size.
      const std::string body = a.body.dump();
      dump.push_back(ms_since(t0));
      // The bars come as columns, so the length of the date column is the number of bars.
      bars = a.body["bars"]["date"].size();
      bytes = body.size();
    }
    std::printf("NOTE|continuous contract|%s: %zu bars, %zu rolls, body %.1f KB\n", query, bars,
                first.body["rolls"].size(), static_cast<double>(bytes) / 1024.0);
    row(std::string("whole series, warm archive (") + query + ")", median(answer), 50.0, "ms", "budget", "lower");
    row(std::string("whole series, processor time (") + query + ")", median(cpu), 50.0, "ms", "budget", "lower");
    // The reference here is not the budget but the measured median of building the same answer.
    row(std::string("body serialised (") + query + ")", median(dump), median(answer), "ms", "building the answer",
        "lower");
  }
  fs::remove_all(dir);
  return 0;
}
