/*
 * Converts the scan's records to JSON and typed rows, and reads stored volume rows back. Reading
 * rejects a row without a usable date or volume, while the other fields fall back to empty or
 * unset values. The list functions pass the work to the templates in detail, and expiry_sort_value
 * gives the scan and the spread one common order of expiries.
 */
#include "series/scan_records.hpp"

#include <cmath>

#include "core/dates.hpp"

namespace orvanta::series {

core::json to_json(const TotalVolumeRow& row) {
  core::json j = core::json::object();
  j["date"] = row.date;
  j["volume"] = row.volume;
  j["source"] = row.source;
  j["method"] = row.method;
  if (row.contract_count) j["contract_count"] = *row.contract_count;
  if (row.raw_volume) j["raw_volume"] = *row.raw_volume;
  if (row.suspect) j["suspect"] = *row.suspect;
  return j;
}

core::Rows total_volume_series_to_rows(const std::vector<TotalVolumeRow>& rows) {
  core::Rows out;
  out.reserve(rows.size(), 5);
  const auto date = out.add_key("date"), volume = out.add_key("volume"), source = out.add_key("source"),
             method = out.add_key("method");
  // Registers an optional column when a row first needs it and remembers the handle, so a series
  // without suspect rows gets no suspect column.
  auto key = [&](core::Rows::Key& k, const char* name) {
    if (k == core::Rows::NO_KEY) k = out.add_key(name);
    return k;
  };
  core::Rows::Key contract_count = core::Rows::NO_KEY, raw_volume = core::Rows::NO_KEY, suspect = core::Rows::NO_KEY;
  for (const auto& r : rows) {
    out.begin_row();
    out.add(date, r.date);
    out.add(volume, r.volume);
    out.add(source, r.source);
    out.add(method, r.method);
    if (r.contract_count) out.add(key(contract_count, "contract_count"), *r.contract_count);
    if (r.raw_volume) out.add(key(raw_volume, "raw_volume"), *r.raw_volume);
    if (r.suspect) out.add(key(suspect, "suspect"), *r.suspect);
  }
  return out;
}

std::optional<TotalVolumeRow> total_volume_row_from_json(const core::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto date = core::get_string(j, "date");
  auto volume = core::get_number(j, "volume");
  // A missing volume and one that cannot be truncated both end as nullopt, so the check below
  // needs a single test.
  const auto whole_volume = volume ? core::truncated_int(*volume) : std::nullopt;
  if (!date || !core::coerce_iso_date(*date) || !whole_volume) return std::nullopt;
  TotalVolumeRow row;
  row.date = *date;
  row.volume = *whole_volume;
  // Replaces the struct's default source, so a stored row without one is not labelled as a
  // contract sum.
  row.source = core::get_string(j, "source").value_or("");
  row.method = core::get_string(j, "method").value_or("");
  row.contract_count = core::get_int(j, "contract_count");
  row.raw_volume = core::get_int(j, "raw_volume");
  if (auto it = j.find("suspect"); it != j.end() && it->is_boolean()) row.suspect = it->get<bool>();
  return row;
}

core::json total_volume_series_to_json(const std::vector<TotalVolumeRow>& rows) {
  return detail::rows_to_json(rows);
}

std::vector<TotalVolumeRow> total_volume_series_from_json(const core::json& arr) {
  return detail::rows_from_json<TotalVolumeRow>(arr, total_volume_row_from_json);
}

core::json to_json(const ContractLegRow& leg) {
  core::json j = core::json::object();
  j["date"] = leg.date;
  j["open"] = leg.open;
  j["high"] = leg.high;
  j["low"] = leg.low;
  j["close"] = leg.close;
  j["volume"] = leg.volume;
  j["source"] = leg.source;
  j["yf_symbol"] = leg.yf_symbol;
  j["contract_symbol"] = leg.contract_symbol;
  // An unset chain index or expiry is written as null and keeps its key, unlike the optional keys
  // of a volume row, which are left out.
  j["chain_index"] = leg.chain_index ? core::json(*leg.chain_index) : core::json(nullptr);
  j["contract_label"] = leg.contract_label;
  j["delivery_month"] = leg.delivery_month;
  j["expiry"] = leg.expiry ? core::json(*leg.expiry) : core::json(nullptr);
  j["roll_basis"] = leg.roll_basis;
  j["roll_basis_volume"] = leg.roll_basis_volume;
  return j;
}

long long expiry_sort_value(const std::optional<std::string>& expiry) {
  const auto d = expiry ? core::coerce_iso_date(*expiry) : std::nullopt;
  // Larger than the day number of a real expiry (2026-01-01 is 20454), so contracts without a
  // readable date sort last.
  if (!d) return 99999999;
  return d->time_since_epoch().count();
}

}  // namespace orvanta::series
