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
  bool ok() const { return status >= 200 && status < 300; }
};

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

// Plain client: the given User-Agent, a timeout, the system trust store (or the CA bundle named
// by ORVANTA_CA_BUNDLE). Thread-safe: every call uses its own handle.
std::unique_ptr<HttpClient> make_plain_client(std::string user_agent);

}  // namespace orvanta::core
