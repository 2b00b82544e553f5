/*
 * Runs the HTTP server beside the macOS application loop, and moves a bundle started from a
 * temporary place into the Applications folder. The decision functions take the system,
 * environment and read-only probe as arguments; short overloads fill in the real ones. The HTTP
 * loop gets a second thread because the application loop needs the calling one, and plain serving
 * takes over when that loop fails. Relocation derives the bundle from the executable, asks the
 * user, copies it if none is installed and opens the installed one. Alerts, commands and the
 * browser are reached through MacPlatform.
 */
#include "app/mac_shell.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/local_server.hpp"
#include "core/console.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

constexpr const char* MOVE_TITLE = "Move Orvanta to Applications";
constexpr const char* MOVE_TEXT =
    "Orvanta is currently running from a temporary location (DMG or download) and can crash there. "
    "The app will be copied to the Applications folder and relaunched from there.";
constexpr const char* OPEN_TEXT =
    "Orvanta is already installed in the Applications folder and will be launched from there. "
    "Starting from the temporary location can crash.";
constexpr const char* FAILED_TITLE = "Move failed";
constexpr const char* FAILED_TEXT = "Please drag Orvanta into the Applications folder manually.";

class SystemMacPlatform final : public MacPlatform {
 public:
  int alert(const std::string& message, const std::string& informative,
            const std::vector<std::string>& buttons) override {
    return detail::cocoa_alert(message, informative, buttons);
  }
  void run_app_loop(const AppLoopHooks& hooks) override { detail::cocoa_run_app_loop(hooks); }

  int run_command(const std::vector<std::string>& argv, bool wait) override {
    return platform::run_command(argv, wait);
  }

  void open_url(const std::string& url) override { open_browser(url); }
  fs::path applications_folder() const override { return "/Applications"; }
};

// Copies the bundle into the Applications folder under a temporary name and renames it into place,
// so that a failed or interrupted copy never leaves a half bundle that a later start would take
// for an installed copy.
void install_copy(const fs::path& bundle, const fs::path& dest) {
  std::error_code ignored;
  // The caller gets here when dest is not a directory, so this clears at most something like a
  // stray file or a dangling link.
  fs::remove_all(dest, ignored);
  // The same parent folder keeps the rename within one file system, where it is a single step. For
  // Orvanta.app the name is ".Orvanta.app.partial".
  const fs::path partial = dest.parent_path() / fmt::format(".{}.partial", dest.filename().string());
  fs::remove_all(partial, ignored);
  try {
    // Links are copied as links: frameworks inside a bundle are built from them, and following
    // them would duplicate their files.
    fs::copy(bundle, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::rename(partial, dest);
  } catch (...) {
    fs::remove_all(partial, ignored);
    throw;
  }
}

}  // namespace

MacPlatform& system_mac_platform() {
  // Created on first use and kept until the process ends, so the reference stays valid for all
  // callers.
  static SystemMacPlatform platform;
  return platform;
}

#if !defined(__APPLE__)
namespace detail {
// Lets the portable code link on other systems. The exception is what sends serve_with_mac_app()
// into simple mode and makes the relocation end quietly.
int cocoa_alert(const std::string&, const std::string&, const std::vector<std::string>&) {
  throw std::runtime_error("the Cocoa interface is not available on this system");
}
void cocoa_run_app_loop(const AppLoopHooks&) {
  throw std::runtime_error("the Cocoa interface is not available on this system");
}
}  // namespace detail
#endif

bool should_run_mac_app(bool packaged, Platform platform, const EnvLookup& env) {
  if (platform != Platform::macos) return false;
  if (packaged) return true;
  auto v = env(MAC_APP_ENV);
  // A variable that is set but empty counts as not set.
  return v && !v->empty();
}

bool should_run_mac_app(bool packaged) {
  return should_run_mac_app(packaged, current_platform(), process_env());
}

bool relocation_check_applies(bool packaged, Platform platform) {
  return packaged && platform == Platform::macos;
}

