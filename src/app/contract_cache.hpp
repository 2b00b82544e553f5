// The single-contract history cache folder (ff_data/contract_history) and the lock that guards
// every read, write and removal of its files.
#pragma once
#include <filesystem>
#include <mutex>

namespace orvanta::app {

std::mutex& contract_cache_mutex();
std::filesystem::path contract_history_dir(const std::filesystem::path& data_root);
// Removes the whole cache folder (errors ignored) and reports it on the console.
void clear_contract_history_cache(const std::filesystem::path& data_root);

}  // namespace orvanta::app
