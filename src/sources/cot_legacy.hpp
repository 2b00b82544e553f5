// The CFTC's legacy weekly report file (comma-separated text, the producer/merchant cohort of
// physical markets), the fallback when the reporting service gives nothing.
#pragma once
#include <string_view>
#include <vector>

#include "sources/cot_rows.hpp"

namespace orvanta::core {
class HttpClient;
}

namespace orvanta::sources {

// The legacy weekly file; physical markets only. Throws std::runtime_error on a failed fetch.
CotSeriesMap fetch_cftc_cot_legacy_txt(core::HttpClient& client,
                                       const std::vector<CotMarket>& markets = catalogue_cot_markets());

namespace detail {
// How the legacy weekly file named its columns.
enum class LegacyLayout { Header, HeaderWithoutOpenInterest, ColumnOrder };
std::string_view legacy_layout_text(LegacyLayout layout);
// Rows of the legacy weekly file, header line or not (unfinished); `layout` tells which was
// found. A header without the open-interest column still gives rows, their oi null.
CotSeriesMap parse_cftc_legacy_txt(std::string_view text, const std::vector<CotMarket>& markets,
                                   LegacyLayout* layout = nullptr);
}  // namespace detail

}  // namespace orvanta::sources