void serve_with_mac_app(LocalServer& server, const std::string& url, MacPlatform& platform) {
  std::thread serving([&server] { server.serve_forever(); });
  AppLoopHooks hooks;
  hooks.open_page = [&platform, url] { platform.open_url(url); };
  hooks.stop_server = [&server] { server.stop(); };
  std::string failure;
  try {
    // Normally does not return: quitting the app stops the server and ends the process.
    platform.run_app_loop(hooks);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) {
    // Stop comes before join: if the application loop returned without stopping the server, join
    // would otherwise wait for a loop nobody had told to end.
    server.stop();
    serving.join();
    return;
  }

  // Simple mode: the dashboard is served in any case. The page opens 1.0 s later, once the server
  // accepts; the timer ends early when the server stops first.
  core::warn(fmt::format("macOS app loop unavailable ({}) — simple mode.", failure));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread opener([&] {
    std::unique_lock lock(m);
    // The wait gives false when the full second passes with done still unset, and then the page
    // opens. If the server ended sooner it gives true and no page opens.
    if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) platform.open_url(url);
  });
  serving.join();  // ends on Ctrl+C or when the server is stopped
  {
    // Changed under the lock so that the opener cannot miss it between testing done and going to
    // sleep.
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  opener.join();
  // Ctrl+C ends the loop without setting the server's own stop flag; this sets it, so stopped() is
  // true on return.
  server.stop();
}

bool on_read_only_mount(const fs::path& path) { return platform::on_read_only_mount(path); }

bool running_from_unsafe_location(const fs::path& exe, const ReadOnlyProbe& read_only) {
  const std::string p = exe.string();
  // The text tests need no file system access, so a path under /Volumes/ is decided without
  // calling the probe.
  if (p.find("/AppTranslocation/") != std::string::npos || p.starts_with("/Volumes/")) return true;
  try {
    return read_only(exe);
  } catch (...) {
    return false;
  }
}

bool running_from_unsafe_location() { return running_from_unsafe_location(executable_path(nullptr)); }

std::optional<fs::path> bundle_path(const fs::path& exe) {
  // For /Applications/Orvanta.app/Contents/MacOS/Orvanta the three steps up give
  // /Applications/Orvanta.app.
  const fs::path bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.empty() || !bundle.filename().string().ends_with(".app")) return std::nullopt;
  return bundle;
}

void relocate_from_unsafe_location(const fs::path& exe, MacPlatform& platform) {
  const auto bundle = bundle_path(exe);
  if (!bundle) return;
  const fs::path dest = platform.applications_folder() / APP_BUNDLE_NAME;
  std::error_code ec;
  // An error here gives false, the same as no installed copy.
  const bool installed = fs::is_directory(dest, ec);

  int answer = -1;
  try {
    answer = installed ? platform.alert(MOVE_TITLE, OPEN_TEXT, {"Open from Applications", "Cancel"})
                       : platform.alert(MOVE_TITLE, MOVE_TEXT, {"Move & launch", "Cancel"});
  } catch (...) {
    return;  // no alert can be shown: end quietly
  }
  if (answer != 0) return;

  try {
    if (!installed) {
      install_copy(*bundle, dest);
      // Without the quarantine mark macOS does not translocate the copy again.
      try {
        // Waits, so that the mark is dealt with before the copy is opened. A failure is ignored
        // because the copy is already in place.
        platform.run_command({"xattr", "-dr", "com.apple.quarantine", dest.string()}, true);
      } catch (...) {
      }
    }
    platform.run_command({"open", dest.string()}, false);
  } catch (const std::exception& e) {
    // The failure alert can itself throw, and this function must not.
    try {
      platform.alert(FAILED_TITLE, fmt::format("{}\n\n{}", FAILED_TEXT, e.what()), {"OK"});
    } catch (...) {
    }
  }
}

void relocate_from_unsafe_location() {
  relocate_from_unsafe_location(executable_path(nullptr), system_mac_platform());
}

int mac_alert(const std::string& message, const std::string& informative,
              const std::vector<std::string>& buttons) {
  return system_mac_platform().alert(message, informative, buttons);
}

}  // namespace orvanta::app
