// Reading the text answers of the public sources: UTF-8 clean-up and comma-separated values
// with quoted fields (commas, doubled quotes and line breaks inside quotes).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::sources {

using CsvRow = std::vector<std::string>;

// Records of `text`; CRLF and LF both end a record, blank lines are skipped.
std::vector<CsvRow> parse_csv(std::string_view text);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence removed.
std::string drop_invalid_utf8(std::string_view bytes);


// The whole trimmed text read as a finite decimal number, else nothing.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace orvanta::sources
