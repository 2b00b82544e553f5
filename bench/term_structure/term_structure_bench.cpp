// The archive's single-contract bars: what writing them adds to the refresh's archive step (39
// markets, every contract of a 31-month chain with up to three years of daily bars, into an
// empty archive and over one that holds them already), how much they add to the file, and the
// latency of GET /api/curve from that full archive through the real server over loopback, with
// GET /api/version (answered from memory) as the floor of one loopback request.
// Prints figure rows "BENCH|section|figure|ours|reference|unit|reference is|better".
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/integration/loopback_client.hpp"
#include "app/dashboard_handler.hpp"
#include "app/local_server.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "market/catalogue.hpp"

namespace {

using orvanta::core::json;
namespace archive = orvanta::generator::archive;
namespace gen = orvanta::generator;
namespace market = orvanta::market;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fixed so that every run builds the same rows. Histories and contract bars end here, and the
// curve requests count back from it.
const auto kToday = *orvanta::core::parse_iso_date("2026-01-30");

bool weekday(orvanta::core::Days d) { return orvanta::core::weekday_index(d) < 5; }

// One market's payload for the archive step: twenty years of bars and five of total volume.
json payload(std::size_t index) {
  json history = json::array(), volume = json::array();
  double px = 50.0 + static_cast<double>(index);
  for (auto d = kToday - date::days{7300}; d <= kToday; d += date::days{1}) {
    if (!weekday(d)) continue;
    // Steady growth without random draws: about 5214 weekdays multiply the price by roughly 1.68,
    // so the first market goes from 50 to about 84.
    px *= 1.0001;
    history.push_back({{"date", orvanta::core::iso(d)}, {"open", px}, {"high", px * 1.01}, {"low", px * 0.99},
                       {"close", px}, {"volume", 150000}, {"source", "yahoo"}});
    // Volume rows start 1825 days back, inside the same loop, so each has a history bar of the
    // same date.
    if (d >= kToday - date::days{1825})
      volume.push_back({{"date", orvanta::core::iso(d)}, {"volume", 300000}, {"source", "yfinance_contract_sum"},
                        {"method", "summed"}, {"contract_count", 7}});
  }
  return {{"continuous_contract", {{"history", history}, {"total_volume_series", volume}}}};
}

// A chain of 31 monthly contracts from a year back, each listed three years before its expiry.
std::shared_ptr<gen::ContractBarSet> contracts(std::size_t index, long long& rows) {
  auto set = std::make_shared<gen::ContractBarSet>();
  // Seeded by the market's index, so each market gets its own prices and gets them again on every
  // run.
  std::mt19937 rng(static_cast<unsigned>(index));
  std::normal_distribution<double> step(0.0, 0.01);
  const date::year_month first = date::year_month{date::year{2025}, date::month{1}};
  for (int i = 0; i < 31; ++i) {
    const auto ym = first + date::months{i};
    // The 20th may fall on a weekend, as in April 2025; such a contract has its last bar on the
    // Friday before.
    const auto expiry = date::sys_days{ym / date::day{20}};
    gen::ContractBars c;
    // The root is the same for every market, so symbols repeat across markets and only the market
    // key tells the rows apart.
    c.contract_symbol = "XX" + std::string(1, market::month_code(static_cast<int>(unsigned(ym.month())))) +
                        std::to_string(int(ym.year()) % 100);
    c.delivery_month = orvanta::core::iso(date::sys_days{ym / date::day{1}}).substr(0, 7);
    c.expiry = orvanta::core::iso(expiry);
    double px = 60.0 + static_cast<double>(index) + i * 0.2;
    // The last contract, July 2027, starts on 2024-07-20, well before kToday, so no contract is
    // empty. Those expired by kToday have their full three years; the others stop at kToday.
    for (auto d = expiry - date::days{1095}; d <= std::min(expiry, kToday); d += date::days{1}) {
      if (!weekday(d)) continue;
      px *= 1.0 + step(rng);
      c.bars.push_back(gen::ContractBar{static_cast<std::int32_t>(d.time_since_epoch().count()), px, px * 1.01,
                                        px * 0.99, px, 1000});
    }
    // Added to the caller's total, not set, so the count runs over all markets. It has to be read
    // before the move below.
    rows += static_cast<long long>(c.bars.size());
    set->push_back(std::move(c));
  }
  return set;
}

// markets holds pointers into payloads, so payloads must not grow or be replaced once markets is
// filled. dataset carries the contract bars separately, under the same market keys.
struct Data {
  std::vector<orvanta::core::Payload> payloads;
  std::vector<archive::ArchiveMarket> markets;
  gen::DataSet dataset;
  long long contract_rows = 0;
};

// Built on the first call and shared afterwards. main calls it before any timing, which keeps the
// construction out of the figures.
const Data& data() {
  static const Data d = [] {
    Data d;
    d.payloads.reserve(market::COMMODITIES.size());
    for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i)
      d.payloads.push_back(orvanta::core::Payload::from_json(payload(i)));
    // A second loop, because the addresses taken here are only stable once payloads is complete.
    // Returning d keeps them valid: moving a vector hands over its buffer without relocating the
    // elements.
    for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i) {
      const std::string key(market::COMMODITIES[i].key);
      d.markets.push_back({key, &d.payloads[i], {{"display_name", key}}});
      gen::MarketEntry e;
      e.contract_bars = contracts(i, d.contract_rows);
      d.dataset.emplace_back(key, std::move(e));
    }
    return d;
  }();
  return d;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Median of `reps` runs of the archive step (with or without the contract bars); `fresh` starts
