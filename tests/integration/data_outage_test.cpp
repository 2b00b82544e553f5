// The real launcher and generator when the remote services cannot be reached, and the demo's
// own folder:
//   1. a refresh with every remote service at a closed loopback port, over stored data that
//      carries one undated price row: the console says plainly that nothing fresh came and that
//      the stored data stays, data_quality.json carries the flag, the archive is still written
//      (the undated row dropped and counted), and the data are marked as written against an
//      overridden upstream;
//   2. scripts/demo runs the launcher in <build>/demo, so a later real run in <build>/bin finds
//      none of the simulated data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/json.hpp"
#include "integration/launcher_process.hpp"

namespace orvanta::testing {
namespace {

using core::json;
namespace fs = std::filesystem;

json read_json(const fs::path& p) {
  auto parsed = core::parse_json(slurp(p));
  EXPECT_TRUE(parsed.has_value()) << p;
  return parsed.value_or(json());
}

// The development generator entry of the build, or the launcher's own generator role.
void add_real_generator(const fs::path& dir) {
  const fs::path built = fs::path(ORVANTA_BIN_DIR) / "commodity_dashboard";
  if (fs::exists(built)) {
    fs::copy_file(built, dir / "commodity_dashboard");
  } else {
    write_text(dir / "commodity_dashboard", "#!/bin/sh\nexec \"$(dirname \"$0\")/orvanta\" --run-generator\n");
    ::chmod((dir / "commodity_dashboard").c_str(), 0755);
  }
}

// 40 weekday bars ending Friday 2026-09-11, with one undated row among them.
json stored_history() {
  json rows = json::array();
  const char* days[] = {"2026-07-20", "2026-07-21", "2026-07-22", "2026-07-23", "2026-07-24", "2026-07-27",
                        "2026-07-28", "2026-07-29", "2026-07-30", "2026-07-31", "2026-08-03", "2026-08-04",
                        "2026-08-05", "2026-08-06", "2026-08-07", "2026-08-10", "2026-08-11", "2026-08-12",
                        "2026-08-13", "2026-08-14", "2026-08-17", "2026-08-18", "2026-08-19", "2026-08-20",
                        "2026-08-21", "2026-08-24", "2026-08-25", "2026-08-26", "2026-08-27", "2026-08-28",
                        "2026-08-31", "2026-09-01", "2026-09-02", "2026-09-03", "2026-09-04", "2026-09-08",
                        "2026-09-09", "2026-09-10", "2026-09-11"};
  for (const char* d : days) {
    rows.push_back({{"date", d}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.5}, {"volume", 200000}});
    if (std::string_view(d) == "2026-08-14")
      rows.push_back({{"date", nullptr}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.5}, {"volume", 1}});
  }
  return rows;
}

