#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

using namespace orvanta::core;

TEST(Text, StripAndAsciiLower) {
  const std::pair<std::string_view, std::string_view> strip_cases[] = {
      {"  a b \t\r\n", "a b"}, {"\f\v067\v", "067"}, {" \n ", ""}, {"", ""}, {"x", "x"},
      {std::string_view("\0a", 2), std::string_view("\0a", 2)},  // NUL is not white space
  };
  for (const auto& [in, out] : strip_cases) EXPECT_EQ(strip(in), out);
  // Bytes beyond ASCII stay as they are in any locale.
  EXPECT_EQ(ascii_lower("RateLimit \xC3\x89T\xC9"), "ratelimit \xC3\x89t\xC9");
}
