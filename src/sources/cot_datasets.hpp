// The three datasets of the CFTC public reporting service (resource, trader group, position
// columns), which of them each market category prefers, and how one dataset's answer maps to COT
// rows.
#pragma once
#include <array>
#include <string_view>
#include <vector>

#include "sources/cot_rows.hpp"

namespace orvanta::sources {

struct CftcDataset {
  std::string_view id;           // resource path on the reporting service
  std::string_view name;
  std::string_view label;
  std::string_view long_field;
  std::string_view short_field;
};

inline constexpr std::array<CftcDataset, 3> CFTC_DATASETS{{
    {"72hh-3qpy", "Disaggregated Futures Only", "Producer/Merchant Net", "prod_merc_positions_long",
     "prod_merc_positions_short"},
    {"gpe5-46if", "TFF Futures Only", "Leveraged Funds Net", "lev_money_positions_long",
     "lev_money_positions_short"},
    {"6dca-aqww", "Legacy Futures Only", "Commercial Net", "comm_positions_long_all",
     "comm_positions_short_all"},
}};

inline constexpr std::string_view DISAGGREGATED = "Disaggregated Futures Only";
inline constexpr std::string_view TFF = "TFF Futures Only";
inline constexpr std::string_view LEGACY = "Legacy Futures Only";
inline constexpr std::string_view LEGACY_TXT = "Legacy TXT";

struct CftcPreference {
  std::string_view category;
  std::array<std::string_view, 2> datasets;
};
inline constexpr std::array<CftcPreference, 8> CFTC_CATEGORY_PREFERENCE{{
    {"Energy", {DISAGGREGATED, LEGACY}},
    {"Metals", {DISAGGREGATED, LEGACY}},
    {"Agriculture", {DISAGGREGATED, LEGACY}},
    {"Softs", {DISAGGREGATED, LEGACY}},
    {"Livestock/Dairy", {DISAGGREGATED, LEGACY}},
    {"Indices", {LEGACY, TFF}},
    {"Bonds", {LEGACY, TFF}},
    {"Currencies", {LEGACY, TFF}},
}};
inline constexpr std::array<std::string_view, 3> DEFAULT_CFTC_PREFERENCE{DISAGGREGATED, TFF, LEGACY};

// The category's datasets: its preferred ones, then the rest in CFTC_DATASETS order.
std::vector<CftcDataset> dataset_order_for(std::string_view category);

namespace detail {
// Rows of one dataset answer (unfinished).
CotSeriesMap parse_cftc_dataset_rows(const CftcDataset& dataset, const json& rows);
}  // namespace detail

}  // namespace orvanta::sources
