#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/folders.hpp"

namespace orvanta::app {

// Process entry of both roles (launcher and generator child); returns the exit status.
int main(int argc, char** argv);

struct Options {
  bool refresh = false;
  bool force_refresh = false;  // accepted, no effect
  bool no_serve = false;
  bool no_browser = false;
  bool run_generator = false;
};

// Parses the five flags; nullopt (with `bad` set to the offending argument) on anything else.
std::optional<Options> parse_args(const std::vector<std::string>& args, std::string* bad = nullptr);

// config.js is complete when its stripped text starts with "window.__CONFIG__" and ends with ";".
bool config_js_is_complete(const std::filesystem::path& path);
// Data present: a complete ff_data/config.js and at least one ".json" entry in ff_data.
bool dashboard_exists(const std::filesystem::path& data_root);

}  // namespace orvanta::app
