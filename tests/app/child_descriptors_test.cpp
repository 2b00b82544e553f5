// What a process the launcher starts inherits: the server's sockets are close-on-exec from
// their creation, and neither the generator child nor the browser opener holds any descriptor
// of the launcher beyond the standard three, even one a library opened without the flag.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../integration/loopback_client.hpp"
#include "app/local_server.hpp"
#include "app/refresh.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using namespace orvanta::testing;

namespace {

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

// Shell lines that list the shell's own descriptors into `out` ("ls -l" form). The shell's
// output is moved for good first, so it keeps no saved copy of the old one open.
std::string list_fds_into(const fs::path& out) {
  return "exec > '" + out.string() + "'\nls -l /proc/$$/fd";
}

// Descriptors above standard error that the listing names, other than the script itself.
std::map<int, std::string> foreign_fds(const fs::path& listing, const fs::path& script) {
  std::map<int, std::string> out;
  std::ifstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto blank = line.rfind(' ', arrow - 1);
    const int fd = std::atoi(line.c_str() + blank + 1);
    const std::string target = line.substr(arrow + 4);
    if (fd > 2 && target != fs::canonical(script).string()) out[fd] = target;
  }
  return out;
}

// Descriptors of this process that are TCP sockets with local port `port` (the server's
// listener and the connections it accepted).
std::vector<int> server_sockets(int port) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      out.push_back(fd);
  }
  return out;
}

class ChildDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp / "index.html") << "<html>hi</html>";
    auto handler = std::make_shared<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, default_services(), 0);
    server = std::make_unique<LocalServer>(0, handler);
    port = server->port();
    thread = std::thread([this] { server->serve_forever(); });
    // A connection the server has accepted and is still reading: half a request.
    client = connect_loopback(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "GET / HTTP/1.0\r\n", 16, MSG_NOSIGNAL), 16);
    for (int i = 0; i < 200 && server_sockets(port).size() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
    server->stop();
    thread.join();
    configure_refresh({});
  }
  TempDir tmp;
  std::unique_ptr<LocalServer> server;
  std::thread thread;
  int port = 0;
  int client = -1;
};

TEST_F(ChildDescriptors, ListeningAndAcceptedSocketsAreCloseOnExec) {
  const auto fds = server_sockets(port);
  ASSERT_EQ(fds.size(), 2u) << "listener and one accepted connection";
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
}

TEST_F(ChildDescriptors, GeneratorChildAndBrowserOpenerInheritNothing) {
  // A descriptor without the flag, as a library might hold one (an upstream connection).
  const int library_fd = ::open((tmp / "index.html").c_str(), O_RDONLY);
  ASSERT_GE(library_fd, 0);

  const fs::path gen = tmp / "gen.sh";
  write_script(gen, list_fds_into(tmp / "child-fds.txt"));
  RefreshConfig c;
  c.data_root = tmp.path();
  c.generator = gen;
  configure_refresh(c);
  EXPECT_EQ(run_generator_subprocess(), 0);
  ASSERT_TRUE(fs::exists(tmp / "child-fds.txt"));
  EXPECT_EQ(foreign_fds(tmp / "child-fds.txt", gen), (std::map<int, std::string>{}));

  const fs::path bin = tmp / "bin";
  const fs::path opener = bin / "xdg-open";
  write_script(opener, list_fds_into(tmp / "browser-fds.txt"));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  open_browser("http://127.0.0.1:" + std::to_string(port) + "/index.html");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(fs::exists(tmp / "browser-fds.txt"));
  EXPECT_EQ(foreign_fds(tmp / "browser-fds.txt", opener), (std::map<int, std::string>{}));
  ::close(library_fd);
}

}  // namespace
