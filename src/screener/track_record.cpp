/*
 * Replays one market's history session by session, gives each day a seasonal, COT and structure
 * signal plus their sum, and measures how often each value was followed by a move in its
 * direction. track_record_input gathers the rows, and market_track_record turns them into dated
 * signals, price levels and forward moves. Seasonal verdicts come from bars before the year in
 * question, COT from reports already usable, and structure from the latest spread on or before the
 * day. keep_stored_days can then restore signals whose inputs no longer reach back far enough.
 * track_record_document groups equal consecutive signals into episodes and writes their statistics
 * per market and pooled.
 */
#include "screener/track_record.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <tuple>

#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "screener/roll_marking.hpp"
#include "sources/cot_calendar.hpp"

namespace orvanta::screener {
namespace {



// Dates are compared and subtracted as plain integers, counted from the epoch of core::Days;
// days_from is the exact inverse.
int day_number(core::Days d) { return static_cast<int>(d.time_since_epoch().count()); }
core::Days days_from(int n) { return core::Days{date::days{n}}; }

// 64-bit FNV-1a, fed piece by piece.
struct Digest {
  // Running state shared by each add call, so the same values fed in another order give another
  // digest.
  std::uint64_t h = 1469598103934665603ULL;
  void bytes(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h ^= c[i];
      h *= 1099511628211ULL;
    }
  }
  // Numbers are hashed by their memory bytes, so two doubles match only when their bits do: 0.0
  // and -0.0 give different digests.
  void add(std::uint64_t v) { bytes(&v, sizeof v); }
  void add(double v) { bytes(&v, sizeof v); }
  // The length follows the text so that neighbouring strings cannot run together: "ab" then "c"
  // differs from "a" then "bc".
  void add(std::string_view s) {
    bytes(s.data(), s.size());
    add(static_cast<std::uint64_t>(s.size()));
  }
};

// The seasonal verdicts of one calendar year, from the years before it.
struct YearSeasonal {
  // `none` leaves the day without a seasonal signal and therefore without a score, `neutral` is a
  // real verdict of 0, and `gated` means the verdict is looked up in `votes`.
  enum Kind { none, neutral, gated } kind = none;
  VoteSequence votes{};
  std::uint64_t digest = 0;
};

// Size of the overnight jump as a fraction, whatever its sign: an open of 103 after a close of 100
// gives 0.03, and so does an open of 97. A missing price or a previous close that is not positive
// gives no gap.
std::optional<double> gap_of(const SeasonalInputBar& bar, const SeasonalInputBar& prev) {
  if (!bar.open || !prev.close || !(*prev.close > 0)) return std::nullopt;
  return std::abs(*bar.open / *prev.close - 1.0);
}

// Builds the seasonal verdicts of a year from the bars before it, roll sessions included: the
// roll offset is searched over those bars alone, as the marking would on that history. All
// years are built at once, newest first, on one working copy of the bars that only ever
// shrinks (no copy per year).
class SeasonalByYear {
 public:
  // Expects bars already sorted by date. The gap of bar 0 stays empty because it has no
  // predecessor, and a key the catalogue does not know leaves the anchors empty.
  SeasonalByYear(const std::string& key, const std::vector<SeasonalInputBar>& sorted) : bars_(sorted) {
    gaps_.resize(bars_.size());
    for (std::size_t i = 1; i < bars_.size(); ++i) gaps_[i] = gap_of(bars_[i], bars_[i - 1]);
    if (const market::MarketConfig* cfg = market::find_market(key)) {
      std::vector<std::string> dates;
      dates.reserve(bars_.size());
      for (const auto& b : bars_) dates.push_back(b.date);
      anchors_ = detail::seasonal_roll_anchors(key, *cfg, dates);
    }
  }

  // Roll sessions of the bars before `n`, found from those bars only; `gaps` holds their n gaps.
  std::vector<int> rolls(std::size_t n, const std::vector<std::optional<double>>& gaps) const {
    // Anchors are indexes into the bars. Those at or past `n` are dropped before the search,
    // otherwise later sessions would influence the offset found for an earlier year.
    std::vector<int> anchors;
    for (int a : anchors_) {
      if (static_cast<std::size_t>(a) < n) anchors.push_back(a);
    }
    const auto found = detail::seasonal_roll_offset(gaps, anchors);
    std::vector<int> out;
    // Below the minimum ratio the offset does not stand out enough, and no session is marked at
    // all.
    if (!found || found->ratio < SEASONAL_ROLL_MIN_GAP_RATIO) return out;
    for (int a : anchors) {
      // One offset shifts all the anchors. With an offset of -2, anchor 40 marks bar 38, while
      // anchor 1 lands on -1 and is dropped. Bar 0 is excluded too, having no earlier bar to roll
      // from.
      const int j = a + found->offset;
      if (j > 0 && static_cast<std::size_t>(j) < n) out.push_back(j);
    }
    return out;
  }

