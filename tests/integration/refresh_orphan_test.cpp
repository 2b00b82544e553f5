// One generator per data folder whatever the launcher does: launcher A refreshes against a slow
// simulator and is ended (SIGTERM) while its generator child works; launcher B, started at once
// and asked to refresh, finds that orphan running, says so with its progress and starts none;
// once the orphan has ended a new refresh starts. The generator children are counted from the
// process table throughout: never two.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "platform/files.hpp"
#include "loopback_client.hpp"
#include "sim_process.hpp"

namespace fs = std::filesystem;
using namespace orvanta::testing;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

template <class Pred>
bool wait_until(Pred pred, double seconds) {
  const auto end = Steady::now() + std::chrono::duration<double>(seconds);
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The parent of a process, from /proc/<pid>/stat (after the command name in parentheses: the
// state, then the parent's pid); 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

// The live generators: processes whose program is `exe` (zombies have no program link and do not
// count), less those started by a generator itself. A generator starts no copy of itself; the
// leak checker of the sanitized build does, to stop the process's threads while it exits.
std::vector<pid_t> processes_running(const fs::path& exe) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && target == exe) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out;
  for (pid_t pid : found)
    if (std::find(found.begin(), found.end(), parent_of(pid)) == found.end()) out.push_back(pid);
  return out;
}

// Counts the generator children every few milliseconds on a thread of its own; the most seen at
// once.
class GeneratorCensus {
 public:
  explicit GeneratorCensus(fs::path exe) : exe_(std::move(exe)), thread_([this] {
    while (!stop_) {
      const int n = static_cast<int>(processes_running(exe_).size());
      if (n > most_) most_ = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~GeneratorCensus() {
    stop_ = true;
    thread_.join();
  }
  int now() const { return static_cast<int>(processes_running(exe_).size()); }
  int most() const { return most_; }

 private:
  fs::path exe_;
  std::atomic<bool> stop_{false};
  std::atomic<int> most_{0};
  std::thread thread_;
};

json api_get(int port, const std::string& target) { return json::parse(http_get(port, target).body, nullptr, false); }

json api_refresh(int port) {
  const auto r = http_post(port, "/api/refresh", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  return json::parse(r.body, nullptr, false);
}

TEST(RefreshOrphan, ALauncherEndedMidRefreshLeavesOneGeneratorThatTheNextLauncherWaitsFor) {
  PortLock port_lock;
  SimProcess sim({"--today", "2026-09-14"});
  AppFolder app;
  app.add_data();
  app.add_real_generator();
  const fs::path generator = fs::canonical(app.dir() / "commodity_dashboard");
  GeneratorCensus census(generator);
  // A slow pace: the refresh lasts long enough for the launcher to be ended in its middle.
  const std::map<std::string, std::string> env{{"ORVANTA_UPSTREAM", sim.url()}, {"ORVANTA_UPSTREAM_RATE", "100"}};

  // A's warm start refreshes in the background; A is ended while its child works.
  Launcher a(app, {"--no-browser"}, env, "-a");
  ASSERT_TRUE(a.wait_for_port(60)) << a.stdout_text() << a.stderr_text();
  ASSERT_TRUE(wait_until([&] { return census.now() == 1; }, 30)) << a.stdout_text();
  // Mid-refresh: the child has taken the data folder (its lock) and works.
  const fs::path generator_lock = app.dir() / "ff_data" / "refresh.lock.generator";
  ASSERT_TRUE(wait_until([&] { return orvanta::platform::locked_elsewhere(generator_lock); }, 30))
      << a.stdout_text();
  const fs::path progress = app.dir() / "ff_data" / "refresh_progress.json";
  const pid_t orphan = processes_running(generator).at(0);
  a.terminate();
  EXPECT_EQ(a.wait(10), 0) << a.stderr_text();
  ASSERT_EQ(::kill(orphan, 0), 0) << "the child should outlive its launcher";

  // B, started at once: its warm start and the page's refresh both find the orphan at work.
  Launcher b(app, {"--no-browser"}, env, "-b");
  const auto port = b.wait_for_port(60);
  ASSERT_TRUE(port) << b.stdout_text() << b.stderr_text();
  EXPECT_EQ(api_refresh(*port), (json{{"running", true}, {"already", true}}));
  const json status = api_get(*port, "/api/refresh-status");
  EXPECT_EQ(status.value("running", false), true) << status;
  EXPECT_EQ(status.value("state", ""), "running") << status;
  EXPECT_EQ(census.now(), 1);
  // B shows the progress the orphan writes as it gathers the markets.
  EXPECT_TRUE(wait_until([&] {
    const json s = api_get(*port, "/api/refresh-status");
    return s.value("running", false) && s.value("total", json()) == 39 && ::kill(orphan, 0) == 0;
  }, 300)) << api_get(*port, "/api/refresh-status");

  // The orphan finishes its files; then B starts a refresh of its own.
  ASSERT_TRUE(wait_until([&] { return ::kill(orphan, 0) != 0; }, 600)) << "the orphan did not finish";
  EXPECT_TRUE(wait_until([&] { return !api_get(*port, "/api/refresh-status").value("running", true); }, 10));
  EXPECT_EQ(json::parse(slurp(progress), nullptr, false).value("state", ""), "done");
  EXPECT_EQ(api_refresh(*port), (json{{"running", true}, {"started", true}}));
  ASSERT_TRUE(wait_until([&] { return census.now() == 1; }, 30)) << b.stdout_text();
  // (not waited for: B's child is ended, and B records the failure)
  for (pid_t child : processes_running(generator)) ::kill(child, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !api_get(*port, "/api/refresh-status").value("running", true); }, 30));
  b.interrupt();
  EXPECT_EQ(b.wait(30), 0);

  EXPECT_LE(census.most(), 1) << "two generators on one data folder";
}

}  // namespace
