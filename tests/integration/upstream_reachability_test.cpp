// The real launcher and generator when the remote services cannot be reached, answer errors, or
// vanish for a moment:
//   1. every service at a closed loopback port, or at a name that never resolves: the refresh
//      gives the host up after a few requests, names the cause in every market's line and in
//      the outage line, claims no success after it, and leaves the stored data as they were;
//   2. a simulator that answers every request with HTTP 503 is a host that answers: it is never
//      called unreachable (the gateway's breaker handles its errors);
//   3. a simulator stopped for 3 s in the middle of a refresh and started again on the same port:
//      the refresh waits for it and completes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "integration/launcher_process.hpp"
#include "integration/sim_process.hpp"

namespace orvanta::testing {
namespace {

using core::json;
namespace fs = std::filesystem;

json read_json(const fs::path& p) { return core::parse_json(slurp(p)).value_or(json()); }

// A loopback port nothing listens on (free a moment ago).
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Ten weekday sessions of stored history.
json stored_history() {
  json rows = json::array();
  for (const char* d : {"2026-08-31", "2026-09-01", "2026-09-02", "2026-09-03", "2026-09-04", "2026-09-08",
                        "2026-09-09", "2026-09-10", "2026-09-11"})
    rows.push_back({{"date", d}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.5}, {"volume", 200000}});
  return rows;
}

struct HostLine {
  std::string host, cause;
  long sent = 0, not_sent = 0;
};

// The generator's "<host> could not be reached (<error>): N requests sent, M more not sent" lines.
std::vector<HostLine> unreachable_lines(const std::string& out) {
  static const std::regex re(R"((\S+) could not be reached \((.*)\): (\d+) requests sent, (\d+) more not sent)");
  std::vector<HostLine> lines;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    lines.push_back({(*it)[1], (*it)[2], std::stol((*it)[3]), std::stol((*it)[4])});
  return lines;
}

TEST(UpstreamReachability, UnreachableServicesAreGivenUpFastAndSaidSo) {
  struct Case {
    std::string upstream;
    std::string host;      // as the console names it
    std::string cause;     // the short cause of the per-market lines
  };
  const int port = closed_port();
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port), "no connection to Yahoo"},
      // Reserved for names that never resolve: no lookup leaves the machine.
      {"https://orvanta-upstream.invalid:8443", "orvanta-upstream.invalid:8443", "no address for Yahoo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    AppFolder app;
    app.add_real_generator();
    json stored = json::object();
    stored["wti_crude"] = {{"display_name", "WTI Crude Oil"}, {"category", "Energy"},
                           {"continuous_contract", {{"history", stored_history()}}}};
    write_text(app.dir() / "ff_data" / "data_energy.json", core::dump_json(stored));

    // Bounded: the whole refresh ends well within this (it took minutes when every request was sent).
    Launcher l(app, {"--refresh", "--no-serve"}, {{"ORVANTA_UPSTREAM", c.upstream}});
    ASSERT_EQ(l.wait(150), 0) << l.stdout_text() << l.stderr_text();
    const std::string out = l.stdout_text();

    const auto hosts = unreachable_lines(out);
    ASSERT_FALSE(hosts.empty()) << out;
    for (const auto& h : hosts) {
      EXPECT_EQ(h.host, c.host);
      EXPECT_LT(h.sent, 20) << "requests attempted towards " << h.host;
      EXPECT_GT(h.not_sent, 100) << "the refresh's other requests were not sent";
    }

    // Every market's line names the cause; none calls the contracts missing or expired.
    EXPECT_EQ(out.find("missing/expired"), std::string::npos) << out;
    EXPECT_NE(out.find("contracts not fetched: " + c.cause + "\n"), std::string::npos) << out;

    const std::string line = "✗ Data not refreshed: no fresh Yahoo data for any market — " + c.cause + " (";
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string tail = out.substr(at);
    EXPECT_NE(tail.find("The stored data stays (newest session 2026-09-11)."), std::string::npos) << tail;
    EXPECT_EQ(tail.find("✓"), std::string::npos) << "nothing claims success after the outage line:\n" << tail;

    const json energy = read_json(app.dir() / "ff_data" / "data_energy.json");
    EXPECT_EQ(energy["wti_crude"]["continuous_contract"]["history"], stored_history());
  }
}

