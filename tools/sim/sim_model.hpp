// The simulator's market data: deterministic, seeded per symbol, computed on demand from a few
// closed-form functions over one cached random path per market. Every single contract of the
// catalogue is priced from its listing to its computed expiry; continuous symbols settle on
// the nearest contract; weekly COT positions and central-bank policy rates come from the same
// seed. Nothing here knows about HTTP.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "market/catalogue.hpp"

namespace orvanta::sim {

using core::Days;

// splitmix64 step: the one hash every random figure of the simulator comes from.
std::uint64_t mix64(std::uint64_t x);
std::uint64_t hash_text(std::string_view text, std::uint64_t seed = 0);

// The simulator's notion of "now": a fixed instant or the system clock (so faketime works).
class SimClock {
 public:
  double now() const;
  void set_fixed(std::optional<double> epoch);
  std::optional<double> fixed() const;

 private:
  mutable std::mutex mu_;
  std::optional<double> fixed_;
};

// One daily bar as Yahoo would send it: `stamp` is the epoch second of the bar (00:00 local,
// 09:30 local on half days, the current instant on a forming bar). `null_bar` means every
// array holds null at this stamp.
struct SimBar {
  Days date;
  double stamp = 0;
  double open = 0, high = 0, low = 0, close = 0;
  std::optional<long long> volume;
  bool null_bar = false;
  bool forming = false;
};

// One contract of a market: delivery month, computed last trading day, listing day.
struct SimContract {
  int year = 0;
  int month = 0;
  Days expiry;
  Days listed;
};

enum class SymbolKind { Continuous, Contract, CashIndex };

class MarketSim;

struct SymbolInfo {
  std::string symbol;
  SymbolKind kind = SymbolKind::Continuous;
  const MarketSim* market = nullptr;
  int contract_index = -1;  // into MarketSim::contracts() for SymbolKind::Contract
};

// Exchange-side facts a Yahoo answer carries about a symbol.
struct ExchangeInfo {
  std::string exchange_name;       // "NYM"
  std::string full_exchange_name;  // "NY Mercantile"
  std::string timezone_name;       // "America/New_York"
  std::string currency;            // "USD", or "USX" for US cents
  std::string instrument_type;     // "FUTURE" or "INDEX"
};

class MarketSim {
 public:
  // `diverge_after`: a second world, the same as the first up to that day and with a different
  // random path after it (later prices, and the COT positions that follow them).
  MarketSim(const market::MarketConfig& cfg, std::uint64_t seed, std::optional<Days> diverge_after = std::nullopt);

  const market::MarketConfig& config() const { return cfg_; }
  const std::vector<SimContract>& contracts() const { return contracts_; }
  ExchangeInfo exchange() const;
  Days history_start() const { return history_start_; }

  // Index of the nearest contract whose expiry is on or after `d` (-1 if none).
  int nearest_contract(Days d) const;
  // Index of the contract that leads by volume on `d` (the next one during the roll window).
  int lead_contract(Days d) const;

  // Settlement price of contract `ci` on day `d` (tick-rounded, float noise as Yahoo sends).
  double contract_close(int ci, Days d) const;
  // Cash index level (the US Dollar Index proxy) on day `d`.
  double spot_close(Days d) const;
  // Log deviation of the market's spot from its base level on `d` (drives COT positioning).
  double spot_deviation(Days d) const;

  // Bars of a symbol for sessions in [from, to] (inclusive dates) as of `now`; a bar for the
  // current New York session before 17:30 is the forming one, stamped `now`.
  std::vector<SimBar> bars(const SymbolInfo& sym, Days from, Days to, double now) const;
  // The newest bar of a symbol as of `now` (forming or settled), with the one before it.
  struct LastBars {
    std::optional<SimBar> last;
    std::optional<SimBar> previous;
  };
  LastBars last_bars(const SymbolInfo& sym, double now) const;

  // Typical daily volume of the front contract.
  double base_volume() const { return base_volume_; }

