// The macOS application shell: the Cocoa application loop (Dock icon, quit menu, reopen handler)
// that serves beside the HTTP server, and the move out of a temporary location (disk image,
// translocated download) into the Applications folder. The decisions and the relocation steps are
// portable; they reach the platform only through MacPlatform, so they run (and are tested) on any
// system. The AppKit side lives in mac_shell_apple.mm, built on Apple systems only.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/folders.hpp"

namespace orvanta::app {

class LocalServer;

inline constexpr const char* APP_BUNDLE_NAME = "Orvanta.app";
inline constexpr const char* MAC_APP_ENV = "ORVANTA_MAC_APP";

// What the application loop's delegate does: open the page when launching has finished and on
// every reopen (Dock click, launching the running app again); stop the server when the app is
// about to terminate.
struct AppLoopHooks {
  std::function<void()> open_page;
  std::function<void()> stop_server;
};

// The platform side of the shell.
class MacPlatform {
 public:
  virtual ~MacPlatform() = default;
  // Shows a modal alert; the 0-based index of the clicked button (the first is the default).
  // Throws when no alert can be shown.
  virtual int alert(const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons) = 0;
  // Runs the application loop on the calling (main) thread until the app quits. Throws when the
  // loop cannot be started.
  virtual void run_app_loop(const AppLoopHooks& hooks) = 0;
  // Runs a command with its output discarded: with `wait`, its exit status; without, 0 once it
  // has started. Throws when it cannot be started.
  virtual int run_command(const std::vector<std::string>& argv, bool wait) = 0;
  // Opens a URL in the default browser; errors are ignored.
  virtual void open_url(const std::string& url) = 0;
  // The folder applications are installed into ("/Applications").
  virtual std::filesystem::path applications_folder() const = 0;
};

// The real platform: AppKit alerts and loop on Apple systems (elsewhere both throw), commands
// and the browser through the platform layer, "/Applications".
MacPlatform& system_mac_platform();

// The application loop applies on macOS in the packaged build, or in a development run when
// ORVANTA_MAC_APP has a non-empty value. (The caller also requires the browser to be opened.)
bool should_run_mac_app(bool packaged, Platform platform, const EnvLookup& env);
bool should_run_mac_app(bool packaged);

// The relocation check runs at start in the packaged build on macOS only.
bool relocation_check_applies(bool packaged, Platform platform);

// Serves until the application quits: the server's loop on a background thread, the application
// loop on the calling thread. When the loop cannot be started: the warning
// "macOS app loop unavailable ({e}) — simple mode.", the page opened 1.0 s later, and serving
// until the server stops (Ctrl+C). On return the server has stopped.
void serve_with_mac_app(LocalServer& server, const std::string& url,
                        MacPlatform& platform = system_mac_platform());

// Whether the file system holding `path` is mounted read-only; throws std::system_error when it
// cannot be told.
bool on_read_only_mount(const std::filesystem::path& path);
using ReadOnlyProbe = std::function<bool(const std::filesystem::path&)>;

// Unsafe: the path contains "/AppTranslocation/", starts with "/Volumes/", or lies on a
// read-only file system. An error of the probe counts as safe.
bool running_from_unsafe_location(const std::filesystem::path& exe,
                                  const ReadOnlyProbe& read_only = on_read_only_mount);
bool running_from_unsafe_location();  // the running executable

// The bundle holding the executable: the folder three levels above it (Contents/MacOS/<exe>),
// when its name ends with ".app".
std::optional<std::filesystem::path> bundle_path(const std::filesystem::path& exe);

// Offers to move the bundle into the Applications folder and start it from there (or to start an
// existing copy there). Never throws; the launcher ends afterwards whatever the user chose.
void relocate_from_unsafe_location(const std::filesystem::path& exe, MacPlatform& platform);
void relocate_from_unsafe_location();  // the running executable, the real platform

// A modal alert of the real platform; the 0-based index of the clicked button. Throws when the
// Cocoa interface is not available.
int mac_alert(const std::string& message, const std::string& informative,
              const std::vector<std::string>& buttons);

namespace detail {
// AppKit entry points (mac_shell_apple.mm); both throw std::runtime_error on failure.
int cocoa_alert(const std::string& message, const std::string& informative,
                const std::vector<std::string>& buttons);
void cocoa_run_app_loop(const AppLoopHooks& hooks);
}  // namespace detail

}  // namespace orvanta::app
