// The write phase of a refresh (`generate_html`) for all 39 markets with full-size histories,
// against `jq -c` re-serialising the category files it writes: wall time, CPU time (the machine
// is shared, so it is the steadier figure) and peak resident memory, median of several runs,
// each run in its own forked process (wait4 gives its CPU time and peak RSS). The peak includes
// the gathered data set the process holds when the write phase starts, as a refresh's does.
//
// The gathered data set is built here, deterministically, in the shape a refresh gathers it:
// a 20-year main chart, a 26-year seasonal history, five years of summed volume and weekly COT,
// a month of spread rows and a six-contract board per market. A first, unmeasured write lays down
// the previous run's files, so every measured run is the usual second refresh that reads them
// back and merges against them.
//
// Usage: bench_write_phase [runs] (default 5; Google Benchmark flags are ignored)
//        bench_write_phase --write DIR   writes the files twice (first and second refresh) into
//                                        DIR/ff_data and stops, to compare writers' output
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/price.hpp"
#include "generator/data_files.hpp"
#include "generator/pipeline.hpp"
#include "market/catalogue.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::core::json;
using orvanta::core::Days;
namespace core = orvanta::core;
namespace gen = orvanta::generator;
namespace market = orvanta::market;

const Days LAST = *core::parse_iso_date("2026-12-14");  // a Monday
// Tuesday 2026-12-15 12:00 UTC: the Monday session is settled in New York.
const double NOW = static_cast<double>((LAST + date::days{1}).time_since_epoch().count()) * 86400.0 + 12 * 3600.0;

std::vector<Days> weekdays(Days first, Days last) {
  std::vector<Days> out;
  for (Days d = first; d <= last; d += date::days{1})
    if (core::weekday_index(d) < 5) out.push_back(d);
  return out;
}

json bars(const std::vector<Days>& days, std::mt19937& rng, double start, int decimals, const char* source) {
  std::normal_distribution<double> step(0.0, 0.012);
  std::uniform_int_distribution<long long> volume(1000, 900000);
  json rows = json::array();
  double price = start;
  for (Days d : days) {
    price *= 1.0 + step(rng);
    const double open = core::round_half_even(price * (1.0 + step(rng) / 4), decimals);
    const double close = core::round_half_even(price, decimals);
    json row = {{"date", core::iso(d)},
                {"open", open},
                {"high", core::round_half_even(std::max(open, close) * 1.006, decimals)},
                {"low", core::round_half_even(std::min(open, close) * 0.994, decimals)},
                {"close", close},
                {"volume", volume(rng)}};
    if (source) row["source"] = source;
    rows.push_back(std::move(row));
  }
  return rows;
}

gen::MarketEntry market_entry(std::size_t index) {
  const market::MarketConfig& cfg = market::COMMODITIES[index];
  std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1u);
  const double start = 5.0 + 40.0 * static_cast<double>(index);
  const int decimals = std::max(2, cfg.tick_decimals);
  const std::string root = cfg.yf_root.empty() ? std::string(cfg.key) : std::string(cfg.yf_root);
  gen::MarketEntry e;
  e.config = gen::market_config_json(cfg);

  const auto main_days = weekdays(*core::parse_iso_date("2006-12-15"), LAST);
  const auto seasonal_days = weekdays(*core::parse_iso_date("2000-08-30"), LAST);
  const std::vector<Days> recent(main_days.end() - 1300, main_days.end());

  json volume = json::array();
  std::uniform_int_distribution<long long> vol(5000, 1500000);
  for (Days d : recent)
    volume.push_back({{"date", core::iso(d)}, {"volume", vol(rng)}, {"source", "yfinance_contract_sum"},
                      {"method", "summed_yfinance_single_contract_histories_for_volume_led_continuous"},
                      {"contract_count", 6}});
  json by_date = json::object();
  for (auto it = main_days.end() - 5; it != main_days.end(); ++it) by_date[core::iso(*it)] = root + "F27";
  e.continuous_contract = {{"format", "continuous_front_month"},
                           {"label", root + "1! Continuous Contract"},
                           {"yf_symbol", std::string(cfg.yf_continuous)},
                           {"tv_symbol", std::string(cfg.tv_symbol)},
                           {"risk_symbol", nullptr},
                           {"risk_role", nullptr},
                           {"source", "yfinance"},
                           {"roll_method", "Yahoo Finance Continuous Front-Month Future"},
                           {"history", bars(main_days, rng, start, decimals, "yfinance")},
                           {"total_volume_series", std::move(volume)},
                           {"seasonal_history", bars(seasonal_days, rng, start, decimals, nullptr)},
                           {"_settled_by_date", std::move(by_date)}};
  gen::adopt_json_series(e);  // the long series as gathering hands them over: typed rows

  std::uniform_int_distribution<long long> oi(10000, 2000000);
  for (Days d = LAST - date::days{6} - date::weeks{259}; d <= LAST; d += date::weeks{1}) {
    const long long lng = oi(rng), sht = oi(rng);
    e.cot_series.push_json({{"date", core::iso(d)}, {"oi", lng + sht}, {"cot_net", lng - sht}, {"cot_long", lng},
                            {"cot_short", sht}, {"cot_label", "Producer/Merchant Net"},
                            {"cot_report", "Disaggregated Futures Only"}, {"market", std::string(cfg.display_name)},
                            {"comm_net", lng - sht}, {"comm_long", lng}, {"comm_short", sht}});
  }
  for (auto it = main_days.end() - 21; it != main_days.end(); ++it) {
    const double front = core::round_half_even(start, decimals), next = core::round_half_even(start * 1.002, decimals);
    e.calendar_spread_series.push_json({{"date", core::iso(*it)}, {"spread", core::round_half_even(next - front, decimals)},
                                        {"front_contract", root + "F27"}, {"next_contract", root + "G27"},
                                        {"front_close", front}, {"next_close", next},
                                        {"source", "yfinance_liquid_contracts"}});
  }
  for (int m = 0; m < gen::FRONT_CONTRACT_COUNT; ++m) {
    const std::string symbol = root + "FGHJKM"[m] + "27";
    e.contracts.push_json({{"yf_symbol", symbol + "." + std::string(cfg.yf_exchange)}, {"contract_symbol", symbol},
                           {"label", "Jan 2027"}, {"month_code", std::string(1, "FGHJKM"[m])}, {"year", 2027},
                           {"month", m + 1}, {"delivery_month", "2027-01"}, {"delivery_month_label", "Jan 2027"},
                           {"contract_type", "single_expiry_month"}, {"expiry_month", "2026-12"},
                           {"expiry", "2026-12-22"}, {"last", core::round_half_even(start, decimals)}, {"change", -1.05},
                           {"change_pct", -1.53}, {"volume", vol(rng)}, {"open_interest", nullptr},
                           {"available", true}, {"source", "yfinance"}});
  }
  return e;
}

