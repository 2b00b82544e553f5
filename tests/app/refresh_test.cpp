#include "app/refresh.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::core::FakeClock;
using orvanta::testing::TempDir;

namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

json read_json(const fs::path& p) {
  std::string text;
  EXPECT_TRUE(orvanta::core::read_file(p, text)) << p;
  return json::parse(text);
}

// A pid that certainly does not exist: a child that has been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

// A process standing for a generator child at work: it holds the generator lock until killed.
pid_t hold_generator_lock() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    orvanta::platform::File lock = orvanta::platform::lock_exclusive(generator_lock_file());
    const char ok = lock.valid() ? 'y' : 'n';
    (void)!::write(fds[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char ok = 'n';
  (void)!::read(fds[0], &ok, 1);
  ::close(fds[0]);
  return ok == 'y' ? pid : -1;
}

void end_process(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.set(2'000'000'000.0);
    use_generator("exit 0");
  }
  void TearDown() override { configure_refresh({}); }
  // The generator child: a shell script run in the data root.
  void use_generator(const std::string& script_body) {
    const fs::path script = tmp / "gen.sh";
    write(script, "#!/bin/sh\n" + script_body + "\n");
    ::chmod(script.c_str(), 0755);
    RefreshConfig c;
    c.data_root = tmp.path();
    c.generator = script;
    c.clock = &clock;
    configure_refresh(c);
  }
  void write_lock(const json& lock) { write(tmp / "ff_data" / "refresh.lock", lock.dump()); }
  // Waits for the background refresh to release the lock.
  void wait_until_released() {
    for (int i = 0; i < 1000 && fs::exists(lock_file()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(fs::exists(lock_file()));
    wait_for_background_refresh();  // the thread is done with the configuration before the next test
  }

  TempDir tmp;
  FakeClock clock;
};

TEST_F(RefreshTest, LockActivity) {
  const double now = clock.now();
  // A live process other than this one (this one's own pid counts only on the lock it holds).
  const long long me = ::getppid();
  struct Case { std::string name; std::optional<json> lock; bool active; };
  const std::vector<Case> cases = {
      {"none", std::nullopt, false},
      {"fresh, live pid", json{{"pid", me}, {"started_epoch", now - 10}, {"trigger", "manual"}}, true},
      {"1800 s old", json{{"pid", me}, {"started_epoch", now - 1800}}, true},
      {"1801 s old", json{{"pid", me}, {"started_epoch", now - 1801}}, false},
      // The clock was set back: a stamp in the future expires by its absolute age.
      {"60 s in the future", json{{"pid", me}, {"started_epoch", now + 60}}, true},
      {"1801 s in the future", json{{"pid", me}, {"started_epoch", now + 1801}}, false},
      {"touched 1801 s in the future", json{{"pid", me}, {"started_epoch", now}, {"alive_epoch", now + 1801}}, false},
      // This process's pid on a lock it did not write: a dead launcher's lock whose pid the
      // system gave to this process.
      {"own pid, not own stamp", json{{"pid", ::getpid()}, {"started_epoch", now - 10}}, false},
      {"dead pid", json{{"pid", dead_pid()}, {"started_epoch", now}}, false},
      {"pid 0", json{{"pid", 0}, {"started_epoch", now}}, false},
      {"negative pid", json{{"pid", -1}, {"started_epoch", now}}, false},
      {"no pid", json{{"started_epoch", now}}, false},
      {"no started_epoch", json{{"pid", me}}, false},
      {"started_epoch text", json{{"pid", me}, {"started_epoch", "soon"}}, false},
      {"started_epoch numeric text", json{{"pid", me}, {"started_epoch", std::to_string(now)}}, true},
      {"started_epoch null", json{{"pid", me}, {"started_epoch", nullptr}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_is_active(c.lock), c.active) << c.name;
}

TEST_F(RefreshTest, UnreadableLockIsNoLock) {
  write(tmp / "ff_data" / "refresh.lock", "{\"pid\": 12");
  EXPECT_EQ(read_lock(), std::nullopt);
  write(tmp / "ff_data" / "refresh.lock", "[1, 2]");
  EXPECT_EQ(read_lock(), std::nullopt);
  EXPECT_TRUE(acquire_refresh_lock("cli"));
  auto lock = read_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["pid"], ::getpid());
  EXPECT_EQ((*lock)["trigger"], "cli");
  EXPECT_DOUBLE_EQ((*lock)["started_epoch"].get<double>(), clock.now());
  EXPECT_FALSE(acquire_refresh_lock("manual"));
  release_refresh_lock();
  release_refresh_lock();  // a missing file is no error
  EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(RefreshTest, StaleLocksAreOverwritten) {
  write_lock({{"pid", dead_pid()}, {"started_epoch", clock.now()}, {"trigger", "auto"}});
  EXPECT_TRUE(acquire_refresh_lock("manual"));
  EXPECT_EQ((*read_lock())["trigger"], "manual");
  write_lock({{"pid", ::getpid()}, {"started_epoch", clock.now() - 1801}, {"trigger", "auto"}});
  EXPECT_TRUE(acquire_refresh_lock("cli"));
}

TEST(PidProbe, WindowsDecisions) {
  struct FakeK32 : detail::Kernel32 {
    std::uintptr_t handle = 0;
    std::uint32_t error = 0;
    bool throws = false;
    std::uint32_t access_seen = 0;
    bool inherit_seen = true;
    std::vector<std::uintptr_t> closed;
    std::uintptr_t open_process(std::uint32_t access, bool inherit, std::uint32_t) override {
      if (throws) throw std::runtime_error("no kernel32");
      access_seen = access;
      inherit_seen = inherit;
      return handle;
    }
    void close_handle(std::uintptr_t h) override { closed.push_back(h); }
    std::uint32_t last_error() override { return error; }
  };
  FakeK32 k;
  k.handle = std::uintptr_t{0xFFFF'FFFF'0000'1234ULL};  // pointer-sized, not truncated
  EXPECT_TRUE(detail::pid_alive_windows(4242, k));
  EXPECT_EQ(k.access_seen, 4096u);
  EXPECT_FALSE(k.inherit_seen);
  EXPECT_EQ(k.closed, (std::vector<std::uintptr_t>{k.handle}));
  k.handle = 0;
  k.error = detail::WIN_ERROR_ACCESS_DENIED;
  EXPECT_TRUE(detail::pid_alive_windows(4242, k));
  k.error = detail::WIN_ERROR_INVALID_PARAMETER;
  EXPECT_FALSE(detail::pid_alive_windows(4242, k));
  k.throws = true;
  EXPECT_TRUE(detail::pid_alive_windows(4242, k));
  EXPECT_FALSE(detail::pid_alive_windows(0, k));
  EXPECT_FALSE(detail::pid_alive_windows(-3, k));
  EXPECT_EQ(k.closed.size(), 1u);
}

TEST(PidProbe, Posix) {
  EXPECT_TRUE(pid_alive(::getpid()));
  EXPECT_TRUE(pid_alive(1));  // another user's process: a permission error still means alive
  EXPECT_FALSE(pid_alive(dead_pid()));
  EXPECT_FALSE(pid_alive(0));
}

TEST_F(RefreshTest, StatusAnswer) {
  EXPECT_EQ(refresh_status_payload(), (json{{"state", "idle"}, {"running", false}}));
  write(progress_file(), "");
  EXPECT_EQ(refresh_status_payload(), (json{{"state", "idle"}, {"running", false}}));
  write(progress_file(), "{\"state\": \"running\", \"do");
  EXPECT_EQ(refresh_status_payload(), (json{{"state", "idle"}, {"running", false}}));

  write(progress_file(), R"({"state": "running", "done": 3, "total": 39})");
  auto s = refresh_status_payload();
  EXPECT_EQ(s["state"], "idle");  // no lock: a crashed run must not freeze the bar
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(read_json(progress_file())["state"], "running");  // the file is not changed

  write_lock({{"pid", ::getppid()}, {"started_epoch", clock.now()}, {"trigger", "manual"}});
  s = refresh_status_payload();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["running"], true);
}

TEST_F(RefreshTest, TwoQuickStartsThenDone) {
  use_generator("sleep 0.3; exit 0");
  auto first = start_background_refresh();
  auto second = start_background_refresh();
  EXPECT_EQ(first, (json{{"running", true}, {"started", true}}));
  EXPECT_EQ(second, (json{{"running", true}, {"already", true}}));
  auto p = read_json(progress_file());
  EXPECT_EQ(p["trigger"], "manual");
  EXPECT_EQ(p["total"], nullptr);
  EXPECT_EQ(p["done"], 0);
  EXPECT_EQ(p["started_at"].get<std::string>().size(), 19u);
  wait_until_released();
  auto s = refresh_status_payload();
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["finished_at"].is_string());
  EXPECT_EQ(s["error"], nullptr);
}

TEST_F(RefreshTest, FailingChildEndsInError) {
  write(tmp / "ff_data" / "contract_history" / "GCQ26.CMX_5y.json", "{}");
  use_generator("exit 2");
  EXPECT_EQ(start_background_refresh("auto")["started"], true);
  wait_until_released();
  auto s = refresh_status_payload();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], "generator-rc-2");
  EXPECT_EQ(s["trigger"], "auto");
  EXPECT_EQ(s["running"], false);
  EXPECT_TRUE(s["finished_at"].is_string());
  EXPECT_FALSE(fs::exists(tmp / "ff_data" / "contract_history"));  // cleared before the child ran
}

TEST_F(RefreshTest, KilledChildReportsTheSignal) {
  use_generator("kill -9 $$");
  EXPECT_EQ(run_generator_subprocess(), -9);
}

TEST_F(RefreshTest, ChildRunsInTheDataRootAndMergesItsProgress) {
  use_generator(
      "test \"$(pwd -P)\" = \"$(cd '" + tmp.path().string() + "' && pwd -P)\" || exit 3\n"
      "printf '{\"state\": \"done\", \"data_version\": \"20260912172603\"}' > ff_data/refresh_progress.json");
  start_background_refresh();
  wait_until_released();
  auto s = refresh_status_payload();
  EXPECT_EQ(s["state"], "done");
  EXPECT_EQ(s["data_version"], "20260912172603");
  EXPECT_TRUE(s["finished_at"].is_string());
}

TEST_F(RefreshTest, MissingGeneratorAnswers1) {
  RefreshConfig c;
  c.data_root = tmp.path();
  c.generator = "no_such_generator";
  configure_refresh(c);
  EXPECT_EQ(run_generator_subprocess(), 1);
  c.generator = tmp / "not_executable";
  write(c.generator, "x");
  configure_refresh(c);
  EXPECT_EQ(run_generator_subprocess(), 1);
}

TEST_F(RefreshTest, ForegroundRefresh) {
  use_generator("printf 'window.__CONFIG__ = {};' > ff_data/config.js");
  write(progress_file(), R"({"state": "error", "trigger": "manual", "error": "generator-rc-2"})");
  EXPECT_EQ(foreground_refresh(), 0);
  auto p = read_json(progress_file());
  EXPECT_EQ(p["state"], "done");
  EXPECT_EQ(p["trigger"], "manual");            // the foreground path keeps earlier values
  EXPECT_EQ(p["error"], "generator-rc-2");
  EXPECT_FALSE(fs::exists(lock_file()));

  fs::remove(tmp / "ff_data" / "config.js");
  use_generator("exit 0");  // succeeds but writes no config.js
  EXPECT_EQ(foreground_refresh(), 1);
  EXPECT_FALSE(fs::exists(lock_file()));

  write_lock({{"pid", ::getppid()}, {"started_epoch", clock.now()}, {"trigger", "manual"}});
  use_generator("touch ran; exit 0");
  EXPECT_EQ(foreground_refresh(), 0);  // skipped with a warning
  EXPECT_FALSE(fs::exists(tmp / "ran"));
  EXPECT_TRUE(fs::exists(lock_file()));  // someone else's lock stays
}

// Processes racing for the lock at one instant: exactly one takes it, whatever stood there.
TEST_F(RefreshTest, RacingProcessesTakeTheLockOnce) {
  struct Case { std::string name; std::optional<std::string> before; };
  const std::vector<Case> cases = {
      {"no lock", std::nullopt},
      {"dead pid", json{{"pid", dead_pid()}, {"started_epoch", clock.now()}, {"trigger", "auto"}}.dump()},
      {"too old", json{{"pid", ::getpid()}, {"started_epoch", clock.now() - 1801}}.dump()},
      {"truncated", std::string("{\"pid\": 12")},
  };
  constexpr int ROUNDS = 10, RACERS = 6;
  for (const auto& c : cases) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::error_code ec;
      fs::remove(lock_file(), ec);
      if (c.before) write(lock_file(), *c.before);
      // All start when the parent closes `gate`; each reports its outcome on `result` and stays
      // alive (a winner's lock counts only while its process lives) until `hold` closes.
      int gate[2], result[2], hold[2];
      ASSERT_EQ(::pipe(gate), 0);
      ASSERT_EQ(::pipe(result), 0);
      ASSERT_EQ(::pipe(hold), 0);
      std::vector<pid_t> racers;
      for (int r = 0; r < RACERS; ++r) {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(gate[1]);
          ::close(hold[1]);
          char b;
          (void)::read(gate[0], &b, 1);
          const LockAttempt a = take_refresh_lock("manual");
          const char outcome = a.result == LockTake::taken ? 't' : a.result == LockTake::busy ? 'b' : 'f';
          (void)::write(result[1], &outcome, 1);
          (void)::read(hold[0], &b, 1);
          ::_exit(0);
        }
        racers.push_back(pid);
      }
      ::close(gate[0]);
      ::close(gate[1]);
      ::close(result[1]);
      ::close(hold[0]);
      int taken = 0, busy = 0;
      for (int r = 0; r < RACERS; ++r) {
        char outcome = 0;
        if (::read(result[0], &outcome, 1) != 1) break;
        taken += outcome == 't';
        busy += outcome == 'b';
      }
      ::close(result[0]);
      ::close(hold[1]);
      for (pid_t pid : racers) {
        int st = 0;
        ::waitpid(pid, &st, 0);
      }
      EXPECT_EQ(taken, 1) << c.name << " round " << round;
      EXPECT_EQ(busy, RACERS - 1) << c.name << " round " << round;
      EXPECT_FALSE(fs::exists(tmp / "ff_data" / "refresh.lock.takeover")) << c.name;
    }
  }
}

