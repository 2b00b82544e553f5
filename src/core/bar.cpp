/*
 * Converts daily bars to JSON or typed rows, and JSON back to bars. Both writers give an unknown
 * volume as null but leave out source and roll when unset. Reading drops each row without a valid
 * date and four prices, and keeps the rest in the order given, without sorting or removing
 * duplicates.
 */
#include "core/bar.hpp"

#include "core/dates.hpp"

namespace orvanta::core {

json to_json(const DailyBar& b) {
  json j = json::object();
  j["date"] = b.date;
  j["open"] = b.open;
  j["high"] = b.high;
  j["low"] = b.low;
  j["close"] = b.close;
  j["volume"] = b.volume ? json(*b.volume) : json(nullptr);
  if (b.source) j["source"] = *b.source;
  if (b.roll) j["roll"] = *b.roll;
  return j;
}

std::optional<DailyBar> bar_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto date = get_string(j, "date");
  // The strict parser is used, so "2026-12-15T10:00:00" is refused here although coerce_iso_date
  // would accept it.
  if (!date || !parse_iso_date(*date)) return std::nullopt;
  auto o = get_number(j, "open"), h = get_number(j, "high"), l = get_number(j, "low"),
       c = get_number(j, "close");
  if (!o || !h || !l || !c) return std::nullopt;
  DailyBar b;
  b.date = *date;
  b.open = *o; b.high = *h; b.low = *l; b.close = *c;
  // The fields from here on are optional and cannot make the row fail.
  b.volume = get_int(j, "volume");
  b.source = get_string(j, "source");
  // Only a JSON boolean counts; a 1 or "true" leaves roll unset.
  if (auto it = j.find("roll"); it != j.end() && it->is_boolean()) b.roll = it->get<bool>();
  return b;
}

json series_to_json(const Series& s) {
  json arr = json::array();
  for (const auto& b : s) arr.push_back(to_json(b));
  return arr;
}

Rows series_to_rows(const Series& s) {
  Rows out;
  out.reserve(s.size(), 7);
  const Rows::Key date = out.add_key("date"), open = out.add_key("open"), high = out.add_key("high"),
                  low = out.add_key("low"), close = out.add_key("close"), volume = out.add_key("volume");
  // These keys are registered at the first bar that has a value, so a series without any gets no
  // such key.
  Rows::Key source = Rows::NO_KEY, roll = Rows::NO_KEY;
  for (const auto& b : s) {
    out.begin_row();
    out.add(date, b.date);
    out.add(open, b.open);
    out.add(high, b.high);
    out.add(low, b.low);
    out.add(close, b.close);
    if (b.volume) out.add(volume, *b.volume);
    else out.add(volume, nullptr);
    if (b.source) {
      if (source == Rows::NO_KEY) source = out.add_key("source");
      out.add(source, *b.source);
    }
    if (b.roll) {
      if (roll == Rows::NO_KEY) roll = out.add_key("roll");
      out.add(roll, *b.roll);
    }
  }
  return out;
}

Series series_from_json(const json& arr) {
  Series out;
  if (!arr.is_array()) return out;
  out.reserve(arr.size());
  for (const auto& row : arr)
    if (auto b = bar_from_json(row)) out.push_back(std::move(*b));
  return out;
}

}  // namespace orvanta::core
