// The Windows test build has no libcurl: the two HTTP client factories answer that there is no
// transport, so the libraries above core link and their unit tests (which hand in their own
// fakes) run. The real Windows build links core's libcurl clients from vcpkg.
#include <stdexcept>

#include "core/http.hpp"
#include "core/http_browser.hpp"

namespace orvanta::core {

// Named by the gateway when it asks for a session; no request is ever sent from this build.
const char* const CHROME_USER_AGENT = "Mozilla/5.0";

std::unique_ptr<HttpClient> make_plain_client(std::string) {
  throw std::runtime_error("this test build has no HTTP transport");
}

std::shared_ptr<HttpClient> make_browser_session(const BrowserSessionOptions&) {
  throw std::runtime_error("this test build has no HTTP transport");
}

}  // namespace orvanta::core
