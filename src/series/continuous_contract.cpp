#include "series/continuous_contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "market/calendar.hpp"

namespace orvanta::series {
namespace {

// The bar of `c` dated `day`, or nullptr.
const PriceBar* bar_on(const ChainContract& c, Days day) {
  auto it = std::lower_bound(c.bars.begin(), c.bars.end(), day, [](const PriceBar& b, Days d) { return b.day < d; });
  return it != c.bars.end() && it->day == day ? &*it : nullptr;
}

// A run of bars held in one contract from one source, with the transform that adjusts it.
struct Segment {
  std::string contract;
  BarSource source = BarSource::contract;
  std::size_t first_bar = 0, end_bar = 0;  // [first, end) into the bars
};

// The prices that join two segments: the old segment's price and the new one's raw price, at
// the same moment.
struct Link {
  double from = 0, to = 0;
};

std::string price_text(double v) { return fmt::format("{:.10g}", v); }

}  // namespace

std::string_view name(RollRule r) { return r == RollRule::volume ? "volume" : "calendar"; }
std::string_view name(Adjustment a) {
  switch (a) {
    case Adjustment::none: return "none";
    case Adjustment::difference: return "difference";
    case Adjustment::ratio: return "ratio";
  }
  return "none";
}
std::string_view name(BarSource s) { return s == BarSource::continuous ? "=F" : "contract"; }

std::optional<RollRule> parse_roll_rule(std::string_view text) {
  if (text == "calendar") return RollRule::calendar;
  if (text == "volume") return RollRule::volume;
  return std::nullopt;
}

std::optional<Adjustment> parse_adjustment(std::string_view text) {
  if (text == "none") return Adjustment::none;
  if (text == "difference") return Adjustment::difference;
  if (text == "ratio") return Adjustment::ratio;
  return std::nullopt;
}

int default_roll_sessions(bool has_first_notice) {
  return has_first_notice ? CONTINUOUS_FIRST_NOTICE_SESSIONS : CONTINUOUS_LAST_TRADE_SESSIONS;
}

Days calendar_roll_day(const ChainContract& c, int sessions) {
  return market::add_business_days(c.first_notice.value_or(c.last_trade), -sessions);
}

double usual_overnight_gap(const std::vector<PriceBar>& bars, const std::vector<ScheduledRoll>& scheduled) {
  double sum = 0;
  std::size_t n = 0, r = 0;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    while (r < scheduled.size() && scheduled[r].session < bars[i].day) ++r;
    if (r < scheduled.size() && scheduled[r].session == bars[i].day) continue;
    const double prev = bars[i - 1].close, open = bars[i].open;
    if (!(prev > 0) || !(open > 0)) continue;
    sum += std::fabs(open / prev - 1.0);
    ++n;
  }
  return n ? sum / static_cast<double>(n) : 0.0;
}

