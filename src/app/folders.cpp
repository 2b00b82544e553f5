/*
 * Works out where the program finds its read-only frontend and where it may write. resolve_folders
 * ties the steps together: a packaged build looks for its resources near the executable and takes
 * a per-user data root, while a development run uses the executable's folder for both. The
 * per-user path rules depend only on the platform, lookup and home passed in.
 */
#include "app/folders.hpp"

#include <system_error>

#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {

bool is_packaged_build() {
#ifdef ORVANTA_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path executable_path(const char* argv0) { return platform::executable_path(argv0); }

Platform current_platform() {
  switch (platform::current_os()) {
    case platform::Os::macos: return Platform::macos;
    case platform::Os::windows: return Platform::windows;
    default: return Platform::linux_like;
  }
}

EnvLookup process_env() {
  return [](const std::string& name) { return platform::env(name); };
}

fs::path user_data_root(Platform platform, const EnvLookup& env, const fs::path& home) {
  auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  switch (platform) {
    case Platform::macos:
      return home / "Library" / "Application Support" / "Orvanta";
    case Platform::windows:
      if (auto v = non_empty("LOCALAPPDATA")) return platform::path_from_utf8(*v) / "Orvanta";
      return home / "AppData" / "Local" / "Orvanta";
    case Platform::linux_like:
    default:
      if (auto v = non_empty("XDG_DATA_HOME")) return platform::path_from_utf8(*v) / "orvanta";
      return home / ".local" / "share" / "orvanta";
  }
}

fs::path resource_folder(const fs::path& exe_dir) {
  std::error_code ec;
  // index.html marks the right folder: for /opt/x/bin the candidates are /opt/x/share/orvanta,
  // then /opt/x/Resources. The error code keeps a failed probe from throwing, so the search just
  // moves on.
  for (const fs::path& candidate : {exe_dir.parent_path() / "share" / "orvanta", exe_dir.parent_path() / "Resources"}) {
    if (fs::is_regular_file(candidate / "index.html", ec)) return candidate;
  }
  return exe_dir;
}

Folders resolve_folders(bool packaged, const fs::path& exe, Platform platform, const EnvLookup& env) {
  Folders f;
  f.packaged = packaged;
  const fs::path exe_dir = exe.parent_path();
  if (packaged) {
    f.app_dir = resource_folder(exe_dir);
    fs::path home;
    // With the home variable unset or empty, the current directory stands in, so the result then
    // depends on where the process was started.
    if (auto h = env(platform == Platform::windows ? "USERPROFILE" : "HOME"); h && !h->empty()) home = platform::path_from_utf8(*h);
    else home = fs::current_path();
    f.data_root = user_data_root(platform, env, home);
  } else {
    f.app_dir = exe_dir;
    f.data_root = exe_dir;
  }
  fs::create_directories(f.data_root);  // throws with the system's text
  return f;
}

}  // namespace orvanta::app