gen::DataSet data_set() {
  gen::DataSet out;
  for (std::size_t i = 0; i < market::COMMODITIES.size(); ++i)
    out.emplace_back(std::string(market::COMMODITIES[i].key), market_entry(i));
  return out;
}

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `child` in a forked process with stdout and stderr on /dev/null.
template <class F>
Run measure(F child) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    _exit(child());
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_ms = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) / 1000.0;
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') runs = std::max(1, std::atoi(argv[i]));
  setenv("TZ", "UTC", 1);
  tzset();

  fs::path dir;
  if (argc == 3 && std::string(argv[1]) == "--write") {
    dir = argv[2];
  } else {
    char tmpl[] = "/tmp/orvanta_write_phase_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const fs::path data = dir / "ff_data";

  gen::DataSet ds = data_set();
  core::FakeClock clock(NOW);
  gen::WriteOptions opts;
  opts.clock = &clock;
  opts.fetch_fx_rates = [] { return std::optional<json>(); };
  opts.progress_file = data / "refresh_progress.json";
  auto write = [&] {
    try {
      // Each run is a forked child with its own copy of the data set, which it gives up to the
      // write phase as a refresh does.
      gen::generate_html(std::move(ds), data, opts);
      return 0;
    } catch (...) {
      return 1;
    }
  };
  if (!measure(write).ok) {
    std::fprintf(stderr, "the first write failed\n");
    return 1;
  }
  if (argc == 3) return measure(write).ok ? 0 : 1;
  const double held_mb = resident_mb();

  std::vector<std::string> files;
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("data_", 0) == 0 && name != "data_quality.json") {
      files.push_back(e.path().string());
      bytes += fs::file_size(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  auto jq = [&] {
    std::vector<const char*> args = {"sh", "-c", "for f in \"$@\"; do jq -c . \"$f\" > /dev/null || exit 1; done",
                                     "sh"};
    for (const auto& f : files) args.push_back(f.c_str());
    args.push_back(nullptr);
    execvp("sh", const_cast<char* const*>(args.data()));
    return 127;
  };

  std::vector<double> ow, oc, om, pw, pc, pm;
  bool jq_ok = true;
  for (int i = 0; i < runs; ++i) {
    const Run o = measure(write);
    if (!o.ok) {
      std::fprintf(stderr, "generate_html failed\n");
      return 1;
    }
    ow.push_back(o.wall_ms);
    oc.push_back(o.cpu_ms);
    om.push_back(o.peak_mb);
    const Run p = measure(jq);
    jq_ok = jq_ok && p.ok;
    pw.push_back(p.wall_ms);
    pc.push_back(p.cpu_ms);
    pm.push_back(p.peak_mb);
  }
  fs::remove_all(dir);

  std::printf("write phase: %zu markets, %zu category files, %.1f MB, median of %d runs\n", ds.size(), files.size(),
              static_cast<double>(bytes) / (1024.0 * 1024.0), runs);
  std::printf("%-34s %12s %12s %8s\n", "case", "orvanta", "jq -c", "ratio");
  if (!jq_ok) std::printf("(jq -c failed or is not installed; its column is not a measure)\n");
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "wall ms", median(ow), median(pw), median(ow) / median(pw));
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "cpu ms (user + system)", median(oc), median(pc),
              median(oc) / median(pc));
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "peak RSS MB", median(om), median(pm), median(om) / median(pm));
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "peak RSS MB over the held data set", median(om) - held_mb, median(pm),
              (median(om) - held_mb) / median(pm));
  return 0;
}
