// Refresh orchestration: the machine-wide refresh lock (ff_data/refresh.lock), the progress file
// both processes merge into (ff_data/refresh_progress.json), the generator child, and the status
// answer built from the two files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace orvanta::app {

using core::json;

inline constexpr double LOCK_MAX_AGE = 1800.0;
// A held lock is rewritten this often while its refresh runs, so that a refresh running past
// LOCK_MAX_AGE is never taken for a stale one.
inline constexpr double LOCK_TOUCH_INTERVAL = 60.0;
inline constexpr const char* GENERATOR = "commodity_dashboard";

// Where and how refreshes run; set once at start (tests point it at a temporary data root).
struct RefreshConfig {
  std::filesystem::path data_root = ".";
  bool packaged = false;
  std::filesystem::path self_exe;   // packaged build: started with --run-generator
  // Development run: the generator entry, relative to the data root unless absolute.
  std::filesystem::path generator = GENERATOR;
  std::vector<std::string> generator_args;
  core::Clock* clock = nullptr;     // system clock when null
  // How often a held lock is touched while a generator child runs (seconds of real time).
  double lock_touch_interval = LOCK_TOUCH_INTERVAL;
};
void configure_refresh(RefreshConfig config);
const RefreshConfig& refresh_config();

std::filesystem::path lock_file();
std::filesystem::path progress_file();

enum class LockTake { taken, busy, failed };
struct LockAttempt {
  LockTake result = LockTake::busy;
  std::string error;  // failed: what kept the lock file from being written
};
// Takes the lock unless an active one exists; a lock file that cannot be written is a failure
// with its reason, not a refresh that is already running. The lock file is created exclusively,
// so of several processes asking at once exactly one gets it; a lock that no longer counts (dead
// pid, too old, unreadable for longer than a write takes) is replaced by one process only.
LockAttempt take_refresh_lock(const std::string& trigger);
// Rewrites the lock this process holds with `alive_epoch` = now (and a fresh modification
// time); false when this process holds none or the file is no longer its own.
bool touch_refresh_lock();
// True only when the lock was taken.
bool acquire_refresh_lock(const std::string& trigger);
// Removes the lock file only when it is the one this process wrote last (pid and start stamp);
// a lock another launcher wrote over ours stays.
void release_refresh_lock();
// True while a refresh or generator child of this process is under way.
bool own_refresh_running();
std::optional<json> read_lock();
bool lock_is_active(const std::optional<json>& lock);
// ff_data/refresh.lock.generator: the generator child holds an operating-system lock on it while
// it runs, so a generator whose launcher has ended still counts as a running refresh.
std::filesystem::path generator_lock_file();
bool generator_running();
// A refresh runs on this data folder: an active lock, or a generator at work whatever the lock
// file says.
bool refresh_active();
bool pid_alive(std::int64_t pid);

// Merges the given keys into the progress file; never fails.
void write_progress(const json& fields);

// Background refresh (POST /api/refresh, warm start): the start answer; `running` false with an
// `error` text when it could not start (the lock could not be written, no thread).
json start_background_refresh(const std::string& trigger = "manual");
// Blocking refresh of --refresh; returns the exit status the launcher should end with when the
// lock file could not be written ("✗ " line) or the generation failed (1), else 0 (also when
// another refresh holds the lock: skipped with a warning).
int foreground_refresh();
// Blocking generation with its console lines; false when it failed (the caller ends with 1).
bool generate_dashboard();
// The first-run generation (no data yet) under the refresh lock, so that no second refresh runs
// beside it: `generated`, `failed` (lines printed; also a lock that cannot be written) or
// `skipped` when another refresh holds the lock (warning printed).
enum class FirstRun { generated, failed, skipped };
FirstRun first_run_generate();
// Blocks while another process's refresh holds an active lock (polled).
void wait_while_refresh_runs(double poll_seconds = 0.25);
// True when the last refresh got nothing fresh and wrote the stored data forward.
bool last_refresh_got_nothing_fresh();
// Runs the generator child in the data root and answers its exit status (negative signal
// number when killed); never ends the process.
int run_generator_subprocess();
json refresh_status_payload();

// The locked refresh of the background thread (exposed for tests).
void run_locked_refresh();
// Blocks until no background refresh thread is running (tests; an orderly exit).
void wait_for_background_refresh();

// Local time "YYYY-MM-DDTHH:MM:SS" of an epoch instant.
std::string local_iso_seconds(double epoch);

namespace detail {

// The Windows liveness probe, written against a replaceable kernel32 binding.
using platform::Kernel32;
using platform::WIN_PROCESS_QUERY_LIMITED_INFORMATION;
using platform::WIN_ERROR_ACCESS_DENIED;
using platform::WIN_ERROR_INVALID_PARAMETER;

bool pid_alive_windows(std::int64_t pid, Kernel32& k32);
bool pid_alive_posix(std::int64_t pid);

}  // namespace detail

}  // namespace orvanta::app
