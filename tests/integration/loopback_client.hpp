// A minimal HTTP/1.0 client over loopback for tests: sends raw request text and reads until the
// server closes the connection.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

namespace orvanta::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
  // Matches the name exactly, so it must be passed in lower case. The static empty string gives a
  // missing header something that outlives the call to refer to.
  const std::string& header(const std::string& name) const {
    static const std::string empty;
    auto it = headers.find(name);
    return it == headers.end() ? empty : it->second;
  }
};

// The caller owns the returned descriptor and must close it; -1 means no connection.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until EOF (or `timeout_ms` without data); nullopt when nothing arrived.
inline std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The timeout restarts with every wait, so it bounds a silence and not the whole reply; what
    // came before the silence is still returned.
    if (::poll(&p, 1, timeout_ms) <= 0) return out.empty() ? std::nullopt : std::optional(out);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close before any byte gives an empty string, which parse_reply turns into status 0.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  r.raw = raw;
  auto end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  auto sp = head.find(' ');
  // In "HTTP/1.0 200 OK" the space is at 8, so atoi starts at 9 and stops after 200.
  if (sp != std::string::npos) r.status = std::atoi(head.c_str() + sp + 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    // `pos` is at the CRLF before the line: in "A\r\nB: 1\r\nC: 2" pos 1 and next 7 give 4
    // characters from 3, "B: 1". The last line has no CRLF after it and runs to the end.
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      r.headers[name] = value;
    }
    pos = next;
  }
  return r;
}

// Sends `request` as it stands; status 0 when the connection failed or nothing came back.
inline Reply raw_request(int port, const std::string& request, int timeout_ms = 10000) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t off = 0;
  while (off < request.size()) {
    // send may take only part of the text, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  auto raw = read_all(fd, timeout_ms);
  ::close(fd);
  return raw ? parse_reply(*raw) : Reply{};
}

// Each line in `extra_headers` must end in CRLF, since the final CRLF here makes the blank line
// that ends the head.
inline Reply http_get(int port, const std::string& target, const std::string& extra_headers = "") {
  return raw_request(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\n" + extra_headers + "\r\n");
}

inline Reply http_post(int port, const std::string& target, const std::string& extra_headers = "") {
  return raw_request(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nContent-Length: 0\r\n" + extra_headers + "\r\n");
}

}  // namespace orvanta::testing
