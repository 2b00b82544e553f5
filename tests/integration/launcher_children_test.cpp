// The real launcher and its generator child against orvanta-sim: a first run generates once
// and starts no second refresh; a launcher that quits (SIGTERM) during a slowed refresh leaves
// its port free at once while the child runs on and finishes its files; a refresh lock that
// cannot be written is an error; cross-site calls of the costly routes send nothing upstream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "live_launcher.hpp"
#include "loopback_client.hpp"
#include "sim_process.hpp"

namespace fs = std::filesystem;
using namespace orvanta::testing;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The development generator entry: notes its pid, lists the descriptors it inherited, then
// becomes the product's own generator role.
void add_recording_generator(const AppFolder& app) {
  const fs::path entry = app.dir() / "commodity_dashboard";
  write_text(entry,
             "#!/bin/sh\n"
             "ls -l /proc/$$/fd > \"child-fds-$$.txt\"\n"
             "echo $$ >> generator-runs.txt\n"
             "exec \"$(dirname \"$0\")/orvanta\" --run-generator\n");
  ::chmod(entry.c_str(), 0755);
}

// Binds 127.0.0.1:port the way the server does (address reuse on); true when that worked.
bool can_bind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

json api(int port, const std::string& target) {
  return json::parse(http_get(port, target).body, nullptr, false);
}

long long sim_total(const SimProcess& sim) {
  return json::parse(sim.get("/__sim/stats").body).value("total", -1LL);
}

