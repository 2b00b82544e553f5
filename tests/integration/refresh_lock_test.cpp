// One refresh at a time across processes, with the real launcher: two launchers asked to refresh
// the same data root at the same instant run one generator child between them, and the other
// says so; a first-run generation takes the same lock, so a --refresh started beside it (or a
// second launcher) stands aside instead of writing the same ff_data at once.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "sim_process.hpp"

namespace fs = std::filesystem;
using namespace orvanta::testing;

namespace {

constexpr const char* SKIPPED = "  ⚠ Another refresh is already running — skipped.\n";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t line_count(const fs::path& p) {
  std::istringstream in(slurp(p));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

template <class Pred>
bool wait_until(Pred pred, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The development generator entry: it claims a marker folder while it works (mkdir is atomic),
// so a second child running at the same time finds it taken and records the overlap; every run
// notes its pid.
void add_exclusive_generator(const AppFolder& app, const std::string& work) {
  const fs::path entry = app.dir() / "commodity_dashboard";
  write_text(entry,
             "#!/bin/sh\n"
             "mkdir generator-running 2>/dev/null || echo $$ >> generator-overlaps.txt\n"
             "echo $$ >> generator-runs.txt\n" +
                 work +
                 "\nrc=$?\n"
                 "rmdir generator-running 2>/dev/null\n"
                 "exit $rc\n");
  ::chmod(entry.c_str(), 0755);
}

const char* WRITE_DATA = "sleep 0.5\nmkdir -p ff_data\nprintf 'window.__CONFIG__ = {};' > ff_data/config.js\n"
                         "printf '{}' > ff_data/data_metals.json";

TEST(RefreshLock, TwoLaunchersRefreshingAtOnceRunOneGenerator) {
  AppFolder app;
  app.add_data();
  add_exclusive_generator(app, WRITE_DATA);
  const fs::path runs = app.dir() / "generator-runs.txt";
  int rounds_with_a_skip = 0;
  for (int round = 0; round < 20; ++round) {
    std::error_code ec;
    fs::remove(runs, ec);
    Launcher a(app, {"--refresh", "--no-serve"}, {}, "-a");
    Launcher b(app, {"--refresh", "--no-serve"}, {}, "-b");
    EXPECT_EQ(a.wait(), 0) << a.stdout_text();
    EXPECT_EQ(b.wait(), 0) << b.stdout_text();
    const int skipped = contains(a.stdout_text(), SKIPPED) + contains(b.stdout_text(), SKIPPED);
    // Whoever did not run a generator said why (two runs one after the other are no fault).
    EXPECT_EQ(line_count(runs) + skipped, 2u) << "round " << round << "\n" << a.stdout_text() << b.stdout_text();
    EXPECT_GE(line_count(runs), 1u) << "round " << round;
    rounds_with_a_skip += skipped;
    EXPECT_FALSE(fs::exists(app.dir() / "ff_data" / "refresh.lock")) << "round " << round;
  }
  EXPECT_FALSE(fs::exists(app.dir() / "generator-overlaps.txt")) << slurp(app.dir() / "generator-overlaps.txt");
  std::cout << rounds_with_a_skip << " of 20 rounds met at the lock\n";
}

// No data yet: the launcher's first-run generation holds the lock, so a --refresh --no-serve
// started beside it generates nothing; the real generator runs once against the simulator.
TEST(RefreshLock, RefreshBesideAFirstRunStandsAside) {
  PortLock port_lock;
  SimProcess sim({"--today", "2026-09-14"});
  AppFolder app;
  // (a short pause first, so the --refresh surely starts while the generation runs)
  add_exclusive_generator(app, "sleep 1\n\"$(dirname \"$0\")/orvanta\" --run-generator");
  const std::map<std::string, std::string> env{{"ORVANTA_UPSTREAM", sim.url()}};
  Launcher first(app, {"--no-browser"}, env, "-first");
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.dir() / "generator-runs.txt"); }, 120)) << first.stdout_text();
  const auto lock = nlohmann::json::parse(slurp(app.dir() / "ff_data" / "refresh.lock"), nullptr, false);
  EXPECT_EQ(lock.value("trigger", ""), "auto") << lock;

  Launcher cli(app, {"--refresh", "--no-serve"}, env, "-cli");
  EXPECT_EQ(cli.wait(120), 0) << cli.stdout_text();
  EXPECT_TRUE(contains(cli.stdout_text(), SKIPPED)) << cli.stdout_text();
  EXPECT_FALSE(contains(cli.stdout_text(), "Generating dashboard"));

  ASSERT_TRUE(first.wait_for_port(1200)) << first.stdout_text() << first.stderr_text();
  EXPECT_TRUE(contains(first.stdout_text(), "  ✓ Dashboard created\n")) << first.stdout_text();
  EXPECT_EQ(line_count(app.dir() / "generator-runs.txt"), 1u);
  EXPECT_FALSE(fs::exists(app.dir() / "generator-overlaps.txt"));
  EXPECT_FALSE(fs::exists(app.dir() / "ff_data" / "refresh.lock"));
  first.interrupt();
  EXPECT_EQ(first.wait(), 0);
}

// The other way round: a launcher without data that finds a refresh running waits for it and
// uses its result instead of generating beside it.
TEST(RefreshLock, FirstRunBesideARefreshWaitsForIt) {
  AppFolder app;
  add_exclusive_generator(app, std::string("sleep 1\n") + WRITE_DATA);
  Launcher cli(app, {"--refresh", "--no-serve"}, {}, "-cli");
  ASSERT_TRUE(wait_until([&] { return fs::exists(app.dir() / "generator-runs.txt"); }, 60)) << cli.stdout_text();
  Launcher second(app, {"--no-serve"}, {}, "-second");
  EXPECT_EQ(second.wait(), 0) << second.stdout_text();
  EXPECT_EQ(cli.wait(), 0) << cli.stdout_text();
  const std::string out = second.stdout_text();
  EXPECT_TRUE(contains(out, SKIPPED)) << out;
  EXPECT_TRUE(contains(out, "  Waiting for that refresh to finish…\n")) << out;
  EXPECT_TRUE(contains(out, "  ✓ Web server was not started\n")) << out;
  EXPECT_EQ(line_count(app.dir() / "generator-runs.txt"), 1u);
  EXPECT_FALSE(fs::exists(app.dir() / "generator-overlaps.txt"));
}

}  // namespace