  // All bars with the roll marks found over all of them.
  std::vector<SeasonalInputBar> marked_all() const {
    // Works on a copy, since build() starts from the unmarked bars_.
    std::vector<SeasonalInputBar> all = bars_;
    for (int j : rolls(all.size(), gaps_)) all[static_cast<std::size_t>(j)].roll = true;
    return all;
  }

  // The verdicts of every year from `first` to `last`.
  void build(int first, int last) {
    // `work` and `gaps` are cut to the same length at each step, so an index means the same bar in
    // both. Going from the newest year down is what lets them shrink instead of being copied
    // again.
    std::vector<SeasonalInputBar> work = bars_;
    std::vector<std::optional<double>> gaps = gaps_;
    std::vector<int> marked;
    for (int y = last; y >= first; --y) {
      // ISO dates sort as text in calendar order, so this finds the first bar of the year. For
      // 2020 everything from "2020-01-01" on is cut, and the 2020 verdicts rest on bars up to the
      // end of 2019.
      const std::string first_day = std::to_string(y) + "-01-01";
      const auto end = std::lower_bound(work.begin(), work.end(), first_day,
                                        [](const SeasonalInputBar& b, const std::string& d) { return b.date < d; });
      const auto n = static_cast<std::size_t>(end - work.begin());
      work.resize(n);
      gaps.resize(n);
      YearSeasonal s;
      if (n > 0) {
        // The marks of the year handled just before came from a longer history and may sit on
        // other bars, so they are cleared before the new ones are set. Marks at or past `n` went
        // with the resize.
        for (int j : marked)
          if (static_cast<std::size_t>(j) < n) work[static_cast<std::size_t>(j)].roll = false;
        marked = rolls(n, gaps);
        for (int j : marked) work[static_cast<std::size_t>(j)].roll = true;
        const auto curves = seasonal_distinct_curves(work);
        Digest d;
        // Without curves the kind stays `none`. One to three curves are too few for a vote and
        // count as neutral.
        if (curves && !curves->empty()) {
          if (curves->size() < 4) {
            s.kind = YearSeasonal::neutral;
            // The 1 here and the 2 below tag the kind, so a change between neutral and gated
            // changes the digest even before the votes are hashed.
            d.add(std::uint64_t{1});
          } else {
            s.kind = YearSeasonal::gated;
            s.votes = seasonal_gated_sequence(*curves);
            d.add(std::uint64_t{2});
            d.bytes(s.votes.data(), sizeof(int) * s.votes.size());
          }
        }
        s.digest = d.h;
      }
      years_[y] = s;
    }
  }

  // A year that build() did not cover reads as one shared empty verdict, so callers need no check
  // of their own.
  const YearSeasonal& year(int y) const {
    static const YearSeasonal none;
    auto it = years_.find(y);
    return it == years_.end() ? none : it->second;
  }

 private:
  // Held by reference: the vector given to the constructor must outlive this object and stay
  // unchanged, as the anchors and gaps are indexed to it.
  const std::vector<SeasonalInputBar>& bars_;
  std::vector<std::optional<double>> gaps_;
  std::vector<int> anchors_;
  std::map<int, YearSeasonal> years_;
};

// COT reports in position-date order with the first day each may be used; the hedger signal of
// every prefix is computed once.
class CotByRelease {
 public:
  explicit CotByRelease(std::vector<detail::CotPoint> points) : points_(std::move(points)) {
    // Reports without a position date go first, because the sort and the loops below dereference
    // the day number unchecked.
    std::erase_if(points_, [](const detail::CotPoint& p) { return !p.day_number; });
    std::stable_sort(points_.begin(), points_.end(),
                     [](const auto& a, const auto& b) { return *a.day_number < *b.day_number; });
    usable_.reserve(points_.size());
    for (const auto& p : points_) usable_.push_back(day_number(cot_first_usable_day(days_from(*p.day_number))));
    // Release days are not decreasing in the position date, but keep the prefix rule exact.
    for (std::size_t i = 1; i < usable_.size(); ++i) usable_[i] = std::max(usable_[i], usable_[i - 1]);
    // One slot more than there are reports, as verdicts are asked for prefixes of 0 up to all of
    // them.
    cache_.resize(points_.size() + 1);
  }

  // Number of reports usable on day `d` (days ascending between calls).
  std::size_t count_on(int d) {
    while (next_ < points_.size() && usable_[next_] <= d) ++next_;
    // The cursor never moves back, so a call with an earlier day than the last one would still
    // return the later count.
    return next_;
  }

  // Position date of the latest of the first k reports.
  int report_day(std::size_t k) const { return *points_[k - 1].day_number; }