 private:
  struct Params {
    double base_price = 100;
    double daily_vol = 0.015;
    double season_a1 = 0, season_p1 = 0, season_a2 = 0, season_p2 = 0;
    double basis_mean = 0, basis_amp = 0.05, basis_period = 700, basis_phase = 0;
  };
  const std::vector<double>& path() const;
  double spot_log(Days d) const;
  double fut_price_raw(int ci, Days d) const;
  double finish_price(double raw) const;
  std::optional<SimBar> contract_bar(int ci, Days d, double now, Days today, bool forming) const;
  std::optional<SimBar> index_bar(Days d, double now, bool forming) const;
  long long contract_volume(int ci, Days d) const;
  int traded_depth() const;
  double stamp_for(Days d) const;

  const market::MarketConfig& cfg_;
  std::uint64_t seed_;
  std::optional<Days> diverge_after_;
  Params p_;
  double base_volume_ = 50000;
  Days history_start_;
  std::vector<SimContract> contracts_;
  mutable std::once_flag path_once_;
  mutable std::vector<double> path_;
};

// The whole simulated world: every market of the catalogue, symbol lookup, COT and BIS data.
class World {
 public:
  explicit World(std::uint64_t seed, std::optional<Days> diverge_after = std::nullopt);
  std::uint64_t seed() const { return seed_; }

  // Resolves a Yahoo symbol: continuous "CL=F", the cash index "DX-Y.NYB", or a listed single
  // contract "CLZ26.NYM" that exists (is listed, priced and not purged) as of `today`.
  std::optional<SymbolInfo> resolve(std::string_view symbol, Days today) const;
  const std::vector<std::unique_ptr<MarketSim>>& markets() const { return markets_; }
  const MarketSim* market_by_cftc_code(std::string_view code) const;

 private:
  std::uint64_t seed_;
  std::vector<std::unique_ptr<MarketSim>> markets_;
};

// New York calendar date and minutes since midnight of an instant.
struct NyTime {
  Days date;
  int minutes = 0;
};
NyTime ny_time(double epoch);
// True when the New York session of `date` is still forming at `now` (weekday before 17:30).
bool session_forming(Days date, double now);
// Days of the Yahoo exchange suffix's zone.
std::string zone_of_suffix(std::string_view suffix);

// ---- Commitments of Traders -----------------------------------------------------------------
struct CotWeek {
  Days report_date;
  long long open_interest = 0;
  long long prod_long = 0, prod_short = 0;      // disaggregated producer/merchant
  long long swap_long = 0, swap_short = 0, swap_spread = 0;
  long long mm_long = 0, mm_short = 0, mm_spread = 0;
  long long other_long = 0, other_short = 0, other_spread = 0;
  long long nonrept_long = 0, nonrept_short = 0;
  long long comm_long = 0, comm_short = 0;      // legacy commercial
  long long noncomm_long = 0, noncomm_short = 0, noncomm_spread = 0;
  long long dealer_long = 0, dealer_short = 0;  // TFF
  long long asset_long = 0, asset_short = 0;
  long long lev_long = 0, lev_short = 0;
  long long dealer_spread = 0, asset_spread = 0, lev_spread = 0;
  long long tff_other_long = 0, tff_other_short = 0, tff_other_spread = 0;  // TFF other reportables
  int traders_total = 0;
};
// Report Tuesdays whose release (the Friday after at 15:45 New York time, the Monday after when
// that Friday is a holiday) is out at `now`, from `first` on, ascending.
std::vector<Days> released_report_dates(Days first, double now);
CotWeek cot_week(const MarketSim& m, Days report_date);

// ---- Central-bank policy rates --------------------------------------------------------------
// The decisions of a BIS reference area up to `until`: (first day of the level, level in
// percent), ascending, starting with the level in force on 2010-01-01. Empty for an unknown area.
std::vector<std::pair<Days, double>> rate_schedule(std::string_view area, Days until,
                                                   std::uint64_t seed);
// The policy rate of a BIS reference area on `d` (nullopt for an unknown area).
std::optional<double> policy_rate(std::string_view area, Days d, std::uint64_t seed);
inline constexpr std::string_view BIS_AREAS[] = {"US", "GB", "XM", "JP", "CH", "AU", "CA", "NZ"};
std::string bis_area_label(std::string_view area);

}  // namespace orvanta::sim
