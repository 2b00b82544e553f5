// Socket layer of the local server. Beast parses the request (size caps on the request line,
// headers and body); the connection is read and written with poll() so that a silent or stalled
// client cannot hold its thread forever.
#include "app/local_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "app/identity.hpp"
#include "app/mac_shell.hpp"
#include "core/console.hpp"

extern char** environ;

namespace orvanta::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Waits until fd is ready for `events`; false on timeout or error.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct WriteError {
  int err;
};

void send_all(int fd, const char* data, std::size_t size, int stall_ms) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, stall_ms)) throw WriteError{ETIMEDOUT};
      continue;
    }
    throw WriteError{errno};
  }
}

void send_file(int sock, int file, std::uint64_t size, int stall_ms) {
  std::uint64_t sent = 0;
#ifdef __linux__
  off_t offset = 0;
  while (sent < size) {
    ssize_t n = ::sendfile(sock, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, 1 << 20)));
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // file shrank underneath us
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(sock, POLLOUT, stall_ms)) throw WriteError{ETIMEDOUT};
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) break;  // fall back to read/send below
    throw WriteError{errno};
  }
  if (sent >= size) return;
  if (::lseek(file, static_cast<off_t>(sent), SEEK_SET) < 0) throw WriteError{errno};
#endif
  char buf[64 * 1024];
  while (sent < size) {
    ssize_t n = ::read(file, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send_all(sock, buf, static_cast<std::size_t>(n), stall_ms);
    sent += static_cast<std::uint64_t>(n);
  }
}

std::string reason_phrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Unknown" : std::string(r);
}

void write_response(int fd, const Response& resp, int stall_ms) {
  std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: Orvanta/{}\r\nDate: {}\r\n", resp.status,
                                 reason_phrase(resp.status), APP_VERSION,
                                 http_date(static_cast<std::int64_t>(std::time(nullptr))));
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!resp.head_only && !resp.file) head += resp.body;
  send_all(fd, head.data(), head.size(), stall_ms);
  if (!resp.head_only && resp.file) send_file(fd, resp.file->fd, resp.file->size, stall_ms);
}

Response plain_error(int status) {
  Response r;
  r.status = status;
  r.body = reason_phrase(status) + "\n";
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.set_header("Content-Length", std::to_string(r.body.size()));
  return r;
}

// A TCP socket that no child process inherits.
int cloexec_socket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Accepts one connection as a blocking, close-on-exec socket; -1 when none was waiting. The
// flag is set in the same call where the platform allows, so a child forked by the refresh
// thread at that moment cannot inherit the connection.
int accept_cloexec(int listen_fd) {
  while (true) {
#ifdef __linux__
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(listen_fd, nullptr, nullptr);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // BSD sockets inherit the listener's O_NONBLOCK; connections are handled blocking.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

bool is_client_disconnect(int err) { return err == EPIPE || err == ECONNRESET || err == ECONNABORTED; }

int free_port(int first) {
  for (int port = first; port < first + PORT_RANGE; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc != 0) return port;
  }
  return first;
}

struct LocalServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<const DashboardHandler> handler;
  ServerLimits limits;
  std::atomic<bool> stop_flag{false};

  std::mutex m;
  std::condition_variable cv;
  int active = 0;
  bool loop_running = false;

  void handle_connection(tcp::socket sock);
};

void LocalServer::Impl::handle_connection(tcp::socket sock) {
  // sendfile() raises SIGPIPE on a closed peer; blocked on this thread, it becomes EPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  const int fd = sock.native_handle();
  // Every read and write below waits with poll() and its own deadline; sendfile() has no
  // per-call flag, so the socket itself must not block or a client that stops reading would
  // hold this thread for good.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string peer = "127.0.0.1";
  boost::system::error_code pec;
  auto ep = sock.remote_endpoint(pec);
  if (!pec) peer = fmt::format("('{}', {})", ep.address().to_string(), ep.port());

  try {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    parser.eager(true);

    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.read_timeout_ms);
    std::string pending;
    bool received_any = false;
    boost::system::error_code ec;
    char buf[8192];
    while (!parser.is_done()) {
      if (!pending.empty()) {
        std::size_t n = parser.put(asio::buffer(pending), ec);
        pending.erase(0, n);
        if (ec == http::error::need_more) ec = {};
        if (ec) break;
        if (parser.is_done()) break;
        if (n > 0 && !pending.empty()) continue;
      }
      if (!wait_ready(fd, POLLIN, remaining_ms(deadline))) return;  // silent or too slow: close
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return;
      }
      if (n == 0) {
        if (!received_any) return;
        parser.put_eof(ec);
        break;
      }
      received_any = true;
      pending.append(buf, static_cast<std::size_t>(n));
    }

    Response resp;
    if (ec || !parser.is_done()) {
      if (ec == http::error::header_limit) resp = plain_error(431);
      else if (ec == http::error::body_limit) resp = plain_error(413);
      else resp = plain_error(400);
    } else {
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      bool duplicate_host = false;
      for (const auto& field : msg) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!req.headers.emplace(name, std::string(field.value())).second && name == "host")
          duplicate_host = true;
      }
      resp = duplicate_host ? plain_error(400) : handler->handle(req);
    }
    write_response(fd, resp, limits.write_stall_timeout_ms);
    ::shutdown(fd, SHUT_WR);
  } catch (const WriteError& e) {
    if (!is_client_disconnect(e.err))
      std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n", peer.c_str(),
                   std::strerror(e.err));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n", peer.c_str(), e.what());
  }
}