  struct Verdict {
    std::optional<int> dir;
    std::uint64_t digest = 0;
  };
  // Computes the verdict of the first `k` reports on first use and keeps it, since many sessions
  // share the same latest report. The returned reference stays valid because the cache is not
  // resized after construction.
  const Verdict& verdict(std::size_t k) {
    auto& slot = cache_[k];
    if (slot) return *slot;
    Verdict v;
    const std::span<const detail::CotPoint> prefix(points_.data(), k);
    // When the prefix yields no signal, `dir` stays empty, which is different from a neutral 0.
    if (auto s = detail::cot_hedge_signal(prefix, COT_WINDOW_DAYS, true)) v.dir = detail::signal_word_dir(*s);
    Digest d;
    if (k > 0) {
      const int anchor = *points_[k - 1].day_number;
      // Runs from the newest report back and stops once one lies more than COT_WINDOW_DAYS before
      // it. A correction to an older report therefore leaves the digest as it was, while one
      // inside the window changes it.
      for (std::size_t i = k; i-- > 0;) {
        const int day = *points_[i].day_number;
        if (day < anchor - COT_WINDOW_DAYS) break;
        d.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(day)));
        // A missing net position is hashed as NaN, which keeps it apart from a true net of 0.
        d.add(points_[i].net ? *points_[i].net : std::nan(""));
      }
    }
    v.digest = d.h;
    slot = v;
    return *slot;
  }

 private:
  std::vector<detail::CotPoint> points_;
  std::vector<int> usable_;
  std::vector<std::optional<Verdict>> cache_;
  std::size_t next_ = 0;
};

// Percentage change over `h` rows of levels, not calendar days: 100 now and 104 h rows later gives
// 4.0. Rows too close to the end of the history have no move yet and give nullopt.
std::optional<double> move_pct(const std::vector<double>& levels, std::size_t i, std::size_t h) {
  if (i + h >= levels.size() || !(levels[i] > 0)) return std::nullopt;
  return (levels[i + h] / levels[i] - 1.0) * 100.0;
}

}  // namespace

core::Days cot_release_for_report(core::Days report) { return sources::cot_release_by_rule(report); }

namespace {

// A bar counts as traded with a volume of at least 1 and some price movement. Four identical
// prices are rejected even when a volume is reported.
bool traded(const ArchivedContractBar& b) {
  return b.volume >= 1 && !(b.open == b.high && b.high == b.low && b.low == b.close);
}

// An expiry that cannot be read is treated like an absent one: the contract is then always inside
// its window and loses volume ties to contracts with a known expiry.
std::optional<std::int32_t> expiry_day(const ArchivedContract& c) {
  if (!c.expiry) return std::nullopt;
  const auto d = core::coerce_iso_date(*c.expiry);
  if (!d) return std::nullopt;
  return static_cast<std::int32_t>(day_number(*d));
}

}  // namespace

