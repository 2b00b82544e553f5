// Rows and Payload against plain JSON: the same values and the same written bytes for rows of
// every shape the stored files can hold, and the same answers from the row accessors.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "core/rows.hpp"

namespace orvanta::core {
namespace {

// Rows of every kind a stored series can hold, as JSON text.
const char* kSeries = R"([
  {"date": "2026-12-14", "open": 1.5, "high": 2.0, "low": 1, "close": 1.25, "volume": 123, "source": "yfinance"},
  {"date": "2026-12-15", "open": -0.0, "close": 3.0e-7, "volume": null, "roll": true, "estimated": false},
  {"close": 5, "date": "2026-12-16T10:00:00", "method": "summed \"single\" contracts \u00e9\t"},
  {"date": "2026-13-01", "volume": -42, "contract_count": 18446744073709551615},
  {"date": "junk", "nested": {"a": [1, 2.5, "x"]}, "list": [], "empty": {}},
  {},
  "not a row",
  [1, 2],
  null,
  {"date": 20261214, "spread": 1e300, "big": 9223372036854775807, "neg": -9223372036854775808}
])";

TEST(Rows, RoundTripKeepsEveryValueKindAndByte) {
  const json j = *parse_json(std::string(kSeries));
  const Rows rows = Rows::from_json(j);
  ASSERT_EQ(rows.size(), j.size());
  EXPECT_EQ(dump_json(rows.to_json()), dump_json(j));
  std::string written;
  rows.append_json(written);
  EXPECT_EQ(written, dump_json(j));
  for (std::size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(dump_json(rows.row(i)), dump_json(j[i])) << i;
    EXPECT_EQ(rows.is_object(i), j[i].is_object()) << i;
    EXPECT_TRUE(rows.same_row(i, rows, i)) << i;
  }
  EXPECT_EQ(dump_json(Rows().to_json()), "[]");
  std::string none;
  Rows().append_json(none);
  EXPECT_EQ(none, "[]");
}

TEST(Rows, AccessorsAnswerAsTheJsonAccessors) {
  const json j = *parse_json(std::string(kSeries));
  const Rows rows = Rows::from_json(j);
  for (const char* name : {"date", "open", "close", "volume", "source", "roll", "estimated", "method",
                           "contract_count", "nested", "spread", "big", "neg", "missing"}) {
    const Rows::Key k = rows.key(name);
    for (std::size_t i = 0; i < j.size(); ++i) {
      const json& row = j[i];
      SCOPED_TRACE(std::string(name) + " row " + std::to_string(i));
      EXPECT_EQ(rows.number(i, k), get_number(row, name));
      EXPECT_EQ(rows.whole(i, k), get_int(row, name));
      const bool is_integer = row.is_object() && row.contains(name) && row[name].is_number_integer();
      EXPECT_EQ(rows.integer(i, k), is_integer ? std::optional<std::int64_t>(row[name].get<std::int64_t>()) : std::nullopt);
      const auto text = rows.text(i, k);
      EXPECT_EQ(text ? std::optional<std::string>(std::string(*text)) : std::nullopt, get_string(row, name));
      const bool is_true = row.is_object() && row.contains(name) && row[name].is_boolean() && row[name].get<bool>();
      EXPECT_EQ(rows.flag(i, k), is_true);
      EXPECT_EQ(rows.has(i, k), row.is_object() && row.contains(name));
      if (rows.has(i, k)) {
        EXPECT_EQ(dump_json(*rows.value(i, k)), dump_json(row[name]));
      }
    }
  }
  for (std::size_t i = 0; i < j.size(); ++i) {
    EXPECT_EQ(rows.date(i), row_date(j[i])) << i;
    EXPECT_EQ(rows.iso_day(i), row_iso_day(j[i])) << i;
  }
}

