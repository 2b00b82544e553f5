#include <string>

#include <gtest/gtest.h>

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

TEST(ParseJson, DeepButValidNestingStillParses) {
  const std::string doc = std::string(2000, '[') + std::string(2000, ']');
  auto parsed = parse_json(doc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dump_json(*parsed), doc);
}

}  // namespace
}  // namespace orvanta::core
