// The real orvanta binary over loopback: start-up lines, port choice, static files, every API
// route and the safe-form checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher_process.hpp"
#include "loopback_client.hpp"

namespace fs = std::filesystem;
using namespace orvanta::testing;
using nlohmann::json;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Listens on 127.0.0.1:port; -1 when another process has it.
int occupy(int port) {
  // A failed socket call needs no check of its own: the bind on descriptor -1 then fails and the
  // function still returns -1.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse lets the bind succeed on a port whose earlier connections still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen matters as much as the bind: with address reuse on, Linux lets two sockets bind one
  // port as long as neither listens, so a bind alone would not keep the launcher out.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor, and the port stays taken until it is closed.
  return fd;
}

// Gives each test its own folder and launcher process. The data are written before the start, so
// the launcher serves them without generating, and the remote services stay at the closed port
// that Launcher sets by default.
class ServingLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.add_data();
    // This is the parent of the served folder and also the launcher's working directory, so one
    // ".." too many, or a path resolved against the working directory, would find the file.
    write_text(folder.outside() / "secret.txt", "outside the roots");
    launcher = std::make_unique<Launcher>(folder, std::vector<std::string>{"--no-browser"});
    auto p = launcher->wait_for_port();
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(p) << launcher->stdout_text() << launcher->stderr_text();
    port = *p;
  }
  void TearDown() override {
    if (launcher) {
      // SIGINT is what Ctrl + C sends. The wait comes before the console is read, so the farewell
      // line is complete by then.
      launcher->interrupt();
      EXPECT_EQ(launcher->wait(), 0);
      EXPECT_TRUE(contains(launcher->stdout_text(), "\n\n▶ Shutting down the server… Bye!"));
    }
  }
  // Error answers must carry the same JSON type and no-store headers as good ones. A body that
  // does not parse gives a discarded value instead of an exception.
  json api(const std::string& target, int expect_status) {
    auto r = http_get(port, target);
    EXPECT_EQ(r.status, expect_status) << target << "\n" << r.raw;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << target;
    EXPECT_EQ(r.header("cache-control"), "no-store") << target;
    return json::parse(r.body, nullptr, false);
  }

  // Members are destroyed in reverse order: the launcher ends first, then its folder is deleted,
  // and the port lock is released last, when the port is free again.
  PortLock lock;
  AppFolder folder;
  std::unique_ptr<Launcher> launcher;
  int port = 0;
};

