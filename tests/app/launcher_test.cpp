/*
 * Pins down the decisions made at start-up: which flags are accepted, when dashboard data counts
 * as present, where resources and user data live on each platform, and which trading day counts as
 * settled. Environment, platform and clock are passed in as arguments, so many checks are tables
 * of input and expected output that do not depend on the machine. The checks on real files work in
 * a temporary folder, and within one test the later steps build on what the earlier ones wrote.
 */
#include "app/launcher.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/settled_eod.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::testing::TempDir;

namespace {

// Parent folders are made first because an output stream does not create them and would fail
// silently. An existing file is truncated, which lets a test replace config.js halfway through.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Args, TheFiveFlagsAndNothingElse) {
  auto o = parse_args({"--refresh", "--no-serve", "--no-browser", "--force-refresh", "--run-generator"});
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->refresh && o->no_serve && o->no_browser && o->force_refresh && o->run_generator);
  EXPECT_TRUE(parse_args({}));
  std::string bad;
  // The bad argument comes after a valid flag, so the error text has to name the second argument
  // and not simply the first. Matching is exact: a value suffix, another case and even an empty
  // argument are rejected.
  for (const char* arg : {"--help", "-h", "--refresh=1", "refresh", "", "--REFRESH"}) {
    EXPECT_FALSE(parse_args({"--no-serve", arg}, &bad)) << arg;
    EXPECT_EQ(bad, arg);
  }
}

TEST(DataPresence, ConfigJsCompleteness) {
  TempDir tmp;
  struct Case { std::string text; bool complete; };
  // Surrounding whitespace is tolerated, but the assignment has to come first: the last case holds
  // a complete assignment and still fails because another statement precedes it.
  for (const auto& c : std::vector<Case>{{"window.__CONFIG__ = {\"a\": 1};", true},
                                         {"\n  window.__CONFIG__ = {};\n\n", true},
                                         {"   \n\t ", false},
                                         {"", false},
                                         {"window.__CONFIG__ = {\"a\": ", false},
                                         {"var x = 1; window.__CONFIG__ = {};", false}}) {
    write(tmp / "config.js", c.text);
    EXPECT_EQ(config_js_is_complete(tmp / "config.js"), c.complete) << c.text;
  }
  EXPECT_FALSE(config_js_is_complete(tmp / "missing.js"));
}

TEST(DataPresence, NeedsCompleteConfigAndAJsonEntry) {
  TempDir tmp;
  EXPECT_FALSE(dashboard_exists(tmp.path()));
  write(tmp / "ff_data" / "config.js", "window.__CONFIG__ = {};");
  EXPECT_FALSE(dashboard_exists(tmp.path()));  // no .json entry
  write(tmp / "ff_data" / "notes.txt", "x");
  EXPECT_FALSE(dashboard_exists(tmp.path()));
  fs::create_directories(tmp / "ff_data" / "odd.json");  // any entry named *.json counts
  EXPECT_TRUE(dashboard_exists(tmp.path()));
  // The .json entry is still there, so the truncated config alone turns the answer back to false.
  write(tmp / "ff_data" / "config.js", "window.__CONFIG__ = {");
  EXPECT_FALSE(dashboard_exists(tmp.path()));
}

TEST(Folders, PerUserDataRoot) {
  const fs::path home = "/home/u";
  // Captures the map by value so that the returned lookup stays valid after this call. An absent
  // key gives nullopt while a key mapped to "" gives an empty string, two cases the Linux checks
  // need to tell apart.
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(user_data_root(Platform::linux_like, env({}), home), "/home/u/.local/share/orvanta");
  EXPECT_EQ(user_data_root(Platform::linux_like, env({{"XDG_DATA_HOME", "/x"}}), home), "/x/orvanta");
  EXPECT_EQ(user_data_root(Platform::linux_like, env({{"XDG_DATA_HOME", ""}}), home), "/home/u/.local/share/orvanta");
  EXPECT_EQ(user_data_root(Platform::windows, env({{"LOCALAPPDATA", "/l"}}), home), "/l/Orvanta");
  EXPECT_EQ(user_data_root(Platform::windows, env({}), home), "/home/u/AppData/Local/Orvanta");
  EXPECT_EQ(user_data_root(Platform::macos, env({{"XDG_DATA_HOME", "/x"}}), home),
            "/home/u/Library/Application Support/Orvanta");
}

TEST(Folders, PackagedAndDevelopmentSplit) {
  TempDir tmp;
  write(tmp / "prefix" / "bin" / "orvanta", "");
  write(tmp / "prefix" / "share" / "orvanta" / "index.html", "x");
  // Points the data root into the temporary folder, because resolving folders also creates that
  // directory.
  auto env = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "XDG_DATA_HOME") return (tmp / "xdg").string();
    return std::nullopt;
  };
  auto packaged = resolve_folders(true, tmp / "prefix" / "bin" / "orvanta", Platform::linux_like, env);
  EXPECT_EQ(packaged.app_dir, tmp / "prefix" / "share" / "orvanta");
  EXPECT_EQ(packaged.data_root, tmp / "xdg" / "orvanta");
  EXPECT_TRUE(fs::is_directory(packaged.data_root));
  // The same executable and environment as above, but unpackaged: XDG_DATA_HOME is now ignored and
  // data sits beside the program.
  auto dev = resolve_folders(false, tmp / "prefix" / "bin" / "orvanta", Platform::linux_like, env);
  EXPECT_EQ(dev.app_dir, tmp / "prefix" / "bin");
  EXPECT_EQ(dev.data_root, dev.app_dir);
  // A packaged binary without a resource folder serves from its own folder.
  EXPECT_EQ(resource_folder(tmp / "elsewhere" / "bin"), tmp / "elsewhere" / "bin");
}

// Converts New York wall-clock time to an epoch value. The parsed date is dereferenced unchecked,
// so the text must be a valid ISO date.
double ny(const char* date, int h, int m) {
  return orvanta::core::zoned_to_epoch(*orvanta::core::parse_iso_date(date), h, m, "America/New_York");
}

TEST(SettledSession, CutoffAt1730NewYork) {
  auto labor_day_closed = [](orvanta::core::Days d) {
    return weekday_session(d) && orvanta::core::iso(d) != "2026-09-07";
  };
  struct Case { const char* date; int h, m; const char* expect; };
  // 2026-09-10 is a Thursday: at 17:29 it is not settled and Wednesday is returned, while 17:30
  // itself already counts. On Tuesday the 8th at 09:00 the search steps back over the closed
  // Monday and the weekend to Friday the 4th.
  for (const auto& c : std::vector<Case>{{"2026-09-10", 17, 29, "2026-09-09"},
                                         {"2026-09-10", 17, 30, "2026-09-10"},
                                         {"2026-09-12", 23, 0, "2026-09-11"},   // Saturday
                                         {"2026-09-13", 10, 0, "2026-09-11"},   // Sunday
                                         {"2026-09-07", 20, 0, "2026-09-04"},   // Labor Day
                                         {"2026-09-08", 9, 0, "2026-09-04"},    // before the close after it
                                         {"2026-09-14", 0, 5, "2026-09-11"}})   // Monday morning
    EXPECT_EQ(orvanta::core::iso(latest_settled_eod_date(ny(c.date, c.h, c.m), labor_day_closed)), c.expect)
        << c.date << " " << c.h << ":" << c.m;
  EXPECT_EQ(settled_eod_payload(ny("2026-09-10", 18, 0), labor_day_closed),
            (orvanta::core::json{{"settled_eod", "2026-09-10"}, {"settle_ready_et", "17:30"}}));
}

}  // namespace
