#include <gtest/gtest.h>

#include "sources/csv.hpp"

namespace orvanta::sources {
namespace {

TEST(Csv, QuotedFieldsKeepCommasQuotesAndLineBreaks) {
  auto rows = parse_csv("a,\"b, c\",\"say \"\"hi\"\"\"\r\n\r\n\"two\nlines\",,x\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (CsvRow{"a", "b, c", "say \"hi\""}));
  EXPECT_EQ(rows[1], (CsvRow{"two\nlines", "", "x"}));
}

TEST(Csv, LastRecordWithoutLineEndAndTrailingEmptyField) {
  auto rows = parse_csv("h1,h2\n1,");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (CsvRow{"1", ""}));
}

TEST(Utf8, UndecodableBytesAreDropped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},                // valid two-byte sequence kept
      {"a\xFF" "b", "ab"},                            // invalid byte
      {"x\xC3", "x"},                                 // truncated sequence at the end
      {"\xE2\x82" "A", "A"},                          // truncated in the middle
      {"\xC0\xAF", ""},                               // overlong form
      {"\xED\xA0\x80", ""},                           // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},   // four-byte sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(drop_invalid_utf8(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta::sources