template <class Pred>
bool wait_until(Pred pred, int seconds) {
  const auto end = Steady::now() + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

TEST(LauncherChildren, FirstRunGeneratesOnceThenAQuitDuringARefreshFreesThePort) {
  PortLock port_lock;
  SimProcess sim({"--today", "2026-09-14"});
  AppFolder app;
  add_recording_generator(app);
  const fs::path runs = app.dir() / "generator-runs.txt";
  Launcher launcher(app, {"--no-browser"}, {{"ORVANTA_UPSTREAM", sim.url()}});
  const auto port = launcher.wait_for_port(1200);
  ASSERT_TRUE(port) << launcher.stdout_text() << launcher.stderr_text();

  // First run: the blocking generation is the only refresh; no warm start follows it.
  EXPECT_TRUE(contains(launcher.stdout_text(), "  ✓ Dashboard created\n"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long long after_first = sim_total(sim);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sim_total(sim), after_first) << "requests after the first run's generation";
  EXPECT_EQ(lines_of(runs).size(), 1u);
  EXPECT_EQ(api(*port, "/api/refresh-status").value("running", true), false);
  const std::string first_version = api(*port, "/api/refresh-status").value("data_version", "");
  EXPECT_FALSE(first_version.empty());

  // A refresh with slowed upstream answers; the launcher quits while its child works.
  ASSERT_EQ(sim.get("/__sim/faults?slow=6&slow_seconds=5&scope=all").status, 200);
  const auto started = http_post(*port, "/api/refresh", "Origin: http://127.0.0.1:" + std::to_string(*port) + "\r\n");
  ASSERT_EQ(started.status, 200) << started.raw;
  ASSERT_TRUE(wait_until([&] { return lines_of(runs).size() == 2; }, 30));
  const pid_t child = static_cast<pid_t>(std::stoi(lines_of(runs)[1]));
  ASSERT_TRUE(wait_until([&] { return json::parse(sim.get("/__sim/stats").body).value("faults_injected", 0) > 0; }, 60));

  launcher.terminate();
  const auto quit_at = Steady::now();
  EXPECT_TRUE(wait_until([&] { return can_bind(*port); }, 2))
      << "port " << *port << " still held " << std::chrono::duration<double>(Steady::now() - quit_at).count() << " s after SIGTERM";
  EXPECT_TRUE(alive(child)) << "the child should still be working";
  EXPECT_EQ(launcher.wait(10), 0) << launcher.stderr_text();

  // Neither child inherited a socket of the launcher (listening, accepted or upstream).
  for (const auto& name : {"child-fds-" + lines_of(runs)[0] + ".txt", "child-fds-" + lines_of(runs)[1] + ".txt"}) {
    const std::string fds = slurp(app.dir() / name);
    EXPECT_FALSE(fds.empty()) << name;
    EXPECT_FALSE(contains(fds, "socket:")) << name << "\n" << fds;
  }

  // The child runs on to its end and writes its files.
  ASSERT_TRUE(wait_until([&] { return !alive(child); }, 1200)) << "child did not finish";
  const json progress = json::parse(slurp(app.dir() / "ff_data" / "refresh_progress.json"), nullptr, false);
  EXPECT_EQ(progress.value("state", ""), "done") << progress;
  const std::string second_version = progress.value("data_version", "");
  EXPECT_NE(second_version, first_version);
  EXPECT_TRUE(contains(slurp(app.dir() / "ff_data" / "config.js"), second_version));
  EXPECT_EQ(lines_of(runs).size(), 2u);
}

TEST(LauncherChildren, LockThatCannotBeWrittenIsAnError) {
  PortLock port_lock;
  AppFolder app;
  app.add_data();
  app.add_generator();
  // The lock path cannot be replaced: a folder with something in it stands there.
  fs::create_directories(app.dir() / "ff_data" / "refresh.lock" / "x");
  {
    Launcher serving(app, {"--no-browser"});
    const auto port = serving.wait_for_port();
    ASSERT_TRUE(port) << serving.stdout_text() << serving.stderr_text();
    const auto r = http_post(*port, "/api/refresh");
    EXPECT_EQ(r.status, 500) << r.raw;
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("running", true), false);
    EXPECT_TRUE(contains(body.value("error", ""), "Cannot write the refresh lock")) << r.body;
    serving.interrupt();
    EXPECT_EQ(serving.wait(), 0);
    const std::string out = serving.stdout_text();
    EXPECT_TRUE(contains(out, "  ⚠ Background refresh not started: Cannot write the refresh lock")) << out;
    EXPECT_FALSE(contains(out, "generator-ran"));
  }
  Launcher cli(app, {"--refresh", "--no-serve"});
  EXPECT_EQ(cli.wait(), 1);
  const std::string out = cli.stdout_text();
  EXPECT_TRUE(contains(out, "\n✗ Cannot write the refresh lock")) << out;
  EXPECT_FALSE(contains(out, "generator-ran"));
  EXPECT_FALSE(contains(out, "Data mode finished"));
}

TEST(LauncherChildren, CrossSiteCallsOfCostlyRoutesSendNothingUpstream) {
  LiveLauncher live;
  const int port = live.port();
  const long long before = sim_total(live.sim());
  for (const std::string& headers : {std::string("Sec-Fetch-Site: cross-site\r\n"),
                                     std::string("Sec-Fetch-Site: same-site\r\n"),
                                     std::string("Origin: http://evil.example\r\n"),
                                     std::string("Referer: https://example.org/\r\n")}) {
    for (const std::string& target : {std::string("/api/live-quote?symbol=GC=F"),
                                      std::string("/api/live-quote?symbols=GC=F,SI=F"),
                                      std::string("/api/contract-history?symbol=GCZ26.CMX")}) {
      const auto r = http_get(port, target, headers);
      EXPECT_EQ(r.status, 403) << target << " " << headers;
      EXPECT_FALSE(json::parse(r.body, nullptr, false).value("error", "").empty()) << r.raw;
    }
  }
  EXPECT_EQ(sim_total(live.sim()), before) << "a refused request reached the simulator";

  const auto same_origin = http_get(port, "/api/live-quote?symbol=GC=F", "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(same_origin.status, 200) << same_origin.raw;
  EXPECT_GT(sim_total(live.sim()), before);
  EXPECT_EQ(http_get(port, "/api/live-quote?symbol=SI=F").status, 200);  // curl sends neither header
}

}  // namespace