// Walks the sessions in order, carrying one front contract that only moves forward along the
// chain, and emits a row when both the front and the next listed contract traded that day.
// Sessions before `first_day` are skipped before any state is set, so they cannot decide the
// starting front.
std::vector<PointInTimeSpread> point_in_time_spreads(const std::vector<ArchivedContract>& contracts,
                                                     std::optional<std::int32_t> first_day) {
  // Chain order: delivery month, then symbol.
  std::vector<const ArchivedContract*> chain;
  // Contracts without bars must be left out here, as the loop below reads the first bar of each
  // chain entry.
  for (const auto& c : contracts)
    if (!c.bars.empty()) chain.push_back(&c);
  std::stable_sort(chain.begin(), chain.end(), [](const auto* a, const auto* b) {
    return std::tie(a->delivery_month, a->contract_symbol) < std::tie(b->delivery_month, b->contract_symbol);
  });
  const std::size_t n = chain.size();
  std::vector<std::optional<std::int32_t>> expiry(n);
  std::vector<std::int32_t> listed(n);  // first bar of each contract
  struct Ref {
    std::int32_t day;
    std::size_t ci;
    const ArchivedContractBar* bar;
  };
  std::vector<Ref> traded_bars;
  for (std::size_t ci = 0; ci < n; ++ci) {
    expiry[ci] = expiry_day(*chain[ci]);
    listed[ci] = chain[ci]->bars.front().day;
    for (const auto& b : chain[ci]->bars) {
      // Takes every bar, including untraded ones, so a contract counts as listed from its first
      // quote even if it starts trading later.
      listed[ci] = std::min(listed[ci], b.day);
      if (traded(b) && std::isfinite(b.close)) traded_bars.push_back(Ref{b.day, ci, &b});
    }
  }
  // The session loop relies on this order: bars of one day must be adjacent, and within a day they
  // follow the chain.
  std::stable_sort(traded_bars.begin(), traded_bars.end(), [](const Ref& a, const Ref& b) {
    return a.day != b.day ? a.day < b.day : a.ci < b.ci;
  });
  auto expiry_value = [&](std::size_t ci) { return expiry[ci] ? *expiry[ci] : 99999999; };
  // In the activity window: from 180 days before expiry to 5 days after (always without one).
  auto active = [&](std::size_t ci, std::int32_t day) {
    return !expiry[ci] || (day >= *expiry[ci] - 180 && day <= *expiry[ci] + 5);
  };

  std::vector<PointInTimeSpread> out;
  std::optional<std::size_t> front;
  std::optional<std::size_t> prev_lead;  // the lead of the session before, when it had one
  for (std::size_t i = 0; i < traded_bars.size();) {
    const std::int32_t day = traded_bars[i].day;
    std::size_t j = i;
    while (j < traded_bars.size() && traded_bars[j].day == day) ++j;
    if (first_day && day < *first_day) {
      i = j;
      continue;
    }
    // The day's lead among its candidates (traded bars of contracts in their window).
    const Ref* lead = nullptr;
    // The highest volume wins. On equal volume the nearer expiry wins, and if that ties as well
    // the contract earlier in the chain stays.
    for (std::size_t k = i; k < j; ++k) {
      const Ref& r = traded_bars[k];
      if (!active(r.ci, day)) continue;
      if (!lead || r.bar->volume > lead->bar->volume ||
          (r.bar->volume == lead->bar->volume && expiry_value(r.ci) < expiry_value(lead->ci)))
        lead = &r;
    }
    // A session without a candidate leaves `front` and `prev_lead` untouched, so the session
    // before means the last one that had a lead.
    if (!lead) {
      i = j;
      continue;
    }
    // The front rolls to the lead of the session before once this session's lead holds it.
    if (!front) front = lead->ci;
    else if (prev_lead && *prev_lead > *front && lead->ci >= *prev_lead) front = *prev_lead;
    // Updated only after the roll test, which has to see the earlier lead. With the front at 0 and
    // leads 0, 1, 1, the second session keeps the front at 0 and the third moves it to 1; with
    // leads 0, 1, 0 it never rolls.
    prev_lead = lead->ci;

    // The front leg is a candidate; the next one any traded bar of the next listed contract
    // (a candidate, or a contract still before its window: the builder's deferred leg).
    const Ref* front_leg = nullptr;
    for (std::size_t k = i; k < j; ++k)
      if (traded_bars[k].ci == *front && active(*front, day)) front_leg = &traded_bars[k];
    // Only the nearest later contract already listed is considered. If it did not trade that day
    // there is no row, rather than a spread against a contract further out.
    std::optional<std::size_t> target;
    for (std::size_t ci = *front + 1; ci < n; ++ci)
      if (listed[ci] <= day) {
        target = ci;
        break;
      }
    const Ref* next_leg = nullptr;
    if (front_leg && target) {
      for (std::size_t k = i; k < j; ++k)
        if (traded_bars[k].ci == *target) next_leg = &traded_bars[k];
    }
    if (front_leg && next_leg) {
      PointInTimeSpread row;
      row.day = day;
      // Front minus next, so a positive spread means the front is dearer: 81.25 against 80.75
      // gives 0.5. Rounding to six decimals removes binary residue that would otherwise reach the
      // digest.
      row.spread = core::round_half_even(front_leg->bar->close - next_leg->bar->close, 6);
      row.front_contract = chain[front_leg->ci]->contract_symbol;
      row.next_contract = chain[next_leg->ci]->contract_symbol;
      out.push_back(std::move(row));
    }
    i = j;
  }
  return out;
}

// First day on which the earliest archived contract can be the front: the day after the previous
// listed month expires. If the archive starts at 2020-03 and the market lists months 3, 6, 9 and
// 12, the search steps back over February and January to December 2019 and returns its expiry plus
// one day. nullopt means point_in_time_spreads applies no lower limit.
std::optional<std::int32_t> archived_front_first_day(const std::string& key,
                                                     const std::vector<ArchivedContract>& contracts) {
  const market::MarketConfig* cfg = market::find_market(key);
  if (!cfg || cfg->contract_months.empty()) return std::nullopt;
  const ArchivedContract* earliest = nullptr;
  for (const auto& c : contracts)
    if (!c.bars.empty() && (!earliest || c.delivery_month < earliest->delivery_month)) earliest = &c;
  if (!earliest) return std::nullopt;
  const auto ym = core::coerce_iso_date(earliest->delivery_month + "-01");
  if (!ym) return std::nullopt;
  // The listed month before the earliest archived one.
  for (int back = 1; back <= 24; ++back) {
    const date::year_month_day m{market::add_months(*ym, -back)};
    const int month = static_cast<int>(static_cast<unsigned>(m.month()));
    bool is_listed = false;
    for (int lm : cfg->contract_months) is_listed = is_listed || lm == month;
    if (!is_listed) continue;
    const auto prev = market::make_contract_month(*cfg, static_cast<int>(m.year()), month);
    if (!prev.expiry) return std::nullopt;
    const auto e = core::coerce_iso_date(*prev.expiry);
    if (!e) return std::nullopt;
    return static_cast<std::int32_t>(day_number(*e)) + 1;
  }
  return std::nullopt;
}

// A report counts from the day after its release, so a session never uses figures published during
// that same day.
core::Days cot_first_usable_day(core::Days report) { return cot_release_for_report(report) + date::days{1}; }

// Joins the two price sources without overlap: the seasonal rows are taken whole, and history rows
// are added only when dated after the last of them. The raw dates may be longer than ten
// characters, so the comparison uses the date part alone.
TrackRecordInput track_record_input(const std::string& key, const core::Payload& payload,
                                    std::vector<ArchivedContract> contracts) {
  TrackRecordInput in;
  in.key = key;
  in.bars = seasonal_input_from_rows(payload.seasonal_rows());
  std::string last;
  for (const auto& b : in.bars) last = std::max(last, b.date.substr(0, 10));
  for (auto& b : seasonal_input_from_rows(payload.history_rows())) {
    if (b.date.substr(0, 10) > last) in.bars.push_back(std::move(b));
  }
  in.cot = detail::cot_points(payload.cot_rows());
  in.contracts = std::move(contracts);
  return in;
}

// Rebuilds all days in one ascending pass. The order matters, because the COT count and the spread
// position are cursors that only move forward.
MarketTrackRecord market_track_record(const TrackRecordInput& input) {
  MarketTrackRecord out;
  out.key = input.key;

  // Bars in date order with their first ten characters as the date.
  std::vector<SeasonalInputBar> bars;
  bars.reserve(input.bars.size());
  for (const auto& b : input.bars) {
    // Bars with an unreadable date are dropped. The rest are cut to the plain date, which the text
    // sort and the year search in SeasonalByYear depend on, and any incoming roll mark is cleared
    // because rolls are found anew.
    if (!core::parse_iso_date(std::string_view(b.date).substr(0, 10))) continue;
    SeasonalInputBar c = b;
    c.date = c.date.substr(0, 10);
    c.roll = false;
    bars.push_back(std::move(c));
  }
  std::stable_sort(bars.begin(), bars.end(), [](const auto& a, const auto& b) { return a.date < b.date; });

  // `seasonal` refers to `bars` from here on, so the vector must not change below this line.
  SeasonalByYear seasonal(input.key, bars);
  // The level the forward moves are read on: the whole history, roll-marked as a whole.
  const auto levels = detail::seasonal_level_rows(seasonal.marked_all());
  if (!levels.empty()) seasonal.build(levels.front().year, levels.back().year);

  CotByRelease cot(input.cot);
  std::vector<std::pair<int, double>> spreads;  // (day number, spread), ascending
  if (!input.contracts.empty()) {
    for (const auto& s : point_in_time_spreads(input.contracts, archived_front_first_day(input.key, input.contracts)))
      spreads.emplace_back(s.day, s.spread);
  } else {
    // Read only when there are no archived contracts. The entries are not sorted here, so they
    // have to come in date order for the cursor below.
    for (const auto& [day, value] : input.spreads) {
      if (auto d = core::parse_iso_date(day)) spreads.emplace_back(day_number(*d), value);
    }
  }
  // The first day any archived contract has a bar: before it, structure inputs are not held.
  std::optional<int> first_contract_day;
  for (const auto& c : input.contracts)
    if (!c.bars.empty() && (!first_contract_day || c.bars.front().day < *first_contract_day))
      first_contract_day = c.bars.front().day;
  // Points one past the latest spread dated on or before the current day; 0 means none so far.
  std::size_t spread_next = 0;

  out.days.reserve(levels.size());
  out.levels.reserve(levels.size());
  // All levels are stored before the main loop, since each day's moves look ahead to later levels.
  for (const auto& lr : levels) out.levels.push_back(lr.level);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const LevelRow& lr = levels[i];
    const core::Days day = days_from(lr.day_number);
    TrackRecordDay d;
    d.date = core::iso(day);
    Digest digest;
    // With the rules version in the digest, raising it changes each day's digest even when the
    // inputs are the same.
    digest.add(TRACK_RECORD_RULES_VERSION);

    const YearSeasonal& ys = seasonal.year(lr.year);
    if (ys.kind == YearSeasonal::neutral) d.seasonal = 0;
    if (ys.kind == YearSeasonal::gated) d.seasonal = ys.votes[static_cast<std::size_t>(doy_or_feb28(day))];
    digest.add(ys.digest);

    const std::size_t usable = cot.count_on(lr.day_number);
    const auto& verdict = cot.verdict(usable);
    if (usable == 0) {
      // The bit says the inputs do not reach back to this day, which is what lets keep_stored_days
      // restore a stored value. A report that is merely too old leaves the signal empty without
      // setting it.
      d.unreached |= 1u << static_cast<unsigned>(TrackSignal::cot_hedge);
    } else if (lr.day_number - cot.report_day(usable) <= COT_SIGNAL_MAX_AGE_DAYS) {
      d.cot_hedge = verdict.dir;
    }
    // Added even when the report is too old to give a signal, so the digest still follows the
    // reports behind the day.
    digest.add(verdict.digest);

    while (spread_next < spreads.size() && spreads[spread_next].first <= lr.day_number) ++spread_next;
    if (spread_next > 0) {
      const auto& [spread_day, spread] = spreads[spread_next - 1];
      if (lr.day_number - spread_day <= SPREAD_SIGNAL_MAX_LAG_DAYS) {
        // The last known spread is carried over short gaps. A spread of exactly 0 counts as -1, so
        // this signal has no neutral value.
        d.structure = spread > 0 ? 1 : -1;
        digest.add(static_cast<std::uint64_t>(spread_day));
        digest.add(spread);
      }
    }
    if (input.contracts.empty() ? input.spreads.empty() : (!first_contract_day || lr.day_number < *first_contract_day))
      d.unreached |= 1u << static_cast<unsigned>(TrackSignal::structure);

    // One missing signal means no score, rather than a sum of two. Signals of 1, 1 and -1 give 1,
    // and the range is -3 to 3.
    if (d.seasonal && d.cot_hedge && d.structure) d.score = *d.seasonal + *d.cot_hedge + *d.structure;
    // The day's own values: a digest that matches the stored one means the stored row is right.
    for (const auto& v : {d.seasonal, d.cot_hedge, d.structure})
      digest.add(static_cast<std::uint64_t>(v ? *v + 2 : 0));
    for (std::size_t h = 0; h < TRACK_RECORD_HORIZONS.size(); ++h)
      d.moves[h] = move_pct(out.levels, i, static_cast<std::size_t>(TRACK_RECORD_HORIZONS[h]));
    // The forward moves are left out of the digest: they fill in as later bars arrive, while the
    // day's signals rest on what came before.
    d.inputs = digest.h;
    out.days.push_back(std::move(d));
  }
  return out;
}

std::optional<int> signal_of(const TrackRecordDay& day, TrackSignal which) {
  switch (which) {
    case TrackSignal::seasonal: return day.seasonal;
    case TrackSignal::cot_hedge: return day.cot_hedge;
    case TrackSignal::structure: return day.structure;
    case TrackSignal::score: return day.score;
  }
  return std::nullopt;
}

// Puts stored signals back on days the current inputs no longer reach, and returns how many days
// were restored. Days without an `unreached` bit keep their rebuilt values whatever is stored.
int keep_stored_days(MarketTrackRecord& market, const std::vector<StoredTrackDay>& stored) {
  std::map<std::string_view, const StoredTrackDay*> by_date;
  // The keys are views into `stored`, and for a repeated date the last entry wins.
  for (const auto& s : stored) by_date[s.date] = &s;
  int kept = 0;
  for (auto& d : market.days) {
    if (!d.unreached) continue;
    auto it = by_date.find(d.date);
    if (it == by_date.end()) continue;
    const StoredTrackDay& s = *it->second;
    bool lost = false;
    for (auto which : {TrackSignal::cot_hedge, TrackSignal::structure, TrackSignal::seasonal}) {
      const bool unreached = d.unreached & (1u << static_cast<unsigned>(which));
      // A temporary day lets signal_of read the stored row through the same selector as the
      // rebuilt one.
      TrackRecordDay as_stored;
      as_stored.seasonal = s.seasonal;
      as_stored.cot_hedge = s.cot_hedge;
      as_stored.structure = s.structure;
      lost = lost || (unreached && !signal_of(d, which) && signal_of(as_stored, which));
    }
    if (!lost) continue;
    // The whole stored set is copied, not just the lost signal, so that score and digest still
    // belong to the signals beside them. The moves stay as rebuilt.
    d.seasonal = s.seasonal;
    d.cot_hedge = s.cot_hedge;
    d.structure = s.structure;
    d.score = s.score;
    d.inputs = s.inputs;
    ++kept;
  }
  return kept;
}

// Cuts the days into runs of one value. Values 1, 1, 0, 1 give three episodes: 1 from index 0 with
// length 2, 0 at index 2 and 1 at index 3. A day without a value ends the run and opens none.
std::vector<Episode> signal_episodes(const std::vector<TrackRecordDay>& days, TrackSignal which) {
  std::vector<Episode> out;
  std::optional<int> cur;
  std::optional<core::Days> prev_day;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto v = signal_of(days[i], which);
    const auto day = core::parse_iso_date(days[i].date);
    // Too long a calendar break between two rows splits a run even when the value is the same on
    // both sides.
    const bool gap = day && prev_day && (*day - *prev_day).count() > TRACK_RECORD_EPISODE_MAX_GAP_DAYS;
    if (v && v == cur && !gap) {
      ++out.back().length;
    } else if (v) {
      // The episode is judged by the move from its first day alone, so a long run counts once and
      // not once per day.
      out.push_back(Episode{*v, i, 1, days[i].moves[TRACK_RECORD_JUDGED]});
    }
    cur = v;
    prev_day = day;
  }
  // first + length is the row just after the run. If no such row exists the episode reaches the
  // last day and is still open.
  for (auto& e : out) e.finished = e.first + e.length < days.size();
  return out;
}

