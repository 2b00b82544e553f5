#pragma once
#include <optional>
#include <string_view>

namespace orvanta::core {

// The one rounding rule for every stored or served price: 4 decimals from 1 up, 6 decimals
// from 0.01, 8 below; exact ties go to the even digit.
double round_price(double value);

// Rounds `value` to `decimals` places by its exact binary value (2.675 is stored as
// 2.67499999... and becomes 2.67); only exact ties go to the even digit.
double round_half_even(double value, int decimals);

// A decimal number read the same way whatever the process locale (std::from_chars, never the C
// library's locale-dependent readers): an optional sign, digits with a point, an optional
// exponent, and nothing else around it. nullopt for anything else, out-of-range values,
// infinities and NaN.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace orvanta::core
