// Load on /api/live-quote: a bounded set of pollers asks the real launcher for 40 symbols,
// several hundred times a second for a minute, over loopback against orvanta-sim. However many
// requests arrive, the live cache may send at most one upstream batch per ten seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live_launcher.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"

namespace orvanta::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int POLLERS = 10;
constexpr auto POLL_PERIOD = std::chrono::milliseconds(20);  // per poller: 50 requests/s
constexpr auto RUN_FOR = std::chrono::seconds(60);
constexpr double WINDOW_SECONDS = 10.0;

// The front contract of the first 36 markets that list contracts, and four continuous symbols.
std::vector<std::string> forty_symbols() {
  const auto today = *core::parse_iso_date("2026-09-14");
  std::vector<std::string> out;
  for (const auto& m : market::COMMODITIES) {
    if (out.size() == 36) break;
    auto chain = market::build_contract_list(m, 1, today);
    if (!chain.empty()) out.push_back(chain.front().yf_symbol);
  }
  for (const char* s : {"CL=F", "GC=F", "ES=F", "ZC=F"}) out.push_back(s);
  return out;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The most requests whose arrival times fall into any one window [t, t + WINDOW_SECONDS).
int max_per_window(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  int best = 0;
  for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
    while (times[i] - times[j] >= WINDOW_SECONDS) ++j;
    best = std::max(best, static_cast<int>(i - j + 1));
  }
  return best;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

TEST(LivePollers, ManyPollersCostAtMostOneUpstreamBatchPerTenSeconds) {
  LiveLauncher app;
  ASSERT_TRUE(app.wait_refresh_running(false));
  const std::vector<std::string> symbols = forty_symbols();
  ASSERT_EQ(symbols.size(), 40u);
  const std::string query = "symbols=" + join(symbols);

  // Every symbol is known upstream, so each batch stores all forty.
  auto warm = app.live(query);
  ASSERT_EQ(warm.status, 200) << warm.raw;
  const json warm_quotes = json::parse(warm.body)["quotes"];
  for (const auto& s : symbols) ASSERT_TRUE(warm_quotes[s]["price"].is_number()) << s << " " << warm.body;
  app.sim_reset();

  std::atomic<long long> served{0}, failed{0};
  std::vector<std::vector<double>> latencies(POLLERS);
  const auto start = Clock::now();
  const auto stop = start + RUN_FOR;
  std::vector<std::thread> pollers;
  for (int p = 0; p < POLLERS; ++p) {
    pollers.emplace_back([&, p] {
      auto next = start + POLL_PERIOD * p / POLLERS;
      while (next < stop) {
        std::this_thread::sleep_until(next);
        next += POLL_PERIOD;
        const auto t0 = Clock::now();
        Reply r = app.live(query);
        latencies[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const json body = json::parse(r.body, nullptr, false);
        if (r.status == 200 && body.is_object() && body["quotes"].size() == symbols.size()) ++served;
        else ++failed;
        if (next < Clock::now()) next = Clock::now();  // a slow answer does not cause a burst
      }
    });
  }
  for (auto& t : pollers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const json stats = app.sim_stats(/*with_log=*/true);
  std::vector<double> batches;
  std::map<std::string, std::vector<double>> charts;
  for (const auto& r : stats["requests"]) {
    const std::string path = r["path"];
    if (path == "/v7/finance/quote") batches.push_back(r["t"]);
    else if (path.rfind("/v8/finance/chart/", 0) == 0) charts[path].push_back(r["t"]);
  }
  int chart_window_max = 0;
  for (auto& [path, times] : charts) chart_window_max = std::max(chart_window_max, max_per_window(times));
  const int batch_window_max = max_per_window(batches);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf(
      "live pollers: %d pollers, %zu symbols, %.1f s\n"
      "  requests served: %lld (failed %lld), %.0f req/s\n"
      "  latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n"
      "  upstream: %zu batch quote requests, %lld requests in all, per-10s-window max %d batch, "
      "%d chart per symbol\n",
      POLLERS, symbols.size(), elapsed, served.load(), failed.load(),
      static_cast<double>(served.load()) / elapsed, percentile(all, 0.50), percentile(all, 0.99),
      all.empty() ? 0.0 : all.back(), batches.size(), stats["total"].get<long long>(), batch_window_max,
      chart_window_max);

  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(served.load(), 0);
  EXPECT_GE(batches.size(), 1u) << "the quotes went stale during the run and were fetched again";
  EXPECT_LE(batch_window_max, 1) << stats["requests"].dump();
  EXPECT_LE(chart_window_max, 1) << stats["requests"].dump();
}

}  // namespace
}  // namespace orvanta::testing
