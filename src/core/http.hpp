// Outbound HTTP(S): a small interface every fetching part takes (so tests can put a fake or a
// loopback peer behind it) and a libcurl implementation of the plain client.
#pragma once
#include "core/url.hpp"
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::core {

struct HttpResponse {
  long status = 0;            // 0 when no HTTP answer arrived
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;          // transport error text (timeout, refused, TLS) when status == 0
  // Failed before any answer: the name did not resolve, the connection was refused or timed
  // out, or the TLS handshake failed. A host that fails this way may be down or cut off; one
  // that answers (any status) is reachable.
  bool unreached = false;
  // Not sent at all: the host counted as unreachable (see core/reachability.hpp).
  bool not_sent = false;
  // Of the unreached ones: no connection was made within the connect timeout (packets dropped,
  // as by a dead link or a firewall), as opposed to one refused or unresolvable at once.
  bool connect_timeout = false;
  bool ok() const { return status >= 200 && status < 300; }
};

// The longest time every client gives the connection phase of a request (name lookup, TCP and
// TLS handshakes): a host whose packets are dropped fails in seconds, not at the whole timeout.
inline constexpr double CONNECT_TIMEOUT_SECONDS = 4.0;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout_seconds = 30.0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse get(const HttpRequest& request) = 0;
};

// Plain client: the given User-Agent, a timeout (the connection phase at most
// CONNECT_TIMEOUT_SECONDS of it), the system trust store (or the CA bundle named
// by ORVANTA_CA_BUNDLE). Thread-safe: every call uses its own handle.
std::unique_ptr<HttpClient> make_plain_client(std::string user_agent);

}  // namespace orvanta::core
