// One refresh per launcher, through the POST route: while the launcher's own generator child
// runs no second refresh starts, however old the lock has grown; the launcher removes only the
// lock it wrote; and a lock file that cannot be written is an error, not "already running".
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/dashboard_handler.hpp"
#include "app/refresh.hpp"
#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::core::FakeClock;
using orvanta::testing::TempDir;

namespace {

std::string read_text(const fs::path& p) {
  std::string text;
  orvanta::core::read_file(p, text);
  return text;
}

class OwnRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set(2'000'000'000.0);
    // The child counts its runs, writes its last progress ("done") and then stays alive until
    // the test releases it.
    const fs::path script = tmp / "gen.sh";
    std::ofstream(script) << "#!/bin/sh\necho run >> runs.txt\n"
                             "printf '{\"state\": \"done\", \"data_version\": \"20260912172603\"}' > "
                             "ff_data/refresh_progress.json\n"
                             "i=0; while [ ! -f release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(tmp / "ff_data");
    RefreshConfig c;
    c.data_root = tmp.path();
    c.generator = script;
    c.clock = &clock;
    configure_refresh(c);
    ApiServices s = default_services();
    s.refresh_status = [] { return refresh_status_payload(); };
    s.start_refresh = [](const std::string& trigger) { return start_background_refresh(trigger); };
    handler = std::make_unique<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, s, 8000);
  }
  void TearDown() override {
    release_child();
    wait_for_background_refresh();
    configure_refresh({});
  }
  json post_refresh(int expect_status) {
    Response r = handler->handle(Request{"POST", "/api/refresh", {}});
    EXPECT_EQ(r.status, expect_status) << r.body;
    return json::parse(r.body);
  }
  json status() { return json::parse(handler->handle(Request{"GET", "/api/refresh-status", {}}).body); }
  void wait_for_child() {
    for (int i = 0; i < 500 && !fs::exists(tmp / "runs.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(tmp / "runs.txt"));
  }
  void release_child() { std::ofstream(tmp / "release") << "go"; }

  TempDir tmp;
  FakeClock clock;
  std::unique_ptr<DashboardHandler> handler;
};

TEST_F(OwnRefresh, TwoPostsThirtyOneMinutesApartStartOneChild) {
  EXPECT_EQ(post_refresh(200), (json{{"running", true}, {"started", true}}));
  wait_for_child();
  // The child has written "done" but still runs: the answer says running.
  EXPECT_EQ(status()["state"], "running");
  EXPECT_EQ(status()["running"], true);

  clock.advance(31 * 60);
  EXPECT_FALSE(lock_is_active(read_lock()));  // the lock alone no longer counts
  EXPECT_EQ(status()["state"], "running");
  EXPECT_EQ(status()["running"], true);
  EXPECT_EQ(post_refresh(200), (json{{"running", true}, {"already", true}}));

  // Another launcher takes the aged lock over; ours must not remove it when our child ends.
  const json other{{"pid", static_cast<long long>(::getppid())}, {"started_epoch", clock.now()}, {"trigger", "manual"}};
  orvanta::core::write_atomic(lock_file(), other.dump());
  release_child();
  wait_for_background_refresh();
  EXPECT_EQ(read_text(tmp / "runs.txt"), "run\n");
  EXPECT_EQ(read_lock(), std::optional<json>(other));
  const json s = status();
  EXPECT_EQ(s["state"], "done");
  EXPECT_TRUE(s["finished_at"].is_string());
}

TEST_F(OwnRefresh, FirstRunGenerationCountsAsOwnChild) {
  // The packaged first run generates without the lock; a click meanwhile starts nothing.
  std::thread first_run([] { generate_dashboard(); });
  wait_for_child();
  EXPECT_EQ(post_refresh(200), (json{{"running", true}, {"already", true}}));
  EXPECT_EQ(status()["running"], true);
  release_child();
  first_run.join();
  EXPECT_EQ(read_text(tmp / "runs.txt"), "run\n");
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(OwnRefresh, LockThatCannotBeWrittenIsAnError) {
  // The lock path cannot be replaced: a folder with something in it stands there.
  fs::create_directories(lock_file() / "x");
  const LockAttempt attempt = take_refresh_lock("manual");
  EXPECT_EQ(attempt.result, LockTake::failed);
  EXPECT_NE(attempt.error.find("Cannot write the refresh lock"), std::string::npos) << attempt.error;

  const json answer = post_refresh(500);
  EXPECT_EQ(answer["running"], false);
  EXPECT_NE(answer.value("error", "").find("Cannot write the refresh lock"), std::string::npos) << answer;
  EXPECT_EQ(foreground_refresh(), 1);
  EXPECT_FALSE(fs::exists(tmp / "runs.txt"));
  EXPECT_EQ(status()["running"], false);
  EXPECT_TRUE(fs::is_directory(lock_file()));
}

}  // namespace
