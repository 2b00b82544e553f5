// Small text helpers shared by every layer.
#pragma once
#include <string>
#include <string_view>

namespace orvanta::core {

// `text` without leading and trailing ASCII white space (blank, tab, newline, return, form
// feed, vertical tab: what C's isspace accepts in the "C" locale).
std::string_view strip(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace orvanta::core
