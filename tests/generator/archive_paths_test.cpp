#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "generator/archive.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::generator::archive;
using orvanta::core::json;
using orvanta::platform::path_from_utf8;
using orvanta::platform::path_to_utf8;
using orvanta::testing::TempDir;

namespace {

// A data root whose folder names hold non-ASCII characters (accents, a ligature, CJK, an emoji):
// the archive is created exactly there, under the name given, and reopened with its rows.
TEST(ArchivePaths, DataRootWithNonAsciiFolderNames) {
  TempDir tmp;
  const fs::path root = tmp.path() / path_from_utf8("Données Ærø 数据 📈");
  const fs::path db = root / "ff_data" / "orvanta.db";
  connect(db, [&](Connection& c) {
    EXPECT_EQ(write_cot(c, "gold", json::array({json{{"date", "2026-09-08"}, {"oi", 10}}})), 1);
  });
  ASSERT_TRUE(fs::is_regular_file(db));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"Données Ærø 数据 📈"});

  // Reopened by the same name, by this code and by SQLite directly (which takes UTF-8).
  connect(db, [&](Connection& c) { EXPECT_EQ(read_cot(c, "gold").size(), 1u); });
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_to_utf8(db).c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM cot", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace
