// Requests to the CFTC: the shared HTTPS client, the query of one reporting-service dataset, the
// three datasets combined by category preference, and the once-per-process COT fetch that falls
// back to the legacy weekly file.
// Thread safety: the shared client is built once on first use; the fetched map is stored once
// under a lock (fetched on the main thread before any worker reads it) and not changed after.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "sources/cot_datasets.hpp"
#include "sources/cot_rows.hpp"

namespace orvanta::core {
class HttpClient;
}

namespace orvanta::sources {

inline constexpr int CFTC_ROW_LIMIT = 50000;
inline constexpr double CFTC_TIMEOUT_SECONDS = 30.0;
inline constexpr std::string_view CFTC_USER_AGENT = "Mozilla/5.0";

// The one client for every request to the CFTC and the BIS, built on first use.
core::HttpClient& https_context();

// One dataset for `codes`; code -> finished series. Throws std::runtime_error when the request
// fails or the answer is not a JSON array of rows (429, HTML challenge page, ...).
CotSeriesMap fetch_cftc_dataset(core::HttpClient& client, const CftcDataset& dataset,
                                const std::vector<std::string>& codes);
// The three datasets combined by category preference.
CotSeriesMap fetch_cftc_cot_api(core::HttpClient& client,
                                const std::vector<CotMarket>& markets = catalogue_cot_markets());
// API, else the legacy file; fetched once per process, later calls answer the same map.
const CotSeriesMap& fetch_cftc_cot();
const CotSeriesMap& fetch_cftc_cot(core::HttpClient& client,
                                   const std::vector<CotMarket>& markets = catalogue_cot_markets());

namespace detail {
// GET with the given User-Agent and timeout; the body cleaned to UTF-8. Throws
// std::runtime_error with the transport error or "HTTP {status}" when the answer is not 2xx.
std::string get_public_text(core::HttpClient& client, const std::string& url, std::string_view user_agent,
                            double timeout_seconds);
// An answer whose first non-blank character opens a tag (an error or challenge page).
bool looks_like_html(std::string_view body);
// Forgets the map fetch_cftc_cot keeps for the process (tests).
void forget_fetched_cot();
}  // namespace detail

}  // namespace orvanta::sources
