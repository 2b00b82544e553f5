// A minimal HTTP/1.1 server on 127.0.0.1 for the gateway tests: one thread, one request per
// connection, answers produced by a handler. Records every request it saw.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanta::testing {

struct SeenRequest {
  std::string target;                         // path and query
  // A repeated header keeps its last value.
  std::map<std::string, std::string> headers;  // lower-case names
};

struct CannedResponse {
  int status = 200;
  std::string body;
  // Written in this order, and a name may occur twice. Content-Length and Connection are added by
  // the server, so a handler leaves them out.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The handler runs on the server's thread, so state it shares with the test needs its own lock and
// must outlive the server.
class LoopbackServer {
 public:
  using Handler = std::function<CannedResponse(const SeenRequest&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket already listens and the members declared after thread_ exist.
    thread_ = std::thread([this] { serve(); });
  }

  // stop_ ends the loop at its next check, while the shutdown wakes a thread blocked in accept.
  // The join then waits, since serve uses the members.
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, so the caller can walk it while requests still arrive.
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // rfind at position 0 is a starts-with test. Targets include the query, so a bare path matches
  // whatever its parameters.
  int count(const std::string& path_prefix) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : seen_) n += r.target.rfind(path_prefix, 0) == 0;
    return n;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // Reads up to the blank line after the headers; a request body is not interpreted.
      while (data.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      SeenRequest req;
      auto line_end = data.find("\r\n");
      std::string first = data.substr(0, line_end);
      auto sp1 = first.find(' '), sp2 = first.rfind(' ');
      // For "GET /x?y HTTP/1.1" the spaces are at 3 and 8, giving the four characters "/x?y". With
      // fewer than two spaces the target stays empty.
      if (sp1 != std::string::npos && sp2 > sp1) req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t pos = line_end == std::string::npos ? data.size() : line_end + 2;
      while (pos < data.size()) {
        auto e = data.find("\r\n", pos);
        if (e == std::string::npos || e == pos) break;
        std::string h = data.substr(pos, e - pos);
        auto colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          req.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
        }
        pos = e + 2;
      }
      {
        // Recorded before the answer goes out, so a client that has its answer is already counted.
        // The lock ends before the handler runs, which may therefore call count itself.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      CannedResponse res = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
      for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
      out += res.body;
      std::size_t sent = 0;
      while (sent < out.size()) {
        // send may take only part of the data. MSG_NOSIGNAL turns a client that hung up into an
        // error return instead of a SIGPIPE that would end the test process.
        auto n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace orvanta::testing
