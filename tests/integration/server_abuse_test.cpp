// The real launcher's server under hostile or careless clients over loopback: traversal
// spellings, oversized requests, slow clients, a thousand connections at once, foreign Host and
// Origin headers. The server must stay up, answer the right status and hand out nothing that
// lies outside the application folder and the data root.
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/local_server.hpp"
#include "launcher_process.hpp"
#include "loopback_client.hpp"

namespace fs = std::filesystem;
using namespace orvanta::testing;

namespace {

constexpr const char* kSecret = "top secret, outside the roots";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void send_text(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

class AbusedLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.add_data();
    // Secrets beside the application folder, in a sibling whose name starts like it, and in
    // the folder's parent under the data folder's name.
    write_text(folder.outside() / "secret.txt", kSecret);
    write_text(folder.outside() / "app2" / "secret.txt", kSecret);
    write_text(folder.outside() / "ff_data" / "secret.txt", kSecret);
    launcher = std::make_unique<Launcher>(folder, std::vector<std::string>{"--no-browser"});
    auto p = launcher->wait_for_port();
    ASSERT_TRUE(p) << launcher->stdout_text() << launcher->stderr_text();
    port = *p;
  }
  void TearDown() override {
    if (!launcher) return;
    // Still serving after everything the test threw at it, and ends cleanly on Ctrl+C.
    EXPECT_EQ(http_get(port, "/index.html").body, "<html>index</html>");
    launcher->interrupt();
    EXPECT_EQ(launcher->wait(), 0) << launcher->stderr_text();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  PortLock lock;
  AppFolder folder;
  std::unique_ptr<Launcher> launcher;
  int port = 0;
};

TEST_F(AbusedLauncher, NoSpellingOfAPathReachesOutsideTheRoots) {
  const std::string outside = folder.outside().string();
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/.%2e/secret.txt", 404},
      {"/%2e./secret.txt", 404},
      {"/%2e%2e%2f%2e%2e%2fsecret.txt", 404},
      {"/%2E%2E%5C%2E%2E%5Csecret.txt", 404},
      {"/..%255c..%255csecret.txt", 404},
      {"/%25%32%65%25%32%65/secret.txt", 404},
      {"/..\\..\\secret.txt", 404},
      {"/\\..\\secret.txt", 404},
      {"/%c0%ae%c0%ae/secret.txt", 404},
      {"/..;/secret.txt", 404},
      {"/../app2/secret.txt", 404},
      {"/%2e%2e/app2/secret.txt", 404},
      {"/ff_data/../../ff_data/secret.txt", 404},
      {"/ff_data/%2e%2e%2f%2e%2e%2fsecret.txt", 404},
      {"/web/../../../../../../../../../../../../secret.txt", 404},
      {"/" + outside + "/secret.txt", 404},
      {"/%2f" + outside + "/secret.txt", 404},
      {"//" + outside + "/secret.txt", 404},
      {"/ff_data/" + outside + "/secret.txt", 404},
      {"/..%00/secret.txt", 400},
      {"/%00../secret.txt", 400},
      {"/index.html%00", 400},
      {"/ff_data%00/../../secret.txt", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = http_get(port, c.target);
    EXPECT_EQ(r.status, c.status) << r.raw.substr(0, 200);
    EXPECT_FALSE(contains(r.raw, kSecret));
    auto head = raw_request(port, "HEAD " + c.target + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, c.status);
  }
  // Request lines no browser sends: absolute and relative forms, raw NUL and control bytes.
  for (const std::string& line :
       std::vector<std::string>{"GET http://127.0.0.1/../secret.txt HTTP/1.0", "GET ../secret.txt HTTP/1.0",
        "GET * HTTP/1.0", "GET /..\\secret.txt HTTP/1.0", std::string("GET /..\0/secret.txt HTTP/1.0", 28),
        "GET /../\x01secret.txt HTTP/1.0", "GET /../secret.txt HTTP/9.9", "GET /../secret.txt"}) {
    SCOPED_TRACE(line);
    auto r = raw_request(port, line + "\r\n\r\n");
    EXPECT_FALSE(contains(r.raw, kSecret));
    EXPECT_NE(r.status, 200);
  }
}

TEST_F(AbusedLauncher, OversizedRequestLinesAndHeadersAre431) {
  // Just under the cap is served; over it, as one line or as many small headers, is refused.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'y') + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /index.html?" + std::string(15000, 'q') + " HTTP/1.0\r\n\r\n", 200},
      {"GET /index.html?" + std::string(17000, 'q') + " HTTP/1.0\r\n\r\n", 431},
      {"GET /" + std::string(200000, 'a') + " HTTP/1.0\r\n\r\n", 431},
      {"GET /index.html HTTP/1.0\r\nCookie: " + std::string(100000, 'c') + "\r\n\r\n", 431},
      {"GET /index.html HTTP/1.0\r\n" + many + "\r\n", 431},
      {"POST /api/refresh HTTP/1.0\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'b'), 413},
      {"POST /api/refresh HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST /api/refresh HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    auto r = raw_request(port, c.request);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "refresh.lock"));
}

TEST_F(AbusedLauncher, ForeignHostsAndOriginsChangeNothing) {
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port + 1);
  for (const std::string& h :
       std::vector<std::string>{"evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "evil.example:" + p,
        "127.0.0.1:" + other, "127.0.0.2:" + p, "0.0.0.0:" + p, "[::1]:" + other, "[::1]x",
        "127.0.0.1:" + p + "@evil.example", "127.0.0.1:" + p + ":" + p, "127.0.0.1:0" + p}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(raw_request(port, "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\n\r\n").status, 403);
    EXPECT_EQ(raw_request(port, "POST /api/risk-notice-ack HTTP/1.1\r\nHost: " + h +
                                    "\r\nContent-Length: 0\r\n\r\n").status, 403);
  }
  for (const std::string& h : std::vector<std::string>{"LOCALHOST:" + p, "127.0.0.1", "[::1]:" + p, " localhost "}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(raw_request(port, "GET /index.html HTTP/1.1\r\nHost: " + h + "\r\n\r\n").status, 200);
  }
  for (const std::string& o :
       std::vector<std::string>{"http://evil.example", "null", "http://127.0.0.1:" + other, "https://127.0.0.1:" + p,
        "http://127.0.0.1:" + p + ".evil.example", "http://localhost.evil.example:" + p, "file://"}) {
    SCOPED_TRACE(o);
    for (const char* route : {"/api/refresh", "/api/risk-notice-ack"})
      EXPECT_EQ(http_post(port, route, "Origin: " + o + "\r\n").status, 403) << route;
  }
  // None of the refused requests left a trace.
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "refresh.lock"));
  EXPECT_FALSE(fs::exists(folder.dir() / "ff_data" / "risk_notice_ack.json"));
  auto notice = nlohmann::json::parse(http_get(port, "/api/risk-notice").body, nullptr, false);
  EXPECT_EQ(notice.value("accepted", true), false);
}