TEST(UpstreamReachability, FirstRunWithoutNetworkPointsToTheDemo) {
  AppFolder app;
  app.add_real_generator();
  Launcher l(app, {"--refresh", "--no-serve"}, {{"ORVANTA_UPSTREAM", "http://127.0.0.1:" + std::to_string(closed_port())}});
  ASSERT_EQ(l.wait(150), 0) << l.stdout_text() << l.stderr_text();
  const std::string out = l.stdout_text();
  const auto at = out.find("There is no stored data yet");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find("`make demo`", at), std::string::npos) << out;
  EXPECT_EQ(out.find("✓", at), std::string::npos) << out;
}

json sim_stats(const SimProcess& sim) { return core::parse_json(sim.get("/__sim/stats").body).value_or(json()); }

long long chart_requests(const json& stats) {
  long long n = 0;
  if (stats.contains("charts") && stats["charts"].is_object())
    for (const auto& [symbol, ranges] : stats["charts"].items())
      for (const auto& [range, count] : ranges.items()) n += count.get<long long>();
  return n;
}

TEST(UpstreamReachability, AHostAnsweringErrorsIsNeverCalledUnreachable) {
  SimProcess sim({"--fault", "5xx_share=1", "--fault", "scope=all"});
  AppFolder app;
  app.add_real_generator();
  Launcher l(app, {"--refresh", "--no-serve"}, {{"ORVANTA_UPSTREAM", sim.url()}});
  ASSERT_EQ(l.wait(600), 0) << l.stdout_text() << l.stderr_text();
  const std::string out = l.stdout_text();
  EXPECT_TRUE(unreachable_lines(out).empty()) << out;
  EXPECT_EQ(out.find("not fetched"), std::string::npos) << out;
  EXPECT_NE(out.find("no fresh Yahoo data for any market — Yahoo refused every request (HTTP 503)"), std::string::npos)
      << out;
  // The breaker's rules as before: its first calls were each tried four times before it opened.
  const json stats = sim_stats(sim);
  long long yahoo = 0;
  if (stats.contains("paths") && stats["paths"].is_object())
    for (const auto& [path, count] : stats["paths"].items())
      if (path.starts_with("/v8/finance/chart/") || path.starts_with("/v7/finance/quote"))
        yahoo += count.is_number() ? count.get<long long>() : 0;
  EXPECT_GE(yahoo, 3 * 4) << stats.dump();
}

TEST(UpstreamReachability, ARefreshRidesOutAShortOutageOfItsHost) {
  auto sim = std::make_unique<SimProcess>();
  const std::string url = sim->url();
  const std::string port = url.substr(url.rfind(':') + 1);
  AppFolder app;
  app.add_real_generator();
  Launcher l(app, {"--refresh", "--no-serve"}, {{"ORVANTA_UPSTREAM", url}});

  // Once the markets are being gathered, the simulator goes away for 3 s and comes back.
  bool stopped = false;
  for (int i = 0; i < 1200 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (chart_requests(sim_stats(*sim)) >= 60) {
      sim.reset();
      stopped = true;
    }
  }
  ASSERT_TRUE(stopped) << l.stdout_text();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sim = std::make_unique<SimProcess>(std::vector<std::string>{"--port", port});
  ASSERT_EQ(sim->url(), url);

  ASSERT_EQ(l.wait(1200), 0) << l.stdout_text() << l.stderr_text();
  const std::string out = l.stdout_text();
  EXPECT_TRUE(unreachable_lines(out).empty()) << out;
  EXPECT_EQ(out.find("not fetched"), std::string::npos) << out;
  EXPECT_EQ(out.find("Data not refreshed"), std::string::npos) << out;
  EXPECT_NE(out.find("Dashboard created"), std::string::npos) << out;
  EXPECT_GT(chart_requests(sim_stats(*sim)), 0) << "the refresh went on against the restarted simulator";
  // Every market has its history.
  int markets = 0;
  for (const auto& entry : fs::directory_iterator(app.dir() / "ff_data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("data_", 0) != 0 || entry.path().extension() != ".json" || name == "data_quality.json") continue;
    const json file = read_json(entry.path());
    for (const auto& [key, payload] : file.items()) {
      if (!payload.is_object() || !payload.contains("continuous_contract")) continue;
      ++markets;
      const auto& history = payload["continuous_contract"]["history"];
      EXPECT_TRUE(history.is_array() && !history.empty()) << key;
    }
  }
  EXPECT_GT(markets, 30);
}

}  // namespace
}  // namespace orvanta::testing
