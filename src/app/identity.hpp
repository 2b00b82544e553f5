// Build identity (/api/version) and the risk-notice acknowledgement (/api/risk-notice,
// /api/risk-notice-ack).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace orvanta::app {

using core::json;

// The project version of the build (CMake's project() line), one source for every place that
// reports it.
inline constexpr const char* APP_VERSION = ORVANTA_VERSION;
inline constexpr int RISK_NOTICE_VERSION = 1;
// Build-recipe files: the packager's spec, CMake scripts, PowerShell, Inno Setup, the WiX source
// of the Windows installer and shell.
inline constexpr const char* RECIPE_SUFFIXES[] = {".spec", ".cmake", ".ps1", ".iss", ".wxs", ".sh"};
inline constexpr const char* SKIP_DIRS[] = {"public", "icons", "CMakeFiles"};
inline constexpr const char* RECIPE_EXTRA[] = {"public/RISK-NOTICE.txt"};
inline constexpr const char* FINGERPRINT_FILE = "packaging_fingerprint.txt";
inline constexpr const char* RISK_ACK_FILE = "ff_data/risk_notice_ack.json";

// "macOS", "Windows", "Linux", or the identifier itself.
std::string platform_label(std::string_view identifier);
std::string platform_identifier();  // "darwin", "win32", "linux", ...
// The C++ runtime this build runs on (compiler and standard library version), "x.y.z".
std::string runtime_version();

// (relative path with "/" separators, full path), sorted by relative path.
std::vector<std::pair<std::string, std::filesystem::path>> recipe_files(const std::filesystem::path& folder);
// First 12 hex characters of SHA-256 over (path, 0, bytes, 0) of every recipe file.
std::string packaging_fingerprint(const std::filesystem::path& folder);

// Packaged build: the fingerprint file of the application folder; development run: the digest
// computed live over the source tree's packaging folder. nullopt when it cannot be told.
std::optional<std::string> packaging_recipe(const std::filesystem::path& app_dir, bool packaged,
                                            const std::filesystem::path& recipe_dir);
// The recipe folder a development run digests: the source tree's packaging/ when it exists,
// else packaging/ beside the application folder.
std::filesystem::path development_recipe_dir(const std::filesystem::path& app_dir);

json version_payload(const std::filesystem::path& app_dir, bool packaged);

json risk_notice_payload(const std::filesystem::path& data_root);
// Stores the acknowledgement atomically and answers the notice read back; throws when the file
// cannot be written (the previous file stays whole).
json record_risk_notice_ack(const std::filesystem::path& data_root, double now_epoch);

}  // namespace orvanta::app
