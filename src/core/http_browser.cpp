#include "core/http_browser.hpp"

#include "core/curl_perform.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "core/console.hpp"
#include "core/text.hpp"

namespace orvanta::core {

const char* const CHROME_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

namespace {

// Chrome's TLS 1.2 cipher order (the suites OpenSSL knows), its TLS 1.3 suites and its curves.
constexpr const char* CHROME_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:"
    "AES128-SHA:AES256-SHA";
constexpr const char* CHROME_TLS13_CIPHERS =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* CHROME_CURVES = "X25519:P-256:P-384";

// Header order as Chrome sends a top-level navigation.
const std::array<std::pair<const char*, const char*>, 11> CHROME_HEADERS{{
    {"sec-ch-ua", "\"Google Chrome\";v=\"131\", \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\""},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", "\"Windows\""},
    {"Upgrade-Insecure-Requests", "1"},
    {"Accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
     "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
    {"Sec-Fetch-Site", "none"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-User", "?1"},
    {"Sec-Fetch-Dest", "document"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Priority", "u=0, i"},
}};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The backend in use from libcurl's TLS text: the first name outside parentheses (the unused
// backends of a multi-backend build are parenthesised), without its version.
std::string backend_name(std::string_view text) {
  std::string fallback;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end;
    if (word.empty()) continue;
    const bool unused = word.front() == '(';
    if (unused) word.remove_prefix(1);
    if (!word.empty() && word.back() == ')') word.remove_suffix(1);
    word = word.substr(0, word.find('/'));
    if (word.empty()) continue;
    if (!unused) return std::string(word);
    if (fallback.empty()) fallback = std::string(word);
  }
  return fallback;
}


// One curl share: cookie jar, DNS cache, TLS sessions and the connection pool of a session.
class Share {
 public:
  Share() {
    share_ = curl_share_init();
    if (!share_) throw std::runtime_error("curl share init failed");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    for (auto data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION,
                      CURL_LOCK_DATA_CONNECT}) {
      if (curl_share_setopt(share_, CURLSHOPT_SHARE, data) != CURLSHE_OK &&
          data == CURL_LOCK_DATA_COOKIE) {
        curl_share_cleanup(share_);
        throw std::runtime_error("curl cannot share cookies");
      }
    }
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutex(data).unlock();
  }
  std::mutex& mutex(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return locks_[i < locks_.size() ? i : 0];
  }
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;
};

class BrowserSession : public HttpClient {
 public:
  explicit BrowserSession(BrowserSessionOptions opt) : opt_(std::move(opt)) {
    global_init();
    if (opt_.timeout_seconds && !(*opt_.timeout_seconds > 0))
      throw std::runtime_error("session timeout must be positive");
    if (opt_.impersonate_chrome) {
      static std::once_flag told;
      std::call_once(told, [] {
        const std::string notice = fingerprint_notice(linked_chrome_fingerprint());
        if (!notice.empty()) warn(notice);
      });
    }
  }

  HttpResponse get(const HttpRequest& req) override {
    HttpResponse res;
    std::string scheme;
    const std::string host = url_host(req.url, scheme);
    const bool loopback = is_loopback_url(req.url);
    if (host.empty() || (scheme != "https" && !(scheme == "http" && loopback))) {
      res.error = "refused: plain http is allowed for loopback addresses only";
      return res;
    }
    CURL* h = curl_easy_init();
    if (!h) { res.error = "curl init failed"; return res; }

    curl_slist* list = nullptr;
    auto overridden = [&](const char* name) {
      return std::any_of(req.headers.begin(), req.headers.end(),
                         [&](const auto& kv) { return core::ascii_lower(kv.first) == core::ascii_lower(name); });
    };
    if (opt_.impersonate_chrome)
      for (const auto& [k, v] : CHROME_HEADERS)
        if (!overridden(k)) list = curl_slist_append(list, (std::string(k) + ": " + v).c_str());
    for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());

    const double timeout = opt_.timeout_seconds.value_or(req.timeout_seconds);
    curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // cookie engine on, jar in the share
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT,
                     opt_.impersonate_chrome ? CHROME_USER_AGENT : opt_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (timeout > 0) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min(timeout, CONNECT_TIMEOUT_SECONDS) * 1000));
    }
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip, deflate, br, zstd as built
    if (opt_.impersonate_chrome) {
      const TlsFingerprintPlan& plan = linked_chrome_fingerprint();
      if (plan.http2) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      if (plan.cipher_list) curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, CHROME_CIPHERS);
      if (plan.tls13_ciphers) curl_easy_setopt(h, CURLOPT_TLS13_CIPHERS, CHROME_TLS13_CIPHERS);
      if (plan.curves) curl_easy_setopt(h, CURLOPT_SSL_EC_CURVES, CHROME_CURVES);
      curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    }
    return detail::curl_perform(h, list);
  }

 private:
  BrowserSessionOptions opt_;
  Share share_;
};

}  // namespace

TlsFingerprintPlan plan_chrome_fingerprint(std::string_view ssl_version, bool has_http2) {
  TlsFingerprintPlan plan;
  plan.backend = backend_name(ssl_version);
  if (plan.backend.empty()) plan.backend = "none";
  const std::string lower = ascii_lower(plan.backend);
  const bool openssl_family = lower == "openssl" || lower == "boringssl" || lower == "libressl" ||
                              lower == "quictls" || lower == "aws-lc";
  plan.cipher_list = plan.tls13_ciphers = plan.curves = openssl_family;
  plan.http2 = has_http2;
  if (!plan.cipher_list) plan.not_applied.emplace_back("TLS 1.2 cipher order");
  if (!plan.tls13_ciphers) plan.not_applied.emplace_back("TLS 1.3 cipher suites");
  if (!plan.curves) plan.not_applied.emplace_back("key-exchange curves");
  if (!plan.http2) plan.not_applied.emplace_back("HTTP/2");
  return plan;
}

const TlsFingerprintPlan& linked_chrome_fingerprint() {
  static const TlsFingerprintPlan plan = [] {
    global_init();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* ssl = info && info->ssl_version ? info->ssl_version : "";
    const bool http2 = info && (info->features & CURL_VERSION_HTTP2) != 0;
    return plan_chrome_fingerprint(ssl, http2);
  }();
  return plan;
}

std::string fingerprint_notice(const TlsFingerprintPlan& plan) {
  if (plan.not_applied.empty()) return {};
  std::string list;
  for (const auto& name : plan.not_applied) list += (list.empty() ? "" : ", ") + name;
  return "Chrome-like TLS fingerprint with " + plan.backend + ": not applied: " + list;
}

std::shared_ptr<HttpClient> make_browser_session(const BrowserSessionOptions& options) {
  return std::make_shared<BrowserSession>(options);
}

}  // namespace orvanta::core
