// Socket layer of the local server. Beast parses the request (size caps on the request line,
// headers and body); the connection is read and written with poll() so that a silent or stalled
// client cannot hold its thread forever.
#include "app/local_server.hpp"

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
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace orvanta::app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Shared by every server in the process. Nothing in this file clears it, so after one Ctrl+C a
// later serve_forever() ends at its first test.
std::atomic<bool> g_interrupted{false};

// The handler just stores to an atomic, because little else is permitted inside a signal handler.
// The accept loop polls the flag between waits of at most 200 ms.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

using Clock = std::chrono::steady_clock;

// A passed deadline gives 0 and not a negative number, which poll() would take as "wait forever".
// With a 15,000 ms limit and 14,200 ms spent the result is 800.
int remaining_ms(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

using platform::SendError;

std::string reason_phrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? "Unknown" : std::string(r);
}

// The headers and an in-memory body go out as one buffer, while a file body is streamed after
// them. A head_only response ends after the blank line whichever body it carries.
void write_response(platform::Socket fd, const Response& resp, int stall_ms) {
  std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: Orvanta/{}\r\nDate: {}\r\n", resp.status,
                                 reason_phrase(resp.status), APP_VERSION,
                                 http_date(static_cast<std::int64_t>(std::time(nullptr))));
  // Content-Length is not added here, so whoever builds the Response has to set it, as
  // plain_error() does.
  for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!resp.head_only && !resp.file) head += resp.body;
  platform::send_all(fd, head.data(), head.size(), stall_ms);
  if (!resp.head_only && resp.file) platform::send_file(fd, resp.file->handle, resp.file->size, stall_ms);
}

// Answers requests that do not reach the handler. For 400 the body is "Bad Request" plus a
// newline, so Content-Length is 12.
Response plain_error(int status) {
  Response r;
  r.status = status;
  r.body = reason_phrase(status) + "\n";
  r.set_header("Content-Type", "text/plain; charset=utf-8");
  r.set_header("Content-Length", std::to_string(r.body.size()));
  return r;
}

}  // namespace

bool is_client_disconnect(int err) { return platform::is_disconnect(err); }

int free_port(int first) {
  // Needed before the first probe, because this runs before a LocalServer exists. The port found
  // is not reserved: the bind in the constructor has the last word.
  platform::init_sockets();
  for (int port = first; port < first + PORT_RANGE; ++port)
    if (!platform::loopback_port_in_use(port)) return port;
  return first;
}

// Shared by the server object, its accept loop and the connection threads, so a thread that
// outlives the LocalServer still has its limits, handler and mutex. The mutex guards active and
// loop_running; stop_flag is atomic and read without it.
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
  platform::quiet_broken_pipe_on_this_thread();
  const platform::Socket fd = static_cast<platform::Socket>(sock.native_handle());
  // Every read and write below waits with poll() and its own deadline; sendfile() has no
  // per-call flag, so the socket itself must not block or a client that stops reading would
  // hold this thread for good.
  platform::set_nonblocking(fd, true);
  // The client's address is written out only for an error report, never per request.
  auto peer = [&sock] {
    boost::system::error_code pec;
    // The client may already be gone, so the error-code form is used. The fallback is the loopback
    // address, the one the server is bound to.
    auto ep = sock.remote_endpoint(pec);
    return pec ? std::string("127.0.0.1") : fmt::format("('{}', {})", ep.address().to_string(), ep.port());
  };

  try {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    parser.body_limit(limits.body_limit);
    // Without eager parsing put() would stop after the headers, even with body bytes already in
    // the buffer.
    parser.eager(true);

    // Taken once for the whole request, so a client that sends one byte at a time gains no extra
    // time.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.read_timeout_ms);
    // Received bytes the parser has not consumed yet. An incomplete header line stays here and is
    // offered again together with the next bytes.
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
        // The parser moved on and bytes are left, so parse again before waiting: the client may
        // have nothing more to send.
        if (n > 0 && !pending.empty()) continue;
      }
      if (!platform::wait_ready(fd, platform::Ready::read, remaining_ms(deadline))) return;  // silent or too slow: close
      const long long n = platform::recv_some(fd, buf, sizeof buf);
      if (n < 0) {
        const int err = platform::last_socket_error();
        if (platform::is_interrupted(err) || platform::is_would_block(err)) continue;
        return;
      }
      if (n == 0) {
        // A peer that connects and closes without a byte, as a port probe does, gets no response.
        if (!received_any) return;
        // A request cut short by the close leaves an error or an unfinished parser; both become
        // 400 below.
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
        // Lower-case names let the handler look headers up in one spelling, and make "Host" and
        // "HOST" count as the same header.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header keeps its first value. Just a second Host refuses the request, since
        // it would be unclear which host was meant.
        if (!req.headers.emplace(name, std::string(field.value())).second && name == "host")
          duplicate_host = true;
      }
      resp = duplicate_host ? plain_error(400) : handler->handle(req);
    }
    write_response(fd, resp, limits.write_stall_timeout_ms);
    platform::shutdown_write(fd);
  } catch (const SendError& e) {
    if (!is_client_disconnect(e.err))
      std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n", peer().c_str(),
                   platform::socket_error_text(e.err).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception occurred during processing of request from %s: %s\n", peer().c_str(), e.what());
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
  platform::init_sockets();
  const platform::Socket lfd = platform::tcp_socket();
  if (lfd == platform::INVALID_SOCKET_VALUE) {
    const int err = platform::last_socket_error();
    throw std::runtime_error(fmt::format("[Errno {}] {}", err, platform::socket_error_text(err)));
  }
  impl_->acceptor.assign(ep.protocol(), static_cast<tcp::acceptor::native_handle_type>(lfd), ec);
  // When assign fails the acceptor has not taken the descriptor, so it is closed here; after
  // success the acceptor owns it.
  if (ec) platform::close_socket(lfd);
#ifndef _WIN32
  // Lets a restarted server bind while old connections linger in TIME_WAIT. On Windows the same
  // option would let two sockets share the port, so it is left out there.
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A client can vanish between the readiness wait and the accept; a blocking listener would then
  // hold the loop until the next client came.
  if (!ec) impl_->acceptor.non_blocking(true, ec);
  if (ec) throw std::runtime_error(fmt::format("[Errno {}] {}", ec.value(), ec.message()));
}