TEST_F(AbusedLauncher, AThousandConnectionsAtOnceAreAllAnswered) {
  constexpr int kConnections = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kConnections + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, kConnections + 64);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < kConnections + 64) GTEST_SKIP() << "open-file limit " << lim.rlim_cur << " is too low";

  // All connect first (the listen queue holds them while the server works through its
  // connection cap), then every one sends its request and reads its answer.
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (int i = 0; i < kConnections; ++i)
    send_text(fds[i], i % 2 ? "GET /index.html HTTP/1.0\r\n\r\n" : "GET /api/version HTTP/1.0\r\n\r\n");
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto raw = read_all(fds[i], 60000);
    ::close(fds[i]);
    const Reply r = raw ? parse_reply(*raw) : Reply{};
    if (r.status == 200 && (i % 2 ? r.body == "<html>index</html>" : contains(r.body, "\"version\""))) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST_F(AbusedLauncher, SlowClientsAreDroppedAndOthersStillServed) {
  // As many dribbling clients as the server has connection slots: each sends a byte of its
  // headers now and then and never finishes. The server closes them on its read deadline and
  // answers a complete request in the meantime.
  constexpr int kSlow = orvanta::app::ServerLimits{}.max_connections;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ");
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done.load()) {
      for (int fd : slow) send_text(fd, "z");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto r = raw_request(port, "GET /index.html HTTP/1.0\r\n\r\n", 60000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>index</html>");
  // Every slow client ends up closed without an answer.
  int closed = 0;
  for (int fd : slow) {
    auto rest = read_all(fd, 60000);
    if (!rest || rest->empty()) ++closed;
  }
  done = true;
  dribble.join();
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, kSlow);
}

// A reader that stops reading a large file mid-way is dropped after the write stall limit (the
// file is sent with sendfile(), which must not block on a full socket), and a client that never
// sends a byte after its read deadline; neither blocks the others.
TEST(ServerLimits, StalledReaderIsDroppedWhileOthersAreServed) {
  TempDir tmp;
  write_text(tmp.path() / "index.html", "<html>hi</html>");
  write_text(tmp.path() / "big.json", std::string(64 * 1024 * 1024, 'x'));
  orvanta::app::ServerLimits limits;
  limits.write_stall_timeout_ms = 500;
  limits.read_timeout_ms = 500;
  limits.max_connections = 2;
  auto handler = std::make_shared<orvanta::app::DashboardHandler>(
      orvanta::app::ServerRoots{tmp.path(), tmp.path()}, orvanta::app::default_services(), 0);
  orvanta::app::LocalServer server(0, handler, limits);
  std::thread loop([&] { server.serve_forever(); });
  const int port = server.port();

  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(fd, "GET /big.json HTTP/1.0\r\n\r\n");
    stalled.push_back(fd);
  }
  const int silent = connect_loopback(port);
  auto r = raw_request(port, "GET /index.html HTTP/1.0\r\n\r\n", 60000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>hi</html>");
  // Both connection slots were held by the stalled readers, so the answer above proves they
  // were dropped; each had been sent the beginning of its file.
  for (int fd : stalled) {
    char head[15];
    EXPECT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.0 200 OK");
    ::close(fd);
  }
  auto rest = read_all(silent, 60000);
  EXPECT_TRUE(!rest || rest->empty());
  ::close(silent);
  server.stop();
  loop.join();
}

}  // namespace
