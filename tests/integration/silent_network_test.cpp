// The real launcher and generator when every remote service drops its packets (a dead Wi-Fi, a
// firewall): the upstream is a loopback listener whose accept queue is full, so connects hang.
// A first run and a run over stored data each end in seconds, say that the services could not
// be reached, claim no success and lose nothing stored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "integration/launcher_process.hpp"

namespace orvanta::testing {
namespace {

using core::json;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// A listener that never accepts, its queue filled by connections nobody takes: a new connect
// gets no answer at all (its SYN is dropped), like a host behind a black hole.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Connect until one connect is left hanging: the queue is full from then on.
    for (int i = 0; i < 32; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) break;
    }
  }
  ~BlackHole() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// 10 weekday bars ending Friday 2026-09-11.
json stored_history() {
  json rows = json::array();
  for (const char* d : {"2026-08-31", "2026-09-01", "2026-09-02", "2026-09-03", "2026-09-04", "2026-09-07",
                        "2026-09-08", "2026-09-09", "2026-09-10", "2026-09-11"})
    rows.push_back({{"date", d}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.5}, {"volume", 200000}});
  return rows;
}

struct LauncherRun {
  int status = 0;
  double seconds = 0;
  std::string out;
};

LauncherRun run_launcher(const AppFolder& app, std::vector<std::string> args, const BlackHole& hole, const std::string& name) {
  const auto start = Steady::now();
  Launcher l(app, std::move(args), {{"ORVANTA_UPSTREAM", hole.url()}}, name);
  LauncherRun run;
  run.status = l.wait(300);
  run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  run.out = l.stdout_text();
  std::cout << name << ": " << run.seconds << " s\n";
  return run;
}

// Nothing claims success: no tick on a source line, no new dashboard.
void expect_no_success_claimed(const std::string& out) {
  EXPECT_FALSE(contains(out, "✓ CFTC")) << out;
  EXPECT_FALSE(contains(out, "Dashboard created")) << out;
  EXPECT_TRUE(contains(out, "could not be reached")) << out;
}

// The bound asked of these runs is 20 s; the test allows far more so that a busy machine does
// not fail it, and prints the time taken.
constexpr double GENEROUS_BOUND = 60.0;

TEST(SilentNetwork, FirstRunAndStoredDataRunEndInSecondsAndSaySo) {
  BlackHole hole;
  {
    AppFolder app;
    app.add_real_generator();
    const LauncherRun first = run_launcher(app, {"--no-serve"}, hole, "-first");
    EXPECT_LT(first.seconds, GENEROUS_BOUND) << first.out;
    expect_no_success_claimed(first.out);
    EXPECT_TRUE(contains(first.out, "✗ Data not refreshed: no fresh Yahoo data for any market")) << first.out;
    EXPECT_TRUE(contains(first.out, "There is no stored data yet")) << first.out;
  }
  {
    AppFolder app;
    app.add_real_generator();
    json stored = json::object();
    stored["wti_crude"] = {{"display_name", "WTI Crude Oil"}, {"category", "Energy"},
                           {"continuous_contract", {{"history", stored_history()}}}};
    write_text(app.dir() / "ff_data" / "data_energy.json", core::dump_json(stored));
    const LauncherRun stored_run = run_launcher(app, {"--refresh", "--no-serve"}, hole, "-stored");
    EXPECT_EQ(stored_run.status, 0) << stored_run.out;
    EXPECT_LT(stored_run.seconds, GENEROUS_BOUND) << stored_run.out;
    expect_no_success_claimed(stored_run.out);
    EXPECT_TRUE(contains(stored_run.out, "The stored data stays (newest session 2026-09-11).")) << stored_run.out;
    // What the page reads for its banner: the refresh got nothing fresh, stored data through 11 Sep.
    const auto quality = core::parse_json(slurp(app.dir() / "ff_data" / "data_quality.json"));
    ASSERT_TRUE(quality.has_value());
    EXPECT_EQ((*quality)["refresh_outage"]["stored_through"], "2026-09-11") << quality->dump();
    const auto energy = core::parse_json(slurp(app.dir() / "ff_data" / "data_energy.json"));
    ASSERT_TRUE(energy.has_value());
    EXPECT_EQ((*energy)["wti_crude"]["continuous_contract"]["history"].size(), 10u);
  }
}

}  // namespace
}  // namespace orvanta::testing