LocalServer::~LocalServer() {
  // The loop polls the acceptor's descriptor, so it has to end before the close. Connection
  // threads are not waited for.
  stop();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

int LocalServer::port() const {
  // Reports the port really bound, which matters when 0 was asked for; a failed query gives 0.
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
  const auto lfd = static_cast<platform::Socket>(impl->acceptor.native_handle());
  while (!impl->stop_flag.load() && !g_interrupted.load()) {
    {
      std::unique_lock lock(impl->m);
      if (impl->active >= impl->limits.max_connections) {
        // At the limit new clients wait in the listen backlog. A finishing connection wakes the
        // loop, and the 200 ms cap lets it recheck the stop flags.
        impl->cv.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
    }
    if (!platform::wait_ready(lfd, platform::Ready::read, 200)) continue;
    boost::system::error_code ec;
    tcp::socket sock(impl->ioc);
    const platform::Socket cfd = platform::accept_connection(lfd);
    if (cfd == platform::INVALID_SOCKET_VALUE) continue;
    sock.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(cfd), ec);
    if (ec) {
      platform::close_socket(cfd);
      continue;
    }
    {
      // Counted before the thread starts, so the thread's own decrement cannot come first and the
      // limit includes threads still starting.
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
      // No thread could be started: the count is taken back, and the socket closes with the
      // discarded lambda.
      std::lock_guard lock(impl->m);
      --impl->active;
    }
  }
  std::lock_guard lock(impl->m);
  impl->loop_running = false;
  impl->cv.notify_all();
}

void LocalServer::stop() {
  // The flag stays set, so a serve_forever() that starts later returns at once. Calling stop()
  // again is harmless once the loop has ended, but calling it on the loop's own thread would wait
  // forever.
  impl_->stop_flag.store(true);
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return !impl_->loop_running; });
}

void open_browser(const std::string& url) { platform::open_url(url); }

int serve(const ServerRoots& roots, const ApiServices& services, const std::string& html_file,
          bool open_browser_flag, bool mac_app_loop) {
  const int port = free_port(PORT);
  const std::string url = fmt::format("http://127.0.0.1:{}/{}", port, html_file);
  core::step("Starting local web server…");
  // Ctrl+C counts from before the port opens: whoever sees the server up may already stop it.
  platform::on_interrupt(on_interrupt);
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

  // The application loop opens the page through its own hook, so the timer thread below is for the
  // other case.
  const bool with_app_loop = open_browser_flag && mac_app_loop;
  if (open_browser_flag && !with_app_loop) {
    // The URL is copied because the detached thread may outlive this call.
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      open_browser(url);
    }).detach();
  }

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
