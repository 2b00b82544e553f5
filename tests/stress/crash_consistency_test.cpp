// SIGKILL at random moments: the generator anywhere in a refresh against orvanta-sim (start,
// gathering, writing, archiving), and the launcher while it stores risk-notice
// acknowledgements. Afterwards every data file parses, config.js is whole or the previous one,
// the archive is intact, stale temporaries are swept by the next run, and that run succeeds.
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "core/atomic_file.hpp"
#include "loopback_client.hpp"
#include "refresh_harness.hpp"
#include "sim_process.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// Older than the sweep age of the generator's start (one hour).
constexpr std::chrono::seconds kStale{2 * 3600};

std::string fmt_moment(double at, double full, const json& progress) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.1f s (%.0f%% of a run), progress %s %lld/%lld", at, 100 * at / full,
                progress.value("state", "?").c_str(), static_cast<long long>(progress.value("done", 0)),
                static_cast<long long>(progress.value("total", 0)));
  return buf;
}

TEST(CrashConsistency, GeneratorKilledAtRandomMomentsOfARefresh) {
  std::mt19937_64 rng(stress_seed());
  const int kills = env_count("ORVANTA_STRESS_KILLS", 6);
  SimProcess sim;
  AppFolder app;
  const fs::path data = app.dir() / "ff_data";

  GeneratorRun first(app, sim.url());
  ASSERT_EQ(first.wait(), 0) << first.log();
  const double full = first.seconds();
  expect_consistent(data, std::nullopt);

  int finished_anyway = 0;
  std::vector<std::string> moments;
  for (int k = 0; k < kills; ++k) {
    const std::string before = slurp(data / "config.js");
    // Anywhere from the first instant to just past a usual run's end.
    const double at = std::uniform_real_distribution<double>(0.0, 1.05)(rng) * full;
    GeneratorRun run(app, sim.url());
    while (run.running() && run.seconds() < at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (run.kill()) ++finished_anyway;
    const auto progress = core::parse_json(slurp(data / "refresh_progress.json")).value_or(json::object());
    moments.push_back(fmt_moment(at, full, progress));
    SCOPED_TRACE(moments.back());
    expect_consistent(data, before);
  }
  const int leftovers = static_cast<int>(temporaries(data).size());
  std::printf("generator: %d kills over %.0f s runs (%d had finished first), %d temporaries left\n", kills, full,
              finished_anyway, leftovers);
  for (const auto& m : moments) std::printf("  killed at %s\n", m.c_str());

  // Time passes: whatever the kills left behind, and the temporaries a kill inside a file write
  // or a progress write leaves, are now past the sweep age.
  write_text(data / ".tmp_killedwrite.part", "{\"half");
  write_text(data / ".progress_killedwrite.tmp", "{\"half");
  std::vector<fs::path> stale;
  for (const auto& p : temporaries(data)) {
    backdate(p, kStale);
    const std::string name = p.filename().string();
    if (name.starts_with(".tmp_") || name.starts_with(".progress_")) stale.push_back(p);
  }

  const std::string before = slurp(data / "config.js");
  GeneratorRun last(app, sim.url());
  ASSERT_EQ(last.wait(), 0) << last.log();
  expect_consistent(data, std::nullopt);
  EXPECT_NE(slurp(data / "config.js"), before);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p.filename() << " survived the next run";
  EXPECT_EQ(core::parse_json(slurp(data / "refresh_progress.json")).value_or(json::object()).value("state", ""),
            "done");
}

TEST(CrashConsistency, LauncherKilledWhileStoringRiskNoticeAcknowledgements) {
  std::mt19937_64 rng(stress_seed());
  const int kills = env_count("ORVANTA_STRESS_LAUNCHER_KILLS", 25);
  PortLock lock;
  AppFolder app;
  app.add_data();
  const fs::path data = app.dir() / "ff_data";
  const fs::path ack = data / "risk_notice_ack.json";
  const std::string config = slurp(data / "config.js");

  int stored = 0;
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE(k);
    auto launcher = std::make_unique<Launcher>(app, std::vector<std::string>{"--no-browser"});
    auto port = launcher->wait_for_port();
    ASSERT_TRUE(port) << launcher->stdout_text() << launcher->stderr_text();
    // Several clients acknowledge at once, again and again, until the process is killed.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
      clients.emplace_back([&, p = *port] {
        while (!stop.load()) http_post(p, "/api/risk-notice-ack");
      });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200'000)(rng)));
    launcher.reset();  // SIGKILL
    stop = true;
    for (auto& t : clients) t.join();

    if (fs::exists(ack)) {
      ++stored;
      auto parsed = core::parse_json(slurp(ack));
      ASSERT_TRUE(parsed && parsed->is_object()) << slurp(ack);
      EXPECT_EQ((*parsed)["version"], 1);
      EXPECT_TRUE((*parsed)["accepted_at"].is_string());
    }
    expect_consistent(data, config);
  }
  const int leftovers = static_cast<int>(temporaries(data).size());
  std::printf("launcher: %d kills, acknowledgement stored after %d, %d temporaries left\n", kills, stored, leftovers);

  // A new launcher reads the stored acknowledgement; the generator's sweep removes what the
  // kills left once it is old enough.
  auto launcher = std::make_unique<Launcher>(app, std::vector<std::string>{"--no-browser"});
  auto port = launcher->wait_for_port();
  ASSERT_TRUE(port);
  auto notice = core::parse_json(http_get(*port, "/api/risk-notice").body);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["accepted"], stored > 0);
  launcher.reset();
  for (const auto& p : temporaries(data)) backdate(p, kStale);
  core::sweep_stale_temp_files(data);
  core::sweep_stale_progress_temp_files(data);
  EXPECT_TRUE(temporaries(data).empty());
}

}  // namespace
}  // namespace orvanta::testing