// each run from an empty archive, else every run writes over the previous one.
double archive_step_ms(const fs::path& dir, bool with_bars, bool fresh, int reps) {
  std::vector<double> runs;
  const fs::path db = dir / (with_bars ? "with.db" : "without.db");
  // Both variants pass a callback, which does nothing without the bars, so the difference between
  // them is the writing of the contract bars.
  auto run = [&] {
    archive::archive_step(db, data().markets, [&](archive::Connection& c) {
      if (with_bars) gen::write_dataset_contract_bars(c, data().dataset, kToday);
    });
  };
  // An untimed run fills the archive, so the first timed one already finds every row.
  if (!fresh) run();
  for (int i = 0; i < reps; ++i) {
    if (fresh) {
      // SQLite's log and shared-memory files go with the database, or a new file could meet the
      // log of the old one. Removing a file that does not exist is no error, and all this happens
      // before the clock starts.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    }
    const auto t0 = Clock::now();
    run();
    runs.push_back(ms_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  // With an even number of runs this is the upper middle one: of two runs, the slower.
  return runs[runs.size() / 2];
}

struct Latency {
  double p50 = 0, p99 = 0;
};
// Sends the requests one after another and times each whole exchange in milliseconds. targets must
// not be empty. For 2000 requests p50 is the sorted value at index 1000 and p99 the one at 1980. A
// request with another status is reported but still counted.
Latency latency(int port, const std::vector<std::string>& targets) {
  std::vector<double> us;
  us.reserve(targets.size());
  for (const auto& t : targets) {
    const auto t0 = Clock::now();
    const auto r = orvanta::testing::http_get(port, t);
    us.push_back(ms_since(t0));
    if (r.status != 200) std::fprintf(stderr, "%s answered %d\n", t.c_str(), r.status);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

void row(const std::string& figure, double ours, double reference, const char* unit, const std::string& ref_is,
         const char* better) {
  std::printf("BENCH|term structure|%s|%.3f|%.3f|%s|%s|%s\n", figure.c_str(), ours, reference, unit, ref_is.c_str(),
              better);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("orvanta-term-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "ff_data");
  const Data& d = data();
  std::printf("NOTE|term structure|%lld single-contract bars over %zu markets\n", d.contract_rows, d.markets.size());

  // Both measurements are arguments of one call, so either may run first; their separate files
  // keep them independent.
  row("archive step + contract bars, empty archive", archive_step_ms(dir, true, true, reps),
      archive_step_ms(dir, false, true, reps), "ms", "archive step without them", "lower");
  row("archive step + contract bars, full archive", archive_step_ms(dir, true, false, reps),
      archive_step_ms(dir, false, false, reps), "ms", "archive step without them", "lower");
  // Counts the database file alone, without any log beside it. It needs the runs above, which
  // leave both files behind.
  const auto size_mb = [&](const char* name) {
    return static_cast<double>(fs::file_size(dir / name)) / (1024.0 * 1024.0);
  };
  row("archive file with contract bars", size_mb("with.db"), size_mb("without.db"), "MB", "archive file without them",
      "lower");

  // The full archive as the launcher reads it.
  fs::rename(dir / "with.db", dir / "ff_data" / "orvanta.db");
  const int port = orvanta::app::free_port(18700);
  // Both roots are the bench directory, whose ff_data now holds the archive.
  auto handler = std::make_shared<orvanta::app::DashboardHandler>(orvanta::app::ServerRoots{dir, dir},
                                                                  orvanta::app::default_services(), port);
  orvanta::app::LocalServer server(port, handler);
  // The thread uses server by reference, so it has to be joined before server goes out of scope.
  std::thread serving([&] { server.serve_forever(); });

  std::mt19937 rng(11);
  std::vector<std::string> curves, versions;
  for (int i = 0; i < 2000; ++i) {
    const auto& key = d.markets[rng() % d.markets.size()].key;
    // Up to 999 days back, to 2023-05-07, weekends included. The earliest contract has bars from
    // January 2022, so every requested date lies within the archived span. One request in four
    // leaves the date out.
    const auto day = kToday - date::days{static_cast<int>(rng() % 1000)};
    curves.push_back("/api/curve?market=" + key + (i % 4 == 0 ? "" : "&date=" + orvanta::core::iso(day)));
    versions.push_back("/api/version");
  }
  latency(port, std::vector<std::string>(curves.begin(), curves.begin() + 200));  // warm-up
  const Latency c = latency(port, curves), v = latency(port, versions);
  row("GET /api/curve p50, full archive", c.p50, v.p50, "ms", "GET /api/version p50 (from memory)", "lower");
  row("GET /api/curve p99, full archive", c.p99, v.p99, "ms", "GET /api/version p99 (from memory)", "lower");
  // stop comes before join, which waits for serve_forever to return. The directory is deleted
  // last, when no request can still be reading the archive.
  server.stop();
  serving.join();
  fs::remove_all(dir);
  return 0;
}
