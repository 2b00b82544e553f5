// The launcher's two folders: the application folder (static frontend, read-only) and the data
// root (writable, holds ff_data). Resolved once at start.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvanta::app {

struct Folders {
  std::filesystem::path app_dir;
  std::filesystem::path data_root;
  bool packaged = false;
};

// Whether this binary is the packaged (installer) build.
bool is_packaged_build();

// Absolute path of the running executable (argv0 is the fallback).
std::filesystem::path executable_path(const char* argv0);

enum class Platform { linux_like, macos, windows };
Platform current_platform();

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// Per-user data root of the packaged build: ~/Library/Application Support/Orvanta (macOS),
// %LOCALAPPDATA%/Orvanta or ~/AppData/Local/Orvanta (Windows), $XDG_DATA_HOME/orvanta or
// ~/.local/share/orvanta (others). Empty variables count as unset.
std::filesystem::path user_data_root(Platform platform, const EnvLookup& env,
                                     const std::filesystem::path& home);

// The packaged build's resource folder: <prefix>/share/orvanta beside bin/, a bundle's
// Contents/Resources, else the executable's folder.
std::filesystem::path resource_folder(const std::filesystem::path& exe_dir);

// Resolves both folders and creates the data root (with its parents); throws when it cannot be
// created.
Folders resolve_folders(bool packaged, const std::filesystem::path& exe, Platform platform,
                        const EnvLookup& env);

}  // namespace orvanta::app
