/*
 * Runs a prepared libcurl handle once, collecting body and headers through two callbacks, and
 * sorts transport failures by whether the server was reached. curl_perform takes ownership of the
 * handle and the header list, so callers must not use either afterwards.
 */
#include "core/curl_perform.hpp"

#include <cctype>
#include <cstdlib>
#include <string>

namespace orvanta::core::detail {
namespace {

// libcurl aborts the transfer when a write callback returns anything but the byte count it was
// offered.
size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

size_t on_header(char* ptr, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(ptr, size * n);
  // A new status line (redirect, 100-continue) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
    return size * n;
  }
  // The blank line that ends a header block has no colon and is passed over. When a name repeats
  // within a block, the last value wins.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    (*headers)[name] = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
  }
  return size * n;
}

// A failure before any answer: no address, no connection, no TLS session, or a timeout that
// struck before the connection (and, for https, its handshake) was made.
bool failed_before_answer(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    // The code alone does not tell which phase timed out, but libcurl reports zero for a phase not
    // completed. A connect time of 40,000 µs with a handshake time of 0 counts as unanswered for
    // https, but not for http.
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0, handshaken = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      const char* scheme = nullptr;
      curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
      // Index 4 is the "s" of "https" or the terminator of "http"; the test on the first letter
      // comes before it and stops shorter schemes such as "ws".
      const bool tls = scheme && (scheme[0] == 'h' || scheme[0] == 'H') && (scheme[4] == 's' || scheme[4] == 'S');
      return connected == 0 || (tls && handshaken == 0);
    }
    default:
      return false;
  }
}

}  // namespace

HttpResponse curl_perform(CURL* h, curl_slist* headers) {
  HttpResponse res;
  // An empty variable is treated like an unset one.
  if (const char* ca = std::getenv("ORVANTA_CA_BUNDLE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &res.headers);
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  } else {
    res.status = 0;
    res.error = curl_easy_strerror(rc);
    // Queries the handle, so it must run before the cleanup below.
    res.unreached = failed_before_answer(h, rc);
    res.connect_timeout = res.unreached && rc == CURLE_OPERATION_TIMEDOUT;
    // A transfer that broke midway may have left partial data, which callers could mistake for an
    // answer.
    res.body.clear();
    res.headers.clear();
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return res;
}

}  // namespace orvanta::core::detail