TEST_F(ServingLauncher, ConsoleLinesOfAWarmStart) {
  const std::string out = launcher->stdout_text();
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // output begins with the rule.
  EXPECT_EQ(out.rfind(std::string("════") , 0), 0u);
  EXPECT_TRUE(contains(out, "  ORVANTA – LOCAL START\n"));
  EXPECT_TRUE(contains(out, "\n▶ Using existing dashboard files\n  ✓ No new data download needed\n"));
  EXPECT_TRUE(contains(out, "\n▶ Starting local web server…\n"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html";
  EXPECT_TRUE(contains(out, "  ✓ Server running at " + url + "\n"));
  EXPECT_TRUE(contains(out, "  Dashboard open:  " + url + "\n  To quit:  Ctrl + C\n"));
}

TEST_F(ServingLauncher, StaticFilesNeverLeaveTheRoot) {
  auto r = http_get(port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>index</html>");
  EXPECT_EQ(r.raw.substr(0, 9), "HTTP/1.0 ");
  EXPECT_EQ(r.header("cache-control"), "no-store, must-revalidate");
  // The forms cover plain, encoded and doubly encoded dots, encoded slashes, a backslash and a
  // NUL. "%252e" decodes once to "%2e" and becomes a dot only if decoded twice; "%00" would cut a
  // C string off right after "secret.txt".
  for (const char* attempt : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt",
                              "/%252e%252e/secret.txt", "/..%5csecret.txt", "/web/..%2f..%2fsecret.txt",
                              "/ff_data/../../secret.txt", "/secret.txt%00.html"}) {
    auto t = http_get(port, attempt);
    EXPECT_FALSE(contains(t.body, "outside the roots")) << attempt;
    EXPECT_NE(t.status, 200) << attempt;
  }
  // A ".." that stays inside the root is still resolved, not refused.
  EXPECT_EQ(http_get(port, "/ff_data/../index.html").body, "<html>index</html>");
  // The request line as a browser would never send it.
  EXPECT_FALSE(contains(raw_request(port, "GET ../secret.txt HTTP/1.0\r\n\r\n").body, "outside the roots"));
}

TEST_F(ServingLauncher, RevalidationAndFolders) {
  auto r = http_get(port, "/ff_data/data_energy.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cache-control"), "no-cache");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Sending the server's own date back unchanged must count as not modified.
  auto again = http_get(port, "/ff_data/data_energy.json", "If-Modified-Since: " + r.header("last-modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // The redirect adds the slash so that relative links in the listing resolve below /web/. The
  // folder has no index page, so its listing names core.js.
  auto folder_redirect = http_get(port, "/web");
  EXPECT_EQ(folder_redirect.status, 301);
  EXPECT_EQ(folder_redirect.header("location"), "/web/");
  EXPECT_TRUE(contains(http_get(port, "/web/").body, "core.js"));
}

TEST_F(ServingLauncher, EveryApiRoute) {
  auto status = api("/api/refresh-status", 200);
  EXPECT_TRUE(status.contains("state"));
  EXPECT_TRUE(status["running"].is_boolean());
  auto version = api("/api/version", 200);
  // A literal, so a new product version has to be entered here too.
  EXPECT_EQ(version["version"], "1.3.1");
  EXPECT_EQ(version["build"], "source");
  auto eod = api("/api/settled-eod", 200);
  EXPECT_EQ(eod["settle_ready_et"], "17:30");
  // Ten characters is the length of a YYYY-MM-DD date; the day itself is not checked.
  EXPECT_EQ(eod["settled_eod"].get<std::string>().size(), 10u);
  auto notice = api("/api/risk-notice", 200);
  EXPECT_EQ(notice["accepted"], false);
  EXPECT_EQ(notice["version"], 1);

  EXPECT_EQ(api("/api/contract-history?symbol=G", 400), (json{{"error", "Ungueltiges Symbol"}}));
  EXPECT_EQ(api("/api/contract-history?symbol=", 400), (json{{"error", "Ungueltiges Symbol"}}));
  EXPECT_EQ(api("/api/live-quote?symbol=G", 400), (json{{"error", "Ungueltiges Symbol"}}));
  // A list drops bad entries instead of failing as a single symbol does. The four entries decode
  // to "GC=F", an empty one, "GC F" with a space, and "GCQ26.CMX"; the first and last remain.
  auto quotes = api("/api/live-quote?symbols=GC%3DF,,GC%20F,GCQ26.CMX", 200);
  ASSERT_TRUE(quotes["quotes"].is_object());
  EXPECT_EQ(quotes["quotes"].size(), 2u);
  EXPECT_TRUE(quotes["quotes"].contains("GC=F"));
  EXPECT_TRUE(quotes["quotes"].contains("GCQ26.CMX"));
  auto single = api("/api/live-quote?symbol=GCQ26.CMX", 200);
  EXPECT_EQ(single["symbol"], "GCQ26.CMX");

  auto not_found = http_post(port, "/api/nothing");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(json::parse(not_found.body), (json{{"error", "not found"}}));
  // An unknown GET path falls to the HTML error page, while an unknown POST answers in JSON.
  EXPECT_EQ(http_get(port, "/api/nothing").header("content-type"), "text/html;charset=utf-8");

  // Only the immediate answer is checked, as this folder has no generator entry to run.
  auto refresh = http_post(port, "/api/refresh");
  EXPECT_EQ(refresh.status, 200);
  auto started = json::parse(refresh.body);
  EXPECT_EQ(started["running"], true);
}

TEST_F(ServingLauncher, ForeignHostAndOriginAreRefused) {
  EXPECT_EQ(raw_request(port, "GET /api/version HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
  EXPECT_EQ(raw_request(port, "GET / HTTP/1.1\r\nHost: \r\n\r\n").status, 403);
  // HTTP/1.0 does not require a Host header, so its absence is accepted, unlike the empty one
  // above.
  EXPECT_EQ(raw_request(port, "GET /api/version HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(raw_request(port, "GET /api/version HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n").status, 200);
  EXPECT_EQ(http_post(port, "/api/refresh", "Origin: http://evil.example\r\n").status, 403);
  // A lock file here would show that the refused call had still begun a refresh.
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "refresh.lock"));
  EXPECT_EQ(http_post(port, "/api/risk-notice-ack", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n").status, 200);
}

TEST_F(ServingLauncher, MissingPageScriptIsLoggedDataFilesAreNot) {
  EXPECT_EQ(http_get(port, "/web/missing.js").status, 404);
  EXPECT_EQ(http_get(port, "/ff_data/none.js").status, 404);
  EXPECT_EQ(http_get(port, "/api/refresh-status").status, 200);
  const std::string out = launcher->stdout_text();
  EXPECT_TRUE(contains(out, "  ⚠ /web/missing.js could not be served: HTTP 404 (FileNotFoundError: "));
  EXPECT_FALSE(contains(out, "none.js"));
}

TEST(PortChoice, SecondInstanceBinds8001WhilePort8000IsTaken) {
  PortLock lock;
  int held = occupy(8000);
  if (held < 0) GTEST_SKIP() << "port 8000 is in use by another program";
  // Port 8001 is only probed and released at once for the launcher to take; the port lock keeps
  // sibling tests away in between.
  int held2 = occupy(8001);
  if (held2 >= 0) ::close(held2);
  else GTEST_SKIP() << "port 8001 is in use by another program";
  AppFolder folder;
  folder.add_data();
  Launcher l(folder, {"--no-browser"});
  auto port = l.wait_for_port();
  // An empty optional compares unequal, so a launcher that never came up fails here without being
  // dereferenced.
  EXPECT_EQ(port, 8001) << l.stdout_text();
  EXPECT_TRUE(contains(l.stdout_text(), "Dashboard open:  http://127.0.0.1:8001/index.html"));
  if (port) EXPECT_EQ(http_get(*port, "/").status, 200);
  l.interrupt();
  EXPECT_EQ(l.wait(), 0);
  ::close(held);
}

TEST(CommandLine, UnknownArgumentIsAUsageErrorBeforeTheBanner) {
  AppFolder folder;
  Launcher l(folder, {"--bogus"});
  EXPECT_EQ(l.wait(), 2);
  EXPECT_EQ(l.stdout_text(), "");
  EXPECT_TRUE(contains(l.stderr_text(), "usage: orvanta"));
  EXPECT_TRUE(contains(l.stderr_text(), "--bogus"));
  // The usage text leaves this option out, although the launcher accepts it, as the next test
  // shows.
  EXPECT_FALSE(contains(l.stderr_text(), "force-refresh"));
}

TEST(CommandLine, NoServeWithData) {
  AppFolder folder;
  folder.add_data();
  Launcher l(folder, {"--no-serve", "--force-refresh"});
  EXPECT_EQ(l.wait(), 0);
  const std::string out = l.stdout_text();
  EXPECT_TRUE(contains(out, "\n▶ Using existing dashboard files\n  ✓ No new data download needed\n"
                            "\n▶ Data mode finished\n  ✓ Web server was not started\n")) << out;
  // With data present the option starts no refresh, so no lock is left behind.
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "refresh.lock"));
}

TEST(CommandLine, NoServeWithoutDataGeneratesFirst) {
  AppFolder folder;
  folder.add_generator();
  // The file exists but counts as missing data; the generator then overwrites it.
  write_text(folder.dir() / "ff_data" / "config.js", "   \n");  // white space only: no data
  Launcher l(folder, {"--no-serve"});
  EXPECT_EQ(l.wait(), 0);
  const std::string out = l.stdout_text();
  // The generator writes to the same console file, so the launcher's heading must be written out
  // before the child starts for this order to hold.
  EXPECT_TRUE(contains(out, "\n▶ Generating dashboard (fetching data – this can take 1–2 min)…\n"
                            "generator-ran\n  ✓ Dashboard created\n")) << out;
  EXPECT_TRUE(contains(out, "\n▶ Data mode finished\n"));
}

TEST(CommandLine, FailingGenerationEndsWithStatus1) {
  AppFolder folder;
  folder.add_generator(3);
  Launcher l(folder, {"--no-serve"});
  // The generator's own status 3 is not passed on; every failed generation shown here ends with 1.
  EXPECT_EQ(l.wait(), 1);
  EXPECT_TRUE(contains(l.stdout_text(), "\n✗ Failed to generate the dashboard.\n"));
  EXPECT_FALSE(contains(l.stdout_text(), "Data mode finished"));

  // With neither data nor a generator entry, the status is the same but the message names the
  // missing program.
  AppFolder bare;
  Launcher m(bare, {"--no-serve"});
  EXPECT_EQ(m.wait(), 1);
  EXPECT_TRUE(contains(m.stdout_text(), "\n✗ commodity_dashboard not found!\n"));
}

TEST(CommandLine, RefreshWhileAnotherRefreshHoldsTheLock) {
  AppFolder folder;
  folder.add_data();
  folder.add_generator();
  // The lock names this test's own process and the current time, so it describes a live refresh
  // that has just begun.
  write_text(folder.dir() / "ff_data" / "refresh.lock",
             json{{"pid", ::getpid()}, {"started_epoch", static_cast<double>(::time(nullptr))}, {"trigger", "manual"}}.dump());
  Launcher l(folder, {"--refresh", "--no-serve"});
  // A skipped refresh is not an error: the run goes on to its normal end with status 0.
  EXPECT_EQ(l.wait(), 0);
  const std::string out = l.stdout_text();
  EXPECT_TRUE(contains(out, "  ⚠ Another refresh is already running — skipped.\n")) << out;
  EXPECT_FALSE(contains(out, "generator-ran"));
  EXPECT_TRUE(contains(out, "Data mode finished"));
}

TEST(CommandLine, RefreshNoServeRunsTheGeneratorAndReleasesTheLock) {
  AppFolder folder;
  folder.add_generator();
  Launcher l(folder, {"--refresh", "--no-serve"});
  EXPECT_EQ(l.wait(), 0);
  EXPECT_TRUE(contains(l.stdout_text(), "generator-ran\n  ✓ Dashboard created\n"));
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "refresh.lock"));
  // Unlike the lock, the progress file outlives the refresh and keeps its final state.
  auto progress = json::parse(slurp(folder.dir() / "ff_data" / "refresh_progress.json"));
  EXPECT_EQ(progress["state"], "done");
  EXPECT_FALSE(progress.contains("trigger"));
}

}  // namespace
