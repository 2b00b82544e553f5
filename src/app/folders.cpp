#include "app/folders.hpp"

#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace orvanta::app {

bool is_packaged_build() {
#ifdef ORVANTA_PACKAGED
  return true;
#else
  return false;
#endif
}

fs::path executable_path(const char* argv0) {
  std::error_code ec;
#if defined(__linux__)
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !p.empty()) return p;
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) == 0) {
    fs::path p = fs::weakly_canonical(buf, ec);
    if (!ec) return p;
    return fs::path(buf);
  }
#endif
  fs::path abs = fs::absolute(argv0 ? argv0 : "orvanta", ec);
  return ec ? fs::path(argv0 ? argv0 : "orvanta") : abs;
}

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#else
  return Platform::linux_like;
#endif
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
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
      if (auto v = non_empty("LOCALAPPDATA")) return fs::path(*v) / "Orvanta";
      return home / "AppData" / "Local" / "Orvanta";
    case Platform::linux_like:
    default:
      if (auto v = non_empty("XDG_DATA_HOME")) return fs::path(*v) / "orvanta";
      return home / ".local" / "share" / "orvanta";
  }
}

fs::path resource_folder(const fs::path& exe_dir) {
  std::error_code ec;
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
    if (auto h = env(platform == Platform::windows ? "USERPROFILE" : "HOME"); h && !h->empty()) home = *h;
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
