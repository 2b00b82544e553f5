#include "generator/pipeline.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

void write_refresh_progress(const json& fields) {
  try {
    core::merge_json_file(PROGRESS_FILE, fields);
  } catch (...) {
    // Progress is best effort; the previous progress file stays.
  }
}

json read_three_three_log(const fs::path& path) {
  std::string text;
  if (!core::read_file(path, text)) return json::object();
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

std::optional<json> previous_fx_rates(const fs::path& config_path) {
  std::string text;
  if (!core::read_file(config_path, text)) return std::nullopt;
  const auto first = text.find('{');
  const auto last = text.rfind('}');
  if (first == std::string::npos || last == std::string::npos || last < first) return std::nullopt;
  auto parsed = core::parse_json(std::string_view(text).substr(first, last - first + 1));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("fxRates");
  if (it == parsed->end() || it->is_null()) return std::nullopt;
  if ((it->is_object() || it->is_array() || it->is_string()) && it->empty()) return std::nullopt;
  return *it;
}

namespace detail {

std::string as_of_label_for(core::Days day) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const date::year_month_day ymd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u, %04d", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()));
  return buf;
}

std::string data_as_of_label(const std::optional<std::string>& board_settled, const DataSet& dataset,
                             const core::Clock& clock) {
  if (board_settled) {
    if (auto d = core::parse_iso_date(std::string_view(*board_settled).substr(0, 10)))
      return as_of_label_for(*d);
  }
  std::optional<core::Days> latest;
  for (const auto& [key, entry] : dataset) {
    const json& cc = entry.continuous_contract;
    if (!cc.is_object()) continue;
    auto it = cc.find("history");
    if (it == cc.end() || !it->is_array() || it->empty()) continue;
    const json& last = it->back();
    auto date = last.is_object() ? core::get_string(last, "date") : std::nullopt;
    if (!date) continue;
    auto d = core::parse_iso_date(std::string_view(*date).substr(0, 10));
    if (d && (!latest || *d > *latest)) latest = d;
  }
  if (latest) return as_of_label_for(*latest);
  return as_of_label_for(core::local_date(clock.now()));
}

}  // namespace detail

std::string data_as_of_label(const std::optional<std::string>& board_settled, const DataSet& dataset) {
  return detail::data_as_of_label(board_settled, dataset, core::system_clock());
}

DataSet gather_commodity_data(int /*count*/) { return {}; }

fs::path generate_html(const DataSet& /*dataset*/, const fs::path& /*data_dir*/) {
  throw std::runtime_error("write phase not available in this build");
}

int run_generator_role() {
  try {
    generate_html(gather_commodity_data(FRONT_CONTRACT_COUNT));
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

int commodity_dashboard_main() { return run_generator_role(); }

}  // namespace orvanta::generator
