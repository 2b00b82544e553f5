#include "app/refresh.hpp"

#include <optional>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/contract_cache.hpp"
#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numbers.hpp"
#include "generator/pipeline.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

RefreshConfig& config_storage() {
  static RefreshConfig c;
  return c;
}

std::mutex g_refresh_spawn_lock;
// The start stamp of the lock this process wrote last, if it still holds one: it releases only
// that lock, never one another launcher wrote after ours went stale.
std::mutex g_own_lock_mu;
std::optional<double> g_own_lock_stamp;
// Generator children of this process still running (background refresh, --refresh, first run).
std::atomic<int> g_children_running{0};
// Background refresh threads still running (they are detached; this lets a caller wait).
std::mutex g_background_mu;
std::condition_variable g_background_cv;
int g_background_running = 0;

double now() {
  const auto& c = refresh_config();
  return c.clock ? c.clock->now() : core::system_clock().now();
}

// "started_epoch" reads as a number when it is one or is text holding one.
std::optional<double> as_number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    double d = 0;
    std::string_view sv = s;
    while (!sv.empty() && sv.front() == ' ') sv.remove_prefix(1);
    while (!sv.empty() && sv.back() == ' ') sv.remove_suffix(1);
    auto r = core::parse_double(sv.data(), sv.data() + sv.size(), d);
    if (r.ec == std::errc() && r.ptr == sv.data() + sv.size() && !sv.empty()) return d;
  }
  return std::nullopt;
}

}  // namespace

void configure_refresh(RefreshConfig config) { config_storage() = std::move(config); }
const RefreshConfig& refresh_config() { return config_storage(); }

fs::path lock_file() { return refresh_config().data_root / "ff_data" / "refresh.lock"; }
fs::path progress_file() { return refresh_config().data_root / "ff_data" / "refresh_progress.json"; }