LocalServer::LocalServer(int port, std::shared_ptr<const DashboardHandler> handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // The listening socket is close-on-exec from its creation: a refresh child started at the
  // same moment (the warm start runs beside this) must never hold the port after we quit.
  const int lfd = cloexec_socket();
  if (lfd < 0) throw std::runtime_error(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
  impl_->acceptor.assign(ep.protocol(), lfd, ec);
  if (ec) ::close(lfd);
#ifndef _WIN32
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl_->acceptor.non_blocking(true, ec);
  if (ec) throw std::runtime_error(fmt::format("[Errno {}] {}", ec.value(), ec.message()));
}

LocalServer::~LocalServer() {
  stop();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

int LocalServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

bool LocalServer::stopped() const { return impl_->stop_flag.load(); }

void LocalServer::serve_forever() {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->m);
    impl->loop_running = true;
  }
  const int lfd = impl->acceptor.native_handle();
  while (!impl->stop_flag.load() && !g_interrupted.load()) {
    {
      std::unique_lock lock(impl->m);
      if (impl->active >= impl->limits.max_connections) {
        impl->cv.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
    }
    if (!wait_ready(lfd, POLLIN, 200)) continue;
    boost::system::error_code ec;
    tcp::socket sock(impl->ioc);
    const int cfd = accept_cloexec(lfd);
    if (cfd < 0) continue;
    sock.assign(tcp::v4(), cfd, ec);
    if (ec) {
      ::close(cfd);
      continue;
    }
    {
      std::lock_guard lock(impl->m);
      ++impl->active;
    }
    try {
      std::thread([impl, s = std::move(sock)]() mutable {
        impl->handle_connection(std::move(s));
        std::lock_guard lock(impl->m);
        --impl->active;
        impl->cv.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(impl->m);
      --impl->active;
    }
  }
  std::lock_guard lock(impl->m);
  impl->loop_running = false;
  impl->cv.notify_all();
}

void LocalServer::stop() {
  impl_->stop_flag.store(true);
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return !impl_->loop_running; });
}

void open_browser(const std::string& url) {
#if defined(__APPLE__)
  const char* tool = "open";
#else
  const char* tool = "xdg-open";
#endif
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are close-on-exec; this also keeps those of libraries (upstream
  // connections of the HTTP client) out of the browser opener.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  std::string arg0 = tool;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, tool, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

int serve(const ServerRoots& roots, const ApiServices& services, const std::string& html_file,
          bool open_browser_flag, bool mac_app_loop) {
  const int port = free_port(PORT);
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", port, html_file);
  core::step("Starting local web server…");
  std::unique_ptr<LocalServer> server;
  try {
    server = std::make_unique<LocalServer>(port, std::make_shared<DashboardHandler>(roots, services, port));
  } catch (const std::exception& e) {
    core::fatal(fmt::format("Port {} already in use: {}", port, e.what()));
    return 1;
  }
  core::ok("Server running at " + url);
  const std::string rule = core::rule60();
  core::line("\n" + rule);
  core::line("  Dashboard open:  " + url);
  core::line("  To quit:  Ctrl + C");
  core::line(rule + "\n");

  const bool with_app_loop = open_browser_flag && mac_app_loop;
  if (open_browser_flag && !with_app_loop) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      open_browser(url);
    }).detach();
  }

  struct sigaction sa{};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (with_app_loop) {
    // The macOS application loop owns the main thread; the server runs beside it.
    serve_with_mac_app(*server, url);
    if (g_interrupted.load()) core::line("\n\n▶ Shutting down the server… Bye!");
    return 0;
  }
  server->serve_forever();
  if (g_interrupted.load()) core::line("\n\n▶ Shutting down the server… Bye!");
  server->stop();
  return 0;
}

}  // namespace orvanta::app
