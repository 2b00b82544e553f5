#include <algorithm>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "core/json.hpp"

namespace orvanta::core {
namespace {

// The value with the kind of every node spelled out: nlohmann's == treats 1, 1u and 1.0 as equal.
std::string typed(const json& j) {
  switch (j.type()) {
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& item : j) out += typed(item) + ",";
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      for (auto it = j.begin(); it != j.end(); ++it) out += it.key() + "=" + typed(it.value()) + ",";
      return out + "}";
    }
    default: return std::string(j.type_name()) + (j.is_number_unsigned() ? "u" : "") + ":" + j.dump();
  }
}

TEST(ParseJson, BuildsWhatTheLibraryParserBuilds) {
  const char* docs[] = {
      R"({"a": [1, -2, 3.5, true, false, null, "x"], "b": {}, "c": [], "d": {"e": [[], [{}]]}})",
      " \t\r\n[ 1 , 2 ]\n ",
      R"([0, -0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
      R"([1.5e3, 1E-2, 0.1, -0.0, 2.0, 1e22, 123456789012345678901234567890])",
      R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "Zürich · €", ""])",
      R"({"a": 1, "b": 2, "a": {"c": 3}})",
      R"("top")",
      "7",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    auto parsed = parse_json(doc);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(typed(*parsed), typed(json::parse(doc)));
  }
}

TEST(ParseJson, RejectsWhatTheLibraryParserRejects) {
  const std::string docs[] = {
      "",      "{\"a\": ", "[1,]",         "01",          "1.",          "-",         "[1] x",    "nul",
      "{1: 2}", "\"\\ud800\"", "\"\\udc00\"", "\"\xC3\"", "\"\xED\xA0\x80\"", "\"a\x01\"", "\"\\x\"", "[\"a\"",
      std::string(100000, '['),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 20));
    EXPECT_FALSE(parse_json(doc).has_value());
    EXPECT_TRUE(json::parse(doc, nullptr, false).is_discarded());
  }
}

// Inputs where a reader built for speed tends to part from nlohmann: numbers at the edges of the
// 64-bit and double ranges, the integer -0, repeated keys (few and many), a byte-order mark and a
// NUL, which nlohmann reads as the end of the input.
TEST(ParseJson, EdgeCasesComeOutAsTheLibraryParserBuildsThem) {
  std::string many_keys = "{";
  for (int i = 0; i < 100; ++i) many_keys += "\"k" + std::to_string(i % 40) + "\": " + std::to_string(i) + ", ";
  many_keys += "\"last\": [0]}";
  using namespace std::string_literals;
  const std::string docs[] = {
      "[18446744073709551615, 18446744073709551616, 99999999999999999999999, -9223372036854775809]",
      "[9223372036854775807, 9223372036854775808, -9223372036854775808, 0]",
      "[1e+300, -1e+300, 1E308, 1e-400, -1e-400, 4.9e-324, 2.2250738585072014e-308]",
      "[0.1000000000000000055511151231257827021181583404541015625, 0.10000000000000000000001, 123456789.123456789e-5]",
      "-0",
      "[-0, 0, -0.0, -0e0, -0E+1]",
      R"({"a": 0, "b": "x-0,"})",
      R"({"a": 1, "b": 2, "a": 3, "b": {"c": 1, "c": [2]}, "d": 4})",
      many_keys,
      "\xEF\xBB\xBF[1, 2]",
      "[1, 2]\0 trailing text after a NUL"s,
      R"(["\u0000", "\u001f", "\ud834\udd1e", "\u00E9", "\/"])",
      std::string(600, '[') + "1" + std::string(600, ']'),
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 60));
    auto parsed = parse_json(doc);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(typed(*parsed), typed(json::parse(doc)));
  }
}

TEST(ParseJson, RejectsWhatASpeedReaderMightLetThrough) {
  using namespace std::string_literals;
  const std::string docs[] = {
      "[1] [2]",  "{} x",  "[1]]",          "\"\xF4\x90\x80\x80\"", "\"\xC0\x80\"", "[\"\xFF\"]", "[1\0]"s,
      "\0"s,     "[tru]", "[true false]",  "{\"a\" 1}", "{\"a\": 1,}", "[01]",         "[-01]",     "[1.e5]",
      "[.5]",     "[+1]",  "[0x10]",        "[NaN]",       "[Infinity]",   "[1e400]",      "[-1e400]",   "[1e]",         "{'a': 1}",  "\"\t\"",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(parse_json(doc).has_value());
    EXPECT_TRUE(json::parse(doc, nullptr, false).is_discarded());
  }
}

// The reader may look past the end of the text only where the memory is the text's own: a string's
// spare capacity. Bytes left there by earlier content never count, and a view ending at the very
// end of readable memory is read without touching the next page.
TEST(ParseJson, ReadsOnlyTheTextItIsGiven) {
  std::string s = "[1, 2]]]] and more text that is not JSON at all, long enough to leave room";
  s.resize(6);
  ASSERT_GE(s.capacity() - s.size(), 64u);
  ASSERT_TRUE(parse_json(s).has_value());
  EXPECT_EQ(dump_json(*parse_json(s)), "[1, 2]");
  s.resize(5);
  EXPECT_FALSE(parse_json(s).has_value());  // "[1, 2" although "]" still follows in the buffer

  std::string exact = R"({"a": [1, 2, 3], "b": "text"})";
  exact.shrink_to_fit();
  EXPECT_EQ(dump_json(*parse_json(exact)), R"({"a": [1, 2, 3], "b": "text"})");

  const std::string_view whole = R"({"a": 1}{"b": 2})";
  EXPECT_EQ(dump_json(*parse_json(whole.substr(0, 8))), R"({"a": 1})");
#ifdef MAP_ANONYMOUS  // not in POSIX.1-2008, so the strict build skips this part
  const long page = sysconf(_SC_PAGESIZE);
  void* mem = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, static_cast<size_t>(page), PROT_NONE), 0);
  const std::string_view doc = R"({"last": [1.5, "bytes of the page"]})";
  char* at = static_cast<char*>(mem) + page - static_cast<long>(doc.size());
  std::copy(doc.begin(), doc.end(), at);
  auto parsed = parse_json(std::string_view(at, doc.size()));
  munmap(mem, static_cast<size_t>(2 * page));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_json(*parsed), doc);
#endif
}

TEST(ParseJson, DeepButValidNestingStillParses) {
  const std::string doc = std::string(2000, '[') + std::string(2000, ']');
  auto parsed = parse_json(doc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_json(*parsed), doc);
}

}  // namespace
}  // namespace orvanta::core
