// Locale-independent reading of a floating-point number, as std::from_chars does. Some standard
// libraries (libc++ before its floating-point from_chars, as Apple ships it) lack that overload;
// there the number is read through the classic "C" locale instead, with the same rules: no
// leading blank or '+', the longest prefix that forms a number, out of range reported.
#pragma once
#include <charconv>

namespace orvanta::core {

std::from_chars_result parse_double(const char* first, const char* last, double& out);

}  // namespace orvanta::core