std::string local_iso_seconds(double epoch) {
  const std::tm tm = platform::local_tm(static_cast<std::time_t>(epoch));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// ---------------------------------------------------------------- liveness

namespace detail {

bool pid_alive_windows(std::int64_t pid, Kernel32& k32) { return platform::pid_alive_windows(pid, k32); }
bool pid_alive_posix(std::int64_t pid) { return platform::pid_alive_posix(pid); }

}  // namespace detail

bool pid_alive(std::int64_t pid) { return platform::pid_alive(pid); }

// ---------------------------------------------------------------- lock

std::optional<json> read_lock() {
  std::string text;
  if (!core::read_file(lock_file(), text)) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

fs::path generator_lock_file() { return lock_file().parent_path() / generator::GENERATOR_LOCK_FILE; }

bool generator_running() { return platform::locked_elsewhere(generator_lock_file()); }

bool refresh_active() { return lock_is_active(read_lock()) || generator_running(); }

bool lock_is_active(const std::optional<json>& lock) {
  if (!lock || !lock->is_object()) return false;
  auto it = lock->find("started_epoch");
  if (it == lock->end()) return false;
  auto started = as_number(*it);
  if (!started) return false;
  // A refresh that runs long keeps its lock fresh: the newer of the start and the last touch
  // counts. The age is absolute: a stamp in the future (the clock was set back) expires too.
  double fresh = *started;
  if (auto touched = lock->find("alive_epoch"); touched != lock->end())
    if (auto t = as_number(*touched); t && *t > fresh) fresh = *t;
  if (std::abs(now() - fresh) > LOCK_MAX_AGE) return false;
  auto pid = core::get_int(*lock, "pid");
  if (!pid) return false;
  if (*pid == platform::current_pid()) {
    // This process's own pid counts only on the lock it holds: one it did not write was left by
    // a dead process whose pid the system has handed on to this one.
    std::lock_guard guard(g_own_lock_mu);
    return g_own_lock_stamp && *started == *g_own_lock_stamp;
  }
  return pid_alive(*pid);
}

namespace {

// An empty lock file this young is one another process has just created and is about to write
// (the content follows the exclusive create in one small write), not a stale one.
constexpr double LOCK_WRITE_GRACE = 5.0;
// A takeover guard older than this was left by a process that died while replacing a stale lock.
constexpr double TAKEOVER_GUARD_MAX_AGE = 60.0;

fs::path takeover_guard() { return lock_file().parent_path() / "refresh.lock.takeover"; }

std::string lock_text(double stamp, const std::string& trigger, std::optional<double> alive) {
  json lock = json::object();
  lock["pid"] = platform::current_pid();
  lock["started_epoch"] = stamp;
  lock["trigger"] = trigger;
  if (alive) lock["alive_epoch"] = *alive;
  return lock.dump(-1, ' ', true);
}

// Whether the lock file holds this process's lock with the given start stamp.
bool lock_is_ours(const std::optional<json>& lock, double stamp) {
  if (!lock) return false;
  const auto pid = core::get_int(*lock, "pid");
  const auto it = lock->find("started_epoch");
  const auto started = it == lock->end() ? std::nullopt : as_number(*it);
  return pid && *pid == platform::current_pid() && started && *started == stamp;
}

// Seconds since the file at `path` was last written, by the file system's clock; none when it
// cannot be told or is no regular file.
std::optional<double> file_age(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration<double>(fs::file_time_type::clock::now() - written).count();
}

// Whether the lock file is empty and was created moments ago: its writer is still at work.
bool lock_being_written() {
  std::error_code ec;
  const auto size = fs::file_size(lock_file(), ec);
  if (ec || size != 0) return false;
  const auto age = file_age(lock_file());
  return age && std::abs(*age) < LOCK_WRITE_GRACE;
}

std::string lock_error(const std::string& reason) {
  return fmt::format("Cannot write the refresh lock {}: {}", lock_file().string(), reason);
}

void record_own_lock(double stamp) {
  std::lock_guard guard(g_own_lock_mu);
  g_own_lock_stamp = stamp;
}

enum class Claim { taken, exists, failed };

// Creates the lock file exclusively and writes it whole.
Claim claim_lock(const std::string& text, std::string& error) {
  platform::OsError err;
  platform::File f = platform::create_exclusive(lock_file(), &err);
  if (!f.valid()) {
    if (err.code == EEXIST) return Claim::exists;
    error = lock_error(err.text);
    return Claim::failed;
  }
  try {
    platform::write_all(f, text.data(), text.size());
    f.close();
  } catch (const std::exception& e) {
    f = platform::File{};
    platform::remove_file(lock_file());
    error = lock_error(e.what());
    return Claim::failed;
  }
  return Claim::taken;
}

}  // namespace

LockAttempt take_refresh_lock(const std::string& trigger) {
  std::error_code ec;
  fs::create_directories(lock_file().parent_path(), ec);
  const double stamp = now();
  const std::string text = lock_text(stamp, trigger, std::nullopt);
  try {
    // Normally the name is free and one exclusive create decides. A lock file that is there
    // but no longer counts is replaced by one process only: whoever creates the takeover guard
    // exclusively renames a lock it wrote over the stale one and reads it back.
    // A generator still at work (say the orphan of a launcher that ended mid-refresh) holds the
    // data folder whatever the lock file says.
    if (generator_running()) return {LockTake::busy, {}};
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string error;
      const Claim claim = claim_lock(text, error);
      if (claim == Claim::taken) {
        record_own_lock(stamp);
        return {LockTake::taken, {}};
      }
      if (claim == Claim::failed) return {LockTake::failed, error};

      const auto current = read_lock();
      if (lock_is_active(current) || (!current && lock_being_written()) || generator_running())
        return {LockTake::busy, {}};

      platform::OsError guard_err;
      platform::File guard = platform::create_exclusive(takeover_guard(), &guard_err);
      if (!guard.valid()) {
        if (guard_err.code != EEXIST) return {LockTake::failed, lock_error(guard_err.text)};
        // A guard left by a process that died while taking over is removed, and the takeover
        // tried again; its age is absolute, so a guard stamped in the future expires too.
        const auto age = file_age(takeover_guard());
        if (age && std::abs(*age) > TAKEOVER_GUARD_MAX_AGE && platform::remove_file(takeover_guard())) continue;
        return {LockTake::busy, {}};
      }
      guard.close();
      struct DropGuard {
        ~DropGuard() { platform::remove_file(takeover_guard()); }
      } drop_guard;

      // Under the guard, look again: the stale lock may have been replaced or removed meanwhile.
      std::error_code exists_ec;
      if (!fs::exists(fs::symlink_status(lock_file(), exists_ec))) continue;
      const auto again = read_lock();
      if (lock_is_active(again) || (!again && lock_being_written()) || generator_running())
        return {LockTake::busy, {}};
      core::write_atomic(lock_file(), text);
      if (!lock_is_ours(read_lock(), stamp)) return {LockTake::busy, {}};
      record_own_lock(stamp);
      return {LockTake::taken, {}};
    }
    return {LockTake::busy, {}};
  } catch (const std::exception& e) {
    return {LockTake::failed, lock_error(e.what())};
  } catch (...) {
    return {LockTake::failed, fmt::format("Cannot write the refresh lock {}", lock_file().string())};
  }
}

bool touch_refresh_lock() {
  std::lock_guard guard(g_own_lock_mu);
  if (!g_own_lock_stamp) return false;
  const auto lock = read_lock();
  if (!lock_is_ours(lock, *g_own_lock_stamp)) return false;
  const auto it = lock->find("trigger");
  const std::string trigger = it != lock->end() && it->is_string() ? it->get<std::string>() : std::string();
  try {
    core::write_atomic(lock_file(), lock_text(*g_own_lock_stamp, trigger, now()));
    return true;
  } catch (...) {
    return false;
  }
}

bool acquire_refresh_lock(const std::string& trigger) { return take_refresh_lock(trigger).result == LockTake::taken; }

void release_refresh_lock() {
  std::lock_guard guard(g_own_lock_mu);
  if (!g_own_lock_stamp) return;
  const double stamp = *g_own_lock_stamp;
  g_own_lock_stamp.reset();
  if (!lock_is_ours(read_lock(), stamp)) return;
  platform::remove_file(lock_file());
}

bool own_refresh_running() {
  if (g_children_running.load() > 0) return true;
  std::lock_guard lock(g_background_mu);
  return g_background_running > 0;
}

// ---------------------------------------------------------------- progress

void write_progress(const json& fields) { core::merge_json_file(progress_file(), fields); }

json refresh_status_payload() {
  json status = json::object();
  std::string text;
  if (core::read_file(progress_file(), text)) {
    auto parsed = core::parse_json(text);
    if (parsed && parsed->is_object() && !parsed->empty()) status = std::move(*parsed);
  }
  if (status.empty()) status["state"] = "idle";
  // While our own refresh is under way it is running, whatever the lock's age and whatever the
  // child wrote last ("done" comes before the launcher has taken the result).
  const bool own = own_refresh_running();
  const bool active = own || refresh_active();
  if (own) status["state"] = "running";
  if (!active && status.contains("state") && status["state"] == "running") status["state"] = "idle";
  status["running"] = active;
  return status;
}

// ---------------------------------------------------------------- generator child

namespace {

// Touches the held lock every `interval` seconds on a thread of its own until destroyed.
class LockToucher {
 public:
  explicit LockToucher(double interval) {
    if (!(interval > 0)) return;
    try {
      thread_ = std::thread([this, interval] {
        std::unique_lock lock(mu_);
        const auto step = std::chrono::duration<double>(interval);
        while (!cv_.wait_for(lock, step, [this] { return stop_; })) {
          lock.unlock();
          touch_refresh_lock();
          lock.lock();
        }
      });
    } catch (...) {
    }
  }
  ~LockToucher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  LockToucher(const LockToucher&) = delete;
  LockToucher& operator=(const LockToucher&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

int run_generator_subprocess() {
  const auto& cfg = refresh_config();
  fs::path program;
  std::vector<std::string> args;
  if (cfg.packaged) {
    program = cfg.self_exe;
    args = {"--run-generator"};
  } else {
    program = platform::program_file(cfg.generator.is_absolute() ? cfg.generator : cfg.data_root / cfg.generator);
    args = cfg.generator_args;
    std::error_code ec;
    if (!fs::exists(program, ec)) {
      core::fatal(fmt::format("{} not found!", cfg.generator.filename().string()));
      return 1;
    }
  }

  ++g_children_running;
  struct ChildCount {
    ~ChildCount() { --g_children_running; }
  } child_count;
  // While the child runs, a lock this process holds is touched now and then.
  LockToucher toucher(cfg.lock_touch_interval);
  const platform::ChildExit child = platform::run_child(program, args, cfg.data_root);
  if (!child.started) {
    core::fatal(fmt::format("Generator subprocess failed: {}", child.error_text));
    return 1;
  }
  return child.status;
}

namespace {

// The `refresh_outage` record of data_quality.json: the last refresh got nothing fresh and wrote
// the stored data forward. None when it got fresh data.
std::optional<json> last_refresh_outage(const fs::path& data_root) {
  std::string text;
  if (!core::read_file(data_root / "ff_data" / "data_quality.json", text)) return std::nullopt;
  const auto quality = core::parse_json(text);
  if (!quality || !quality->is_object() || !quality->contains("refresh_outage")) return std::nullopt;
  return (*quality)["refresh_outage"];
}

bool carried_stored_data_forward(const fs::path& data_root) { return last_refresh_outage(data_root).has_value(); }

}  // namespace

bool last_refresh_got_nothing_fresh() { return carried_stored_data_forward(refresh_config().data_root); }

bool generate_dashboard() {
  core::step("Generating dashboard (fetching data – this can take 1–2 min)…");
  if (run_generator_subprocess() != 0) {
    core::fatal("Failed to generate the dashboard.");
    return false;
  }
  std::error_code ec;
  if (!fs::exists(refresh_config().data_root / "ff_data" / "config.js", ec)) {
    core::fatal("ff_data/config.js was not created.");
    return false;
  }
  // After a refresh that got nothing fresh, the generator's "Data not refreshed" line stays the
  // last word: the files hold the stored data, not a new dashboard.
  const auto outage = last_refresh_outage(refresh_config().data_root);
  if (!outage) {
    core::ok("Dashboard created");
  } else if (!refresh_config().packaged && outage->is_object() && !outage->value("stored_through", json()).is_string()) {
    // A first run without network: the source tree's offline demo still shows the whole product.
    core::line("  For a first look without network, `make demo` runs the dashboard on the local simulator.");
  }
  return true;
}

FirstRun first_run_generate() {
  const LockAttempt lock = take_refresh_lock("auto");
  if (lock.result == LockTake::failed) {
    core::fatal(lock.error);
    return FirstRun::failed;
  }
  if (lock.result == LockTake::busy) {
    core::warn("Another refresh is already running — skipped.");
    return FirstRun::skipped;
  }
  bool ok = false;
  try {
    ok = generate_dashboard();
  } catch (...) {
  }
  release_refresh_lock();
  return ok ? FirstRun::generated : FirstRun::failed;
}

void wait_while_refresh_runs(double poll_seconds) {
  while (refresh_active())
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds));
}

// ---------------------------------------------------------------- refresh roads

void run_locked_refresh() {
  try {
    clear_contract_history_cache(refresh_config().data_root);
    const int rc = run_generator_subprocess();
    if (rc == generator::GENERATOR_BUSY_STATUS) {
      // Another generator (one whose launcher has gone) works on this data folder: its progress
      // stays what the page shows.
    } else if (rc == 0) {
      write_progress({{"state", "done"}, {"finished_at", local_iso_seconds(now())}});
    } else {
      write_progress({{"state", "error"},
                      {"finished_at", local_iso_seconds(now())},
                      {"error", fmt::format("generator-rc-{}", rc)}});
    }
  } catch (...) {
  }
  release_refresh_lock();
}

void wait_for_background_refresh() {
  std::unique_lock lock(g_background_mu);
  g_background_cv.wait(lock, [] { return g_background_running == 0; });
}

json start_background_refresh(const std::string& trigger) {
  std::lock_guard guard(g_refresh_spawn_lock);
  // One refresh per launcher: while our own child runs no second one starts, even once the
  // lock has aged past LOCK_MAX_AGE.
  if (own_refresh_running()) return {{"running", true}, {"already", true}};
  const LockAttempt lock = take_refresh_lock(trigger);
  if (lock.result == LockTake::busy) return {{"running", true}, {"already", true}};
  if (lock.result == LockTake::failed) return {{"running", false}, {"error", lock.error}};
  json fields = json::object();
  fields["state"] = "running";
  fields["trigger"] = trigger;
  fields["total"] = nullptr;
  fields["done"] = 0;
  fields["current"] = nullptr;
  fields["category"] = nullptr;
  fields["started_at"] = local_iso_seconds(now());
  fields["finished_at"] = nullptr;
  fields["latest_eod"] = nullptr;
  fields["data_version"] = nullptr;
  fields["error"] = nullptr;
  write_progress(fields);
  {
    std::lock_guard lock(g_background_mu);
    ++g_background_running;
  }
  try {
    std::thread([] {
      run_locked_refresh();
      std::lock_guard lock(g_background_mu);
      --g_background_running;
      g_background_cv.notify_all();
    }).detach();
  } catch (...) {
    {
      std::lock_guard lock(g_background_mu);
      --g_background_running;
    }
    release_refresh_lock();
    return {{"running", false}, {"error", "spawn-failed"}};
  }
  return {{"running", true}, {"started", true}};
}

int foreground_refresh() {
  const LockAttempt lock = take_refresh_lock("cli");
  if (lock.result == LockTake::failed) {
    core::fatal(lock.error);
    return 1;
  }
  if (lock.result == LockTake::busy) {
    core::warn("Another refresh is already running — skipped.");
    return 0;
  }
  int status = 0;
  try {
    clear_contract_history_cache(refresh_config().data_root);
    if (generate_dashboard()) {
      write_progress({{"state", "done"}, {"finished_at", local_iso_seconds(now())}});
    } else {
      status = 1;
    }
  } catch (...) {
    status = 1;
  }
  release_refresh_lock();
  return status;
}

}  // namespace orvanta::app