// Wilson score interval for `k` successes in `n` trials; `n` must be positive, as it is a divisor.
// For 6 of 10 with z = 1.645 the centre term is 0.735, the half width 0.289 and the divisor 1.271,
// giving about 0.35 to 0.81.
std::pair<double, double> wilson_interval(int k, int n, double z) {
  const double nn = n;
  const double p = k / nn;
  const double z2 = z * z;
  const double centre = p + z2 / (2 * nn);
  const double half = z * std::sqrt(p * (1 - p) / nn + z2 / (4 * nn * nn));
  const double denom = 1 + z2 / nn;
  return {std::max(0.0, (centre - half) / denom), std::min(1.0, (centre + half) / denom)};
}

// `direction` is the sign the move should have for the value to have paid, or 0 for a value that
// predicts none. Open episodes are left out entirely.
SignalStats signal_stats(const std::vector<Episode>& episodes, int value, int direction) {
  SignalStats s;
  std::vector<double> moves;
  for (const auto& e : episodes) {
    if (e.value != value || !e.finished) continue;
    ++s.episodes;
    s.days += static_cast<int>(e.length);
    // A finished episode may still lack its move when the horizon runs past the last level. It
    // counts in `episodes` and `days` but not in `judged`.
    if (!e.move) continue;
    moves.push_back(*e.move);
    // A move of -2.5 with direction -1 gives 2.5 and pays. A move of 0 does not pay in either
    // direction.
    if (*e.move * direction > 0) ++s.paid;
  }
  s.judged = static_cast<int>(moves.size());
  if (!moves.empty()) {
    double sum = 0;
    for (double m : moves) sum += m;
    s.mean_move = sum / static_cast<double>(moves.size());
    std::sort(moves.begin(), moves.end());
    const std::size_t n = moves.size();
    // An even count averages the two middle moves: 1, 2, 4 and 9 give 3.
    s.median_move = n % 2 ? moves[n / 2] : (moves[n / 2 - 1] + moves[n / 2]) / 2;
  }
  // Values without a direction get mean and median only. The others get a share and interval once
  // enough episodes are judged, otherwise the flag that becomes the note in the JSON.
  if (direction != 0) {
    if (s.judged < TRACK_RECORD_MIN_EPISODES) {
      s.too_few = true;
    } else {
      s.share = static_cast<double>(s.paid) / s.judged;
      std::tie(s.low, s.high) = wilson_interval(s.paid, s.judged);
    }
  }
  return s;
}

namespace {

// A missing value is written as null, so it cannot be mistaken for a measured 0.
core::json rounded(const std::optional<double>& v, int decimals) {
  return v ? core::json(core::round_half_even(*v, decimals)) : core::json(nullptr);
}

}  // namespace

core::json to_json(const SignalStats& s) {
  core::json j = core::json::object();
  j["days"] = s.days;
  j["episodes"] = s.episodes;
  j["judged"] = s.judged;
  j["paid"] = s.paid;
  j["share"] = rounded(s.share, 4);
  j["low"] = rounded(s.low, 4);
  j["high"] = rounded(s.high, 4);
  j["mean_move"] = rounded(s.mean_move, 2);
  j["median_move"] = rounded(s.median_move, 2);
  j["note"] = s.too_few ? core::json(TRACK_RECORD_TOO_FEW) : core::json(nullptr);
  return j;
}

namespace {

struct ValueName {
  int value;
  const char* name;
};
constexpr ValueName SEASONAL_VALUES[] = {{1, "bullish"}, {-1, "bearish"}, {0, "neutral"}};
constexpr ValueName STRUCTURE_VALUES[] = {{1, "premium"}, {-1, "discount"}};
constexpr ValueName SCORE_VALUES[] = {{-3, "-3"}, {-2, "-2"}, {-1, "-1"}, {0, "0"},
                                     {1, "1"},   {2, "2"},   {3, "3"}};

// Episodes and day counts of one market (or all markets pooled), per signal.
struct Pool {
  // Indexed by the numeric value of TrackSignal. stats() names positions 0 to 3 directly, so the
  // enum order and the blocks there have to change together.
  std::array<std::vector<Episode>, 4> episodes;

  explicit Pool(const MarketTrackRecord& m) {
    for (std::size_t s = 0; s < 4; ++s) episodes[s] = signal_episodes(m.days, static_cast<TrackSignal>(s));
  }
  Pool() = default;

  // Episodes are cut per market before pooling, so none spans two markets. In the pooled lists
  // `first` no longer points into one day vector; signal_stats does not read it.
  void add(const Pool& other) {
    for (std::size_t s = 0; s < 4; ++s)
      episodes[s].insert(episodes[s].end(), other.episodes[s].begin(), other.episodes[s].end());
  }

