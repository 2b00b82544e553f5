/*
 * Finds the spans of days on which a market's seasonal direction, its COT hedger signal and the
 * sign of its calendar spread all point the same way, and keeps them as a log of dated periods per
 * market. Periods are rebuilt from the payload for the days its spread rows cover, while older
 * ones come from the previous log, cut where the rebuilt range begins. Today's screener score then
 * has the last word on whether the newest period is open. Dates are handled as ISO text
 * throughout, so string order is time order, and a null end marks an open period.
 */
#include "screener/three_three.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "core/atomic_file.hpp"

namespace orvanta::screener {
namespace {

// A named null with static lifetime, so a `const core::json&` can fall back to it without binding
// to a temporary.
const core::json NULL_JSON = nullptr;
using detail::member;

const core::json& seasonal_history_of(const core::json& payload) {
  return member(member(payload, "continuous_contract"), "seasonal_history");
}

// Spread value by day ("YYYY-MM-DD") of a payload's calendar spread; a later row of a day
// replaces an earlier one. Rows without a numeric spread or a readable date are left out.
std::map<std::string, double> spread_by_date(const core::Payload& payload) {
  // The map's order matters: the reconstruction walks it forward in time, and its first key serves
  // as the start of the rebuilt range.
  std::map<std::string, double> out;
  const core::Rows& rows = payload.calendar_spread_rows();
  const core::Rows::Key spread_key = rows.key("spread");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto spread = rows.number(i, spread_key);
    if (!spread) continue;
    if (auto day = rows.iso_day(i)) out[std::move(*day)] = *spread;
  }
  return out;
}

bool is_open(const core::json& period) {
  return period.is_object() && member(period, "end").is_null();
}

core::json make_period(std::string_view direction, const std::string& start) {
  core::json p = core::json::object();
  p["direction"] = direction;
  p["start"] = start;
  p["end"] = nullptr;
  return p;
}

std::optional<std::string> text_of(const core::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Dated COT points in row order, with the hedger signal of every prefix cut at a day. A row
// without a readable date is dated on no day, so no prefix holds it.
class CotHistory {
 public:
  // Undated points go first, because the sortedness test and the searches in signal_on compare
  // date texts.
  explicit CotHistory(const core::Rows& rows) : points_(detail::cot_points(rows)) {
    std::erase_if(points_, [](const detail::CotPoint& p) { return !p.day_number; });
    sorted_ = std::is_sorted(points_.begin(), points_.end(),
                             [](const auto& a, const auto& b) { return a.date < b.date; });
  }
  // The hedger signal over the rows dated on or before `day`.
  std::optional<std::string> signal_on(const std::string& day) const {
    if (sorted_) {
      // upper_bound stops at the first point later than `day`, so points dated on the day itself
      // count. With points on 3, 10 and 17 January, asking for 10 January passes the first two.
      // The span views points_ without copying, which is why this branch needs sorted rows.
      auto end = std::upper_bound(points_.begin(), points_.end(), day,
                                  [](const std::string& d, const auto& p) { return d < p.date; });
      return detail::cot_hedge_signal(std::span(points_.begin(), end), COT_WINDOW_DAYS, true);
    }
    // Out of order, the wanted points are not one contiguous prefix, so they are copied out one by
    // one in their row order.
    std::vector<detail::CotPoint> upto;
    for (const auto& p : points_) {
      if (p.date <= day) upto.push_back(p);
    }
    return detail::cot_hedge_signal(upto);
  }

 private:
  std::vector<detail::CotPoint> points_;
  bool sorted_ = false;
};

// Alignment on a spread day with that day's spread.
std::optional<std::string> alignment_on(const VoteSequence& gated, double spread, const CotHistory& cot,
                                        const std::string& day) {
  // The screener's score of the three signals on that day.
  const auto hedge = cot.signal_on(day);
  // The spread adds 1 when above 0 and takes 1 away otherwise, so a spread of exactly 0 counts on
  // the bearish side. A missing hedger signal adds 0. For example, seasonal +1, hedger +1 and a
  // spread of 0.4 give 3, which is bullish; the same signals with a spread of -0.4 give 1, which
  // is no alignment.
  const int score = detail::signal_word_dir(detail::three_three_seasonal_at(gated, day)) +
                    (hedge ? detail::signal_word_dir(*hedge) : 0) + (spread > 0 ? 1 : -1);
  if (score == 3) return "bullish";
  if (score == -3) return "bearish";
  return std::nullopt;
}

// The reconstruction over a payload's spread days (`spreads`) and its COT rows.
core::json reconstruct_periods(const std::map<std::string, double>& spreads, const core::Rows& cot_rows,
                               const std::optional<VoteSequence>& gated) {
  core::json periods = core::json::array();
  if (!gated || spreads.empty()) return periods;
  const CotHistory cot(cot_rows);
  std::optional<std::string> cur;
  // Only a change of state writes anything. If four successive spread days read bullish, bullish,
  // none, bearish, the result is a bullish period from day one ending on day three, then a bearish
  // one starting on day four. The end is thus the first spread day without the alignment, not the
  // last day with it. A direct flip closes and opens on the same day, and a state that lasts to
  // the final day stays open.
  for (const auto& [day, spread] : spreads) {
    const auto st = alignment_on(*gated, spread, cot, day);
    if (st == cur) continue;
    if (cur && !periods.empty() && is_open(periods.back())) periods.back()["end"] = day;
    if (st) periods.push_back(make_period(*st, day));
    cur = st;
  }
  return periods;
}

core::json reconstruct_periods(const core::Payload& payload, const std::optional<VoteSequence>& gated) {
  if (!gated) return core::json::array();
  return reconstruct_periods(spread_by_date(payload), payload.cot_rows(), gated);
}

std::optional<std::string> first_day(const std::map<std::string, double>& spreads) {
  if (spreads.empty()) return std::nullopt;
  return spreads.begin()->first;
}

}  // namespace

core::json detail::three_three_reconstruct(const core::Payload& payload, const std::optional<VoteSequence>& gated) {
  return reconstruct_periods(payload, gated);
}

core::json detail::three_three_reconstruct(const core::json& payload, const std::optional<VoteSequence>& gated) {
  return reconstruct_periods(core::Payload::from_json(payload), gated);
}

std::optional<SeasonalRunway> detail::seasonal_runway_from(const std::optional<VoteSequence>& gated,
                                                           core::Days today) {
  if (!gated) return std::nullopt;
  // A neutral day has no runway, so the result is nullopt rather than a length of 0.
  const int cur = (*gated)[static_cast<std::size_t>(doy_or_feb28(today))];
  if (cur == 0) return std::nullopt;
  const std::string word(direction_word(cur));
  // Counts forward to the first day whose value differs: if the next nine days match today and the
  // tenth does not, days is 10 and until is that tenth date. 29 February reads the slot of 28
  // February. Running through all 365 steps means the whole sequence holds one value, and the
  // length is then capped at 365.
  for (int d = 1; d <= DAYS_PER_YEAR; ++d) {
    const core::Days day = today + date::days{d};
    if ((*gated)[static_cast<std::size_t>(doy_or_feb28(day))] != cur) return SeasonalRunway{d, core::iso(day), word};
  }
  return SeasonalRunway{DAYS_PER_YEAR, core::iso(today + date::days{DAYS_PER_YEAR}), word};
}

namespace {

std::optional<VoteSequence> gated_from(const std::optional<SeasonalCurves>& curves) {
  // Too few curves give nullopt here instead of the all-zero sequence, so callers can tell "no
  // model" apart and skip the reconstruction outright.
  if (!curves || curves->size() < 4) return std::nullopt;
  return seasonal_gated_sequence(*curves);
}

// The market's gated sequence from the shared models, or built from its payload.
std::optional<VoteSequence> shared_gated(const SeasonalModels* models, const std::string& key,
                                         const core::Payload& payload) {
  if (models) {
    // A model that is found is final, even when its gated sequence is nullopt; only a market
    // absent from the map has its curves built from the payload.
    if (auto it = models->find(key); it != models->end()) return it->second.gated;
  }
  return gated_from(seasonal_distinct_curves(payload.seasonal_rows()));
}

}  // namespace

core::json to_json(const SeasonalRunway& r) {
  core::json j = core::json::object();
  j["days"] = r.days;
  j["until"] = r.until;
  j["direction"] = r.direction;
  return j;
}

namespace detail {

std::optional<std::string> spread_window_start(const core::Payload& payload) {
  return first_day(spread_by_date(payload));
}

std::optional<std::string> spread_window_start(const core::json& payload) {
  return spread_window_start(core::Payload::from_json(payload));
}

std::optional<VoteSequence> three_three_seasonal_sequence(const core::Payload& payload,
                                                          const std::optional<SeasonalCurves>& curves) {
  // Curves passed in are used even when there are fewer than four, which yields nullopt without a
  // return to the history.
  return gated_from(curves ? curves : seasonal_distinct_curves(payload.seasonal_rows()));
}

std::optional<VoteSequence> three_three_seasonal_sequence(const core::json& payload,
                                                          const std::optional<SeasonalCurves>& curves) {
  return gated_from(curves ? curves : seasonal_distinct_curves(seasonal_history_of(payload)));
}

std::string three_three_seasonal_at(const VoteSequence& gated, std::string_view iso_date) {
  std::optional<int> doy;
  // A date that parses goes through doy_or_feb28, so 29 February gets a slot; screener_doy, which
  // has none for that day, is tried only for text that does not parse.
  if (auto d = core::parse_iso_date(iso_date)) doy = doy_or_feb28(*d);
  else doy = screener_doy(iso_date);
  if (!doy) return "neutral";
  return std::string(direction_word(gated[static_cast<std::size_t>(*doy)]));
}

std::optional<std::string> three_three_at(const VoteSequence& gated,
                                          const std::map<std::string, double>& spread_by_date,
                                          const core::Rows& cot_rows, const std::string& day) {
  // The day must be a key of the map exactly; no neighbouring spread day is used in its place.
  auto spread = spread_by_date.find(day);
  if (spread == spread_by_date.end()) return std::nullopt;
  return alignment_on(gated, spread->second, CotHistory(cot_rows), day);
}

}  // namespace detail

core::json build_three_three_periods(const core::Payload& payload, const std::optional<SeasonalCurves>& curves) {
  return detail::three_three_reconstruct(payload, detail::three_three_seasonal_sequence(payload, curves));
}

core::json build_three_three_periods(const core::json& payload, const std::optional<SeasonalCurves>& curves) {
  return detail::three_three_reconstruct(payload, detail::three_three_seasonal_sequence(payload, curves));
}

core::json merge_three_three_periods(const core::json& stored, const core::json& reconstructed,
                                     const std::optional<std::string>& window_start) {
  core::json out = core::json::array();
  if (stored.is_array()) {
    for (const auto& period : stored) {
      // Stored periods without a start text cannot be placed in time and are left out.
      auto start = text_of(member(period, "start"));
      if (!start) continue;
      // From window_start on, the reconstruction replaces the stored log. With a window starting
      // 2024-03-01, a stored period from 2024-03-05 is dropped, one from 2024-02-10 to 2024-03-20
      // is cut to end on 2024-03-01, and one that ended in January stays as it is. Without a
      // window start, stored periods are not cut.
      if (window_start && *start >= *window_start) continue;
      core::json copy = period;
      auto end = text_of(member(copy, "end"));
      // A period still open in the stored log is closed at the boundary too, since its
      // continuation, if there is one, comes from the reconstruction as a separate period.
      if (window_start && (!end || *end > *window_start)) {
        copy["end"] = *window_start;
        end = window_start;
      }
      // Drops stored periods of no or negative length; the cut above cannot cause one, because the
      // start is already known to lie before window_start.
      if (end && *end <= *start) continue;
      out.push_back(std::move(copy));
    }
  }
  if (reconstructed.is_array()) {
    for (const auto& p : reconstructed) out.push_back(p);
  }
  return out;
}

std::optional<SeasonalRunway> seasonal_runway(const core::Payload& payload, std::optional<core::Days> today,
                                              const std::optional<SeasonalCurves>& curves) {
  return detail::seasonal_runway_from(detail::three_three_seasonal_sequence(payload, curves), today.value_or(local_today()));
}

std::optional<SeasonalRunway> seasonal_runway(const core::json& payload, std::optional<core::Days> today,
                                              const std::optional<SeasonalCurves>& curves) {
  return detail::seasonal_runway_from(detail::three_three_seasonal_sequence(payload, curves), today.value_or(local_today()));
}

core::json build_three_three_log(const core::PayloadsByCategory& by_cat, const core::json& screener_rows,
                                 const core::json& previous, std::optional<std::string> today,
                                 const SeasonalModels* models) {
  const core::json& stored_log = previous.is_object() ? previous : NULL_JSON;
  const std::string today_text = today.value_or(core::iso(local_today()));
  // Stays empty when the given text is not a date; the periods still use the text, and only the
  // runway is left out.
  const auto today_day = core::parse_iso_date(today_text);

  std::map<std::string, long long> score_by_key;
  if (screener_rows.is_array()) {
    for (const auto& row : screener_rows) {
      auto key = core::get_string(row, "key");
      auto score = core::get_int(row, "score");
      // If a key appears in several rows, the last row with a score wins.
      if (key && score) score_by_key[*key] = *score;
    }
  }

  core::json log = core::json::object();
  for (const auto& [category, markets] : by_cat) {
    for (const auto& [key, payload] : markets) {
      const auto gated = shared_gated(models, key, payload);
      const core::json& stored = member(member(stored_log, key), "periods");
      const auto spreads = spread_by_date(payload);
      core::json periods =
          merge_three_three_periods(stored, reconstruct_periods(spreads, payload.cot_rows(), gated), first_day(spreads));

      // The screener's score for today overrides the rebuilt ending. A matching open period keeps
      // its original start; an open bullish period with a score of -3 is closed today and a
      // bearish one starts today; any score other than 3 or -3, or no row for the market, closes
      // an open period today.
      std::optional<std::string> cur_dir;
      if (auto s = score_by_key.find(key); s != score_by_key.end()) {
        if (s->second == 3) cur_dir = "bullish";
        if (s->second == -3) cur_dir = "bearish";
      }
      const bool last_open = !periods.empty() && is_open(periods.back());
      if (cur_dir) {
        const bool same_open = last_open && member(periods.back(), "direction") == *cur_dir;
        if (!same_open) {
          if (last_open) periods.back()["end"] = today_text;
          periods.push_back(make_period(*cur_dir, today_text));
        }
      } else if (last_open) {
        periods.back()["end"] = today_text;
      }
      // A market without periods gets no entry at all, rather than an empty one.
      if (periods.empty()) continue;

      core::json entry = core::json::object();
      const core::json& last = periods.back();
      entry["active"] = is_open(last) ? member(last, "direction") : core::json(nullptr);
      entry["periods"] = periods;
      // The runway looks only at the seasonal sequence, so an active entry can still lack one, as
      // when there is no gated sequence or its value today is 0.
      if (!entry["active"].is_null() && cur_dir && today_day) {
        if (auto runway = detail::seasonal_runway_from(gated, *today_day)) entry["runway"] = to_json(*runway);
      }
      log[key] = std::move(entry);
    }
  }
  return log;
}

core::json build_three_three_log(const core::json& by_cat, const core::json& screener_rows,
                                 const core::json& previous, std::optional<std::string> today,
                                 const SeasonalModels* models) {
  return build_three_three_log(detail::payloads_of(by_cat), screener_rows, previous, std::move(today), models);
}

// The log keeps the shape build_three_three_log reads from `previous`: market key, then an entry
// with its periods.
void write_three_three_log(const std::filesystem::path& path, const core::json& log) {
  core::write_atomic(path, core::dump_json_indent(log, 2));
}

}  // namespace orvanta::screener