TEST(DataOutage, RefreshWithEveryServiceUnreachableSaysSoAndKeepsTheStoredData) {
  AppFolder app;
  add_real_generator(app.dir());
  json stored = json::object();
  stored["wti_crude"] = {{"display_name", "WTI Crude Oil"}, {"category", "Energy"},
                         {"continuous_contract", {{"history", stored_history()}}}};
  write_text(app.dir() / "ff_data" / "data_energy.json", core::dump_json(stored));

  // The Launcher points ORVANTA_UPSTREAM at a closed loopback port (http://127.0.0.1:9).
  Launcher l(app, {"--refresh", "--no-serve"});
  ASSERT_EQ(l.wait(1500), 0) << l.stdout_text() << l.stderr_text();
  const std::string out = l.stdout_text();

  const std::string line = "✗ Data not refreshed: no fresh Yahoo data for any market — no connection to Yahoo (";
  const auto at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string tail = out.substr(at);
  EXPECT_NE(tail.find("The stored data stays (newest session 2026-09-11).\n"), std::string::npos) << tail;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "said once";
  // Nothing of the refresh follows the line, and the launcher does not call it a new dashboard.
  EXPECT_EQ(tail.find("\n   "), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Dashboard created"), std::string::npos) << tail;

  const json quality = read_json(app.dir() / "ff_data" / "data_quality.json");
  ASSERT_TRUE(quality.contains("refresh_outage")) << quality.dump();
  EXPECT_EQ(quality["refresh_outage"]["stored_through"], "2026-09-11");
  EXPECT_EQ(quality["refresh_outage"]["cause"].get<std::string>().rfind("no connection to Yahoo (", 0), 0u);
  EXPECT_EQ(quality["simulated"], true);  // written with ORVANTA_UPSTREAM set
  EXPECT_NE(slurp(app.dir() / "ff_data" / "config.js").find("\"simulated\": true"), std::string::npos);
  // The stored history stays, and the archive took it without the undated row.
  const json energy = read_json(app.dir() / "ff_data" / "data_energy.json");
  EXPECT_EQ(energy["wti_crude"]["continuous_contract"]["history"].back()["date"], "2026-09-11");
  EXPECT_NE(out.find("SQLite archive: 1 row without a readable date dropped"), std::string::npos) << out;
  EXPECT_EQ(out.find("SQLite archive skipped"), std::string::npos) << out;
}

// Runs a program in `dir` with ORVANTA_UPSTREAM as given (unset when empty); its exit status.
int run_in(const fs::path& dir, const std::string& program, const std::string& upstream) {
  const std::string env = upstream.empty() ? "env -u ORVANTA_UPSTREAM " : "env ORVANTA_UPSTREAM=" + upstream + " ";
  const int rc = std::system(("cd '" + dir.string() + "' && " + env + program + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool folder_mentions(const fs::path& dir, const std::string& needle) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && slurp(it->path()).find(needle) != std::string::npos) return true;
  return false;
}

TEST(DemoFolder, SimulatedDataStayInTheDemoFolder) {
  TempDir tmp;
  const fs::path build = tmp.path() / "build", bin = build / "bin";
  fs::create_directories(bin / "web");
  fs::copy_file(fs::path(ORVANTA_BIN_DIR) / "orvanta", bin / "orvanta");
  write_text(bin / "index.html", "<html>index</html>");
  write_text(bin / "loading.html", "<html>loading</html>");
  write_text(bin / "web" / "core.js", "");
  // A simulator that only announces itself (at a closed port), and a generator entry that
  // records where it ran and which upstream it was given.
  write_text(bin / "orvanta-sim", "#!/bin/sh\necho 'listening on http://127.0.0.1:7'\nexec sleep 60\n");
  write_text(bin / "commodity_dashboard",
             "#!/bin/sh\nmkdir -p ff_data\nprintf 'window.__CONFIG__ = {};' > ff_data/config.js\n"
             "printf '{\"upstream\": \"%s\"}' \"$ORVANTA_UPSTREAM\" > ff_data/data_quality.json\n");
  for (const char* f : {"orvanta-sim", "commodity_dashboard"}) ::chmod((bin / f).c_str(), 0755);

  const std::string demo = std::string("bash '") + ORVANTA_SOURCE_DIR + "/scripts/demo' '" + build.string() + "'";
  ASSERT_EQ(run_in(tmp.path(), demo + " --refresh --no-serve", ""), 0);
  ASSERT_EQ(run_in(bin, "./orvanta --refresh --no-serve", "http://127.0.0.1:9"), 0);

  EXPECT_EQ(read_json(build / "demo" / "ff_data" / "data_quality.json")["upstream"], "http://127.0.0.1:7");
  EXPECT_EQ(read_json(bin / "ff_data" / "data_quality.json")["upstream"], "http://127.0.0.1:9");
  EXPECT_FALSE(folder_mentions(bin / "ff_data", "127.0.0.1:7")) << "simulated data in the real folder";
  // The demo's launcher is a copy: a link would resolve its folders back to bin/.
  EXPECT_FALSE(fs::is_symlink(build / "demo" / "orvanta"));
  EXPECT_TRUE(fs::exists(build / "demo" / "web" / "core.js"));
}

}  // namespace
}  // namespace orvanta::testing