ContinuousSeries build_continuous_contract(const ContinuousInput& input, const ContinuousOptions& options) {
  ContinuousSeries out;
  const int depth = std::clamp(options.depth, 1, 2);
  const auto& chain = input.chain;
  out.first_notice = std::any_of(chain.begin(), chain.end(), [](const ChainContract& c) { return c.first_notice.has_value(); });
  out.sessions_before = options.sessions.value_or(default_roll_sessions(out.first_notice));
  const int n_sessions = out.sessions_before;

  std::vector<Days> roll_day(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) roll_day[i] = calendar_roll_day(chain[i], n_sessions);

  // Every session some contract of the chain traded.
  std::vector<Days> sessions;
  for (const auto& c : chain)
    for (const auto& b : c.bars) sessions.push_back(b.day);
  std::sort(sessions.begin(), sessions.end());
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());

  // The calendar rule's front contract of each session (the first not yet rolled out of).
  std::vector<std::size_t> calendar_front(sessions.size());
  {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      while (h < chain.size() && roll_day[h] < sessions[i]) ++h;
      calendar_front[i] = h;
    }
  }

  // Contract bars carry the series over runs of sessions on which the contract held is in the
  // archive and spans the session (a missing bar inside a contract's own history is a session
  // without a bar, not a break). A listed contract missing from the archive ends a run; the
  // front series bridges it on the `=F` history, the second month keeps its last run only.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end) session indices
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const std::size_t k = calendar_front[i] + static_cast<std::size_t>(depth - 1);
    const bool covered = k < chain.size() && !chain[k].bars.empty() && chain[k].bars.front().day <= sessions[i] &&
                         chain[k].bars.back().day >= sessions[i];
    if (!covered) continue;
    if (!runs.empty() && runs.back().second == i) ++runs.back().second;
    else runs.emplace_back(i, i + 1);
  }
  // Each run begins on a session where its held contract has a bar of its own.
  for (auto& [first, end] : runs)
    while (first < end && !bar_on(chain[calendar_front[first] + static_cast<std::size_t>(depth - 1)], sessions[first]))
      ++first;
  std::erase_if(runs, [](const auto& r) { return r.first >= r.second; });
  if (depth == 2 && runs.size() > 1) runs.erase(runs.begin(), runs.end() - 1);

  std::vector<ContinuousBar> bars;
  std::vector<Segment> segments;
  std::vector<ContinuousRoll> rolls;
  std::vector<Link> links;  // links[i] joins segments[i] and segments[i + 1]

  auto open_segment = [&](std::string contract, BarSource source) {
    if (!segments.empty()) segments.back().end_bar = bars.size();
    segments.push_back(Segment{std::move(contract), source, bars.size(), bars.size()});
  };
  auto add_roll = [&](ContinuousRoll roll, const std::string& to, BarSource source) {
    links.push_back(Link{roll.from_close, roll.to_close});
    rolls.push_back(std::move(roll));
    open_segment(to, source);
  };

  const double usual_gap = usual_overnight_gap(input.continuous, input.scheduled);
  const auto& fb = input.continuous;
  auto fb_index = [&](Days d) {  // first `=F` bar on or after d
    return static_cast<std::size_t>(
        std::lower_bound(fb.begin(), fb.end(), d, [](const PriceBar& b, Days x) { return b.day < x; }) - fb.begin());
  };
  auto held_at = [&](Days d) -> std::string {
    auto it = std::upper_bound(input.scheduled.begin(), input.scheduled.end(), d,
                               [](Days x, const ScheduledRoll& r) { return x < r.session; });
    if (it != input.scheduled.begin()) return std::prev(it)->to;
    if (it != input.scheduled.end()) return it->from;
    return input.continuous_contract;
  };

  // `=F` bars [from, to): each scheduled roll inside is estimated by its session's overnight gap.
  auto continuous_piece = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    if (segments.empty()) open_segment(held_at(fb[from].day), BarSource::continuous);
    auto next_roll = static_cast<std::size_t>(
        std::upper_bound(input.scheduled.begin(), input.scheduled.end(), fb[from].day,
                         [](Days x, const ScheduledRoll& r) { return x < r.session; }) -
        input.scheduled.begin());
    for (std::size_t i = from; i < to; ++i) {
      const PriceBar& b = fb[i];
      bool rolls_here = false;
      while (next_roll < input.scheduled.size() && input.scheduled[next_roll].session <= b.day) {
        rolls_here = i > from;
        ++next_roll;
      }
      if (rolls_here) {
        const PriceBar& prev = fb[i - 1];
        const ScheduledRoll& r = input.scheduled[next_roll - 1];
        ContinuousRoll roll;
        roll.day = prev.day;
        roll.from = segments.back().contract;
        roll.to = r.to;
        roll.from_close = prev.close;
        roll.to_close = b.open;
        roll.rule = "=F roll";
        roll.detail = "the =F series' scheduled roll session; gap estimated by its overnight gap";
        roll.estimated = true;
        roll.band_percent = usual_gap * 100.0;
        add_roll(std::move(roll), r.to, BarSource::continuous);
      }
      bars.push_back(ContinuousBar{b.day, b.open, b.high, b.low, b.close, b.close, b.volume, segments.back().contract,
                                   BarSource::continuous, static_cast<int>(segments.size() - 1)});
    }
  };

  const auto leg = [&](std::size_t front) { return front + static_cast<std::size_t>(depth - 1); };
  std::size_t fb_next = 0;  // the first `=F` bar not yet passed
  if (runs.empty() && depth == 1) continuous_piece(0, fb.size());
  for (std::size_t run = 0; run < runs.size(); ++run) {
    const auto [first, end] = runs[run];
    const Days s = sessions[first];
    std::size_t h = calendar_front[first];
    const ChainContract& held = chain[leg(h)];
    const PriceBar* hb = bar_on(held, s);
    if (run == 0) out.contract_start = s;

    // Up to the run: the `=F` history, joined at the run's first session by both closes.
    if (depth == 1) {
      const std::size_t fs_index = fb_index(s);
      continuous_piece(fb_next, fs_index);
      fb_next = fs_index;
    }
    if (!segments.empty()) {
      const PriceBar* fs = fb_next < fb.size() && fb[fb_next].day == s ? &fb[fb_next] : nullptr;
      ContinuousRoll roll;
      roll.day = s;
      roll.from = segments.back().contract;
      roll.to = held.symbol;
      roll.rule = "archive start";
      if (segments.back().source == BarSource::contract) {
        // Two runs of contract bars with nothing between them: the missing contract's gap can
        // only be estimated, from the last close held and the new contract's open.
        roll.rule = "archive gap";
        roll.from_close = bars.back().held_close;
        roll.to_close = hb->open;
        roll.estimated = true;
        roll.band_percent = usual_gap * 100.0;
        roll.detail = "a contract between these two is missing from the archive: the last close held and the contract's open";
      } else if (fs) {
        roll.from_close = fs->close;
        roll.to_close = hb->close;
        roll.detail = "the contract bars begin: =F's close and the contract's close on this session";
      } else {
        roll.from_close = bars.back().held_close;
        roll.to_close = hb->open;
        roll.estimated = true;
        roll.band_percent = usual_gap * 100.0;
        roll.detail = "the contract bars begin on a session =F lacks: =F's last close and the contract's open";
      }
      add_roll(std::move(roll), held.symbol, BarSource::contract);
    } else {
      open_segment(held.symbol, BarSource::contract);
    }

    int streak = 0;
    std::optional<std::string> due;  // the rule that wants the roll, while it waits for both legs
    std::string due_detail;
    std::optional<Days> last_session;  // the run's last session with a bar
    for (std::size_t i = first; i < end; ++i) {
      const Days t = sessions[i];
      const std::size_t k = leg(h);
      if (k >= chain.size()) break;
      if (const PriceBar* b = bar_on(chain[k], t)) {
        bars.push_back(ContinuousBar{t, b->open, b->high, b->low, b->close, b->close, b->volume, chain[k].symbol,
                                     BarSource::contract, static_cast<int>(segments.size() - 1)});
        last_session = t;
      }

      // Decided at this session's close from what is known at it.
      if (!due) {
        if (t >= roll_day[h]) {
          due = "calendar";
          const bool fnd = chain[h].first_notice.has_value();
          due_detail = fmt::format("{} sessions before {} {}", n_sessions, fnd ? "first notice" : "last trade",
                                   core::iso(fnd ? *chain[h].first_notice : chain[h].last_trade));
        } else if (options.rule == RollRule::volume && h + 1 < chain.size()) {
          const PriceBar* held_bar = bar_on(chain[h], t);
          const PriceBar* next = bar_on(chain[h + 1], t);
          streak = held_bar && next && next->volume > held_bar->volume ? streak + 1 : 0;
          if (streak >= CONTINUOUS_VOLUME_SESSIONS) {
            due = "volume";
            due_detail = fmt::format("{} out-traded {} on {} consecutive sessions", chain[h + 1].symbol,
                                     chain[h].symbol, CONTINUOUS_VOLUME_SESSIONS);
          }
        }
      }
      if (!due || k + 1 >= chain.size()) continue;
      const ChainContract& old_c = chain[k];
      const ChainContract& new_c = chain[k + 1];
      const PriceBar* ob = bar_on(old_c, t);
      const PriceBar* nb = bar_on(new_c, t);
      ContinuousRoll roll;
      if (ob && nb) {
        roll.day = t;
        roll.from_close = ob->close;
        roll.to_close = nb->close;
      } else if (!ob && !old_c.bars.empty() && old_c.bars.back().day < t) {
        // The held contract's bars ended before both legs met: joined at its last close and the
        // next contract's first close after it, flagged as an estimate.
        const PriceBar& last = old_c.bars.back();
        auto it = std::lower_bound(new_c.bars.begin(), new_c.bars.end(), last.day,
                                   [](const PriceBar& b, Days d) { return b.day < d; });
        if (it == new_c.bars.end()) continue;
        roll.day = last.day;
        roll.from_close = last.close;
        roll.to_close = it->close;
        roll.estimated = it->day != last.day;
      } else {
        continue;  // a leg without a bar today: the roll waits for the next session with both
      }
      roll.from = old_c.symbol;
      roll.to = new_c.symbol;
      roll.rule = *due;
      roll.detail = due_detail;
      add_roll(std::move(roll), new_c.symbol, BarSource::contract);
      ++h;
      streak = 0;
      due.reset();
    }

    // A later run follows: the `=F` history bridges the gap, joined at this run's last session.
    if (run + 1 < runs.size() && depth == 1 && last_session) {
      const Days l = *last_session;
      const std::size_t at = fb_index(l);
      const std::size_t after = at < fb.size() && fb[at].day == l ? at + 1 : at;
      const std::size_t bridge_end = fb_index(sessions[runs[run + 1].first]);
      if (after < bridge_end) {
        const PriceBar* cb = bar_on(chain[leg(h)], l);
        ContinuousRoll roll;
        roll.day = l;
        roll.from = segments.back().contract;
        roll.to = held_at(fb[after].day);
        roll.rule = "archive gap";
        if (cb && at < fb.size() && fb[at].day == l) {
          roll.from_close = cb->close;
          roll.to_close = fb[at].close;
          roll.detail = "the next contract is missing from the archive: the contract's close and =F's close on this session";
        } else {
          roll.from_close = bars.back().held_close;
          roll.to_close = fb[after].open;
          roll.estimated = true;
          roll.band_percent = usual_gap * 100.0;
          roll.detail = "the next contract is missing from the archive: the contract's last close and =F's next open";
        }
        const std::string to = roll.to;
        add_roll(std::move(roll), to, BarSource::continuous);
        continuous_piece(after, bridge_end);
      }
      fb_next = bridge_end;
    }
  }
  if (!segments.empty()) segments.back().end_bar = bars.size();

  // Backward adjustment: the last segment as printed, each earlier one joined to the adjusted
  // level of the next at their link.
  std::vector<ContinuousSegment> seg_out(segments.size());
  for (std::size_t s = segments.size(); s-- > 0;) {
    ContinuousSegment& so = seg_out[s];
    const Segment& sg = segments[s];
    so.contract = sg.contract;
    so.source = sg.source;
    if (sg.first_bar < sg.end_bar) {
      so.first = bars[sg.first_bar].day;
      so.last = bars[sg.end_bar - 1].day;
    }
    so.method = options.adjust;
    if (options.adjust == Adjustment::none) continue;
    if (options.adjust == Adjustment::ratio) {
      for (std::size_t b = sg.first_bar; b < sg.end_bar; ++b)
        if (!(bars[b].held_close > 0)) {
          so.fallback = fmt::format("difference: {} settled {} on {}, a ratio cannot cross a zero or negative price",
                                    sg.contract, price_text(bars[b].held_close), core::iso(bars[b].day));
          break;
        }
    }
    if (s + 1 == segments.size()) {
      if (!so.fallback.empty()) so.method = Adjustment::difference;
      continue;
    }
    const ContinuousSegment& next = seg_out[s + 1];
    const Link& l = links[s];
    const double target = l.to * next.factor + next.offset;
    if (options.adjust == Adjustment::ratio && so.fallback.empty()) {
      const double factor = target / l.from;
      if (!(l.from > 0))
        so.fallback = fmt::format("difference: the roll on {} leaves {} at {}, a ratio cannot cross a zero or negative price",
                                  core::iso(rolls[s].day), sg.contract, price_text(l.from));
      else if (!(target > 0) || !std::isfinite(factor))
        so.fallback = fmt::format("difference: the adjusted level it joins on {} is {}, not a positive price",
                                  core::iso(rolls[s].day), price_text(target));
      else
        so.factor = factor;
    }
    if (options.adjust == Adjustment::difference || !so.fallback.empty()) {
      so.method = Adjustment::difference;
      so.factor = 1;
      so.offset = target - l.from;
    }
  }
  for (std::size_t s = 0; s < rolls.size(); ++s) {
    ContinuousRoll& r = rolls[s];
    r.gap_points = r.to_close - r.from_close;
    if (r.from_close > 0) r.gap_percent = (r.to_close / r.from_close - 1.0) * 100.0;
    r.adjustment = seg_out[s].method;
  }
  for (auto& b : bars) {
    const ContinuousSegment& so = seg_out[static_cast<std::size_t>(b.segment)];
    if (so.factor == 1 && so.offset == 0) continue;
    b.open = b.open * so.factor + so.offset;
    b.high = b.high * so.factor + so.offset;
    b.low = b.low * so.factor + so.offset;
    b.close = b.close * so.factor + so.offset;
  }
  out.bars = std::move(bars);
  out.rolls = std::move(rolls);
  out.segments = std::move(seg_out);
  return out;
}

}  // namespace orvanta::series