TEST_F(RefreshTest, LockBeingWrittenAndLeftoverTakeoverGuard) {
  const auto age = [](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  // An empty lock file created a moment ago belongs to a writer still at work.
  write(lock_file(), "");
  EXPECT_EQ(take_refresh_lock("manual").result, LockTake::busy);
  age(lock_file(), 10);  // ... one left empty for long is stale
  EXPECT_EQ(take_refresh_lock("manual").result, LockTake::taken);
  release_refresh_lock();

  // A takeover guard means another process is replacing the stale lock right now; one left by
  // a process that died meanwhile (or stamped in the future: the clock was set back) is
  // cleared, and the same attempt goes on to take the lock.
  const fs::path guard = tmp / "ff_data" / "refresh.lock.takeover";
  for (const int seconds : {120, -120}) {
    write_lock({{"pid", dead_pid()}, {"started_epoch", clock.now()}});
    write(guard, "");
    EXPECT_EQ(take_refresh_lock("manual").result, LockTake::busy);
    age(guard, seconds);
    EXPECT_EQ(take_refresh_lock("manual").result, LockTake::taken) << seconds;
    EXPECT_FALSE(fs::exists(guard));
    EXPECT_EQ((*read_lock())["pid"], ::getpid());
    release_refresh_lock();
    EXPECT_FALSE(fs::exists(lock_file()));
  }
  // An empty lock file stamped in the future is no writer at work either.
  write(lock_file(), "");
  age(lock_file(), -10);
  EXPECT_EQ(take_refresh_lock("manual").result, LockTake::taken);
  release_refresh_lock();
}

TEST_F(RefreshTest, LongRefreshKeepsItsLockFresh) {
  ASSERT_TRUE(acquire_refresh_lock("manual"));
  const double started = clock.now();
  clock.advance(1700);
  ASSERT_TRUE(touch_refresh_lock());
  clock.advance(200);  // 1900 s after the start, 200 s after the touch
  auto lock = read_lock();
  ASSERT_TRUE(lock);
  EXPECT_DOUBLE_EQ((*lock)["started_epoch"].get<double>(), started);
  EXPECT_EQ((*lock)["trigger"], "manual");
  EXPECT_TRUE(lock_is_active(lock));
  EXPECT_FALSE(acquire_refresh_lock("auto"));
  release_refresh_lock();
  EXPECT_FALSE(touch_refresh_lock());  // nothing held, nothing written
  EXPECT_FALSE(fs::exists(lock_file()));

  // The lock is touched while the generator child runs; a foreign lock is never touched.
  use_generator("sleep 0.3");
  RefreshConfig c = refresh_config();
  c.lock_touch_interval = 0.02;
  configure_refresh(c);
  ASSERT_TRUE(acquire_refresh_lock("manual"));
  clock.advance(1900);
  EXPECT_EQ(run_generator_subprocess(), 0);
  lock = read_lock();
  ASSERT_TRUE(lock);
  EXPECT_DOUBLE_EQ((*lock)["alive_epoch"].get<double>(), clock.now());
  EXPECT_TRUE(lock_is_active(lock));
  release_refresh_lock();
  const json foreign{{"pid", ::getppid()}, {"started_epoch", clock.now()}, {"trigger", "cli"}};
  write_lock(foreign);
  EXPECT_EQ(run_generator_subprocess(), 0);
  EXPECT_EQ(*read_lock(), foreign);
}

TEST_F(RefreshTest, FirstRunGeneratesUnderTheLockOrStandsAside) {
  use_generator("cp ff_data/refresh.lock seen-lock; printf 'window.__CONFIG__ = {};' > ff_data/config.js");
  EXPECT_EQ(first_run_generate(), FirstRun::generated);
  const json seen = read_json(tmp / "seen-lock");
  EXPECT_EQ(seen["pid"], ::getpid());
  EXPECT_EQ(seen["trigger"], "auto");
  EXPECT_FALSE(fs::exists(lock_file()));

  fs::remove(tmp / "seen-lock");
  write_lock({{"pid", ::getppid()}, {"started_epoch", clock.now()}, {"trigger", "cli"}});
  EXPECT_EQ(first_run_generate(), FirstRun::skipped);
  EXPECT_FALSE(fs::exists(tmp / "seen-lock"));
  EXPECT_TRUE(fs::exists(lock_file()));

  fs::remove(lock_file());
  use_generator("exit 3");
  EXPECT_EQ(first_run_generate(), FirstRun::failed);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// The orphan of a launcher that ended mid-refresh: the launcher's lock names a dead pid, but the
// generator still holds its lock. The data folder stays its own until it ends: no lock is taken
// (with or without a lock file), the start answer says "already", and the status shows its
// progress as running. Once it is gone a refresh starts again.
TEST_F(RefreshTest, AGeneratorAtWorkHoldsTheFolderWhateverItsLauncherDid) {
  write_lock({{"pid", dead_pid()}, {"started_epoch", clock.now()}, {"trigger", "manual"}});
  write(progress_file(), R"({"state": "running", "done": 5, "total": 39})");
  const pid_t orphan = hold_generator_lock();
  ASSERT_GT(orphan, 0);
  EXPECT_TRUE(generator_running());
  EXPECT_EQ(take_refresh_lock("manual").result, LockTake::busy);
  EXPECT_EQ(start_background_refresh("manual"), (json{{"running", true}, {"already", true}}));
  const json s = refresh_status_payload();
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["done"], 5);
  EXPECT_EQ(s["running"], true);
  fs::remove(lock_file());
  EXPECT_EQ(take_refresh_lock("cli").result, LockTake::busy);
  EXPECT_EQ(foreground_refresh(), 0);  // skipped with a warning
  EXPECT_FALSE(fs::exists(lock_file()));

  end_process(orphan);
  EXPECT_FALSE(generator_running());
  EXPECT_EQ(refresh_status_payload()["running"], false);
  EXPECT_EQ(take_refresh_lock("manual").result, LockTake::taken);
  release_refresh_lock();
}

// A child that finds another generator at work and leaves it alone changes nothing of the
// progress that generator writes.
TEST_F(RefreshTest, ChildThatFindsAnotherGeneratorLeavesItsProgressAlone) {
  use_generator("printf '{\"state\": \"running\", \"done\": 7}' > ff_data/refresh_progress.json; exit 75");
  EXPECT_EQ(start_background_refresh("manual")["started"], true);
  wait_until_released();
  const json progress = read_json(progress_file());
  EXPECT_EQ(progress["state"], "running");
  EXPECT_EQ(progress["done"], 7);
  EXPECT_FALSE(progress.contains("error") && !progress["error"].is_null()) << progress;
}

}  // namespace
