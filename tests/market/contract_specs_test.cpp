/*
 * Checks the contract specifications that go with the market catalogue: one entry per market in
 * the same order, expiry rules stored as data apart from the displayed text, and a public JSON
 * view without the session hours. Lookups by key feed the JSON conversions, whose output is
 * compared as exact text, so member order is part of what is tested. Unknown keys have to give
 * empty results at each level, from the pointer lookup to the public view.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"

using namespace orvanta::market;
using orvanta::core::dump_json;
using orvanta::core::json;

TEST(ContractSpecs, OneEntryPerMarketInCatalogueOrder) {
  // Equal sizes make it valid to walk both tables with one index in the loop below.
  ASSERT_EQ(CONTRACT_SPECS.size(), COMMODITIES.size());
  std::set<std::string_view> urls;
  for (std::size_t i = 0; i < COMMODITIES.size(); ++i) {
    const auto& entry = CONTRACT_SPECS[i];
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_EQ(entry.key, COMMODITIES[i].key);
    const ContractSpec& s = entry.spec;
    EXPECT_TRUE(s.known());
    // Later tests dereference expiry_rule without checking it, so they count on each entry having
    // one.
    ASSERT_TRUE(s.expiry_rule.has_value());
    EXPECT_FALSE(s.exchange.empty() || s.tick.empty() || s.contract_size.empty() ||
                 s.expiration.empty() || s.trading_hours.empty());
    // The link goes to the named exchange's own site, one page per market.
    if (s.source == "CME") {
      EXPECT_TRUE(s.source_url.starts_with("https://www.cmegroup.com/markets/"));
    } else {
      EXPECT_EQ(s.source, "ICE");
      EXPECT_TRUE(s.source_url.starts_with("https://www.ice.com/products/"));
    }
    // insert reports false for a value already present, so two markets sharing a page fail here.
    EXPECT_TRUE(urls.insert(s.source_url).second);
    // Five characters fit a zero-padded time such as "01:00"; "1:00" would be too short.
    EXPECT_EQ(s.hours_session.start.size(), 5u);
    EXPECT_EQ(s.hours_session.end.size(), 5u);
    EXPECT_FALSE(s.hours_session.tz.empty());
  }
}

// The display text and the rule may disagree, and code that computes dates has to use the rule.
// Feeder cattle is shown as the last Thursday, yet its rule is the last business day of the
// delivery month, with n equal to 1.
TEST(ContractSpecs, RuleIsIndependentOfTheDisplayedWording) {
  const ContractSpec& feeder = contract_spec("feeder_cattle");
  EXPECT_EQ(feeder.expiration, "Last Thursday of the delivery month (with exceptions)");
  EXPECT_EQ(dump_json(to_json(*feeder.expiry_rule)),
            R"({"kind": "nth_last_bd_of_delivery", "params": {"n": 1}})");
  for (auto key : {"bitcoin", "ethereum"}) {
    const ContractSpec& s = contract_spec(key);
    EXPECT_TRUE(s.expiration.starts_with("Last Friday of the contract month")) << key;
    EXPECT_EQ(s.expiry_rule->kind, "nth_last_bd_of_delivery");
    // The default passed here is 0, so a result of 1 can only come from the stored parameter.
    EXPECT_EQ(s.expiry_rule->param("n", 0), 1);
  }
  const ContractSpec& milk = contract_spec("class_iii_milk");
  EXPECT_EQ(milk.expiry_rule->kind, "last_bd_of_prev_month");
  // The default differs from the expected value on purpose: 0 shows that k is stored, since a
  // missing k would give 1.
  EXPECT_EQ(milk.expiry_rule->param("k", 1), 0);
}

TEST(ContractSpecs, SharedTradingHoursTexts) {
  EXPECT_EQ(CME_ENERGY_HOURS, CME_METALS_HOURS);
  EXPECT_EQ(contract_spec("wti_crude").trading_hours, CME_ENERGY_HOURS);
  EXPECT_EQ(contract_spec("gold").trading_hours, CME_METALS_HOURS);
  EXPECT_EQ(contract_spec("corn").trading_hours, CBOT_AG_HOURS);
  // A bond market uses the energy text, so editing that constant changes the hours shown beyond
  // the energy markets.
  EXPECT_EQ(contract_spec("zb_tbond").trading_hours, CME_ENERGY_HOURS);
  EXPECT_EQ(contract_spec("brent_crude").trading_hours, "ICE: New York 20:00-18:00 ET");
  EXPECT_EQ(contract_spec("usdx").trading_hours,
            "ICE: Sun-Fri 20:00-17:00 ET, daily pause 17:00-20:00 ET");
}

TEST(ContractSpecs, PublicViewHasExactlyTheEightDisplayFields) {
  const json view = public_spec_json("es_sp500");
  std::vector<std::string> keys;
  // Collected into a vector so that the comparison checks the order of the members as well as
  // their names.
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exchange", "tick", "contract_size", "expiration",
                                            "trading_hours", "source", "source_url",
                                            "expiry_rule"}));
  EXPECT_EQ(view["contract_size"], "$50 × S&P 500 Index");
  EXPECT_EQ(dump_json(view["expiry_rule"]),
            R"({"kind": "nth_weekday_of_delivery", "params": {"weekday": 4, "n": 3}})");
  // A rule without parameters still carries an empty mapping.
  EXPECT_EQ(dump_json(public_spec_json("corn")["expiry_rule"]),
            R"({"kind": "bd_before_15th_of_delivery", "params": {}})");
  // The full record keeps the private session hours.
  EXPECT_EQ(dump_json(to_json(contract_spec("brent_crude"))["hours_session"]),
            R"({"start": "01:00", "end": "23:00", "tz": "Europe/London", "note": "ICE London"})");
  // Repeats the check for each market, because a single sample would not show a private field
  // leaking from another entry.
  for (const auto& entry : CONTRACT_SPECS) {
    const json v = public_spec_json(entry.key);
    EXPECT_EQ(v.size(), 8u) << entry.key;
    EXPECT_FALSE(v.contains("hours_session")) << entry.key;
  }
}

TEST(ContractSpecs, PublicViewDropsEveryPrivateKeyAndKeepsTheRest) {
  // The view removes private names and does not pick from a list of allowed ones: "extra" passes
  // through, while the three hours keys go whether they hold an array, an object or a number.
  const json stored = json::parse(
      R"({"exchange": "X", "hours_windows": [], "extra": 1, "hours_session": {}, "hours_pauses": 2})");
  EXPECT_EQ(dump_json(public_spec_view(stored)), R"({"exchange": "X", "extra": 1})");
  // Input that is not an object, such as an array or null, gives an empty object and no error.
  EXPECT_EQ(public_spec_view(json::array()), json::object());
  EXPECT_EQ(public_spec_view(json()), json::object());
}

TEST(ContractSpecs, UnknownKeyIsAnEmptyRecord) {
  EXPECT_EQ(find_contract_spec("palladium"), nullptr);
  EXPECT_FALSE(contract_spec("palladium").known());
  EXPECT_FALSE(contract_spec("palladium").expiry_rule.has_value());
  EXPECT_FALSE(expiry_rule_for("palladium").has_value());
  // An unknown market gives an object with no members, not one with eight blank fields.
  EXPECT_EQ(public_spec_json("palladium"), json::object());
}

// A stored value wins over the default given by the caller: weekday stays 2 although 4 is offered.
// The default is used when the name is absent, including when the rule has no parameters at all.
TEST(ExpiryRule, ParamsFallBackToTheGivenDefault) {
  const ExpiryRule rule{"nth_weekday_of_delivery", {{"weekday", 2}}};
  EXPECT_EQ(rule.param("weekday", 4), 2);
  EXPECT_EQ(rule.param("n", 3), 3);
  EXPECT_EQ(ExpiryRule{"x"}.param("n", 7), 7);
}
