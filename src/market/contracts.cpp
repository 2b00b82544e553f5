/*
 * Turns a market's listed delivery months into dated contract records with symbols, labels and
 * expiry, and serialises them to JSON. Two paths build chains: one walks forward from today and
 * drops expired contracts, the other covers a window around today and keeps them. Both look up the
 * market's expiry rule once, then pass it with each year and month to the same record builder.
 * Nothing is shared between calls; the current date is read from the system clock, and a caller
 * may pass its own date to the chain builders instead.
 */
#include "market/contracts.hpp"

#include <algorithm>
#include <cstdio>

#include "market/calendar.hpp"
#include "market/contract_specs.hpp"

namespace orvanta::market {
namespace {

using date::year_month_day;

// Months examined by next_contract_months before it gives up.
constexpr int MONTH_SCAN_LIMIT = 60;

std::string year_month_text(int year, int month) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", year, month);
  return buf;
}

// The second modulo keeps the result in 0-99 even for a negative year, as C++ remainders take the
// sign of the dividend. 2005 gives "05"; years a century apart give the same text.
std::string two_digit_year(int year) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", ((year % 100) + 100) % 100);
  return buf;
}

// An out-of-range month yields an empty string, not a one-character string holding NUL, which
// would embed a zero byte in the symbols.
std::string month_letter(int month) {
  const char c = month_code(month);
  return c ? std::string(1, c) : std::string();
}

std::optional<ExpiryRule> rule_of(const MarketConfig& cfg) {
  if (cfg.key.empty()) return std::nullopt;
  return expiry_rule_for(cfg.key);
}

// Takes the rule as an argument so that loops do not look it up for each month. When no expiry can
// be computed, expiry and expiry_month both stay unset.
ContractMonth contract_month(const MarketConfig& cfg, const std::optional<ExpiryRule>& rule,
                             int year, int month, std::optional<int> chain_index) {
  ContractMonth c;
  c.yf_symbol = build_yf_symbol(cfg.yf_root, cfg.yf_exchange, year, month);
  c.contract_symbol = build_contract_symbol(cfg.yf_root, year, month);
  c.chain_index = chain_index;
  c.label = std::string(month_name(month)) + " " + std::to_string(year);
  c.month_code = month_letter(month);
  c.year = year;
  c.month = month;
  c.delivery_month = year_month_text(year, month);
  c.delivery_month_label = c.label;
  if (auto e = compute_expiry(rule, year, month)) {
    c.expiry = core::iso(*e);
    // Keeps the year and month of the ISO date: "2025-06-20" gives "2025-06". This can differ from
    // the delivery month.
    c.expiry_month = c.expiry->substr(0, 7);
  }
  return c;
}

}  // namespace

// An absent chain_index leaves its key out, whereas an absent expiry or expiry_month is written as
// null, so readers find those two keys in every record.
core::json to_json(const ContractMonth& c) {
  core::json out = core::json::object();
  out["yf_symbol"] = c.yf_symbol;
  out["contract_symbol"] = c.contract_symbol;
  if (c.chain_index) out["chain_index"] = *c.chain_index;
  out["label"] = c.label;
  out["month_code"] = c.month_code;
  out["year"] = c.year;
  out["month"] = c.month;
  out["delivery_month"] = c.delivery_month;
  out["delivery_month_label"] = c.delivery_month_label;
  out["contract_type"] = c.contract_type;
  out["expiry_month"] = c.expiry_month ? core::json(*c.expiry_month) : core::json(nullptr);
  out["expiry"] = c.expiry ? core::json(*c.expiry) : core::json(nullptr);
  return out;
}

core::json contract_months_to_json(const std::vector<ContractMonth>& chain) {
  core::json out = core::json::array();
  for (const auto& c : chain) out.push_back(to_json(c));
  return out;
}

Days today_local() { return core::local_date(core::system_clock().now()); }

// Counts months from year 0, shifts, then splits back into year and month. The day is clamped to
// the target month's length: 2024-01-31 plus 1 gives index 24289, so year 2024, month 2, and the
// 29th.
Days add_months(Days d, int months) {
  const year_month_day ymd{d};
  const int index = static_cast<int>(ymd.year()) * 12 + static_cast<int>(unsigned(ymd.month())) -
                    1 + months;
  // Integer division truncates toward zero, so negative indexes need rounding down by hand. Index
  // -1 gives year -1 and month 12; plain division would give year 0 and month 0.
  const int y = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const int m = index - y * 12 + 1;
  const date::year_month_day_last end{date::year{y} / date::month{static_cast<unsigned>(m)} /
                                      date::last};
  const unsigned dd = std::min(unsigned(ymd.day()), unsigned(end.day()));
  return Days{date::year{y} / static_cast<unsigned>(m) / dd};
}

