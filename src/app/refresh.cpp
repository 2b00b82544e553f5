#include "app/refresh.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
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

bool lock_is_active(const std::optional<json>& lock) {
  if (!lock || !lock->is_object()) return false;
  auto it = lock->find("started_epoch");
  if (it == lock->end()) return false;
  auto started = as_number(*it);
  if (!started) return false;
  if (now() - *started > LOCK_MAX_AGE) return false;
  auto pid = core::get_int(*lock, "pid");
  return pid && pid_alive(*pid);
}

LockAttempt take_refresh_lock(const std::string& trigger) {
  if (lock_is_active(read_lock())) return {LockTake::busy, {}};
  try {
    std::error_code ec;
    fs::create_directories(lock_file().parent_path(), ec);
    const double stamp = now();
    json lock = json::object();
    lock["pid"] = platform::current_pid();
    lock["started_epoch"] = stamp;
    lock["trigger"] = trigger;
    core::write_atomic(lock_file(), lock.dump(-1, ' ', true));
    std::lock_guard guard(g_own_lock_mu);
    g_own_lock_stamp = stamp;
    return {LockTake::taken, {}};
  } catch (const std::exception& e) {
    return {LockTake::failed, fmt::format("Cannot write the refresh lock {}: {}", lock_file().string(), e.what())};
  } catch (...) {
    return {LockTake::failed, fmt::format("Cannot write the refresh lock {}", lock_file().string())};
  }
}

bool acquire_refresh_lock(const std::string& trigger) { return take_refresh_lock(trigger).result == LockTake::taken; }

void release_refresh_lock() {
  std::lock_guard guard(g_own_lock_mu);
  if (!g_own_lock_stamp) return;
  const auto lock = read_lock();
  const double stamp = *g_own_lock_stamp;
  g_own_lock_stamp.reset();
  if (!lock) return;
  const auto pid = core::get_int(*lock, "pid");
  const auto it = lock->find("started_epoch");
  const auto started = it == lock->end() ? std::nullopt : as_number(*it);
  if (!pid || *pid != platform::current_pid() || !started || *started != stamp) return;
  std::error_code ec;
  fs::remove(lock_file(), ec);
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
  const bool active = own || lock_is_active(read_lock());
  if (own) status["state"] = "running";
  if (!active && status.contains("state") && status["state"] == "running") status["state"] = "idle";
  status["running"] = active;
  return status;
}

// ---------------------------------------------------------------- generator child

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
  const platform::ChildExit child = platform::run_child(program, args, cfg.data_root);
  if (!child.started) {
    core::fatal(fmt::format("Generator subprocess failed: {}", child.error_text));
    return 1;
  }
  return child.status;
}

namespace {

// Whether the last refresh wrote the stored data forward because it got nothing fresh
// (data_quality.json carries `refresh_outage`).
bool carried_stored_data_forward(const fs::path& data_root) {
  std::string text;
  if (!core::read_file(data_root / "ff_data" / "data_quality.json", text)) return false;
  const auto quality = core::parse_json(text);
  return quality && quality->is_object() && quality->contains("refresh_outage");
}

}  // namespace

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
  if (!carried_stored_data_forward(refresh_config().data_root)) core::ok("Dashboard created");
  return true;
}

// ---------------------------------------------------------------- refresh roads

void run_locked_refresh() {
  try {
    clear_contract_history_cache(refresh_config().data_root);
    const int rc = run_generator_subprocess();
    if (rc == 0) {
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