  core::json stats() const {
    auto block = [&](std::size_t s, std::span<const ValueName> values) {
      core::json j = core::json::object();
      for (const auto& v : values) {
        // Reduces a value to its sign, so scores 3 and 1 both expect a rise, -2 a fall and 0
        // nothing.
        const int direction = (v.value > 0) - (v.value < 0);
        j[v.name] = to_json(signal_stats(episodes[s], v.value, direction));
      }
      return j;
    };
    core::json j = core::json::object();
    j["seasonal"] = block(0, SEASONAL_VALUES);
    j["cot_hedge"] = block(1, SEASONAL_VALUES);
    j["structure"] = block(2, STRUCTURE_VALUES);
    j["score"] = block(3, SCORE_VALUES);
    return j;
  }
};

// The record's own 3/3 periods: each episode of a score of +3 or -3, from its first day (entered
// at that day's close) to its last (left at that close; the latest day while it is open).
core::json three_three_moves(const MarketTrackRecord& m, const std::vector<Episode>& score_episodes) {
  core::json out = core::json::array();
  for (const auto& e : score_episodes) {
    if (e.value != 3 && e.value != -3) continue;
    const std::size_t from = e.first;
    // An open episode is measured to the latest day, while its `end` is written as null.
    const std::size_t to = e.finished ? e.first + e.length - 1 : m.days.size() - 1;
    core::json row = core::json::object();
    row["direction"] = e.value > 0 ? "bullish" : "bearish";
    row["start"] = m.days[from].date;
    row["end"] = e.finished ? core::json(m.days[to].date) : core::json(nullptr);
    std::optional<double> move;
    // A period of a single day has no later close to leave at, so its move is null.
    if (to > from && from < m.levels.size() && to < m.levels.size() && m.levels[from] > 0)
      move = (m.levels[to] / m.levels[from] - 1.0) * 100.0;
    row["move_pct"] = rounded(move, 2);
    // The product is positive when both signs agree: a score of -3 with levels falling from 100 to
    // 95.8 gives -4.2 times -3, so true. An unchanged level gives false.
    row["went_its_way"] = move ? core::json(*move * e.value > 0) : core::json(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

// The record's own last day: its date, its three signals in words, its score (null when a
// signal is missing) and the names of the missing signals.
core::json today_of(const MarketTrackRecord& m) {
  core::json t = core::json::object();
  const TrackRecordDay* d = m.days.empty() ? nullptr : &m.days.back();
  t["date"] = d ? core::json(d->date) : core::json(nullptr);
  auto word = [](const std::optional<int>& v, bool structure) -> core::json {
    if (!v) return nullptr;
    if (structure) return *v > 0 ? "premium" : "discount";
    return *v > 0 ? "bullish" : (*v < 0 ? "bearish" : "neutral");
  };
  t["seasonal"] = d ? word(d->seasonal, false) : core::json(nullptr);
  t["cot_hedge"] = d ? word(d->cot_hedge, false) : core::json(nullptr);
  t["structure"] = d ? word(d->structure, true) : core::json(nullptr);
  t["score"] = d && d->score ? core::json(*d->score) : core::json(nullptr);
  core::json missing = core::json::array();
  // Reads back the words just written, so a signal is listed as missing exactly when its field is
  // null.
  for (const char* k : {"seasonal", "cot_hedge", "structure"})
    if (t[k].is_null()) missing.push_back(k);
  t["missing"] = std::move(missing);
  return t;
}

}  // namespace

// Builds one entry per market and adds each market's episodes to a shared pool for the overall
// block. Markets without days still get an entry, with null dates and empty lists.
core::json track_record_document(const std::vector<MarketTrackRecord>& markets) {
  core::json doc = core::json::object();
  doc["horizons"] = TRACK_RECORD_HORIZONS;
  doc["judged_horizon"] = TRACK_RECORD_HORIZONS[TRACK_RECORD_JUDGED];
  doc["min_episodes"] = TRACK_RECORD_MIN_EPISODES;
  doc["interval"] = 0.9;
  core::json by_key = core::json::object();
  Pool all;
  for (const auto& m : markets) {
    const Pool own(m);
    all.add(own);
    core::json entry = core::json::object();
    entry["today"] = today_of(m);
    entry["first_day"] = m.days.empty() ? core::json(nullptr) : core::json(m.days.front().date);
    entry["stats"] = own.stats();
    // The scored days: [date, score, move 5, move 20, move 60].
    core::json days = core::json::array();
    for (const auto& d : m.days) {
      // Days lacking a signal are left out of the list, though the signals they do have still
      // count in the statistics above.
      if (!d.score) continue;
      core::json row = core::json::array({d.date, *d.score});
      for (const auto& mv : d.moves) row.push_back(rounded(mv, 2));
      days.push_back(std::move(row));
    }
    entry["days"] = std::move(days);
    entry["three_three"] = three_three_moves(m, own.episodes[static_cast<std::size_t>(TrackSignal::score)]);
    by_key[m.key] = std::move(entry);
  }
  doc["markets"] = std::move(by_key);
  core::json overall = core::json::object();
  overall["stats"] = all.stats();
  doc["all"] = std::move(overall);
  return doc;
}

}  // namespace orvanta::screener
