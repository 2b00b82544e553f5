/*
 * Builds the JSON that tells which build is running and whether the risk notice has been accepted.
 * version_payload gathers the compiler version, platform label and a packaging digest, which a
 * packaged run reads from a file and a development run computes by hashing what recipe_files
 * lists. The risk-notice pair shares one file under the data root: record_risk_notice_ack writes
 * it, then answers through risk_notice_payload, which reads it afresh on each call.
 */
#include "app/identity.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/refresh.hpp"
#include "core/atomic_file.hpp"
#include "platform/sha256.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {

std::string platform_identifier() { return platform::os_identifier(); }

std::string platform_label(std::string_view id) {
  if (id == "darwin") return "macOS";
  if (id.starts_with("win")) return "Windows";
  if (id.starts_with("linux")) return "Linux";
  return std::string(id);
}

// Clang is tested first because it can define __GNUC__ too. For MSVC the number is split by
// arithmetic: _MSC_VER 1940 with _MSC_FULL_VER 194033811 gives "19.40.33811".
std::string runtime_version() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  return fmt::format("{}.{}.{}", _MSC_VER / 100, _MSC_VER % 100, _MSC_FULL_VER % 100000);
#else
  return "0.0.0";
#endif
}

std::vector<std::pair<std::string, fs::path>> recipe_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  auto skipped = [](const std::string& name) {
    return std::any_of(std::begin(SKIP_DIRS), std::end(SKIP_DIRS), [&](const char* d) { return name == d; });
  };
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) {
      // Only cancels the descent into this directory; the walk goes on with its siblings.
      if (skipped(it->path().filename().string())) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(e2)) continue;
    const std::string name = it->path().filename().string();
    const bool recipe = std::any_of(std::begin(RECIPE_SUFFIXES), std::end(RECIPE_SUFFIXES),
                                    [&](const char* s) { return name.ends_with(s); });
    if (recipe) out.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
  }
  // The walk skips "public" and does not match .txt, so these files are added by name; the none_of
  // check keeps a path from being listed twice.
  for (const char* extra : RECIPE_EXTRA) {
    const fs::path p = folder / extra;
    if (fs::is_regular_file(p, ec) &&
        std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == extra; }))
      out.emplace_back(extra, p);
  }
  // Directory order is unspecified, and the fingerprint hashes files in list order, so equal trees
  // need this sort to give equal digests.
  std::sort(out.begin(), out.end());
  return out;
}

std::string packaging_fingerprint(const fs::path& folder) {
  platform::Sha256 hash;
  const char zero = '\0';
  for (const auto& [rel, full] : recipe_files(folder)) {
    hash.update(rel);
    // The zero byte ends the name, so name "a" with content "bc" hashes differently from "ab" with
    // "c".
    hash.update(&zero, 1);
    std::ifstream in(full, std::ios::binary);
    char buf[65536];
    while (in) {
      in.read(buf, sizeof buf);
      // The last read usually comes up short and sets the fail state, yet its bytes still count;
      // gcount tells how many there are.
      if (in.gcount() > 0) hash.update(buf, static_cast<size_t>(in.gcount()));
    }
    hash.update(&zero, 1);
  }
  return platform::Sha256::hex(hash.finish()).substr(0, 12);
}

fs::path development_recipe_dir(const fs::path& app_dir) {
#ifdef ORVANTA_SOURCE_DIR
  std::error_code ec;
  const fs::path source = fs::path(ORVANTA_SOURCE_DIR) / "packaging";
  if (fs::is_directory(source, ec)) return source;
#endif
  return app_dir.parent_path() / "packaging";
}

std::optional<std::string> packaging_recipe(const fs::path& app_dir, bool packaged, const fs::path& recipe_dir) {
  try {
    if (packaged) {
      std::string text;
      if (!core::read_file(app_dir / FINGERPRINT_FILE, text)) return std::nullopt;
      // Surrounding white space, such as a final newline, is not part of the fingerprint; a blank
      // file counts as none.
      const auto b = text.find_first_not_of(" \t\r\n\f\v");
      if (b == std::string::npos) return std::nullopt;
      const auto e = text.find_last_not_of(" \t\r\n\f\v");
      return text.substr(b, e - b + 1);
    }
    return packaging_fingerprint(recipe_dir);
  } catch (...) {
    return std::nullopt;
  }
}

json version_payload(const fs::path& app_dir, bool packaged) {
  json out = json::object();
  out["version"] = APP_VERSION;
  out["build"] = packaged ? "installer" : "source";
  out["runtime"] = runtime_version();
  out["platform"] = platform_label(platform_identifier());
  auto digest = packaging_recipe(app_dir, packaged, development_recipe_dir(app_dir));
  out["packaging"] = digest ? json(*digest) : json(nullptr);
  return out;
}

json risk_notice_payload(const fs::path& data_root) {
  long long version = 0;
  json accepted_at = nullptr;
  std::string text;
  if (core::read_file(data_root / RISK_ACK_FILE, text)) {
    auto parsed = core::parse_json(text);
    if (parsed && parsed->is_object()) {
      bool whole = true;
      if (auto it = parsed->find("version"); it != parsed->end() && !it->is_null()) {
        // 1 and 1.0 both read as version 1. A non-number is replaced by 0.5, which fails the
        // whole-number test just as 1.5 does, and the bound keeps the cast within range of long
        // long.
        if (it->is_number_integer()) version = it->get<long long>();
        else if (const double v = it->is_number_float() ? it->get<double>() : 0.5;
                 std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15)
          version = static_cast<long long>(v);  // a whole number written as a float
        else whole = false;
      }
      if (whole) {
        auto at = core::get_string(*parsed, "accepted_at");
        if (at && !at->empty()) accepted_at = *at;
      } else {
        version = 0;
      }
    }
  }
  json out = json::object();
  // A missing or unparsable file leaves version at 0, which is below the current notice. Raising
  // RISK_NOTICE_VERSION therefore makes older acknowledgements count as not accepted.
  out["accepted"] = version >= RISK_NOTICE_VERSION;
  out["version"] = RISK_NOTICE_VERSION;
  out["accepted_at"] = accepted_at;
  return out;
}

json record_risk_notice_ack(const fs::path& data_root, double now_epoch) {
  const fs::path target = data_root / RISK_ACK_FILE;
  fs::create_directories(target.parent_path());
  json ack = json::object();
  ack["version"] = RISK_NOTICE_VERSION;
  ack["accepted_at"] = local_iso_seconds(now_epoch);
  ack["app_version"] = APP_VERSION;
  core::write_atomic(target, core::dump_json(ack));
  return risk_notice_payload(data_root);
}

}  // namespace orvanta::app
