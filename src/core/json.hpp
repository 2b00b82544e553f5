// JSON text forms used by the data files and the API: one line with ", " between items and
// ": " after keys, non-ASCII written as it is, floats in their shortest round-trip form (an
// integral float keeps its ".0" so it reads back as a float), non-finite numbers as null.
#pragma once
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvanta::core {

using json = nlohmann::ordered_json;

void write_json(std::ostream& os, const json& value);
std::string dump_json(const json& value);
// Multi-line form with `indent` blanks per level (", " becomes "," at line ends).
std::string dump_json_indent(const json& value, int indent = 2);
// Appends the text write_json writes for `value`.
void append_json(std::string& out, const json& value);
// Appends the shortest round-trip text of a double (".0" kept, non-finite as "null").
void append_double(std::string& out, double v);
// The same text written at `p`, which has room for DOUBLE_TEXT_MAX characters; returns its end.
inline constexpr std::size_t DOUBLE_TEXT_MAX = 32;
char* write_double(char* p, double v);
void append_json_string(std::string& out, std::string_view s);

// Parses text; nullopt on any syntax error (never throws). The values are those nlohmann's parser
// builds (non-negative integers unsigned, negative ones signed, integers beyond 64 bits as floats,
// a repeated key in its first position with its last value); a faster reader builds them where
// available. Reading a std::string uses its spare capacity as the reader's padding and so saves a
// copy of the text when the string has room.
std::optional<json> parse_json(std::string_view text);
std::optional<json> parse_json(const std::string& text);
std::optional<json> parse_json(const char* text);

// Tolerant accessors for stored records: wrong types and missing keys give nullopt.
std::optional<double> get_number(const json& obj, std::string_view key);
// A whole number within long long's range; a fraction, an out-of-range or non-finite number and
// any non-number give nullopt (a stored "1e+300" must never reach an integer cast).
std::optional<long long> get_int(const json& obj, std::string_view key);
std::optional<std::string> get_string(const json& obj, std::string_view key);

// Checked double -> long long conversions for numbers read from outside input.
// `whole_int`: only a finite whole number inside the range; `truncated_int`: the fraction is
// dropped first (volumes sent as floats). Both give nullopt where a cast would be undefined.
std::optional<long long> whole_int(double d);
std::optional<long long> truncated_int(double d);
// A JSON integer, unsigned or float as a whole long long (nullopt beyond the range or not whole).
std::optional<long long> json_whole_int(const json& value);

}  // namespace orvanta::core
