#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http_browser.hpp"

using orvanta::core::fingerprint_notice;
using orvanta::core::plan_chrome_fingerprint;

namespace {

// Which of Chrome's TLS options each libcurl backend is given: the OpenSSL-style cipher texts
// only to the OpenSSL family (Schannel fails every request given them), HTTP/2 only where built.
TEST(ChromeFingerprint, OptionsPerTlsBackend) {
  struct Case {
    const char* ssl_version;
    bool http2;
    const char* backend;
    bool ciphers;
    std::vector<std::string> not_applied;
  };
  const std::vector<std::string> tls_options{"TLS 1.2 cipher order", "TLS 1.3 cipher suites", "key-exchange curves"};
  auto with_h2 = [&](std::vector<std::string> v) { v.emplace_back("HTTP/2"); return v; };
  const Case cases[] = {
      {"OpenSSL/3.0.15", true, "OpenSSL", true, {}},
      {"OpenSSL/3.0.15", false, "OpenSSL", true, {"HTTP/2"}},
      {"BoringSSL", true, "BoringSSL", true, {}},
      {"LibreSSL/3.3.6", true, "LibreSSL", true, {}},
      {"quictls/3.1.4", true, "quictls", true, {}},
      {"Schannel", false, "Schannel", false, with_h2(tls_options)},
      {"Schannel", true, "Schannel", false, tls_options},
      {"SecureTransport", true, "SecureTransport", false, tls_options},
      {"GnuTLS/3.7.9", true, "GnuTLS", false, tls_options},
      {"mbedTLS/3.5.1", false, "mbedTLS", false, with_h2(tls_options)},
      // A build with several backends parenthesises the ones not in use.
      {"(OpenSSL/3.0.2) Schannel", false, "Schannel", false, with_h2(tls_options)},
      {"OpenSSL/3.0.2 (Schannel)", true, "OpenSSL", true, {}},
      // None chosen yet: the first one named.
      {"(Schannel) (OpenSSL/3.0.2)", true, "Schannel", false, tls_options},
      {"", false, "none", false, with_h2(tls_options)},
  };
  for (const auto& c : cases) {
    const auto plan = plan_chrome_fingerprint(c.ssl_version, c.http2);
    SCOPED_TRACE(c.ssl_version);
    EXPECT_EQ(plan.backend, c.backend);
    EXPECT_EQ(plan.cipher_list, c.ciphers);
    EXPECT_EQ(plan.tls13_ciphers, c.ciphers);
    EXPECT_EQ(plan.curves, c.ciphers);
    EXPECT_EQ(plan.http2, c.http2);
    EXPECT_EQ(plan.not_applied, c.not_applied);
    EXPECT_EQ(fingerprint_notice(plan).empty(), c.not_applied.empty());
  }
  EXPECT_EQ(fingerprint_notice(plan_chrome_fingerprint("Schannel", false)),
            "Chrome-like TLS fingerprint with Schannel: not applied: TLS 1.2 cipher order, "
            "TLS 1.3 cipher suites, key-exchange curves, HTTP/2");
}

}  // namespace