TEST(Rows, EditingMatchesTheSameEditOnJson) {
  json j = *parse_json(std::string(kSeries));
  Rows rows = Rows::from_json(j);
  Rows::Key roll = rows.add_key("roll");
  // Present member replaced in place; absent member appended, also on a row in the middle.
  rows.set(1, roll, json(false));
  j[1]["roll"] = false;
  rows.set(0, roll, json(true));
  j[0]["roll"] = true;
  rows.set(0, rows.add_key("note"), json::array({1}));
  j[0]["note"] = json::array({1});
  EXPECT_EQ(rows.last_key(0), rows.key("note"));
  rows.erase(0, roll);
  j[0].erase("roll");
  rows.erase(0, rows.key("missing"));
  rows.erase(6, roll);  // a row that is no object stays as it is
  // Copies into another series (other key and text tables) and within the same one.
  Rows other;
  other.begin_row();
  other.add(other.add_key("zz"), std::string_view("first"));
  for (std::size_t i = 0; i < rows.size(); ++i) other.push_row(rows, i);
  other.push_row(other, 1);
  json expected = json::array({json{{"zz", "first"}}});
  for (const auto& r : j) expected.push_back(r);
  expected.push_back(j[0]);
  EXPECT_EQ(dump_json(other.to_json()), dump_json(expected));
  EXPECT_TRUE(other.same_row(1, rows, 0));
  EXPECT_FALSE(other.same_row(2, rows, 0));

  Rows appended = Rows::from_json(json::array({json{{"date", "2020-01-01"}}}));
  appended.append(rows);
  EXPECT_EQ(appended.size(), rows.size() + 1);
  EXPECT_EQ(dump_json(appended.row(1)), dump_json(j[0]));

  rows.keep_if([&](std::size_t i) { return rows.date(i).has_value(); });
  json kept = json::array();
  for (const auto& r : j)
    if (row_date(r)) kept.push_back(r);
  EXPECT_EQ(dump_json(rows.to_json()), dump_json(kept));
  rows.drop_front(1);
  rows.truncate(1);
  EXPECT_EQ(dump_json(rows.to_json()), dump_json(json::array({kept[1]})));
}

TEST(Rows, BuiltRowsWriteAsTheirJson) {
  Rows rows;
  const auto date = rows.add_key("date"), close = rows.add_key("close"), volume = rows.add_key("volume"),
             source = rows.add_key("source");
  rows.begin_row();
  rows.add_day(date, *parse_iso_date("2026-01-02"));
  rows.add(close, 2.0);
  rows.add(volume, 7LL);
  rows.add(source, "yfinance");
  rows.begin_row();
  rows.add(date, "2026-01-05");
  rows.add(close, nullptr);
  rows.add_unsigned(volume, 3);
  EXPECT_EQ(dump_json(rows.to_json()),
            R"([{"date": "2026-01-02", "close": 2.0, "volume": 7, "source": "yfinance"}, {"date": "2026-01-05", "close": null, "volume": 3}])");
  EXPECT_EQ(rows.date(1), parse_iso_date("2026-01-05"));
  // Day numbers far from 1970 read back as well as the text does.
  for (const char* day : {"0000-01-01", "0001-03-01", "1969-12-31", "1970-01-01", "9999-12-31"}) {
    rows.begin_row();
    rows.add(date, day);
    EXPECT_EQ(rows.date(rows.size() - 1), parse_iso_date(day)) << day;
    EXPECT_EQ(rows.text(rows.size() - 1, date), std::optional<std::string_view>(day));
  }
}

