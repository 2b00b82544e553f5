/*
 * Reads one floating-point number from a character range and reports the outcome the way
 * from_chars does, with `out` left untouched on failure. Where the library has the overload, the
 * call is simply forwarded; otherwise the extent of the number is found by hand, and just that
 * text goes to a stream.
 */
#include "core/numbers.hpp"

#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>

namespace orvanta::core {

#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L

std::from_chars_result parse_double(const char* first, const char* last, double& out) {
  return std::from_chars(first, last, out);
}

#else

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::from_chars_result parse_double(const char* first, const char* last, double& out) {
  // The longest prefix of the form -?digits[.digits][e[+-]digits] with a digit in the mantissa.
  const char* p = first;
  if (p < last && *p == '-') ++p;
  const char* mantissa = p;
  while (p < last && is_digit(*p)) ++p;
  bool digits = p > mantissa;
  if (p < last && *p == '.') {
    const char* frac = ++p;
    while (p < last && is_digit(*p)) ++p;
    // Digits on either side of the point are enough: "5." and ".5" are numbers, "." and "-" are
    // not.
    digits = digits || p > frac;
  }
  if (!digits) return {first, std::errc::invalid_argument};
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < last && (*q == '+' || *q == '-')) ++q;
    const char* exp = q;
    while (q < last && is_digit(*q)) ++q;
    // An exponent counts only with a digit in it: for "2e+" the value is 2 and the returned
    // pointer stays at the 'e'.
    if (q > exp) p = q;
  }
  std::istringstream in(std::string(first, p));
  in.imbue(std::locale::classic());
  double v = 0;
  in >> v;
  if (in.fail() || !std::isfinite(v)) return {p, std::errc::result_out_of_range};
  out = v;
  return {p, std::errc()};
}

#endif

}  // namespace orvanta::core
