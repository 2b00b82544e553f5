/*
 * Rounds doubles to a number of decimals and reads decimal text strictly. Rounding works on the
 * printed digits instead of scaling by a power of ten, which would add a binary error of its own.
 * Both paths end in parse_double, so the locale has no influence on either.
 */
#include "core/price.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "core/numbers.hpp"

namespace orvanta::core {

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Exact decimal expansion of the binary value, so ties are only real ties.
  char buf[512];
  // With 8 decimals the longest double takes 349 characters (sign, 309 digits, point, 38
  // decimals), so it fits the buffer; a result that does not fit returns the value unrounded.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals + 30);
  if (res.ec != std::errc()) return value;
  std::string text(buf, res.ptr);
  bool neg = !text.empty() && text[0] == '-';
  if (neg) text.erase(0, 1);
  auto dot = text.find('.');
  std::string ip = text.substr(0, dot);
  std::string fp = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  std::string kept = fp.substr(0, decimals);
  std::string rest = fp.substr(decimals);
  std::string digits = ip + kept;
  bool round_up = false;
  if (!rest.empty()) {
    if (rest[0] > '5') round_up = true;
    else if (rest[0] == '5') {
      bool beyond = rest.find_first_not_of('0', 1) != std::string::npos;
      if (beyond) round_up = true;
      else round_up = ((digits.back() - '0') % 2) == 1;
    }
  }
  if (round_up) {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0) {
      if (digits[i] == '9') { digits[i] = '0'; --i; }
      else { ++digits[i]; break; }
    }
    // A carry out of the top digit needs a new one: 9.99996 to 4 decimals turns "99999" into
    // "100000", read as 10.0000.
    if (i < 0) digits.insert(digits.begin(), '1');
  }
  std::string out = digits.substr(0, digits.size() - decimals);
  if (decimals > 0) out += "." + digits.substr(digits.size() - decimals);
  double r = 0;
  parse_double(out.data(), out.data() + out.size(), r);
  return neg ? -r : r;
}

std::optional<double> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would be read as -5 once the plus is gone.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto res = parse_double(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

double round_price(double value) {
  if (!std::isfinite(value)) return value;
  const double a = std::fabs(value);
  const int decimals = a >= 1.0 ? 4 : (a >= 0.01 ? 6 : 8);
  return round_half_even(value, decimals);
}

}  // namespace orvanta::core
