// Shared pieces of the long refresh runs: the real generator started in a temporary application
// folder against orvanta-sim, and the checks every ff_data folder must pass afterwards.
#pragma once
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "launcher_process.hpp"
#include "market/catalogue.hpp"

namespace orvanta::testing {

using core::json;

// The generator's development entry, started from the application folder (its data root).
class GeneratorRun {
 public:
  GeneratorRun(const AppFolder& app, const std::string& upstream) : log_(app.outside() / "generator.log") {
    const std::string bin = std::string(ORVANTA_BIN_DIR) + "/commodity_dashboard";
    const std::string dir = app.dir().string();
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("ORVANTA_UPSTREAM", upstream.c_str(), 1);
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~GeneratorRun() {
    if (pid_ > 0 && !status_) kill();
  }
  GeneratorRun(const GeneratorRun&) = delete;
  GeneratorRun& operator=(const GeneratorRun&) = delete;

  // Exit status, or -signal; waits at most `seconds`.
  int wait(int seconds = 1800) {
    for (int i = 0; i < seconds * 20 && !status_; ++i) {
      poll_exit();
      if (!status_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_.value_or(999);
  }
  // True when the process had already ended on its own.
  bool kill() {
    poll_exit();
    if (status_) return true;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = -SIGKILL;
    return false;
  }
  bool running() {
    poll_exit();
    return !status_;
  }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  std::string log() const { return slurp(log_); }

 private:
  void poll_exit() {
    if (status_) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
};

inline constexpr const char* kCategoryFiles[] = {
    "data_energy.json",   "data_metals.json",     "data_agriculture.json",
    "data_softs.json",    "data_livestock_dairy.json", "data_indices.json",
    "data_currencies.json", "data_bonds.json",    "data_crypto.json"};

// Temporaries of the atomic writes: hidden names ending ".part" or ".tmp".
inline bool is_temporary(const std::string& name) {
  auto ends = [&](const char* s) { return name.size() >= std::strlen(s) && name.ends_with(s); };
  return name.starts_with(".") && (ends(".part") || ends(".tmp"));
}

inline std::vector<std::filesystem::path> temporaries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (is_temporary(e.path().filename().string())) out.push_back(e.path());
  return out;
}

inline void backdate(const std::filesystem::path& p, std::chrono::seconds age) {
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

// The object of config.js, when the file is whole.
inline std::optional<json> config_object(const std::string& text) {
  const std::string head = "window.__CONFIG__ = ";
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.substr(text.size() - 2) != ";\n")
    return std::nullopt;
  auto parsed = core::parse_json(std::string_view(text).substr(head.size(), text.size() - head.size() - 2));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// "ok" from PRAGMA integrity_check, else what it reported (or why the archive did not open).
inline std::string archive_integrity(const std::filesystem::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string err = h ? sqlite3_errmsg(h) : "open failed";
    sqlite3_close(h);
    return err;
  }
  std::string out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    out = sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Every JSON file of ff_data parses; config.js is whole (or, when `previous` is given, may also
// still be exactly the previous text); the archive, when present, is intact.
inline void expect_consistent(const std::filesystem::path& data, const std::optional<std::string>& previous_config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string name = e.path().filename().string();
    if (is_temporary(name) || e.path().extension() != ".json") continue;
    EXPECT_TRUE(core::parse_json(slurp(e.path())).has_value()) << name << " does not parse";
  }
  if (fs::exists(data / "config.js")) {
    const std::string config = slurp(data / "config.js");
    const bool unchanged = previous_config && config == *previous_config;
    if (!unchanged) {
      auto cfg = config_object(config);
      ASSERT_TRUE(cfg.has_value()) << "config.js is not whole: " << config.substr(0, 80);
      EXPECT_EQ((*cfg)["index"].size(), market::MARKET_COUNT);
    }
  }
  if (fs::exists(data / "orvanta.db")) {
    EXPECT_EQ(archive_integrity(data / "orvanta.db"), "ok");
  }
}

// Market key -> its whole payload, from the category files.
inline std::map<std::string, json> market_payloads(const std::filesystem::path& data) {
  std::map<std::string, json> out;
  for (const char* name : kCategoryFiles) {
    auto parsed = core::parse_json(slurp(data / name));
    if (!parsed || !parsed->is_object()) continue;
    for (auto& [key, payload] : parsed->items()) out[key] = payload;
  }
  return out;
}

// A fixed seed from ORVANTA_STRESS_SEED, else a fresh one; printed so a failing run repeats.
inline std::uint64_t stress_seed() {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ORVANTA_STRESS_SEED")) seed = std::strtoull(s, nullptr, 10);
  std::printf("ORVANTA_STRESS_SEED=%llu\n", static_cast<unsigned long long>(seed));
  return seed;
}

inline int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace orvanta::testing
