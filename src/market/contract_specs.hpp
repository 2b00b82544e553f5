// Contract specifications: what the dashboard displays about each market's contract, plus the
// machine-readable expiry rule the exchange calendar turns into last trading days, and the
// private session hours. One entry per catalogue market, in catalogue order.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "market/catalogue.hpp"

namespace orvanta::market {

// One named integer parameter of an expiry rule.
struct ExpiryParam {
  std::string_view name;
  int value = 0;
};

// How a contract's last trading day follows from its delivery month: `kind` names the rule
// (see compute_expiry), `params` its integer parameters in their written order.
struct ExpiryRule {
  std::string_view kind;
  std::array<ExpiryParam, 4> params{};
  std::size_t param_count = 0;

  constexpr ExpiryRule() = default;
  constexpr ExpiryRule(std::string_view k, std::initializer_list<ExpiryParam> ps = {}) : kind(k) {
    for (const auto& p : ps) {
      if (param_count < params.size()) params[param_count++] = p;
    }
  }
  // The value of parameter `name`, or `fallback` when the rule does not carry it.
  constexpr int param(std::string_view name, int fallback) const {
    for (std::size_t i = 0; i < param_count; ++i) {
      if (params[i].name == name) return params[i].value;
    }
    return fallback;
  }
};

// Regular trading session in the exchange's local time ("HH:MM" texts, zone name, remark).
struct HoursSession {
  std::string_view start;
  std::string_view end;
  std::string_view tz;
  std::string_view note;
};

struct ContractSpec {
  std::string_view exchange;
  std::string_view tick;
  std::string_view contract_size;
  std::string_view expiration;
  std::string_view trading_hours;
  std::string_view source;      // "CME" or "ICE"
  std::string_view source_url;  // the exchange's contract-specification page
  std::optional<ExpiryRule> expiry_rule;
  HoursSession hours_session;

  // False for the empty record answered for an unknown key.
  constexpr bool known() const { return !exchange.empty() || expiry_rule.has_value(); }
};

// Shared trading-hours texts.
inline constexpr std::string_view CME_ENERGY_HOURS =
    "CME Globex: Sun-Fri 18:00-17:00 ET, daily pause 17:00-18:00 ET";
inline constexpr std::string_view CME_METALS_HOURS =
    "CME Globex: Sun-Fri 18:00-17:00 ET, daily pause 17:00-18:00 ET";
inline constexpr std::string_view CBOT_AG_HOURS =
    "CME Globex: Sun-Fri 20:00-08:45 ET and Mon-Fri 09:30-14:20 ET";

// Spec keys internal to the system, never written into a dashboard data file.
inline constexpr std::array<std::string_view, 3> SPEC_PRIVATE_KEYS{"hours_windows", "hours_session",
                                                                   "hours_pauses"};

struct ContractSpecEntry {
  std::string_view key;
  ContractSpec spec;
};

// One entry per catalogue market, same keys, same order.
extern const std::array<ContractSpecEntry, MARKET_COUNT> CONTRACT_SPECS;

// The contract record of `key`, or nullptr when there is none.
const ContractSpec* find_contract_spec(std::string_view key);
// The contract record of `key`, or an empty record (no expiry rule) when there is none.
const ContractSpec& contract_spec(std::string_view key);
// The expiry rule of `key`, or nullopt when the market has no spec or no rule.
std::optional<ExpiryRule> expiry_rule_for(std::string_view key);

// {"kind": ..., "params": {name: value, ...}} with params in their written order.
core::json to_json(const ExpiryRule& rule);
// Every field in order: exchange, tick, contract_size, expiration, trading_hours, source,
// source_url, expiry_rule (omitted when absent), hours_session {start, end, tz, note}.
core::json to_json(const ContractSpec& spec);
// A copy of a spec object without the keys of SPEC_PRIVATE_KEYS (non-objects come back as {}).
core::json public_spec_view(const core::json& spec);
// The public view of `key`'s spec as written into the dashboard files: exactly exchange, tick,
// contract_size, expiration, trading_hours, source, source_url, expiry_rule; {} when the market
// has no spec.
core::json public_spec_json(std::string_view key);

}  // namespace orvanta::market