// The start month itself counts if listed, whatever the day. The scan limit ends the loop when
// nothing is listed, and also bounds the result: a market with one listed month gets at most 5
// entries, however large the count.
std::vector<std::pair<int, int>> next_contract_months(std::span<const int> listed, int count,
                                                      Days start) {
  std::vector<std::pair<int, int>> out;
  const year_month_day ymd{start};
  int year = static_cast<int>(ymd.year());
  int month = static_cast<int>(unsigned(ymd.month()));
  for (int examined = 0; examined < MONTH_SCAN_LIMIT; ++examined) {
    if (static_cast<int>(out.size()) >= count) break;
    if (std::find(listed.begin(), listed.end(), month) != listed.end()) {
      out.emplace_back(year, month);
    }
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
  return out;
}

std::vector<std::pair<int, int>> next_contract_months(std::span<const int> listed, int count) {
  return next_contract_months(listed, count, today_local());
}

// For root "CL", exchange "NYM" and June 2025 the result is "CLM25.NYM".
std::string build_yf_symbol(std::string_view root, std::string_view exchange, int year,
                            int month) {
  return build_contract_symbol(root, year, month) + "." + std::string(exchange);
}

std::string build_contract_symbol(std::string_view root, int year, int month) {
  return std::string(root) + month_letter(month) + two_digit_year(year);
}

ContractMonth make_contract_month(const MarketConfig& cfg, int year, int month,
                                  std::optional<int> chain_index) {
  return contract_month(cfg, rule_of(cfg), year, month, chain_index);
}

std::vector<ContractMonth> build_contract_list(const MarketConfig& cfg, int count,
                                               std::optional<Days> today) {
  std::vector<ContractMonth> out;
  if (count <= 0) return out;
  const Days now = today.value_or(today_local());
  const auto rule = rule_of(cfg);
  // Asks for 12 spare months because expired ones are dropped below; without them the chain could
  // fall short of count. It can still be shorter when the month scan runs out. A contract without
  // a computed expiry is kept.
  for (auto [year, month] : next_contract_months(cfg.contract_months, count + 12, now)) {
    auto expiry = compute_expiry(rule, year, month);
    if (expiry && *expiry < now) continue;  // expired; a contract expiring today stays
    out.push_back(contract_month(cfg, rule, year, month, std::nullopt));
    if (static_cast<int>(out.size()) >= count) break;
  }
  return out;
}

std::vector<ContractMonth> build_contract_candidates(const MarketConfig& cfg, int count,
                                                     std::optional<Days> today) {
  return build_contract_list(cfg, count, today);
}

// Expired contracts stay in, since the window reaches into the past. Both end months are included:
// from 2024-06-15 with 24 back and 18 forward it runs from 2022-06 to 2025-12, 43 months. The walk
// is oldest first, so reaching max_contracts cuts off the latest months.
std::vector<ContractMonth> build_total_volume_contract_candidates(const MarketConfig& cfg,
                                                                  int lookback_months,
                                                                  int forward_months,
                                                                  int max_contracts,
                                                                  std::optional<Days> today) {
  std::vector<ContractMonth> out;
  if (cfg.yf_root.empty() || cfg.yf_exchange.empty() || cfg.contract_months.empty()) return out;
  const Days now = today.value_or(today_local());
  const auto rule = rule_of(cfg);
  const Days start = add_months(now, -lookback_months);
  const Days end = add_months(now, forward_months);
  const year_month_day s{start};
  // Starting on the 1st keeps the end month in range whatever day end falls on, and stops day
  // clamping from shifting the cursor as it steps.
  Days cursor = Days{s.year() / s.month() / 1};
  while (cursor <= end && static_cast<int>(out.size()) < max_contracts) {
    const year_month_day c{cursor};
    const int year = static_cast<int>(c.year());
    const int month = static_cast<int>(unsigned(c.month()));
    if (cfg.contract_months.contains(month)) {
      // The size before the push becomes the index, so kept contracts are numbered 0, 1, 2 without
      // gaps for unlisted months.
      out.push_back(contract_month(cfg, rule, year, month, static_cast<int>(out.size())));
    }
    cursor = add_months(cursor, 1);
  }
  return out;
}

}  // namespace orvanta::market
