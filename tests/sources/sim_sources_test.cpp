// The public-source clients against the real orvanta-sim over loopback, through the real HTTP
// client and the real catalogue. Skipped when the simulator binary has not been built.
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/http.hpp"
#include "sources/cot.hpp"
#include "sources/policy_rates.hpp"

namespace orvanta::sources {
namespace {

// Owns one simulator child process and the pipe connected to its output. The constructor blocks
// until the child prints its first line or exits, and an empty base() afterwards means that the
// start failed.
class SimProcess {
 public:
  explicit SimProcess(const std::string& binary) {
    int fds[2];
    // On this early return pid_ is still -1 and base_ empty, so the destructor has nothing to stop
    // and SetUp reports the failure.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
#ifdef __linux__
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
#endif
      // The child's standard output becomes the write end of the pipe. Both original descriptors
      // are then closed, since the copy is all the child needs.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // The simulator is asked for port 0 and its real address is read back from the pipe. The
      // fixed clock and seed make the data repeatable, and the tests rely on that clock when they
      // expect 2026-09-08 as the latest report date.
      execl(binary.c_str(), binary.c_str(), "--port", "0", "--now", "2026-09-12T10:00", "--seed", "7",
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which exit would run and flush a second time.
      _exit(127);
    }
    // The parent has to give up its write end, or fgets would wait forever if the child died
    // before printing anything.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    // The simulator prints its address once it accepts connections.
    if (out_ && std::fgets(line, sizeof line, out_)) {
      std::string text(line);
      auto at = text.find("http://");
      if (at != std::string::npos) base_ = text.substr(at, text.find_first_of("\r\n", at) - at);
    }
  }
  ~SimProcess() {
    // The guard matters because kill with a pid of -1 would signal every process the user is
    // allowed to signal. waitpid then collects the child so that no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The pipe stays open until the child has ended, because a write to a pipe with no reader
    // would raise SIGPIPE in the simulator.
    if (out_) std::fclose(out_);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string base_;
};

// All tests of the suite share one simulator, so whatever a test changes in it carries over unless
// it is reset. SetUp therefore clears the faults and the process-wide COT state before each test.
class SimSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto binary = std::string(ORVANTA_BIN_DIR) + "/orvanta-sim";
    // If the binary does not exist sim_ stays null, which SetUp takes as the sign to skip.
    if (std::filesystem::exists(binary)) sim_ = new SimProcess(binary);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) GTEST_SKIP() << "orvanta-sim not built";
    ASSERT_FALSE(sim_->base().empty()) << "orvanta-sim did not start";
    // This has to come before any fetch, because it points the source clients at the simulator
    // instead of the public hosts.
    setenv("ORVANTA_UPSTREAM", sim_->base().c_str(), 1);
    control("/__sim/faults?clear=1");
    detail::reset_cot_process_state();
  }
  void TearDown() override {
    detail::reset_cot_process_state();
    unsetenv("ORVANTA_UPSTREAM");
  }
  void control(const std::string& path) {
    core::HttpRequest req;
    req.url = sim_->base() + path;
    ASSERT_EQ(https_context().get(req).status, 200) << path;
  }
  static std::set<std::string> codes_of(std::initializer_list<std::string_view> categories) {
    std::set<std::string> out;
    for (const auto& m : catalogue_cot_markets()) {
      for (auto c : categories) {
        if (m.category == c) out.insert(m.cftc_code);
      }
    }
    return out;
  }
  // Names the report behind the newest row of a code, or "none" if the code is absent, so a
  // missing market shows as a readable mismatch. The series found must not be empty, since back()
  // is called on it.
  static std::string quiet_report(const CotSeriesMap& map, const std::string& code) {
    auto it = map.find(code);
    return it == map.end() ? "none" : it->second.back().cot_report;
  }
  static SimProcess* sim_;
};

SimProcess* SimSources::sim_ = nullptr;

// A list at namespace scope keeps its backing array for the whole run, so several tests can use
// it. These categories are also the ones the weekly text file can serve.
const std::initializer_list<std::string_view> PHYSICAL{"Energy", "Metals", "Agriculture", "Softs",
                                                       "Livestock/Dairy"};