// A category file as written: the payloads' series held as Rows, everything written back
// byte for byte, whichever reader (simdjson's or nlohmann's) decides.
TEST(Payload, CategoryFileReadsAndWritesBackTheSameBytes) {
  const std::string series(kSeries);
  const std::vector<std::string> files = {
      R"({"wti": {"display_name": "WTI", "continuous_contract": {"label": "CL1!", "history": )" + series +
          R"(, "total_volume_series": [], "seasonal_history": null, "data_quality": {"price": {}}}, "cot_series": [{"date": "2026-12-08"}]}, "other": 5})",
      // Repeated keys: the first place, the last value (also a series replaced by a non-array).
      R"({"a": {"continuous_contract": {"history": [{"date": "2026-01-01"}], "history": 7}}, "a": {"continuous_contract": {"seasonal_history": [{"date": "2026-01-02", "x": 1, "x": 2}], "label": "l"}}})",
      // "-0" integers and numbers beyond 64 bits go to nlohmann's reader.
      R"({"m": {"continuous_contract": {"history": [{"date": "2026-01-01", "v": -0, "w": 123456789012345678901234567890}]}}})",
      R"({"m": {"continuous_contract": "none"}, "n": {"continuous_contract": {}}, "o": []})",
      R"({})",
      // The top-level parts: arrays held (rows that are no object, nested members), anything else
      // left in place; a repeated part keeps its first place and its last value.
      R"({"p": {"contracts": [{"yf_symbol": "CLF27.NYM", "last": 70.5, "available": true, "n": {"a": [1]}}, 3], "daily_oi_series": null, "calendar_spread_series": {"x": 1}, "cot_series": [], "contracts": [{"last": 1}]}, "q": {"cot_series": [{"date": "2026-01-01"}], "cot_series": "gone", "daily_oi_series": [{"date": "2026-12-01T00:00", "oi": 5.0, "source": "cftc_cot"}]}})",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    const auto reference = parse_json(text);
    ASSERT_TRUE(reference);
    bool is_object = false;
    const auto payloads = parse_category_payloads(text, &is_object);
    ASSERT_TRUE(payloads);
    EXPECT_TRUE(is_object);
    std::string written;
    append_category_payloads(written, *payloads);
    EXPECT_EQ(written, dump_json(*reference));
    for (const auto& [key, p] : *payloads) {
      EXPECT_EQ(dump_json(p.to_json()), dump_json((*reference)[key]));
      const Payload via_json = Payload::from_json((*reference)[key]);
      std::string a, b;
      p.append_json(a);
      via_json.append_json(b);
      EXPECT_EQ(a, b);
    }
  }
  const auto wti = *parse_category_payloads(files[0]);
  EXPECT_EQ(wti[0].second.history_rows().size(), 10u);
  EXPECT_TRUE(wti[0].second.total_volume);
  EXPECT_FALSE(wti[0].second.seasonal);
  EXPECT_EQ(wti[0].second.continuous_contract()["label"], "CL1!");
  EXPECT_EQ(wti[0].second.cot_rows().size(), 1u);
  EXPECT_FALSE(wti[0].second.contracts);
  const auto parts = *parse_category_payloads(files.back());
  const Payload& p = parts[0].second;
  EXPECT_EQ(p.contracts_rows().size(), 1u);  // the repeated key's value
  EXPECT_TRUE(p.cot && p.cot->empty());
  EXPECT_FALSE(p.daily_oi);
  EXPECT_FALSE(p.calendar_spread);
  EXPECT_EQ(p.fields["calendar_spread_series"], json({{"x", 1}}));
  const Payload& q = parts[1].second;
  EXPECT_FALSE(q.cot);
  EXPECT_EQ(q.daily_oi_rows().iso_day(0), "2026-12-01");

  bool is_object = true;
  EXPECT_FALSE(parse_category_payloads("{\"a\": ", &is_object));
  const auto array_root = parse_category_payloads("[1]", &is_object);
  ASSERT_TRUE(array_root);
  EXPECT_TRUE(array_root->empty());
  EXPECT_FALSE(is_object);

  const json by_cat = {{"Energy", {{"wti", *parse_json(files[0])->find("wti")}}}};
  EXPECT_EQ(dump_json(payloads_to_json(payloads_from_json(by_cat))), dump_json(by_cat));
}

}  // namespace
}  // namespace orvanta::core

namespace orvanta::core {
namespace {

// The general form every double is written in: std::to_chars's shortest text, ".0" added to a
// whole number.
std::string reference_text(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Prices and volumes take a short path; every number must still come out as the general form.
TEST(AppendDouble, WritesTheShortestRoundTripTextOfEveryNumber) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.001, 0.0015, 0.0009999, 0.1, 0.3, 1e6, 1234000.0, 1e14,
                                999999999999999.0, 1e15, 4503599627370495.0, 123456.789, 0.1 + 0.2, 1.0 / 3.0,
                                2.5e-7, 5e-324, 1.7976931348623157e308, 100.5, 1e21, 12345678.9, 45035996.27370496,
                                std::nan(""), HUGE_VAL};
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> magnitude(-4, 16);
  std::uniform_int_distribution<int> places(0, 11);
  for (int i = 0; i < 200000; ++i) {
    const double x = std::pow(10.0, magnitude(rng)) * (rng() % 2 ? 1 : -1);
    const double scale = std::pow(10.0, places(rng));
    values.push_back(std::round(x * scale) / scale);
    std::uint64_t bits = rng();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
  }
  for (double v : values) {
    std::string out;
    append_double(out, v);
    ASSERT_EQ(out, reference_text(v)) << std::hexfloat << v;
  }
}

}  // namespace
}  // namespace orvanta::core

#include "core/bar.hpp"

namespace orvanta::core {
namespace {

TEST(Rows, TypedBarsBecomeTheRowsOfTheirJson) {
  Series bars(3);
  bars[0] = {"2026-01-02", 1.0, 2.5, 0.5, 2.0, 100, std::nullopt, std::nullopt};
  bars[1] = {"2026-01-05", 2.0, 3.0, 1.5, 2.25, std::nullopt, "yfinance_continuous_fallback", true};
  bars[2] = {"2026-01-06T00:00", 2.0, 3.0, 1.5, 2.25, 0, std::nullopt, false};
  EXPECT_EQ(dump_json(series_to_rows(bars).to_json()), dump_json(series_to_json(bars)));
  EXPECT_EQ(dump_json(series_to_rows({}).to_json()), "[]");
}

}  // namespace
}  // namespace orvanta::core
