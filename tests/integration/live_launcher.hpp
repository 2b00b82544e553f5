// The real launcher serving over loopback with its Yahoo access pointed at a real orvanta-sim,
// for the live quote tests: the simulator's clock is fixed on a Monday evening after the close,
// so quotes and charts are stable and every gold contract named below is listed.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "loopback_client.hpp"
#include "sim_process.hpp"

namespace orvanta::testing {

class LiveLauncher {
 public:
  // With `hold_refresh` the warm-start refresh runs a generator that waits until release_refresh()
  // (or two minutes), so the refresh lock stays fresh; without it the refresh ends at once for
  // want of a generator.
  explicit LiveLauncher(bool hold_refresh = false) : sim_({"--today", "2026-09-14"}) {
    folder_.add_data();
    if (hold_refresh) {
      const auto script = folder_.dir() / "commodity_dashboard";
      write_text(script,
                 "#!/bin/sh\ni=0\nwhile [ ! -f ff_data/release-refresh ] && [ $i -lt 1200 ]; do\n"
                 "  sleep 0.1; i=$((i+1))\ndone\n");
      ::chmod(script.c_str(), 0755);
    }
    launcher_ = std::make_unique<Launcher>(folder_, std::vector<std::string>{"--no-browser"},
                                           std::map<std::string, std::string>{{"ORVANTA_UPSTREAM", sim_.url()}});
    auto p = launcher_->wait_for_port(120);
    if (!p) throw std::runtime_error("launcher did not serve:\n" + launcher_->stdout_text() + launcher_->stderr_text());
    port_ = *p;
  }
  ~LiveLauncher() {
    release_refresh();
    launcher_->interrupt();
    EXPECT_EQ(launcher_->wait(60), 0) << launcher_->stderr_text();
    EXPECT_EQ(launcher_->stderr_text().find("Sanitizer"), std::string::npos) << launcher_->stderr_text();
  }
  LiveLauncher(const LiveLauncher&) = delete;
  LiveLauncher& operator=(const LiveLauncher&) = delete;

  int port() const { return port_; }
  SimProcess& sim() { return sim_; }
  Launcher& launcher() { return *launcher_; }

  // GET /api/live-quote?{query}.
  Reply live(const std::string& query) const { return http_get(port_, "/api/live-quote?" + query); }

  nlohmann::json sim_stats(bool with_log = false) const {
    return nlohmann::json::parse(sim_.get(with_log ? "/__sim/stats?log=1" : "/__sim/stats").body);
  }
  void sim_reset() const { EXPECT_EQ(sim_.get("/__sim/reset").status, 200); }
  void sim_fault(const std::string& query) const { EXPECT_EQ(sim_.get("/__sim/faults?" + query).status, 200) << query; }

  // Polls /api/refresh-status until its `running` flag is `running`; false after `seconds`.
  bool wait_refresh_running(bool running, int seconds = 120) const {
    for (int i = 0; i < seconds * 10; ++i) {
      auto r = http_get(port_, "/api/refresh-status");
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      if (j.is_object() && j.value("running", !running) == running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void release_refresh() const { write_text(folder_.dir() / "ff_data" / "release-refresh", "go"); }

 private:
  PortLock port_lock_;
  SimProcess sim_;
  AppFolder folder_;
  std::unique_ptr<Launcher> launcher_;
  int port_ = 0;
};

// Sleeps past the live cache's ten-second time to live.
inline void let_quotes_go_stale() { std::this_thread::sleep_for(std::chrono::milliseconds(10500)); }

}  // namespace orvanta::testing