TEST_F(SimSources, EveryCatalogueCodeFromItsPreferredDataset) {
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot_api(https_context());
  auto out = ::testing::internal::GetCapturedStdout();
  // The count is of distinct codes, so the map can reach 39 only if every wanted code got a
  // series.
  EXPECT_EQ(wanted_cftc_codes().size(), 39u);
  ASSERT_EQ(map.size(), 39u) << out;
  for (const auto& code : codes_of(PHYSICAL)) EXPECT_EQ(quiet_report(map, code), DISAGGREGATED) << code;
  for (const auto& code : codes_of({"Indices", "Bonds", "Currencies"}))
    EXPECT_EQ(quiet_report(map, code), LEGACY) << code;
  for (const auto& code : codes_of({"Crypto"})) EXPECT_EQ(quiet_report(map, code), TFF) << code;
  for (const auto& [code, series] : map) {
    ASSERT_FALSE(series.empty());
    EXPECT_LE(series.size(), 260u);
    // Strictly less proves both the ascending order and the absence of repeated dates. Comparing
    // strings is enough because ISO dates sort in calendar order.
    for (size_t i = 1; i < series.size(); ++i) EXPECT_LT(series[i - 1].date, series[i].date) << code;
    EXPECT_EQ(series.back().date, "2026-09-08") << code;
  }
}

TEST_F(SimSources, CurrenciesKeepLegacyRowsWithTffDown) {
  // This id takes down the TFF dataset, as the warning expected below shows. Currencies prefer the
  // legacy dataset, so the failure must be reported without costing them any rows.
  control("/__sim/faults?cftc_down=gpe5-46if");
  std::vector<CotMarket> currencies;
  for (const auto& m : catalogue_cot_markets()) {
    if (m.category == "Currencies") currencies.push_back(m);
  }
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot_api(https_context(), currencies);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("   ⚠  CFTC TFF Futures Only failed: HTTP 503\n"), std::string::npos) << out;
  EXPECT_EQ(map.size(), currencies.size());
  for (const auto& code : codes_of({"Currencies"})) EXPECT_EQ(quiet_report(map, code), LEGACY) << code;
}

TEST_F(SimSources, WeeklyFileServesPhysicalMarketsWhenEveryDatasetIsDown) {
  // With all three datasets failing, only the weekly file is left. It has no usable rows for the
  // other categories, so the result must shrink to exactly the physical markets.
  control("/__sim/faults?cftc_down=72hh-3qpy,gpe5-46if,6dca-aqww");
  ::testing::internal::CaptureStdout();
  CotSeriesMap map = fetch_cftc_cot();
  auto out = ::testing::internal::GetCapturedStdout();
  auto physical = codes_of(PHYSICAL);
  ASSERT_EQ(map.size(), physical.size()) << out;
  for (const auto& code : physical) {
    ASSERT_EQ(quiet_report(map, code), LEGACY_TXT) << code;
    const auto& row = map.at(code).back();
    EXPECT_EQ(row.date, "2026-09-08");
    EXPECT_TRUE(row.oi.has_value());
    // The net is checked against the row's own long and short, so the test does not depend on the
    // simulated figures.
    EXPECT_EQ(row.cot_net, row.cot_long - row.cot_short);
  }
}

TEST_F(SimSources, PolicyRatesFullBasketOrNothing) {
  ::testing::internal::CaptureStdout();
  auto rates = fetch_fx_rates(30.0, core::Days{date::year{2026} / 9 / 12});
  // The fault is set between two identical calls, so the missing area is the only difference. The
  // second call must return nothing at all instead of seven currencies.
  control("/__sim/faults?bis_missing=NZ");
  auto partial = fetch_fx_rates(30.0, core::Days{date::year{2026} / 9 / 12});
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rates.has_value()) << out;
  ASSERT_EQ(rates->size(), 8u);
  // USD must come first, which shows that the entries keep their currency order; sorted keys would
  // start with AUD.
  EXPECT_EQ(rates->begin().key(), "USD");
  for (const auto& [currency, entry] : rates->items()) {
    EXPECT_TRUE(entry["rate"].is_number()) << currency;
    EXPECT_TRUE(core::parse_iso_date(entry["asOf"].get<std::string>())) << currency;
  }
  EXPECT_FALSE(partial.has_value());
  EXPECT_NE(out.find("missing currency NZD (area NZ)"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvanta::sources
