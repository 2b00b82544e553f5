/*
 * Drives the HTTP server through real loopback sockets: whole-file streaming, request limits,
 * silent and vanishing clients, and port selection. The fixture binds a port chosen by the system
 * and runs the blocking serve loop on a second thread, while the test body acts as the client.
 * Each fixture test calls start() itself, because the limits have to be ready when the server is
 * constructed. The port test at the end needs no serve loop, just bound listeners.
 */
#include "app/local_server.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../integration/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using namespace orvanta::testing;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose, so the real number is read back before any client connects.
  void start(ServerLimits limits = {}) {
    fs::create_directories(tmp / "web");
    std::ofstream(tmp / "index.html") << "<html>hi</html>";
    auto handler = std::make_shared<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, default_services(), 0);
    server = std::make_unique<LocalServer>(0, handler, limits);
    port = server->port();
    thread = std::thread([this] { server->serve_forever(); });
  }
  // The order matters: the serve loop runs until it is stopped, so joining first would hang. The
  // checks cover a test that ends before start() has finished.
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  TempDir tmp;
  std::unique_ptr<LocalServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(ServerTest, StreamsALargeFileWhole) {
  start();
  // The size is 14,680,187 bytes, which is no multiple of a round buffer size, so the last chunk
  // is a partial one. The pattern repeats every 26 bytes, so losing a power-of-two block would
  // shift the letters after it.
  std::string big(14 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(tmp / "data_energy.json", std::ios::binary) << big;
  auto r = raw_request(port, "GET /data_energy.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.raw.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header("content-length"), std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print both multi-megabyte strings.
  EXPECT_TRUE(r.body == big);
  // HEAD: the same headers, no body.
  r = raw_request(port, "HEAD /data_energy.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(big.size()));
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ServerTest, MalformedAndOversizedRequests) {
  ServerLimits limits;
  // With these small limits the 4000-byte header and the 4000-byte request line both exceed 1024
  // and give 431, and the declared 100-byte body exceeds 16 and gives 413. The 5-byte body further
  // down fits.
  limits.header_limit = 1024;
  limits.body_limit = 16;
  start(limits);
  EXPECT_EQ(raw_request(port, "GET / HTTP/1.0\r\nX-Big: " + std::string(4000, 'x') + "\r\n\r\n").status, 431);
  EXPECT_EQ(raw_request(port, "GET /" + std::string(4000, 'x') + " HTTP/1.0\r\n\r\n").status, 431);
  EXPECT_EQ(raw_request(port, "POST /api/nothing HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b')).status, 413);
  EXPECT_EQ(raw_request(port, "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(raw_request(port, "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: evil\r\n\r\n").status, 400);
  // A small body is read and ignored.
  auto r = raw_request(port, "POST /api/nothing HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\": \"not found\"}");
}

TEST_F(ServerTest, SilentConnectionIsClosedAndOthersStillServed) {
  ServerLimits limits;
  limits.read_timeout_ms = 300;
  limits.max_connections = 1;
  start(limits);
  // This must connect before the request below, so that it holds the single slot until the 300 ms
  // read timeout drops it.
  int idle = connect_loopback(port);
  ASSERT_GE(idle, 0);
  // The one connection slot is taken by the silent client; this request is answered once the
  // silent one has been dropped.
  auto r = raw_request(port, "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>hi</html>");
  auto rest = read_all(idle, 10000);
  EXPECT_TRUE(!rest || rest->empty());  // closed without an answer
  ::close(idle);
}

TEST_F(ServerTest, ClientGoingAwayMidTransferIsHarmless) {
  start();
  std::ofstream(tmp / "big.json", std::ios::binary) << std::string(8 * 1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    int fd = connect_loopback(port);
    std::string req = "GET /big.json HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL keeps a broken connection from ending the test process with SIGPIPE. The client
    // then reads at most 1000 bytes of 8 MiB and closes, leaving the rest of the response unread.
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[1000];
    ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
  }
  EXPECT_EQ(raw_request(port, "GET /index.html HTTP/1.0\r\n\r\n").status, 200);
}

TEST(FreePort, SkipsPortsThatAcceptConnections) {
  // Two listeners on consecutive ephemeral-range ports we own.
  LocalServer a(0, std::make_shared<DashboardHandler>(ServerRoots{"/", "/"}, default_services(), 0));
  const int p = a.port();
  std::unique_ptr<LocalServer> b;
  try {
    b = std::make_unique<LocalServer>(p + 1, std::make_shared<DashboardHandler>(ServerRoots{"/", "/"}, default_services(), 0));
  } catch (const std::exception&) {
    // The neighbouring port may belong to another program, in which case the two-in-a-row setup
    // cannot be built.
    GTEST_SKIP() << "port " << p + 1 << " is taken by another process";
  }
  // With p at 50000, for example, both 50000 and 50001 are occupied, so the first acceptable
  // answer is 50002.
  const int chosen = free_port(p);
  EXPECT_GE(chosen, p + 2);
  EXPECT_THROW(LocalServer(p, std::make_shared<DashboardHandler>(ServerRoots{"/", "/"}, default_services(), 0)),
               std::runtime_error);
}

}  // namespace
