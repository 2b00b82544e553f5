// The COT trader groups in the write phase: the archive's cot_detail table and cot_detail.json,
// on a real SQLite file.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "generator/archive.hpp"
#include "generator/cot_detail_phase.hpp"
#include "sources/cot_detail.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using orvanta::testing::TempDir;
using sources::CotDetail;
using sources::CotDetailWeek;

// `weeks` weekly legacy reports with a net that climbs, then falls back in the last week.
json legacy_rows(int weeks) {
  const auto& spec = *sources::cot_report_spec("legacy");
  CotDetail detail;
  for (int i = 0; i < weeks; ++i) {
    CotDetailWeek w;
    w.date = core::iso(core::Days{date::year{2021} / 1 / 5} + date::days{7 * i});
    w.oi = 100000 + i;
    w.groups.assign(spec.groups.size(), std::nullopt);
    for (size_t g = 0; g < spec.groups.size(); ++g) {
      sources::CotGroupValues v;
      v[sources::F_LONG] = 1000 + (i == weeks - 1 ? 0 : i * 10) + static_cast<double>(g);
      v[sources::F_SHORT] = 500;
      v[sources::F_PCT_LONG] = 33.3;
      if (g != 1 || i % 7) w.groups[g] = v;
    }
    detail["legacy"].push_back(w);
  }
  return sources::cot_detail_to_rows(detail);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

DataSet one_market(const std::string& key, json rows) {
  MarketEntry e;
  e.config = json{{"_key", key}, {"category", "Indices"}, {"cftc_code", "13874A"}};
  e.cot_detail = std::move(rows);
  return {{key, e}, {"no_cot", MarketEntry{}}};
}

TEST(CotDetailArchive, UpsertsByReportGroupAndWeekAndReadsBack) {
  TempDir dir;
  const json rows = legacy_rows(30);
  archive::connect(dir / "orvanta.db", [&](archive::Connection& c) {
    EXPECT_EQ(archive::write_cot_detail(c, "sp500", rows), 90);
    EXPECT_EQ(archive::write_cot_detail(c, "sp500", rows), 90);  // same keys: replaced, not added
    EXPECT_EQ(archive::write_cot_detail(c, "sp500", json::array()), 0);
  });
  archive::Connection c(dir / "orvanta.db");
  EXPECT_EQ(archive::count_cot_detail(c), 90);
  const json back = archive::read_cot_detail(c, "sp500");
  EXPECT_EQ(sources::cot_detail_to_rows(sources::cot_detail_from_rows(back)), rows);
  EXPECT_TRUE(archive::read_cot_detail(c, "gold").empty());
}

TEST(CotDetailPhase, FileFromGatheredRowsEqualsFileFromArchivedRows) {
  TempDir fetched_dir, reused_dir;
  ::testing::internal::CaptureStdout();
  write_cot_detail_phase(one_market("sp500", legacy_rows(300)), fetched_dir.path());
  // A reuse week reads the rows back from the archive the fetch week wrote.
  json stored;
  {
    archive::Connection c(fetched_dir / "orvanta.db");
    stored = archive::read_cot_detail(c, "sp500");
  }
  auto reader = [&](const std::filesystem::path&, const std::function<void(const sources::CotRowsReader&)>& work) {
    work([&](std::string_view) { return stored; });
  };
  auto reused = sources::stored_cot_detail_by_code("x", reader, {{"sp500", "Indices", "13874A"}});
  write_cot_detail_phase(one_market("sp500", reused.at("13874A")), reused_dir.path());
  auto out = ::testing::internal::GetCapturedStdout();

  const std::string a = read_text(fetched_dir / "cot_detail.json");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, read_text(reused_dir / "cot_detail.json"));
  EXPECT_THAT(out, ::testing::HasSubstr("cot_detail.json  (1 markets · COT groups and index)"));

  const json doc = json::parse(a);
  EXPECT_EQ(doc["index_weeks"], json::array({26, 156}));
  EXPECT_FALSE(doc["markets"].contains("no_cot"));
  const json& legacy = doc["markets"]["sp500"]["reports"]["legacy"];
  EXPECT_EQ(legacy["dates"].size(), 260u);
  EXPECT_EQ(doc["markets"]["sp500"]["primary"], "legacy");
  // The last week falls back to the start of the climb: a low extreme on both windows.
  const json& comm = legacy["latest"]["groups"]["comm"];
  EXPECT_EQ(comm["index_26"], 0.0);
  EXPECT_EQ(comm["extreme_26"], "low");
  EXPECT_EQ(comm["extreme_156"], "low");
  // Every seventh week the non-commercials are missing: null in the columns, the week stays.
  const json& noncomm = legacy["groups"]["noncomm"]["net"];
  EXPECT_EQ(noncomm.size(), 260u);
  EXPECT_GT(std::count(noncomm.begin(), noncomm.end(), json(nullptr)), 30);
}

}  // namespace
}  // namespace orvanta::generator
