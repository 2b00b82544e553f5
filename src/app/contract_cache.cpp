/*
 * Locates the single-contract cache folder under the data root and deletes it while holding one
 * process-wide mutex.
 */
#include "app/contract_cache.hpp"

#include <system_error>

#include "core/console.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {

std::mutex& contract_cache_mutex() {
  static std::mutex m;
  return m;
}

fs::path contract_history_dir(const fs::path& data_root) { return data_root / "ff_data" / "contract_history"; }

void clear_contract_history_cache(const fs::path& data_root) {
  // The mutex is not recursive, so a caller that already holds it must not call this.
  std::lock_guard lock(contract_cache_mutex());
  const fs::path dir = contract_history_dir(data_root);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  fs::remove_all(dir, ec);
  core::ok("Single-contract cache cleared (reloaded on demand)");
}

}  // namespace orvanta::app
