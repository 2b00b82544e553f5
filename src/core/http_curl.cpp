#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/curl_perform.hpp"
#include "core/http.hpp"

namespace orvanta::core {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class PlainClient : public HttpClient {
 public:
  explicit PlainClient(std::string ua) : ua_(std::move(ua)) { global_init(); }
  HttpResponse get(const HttpRequest& req) override {
    HttpResponse res;
    CURL* h = curl_easy_init();
    if (!h) { res.error = "curl init failed"; return res; }
    curl_slist* list = nullptr;
    for (auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, ua_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_seconds * 1000));
    if (req.timeout_seconds > 0)
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(req.timeout_seconds, CONNECT_TIMEOUT_SECONDS) * 1000));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    return detail::curl_perform(h, list);
  }
 private:
  std::string ua_;
};

}  // namespace

std::unique_ptr<HttpClient> make_plain_client(std::string user_agent) {
  return std::make_unique<PlainClient>(std::move(user_agent));
}


}  // namespace orvanta::core
